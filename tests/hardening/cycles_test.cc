// Many starts and stops with services registered each time.  Built on the
// static core, so the counted allocator's counters are in reach: after each
// stop every container block is freed, no thread of ours is left and the
// broker has seen exactly one connection of ours come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "core/hashtable/baselib.h"
#include "hardening_support.h"
#include "support/test_refused_port.h"

namespace svtest {
namespace {

// Every client id of the library begins so; the broker logs it.
const std::string kOurIdPrefix = "0000008899C5";

int Cycles() {
  const char* text = std::getenv("SV_CYCLES");
  int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 200;
}

// Container blocks held right now.
int BlocksHeld() { return newMemoryCount - freeMemoryCount; }

TEST(Cycles, StartStopCyclesLeaveNoBlockThreadOrClientBehind) {
  const int cycles = Cycles();
  Harness rig;
  // Every tenth stop is made by the host from inside its callback; the
  // network thread then winds itself down after the callback returns.
  std::atomic<bool> stop_inside{false};
  std::atomic<int> inside_result{-2};
  rig.rec.hook = [&](const HostEvent& e) {
    if (e.event == SV_EVT_AUTOREPORT && stop_inside.exchange(false)) inside_result = SV_Uninitialize();
    return 0;
  };
  ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions(QuickBroker())));
  const int base_threads = ThreadCount();
  ASSERT_GT(base_threads, 0);
  int start_blocks = -1;

  for (int c = 0; c < cycles; ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c));
    const bool from_callback = c % 10 == 4;
    ASSERT_EQ(SV_Initialize(RecordHostEvent, &rig.rec), 0);
    // Nothing is registered yet: only the empty tables are held, the same
    // every time, also after a stop from inside the callback.
    if (start_blocks < 0) start_blocks = BlocksHeld();
    ASSERT_EQ(BlocksHeld(), start_blocks) << "blocks left over from an earlier cycle";
    ASSERT_EQ(ServiceList(), "{\"Service\":{\"e\":[ ]} }");
    ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_BROKER_CONNECTED, static_cast<size_t>(c) + 1, kLongMs));
    ASSERT_TRUE(WaitLibraryListening(&rig));

    for (int k = 0; k < 3; ++k) {
      std::string dev = "cycle-dev-" + std::to_string(k);
      std::string name = "cycle-svc-" + std::to_string(k);
      ASSERT_TRUE(MakeReady(&rig, dev, name, Capability(name)));
    }
    std::vector<std::string> names;
    ASSERT_TRUE(ParseList(ServiceList(), &names));
    ASSERT_EQ(names.size(), 3u);
    ASSERT_GT(BlocksHeld(), start_blocks);

    size_t data = rig.rec.Count(SV_EVT_AUTOREPORT);
    stop_inside = from_callback;
    ASSERT_TRUE(rig.agent.Publish(AgentTopic("cycle-dev-0", "deviceinfo"), "{\"cycle\":1}"));
    ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_AUTOREPORT, data + 1, kLongMs));
    if (from_callback) {
      ASSERT_TRUE(WaitUntil([&] { return inside_result.load() != -2; }, kLongMs));
      EXPECT_EQ(inside_result.exchange(-2), 0);
      EXPECT_EQ(SV_Uninitialize(), -1);  // already stopped
      // The blocks are freed by the winding-down thread; the next start
      // checks them, once it has waited for that thread.
    } else {
      ASSERT_EQ(SV_Uninitialize(), 0);
      ASSERT_EQ(BlocksHeld(), 0) << "newMemoryCount=" << newMemoryCount
                                 << " freeMemoryCount=" << freeMemoryCount;
    }
    EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_UNINITIALIZED);
    ASSERT_TRUE(WaitThreadsAtMost(base_threads, kLongMs))
        << ThreadCount() << " threads, " << base_threads << " before the first start";

    // One connection of ours per cycle, and it has ended.
    const int expected = c + 1;
    bool one_each = WaitUntil(
        [&] {
          return rig.broker.CountInLog(" as " + kOurIdPrefix) == expected &&
                 rig.broker.CountInLog("Client " + kOurIdPrefix) == expected;
        },
        kLongMs);
    ASSERT_TRUE(one_each) << rig.broker.CountInLog(" as " + kOurIdPrefix) << " connections and "
                          << rig.broker.CountInLog("Client " + kOurIdPrefix)
                          << " ends of ours after " << expected << " cycles";
  }
  EXPECT_EQ(BlocksHeld(), 0);
}

