// Tests of sv-agent's side of the agent protocol, against a private mosquitto
// on a free loopback port and the real sv-agent binary.  A test client plays
// the library: it watches every topic and sends the requests.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_options.h"
#include "agent_protocol.h"
#include "support/test_broker.h"
#include "support/test_certificates.h"
#include "support/test_credentials.h"
#include "support/test_mqtt_client.h"
#include "support/test_process.h"
#include "support/test_wait.h"
#include "support/test_workdir.h"

#ifndef SV_AGENT_BINARY
#error "SV_AGENT_BINARY must name the sv-agent executable"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using svtest::AgentTopic;
using svtest::kLongMs;
using svtest::kShortMs;
using svtest::ReceivedMessage;
using svtest::TestProcess;

// What the library would send after an announcement. Command 2051 is answered by 2052, and the
// requestID 1001 must come back in that reply.
const char kCapabilityRequest[] =
    "{\"quilCommData\":{\"requestID\":1001,\"catalogID\": 4,\"commCmd\":2051,\"handlerName\":\"general\"}}";
// A response rather than a request: the agent must take it as the order to announce itself again,
// and must not reply to it.
const char kReconnectResponse[] =
    "{\"quilCommData\":{\"commCmd\":125,\"handlerName\":\"general\",\"response\":{\"statuscode\":4,\"msg\": "
    "\"Reconnect\"}}}";

// A parsed message; q is its "quilCommData" object, or null.
struct Json {
  // Owns the whole parsed tree; null if the text was not JSON.
  cJSON *root;
  // Points into the tree of root, so it, and whatever the getters below return as pointers, is
  // valid only as long as this object lives.
  const cJSON *q;
  // The members are set in the order of their declaration, so root must stay declared before q,
  // which is looked up in it. The length is passed along, so a payload with a zero byte in it is
  // not measured by that byte.
  explicit Json(const std::string &text)
      : root(cJSON_ParseWithLength(text.data(), text.size())),
        q(root ? cJSON_GetObjectItem(root, "quilCommData") : nullptr) {}
  ~Json() { cJSON_Delete(root); }
  // A copy would share root, and the two destructors would free the same tree twice.
  Json(const Json &) = delete;
  Json &operator=(const Json &) = delete;
  // Gives null for a missing field and also when the message did not parse or quilCommData is not
  // an object, as in {"quilCommData":[1]}. Tests can chain it without checks, but a test that a
  // field is absent should first make sure that the message was read.
  const cJSON *Get(const char *name) const { return cJSON_IsObject(q) ? cJSON_GetObjectItem(q, name) : nullptr; }
  // A field that is absent or of another type gives -1, which is none of the values the tests look
  // for, so a comparison simply fails. A number written as a text, such as "2051", counts as
  // missing.
  double Number(const char *name, double missing = -1) const {
    const cJSON *item = Get(name);
    return cJSON_IsNumber(item) ? item->valuedouble : missing;
  }
  std::string Text(const char *name) const {
    const cJSON *item = Get(name);
    return cJSON_IsString(item) ? item->valuestring : "";
  }
  // Looks one level deeper than the other getters, since the status sits inside the response
  // object; -1 if either level is missing or of the wrong type.
  int Status() const {  // response.statuscode
    const cJSON *r = Get("response");
    const cJSON *s = cJSON_IsObject(r) ? cJSON_GetObjectItem(r, "statuscode") : nullptr;
    return cJSON_IsNumber(s) ? s->valueint : -1;
  }
};

using Fits = std::function<bool(const ReceivedMessage &)>;

// The topic is built once and captured by value, so the predicate can outlive the arguments it was
// made from.
Fits On(const std::string &dev, const std::string &kind) {
  std::string topic = AgentTopic(dev, kind);
  return [topic](const ReceivedMessage &m) { return m.topic == topic; };
}

// Status 1 is an agent arriving, 0 one that is leaving properly. The topic is compared first, so
// that payloads of other topics are not parsed.
Fits Announcement(const std::string &dev, int status) {
  std::string topic = AgentTopic(dev, "agentinfoack");
  return [topic, status](const ReceivedMessage &m) {
    if (m.topic != topic) return false;
    Json j(m.payload);
    return j.Text("type") == "Service" && j.Number("status") == status;
  };
}

// The agent's replies share one topic; commCmd tells which request was answered, for example 2052
// for 2051 or 526 for 525. A payload that does not parse reads as -1 and does not match.
Fits Reply(const std::string &dev, int cmd) {
  std::string topic = AgentTopic(dev, "agentactionreq");
  return [topic, cmd](const ReceivedMessage &m) {
    return m.topic == topic && Json(m.payload).Number("commCmd") == cmd;
  };
}

// A broker, an observer of everything under /korrit/ and the agents a test
// starts; members end in reverse: agents, observer, broker.
class SvAgentTest : public ::testing::Test {
 protected:
  // The observer is subscribed before a test can start an agent. A message published before the
  // subscription would not be delivered to it, and the first announcement is what most tests wait
  // for.
  void SetUp() override {
    ASSERT_TRUE(broker_.Start()) << broker_.error;
    ASSERT_TRUE(observer_.Connect(broker_.port));
    ASSERT_TRUE(observer_.Subscribe("/korrit/#"));
  }

