// svctl serve's HTTP side as a browser or a script sees it: the real binary
// against a real broker, sample agents and hand-made agents, over real
// sockets.  What reaches an agent is read on the broker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cJSON.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_agent_protocol.h"
#include "support/test_broker.h"
#include "support/test_credentials.h"
#include "support/test_json.h"
#include "support/test_mqtt_client.h"
#include "support/test_process.h"
#include "support/test_refused_port.h"
#include "support/test_wait.h"
#include "support/test_workdir.h"

namespace {

using svtest::JsonDoc;
using svtest::JsonString;
using svtest::kLongMs;
using svtest::StringOf;
using svtest::TestProcess;

// The svctl under test: this build's, or the Windows svctl.exe that
// SV_SERVE_WINE_EXE names, run under wine (scripts/test-win32).
const char *WineExe() {
  const char *exe = std::getenv("SV_SERVE_WINE_EXE");
  return exe != nullptr && *exe != '\0' ? exe : nullptr;
}

std::vector<std::string> SvctlArgv(const std::vector<std::string> &args) {
  std::vector<std::string> argv;
  if (WineExe() != nullptr) {
    argv = {"wine", WineExe()};
  } else {
    argv = {SVCTL_PATH};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// One message of an event stream.
struct SseEvent {
  std::string type = "message";
  std::string data;
};

// An event stream read over a raw socket, so a test can also stop reading
// it.  The body is chunked; each chunk holds whole messages.
struct SseStream {
  ~SseStream() {
    if (fd >= 0) close(fd);
  }

  // from: the loopback address to connect from (any of 127/8).
  bool Open(int port, const std::string &target, const char *from = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in f{};
    f.sin_family = AF_INET;
    inet_pton(AF_INET, from, &f.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&f), sizeof f) != 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }

  // Reads what is there, waiting up to ms for the first bytes; false once
  // the server has closed the stream.
  bool Pump(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    raw.append(buf, static_cast<size_t>(n));
    Decode();
    return true;
  }

  template <typename Pred>
  bool WaitFor(Pred pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred(*this)) {
      if (eof || std::chrono::steady_clock::now() > deadline) return pred(*this);
      Pump(50);
    }
    return true;
  }

  size_t Count(int code) const {
    size_t n = 0;
    for (const SseEvent &e : events)
      if (e.type == "message" && e.data.find("\"event\":" + std::to_string(code) + ",") != std::string::npos)
        n++;
    return n;
  }

  void Decode() {
    if (status == 0) {
      size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head = raw.substr(0, end);
      status = std::atoi(head.c_str() + 9);
      raw.erase(0, end + 4);
    }
    for (;;) {  // chunked transfer coding
      size_t line = raw.find("\r\n");
      if (line == std::string::npos) return;
      size_t size = std::strtoul(raw.c_str(), nullptr, 16);
      if (raw.size() < line + 2 + size + 2) return;
      text.append(raw, line + 2, size);
      raw.erase(0, line + 2 + size + 2);
    }
  }

  // The messages decoded so far; a message ends with a blank line.
  void Parse() {
    size_t end;
    while ((end = text.find("\n\n")) != std::string::npos) {
      SseEvent e;
      bool any = false;
      size_t pos = 0;
      std::string block = text.substr(0, end + 1);
      text.erase(0, end + 2);
      while (pos < block.size()) {
        size_t nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.rfind("event: ", 0) == 0) {
          e.type = line.substr(7);
        } else if (line.rfind("data: ", 0) == 0) {
          e.data += line.substr(6);
          any = true;
        }
      }
      if (any) events.push_back(e);
    }
  }

  int fd = -1;
  bool eof = false;
  int status = 0;
  std::string head, raw, text;
  std::vector<SseEvent> events;
};

// Decoding and parsing in one step, for the waits.
bool Pumped(SseStream &s) {
  s.Parse();
  return false;
}


// A connection to serve from a chosen loopback address (any of 127/8 is
// this host), so a test can play many peers; -1 on failure.
int ConnectFrom(const std::string &source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What serve answered on a raw connection: everything until it closed, or
// until ms passed.  status 0: no answer at all.
struct RawAnswer {
  int status = 0;
  std::string text;
  bool closed = false;
};

RawAnswer ReadAnswer(int fd, int ms) {
  RawAnswer a;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!a.closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      a.closed = true;
    } else {
      a.text.append(buf, static_cast<size_t>(n));
    }
  }
  if (a.text.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.text.c_str() + 9);
  return a;
}

struct Reply {
  int status = -1;
  std::string body;
  std::string type;
};

// A broker, svctl serve on a free port, and an observer of every message.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    ASSERT_TRUE(broker.Start()) << broker.error;
    ASSERT_TRUE(observer.Connect(broker.port));
    ASSERT_TRUE(observer.Subscribe("/korrit/admin/#"));
    address = "127.0.0.1:" + std::to_string(broker.port);
    ASSERT_TRUE(serve.Start(SvctlArgv({"serve", "--broker", address, "--listen", "127.0.0.1:0"}),
                            {cwd, {"TMPDIR=" + tmp}}))
        << serve.error;
    ASSERT_TRUE(serve.WaitOut("\n", kLongMs)) << serve.Err();
    std::smatch m;
    std::string out = serve.Out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("^http://127\\.0\\.0\\.1:(\\d+)/\\?token=([0-9a-f]{32})\r?\n")))
        << out;
    port = std::stoi(m[1]);
    token = m[2];
    ASSERT_TRUE(svtest::WaitUntil([this] { return Get("/api/services").body.find("\"connected\"") != std::string::npos; },
                                  kLongMs));
  }

  void TearDown() override {
    for (auto &agent : agents) {
      agent->Signal(SIGTERM);
      agent->WaitExit(kLongMs);
    }
    if (WineExe() != nullptr) {
      // wine hands no console event to a program without a console.
      ASSERT_TRUE(serve.Signal(SIGKILL));
      serve.WaitExit(kLongMs);
    } else {
      ASSERT_TRUE(serve.Signal(SIGTERM));
      EXPECT_EQ(serve.WaitExit(kLongMs), 0) << serve.Err();
    }
    observer.Disconnect();
    broker.Stop();
  }

  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + token}}; }

  Reply Get(const std::string &path, const httplib::Headers &headers = {}) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto r = c.Get(path.c_str(), headers.empty() ? Auth() : headers);
    if (!r) return {};
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }

  Reply Post(const std::string &path, const std::string &body, bool withToken = true) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    auto r = c.Post(path.c_str(), withToken ? Auth() : httplib::Headers{}, body, "application/json");
    if (!r) return {};
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }

  // A sample agent with a short heartbeat.
  void StartAgent(const std::string &name) {
    agents.push_back(std::make_unique<TestProcess>());
    ASSERT_TRUE(agents.back()->Start({SV_AGENT_PATH, "--dev", "dev-" + name, "--name", name,
                                      "--broker", address, "--heartbeat", "1"},
                                     {cwd, {}}));
  }

  // An agent played by an MQTT client: it announces `name` and answers the
  // capability request with `capability`.
  void StartFakeAgent(svtest::TestMqttClient *agent, const std::string &dev, const std::string &name,
                      const std::string &capability) {
    ASSERT_TRUE(agent->Connect(broker.port));
    std::string requests = svtest::AgentTopic(dev, "agentcallbackreq");
    size_t before = observer.CountOn(requests);
    // Announced again until asked: serve may say "connected" before its
    // library has subscribed (a slow machine, wine).
    ASSERT_TRUE(svtest::WaitUntil(
        [&] {
          agent->Publish(svtest::AgentTopic(dev, "agentinfoack"),
                         "{\"quilCommData\":{\"type\":\"Service\",\"hostname\":" + JsonString(name) +
                             ",\"status\":1}}");
          return observer.WaitForCount(requests, before + 1, 2000);
        },
        kLongMs));
    ASSERT_TRUE(agent->Publish(svtest::AgentTopic(dev, "agentactionreq"), capability));
  }

  bool WaitReady(const std::string &name) {
    return svtest::WaitUntil(
        [&] {
          JsonDoc doc(Get("/api/services").body);
          const cJSON *s = nullptr;
          cJSON_ArrayForEach(s, cJSON_GetObjectItem(doc.root, "services")) {
            if (StringOf(cJSON_GetObjectItem(s, "name")) == name &&
                cJSON_IsTrue(cJSON_GetObjectItem(s, "ready")))
              return true;
          }
          return false;
        },
        kLongMs);
  }

  // The route of a request to NAME, every byte of the name but letters
  // and digits percent-encoded.
  static std::string Path(const std::string &name, const std::string &what) {
    std::string path = "/api/services/";
    for (char byte : name) {
      const auto c = static_cast<unsigned char>(byte);
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      path += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return path + "/" + what;
  }

  const svtest::ScopedChildDirs temp{"svctl-serve-test"};
  const std::string &dir = temp.dir, &cwd = temp.cwd, &tmp = temp.tmp;
  std::string address, token;
  int port = 0;
  svtest::TestBroker broker;
  svtest::TestMqttClient observer;
  TestProcess serve;
  std::vector<std::unique_ptr<TestProcess>> agents;
};

