// Which configuration file a start reads: DRAVINET_CONFIG's when it is set
// and not empty, else DravinetConfig.ini in the working directory, never
// another one; and the line after "Broker IP" that says which it was.  A
// real host process, against a real broker where it must connect.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host_fixture.h"
#include "support/test_broker.h"

namespace svtest {
namespace {

const std::string kNoneRead = "No configuration file read, defaults used\n";
const std::string kDefaultsLine = "Broker IP:127.0.0.1 Port:1883\n";

struct ConfigFile : HostFixture {
  void SetUp() override {
    HostFixture::SetUp();
    cwd = dir + "/cwd";
    ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
  }

  // Runs the host with DRAVINET_CONFIG=named in cwd; its exit code.
  int RunHost(const std::string& named, TestProcess* host, bool startOnly) {
    return HostFixture::RunHost(cwd, named, host, startOnly ? std::vector<std::string>{"--start-only"}
                                                             : std::vector<std::string>{});
  }

  std::string cwd;  // the host's working directory
};

TEST_F(ConfigFile, TheNamedFileIsReadInsteadOfTheWorkingDirectorysOne) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error;
  // The working directory's file names no broker at all.
  ASSERT_TRUE(WriteFile(cwd + "/DravinetConfig.ini", BrokerIni(FreeLoopbackPort())));
  ASSERT_EQ(mkdir((dir + "/elsewhere").c_str(), 0700), 0);
  // Its Log key counts as well: the lines go to stderr.
  ASSERT_TRUE(WriteFile(dir + "/elsewhere/host.ini",
                        BrokerIni(broker.port) + "[Diagnostics]\nLog=stderr\n"));
  const std::string brokerLine = "Broker IP:127.0.0.1 Port:" + std::to_string(broker.port) + "\n";
  struct Case {
    std::string named;
    std::string read;  // the path the line gives
  } cases[] = {
      {dir + "/elsewhere/host.ini", dir + "/elsewhere/host.ini"},
      {"../elsewhere/host.ini", cwd + "/../elsewhere/host.ini"},  // against the working directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    TestProcess host;
    ASSERT_EQ(RunHost(c.named, &host, false), 0) << host.Err();
    EXPECT_NE(host.Err().find(brokerLine + "Configuration read from " + c.read + "\n"),
              std::string::npos)
        << host.Err();
    EXPECT_EQ(host.Out(), "host: connected, library v1.0.3\nhost: stopped\n");
  }
}

TEST_F(ConfigFile, ANamedFileThatCannotBeReadGivesOneLineAndTheDefaults) {
  // A working directory's file that must not be read in its place.
  ASSERT_TRUE(WriteFile(cwd + "/DravinetConfig.ini", BrokerIni(4321) + "[Diagnostics]\nLog=none\n"));
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(dir + "/closed.ini", BrokerIni(4321)));
  ASSERT_EQ(chmod((dir + "/closed.ini").c_str(), 0), 0);
  struct Case {
    std::string named;
    std::string said;  // what the line gives for it
  } cases[] = {
      {dir + "/missing.ini", dir + "/missing.ini"},
      {"missing.ini", "missing.ini"},  // relative: not looked for anywhere else
      {dir, dir},                      // a directory
      {dir + "/fifo", dir + "/fifo"},  // would block a reader
      {dir + "/closed.ini", dir + "/closed.ini"},
      {std::string(5000, 'a'), "(too long)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    if (c.said == dir + "/closed.ini" && geteuid() == 0) continue;  // root reads it anyway
    TestProcess host;
    ASSERT_EQ(RunHost(c.named, &host, true), 0) << host.Err();
    std::string said = "[core/src/ostmqtthal][MqttHal_Initialize] DRAVINET_CONFIG=" + c.said +
                       " cannot be read, defaults used\n";
    EXPECT_EQ(host.Out(), said + kDefaultsLine + kNoneRead + "host: stopped\n");
    EXPECT_EQ(host.Err(), "");
  }
}

TEST_F(ConfigFile, TheLineAfterTheBrokersSaysWhichFileWasRead) {
  {
    SCOPED_TRACE("no file");
    TestProcess host;
    ASSERT_EQ(RunHost("", &host, true), 0) << host.Err();
    EXPECT_EQ(host.Out(), kDefaultsLine + kNoneRead + "host: stopped\n");
  }
  {
    SCOPED_TRACE("the working directory's");
    ASSERT_TRUE(WriteFile(cwd + "/DravinetConfig.ini", "[MQTT_Broker]\nPort=4321\n"));
    TestProcess host;
    ASSERT_EQ(RunHost("", &host, true), 0) << host.Err();
    EXPECT_EQ(host.Out(), "Broker IP:127.0.0.1 Port:4321\nConfiguration read from " + cwd +
                              "/DravinetConfig.ini\nhost: stopped\n");
  }
}

}  // namespace
}  // namespace svtest
