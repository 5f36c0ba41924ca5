// Announcements: which ones make a service, which end one, renaming, and
// devIDs that cannot be used.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_harness.h"
#include "support/test_stdout.h"

namespace svtest {
namespace {

// Plays an agent that publishes announcements to the library and checks the outcome from three
// sides: the requests an observer client sees on the callback topics, the events the host callback
// records, and what the exports return. A test starts its own harness, publishes, and then passes
// the Sync barrier or waits for a message or event before it reads results. The barrier matters
// for the negative checks, since a count of zero proves nothing until the library has worked
// through the messages. Event totals include the broker connection that the start itself records.
TEST(Announcement, StatusValueDecidesWhetherAReadyServiceStaysOrGoes) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  struct Case {
    const char* status;  // raw JSON
    bool present;
  };
  // A number counts by its integer part and a text by the decimal it begins with, so 1.9 and "1x"
  // both read as 1, while "yes" and "" do not. The boolean true is neither, and ends the service.
  const std::vector<Case> cases = {
      {"1", true},        {"\"1\"", true},   {"1.9", true},     // integer part
      {"\"01\"", true},   {"\" 1\"", true},  {"\"1x\"", true},  // leading decimal
      {"0", false},       {"\"0\"", false},  {"\"yes\"", false}, {"\"\"", false},
      {"-1", false},      {"2", false},      {"true", false},    {"false", false},
      {"null", false},    {"{}", false},     {"[1]", false},
  };
  // The services are made ready before the first status goes out, so the rows share one starting
  // state and an ending has an event to raise.
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(MakeReady(&h, "dev-st" + std::to_string(i), "st" + std::to_string(i), Capability("c")));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-st" + std::to_string(i), "agentinfoack"),
                                Announcement("st" + std::to_string(i), cases[i].status)));
  }
  ASSERT_TRUE(Sync(&h));
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "st" + std::to_string(i);
    // MakeReady already drew one request per device. For status 1.9 a second follows and no end
    // event, which gives 2 and 0; for status 2 the counts are 1 and 1.
    const Case& c = cases[i];
    // Present again: back to announced, asked for its capability again.
    EXPECT_EQ(h.observer.CountOn(CallbackTopic("dev-" + name)), c.present ? 2u : 1u) << c.status;
    EXPECT_EQ(h.rec.Count(SV_EVT_SERVICE_DISCONNECTED, name.c_str()), c.present ? 0u : 1u) << c.status;
    EXPECT_EQ(Listed(name), c.present) << c.status;
    char buf[256];
    EXPECT_EQ(SV_GetCapability(name.c_str(), buf, sizeof(buf)), -1) << "not ready either way: " << c.status;
  }
  // An end event has no data, but its pointer must still be readable as an empty, terminated
  // string.
  for (const HostEvent& e : h.rec.Events()) {
    if (e.event == SV_EVT_SERVICE_DISCONNECTED) {
      EXPECT_EQ(e.data_length, 0);
      EXPECT_EQ(e.data, "");
      EXPECT_TRUE(e.data_terminated);
    }
  }
}

// Gives each payload its own device and hostname, so that one row cannot hide the result of
// another. A registered service shows up as one capability request and an entry in the list.
TEST(Announcement, OnlyAWellFormedServiceAnnouncementRegisters) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  struct Case {
    std::string payload;
    bool registers;
    const char* why;
  };
  // Takes raw members, so that rows can repeat, omit or mistype them.
  auto with = [](const std::string& members) { return "{\"quilCommData\":{" + members + "}}"; };
  // The position of a row is also its number: row 4 is sent from dev-a4 and looked up as a4. A row
  // inserted in the middle would shift the names of those after it.
  const std::vector<Case> cases = {
      {Announcement("a0"), true, "plain"},
      {"{\"QUILCOMMDATA\":{\"TYPE\":\"Service\",\"HostName\":\"a1\",\"Status\":1}}", true, "names in any case"},
      {Announcement("a2") + " trailing text", true, "text after the JSON value"},
      {with("\"type\":\"Service\",\"type\":\"Agent\",\"hostname\":\"a3\",\"status\":1"), true,
       "first of two members counts"},
      {with("\"type\":\"Agent\",\"type\":\"Service\",\"hostname\":\"a4\",\"status\":1"), false,
       "first of two members counts"},
      {Announcement("a5", "1", "service"), false, "type is case-sensitive"},
      {Announcement("a6", "1", "SERVICE"), false, "type is case-sensitive"},
      {Announcement("a7", "1", "Service "), false, "type must be exact"},
      {Announcement("a8", "1", "Agent"), false, "not a service"},
      {with("\"type\":\"Service\",\"status\":1"), false, "no hostname"},
      {with("\"type\":\"Service\",\"hostname\":\"a10\""), false, "no status"},
      {with("\"hostname\":\"a11\",\"status\":1"), false, "no type"},
      {with("\"type\":7,\"hostname\":\"a12\",\"status\":1"), false, "type not a text"},
      {with("\"type\":\"Service\",\"hostname\":13,\"status\":1"), false, "hostname not a text"},
      {"{\"quilCommData\":\"type Service hostname a14\"}", false, "quilCommData not an object"},
      {"{\"type\":\"Service\",\"hostname\":\"a15\",\"status\":1}", false, "members outside quilCommData"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"a16\",", false, "not JSON"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-a" + std::to_string(i), "agentinfoack"), cases[i].payload));
  }
  ASSERT_TRUE(Sync(&h));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "a" + std::to_string(i);
    EXPECT_EQ(h.observer.CountOn(CallbackTopic("dev-" + name)), c.registers ? 1u : 0u) << c.why;
    EXPECT_EQ(Listed(name), c.registers) << c.why;
  }
  // The one event is the broker connection. Registering alone is silent for the host; a service is
  // reported once its capability arrives.
  EXPECT_EQ(h.rec.Events().size(), 1u);
}

