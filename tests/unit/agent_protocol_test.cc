// Readers of the agents' messages, the devID of a topic, the two fixed
// messages and the subscription filters.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/src/agent_protocol.h"

namespace {

// Checks the readers and writers of the agent protocol by feeding them literal payloads, topics
// and command numbers and comparing return codes and output buffers. A payload goes through Parse
// into an owned Document, whose raw pointer is then handed to Read or straight to the functions
// under test. Output buffers are filled with a marker character before the calls, so a refused
// call can be told from one that wrote something. Most cases sit in tables whose reason text is
// printed on failure; the tests share only constants, and the publish test sets up and tears down
// the mosquitto library itself.
struct DocumentDeleter {
  // Frees the whole tree, so node pointers obtained from a Document die with it. unique_ptr skips
  // the deleter when it holds null, so a failed parse needs no special handling.
  void operator()(cJSON *document) const { cJSON_Delete(document); }
};
using Document = std::unique_ptr<cJSON, DocumentDeleter>;

// Parsed the way the dispatcher parses a payload; null when it does not parse.
Document Parse(const std::string &payload) { return Document(cJSON_Parse(payload.c_str())); }

// No payload may use 42 as its status, or a written value would pass for an untouched one.
constexpr int kPreset = 42;  // tells "left alone" from any value written

// Holds copies of what one GetAgentInfo call produced, so it stays valid after the buffers in Read
// and the Document are gone.
struct AgentInfo {
  int result;
  std::string type;
  std::string name;
  int status;
};

// Buffers start filled with '#' so that an unwritten one reads as "#...".
AgentInfo Read(const cJSON *document) {
  // GetAgentInfo is given no sizes, so both arrays must be declared with the protocol's own
  // constants.
  char type[AGENT_TYPE_SIZE];
  char name[SERVICE_NAME_SIZE];
  std::memset(type, '#', sizeof type);
  std::memset(name, '#', sizeof name);
  // Without these terminators, building a string from a buffer the call left alone would read past
  // its end.
  type[sizeof type - 1] = '\0';
  name[sizeof name - 1] = '\0';
  AgentInfo info{0, "", "", kPreset};
  info.result = GetAgentInfo(document, type, name, &info.status);
  // The copy stops at the first terminator: "Service" written over the fill reads as "Service",
  // and the '#' behind it is not seen.
  info.type = type;
  info.name = name;
  return info;
}

// What Read reports for an untouched buffer: one character less than the size, because the last
// byte is the terminator.
const std::string kUnwrittenType(AGENT_TYPE_SIZE - 1, '#');
const std::string kUnwrittenName(SERVICE_NAME_SIZE - 1, '#');

// The status is spliced in raw, so the caller chooses its JSON type: 1 makes a number, while "1"
// with its own quotes makes a text.
std::string Announcement(const std::string &status) {
  return "{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"svcA\",\"status\":" + status +
         "}}";
}

// The status only has to be present for the result to be 0; a boolean, null, object or array
// leaves the output as it was. A caller must therefore set the status before the call. Fractions
// are cut, not rounded down: -1.9 gives -1, not -2.
TEST(GetAgentInfo, StatusIsTheLeadingIntegerOfATextOrTheIntegerPartOfANumber) {
  const struct {
    const char *status;
    int expected;
    const char *reason;
  } cases[] = {
      {"1", 1, "number 1"},
      {"\"1\"", 1, "text 1"},
      {"1.9", 1, "integer part"},
      {"\"01\"", 1, "leading zero"},
      {"\" 1\"", 1, "leading blank skipped"},
      {"\"1x\"", 1, "digits up to the first other character"},
      {"\"+1\"", 1, "plus sign"},
      {"1e0", 1, "exponent form of 1"},
      {"0", 0, "number 0"},
      {"\"0\"", 0, "text 0"},
      {"\"yes\"", 0, "no digits"},
      {"\"\"", 0, "empty text"},
      {"-1", -1, "number -1"},
      {"\"-1\"", -1, "text -1"},
      {"-1.9", -1, "cut toward zero"},
      {"\"x1\"", 0, "digits must lead"},
      {"true", kPreset, "boolean: left alone"},
      {"false", kPreset, "boolean: left alone"},
      {"null", kPreset, "null: left alone"},
      {"{}", kPreset, "object: left alone"},
      {"[1]", kPreset, "array: left alone"},
  };
  for (const auto &c : cases) {
    Document document = Parse(Announcement(c.status));
    // Stops at a payload that does not parse; otherwise Read would get null and the row would fail
    // with the error of a missing document, hiding the typo.
    ASSERT_NE(document, nullptr) << c.reason;
    AgentInfo info = Read(document.get());
    EXPECT_EQ(info.result, 0) << c.reason << ": all three members are present";
    EXPECT_EQ(info.status, c.expected) << c.reason;
    // An odd status must not keep the two texts from being written.
    EXPECT_EQ(info.type, "Service") << c.reason;
    EXPECT_EQ(info.name, "svcA") << c.reason;
  }
}

TEST(GetAgentInfo, ReadsMembersByNameWithoutLetterCaseAndCutsTexts) {
  const std::string name40(40, 'n');
  const struct {
    // A std::string because some rows are joined at run time; a pointer into such a temporary
    // would dangle once the table is built.
    std::string payload;
    std::string type;
    std::string name;
    int status;
    const char *reason;
  } cases[] = {
      {"{\"QUILCOMMDATA\":{\"Type\":\"Service\",\"HOSTNAME\":\"svcA\",\"Status\":1}}", "Service",
       "svcA", 1, "names in any letter case"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"first\",\"hostname\":\"second\","
       "\"status\":1,\"status\":0}}",
       "Service", "first", 1, "the first of a repeated name counts"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"a\",\"status\":1},"
       "\"quilCommData\":{\"type\":\"Other\",\"hostname\":\"b\",\"status\":0}}",
       "Service", "a", 1, "the first quilCommData counts"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"" + name40 + "\",\"status\":1}}",
       "Service", std::string(31, 'n'), 1, "hostname cut to 31 characters"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"" + std::string(31, 'n') +
           "\",\"status\":1}}",
       "Service", std::string(31, 'n'), 1, "31 characters kept whole"},
      {"{\"quilCommData\":{\"type\":\"ServiceServiceService\",\"hostname\":\"a\",\"status\":1}}",
       "ServiceServiceS", "a", 1, "type cut to 15 characters"},
      {"{\"quilCommData\":{\"type\":\"Service \",\"hostname\":\"a\",\"status\":1}}", "Service ", "a",
       1, "the type is copied as written, blanks included"},
      {"{\"quilCommData\":{\"type\":\"\",\"hostname\":\"\",\"status\":1}}", "", "", 1,
       "empty texts are texts"},
      {"  {\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"a\",\"status\":1}} trailing",
       "Service", "a", 1, "text after the JSON value is ignored"},
      {"{\"quilCommData\":{\"extra\":[1,2],\"status\":1,\"hostname\":\"a\",\"type\":\"Service\"}}",
       "Service", "a", 1, "member order and other members do not matter"},
  };
  for (const auto &c : cases) {
    Document document = Parse(c.payload);
    ASSERT_NE(document, nullptr) << c.reason;
    AgentInfo info = Read(document.get());
    // Cutting is not an error: a 40-character hostname still returns 0 and comes back as its first
    // 31 characters.
    EXPECT_EQ(info.result, 0) << c.reason;
    EXPECT_EQ(info.type, c.type) << c.reason;
    EXPECT_EQ(info.name, c.name) << c.reason;
    EXPECT_EQ(info.status, c.status) << c.reason;
  }
}

// The outputs are all or nothing. In the "no status" row type and hostname are both good, yet
// neither may be written, so the members have to be checked before the first copy.
TEST(GetAgentInfo, MissingOrMistypedMembersAreAFormatErrorAndWriteNothing) {
  const struct {
    const char *payload;
    const char *reason;
  } cases[] = {
      {"{\"quilCommData\":{\"hostname\":\"a\",\"status\":1}}", "no type"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"status\":1}}", "no hostname"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"a\"}}", "no status"},
      {"{\"type\":\"Service\",\"hostname\":\"a\",\"status\":1}", "members outside quilCommData"},
      {"{\"quilCommData\":{\"data\":{\"type\":\"Service\",\"hostname\":\"a\",\"status\":1}}}",
       "members one level too deep"},
      {"{\"quilCommData\":1}", "quilCommData a number"},
      {"{\"quilCommData\":\"type hostname status\"}", "quilCommData a text"},
      {"{\"quilCommData\":[{\"type\":\"Service\",\"hostname\":\"a\",\"status\":1}]}",
       "quilCommData an array"},
      {"{\"quilCommData\":null}", "quilCommData null"},
      {"[{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"a\",\"status\":1}}]",
       "the document an array"},
      {"{\"quilCommData\":{\"type\":7,\"hostname\":\"a\",\"status\":1}}", "type a number"},
      {"{\"quilCommData\":{\"type\":null,\"hostname\":\"a\",\"status\":1}}", "type null"},
      {"{\"quilCommData\":{\"type\":{},\"hostname\":\"a\",\"status\":1}}", "type an object"},
      {"{\"quilCommData\":{\"type\":true,\"hostname\":\"a\",\"status\":1}}", "type a boolean"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"hostname\":12,\"status\":1}}",
       "hostname a number"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"hostname\":null,\"status\":1}}",
       "hostname null"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"hostname\":{\"n\":\"a\"},\"status\":1}}",
       "hostname an object"},
      {"{\"quilCommData\":{\"type\":\"Service\",\"hostname\":[\"a\"],\"status\":1}}",
       "hostname an array"},
  };
  for (const auto &c : cases) {
    Document document = Parse(c.payload);
    ASSERT_NE(document, nullptr) << c.reason;
    AgentInfo info = Read(document.get());
    EXPECT_EQ(info.result, -1) << c.reason;
    // Comparing with the full run of '#' also catches a partial copy or a buffer that was merely
    // emptied.
    EXPECT_EQ(info.type, kUnwrittenType) << c.reason;
    EXPECT_EQ(info.name, kUnwrittenName) << c.reason;
    EXPECT_EQ(info.status, kPreset) << c.reason;
  }
  // Parse yields null for text that is not JSON, so null is an ordinary input here and ends in the
  // same -1 as a missing member.
  AgentInfo none = Read(nullptr);
  EXPECT_EQ(none.result, -1) << "no document";
  EXPECT_EQ(none.status, kPreset);
  EXPECT_EQ(none.name, kUnwrittenName);
}

// Found is 0 and not found is -1, so the result must be compared with 0; used as a condition it
// would read the wrong way round.
TEST(HasMembers, FindAMemberOfAnyValueInsideQuilCommDataOnly) {
  const struct {
    const char *payload;  // null: no document
    int osInfo, infoSpec, commCmd;
    const char *reason;
  } cases[] = {
      {"{\"quilCommData\":{\"osInfo\":{\"os\":\"x\"}}}", 0, -1, -1, "osInfo object"},
      {"{\"quilCommData\":{\"infoSpec\":null}}", -1, 0, -1, "null counts as present"},
      {"{\"quilCommData\":{\"commCmd\":0}}", -1, -1, 0, "zero counts as present"},
      {"{\"quilCommData\":{\"osInfo\":false,\"infoSpec\":\"\",\"commCmd\":[]}}", 0, 0, 0,
       "false, empty text, empty array"},
      {"{\"QuilCommData\":{\"OSINFO\":1,\"InfoSpec\":1,\"COMMCMD\":1}}", 0, 0, 0,
       "names in any letter case"},
      {"{\"quilCommData\":{}}", -1, -1, -1, "empty quilCommData"},
      {"{\"osInfo\":1,\"infoSpec\":1,\"commCmd\":1}", -1, -1, -1, "members at the top level"},
      {"{\"quilCommData\":{\"x\":{\"osInfo\":1,\"infoSpec\":1,\"commCmd\":1}}}", -1, -1, -1,
       "members one level too deep"},
      {"{\"quilCommData\":12}", -1, -1, -1, "quilCommData a number"},
      {"{\"quilCommData\":\"osInfo infoSpec commCmd\"}", -1, -1, -1, "quilCommData a text"},
      {"{\"quilCommData\":[{\"osInfo\":1,\"infoSpec\":1,\"commCmd\":1}]}", -1, -1, -1,
       "quilCommData an array"},
      {"[{\"quilCommData\":{\"osInfo\":1}}]", -1, -1, -1, "the document an array"},
      {"{\"quilCommData\":{\"infoSpec\":{}}} and more", -1, 0, -1, "trailing text ignored"},
      {nullptr, -1, -1, -1, "no document"},
  };
  for (const auto &c : cases) {
    // A null payload must not reach Parse, whose std::string parameter cannot be built from a null
    // pointer.
    Document document = c.payload != nullptr ? Parse(c.payload) : Document();
    if (c.payload != nullptr) {
      ASSERT_NE(document, nullptr) << c.reason;
    }
    // All three lookups run on each payload, so finding one member must not make another count:
    // {"commCmd":0} gives -1, -1, 0.
    EXPECT_EQ(HasOsInfo(document.get()), c.osInfo) << c.reason;
    EXPECT_EQ(HasInfoSpec(document.get()), c.infoSpec) << c.reason;
    EXPECT_EQ(HasCommCmd(document.get()), c.commCmd) << c.reason;
  }
}

// Here 1 means success and 0 failure, unlike the 0 and -1 of the JSON readers. The devID is the
// text between the first "admin/" and the next "/": "/korrit/admin/dev1/agentinfoack" gives
// "dev1".
TEST(GetDevIDFromTopic, ReadsTheLevelAfterAdmin) {
  const std::string id63(63, 'd');
  const std::string id64(64, 'd');
  const struct {
    const char *topic;
    // The size told to the function, which may be less than the real array. With 5, "abcd" and its
    // terminator fit and "abcde" does not, while a write past 5 would still land inside the array.
    size_t size;
    int result;
    const char *devID;  // null: the buffer is left as it was
    const char *reason;
  } cases[] = {
      {"/korrit/admin/dev1/agentinfoack", DEVID_SIZE, 1, "dev1", "normal topic"},
      {nullptr, DEVID_SIZE, 0, nullptr, "no topic"},
      {"", DEVID_SIZE, 0, nullptr, "empty topic"},
      {"/korrit/admin//notify", DEVID_SIZE, 0, nullptr, "empty devID level"},
      {"/korrit/admin/dev1", DEVID_SIZE, 0, nullptr, "no \"/\" after the devID"},
      {"/korrit/adm/dev1/notify", DEVID_SIZE, 0, nullptr, "no \"admin/\""},
      {"/korrit/admin/dev1/admin/dev2/notify", DEVID_SIZE, 1, "dev1", "the first \"admin/\""},
      {"/korrit/admin/a b.c-d/notify", DEVID_SIZE, 1, "a b.c-d", "any bytes but \"/\""},
      {"/korrit/admin/abcd/x", 5, 1, "abcd", "size - 1 characters fit"},
      {"/korrit/admin/abcde/x", 5, 0, nullptr, "one more does not"},
  };
  for (const auto &c : cases) {
    char devID[DEVID_SIZE];
    std::memset(devID, 'Z', sizeof devID);
    devID[sizeof devID - 1] = '\0';
    // Taken before the call, as the expected text for rows that must leave the buffer alone.
    const std::string before = devID;
    EXPECT_EQ(GetDevIDFromTopic(c.topic, devID, c.size), c.result) << c.reason;
    EXPECT_EQ(std::string(devID), c.devID != nullptr ? c.devID : before) << c.reason;
  }

  char devID[DEVID_SIZE];
  // No terminator is placed this time, so the 63-character read below also depends on the function
  // writing its own in the last byte.
  std::memset(devID, 'Z', sizeof devID);
  const std::string topic63 = "/korrit/admin/" + id63 + "/notify";
  EXPECT_EQ(GetDevIDFromTopic(topic63.c_str(), devID, sizeof devID), 1);
  EXPECT_EQ(std::string(devID), id63) << "63 characters are read whole";
  const std::string topic64 = "/korrit/admin/" + id64 + "/notify";
  // Filled again because the previous call wrote a devID.
  std::memset(devID, 'Z', sizeof devID);
  EXPECT_EQ(GetDevIDFromTopic(topic64.c_str(), devID, sizeof devID), 0);
  // Compared by length over the whole array, since an untouched buffer has no terminator to stop
  // at.
  EXPECT_EQ(std::string(devID, sizeof devID), std::string(sizeof devID, 'Z'))
      << "64 characters give no devID and leave the buffer";
  // A good topic does not help when there is no buffer to write to.
  EXPECT_EQ(GetDevIDFromTopic("/korrit/admin/dev1/notify", nullptr, DEVID_SIZE), 0);
}

// The blank after "catalogID": belongs to the message, as does the one after "msg": below; the
// texts are compared byte for byte, so tidying them breaks the test.
const std::string kCapabilityRequest =
    "{\"quilCommData\":{\"requestID\":1001,\"catalogID\": 4,\"commCmd\":2051,"
    "\"handlerName\":\"general\"}}";
const std::string kReconnectResponse =
    "{\"quilCommData\":{\"commCmd\":125,\"handlerName\":\"general\",\"response\":"
    "{\"statuscode\":4,\"msg\": \"Reconnect\"}}}";

TEST(GetRequestCmd, CopiesTheFixedMessagesByteForByte) {
  // Guards the expected texts themselves: a slip while editing a literal shows here before it is
  // blamed on GetRequestCmd.
  ASSERT_EQ(kCapabilityRequest.size(), 89u);
  ASSERT_EQ(kReconnectResponse.size(), 103u);
  const struct {
    int commCmd;
    const std::string &text;
  } cases[] = {{COMMCMD_CAPABILITY_REQUEST, kCapabilityRequest},
               {COMMCMD_RECONNECT_RESPONSE, kReconnectResponse}};
  for (const auto &c : cases) {
    char buffer[REQUEST_SIZE];
    std::memset(buffer, 'Q', sizeof buffer);
    EXPECT_EQ(GetRequestCmd(c.commCmd, buffer, sizeof buffer), 0) << c.commCmd;
    // Takes one byte more than the text so that the terminator is compared too: 90 bytes for the
    // 89-character request.
    EXPECT_EQ(std::string(buffer, c.text.size() + 1), c.text + '\0') << c.commCmd;

    // The text with its terminator just fits; a byte less is refused.
    std::string exact(c.text.size() + 1, 'Q');
    EXPECT_EQ(GetRequestCmd(c.commCmd, &exact[0], exact.size()), 0) << c.commCmd;
    EXPECT_EQ(exact, c.text + '\0');
    // Exactly as long as the text, so only the terminator lacks room; the call must refuse rather
    // than cut the message.
    std::string small(c.text.size(), 'Q');
    EXPECT_EQ(GetRequestCmd(c.commCmd, &small[0], small.size()), -1) << c.commCmd;
    EXPECT_EQ(small, std::string(c.text.size(), 'Q')) << "left alone";
    EXPECT_EQ(GetRequestCmd(c.commCmd, nullptr, sizeof buffer), -1);
  }
  // Both messages are valid JSON with the commCmd they stand for.
  for (const auto &c : cases) {
    Document document = Parse(c.text);
    ASSERT_NE(document, nullptr);
    // This looks for the member, not its number; the numbers are held by the byte comparison
    // above.
    EXPECT_EQ(HasCommCmd(document.get()), 0);
  }
}

// Takes the neighbours of 125 and 2051, plus 2051 + 65536 = 67587, whose low 16 bits are again
// 2051: a command narrowed to 16 bits would wrongly match.
TEST(GetRequestCmd, UnknownCommCmdLeavesTheBufferAlone) {
  for (int commCmd : {0, -1, 124, 126, 2050, 2052, 2051 + 65536}) {
    char buffer[REQUEST_SIZE];
    std::memset(buffer, 'Q', sizeof buffer);
    EXPECT_EQ(GetRequestCmd(commCmd, buffer, sizeof buffer), -1) << commCmd;
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'Q')) << commCmd;
  }
}

