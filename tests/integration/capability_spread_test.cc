// Capability requests that hosts share: with CapabilityRequestSpread a host
// waits a random time before it asks, asks nobody whose capability came
// meanwhile, and paces its repeats; without it every request goes out at
// once, as it always did.  Requests are counted on the wire by real MQTT
// clients; the second host is a process of its own.
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_harness.h"
#include "support/test_process.h"

namespace svtest {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits until elapsed_ms have passed since start: the only way to see that
// something did not happen within a window.  Bounded by the window itself.
void WaitOutWindow(Clock::time_point start, long long window_ms) {
  WaitUntil([&] { return MsSince(start) >= window_ms; }, static_cast<int>(window_ms) + 1000);
}

std::string SpreadIni(int port, int spread_ms) {
  std::string ini = BrokerIni(port);
  if (spread_ms > 0) ini += "CapabilityRequestSpread=" + std::to_string(spread_ms) + "\n";
  return ini;
}

TEST(CapabilitySpread, CapabilityThatCameMeanwhileCancelsTheRequest) {
  const int kSpreadMs = 4000;
  Harness h;
  ASSERT_TRUE(StartBrokerAndClients(&h));
  ASSERT_TRUE(h.work->WriteIni(SpreadIni(h.broker.port, kSpreadMs)));
  ASSERT_TRUE(StartLibrary(&h));

  // "answered" gets its capability at once, as another host's request would
  // bring it; "waiting" gets none.
  const Clock::time_point announced = Clock::now();
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-answered", "agentinfoack"), Announcement("answered")));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-answered", "agentactionreq"), Capability("a")));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-waiting", "agentinfoack"), Announcement("waiting")));
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_SERVICE_CONNECTED, 1, kLongMs, "answered"));
  EXPECT_TRUE(Listed("waiting"));

  // The request to "waiting" comes within the spread, and not at once.
  ASSERT_TRUE(h.observer.WaitForCount(CallbackTopic("dev-waiting"), 1, kSpreadMs + kLongMs));
  WaitOutWindow(announced, kSpreadMs + 200);
  // Everything due by now has gone out ahead of the barrier's answer.
  ASSERT_TRUE(Sync(&h));
  EXPECT_EQ(h.observer.CountOn(CallbackTopic("dev-answered")), 0u);
  ASSERT_EQ(h.observer.CountOn(CallbackTopic("dev-waiting")), 1u);
  EXPECT_EQ(h.observer.MessagesOn(CallbackTopic("dev-waiting")).at(0).payload, kCapabilityRequest);

  // Answered, "waiting" becomes ready with the event it always had.
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-waiting", "agentactionreq"), Capability("w")));
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_SERVICE_CONNECTED, 1, kLongMs, "waiting"));
  EXPECT_EQ(h.rec.Count(SV_EVT_CAPABILITY), 0u);
}

// A service that never answers, heartbeating as fast as the library takes
// it: without a spread each heartbeat asks again (as always), with one the
// repeats are at least max(2 s, 2 x spread) apart.
TEST(CapabilitySpread, RepeatForAnAnnouncedServiceIsPaced) {
  struct Row {
    int spread_ms;
    long long pace_ms;  // 0: every heartbeat
  };
  for (const Row& row : {Row{0, 0}, Row{400, 2000}, Row{1500, 3000}}) {
    SCOPED_TRACE("spread " + std::to_string(row.spread_ms));
    Harness h;
    ASSERT_TRUE(StartBrokerAndClients(&h));
    ASSERT_TRUE(h.work->WriteIni(SpreadIni(h.broker.port, row.spread_ms)));
    ASSERT_TRUE(StartLibrary(&h));
    const std::string cb = CallbackTopic("dev-mute");
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-mute", "agentinfoack"), Announcement("mute")));
    size_t heartbeats = 0;
    while (MsSince(start) < 6500) {
      ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-mute", "notify"), "{}"));
      ++heartbeats;
      ASSERT_TRUE(Sync(&h));
    }
    const long long elapsed = MsSince(start);
    const size_t requests = h.observer.CountOn(cb);
    for (const ReceivedMessage& m : h.observer.MessagesOn(cb)) EXPECT_EQ(m.payload, kCapabilityRequest);
    if (row.pace_ms == 0) {
      EXPECT_EQ(requests, 1 + heartbeats);
      continue;
    }
    // The first after at most the spread, then one per pace at most.
    EXPECT_GE(requests, 2u) << heartbeats << " heartbeats";
    EXPECT_LE(requests, static_cast<size_t>(1 + elapsed / row.pace_ms)) << heartbeats << " heartbeats";
    EXPECT_GT(heartbeats, requests * 2) << "the heartbeats came faster than the pace";
  }
}

