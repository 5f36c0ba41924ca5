// svctl's argument rules, on its parser itself: every usage error with its
// message, and what the accepted forms fill in.  The process-level contract
// (exit 2, the message on stderr) is in svctl_test.cc.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "arguments.h"
#include "broker_address.h"
#include "support/test_workdir.h"

namespace {

// ParseArgs, then CheckCommand as main calls it; "" when both accept.
std::string ErrorOf(std::vector<std::string> args, Options *o) {
  // Slot 0 is the program name, as main gets it. The insert comes before any pointer is taken
  // because it may move every string and leave earlier pointers dangling.
  args.insert(args.begin(), "svctl");
  std::vector<char *> argv;
  // &a[0] is valid for an empty argument too: it points at the terminating zero, which is how the
  // empty NAME case reaches the parser. The pointers lead into this function's own copy of args,
  // so whatever a test reads from Options afterwards must not point into argv.
  for (std::string &a : args) argv.push_back(&a[0]);
  std::string error;
  // A parse error ends the run before CheckCommand, so arguments that break rules of both report
  // the parser's message.
  if (!ParseArgs(static_cast<int>(argv.size()), argv.data(), o, &error)) return error;
  // This "" means that CheckCommand was not asked, not that it accepted. Arguments without any
  // command also end here, so a test that goes on to use o->command checks it for null first.
  if (o->help || o->version || o->command == nullptr) return "";
  if (!CheckCommand(o, &error)) return error;
  return "";
}

// gtest builds a new fixture for each test, so files written by one test are not seen by another.
class SvctlArgsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to write files
  // without its directory.
  void SetUp() override { ASSERT_TRUE(temp.ok()); }
  const svtest::ScopedTempDir temp{"svctl-args"};
  // A reference into temp, so temp must stay declared above it: members are initialized in
  // declaration order.
  const std::string &dir = temp.dir;
};