// Before any browser: its help, and an address it cannot have.
TEST(ServeCommand, HelpAndAnAddressInUse) {
  const svtest::ScopedTempDir temp("svctl-serve-cmd");
  ASSERT_TRUE(temp.ok());
  const std::string &dir = temp.dir;
  TestProcess help;
  ASSERT_TRUE(help.Start(SvctlArgv({"serve", "--help"}), {dir, {}}));
  EXPECT_EQ(help.WaitExit(kLongMs), 0);
  EXPECT_EQ(help.Out().rfind("usage: svctl serve [--listen HOST:PORT]", 0), 0u) << help.Out();

  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&a), &len), 0);
  std::string listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  TestProcess serve;
  ASSERT_TRUE(serve.Start(SvctlArgv({"serve", "--broker", "127.0.0.1:1", "--listen", listen}),
                          {dir, {"TMPDIR=" + dir}}));
  EXPECT_EQ(serve.WaitExit(kLongMs), 1);
  EXPECT_EQ(serve.Out(), "");
  EXPECT_NE(serve.Err().find("svctl: cannot listen on " + listen), std::string::npos) << serve.Err();
  close(taken);
}

// serve keeps serving while the broker refuses its login, and says so once
// for as long as the reason stays the same, not at every retry.
TEST(ServeCommand, ARefusingBrokerIsSaidOncePerReason) {
  const svtest::ScopedTempDir temp("svctl-serve-login");
  ASSERT_TRUE(temp.ok());
  const std::string &dir = temp.dir;
  ASSERT_EQ(svtest::MakePasswordFile(dir + "/passwd", "svc", "right horse"), "");
  svtest::TestBroker broker;
  svtest::BrokerOptions options;
  options.allow_anonymous = false;
  options.extra_lines = {"password_file " + dir + "/passwd"};
  ASSERT_TRUE(broker.Start(options)) << broker.error;
  std::string address = "127.0.0.1:" + std::to_string(broker.port);
  TestProcess serve;
  ASSERT_TRUE(serve.Start({SVCTL_PATH, "serve", "--broker", address, "--listen", "127.0.0.1:0"},
                          {dir, {"TMPDIR=" + dir}}));
  const std::string said = "svctl: broker " + address + " refused: not authorised\n";
  ASSERT_TRUE(serve.WaitErr(said, kLongMs)) << serve.Err();
  // Two more refused attempts.
  int refusals = broker.CountInLog("not authorised");
  ASSERT_TRUE(svtest::WaitUntil([&] { return broker.CountInLog("not authorised") >= refusals + 2; },
                                kLongMs));
  EXPECT_TRUE(serve.Running());
  EXPECT_EQ(svtest::CountOf(serve.Err(), said), 1u) << serve.Err();
  ASSERT_TRUE(serve.Signal(SIGINT));
  EXPECT_EQ(serve.WaitExit(kLongMs), 0) << serve.Err();
  broker.Stop();
}

TEST_F(ServeTest, EveryApiRequestNeedsTheToken) {
  std::string wrong = token;
  wrong[31] = wrong[31] == '0' ? '1' : '0';
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
    const char *why;
  } const cases[] = {
      {"/api/services", {{"X-None", "1"}}, 401, "no token"},
      {"/api/services", {{"Authorization", "Bearer " + wrong}}, 401, "last digit differs"},
      {"/api/services", {{"Authorization", "Bearer " + token.substr(0, 31)}}, 401, "one digit short"},
      {"/api/services", {{"Authorization", "Bearer " + token + "0"}}, 401, "one digit more"},
      {"/api/services", {{"Authorization", token}}, 401, "not a bearer token"},
      {"/api/services?token=" + wrong, {{"X-None", "1"}}, 401, "wrong token in the query"},
      {"/api/events", {{"X-None", "1"}}, 401, "the stream without a token"},
      {"/api/nothing", {{"X-None", "1"}}, 401, "an unknown /api path"},
      {"/api/services?token=" + token, {{"X-None", "1"}}, 200, "token in the query"},
      {"/api/services", {{"Authorization", "Bearer " + token}}, 200, "token in the header"},
      {"/api/nothing", {{"Authorization", "Bearer " + token}}, 404, "unknown path with the token"},
      // The page and its files carry no secret; the page takes the token
      // from its own address.
      {"/", {{"X-None", "1"}}, 200, "the page"},
      {"/dygraph.min.js", {{"X-None", "1"}}, 200, "the plotting library"},
      {"/page.js", {{"X-None", "1"}}, 200, "the page's script"},
      {"/missing.js", {{"X-None", "1"}}, 404, "no such file"},
  };
  for (const Case &c : cases) {
    Reply r = Get(c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.why;
  }
  Reply page = Get("/", {{"X-None", "1"}});
  EXPECT_NE(page.body.find("<script src=\"/page.js\""), std::string::npos);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");

  // Requests to services too, and nothing reaches the broker for them.
  StartAgent("alpha");
  ASSERT_TRUE(WaitReady("alpha"));
  size_t before = observer.CountOn(svtest::AgentTopic("dev-alpha", "agentcallbackreq"));
  for (const char *what : {"autoreport/start", "autoreport/stop", "action"}) {
    EXPECT_EQ(Post(Path("alpha", what), "{}", false).status, 401) << what;
  }
  ASSERT_EQ(Post(Path("alpha", "action"), "{\"quilCommData\":{\"commCmd\":523}}").status, 200);
  ASSERT_TRUE(observer.WaitForCount(svtest::AgentTopic("dev-alpha", "agentcallbackreq"), before + 1, kLongMs));
  EXPECT_EQ(observer.MessagesOn(svtest::AgentTopic("dev-alpha", "agentcallbackreq")).back().payload,
            "{\"quilCommData\":{\"commCmd\":523}}");
}

