// svctl reads the library's diagnostic lines to tell a refused login, a
// failed handshake and an unusable setting apart from an unreached broker.
// The lines here are the library's own texts; the others must stay kOther.
#include "library_lines.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tools/common/console_internal.h"

namespace {

// Checks two steps in reading the library's output. The first test passes each row of kCases to
// ReadLibraryLine and compares the kind, the fields that count for that kind and the login flag.
// The second feeds raw bytes to a ConsoleLineSplitter, whose callback Collect appends each piece
// to a vector reached through the context pointer, then compares the pieces and their whole flags
// in order. The two belong together: a line's text can be judged only when it is known to be a
// complete line.
struct Case {
  const char *line;
  LineKind kind;
  const char *why;  // or the host, for kAddress
  int port;         // kAddress only
  bool login;
  const char *reason;
};

// A bracketed line counts only when source, function and wording agree: the handshake text is kTls
// after MqttHal_Network_Loop but kOther after MqttHal_Connect_Callback. Of the numeric codes here,
// 4 and 5 set login while 3 and 7 are refusals without it. A new wording needs its look-alikes
// too: the same words under another function, and inside a longer line.
const Case kCases[] = {
    {"Broker IP:127.0.0.1 Port:1883", LineKind::kAddress, "127.0.0.1", 1883, false,
     "the line before every attempt"},
    {"Broker IP:fd00::3 Port:8883", LineKind::kAddress, "fd00::3", 8883, false,
     "an IPv6 host: the port is after the last \" Port:\""},
    {"Broker IP:h Port:", LineKind::kOther, "", 0, false, "no port number"},
    {"Broker IP:h Port:18x3", LineKind::kOther, "", 0, false, "a port that is not a number"},
    {"MqttHal_Connect_Callback code=0", LineKind::kOther, "", 0, false,
     "code 0 is the acceptance"},
    {"MqttHal_Connect_Callback code=5", LineKind::kRefused, "not authorised", 0, true,
     "a broker without a login set refuses"},
    {"MqttHal_Connect_Callback code=4", LineKind::kRefused, "bad user name or password", 0, true,
     "a wrong password"},
    {"MqttHal_Connect_Callback code=3", LineKind::kRefused, "server unavailable", 0, false,
     "a refusal that is not about the login"},
    {"MqttHal_Connect_Callback code=7", LineKind::kRefused, "code 7", 0, false,
     "a code MQTT 3.1.1 does not name"},
    {"[core/src/ostmqtthal][MqttHal_Connect_Callback] Broker refused the connection: not authorised",
     LineKind::kRefused, "not authorised", 0, true, "the reason line of a secured start"},
    {"[core/src/ostmqtthal][MqttHal_Connect_Callback] Broker refused the connection: code 9",
     LineKind::kRefused, "code 9", 0, false, "the reason line for an unnamed code"},
    {"[core/src/ostmqtthal][MqttHal_Network_Loop] TLS handshake failed: certificate verify failed",
     LineKind::kTls, "TLS handshake failed: certificate verify failed", 0, false,
     "a broker whose certificate the CA did not sign"},
    {"[core/src/ostmqtthal][MqttHal_Initialize] CAFile /x/ca.pem cannot be read; no connection is made",
     LineKind::kUnusable, "CAFile /x/ca.pem cannot be read", 0, false, "a setting that cannot be used"},
    {"[core/src/ostmqtthal][MqttHal_Initialize]; no connection is made", LineKind::kOther, "", 0,
     false, "not the bracketed form: no blank after the brackets"},
    {"svc: Broker refused the connection: not authorised", LineKind::kOther, "", 0, false,
     "the words alone, outside the bracketed form"},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Message of 9 bytes over the 8-byte bound dropped",
     LineKind::kOther, "", 0, false, "another of the library's lines"},
    {"", LineKind::kOther, "", 0, false, "an empty line"},
    // Look-alikes.  An agent chooses a devID, a name and a type, and the
    // library prints them escaped inside its own lines; none of these may
    // give broker state.
    {"[a][b] TLS handshake failed: X", LineKind::kOther, "", 0, false,
     "what a 31-byte name \"\\n[a][b] TLS handshake failed: X\" printed raw made a line of"},
    {"[a][b] Broker refused the connection: not authorised", LineKind::kOther, "", 0, false,
     "a refusal under brackets that are not the library's"},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] TLS handshake failed: X", LineKind::kOther,
     "", 0, false, "the source is right, but that function prints agent texts, never a handshake"},
    {"[core/src/ostmqtthal][DropStaleServices] Broker refused the connection: not authorised",
     LineKind::kOther, "", 0, false, "another function whose lines carry agent texts"},
    {"[core/src/ostmqtthal][MqttHal_Connect_Callback] TLS handshake failed: X", LineKind::kOther,
     "", 0, false, "the handshake is said by the network loop only"},
    {"[core/src/ostmqtthal][MqttHal_Network_Loop] Broker refused the connection: not authorised",
     LineKind::kOther, "", 0, false, "a refusal is said by the connect callback only"},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] CAFile x; no connection is made",
     LineKind::kOther, "", 0, false, "an unusable setting is said by the start only"},
    {" [core/src/ostmqtthal][MqttHal_Network_Loop] TLS handshake failed: X", LineKind::kOther, "",
     0, false, "the library's line does not begin the line"},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Service name of 40 bytes from d-1 cut to "
     "\\n[a][b] TLS handshake failed: X",
     LineKind::kOther, "", 0, false, "the forged handshake as the library prints it now, escaped"},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Service name of 40 bytes from d-2 cut to "
     "\\nBroker IP:6.6.6.6 Port:1883",
     LineKind::kOther, "", 0, false, "the forged address, escaped: it ends a line that is not one"},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] \\n[core/src/ostmqtthal][MqttHal_Network_Loop] "
     "TLS handshake failed: Y is NOT Service",
     LineKind::kOther, "", 0, false, "a type that spells the whole handshake line, escaped"},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Service x moved from "
     "Broker IP:6.6.6.6 Port:1883 to d",
     LineKind::kOther, "", 0, false, "a devID that spells an address, inside a line"},
    {"MqttHal_Connect_Callback code=5 from d", LineKind::kOther, "", 0, false,
     "a refusal code followed by more"},
    {"svctl: broker 127.0.0.1:54285 TLS handshake failed: X", LineKind::kOther, "", 0, false,
     "svctl's own report of a failure is no line of the library"},
};

