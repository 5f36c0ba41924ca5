// Hostile input from the broker: every byte of a message is untrusted.  Each
// case must give its diagnostic line (or none), change only what it names,
// and leave a ready witness service working.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hardening_support.h"
#include "support/test_stdout.h"

#if defined(SVCTL_PATH)
#include <httplib.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include "support/test_process.h"
#include "support/test_workdir.h"
#endif

namespace svtest {
namespace {

// These texts are compared byte for byte with what the library prints, so each full line carries
// its newline, while kWhere is just the prefix the other lines are built on.
const std::string kWhere = "[core/src/ostmqtthal][MqttHal_Message_Process] ";
const std::string kParseError = "json parse err!\n";
const std::string kInvalidDevID = kWhere + "Invalid devID\n";
const std::string kFormatError = kWhere + "Connect Format Error\n";
const std::string kRequestSent = "Send Get Capability Request\n";
// The type must be given as it appears in the printed line: already cut to length and already
// escaped.
std::string NotService(const std::string& type) { return kWhere + type + " is NOT Service\n"; }

const std::string kWitnessDev = "witness-dev";
const std::string kWitness = "witness";
const std::string kWitnessCapability = Capability("witness");

// The lines of `text`, less those of the heartbeat barrier.
std::vector<std::string> LinesBesidesBarrier(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last piece without a newline is kept as it is, so "a\nb" gives "a\n" and "b". Output that
    // stops in the middle of a line therefore differs from the expected line instead of passing
    // for it.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    if (line != "Re-Connect\n" && line != "Heart Beat Re-Connect\n") lines.push_back(line);
    at = end;
  }
  return lines;
}

// The witness still delivers its device information, and its capability is
// the one it sent.
void ExpectWitnessAlive(Harness* rig, int n) {
  // The number makes each call's data distinct. The wait below looks through the whole event
  // history, so a repeated text would be found in an earlier round and prove nothing about this
  // one.
  std::string data = "{\"quilCommData\":{\"witness\":" + std::to_string(n) + "}}";
  ASSERT_TRUE(rig->agent.Publish(AgentTopic(kWitnessDev, "deviceinfo"), data));
  EXPECT_TRUE(rig->rec.WaitFor(
      [&](const std::vector<HostEvent>& all) {
        for (const HostEvent& e : all) {
          if (e.event == SV_EVT_AUTOREPORT && e.name == kWitness && e.data == data) return true;
        }
        return false;
      },
      kLongMs))
      << "the witness fell silent";
  std::vector<char> capability(4096);
  ASSERT_EQ(SV_GetCapability(kWitness.c_str(), capability.data(),
                             static_cast<unsigned>(capability.size())),
            0);
  // The buffer is compared as C text up to its NUL, so the unused rest of the 4096 bytes plays no
  // part.
  EXPECT_EQ(capability.data(), kWitnessCapability);
}

// The hostile messages travel over a client of their own, while the witness speaks through
// rig.agent. Tests hand the hostile client to Sync as well, so that the barrier follows the
// messages it has to wait for.
struct HostileRig {
  Harness rig;
  TestMqttClient hostile;  // sends the hostile messages
  StdoutCapture out;
};

// extraIni: more keys of section "MQTT_Broker".
void StartHostileRig(HostileRig* h, const std::string& extraIni = "") {
  // A failed assertion here leaves just this helper, so each caller has to check HasFatalFailure
  // before it goes on.
  ASSERT_TRUE(h->out.ok);
  ASSERT_TRUE(StartBrokerAndClients(&h->rig, HardeningOptions()));
  if (!extraIni.empty()) {
    // The extra keys are appended to the broker section and must be in the file before
    // StartLibrary runs.
    ASSERT_TRUE(h->rig.work->WriteIni(BrokerIni(h->rig.broker.port) + extraIni));
  }
  ASSERT_TRUE(h->hostile.Connect(h->rig.broker.port));
  ASSERT_TRUE(StartLibrary(&h->rig));
  // The witness is made ready before any hostile message, so the list and the event counts start
  // from a known state: one service, with a known capability.
  ASSERT_TRUE(MakeReady(&h->rig, kWitnessDev, kWitness, kWitnessCapability));
}

// One message together with everything it may change. The kRequestSent entries in lines also set
// how many requests dev must receive. With listed unset, just the witness may remain in the list;
// an empty text there is different, as it is a real name that must be listed. An empty dev turns
// the request count off.
struct Case {
  const char* why;
  std::string topic;
  std::string payload;
  std::vector<std::string> lines;     // the diagnostic lines it gives, in order
  std::optional<std::string> listed;  // the service it leaves registered
  std::string dev;                    // its devID: requests to it are counted
  std::string preannounce;            // a name registered under dev first
  bool dropped = false;               // it ends the service of preannounce
};

// The brackets balance, so depth 10,000 gives 20,000 bytes of well-formed JSON, and the depth
// alone can be the reason for a parse error.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string NestedObject(size_t depth) {
  std::string text = "{\"quilCommData\":";
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  // One brace closes each nested object and one more closes the document. Depth 2 gives
  // {"quilCommData":{"a":{"a":1}}}, with three closing braces.
  text += std::string(depth + 1, '}');
  return text;
}
// The arguments are pasted in as raw JSON, so a member can be of any kind: a text has to bring its
// own quotes, while 7, null or {} go in bare.
std::string Announce(const std::string& type, const std::string& hostname, const std::string& status) {
  return "{\"quilCommData\":{\"type\":" + type + ",\"hostname\":" + hostname + ",\"status\":" + status +
         "}}";
}