TEST(AgentTopics, FiltersAreSubscribedInOrder) {
  // Compared index by index, so reordering the filters fails too. In MQTT "+" stands for exactly
  // one level: "/korrit/admin/+/notify" matches the topic of dev1 but not one with a further level
  // in between.
  const char *expected[] = {
      "/korrit/admin/+/agentinfoack", "/korrit/admin/+/agentactionreq",
      "/korrit/admin/+/deviceinfo",   "/korrit/admin/+/eventnotify",
      "/korrit/admin/+/notify",
      "/korrit/admin/+/willmessage",  // the kind the dispatcher also handles
  };
  // Must stop the test on a mismatch, because the loop runs to kAgentTopicFilterCount and would
  // index past the end of the expected list.
  ASSERT_EQ(kAgentTopicFilterCount, sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < kAgentTopicFilterCount; i++)
    EXPECT_STREQ(kAgentTopicFilters[i], expected[i]) << "filter " << i;
}

TEST(SendRequestToKestrow, FailedPublishIsReportedAndItsCodeReturned) {
  // The library must be initialised before a client is created.
  mosquitto_lib_init();
  // The client is never connected, so the publish fails at once with a known code and the test
  // needs no broker.
  mosquitto *client = mosquitto_new("agent-protocol-test", true, nullptr);
  ASSERT_NE(client, nullptr);
  // Starts after the setup so that only the output of the send is captured.
  testing::internal::CaptureStdout();
  int rc = SendRequestToKestrow(client, "dev1", kCapabilityRequest.c_str());
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, MOSQ_ERR_NO_CONN) << "never connected";
  // The whole output is compared, so an extra line or a different code fails as well as a missing
  // report.
  EXPECT_EQ(out, "[core/src/ostmqtthal][SendRequestToKestrow] mosquitto_publish error code=" +
                     std::to_string(rc) + "\n");
  // The client goes before the library it belongs to is cleaned up.
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
}

}  // namespace

