// svctl serve's metrics text without a server: which of the library's lines
// count for what, the escaping of label values, and the services' states.
#include <gtest/gtest.h>

#include <string>

#include "serve_hub.h"
#include "serve_metrics.h"

namespace {

// One row of the table: a line and what CountLibraryLine must return for it. The reasons are
// compared as C strings, so a line that counts for nothing must yield an empty text; a null
// pointer would not match "".
struct LineCase {
  const char *line;
  LineFamily family;
  const char *reason;
  // How much the line adds to its counter. An ordinary line stands for one message, but a refusal
  // line reports a batch: "(17 refused since the last line)" must add 17, not 1. Rows of kNone
  // expect 0.
  uint64_t count;
};

// The lines as the library prints them (see core/src), and look-alikes.
const LineCase kLines[] = {
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Message of 4194305 bytes over the "
     "4194304-byte bound dropped",
     LineFamily::kDropped, "over_size_bound", 1},
    {"json parse err!", LineFamily::kDropped, "not_json", 1},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Invalid devID", LineFamily::kDropped,
     "invalid_devid", 1},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Connect Format Error", LineFamily::kDropped,
     "bad_announcement", 1},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Sensor is NOT Service", LineFamily::kDropped,
     "not_a_service", 1},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] New service refused: MaxServices 2 reached "
     "(17 refused since the last line)",
     LineFamily::kDropped, "max_services", 17},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Capability refused: MaxCapabilityBytes 4096 "
     "would be passed (1 refused since the last line)",
     LineFamily::kDropped, "max_capability_bytes", 1},
    // A count that cannot be read still stands for one.
    {"[core/src/ostmqtthal][MqttHal_Message_Process] New service refused: MaxServices 2 reached "
     "(x refused since the last line)",
     LineFamily::kDropped, "max_services", 1},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Service name of 40 bytes from d1 cut to "
     "abc",
     LineFamily::kNotice, "name_cut", 1},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Service alpha moved from d1 to d2",
     LineFamily::kNotice, "name_moved", 1},
    {"[core/src/ostmqtthal][DropStaleServices] Service alpha of d1 silent too long, ended",
     LineFamily::kNotice, "silent_too_long", 1},
    {"[core/src/ostmqtthal][SendRequestToKestrow] mosquitto_publish error code=4",
     LineFamily::kNotice, "publish_failed", 1},
    {"[core/src/ostmqtthal][MqttHal_Message_Process]Connect Topic: SendRequestToKestrow FAIL.",
     LineFamily::kNone, "", 0},
    {"Heart Beat Re-Connect", LineFamily::kNotice, "reconnect_request", 1},
    {"Re-Connect", LineFamily::kNone, "", 0},
    {"Send Get Capability Request", LineFamily::kNotice, "capability_request", 1},
    {"MqttHal_Connect_Callback code=0", LineFamily::kNone, "", 0},
    {"MqttHal_Connect_Callback code=5", LineFamily::kNotice, "broker_refused", 1},
    {"[core/src/ostmqtthal][MqttHal_Network_Loop] TLS handshake failed: certificate verify "
     "failed",
     LineFamily::kNotice, "tls_failed", 1},
    {"[ServiceAPI] UnKnow Cmd = 9 ", LineFamily::kNotice, "unknown_event", 1},
    {"Broker IP:127.0.0.1 Port:1883", LineFamily::kNone, "", 0},
    {"Configuration read from /tmp/x/DravinetConfig.ini", LineFamily::kNone, "", 0},
    // Not the library's lines of those kinds: other text before or after.
    {"xjson parse err!", LineFamily::kNone, "", 0},
    {"json parse err! ", LineFamily::kNone, "", 0},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Invalid devID x", LineFamily::kNone, "", 0},
    {"[core/src/ostmqtthal][MqttHal_Message_Process] Message of 5 bytes", LineFamily::kNone, "", 0},
    {" [core/src/ostmqtthal][MqttHal_Message_Process] Sensor is NOT Service", LineFamily::kNone,
     "", 0},
    {"[core/src/ostmqtthal][MqttHal_Initialize] Port 0 out of range 1..65535", LineFamily::kNone,
     "", 0},
    {"", LineFamily::kNone, "", 0},
};

