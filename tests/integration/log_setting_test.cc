// The "Log" key of section "Diagnostics": a real host process started in a
// working directory with its DravinetConfig.ini, against a real broker, and
// where its library's lines end up.
#include <sys/stat.h>

#include <string>

#include "host_fixture.h"
#include "support/test_broker.h"

namespace svtest {
namespace {

const std::string kHostLines = "host: connected, library v1.0.3\nhost: stopped\n";
const std::string kConnected = "MqttHal_Connect_Callback code=0\n";

struct LogSetting : HostFixture {
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(broker.Start()) << broker.error;
    brokerLine = "Broker IP:127.0.0.1 Port:" + std::to_string(broker.port) + "\n";
  }

  // The INI of the broker plus `diagnostics` lines, in a fresh cwd.
  std::string WorkDir(const std::string& name, const std::string& diagnostics) {
    std::string cwd = dir + "/" + name;
    EXPECT_EQ(mkdir(cwd.c_str(), 0700), 0);
    EXPECT_TRUE(WriteFile(cwd + "/DravinetConfig.ini", BrokerIni(broker.port) + diagnostics));
    return cwd;
  }

  // Runs the host to its end in cwd; false when it failed or did not end.
  bool RunHost(const std::string& cwd, TestProcess* host) {
    return HostFixture::RunHost(cwd, "", host) == 0;  // the working directory's file
  }

  TestBroker broker;
  std::string brokerLine;
};

// The library's lines in `text`, in order, each whole.
::testing::AssertionResult HasLibraryLines(const std::string& text, const std::string& brokerLine) {
  size_t b = text.find(brokerLine);
  size_t c = text.find(kConnected);
  if (b == std::string::npos || c == std::string::npos || c < b)
    return ::testing::AssertionFailure() << "no library lines in order in:\n" << text;
  return ::testing::AssertionSuccess();
}

TEST_F(LogSetting, EachKeywordSendsTheLinesWhereItSays) {
  struct Case {
    const char* name;
    std::string diagnostics;  // INI lines after the broker's section
    bool onStdout;
    bool onStderr;
  } cases[] = {
      {"absent", "", true, false},                                 // the default: standard output
      {"othersection", "[Other]\nLog=none\n", true, false},       // only its own section counts
      {"stdout", "[Diagnostics]\nLog=stdout\n", true, false},
      {"stderr", "[Diagnostics]\nLog=stderr\n", false, true},
      {"none", "[Diagnostics]\nLog = none\n", false, false},      // blanks trimmed as for every key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProcess host;
    ASSERT_TRUE(RunHost(WorkDir(c.name, c.diagnostics), &host)) << host.error << host.Err();
    std::string out = host.Out();
    std::string err = host.Err();
    if (c.onStdout) {
      EXPECT_TRUE(HasLibraryLines(out, brokerLine));
      // Library and host share the one stream, in the order of the calls.
      EXPECT_LT(out.find(kConnected), out.find("host: connected"));
    } else {
      EXPECT_EQ(out, kHostLines);
    }
    if (c.onStderr) {
      EXPECT_TRUE(HasLibraryLines(err, brokerLine));
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(LogSetting, AFileGetsEveryLineAppendedAndFlushedWhileTheHostRuns) {
  std::string cwd = WorkDir("file", "[Diagnostics]\nLog=library.log\n");
  std::string log = cwd + "/library.log";  // relative: the working directory's
  ASSERT_TRUE(WriteFile(log, "earlier line\n"));
  TestProcess host;
  ASSERT_TRUE(StartHost(cwd, "", &host, {"--hold"})) << host.error;
  ASSERT_TRUE(host.WaitOut("host: connected", kLongMs)) << host.Err();
  // Killed without a chance to flush: what is in the file was written at once.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find(kConnected) != std::string::npos; }, kShortMs));
  host.Kill();
  std::string text = ReadFile(log);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_TRUE(HasLibraryLines(text, brokerLine));
  EXPECT_EQ(host.Out(), "host: connected, library v1.0.3\n");
  EXPECT_EQ(host.Err(), "");
}

TEST_F(LogSetting, AFileThatCannotBeOpenedIsSaidOnceAndStdoutTakesTheLines) {
  std::string cwd = WorkDir("unopenable", "");
  for (const std::string& path : {dir + "/no/such/dir/library.log", cwd}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(WriteFile(cwd + "/DravinetConfig.ini",
                          BrokerIni(broker.port) + "[Diagnostics]\nLog=" + path + "\n"));
    TestProcess host;
    ASSERT_TRUE(RunHost(cwd, &host)) << host.error << host.Err();
    std::string out = host.Out();
    std::string said = "[core/src/ostmqtthal][MqttHal_Initialize] Log file " + path +
                       " cannot be opened, lines go to standard output\n";
    EXPECT_EQ(CountOf(out, said), 1u) << out;
    EXPECT_EQ(out.find(said), 0u) << out;  // before any other line of the start
    EXPECT_TRUE(HasLibraryLines(out, brokerLine));
    EXPECT_EQ(host.Err(), "");
  }
}

}  // namespace
}  // namespace svtest
