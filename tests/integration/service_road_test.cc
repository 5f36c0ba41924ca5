// One service from its announcement to requests and data, as the host sees
// it through the header, and as the agent's side sees it on the wire.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_harness.h"

namespace svtest {
namespace {

// The data is compared byte for byte, and data_length must be the text's size without the
// terminator, which has a flag of its own.
void ExpectWholePayload(const HostEvent& e, int code, const std::string& name, const std::string& payload) {
  EXPECT_EQ(e.event, code);
  EXPECT_EQ(e.name, name);
  EXPECT_EQ(e.data, payload);
  EXPECT_EQ(e.data_length, static_cast<int>(payload.size()));
  EXPECT_TRUE(e.data_terminated);
}

// The capability as the host reads it, or a marker naming the device.
std::string ReadCapability(const std::string& dev, const std::string& name, unsigned int size) {
  // The 'x' fill leaves no zero byte behind, so the terminator that ends the returned string has
  // to come from the library. dev plays no part in the lookup; it only shows up in the marker.
  std::vector<char> buf(size, 'x');
  return SV_GetCapability(name.c_str(), buf.data(), size) == 0 ? std::string(buf.data()) : "(none:" + dev + ")";
}

TEST(ServiceRoad, AnnouncementCapabilityDataAndRequests) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  ASSERT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_CONNECTED; }, kShortMs));
  {
    HostEvent up = h.rec.Events().at(0);
    EXPECT_EQ(up.event, SV_EVT_BROKER_CONNECTED);
    EXPECT_EQ(up.name, "ServiceSystem");
    EXPECT_EQ(up.data_length, 0);
    EXPECT_TRUE(up.data_terminated);
  }
  const std::string dev = "dev-road";
  const std::string cb = CallbackTopic(dev);

  // Announcement: the capability request goes out byte for byte.
  ASSERT_TRUE(h.agent.Publish(AgentTopic(dev, "agentinfoack"), Announcement("road")));
  ASSERT_TRUE(h.observer.WaitForCount(cb, 1, kLongMs));
  ReceivedMessage req = h.observer.MessagesOn(cb).at(0);
  EXPECT_EQ(req.payload, kCapabilityRequest);
  // A change that alters the length fails here even if kCapabilityRequest is changed along with
  // the library.
  EXPECT_EQ(req.payload.size(), 89u);
  EXPECT_EQ(req.qos, 0);
  EXPECT_FALSE(req.retain);

  // Announced but not ready: listed and reachable, no capability, no data.
  EXPECT_EQ(ServiceList(), ListOf({"road"}));
  EXPECT_EQ(ReadCapability(dev, "road", 4096), "(none:" + dev + ")");
  ASSERT_TRUE(h.agent.Publish(AgentTopic(dev, "deviceinfo"), "{\"quilCommData\":{\"early\":1}}"));
  // The barrier has to come before the count: without it, a count of 0 could just mean that the
  // early data had not been handled yet.
  ASSERT_TRUE(Sync(&h));
  EXPECT_EQ(h.rec.Count(SV_EVT_AUTOREPORT), 0u);

  const std::string cap1 = "{\"quilCommData\":{\"infoSpec\":{\"road\":{\"e\":[1,2,3]}}}}";
  const std::string cap2 = "{\"quilCommData\":{\"infoSpec\":{\"road\":{\"e\":[4]}},\"x\":\"second\"}}";
  // The two spaces in pad must survive, as ev[3] is compared with this exact text.
  const std::string data = "{\"quilCommData\":{\"data\":{\"t\":21.5}},\"pad\":\"  \"}";
  const std::string reply = "{\"quilCommData\":{\"commCmd\":2056,\"result\":\"ok\"}}";
  const std::string event = "{\"quilCommData\":{\"eventID\":7,\"msg\":\"door\"}}";

  // cap1, cap2 and reply all travel on this one topic, yet each is expected to raise a different
  // event: the first capability makes the service ready, the second replaces the stored text, and
  // the reply is reported as an action result. Swapping the sends changes which events follow.
  ASSERT_TRUE(h.agent.Publish(AgentTopic(dev, "agentactionreq"), cap1));
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_SERVICE_CONNECTED, 1, kLongMs));
  EXPECT_EQ(ReadCapability(dev, "road", 4096), cap1);

  ASSERT_TRUE(h.agent.Publish(AgentTopic(dev, "agentactionreq"), cap2));
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_CAPABILITY, 1, kLongMs));
  EXPECT_EQ(ReadCapability(dev, "road", 4096), cap2);

  ASSERT_TRUE(h.agent.Publish(AgentTopic(dev, "deviceinfo"), data));
  ASSERT_TRUE(h.agent.Publish(AgentTopic(dev, "agentactionreq"), reply));
  ASSERT_TRUE(h.agent.Publish(AgentTopic(dev, "eventnotify"), event));
  // Waiting for the last of the three messages is enough, because one client sends them and the
  // checks below expect their events in sending order.
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_EVENT_NOTIFY, 1, kLongMs));

  std::vector<HostEvent> ev = h.rec.Events();
  // Broker connected, service connected, capability, autoreport, action result and event notify
  // make six. An event for the early data would make it seven. The assertion also stops the test
  // before ev[5] could be read out of range.
  ASSERT_EQ(ev.size(), 6u);
  ExpectWholePayload(ev[1], SV_EVT_SERVICE_CONNECTED, "road", cap1);
  ExpectWholePayload(ev[2], SV_EVT_CAPABILITY, "road", cap2);
  ExpectWholePayload(ev[3], SV_EVT_AUTOREPORT, "road", data);
  ExpectWholePayload(ev[4], SV_EVT_ACTION_RESULT, "road", reply);
  ExpectWholePayload(ev[5], SV_EVT_EVENT_NOTIFY, "road", event);
  for (const HostEvent& e : ev) {
    EXPECT_EQ(e.thread, ev[0].thread) << "callbacks come from one thread";
    EXPECT_NE(e.thread, std::this_thread::get_id());
  }

  // The host's texts go out unchanged, whatever they hold; the published
  // length is the text's own, not the length argument.
  const std::string start = "{\"quilCommData\":{\"commCmd\":2053,\"start\":true}}";
  const std::string stop = "stop: not JSON at all \t";
  const std::string action = "{\"quilCommData\":{\"commCmd\":2055,\"x\":\"\xc3\xa9\"}} trailing";
  EXPECT_EQ(SV_AutoReportStart("road", start.c_str(), static_cast<int>(start.size())), 0);
  // The text is 23 bytes long but the length says 1, and the action below claims 5000. Both must
  // still arrive whole, so the length neither cuts the text nor reads past its end.
  EXPECT_EQ(SV_AutoReportStop("road", stop.c_str(), 1), 0);
  EXPECT_EQ(SV_Action("road", action.c_str(), 5000), 0);
  // Four is the capability request, already at index 0, plus the three requests just made.
  ASSERT_TRUE(h.observer.WaitForCount(cb, 4, kLongMs));
  std::vector<ReceivedMessage> sent = h.observer.MessagesOn(cb);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].payload, start);
  EXPECT_EQ(sent[2].payload, stop);
  EXPECT_EQ(sent[3].payload, action);
  EXPECT_FALSE(sent[3].retain);
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_CONNECTED);
}

