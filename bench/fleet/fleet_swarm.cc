// sv-fleet-swarm: thousands of agents in one process, each its own MQTT
// client (client id, will, subscription, heartbeat) on libmosquitto, all on
// one thread that polls their sockets.  They answer the reconnect response
// (125) and the capability request (2051) as sv-agent does; a lost agent
// goes on to the next broker of its list, as the library does, under a new
// client id (a cluster node still cleaning up after a dead one can leave a
// new subscription under the old id without routes: the agent goes deaf).
//
//   sv-fleet-swarm --agents N --broker HOST:PORT[,HOST:PORT...] [--heartbeat S]
//                  [--prefix TEXT] [--first I] [--connect-rate N]
//
// Every 200 ms it prints one status line of cumulative counts on stdout.
// Runs until SIGTERM or SIGINT.
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "agent_protocol.h"
#include "agent_readings.h"

namespace {

// Passed to mosquitto_connect. Nothing here runs the library's own thread, so the pings that
// honour it depend on the mosquitto_loop_misc call that main makes about once every kMiscEveryMs.
constexpr int kKeepAliveS = 60;
constexpr int kFirstBackoffMs = 500;
constexpr int kMaxBackoffMs = 5000;
constexpr int64_t kStatusEveryMs = 200;
constexpr int64_t kMiscEveryMs = 1000;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Broker {
  std::string host;
  int port = 0;
};

// Running totals that only grow. The current levels are kept apart, in Swarm::connected and
// Swarm::announced.
struct Counts {
  uint64_t connects = 0, losses = 0, refused = 0;
  uint64_t announcements = 0, heartbeats = 0, capabilities = 0, other_replies = 0;
  uint64_t reconnect_requests = 0, capability_requests = 0, other_requests = 0;
};

struct Swarm;

// One agent climbs through three flags: socket_up once mosquitto_connect succeeds, connected once
// the broker accepts, announced once its announcement is handed to the library. MarkDown clears
// all three together. The client library holds this object's address as its callback argument, so
// the object must not move while its client exists.
struct SwarmAgent {
  Swarm *swarm = nullptr;
  mosquitto *mosq = nullptr;
  svagent::AgentState state;
  std::string request_topic;
  std::string capability;
  std::string client_id;      // of the first connection; later ones add "-N"
  unsigned long attempts = 0; // connection attempts so far
  size_t broker = 0;          // index into the list: the one tried last
  bool socket_up = false;
  bool connected = false;
  bool announced = false;
  int subscribe_mid = -1;
  int backoff_ms = kFirstBackoffMs;
  // Zero makes the first attempt due at once; only the connect budget in main then holds it back.
  int64_t next_connect_ms = 0;
  int64_t next_heartbeat_ms = 0;
};

// Shared by all agents through their back pointer. There is no lock: the callbacks run inside the
// mosquitto calls that main's loop makes, on the same thread.
struct Swarm {
  std::vector<Broker> brokers;
  int64_t heartbeat_ms = 10000;
  Counts counts;
  size_t connected = 0, announced = 0;
};

// True means the client library took the message, not that it reached the broker. Messages are
// sent unretained.
bool Publish(SwarmAgent *a, const char *kind, const std::string &payload, int qos) {
  std::string topic = svagent::Topic(a->state.dev, kind);
  return mosquitto_publish(a->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                           qos, false) == MOSQ_ERR_SUCCESS;
}

// Reached after a subscription is confirmed, on a reconnect request and when HandleRequest asks
// for it. Only the first success on a connection raises the gauge and sets the heartbeat phase;
// later ones leave the phase alone. If the publish fails, announced stays as it was, so a new
// connection sends no heartbeats until a later announcement succeeds.
void Announce(SwarmAgent *a, int64_t now) {
  if (!Publish(a, "agentinfoack", svagent::AnnouncementMessage(a->state, 1), 1)) return;
  a->swarm->counts.announcements++;
  if (!a->announced) {
    a->announced = true;
    a->swarm->announced++;
    // Spread over the period, as agents started at different times are.
    a->next_heartbeat_ms = now + static_cast<int64_t>(std::rand() % std::max<int64_t>(1, a->swarm->heartbeat_ms));
  }
}

// The next attempt, paced as sv-agent paces it, goes to the next broker of
// the list.
void ScheduleRetry(SwarmAgent *a) {
  // The wait uses the backoff before it is doubled, so successive failures wait 500, 1000, 2000,
  // 4000, then 5000 ms each.
  a->next_connect_ms = NowMs() + a->backoff_ms;
  a->backoff_ms = std::min(a->backoff_ms * 2, kMaxBackoffMs);
  // Wraps to the start of the list; with a single broker the index stays 0.
  a->broker = (a->broker + 1) % a->swarm->brokers.size();
}

// Callers test socket_up first, because one loss can show up twice: through OnDisconnect inside a
// mosquitto call, and again as that call's error code. A second run would double the backoff and
// skip a broker. The gauges are lowered before the flags that say whether this agent was counted
// in them.
void MarkDown(SwarmAgent *a) {
  if (a->connected) {
    a->swarm->connected--;
    a->swarm->counts.losses++;
  }
  if (a->announced) a->swarm->announced--;
  a->connected = false;
  a->announced = false;
  a->socket_up = false;
  ScheduleRetry(a);
}

void OnConnect(mosquitto *, void *obj, int rc) {
  auto *a = static_cast<SwarmAgent *>(obj);
  if (rc != 0) {
    // Only counted here. socket_up stays set, so the retry is scheduled when the closing
    // connection leads to MarkDown.
    a->swarm->counts.refused++;
    return;
  }
  a->connected = true;
  a->swarm->connected++;
  a->swarm->counts.connects++;
  // Reset on the broker's acceptance, not on an open socket, so a broker that takes the socket but
  // refuses the client still meets growing waits.
  a->backoff_ms = kFirstBackoffMs;
  // The announcement waits for the confirmation of this message id: requests it provokes then find
  // the subscription in place.
  mosquitto_subscribe(a->mosq, &a->subscribe_mid, a->request_topic.c_str(), 0);
}

void OnSubscribe(mosquitto *, void *obj, int mid, int, const int *) {
  auto *a = static_cast<SwarmAgent *>(obj);
  if (mid == a->subscribe_mid) Announce(a, NowMs());
}

// The commCmd of a request, or -1.
int RequestCmd(const mosquitto_message *m) {
  // The size is checked before parsing, and the length is passed along because the parse must not
  // rely on a terminator. Text that is not JSON, or lacks either key, falls through the
  // null-tolerant cJSON calls to -1.
  if (!m->payload || m->payloadlen <= 0 || m->payloadlen > svagent::kMaxRequestBytes) return -1;
  cJSON *root = cJSON_ParseWithLength(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
  const cJSON *q = cJSON_GetObjectItem(root, "quilCommData");
  const cJSON *cmd = cJSON_GetObjectItem(q, "commCmd");
  int value = cJSON_IsNumber(cmd) ? cmd->valueint : -1;
  cJSON_Delete(root);
  return value;
}

void OnMessage(mosquitto *, void *obj, const mosquitto_message *m) {
  auto *a = static_cast<SwarmAgent *>(obj);
  if (!m || !m->topic || a->request_topic != m->topic) return;
  Counts &c = a->swarm->counts;
  int cmd = RequestCmd(m);
  if (cmd == svagent::kCmdReconnect) {
    c.reconnect_requests++;
    Announce(a, NowMs());
  } else if (cmd == svagent::kCmdGetCapability) {
    // Built once: the machine's readings in it do not matter here.
    c.capability_requests++;
    if (Publish(a, "agentactionreq", a->capability, 0)) c.capabilities++;
  } else {
    c.other_requests++;
    // Also gets requests whose command could not be read (-1). Replies go out in the order given,
    // before any new announcement.
    svagent::RequestOutcome out = svagent::HandleRequest(&a->state, m->payload, m->payloadlen, NowMs());
    for (const svagent::Outgoing &o : out.messages) {
      if (Publish(a, o.kind.c_str(), o.payload, 0)) c.other_replies++;
    }
    if (out.announce) Announce(a, NowMs());
  }
}

void OnDisconnect(mosquitto *, void *obj, int) {
  auto *a = static_cast<SwarmAgent *>(obj);
  if (a->socket_up) MarkDown(a);
}

// Must run before each connect that follows a creation or reinitialise, since the will travels in
// the connect message. The will is the announcement built with 0 where Announce passes 1.
void SetUpClient(SwarmAgent *a) {
  std::string will_topic = svagent::Topic(a->state.dev, "willmessage");
  std::string will = svagent::AnnouncementMessage(a->state, 0);
  mosquitto_will_set(a->mosq, will_topic.c_str(), static_cast<int>(will.size()), will.data(), 1, false);
  mosquitto_connect_callback_set(a->mosq, OnConnect);
  mosquitto_disconnect_callback_set(a->mosq, OnDisconnect);
  mosquitto_subscribe_callback_set(a->mosq, OnSubscribe);
  mosquitto_message_callback_set(a->mosq, OnMessage);
}

// The first attempt uses the client as main made it. The second finds attempts at 1, raises it to
// 2 and takes the id with "-1" added, the third "-2", and so on. Success here means only that the
// socket is open; OnConnect brings the broker's answer.
void TryConnect(SwarmAgent *a) {
  const Broker &b = a->swarm->brokers[a->broker];
  if (a->attempts++ > 0) {
    // The reinitialise drops the will and the callbacks too.
    std::string id = a->client_id + "-" + std::to_string(a->attempts - 1);
    if (mosquitto_reinitialise(a->mosq, id.c_str(), true, a) != MOSQ_ERR_SUCCESS) {
      ScheduleRetry(a);
      return;
    }
    SetUpClient(a);
  }
  if (mosquitto_connect(a->mosq, b.host.c_str(), b.port, kKeepAliveS) == MOSQ_ERR_SUCCESS) {
    a->socket_up = true;
    return;
  }
  ScheduleRetry(a);
}

// Appends to out, so a repeated --broker extends the list. "a:1883,b:1884" gives two entries; the
// last colon splits host from port. A trailing comma leaves an empty entry, which is rejected, and
// a port that is not a number becomes 0 and fails the range check. On false, out may already hold
// the earlier entries.
bool ParseBrokers(const char *text, std::vector<Broker> *out) {
  std::string list = text;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t colon = entry.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    Broker b;
    b.host = entry.substr(0, colon);
    b.port = std::atoi(entry.c_str() + colon + 1);
    if (b.port < 1 || b.port > 65535) return false;
    out->push_back(b);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !out->empty();
}

// Each agent needs a descriptor for its socket, so the soft limit is raised to the hard one. A
// failure is ignored, and connects beyond the limit then fail and are retried.
void RaiseFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: sv-fleet-swarm --agents N --broker HOST:PORT[,HOST:PORT...] [--heartbeat S]\n"
               "                      [--prefix TEXT] [--first I] [--connect-rate N]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Swarm swarm;
  long agents = 0, first = 0, connect_rate = 2000;
  std::string prefix = "fleet";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Each option takes a value, so a lone last argument is an error.
    if (i + 1 >= argc) return Usage();
    const char *value = argv[++i];
    if (arg == "--agents") agents = std::atol(value);
    else if (arg == "--first") first = std::atol(value);
    else if (arg == "--heartbeat") swarm.heartbeat_ms = static_cast<int64_t>(std::atof(value) * 1000.0);
    else if (arg == "--prefix") prefix = value;
    else if (arg == "--connect-rate") connect_rate = std::atol(value);
    else if (arg == "--broker") {
      if (!ParseBrokers(value, &swarm.brokers)) return Usage();
    } else return Usage();
  }
  if (agents < 1 || agents > 100000 || swarm.brokers.empty() || swarm.heartbeat_ms < 100 || connect_rate < 1)
    return Usage();

