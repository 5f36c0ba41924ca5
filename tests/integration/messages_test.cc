// Heartbeats, data from services that are not ready, the branches of an
// agent's replies, long capabilities and will messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_harness.h"

namespace svtest {
namespace {

TEST(Heartbeat, UnknownAgentIsToldToReconnectOnEveryValidBeat) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  const std::string cb = CallbackTopic("ghost");
  for (const char* beat : {"{}", "{\"quilCommData\":{\"n\":1}}", "[1]", "3"}) {
    ASSERT_TRUE(h.agent.Publish(AgentTopic("ghost", "notify"), beat));
  }
  ASSERT_TRUE(h.observer.WaitForCount(cb, 4, kLongMs));
  // Neither a text that is not JSON nor an empty payload is a heartbeat.
  ASSERT_TRUE(h.agent.Publish(AgentTopic("ghost", "notify"), "not json"));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("ghost", "notify"), ""));
  ASSERT_TRUE(Sync(&h));
  std::vector<ReceivedMessage> answers = h.observer.MessagesOn(cb);
  ASSERT_EQ(answers.size(), 4u);
  for (const ReceivedMessage& m : answers) {
    EXPECT_EQ(m.payload, kReconnectResponse);
    EXPECT_EQ(m.payload.size(), 103u);
    EXPECT_FALSE(m.retain);
  }
  EXPECT_EQ(h.rec.Events().size(), 1u);  // only the broker event
}

TEST(Heartbeat, ReadyServiceBeatsSilentlyAnnouncedOneIsAskedAgainDroppedOneReconnects) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  ASSERT_TRUE(MakeReady(&h, "dev-known", "known", Capability("k")));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-known", "notify"), "{}"));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-known", "notify"), "{}"));

  // Announced, but its capability request may have been lost: a beat asks
  // again, and the answer makes it ready.
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-pending", "agentinfoack"), Announcement("pending")));
  ASSERT_TRUE(h.observer.WaitForCount(CallbackTopic("dev-pending"), 1, kLongMs));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-pending", "notify"), "{}"));
  ASSERT_TRUE(Sync(&h));
  EXPECT_EQ(h.observer.CountOn(CallbackTopic("dev-known")), 1u) << "only the first capability request";
  std::vector<ReceivedMessage> asked = h.observer.MessagesOn(CallbackTopic("dev-pending"));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].payload, kCapabilityRequest);
  EXPECT_EQ(h.rec.Events().size(), 2u);  // broker event and "known" ready
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-pending", "agentactionreq"), Capability("p")));
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_SERVICE_CONNECTED, 1, kLongMs, "pending"));

  // Once it has gone, the same agent is a stranger again.
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-known", "agentinfoack"), Announcement("known", "0")));
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 1, kLongMs, "known"));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-known", "notify"), "{}"));
  ASSERT_TRUE(h.observer.WaitForCount(CallbackTopic("dev-known"), 2, kLongMs));
  EXPECT_EQ(h.observer.MessagesOn(CallbackTopic("dev-known")).back().payload, kReconnectResponse);
}

TEST(Dispatch, DataReachesTheHostOnlyFromReadyServices) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-wait", "agentinfoack"), Announcement("wait")));
  ASSERT_TRUE(h.observer.WaitForCount(CallbackTopic("dev-wait"), 1, kLongMs));
  const std::string reply = "{\"quilCommData\":{\"commCmd\":1}}";
  for (const char* dev : {"dev-wait", "dev-stranger"}) {
    ASSERT_TRUE(h.agent.Publish(AgentTopic(dev, "deviceinfo"), "{\"d\":1}"));
    ASSERT_TRUE(h.agent.Publish(AgentTopic(dev, "eventnotify"), "{\"e\":1}"));
    ASSERT_TRUE(h.agent.Publish(AgentTopic(dev, "agentactionreq"), reply));
  }
  // Empty payloads are no messages at all.
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-wait", "agentactionreq"), ""));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-wait", "agentinfoack"), ""));
  ASSERT_TRUE(Sync(&h));
  EXPECT_EQ(h.rec.Events().size(), 1u);
  EXPECT_TRUE(Listed("wait"));

  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-wait", "agentactionreq"), Capability("w")));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-wait", "deviceinfo"), "{\"d\":2}"));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-wait", "eventnotify"), "{\"e\":2}"));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-wait", "agentactionreq"), reply));
  ASSERT_TRUE(Sync(&h));
  std::vector<HostEvent> ev = h.rec.Events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[1].event, SV_EVT_SERVICE_CONNECTED);
  EXPECT_EQ(ev[2].event, SV_EVT_AUTOREPORT);
  EXPECT_EQ(ev[2].data, "{\"d\":2}");
  EXPECT_EQ(ev[3].event, SV_EVT_EVENT_NOTIFY);
  EXPECT_EQ(ev[3].data, "{\"e\":2}");
  EXPECT_EQ(ev[4].event, SV_EVT_ACTION_RESULT);
}

