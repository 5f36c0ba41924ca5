// sv-fleet-count: a subscriber to the whole agent tree that counts every
// message by kind (the topic's last level; requests and replies split by
// commCmd) with its bytes, and remembers when the last one that is not a
// heartbeat or a host's subscription probe came.  Every 200 ms it prints one status line of cumulative
// counts on stdout.  Runs until SIGTERM or SIGINT.
//
//   sv-fleet-count --broker HOST:PORT
#include <mosquitto.h>
#include <signal.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum Kind { kAnnounce, kHeartbeat, kCapReply, kReply, kCapRequest, kReconnect, kRequest, kWill, kProbe, kOther, kKinds };
const char *const kNames[kKinds] = {"announce", "heartbeat", "cap_reply", "reply", "cap_request",
                                    "reconnect", "request",  "will",      "probe", "other"};

std::mutex g_lock;
uint64_t g_count[kKinds] = {};  // guarded by g_lock
uint64_t g_bytes[kKinds] = {};  // guarded by g_lock
int64_t g_last_busy_ms = 0;     // guarded by g_lock: the last message that is not a heartbeat or probe
bool g_subscribed = false;      // guarded by g_lock

bool Has(const mosquitto_message *m, const char *text) {
  size_t n = std::strlen(text), length = static_cast<size_t>(m->payloadlen);
  const char *p = static_cast<const char *>(m->payload);
  if (!p || length < n) return false;
  for (size_t i = 0; i + n <= length; ++i) {
    if (std::memcmp(p + i, text, n) == 0) return true;
  }
  return false;
}

Kind Classify(const mosquitto_message *m) {
  const char *slash = std::strrchr(m->topic, '/');
  std::string kind = slash ? slash + 1 : m->topic;
  if (kind == "agentinfoack") return kAnnounce;
  if (kind == "notify") return kHeartbeat;
  if (kind == "willmessage") return kWill;
  if (kind == "probe") return kProbe;
  if (kind == "agentactionreq") return Has(m, "\"infoSpec\"") ? kCapReply : kReply;
  if (kind == "agentcallbackreq") {
    if (Has(m, "\"commCmd\":2051")) return kCapRequest;
    if (Has(m, "\"commCmd\":125")) return kReconnect;
    return kRequest;
  }
  return kOther;
}

void OnConnect(mosquitto *mosq, void *, int rc) {
  if (rc == 0) mosquitto_subscribe(mosq, nullptr, "/korrit/admin/#", 0);
}

void OnSubscribe(mosquitto *, void *, int, int, const int *) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_subscribed = true;
}

void OnMessage(mosquitto *, void *, const mosquitto_message *m) {
  if (!m || !m->topic) return;
  Kind k = Classify(m);
  std::lock_guard<std::mutex> hold(g_lock);
  g_count[k]++;
  g_bytes[k] += static_cast<uint64_t>(m->payloadlen);
  // Each host's probe comes every ProbeInterval whatever the fleet does: it
  // would keep a quiet fleet from ever looking quiet.
  if (k != kHeartbeat && k != kProbe) g_last_busy_ms = NowMs();
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 3 || std::strcmp(argv[1], "--broker") != 0 || !std::strchr(argv[2], ':')) {
    std::fprintf(stderr, "usage: sv-fleet-count --broker HOST:PORT\n");
    return 2;
  }
  std::string host(argv[2], std::strrchr(argv[2], ':'));
  int port = std::atoi(std::strrchr(argv[2], ':') + 1);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  mosquitto_lib_init();
  mosquitto *mosq = mosquitto_new(nullptr, true, nullptr);
  if (!mosq) return 1;
  mosquitto_connect_callback_set(mosq, OnConnect);
  mosquitto_subscribe_callback_set(mosq, OnSubscribe);
  mosquitto_message_callback_set(mosq, OnMessage);
  mosquitto_reconnect_delay_set(mosq, 1, 2, false);
  if (mosquitto_connect_async(mosq, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "sv-fleet-count: cannot connect to %s\n", argv[2]);
    return 1;
  }
  while (!g_stop) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      std::printf("count t=%" PRId64 " subscribed=%d last_busy=%" PRId64, NowMs(), g_subscribed ? 1 : 0,
                  g_last_busy_ms);
      for (int k = 0; k < kKinds; ++k)
        std::printf(" %s=%" PRIu64 " %s_bytes=%" PRIu64, kNames[k], g_count[k], kNames[k], g_bytes[k]);
      std::printf("\n");
    }
    timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  mosquitto_lib_cleanup();
  return 0;
}
