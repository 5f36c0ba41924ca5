// Hostile publishers against a real broker: what a message costs the host
// (memory, the network thread's time, heap left behind), and a name taken
// over by another devID.  Counts and generous bounds only; the figures
// themselves are measured by the benchmarks.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "support/test_process.h"
#include "support/test_sanitizer.h"
#include "support/test_stdout.h"

namespace svtest {
namespace {

const std::string kWhere = "[core/src/ostmqtthal][MqttHal_Message_Process] ";

// A field of /proc/<pid>/status in kB, or -1.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A host process of its own, so that its peak RSS is the library's alone.
TEST(HostilePublishers, HugeUnreadPayloadCostsTheHostLittleMoreThanItsBytes) {
  if (SV_SANITIZED) GTEST_SKIP() << "memory figures are the sanitizer's here";
  Harness rig;
  ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions()));
  ASSERT_TRUE(rig.work->WriteIni(BrokerIni(rig.broker.port) + "MaxMessageSize=0\n"));
  TestProcess host;
  ProcessOptions options;
  options.cwd = rig.work->dir;
  ASSERT_TRUE(host.Start({SV_TEST_HOST, "--hold"}, options));
  ASSERT_TRUE(WaitHeartbeatAnswered(&rig.observer, &rig.agent, &rig.probes));

  const size_t kPayload = 64u << 20;
  std::string zeros = "[0";
  zeros.reserve(kPayload);
  while (zeros.size() < kPayload - 1) zeros += ",0";
  zeros.resize(kPayload - 1);
  zeros += "]";
  for (const char* kind : {"deviceinfo", "notify", "eventnotify"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(rig.agent.Publish(AgentTopic("stranger", kind), zeros));
    ASSERT_TRUE(HeartbeatBarrier(&rig.observer, &rig.agent, &rig.probes, 120000));
    long peak_kb = StatusKb(host.pid, "VmHWM");
    ASSERT_GT(peak_kb, 0);
    std::printf("host peak RSS after a 64 MiB %s: %ld kB\n", kind, peak_kb);
    EXPECT_LT(peak_kb * 1024L, static_cast<long>(2 * kPayload + 50 * 1000 * 1000))
        << "peak RSS " << peak_kb << " kB";
  }
  EXPECT_TRUE(host.Running());
}

TEST(HostilePublishers, PayloadOverTheBoundIsDroppedWithOneLineButAWillStillEnds) {
  StdoutCapture out;
  ASSERT_TRUE(out.ok);
  Harness rig;
  ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions()));
  ASSERT_TRUE(rig.work->WriteIni(BrokerIni(rig.broker.port) + "MaxMessageSize=1000\n"));
  ASSERT_TRUE(StartLibrary(&rig));
  ASSERT_TRUE(MakeReady(&rig, "dev-b", "bounded", Capability("b")));

  const std::string over = "[" + std::string(1000 - 3, ' ') + "1]";
  ASSERT_EQ(over.size(), 1000u);
  const std::string over_by_one = over + " ";
  size_t before = out.Text().size();
  ASSERT_TRUE(rig.agent.Publish(AgentTopic("dev-b", "deviceinfo"), over));
  ASSERT_TRUE(rig.agent.Publish(AgentTopic("dev-b", "deviceinfo"), over_by_one));
  ASSERT_TRUE(rig.agent.Publish(AgentTopic("dev-b", "agentinfoack"),
                                Announcement("bounded", "0" + std::string(2000, ' '))));
  ASSERT_TRUE(Sync(&rig));
  std::string lines = out.Text().substr(before);
  EXPECT_EQ(CountOf(lines, kWhere + "Message of 1001 bytes over the 1000-byte bound dropped\n"), 1u);
  EXPECT_EQ(CountOf(lines, "over the 1000-byte bound dropped\n"), 2u) << lines;
  EXPECT_EQ(rig.rec.Count(SV_EVT_AUTOREPORT, "bounded"), 1u) << "1000 bytes pass, 1001 do not";
  EXPECT_EQ(rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED, "bounded"), 0u) << "a long leave is dropped";

  // A will ends its sender whatever its size.
  ASSERT_TRUE(rig.agent.Publish(AgentTopic("dev-b", "willmessage"), std::string(5000, 'w')));
  EXPECT_TRUE(rig.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 1, kLongMs, "bounded"));
}

// {"quilCommData":{<members>"pad":"..."}} of exactly `size` bytes.
std::string PaddedTo(size_t size, const std::string& members) {
  std::string frame = "{\"quilCommData\":{" + members + "\"pad\":\"\"}}";
  return "{\"quilCommData\":{" + members + "\"pad\":\"" + std::string(size - frame.size(), 'p') + "\"}}";
}