// Agents played by one client: each answers a capability request with its
// capability and a reconnect response with a new announcement, as the
// sample agent does, and counts what it was sent.
struct Swarm {
  explicit Swarm(int agents) : count(agents) {}
  ~Swarm() {
    stop = true;
    if (loop.joinable()) loop.join();
    if (mosq != nullptr) mosquitto_destroy(mosq);
  }

  static std::string Dev(int i) { return "sw-" + std::to_string(i); }
  static std::string Name(int i) { return "sw" + std::to_string(i); }

  bool Connect(int port) {
    mosq = mosquitto_new("spread-swarm", true, this);
    if (mosq == nullptr) return false;
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Swarm*>(self)->OnMessage(m);
    });
    mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Swarm*>(self)->subscribed = true;
    });
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return false;
    loop = std::thread([this] {
      while (!stop) mosquitto_loop(mosq, 50, 1);
    });
    mosquitto_subscribe(mosq, nullptr, "/korrit/admin/+/agentcallbackreq", 0);
    return WaitUntil([this] { return subscribed.load(); }, kLongMs);
  }

  void Publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 0, false);
  }
  void Heartbeats() {
    for (int i = 0; i < count; ++i) Publish(AgentTopic(Dev(i), "notify"), "{}");
  }
  void Announce() {
    for (int i = 0; i < count; ++i) Publish(AgentTopic(Dev(i), "agentinfoack"), Announcement(Name(i)));
  }

  void OnMessage(const mosquitto_message* m) {
    std::string topic = m->topic;
    std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    size_t begin = std::strlen("/korrit/admin/");
    std::string dev = topic.substr(begin, topic.find('/', begin) - begin);
    if (dev.compare(0, 3, "sw-") != 0) return;
    if (payload.find("\"commCmd\":2051") != std::string::npos) {
      {
        std::lock_guard<std::mutex> lock(mu);
        requests[dev]++;
      }
      Publish(AgentTopic(dev, "agentactionreq"), Capability(dev));
      replies++;
    } else if (payload.find("\"commCmd\":125") != std::string::npos) {
      reconnects++;
      Publish(AgentTopic(dev, "agentinfoack"), Announcement("sw" + dev.substr(3)));
    }
  }

  size_t Requests() {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& r : requests) n += static_cast<size_t>(r.second);
    return n;
  }
  size_t AgentsAsked() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.size();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    requests.clear();
    replies = 0;
    reconnects = 0;
  }
  // Waits until nothing was sent to the swarm for quiet_ms.
  bool WaitQuiet(long long quiet_ms, int timeout_ms) {
    size_t last = Requests() + static_cast<size_t>(reconnects.load());
    Clock::time_point changed = Clock::now();
    return WaitUntil(
        [&] {
          size_t now = Requests() + static_cast<size_t>(reconnects.load());
          if (now != last) {
            last = now;
            changed = Clock::now();
          }
          return MsSince(changed) >= quiet_ms;
        },
        timeout_ms);
  }

  int count;
  mosquitto* mosq = nullptr;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::atomic<bool> subscribed{false};
  std::atomic<int> replies{0};
  std::atomic<int> reconnects{0};
  std::mutex mu;  // guards requests
  std::map<std::string, int> requests;
};

