// The entries of the Fallback list: which texts name a broker and which
// are skipped.
#include "core/src/broker_access.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