  // Starts an agent on the private broker; extra arguments follow the broker's.
  TestProcess &StartAgent(const std::vector<std::string> &extra) {
    std::vector<std::string> args = {SV_AGENT_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker_.port)};
    args.insert(args.end(), extra.begin(), extra.end());
    // Held by pointer so that the references handed to the tests stay valid: when agents_ grows it
    // moves the pointers, not the processes.
    agents_.push_back(std::make_unique<TestProcess>());
    TestProcess &c = *agents_.back();
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value. A failed start is reported here and the test goes on to its own checks.
    EXPECT_TRUE(c.Start(args)) << c.error;
    return c;
  }

  // Starts agent DEV named NAME and waits for its announcement; returns the
  // announcement's index.
  int StartAnnounced(const std::string &dev, const std::string &name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--dev", dev, "--name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    TestProcess &c = StartAgent(args);
    // The search starts at the very first message, so a test that starts several agents needs a
    // different DEV for each; otherwise it would find the earlier agent's announcement.
    int at = WaitFor(Announcement(dev, 1), kShortMs);
    EXPECT_GE(at, 0) << "no announcement; stderr: " << c.Err();
    return at;
  }

  // Sends a request to DEV and returns the index of the first reply with
  // commCmd `reply` after it, or -1.
  int Request(const std::string &dev, const std::string &payload, int reply) {
    // Taken before the request goes out. Taken after it, a quick reply could already lie before
    // the mark and be missed; without a mark, an earlier reply with the same commCmd would be
    // taken for this one.
    size_t from = Size();
    EXPECT_TRUE(observer_.Publish(AgentTopic(dev, "agentcallbackreq"), payload));
    return WaitFor(Reply(dev, reply), kShortMs, from);
  }

  // The index of the first message at or after `from` that fits, or -1.
  int WaitFor(const Fits &fits, int timeout_ms, size_t from = 0) {
    // Set from inside the predicate below, which may run several times as messages arrive. It
    // scans again from `from` each time and stops at the first fit; if the time runs out, -1
    // remains.
    int found = -1;
    observer_.WaitFor(
        [&](const std::vector<ReceivedMessage> &all) {
          for (size_t i = from; i < all.size(); ++i) {
            if (fits(all[i])) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        timeout_ms);
    return found;
  }

  // As an index this is where the next message will land, which makes it a mark to search from.
  size_t Size() { return observer_.Messages().size(); }
  // Tests must check the index before they come here: -1 becomes a huge size_t and at() throws.
  ReceivedMessage At(int i) { return observer_.Messages().at(static_cast<size_t>(i)); }

  int Connects() {
    std::lock_guard<std::mutex> lock(observer_.mu);
    return observer_.connects;
  }

  // True once the observer has connected again since it counted `before`
  // connections, and is subscribed again.
  bool WaitResubscribed(int before, int timeout_ms) {
    // Each of the two waits has the full timeout, so the call can take up to twice timeout_ms.
    // `before` must be counted before the broker is stopped, or a quick reconnection would already
    // be included in it.
    return svtest::WaitUntil([&] { return Connects() > before; }, timeout_ms) && observer_.WaitReady(timeout_ms);
  }

  svtest::TestBroker broker_;
  svtest::TestMqttClient observer_;
  std::vector<std::unique_ptr<TestProcess>> agents_;
};

TEST_F(SvAgentTest, AnnouncesItselfAndSaysSoOnStdout) {
  int at = StartAnnounced("a1", "alpha");
  ASSERT_GE(at, 0);
  Json j(At(at).payload);
  EXPECT_EQ(j.Text("hostname"), "alpha");
  EXPECT_TRUE(cJSON_IsNumber(j.Get("status")));
  EXPECT_TRUE(agents_[0]->WaitOut("announced dev=a1 name=alpha status=1", kShortMs)) << agents_[0]->Out();
}

// There is deliberately no pause between the announcement and the request. An agent that announced
// itself before its subscription was in place could miss the request, and Request would then
// return -1.
TEST_F(SvAgentTest, AnswersTheCapabilityRequestSentRightAfterTheAnnouncement) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  int at = Request("a1", kCapabilityRequest, 2052);
  ASSERT_GE(at, 0);
  ReceivedMessage m = At(at);
  EXPECT_LE(m.payload.size(), svagent::kMaxCapabilityBytes) << "the sample agent stays within its own bound";
  Json j(m.payload);
  // Must come before the check for osInfo: in a message that did not parse, every field would look
  // absent and that check would pass for the wrong reason.
  ASSERT_NE(j.q, nullptr) << m.payload;
  EXPECT_EQ(j.Get("osInfo"), nullptr) << "osInfo would make the library ignore the reply";
  EXPECT_EQ(j.Number("requestID"), 1001);
  const cJSON *info_spec = j.Get("infoSpec");
  ASSERT_TRUE(cJSON_IsObject(info_spec)) << m.payload;
  const cJSON *sensors = cJSON_GetObjectItem(info_spec, "sensors");
  ASSERT_TRUE(cJSON_IsArray(sensors));
  std::vector<std::string> names;
  const cJSON *s = nullptr;
  cJSON_ArrayForEach(s, sensors) {
    const cJSON *name = cJSON_GetObjectItem(s, "name");
    // Fatal, since the next line reads valuestring, which is null in an item that is not a string.
    ASSERT_TRUE(cJSON_IsString(name));
    names.push_back(name->valuestring);
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(s, "unit"))) << name->valuestring;
    const cJSON *min = cJSON_GetObjectItem(s, "min");
    const cJSON *max = cJSON_GetObjectItem(s, "max");
    ASSERT_TRUE(cJSON_IsNumber(min)) << name->valuestring;
    ASSERT_TRUE(cJSON_IsNumber(max)) << name->valuestring;
    EXPECT_LT(min->valuedouble, max->valuedouble) << name->valuestring;
  }
  // Compares number and order too. An empty array would skip the loop without a complaint and be
  // caught here.
  EXPECT_EQ(names, (std::vector<std::string>{"load1", "memUsed", "uptime", "temperature"}));
}

