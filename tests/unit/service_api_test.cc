// The router from the MQTT layer's reports to the host's callback, driven
// directly: the library is started against a port where nothing listens,
// so no report comes from the network meanwhile.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/service_api.h"
#include "api/serviceapi.h"
#include "core/src/service_registry.h"
#include "support/test_refused_port.h"
#include "support/test_sanitizer.h"
#include "support/test_workdir.h"

namespace {

struct Call {
  int event;
  std::string name;
  std::string data;
  int dataLength;
  void *userData;
  int statusDuring;
};
std::vector<Call> calls;

int SV_CALL Record(int event, const char *name, const char *data, int dataLength, void *userData) {
  calls.push_back({event, name, data, dataLength, userData, SV_GetServiceStatus()});
  return 42;
}

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(refused_.port, 0);
    work_.reset(new svtest::ScopedWorkDir(refused_.port));
    ASSERT_TRUE(work_->ok);
    calls.clear();
    ASSERT_EQ(SV_Initialize(Record, &marker_), 0);
  }
  void TearDown() override {
    SV_Uninitialize();
    work_.reset();
  }

  // Connects to it are refused, and no other test can take the port meanwhile.
  svtest::RefusedPort refused_;
  std::unique_ptr<svtest::ScopedWorkDir> work_;
  int marker_ = 0;
};

TEST_F(Router, BrokerCodesAreCrossedAndSetTheStatusAfterTheCallback) {
  ASSERT_EQ(SV_GetServiceStatus(), SV_STATUS_CONNECTING);
  EXPECT_EQ(ServiceAPI(0, "ignored", "ignored", 7, nullptr), 42) << "the host's result";
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_CONNECTED);
  EXPECT_EQ(ServiceAPI(1, "ignored", nullptr, 0, nullptr), 42);
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_DISCONNECTED);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].event, SV_EVT_BROKER_CONNECTED);
  EXPECT_EQ(calls[1].event, SV_EVT_BROKER_DISCONNECTED);
  for (const Call &c : calls) {
    EXPECT_EQ(c.name, "ServiceSystem");
    EXPECT_EQ(c.data, "");
    EXPECT_EQ(c.dataLength, 0);
    EXPECT_EQ(c.userData, &marker_);
  }
  EXPECT_EQ(calls[0].statusDuring, SV_STATUS_CONNECTING) << "status written after the callback";
  EXPECT_EQ(calls[1].statusDuring, SV_STATUS_CONNECTED);
}

TEST_F(Router, ServiceCodesPassThroughAndLeaveTheStatus) {
  for (int event = 2; event <= 7; event++) {
    EXPECT_EQ(ServiceAPI(event, "svcA", "{\"x\":1}", 7, nullptr), 42);
  }
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(calls[i].event, static_cast<int>(i) + 2);
    EXPECT_EQ(calls[i].name, "svcA");
    EXPECT_EQ(calls[i].data, "{\"x\":1}");
    EXPECT_EQ(calls[i].dataLength, 7);
  }
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_CONNECTING);
}

TEST_F(Router, UnknownCodesArePrintedAndNeverReachTheHost) {
  for (int code : {8, -1, 1000}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ServiceAPI(code, "svcA", "", 0, nullptr), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[ServiceAPI] UnKnow Cmd = " + std::to_string(code) + " \r\n");
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_CONNECTING);
}

}  // namespace

namespace {

// The process's address space in bytes, or 0.
size_t AddressSpaceBytes() {
  FILE *status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmSize: %zu kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb * 1024;
}

// In a child under an address-space limit far below the host's claimed
// size: the list still comes whole, since the work buffer is the list's size.
void QueryWithAHugeClaimedSize(int port) {
  svtest::ScopedWorkDir work(port);
  if (!work.ok || SV_Initialize(nullptr, nullptr) != 0) std::_Exit(2);
  size_t space = AddressSpaceBytes();
  if (space == 0) std::_Exit(3);
  struct rlimit limit = {space + (256u << 20), space + (256u << 20)};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
  if (AddService("dev-q", "listed", nullptr) != 0) std::_Exit(5);
  // Only what is written must exist: the envelope of one entry.
  char buffer[256];
  int result = SV_Query_Service(buffer, 1 << 30);
  bool whole = result == 0 && std::strcmp(buffer, "{\"Service\":{\"e\":[{\"n\":\"listed\"}]} }") == 0;
  std::_Exit(whole ? 0 : 1);
}

TEST(QueryService, WorkBufferIsSizedToTheListNotToTheHostsClaim) {
  if (SV_SANITIZED) GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
  svtest::RefusedPort refused;
  ASSERT_NE(refused.port, 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(QueryWithAHugeClaimedSize(refused.port), ::testing::ExitedWithCode(0), "");
}

// One name comes and goes while another stays: every list the host reads
// holds the one that stayed.  The list was measured in one hold and written
// in a second, so a name added between them, earlier in the walk, pushed
// the later one out of a work buffer sized without it.
TEST(QueryService, ChurnOfOneNameNeverPushesOutOneThatStayed) {
  svtest::RefusedPort refused;
  ASSERT_NE(refused.port, 0);
  svtest::ScopedWorkDir work(refused.port);
  ASSERT_TRUE(work.ok);
  ASSERT_EQ(SV_Initialize(nullptr, nullptr), 0);
  ASSERT_EQ(AddService("dev-z", "svcz", nullptr), 0);
  ASSERT_EQ(AddService("dev-a", "svca", nullptr), 0);
  std::vector<char> buffer(4096);
  ASSERT_EQ(SV_Query_Service(buffer.data(), 4096), 0);
  ASSERT_STREQ(buffer.data(), "{\"Service\":{\"e\":[{\"n\":\"svca\"},{\"n\":\"svcz\"}]} }")
      << "the churning name walks first";

  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    while (!stop.load()) {
      AddService("dev-a", "svca", nullptr);
      RemoveService("dev-a", "svca");
    }
  });
  const int kCalls = 200000;
  int without = 0;
  std::string example;
  for (int i = 0; i < kCalls; i++) {
    if (SV_Query_Service(buffer.data(), 4096) != 0 || std::strstr(buffer.data(), "svcz") == nullptr) {
      if (without++ == 0) example = buffer.data();
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(without, 0) << "of " << kCalls << " lists, e.g. " << example;
  EXPECT_EQ(SV_Uninitialize(), 0);
}

}  // namespace