TEST(LibraryLines, EachOfTheLibrarysLinesIsReadAsWhatItSays) {
  for (const Case &c : kCases) {
    // All rows share the same checks, so a failure needs this trace to show which line caused it.
    SCOPED_TRACE(std::string(c.line) + " (" + c.reason + ")");
    LibraryLine read = ReadLibraryLine(c.line);
    // A wrong kind ends the whole test, because the fields compared below depend on it; the later
    // checks let the remaining rows run. The casts give the failure message plain numbers.
    ASSERT_EQ(static_cast<int>(read.kind), static_cast<int>(c.kind));
    if (c.kind == LineKind::kAddress) {
      EXPECT_EQ(read.address.host, c.why);
      EXPECT_EQ(read.address.port, c.port);
    } else if (c.kind != LineKind::kOther) {
      EXPECT_EQ(read.why, c.why);
    }
    // Checked for kOther as well, so a line that is not recognised must not report a login problem
    // either.
    EXPECT_EQ(read.login, c.login);
  }
}

// One call of the splitter's callback. The equality operator lets whole vectors be compared, so a
// missing, extra or misplaced piece fails just as wrong bytes do.
struct Handed {
  std::string line;
  bool whole;
  bool operator==(const Handed &o) const { return line == o.line && whole == o.whole; }
};

// The context must point to a vector of Handed, as the cast cannot check it. The bytes are copied
// by length, so the record does not depend on the splitter's buffer afterwards.
void Collect(const char *line, size_t length, bool whole, void *context) {
  static_cast<std::vector<Handed> *>(context)->push_back({std::string(line, length), whole});
}

// GoogleTest finds this function by its name and the argument's namespace when a comparison fails.
// Pieces can be kMaxLine bytes long, so only the size and the first 40 bytes are printed.
void PrintTo(const Handed &h, std::ostream *os) {
  *os << (h.whole ? "whole " : "piece ") << h.line.size() << " bytes: " << h.line.substr(0, 40);
}

// svctl reads the lines the splitter hands it as whole: a piece of a long
// line that happens to begin like one of the library's must say so.
TEST(LibraryLines, ThePipesSplitterMarksPiecesOfLongLinesAndAnUnendedLast) {
  const size_t kMax = ConsoleLineSplitter::kMaxLine;
  // It has the form of the address lines in kCases, so only the whole flag can tell a reader that
  // it is a piece of something longer.
  const std::string forged = "Broker IP:6.6.6.6 Port:1883";
  struct Row {
    const char *why;
    std::string bytes;
    std::vector<Handed> handed;
  };
  // A line is cut after each kMax bytes and all its pieces are marked false, the last included: 2
  // * kMax bytes of y and one z give kMax, kMax and 1. At kMax - 1 bytes a line is still whole. A
  // carriage return before the newline is dropped, and a newline alone gives an empty whole line.
  const std::vector<Row> rows = {
      {"ordinary lines, one with a carriage return", "a\nb\r\n\n",
       {{"a", true}, {"b", true}, {"", true}}},
      {"a line of exactly the bound less one", std::string(kMax - 1, 'x') + "\n",
       {{std::string(kMax - 1, 'x'), true}}},
      {"a long line whose second piece begins like an address line",
       std::string(kMax, 'x') + forged + "\nBroker IP:h Port:1\n",
       {{std::string(kMax, 'x'), false}, {forged, false}, {"Broker IP:h Port:1", true}}},
      {"a line of three pieces", std::string(2 * kMax, 'y') + "z\n",
       {{std::string(kMax, 'y'), false}, {std::string(kMax, 'y'), false}, {"z", false}}},
      {"a last line without its end", "a\n" + forged, {{"a", true}, {forged, false}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    // Fresh for each row, and declared before the splitter that is given its address, so it
    // outlives it.
    std::vector<Handed> handed;
    ConsoleLineSplitter splitter(Collect, &handed);
    // In two writes, cut inside the text, as the pipe may deliver it.
    size_t half = row.bytes.size() / 2;
    // The first row has 6 bytes, so this write ends after "a\nb": the b must be held back until
    // the next one brings its newline.
    splitter.Add(row.bytes.data(), half);
    splitter.Add(row.bytes.data() + half, row.bytes.size() - half);
    // Hands over text still waiting for a newline; the last row expects its second entry from
    // this, marked false.
    splitter.Finish();
    EXPECT_EQ(handed, row.handed);
  }
}

}  // namespace