TEST_F(SvAgentTest, SendsAHeartbeatEveryPeriod) {
  int at = StartAnnounced("a1", "alpha", {"--heartbeat", "0.2"});
  ASSERT_GE(at, 0);
  auto start = Clock::now();
  // Counting starts at the announcement. Each round then moves one past the heartbeat it found, so
  // that four different messages are needed.
  size_t from = static_cast<size_t>(at);
  for (int i = 0; i < 4; ++i) {
    int hb = WaitFor(On("a1", "notify"), kShortMs, from);
    ASSERT_GE(hb, 0) << "heartbeat " << i;
    Json j(At(hb).payload);
    EXPECT_NE(j.root, nullptr) << "a heartbeat must be valid JSON";
    EXPECT_EQ(j.Number("commCmd"), svagent::kCmdHeartbeat);
    from = static_cast<size_t>(hb) + 1;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // The first heartbeat may follow the announcement closely, which leaves three full gaps: 3 x 200
  // ms = 600 ms. The upper bound leaves room for a busy machine but would still catch a period of
  // one second.
  EXPECT_GE(elapsed, 600);   // four periods of 200 ms, less the first's slack
  EXPECT_LT(elapsed, 3000);
}

TEST_F(SvAgentTest, HeartbeatZeroSendsNone) {
  ASSERT_GE(StartAnnounced("a1", "alpha", {"--heartbeat", "0"}), 0);
  // Silence can only be shown by waiting the window out, so this takes the whole 1200 ms when it
  // passes, six periods of the 200 ms used above.
  EXPECT_LT(WaitFor(On("a1", "notify"), 1200), 0);
}

TEST_F(SvAgentTest, AnnouncesAgainOnTheReconnectResponse) {
  int first = StartAnnounced("a1", "alpha");
  ASSERT_GE(first, 0);
  ASSERT_TRUE(observer_.Publish(AgentTopic("a1", "agentcallbackreq"), kReconnectResponse));
  // One past the first announcement, or that one would be found again at once.
  int second = WaitFor(Announcement("a1", 1), kShortMs, static_cast<size_t>(first) + 1);
  ASSERT_GE(second, 0);
  EXPECT_LT(WaitFor(On("a1", "agentactionreq"), 200), 0) << "the reconnect response takes no reply";
  // The last argument asks for the second such line, since the first was printed at the start.
  EXPECT_TRUE(agents_[0]->WaitOut("announced dev=a1", kShortMs, 2));
}

TEST_F(SvAgentTest, AutoReportRunsAtTheIntervalUntilStopped) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  // A fraction of a second is a valid interval. The requestID is there to be looked for in the
  // reply.
  int started = Request("a1", "{\"quilCommData\":{\"commCmd\":2053,\"interval\":0.2,\"requestID\":7}}", 2054);
  ASSERT_GE(started, 0);
  {
    Json j(At(started).payload);
    EXPECT_EQ(j.Status(), 200);
    EXPECT_EQ(j.Number("requestID"), 7);
    EXPECT_EQ(j.Get("infoSpec"), nullptr);
  }
  size_t from = static_cast<size_t>(started);
  for (int i = 0; i < 4; ++i) {
    int at = WaitFor(On("a1", "deviceinfo"), kShortMs, from);
    ASSERT_GE(at, 0) << "report " << i;
    Json j(At(at).payload);
    EXPECT_EQ(j.Number("commCmd"), svagent::kCmdReportData);
    const cJSON *readings = j.Get("readings");
    ASSERT_TRUE(cJSON_IsObject(readings));
    // The temperature must be a number in every report. The three machine readings below may be
    // null instead, but the key has to be there: for a missing item both cJSON_IsNumber and
    // cJSON_IsNull are false.
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(readings, "temperature")));
    for (const char *name : {"load1", "memUsed", "uptime"}) {
      const cJSON *r = cJSON_GetObjectItem(readings, name);
      EXPECT_TRUE(cJSON_IsNumber(r) || cJSON_IsNull(r)) << name;
    }
    from = static_cast<size_t>(at) + 1;
  }
  // Reports may still arrive while this request is on its way, so silence is asked for only from
  // the reply onwards, for 700 ms or three and a half intervals.
  int stopped = Request("a1", "{\"quilCommData\":{\"commCmd\":2056}}", 2057);
  ASSERT_GE(stopped, 0);
  EXPECT_EQ(Json(At(stopped).payload).Status(), 200);
  // The agent handles one thing at a time: nothing is reported after the reply.
  EXPECT_LT(WaitFor(On("a1", "deviceinfo"), 700, static_cast<size_t>(stopped) + 1), 0);
}

TEST_F(SvAgentTest, SettingTheSensorRepliesAndRaisesAnEventOnEachCrossing) {
  // The start at 20 lies below the threshold of 50, so setting 60 crosses it upwards and setting
  // 10 later crosses it downwards.
  ASSERT_GE(StartAnnounced("a1", "alpha", {"--sensor-start", "20", "--threshold", "50"}), 0);
  int set = Request("a1", "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":60}}", 526);
  ASSERT_GE(set, 0);
  {
    Json j(At(set).payload);
    EXPECT_EQ(j.Status(), 200);
    EXPECT_EQ(j.Number("value"), 60);
    EXPECT_EQ(j.Get("infoSpec"), nullptr) << "an action reply must not look like a capability";
  }
  // The search starts at the reply, so this also fixes the order: an event sent before the reply
  // would not be found.
  int rose = WaitFor(On("a1", "eventnotify"), kShortMs, static_cast<size_t>(set));
  ASSERT_GE(rose, 0);
  {
    Json j(At(rose).payload);
    const cJSON *event = j.Get("event");
    ASSERT_TRUE(cJSON_IsObject(event));
    // cJSON_GetStringValue gives null for a missing or non-string item, which EXPECT_STREQ reports
    // as a difference instead of crashing.
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(event, "state")), "above");
  }
  int read = Request("a1", "{\"quilCommData\":{\"commCmd\":523}}", 524);
  ASSERT_GE(read, 0);
  {
    Json j(At(read).payload);
    const cJSON *t = cJSON_GetObjectItem(j.Get("readings"), "temperature");
    ASSERT_TRUE(cJSON_IsNumber(t));
    // The reading wanders around the set point, so it is compared within the noise; the tiny extra
    // absorbs rounding at the edge.
    EXPECT_NEAR(t->valuedouble, 60, svagent::kTemperatureNoise + 1e-9);
  }
  ASSERT_GE(Request("a1", "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":10}}", 526), 0);
  // One past the rising event, so that the same message cannot serve as both crossings.
  int fell = WaitFor(On("a1", "eventnotify"), kShortMs, static_cast<size_t>(rose) + 1);
  ASSERT_GE(fell, 0);
  Json j(At(fell).payload);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j.Get("event"), "state")), "below");
}

