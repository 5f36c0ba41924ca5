// The fixtures themselves: a broker that carries messages byte for byte, and
// that comes back on the same port after a SIGKILL.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/test_broker.h"
#include "support/test_mqtt_client.h"
#include "support/test_wait.h"

namespace svtest {
namespace {

// The state letter of /proc/<pid>/stat ('T' when stopped).
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

TEST(Fixture, BrokerCarriesExactBytesAndComesBackOnItsPort) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error;
  const int port = broker.port;

  TestMqttClient observer;
  ASSERT_TRUE(observer.Connect(port));
  ASSERT_TRUE(observer.Subscribe("/korrit/admin/#"));
  TestMqttClient agent;
  ASSERT_TRUE(agent.Connect(port));

  const std::string bytes("{\"a\":1}\0tail", 12);
  ASSERT_TRUE(agent.Publish(AgentTopic("dev1", "deviceinfo"), bytes));
  ASSERT_TRUE(agent.Publish(AgentTopic("dev1", "notify"), ""));
  ASSERT_TRUE(observer.WaitForCount(AgentTopic("dev1", "notify"), 1, kShortMs));
  std::vector<ReceivedMessage> got = observer.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, bytes);
  EXPECT_EQ(got[0].payload.size(), 12u);
  EXPECT_EQ(got[1].payload, "");
  EXPECT_FALSE(got[0].retain);

  // A SIGKILLed broker leaves its port to the next instance; both clients
  // reconnect by themselves and the observer subscribes again.
  ASSERT_TRUE(broker.Kill9());
  EXPECT_FALSE(CanConnect(port, 200));
  ASSERT_TRUE(broker.Restart()) << broker.error;
  EXPECT_EQ(broker.port, port);
  ASSERT_TRUE(observer.WaitReady(kLongMs));
  ASSERT_TRUE(agent.WaitReady(kLongMs));
  observer.Clear();
  ASSERT_TRUE(agent.Publish(AgentTopic("dev1", "eventnotify"), "again"));
  ASSERT_TRUE(observer.WaitForCount(AgentTopic("dev1", "eventnotify"), 1, kShortMs));
  EXPECT_EQ(observer.MessagesOn(AgentTopic("dev1", "eventnotify"))[0].payload, "again");

  // A paused broker is stopped by the kernel and carries on when resumed.
  ASSERT_TRUE(broker.Pause());
  EXPECT_TRUE(WaitUntil([&] { return ProcessState(broker.pid) == 'T'; }, kShortMs));
  ASSERT_TRUE(agent.Publish(AgentTopic("dev1", "deviceinfo"), "held"));
  ASSERT_TRUE(broker.Resume());
  ASSERT_TRUE(observer.WaitForCount(AgentTopic("dev1", "deviceinfo"), 1, kShortMs));

  const pid_t pid = broker.pid;
  ASSERT_TRUE(broker.Stop());
  EXPECT_FALSE(broker.running());
  EXPECT_EQ(kill(pid, 0), -1);  // reaped, not a zombie
  EXPECT_NE(broker.Log().find("running"), std::string::npos);
}

TEST(Fixture, BrokerDiesWithATestProcessThatSkipsItsDestructors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static TestBroker broker;  // _exit skips its destructor
    pid_t pid = broker.Start() ? broker.pid : -1;
    if (write(fds[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  pid_t broker_pid = -1;
  ASSERT_EQ(read(fds[0], &broker_pid, sizeof(broker_pid)), static_cast<ssize_t>(sizeof(broker_pid)));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  ASSERT_GT(broker_pid, 0);
  // Gone, or a zombie of whoever reaps orphans here.
  EXPECT_TRUE(WaitUntil(
      [&] {
        char state = ProcessState(broker_pid);
        return state == '?' || state == 'Z';
      },
      kShortMs));
}

TEST(Fixture, RefusingBrokerRejectsAnonymousClients) {
  TestBroker broker;
  BrokerOptions options;
  options.allow_anonymous = false;
  options.extra_lines.push_back("max_queued_messages 0");
  ASSERT_TRUE(broker.Start(options)) << broker.error;
  TestMqttClient client;
  EXPECT_FALSE(client.Connect(broker.port, kShortMs));
  EXPECT_TRUE(WaitUntil([&] { return broker.CountInLog("not authorised") >= 1; }, kShortMs));
}

}  // namespace
}  // namespace svtest