// Requests reach the agent exactly as sent; what cannot be a request never
// reaches the library.
TEST_F(ServeTest, RequestsReachTheAgentByteForByte) {
  StartAgent("alpha");
  ASSERT_TRUE(WaitReady("alpha"));
  const std::string topic = svtest::AgentTopic("dev-alpha", "agentcallbackreq");
  struct Case {
    const char *what;
    std::string body;
  } const cases[] = {
      {"autoreport/start", "{\"quilCommData\":{\"commCmd\":2053,  \"interval\":0.5,\"x\":\"\xc3\xa9\\t\"}}\n"},
      {"action", " [1, 2.50, \"<b>\"] "},
      {"autoreport/stop", "{\"quilCommData\":{\"commCmd\":2056}}"},
  };
  for (const Case &c : cases) {
    size_t before = observer.CountOn(topic);
    Reply r = Post(Path("alpha", c.what), c.body);
    EXPECT_EQ(r.status, 200) << c.what << " " << r.body;
    JsonDoc doc(r.body);
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(doc.root, "result")));
    EXPECT_EQ(cJSON_GetObjectItem(doc.root, "result")->valueint, 0);
    ASSERT_TRUE(observer.WaitForCount(topic, before + 1, kLongMs)) << c.what;
    EXPECT_EQ(observer.MessagesOn(topic).back().payload, c.body) << c.what;
  }

  // Without a body, start and stop send the sample agent's requests.
  for (const char *what : {"autoreport/start", "autoreport/stop"}) {
    size_t before = observer.CountOn(topic);
    ASSERT_EQ(Post(Path("alpha", what), "").status, 200) << what;
    ASSERT_TRUE(observer.WaitForCount(topic, before + 1, kLongMs));
    JsonDoc sent(observer.MessagesOn(topic).back().payload);
    const cJSON *q = cJSON_GetObjectItem(sent.root, "quilCommData");
    EXPECT_EQ(cJSON_GetObjectItem(q, "commCmd")->valueint, what[11] == 's' && what[12] == 't' && what[13] == 'a' ? 2053 : 2056);
    EXPECT_EQ(StringOf(cJSON_GetObjectItem(q, "sessionID")).rfind("svctl-serve-", 0), 0u);
  }

  size_t before = observer.CountOn(topic);
  struct Refused {
    std::string path;
    std::string body;
    int status;
    const char *why;
  } const refused[] = {
      {Path("alpha", "action"), "", 400, "an action needs its text"},
      {Path("alpha", "action"), "{\"a\":", 400, "not JSON"},
      {Path("alpha", "action"), "{} {}", 400, "two JSON values"},
      {Path("alpha", "action"), std::string("{}\0{}", 5), 400, "a zero byte would cut the text"},
      {Path("alpha", "action"), "{\"x\":\"" + std::string(65 * 1024, 'a') + "\"}", 413, "over 64 KiB"},
      {Path("Alpha", "action"), "{}", 502, "names are matched exactly: case"},
      {Path("alph", "action"), "{}", 502, "names are matched exactly: prefix"},
      {Path("alpha ", "action"), "{}", 502, "names are matched exactly: blank"},
      {Path(std::string(32, 'a'), "action"), "{}", 404, "longer than a name can be"},
      {"/api/services/alpha%00x/action", "{}", 404, "a zero byte in the name"},
  };
  for (const Refused &c : refused) {
    Reply r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.body;
    EXPECT_EQ(r.type, "application/json") << c.why;
  }
  // A body of exactly 64 KiB is taken.
  std::string big = "{\"x\":\"" + std::string(64 * 1024 - 8, 'b') + "\"}";
  ASSERT_EQ(big.size(), 64u * 1024);
  EXPECT_EQ(Post(Path("alpha", "action"), big).status, 200);
  ASSERT_TRUE(observer.WaitForCount(topic, before + 1, kLongMs));
  EXPECT_EQ(observer.CountOn(topic), before + 1) << "only the 64 KiB body was sent";
  EXPECT_EQ(observer.MessagesOn(topic).back().payload, big);
}

// The stream: a snapshot first, then every event of the library as it
// came, with the service's text as it was sent.
TEST_F(ServeTest, StreamCarriesEveryEventInOrder) {
  SseStream s;
  ASSERT_TRUE(s.Open(port, "/api/events?token=" + token));
  ASSERT_TRUE(s.WaitFor([](SseStream &x) { return Pumped(x) || !x.events.empty(); }, kLongMs));
  EXPECT_EQ(s.status, 200);
  EXPECT_NE(s.head.find("Content-Type: text/event-stream"), std::string::npos) << s.head;
  EXPECT_EQ(s.events[0].type, "snapshot");
  EXPECT_NE(s.events[0].data.find("\"broker\":\"connected\""), std::string::npos);

  StartAgent("alpha");
  ASSERT_TRUE(s.WaitFor([](SseStream &x) { return Pumped(x) || x.Count(2) >= 1; }, kLongMs));
  ASSERT_EQ(Post(Path("alpha", "autoreport/start"), "{\"quilCommData\":{\"commCmd\":2053,\"interval\":0.2}}").status, 200);
  ASSERT_TRUE(s.WaitFor([](SseStream &x) { return Pumped(x) || x.Count(5) >= 2; }, kLongMs));
  ASSERT_EQ(Post(Path("alpha", "action"),
                 "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":60}}")
                .status,
            200);
  ASSERT_TRUE(s.WaitFor([](SseStream &x) { return Pumped(x) || x.Count(7) >= 1; }, kLongMs));
  ASSERT_EQ(Post(Path("alpha", "autoreport/stop"), "").status, 200);
  ASSERT_TRUE(s.WaitFor([](SseStream &x) { return Pumped(x) || x.Count(6) >= 3; }, kLongMs));
  // The list says when alpha last spoke: at its stop reply or later, well
  // after it became ready.
  {
    std::string replied;
    for (const SseEvent &e : s.events) {
      JsonDoc doc(e.data);
      const cJSON *code = cJSON_GetObjectItem(doc.root, "event");
      if (e.type == "message" && cJSON_IsNumber(code) && code->valueint == 6)
        replied = StringOf(cJSON_GetObjectItem(doc.root, "time"));
    }
    JsonDoc list(Get("/api/services").body);
    const cJSON *item = nullptr;
    std::string since, heard;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(list.root, "services")) {
      if (StringOf(cJSON_GetObjectItem(item, "name")) != "alpha") continue;
      since = StringOf(cJSON_GetObjectItem(item, "since"));
      heard = StringOf(cJSON_GetObjectItem(item, "heard"));
    }
    EXPECT_FALSE(replied.empty());
    EXPECT_GE(heard, replied) << "since " << since;
    EXPECT_GT(heard, since);
  }
  agents.back()->Signal(SIGTERM);
  ASSERT_EQ(agents.back()->WaitExit(kLongMs), 0);
  agents.clear();
  ASSERT_TRUE(s.WaitFor([](SseStream &x) { return Pumped(x) || x.Count(3) >= 1; }, kLongMs));

  // alpha's events in the order they came: 2 first, 3 last, and between
  // them the start reply, data, the action's reply, the threshold event,
  // the stop reply.
  std::vector<int> codes;
  std::vector<std::string> texts;
  for (const SseEvent &e : s.events) {
    if (e.type != "message") continue;
    JsonDoc doc(e.data);
    ASSERT_TRUE(cJSON_IsObject(doc.root)) << e.data;
    if (StringOf(cJSON_GetObjectItem(doc.root, "service")) != "alpha") continue;
    int code = cJSON_GetObjectItem(doc.root, "event")->valueint;
    static const char *const kNames[] = {"BROKER_DISCONNECTED", "BROKER_CONNECTED", "SERVICE_CONNECTED",
                                         "SERVICE_DISCONNECTED", "CAPABILITY", "AUTOREPORT",
                                         "ACTION_RESULT", "EVENT_NOTIFY"};
    EXPECT_EQ(StringOf(cJSON_GetObjectItem(doc.root, "name")), kNames[code & 7]);
    EXPECT_TRUE(std::regex_match(StringOf(cJSON_GetObjectItem(doc.root, "time")),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
    codes.push_back(code);
    texts.push_back(StringOf(cJSON_GetObjectItem(doc.root, "data")));
  }
  ASSERT_GE(codes.size(), 6u);
  EXPECT_EQ(codes.front(), 2);
  EXPECT_EQ(codes.back(), 3);
  auto find = [&](size_t from, int code, const std::string &needle) {
    for (size_t i = from; i < codes.size(); i++)
      if (codes[i] == code && texts[i].find(needle) != std::string::npos) return i;
    return codes.size();
  };
  size_t started = find(0, 6, "auto-report started");
  size_t data = find(started, 5, "\"readings\"");
  size_t set = find(data, 6, "temperature set to 60");
  size_t above = find(set, 7, "\"above\"");
  size_t stopped = find(above, 6, "auto-report stopped");
  EXPECT_LT(stopped, codes.size() - 1) << "start reply, data, action reply, event, stop reply in order";

  // The data is the agent's text to the byte.
  std::vector<svtest::ReceivedMessage> replies = observer.MessagesOn(svtest::AgentTopic("dev-alpha", "agentactionreq"));
  bool matched = false;
  for (const auto &m : replies) matched = matched || (set < texts.size() && m.payload == texts[set]);
  EXPECT_TRUE(matched) << texts[set < texts.size() ? set : 0];
}

// Names, capability and data are the agent's: the API hands them on as
// JSON strings, never as markup, and a request finds such a name exactly.
TEST_F(ServeTest, HostileNameAndCapabilityStayText) {
  const std::string name = "\"q\"</td><script>x()</script>";
  ASSERT_LE(name.size(), 31u);
  const std::string capability = "{\"quilCommData\":{\"infoSpec\":{\"html\":\"<img src=x onerror=y()>\"}}}";
  svtest::TestMqttClient agent;
  ASSERT_NO_FATAL_FAILURE(StartFakeAgent(&agent, "hostile", name, capability));
  ASSERT_TRUE(WaitReady(name));

  Reply r = Get("/api/services");
  EXPECT_EQ(r.type, "application/json");
  JsonDoc doc(r.body);
  const cJSON *s = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.root, "services"), 0);
  EXPECT_EQ(StringOf(cJSON_GetObjectItem(s, "name")), name);
  EXPECT_EQ(StringOf(cJSON_GetObjectItem(s, "capability")), capability);
  EXPECT_NE(r.body.find("\\\"q\\\""), std::string::npos) << "quotes are escaped: " << r.body;

  const std::string topic = svtest::AgentTopic("hostile", "agentcallbackreq");
  size_t before = observer.CountOn(topic);
  EXPECT_EQ(Post(Path(name, "action"), "{\"ping\":1}").status, 200);
  ASSERT_TRUE(observer.WaitForCount(topic, before + 1, kLongMs));
  EXPECT_EQ(observer.MessagesOn(topic).back().payload, "{\"ping\":1}");
}