TEST_F(SvAgentTest, RefusesBadRequestsWithAnErrorReply) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  struct Case {
    const char *request;
    // The commCmd of the reply. If the request cannot be read or its command is not known, this is
    // the general error 600; a known command with bad arguments is refused in its own reply, such
    // as 526 for 525, with the error in the status.
    int reply;
    int status;
    const char *why;
  } cases[] = {
      {"garbage", 600, 400, "not JSON"},
      {"{}", 600, 400, "no quilCommData"},
      {"{\"quilCommData\":[1]}", 600, 400, "quilCommData not an object"},
      {"{\"quilCommData\":{\"commCmd\":\"2051\"}}", 600, 400, "commCmd a text"},
      {"{\"quilCommData\":{\"commCmd\":2051.5}}", 600, 400, "commCmd not an integer"},
      {"{\"quilCommData\":{\"commCmd\":777}}", 600, 404, "unknown commCmd"},
      {"{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"uptime\",\"value\":1}}", 526, 403, "read-only"},
      {"{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"humidity\",\"value\":1}}", 526, 404, "no such sensor"},
      {"{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":500}}", 526, 400, "out of range"},
      {"{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":\"hot\"}}", 526, 400, "not a number"},
      {"{\"quilCommData\":{\"commCmd\":525,\"value\":1}}", 526, 400, "no sensor named"},
      {"{\"quilCommData\":{\"commCmd\":2053,\"interval\":0}}", 2054, 400, "interval too short"},
      {"{\"quilCommData\":{\"commCmd\":2053,\"interval\":1e9}}", 2054, 400, "interval too long"},
      {"{\"quilCommData\":{\"commCmd\":2053,\"interval\":\"1\"}}", 2054, 400, "interval a text"},
  };
  for (const Case &c : cases) {
    // The cases share one agent, so each also shows that the refusal before it left the agent
    // serving. Request looks only at messages after its own mark, so the many replies with 600 are
    // not mixed up.
    int at = Request("a1", c.request, c.reply);
    ASSERT_GE(at, 0) << c.why;
    Json j(At(at).payload);
    EXPECT_EQ(j.Status(), c.status) << c.why;
    EXPECT_EQ(j.Get("infoSpec"), nullptr) << c.why;
    EXPECT_EQ(j.Get("osInfo"), nullptr) << c.why;
  }
  // Searches from the first message of the test, so a report after any of the three refused starts
  // would show up.
  EXPECT_LT(WaitFor(On("a1", "deviceinfo"), 0), 0) << "a refused start starts nothing";
}

TEST_F(SvAgentTest, RepliesEchoRequestIdAndSessionId) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  int at = Request("a1", "{\"quilCommData\":{\"commCmd\":777,\"requestID\":5,\"sessionID\":\"s-1\"}}", 600);
  ASSERT_GE(at, 0);
  Json j(At(at).payload);
  EXPECT_EQ(j.Number("requestID"), 5);
  EXPECT_EQ(j.Text("sessionID"), "s-1");
  // The reply's own commCmd is 600, so the refused command can be told only from this field.
  EXPECT_EQ(j.Number("requestCmd"), 777);
}

TEST_F(SvAgentTest, SurvivesHostileInputs) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  std::string topic = AgentTopic("a1", "agentcallbackreq");
  // Sent without waiting for answers. The overlong request carries the valid command 523 but must
  // not get a 524, or the count of 300 below would be off by one. The last entry stops the reports
  // that the start before it may have begun.
  std::vector<std::string> inputs = {
      "",                                                            // empty payload
      std::string(5000, '[') + std::string(5000, ']'),               // nesting past cJSON's limit
      "{\"quilCommData\":{\"commCmd\":523,\"pad\":\"" + std::string(20000, 'a') + "\"}}",  // too long
      "{\"quilCommData\":{\"commCmd\":1e999}}",                      // overflowing number
      "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"\\u0000\\u001b[2J\",\"value\":1}}",
      "{\"quilCommData\":{\"commCmd\":2053,\"sessionID\":\"" + std::string(3000, 's') + "\",\"interval\":0.5}}",
      "{\"quilCommData\":{\"commCmd\":2056}}",
  };
  std::string noise;
  // Fixed arithmetic instead of random numbers, so that a failure can be repeated. The factor is
  // odd, so 256 steps in a row go through all 256 byte values, zero included.
  for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) & 0xff));
  inputs.push_back(noise);
  for (const std::string &in : inputs) EXPECT_TRUE(observer_.Publish(topic, in));
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(observer_.Publish(topic, "{\"quilCommData\":{\"commCmd\":523}}"));
  const Fits read_reply = Reply("a1", 524);
  // Used twice: to wait until at least 300 replies are in, and then for an exact count, which also
  // catches a request that was answered twice.
  auto replies = [&](const std::vector<ReceivedMessage> &all) {
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), read_reply));
  };
  observer_.WaitFor([&](const std::vector<ReceivedMessage> &all) { return replies(all) >= 300; }, kLongMs);
  EXPECT_EQ(replies(observer_.Messages()), 300u) << "every request of the burst is answered once";
  // Shows that the agent still answers after the burst. The requestID sets this reply apart, as
  // the requests of the burst carried none.
  int alive = Request("a1", "{\"quilCommData\":{\"commCmd\":523,\"requestID\":99}}", 524);
  ASSERT_GE(alive, 0);
  EXPECT_EQ(Json(At(alive).payload).Number("requestID"), 99);
  EXPECT_TRUE(agents_[0]->Running()) << "the agent must still run";
  // What the agent sends stays small: the long sessionID came back cut.
  for (const ReceivedMessage &m : observer_.Messages()) {
    // The observer sees its own requests as well, since it is subscribed to everything under
    // /korrit/, and one of them is over 20000 bytes long. Only what comes from the agent is held
    // to the bound.
    if (m.topic != topic) {
      EXPECT_LT(m.payload.size(), 4096u) << m.topic;
    }
  }
}