// At the default bound (no MaxMessageSize key): every kind of message of
// exactly 4 MiB is dispatched, and one byte more is dropped with its line.
TEST(HostilePublishers, EveryKindAtTheDefaultBoundPassesAndOneByteMoreIsDropped) {
  StdoutCapture out;
  ASSERT_TRUE(out.ok);
  Harness rig;
  ASSERT_TRUE(StartAll(&rig, HardeningOptions()));
  ASSERT_TRUE(MakeReady(&rig, "edge-dev", "edge", Capability("small")));
  const size_t kBound = 4194304;
  struct Row {
    const char* kind;
    std::string dev;
    std::string members;  // what the message says before its padding
    int event;            // raised for "edge" when it passes, or -1
    std::string answer;   // or what the library writes to dev
  };
  const Row rows[] = {
      {"deviceinfo", "edge-dev", "", SV_EVT_AUTOREPORT, ""},
      {"eventnotify", "edge-dev", "", SV_EVT_EVENT_NOTIFY, ""},
      {"agentactionreq", "edge-dev", "\"commCmd\":1,", SV_EVT_ACTION_RESULT, ""},
      {"agentactionreq", "edge-dev", "\"infoSpec\":{},", SV_EVT_CAPABILITY, ""},
      {"notify", "edge-stranger", "", -1, kReconnectResponse},
      {"agentinfoack", "edge-new",
       "\"type\":\"Service\",\"hostname\":\"edge-new\",\"status\":1,", -1, kCapabilityRequest},
  };
  for (const Row& row : rows) {
    for (size_t size : {kBound, kBound + 1}) {
      SCOPED_TRACE(std::string(row.kind) + " " + row.members + std::to_string(size));
      const std::string payload = PaddedTo(size, row.members);
      ASSERT_EQ(payload.size(), size);
      size_t events = rig.rec.Events().size();
      size_t answers = rig.observer.CountOn(CallbackTopic(row.dev));
      size_t mark = out.Text().size();
      ASSERT_TRUE(rig.agent.Publish(AgentTopic(row.dev, row.kind), payload));
      ASSERT_TRUE(Sync(&rig));
      bool passes = size == kBound;
      std::string lines = out.Text().substr(mark);
      EXPECT_EQ(CountOf(lines, kWhere + "Message of 4194305 bytes over the 4194304-byte bound dropped\n"),
                passes ? 0u : 1u);
      std::vector<HostEvent> all = rig.rec.Events();
      if (row.event >= 0) {
        ASSERT_EQ(all.size(), events + (passes ? 1 : 0));
        if (passes) {
          EXPECT_EQ(all.back().event, row.event);
          EXPECT_TRUE(all.back().data == payload) << "whole";
        }
      } else {
        EXPECT_EQ(all.size(), events);
        if (passes) {
          ASSERT_TRUE(WaitForMessage(&rig.observer, CallbackTopic(row.dev), row.answer, kLongMs));
        }
        EXPECT_EQ(rig.observer.CountOn(CallbackTopic(row.dev)), answers + (passes ? 1 : 0));
      }
    }
  }
  // The 4 MiB capability was kept whole; the one over it changed nothing.
  std::vector<char> buffer(kBound + 1);
  ASSERT_EQ(SV_GetCapability("edge", buffer.data(), static_cast<unsigned>(buffer.size())), 0);
  EXPECT_TRUE(std::string(buffer.data()) == PaddedTo(kBound, "\"infoSpec\":{},"));
  EXPECT_TRUE(Listed("edge-new"));
}

// Announcements whose devIDs and names all end in the same byte share one
// bucket of each table; they must cost what announcements spread over the
// buckets cost.
double FloodSeconds(Harness* rig, TestMqttClient* via, const std::string& tag, int count,
                    bool oneBucket) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; i++) {
    std::string n = tag + std::to_string(i);
    // Spread: the last byte walks over all 128 buckets.
    std::string last = oneBucket ? "Z" : std::string(1, static_cast<char>('0' + i % 64));
    EXPECT_TRUE(via->Publish(AgentTopic("f-" + n + last, "agentinfoack"), Announcement("s-" + n + last)));
  }
  EXPECT_TRUE(HeartbeatBarrier(&rig->observer, via, &rig->probes, 600000));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HostilePublishers, OneBucketFloodCostsWhatASpreadOneCosts) {
  // A ratio of two wall-clock runs: under a sanitizer on a loaded machine the
  // second run's slowdown is the sanitizer's, not the tables'.
  if (SV_SANITIZED) GTEST_SKIP() << "timings are the sanitizer's here";
  Harness rig;
  ASSERT_TRUE(StartAll(&rig, HardeningOptions()));
  TestMqttClient flood;
  ASSERT_TRUE(flood.Connect(rig.broker.port));
  const int kCount = 100000;
  double spread = FloodSeconds(&rig, &flood, "a", kCount, false);
  rig.observer.Clear();
  double bucket = FloodSeconds(&rig, &flood, "b", kCount, true);
  rig.observer.Clear();
  std::printf("flood of %d: spread %.2f s, one bucket %.2f s\n", kCount, spread, bucket);
  // Scanning the bucket made this quadratic: 75 s against 2 s.
  EXPECT_LT(bucket, 3 * spread + 5) << "spread " << spread << " s, one bucket " << bucket << " s";

  // A ready service in that bucket still gets its data through.
  ASSERT_TRUE(MakeReady(&rig, "ready-Z", "svc-Z", Capability("z")));
  ASSERT_TRUE(rig.agent.Publish(AgentTopic("ready-Z", "deviceinfo"), "{\"d\":1}"));
  EXPECT_TRUE(rig.rec.WaitForCount(SV_EVT_AUTOREPORT, 1, kLongMs, "svc-Z"));
}