TEST(ServiceRoad, RequestArgumentsDecideWhatIsPublished) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  const std::string dev = "dev-args";
  ASSERT_TRUE(MakeReady(&h, dev, "args", Capability("a")));
  const std::string cb = CallbackTopic(dev);
  const char* req = "{\"r\":1}";

  using Request = int (*)(const char*, const char*, int);
  struct Case {
    const char* what;
    Request call;
    const char* name;
    const char* request;
    int length;
    int want;
  };
  // A want of 0 means the request is also published, -1 that it is refused. The service is ready
  // by now, so a refusal comes from the arguments. Length 0 is refused by start and stop but not
  // by action, while stop accepts -1.
  const Case cases[] = {
      {"start, length 0", SV_AutoReportStart, "args", req, 0, -1},
      {"stop, length 0", SV_AutoReportStop, "args", req, 0, -1},
      {"action, length 0 is not checked", SV_Action, "args", req, 0, 0},
      {"start, unknown name", SV_AutoReportStart, "nobody", req, 7, -1},
      {"stop, unknown name", SV_AutoReportStop, "nobody", req, 7, -1},
      {"action, unknown name", SV_Action, "nobody", req, 7, -1},
      {"name is case-sensitive", SV_Action, "ARGS", req, 7, -1},
      {"start, null name", SV_AutoReportStart, nullptr, req, 7, -1},
      {"action, null name", SV_Action, nullptr, req, 7, -1},
      {"start, null request", SV_AutoReportStart, "args", nullptr, 7, -1},
      {"stop, null request", SV_AutoReportStop, "args", nullptr, 7, -1},
      {"action, null request", SV_Action, "args", nullptr, 7, -1},
      {"stop, negative length", SV_AutoReportStop, "args", req, -1, 0},
  };
  size_t published = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(c.name, c.request, c.length), c.want) << c.what;
    // Counts the expected results, not the returned ones, so a call that returns -1 but still
    // publishes is caught below. Two rows want 0, which makes three messages on the topic with the
    // capability request.
    published += c.want == 0;
  }
  ASSERT_TRUE(Sync(&h));
  // The capability request and the accepted requests, nothing else.
  EXPECT_EQ(h.observer.CountOn(cb), 1 + published);
  EXPECT_EQ(h.observer.MessagesOn(cb).back().payload, req);
}