// An announcement case on an ordinary devID.
Case Ann(const char* why, const std::string& dev, const std::string& payload,
         std::vector<std::string> lines, std::optional<std::string> listed) {
  Case c;
  c.why = why;
  c.dev = dev;
  c.topic = AgentTopic(dev, "agentinfoack");
  c.payload = payload;
  c.lines = std::move(lines);
  c.listed = std::move(listed);
  return c;
}
// A message of another kind that must do nothing but give its line.
Case Msg(const char* why, const std::string& topic, const std::string& payload,
         std::vector<std::string> lines, const std::string& dev = std::string()) {
  Case c;
  c.why = why;
  c.topic = topic;
  c.payload = payload;
  c.lines = std::move(lines);
  c.dev = dev;
  return c;
}
// A status given to a service registered just before.
Case Status(const char* why, const std::string& dev, const std::string& status, bool stays) {
  // The name is derived from the devID, so the service registered first and the announcement under
  // test agree on it: devID st-6 gives the name st-st-6.
  std::string name = "st-" + dev;
  Case c = Ann(why, dev, Announcement(name, status), {}, std::nullopt);
  c.preannounce = name;
  if (stays) {
    // A status that counts as 1 is handled as a fresh announcement: the capability is requested
    // again and the service stays listed under the same name.
    c.lines = {kRequestSent};
    c.listed = name;
  } else {
    // Ending a service prints no line, so lines stays empty and the evidence is the disconnect
    // event and the name's absence from the list.
    c.dropped = true;
  }
  return c;
}

