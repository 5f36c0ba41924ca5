// The broker failing under the library: killed and restarted on its port,
// stalled for a few seconds, stalled past the keep-alive.  Agents send data
// and host threads call the exports all along.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "support/test_process.h"
#include "support/test_refused_port.h"
#include "support/test_silent_port.h"
#include "support/test_stdout.h"

namespace svtest {
namespace {

constexpr int kRounds = 4;

struct Service {
  std::string dev;
  std::string name;
  bool ready;  // answers its capability request
};

const std::vector<Service> kServices = {
    {"fault-dev-a", "svc-a", true},
    {"fault-dev-b", "svc-b", true},
    {"fault-dev-c", "svc-c", true},
    {"fault-dev-p", "svc-pending", false},  // announced, never ready
};

std::string CapabilityOf(const std::string& name) { return Capability("cap-" + name); }

bool KnownName(const std::string& name) {
  for (const Service& s : kServices) {
    if (s.name == name) return true;
  }
  return false;
}

// Host threads calling the exports in a loop.  Every answer must be one the
// contract allows whatever the connection is doing: a status of a started
// library, a list that parses and names only our services, a capability
// that is the one its service sent.
struct ExportCallers {
  explicit ExportCallers(int n) { threads.Start(n, [this](int seed) { Run(seed); }); }

  void Run(int seed) {
    std::vector<std::string> names;
    std::vector<char> capability(4096);
    const std::string request = "{\"quilCommData\":{\"commCmd\":2053}}";
    for (long i = seed; !threads.stop.load(); ++i) {
      int status = SV_GetServiceStatus();
      // Connecting, connected, disconnected; 0 only once the stop has begun.
      if (status < SV_STATUS_UNINITIALIZED || status > SV_STATUS_DISCONNECTED)
        threads.Fault("status " + std::to_string(status));
      std::string list = ServiceList(1 << 16);
      if (!ParseList(list, &names)) threads.Fault("list does not parse: " + list);
      for (const std::string& n : names) {
        if (!KnownName(n)) threads.Fault("unknown name listed: " + n);
      }
      const Service& s = kServices[static_cast<size_t>(i) % kServices.size()];
      int rc = SV_GetCapability(s.name.c_str(), capability.data(),
                                static_cast<unsigned>(capability.size()));
      if (rc == 0) {
        capabilityReads++;
        if (capability.data() != CapabilityOf(s.name))
          threads.Fault("capability of " + s.name + ": " + capability.data());
      } else if (rc != -1) {
        threads.Fault("SV_GetCapability gave " + std::to_string(rc));
      }
      if (i % 10 == 0) {
        // Requests go out to the observer too; keep them to a trickle.
        int a = SV_AutoReportStart(s.name.c_str(), request.c_str(), static_cast<int>(request.size()));
        int b = SV_Action(s.name.c_str(), request.c_str(), static_cast<int>(request.size()));
        if ((a != 0 && a != -1) || (b != 0 && b != -1)) threads.Fault("request result out of range");
      }
      calls++;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::atomic<long> calls{0};
  std::atomic<long> capabilityReads{0};
  HostThreads threads;  // last: joined before the counters go
};

// An agent client that sends device information for every service every
// 50 ms; sends while the broker is away simply fail.
struct DataPump {
  explicit DataPump(int port) {
    ok = client.Connect(port);
    if (ok) worker = std::thread([this] { Run(); });
  }
  ~DataPump() {
    stop = true;
    if (worker.joinable()) worker.join();
  }
  void Run() {
    for (long seq = 0; !stop.load(); ++seq) {
      for (const Service& s : kServices) {
        client.Publish(AgentTopic(s.dev, "deviceinfo"),
                       "{\"quilCommData\":{\"seq\":" + std::to_string(seq) + "}}");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  TestMqttClient client;
  bool ok = false;
  std::atomic<bool> stop{false};
  std::thread worker;
};

// Announces every service and answers the capability of the ready ones.
void BringUp(Harness* rig) {
  for (const Service& s : kServices) {
    if (s.ready) {
      ASSERT_TRUE(MakeReady(rig, s.dev, s.name, CapabilityOf(s.name))) << s.name;
    } else {
      size_t requests = rig->observer.CountOn(CallbackTopic(s.dev));
      ASSERT_TRUE(rig->agent.Publish(AgentTopic(s.dev, "agentinfoack"), Announcement(s.name)));
      ASSERT_TRUE(rig->observer.WaitForCount(CallbackTopic(s.dev), requests + 1, kLongMs));
    }
  }
  std::vector<std::string> names;
  ASSERT_TRUE(ParseList(ServiceList(), &names));
  EXPECT_EQ(names.size(), kServices.size());
}

// Data from every ready service reaches the host again after `from`.
void ExpectDataFlowing(Harness* rig, size_t from) {
  for (const Service& s : kServices) {
    if (!s.ready) continue;
    EXPECT_TRUE(rig->rec.WaitFor(
        [&](const std::vector<HostEvent>& all) {
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i].event == SV_EVT_AUTOREPORT && all[i].name == s.name) return true;
          }
          return false;
        },
        kLongMs))
        << "no device information from " << s.name;
  }
}

// Between `from` and the broker event at `lost`: data events at first, then
// exactly one event 3 for every registered service and nothing else.
void ExpectAllDroppedBefore(const std::vector<HostEvent>& events, size_t from, long lost) {
  std::multiset<std::string> dropped;
  bool dropping = false;
  for (size_t i = from; i < static_cast<size_t>(lost); ++i) {
    const HostEvent& e = events[i];
    if (e.event == SV_EVT_SERVICE_DISCONNECTED) {
      dropping = true;
      dropped.insert(e.name);
      EXPECT_EQ(e.data_length, 0);
    } else {
      EXPECT_FALSE(dropping) << "event " << e.event << " for " << e.name
                             << " among the drops of a lost connection";
      EXPECT_TRUE(e.event == SV_EVT_AUTOREPORT || e.event == SV_EVT_ACTION_RESULT)
          << "event " << e.event << " for " << e.name << " before the loss";
    }
  }
  std::multiset<std::string> expected;
  for (const Service& s : kServices) expected.insert(s.name);
  EXPECT_EQ(dropped, expected);
}

TEST(BrokerFaults, KilledBrokerRestartedOnItsPortIsSurvivedAgainAndAgain) {
  Harness rig;
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  rig.rec.hook = [&](const HostEvent&) {
    if (stopped.load()) late++;
    return 0;
  };
  ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions()));
  ASSERT_TRUE(StartLibrary(&rig));
  BringUp(&rig);
  DataPump pump(rig.broker.port);
  ASSERT_TRUE(pump.ok);
  ExportCallers callers(3);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectDataFlowing(&rig, rig.rec.Events().size());
    size_t mark = rig.rec.Events().size();
    ASSERT_TRUE(rig.broker.Kill9());