TEST_F(SvctlArgsTest, EveryUsageErrorSaysWhatIsWrong) {
  // The explicit length 8 keeps the zero byte: the JSON text is 7 characters and the zero is the
  // eighth. Built from the literal alone, the string would end before it and the file would hold
  // plain valid JSON.
  ASSERT_TRUE(svtest::WriteFile(dir + "/zero.json", std::string("{\"a\":1}\0", 8)));
  // Used for two rules: as a REQUEST file it is empty, and as a token file it has no token on its
  // first line.
  ASSERT_TRUE(svtest::WriteFile(dir + "/blank.json", " \n\n"));
  // The space inside the line is the point here: the file is readable and not blank, yet its first
  // line is refused as a token.
  ASSERT_TRUE(svtest::WriteFile(dir + "/spaced", "two words\n"));
  const std::string serverUrl = "--server needs http://HOST:PORT, the address svctl serve listens on";
  // Follows the option's name, so --wait and --timeout share it. Of the refused values, 1e7 is a
  // number but ten times the bound, and nan needs care because it compares false with everything:
  // a check written as v < 0 || v > 1000000 would let it through.
  const std::string seconds = "needs a number of seconds (0 to 1000000)";
  // The cases sit just outside the range, at 0 and 65536. A missing value gives this same message,
  // not a separate one.
  const std::string hostPort = "--broker needs HOST:PORT with a port from 1 to 65535";
  // Differs from --broker in its lower bound: 0 is allowed here, so the cases try 65536 but not 0,
  // which the accepted forms cover.
  const std::string listenError = "--listen needs HOST:PORT with a port from 0 to 65535";
  const std::string needsBroker =
      " needs --broker: without it the library takes the login and TLS settings from its INI file";
  // Expected for both spellings, and the message does not repeat the password given. Those cases
  // also pass --broker and --user, so no other login rule can be what fails.
  const std::string noPassword =
      "--password is not taken: put the password in a file and give --password-file FILE";
  struct Case {
    std::vector<std::string> args;
    // The whole message, compared exactly. In the two JSON errors the number equals the bytes
    // before the bad spot: 16 is the full length of the text that breaks off after its colon, and
    // 3 skips "{} " to reach the t of trailing.
    std::string error;
  } const cases[] = {
      {{"bogus"}, "unknown command bogus"},
      {{"list", "--bogus"}, "unknown option --bogus"},
      {{"-x", "list"}, "unknown option -x"},
      {{"help", "bogus"}, "unknown command bogus"},
      {{"help", "cap", "list"}, "help takes at most one COMMAND"},
      // Argument counts, with the command's synopsis.
      {{"cap"}, "cap: expected cap NAME [--raw] [--wait S]"},
      {{"list", "extra"}, "list: expected list [--json] [--wait S]"},
      {{"watch", "alpha"}, "watch: expected watch [--json] [--wait S]"},
      {{"action", "alpha"},
       "action: expected action NAME REQUEST [--json] [--wait S] [--timeout S]"},
      {{"start", "alpha", "{}", "{}"},
       "start: expected start NAME [REQUEST] [--json] [--wait S] [--timeout S]"},
      // Options a command does not take.
      {{"list", "--raw"}, "list: --raw does not apply"},
      {{"list", "--timeout", "1"}, "list: --timeout does not apply"},
      {{"cap", "alpha", "--json"}, "cap: --json does not apply"},
      {{"watch", "--timeout=1"}, "watch: --timeout does not apply"},
      // Seconds.
      {{"list", "--wait"}, "--wait " + seconds},
      {{"list", "--wait", "-1"}, "--wait " + seconds},
      {{"list", "--wait", "1x"}, "--wait " + seconds},
      {{"list", "--wait="}, "--wait " + seconds},
      {{"list", "--wait", "1e7"}, "--wait " + seconds},
      {{"list", "--wait", "nan"}, "--wait " + seconds},
      {{"start", "a", "--timeout", "inf"}, "--timeout " + seconds},
      // Broker addresses.
      {{"--broker", "127.0.0.1", "list"}, hostPort},
      {{"--broker", "127.0.0.1:0", "list"}, hostPort},
      {{"--broker", "127.0.0.1:65536", "list"}, hostPort},
      {{"--broker", ":1883", "list"}, hostPort},
      {{"--broker", "[]:1883", "list"}, hostPort},
      {{"--broker", "a b:1883", "list"}, hostPort},
      {{"--broker", "host;x:1883", "list"}, hostPort},
      {{"--broker", "host:18x3", "list"}, hostPort},
      {{"list", "--broker"}, hostPort},
#ifdef SVCTL_HAVE_SERVE
      // serve's own address: port 0 takes any free one.
      {{"serve", "--listen", "127.0.0.1"}, listenError},
      {{"serve", "--listen", "127.0.0.1:65536"}, listenError},
      {{"serve", "--listen", ":8080"}, listenError},
      {{"serve", "--listen"}, listenError},
      {{"watch", "--listen", "127.0.0.1:8080"}, "watch: --listen does not apply"},
      {{"serve", "alpha"}, "serve: expected serve [--listen HOST:PORT] [--token-file FILE]"},
      {{"serve", "--json"}, "serve: --json does not apply"},
      // --server: a bare address of serve; its token comes from a file.
      {{"--server", "127.0.0.1:8080", "list"}, serverUrl},
      {{"--server", "https://127.0.0.1:8080", "list"}, serverUrl},
      {{"--server", "http://127.0.0.1", "list"}, serverUrl},
      {{"--server", "http://127.0.0.1:8080/?token=abc", "list"}, serverUrl},  // no token here
      {{"--server", "http://127.0.0.1:8080/api", "list"}, serverUrl},
      {{"--server", "http://u@127.0.0.1:8080", "list"}, serverUrl},
      {{"list", "--server"}, serverUrl},
      {{"--server", "http://h:1", "--broker", "h:2", "list"},
       "--server and --broker exclude each other: svctl serve has the broker"},
      {{"--server", "http://h:1", "serve"}, "serve: --server does not apply"},
      {{"list", "--token-file", dir + "/token"}, "--token-file needs --server"},
      {{"--server", "http://h:1", "list", "--token-file="}, "--token-file needs a FILE"},
      {{"--server", "http://h:1", "list", "--token-file", dir + "/none"},
       "cannot read the token file " + dir + "/none: No such file or directory"},
      {{"--server", "http://h:1", "list", "--token-file", dir + "/blank.json"},
       "the token file " + dir + "/blank.json holds no token on its first line"},
      {{"serve", "--token-file", dir + "/spaced"},
       "the token file " + dir + "/spaced holds no token on its first line"},
#endif
      // NAME.
      {{"cap", std::string(32, 'n')}, "NAME must have 1 to 31 characters"},
      {{"cap", ""}, "NAME must have 1 to 31 characters"},
      // REQUEST.
      {{"action", "alpha", "{\"quilCommData\":"}, "REQUEST is not valid JSON (near byte 16)"},
      {{"action", "alpha", "{} trailing"}, "REQUEST is not valid JSON (near byte 3)"},
      {{"start", "alpha", "  "}, "REQUEST is empty"},
      {{"action", "alpha", "@" + dir + "/blank.json"}, "REQUEST is empty"},
      {{"action", "alpha", "@" + dir + "/zero.json"}, "REQUEST holds a zero byte"},
      {{"action", "alpha", "@" + dir + "/none.json"},
       "cannot read " + dir + "/none.json: No such file or directory"},
      // Login and TLS: sv-agent's rules, and only with --broker.
      {{"list", "--user", "u"}, "--user" + needsBroker},
      {{"list", "--cafile=ca.pem"}, "--cafile" + needsBroker},
      {{"-b", "list"}, "unknown option -b"},
      {{"--broker", "h:1", "list", "--password-file", "pw"}, "--password-file needs --user"},
      {{"--broker", "h:1", "list", "--cafile", "ca", "--cert", "c"}, "--cert and --key go together"},
      {{"--broker", "h:1", "list", "--cafile", "ca", "--key", "k"}, "--cert and --key go together"},
      {{"--broker", "h:1", "list", "--cert", "c", "--key", "k"}, "--cert needs --cafile"},
      {{"--broker", "h:1", "list", "--user"}, "--user needs a value"},
      {{"--broker", "h:1", "list", "--user="}, "--user: the value must not be empty"},
      {{"--broker", "h:1", "list", "--user", "a\nPassword=x"},
       "--user: the value may not hold a line end"},
      {{"--broker", "h:1", "list", "--user", "u", "--password", "secret"}, noPassword},
      {{"--broker", "h:1", "list", "--user", "u", "--password=secret"}, noPassword},
  };
  for (const Case &c : cases) {
    // New for each case, so that flags and values set by one case cannot change the outcome of the
    // next.
    Options o;
    // EXPECT lets the remaining cases run after a mismatch. The first and last argument identify
    // the case, so args must not be empty.
    EXPECT_EQ(ErrorOf(c.args, &o), c.error) << c.args[0] << " " << c.args.back();
  }
}