TEST(Dispatch, RepliesAreSortedByTheirFirstMember) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  const std::string first = Capability("first");
  ASSERT_TRUE(MakeReady(&h, "dev-rep", "rep", first));
  struct Case {
    std::string payload;
    int event;  // -1: none
    bool becomes_capability;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"{\"quilCommData\":{\"osInfo\":{},\"infoSpec\":{\"no\":1}}}", -1, false, "osInfo wins over infoSpec"},
      {"{\"quilCommData\":{\"infoSpec\":{\"c\":2},\"commCmd\":5}}", SV_EVT_CAPABILITY, true,
       "infoSpec wins over commCmd"},
      {"{\"quilCommData\":{\"commCmd\":5,\"r\":0}}", SV_EVT_ACTION_RESULT, false, "a reply"},
      {"{\"quilCommData\":{\"infoSpec\":null}}", SV_EVT_CAPABILITY, true, "a member of any type counts"},
      {"{\"QUILCOMMDATA\":{\"CommCmd\":6}}", SV_EVT_ACTION_RESULT, false, "names in any letter case"},
      {"{\"quilCommData\":{\"other\":1}}", -1, false, "none of the three"},
      {"{\"quilCommData\":[{\"infoSpec\":1}]}", -1, false, "quilCommData not an object"},
      {"{\"infoSpec\":1}", -1, false, "member outside quilCommData"},
      {"{\"quilCommData\":{\"commCmd\":7}} and more", SV_EVT_ACTION_RESULT, false, "text after the value"},
  };
  std::string capability = first;
  for (const Case& c : cases) {
    size_t before = h.rec.Events().size();
    ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-rep", "agentactionreq"), c.payload));
    ASSERT_TRUE(Sync(&h)) << c.why;
    std::vector<HostEvent> ev = h.rec.Events();
    if (c.event < 0) {
      EXPECT_EQ(ev.size(), before) << c.why;
    } else {
      ASSERT_EQ(ev.size(), before + 1) << c.why;
      EXPECT_EQ(ev.back().event, c.event) << c.why;
      EXPECT_EQ(ev.back().data, c.payload) << c.why;
    }
    if (c.becomes_capability) capability = c.payload;
    std::vector<char> buf(4096);
    ASSERT_EQ(SV_GetCapability("rep", buf.data(), 4096), 0) << c.why;
    EXPECT_EQ(std::string(buf.data()), capability) << c.why;
  }
}

TEST(Dispatch, LongCapabilityIsPassedAndKeptWhole) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  const std::string cap = "{\"quilCommData\":{\"infoSpec\":\"" + std::string(10000, 'L') + "\"}}";
  ASSERT_TRUE(MakeReady(&h, "dev-long", "long", cap));
  HostEvent e = h.rec.Events().back();
  EXPECT_EQ(e.data_length, static_cast<int>(cap.size()));
  EXPECT_EQ(e.data, cap);
  std::vector<char> buf(cap.size() + 1);
  ASSERT_EQ(SV_GetCapability("long", buf.data(), static_cast<unsigned>(buf.size())), 0);
  EXPECT_EQ(std::string(buf.data()), cap);
  EXPECT_EQ(SV_GetCapability("long", buf.data(), static_cast<unsigned>(cap.size())), -1);
}

TEST(Dispatch, AnyWillMessageEndsTheSendersService) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  ASSERT_TRUE(MakeReady(&h, "dev-w1", "w1", Capability("1")));
  ASSERT_TRUE(MakeReady(&h, "dev-w2", "w2", Capability("2")));
  ASSERT_TRUE(MakeReady(&h, "dev-w3", "w3", Capability("3")));
  ASSERT_TRUE(MakeReady(&h, "dev-stay", "stay", Capability("s")));

  // A real will, sent by the broker when its agent goes without a clean
  // goodbye (MQTT 5: disconnect with will).
  TestMqttClient dying("", true);
  ASSERT_TRUE(dying.SetWill(AgentTopic("dev-w3", "willmessage"), "{\"quilCommData\":{\"gone\":1}}"));
  ASSERT_TRUE(dying.Connect(h.broker.port));

  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-w1", "willmessage"), ""));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-w2", "willmessage"), "not json"));
  ASSERT_TRUE(dying.DisconnectWithWill());
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 3, kLongMs));
  // A will from an agent that is no service raises nothing.
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-none", "willmessage"), "{}"));
  ASSERT_TRUE(Sync(&h));
  EXPECT_EQ(h.rec.Count(SV_EVT_SERVICE_DISCONNECTED), 3u);
  for (const char* n : {"w1", "w2", "w3"}) {
    EXPECT_EQ(h.rec.Count(SV_EVT_SERVICE_DISCONNECTED, n), 1u) << n;
  }
  EXPECT_EQ(ServiceList(), ListOf({"stay"}));
}

}  // namespace
}  // namespace svtest