    ASSERT_TRUE(EventAfter(&rig.rec, mark, SV_EVT_BROKER_DISCONNECTED, kLongMs));
    std::vector<HostEvent> events = rig.rec.Events();
    long lost = FindEvent(events, mark, SV_EVT_BROKER_DISCONNECTED);
    ExpectAllDroppedBefore(events, mark, lost);
    EXPECT_EQ(events[static_cast<size_t>(lost)].name, "ServiceSystem");
    EXPECT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_DISCONNECTED; }, kShortMs));
    std::vector<std::string> names;
    ASSERT_TRUE(ParseList(ServiceList(), &names));
    EXPECT_TRUE(names.empty()) << "services listed after the loss";

    ASSERT_TRUE(rig.broker.Restart()) << rig.broker.error;
    ASSERT_TRUE(EventAfter(&rig.rec, static_cast<size_t>(lost), SV_EVT_BROKER_CONNECTED, kLongMs));
    events = rig.rec.Events();
    long back = FindEvent(events, static_cast<size_t>(lost), SV_EVT_BROKER_CONNECTED);
    // Nothing can arrive while there is no broker, and one loss is one event 0.
    EXPECT_EQ(back, lost + 1) << "events between the loss and the return";
    EXPECT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_CONNECTED; }, kShortMs));

    ASSERT_TRUE(rig.observer.WaitReady(kLongMs));
    ASSERT_TRUE(rig.agent.WaitReady(kLongMs));
    ASSERT_TRUE(WaitLibraryListening(&rig));
    BringUp(&rig);
  }
  ExpectDataFlowing(&rig, rig.rec.Events().size());

  // The stop races with the host threads; then nothing may reach the host,
  // not even the loss of a broker that is killed next.
  ASSERT_EQ(SV_Uninitialize(), 0);
  stopped = true;
  size_t final_count = rig.rec.Events().size();
  callers.threads.Join();
  ASSERT_TRUE(rig.broker.Kill9());
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(pump.client.mu);
        return !pump.client.connected;
      },
      kLongMs));
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(rig.rec.Events().size(), final_count);
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_UNINITIALIZED);

  std::vector<std::string> faults = callers.threads.Faults();
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GT(callers.calls.load(), 0);
  EXPECT_GT(callers.capabilityReads.load(), 0);
}

