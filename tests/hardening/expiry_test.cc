// Stale-service expiry (HeartbeatTimeout): a service whose devID falls
// silent is ended as a departure; one that keeps talking never is.  Bounds
// are generous: the check runs about once a second on the network thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"

namespace svtest {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void StartWithTimeout(Harness* rig, int seconds) {
  ASSERT_TRUE(StartBrokerAndClients(rig, HardeningOptions()));
  ASSERT_TRUE(rig->work->WriteIni(BrokerIni(rig->broker.port) +
                                  "HeartbeatTimeout=" + std::to_string(seconds) + "\n"));
  ASSERT_TRUE(StartLibrary(rig));
}

TEST(Expiry, SilentServiceEndsAfterTheTimeoutAndComesBackByAnnouncing) {
  Harness rig;
  StartWithTimeout(&rig, 2);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(MakeReady(&rig, "quiet-dev", "quiet", Capability("q")));
  Clock::time_point heard = Clock::now();  // its capability was the last it sent
  ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 1, 20000, "quiet"));
  double silent = SecondsSince(heard);
  EXPECT_GE(silent, 1.9) << "ended before the timeout";
  EXPECT_LT(silent, 2 + 1 + 5.0) << "timeout + 1 s, with room for a slow run";
  EXPECT_EQ(ServiceList(), ListOf({}));
  // Its heartbeat then draws the reconnect response, and it announces again.
  EXPECT_TRUE(HeartbeatAnswered(&rig, "quiet-dev"));
  ASSERT_TRUE(MakeReady(&rig, "quiet-dev", "quiet", Capability("q")));
  EXPECT_EQ(ServiceList(), ListOf({"quiet"}));
}

TEST(Expiry, ServicesThatKeepSendingAnythingNeverEnd) {
  Harness rig;
  StartWithTimeout(&rig, 1);
  if (HasFatalFailure()) return;
  // Heartbeats, data or events: each counts as being heard from.
  const std::vector<std::pair<std::string, std::string>> talkers = {
      {"beat-dev", "notify"}, {"data-dev", "deviceinfo"}, {"event-dev", "eventnotify"}};
  for (const auto& t : talkers) ASSERT_TRUE(MakeReady(&rig, t.first, t.first + "-svc", Capability("t")));
  ASSERT_TRUE(MakeReady(&rig, "mute-dev", "mute", Capability("m")));
  Clock::time_point start = Clock::now();
  while (SecondsSince(start) < 4.0) {
    for (const auto& t : talkers) ASSERT_TRUE(rig.agent.Publish(AgentTopic(t.first, t.second), "{}"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 1, kLongMs, "mute"))
      << "the silent one beside them ends";
  ASSERT_TRUE(Sync(&rig));
  EXPECT_EQ(rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED), 1u);
  std::vector<std::string> names;
  ASSERT_TRUE(ParseList(ServiceList(), &names));
  EXPECT_EQ(names.size(), talkers.size());
}

TEST(Expiry, ExpiryRacingADepartureRaisesOneEvent) {
  Harness rig;
  StartWithTimeout(&rig, 1);
  if (HasFatalFailure()) return;
  const int kServices = 20;
  for (int i = 0; i < kServices; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(MakeReady(&rig, "race-dev-" + n, "race-" + n, Capability(n)));
  }
  // Each leaves at some moment around its expiry.
  Clock::time_point start = Clock::now();
  for (int i = 0; i < kServices; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string n = std::to_string(i);
    ASSERT_TRUE(rig.agent.Publish(AgentTopic("race-dev-" + n, "agentinfoack"), Announcement("race-" + n, "0")));
  }
  ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, kServices, kLongMs));
  // Past every expiry moment, then once more through the dispatcher.
  while (SecondsSince(start) < 4.0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Sync(&rig));
  for (int i = 0; i < kServices; ++i) {
    std::string name = "race-" + std::to_string(i);
    EXPECT_EQ(rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED, name.c_str()), 1u) << name;
  }
}

// Host threads reading what expiry changes, so that the threads meet where
// ThreadSanitizer can see them.
void ReadWhileRacing(HostThreads* readers, int services) {
  readers->Start(2, [readers, services](int seed) {
    std::vector<char> buffer(8192);
    for (int i = seed; !readers->stop.load(); i++) {
      SV_Query_Service(buffer.data(), static_cast<int>(buffer.size()));
      std::string name = "race-" + std::to_string(i % services);
      SV_GetCapability(name.c_str(), buffer.data(), static_cast<unsigned>(buffer.size()));
    }
  });
}