// A hundred browsers each get every event; the server makes a thread per
// stream as they come.
TEST_F(ServeTest, AHundredStreamsEachGetEveryEvent) {
  std::vector<std::unique_ptr<SseStream>> streams;
  for (int i = 0; i < 100; i++) {
    streams.push_back(std::make_unique<SseStream>());
    ASSERT_TRUE(streams.back()->Open(port, "/api/events?token=" + token)) << i;
  }
  for (auto &s : streams)
    ASSERT_TRUE(s->WaitFor([](SseStream &x) { return Pumped(x) || !x.events.empty(); }, kLongMs));
  StartAgent("alpha");
  ASSERT_TRUE(WaitReady("alpha"));
  ASSERT_EQ(Post(Path("alpha", "autoreport/start"), "{\"quilCommData\":{\"commCmd\":2053,\"interval\":0.2}}").status, 200);
  for (auto &s : streams)
    ASSERT_TRUE(s->WaitFor([](SseStream &x) { return Pumped(x) || (x.Count(2) >= 1 && x.Count(5) >= 3); }, kLongMs));
  ASSERT_EQ(Post(Path("alpha", "autoreport/stop"), "").status, 200);
  for (auto &s : streams) {
    EXPECT_EQ(s->events[0].type, "snapshot");
    for (const SseEvent &e : s->events) EXPECT_NE(e.type, "dropped");
  }
}

// A browser that stops reading loses its own events and is told how many;
// the others lose none.
TEST_F(ServeTest, AStalledStreamLosesOnlyItsOwnEvents) {
  svtest::TestMqttClient agent;
  ASSERT_NO_FATAL_FAILURE(StartFakeAgent(&agent, "flood", "flood", "{\"quilCommData\":{\"infoSpec\":{}}}"));
  ASSERT_TRUE(WaitReady("flood"));

  SseStream stalled, reader;
  ASSERT_TRUE(stalled.Open(port, "/api/events?token=" + token));
  ASSERT_TRUE(reader.Open(port, "/api/events?token=" + token));
  ASSERT_TRUE(stalled.WaitFor([](SseStream &x) { return Pumped(x) || !x.events.empty(); }, kLongMs));
  ASSERT_TRUE(reader.WaitFor([](SseStream &x) { return Pumped(x) || !x.events.empty(); }, kLongMs));

  // 40 MB of reports, far more than the stalled stream's queue (8 MB) and
  // the sockets' buffers hold; in steps the reader keeps up with.
  const std::string report = "{\"quilCommData\":{\"commCmd\":2055,\"pad\":\"" + std::string(20000, 'p') + "\"}}";
  const size_t kSteps = 20, kPerStep = 100;
  for (size_t step = 1; step <= kSteps; step++) {
    for (size_t i = 0; i < kPerStep; i++)
      ASSERT_TRUE(agent.Publish(svtest::AgentTopic("flood", "deviceinfo"), report));
    ASSERT_TRUE(reader.WaitFor([&](SseStream &x) { return Pumped(x) || x.Count(5) >= step * kPerStep; }, kLongMs))
        << "step " << step << ": " << reader.Count(5);
  }
  EXPECT_EQ(reader.Count(5), kSteps * kPerStep);
  for (const SseEvent &e : reader.events) EXPECT_NE(e.type, "dropped");

  // The stalled one reads again: it is told what it lost, and then gets
  // what comes next.
  ASSERT_TRUE(stalled.WaitFor([](SseStream &x) {
    Pumped(x);
    for (const SseEvent &e : x.events)
      if (e.type == "dropped") return true;
    return false;
  }, kLongMs)) << "received " << stalled.Count(5);
  size_t lost = 0;
  for (const SseEvent &e : stalled.events) {
    if (e.type != "dropped") continue;
    JsonDoc d(e.data);
    lost += static_cast<size_t>(cJSON_GetObjectItem(d.root, "dropped")->valuedouble);
  }
  EXPECT_GT(lost, 0u);
  EXPECT_LE(stalled.Count(5) + lost, kSteps * kPerStep);
  ASSERT_TRUE(agent.Publish(svtest::AgentTopic("flood", "deviceinfo"), "{\"last\":1}"));
  ASSERT_TRUE(stalled.WaitFor([](SseStream &x) {
    Pumped(x);
    return !x.events.empty() && x.events.back().data.find("{\\\"last\\\":1}") != std::string::npos;
  }, kLongMs));

  // /metrics counts the same losses, told in full once "last" came, and
  // both streams.
  size_t told = 0;
  for (const SseEvent &e : stalled.events) {
    if (e.type != "dropped") continue;
    JsonDoc d(e.data);
    told += static_cast<size_t>(cJSON_GetObjectItem(d.root, "dropped")->valuedouble);
  }
  Reply metrics = Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("\nsvctl_stream_dropped_events_total " + std::to_string(told) + "\n"),
            std::string::npos) << told << "\n" << metrics.body;
  EXPECT_NE(metrics.body.find("\nsvctl_streams_open 2\n"), std::string::npos) << metrics.body;
}