// A stalled broker leaves the connection up: no event but data, the status
// stays connected, and what was sent during the stall arrives after it.
TEST(BrokerFaults, BrokerStalledForSecondsIsSurvivedWithoutEvents) {
  Harness rig;
  ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions()));
  ASSERT_TRUE(StartLibrary(&rig));
  ASSERT_TRUE(MakeReady(&rig, "stall-dev", "stalled", Capability("stalled")));
  size_t mark = rig.rec.Events().size();

  std::atomic<bool> watching{true};
  std::atomic<int> other_status{-1};
  std::thread watcher([&] {
    while (watching.load()) {
      int status = SV_GetServiceStatus();
      if (status != SV_STATUS_CONNECTED) other_status = status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  ASSERT_TRUE(rig.broker.Pause());
  const std::string during = "{\"quilCommData\":{\"sent\":\"during the stall\"}}";
  const std::string request = "{\"quilCommData\":{\"commCmd\":2053,\"during\":1}}";
  EXPECT_TRUE(rig.agent.Publish(AgentTopic("stall-dev", "deviceinfo"), during));
  EXPECT_EQ(SV_AutoReportStart("stalled", request.c_str(), static_cast<int>(request.size())), 0);
  // The fault itself: a broker that does nothing for a few seconds.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(rig.broker.Resume());

  EXPECT_TRUE(rig.rec.WaitFor(
      [&](const std::vector<HostEvent>& all) {
        for (size_t i = mark; i < all.size(); ++i) {
          if (all[i].event == SV_EVT_AUTOREPORT && all[i].data == during) return true;
        }
        return false;
      },
      kLongMs));
  EXPECT_TRUE(WaitForMessage(&rig.observer, CallbackTopic("stall-dev"), request, kLongMs));
  const std::string after = "{\"quilCommData\":{\"sent\":\"after the stall\"}}";
  size_t before_after = rig.rec.Count(SV_EVT_AUTOREPORT);
  EXPECT_TRUE(rig.agent.Publish(AgentTopic("stall-dev", "deviceinfo"), after));
  EXPECT_TRUE(rig.rec.WaitForCount(SV_EVT_AUTOREPORT, before_after + 1, kLongMs));
  ASSERT_TRUE(Sync(&rig));
  watching = false;
  watcher.join();

  std::vector<HostEvent> events = rig.rec.Events();
  for (size_t i = mark; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event, SV_EVT_AUTOREPORT) << "spurious event for " << events[i].name;
  }
  EXPECT_EQ(other_status.load(), -1) << "status left connected";
  std::vector<std::string> names;
  ASSERT_TRUE(ParseList(ServiceList(), &names));
  EXPECT_EQ(names, std::vector<std::string>{"stalled"});

  // A stop while the broker stalls again does not wait for the broker: its
  // goodbye goes unanswered, and the stop still ends within 2 s.
  const int threads = ThreadCount();
  ASSERT_TRUE(rig.broker.Pause());
  auto start = std::chrono::steady_clock::now();
  std::future<int> stop = std::async(std::launch::async, [] { return SV_Uninitialize(); });
  bool returned = stop.wait_for(std::chrono::milliseconds(kLongMs)) == std::future_status::ready;
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(rig.broker.Resume());
  ASSERT_TRUE(returned) << "the stop waits for a stalled broker";
  EXPECT_EQ(stop.get(), 0);
  std::printf("stop with the broker stalled: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took.count(), 2000);
  EXPECT_TRUE(WaitThreadsAtMost(threads - 1, kLongMs)) << "the network thread outlived the stop";
}

// A broker port that takes no connection (its accept queue full, each SYN
// dropped) holds a reconnect attempt for minutes; the stop does not wait
// for it.
TEST(BrokerFaults, StopReturnsWhileAReconnectHangsOnAPortThatNeverAnswers) {
  // No test clients: the only connects to the port are the library's.
  EventRecorder rec;
  TestBroker broker;
  ASSERT_TRUE(broker.Start(QuickBroker())) << broker.error;
  ScopedWorkDir work(broker.port);
  ASSERT_TRUE(work.ok);
  LibraryGuard guard;
  ASSERT_EQ(SV_Initialize(RecordHostEvent, &rec), 0);
  ASSERT_TRUE(rec.WaitForCount(SV_EVT_BROKER_CONNECTED, 1, kLongMs));
  ASSERT_TRUE(broker.Kill9());
  ASSERT_TRUE(rec.WaitForCount(SV_EVT_BROKER_DISCONNECTED, 1, kLongMs));
  SilentPort silent;
  ASSERT_TRUE(WaitUntil([&] { return silent.Open(broker.port); }, kLongMs)) << silent.error;
  ASSERT_TRUE(WaitUntil([&] { return silent.AttemptPending(); }, kLongMs))
      << "the library made no attempt on the silent port";

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SV_Uninitialize(), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("stop with an attempt hanging: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took.count(), 2000) << "the stop waited for the hanging attempt";
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_UNINITIALIZED);
}

// The "Broker IP:" lines of `text`, in order.
std::vector<std::string> BrokerLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = text.find("Broker IP:"); at != std::string::npos; at = text.find("Broker IP:", at + 1)) {
    lines.push_back(text.substr(at, text.find('\n', at) - at));
  }
  return lines;
}