TEST_F(SvctlArgsTest, AcceptedFormsFillTheOptions) {
  Options o;
  // Mixes both spellings of a value, "--broker X" and "--wait=X", and puts every option after the
  // command and its NAME.
  ASSERT_EQ(ErrorOf({"cap", "alpha", "--broker", "[::1]:1883", "--wait=2.5", "-q", "--raw"}, &o),
            "");
  ASSERT_NE(o.command, nullptr);
  EXPECT_STREQ(o.command->name, "cap");
  // Holds the positionals after the command: neither the command's own name nor any option or
  // option value.
  EXPECT_EQ(o.args, std::vector<std::string>{"alpha"});
  EXPECT_TRUE(o.haveBroker);
  // The brackets serve to separate the colons of the IPv6 address from the one before the port,
  // and are not part of the host.
  EXPECT_EQ(o.broker.host, "::1");
  EXPECT_EQ(o.broker.port, 1883);
  EXPECT_TRUE(o.waitSet);
  EXPECT_DOUBLE_EQ(o.wait, 2.5);
  EXPECT_TRUE(o.quiet && o.raw);
  // An OR under EXPECT_FALSE requires all three to be false; the AND above requires both to be
  // true.
  EXPECT_FALSE(o.timeoutSet || o.json || o.verbose);

#ifdef SVCTL_HAVE_SERVE
  Options serve;
  ASSERT_EQ(ErrorOf({"serve", "--listen=[::1]:0"}, &serve), "");
  EXPECT_TRUE(serve.listenSet);
  EXPECT_EQ(serve.listen.host, "::1");
  EXPECT_EQ(serve.listen.port, 0);
  // Without --listen the address must still be filled in, with loopback and a fixed port, not port
  // 0.
  Options byDefault;
  ASSERT_EQ(ErrorOf({"serve"}, &byDefault), "");
  EXPECT_EQ(byDefault.listen.host, "127.0.0.1");
  EXPECT_EQ(byDefault.listen.port, 8080);

  // --server with IPv6 and a final "/"; the token is the file's first
  // line without its line end, for serve and for its client alike.
  ASSERT_TRUE(svtest::WriteFile(dir + "/token", "3f9c0d5e8a7b41c2\r\nsecond line\n"));
  Options server;
  // The final "/" is accepted here, while "/api" and "/?token=abc" after the port are usage
  // errors.
  ASSERT_EQ(ErrorOf({"action", "alpha", "{}", "--server", "http://[::1]:8080/", "--token-file",
                     dir + "/token"},
                    &server),
            "");
  EXPECT_EQ(server.serverAt.host, "::1");
  EXPECT_EQ(server.serverAt.port, 8080);
  EXPECT_EQ(server.token, "3f9c0d5e8a7b41c2");
  Options served;
  // serve takes --token-file on its own; list without --server is refused for the same option.
  ASSERT_EQ(ErrorOf({"serve", "--token-file=" + dir + "/token"}, &served), "");
  EXPECT_EQ(served.token, "3f9c0d5e8a7b41c2");
#endif
  // The login, in any order around the command, both spellings.
  Options login;
  // --cert, --key and --cafile come together because each of the first two needs the other and
  // --cert needs --cafile. The test creates none of these files and compares the paths as given.
  ASSERT_EQ(ErrorOf({"--user", "svc user", "--broker", "h:1", "list", "--password-file=pw",
                     "--cafile", "ca.pem", "--key=k.pem", "--cert", "c.pem"},
                    &login),
            "");
  EXPECT_EQ(login.login.user, "svc user");
  EXPECT_EQ(login.login.passwordFile, "pw");
  EXPECT_EQ(login.login.caFile, "ca.pem");
  EXPECT_EQ(login.login.certFile, "c.pem");
  EXPECT_EQ(login.login.keyFile, "k.pem");
  // A user name alone is a login without a password, as sv-agent has it.
  Options userOnly;
  EXPECT_EQ(ErrorOf({"--broker", "h:1", "--user", "u", "list"}, &userOnly), "");

  // After "--" everything is positional, so a REQUEST may start with '-'.
  Options rest;
  // -1 is a valid JSON number, so it also passes the REQUEST check once "--" has kept it from
  // being read as an option.
  ASSERT_EQ(ErrorOf({"-v", "action", "alpha", "--", "-1"}, &rest), "");
  EXPECT_EQ(rest.request, "-1");
  EXPECT_TRUE(rest.verbose);

  // A file's trailing line end is dropped; the text is kept otherwise.
  ASSERT_TRUE(svtest::WriteFile(dir + "/req.json", "{ \"a\" : 1 }\r\n"));
  Options file;
  ASSERT_EQ(ErrorOf({"stop", "alpha", "@" + dir + "/req.json"}, &file), "");
  EXPECT_EQ(file.request, "{ \"a\" : 1 }");

  // Help in its three spellings, also where the command's own checks would
  // fail.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"help", "action"}, {"action", "--help"}, {"-h", "action"}}) {
    Options h;
    // "action --help" lacks NAME and REQUEST and would fail the argument count, so this passes
    // because ErrorOf returns on help before CheckCommand.
    ASSERT_EQ(ErrorOf(args, &h), "") << args[0];
    EXPECT_TRUE(h.help);
    ASSERT_NE(h.command, nullptr);
    EXPECT_STREQ(h.command->name, "action");
  }
}