TEST_F(SvAgentTest, CleanStopAnnouncesStatusZeroAndSendsNoWill) {
  for (int sig : {SIGINT, SIGTERM}) {
    // A devID for each signal, a2 and a15 on Linux, so that the searches of the second round
    // cannot find messages of the first.
    std::string dev = "a" + std::to_string(sig);
    ASSERT_GE(StartAnnounced(dev, "n" + std::to_string(sig)), 0);
    TestProcess &c = *agents_.back();
    size_t from = Size();
    ASSERT_TRUE(c.Signal(sig));
    EXPECT_EQ(c.WaitExit(kShortMs), 0) << "signal " << sig << "; stderr: " << c.Err();
    EXPECT_GE(WaitFor(Announcement(dev, 0), kShortMs, from), 0) << "signal " << sig;
    // An MQTT broker publishes the will when a connection ends without a DISCONNECT, so its
    // absence shows that the agent said goodbye before it exited.
    EXPECT_LT(WaitFor(On(dev, "willmessage"), 500, from), 0) << "signal " << sig;
    EXPECT_NE(c.Out().find("leaving: announced status 0"), std::string::npos) << c.Out();
  }
}

TEST_F(SvAgentTest, KillNineLeavesTheLastWill) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  size_t from = Size();
  ASSERT_TRUE(agents_[0]->Signal(SIGKILL));
  // The process helper reports death by a signal as 128 plus its number, as a shell does: 137
  // here. SIGKILL cannot be handled, so the agent gets no chance to announce status 0.
  EXPECT_EQ(agents_[0]->WaitExit(kShortMs), 128 + SIGKILL);
  int at = WaitFor(On("a1", "willmessage"), kLongMs, from);
  ASSERT_GE(at, 0);
  Json j(At(at).payload);
  ASSERT_NE(j.q, nullptr);
  // The will was left with the broker when the agent connected and says the same as a proper
  // farewell, status 0, but on a topic of its own.
  EXPECT_EQ(j.Number("status"), 0);
  EXPECT_LT(WaitFor(Announcement("a1", 0), 0, from), 0) << "a killed agent says nothing itself";
}

TEST_F(SvAgentTest, ReconnectsAndAnnouncesAgainAfterTheBrokerRestarts) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  // The observer is on the same broker and loses its connection too. Its count has to be read
  // before the kill, for WaitResubscribed to compare with.
  int connects = Connects();
  ASSERT_TRUE(broker_.Kill9());
  ASSERT_TRUE(broker_.Restart()) << broker_.error;
  // Read from the agent's output and not from the observer, which may come back later than the
  // agent and miss the second announcement.
  ASSERT_TRUE(agents_[0]->WaitOut("announced dev=a1", kLongMs, 2)) << agents_[0]->Out() << agents_[0]->Err();
  // Without this the request, or the reply to it, could be lost while the observer is still away.
  ASSERT_TRUE(WaitResubscribed(connects, kLongMs));
  EXPECT_GE(Request("a1", kCapabilityRequest, 2052), 0);
  // Under a client id of its own, not the lost connection's.
  EXPECT_GE(broker_.CountInLog("-a1-1 (p"), 1) << broker_.Log();
}

// A list of brokers: the agent starts on the first; the first killed (by
// PID, no goodbye), it goes on to the second and serves there; the second
// killed, it comes round to the first again.  Given once as a comma list and
// once as a repeated --broker.
TEST(SvAgentFallback, GoesOnToTheNextBrokerWhenOneIsLost) {
  for (bool comma_list : {true, false}) {
    SCOPED_TRACE(comma_list ? "comma list" : "repeated --broker");
    // Fresh brokers for each form of the argument. They are declared before the clients and the
    // agent, and so outlive them.
    svtest::TestBroker first, second;
    ASSERT_TRUE(first.Start()) << first.error;
    ASSERT_TRUE(second.Start()) << second.error;
    svtest::TestMqttClient on_first, on_second;
    ASSERT_TRUE(on_first.Connect(first.port) && on_first.Subscribe("/korrit/#"));
    ASSERT_TRUE(on_second.Connect(second.port) && on_second.Subscribe("/korrit/#"));
    const std::string a = "127.0.0.1:" + std::to_string(first.port);
    const std::string b = "127.0.0.1:" + std::to_string(second.port);
    std::vector<std::string> args = {SV_AGENT_BINARY, "--dev", "f1", "--name", "fall", "--heartbeat", "1"};
    if (comma_list) {
      args.insert(args.end(), {"--broker", a + "," + b});
    } else {
      args.insert(args.end(), {"--broker", a, "--broker", b});
    }
    TestProcess agent;
    ASSERT_TRUE(agent.Start(args)) << agent.error;
    ASSERT_TRUE(agent.WaitOut("connected to " + a, kLongMs)) << agent.Err();
    ASSERT_TRUE(on_first.WaitForCount(AgentTopic("f1", "agentinfoack"), 1, kLongMs));
    // Both observers were subscribed before the agent started, so a second connection made at the
    // same time would show here.
    EXPECT_EQ(on_second.CountOn(AgentTopic("f1", "agentinfoack")), 0u) << "one broker at a time";

    ASSERT_TRUE(first.Kill9());
    ASSERT_TRUE(agent.WaitOut("connected to " + b, kLongMs)) << agent.Out() << agent.Err();
    ASSERT_TRUE(on_second.WaitForCount(AgentTopic("f1", "agentinfoack"), 1, kLongMs));
    // It serves there: a capability request is answered, heartbeats go on.
    ASSERT_TRUE(on_second.Publish(AgentTopic("f1", "agentcallbackreq"), kCapabilityRequest));
    // Written out because this test has no fixture with its helpers; the topic is compared first
    // so that other messages are not parsed.
    ASSERT_TRUE(on_second.WaitFor(
        [](const std::vector<ReceivedMessage> &all) {
          for (const ReceivedMessage &m : all)
            if (m.topic == AgentTopic("f1", "agentactionreq") && Json(m.payload).Number("commCmd") == 2052)
              return true;
          return false;
        },
        kLongMs));
    ASSERT_TRUE(on_second.WaitForCount(AgentTopic("f1", "notify"), 2, kLongMs));

    // Round and round: back to the first once it is up and the second is gone.
    ASSERT_TRUE(first.Restart()) << first.error;
    // A new client instead of on_first, which already counted the announcement of the agent's
    // first stay. This one starts from zero, so a count of 1 can only be the return.
    svtest::TestMqttClient again;
    ASSERT_TRUE(again.Connect(first.port) && again.Subscribe("/korrit/#"));
    // Done last: the first broker is up and watched by now, so the agent has a place to go and its
    // announcement there cannot be missed.
    ASSERT_TRUE(second.Kill9());
    ASSERT_TRUE(agent.WaitOut("connected to " + a, kLongMs, 2)) << agent.Out() << agent.Err();
    ASSERT_TRUE(again.WaitForCount(AgentTopic("f1", "agentinfoack"), 1, kLongMs));
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.WaitExit(kLongMs), 0);
  }
}

