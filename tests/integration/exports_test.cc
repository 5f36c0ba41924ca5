// The exports with no broker at all: the exported set, and every export's
// answer before a start (they may be called in any state).
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "serviceapi.h"

namespace {

// Runs nm and gathers the names it lists. If it cannot be run the set is empty, which fails the
// comparison instead of passing unnoticed.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (fgets(line, sizeof(line), p)) {
    // "<address> <type> <name>[@@version]"
    char addr[64], type[8], name[400];
    // Each width is one less than its array, leaving room for the terminator. Lines without all
    // three fields are skipped.
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) {
      std::string n(name);
      // Cuts a symbol version off: "SV_Action@@V1" has its first @ at 9, which leaves "SV_Action".
      // Without an @, find gives npos and the whole name stays.
      names.insert(n.substr(0, n.find('@')));
    }
  }
  pclose(p);
  return names;
}

TEST(Exports, SharedLibraryDefinesExactlyTheNineCalls) {
  const std::set<std::string> expected = {
      "SV_Action",        "SV_AutoReportStart", "SV_AutoReportStop",
      "SV_GetCapability", "SV_GetServiceStatus", "SV_GetVersion",
      "SV_Initialize",    "SV_Query_Service",   "SV_Uninitialize"};
  // Comparing whole sets catches an internal symbol that leaks out as well as a missing call.
  EXPECT_EQ(DefinedDynamicSymbols(SV_LIBRARY_PATH), expected);
}

TEST(Exports, VersionIsCutToTheBufferAndAlwaysTerminated) {
  struct Case {
    int size;
    const char* want;
  };
  const Case cases[] = {
      {64, "v1.0.3"},
      {7, "v1.0.3"},  // exactly fits with its terminator
      {6, "v1.0."},
      {4, "v1."},
      {1, ""},
  };
  for (const Case& c : cases) {
    // Larger than the biggest size in the table, 64, so buf[c.size] is always inside the array.
    // For size 6 the text fills 0 to 4, the terminator is at 5 and the x at 6 must survive.
    char buf[80];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(SV_GetVersion(buf, c.size), 0) << c.size;
    EXPECT_STREQ(buf, c.want) << c.size;
    EXPECT_EQ(buf[c.size], 'x') << "wrote past size " << c.size;
  }
  char buf[8] = "keep";
  // No room and no buffer both count as success here, unlike in SV_Query_Service, which answers -1
  // to them.
  EXPECT_EQ(SV_GetVersion(buf, 0), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(SV_GetVersion(nullptr, 16), 0);
}

// The header's numbers, the library's text and the project's version (which
// names the packages and the shared object) are one version.
TEST(Exports, VersionNumbersOfTheHeaderMatchTheTextAndTheProject) {
  const std::string numbers = std::to_string(SV_VERSION_MAJOR) + "." +
                              std::to_string(SV_VERSION_MINOR) + "." +
                              std::to_string(SV_VERSION_PATCH);
  char text[32] = {0};
  ASSERT_EQ(SV_GetVersion(text, sizeof(text)), 0);
  EXPECT_EQ(std::string(text), "v" + numbers);
  EXPECT_EQ(numbers, SV_PROJECT_VERSION);
}

TEST(Exports, BeforeStartRequestsFailAndTheListIsEmpty) {
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_UNINITIALIZED);
  EXPECT_EQ(SV_Uninitialize(), -1);

  char cap[256] = "untouched";
  EXPECT_EQ(SV_GetCapability("svc", cap, sizeof(cap)), -1);
  // A failed request must leave the caller's buffer as it was.
  EXPECT_STREQ(cap, "untouched");
  EXPECT_EQ(SV_AutoReportStart("svc", "{}", 2), -1);
  EXPECT_EQ(SV_AutoReportStop("svc", "{}", 2), -1);
  EXPECT_EQ(SV_Action("svc", "{}", 2), -1);

  const std::string empty = "{\"Service\":{\"e\":[ ]} }";
  char list[128];
  std::memset(list, 'x', sizeof(list));
  EXPECT_EQ(SV_Query_Service(list, sizeof(list)), 0);
  EXPECT_EQ(std::string(list), empty);

  std::memset(list, 'x', sizeof(list));
  // Size 10 holds nine characters and the terminator at index 9, so index 10 must keep its x.
  EXPECT_EQ(SV_Query_Service(list, 10), 0);
  EXPECT_EQ(std::string(list), empty.substr(0, 9));
  EXPECT_EQ(list[10], 'x');

  std::memset(list, 'x', sizeof(list));
  EXPECT_EQ(SV_Query_Service(list, 1), 0);
  EXPECT_EQ(list[0], '\0');

  std::memset(list, 'x', sizeof(list));
  // Without room for even a terminator the call fails and writes nothing.
  EXPECT_EQ(SV_Query_Service(list, 0), -1);
  EXPECT_EQ(SV_Query_Service(list, -5), -1);
  EXPECT_EQ(list[0], 'x');
  EXPECT_EQ(SV_Query_Service(nullptr, 100), -1);
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_UNINITIALIZED);
}

}  // namespace