std::atomic<size_t> churnDrops{0};
int SV_CALL CountDrops(int event, const char*, const char*, int, void*) {
  if (event == SV_EVT_SERVICE_DISCONNECTED) churnDrops++;
  return 0;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

TEST(HostilePublishers, RoundsOfAnnounceAndLeaveLeaveTheHeapLevel) {
  if (SV_SANITIZED || HeapInUse() == 0) GTEST_SKIP() << "no heap figures under this allocator";
  Harness rig;
  ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions()));
  LibraryGuard guard;
  // A callback that keeps nothing, so the heap is the library's.
  ASSERT_EQ(SV_Initialize(CountDrops, nullptr), 0);
  ASSERT_TRUE(WaitHeartbeatAnswered(&rig.observer, &rig.agent, &rig.probes));
  TestMqttClient churn;
  ASSERT_TRUE(churn.Connect(rig.broker.port));
  const int kCount = 100000;
  std::vector<size_t> heap;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < kCount; i++) {
      std::string dev = "c-" + std::to_string(round) + "-" + std::to_string(i);
      ASSERT_TRUE(churn.Publish(AgentTopic(dev, "agentinfoack"), Announcement("n" + dev)));
      ASSERT_TRUE(churn.Publish(AgentTopic(dev, "agentinfoack"), Announcement("n" + dev, "0")));
    }
    ASSERT_TRUE(HeartbeatBarrier(&rig.observer, &churn, &rig.probes, 600000));
    EXPECT_EQ(churnDrops.load(), static_cast<size_t>(kCount) * static_cast<size_t>(round + 1));
    rig.observer.Clear();
    malloc_trim(0);
    heap.push_back(HeapInUse());
  }
  std::printf("heap in use after each round: %zu %zu %zu bytes\n", heap[0], heap[1], heap[2]);
  EXPECT_LT(heap[2], heap[0] + (1u << 20)) << "the registry kept what left";
  EXPECT_EQ(ServiceList(), ListOf({}));
}

TEST(HostilePublishers, NameTakenOverMovesSilentlyAndEndsOnlyWhenItLeavesTheList) {
  StdoutCapture out;
  ASSERT_TRUE(out.ok);
  Harness rig;
  ASSERT_TRUE(StartAll(&rig, HardeningOptions()));
  TestMqttClient evil;
  ASSERT_TRUE(evil.Connect(rig.broker.port));
  ASSERT_TRUE(MakeReady(&rig, "real-dev", "printer", Capability("real")));

  size_t lines_before = out.Text().size();
  ASSERT_TRUE(evil.Publish(AgentTopic("evil-dev", "agentinfoack"), Announcement("printer")));
  ASSERT_TRUE(Sync(&rig, &evil));
  EXPECT_EQ(CountOf(out.Text().substr(lines_before),
                    kWhere + "Service printer moved from real-dev to evil-dev\n"),
            1u);
  EXPECT_EQ(rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED), 0u) << "the name stays listed";
  EXPECT_EQ(ServiceList(), ListOf({"printer"}));

  // The real agent is no longer registered: its data raise nothing and its
  // heartbeat draws the reconnect response.
  ASSERT_TRUE(rig.agent.Publish(AgentTopic("real-dev", "deviceinfo"), "{\"d\":1}"));
  ASSERT_TRUE(rig.agent.Publish(AgentTopic("real-dev", "notify"), "{}"));
  EXPECT_TRUE(WaitForMessage(&rig.observer, CallbackTopic("real-dev"), kReconnectResponse, kLongMs));

  // The holder leaves: the name leaves the list, one event 3.
  ASSERT_TRUE(evil.Publish(AgentTopic("evil-dev", "agentinfoack"), Announcement("printer", "0")));
  ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 1, kLongMs, "printer"));
  EXPECT_EQ(ServiceList(), ListOf({}));
  // Nothing more for that name until it is announced again.
  ASSERT_TRUE(rig.agent.Publish(AgentTopic("real-dev", "deviceinfo"), "{\"d\":2}"));
  ASSERT_TRUE(rig.agent.Publish(AgentTopic("real-dev", "agentinfoack"), Announcement("printer", "0")));
  ASSERT_TRUE(evil.Publish(AgentTopic("evil-dev", "agentinfoack"), Announcement("printer", "0")));
  ASSERT_TRUE(Sync(&rig));
  ASSERT_TRUE(Sync(&rig, &evil));
  std::vector<HostEvent> events = rig.rec.Events();
  size_t after_connect = 0;
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].event == SV_EVT_SERVICE_CONNECTED) after_connect = i;
  }
  std::vector<int> codes;
  for (size_t i = after_connect; i < events.size(); i++) codes.push_back(events[i].event);
  EXPECT_EQ(codes, (std::vector<int>{SV_EVT_SERVICE_CONNECTED, SV_EVT_SERVICE_DISCONNECTED}))
      << "no data from the old holder, one leave";

  // The real agent comes back the normal way.
  ASSERT_TRUE(MakeReady(&rig, "real-dev", "printer", Capability("real-again")));
  ASSERT_TRUE(rig.agent.Publish(AgentTopic("real-dev", "deviceinfo"), "{\"d\":3}"));
  EXPECT_TRUE(rig.rec.WaitForCount(SV_EVT_AUTOREPORT, 1, kLongMs, "printer"));
}