TEST(ServiceRoad, CapabilityIsCopiedOnlyIntoABufferItFits) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  const std::string small = Capability("s");
  // This text is 41 bytes, so the refusal at 100 bytes can only come from the minimum buffer size
  // and not from a lack of room.
  ASSERT_LT(small.size(), 100u);
  ASSERT_TRUE(MakeReady(&h, "dev-cap", "cap", small));

  struct Case {
    unsigned int length;
    bool copied;
    const char* why;
  };
  auto check = [](const std::string& cap, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The 16 spare bytes lie beyond the length the library is told. They make an overrun
      // visible, and they keep buf[0] valid when the length is 0.
      std::vector<char> buf(c.length + 16, '#');
      int rc = SV_GetCapability("cap", buf.data(), c.length);
      EXPECT_EQ(rc, c.copied ? 0 : -1) << c.why;
      if (c.copied) {
        EXPECT_EQ(std::string(buf.data()), cap) << c.why;
        // The terminator sits at index cap.size(), so this is the first byte after it. With an
        // exact fit it is also the first spare byte.
        EXPECT_EQ(buf[cap.size() + 1], '#') << "nothing written past the terminator: " << c.why;
      } else {
        EXPECT_EQ(buf[0], '#') << "untouched on failure: " << c.why;
      }
    }
  };
  check(small, {{100, false, "100 bytes is below the smallest buffer"},
                {101, true, "101 bytes is the smallest buffer"},
                {0, false, "empty buffer"}});

  const std::string big = "{\"quilCommData\":{\"infoSpec\":\"" + std::string(300, 'b') + "\"}}";
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-cap", "agentactionreq"), big));
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_CAPABILITY, 1, kLongMs));
  // 29 bytes before the run of b's, 300 in it and 3 after it give 332, so 333 is the smallest
  // buffer that fits and 332 must fail.
  const unsigned int n = static_cast<unsigned int>(big.size());
  check(big, {{n + 1, true, "text and terminator fit exactly"},
              {n, false, "no room for the terminator"},
              {101, false, "far too small"}});

  char buf[256] = "keep";
  // 256 bytes is above the minimum size, so the name is what causes the -1.
  EXPECT_EQ(SV_GetCapability("unknown", buf, sizeof(buf)), -1);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(SV_GetCapability(nullptr, buf, sizeof(buf)), -1);
  EXPECT_EQ(SV_GetCapability("cap", nullptr, 4096), -1);
}

TEST(ServiceRoad, ListHoldsEveryServiceAndIsCutToTheHostBuffer) {
  Harness h;
  ASSERT_TRUE(StartAll(&h));
  // 60 entries of 31-character names need more than 2048 bytes.
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string n = "service-" + std::to_string(i);
    // The number comes before the padding, so the names stay distinct at equal length: "service-7"
    // gets 22 z's and "service-42" gets 21.
    names.push_back(n + std::string(31 - n.size(), 'z'));
    ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-list-" + std::to_string(i), "agentinfoack"),
                                Announcement(names.back())));
  }
  // Each device has its own callback topic, so the requests are counted by payload over all
  // topics. None of the devices sends a capability: being announced is enough to be listed.
  ASSERT_TRUE(h.observer.WaitFor(
      [](const std::vector<ReceivedMessage>& all) {
        size_t n = 0;
        for (const ReceivedMessage& m : all) n += m.payload == kCapabilityRequest;
        return n >= 60;
      },
      kLongMs));
  const std::string full = ServiceList();
  ASSERT_GT(full.size(), 2048u);
  EXPECT_EQ(full.compare(0, 17, "{\"Service\":{\"e\":["), 0);
  EXPECT_EQ(full.compare(full.size() - 4, 4, "]} }"), 0);
  for (const std::string& n : names) {
    const std::string entry = "{\"n\":\"" + n + "\"}";
    // The closing quote in entry prevents a match on part of a longer name. If nothing is found,
    // at + 1 wraps to 0 and the second search simply starts over.
    size_t at = full.find(entry);
    EXPECT_NE(at, std::string::npos) << n;
    EXPECT_EQ(full.find(entry, at + 1), std::string::npos) << "listed twice: " << n;
  }
  // An entry is 6 + 31 + 2 = 39 bytes and 59 commas separate the 60 entries, so the total is 17 +
  // 2340 + 59 + 4 = 2420. Stray entries or spaces would change it.
  EXPECT_EQ(full.size(), 17 + 60 * 39 + 59 + 4);

  // A cut list still returns 0 and ends in a terminator, which takes one byte of the size. Size 1
  // gives an empty string, 2049 gives 2048 characters, and full.size() loses just the last brace.
  for (size_t size : {size_t{1}, size_t{10}, size_t{100}, size_t{2049}, full.size()}) {
    std::vector<char> buf(size + 8, '#');
    ASSERT_EQ(SV_Query_Service(buf.data(), static_cast<int>(size)), 0);
    EXPECT_EQ(std::string(buf.data()), full.substr(0, size - 1)) << size;
    EXPECT_EQ(buf[size], '#') << size;
  }
}

}  // namespace
}  // namespace svtest
