// The entries of the Fallback list: which texts name a broker and which
// are skipped.
#include "core/src/broker_access.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/broker_config.h"
#include "support/test_workdir.h"

namespace {

TEST(ParseBrokerAddress, TakesHostColonPortAndNothingElse) {
  struct Case {
    std::string text;
    bool ok;
    const char* host;
    int port;
  };
  const std::string longest(BROKER_HOST_SIZE - 1, 'h');
  const std::string too_long(BROKER_HOST_SIZE, 'h');
  const Case cases[] = {
      {"10.0.0.2:1883", true, "10.0.0.2", 1883},
      {"broker.example:8883", true, "broker.example", 8883},
      {"[fd00::3]:1883", true, "fd00::3", 1883},     // IPv6 in brackets
      {"h:1", true, "h", 1},                          // lowest port
      {"h:65535", true, "h", 65535},                  // highest port
      {longest + ":1883", true, longest.c_str(), 1883},  // the host buffer less one
      {too_long + ":1883", false, "", 0},             // would be cut
      {"h:0", false, "", 0},                          // no port 0
      {"h:65536", false, "", 0},                      // past the range
      {"h:018830", false, "", 0},                     // six digits
      {"h:18a3", false, "", 0},                       // not a number
      {"h:-1", false, "", 0},
      {"h:", false, "", 0},                           // no port
      {"h", false, "", 0},                            // no colon
      {":1883", false, "", 0},                        // no host
      {"[]:1883", false, "", 0},                      // empty brackets
      {"fd00::3:1883", false, "", 0},                 // IPv6 without brackets
      {"h:1883 ", false, "", 0},                      // blanks are the list's to strip
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BrokerAddress address;
    std::memset(&address, 0x5a, sizeof address);
    ASSERT_EQ(ParseBrokerAddress(c.text.data(), c.text.size(), &address), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(address.szHost, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

// "host:port" entries joined by commas.
std::string Joined(const std::vector<std::string> &entries) {
  std::string text;
  for (const std::string &e : entries) text += (text.empty() ? "" : ",") + e;
  return text;
}

// The list is read up to 4095 bytes; a longer one is cut after its last
// whole entry, with one line.  No connection is made: the entries are only
// read, so their hosts need not exist.
TEST(ReadBrokerAccess, FallbackListIsReadWholeUpTo4095BytesAndCutAtAWholeEntryPastThem) {
  const std::vector<std::string> thousand(1000, "h:1");  // 3,999 bytes
  std::vector<std::string> loopback;  // 16,000 bytes, 16 an entry with its comma
  for (int i = 0; i < 1000; i++) loopback.push_back("127.0.0.1:" + std::to_string(20000 + i));
  const std::string first4091 = Joined(std::vector<std::string>(1023, "h:1"));
  struct Case {
    const char *why;
    std::string list;
    size_t entries;  // read from it
    bool cut;        // said in a line
  };
  const Case cases[] = {
      {"1,000 short entries", Joined(thousand), 1000, false},
      {"exactly 4,095 bytes", first4091 + ",h:1", 1024, false},
      {"an entry cut at 4,095 bytes is skipped", first4091 + ",h:12", 1023, true},
      {"an entry that ends at 4,095 bytes is kept", first4091 + ",h:1,h:1", 1024, true},
      {"1,000 loopback entries: 256 end within 4,095 bytes", Joined(loopback), 256, true},
  };
  std::string dir = svtest::MakeTempDir("fallback");
  ASSERT_FALSE(dir.empty());
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.why) + ", " + std::to_string(c.list.size()) + " bytes");
    BrokerConfig config = BrokerConfig();
    std::snprintf(config.szBrokerIP, sizeof config.szBrokerIP, "127.0.0.1");
    config.port = 1883;
    std::string path = dir + "/DravinetConfig.ini";
    ASSERT_TRUE(svtest::WriteFile(path, "[MQTT_Broker]\nFallback=" + c.list + "\n"));
    std::snprintf(config.szIniConfigPath, sizeof config.szIniConfigPath, "%s", path.c_str());
    BrokerAccess access;
    testing::internal::CaptureStdout();
    ReadBrokerAccess(&config, nullptr, &access);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(access.addresses.size(), 1 + c.entries) << "IP and Port first";
    EXPECT_EQ(out.find("Fallback is longer than 4095 bytes") != std::string::npos, c.cut) << out;
    if (c.entries == 256) {
      EXPECT_EQ(access.addresses.back().port, 20255) << "in their order";
    }
  }
  svtest::RemoveTree(dir);
}

}  // namespace
