// svctl as an operator runs it: the real binary against a real broker and
// real sv-agent processes, judged by exit code, stdout and stderr.
#include <signal.h>
#include <sys/stat.h>

#include <cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_agent_protocol.h"
#include "support/test_broker.h"
#include "support/test_certificates.h"
#include "support/test_credentials.h"
#include "support/test_json.h"
#include "support/test_mqtt_client.h"
#include "support/test_process.h"
#include "support/test_refused_port.h"
#include "support/test_wait.h"
#include "support/test_workdir.h"

namespace {

using svtest::JsonDoc;
using svtest::kLongMs;
using svtest::NumberOf;
using svtest::StringOf;
using svtest::TestProcess;

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

struct Result {
  int code = -1;
  std::string out, err;
};

// Every svctl run gets a fresh cwd and TMPDIR inside the test's directory.
class SvctlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp.ok()); }

  // cwd and TMPDIR for every child.
  svtest::ProcessOptions ChildOptions() const {
    svtest::ProcessOptions options{cwd, {"TMPDIR=" + tmp}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return options;
  }

  bool StartSvctl(TestProcess *c, std::vector<std::string> args) {
    args.insert(args.begin(), SVCTL_PATH);
    return c->Start(args, ChildOptions());
  }

  Result Svctl(const std::vector<std::string> &args, int timeoutMs = kLongMs) {
    TestProcess c;
    Result r;
    if (!StartSvctl(&c, args)) return r;
    r.code = c.WaitExit(timeoutMs);
    r.out = c.Out();
    r.err = c.Err();
    return r;
  }

  // What svctl must leave behind: no private directory, and a stdout free
  // of the library's own lines.
  void ExpectCleanRun(const Result &r) {
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "private directory left behind";
    EXPECT_EQ(r.out.find("Broker IP"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MqttHal"), std::string::npos) << r.out;
  }

  const svtest::ScopedChildDirs temp{"svctl-test"};
  const std::string &dir = temp.dir, &cwd = temp.cwd, &tmp = temp.tmp;
  std::vector<std::string> env;  // more "NAME=value" for every child
};

// The rules themselves are a unit table (svctl_args_test.cc); here is what
// the process does with a broken command line: exit 2, nothing on stdout,
// the reason and where to look on stderr, and no private directory made.
TEST_F(SvctlTest, UsageErrorsExit2WithTheReasonOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // whole, or its start when it ends in "..."
  } const cases[] = {
      {{}, "usage: svctl [OPTIONS] COMMAND [ARGS]\n..."},
      {{"bogus"}, "svctl: unknown command bogus\nTry 'svctl --help'.\n"},
      {{"--broker", "127.0.0.1:1", "cap"},
       "svctl: cap: expected cap NAME [--raw] [--wait S]\nTry 'svctl cap --help'.\n"},
      {{"--broker", "127.0.0.1:1", "action", "alpha", "{"},
       "svctl: REQUEST is not valid JSON (near byte 1)\nTry 'svctl action --help'.\n"},
  };
  for (const Case &c : cases) {
    Result r = Svctl(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    if (c.err.size() > 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(SvctlTest, HelpOfEveryCommandGoesToStdout) {
  const char *const commands[] = {"watch", "list", "cap", "start", "stop", "action"};
  for (const char *name : commands) {
    std::string usage = std::string("usage: svctl ") + name;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{name, "--help"}, {"help", name}, {"-h", name}}) {
      Result r = Svctl(args);
      EXPECT_EQ(r.code, 0) << name;
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
      EXPECT_NE(r.out.find("Exit codes"), std::string::npos) << name;
    }
  }
  Result r = Svctl({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char *name : commands)
    EXPECT_NE(r.out.find(std::string("svctl ") + name), std::string::npos) << name;
}

// Nothing listens on the port: every command that needs the broker says
// what it waits for and ends with 3 within its bound, saying what it found
// there (the library has no line for a refused connect), leaving nothing
// behind.
TEST_F(SvctlTest, UnreachableBrokerExits3AfterItsBound) {
  svtest::RefusedPort refused;
  int port = refused.port;
  ASSERT_GT(port, 0);
  std::string broker = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(svtest::WriteFile(cwd + "/DravinetConfig.ini", svtest::BrokerIni(port)));
  const std::vector<std::string> cases[] = {
      {"--broker", broker, "list", "--wait", "1"},
      {"list", "--wait", "1"},  // the address from the working directory's INI
      {"--broker", broker, "cap", "alpha", "--wait", "1"},
      {"--broker", broker, "action", "alpha", "{}", "--timeout", "1"},
      {"--broker", broker, "start", "alpha", "--timeout", "1"},
      {"--broker", broker, "watch", "--wait", "1"},
  };
  for (const std::vector<std::string> &args : cases) {
    SCOPED_TRACE(args[args.size() - 3]);
    Result r = Svctl(args);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("waiting for broker " + broker + " ..."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("svctl: broker " + broker + " not reached within 1 s: connection refused\n"),
              std::string::npos)
        << r.err;
    ExpectCleanRun(r);
  }
}

TEST_F(SvctlTest, SignalWhileWaitingCleansUp) {
  int port = svtest::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  std::string broker = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    int signo;
    int code;
  } const cases[] = {
      {{"--broker", broker, "list", "--wait", "600"}, SIGINT, 128 + SIGINT},
      {{"--broker", broker, "cap", "alpha", "--wait", "600"}, SIGTERM, 128 + SIGTERM},
      {{"--broker", broker, "watch"}, SIGHUP, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[2]);
    TestProcess child;
    ASSERT_TRUE(StartSvctl(&child, c.args)) << child.error;
    ASSERT_TRUE(child.WaitErr("waiting for broker", kLongMs)) << child.Err();
    EXPECT_FALSE(std::filesystem::is_empty(tmp)) << "the private directory is in use";
    ASSERT_TRUE(child.Signal(c.signo));
    EXPECT_EQ(child.WaitExit(kLongMs), c.code) << child.Err();
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

// A broker and sv-agent processes, each agent with a short heartbeat so a
// new host learns of it quickly.  The observer sees everything published.
class SvctlAgentTest : public SvctlTest {
 protected:
  void SetUp() override {
    SvctlTest::SetUp();
    ASSERT_TRUE(broker.Start()) << broker.error;
    ASSERT_TRUE(observer.Connect(broker.port));
    ASSERT_TRUE(observer.Subscribe("/korrit/admin/#"));
    address = "127.0.0.1:" + std::to_string(broker.port);
  }
  void TearDown() override {
    for (auto &agent : agents) {
      agent->Signal(SIGTERM);
      EXPECT_EQ(agent->WaitExit(kLongMs), 0) << agent->Err();
    }
    agents.clear();
    observer.Disconnect();
    broker.Stop();
    SvctlTest::TearDown();
  }

  // Starts sv-agent and waits for its announcement.
  TestProcess *StartAgent(const std::string &name) {
    agents.push_back(std::make_unique<TestProcess>());
    TestProcess *c = agents.back().get();
    std::string dev = "dev-" + name;
    bool started = c->Start({SV_AGENT_PATH, "--dev", dev, "--name", name, "--broker",
                             address, "--heartbeat", "0.5"},
                            ChildOptions());
    if (!started) return nullptr;
    if (!observer.WaitForCount(svtest::AgentTopic(dev, "agentinfoack"), 1, kLongMs))
      return nullptr;
    return c;
  }

  // svctl with --broker pointing at the test's broker.
  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--broker", address});
    return Svctl(args);
  }

  // Parses every stdout line of a --json run as an event object.
  static std::vector<std::unique_ptr<JsonDoc>> Events(const std::string &out) {
    std::vector<std::unique_ptr<JsonDoc>> events;
    for (const std::string &line : Lines(out)) {
      events.push_back(std::make_unique<JsonDoc>(line));
      EXPECT_TRUE(cJSON_IsObject(events.back()->root)) << line;
    }
    return events;
  }

  svtest::TestBroker broker;
  svtest::TestMqttClient observer;
  std::vector<std::unique_ptr<TestProcess>> agents;
  std::string address;
};

TEST_F(SvctlAgentTest, ListShowsEveryAgentAsReadyTableOrLibraryText) {
  ASSERT_NE(StartAgent("alpha"), nullptr);
  ASSERT_NE(StartAgent("beta-longer-name"), nullptr);

  Result r = Run({"list", "--wait", "4"});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectCleanRun(r);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  size_t column = lines[0].find("READY");
  ASSERT_NE(column, std::string::npos) << r.out;
  EXPECT_EQ(lines[0].rfind("NAME", 0), 0u);
  std::set<std::string> names;
  for (size_t i = 1; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].substr(column), "yes") << "aligned and ready: " << r.out;
    names.insert(lines[i].substr(0, lines[i].find(' ')));
  }
  EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta-longer-name"}));

  // --json is the library's own text, read here from the working
  // directory's INI rather than --broker.
  ASSERT_TRUE(svtest::WriteFile(cwd + "/DravinetConfig.ini", svtest::BrokerIni(broker.port)));
  r = Svctl({"list", "--json", "--wait", "4"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(r.out.rfind("{\"Service\":{\"e\":[", 0), 0u) << r.out;
  JsonDoc doc(r.out);
  const cJSON *entries = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.root, "Service"), "e");
  std::set<std::string> listed;
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, entries) listed.insert(StringOf(cJSON_GetObjectItem(entry, "n")));
  EXPECT_EQ(listed, names);
}

// DRAVINET_CONFIG names the library's file: svctl follows it without
// --broker and points it at its private file with --broker.
TEST_F(SvctlAgentTest, TheFileTheEnvironmentNamesServesWithoutBrokerAndYieldsToIt) {
  ASSERT_NE(StartAgent("alpha"), nullptr);
  const std::string named = dir + "/named.ini";
  const std::string nowhere = svtest::BrokerIni(svtest::FreeLoopbackPort());
  env = {"DRAVINET_CONFIG=" + named};

  ASSERT_TRUE(svtest::WriteFile(named, nowhere));
  Result r = Run({"list", "--wait", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectCleanRun(r);
  EXPECT_EQ(Lines(r.out).size(), 2u) << r.out;

  ASSERT_TRUE(svtest::WriteFile(named, svtest::BrokerIni(broker.port)));
  ASSERT_TRUE(svtest::WriteFile(cwd + "/DravinetConfig.ini", nowhere));
  r = Svctl({"list", "--wait", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectCleanRun(r);
  EXPECT_EQ(Lines(r.out).size(), 2u) << r.out;
}

TEST_F(SvctlAgentTest, CapPrintsTheAgentsCapabilityPrettyOrRaw) {
  ASSERT_NE(StartAgent("alpha"), nullptr);

  Result pretty = Run({"cap", "alpha"});
  ASSERT_EQ(pretty.code, 0) << pretty.err;
  ExpectCleanRun(pretty);
  EXPECT_GT(Lines(pretty.out).size(), 5u) << "formatted over several lines";
  JsonDoc doc(pretty.out);
  const cJSON *info =
      cJSON_GetObjectItem(cJSON_GetObjectItem(doc.root, "quilCommData"), "infoSpec");
  EXPECT_EQ(StringOf(cJSON_GetObjectItem(info, "hostname")), "alpha") << pretty.out;

  Result raw = Run({"cap", "alpha", "--raw"});
  ASSERT_EQ(raw.code, 0) << raw.err;
  ASSERT_EQ(Lines(raw.out).size(), 1u);
  // Byte for byte one of the capabilities the agent published.
  bool seen = false;
  for (const auto &m : observer.MessagesOn(svtest::AgentTopic("dev-alpha", "agentactionreq")))
    seen = seen || m.payload + "\n" == raw.out;
  EXPECT_TRUE(seen) << raw.out;

  Result missing = Run({"cap", "nosuch", "--wait", "2"});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("no service nosuch"), std::string::npos) << missing.err;
}

TEST_F(SvctlAgentTest, StartPrintsReplyAndDataThenStopEndsAtItsReply) {
  ASSERT_NE(StartAgent("alpha"), nullptr);
  const std::string requests = svtest::AgentTopic("dev-alpha", "agentcallbackreq");

  Result start = Run({"start", "alpha", "--json", "--wait", "3"});
  ASSERT_EQ(start.code, 0) << start.err;
  ExpectCleanRun(start);
  int replies = 0, reports = 0;
  for (const auto &e : Events(start.out)) {
    EXPECT_EQ(StringOf(cJSON_GetObjectItem(e->root, "service")), "alpha");
    std::string data = StringOf(cJSON_GetObjectItem(e->root, "data"));
    EXPECT_EQ(NumberOf(cJSON_GetObjectItem(e->root, "dataLength")),
              static_cast<double>(data.size()));
    double code = NumberOf(cJSON_GetObjectItem(e->root, "event"));
    if (code == 6 && data.find("\"commCmd\":2054") != std::string::npos) replies++;
    if (code == 5) reports++;
  }
  EXPECT_EQ(replies, 1) << start.out;
  EXPECT_GE(reports, 1) << start.out;
  auto sent = [&](const char *cmd) {
    for (const auto &m : observer.MessagesOn(requests))
      if (m.payload.find(cmd) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(sent("\"commCmd\":2053"));

  Result stop = Run({"stop", "alpha"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  EXPECT_TRUE(sent("\"commCmd\":2056"));
  std::vector<std::string> lines = Lines(stop.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("ACTION_RESULT"), std::string::npos) << stop.out;
  EXPECT_NE(lines.back().find("2057"), std::string::npos) << stop.out;
}

TEST_F(SvctlAgentTest, ActionExitCodeFollowsTheReply) {
  ASSERT_NE(StartAgent("alpha"), nullptr);
  ASSERT_TRUE(svtest::WriteFile(
      cwd + "/read.json", "{\"quilCommData\":{\"commCmd\":523,\"sessionID\":\"file\"}}\n"));
  struct Case {
    std::string request;
    int code;
    const char *why;
  } const cases[] = {
      {"{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":30,"
       "\"sessionID\":\"t-set\"}}",
       0, "set the simulated sensor: 200"},
      {"@read.json", 0, "request from a file, relative to the working directory"},
      {"{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"load1\",\"value\":1}}", 1,
       "read-only sensor: 403"},
      {"{\"quilCommData\":{\"commCmd\":9999,\"sessionID\":\"t-unknown\"}}", 1,
       "unknown commCmd: 404"},
  };
  for (const Case &c : cases) {
    Result r = Run({"action", "alpha", c.request, "--json"});
    EXPECT_EQ(r.code, c.code) << c.why << "\n" << r.err;
    auto events = Events(r.out);
    ASSERT_FALSE(events.empty()) << c.why;
    EXPECT_EQ(NumberOf(cJSON_GetObjectItem(events.back()->root, "event")), 6) << c.why;
  }

  // The request arrives as given, byte for byte.
  const std::string exact = "{ \"quilCommData\" : {\"commCmd\":523, \"sessionID\":\"exact\"} }";
  Result r = Run({"action", "alpha", exact});
  EXPECT_EQ(r.code, 0) << r.err;
  bool seen = false;
  for (const auto &m : observer.MessagesOn(svtest::AgentTopic("dev-alpha", "agentcallbackreq")))
    seen = seen || m.payload == exact;
  EXPECT_TRUE(seen);

  r = Run({"action", "nosuch", "{}", "--timeout", "2"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("no service nosuch"), std::string::npos) << r.err;
}

// A service that leaves while svctl waits for what its request brings: the
// leave is printed like any event and ends the wait, and the exit code says
// whether anything had come back.  The agent is a test client, so it can
// leave at any step.
TEST_F(SvctlAgentTest, LeaveDuringTheWaitIsPrintedAndTheExitFollowsWhatCameBack) {
  svtest::TestMqttClient agent;
  ASSERT_TRUE(agent.Connect(broker.port));
  int probes = 0;
  struct Sent {
    const char *kind;
    const char *payload;
  };
  const Sent data = {"deviceinfo", "{\"quilCommData\":{\"commCmd\":2055,\"readings\":[]}}"};
  const Sent failedReply = {"agentactionreq",
                            "{\"quilCommData\":{\"commCmd\":2054,\"response\":{\"statuscode\":500}}}"};
  const Sent notify = {"eventnotify", "{\"quilCommData\":{\"commCmd\":2059,\"event\":{}}}"};
  struct Case {
    std::vector<std::string> command;  // NAME follows the first word
    std::vector<Sent> before;          // what the agent sends before it leaves
    int code;
    std::vector<int> printed;          // the events on stdout, in order
    const char *err;                   // part of stderr
  } const cases[] = {
      {{"start"}, {}, 3, {3}, "nothing came back from "},
      {{"start"}, {data}, 0, {5, 3}, "the service went away"},
      // Without a sessionID of its own the request takes any reply.
      {{"start", "{\"quilCommData\":{\"commCmd\":2053}}"}, {failedReply}, 1, {6, 3},
       "reported a failure"},
      {{"action", "{\"quilCommData\":{\"commCmd\":523}}"}, {}, 3, {3}, "no reply from "},
      {{"stop"}, {notify}, 3, {7, 3}, "no reply from "},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string name = "leaver-" + std::to_string(++n), dev = "dev-" + name;
    SCOPED_TRACE(name + " " + c.command[0]);
    std::vector<std::string> args = {"--broker", address, c.command[0], name};
    args.insert(args.end(), c.command.begin() + 1, c.command.end());
    args.insert(args.end(), {"--json", "--wait", "600"});
    TestProcess child;
    ASSERT_TRUE(StartSvctl(&child, args)) << child.error;
    // Once a probe is answered, svctl's library hears the announcement.
    ASSERT_TRUE(svtest::WaitHeartbeatAnswered(&observer, &agent, &probes));
    ASSERT_TRUE(agent.Publish(svtest::AgentTopic(dev, "agentinfoack"), svtest::Announcement(name)));
    ASSERT_TRUE(observer.WaitForCount(svtest::CallbackTopic(dev), 1, kLongMs));
    ASSERT_TRUE(agent.Publish(svtest::AgentTopic(dev, "agentactionreq"), svtest::Capability(name)));
    ASSERT_TRUE(observer.WaitForCount(svtest::CallbackTopic(dev), 2, kLongMs)) << child.Err();
    for (const Sent &m : c.before) ASSERT_TRUE(agent.Publish(svtest::AgentTopic(dev, m.kind), m.payload));
    ASSERT_TRUE(agent.Publish(svtest::AgentTopic(dev, "agentinfoack"), svtest::Announcement(name, "0")));

    EXPECT_EQ(child.WaitExit(kLongMs), c.code) << child.Err();
    std::vector<int> printed;
    for (const auto &e : Events(child.Out())) {
      printed.push_back(static_cast<int>(NumberOf(cJSON_GetObjectItem(e->root, "event"))));
      EXPECT_EQ(StringOf(cJSON_GetObjectItem(e->root, "service")), name);
    }
    EXPECT_EQ(printed, c.printed) << child.Out();
    EXPECT_NE(child.Err().find(c.err), std::string::npos) << child.Err();
  }
  agent.Disconnect();
}

// A broker lost while svctl waits for what its request brings is the
// broker's loss, not the service's leave: both events are printed, and the
// exit is 3 even after data came (the leave above, with data, is 0).
TEST_F(SvctlAgentTest, ABrokerLossDuringARequestIsTheBrokersAndExits3) {
  svtest::TestMqttClient agent;
  ASSERT_TRUE(agent.Connect(broker.port));
  int probes = 0;
  const std::string name = "lost", dev = "dev-lost";
  TestProcess child;
  ASSERT_TRUE(StartSvctl(&child, {"--broker", address, "start", name, "--json", "--wait", "600"}))
      << child.error;
  ASSERT_TRUE(svtest::WaitHeartbeatAnswered(&observer, &agent, &probes));
  ASSERT_TRUE(agent.Publish(svtest::AgentTopic(dev, "agentinfoack"), svtest::Announcement(name)));
  ASSERT_TRUE(observer.WaitForCount(svtest::CallbackTopic(dev), 1, kLongMs));
  ASSERT_TRUE(agent.Publish(svtest::AgentTopic(dev, "agentactionreq"), svtest::Capability(name)));
  ASSERT_TRUE(observer.WaitForCount(svtest::CallbackTopic(dev), 2, kLongMs)) << child.Err();
  ASSERT_TRUE(agent.Publish(svtest::AgentTopic(dev, "deviceinfo"),
                            "{\"quilCommData\":{\"commCmd\":2055,\"readings\":{}}}"));
  ASSERT_TRUE(child.WaitOut("\"event\":5,", kLongMs)) << child.Out();
  agent.Disconnect();
  observer.Disconnect();
  ASSERT_TRUE(broker.Stop());

  EXPECT_EQ(child.WaitExit(kLongMs), 3) << child.Err();
  std::vector<int> printed;
  for (const auto &e : Events(child.Out()))
    printed.push_back(static_cast<int>(NumberOf(cJSON_GetObjectItem(e->root, "event"))));
  EXPECT_EQ(printed, (std::vector<int>{5, 3, 0})) << child.Out();
  EXPECT_NE(child.Err().find("svctl: broker connection lost while waiting for lost\n"),
            std::string::npos)
      << child.Err();
  EXPECT_EQ(child.Err().find("went away"), std::string::npos) << child.Err();
}

// Plain watch writes an auto-report's readings by name with the units of
// the service's capability, and an event's sensor, state and value, ahead
// of the cut that keeps its line short.
TEST_F(SvctlAgentTest, PlainWatchShowsReadingsAndEventsByName) {
  TestProcess watch;
  ASSERT_TRUE(StartSvctl(&watch, {"--broker", address, "watch"}));
  ASSERT_TRUE(watch.WaitOut("BROKER_CONNECTED", kLongMs)) << watch.Err();
  ASSERT_NE(StartAgent("alpha"), nullptr);
  ASSERT_TRUE(watch.WaitOut("SERVICE_CONNECTED", kLongMs)) << watch.Out();

  Result set = Run({"action", "alpha",
                    "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":60}}"});
  ASSERT_EQ(set.code, 0) << set.err;
  Result start = Run({"start", "alpha", "--wait", "0"});
  ASSERT_EQ(start.code, 0) << start.err;
  ASSERT_TRUE(watch.WaitOut("AUTOREPORT", kLongMs)) << watch.Out();
  ASSERT_TRUE(watch.WaitOut("EVENT_NOTIFY", kLongMs)) << watch.Out();
  ASSERT_TRUE(watch.WaitOut("temperature=60 Cel\n", kLongMs)) << watch.Out();
  EXPECT_EQ(Run({"stop", "alpha"}).code, 0);
  ASSERT_TRUE(watch.Signal(SIGINT));
  EXPECT_EQ(watch.WaitExit(kLongMs), 0) << watch.Err();

  bool report = false, event = false;
  for (const std::string &line : Lines(watch.Out())) {
    if (line.find("AUTOREPORT") != std::string::npos) {
      report = true;
      EXPECT_NE(line.find("  load1="), std::string::npos) << line;
      EXPECT_NE(line.find(" MiB, uptime="), std::string::npos) << line;
      EXPECT_EQ(line.find("quilCommData"), std::string::npos) << line;
    }
    if (line.find("EVENT_NOTIFY") != std::string::npos) {
      event = true;
      EXPECT_NE(line.find("  sensor=temperature state=above value=60 Cel severity=warning"),
                std::string::npos)
          << line;
    }
  }
  EXPECT_TRUE(report && event) << watch.Out();
}

// With -v the library's lines reach stderr as they are printed, not when
// svctl exits.
TEST_F(SvctlAgentTest, VerboseShowsTheLibrarysLinesAsTheyCome) {
  TestProcess watch;
  ASSERT_TRUE(StartSvctl(&watch, {"-v", "--broker", address, "watch"}));
  ASSERT_TRUE(watch.WaitOut("BROKER_CONNECTED", kLongMs)) << watch.Err();
  EXPECT_TRUE(watch.WaitErr("Broker IP:127.0.0.1 Port:" + std::to_string(broker.port), kLongMs))
      << watch.Err();
  ASSERT_TRUE(watch.Signal(SIGINT));
  EXPECT_EQ(watch.WaitExit(kLongMs), 0) << watch.Err();
  EXPECT_EQ(watch.Out().find("Broker IP"), std::string::npos) << watch.Out();
}

// Two watchers, one of each output form, follow an agent from its arrival
// to its departure and end cleanly on a signal.
TEST_F(SvctlAgentTest, WatchFollowsAnAgentAndEndsOnSignal) {
  TestProcess json, text;
  ASSERT_TRUE(StartSvctl(&json, {"--broker", address, "watch", "--json"}));
  ASSERT_TRUE(StartSvctl(&text, {"--broker", address, "watch"}));
  ASSERT_TRUE(json.WaitOut("BROKER_CONNECTED", kLongMs)) << json.Err();
  ASSERT_TRUE(text.WaitOut("BROKER_CONNECTED", kLongMs)) << text.Err();

  TestProcess *agent = StartAgent("gamma");
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(json.WaitOut("SERVICE_CONNECTED", kLongMs)) << json.Out();
  ASSERT_TRUE(text.WaitOut("SERVICE_CONNECTED", kLongMs)) << text.Out();
  ASSERT_TRUE(agent->Signal(SIGTERM));  // announces status 0 on its way out
  EXPECT_EQ(agent->WaitExit(kLongMs), 0);
  agents.clear();
  ASSERT_TRUE(json.WaitOut("SERVICE_DISCONNECTED", kLongMs)) << json.Out();
  ASSERT_TRUE(text.WaitOut("SERVICE_DISCONNECTED", kLongMs)) << text.Out();

  ASSERT_TRUE(json.Signal(SIGINT));
  ASSERT_TRUE(text.Signal(SIGTERM));
  EXPECT_EQ(json.WaitExit(kLongMs), 0) << json.Err();
  EXPECT_EQ(text.WaitExit(kLongMs), 0) << text.Err();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  std::vector<std::string> names;
  for (const auto &e : Events(json.Out())) {
    std::string name = StringOf(cJSON_GetObjectItem(e->root, "name"));
    names.push_back(name);
    std::string time = StringOf(cJSON_GetObjectItem(e->root, "time"));
    EXPECT_EQ(time.size(), 24u) << time;  // 2024-05-01T10:00:00.123Z
    if (name == "SERVICE_CONNECTED") {
      EXPECT_EQ(StringOf(cJSON_GetObjectItem(e->root, "service")), "gamma");
      JsonDoc capability(StringOf(cJSON_GetObjectItem(e->root, "data")));
      EXPECT_NE(cJSON_GetObjectItem(cJSON_GetObjectItem(capability.root, "quilCommData"),
                                    "infoSpec"),
                nullptr);
    }
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "BROKER_CONNECTED");
  EXPECT_EQ(names.back(), "SERVICE_DISCONNECTED");

  std::vector<std::string> lines = Lines(text.Out());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("BROKER_CONNECTED"), std::string::npos);
  EXPECT_NE(lines.front().find("ServiceSystem"), std::string::npos);
  bool connected = false;
  for (const std::string &line : lines)
    connected = connected || (line.find("SERVICE_CONNECTED") != std::string::npos &&
                              line.find("gamma") != std::string::npos &&
                              line.find("infoSpec") != std::string::npos);
  EXPECT_TRUE(connected) << text.Out();
  EXPECT_EQ(text.Out().find("MqttHal"), std::string::npos);
}

}  // namespace

// A broker that takes only user "svc" with its password, and an agent
// logged in as that user.
class SvctlLoginTest : public SvctlTest {
 protected:
  void SetUp() override {
    SvctlTest::SetUp();
    passwords = dir + "/broker-passwd";
    ASSERT_EQ(svtest::MakePasswordFile(passwords, "svc", "right horse"), "");
    ASSERT_TRUE(svtest::WriteFile(cwd + "/right", "right horse\n"));
    ASSERT_TRUE(svtest::WriteFile(cwd + "/wrong", "wrong horse\n"));
    svtest::BrokerOptions options;
    options.allow_anonymous = false;
    options.extra_lines = {"password_file " + passwords};
    ASSERT_TRUE(broker.Start(options)) << broker.error;
    address = "127.0.0.1:" + std::to_string(broker.port);
  }
  void TearDown() override {
    broker.Stop();
    SvctlTest::TearDown();
  }

  std::string passwords, address;
  svtest::TestBroker broker;
};

// A refused login is told as such, and ends the wait for the broker at once
// (the bound of 600 s is never reached); with a Fallback list another broker
// might take the login, so svctl waits its bound and then says why.
TEST_F(SvctlLoginTest, ARefusedLoginIsToldApartFromAnUnreachedBroker) {
  const std::string refused = "svctl: broker " + address + " refused: not authorised\n";
  const std::string iniWrong = svtest::BrokerIni(broker.port) +
                               "User=svc\nPasswordFile=" + cwd + "/wrong\n";
  struct Case {
    const char *what;
    std::string ini;  // the working directory's, when not empty
    std::vector<std::string> args;
  } const cases[] = {
      {"no login", "", {"--broker", address, "list", "--wait", "600"}},
      {"wrong password", "",
       {"--broker", address, "--user", "svc", "--password-file", "wrong", "list", "--wait", "600"}},
      {"unknown user", "",
       {"--broker", address, "--user", "nobody", "--password-file", "right", "cap", "alpha",
        "--wait", "600"}},
      {"watch", "", {"--broker", address, "--user", "svc", "--password-file", "wrong", "watch"}},
      {"request", "", {"--broker", address, "start", "alpha", "--timeout", "600"}},
      {"the INI's login", iniWrong, {"list", "--wait", "600"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.ini.empty()) {
      ASSERT_TRUE(svtest::WriteFile(cwd + "/DravinetConfig.ini", c.ini));
    }
    Result r = Svctl(c.args);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not reached"), std::string::npos) << r.err;
    ExpectCleanRun(r);
  }

  ASSERT_TRUE(svtest::WriteFile(cwd + "/DravinetConfig.ini",
                                iniWrong + "Fallback=127.0.0.1:" +
                                    std::to_string(svtest::FreeLoopbackPort()) + "\n"));
  auto start = std::chrono::steady_clock::now();
  Result r = Svctl({"list", "--wait", "2"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find(" refused: not authorised\n"), std::string::npos) << r.err;
}

// The private INI of a --broker run names the password file, by an absolute
// path since the library runs elsewhere, and never holds the password.
TEST_F(SvctlTest, ThePrivateIniNamesThePasswordFileAndHoldsNoPassword) {
  ASSERT_EQ(mkdir((cwd + "/secrets").c_str(), 0700), 0);
  ASSERT_TRUE(svtest::WriteFile(cwd + "/secrets/pw", "s3cret-of-svc\n"));
  int port = svtest::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  TestProcess watch;
  ASSERT_TRUE(StartSvctl(&watch, {"--broker", "127.0.0.1:" + std::to_string(port), "--user",
                                  "svc \"quoted\"", "--password-file", "secrets/pw", "watch"}));
  ASSERT_TRUE(watch.WaitErr("waiting for broker", kLongMs)) << watch.Err();
  std::string ini;
  for (const auto &entry : std::filesystem::directory_iterator(tmp))
    ini = svtest::ReadFile(entry.path().string() + "/DravinetConfig.ini");
  ASSERT_TRUE(watch.Signal(SIGINT));
  EXPECT_EQ(watch.WaitExit(kLongMs), 0) << watch.Err();

  std::string real = std::filesystem::canonical(cwd).string();
  EXPECT_EQ(ini, "[MQTT_Broker]\nIP=127.0.0.1\nPort=" + std::to_string(port) +
                     "\nUser=\"svc \"quoted\"\"\nPasswordFile=\"" + real + "/secrets/pw\"\n");
  EXPECT_EQ(ini.find("s3cret"), std::string::npos);
}

// With the right login svctl sees the services, by its options and by the
// INI's keys alike; a password file the library cannot read is said at
// once, with no attempt made.
TEST_F(SvctlLoginTest, TheRightLoginListsTheServices) {
  TestProcess agent;
  ASSERT_TRUE(agent.Start({SV_AGENT_PATH, "--broker", address, "--dev", "dev-alpha", "--name",
                           "alpha", "--heartbeat", "0.5", "--user", "svc", "--password-file",
                           cwd + "/right"}))
      << agent.error;
  ASSERT_TRUE(agent.WaitOut("announced dev=dev-alpha", kLongMs)) << agent.Err();

  const std::string ini = svtest::BrokerIni(broker.port) + "User=svc\nPasswordFile=" + cwd + "/right\n";
  ASSERT_TRUE(svtest::WriteFile(dir + "/named.ini", ini));
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--broker", address, "--user", "svc", "--password-file", "right",
                                 "list", "--wait", "3"},
        {"list", "--wait", "3"}}) {
    SCOPED_TRACE(args[0]);
    env = {"DRAVINET_CONFIG=" + dir + "/named.ini"};
    Result r = Svctl(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[1].rfind("alpha ", 0), 0u) << r.out;
    ExpectCleanRun(r);
  }

  env.clear();
  std::string real = std::filesystem::canonical(cwd).string();
  Result r = Svctl({"--broker", address, "--user", "svc", "--password-file", "missing", "list",
                    "--wait", "600"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("svctl: broker " + address + " not tried: PasswordFile " + real +
                       "/missing cannot be read"),
            std::string::npos)
      << r.err;
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_EQ(agent.WaitExit(kLongMs), 0) << agent.Err();
}

// TLS: svctl reaches a broker whose certificate its --cafile verifies, with
// a client certificate when the broker asks for one; another CA is a failed
// handshake, said as such.  The agent uses a second, plain listener.
TEST_F(SvctlTest, TlsReachesOnlyABrokerItCanVerify) {
  const svtest::SharedCertificates &certs = svtest::Certificates();
  ASSERT_EQ(certs.error, "");
  const svtest::TestCertificates &good = certs.good;
  struct Case {
    const char *what;
    bool asks;  // the broker asks for a client certificate
    std::vector<std::string> tls;
    int code;
  } const cases[] = {
      {"the right CA", false, {"--cafile", good.ca}, 0},
      {"a client certificate asked for and given", true,
       {"--cafile", good.ca, "--cert", good.client_cert, "--key", good.client_key}, 0},
      {"another CA", false, {"--cafile", certs.other_ca}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    svtest::TestBroker broker;
    int plain = 0;
    ASSERT_TRUE(svtest::StartTlsBroker(&broker, good, c.asks, &plain)) << broker.error;
    TestProcess agent;
    ASSERT_TRUE(agent.Start({SV_AGENT_PATH, "--broker", "127.0.0.1:" + std::to_string(plain),
                             "--dev", "dev-alpha", "--name", "alpha", "--heartbeat", "0.5"}))
        << agent.error;
    ASSERT_TRUE(agent.WaitOut("announced dev=dev-alpha", kLongMs)) << agent.Err();

    std::string address = "127.0.0.1:" + std::to_string(broker.port);
    std::vector<std::string> args = {"--broker", address, "list", "--wait", c.code == 0 ? "3" : "600"};
    args.insert(args.end(), c.tls.begin(), c.tls.end());
    Result r = Svctl(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 0) {
      std::vector<std::string> lines = Lines(r.out);
      ASSERT_EQ(lines.size(), 2u) << r.out;
      EXPECT_EQ(lines[1].rfind("alpha ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("svctl: broker " + address + " TLS handshake failed: "), std::string::npos)
          << r.err;
    }
    ExpectCleanRun(r);
    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_EQ(agent.WaitExit(kLongMs), 0) << agent.Err();
  }
}
