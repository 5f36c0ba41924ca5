// svctl reads the library's diagnostic lines to tell a refused login, a
// failed handshake and an unusable setting apart from an unreached broker.
// The lines here are the library's own texts; the others must stay kOther.
#include "library_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char *line;
  LineKind kind;
  const char *why;  // or the host, for kAddress
  int port;         // kAddress only
  bool login;
  const char *reason;
};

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
};

TEST(LibraryLines, EachOfTheLibrarysLinesIsReadAsWhatItSays) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.line) + " (" + c.reason + ")");
    LibraryLine read = ReadLibraryLine(c.line);
    ASSERT_EQ(static_cast<int>(read.kind), static_cast<int>(c.kind));
    if (c.kind == LineKind::kAddress) {
      EXPECT_EQ(read.address.host, c.why);
      EXPECT_EQ(read.address.port, c.port);
    } else if (c.kind != LineKind::kOther) {
      EXPECT_EQ(read.why, c.why);
    }
    EXPECT_EQ(read.login, c.login);
  }
}

}  // namespace