// A second host starts beside one that knows every agent.  It answers each
// agent's heartbeat with the reconnect response, every agent announces
// itself again, and both hosts want its capability: without a spread each
// asks (2 requests, 2 replies per agent), with one mostly one of them does.
TEST(CapabilitySpread, SecondHostStartCostsAboutOneReplyPerAgent) {
  const int kAgents = 60;
  struct Row {
    int spread_ms;
  };
  for (const Row& row : {Row{0}, Row{2000}}) {
    SCOPED_TRACE("spread " + std::to_string(row.spread_ms));
    TestBroker broker;
    ASSERT_TRUE(broker.Start(CountingBroker())) << broker.error;
    Swarm swarm(kAgents);
    ASSERT_TRUE(swarm.Connect(broker.port));
    ScopedWorkDir work(broker.port);
    ASSERT_TRUE(work.ok && work.WriteIni(SpreadIni(broker.port, row.spread_ms)));

    // Heartbeats from devIDs no host knows, answered once the hosts listen.
    TestMqttClient observer, prober;
    ASSERT_TRUE(observer.Connect(broker.port) && observer.Subscribe(kObserveCallbacks));
    ASSERT_TRUE(prober.Connect(broker.port));
    int probes = 0;

    // The first host learns every agent from one heartbeat each.
    TestProcess first;
    ProcessOptions options;
    options.cwd = work.dir;
    ASSERT_TRUE(first.Start({SV_TEST_HOST, "--hold"}, options)) << first.error;
    ASSERT_TRUE(first.WaitOut("host: connected", kLongMs)) << first.Out();
    ASSERT_TRUE(WaitHeartbeatAnswered(&observer, &prober, &probes));
    swarm.Heartbeats();
    ASSERT_TRUE(WaitUntil([&] { return swarm.AgentsAsked() == static_cast<size_t>(kAgents); },
                          kLongMs + row.spread_ms));
    ASSERT_TRUE(swarm.WaitQuiet(1000 + row.spread_ms, kLongMs));
    swarm.Reset();

    // The second host, in this process; once it listens, one heartbeat of
    // each agent, which only it answers.
    EventRecorder rec;
    LibraryGuard guard;
    const int answered = probes;
    ASSERT_EQ(SV_Initialize(RecordHostEvent, &rec), 0);
    ASSERT_TRUE(rec.WaitForCount(SV_EVT_BROKER_CONNECTED, 1, kLongMs));
    // Both hosts answer a probe; the one the first host answered before
    // does not count.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string dev = "probe-" + std::to_string(probes++);
          prober.Publish(AgentTopic(dev, "notify"), "{}");
          return observer.WaitForCount(CallbackTopic(dev), 2, 200);
        },
        kLongMs));
    ASSERT_GT(probes, answered);
    const Clock::time_point started = Clock::now();
    swarm.Heartbeats();
    ASSERT_TRUE(rec.WaitForCount(SV_EVT_SERVICE_CONNECTED, kAgents, kLongMs + row.spread_ms));
    ASSERT_TRUE(swarm.WaitQuiet(1000 + row.spread_ms, kLongMs));
    EXPECT_EQ(swarm.reconnects.load(), kAgents);
    const size_t requests = swarm.Requests();
    std::printf("second host start, %d agents, spread %d ms: %zu capability requests, %d replies, "
                "quiet after %lld ms\n",
                kAgents, row.spread_ms, requests, swarm.replies.load(),
                MsSince(started) - 1000 - row.spread_ms);
    RecordProperty("requests_spread_" + std::to_string(row.spread_ms), static_cast<int>(requests));

    // Every agent asked at least once; every service on the new host once,
    // with the event a first capability always raises.
    EXPECT_EQ(swarm.AgentsAsked(), static_cast<size_t>(kAgents));
    for (int i = 0; i < kAgents; ++i) {
      EXPECT_EQ(rec.Count(SV_EVT_SERVICE_CONNECTED, Swarm::Name(i).c_str()), 1u) << i;
      EXPECT_TRUE(Listed(Swarm::Name(i))) << i;
    }
    if (row.spread_ms == 0) {
      EXPECT_EQ(requests, 2u * kAgents) << "each host asks each agent once";
    } else {
      EXPECT_LE(requests, static_cast<size_t>(kAgents + kAgents / 2))
          << "mostly one host asks, and the reply serves both";
    }
    EXPECT_EQ(SV_Uninitialize(), 0);
    first.Kill();
  }
}

}  // namespace
}  // namespace svtest