TEST(ServeMetricsLines, EachLineCountsForItsReason) {
  for (const LineCase &c : kLines) {
    LineCount got = CountLibraryLine(c.line);
    // These are EXPECTs with the line as message, so one bad row is named and the rest of the
    // table is still checked.
    EXPECT_EQ(got.family, c.family) << c.line;
    EXPECT_STREQ(got.reason, c.reason) << c.line;
    EXPECT_EQ(got.count, c.count) << c.line;
  }
}

// Quote, backslash and newline get the escapes of the text format. A byte that is not part of
// valid UTF-8 becomes a visible \xHH, and that backslash is itself escaped: the single byte FF
// comes out as the five characters \\xFF.
TEST(ServeMetricsText, LabelValuesAreEscapedAndUtf8) {
  struct Case {
    std::string in, out;
  };
  // A bad sequence is escaped byte by byte, not replaced as a whole: C0 AF gives two escapes. Good
  // characters before it stay as they are, as the "a" before the lone C3 shows.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"tab\tcr\r", "tab\tcr\r"},   // valid UTF-8: the format allows them
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"\xff", "\\\\xFF"},
      {"a\xc3", "a\\\\xC3"},                  // cut short
      {"\xc0\xaf", "\\\\xC0\\\\xAF"},          // overlong
      {"\xed\xa0\x80", "\\\\xED\\\\xA0\\\\x80"},  // a surrogate
      {"\xf4\x90\x80\x80", "\\\\xF4\\\\x90\\\\x80\\\\x80"},  // past U+10FFFF
  };
  for (const Case &c : cases) EXPECT_EQ(MetricLabelValue(c.in), c.out) << c.in;
}

// Builds an event with a chosen arrival time, so the order in which services were heard from is
// set by the test and not by how fast it runs.
Event At(int code, const std::string &service, int second) {
  Event e;
  e.code = code;
  e.service = service;
  e.arrived = std::chrono::steady_clock::time_point(std::chrono::seconds(second));
  return e;
}

