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

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/test_broker.h"
#include "support/test_credentials.h"
#include "support/test_json.h"
#include "support/test_mqtt_client.h"
#include "support/test_process.h"
#include "support/test_wait.h"
#include "support/test_workdir.h"

namespace {

using svtest::JsonDoc;
using svtest::kLongMs;
using svtest::StringOf;
using svtest::TestProcess;

std::string JsonString(const std::string &text) {
  cJSON *s = cJSON_CreateString(text.c_str());
  char *printed = cJSON_PrintUnformatted(s);
  std::string out = printed ? printed : "";
  cJSON_free(printed);
  cJSON_Delete(s);
  return out;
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

  bool Open(int port, const std::string &target) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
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
    ASSERT_TRUE(serve.Start({SVCTL_PATH, "serve", "--broker", address, "--listen", "127.0.0.1:0"},
                            {cwd, {"TMPDIR=" + tmp}}))
        << serve.error;
    ASSERT_TRUE(serve.WaitOut("\n", kLongMs)) << serve.Err();
    std::smatch m;
    std::string out = serve.Out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("^http://127\\.0\\.0\\.1:(\\d+)/\\?token=([0-9a-f]{32})\n")))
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
    ASSERT_TRUE(serve.Signal(SIGTERM));
    EXPECT_EQ(serve.WaitExit(kLongMs), 0) << serve.Err();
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
    ASSERT_TRUE(agent->Publish(svtest::AgentTopic(dev, "agentinfoack"),
                               "{\"quilCommData\":{\"type\":\"Service\",\"hostname\":" +
                                   JsonString(name) + ",\"status\":1}}"));
    ASSERT_TRUE(observer.WaitForCount(requests, before + 1, kLongMs));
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
  ASSERT_TRUE(help.Start({SVCTL_PATH, "serve", "--help"}, {dir, {}}));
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
  ASSERT_TRUE(serve.Start({SVCTL_PATH, "serve", "--broker", "127.0.0.1:1", "--listen", listen},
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

}  // namespace
