// A broker that stalls past the 60 s keep-alive: the library must notice by
// itself that the connection is dead, drop its services, and come back once
// the broker does.  Takes minutes, so it runs only when SV_TEST_SLOW=1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardening_support.h"

namespace svtest {
namespace {

TEST(BrokerKeepAlive, BrokerStalledPastKeepAliveIsNoticedAndRecovered) {
  if (!SlowTestsWanted()) GTEST_SKIP() << "a stall past the keep-alive takes minutes; SV_TEST_SLOW=1";
  Harness rig;
  ASSERT_TRUE(StartBrokerAndClients(&rig, HardeningOptions()));
  ASSERT_TRUE(StartLibrary(&rig));
  ASSERT_TRUE(MakeReady(&rig, "keepalive-dev", "keepalive", Capability("keepalive")));
  size_t mark = rig.rec.Events().size();

  ASSERT_TRUE(rig.broker.Pause());
  // An unanswered ping is noticed within two keep-alive periods.
  bool noticed = EventAfter(&rig.rec, mark, SV_EVT_BROKER_DISCONNECTED, 200000);
  ASSERT_TRUE(rig.broker.Resume());
  ASSERT_TRUE(noticed) << "the dead connection went unnoticed";
  std::vector<HostEvent> events = rig.rec.Events();
  long lost = FindEvent(events, mark, SV_EVT_BROKER_DISCONNECTED);
  ASSERT_GE(lost, 1);
  EXPECT_EQ(events[static_cast<size_t>(lost) - 1].event, SV_EVT_SERVICE_DISCONNECTED);
  EXPECT_EQ(events[static_cast<size_t>(lost) - 1].name, "keepalive");

  ASSERT_TRUE(EventAfter(&rig.rec, static_cast<size_t>(lost), SV_EVT_BROKER_CONNECTED, 120000));
  EXPECT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_CONNECTED; }, kShortMs));
  ASSERT_TRUE(rig.observer.WaitReady(120000));
  ASSERT_TRUE(rig.agent.WaitReady(120000));
  ASSERT_TRUE(WaitLibraryListening(&rig));
  ASSERT_TRUE(MakeReady(&rig, "keepalive-dev", "keepalive", Capability("keepalive")));
  size_t data = rig.rec.Count(SV_EVT_AUTOREPORT, "keepalive");
  EXPECT_TRUE(rig.agent.Publish(AgentTopic("keepalive-dev", "deviceinfo"), "{\"back\":1}"));
  EXPECT_TRUE(rig.rec.WaitForCount(SV_EVT_AUTOREPORT, data + 1, kLongMs, "keepalive"));
}

}  // namespace
}  // namespace svtest
