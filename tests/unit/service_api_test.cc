// The router from the MQTT layer's reports to the host's callback, driven
// directly: the library is started against a port where nothing listens,
// so no report comes from the network meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "api/serviceapi.h"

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
    // A bound socket that never listens: connects to it are refused, and
    // no other test can take the port meanwhile.
    port_socket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(port_socket_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(port_socket_, reinterpret_cast<sockaddr *>(&addr), &len), 0);

    char dir_template[] = "/tmp/sv-router-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    std::FILE *ini = std::fopen((dir_ + "/DravinetConfig.ini").c_str(), "w");
    ASSERT_NE(ini, nullptr);
    std::fprintf(ini, "[MQTT_Broker]\nPort=%d\n", ntohs(addr.sin_port));
    std::fclose(ini);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    calls.clear();
    ASSERT_EQ(SV_Initialize(Record, &marker_), 0);
  }
  void TearDown() override {
    SV_Uninitialize();
    if (chdir(old_cwd_) != 0) ADD_FAILURE() << "cannot go back to " << old_cwd_;
    std::remove((dir_ + "/DravinetConfig.ini").c_str());
    rmdir(dir_.c_str());
    close(port_socket_);
  }

  int port_socket_ = -1;
  std::string dir_;
  char old_cwd_[4096] = {0};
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
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(calls[i].event, i + 2);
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
