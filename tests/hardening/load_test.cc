// A thousand agents against one library: they announce, answer the
// capability request and send data at a steady rate, while host threads
// read the list and the capabilities.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"

namespace svtest {
namespace {

constexpr int kAgents = 1000;
constexpr int kRounds = 10;          // device information messages per agent
constexpr int kBatch = 100;          // messages sent back to back
constexpr int kBatchGapMs = 50;      // so about 2,000 messages a second
constexpr int kLoadWaitMs = 180000;  // sanitizer builds on two cores

std::string Dev(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "load-%04d", i);
  return text;
}
std::string NameOf(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "load-svc-%04d", i);
  return text;
}
// The agent's index from its devID or its name, or -1.
int IndexOf(const std::string& text, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (text.size() != n + 4 || text.compare(0, n, prefix) != 0) return -1;
  int i = 0;
  for (size_t k = n; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return -1;
    i = i * 10 + (text[k] - '0');
  }
  return i < kAgents ? i : -1;
}
std::string CapabilityText(int i) {
  return "{\"quilCommData\":{\"infoSpec\":{\"dev\":\"" + Dev(i) + "\",\"note\":\"capability of " +
         Dev(i) + "\"}}}";
}
std::string DeviceInfo(int i, int seq) {
  return "{\"quilCommData\":{\"seq\":" + std::to_string(seq) + ",\"dev\":\"" + Dev(i) + "\"}}";
}

// One libmosquitto client playing every agent: it announces for all of
// them, answers each capability request addressed to one of them, and sends
// their device information.
struct LoadTool {
  LoadTool() {
    mosquitto_lib_init();
    mosq = mosquitto_new(nullptr, true, this);
    if (mosq == nullptr) return;
    mosquitto_connect_callback_set(mosq, [](mosquitto*, void* self, int rc) {
      static_cast<LoadTool*>(self)->OnConnect(rc);
    });
    mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<LoadTool*>(self)->OnSubscribed();
    });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<LoadTool*>(self)->OnMessage(m);
    });
  }
  ~LoadTool() {
    if (mosq != nullptr) {
      mosquitto_disconnect(mosq);
      if (looping) mosquitto_loop_stop(mosq, false);
      mosquitto_destroy(mosq);
    }
    mosquitto_lib_cleanup();
  }

  bool Start(int port) {
    if (mosq == nullptr || mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS)
      return false;
    looping = true;
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(kLongMs), [this] { return subscribed; });
  }

  void OnConnect(int rc) {
    if (rc == 0) mosquitto_subscribe(mosq, nullptr, "/korrit/admin/+/agentcallbackreq", 0);
  }
  void OnSubscribed() {
    std::lock_guard<std::mutex> lock(mu);
    subscribed = true;
    cv.notify_all();
  }
  void OnMessage(const mosquitto_message* m) {
    const char* start = m->topic + std::strlen("/korrit/admin/");
    const char* end = std::strchr(start, '/');
    if (end == nullptr) return;
    int i = IndexOf(std::string(start, end), "load-");
    if (i < 0) return;
    std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    if (payload.find("\"commCmd\":2051") == std::string::npos) return;
    Publish(AgentTopic(Dev(i), "agentactionreq"), CapabilityText(i));
    requests++;
  }
  bool Publish(const std::string& topic, const std::string& payload) {
    return mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
  }

  mosquitto* mosq = nullptr;
  bool looping = false;
  std::atomic<int> requests{0};
  std::mutex mu;
  std::condition_variable cv;
  bool subscribed = false;
};

// The host: counts what arrives, checks each text against its agent's, and
// wakes the test when a count moves.
struct LoadHost {
  void Fault(const std::string& what) {
    if (faults.size() < 20) faults.push_back(what);
  }
  bool WaitFor(long* counter, long n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return *counter >= n; });
  }

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  long ready = 0;
  long data = 0;
  std::vector<int> readyCount = std::vector<int>(kAgents, 0);
  std::vector<int> lastSeq = std::vector<int>(kAgents, -1);
  std::vector<std::string> faults;
};

int SV_CALL LoadCallback(int event, const char* serviceName, const char* data, int dataLength,
                         void* userData) {
  LoadHost* host = static_cast<LoadHost*>(userData);
  std::string name(serviceName);
  std::string text(data, static_cast<size_t>(dataLength));
  std::lock_guard<std::mutex> lock(host->mu);
  int i = IndexOf(name, "load-svc-");
  switch (event) {
    case SV_EVT_BROKER_CONNECTED:
      break;
    case SV_EVT_SERVICE_CONNECTED:
      if (i < 0 || text != CapabilityText(i)) {
        host->Fault("event 2 for " + name + ": " + text);
        break;
      }
      host->readyCount[static_cast<size_t>(i)]++;
      host->ready++;
      break;
    case SV_EVT_AUTOREPORT: {
      int seq = -1;
      char dev[64] = {0};
      if (i < 0 ||
          std::sscanf(text.c_str(), "{\"quilCommData\":{\"seq\":%d,\"dev\":\"%63[^\"]", &seq, dev) != 2 ||
          dev != Dev(i)) {
        host->Fault("event 5 for " + name + ": " + text);
        break;
      }
      // One agent's messages travel one connection: they come in order.
      if (seq != host->lastSeq[static_cast<size_t>(i)] + 1)
        host->Fault(name + " sent " + std::to_string(seq) + " after " +
                    std::to_string(host->lastSeq[static_cast<size_t>(i)]));
      host->lastSeq[static_cast<size_t>(i)] = seq;
      host->data++;
      break;
    }
    default:
      host->Fault("event " + std::to_string(event) + " for " + name);
  }
  host->cv.notify_all();
  return 0;
}