// Mind the two layers of escaping when adding a row. In a payload, "\n" in the C++ source is a raw
// newline byte, while "\\n" is a JSON escape that the library's parser decodes. In an expected
// line, "\\n" is the backslash and letter the library prints, and in the expected listed name "\n"
// is the decoded byte.
std::vector<Case> Cases() {
  // Lengths 63 and 64 sit on the two sides of the devID limit: the first is accepted, the second
  // gives the invalid devID line. The one of 1,000 lies far beyond it.
  const std::string dev63(63, 'd');
  const std::string dev64(64, 'd');
  const std::string dev1000(1000, 'd');
  // The length has to be given, because a string built from the literal alone would end at the NUL
  // and be empty.
  const std::string nul("\0", 1);
  const std::string S = "\"Service\"";
  // 31 bytes: the whole of a cut name.
  const std::string kForgedTls = "\n[a][b] TLS handshake failed: X";
  // Fifteen two-byte characters make 30 bytes and ten x make 40. The cut to 31 bytes keeps all
  // fifteen characters and one x, so it falls between characters, and the printed line must show
  // the high bytes unescaped.
  std::string kUtf8Name;  // 40 bytes
  for (int i = 0; i < 15; ++i) kUtf8Name += "\xc3\xa9";
  kUtf8Name += std::string(10, 'x');
  std::string quotes31;
  // Each round adds a backslash and a quote, so 62 bytes of JSON decode to 31 quotes. That is the
  // longest name kept uncut, which is why its row expects no line about cutting.
  for (int i = 0; i < 31; ++i) quotes31 += "\\\"";
  // The names of 40 bytes are built so that the cut falls where the row needs it. In forge-3 the
  // newline, the 27 characters of the address text and the carriage return and newline make 30
  // bytes, so one z is kept and the other nine are lost. The status rows show that the leading
  // whole number decides: 1.9 and "1x" count as 1, while 0.5, 10 and "x1" end the service.
  std::vector<Case> cases = {
      // Not JSON at all, on every kind.
      Ann("plain text", "nj-1", "not json", {kParseError}, std::nullopt),
      Ann("invalid UTF-8 bytes", "nj-2", "\xff\xfe\xfd", {kParseError}, std::nullopt),
      Ann("a cut-off object", "nj-3", "{\"quilCommData\":{\"type\":\"Service\"", {kParseError},
          std::nullopt),
      Msg("capability that is not JSON", AgentTopic(kWitnessDev, "agentactionreq"),
          "{\"quilCommData\":{\"infoSpec\":", {kParseError}),
      Msg("device information that is not JSON", AgentTopic(kWitnessDev, "deviceinfo"), "}{",
          {kParseError}),
      Msg("event that is not JSON", AgentTopic(kWitnessDev, "eventnotify"), "nope", {kParseError}),
      Msg("heartbeat that is not JSON draws no reconnect response", AgentTopic("nj-hb", "notify"),
          "beat", {kParseError}, "nj-hb"),
      Msg("will that is not JSON from nobody", AgentTopic("nj-will", "willmessage"), "gone", {}),
      // Nesting far past the parser's limit.
      Ann("arrays nested 10,000 deep", "deep-1", Nested(10000), {kParseError}, std::nullopt),
      Ann("objects nested 10,000 deep", "deep-2", NestedObject(10000), {kParseError}, std::nullopt),
      Msg("device information nested 10,000 deep", AgentTopic(kWitnessDev, "deviceinfo"),
          NestedObject(10000), {kParseError}),
      // NUL bytes: the text ends at the first one.
      Ann("bytes after a NUL are not read", "nul-1", Announcement("nul-host") + nul + "\x01garbage",
          {kRequestSent}, "nul-host"),
      Ann("a NUL first leaves an empty text", "nul-2", nul + Announcement("nul-hidden"), {kParseError},
          std::nullopt),
      Ann("an escaped NUL ends the name", "nul-3", Announce(S, "\"nul-ab\\u0000cd\"", "1"),
          {kRequestSent}, "nul-ab"),
      // Names in invalid UTF-8 are kept and listed byte for byte.
      Ann("name in invalid UTF-8", "utf-1", Announcement("utf8-\xff\xfe"), {kRequestSent},
          "utf8-\xff\xfe"),
      Ann("name with a cut UTF-8 sequence", "utf-2", Announcement("utf8-\xc3"), {kRequestSent},
          "utf8-\xc3"),
      // Topics the subscriptions do not deliver: nothing at all happens.
      Msg("an extra level", "/korrit/admin/lvl-1/agentinfoack/extra", Announcement("lvl-1"), {}),
      Msg("a trailing slash", "/korrit/admin/lvl-2/agentinfoack/", Announcement("lvl-2"), {}),
      Msg("a slash inside the devID", "/korrit/admin/lvl/3/agentinfoack", Announcement("lvl-3"), {}),
      Msg("no leading slash", "korrit/admin/lvl-4/agentinfoack", Announcement("lvl-4"), {}),
      Msg("a doubled leading slash", "//korrit/admin/lvl-5/agentinfoack", Announcement("lvl-5"), {}),
      Msg("an empty middle level", "/korrit//admin/lvl-6/agentinfoack", Announcement("lvl-6"), {}),
      // devIDs of every length that matters.
      Msg("an empty devID", "/korrit/admin//agentinfoack", Announcement("dev-0"), {kInvalidDevID}, ""),
      Ann("a devID of 63 characters", dev63, Announcement("dev-63"), {kRequestSent}, "dev-63"),
      Ann("a devID of 64 characters", dev64, Announcement("dev-64"), {kInvalidDevID}, std::nullopt),
      Ann("a devID of 1,000 characters", dev1000, Announcement("dev-1000"), {kInvalidDevID},
          std::nullopt),
      Msg("data from a 64-character devID", AgentTopic(dev64, "deviceinfo"), "{}", {kInvalidDevID}),
      Msg("a heartbeat from a 1,000-character devID", AgentTopic(dev1000, "notify"), "{}",
          {kInvalidDevID}, dev1000),
      Ann("the devID admin", "admin", Announcement("dev-admin"), {kRequestSent}, "dev-admin"),
      Ann("a devID with blanks", "dev with blanks", Announcement("dev-blanks"), {kRequestSent},
          "dev-blanks"),
      Ann("a devID of conversion specifiers", "%s%n%x%%", Announcement("dev-percent"),
          {kRequestSent}, "dev-percent"),
      Ann("a devID in UTF-8", "d\xc3\xa9v-\xe2\x82\xac", Announcement("dev-utf8"), {kRequestSent},
          "dev-utf8"),
      // Names that need escaping in the list.
      Ann("a quote in the name", "name-1", Announcement("quote\\\"name"), {kRequestSent},
          "quote\"name"),
      Ann("a backslash in the name", "name-2", Announcement("back\\\\slash"), {kRequestSent},
          "back\\slash"),
      Ann("escaped control bytes", "name-3", Announcement("ctl\\u0001\\u001f\\t\\n"), {kRequestSent},
          "ctl\x01\x1f\t\n"),
      Ann("raw control bytes", "name-4", Announcement("raw\x01\x1b\x7f"), {kRequestSent},
          "raw\x01\x1b\x7f"),
      Ann("conversion specifiers in the name", "name-4b", Announcement("%s%n%s%n%x"), {kRequestSent},
          "%s%n%s%n%x"),
      Ann("31 quotes, each escaped in the list", "name-5", Announcement(quotes31),
          {kRequestSent}, std::string(31, '"')),
      Ann("a name cut to 31 characters, with a line", "name-6", Announcement(std::string(40, 'n')),
          {kWhere + "Service name of 40 bytes from name-6 cut to " + std::string(31, 'n') + "\n",
           kRequestSent},
          std::string(31, 'n')),
      Ann("an empty name", "name-7", Announcement(""), {kRequestSent}, ""),
      // Agent texts in a line are escaped, so none can end the line and
      // start one that reads as the library's own.
      Ann("a cut name that forges a handshake line, in raw bytes", "forge-1",
          Announcement(kForgedTls + "\nzzzzzzzz"),
          {kWhere + "Service name of 40 bytes from forge-1 cut to \\n[a][b] TLS handshake failed: X\n",
           kRequestSent},
          kForgedTls),
      Ann("the same name in JSON escapes", "forge-2",
          Announcement("\\n[a][b] TLS handshake failed: X\\nzzzzzzzz"),
          {kWhere + "Service name of 40 bytes from forge-2 cut to \\n[a][b] TLS handshake failed: X\n",
           kRequestSent},
          kForgedTls),
      Ann("a cut name that forges an address line, in JSON escapes", "forge-3",
          Announcement("\\nBroker IP:6.6.6.6 Port:1883\\r\\nzzzzzzzzzz"),
          {kWhere + "Service name of 40 bytes from forge-3 cut to \\nBroker IP:6.6.6.6 Port:1883\\r\\nz\n",
           kRequestSent},
          "\nBroker IP:6.6.6.6 Port:1883\r\nz"),
      Ann("every kind of escape in a type", "forge-4",
          Announcement("t-forge-4", "1", "\\r\\u0001\x7f\t\\\\\\u001b[2J"),
          {NotService("\\r\\x01\\x7f\\t\\\\\\x1b[2J")}, std::nullopt),
      Ann("a backslash in a devID is doubled, so it cannot pass for an escape", "bs\\n-dev",
          Announcement(std::string(40, 'n')),
          {kWhere + "Service name of 40 bytes from bs\\\\n-dev cut to " + std::string(31, 'n') + "\n",
           kRequestSent},
          std::string(31, 'n')),
      Ann("bytes from 0x80 up stay as they came", "forge-5", Announcement(kUtf8Name),
          {kWhere + "Service name of 40 bytes from forge-5 cut to " + kUtf8Name.substr(0, 31) + "\n",
           kRequestSent},
          kUtf8Name.substr(0, 31)),
      // type of every JSON kind.
      Ann("type in lower case", "type-1", Announcement("t1", "1", "service"), {NotService("service")},
          std::nullopt),
      Ann("type with a blank", "type-2", Announcement("t2", "1", "Service "), {NotService("Service ")},
          std::nullopt),
      Ann("type empty", "type-3", Announcement("t3", "1", ""), {NotService("")}, std::nullopt),
      Ann("type of conversion specifiers", "type-3b", Announcement("t3b", "1", "%s%n%s%n"),
          {NotService("%s%n%s%n")}, std::nullopt),
      Ann("type cut to 15 characters", "type-4", Announcement("t4", "1", "ServiceServiceService"),
          {NotService("ServiceServiceS")}, std::nullopt),
      Ann("type a number", "type-5", Announce("1", "\"t5\"", "1"), {kFormatError}, std::nullopt),
      Ann("type true", "type-6", Announce("true", "\"t6\"", "1"), {kFormatError}, std::nullopt),
      Ann("type false", "type-7", Announce("false", "\"t7\"", "1"), {kFormatError}, std::nullopt),
      Ann("type null", "type-8", Announce("null", "\"t8\"", "1"), {kFormatError}, std::nullopt),
      Ann("type an object", "type-9", Announce("{\"a\":\"Service\"}", "\"t9\"", "1"), {kFormatError},
          std::nullopt),
      Ann("type an array", "type-10", Announce("[\"Service\"]", "\"t10\"", "1"), {kFormatError},
          std::nullopt),
      // hostname and quilCommData of other kinds, members missing.
      Ann("hostname a number", "host-1", Announce(S, "7", "1"), {kFormatError}, std::nullopt),
      Ann("hostname null", "host-2", Announce(S, "null", "1"), {kFormatError}, std::nullopt),
      Ann("hostname an object", "host-3", Announce(S, "{}", "1"), {kFormatError}, std::nullopt),
      Ann("hostname an array", "host-4", Announce(S, "[\"h4\"]", "1"), {kFormatError}, std::nullopt),
      Ann("no status", "miss-1", "{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"m1\"}}",
          {kFormatError}, std::nullopt),
      Ann("no quilCommData", "miss-2", "{\"type\":\"Service\",\"hostname\":\"m2\",\"status\":1}",
          {kFormatError}, std::nullopt),
      Ann("quilCommData an array", "miss-3", "{\"quilCommData\":[1]}", {kFormatError}, std::nullopt),
      Ann("quilCommData a text", "miss-4", "{\"quilCommData\":\"Service\"}", {kFormatError},
          std::nullopt),
      Ann("the document an array", "miss-5", "[{\"quilCommData\":{}}]", {kFormatError}, std::nullopt),
      Ann("the document a number", "miss-6", "42", {kFormatError}, std::nullopt),
      Ann("member names in any letter case", "case-1",
          "{\"QUILCOMMDATA\":{\"TYPE\":\"Service\",\"HostName\":\"case-1\",\"Status\":1}}",
          {kRequestSent}, "case-1"),
      // status of every JSON kind, given to a registered service.
      Status("status 1", "st-1", "1", true),
      Status("status 1.9 counts as 1", "st-2", "1.9", true),
      Status("status text 1", "st-3", "\"1\"", true),
      Status("status text 1 and more", "st-4", "\"1x\"", true),
      Status("status text with a blank before 1", "st-5", "\" 1\"", true),
      Status("status 0", "st-6", "0", false),
      Status("status -1", "st-7", "-1", false),
      Status("status 10", "st-8", "10", false),
      Status("status text 10", "st-9", "\"10\"", false),
      Status("status 1e10", "st-10", "1e10", false),
      Status("status 0.5", "st-11", "0.5", false),
      Status("status empty text", "st-12", "\"\"", false),
      Status("status text x1", "st-13", "\"x1\"", false),
      Status("status true", "st-14", "true", false),
      Status("status false", "st-15", "false", false),
      Status("status null", "st-16", "null", false),
      Status("status an object", "st-17", "{\"a\":1}", false),
      Status("status an array", "st-18", "[1]", false),
      // A status that ends nothing when nobody is registered: no event.
      Ann("status 0 from nobody", "st-none", Announcement("nobody", "0"), {}, std::nullopt),
  };
  return cases;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (char byte : text) {
    // A plain char may be signed, and byte 0xff would then be negative. As unsigned it takes the
    // escape branch and prints as \xff, four characters, which fit the buffer with their NUL.
    const auto ch = static_cast<unsigned char>(byte);
    if (ch >= 0x20 && ch < 0x7f) {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  // The limit applies to the escaped text and keeps the trace of a 10,000-level payload short.
  // Event names pass through here too, but a name of 31 bytes grows to at most 124 characters and
  // is not shortened.
  return out.size() > 160 ? out.substr(0, 160) + "..." : out;
}

// Each round takes marks of the events, the output and the requests, sends one message, waits for
// the barrier and compares just what was added since the marks. It then ends any service the case
// left behind, so that the next round again starts with the witness alone.
TEST(HostileInput, EachMessageGivesItsLineAndTouchesOnlyItsOwnService) {
  HostileRig h;
  StartHostileRig(&h);
  if (HasFatalFailure()) return;
  int witness_round = 0;

  for (const Case& c : Cases()) {
    SCOPED_TRACE(std::string(c.why) + ": " + Printable(c.payload));
    if (!c.preannounce.empty()) {
      ASSERT_TRUE(h.hostile.Publish(AgentTopic(c.dev, "agentinfoack"), Announcement(c.preannounce)));
      // The first announcement must be fully handled before the marks below are taken, or its
      // request line and its request would be counted against the message under test.
      ASSERT_TRUE(Sync(&h.rig, &h.hostile));
    }
    size_t events_before = h.rig.rec.Events().size();
    size_t out_before = h.out.Text().size();
    size_t requests_before = c.dev.empty() ? 0 : h.rig.observer.CountOn(CallbackTopic(c.dev));

    ASSERT_TRUE(h.hostile.Publish(c.topic, c.payload));
    // The comparisons below also expect things not to happen, so they mean something only once the
    // message has been handled. The sync waits for that, where a fixed sleep would be a guess.
    ASSERT_TRUE(Sync(&h.rig, &h.hostile));

    EXPECT_EQ(LinesBesidesBarrier(h.out.Text().substr(out_before)), c.lines);
    std::vector<HostEvent> events = h.rig.rec.Events();
    std::vector<std::string> raised;
    // Events are written as number and name, so a mismatch is readable: the end of st-st-6 appears
    // as "3:st-st-6".
    for (size_t i = events_before; i < events.size(); ++i)
      raised.push_back(std::to_string(events[i].event) + ":" + Printable(events[i].name));
    std::vector<std::string> expected_events;
    if (c.dropped) expected_events.push_back("3:" + Printable(c.preannounce));
    // The whole list is compared, so an extra event fails too. An accepted announcement alone
    // raises none, as these devices do not go on to send a capability.
    EXPECT_EQ(raised, expected_events);
    if (!c.dev.empty()) {
      // A capability request for each accepted announcement, nothing else.
      size_t requests = 0;
      // The comparison adds 0 or 1 for each line. The heartbeat that is not JSON has just a parse
      // error in its lines, so it expects 0 requests, and a reconnect response to it would show up
      // below as 1.
      for (const std::string& line : c.lines) requests += line == kRequestSent;
      EXPECT_EQ(h.rig.observer.CountOn(CallbackTopic(c.dev)) - requests_before, requests);
    }

    std::vector<std::string> names;
    std::string list = ServiceList();
    ASSERT_TRUE(ParseList(list, &names)) << Printable(list);
    std::vector<std::string> want = {kWitness};
    if (c.listed) want.push_back(*c.listed);
    // Both sides are sorted because the order of the list is not under test. They remain vectors,
    // so a name listed twice still fails.
    std::sort(names.begin(), names.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << Printable(list);
    ExpectWitnessAlive(&h.rig, witness_round++);

    if (c.listed) {
      // Leave the registry as it was: the service goes with its devID.
      size_t drops = h.rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED);
      // The farewell carries the name "x" and not the registered one. The service is found by its
      // devID, and the check below confirms that the event gives the name it was registered under.
      ASSERT_TRUE(h.hostile.Publish(AgentTopic(c.dev, "agentinfoack"), Announcement("x", "0")));
      ASSERT_TRUE(h.rig.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, drops + 1, kLongMs));
      EXPECT_EQ(h.rig.rec.Events().back().name, *c.listed);
    }
  }
  EXPECT_EQ(h.rig.rec.Count(SV_EVT_BROKER_DISCONNECTED), 0u);
  // A count of one over the whole run shows that no message made the library drop its connection
  // and connect again.
  EXPECT_EQ(h.rig.rec.Count(SV_EVT_BROKER_CONNECTED), 1u);
  EXPECT_EQ(h.rig.rec.Count(SV_EVT_SERVICE_DISCONNECTED, kWitness.c_str()), 0u);
}

// Payloads reach the host whole, whatever their bytes and size; the stored
// capability is the text up to a NUL.
TEST(HostileInput, LargeAndOddPayloadsPassWholeAndStayWhole) {
  HostileRig h;
  // The messages below are 16 MiB each, so the library is started with this key set to 0 and must
  // let them through.
  StartHostileRig(&h, "MaxMessageSize=0\n");
  if (HasFatalFailure()) return;
  const size_t kBig = 16u << 20;
  // The text around the blob takes 28 bytes, 25 before it and 3 after, so the payload is exactly
  // 16,777,216 bytes. The assertion below catches a change to the wrapper that forgets the number.
  const std::string big_info = "{\"quilCommData\":{\"blob\":\"" + std::string(kBig - 28, 'b') + "\"}}";
  ASSERT_EQ(big_info.size(), kBig);

  struct Passing {
    const char* why;
    std::string payload;
  };
  // The first row gives its length because of the NUL inside: 19 bytes of JSON, the NUL and 13
  // bytes of text make 33. Without it the string would end after the JSON and the row would test
  // nothing odd.
  const std::vector<Passing> passing = {
      {"a NUL inside", std::string("{\"quilCommData\":{}}\0after the NUL", 33)},
      {"invalid UTF-8 inside a text", "{\"quilCommData\":{\"t\":\"\xff\xc3\x28\xed\xa0\x80\"}}"},
      {"16 MiB", big_info},
  };
  for (const Passing& p : passing) {
    SCOPED_TRACE(p.why);
    // The count is taken before publishing, so the wait asks for one more report than the earlier
    // rows have raised.
    size_t before = h.rig.rec.Count(SV_EVT_AUTOREPORT, kWitness.c_str());
    ASSERT_TRUE(h.hostile.Publish(AgentTopic(kWitnessDev, "deviceinfo"), p.payload));
    ASSERT_TRUE(h.rig.rec.WaitForCount(SV_EVT_AUTOREPORT, before + 1, kLongMs, kWitness.c_str()));
    HostEvent e = h.rig.rec.Events().back();
    EXPECT_EQ(e.data_length, static_cast<int>(p.payload.size()));
    // The comparison is wrapped in EXPECT_TRUE so that a failure does not print two texts of 16
    // MiB.
    EXPECT_TRUE(e.data == p.payload) << "payload changed on the way";
    EXPECT_TRUE(e.data_terminated);
  }

  // A 16 MiB capability is raised whole and kept whole.
  const std::string big_cap =
      "{\"quilCommData\":{\"infoSpec\":{\"blob\":\"" + std::string(kBig - 41, 'c') + "\"}}}";
  ASSERT_EQ(big_cap.size(), kBig);
  // This count serves both capability messages of the test: the large one is awaited as caps + 1
  // and the one with a NUL as caps + 2.
  size_t caps = h.rig.rec.Count(SV_EVT_CAPABILITY, kWitness.c_str());
  ASSERT_TRUE(h.hostile.Publish(AgentTopic(kWitnessDev, "agentactionreq"), big_cap));
  ASSERT_TRUE(h.rig.rec.WaitForCount(SV_EVT_CAPABILITY, caps + 1, kLongMs, kWitness.c_str()));
  EXPECT_TRUE(h.rig.rec.Events().back().data == big_cap);
  // One byte more than the capability leaves room for its terminator. The second call below offers
  // exactly kBig bytes and must be refused rather than return a shortened text.
  std::vector<char> buffer(kBig + 1);
  ASSERT_EQ(SV_GetCapability(kWitness.c_str(), buffer.data(), static_cast<unsigned>(kBig + 1)), 0);
  EXPECT_TRUE(std::string(buffer.data()) == big_cap);
  EXPECT_EQ(SV_GetCapability(kWitness.c_str(), buffer.data(), static_cast<unsigned>(kBig)), -1)
      << "no room for the terminator";

  // A capability with a NUL inside: the event has every byte, the stored
  // text stops at the NUL.
  const std::string cap_text = kWitnessCapability;
  const std::string cap_nul = cap_text + std::string("\0tail", 5);
  // Besides testing the NUL, this replaces the 16 MiB capability with the witness's own text,
  // which ExpectWitnessAlive at the end relies on.
  ASSERT_TRUE(h.hostile.Publish(AgentTopic(kWitnessDev, "agentactionreq"), cap_nul));
  ASSERT_TRUE(h.rig.rec.WaitForCount(SV_EVT_CAPABILITY, caps + 2, kLongMs, kWitness.c_str()));
  EXPECT_TRUE(h.rig.rec.Events().back().data == cap_nul);

  // 16 MiB that is not JSON, and a 16 MiB name.
  size_t out_before = h.out.Text().size();
  // Both messages come from one devID over one client, so their lines are expected in this order.
  // The first leaves nothing registered, and the second is accepted with its name cut to 31
  // characters. The printed size is that of the full name, not of the part kept.
  ASSERT_TRUE(h.hostile.Publish(AgentTopic("big-dev", "agentinfoack"), std::string(kBig, '{')));
  ASSERT_TRUE(h.hostile.Publish(AgentTopic("big-dev", "agentinfoack"),
                                Announcement(std::string(kBig, 'N'))));
  ASSERT_TRUE(Sync(&h.rig, &h.hostile));
  EXPECT_EQ(LinesBesidesBarrier(h.out.Text().substr(out_before)),
            (std::vector<std::string>{kParseError,
                                      kWhere + "Service name of " + std::to_string(kBig) +
                                          " bytes from big-dev cut to " + std::string(31, 'N') + "\n",
                                      kRequestSent}));
  std::vector<std::string> names;
  ASSERT_TRUE(ParseList(ServiceList(), &names));
  std::sort(names.begin(), names.end());
  // Capital N sorts before the w of the witness in byte order, so the expected list is written
  // that way round.
  EXPECT_EQ(names, (std::vector<std::string>{std::string(31, 'N'), kWitness}));

  ExpectWitnessAlive(&h.rig, 0);  // its capability is its own again
  EXPECT_EQ(h.rig.rec.Count(SV_EVT_BROKER_DISCONNECTED), 0u);
}

#if defined(SVCTL_PATH)
// svctl serve learns the broker's state from the library's lines.  Names
// that spell those lines, the two announcements that once made it report a
// failed handshake over a plain connection and a broker it was never given,
// must reach its log escaped, one line each, and make it say nothing.
TEST(HostileInput, SvctlServeTakesNoBrokerStateFromNamesThatSpellTheLibrarysLines) {
  // The library runs inside the svctl process here, so the test brings its own broker and clients
  // instead of a Harness and judges by the output of serve and its HTTP answers.
  TestBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error;
  TestMqttClient observer;
  TestMqttClient hostile;
  ASSERT_TRUE(observer.Connect(broker.port));
  // The requests to the agents arrive on these topics, which lets the test see from outside when
  // the library has answered a heartbeat or an announcement.
  ASSERT_TRUE(observer.Subscribe("/korrit/admin/+/agentcallbackreq"));
  ASSERT_TRUE(hostile.Connect(broker.port));
  const std::string dir = MakeTempDir("hostile-serve");
  ASSERT_FALSE(dir.empty());
  const std::string cwd = dir + "/cwd";
  const std::string tmp = dir + "/tmp";
  ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  const std::string address = "127.0.0.1:" + std::to_string(broker.port);
  {
    // The inner block ends the life of this process object before the directory that holds its
    // working and temporary folders is removed.
    TestProcess serve;
    // -v: the library's lines as svctl reads them, on its stderr.
    ASSERT_TRUE(serve.Start({SVCTL_PATH, "serve", "-v", "--broker", address, "--listen", "127.0.0.1:0"},
                            {cwd, {"TMPDIR=" + tmp}}))
        << serve.error;
    // The address is matched after a whole line has arrived. Listening on port 0 lets the system
    // choose a free port, so the real port and the token can be learned just from this line.
    ASSERT_TRUE(serve.WaitOut("\n", kLongMs)) << serve.Err();
    std::smatch m;
    const std::string url = serve.Out();
    ASSERT_TRUE(std::regex_search(url, m, std::regex("^http://127\\.0\\.0\\.1:(\\d+)/\\?token=([0-9a-f]+)\n")))
        << url;
    const int port = std::stoi(m[1]);
    const httplib::Headers auth = {{"Authorization", "Bearer " + m[2].str()}};
    // A failed request gives an empty text, which contains none of the searched parts, so a poll
    // simply tries again. Each call opens a client of its own.
    auto services = [&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30, 0);
      auto r = c.Get("/api/services", auth);
      return r ? r->body : std::string();
    };
    int probes = 0;
    // An answered heartbeat shows that the library in serve is connected and subscribed.
    // Announcements published earlier could reach no subscriber and be lost.
    ASSERT_TRUE(WaitHeartbeatAnswered(&observer, &hostile, &probes)) << serve.Err();

    // The line is kept without its newline, because the check further down adds one on each side.
    struct Forged {
      const char* why;
      std::string dev;
      std::string hostname;  // as it stands in the JSON text
      std::string line;      // what the library prints
    };
    const std::vector<Forged> rows = {
        {"a handshake line, in raw bytes", "forge-1", "\n[a][b] TLS handshake failed: X\nzzzzzzzz",
         kWhere + "Service name of 40 bytes from forge-1 cut to \\n[a][b] TLS handshake failed: X"},
        {"another broker's address line, in JSON escapes", "forge-2",
         "\\nBroker IP:6.6.6.6 Port:1883\\nzzzzzzzzzzz",
         kWhere + "Service name of 40 bytes from forge-2 cut to \\nBroker IP:6.6.6.6 Port:1883\\nzz"},
        {"a handshake line after it, in JSON escapes", "forge-3",
         "\\n[a][b] TLS handshake failed: Y\\nzzzzzzzz",
         kWhere + "Service name of 40 bytes from forge-3 cut to \\n[a][b] TLS handshake failed: Y"},
    };
    for (const Forged& row : rows) {
      ASSERT_TRUE(hostile.Publish(AgentTopic(row.dev, "agentinfoack"), Announcement(row.hostname)));
    }
    // A line is queued before the next one shows: once the barrier's request
    // line shows, the rows' lines are queued, and a service made ready after
    // that is published only after serve has read them all.
    ASSERT_TRUE(hostile.Publish(AgentTopic("barrier-dev", "agentinfoack"), Announcement("barrier")));
    // Each accepted announcement prints one request line, so three rows and the barrier make four.
    // Waiting for fewer could return before the barrier's own line had shown.
    ASSERT_TRUE(serve.WaitErr(kRequestSent, kLongMs, rows.size() + 1)) << serve.Err();
    // The capability is sent after the request for it has been seen, the same order a real agent
    // follows.
    ASSERT_TRUE(observer.WaitForCount(CallbackTopic("barrier-dev"), 1, kLongMs));
    ASSERT_TRUE(hostile.Publish(AgentTopic("barrier-dev", "agentactionreq"), Capability("barrier")));
    EXPECT_TRUE(WaitUntil(
        [&] { return services().find("{\"name\":\"barrier\",\"ready\":true") != std::string::npos; },
        kLongMs))
        << services();

    // The output is copied after the barrier service shows as ready, so it holds the rows' lines
    // and whatever svctl had said about them by then.
    const std::string err = serve.Err();
    for (const Forged& row : rows) {
      SCOPED_TRACE(row.why);
      // The newlines on both sides demand a complete line, found exactly once. A name printed
      // unescaped would break the line in two and bring the count to 0.
      EXPECT_EQ(CountOf(err, "\n" + row.line + "\n"), 1u) << err;
    }
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
      SCOPED_TRACE(line);
      // Searching backwards from position 0 can match just at the start of the line, so this
      // forbids a line that begins with the text and allows the text further in.
      EXPECT_NE(line.rfind("[a][b]", 0), 0u) << "a name began a line";
      EXPECT_NE(line.rfind("Broker IP:6.6.6.6", 0), 0u) << "a name began a line";
      // The forged words are looked for in svctl's own messages alone, because the library's
      // escaped lines rightly contain them.
      if (line.rfind("svctl: ", 0) == 0) {
        EXPECT_EQ(line.find("TLS"), std::string::npos) << "svctl believed a forged handshake";
        EXPECT_EQ(line.find("6.6.6.6"), std::string::npos) << "svctl believed a forged broker";
        EXPECT_EQ(line.rfind("svctl: broker ", 0), std::string::npos) << "svctl said the broker failed";
      }
    }
    // The names must have left the reported state alone too: the API still shows the real
    // connection after all of them were read.
    EXPECT_NE(services().find("\"broker\":\"connected\""), std::string::npos);
    // The process is stopped by the signal and must exit with 0, so a crash on the way out fails
    // the test as well.
    ASSERT_TRUE(serve.Signal(SIGTERM));
    EXPECT_EQ(serve.WaitExit(kLongMs), 0) << serve.Err();
  }
  RemoveTree(dir);
}
#endif

}  // namespace
}  // namespace svtest