// Connections that send their request a byte at a time cost serve a buffer
// each, never a thread, and event streams cannot take the threads of the
// short requests: with 300 slow ones open (each one that serve ends is
// opened again), or 44 beside 256 streams, a request with the token is
// answered within a second, every time.  Each slow one ends at the deadline
// on its whole request, not before.  (bench/serve_slow.py holds them for
// the full 30 s.)
TEST_F(ServeTest, SlowConnectionsAndStreamsNeverKeepARequestWaiting) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kWindow = std::chrono::seconds(12);  // past one deadline
  constexpr auto kTrickle = std::chrono::seconds(2);
  struct Slow {
    int fd = -1;
    std::string from;
    Clock::time_point opened, last;
  };
  auto open = [this](Slow &c) {
    c.fd = ConnectFrom(c.from, port);
    c.opened = c.last = Clock::now();
    const std::string start = "GET /api/services HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    return c.fd >= 0 && send(c.fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
  };
  const struct {
    size_t slow, streams;
  } cases[] = {{300, 0}, {44, 256}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.slow) + " slow, " + std::to_string(c.streams) + " streams");
    // Opened at once, each waits in the gate's count for its peer until a
    // thread has it; so they come from a few addresses, as tabs of a few
    // browsers would.
    std::vector<std::unique_ptr<SseStream>> streams;
    for (size_t i = 0; i < c.streams; i++) {
      streams.push_back(std::make_unique<SseStream>());
      std::string from = "127.0.5." + std::to_string(1 + i / 64);
      ASSERT_TRUE(streams.back()->Open(port, "/api/events?token=" + token, from.c_str())) << i;
    }
    for (auto &s : streams)
      ASSERT_TRUE(s->WaitFor([](SseStream &x) { return Pumped(x) || !x.events.empty(); }, kLongMs));
    // Ten to an address, well inside the cap on one peer.
    std::vector<Slow> slow(c.slow);
    for (size_t i = 0; i < slow.size(); i++) {
      slow[i].from = "127.0.1." + std::to_string(1 + i / 10);
      ASSERT_TRUE(open(slow[i])) << i;
    }
    struct Ending {
      int status;
      Clock::duration after;
    };
    std::vector<Ending> endings;
    int probes = 0;
    Clock::duration slowest{};
    const Clock::time_point start = Clock::now();
    Clock::time_point nextProbe = start;
    while (Clock::now() - start < kWindow) {
      std::vector<pollfd> fds;
      for (const Slow &x : slow) fds.push_back({x.fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 50);
      for (size_t i = 0; i < slow.size(); i++) {
        Slow &x = slow[i];
        if (fds[i].revents != 0) {
          RawAnswer a = ReadAnswer(x.fd, kLongMs);
          endings.push_back({a.status, Clock::now() - x.opened});
          close(x.fd);
          ASSERT_TRUE(open(x));
        } else if (Clock::now() - x.last >= kTrickle) {
          ASSERT_EQ(send(x.fd, "x", 1, MSG_NOSIGNAL), 1);
          x.last = Clock::now();
        }
      }
      if (Clock::now() >= nextProbe) {
        Clock::time_point t0 = Clock::now();
        Reply r = Get("/api/services");
        Clock::duration took = Clock::now() - t0;
        slowest = std::max(slowest, took);
        EXPECT_EQ(r.status, 200) << "probe " << probes;
        EXPECT_LT(took, std::chrono::seconds(1)) << "probe " << probes;
        probes++;
        nextProbe = Clock::now() + std::chrono::milliseconds(500);
      }
    }
    for (Slow &x : slow) close(x.fd);
    EXPECT_GE(probes, 10);
    ASSERT_FALSE(endings.empty()) << "no slow connection met its deadline";
    for (const Ending &e : endings) {
      EXPECT_EQ(e.status, 408);
      EXPECT_GE(e.after, std::chrono::seconds(9));
    }
    for (auto &s : streams) EXPECT_FALSE(s->eof) << "a stream was ended";
    std::printf("%zu slow, %zu streams: %d probes, the slowest %.1f ms; %zu slow connections ended at the deadline\n",
                c.slow, c.streams, probes, std::chrono::duration<double, std::milli>(slowest).count(),
                endings.size());
  }
}