std::string BrokerLine(int port) { return "Broker IP:127.0.0.1 Port:" + std::to_string(port); }

// Long and malformed Fallback lists: the library starts on its IP and Port,
// says each entry it skips once, and when that broker dies goes on to the
// next usable entry, or stays with its own broker when none is usable.
TEST(BrokerFaults, FallbackListsOfAThousandOrOfMalformedEntriesGoOnToTheNextUsableOne) {
  RefusedPort refused;
  ASSERT_NE(refused.port, 0);
  const std::string dead = "127.0.0.1:" + std::to_string(refused.port);
  const std::vector<std::string> malformed = {
      "h",             "h:",       ":1883",        "h:0",
      "h:65536",       "h:18a3",   "[::1",         "[]:1883",
      "fd00::3:1883",  "h:1883:1", std::string(300, 'h') + ":1883", "\"h:1883\"",
  };
  std::string malformedList;
  for (const std::string& m : malformed) malformedList += m + " ,, ";
  const std::string cut = "Fallback is longer than 4095 bytes; the entry cut there is skipped\n";
  struct Row {
    const char* why;
    bool toB;  // else: only its own broker, restarted
    std::string fallback(int bPort) const {
      std::string b = "127.0.0.1:" + std::to_string(bPort);
      if (std::string(why) == "1,000 entries") {
        std::string list = dead_ + "," + b;
        for (int i = 2; i < 1000; i++) list += "," + dead_;
        return list;
      }
      return toB ? list_ + b : list_;
    }
    std::string dead_;
    std::string list_;
  };
  const Row rows[] = {
      {"1,000 entries", true, dead, ""},
      {"malformed entries, then a broker", true, dead, malformedList},
      {"only malformed entries", false, dead, malformedList},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    StdoutCapture out;
    ASSERT_TRUE(out.ok);
    Harness a;
    ASSERT_TRUE(StartBrokerAndClients(&a));
    FallbackBroker b;
    ASSERT_TRUE(b.Start()) << b.broker.error;
    const std::string list = row.fallback(b.broker.port);
    ASSERT_TRUE(a.work->WriteIni(BrokerIni(a.broker.port) + "Fallback=" + list + "\n"));
    ASSERT_TRUE(StartLibrary(&a));
    ASSERT_TRUE(MakeReady(&a, "dev-a", "alpha", Capability("a")));
    std::string start = out.Text();
    EXPECT_EQ(CountOf(start, cut), list.size() > 4095 ? 1u : 0u) << start;
    if (!row.list_.empty()) {
      for (const std::string& m : malformed) {
        EXPECT_EQ(CountOf(start, "Fallback entry \"" + m + "\" is not host:port; skipped\n"), 1u) << m;
      }
    }

    size_t mark = a.rec.Events().size();
    size_t outMark = out.Text().size();
    ASSERT_TRUE(a.broker.Kill9());
    if (!row.toB) {
      ASSERT_TRUE(a.rec.WaitForCount(SV_EVT_BROKER_DISCONNECTED, 1, kLongMs));
      ASSERT_TRUE(a.broker.Restart()) << a.broker.error;
    }
    ASSERT_TRUE(EventAfter(&a.rec, mark, SV_EVT_BROKER_CONNECTED, kLongMs)) << out.Text();
    std::vector<std::string> attempts = BrokerLines(out.Text().substr(outMark));
    if (std::string(row.why) == "1,000 entries") {
      EXPECT_EQ(attempts, (std::vector<std::string>{BrokerLine(refused.port), BrokerLine(b.broker.port)}));
    } else if (row.toB) {
      EXPECT_EQ(attempts, std::vector<std::string>{BrokerLine(b.broker.port)}) << "the malformed ones are never tried";
    } else {
      EXPECT_EQ(attempts, std::vector<std::string>{}) << "its own broker only, as without a list";
    }
    if (row.toB) {
      ASSERT_TRUE(b.Listening());
      ASSERT_TRUE(AnnounceAndAnswer(&b.observer, &b.agent, &a.rec, "dev-b", "beta", Capability("b")));
      EXPECT_EQ(ServiceList(), ListOf({"beta"}));
    } else {
      ASSERT_TRUE(WaitBackOn(&a));
      ASSERT_TRUE(MakeReady(&a, "dev-a", "alpha", Capability("a again")));
      EXPECT_EQ(ServiceList(), ListOf({"alpha"}));
    }
    EXPECT_EQ(SV_Uninitialize(), 0);
  }
}

}  // namespace
}  // namespace svtest