TEST_F(SvAgentTest, WaitsForABrokerThatIsNotUpYet) {
  // The broker was started by SetUp. Killing it leaves a port that is known but closed, which the
  // agent can be pointed at.
  ASSERT_TRUE(broker_.Kill9());
  TestProcess &c = StartAgent({"--dev", "a1", "--name", "alpha"});
  // Makes sure that the agent has met the closed port before the broker comes up; otherwise it
  // might connect at the first try and the test would show nothing.
  ASSERT_TRUE(c.WaitErr("waiting for broker", kLongMs)) << c.Err();
  ASSERT_TRUE(broker_.Restart()) << broker_.error;
  ASSERT_TRUE(c.WaitOut("announced dev=a1", kLongMs)) << c.Err();
}

TEST_F(SvAgentTest, RunsSideBySideWithDefaultDevIds) {
  for (int i = 0; i < 3; ++i) StartAgent({"--name", "side" + std::to_string(i)});
  for (auto &c : agents_) ASSERT_TRUE(c->WaitOut("announced dev=", kShortMs)) << c->Err();
  std::vector<std::string> devs;
  observer_.WaitFor(
      [&](const std::vector<ReceivedMessage> &all) {
        // The predicate runs again on the whole list as messages arrive, so the result is built
        // afresh each time.
        devs.clear();
        for (const ReceivedMessage &m : all) {
          const std::string kind = "/agentinfoack";
          // The length is checked first because the subtraction would wrap around for a shorter
          // topic, and compare would throw for a position past the end.
          if (m.topic.size() > kind.size() && m.topic.compare(m.topic.size() - kind.size(), kind.size(), kind) == 0)
            devs.push_back(m.topic);
        }
        std::sort(devs.begin(), devs.end());
        // std::unique drops only neighbours that are equal, which is why the list is sorted first.
        // Two agents with the same devID would leave fewer than three topics.
        devs.erase(std::unique(devs.begin(), devs.end()), devs.end());
        return devs.size() >= 3;
      },
      kShortMs);
  EXPECT_EQ(devs.size(), 3u);
  // Agents sharing a client id would throw each other off within this window.
  svtest::WaitUntil(
      [&] {
        // Ends the wait early once an agent has lost its connection. Its result is not used, since
        // the loop after it checks each agent and names the one at fault.
        for (auto &c : agents_)
          if (c->Err().find("lost the connection") != std::string::npos) return true;
        return false;
      },
      300);
  for (auto &c : agents_) EXPECT_EQ(c->Err().find("lost the connection"), std::string::npos) << c->Err();
}