  RaiseFileLimit();
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  // Writing to a socket the broker has closed would otherwise end the whole process; now it comes
  // back as an error on that one agent.
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  std::srand(static_cast<unsigned>(getpid() ^ std::time(nullptr)));
  svagent::MachineReadings machine = svagent::ReadMachine();
  int cpus = svagent::OnlineCpus();

  // Held by pointer so that the addresses given to mosquitto_new stay valid.
  std::vector<std::unique_ptr<SwarmAgent>> all;
  all.reserve(static_cast<size_t>(agents));
  for (long i = 0; i < agents; ++i) {
    auto a = std::make_unique<SwarmAgent>();
    a->swarm = &swarm;
    // --first lets several processes share a prefix without sharing names: --agents 3 --first 10
    // gives fleet-10 to fleet-12.
    a->state.dev = prefix + "-" + std::to_string(first + i);
    a->state.name = prefix + "-" + std::to_string(first + i);
    a->state.cpus = cpus;
    svagent::SimSensorInit(&a->state.sensor, 21.5, 50.0, static_cast<uint64_t>(first + i));
    a->request_topic = svagent::Topic(a->state.dev, "agentcallbackreq");
    a->capability = svagent::CapabilityMessage(a->state, machine);
    a->client_id = "sv-fleet-" + std::to_string(getpid()) + "-" + a->state.dev;
    a->mosq = mosquitto_new(a->client_id.c_str(), true, a.get());
    if (!a->mosq) {
      std::fprintf(stderr, "sv-fleet-swarm: cannot create client %ld: %s\n", i, std::strerror(errno));
      return 1;
    }
    SetUpClient(a.get());
    all.push_back(std::move(a));
  }