// The holder of a name leaves while another devID takes the name over, the
// two sent at once from two clients, while host threads read the list and
// the capabilities.  Whichever the broker delivers first, the
// name ends up with the newcomer, ends at most once (and then before the
// newcomer's event 2), and the old holder is no longer registered.
TEST(HostilePublishers, TakeoverRacingALeaveLeavesTheNameWithTheNewcomer) {
  Harness rig;
  ASSERT_TRUE(StartAll(&rig, HardeningOptions()));
  TestMqttClient newcomer;
  ASSERT_TRUE(newcomer.Connect(rig.broker.port));
  const int kRounds = 40;
  HostThreads readers;
  readers.Start(2, [&readers](int seed) {
    std::vector<char> buffer(8192);
    for (int i = seed; !readers.stop.load(); i++) {
      std::string name = "taken-" + std::to_string(i % kRounds);
      SV_Query_Service(buffer.data(), static_cast<int>(buffer.size()));
      SV_GetCapability(name.c_str(), buffer.data(), static_cast<unsigned>(buffer.size()));
    }
  });
  int leftFirst = 0;
  for (int round = 0; round < kRounds; round++) {
    std::string n = std::to_string(round);
    std::string name = "taken-" + n, oldDev = "old-" + n, newDev = "new-" + n;
    SCOPED_TRACE(name);
    ASSERT_TRUE(MakeReady(&rig, oldDev, name, Capability("old")));
    size_t mark = rig.rec.Events().size();
    std::thread leave([&] {
      EXPECT_TRUE(rig.agent.Publish(AgentTopic(oldDev, "agentinfoack"), Announcement(name, "0")));
    });
    ASSERT_TRUE(newcomer.Publish(AgentTopic(newDev, "agentinfoack"), Announcement(name)));
    leave.join();
    ASSERT_TRUE(Sync(&rig));
    ASSERT_TRUE(Sync(&rig, &newcomer));
    ASSERT_TRUE(WaitForMessage(&rig.observer, CallbackTopic(newDev), kCapabilityRequest, kLongMs));
    ASSERT_TRUE(newcomer.Publish(AgentTopic(newDev, "agentactionreq"), Capability("new")));
    ASSERT_TRUE(EventAfter(&rig.rec, mark, SV_EVT_SERVICE_CONNECTED, kLongMs));
    std::vector<HostEvent> events = rig.rec.Events();
    std::vector<int> codes;
    for (size_t i = mark; i < events.size(); i++) {
      if (events[i].name == name) codes.push_back(events[i].event);
    }
    bool left = codes.size() == 2;
    leftFirst += left;
    EXPECT_EQ(codes, left ? (std::vector<int>{SV_EVT_SERVICE_DISCONNECTED, SV_EVT_SERVICE_CONNECTED})
                          : std::vector<int>{SV_EVT_SERVICE_CONNECTED});
    EXPECT_TRUE(Listed(name));
    std::vector<char> capability(256);
    ASSERT_EQ(SV_GetCapability(name.c_str(), capability.data(), 256), 0);
    EXPECT_EQ(capability.data(), Capability("new"));
    EXPECT_TRUE(HeartbeatAnswered(&rig, oldDev)) << "the old holder is not registered";
  }
  readers.Join();
  std::printf("the leave came first in %d of %d rounds\n", leftFirst, kRounds);
  EXPECT_TRUE(readers.Faults().empty());
}

}  // namespace
}  // namespace svtest