// Matches a whole line by the newlines on both sides, so that a wanted value of 1 is not found in
// 10 or 12. The very first line of the text has no newline before it and cannot be found this way.
bool Has(const std::string &text, const std::string &line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(ServeMetricsText, ServicesByStateAndGoneOnesBounded) {
  ServeMetrics m;
  // Small enough that the third service to go pushes another out.
  m.maxGone = 2;
  ServeHub hub;
  MetricsOnEvent(&m, At(SV_EVT_BROKER_CONNECTED, "ServiceSystem", 0));
  for (int i = 0; i < 4; i++) MetricsOnEvent(&m, At(SV_EVT_SERVICE_CONNECTED, "s" + std::to_string(i), i));
  // This report makes s0 the service heard from last, although it connected first; the bound on
  // gone services is checked with that order further down.
  MetricsOnEvent(&m, At(SV_EVT_AUTOREPORT, "s0", 10));
  MetricsOnEvent(&m, At(SV_EVT_SERVICE_DISCONNECTED, "s1", 11));
  // The names passed in are the services asked about now. s0, s2 and s3 have connected and count
  // as ready; w is named but has had no event, so it is waiting; s1 is not named and has
  // disconnected, so it is gone.
  std::string text = RenderMetrics(&m, &hub, {"s0", "s2", "s3", "w"});
  EXPECT_TRUE(Has(text, "svctl_services{state=\"ready\"} 3")) << text;
  EXPECT_TRUE(Has(text, "svctl_services{state=\"waiting\"} 1")) << text;
  EXPECT_TRUE(Has(text, "svctl_services{state=\"gone\"} 1")) << text;
  EXPECT_TRUE(Has(text, "svctl_service_ready{service=\"s1\"} 0")) << text;
  EXPECT_TRUE(Has(text, "svctl_events_total{kind=\"service_connected\"} 4")) << text;
  EXPECT_TRUE(Has(text, "svctl_events_total{kind=\"autoreport\"} 1")) << text;

  // The broker goes: every service goes with it; of the gone ones only the
  // two heard from last are kept.
  for (int i : {0, 2, 3}) MetricsOnEvent(&m, At(SV_EVT_SERVICE_DISCONNECTED, "s" + std::to_string(i), 12));
  MetricsOnEvent(&m, At(SV_EVT_BROKER_DISCONNECTED, "ServiceSystem", 12));
  // With no names passed nothing can be ready or waiting. Four services have gone by now and two
  // may stay. By their last connect or report those are s0 (10) and s3 (3), ahead of s2 (2) and s1
  // (1); the disconnects of s0, s2 and s3 share second 12 and cannot tell them apart.
  text = RenderMetrics(&m, &hub, {});
  EXPECT_TRUE(Has(text, "svctl_broker_connected 0")) << text;
  // A running total: it keeps its 1 when the broker goes and reaches 2 when it comes back below.
  EXPECT_TRUE(Has(text, "svctl_broker_connections_total 1")) << text;
  EXPECT_TRUE(Has(text, "svctl_services{state=\"gone\"} 2")) << text;
  EXPECT_TRUE(Has(text, "svctl_service_ready{service=\"s0\"} 0")) << text;
  EXPECT_TRUE(Has(text, "svctl_service_ready{service=\"s3\"} 0")) << text;
  // Searches for the label alone, without a metric name or value, so a dropped service may not
  // linger in any other line either.
  EXPECT_EQ(text.find("service=\"s1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("service=\"s2\""), std::string::npos) << text;

  // Back: ready again, not gone.
  MetricsOnEvent(&m, At(SV_EVT_BROKER_CONNECTED, "ServiceSystem", 13));
  MetricsOnEvent(&m, At(SV_EVT_SERVICE_CONNECTED, "s3", 14));
  text = RenderMetrics(&m, &hub, {"s3"});
  EXPECT_TRUE(Has(text, "svctl_broker_connections_total 2")) << text;
  EXPECT_TRUE(Has(text, "svctl_services{state=\"ready\"} 1")) << text;
  // s3 has left the gone ones by connecting again; s0 is the one that remains.
  EXPECT_TRUE(Has(text, "svctl_services{state=\"gone\"} 1")) << text;
}

TEST(ServeMetricsText, EveryReasonIsListedAndLinesAddUp) {
  ServeMetrics m;
  ServeHub hub;
  MetricsOnLine(&m, "json parse err!");
  MetricsOnLine(&m, "json parse err!");
  MetricsOnLine(&m, "[core/src/ostmqtthal][MqttHal_Message_Process] Capability refused: "
                    "MaxCapabilityBytes 10 would be passed (5 refused since the last line)");
  // Belongs to no family, so it must not disturb the sums checked below.
  MetricsOnLine(&m, "Broker IP:127.0.0.1 Port:1883");
  std::string text = RenderMetrics(&m, &hub, {});
  EXPECT_TRUE(Has(text, "svctl_library_dropped_messages_total{reason=\"not_json\"} 2")) << text;
  // One line was fed for this reason, but it speaks of 5 refusals, and the counter follows the
  // number in the line.
  EXPECT_TRUE(Has(text, "svctl_library_dropped_messages_total{reason=\"max_capability_bytes\"} 5"))
      << text;
  // Reasons never seen are there at zero, so that rates start at once.
  for (const char *reason : LineReasons(LineFamily::kDropped)) {
    // The value is left out of the search because two of these reasons were counted above. No
    // notice line was fed, so the loop over the notices can ask for 0 as well.
    EXPECT_NE(text.find("svctl_library_dropped_messages_total{reason=\"" + std::string(reason) + "\"}"),
              std::string::npos)
        << reason;
  }
  for (const char *reason : LineReasons(LineFamily::kNotice)) {
    EXPECT_NE(text.find("svctl_library_notices_total{reason=\"" + std::string(reason) + "\"} 0"),
              std::string::npos)
        << reason;
  }
  EXPECT_TRUE(Has(text, "# TYPE svctl_library_dropped_messages_total counter")) << text;
}

}  // namespace