// The cut name is the service's name everywhere: in the event, in the list and as the argument of
// a request.
TEST(Announcement, LongHostnameIsCutTo31Characters) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  const std::string name40(40, 'n');
  const std::string name31(31, 'n');
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-long", "agentinfoack"), Announcement(name40)));
  // The request shows that the announcement was taken, so the capability sent next belongs to a
  // known service.
  ASSERT_TRUE(h.observer.WaitForCount(CallbackTopic("dev-long"), 1, kLongMs));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-long", "agentactionreq"), Capability("l")));
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_SERVICE_CONNECTED, 1, kLongMs));
  EXPECT_EQ(h.rec.Events().back().name, name31);
  EXPECT_EQ(ServiceList(), ListOf({name31}));
  EXPECT_EQ(SV_Action(name31.c_str(), "{}", 2), 0);
}

TEST(Announcement, GoingFromAnUnknownDeviceRaisesNothing) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  ASSERT_TRUE(MakeReady(&h, "dev-real", "real", Capability("r")));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-never", "agentinfoack"), Announcement("never", "0")));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-never", "willmessage"), "{}"));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-real", "agentinfoack"), Announcement("real", "0")));
  // The repeat finds the service already ended, so it must not raise a second event.
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-real", "agentinfoack"), Announcement("real", "0")));
  ASSERT_TRUE(Sync(&h));
  std::vector<HostEvent> ev = h.rec.Events();
  ASSERT_EQ(ev.size(), 3u);  // connected, ready, and one end of "real"
  EXPECT_EQ(ev[2].event, SV_EVT_SERVICE_DISCONNECTED);
  EXPECT_EQ(ev[2].name, "real");
}

// The device identifies the service, so a second hostname from dev-ren replaces the first. The
// host hears the end of "old" before the start of "new".
TEST(Announcement, NewNameForTheSameDeviceEndsTheOldName) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  ASSERT_TRUE(MakeReady(&h, "dev-ren", "old", Capability("o")));
  ASSERT_TRUE(MakeReady(&h, "dev-ren", "new", Capability("n")));
  std::vector<HostEvent> ev = h.rec.Events();
  // Broker connected, "old" connected, "old" disconnected, "new" connected.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].event, SV_EVT_SERVICE_DISCONNECTED);
  EXPECT_EQ(ev[2].name, "old");
  EXPECT_EQ(ev[3].event, SV_EVT_SERVICE_CONNECTED);
  EXPECT_EQ(ev[3].name, "new");
  EXPECT_EQ(ServiceList(), ListOf({"new"}));
  char buf[256];
  EXPECT_EQ(SV_GetCapability("old", buf, sizeof(buf)), -1);
  EXPECT_EQ(SV_Action("old", "{}", 2), -1);
  EXPECT_EQ(SV_Action("new", "{}", 2), 0);
  // Data from the device now carries the new name.
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-ren", "deviceinfo"), "{}"));
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_AUTOREPORT, 1, kLongMs, "new"));
}

TEST(Announcement, UnusableDevIdIsDroppedWithALine) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  const std::string dev63(63, 'd');
  const std::string dev64(64, 'd');
  const std::string line = "[core/src/ostmqtthal][MqttHal_Message_Process] Invalid devID\n";

  // The capture begins after the start, so startup output stays out of the text searched below.
  StdoutCapture capture;
  ASSERT_TRUE(capture.ok);
  ASSERT_TRUE(h.agent.Publish(AgentTopic(dev64, "agentinfoack"), Announcement("toolong")));
  ASSERT_TRUE(h.agent.Publish(AgentTopic(dev64, "notify"), "{}"));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("", "agentinfoack"), Announcement("empty")));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("", "notify"), "{}"));
  ASSERT_TRUE(Sync(&h));
  std::string out = capture.Text();

  // The barrier's own probe devices draw requests on the same kind of topic, so they are left out
  // of the check.
  for (const ReceivedMessage& m : h.observer.Messages()) {
    bool request = m.topic.find("/agentcallbackreq") != std::string::npos;
    bool probe = m.topic.find("/probe-") != std::string::npos;
    EXPECT_FALSE(request && !probe) << "published for an unusable devID: " << m.topic;
  }
  EXPECT_EQ(ServiceList(), ListOf({}));
  EXPECT_EQ(h.rec.Events().size(), 1u);
  int lines = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++lines;
  // Two unusable devIDs, one of 64 characters and one empty, times two topics make four lines: the
  // check covers heartbeats as well as announcements.
  EXPECT_EQ(lines, 4) << out;

  // 63 characters is the longest devID, and it is used whole.
  ASSERT_TRUE(MakeReady(&h, dev63, "longest", Capability("x")));
  EXPECT_EQ(h.observer.MessagesOn(CallbackTopic(dev63)).at(0).payload, kCapabilityRequest);
}

}  // namespace
}  // namespace svtest