// On a broker that takes user "svc" only: with its password the agent
// announces itself, with a wrong one the broker refuses it and it keeps
// trying, unseen.
TEST(SvAgentLogin, AnnouncesItselfWithTheRightPasswordOnly) {
  const svtest::ScopedTempDir temp("sv-agent-login");
  ASSERT_TRUE(temp.ok());
  const std::string &dir = temp.dir;
  ASSERT_EQ(svtest::MakePasswordFile(dir + "/passwd", "svc", "right horse"), "");
  // This file ends in a newline and the other does not. The broker knows the password without one,
  // so the agent has to leave the line end out for the login to work.
  ASSERT_TRUE(svtest::WriteFile(dir + "/right", "right horse\n"));
  ASSERT_TRUE(svtest::WriteFile(dir + "/wrong", "wrong horse"));
  svtest::TestBroker broker;
  svtest::BrokerOptions options;
  options.allow_anonymous = false;
  options.extra_lines = {"password_file " + dir + "/passwd"};
  ASSERT_TRUE(broker.Start(options)) << broker.error;
  svtest::TestMqttClient observer;
  // The observer needs a login as well, because the broker takes no anonymous clients.
  ASSERT_TRUE(observer.SetLogin("svc", "right horse"));
  ASSERT_TRUE(observer.Connect(broker.port));
  ASSERT_TRUE(observer.Subscribe("/korrit/#"));

  const std::string address = "127.0.0.1:" + std::to_string(broker.port);
  auto agent = [&](const std::string &dev, const std::string &file, TestProcess *c) {
    return c->Start({SV_AGENT_BINARY, "--broker", address, "--dev", dev, "--name", dev,
                     "--user", "svc", "--password-file", dir + "/" + file});
  };
  // The log may already hold refusals, so the wait below looks for one more than these.
  int refusals = broker.CountInLog("not authorised");
  TestProcess wrong;
  // Started first and seen to be refused before the other agent starts. By the time the right one
  // has announced itself, the wrong one has had time for more tries.
  ASSERT_TRUE(agent("dev-wrong", "wrong", &wrong)) << wrong.error;
  ASSERT_TRUE(svtest::WaitUntil([&] { return broker.CountInLog("not authorised") > refusals; },
                                kLongMs))
      << broker.Log();
  TestProcess right;
  ASSERT_TRUE(agent("dev-right", "right", &right)) << right.error;
  EXPECT_TRUE(right.WaitOut("announced dev=dev-right", kLongMs)) << right.Err();
  EXPECT_TRUE(observer.WaitForCount(AgentTopic("dev-right", "agentinfoack"), 1, kLongMs));

  EXPECT_TRUE(wrong.Running()) << wrong.Err();
  EXPECT_EQ(wrong.Out().find("announced"), std::string::npos) << wrong.Out();
  EXPECT_EQ(observer.CountOn(AgentTopic("dev-wrong", "agentinfoack")), 0u);
  wrong.Signal(SIGTERM);
  right.Signal(SIGTERM);
  EXPECT_EQ(right.WaitExit(kLongMs), 0) << right.Err();
  // An agent that was refused throughout must still stop cleanly on SIGTERM.
  EXPECT_EQ(wrong.WaitExit(kLongMs), 0) << wrong.Err();
}

