// Stale-service expiry (HeartbeatTimeout): a service whose devID falls
// silent is ended as a departure; one that keeps talking never is.  Bounds
// are generous: the check runs about once a second on the network thread.
#include <gtest/gtest.h>

#include <chrono>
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