// A stop right behind its start races the connect, the CONNACK, the
// subscriptions and (with nothing listening) the paced retries.  Whatever it
// meets, it leaves no block, no thread, no connection and no late event.
TEST(Cycles, StopsRightAfterStartsLeaveNothingBehind) {
  struct Setup {
    const char* why;
    bool broker_listening;
  };
  const Setup setups[] = {
      {"broker listening: the stop meets the connection being made", true},
      {"nothing listening: the stop meets the paced retries", false},
  };
  const int cycles = std::min(50, Cycles());
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.why);
    RefusedPort refused;
    Harness rig;
    std::atomic<bool> stopped{true};
    std::atomic<int> late{0};
    rig.rec.hook = [&](const HostEvent&) {
      if (stopped.load()) late++;
      return 0;
    };
    ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions(QuickBroker())));
    if (!setup.broker_listening) {
      ASSERT_NE(refused.port, 0);
      ASSERT_TRUE(rig.work->WriteIniForPort(refused.port));
    }
    const int base_threads = ThreadCount();
    for (int c = 0; c < cycles; ++c) {
      SCOPED_TRACE("cycle " + std::to_string(c));
      stopped = false;
      ASSERT_EQ(SV_Initialize(RecordHostEvent, &rig.rec), 0);
      ASSERT_EQ(SV_Uninitialize(), 0);
      stopped = true;
      ASSERT_EQ(BlocksHeld(), 0);
      ASSERT_TRUE(WaitThreadsAtMost(base_threads, kLongMs)) << ThreadCount() << " threads";
    }
    EXPECT_EQ(late.load(), 0) << "events after a stop returned";
    EXPECT_LE(rig.rec.Count(SV_EVT_BROKER_CONNECTED), static_cast<size_t>(cycles));
    EXPECT_EQ(rig.rec.Count(SV_EVT_BROKER_DISCONNECTED), 0u);
    // Every connection of ours that the broker saw has ended.
    int connections = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
          connections = rig.broker.CountInLog(" as " + kOurIdPrefix);
          return connections == rig.broker.CountInLog("Client " + kOurIdPrefix);
        },
        kLongMs))
        << connections << " connections, " << rig.broker.CountInLog("Client " + kOurIdPrefix)
        << " ended";
    EXPECT_LE(connections, setup.broker_listening ? cycles : 0);
  }
}

}  // namespace
}  // namespace svtest

namespace svtest {
namespace {

// With expiry on, some cycles stop while a service is due to expire and
// some after it has: no block, no thread, no connection is left.
TEST(Cycles, CyclesWithExpiryOnLeaveNothingBehind) {
  Harness rig;
  ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions(QuickBroker())));
  ASSERT_TRUE(rig.work->WriteIni(BrokerIni(rig.broker.port) + "HeartbeatTimeout=1\n"));
  const int base_threads = ThreadCount();
  const int cycles = std::min(6, Cycles());
  for (int c = 0; c < cycles; ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c));
    size_t drops = rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED);
    ASSERT_EQ(SV_Initialize(RecordHostEvent, &rig.rec), 0);
    ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_BROKER_CONNECTED, static_cast<size_t>(c) + 1, kLongMs));
    ASSERT_TRUE(WaitLibraryListening(&rig));
    ASSERT_TRUE(MakeReady(&rig, "exp-dev", "exp-svc", Capability("e")));
    if (c % 2 == 1) {
      ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, drops + 1, kLongMs, "exp-svc"));
    }
    ASSERT_EQ(SV_Uninitialize(), 0);
    ASSERT_EQ(BlocksHeld(), 0);
    ASSERT_TRUE(WaitThreadsAtMost(base_threads, kLongMs)) << ThreadCount() << " threads";
  }
}

}  // namespace
}  // namespace svtest