// TLS as sv-agent speaks it: the broker's certificate is checked against
// --cafile and for the address the agent dials.  A second, plain listener
// lets the observer watch.  Agents that fail the check keep trying, unseen.
TEST(SvAgentTls, AnnouncesItselfOnlyToABrokerItCanVerify) {
  const svtest::SharedCertificates &certs = svtest::Certificates();
  ASSERT_EQ(certs.error, "");
  const svtest::TestCertificates &good = certs.good;
  const svtest::TestCertificates &elsewhere = certs.wrong_host;
  struct Case {
    const char *what;
    // References into the shared certificates, which therefore have to outlive the table.
    const svtest::TestCertificates &broker_certs;
    const std::string &ca;  // the agent's --cafile
    bool asks;              // the broker asks for a client certificate
    bool gives;             // the agent gives one
    bool announces;
  } const cases[] = {
      {"the right CA", good, good.ca, false, false, true},
      {"a client certificate asked for and given", good, good.ca, true, true, true},
      {"a client certificate asked for, none given", good, good.ca, true, false, false},
      {"another CA", good, certs.other_ca, false, false, false},
      {"a certificate for another host", elsewhere, elsewhere.ca, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new broker for each case, so that its log holds nothing from the case before.
    svtest::TestBroker broker;
    // Set by StartTlsBroker to the port of the plain listener. The observer uses that one; the
    // agent dials broker.port, which speaks TLS.
    int plain = 0;
    ASSERT_TRUE(svtest::StartTlsBroker(&broker, c.broker_certs, c.asks, &plain)) << broker.error;
    svtest::TestMqttClient observer;
    ASSERT_TRUE(observer.Connect(plain));
    ASSERT_TRUE(observer.Subscribe("/korrit/#"));

    std::vector<std::string> args = {SV_AGENT_BINARY, "--broker",
                                     "127.0.0.1:" + std::to_string(broker.port), "--dev", "dev-tls",
                                     "--cafile", c.ca};
    // In the row where the broker asks and none is given, the same CA is accepted as in the first
    // row, so the missing client certificate is what must stop the agent.
    if (c.gives)
      args.insert(args.end(), {"--cert", good.client_cert, "--key", good.client_key});
    TestProcess agent;
    ASSERT_TRUE(agent.Start(args)) << agent.error;
    if (c.announces) {
      EXPECT_TRUE(observer.WaitForCount(AgentTopic("dev-tls", "agentinfoack"), 1, kLongMs))
          << agent.Err();
    } else {
      // Refused at least twice, so it kept trying; and never announced.
      ASSERT_TRUE(svtest::WaitUntil(
          [&] { return svtest::CountOf(broker.Log(), "New connection from 127.0.0.1") >= 3; }, kLongMs))
          << broker.Log();
      // A failed check must not end the agent: it stays up and tries again, but says nothing on
      // either side.
      EXPECT_TRUE(agent.Running()) << agent.Err();
      EXPECT_EQ(observer.CountOn(AgentTopic("dev-tls", "agentinfoack")), 0u);
      EXPECT_EQ(agent.Out().find("announced"), std::string::npos);
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.WaitExit(kLongMs), 0) << agent.Err();
  }
}

// --- without a broker ---

TEST(SvAgentCommandLine, BadArgumentsExitWithTwoAndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    // Names the case when it fails. It is not compared with what sv-agent prints.
    const char *why;
  } cases[] = {
      {{"--bogus"}, "unknown option"},
      {{"extra"}, "stray argument"},
      {{"--dev"}, "missing value"},
      {{"--dev", ""}, "empty devID"},
      {{"--dev", "a/b"}, "slash in devID"},
      {{"--dev", "a+b"}, "wildcard in devID"},
      {{"--dev", std::string(64, 'd')}, "devID of 64 characters"},
      {{"--name", std::string(32, 'n')}, "name of 32 characters"},
      {{"--name", "a\tb"}, "control character in name"},
      {{"--broker", ":1883"}, "empty host"},
      {{"--broker", "h:0"}, "port 0"},
      {{"--broker", "h:65536"}, "port too big"},
      {{"--broker", "h:12x"}, "port not a number"},
      {{"--broker", "h:1,"}, "empty entry at the end of a list"},
      {{"--broker", "h:1,,g:2"}, "empty entry inside a list"},
      {{"--broker", "h:1,g:0"}, "bad port in a later entry"},
      {{"--heartbeat", "-1"}, "negative heartbeat"},
      {{"--heartbeat", "0.01"}, "heartbeat too short"},
      {{"--heartbeat", "ten"}, "heartbeat not a number"},
      {{"--sensor-start", "126"}, "sensor above range"},
      {{"--threshold", "nan"}, "threshold not finite"},
      {{"--user", ""}, "empty user"},
      {{"--password-file", "pw"}, "password without a user"},
      {{"--cafile", "ca", "--cert", "c"}, "certificate without its key"},
      {{"--cert", "c", "--key", "k"}, "client certificate without TLS"},
      {{"--user", "u", "--password", "secret"}, "a password on the command line"},
      {{"--user", "u", "--password=secret"}, "a password on the command line, inline"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {SV_AGENT_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TestProcess child;
    ASSERT_TRUE(child.Start(args)) << child.error;
    // No broker address needs to be reachable here. Exit code 2 has to come from the check of the
    // arguments; an agent that accepted them would keep waiting for a broker and not exit in time.
    EXPECT_EQ(child.WaitExit(kShortMs), 2) << c.why;
    EXPECT_NE(child.Err().find("sv-agent: "), std::string::npos) << c.why;
  }
  TestProcess help;
  ASSERT_TRUE(help.Start({SV_AGENT_BINARY, "--help"})) << help.error;
  EXPECT_EQ(help.WaitExit(kShortMs), 0);
  // Help that was asked for goes to stdout with exit code 0, unlike the complaints above, which go
  // to stderr.
  EXPECT_NE(help.Out().find("usage: sv-agent"), std::string::npos);
}

TEST(SvAgentProtocol, CapabilityFitsTheLibraryBufferWithTheLongestNames) {
  svagent::AgentState state;
  state.dev = std::string(svagent::kMaxDevIdLength, 'd');
  // A quote takes two bytes in JSON, so this name doubles in size when written out.
  state.name = std::string(svagent::kMaxNameLength, '"');  // every character escaped
  state.cpus = 4096;
  svagent::SimSensorInit(&state.sensor, -39.99, -39.99, 1);
  // Readings with many digits, so that the numbers take up much room as well.
  svagent::MachineReadings machine{123456.78, 9999999.9, 9999999.9, 4294967295.0};
  std::string cap = svagent::CapabilityMessage(state, machine);
  EXPECT_LE(cap.size(), svagent::kMaxCapabilityBytes);
  Json j(cap);
  // The size alone is not enough: a message cut short would fit the bound but no longer parse.
  EXPECT_TRUE(cJSON_IsObject(j.Get("infoSpec")));
}

TEST(SvAgentProtocol, OnlyTheCapabilityReplyHoldsInfoSpec) {
  svagent::AgentState state;
  state.dev = "d";
  state.name = "n";
  svagent::SimSensorInit(&state.sensor, 20, 50, 1);
  // Handled in this order on one state, so the stop follows a start. Setting 70 from 20 also
  // passes the threshold of 50, so its outcome can hold an event besides the reply; the loop
  // therefore looks at all messages.
  const char *requests[] = {
      "{\"quilCommData\":{\"commCmd\":2053,\"interval\":1}}",
      "{\"quilCommData\":{\"commCmd\":2056}}",
      "{\"quilCommData\":{\"commCmd\":523}}",
      "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":70}}",
      "{\"quilCommData\":{\"commCmd\":9}}",
      "not json",
  };
  for (const char *r : requests) {
    svagent::RequestOutcome out = svagent::HandleRequest(&state, r, static_cast<int>(std::strlen(r)), 0);
    // With no messages the loop below would check nothing and the case would pass unseen.
    ASSERT_FALSE(out.messages.empty()) << r;
    for (const svagent::Outgoing &m : out.messages) {
      Json j(m.payload);
      EXPECT_EQ(j.Get("infoSpec"), nullptr) << r;
      EXPECT_EQ(j.Get("osInfo"), nullptr) << r;
      EXPECT_TRUE(cJSON_IsNumber(j.Get("commCmd"))) << r;
    }
  }
  svagent::RequestOutcome cap =
      svagent::HandleRequest(&state, kCapabilityRequest, static_cast<int>(std::strlen(kCapabilityRequest)), 0);
  // Fatal, because the lines after it read the first message.
  ASSERT_EQ(cap.messages.size(), 1u);
  EXPECT_EQ(cap.messages[0].kind, "agentactionreq");
  EXPECT_NE(Json(cap.messages[0].payload).Get("infoSpec"), nullptr);
}

TEST(SvAgentProtocol, SensorWanderNeverCrossesTheThresholdTwiceForOneSetPoint) {
  // The wander (0.3) is less than the hysteresis (1): whatever the set point,
  // ticks give at most one crossing.
  for (double set : {49.0, 49.7, 49.9, 50.0, 50.1, 50.3, 50.5, 48.9}) {
    svagent::SimSensor s;
    // Starts at 20, well below the threshold, for each set point, so that nothing carries over
    // from the one before.
    svagent::SimSensorInit(&s, 20, 50, 12345);
    // Setting the value may itself be the one crossing, so it is counted together with those of
    // the ticks. A set point of 50.0 wanders between 49.7 and 50.3, a span of 0.6 that is narrower
    // than the hysteresis of 1, so the ticks cannot cross back.
    int crossings = svagent::SimSensorSet(&s, set) != svagent::Crossing::kNone ? 1 : 0;
    for (int i = 0; i < 10000; ++i) crossings += svagent::SimSensorTick(&s) != svagent::Crossing::kNone;
    EXPECT_LE(crossings, 1) << set;
  }
}

}  // namespace