// svctl names the broker the library will use in its messages: read from
// the INI with the library's own reader, so both agree on every value.
TEST_F(SvctlArgsTest, BrokerAddressFromTheIniAsTheLibraryReadsIt) {
  struct Case {
    const char *ini;  // null: no file
    const char *host;
    // A signed int, since the expected values are not limited to real ports: -5 comes back as it
    // is, and numbers too large for an int end at INT_MAX or INT_MIN. An empty Port gives the
    // default 1883, but abc gives 0. Of two IP lines the first wins.
    int port;
  } const cases[] = {
      {nullptr, "127.0.0.1", 1883},
      {"[Other]\nIP=10.0.0.9\n", "127.0.0.1", 1883},
      {"[mqtt_broker]\r\n ip = \"10.0.0.2\" \r\nPORT=1999\r\n", "10.0.0.2", 1999},
      {"[MQTT_Broker]\nPort=\nIP=h1\nIP=h2\n", "h1", 1883},
      {"[MQTT_Broker]\nPort=abc\n", "127.0.0.1", 0},
      {"[MQTT_Broker]\nPort=-5\n", "127.0.0.1", -5},
      {"[MQTT_Broker]\nPort=99999999999\n", "127.0.0.1", INT_MAX},
      {"[MQTT_Broker]\nPort=-99999999999\n", "127.0.0.1", INT_MIN},
  };
  const std::string path = dir + "/" + kIniFileName;
  for (const Case &c : cases) {
    // Clears the previous case's file, so a case with a null ini finds none wherever it stands in
    // the table. The result is ignored because on the first pass there is nothing to remove.
    std::remove(path.c_str());
    if (c.ini != nullptr) {
      // Fatal, because after a failed write the checks below would judge the defaults instead of
      // this case's text.
      ASSERT_TRUE(svtest::WriteFile(path, c.ini));
    }
    BrokerAddress a = ReadBrokerAddress(path.c_str());
    EXPECT_EQ(a.host, c.host) << (c.ini ? c.ini : "no file");
    EXPECT_EQ(a.port, c.port) << (c.ini ? c.ini : "no file");
  }
}

}  // namespace