// One peer has its cap of open connections; beyond that, and beyond the
// bound on those waiting for their request, serve answers 503 at once and
// closes.  Others go on, and all does once the waiting ones leave.
TEST_F(ServeTest, APeerOverItsCapAndAConnectionOverTheBoundAreRefusedAtOnce) {
  constexpr size_t kPerPeer = 128, kWaiting = 512;
  std::vector<int> held;
  struct Closer {
    std::vector<int> &fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{held};
  for (size_t i = 0; i < kPerPeer; i++) {
    held.push_back(ConnectFrom("127.0.2.1", port));
    ASSERT_GE(held.back(), 0);
  }
  held.push_back(ConnectFrom("127.0.2.1", port));
  RawAnswer a = ReadAnswer(held.back(), kLongMs);
  EXPECT_EQ(a.status, 503) << a.text;
  EXPECT_NE(a.text.find("too many connections from this address"), std::string::npos) << a.text;
  EXPECT_TRUE(a.closed);
  close(held.back());
  held.pop_back();

  for (size_t i = kPerPeer; i < kWaiting; i++) {
    held.push_back(ConnectFrom("127.0.3." + std::to_string(1 + i / kPerPeer), port));
    ASSERT_GE(held.back(), 0);
  }
  for (const char *from : {"127.0.4.1", "127.0.0.1"}) {
    int fd = ConnectFrom(from, port);
    ASSERT_GE(fd, 0);
    RawAnswer b = ReadAnswer(fd, kLongMs);
    close(fd);
    EXPECT_EQ(b.status, 503) << from << ": " << b.text;
    EXPECT_NE(b.text.find("too many connections wait for their request"), std::string::npos) << b.text;
  }
  for (size_t i = 0; i < kPerPeer; i++) close(held[i]);
  held.erase(held.begin(), held.begin() + kPerPeer);
  EXPECT_TRUE(svtest::WaitUntil([this] { return Get("/api/services").status == 200; }, kLongMs));
}

// A request head of a mebibyte, in whatever shape, is refused as soon as
// it passes the bound, with a 431 the client gets to read; serve goes on.
TEST_F(ServeTest, AMebibyteRequestHeadIsRefusedAndServeGoesOn) {
  const std::string mib(1 << 20, 'a');
  std::string lines;
  while (lines.size() < mib.size()) lines += "X-A: b\r\n";
  const struct {
    const char *what;
    std::string head;
  } cases[] = {
      {"one header line of 1 MiB", "GET /api/services HTTP/1.1\r\nHost: x\r\nX-Pad: " + mib + "\r\n\r\n"},
      {"1 MiB of short header lines", "GET /api/services HTTP/1.1\r\nHost: x\r\n" + lines + "\r\n"},
      {"a target of 1 MiB", "GET /" + mib + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"1 MiB without a line end", "GET /api/services HTTP/1.1" + mib},
  };
  for (const auto &c : cases) {
    int fd = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0) << c.what;
    // Sends while serve reads; it stops taking the head once it refused.
    size_t sent = 0;
    while (sent < c.head.size()) {
      pollfd p{fd, POLLOUT | POLLIN, 0};
      if (poll(&p, 1, kLongMs) <= 0 || (p.revents & POLLIN) != 0) break;
      ssize_t n = send(fd, c.head.data() + sent, c.head.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    RawAnswer a = ReadAnswer(fd, kLongMs);
    close(fd);
    EXPECT_EQ(a.status, 431) << c.what << ": " << a.text.substr(0, 200);
    EXPECT_NE(a.text.find("the request head is too large"), std::string::npos) << c.what;
    EXPECT_EQ(Get("/api/services").status, 200) << c.what;
  }
}

// Requests sent back to back on one connection are each answered, the
// second from what the gate read with the first.
TEST_F(ServeTest, RequestsSentBackToBackAreEachAnswered) {
  int fd = ConnectFrom("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  const std::string one = "GET /api/services HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  const std::string two = one + "GET /api/services HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                          token + "\r\n\r\n";
  ASSERT_EQ(send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  RawAnswer a = ReadAnswer(fd, kLongMs);
  close(fd);
  EXPECT_TRUE(a.closed);
  size_t answers = 0;
  for (size_t at = 0; (at = a.text.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; at++) answers++;
  EXPECT_EQ(answers, 2u) << a.text;
}

// dev announced by via, then its capability once serve's request for it
// came (seen by observer).
void AnnounceAndAnswer(svtest::TestMqttClient *via, svtest::TestMqttClient *observer, const std::string &dev,
                       const std::string &capability) {
  std::string requests = svtest::AgentTopic(dev, "agentcallbackreq");
  size_t before = observer->CountOn(requests);
  ASSERT_TRUE(via->Publish(svtest::AgentTopic(dev, "agentinfoack"),
                           "{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"" + dev + "\",\"status\":1}}"));
  ASSERT_TRUE(observer->WaitForCount(requests, before + 1, kLongMs)) << dev;
  ASSERT_TRUE(via->Publish(svtest::AgentTopic(dev, "agentactionreq"), capability));
}

// A capability of nearly 4 MiB is kept cut to 64 KiB, in the list and in
// the stream, each saying how much was left out; the list's capabilities
// together stay within their bound while the services stay listed.
TEST_F(ServeTest, LongCapabilitiesAreKeptCutWithTheSizeLeftOut) {
  constexpr size_t kKept = 64 * 1024, kKeptInSum = 8u << 20;
  SseStream stream;
  ASSERT_TRUE(stream.Open(port, "/api/events?token=" + token));
  ASSERT_TRUE(stream.WaitFor([](SseStream &x) { return Pumped(x) || !x.events.empty(); }, kLongMs));

  const std::string big = "{\"quilCommData\":{\"infoSpec\":{\"pad\":\"" + std::string((4u << 20) - 8192, 'c') + "\"}}}";
  svtest::TestMqttClient agent;
  ASSERT_NO_FATAL_FAILURE(StartFakeAgent(&agent, "big", "big", big));
  ASSERT_TRUE(WaitReady("big"));
  {
    JsonDoc doc(Get("/api/services").body);
    const cJSON *s = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.root, "services"), 0);
    // 64 KiB as JSON: the quotes of the text take two bytes each.
    std::string kept = StringOf(cJSON_GetObjectItem(s, "capability"));
    EXPECT_LE(kept.size(), kKept);
    EXPECT_GT(kept.size(), kKept - 64);
    EXPECT_TRUE(big.compare(0, kept.size(), kept) == 0) << "not the capability's start";
    const cJSON *leftOut = cJSON_GetObjectItem(s, "capabilityLeftOut");
    ASSERT_TRUE(cJSON_IsNumber(leftOut));
    EXPECT_EQ(static_cast<size_t>(leftOut->valuedouble), big.size() - kept.size());
  }
  ASSERT_TRUE(stream.WaitFor([](SseStream &x) { return Pumped(x) || x.Count(2) >= 1; }, kLongMs));
  for (const SseEvent &e : stream.events) {
    if (e.data.find("\"event\":2,") == std::string::npos) continue;
    JsonDoc d(e.data);
    std::string data = StringOf(cJSON_GetObjectItem(d.root, "data"));
    EXPECT_LE(data.size(), kKept);
    EXPECT_TRUE(big.compare(0, data.size(), data) == 0) << "not the capability's start";
    EXPECT_EQ(static_cast<size_t>(cJSON_GetObjectItem(d.root, "dataLength")->valuedouble), big.size());
    EXPECT_EQ(static_cast<size_t>(cJSON_GetObjectItem(d.root, "dataLeftOut")->valuedouble), big.size() - data.size());
  }

  // 140 more of 70,000 bytes: more than the sum holds at 64 KiB each.
  const std::string mid = "{\"quilCommData\":{\"infoSpec\":{\"pad\":\"" + std::string(70000, 'm') + "\"}}}";
  svtest::TestMqttClient many;
  ASSERT_TRUE(many.Connect(broker.port));
  constexpr int kMany = 140;
  for (int i = 0; i < kMany; i++)
    ASSERT_NO_FATAL_FAILURE(AnnounceAndAnswer(&many, &observer, "many-" + std::to_string(i), mid));
  size_t sum = 0, none = 0, ready = 0;
  ASSERT_TRUE(svtest::WaitUntil(
      [&] {
        JsonDoc doc(Get("/api/services").body);
        sum = none = ready = 0;
        const cJSON *s = nullptr;
        cJSON_ArrayForEach(s, cJSON_GetObjectItem(doc.root, "services")) {
          if (!cJSON_IsTrue(cJSON_GetObjectItem(s, "ready"))) continue;
          ready++;
          std::string kept = StringOf(cJSON_GetObjectItem(s, "capability"));
          size_t leftOut = static_cast<size_t>(cJSON_GetObjectItem(s, "capabilityLeftOut")->valuedouble);
          sum += kept.size();
          if (StringOf(cJSON_GetObjectItem(s, "name")) == "big") continue;
          EXPECT_EQ(kept.size() + leftOut, mid.size());
          if (kept.empty()) none++;
        }
        return ready == kMany + 1;
      },
      kLongMs));
  EXPECT_LE(sum, kKeptInSum);
  EXPECT_GT(none, 0u) << "the sum's bound was never met";
}

// With --broker, the library under serve keeps at most 64 MiB of
// capabilities: of 17 of nearly 4 MiB the 17th is refused and its service
// stays listed, not ready; a short one that still fits comes after it, so
// once that one is ready the 17th has been dealt with.
TEST_F(ServeTest, TheLibrarysCapabilitiesAreBoundedUnderABrokerOfTheCommandLine) {
  constexpr size_t kLibraryBound = 64u << 20;
  const std::string big = "{\"quilCommData\":{\"infoSpec\":{\"pad\":\"" + std::string((4u << 20) - 8192, 'c') + "\"}}}";
  const size_t fit = kLibraryBound / big.size();
  ASSERT_EQ(fit, 16u);
  svtest::TestMqttClient many;
  ASSERT_TRUE(many.Connect(broker.port));
  for (size_t i = 0; i <= fit; i++)
    ASSERT_NO_FATAL_FAILURE(AnnounceAndAnswer(&many, &observer, "big-" + std::to_string(i), big));
  ASSERT_NO_FATAL_FAILURE(AnnounceAndAnswer(&many, &observer, "small", "{\"quilCommData\":{\"infoSpec\":{}}}"));
  ASSERT_TRUE(WaitReady("small"));

  JsonDoc doc(Get("/api/services").body);
  std::set<std::string> ready, waiting;
  const cJSON *s = nullptr;
  cJSON_ArrayForEach(s, cJSON_GetObjectItem(doc.root, "services")) {
    std::string name = StringOf(cJSON_GetObjectItem(s, "name"));
    (cJSON_IsTrue(cJSON_GetObjectItem(s, "ready")) ? ready : waiting).insert(name);
  }
  EXPECT_EQ(ready.size(), fit + 1) << "16 of the long ones and the short one";
  EXPECT_EQ(waiting, std::set<std::string>{"big-" + std::to_string(fit)});
}

}  // namespace

namespace {

struct Ran {
  int code = -1;
  std::string out, err;
};

std::vector<std::string> LinesOf(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// svctl run as a client of the fixture's serve: --server and its token file.
class ServerClientTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    if (HasFatalFailure()) return;
    url = "http://127.0.0.1:" + std::to_string(port);
    tokenFile = dir + "/serve.token";
    ASSERT_TRUE(svtest::WriteFile(tokenFile, token + "\n"));
  }

  bool StartClient(TestProcess *c, std::vector<std::string> args,
                   std::vector<std::string> env = {}) {
    args.insert(args.begin(), {SVCTL_PATH, "--server", url, "--token-file", tokenFile});
    env.push_back("TMPDIR=" + tmp);
    return c->Start(args, {cwd, env});
  }

  Ran Client(std::vector<std::string> args) {
    TestProcess c;
    Ran r;
    if (!StartClient(&c, std::move(args))) return r;
    r.code = c.WaitExit(kLongMs);
    r.out = c.Out();
    r.err = c.Err();
    return r;
  }

  std::string url, tokenFile;
};

// Every command answers from what serve knows: nothing waits for a
// heartbeat (a --wait of 600 s is never waited out), a name serve does not
// list is exit 4, and requests reach the agent as given.
TEST_F(ServerClientTest, CommandsAnswerFromServeAndAnUnlistedNameIsExit4) {
  StartAgent("alpha");
  ASSERT_TRUE(WaitReady("alpha"));

  Ran list = Client({"list", "--wait", "600"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "NAME   READY\nalpha  yes\n");
  Ran json = Client({"list", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "{\"Service\":{\"e\":[{\"n\":\"alpha\"}]} }\n");

  JsonDoc services(Get("/api/services").body);
  std::string capability =
      StringOf(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(services.root, "services"), 0),
                                   "capability"));
  Ran raw = Client({"cap", "alpha", "--raw", "--wait", "600"});
  EXPECT_EQ(raw.code, 0) << raw.err;
  EXPECT_EQ(raw.out, capability + "\n");
  Ran pretty = Client({"cap", "alpha"});
  EXPECT_EQ(pretty.code, 0) << pretty.err;
  EXPECT_GT(LinesOf(pretty.out).size(), 5u) << pretty.out;

  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"cap", "nosuch", "--wait", "600"},
        {"action", "nosuch", "{}", "--timeout", "600"},
        {"start", "Alpha"},  // matched exactly, as the library does
        {"stop", "alph"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Ran r = Client(args);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "svctl: no such service " + args[1] + "\n");
  }

  const std::string topic = svtest::AgentTopic("dev-alpha", "agentcallbackreq");
  struct Case {
    std::vector<std::string> args;
    int code;
    int last;  // the last event printed
    const char *why;
  } const cases[] = {
      {{"action", "alpha",
        "{ \"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":30,"
        "\"sessionID\":\"srv-set\"}}"},
       0, 6, "a reply of 200"},
      {{"action", "alpha", "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"load1\",\"value\":1}}"},
       1, 6, "a read-only sensor: 403"},
      {{"start", "alpha", "--wait", "3"}, 0, 5, "the reply and then data"},
      {{"stop", "alpha"}, 0, 6, "ends at the reply"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    size_t before = observer.CountOn(topic);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    Ran r = Client(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    std::vector<std::string> lines = LinesOf(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    for (const std::string &line : lines) {
      JsonDoc e(line);
      EXPECT_EQ(StringOf(cJSON_GetObjectItem(e.root, "service")), "alpha") << line;
      EXPECT_EQ(StringOf(cJSON_GetObjectItem(e.root, "time")).size(), 24u) << line;
    }
    JsonDoc last(lines.back());
    EXPECT_EQ(cJSON_GetObjectItem(last.root, "event")->valueint, c.last) << r.out;
    ASSERT_TRUE(observer.WaitForCount(topic, before + 1, kLongMs));
    if (c.args[0] == "action") {
      EXPECT_EQ(observer.MessagesOn(topic)[before].payload, c.args[2]) << "byte for byte";
    }
  }
}

// A service serve lists before its capability came is waited for: cap and
// the requests take it once the capability comes, within their bound.
TEST_F(ServerClientTest, AListedServiceIsWaitedForUntilItsCapabilityComes) {
  svtest::TestMqttClient agent;
  ASSERT_TRUE(agent.Connect(broker.port));
  const std::string dev = "dev-late", requests = svtest::AgentTopic(dev, "agentcallbackreq");
  ASSERT_TRUE(agent.Publish(svtest::AgentTopic(dev, "agentinfoack"), svtest::Announcement("late")));
  ASSERT_TRUE(observer.WaitForCount(requests, 1, kLongMs));
  ASSERT_NE(Get("/api/services").body.find("{\"name\":\"late\",\"ready\":false"), std::string::npos)
      << Get("/api/services").body;

  Ran early = Client({"cap", "late", "--wait", "0.5"});
  EXPECT_EQ(early.code, 3);
  EXPECT_NE(early.err.find("svctl: service late announced itself but sent no capability within 0.5 s\n"),
            std::string::npos)
      << early.err;

  TestProcess cap;
  ASSERT_TRUE(StartClient(&cap, {"cap", "late", "--raw", "--wait", "600"}));
  ASSERT_TRUE(cap.WaitErr("svctl: waiting for service late ...\n", kLongMs)) << cap.Err();
  const std::string capability = svtest::Capability("late");
  ASSERT_TRUE(agent.Publish(svtest::AgentTopic(dev, "agentactionreq"), capability));
  EXPECT_EQ(cap.WaitExit(kLongMs), 0) << cap.Err();
  EXPECT_EQ(cap.Out(), capability + "\n");
  agent.Disconnect();
}

// watch follows serve's stream: events as the library-backed watch prints
// them, readings by name with the units of the capabilities serve listed.
TEST_F(ServerClientTest, WatchFollowsServesStream) {
  StartAgent("alpha");
  ASSERT_TRUE(WaitReady("alpha"));
  TestProcess text, json;
  ASSERT_TRUE(StartClient(&text, {"watch"}));
  ASSERT_TRUE(StartClient(&json, {"watch", "--json"}));
  const std::string following = "svctl: watching the services of svctl serve at " + url + "\n";
  ASSERT_TRUE(text.WaitErr(following, kLongMs)) << text.Err();
  ASSERT_TRUE(json.WaitErr(following, kLongMs)) << json.Err();
  ASSERT_EQ(Post(Path("alpha", "autoreport/start"), "").status, 200);
  ASSERT_TRUE(text.WaitOut("AUTOREPORT", kLongMs)) << text.Out();
  ASSERT_TRUE(json.WaitOut("\"event\":5", kLongMs)) << json.Out();
  ASSERT_EQ(Post(Path("alpha", "autoreport/stop"), "").status, 200);
  ASSERT_TRUE(json.WaitOut("2057", kLongMs)) << json.Out();
  ASSERT_TRUE(text.Signal(SIGINT));
  ASSERT_TRUE(json.Signal(SIGTERM));
  EXPECT_EQ(text.WaitExit(kLongMs), 0) << text.Err();
  EXPECT_EQ(json.WaitExit(kLongMs), 0) << json.Err();

  bool readings = false;
  for (const std::string &line : LinesOf(text.Out())) {
    EXPECT_TRUE(std::regex_search(line, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  [A-Z_]+ +alpha  ")))
        << line;
    if (line.find("AUTOREPORT") != std::string::npos)
      readings = readings || (line.find("  load1=") != std::string::npos &&
                              line.find(" MiB, ") != std::string::npos);
  }
  EXPECT_TRUE(readings) << text.Out();
  for (const std::string &line : LinesOf(json.Out())) {
    JsonDoc e(line);
    std::string data = StringOf(cJSON_GetObjectItem(e.root, "data"));
    EXPECT_EQ(cJSON_GetObjectItem(e.root, "dataLength")->valueint, static_cast<int>(data.size()));
    EXPECT_FALSE(StringOf(cJSON_GetObjectItem(e.root, "name")).empty()) << line;
  }
}

// A broker lost while a request waits through serve is the broker's loss,
// exit 3, as without --server.
TEST_F(ServerClientTest, ABrokerLossDuringARequestExits3) {
  StartAgent("alpha");
  ASSERT_TRUE(WaitReady("alpha"));
  TestProcess start;
  ASSERT_TRUE(StartClient(&start, {"start", "alpha", "--json", "--wait", "600"}));
  ASSERT_TRUE(start.WaitOut("\"event\":5,", kLongMs)) << start.Err();
  observer.Disconnect();
  ASSERT_TRUE(broker.Stop());
  EXPECT_EQ(start.WaitExit(kLongMs), 3) << start.Err();
  EXPECT_NE(start.Err().find("svctl: broker connection lost while waiting for alpha\n"),
            std::string::npos)
      << start.Err();
  std::vector<std::string> lines = LinesOf(start.Out());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("\"event\":3,"), std::string::npos) << start.Out();
  EXPECT_NE(lines.back().find("\"event\":0,"), std::string::npos) << start.Out();

  // Now serve has no broker: a command says so at once.
  Ran list = Client({"list", "--wait", "600"});
  EXPECT_EQ(list.code, 3);
  EXPECT_EQ(list.err, "svctl: the broker of svctl serve at " + url + " is disconnected\n");
}

// What the client finds when serve cannot answer: the environment names
// serve and its token as the options do (serve itself takes neither), a
// wrong token and a port where nothing listens are exit 3, a URL with the
// token in it or an unreadable token file is exit 2, each said as such.
TEST_F(ServerClientTest, TheEnvironmentNamesServeAndAWrongTokenOrNoServeIsSaid) {
  auto run = [&](std::vector<std::string> env, std::vector<std::string> args) {
    args.insert(args.begin(), SVCTL_PATH);
    env.push_back("TMPDIR=" + tmp);
    TestProcess c;
    Ran r;
    if (!c.Start(args, {cwd, env})) return r;
    r.code = c.WaitExit(kLongMs);
    r.out = c.Out();
    r.err = c.Err();
    return r;
  };
  Ran byEnv = run({"SVCTL_SERVER=" + url + "/", "SVCTL_TOKEN_FILE=" + tokenFile}, {"list"});
  EXPECT_EQ(byEnv.code, 0) << byEnv.err;
  EXPECT_EQ(byEnv.out, "NAME  READY\n");

  ASSERT_TRUE(svtest::WriteFile(dir + "/wrong.token", "0123456789abcdef0123456789abcdef\n"));
  svtest::RefusedPort refused;
  ASSERT_GT(refused.port, 0);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(refused.port);
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string err;
    int code = 3;
  } const cases[] = {
      {{"SVCTL_SERVER=" + url}, {"list"},
       "svctl: svctl serve at " + url +
           " not reached: the token was refused (give serve's token with --token-file)\n"},
      {{"SVCTL_SERVER=" + url, "SVCTL_TOKEN_FILE=" + dir + "/wrong.token"}, {"cap", "alpha"},
       "svctl: svctl serve at " + url +
           " not reached: the token was refused (give serve's token with --token-file)\n"},
      {{}, {"--server", nowhere, "--token-file", tokenFile, "watch"},
       "svctl: svctl serve at " + nowhere + " not reached: connection refused\n"},
      {{"SVCTL_SERVER=" + url + "/?token=" + token}, {"list"},
       "svctl: SVCTL_SERVER needs http://HOST:PORT, the address svctl serve listens on\n"
       "Try 'svctl list --help'.\n",
       2},
      {{"SVCTL_SERVER=" + url}, {"serve", "--listen", "127.0.0.1:0", "--token-file", dir + "/none"},
       "svctl: cannot read the token file " + dir + "/none: No such file or directory\n"
       "Try 'svctl serve --help'.\n",
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    Ran r = run(c.env, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // --broker on the command line wins over the environment's serve.
  Ran direct = run({"SVCTL_SERVER=" + nowhere}, {"--broker", address, "list", "--wait", "0.5", "-q"});
  EXPECT_EQ(direct.code, 0) << direct.err;
}

// A long-running serve takes its token from a file and keeps it out of
// what it prints; its clients find it with that file, and a watch ends
// with exit 3 when serve ends.
TEST(ServeTokenFile, ALongRunningServeAndItsClients) {
  const svtest::ScopedChildDirs temp("svctl-serve-token");
  ASSERT_TRUE(temp.ok());
  svtest::TestBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error;
  const std::string token = "5e8a7b41c2b6d0e1f2a3b4c5d6e7f809";
  const std::string file = temp.dir + "/serve.token";
  ASSERT_TRUE(svtest::WriteFile(file, token + "\n"));
  TestProcess serve;
  ASSERT_TRUE(serve.Start({SVCTL_PATH, "serve", "--broker", "127.0.0.1:" + std::to_string(broker.port),
                           "--listen", "127.0.0.1:0", "--token-file", file},
                          {temp.cwd, {"TMPDIR=" + temp.tmp}}))
      << serve.error;
  ASSERT_TRUE(serve.WaitOut("\n", kLongMs)) << serve.Err();
  std::smatch m;
  std::string out = serve.Out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("^http://127\\.0\\.0\\.1:(\\d+)/\n$"))) << out;
  EXPECT_EQ(serve.Err().find(token), std::string::npos) << serve.Err();
  const std::string url = "http://127.0.0.1:" + std::string(m[1]);

  httplib::Client http("127.0.0.1", std::stoi(m[1]));
  auto services = http.Get("/api/services", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(services);
  EXPECT_EQ(services->status, 200);

  TestProcess watch;
  ASSERT_TRUE(watch.Start({SVCTL_PATH, "--server", url, "--token-file", file, "watch"},
                          {temp.cwd, {"TMPDIR=" + temp.tmp}}));
  const std::string following = "svctl: watching the services of svctl serve at " + url + "\n";
  ASSERT_TRUE(watch.WaitErr(following, kLongMs)) << watch.Err();
  ASSERT_TRUE(serve.Signal(SIGTERM));
  EXPECT_EQ(serve.WaitExit(kLongMs), 0) << serve.Err();
  EXPECT_EQ(watch.WaitExit(kLongMs), 3) << watch.Err();
  EXPECT_EQ(watch.Err(), following + "svctl: svctl serve's stream ended: svctl serve ended it\n");
  broker.Stop();
}

}  // namespace