namespace {

// A sequence split by the cut is dropped whole only if it is valid, and that takes bytes beyond
// the cut to decide: 30 letters with C3 A9 keep 30 bytes, while the same 30 with C3 28 keep 31,
// although the first 31 bytes are equal.
TEST(CutServiceName, CutsAt31BytesAndNeverSplitsAValidUtf8Sequence) {
  // The three lengths of padding place a sequence's first byte 31st, 30th or 29th, so one, two or
  // three of its bytes fall before the cut.
  const std::string a30(30, 'a');
  const std::string a29(29, 'a');
  const std::string a28(28, 'a');
  const struct {
    std::string name;
    std::string kept;
    const char *reason;
  } rows[] = {
      {"short", "short", "under the bound: whole"},
      {std::string(31, 'n'), std::string(31, 'n'), "31 bytes: whole"},
      {std::string(40, 'n'), std::string(31, 'n'), "ASCII: the first 31"},
      {a30 + "\xc3\xa9", a30, "a 2-byte sequence at bytes 30-31 goes whole"},
      {a29 + "\xc3\xa9" + "z", a29 + "\xc3\xa9", "one that ends at byte 31 stays"},
      {a29 + "\xe2\x82\xac", a29, "a 3-byte sequence cut after two"},
      {a30 + "\xe2\x82\xac", a30, "a 3-byte sequence cut after one"},
      {a28 + "\xf0\x9f\x98\x80", a28, "a 4-byte sequence cut after three"},
      {a30 + "\xc3\x28", a30 + "\xc3", "not a valid sequence: bytes kept as they are"},
      {a30 + "\xe0\x80\x80", a30 + "\xe0", "an overlong form is not valid"},
      {a29 + "\xed\xa0\x80", a29 + "\xed\xa0", "nor a surrogate"},
      {a30 + "\x80\x80", a30 + "\x80", "a lone continuation byte is kept"},
      {a30 + "\xf5\x80\x80\x80", a30 + "\xf5", "nor a lead past U+10FFFF"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.reason);
    // The 4 spare bytes keep a slightly overlong write inside the array, where it shows as a wrong
    // text.
    char out[SERVICE_NAME_SIZE + 4];
    std::memset(out, 'X', sizeof out);
    // The return value is the length kept, without the terminator: 30 when a 2-byte sequence is
    // dropped after 30 letters.
    EXPECT_EQ(CutServiceName(row.name.c_str(), out), row.kept.size());
    // The fill leaves no terminator, so this read relies on the one CutServiceName writes.
    EXPECT_EQ(std::string(out), row.kept);
  }
}

}  // namespace