// Host threads reading the list and capabilities as fast as they can.  A
// list parses, holds known names once each and never shrinks (nothing
// leaves during the test); a capability that can be read is its agent's.
struct Readers {
  explicit Readers(int n) { threads.Start(n, [this](int seed) { Run(seed); }); }
  void Run(int seed) {
    std::vector<std::string> names;
    std::vector<char> capability(1024);
    size_t previous = 0;
    for (size_t round = 0; !threads.stop.load(); ++round) {
      if (SV_GetServiceStatus() != SV_STATUS_CONNECTED) threads.Fault("status left connected");
      std::string list = ServiceList(1 << 20);
      if (!ParseList(list, &names)) {
        threads.Fault("list does not parse: " + list.substr(0, 200));
        continue;
      }
      std::set<std::string> unique(names.begin(), names.end());
      if (unique.size() != names.size()) threads.Fault("a name listed twice");
      if (names.size() < previous) threads.Fault("the list shrank");
      previous = names.size();
      lists++;
      for (size_t k = (round + static_cast<size_t>(seed)) % 37; k < names.size(); k += 37) {
        int i = IndexOf(names[k], "load-svc-");
        if (i < 0) {
          threads.Fault("unknown name listed: " + names[k]);
          continue;
        }
        if (SV_GetCapability(names[k].c_str(), capability.data(),
                             static_cast<unsigned>(capability.size())) == 0) {
          reads++;
          if (capability.data() != CapabilityText(i))
            threads.Fault("capability of " + names[k] + ": " + capability.data());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<long> lists{0};
  std::atomic<long> reads{0};
  HostThreads threads;  // last: joined before the counters go
};

TEST(Load, ThousandAgentsBecomeReadyListedAndDeliverEveryMessage) {
  Harness rig;
  LoadHost host;
  ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions()));
  ASSERT_EQ(SV_Initialize(LoadCallback, &host), 0);
  ASSERT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_CONNECTED; }, kLongMs));
  ASSERT_TRUE(WaitLibraryListening(&rig));
  LoadTool tool;
  ASSERT_TRUE(tool.Start(rig.broker.port));
  Readers readers(4);

  for (int i = 0; i < kAgents; ++i) {
    ASSERT_TRUE(tool.Publish(AgentTopic(Dev(i), "agentinfoack"), Announcement(NameOf(i))));
    if (i % kBatch == kBatch - 1) std::this_thread::sleep_for(std::chrono::milliseconds(kBatchGapMs));
  }
  ASSERT_TRUE(host.WaitFor(&host.ready, kAgents, kLoadWaitMs))
      << host.ready << " of " << kAgents << " ready, " << tool.requests.load() << " requests";

  std::vector<std::string> names;
  std::string full = ServiceList(1 << 20);
  ASSERT_TRUE(ParseList(full, &names));
  std::set<std::string> listed(names.begin(), names.end());
  std::set<std::string> expected;
  for (int i = 0; i < kAgents; ++i) expected.insert(NameOf(i));
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(names.size(), static_cast<size_t>(kAgents));
  // However long the list, a buffer of the exact size holds it all, and one
  // byte less cuts exactly its last character.
  EXPECT_EQ(ServiceList(static_cast<int>(full.size()) + 1), full);
  EXPECT_EQ(ServiceList(static_cast<int>(full.size())), full.substr(0, full.size() - 1));

  for (int seq = 0; seq < kRounds; ++seq) {
    for (int i = 0; i < kAgents; ++i) {
      ASSERT_TRUE(tool.Publish(AgentTopic(Dev(i), "deviceinfo"), DeviceInfo(i, seq)));
      if (i % kBatch == kBatch - 1) std::this_thread::sleep_for(std::chrono::milliseconds(kBatchGapMs));
    }
  }
  EXPECT_TRUE(host.WaitFor(&host.data, static_cast<long>(kAgents) * kRounds, kLoadWaitMs))
      << host.data << " of " << kAgents * kRounds << " messages delivered";
  readers.threads.Join();

  // Nothing beyond the counts: a heartbeat from the tool, once answered,
  // puts every message it sent before behind us.
  ASSERT_TRUE(tool.Publish(AgentTopic("load-probe", "notify"), "{}"));
  ASSERT_TRUE(rig.observer.WaitForCount(CallbackTopic("load-probe"), 1, kLoadWaitMs));
  std::lock_guard<std::mutex> lock(host.mu);
  EXPECT_TRUE(host.faults.empty()) << host.faults.front();
  EXPECT_EQ(host.ready, kAgents);
  EXPECT_EQ(host.data, static_cast<long>(kAgents) * kRounds);
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_EQ(host.readyCount[static_cast<size_t>(i)], 1) << NameOf(i);
    EXPECT_EQ(host.lastSeq[static_cast<size_t>(i)], kRounds - 1) << NameOf(i);
  }
  std::vector<std::string> reader_faults = readers.threads.Faults();
  EXPECT_TRUE(reader_faults.empty()) << reader_faults.front();
  EXPECT_GT(readers.lists.load(), 0);
  EXPECT_GT(readers.reads.load(), 0);
}

}  // namespace
}  // namespace svtest