  std::vector<pollfd> fds;
  std::vector<SwarmAgent *> owners;
  int64_t next_status = 0, next_misc = NowMs() + kMiscEveryMs, last_connects = NowMs();
  double connect_budget = 0;
  while (!g_stop) {
    int64_t now = NowMs();
    // Connects are paced so that the broker's listen queue does not overflow.
    const double rate = static_cast<double>(connect_rate);
    // At 2000 per second, 20 ms earn 40 connects. The cap of one second's worth keeps an idle
    // spell from saving up a larger burst.
    connect_budget = std::min(connect_budget + static_cast<double>(now - last_connects) * rate / 1000.0, rate);
    last_connects = now;
    for (auto &a : all) {
      if (connect_budget < 1) break;
      if (!a->socket_up && now >= a->next_connect_ms) {
        TryConnect(a.get());
        connect_budget -= 1;
      }
    }
    for (auto &a : all) {
      if (a->announced && now >= a->next_heartbeat_ms) {
        if (Publish(a.get(), "notify", svagent::HeartbeatMessage(&a->state), 0)) swarm.counts.heartbeats++;
        // Adding the period keeps the agent's phase. If that is already past, the missed beats are
        // dropped: with a 10000 ms period, due at 50000 and now 61000, the next is 71000 rather
        // than 60000. A failed publish also waits for the next period.
        a->next_heartbeat_ms += swarm.heartbeat_ms;
        if (a->next_heartbeat_ms <= now) a->next_heartbeat_ms = now + swarm.heartbeat_ms;
      }
    }
    fds.clear();
    owners.clear();
    for (auto &a : all) {
      if (!a->socket_up) continue;
      // Both lists are rebuilt each round, as sockets come and go; owners[i] must stay the agent
      // behind fds[i].
      int fd = mosquitto_socket(a->mosq);
      if (fd < 0) continue;
      short events = POLLIN;
      if (mosquitto_want_write(a->mosq)) events |= POLLOUT;
      fds.push_back(pollfd{fd, events, 0});
      owners.push_back(a.get());
    }
    // The 20 ms limit keeps heartbeats, retries and the stop flag served when no socket stirs.
    poll(fds.data(), fds.size(), 20);
    for (size_t i = 0; i < fds.size(); ++i) {
      SwarmAgent *a = owners[i];
      short r = fds[i].revents;
      if (r == 0 || !a->socket_up) continue;
      int rc = MOSQ_ERR_SUCCESS;
      if (r & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(a->mosq, 1);
      // The read may have run OnDisconnect, hence the second look at socket_up.
      if (rc == MOSQ_ERR_SUCCESS && a->socket_up && (r & POLLOUT)) rc = mosquitto_loop_write(a->mosq, 1);
      if (rc != MOSQ_ERR_SUCCESS && a->socket_up) MarkDown(a);
    }
    now = NowMs();
    if (now >= next_misc) {
      for (auto &a : all) {
        // socket_up is tested again after the call, which may itself have marked the agent down.
        if (a->socket_up && mosquitto_loop_misc(a->mosq) != MOSQ_ERR_SUCCESS && a->socket_up) MarkDown(a.get());
      }
      next_misc = now + kMiscEveryMs;
    }
    if (now >= next_status) {
      const Counts &c = swarm.counts;
      std::printf("swarm t=%" PRId64 " agents=%ld connected=%zu announced=%zu connects=%" PRIu64 " losses=%" PRIu64
                  " refused=%" PRIu64 " announcements=%" PRIu64 " heartbeats=%" PRIu64 " capabilities=%" PRIu64
                  " rx_reconnect=%" PRIu64 " rx_capability=%" PRIu64 " rx_other=%" PRIu64 "\n",
                  now, agents, swarm.connected, swarm.announced, c.connects, c.losses, c.refused, c.announcements,
                  c.heartbeats, c.capabilities, c.reconnect_requests, c.capability_requests, c.other_requests);
      next_status = now + kStatusEveryMs;
    }
  }
  // A clean disconnect: the broker sends no will.
  for (auto &a : all) {
    if (a->connected) {
      mosquitto_disconnect(a->mosq);
      // Gives the queued disconnect a chance to leave before the client is destroyed.
      mosquitto_loop_write(a->mosq, 1);
    }
    mosquitto_destroy(a->mosq);
  }
  mosquitto_lib_cleanup();
  return 0;
}
