// sv-agent: a sample service agent, the library's peer on the broker.
// One thread runs everything (its own mosquitto_loop, the timers and the
// signals), so the agent's state needs no lock.  The client library's
// callbacks only note what is due; the loop subscribes and publishes after
// mosquitto_loop has returned.  A call into the client library from one of
// its callbacks takes its mutexes in another order than the same call
// from outside (a lock-order inversion, and a deadlock once a second thread
// touches the client).
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "agent_options.h"
#include "agent_protocol.h"
#include "agent_readings.h"

namespace svagent {
namespace {

constexpr int kKeepAliveS = 60;
constexpr int kMaxLoopWaitMs = 200;      // bounds how long a signal can wait to be seen
constexpr int kFirstBackoffMs = 500;
constexpr int kMaxBackoffMs = 5000;
constexpr int kGoodbyeWaitMs = 2000;     // for the broker's PUBACK of status 0, then for the disconnect
constexpr int64_t kSensorTickMs = 1000;

volatile sig_atomic_t g_signals = 0;

void OnSignal(int) {
  if (g_signals < 100) g_signals = g_signals + 1;
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The agent: options, protocol state and the connection's state.
struct Agent {
  AgentOptions options;
  AgentState state;
  mosquitto *mosq = nullptr;
  std::string request_topic;
  bool socket_up = false;    // mosquitto_connect succeeded and the loop has not failed since
  bool connected = false;    // CONNACK accepted
  bool announced = false;    // status 1 published on this connection
  bool stopping = false;
  bool fatal = false;        // stop with exit code 1
  bool subscribe_due = false;  // CONNACK came; subscribe outside the callback
  bool announce_due = false;   // after the messages of outbox
  std::vector<Outgoing> outbox;  // replies to requests, in order
  int subscribe_mid = -1;
  int goodbye_mid = -1;
  bool goodbye_acked = false;
  int backoff_ms = kFirstBackoffMs;
  size_t broker = 0;         // index into options.brokers
  std::string client_id;     // the first connection's; later ones add "-N"
  unsigned attempts = 0;     // connection attempts made
  int64_t next_connect_ms = 0;
  int64_t next_heartbeat_ms = 0;
  int64_t next_tick_ms = 0;
};

// Texts from the broker may hold anything; the log shows them tamed.
std::string Printable(const std::string &text) {
  std::string out = text.size() > 200 ? text.substr(0, 200) + "..." : text;
  for (char &c : out) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = '?';
  }
  return out;
}

// One printable line, flushed at once so scripts can wait on it.
void LogV(std::FILE *to, const char *prefix, const Agent &agent, const char *format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  std::fprintf(to, "%s[%s] %s\n", prefix, agent.options.name.c_str(), Printable(line).c_str());
  std::fflush(to);
}

void Log(const Agent &agent, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log(const Agent &agent, const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogV(stdout, "", agent, format, args);
  va_end(args);
}

void LogError(const Agent &agent, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LogError(const Agent &agent, const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogV(stderr, "sv-agent ", agent, format, args);
  va_end(args);
}

std::string AddressText(const BrokerAddress &b) {
  bool v6 = b.host.find(':') != std::string::npos;
  return (v6 ? "[" + b.host + "]" : b.host) + ":" + std::to_string(b.port);
}

// The broker of the current or next attempt.
std::string BrokerText(const Agent &agent) { return AddressText(agent.options.brokers[agent.broker]); }

std::string BrokerListText(const AgentOptions &o) {
  std::string out;
  for (const BrokerAddress &b : o.brokers) out += (out.empty() ? "" : ",") + AddressText(b);
  return out;
}

// After a loss or a failed attempt the next one goes to the next broker.
void NextBroker(Agent *agent) { agent->broker = (agent->broker + 1) % agent->options.brokers.size(); }

bool Publish(Agent *agent, const std::string &kind, const std::string &payload, int qos, int *mid) {
  if (payload.empty()) {
    LogError(*agent, "could not build the %s message (out of memory)", kind.c_str());
    return false;
  }
  std::string topic = Topic(agent->state.dev, kind);
  int rc = mosquitto_publish(agent->mosq, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    LogError(*agent, "publish on %s failed: %s", topic.c_str(), mosquitto_strerror(rc));
    return false;
  }
  return true;
}

void Announce(Agent *agent) {
  if (!Publish(agent, "agentinfoack", AnnouncementMessage(agent->state, 1), 1, nullptr)) return;
  agent->announced = true;
  if (agent->options.heartbeat_s > 0)
    agent->next_heartbeat_ms = NowMs() + static_cast<int64_t>(agent->options.heartbeat_s * 1000.0);
  Log(*agent, "announced dev=%s name=%s status=1", agent->state.dev.c_str(), agent->state.name.c_str());
}

void PublishCrossing(Agent *agent, Crossing crossing) {
  if (crossing == Crossing::kNone) return;
  double value = SimSensorValue(agent->state.sensor);
  if (!agent->connected) {
    Log(*agent, "temperature %s threshold (%.2f), not connected: eventnotify lost",
        crossing == Crossing::kRose ? "above" : "below", value);
    return;
  }
  if (Publish(agent, "eventnotify", EventMessage(agent->state, crossing), 0, nullptr))
    Log(*agent, "eventnotify: temperature %s threshold (%.2f)", crossing == Crossing::kRose ? "above" : "below",
        value);
}

// What was due on a connection that is gone: the next one subscribes and
// announces anew, and the host asks again.
void ForgetDue(Agent *agent) {
  agent->subscribe_due = false;
  agent->announce_due = false;
  agent->outbox.clear();
}

// --- mosquitto callbacks (all on this thread, inside mosquitto_loop) ---

void OnConnect(mosquitto *, void *obj, int rc) {
  Agent *agent = static_cast<Agent *>(obj);
  if (rc != 0) {
    LogError(*agent, "broker %s refused the connection: %s", BrokerText(*agent).c_str(),
             mosquitto_connack_string(rc));
    return;
  }
  agent->connected = true;
  agent->announced = false;
  agent->backoff_ms = kFirstBackoffMs;
  Log(*agent, "connected to %s", BrokerText(*agent).c_str());
  agent->subscribe_due = true;
}

void OnSubscribe(mosquitto *, void *obj, int mid, int count, const int *granted) {
  Agent *agent = static_cast<Agent *>(obj);
  if (mid != agent->subscribe_mid || agent->stopping) return;
  if (count < 1 || !granted || granted[0] < 0 || granted[0] > 2) {
    LogError(*agent, "broker refused the subscription to %s; stopping", agent->request_topic.c_str());
    agent->fatal = true;
    return;
  }
  // Only now can the capability request that answers the announcement arrive.
  agent->announce_due = true;
}

void OnMessage(mosquitto *, void *obj, const mosquitto_message *message) {
  Agent *agent = static_cast<Agent *>(obj);
  if (!message || !message->topic || agent->request_topic != message->topic || agent->stopping) return;
  RequestOutcome outcome = HandleRequest(&agent->state, message->payload, message->payloadlen, NowMs());
  if (!outcome.log.empty()) Log(*agent, "%s", outcome.log.c_str());
  for (Outgoing &m : outcome.messages) agent->outbox.push_back(std::move(m));
  if (outcome.announce) agent->announce_due = true;
}

void OnPublish(mosquitto *, void *obj, int mid) {
  Agent *agent = static_cast<Agent *>(obj);
  if (agent->goodbye_mid >= 0 && mid == agent->goodbye_mid) agent->goodbye_acked = true;
}

void OnDisconnect(mosquitto *, void *obj, int rc) {
  Agent *agent = static_cast<Agent *>(obj);
  bool was_connected = agent->connected;
  agent->connected = false;
  agent->announced = false;
  agent->socket_up = false;
  ForgetDue(agent);
  if (agent->stopping) return;
  agent->next_connect_ms = NowMs() + agent->backoff_ms;
  if (was_connected)
    LogError(*agent, "lost the connection to %s (%s); reconnecting", BrokerText(*agent).c_str(),
             rc == 0 ? "closed" : mosquitto_strerror(rc));
  NextBroker(agent);
}

// --- the loop ---

// What the callbacks of the last mosquitto_loop left due, in their order.
void RunDue(Agent *agent) {
  if (!agent->connected || agent->stopping) return;
  if (agent->subscribe_due) {
    agent->subscribe_due = false;
    int rc = mosquitto_subscribe(agent->mosq, &agent->subscribe_mid, agent->request_topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS)
      LogError(*agent, "subscribe to %s failed: %s", agent->request_topic.c_str(), mosquitto_strerror(rc));
  }
  std::vector<Outgoing> outbox;
  outbox.swap(agent->outbox);
  for (const Outgoing &m : outbox) {
    bool ok = Publish(agent, m.kind, m.payload, 0, nullptr);
    if (ok && m.kind == "eventnotify") Log(*agent, "eventnotify sent");
  }
  if (agent->announce_due) {
    agent->announce_due = false;
    Announce(agent);
  }
}

bool PrepareClient(Agent *agent);

void TryConnect(Agent *agent) {
  const BrokerAddress &broker = agent->options.brokers[agent->broker];
  // A client id of its own for each connection after the first: a cluster
  // node still cleaning up after the last one may take the new
  // subscription's routes for the old one's and drop them.  Remaking the
  // client drops its will, login, TLS and callbacks, so they are set again.
  if (agent->attempts++ > 0) {
    std::string id = agent->client_id + "-" + std::to_string(agent->attempts - 1);
    if (mosquitto_reinitialise(agent->mosq, id.c_str(), true, agent) != MOSQ_ERR_SUCCESS ||
        !PrepareClient(agent)) {
      LogError(*agent, "cannot make the MQTT client again");
      agent->fatal = true;
      return;
    }
  }
  int rc = mosquitto_connect(agent->mosq, broker.host.c_str(), broker.port, kKeepAliveS);
  if (rc == MOSQ_ERR_SUCCESS) {
    agent->socket_up = true;
    return;
  }
  const char *why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  LogError(*agent, "waiting for broker %s (%s); next try in %.1f s", BrokerText(*agent).c_str(), why,
           agent->backoff_ms / 1000.0);
  agent->next_connect_ms = NowMs() + agent->backoff_ms;
  agent->backoff_ms = std::min(agent->backoff_ms * 2, kMaxBackoffMs);
  NextBroker(agent);
}

// Runs the timers that are due and returns the time to wait for the next.
int RunTimers(Agent *agent, int64_t now) {
  AgentState &s = agent->state;
  if (now >= agent->next_tick_ms) {
    PublishCrossing(agent, SimSensorTick(&s.sensor));
    agent->next_tick_ms += kSensorTickMs;
    if (agent->next_tick_ms <= now) agent->next_tick_ms = now + kSensorTickMs;
  }
  if (agent->options.heartbeat_s > 0 && agent->announced && now >= agent->next_heartbeat_ms) {
    Publish(agent, "notify", HeartbeatMessage(&s), 0, nullptr);
    int64_t period = static_cast<int64_t>(agent->options.heartbeat_s * 1000.0);
    agent->next_heartbeat_ms += period;
    if (agent->next_heartbeat_ms <= now) agent->next_heartbeat_ms = now + period;
  }
  if (s.report_active && now >= s.next_report_ms) {
    // While the connection is down the reports due are skipped, not queued.
    if (agent->connected) Publish(agent, "deviceinfo", DeviceInfoMessage(&s, ReadMachine()), 0, nullptr);
    s.next_report_ms += s.report_interval_ms;
    if (s.next_report_ms <= now) s.next_report_ms = now + s.report_interval_ms;
  }

  int64_t next = agent->next_tick_ms;
  if (agent->options.heartbeat_s > 0 && agent->announced) next = std::min(next, agent->next_heartbeat_ms);
  if (s.report_active) next = std::min(next, s.next_report_ms);
  if (!agent->socket_up) next = std::min(next, agent->next_connect_ms);
  int64_t wait = next - now;
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait, kMaxLoopWaitMs)));
}

// One turn of the network: read, write, keep-alive.  A failed turn means
// the connection is gone; the disconnect callback has then said so.
void RunNetwork(Agent *agent, int wait_ms) {
  if (!agent->socket_up) {
    poll(nullptr, 0, wait_ms);  // a signal ends the wait early
    return;
  }
  int rc = mosquitto_loop(agent->mosq, wait_ms, 1);
  if (rc != MOSQ_ERR_SUCCESS && agent->socket_up) {
    // The loop failed without a disconnect callback (for one, a refused CONNACK).
    agent->socket_up = false;
    agent->connected = false;
    agent->announced = false;
    ForgetDue(agent);
    agent->next_connect_ms = NowMs() + agent->backoff_ms;
    agent->backoff_ms = std::min(agent->backoff_ms * 2, kMaxBackoffMs);
    NextBroker(agent);
  }
  RunDue(agent);
}

// Status 0, acknowledged by the broker, then a clean DISCONNECT, so the
// broker does not send the last will.  Bounded; a second signal cuts it short.
void SayGoodbye(Agent *agent) {
  agent->stopping = true;
  if (!agent->connected) {
    Log(*agent, "leaving: not connected, no status 0 sent");
    return;
  }
  bool sent = Publish(agent, "agentinfoack", AnnouncementMessage(agent->state, 0), 1, &agent->goodbye_mid);
  int64_t deadline = NowMs() + kGoodbyeWaitMs;
  while (sent && !agent->goodbye_acked && agent->socket_up && g_signals < 2 && NowMs() < deadline)
    mosquitto_loop(agent->mosq, 50, 1);
  if (agent->socket_up) {
    mosquitto_disconnect(agent->mosq);
    deadline = NowMs() + kGoodbyeWaitMs;
    while (agent->socket_up && g_signals < 2 && NowMs() < deadline) {
      if (mosquitto_loop(agent->mosq, 50, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }
  if (agent->goodbye_acked) Log(*agent, "leaving: announced status 0, disconnected");
  else Log(*agent, "leaving: status 0 not acknowledged by the broker, disconnected");
}

// The first line of a password file, without its line end, whatever its
// length.  The text is handed to the client library and wiped here.
bool SetLogin(Agent *agent) {
  const AgentOptions &o = agent->options;
  if (o.user.empty()) return true;
  std::string password;
  if (!o.password_file.empty()) {
    FILE *file = std::fopen(o.password_file.c_str(), "rb");
    if (!file) {
      LogError(*agent, "cannot read the password file %s: %s", o.password_file.c_str(), std::strerror(errno));
      return false;
    }
    for (int c; (c = std::fgetc(file)) != EOF && c != '\r' && c != '\n';)
      password.push_back(static_cast<char>(c));
    std::fclose(file);
  }
  int rc = mosquitto_username_pw_set(agent->mosq, o.user.c_str(),
                                     o.password_file.empty() ? nullptr : password.c_str());
  std::fill(password.begin(), password.end(), '\0');
  if (rc != MOSQ_ERR_SUCCESS) {
    LogError(*agent, "cannot set the login: %s", mosquitto_strerror(rc));
    return false;
  }
  return true;
}

// An encrypted key is not supported: without this the client library asks
// for its pass phrase on the terminal, and a headless agent waits for ever.
int NoKeyPassphrase(char *, int, int, void *) { return 0; }

// TLS with the broker's certificate verified and its host name checked;
// there is no way to turn either off.
bool SetTls(Agent *agent) {
  const AgentOptions &o = agent->options;
  if (o.ca_file.empty()) return true;
  int rc = mosquitto_tls_set(agent->mosq, o.ca_file.c_str(), nullptr,
                             o.cert_file.empty() ? nullptr : o.cert_file.c_str(),
                             o.key_file.empty() ? nullptr : o.key_file.c_str(), NoKeyPassphrase);
  if (rc != MOSQ_ERR_SUCCESS) {
    LogError(*agent, "cannot set up TLS with %s: %s", o.ca_file.c_str(), mosquitto_strerror(rc));
    return false;
  }
  return true;
}

// The will, login, TLS and callbacks of the client: set at the start and
// again each time the client is remade for a new connection.
bool PrepareClient(Agent *agent) {
  std::string will_topic = Topic(agent->options.dev, "willmessage");
  std::string will = AnnouncementMessage(agent->state, 0);
  int rc = mosquitto_will_set(agent->mosq, will_topic.c_str(), static_cast<int>(will.size()), will.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    LogError(*agent, "cannot set the last will: %s", mosquitto_strerror(rc));
    return false;
  }
  if (!SetLogin(agent) || !SetTls(agent)) return false;
  mosquitto_connect_callback_set(agent->mosq, OnConnect);
  mosquitto_disconnect_callback_set(agent->mosq, OnDisconnect);
  mosquitto_subscribe_callback_set(agent->mosq, OnSubscribe);
  mosquitto_message_callback_set(agent->mosq, OnMessage);
  mosquitto_publish_callback_set(agent->mosq, OnPublish);
  return true;
}

int Run(const AgentOptions &options) {
  Agent agent;
  agent.options = options;
  agent.state.dev = options.dev;
  agent.state.name = options.name;
  agent.state.cpus = OnlineCpus();
  uint64_t seed = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(std::time(nullptr));
  SimSensorInit(&agent.state.sensor, options.sensor_start, options.threshold, seed);
  agent.request_topic = Topic(options.dev, "agentcallbackreq");

  agent.client_id = "sv-agent-" + std::to_string(static_cast<long>(getpid())) + "-" + options.dev;
  agent.mosq = mosquitto_new(agent.client_id.c_str(), true, &agent);
  if (!agent.mosq) {
    LogError(agent, "cannot create the MQTT client: %s", std::strerror(errno));
    return 1;
  }
  if (!PrepareClient(&agent)) {
    mosquitto_destroy(agent.mosq);
    return 1;
  }

  Log(agent, "starting: dev=%s broker=%s heartbeat=%gs", options.dev.c_str(), BrokerListText(options).c_str(),
      options.heartbeat_s);
  agent.next_tick_ms = NowMs() + kSensorTickMs;
  while (g_signals == 0 && !agent.fatal) {
    int64_t now = NowMs();
    if (!agent.socket_up && now >= agent.next_connect_ms) TryConnect(&agent);
    int wait_ms = RunTimers(&agent, NowMs());
    if (g_signals != 0 || agent.fatal) break;
    RunNetwork(&agent, wait_ms);
  }
  SayGoodbye(&agent);
  mosquitto_destroy(agent.mosq);
  return agent.fatal ? 1 : 0;
}

void InstallSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a signal ends select() and poll() at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace
}  // namespace svagent

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  svagent::AgentOptions options;
  std::string error = svagent::ParseAgentOptions(argc, argv, &options);
  if (!error.empty()) {
    std::fprintf(stderr, "sv-agent: %s\nTry 'sv-agent --help'.\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(svagent::AgentUsage().c_str(), stdout);
    return 0;
  }
  svagent::InstallSignals();
  mosquitto_lib_init();
  int result = svagent::Run(options);
  mosquitto_lib_cleanup();
  return result;
}