// Expiry against what else can end a service at the same moment: each
// service ends at most once, the list agrees with the events, and after a
// stop no event comes.
TEST(Expiry, RacingAHeartbeatAWillOrAStopEndsEachServiceAtMostOnce) {
  struct Row {
    const char* why;
    bool stops;  // the race ends with the library stopped
    // Runs once the services are ready; the services were last heard
    // from about now, and expire two seconds later.
    std::function<void(Harness*, int)> race;
  };
  const Row rows[] = {
      {"heartbeats at about the timeout", false,
       [](Harness* rig, int services) {
         // Each beats about once a timeout, some a little late.
         for (int tick = 0; tick < 30; tick++) {
           for (int i = tick % 10; i < services; i += 10) {
             ASSERT_TRUE(rig->agent.Publish(AgentTopic("race-dev-" + std::to_string(i), "notify"), "{}"));
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(200 + tick % 3 * 20));
         }
       }},
      {"wills around the expiry", false,
       [](Harness* rig, int services) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1200));
         for (int i = 0; i < services; i++) {
           ASSERT_TRUE(rig->agent.Publish(AgentTopic("race-dev-" + std::to_string(i), "willmessage"), "{}"));
           std::this_thread::sleep_for(std::chrono::milliseconds(40));
         }
       }},
      {"a stop from a host thread while services expire", true,
       [](Harness* rig, int) {
         ASSERT_TRUE(rig->rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 1, kLongMs));
         EXPECT_EQ(SV_Uninitialize(), 0);
       }},
      {"a stop from the callback of the first expiry", true,
       [](Harness* rig, int) {
         ASSERT_TRUE(rig->rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 1, kLongMs));
         EXPECT_EQ(SV_Uninitialize(), -1) << "already stopped; waits for the wind-down";
       }},
  };
  const int kServices = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Harness rig;
    std::atomic<bool> racing{false};
    const bool fromCallback = &row == &rows[3];
    // Set before the start: the callback reads it on the network thread.
    rig.rec.hook = [&racing, fromCallback](const HostEvent& e) {
      if (!racing.load() || e.event != SV_EVT_SERVICE_DISCONNECTED) return 0;
      if (fromCallback) {
        SV_Uninitialize();
      } else {
        // Widens the window in which a stop meets the expiry's walk.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return 0;
    };
    // Two seconds, so that a slow run still gets every service ready first.
    StartWithTimeout(&rig, 2);
    if (HasFatalFailure()) return;
    // Announced in one burst, so that they expire together.
    for (int i = 0; i < kServices; ++i) {
      std::string n = std::to_string(i);
      ASSERT_TRUE(rig.agent.Publish(AgentTopic("race-dev-" + n, "agentinfoack"), Announcement("race-" + n)));
    }
    for (int i = 0; i < kServices; ++i) {
      std::string n = std::to_string(i);
      ASSERT_TRUE(WaitForMessage(&rig.observer, CallbackTopic("race-dev-" + n), kCapabilityRequest, kLongMs));
      ASSERT_TRUE(rig.agent.Publish(AgentTopic("race-dev-" + n, "agentactionreq"), Capability(n)));
    }
    ASSERT_TRUE(rig.rec.WaitForCount(SV_EVT_SERVICE_CONNECTED, kServices, kLongMs));
    {
      HostThreads readers;
      ReadWhileRacing(&readers, kServices);
      racing = true;
      row.race(&rig, kServices);
      if (HasFatalFailure()) return;
      if (row.stops) {
        size_t atStop = rig.rec.Events().size();
        readers.Join();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // an expiry check would come
        EXPECT_EQ(rig.rec.Events().size(), atStop) << "no event after the stop";
        EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_UNINITIALIZED);
      } else {
        ASSERT_TRUE(Sync(&rig));
      }
    }
    std::vector<std::string> listed;
    if (!row.stops) {
      ASSERT_TRUE(ParseList(ServiceList(), &listed));
    }
    for (int i = 0; i < kServices; ++i) {
      std::string name = "race-" + std::to_string(i);
      size_t ended = rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED, name.c_str());
      EXPECT_LE(ended, 1u) << name;
      if (row.stops) continue;
      bool isListed = std::find(listed.begin(), listed.end(), name) != listed.end();
      EXPECT_NE(isListed, ended == 1) << name << ": listed only while not ended";
    }
    std::printf("%s: %zu of %d services ended\n", row.why,
                rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED), kServices);
    if (&row == &rows[1]) {
      EXPECT_EQ(rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED), static_cast<size_t>(kServices))
          << "each ended by its will or its expiry";
    }
  }
}

TEST(Expiry, OffByDefaultAndWithZero) {
  for (const std::string& ini : {std::string(), std::string("HeartbeatTimeout=0\n")}) {
    SCOPED_TRACE(ini.empty() ? "no key" : ini);
    Harness rig;
    ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions()));
    ASSERT_TRUE(rig.work->WriteIni(BrokerIni(rig.broker.port) + ini));
    ASSERT_TRUE(StartLibrary(&rig));
    ASSERT_TRUE(MakeReady(&rig, "still-dev", "still", Capability("s")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(Sync(&rig));
    EXPECT_EQ(rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED), 0u);
    EXPECT_EQ(ServiceList(), ListOf({"still"}));
  }
}

}  // namespace
}  // namespace svtest
