// Tests of sv-agent's side of the agent protocol, against a private mosquitto
// on a free loopback port and the real sv-agent binary.  A test client plays
// the library: it watches every topic and sends the requests.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_options.h"
#include "agent_protocol.h"

#ifndef SV_AGENT_BINARY
#error "SV_AGENT_BINARY must name the sv-agent executable"
#endif
#ifndef SV_MOSQUITTO_BINARY
#define SV_MOSQUITTO_BINARY ""
#endif

namespace {

using Clock = std::chrono::steady_clock;

const char kCapabilityRequest[] =
    "{\"quilCommData\":{\"requestID\":1001,\"catalogID\": 4,\"commCmd\":2051,\"handlerName\":\"general\"}}";
const char kReconnectResponse[] =
    "{\"quilCommData\":{\"commCmd\":125,\"handlerName\":\"general\",\"response\":{\"statuscode\":4,\"msg\": "
    "\"Reconnect\"}}}";

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t CountOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A child process with stdout and stderr in files.
struct Child {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
  std::string Out() const { return ReadFile(out_path); }
  std::string Err() const { return ReadFile(err_path); }
};

Child Spawn(const std::vector<std::string> &args, const std::string &dir, const std::string &tag) {
  Child c;
  c.out_path = dir + "/" + tag + ".out";
  c.err_path = dir + "/" + tag + ".err";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);  // no test sockets in the child
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  c.pid = pid;
  return c;
}

// The exit code (128 + signal for a signalled child), or -1 on time-out.
int WaitExit(Child *c, int timeout_ms) {
  if (c->pid <= 0) return -1;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(c->pid, &status, WNOHANG);
    if (r == c->pid) {
      c->pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    SleepMs(10);
  }
  return -1;
}

bool IsRunning(const Child &c) {
  if (c.pid <= 0) return false;
  int status = 0;
  return waitpid(c.pid, &status, WNOHANG) == 0;
}

void KillChild(Child *c) {
  if (c->pid <= 0) return;
  kill(c->pid, SIGKILL);
  WaitExit(c, 5000);
}

bool WaitForText(const Child &c, const std::string &text, size_t count, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (CountOf(c.Out(), text) >= count) return true;
    SleepMs(20);
  }
  return false;
}

// A parsed message; q is its "quilCommData" object, or null.
struct Json {
  cJSON *root;
  const cJSON *q;
  explicit Json(const std::string &text)
      : root(cJSON_ParseWithLength(text.data(), text.size())),
        q(root ? cJSON_GetObjectItem(root, "quilCommData") : nullptr) {}
  ~Json() { cJSON_Delete(root); }
  Json(const Json &) = delete;
  Json &operator=(const Json &) = delete;
  const cJSON *Get(const char *name) const { return cJSON_IsObject(q) ? cJSON_GetObjectItem(q, name) : nullptr; }
  double Number(const char *name, double missing = -1) const {
    const cJSON *item = Get(name);
    return cJSON_IsNumber(item) ? item->valuedouble : missing;
  }
  std::string Text(const char *name) const {
    const cJSON *item = Get(name);
    return cJSON_IsString(item) ? item->valuestring : "";
  }
  int Status() const {  // response.statuscode
    const cJSON *r = Get("response");
    const cJSON *s = cJSON_IsObject(r) ? cJSON_GetObjectItem(r, "statuscode") : nullptr;
    return cJSON_IsNumber(s) ? s->valueint : -1;
  }
};

struct Message {
  std::string topic;
  std::string payload;
};

// The test's MQTT client: sees every message under /korrit/ and publishes
// requests.  Subscribes again after every reconnect.
class Observer {
 public:
  ~Observer() { Stop(); }

  bool Start(int port) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) return false;
    mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *o, int rc) {
      if (rc == 0) mosquitto_subscribe(m, nullptr, "/korrit/#", 0);
      (void)o;
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *o, int, int, const int *) {
      Observer *self = static_cast<Observer *>(o);
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->subscriptions_;
      self->cv_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto *, void *o, const mosquitto_message *m) {
      Observer *self = static_cast<Observer *>(o);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->messages_.push_back(
          {m->topic, std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen))});
      self->cv_.notify_all();
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
    return WaitSubscriptions(1, 5000);
  }

  void Stop() {
    if (!mosq_) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    mosquitto_lib_cleanup();
  }

  bool WaitSubscriptions(int count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return subscriptions_ >= count; });
  }
  int Subscriptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
  }

  void Publish(const std::string &topic, const std::string &payload) {
    int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                               false);
    ASSERT_EQ(rc, MOSQ_ERR_SUCCESS) << mosquitto_strerror(rc);
  }

  // The index of the first message at or after `from` that fits, or -1.
  int WaitFor(const std::function<bool(const Message &)> &fits, int timeout_ms, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (size_t i = from; i < messages_.size(); ++i) {
        if (fits(messages_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Message> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  Message At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.at(i);
  }

 private:
  mosquitto *mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  int subscriptions_ = 0;
};

std::string Topic(const std::string &dev, const std::string &kind) { return "/korrit/admin/" + dev + "/" + kind; }

std::function<bool(const Message &)> On(const std::string &dev, const std::string &kind) {
  std::string topic = Topic(dev, kind);
  return [topic](const Message &m) { return m.topic == topic; };
}

std::function<bool(const Message &)> Announcement(const std::string &dev, int status) {
  std::string topic = Topic(dev, "agentinfoack");
  return [topic, status](const Message &m) {
    if (m.topic != topic) return false;
    Json j(m.payload);
    return j.Text("type") == "Service" && j.Number("status") == status;
  };
}

std::function<bool(const Message &)> Reply(const std::string &dev, int cmd) {
  std::string topic = Topic(dev, "agentactionreq");
  return [topic, cmd](const Message &m) { return m.topic == topic && Json(m.payload).Number("commCmd") == cmd; };
}

class SvAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(SV_MOSQUITTO_BINARY).empty() || access(SV_MOSQUITTO_BINARY, X_OK) != 0)
      GTEST_SKIP() << "no mosquitto broker binary";
    char tmpl[] = "/tmp/sv_agent_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    StartBroker();
    ASSERT_TRUE(observer_.Start(port_));
  }

  void TearDown() override {
    for (Child &c : agents_) KillChild(&c);
    observer_.Stop();
    KillChild(&broker_);
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }
  }

  void StartBroker() {
    std::string conf = dir_ + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n";
    broker_ = Spawn({SV_MOSQUITTO_BINARY, "-c", conf}, dir_, "broker" + std::to_string(++broker_starts_));
    for (int i = 0; i < 250 && !PortAccepts(port_); ++i) SleepMs(20);
    ASSERT_TRUE(PortAccepts(port_)) << "broker did not start: " << ReadFile(broker_.err_path);
  }

  // Starts an agent on the private broker; extra arguments follow the broker's.
  Child &StartAgent(const std::vector<std::string> &extra) {
    std::vector<std::string> args = {SV_AGENT_BINARY, "--broker", "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    agents_.push_back(Spawn(args, dir_, "agent" + std::to_string(agents_.size())));
    return agents_.back();
  }

  // Starts agent DEV named NAME and waits for its announcement; returns the
  // announcement's index.
  int StartAnnounced(const std::string &dev, const std::string &name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--dev", dev, "--name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    Child &c = StartAgent(args);
    int at = observer_.WaitFor(Announcement(dev, 1), 5000);
    EXPECT_GE(at, 0) << "no announcement; stderr: " << c.Err();
    return at;
  }

  // Sends a request to DEV and returns the index of the first reply with
  // commCmd `reply` after it, or -1.
  int Request(const std::string &dev, const std::string &payload, int reply) {
    size_t from = observer_.Size();
    observer_.Publish(Topic(dev, "agentcallbackreq"), payload);
    return observer_.WaitFor(Reply(dev, reply), 5000, from);
  }

  std::string dir_;
  int port_ = -1;
  int broker_starts_ = 0;
  Child broker_;
  std::vector<Child> agents_;
  Observer observer_;
};

TEST_F(SvAgentTest, AnnouncesItselfAndSaysSoOnStdout) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  Message m = observer_.At(static_cast<size_t>(observer_.WaitFor(Announcement("a1", 1), 100)));
  Json j(m.payload);
  EXPECT_EQ(j.Text("hostname"), "alpha");
  EXPECT_TRUE(cJSON_IsNumber(j.Get("status")));
  EXPECT_TRUE(WaitForText(agents_[0], "announced dev=a1 name=alpha status=1", 1, 2000)) << agents_[0].Out();
}

TEST_F(SvAgentTest, AnswersTheCapabilityRequestSentRightAfterTheAnnouncement) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  int at = Request("a1", kCapabilityRequest, 2052);
  ASSERT_GE(at, 0);
  Message m = observer_.At(static_cast<size_t>(at));
  EXPECT_LE(m.payload.size(), svagent::kMaxCapabilityBytes) << "the library keeps 4095 characters";
  Json j(m.payload);
  ASSERT_NE(j.q, nullptr) << m.payload;
  EXPECT_EQ(j.Get("osInfo"), nullptr) << "osInfo would make the library ignore the reply";
  EXPECT_EQ(j.Number("requestID"), 1001);
  const cJSON *info_spec = j.Get("infoSpec");
  ASSERT_TRUE(cJSON_IsObject(info_spec)) << m.payload;
  const cJSON *sensors = cJSON_GetObjectItem(info_spec, "sensors");
  ASSERT_TRUE(cJSON_IsArray(sensors));
  std::vector<std::string> names;
  const cJSON *s = nullptr;
  cJSON_ArrayForEach(s, sensors) {
    const cJSON *name = cJSON_GetObjectItem(s, "name");
    ASSERT_TRUE(cJSON_IsString(name));
    names.push_back(name->valuestring);
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(s, "unit"))) << name->valuestring;
    const cJSON *min = cJSON_GetObjectItem(s, "min");
    const cJSON *max = cJSON_GetObjectItem(s, "max");
    ASSERT_TRUE(cJSON_IsNumber(min)) << name->valuestring;
    ASSERT_TRUE(cJSON_IsNumber(max)) << name->valuestring;
    EXPECT_LT(min->valuedouble, max->valuedouble) << name->valuestring;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"load1", "memUsed", "uptime", "temperature"}));
}

TEST_F(SvAgentTest, SendsAHeartbeatEveryPeriod) {
  int at = StartAnnounced("a1", "alpha", {"--heartbeat", "0.2"});
  ASSERT_GE(at, 0);
  auto start = Clock::now();
  size_t from = static_cast<size_t>(at);
  for (int i = 0; i < 4; ++i) {
    int hb = observer_.WaitFor(On("a1", "notify"), 3000, from);
    ASSERT_GE(hb, 0) << "heartbeat " << i;
    Json j(observer_.At(static_cast<size_t>(hb)).payload);
    EXPECT_NE(j.root, nullptr) << "a heartbeat must be valid JSON";
    EXPECT_EQ(j.Number("commCmd"), svagent::kCmdHeartbeat);
    from = static_cast<size_t>(hb) + 1;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(elapsed, 600);   // four periods of 200 ms, less the first's slack
  EXPECT_LT(elapsed, 3000);
}

TEST_F(SvAgentTest, HeartbeatZeroSendsNone) {
  ASSERT_GE(StartAnnounced("a1", "alpha", {"--heartbeat", "0"}), 0);
  EXPECT_LT(observer_.WaitFor(On("a1", "notify"), 1200), 0);
}

TEST_F(SvAgentTest, AnnouncesAgainOnTheReconnectResponse) {
  int first = StartAnnounced("a1", "alpha");
  ASSERT_GE(first, 0);
  observer_.Publish(Topic("a1", "agentcallbackreq"), kReconnectResponse);
  int second = observer_.WaitFor(Announcement("a1", 1), 5000, static_cast<size_t>(first) + 1);
  ASSERT_GE(second, 0);
  SleepMs(200);
  EXPECT_LT(observer_.WaitFor(On("a1", "agentactionreq"), 0), 0) << "the reconnect response takes no reply";
  EXPECT_TRUE(WaitForText(agents_[0], "announced dev=a1", 2, 2000));
}

TEST_F(SvAgentTest, AutoReportRunsAtTheIntervalUntilStopped) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  int started = Request("a1", "{\"quilCommData\":{\"commCmd\":2053,\"interval\":0.2,\"requestID\":7}}", 2054);
  ASSERT_GE(started, 0);
  {
    Json j(observer_.At(static_cast<size_t>(started)).payload);
    EXPECT_EQ(j.Status(), 200);
    EXPECT_EQ(j.Number("requestID"), 7);
    EXPECT_EQ(j.Get("infoSpec"), nullptr);
  }
  size_t from = static_cast<size_t>(started);
  for (int i = 0; i < 4; ++i) {
    int at = observer_.WaitFor(On("a1", "deviceinfo"), 3000, from);
    ASSERT_GE(at, 0) << "report " << i;
    Json j(observer_.At(static_cast<size_t>(at)).payload);
    EXPECT_EQ(j.Number("commCmd"), svagent::kCmdReportData);
    const cJSON *readings = j.Get("readings");
    ASSERT_TRUE(cJSON_IsObject(readings));
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(readings, "temperature")));
    for (const char *name : {"load1", "memUsed", "uptime"}) {
      const cJSON *r = cJSON_GetObjectItem(readings, name);
      EXPECT_TRUE(cJSON_IsNumber(r) || cJSON_IsNull(r)) << name;
    }
    from = static_cast<size_t>(at) + 1;
  }
  int stopped = Request("a1", "{\"quilCommData\":{\"commCmd\":2056}}", 2057);
  ASSERT_GE(stopped, 0);
  EXPECT_EQ(Json(observer_.At(static_cast<size_t>(stopped)).payload).Status(), 200);
  // The agent handles one thing at a time: nothing is reported after the reply.
  EXPECT_LT(observer_.WaitFor(On("a1", "deviceinfo"), 700, static_cast<size_t>(stopped) + 1), 0);
}

TEST_F(SvAgentTest, SettingTheSensorRepliesAndRaisesAnEventOnEachCrossing) {
  ASSERT_GE(StartAnnounced("a1", "alpha", {"--sensor-start", "20", "--threshold", "50"}), 0);
  int set = Request("a1", "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":60}}", 526);
  ASSERT_GE(set, 0);
  {
    Json j(observer_.At(static_cast<size_t>(set)).payload);
    EXPECT_EQ(j.Status(), 200);
    EXPECT_EQ(j.Number("value"), 60);
    EXPECT_EQ(j.Get("infoSpec"), nullptr) << "an action reply must not look like a capability";
  }
  int rose = observer_.WaitFor(On("a1", "eventnotify"), 3000, static_cast<size_t>(set));
  ASSERT_GE(rose, 0);
  {
    Json j(observer_.At(static_cast<size_t>(rose)).payload);
    const cJSON *event = j.Get("event");
    ASSERT_TRUE(cJSON_IsObject(event));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(event, "state")), "above");
  }
  int read = Request("a1", "{\"quilCommData\":{\"commCmd\":523}}", 524);
  ASSERT_GE(read, 0);
  {
    Json j(observer_.At(static_cast<size_t>(read)).payload);
    const cJSON *t = cJSON_GetObjectItem(j.Get("readings"), "temperature");
    ASSERT_TRUE(cJSON_IsNumber(t));
    EXPECT_NEAR(t->valuedouble, 60, svagent::kTemperatureNoise + 1e-9);
  }
  ASSERT_GE(Request("a1", "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":10}}", 526), 0);
  int fell = observer_.WaitFor(On("a1", "eventnotify"), 3000, static_cast<size_t>(rose) + 1);
  ASSERT_GE(fell, 0);
  Json j(observer_.At(static_cast<size_t>(fell)).payload);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(j.Get("event"), "state")), "below");
}

TEST_F(SvAgentTest, RefusesBadRequestsWithAnErrorReply) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  struct Case {
    const char *request;
    int reply;
    int status;
    const char *why;
  } cases[] = {
      {"garbage", 600, 400, "not JSON"},
      {"{}", 600, 400, "no quilCommData"},
      {"{\"quilCommData\":[1]}", 600, 400, "quilCommData not an object"},
      {"{\"quilCommData\":{\"commCmd\":\"2051\"}}", 600, 400, "commCmd a text"},
      {"{\"quilCommData\":{\"commCmd\":2051.5}}", 600, 400, "commCmd not an integer"},
      {"{\"quilCommData\":{\"commCmd\":777}}", 600, 404, "unknown commCmd"},
      {"{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"uptime\",\"value\":1}}", 526, 403, "read-only"},
      {"{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"humidity\",\"value\":1}}", 526, 404, "no such sensor"},
      {"{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":500}}", 526, 400, "out of range"},
      {"{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":\"hot\"}}", 526, 400, "not a number"},
      {"{\"quilCommData\":{\"commCmd\":525,\"value\":1}}", 526, 400, "no sensor named"},
      {"{\"quilCommData\":{\"commCmd\":2053,\"interval\":0}}", 2054, 400, "interval too short"},
      {"{\"quilCommData\":{\"commCmd\":2053,\"interval\":1e9}}", 2054, 400, "interval too long"},
      {"{\"quilCommData\":{\"commCmd\":2053,\"interval\":\"1\"}}", 2054, 400, "interval a text"},
  };
  for (const Case &c : cases) {
    int at = Request("a1", c.request, c.reply);
    ASSERT_GE(at, 0) << c.why;
    Json j(observer_.At(static_cast<size_t>(at)).payload);
    EXPECT_EQ(j.Status(), c.status) << c.why;
    EXPECT_EQ(j.Get("infoSpec"), nullptr) << c.why;
    EXPECT_EQ(j.Get("osInfo"), nullptr) << c.why;
  }
  EXPECT_LT(observer_.WaitFor(On("a1", "deviceinfo"), 0), 0) << "a refused start starts nothing";
}

TEST_F(SvAgentTest, RepliesEchoRequestIdAndSessionId) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  int at = Request("a1", "{\"quilCommData\":{\"commCmd\":777,\"requestID\":5,\"sessionID\":\"s-1\"}}", 600);
  ASSERT_GE(at, 0);
  Json j(observer_.At(static_cast<size_t>(at)).payload);
  EXPECT_EQ(j.Number("requestID"), 5);
  EXPECT_EQ(j.Text("sessionID"), "s-1");
  EXPECT_EQ(j.Number("requestCmd"), 777);
}

TEST_F(SvAgentTest, SurvivesHostileInputs) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  std::string topic = Topic("a1", "agentcallbackreq");
  std::vector<std::string> inputs = {
      "",                                                            // empty payload
      std::string(5000, '[') + std::string(5000, ']'),               // nesting past cJSON's limit
      "{\"quilCommData\":{\"commCmd\":523,\"pad\":\"" + std::string(20000, 'a') + "\"}}",  // too long
      "{\"quilCommData\":{\"commCmd\":1e999}}",                      // overflowing number
      "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"\\u0000\\u001b[2J\",\"value\":1}}",
      "{\"quilCommData\":{\"commCmd\":2053,\"sessionID\":\"" + std::string(3000, 's') + "\",\"interval\":0.5}}",
      "{\"quilCommData\":{\"commCmd\":2056}}",
  };
  std::string noise;
  for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) & 0xff));
  inputs.push_back(noise);
  for (const std::string &in : inputs) observer_.Publish(topic, in);
  for (int i = 0; i < 300; ++i) observer_.Publish(topic, "{\"quilCommData\":{\"commCmd\":523}}");
  auto deadline = Clock::now() + std::chrono::seconds(10);
  size_t replies = 0;
  while (Clock::now() < deadline) {
    std::vector<Message> all = observer_.Snapshot();
    replies = static_cast<size_t>(std::count_if(all.begin(), all.end(), Reply("a1", 524)));
    if (replies >= 300) break;
    SleepMs(20);
  }
  EXPECT_EQ(replies, 300u) << "every request of the burst is answered once";
  int alive = Request("a1", "{\"quilCommData\":{\"commCmd\":523,\"requestID\":99}}", 524);
  ASSERT_GE(alive, 0);
  EXPECT_EQ(Json(observer_.At(static_cast<size_t>(alive)).payload).Number("requestID"), 99);
  EXPECT_TRUE(IsRunning(agents_[0])) << "the agent must still run";
  // What the agent sends stays small: the long sessionID came back cut.
  for (const Message &m : observer_.Snapshot()) {
    if (m.topic != topic) {
      EXPECT_LT(m.payload.size(), 4096u) << m.topic;
    }
  }
}

TEST_F(SvAgentTest, CleanStopAnnouncesStatusZeroAndSendsNoWill) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::string dev = "a" + std::to_string(sig);
    ASSERT_GE(StartAnnounced(dev, "n" + std::to_string(sig)), 0);
    Child &c = agents_.back();
    size_t from = observer_.Size();
    kill(c.pid, sig);
    EXPECT_EQ(WaitExit(&c, 5000), 0) << "signal " << sig << "; stderr: " << c.Err();
    EXPECT_GE(observer_.WaitFor(Announcement(dev, 0), 3000, from), 0) << "signal " << sig;
    EXPECT_LT(observer_.WaitFor(On(dev, "willmessage"), 500, from), 0) << "signal " << sig;
    EXPECT_NE(c.Out().find("leaving: announced status 0"), std::string::npos) << c.Out();
  }
}

TEST_F(SvAgentTest, KillNineLeavesTheLastWill) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  size_t from = observer_.Size();
  kill(agents_[0].pid, SIGKILL);
  EXPECT_EQ(WaitExit(&agents_[0], 5000), 128 + SIGKILL);
  int at = observer_.WaitFor(On("a1", "willmessage"), 5000, from);
  ASSERT_GE(at, 0);
  Json j(observer_.At(static_cast<size_t>(at)).payload);
  ASSERT_NE(j.q, nullptr);
  EXPECT_EQ(j.Number("status"), 0);
  EXPECT_LT(observer_.WaitFor(Announcement("a1", 0), 0, from), 0) << "a killed agent says nothing itself";
}

TEST_F(SvAgentTest, ReconnectsAndAnnouncesAgainAfterTheBrokerRestarts) {
  ASSERT_GE(StartAnnounced("a1", "alpha"), 0);
  int subscribed = observer_.Subscriptions();
  KillChild(&broker_);
  SleepMs(500);
  StartBroker();
  ASSERT_TRUE(WaitForText(agents_[0], "announced dev=a1", 2, 10000)) << agents_[0].Out() << agents_[0].Err();
  ASSERT_TRUE(observer_.WaitSubscriptions(subscribed + 1, 10000));
  EXPECT_GE(Request("a1", kCapabilityRequest, 2052), 0);
}

TEST_F(SvAgentTest, WaitsForABrokerThatIsNotUpYet) {
  KillChild(&broker_);
  Child &c = StartAgent({"--dev", "a1", "--name", "alpha"});
  SleepMs(800);
  StartBroker();
  ASSERT_TRUE(WaitForText(c, "announced dev=a1", 1, 10000)) << c.Err();
  EXPECT_NE(c.Err().find("waiting for broker"), std::string::npos) << c.Err();
}

TEST_F(SvAgentTest, RunsSideBySideWithDefaultDevIds) {
  for (int i = 0; i < 3; ++i) StartAgent({"--name", "side" + std::to_string(i)});
  for (Child &c : agents_) ASSERT_TRUE(WaitForText(c, "announced dev=", 1, 5000)) << c.Err();
  std::vector<std::string> devs;
  for (int i = 0; i < 250 && devs.size() < 3; ++i) {
    devs.clear();
    for (const Message &m : observer_.Snapshot()) {
      const std::string kind = "/agentinfoack";
      if (m.topic.size() > kind.size() && m.topic.compare(m.topic.size() - kind.size(), kind.size(), kind) == 0)
        devs.push_back(m.topic);
    }
    std::sort(devs.begin(), devs.end());
    devs.erase(std::unique(devs.begin(), devs.end()), devs.end());
    if (devs.size() < 3) SleepMs(20);
  }
  EXPECT_EQ(devs.size(), 3u);
  SleepMs(300);
  for (Child &c : agents_) EXPECT_EQ(c.Err().find("lost the connection"), std::string::npos) << c.Err();
}

// --- without a broker ---

TEST(SvAgentCommandLine, BadArgumentsExitWithTwoAndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    const char *why;
  } cases[] = {
      {{"--bogus"}, "unknown option"},
      {{"extra"}, "stray argument"},
      {{"--dev"}, "missing value"},
      {{"--dev", ""}, "empty devID"},
      {{"--dev", "a/b"}, "slash in devID"},
      {{"--dev", "a+b"}, "wildcard in devID"},
      {{"--dev", std::string(64, 'd')}, "devID of 64 characters"},
      {{"--name", std::string(32, 'n')}, "name of 32 characters"},
      {{"--name", "a\tb"}, "control character in name"},
      {{"--broker", ":1883"}, "empty host"},
      {{"--broker", "h:0"}, "port 0"},
      {{"--broker", "h:65536"}, "port too big"},
      {{"--broker", "h:12x"}, "port not a number"},
      {{"--heartbeat", "-1"}, "negative heartbeat"},
      {{"--heartbeat", "0.01"}, "heartbeat too short"},
      {{"--heartbeat", "ten"}, "heartbeat not a number"},
      {{"--sensor-start", "126"}, "sensor above range"},
      {{"--threshold", "nan"}, "threshold not finite"},
  };
  char tmpl[] = "/tmp/sv_agent_args.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  for (const Case &c : cases) {
    std::vector<std::string> args = {SV_AGENT_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child child = Spawn(args, tmpl, "args");
    int code = WaitExit(&child, 5000);
    if (code == -1) KillChild(&child);
    EXPECT_EQ(code, 2) << c.why;
    EXPECT_NE(child.Err().find("sv-agent: "), std::string::npos) << c.why;
  }
  Child help = Spawn({SV_AGENT_BINARY, "--help"}, tmpl, "help");
  EXPECT_EQ(WaitExit(&help, 5000), 0);
  EXPECT_NE(help.Out().find("usage: sv-agent"), std::string::npos);
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(SvAgentProtocol, CapabilityFitsTheLibraryBufferWithTheLongestNames) {
  svagent::AgentState state;
  state.dev = std::string(svagent::kMaxDevIdLength, 'd');
  state.name = std::string(svagent::kMaxNameLength, '"');  // every character escaped
  state.cpus = 4096;
  svagent::SimSensorInit(&state.sensor, -39.99, -39.99, 1);
  svagent::MachineReadings machine{123456.78, 9999999.9, 9999999.9, 4294967295.0};
  std::string cap = svagent::CapabilityMessage(state, machine);
  EXPECT_LE(cap.size(), svagent::kMaxCapabilityBytes);
  Json j(cap);
  EXPECT_TRUE(cJSON_IsObject(j.Get("infoSpec")));
}

TEST(SvAgentProtocol, OnlyTheCapabilityReplyHoldsInfoSpec) {
  svagent::AgentState state;
  state.dev = "d";
  state.name = "n";
  svagent::SimSensorInit(&state.sensor, 20, 50, 1);
  const char *requests[] = {
      "{\"quilCommData\":{\"commCmd\":2053,\"interval\":1}}",
      "{\"quilCommData\":{\"commCmd\":2056}}",
      "{\"quilCommData\":{\"commCmd\":523}}",
      "{\"quilCommData\":{\"commCmd\":525,\"sensor\":\"temperature\",\"value\":70}}",
      "{\"quilCommData\":{\"commCmd\":9}}",
      "not json",
  };
  for (const char *r : requests) {
    svagent::RequestOutcome out = svagent::HandleRequest(&state, r, static_cast<int>(std::strlen(r)), 0);
    ASSERT_FALSE(out.messages.empty()) << r;
    for (const svagent::Outgoing &m : out.messages) {
      Json j(m.payload);
      EXPECT_EQ(j.Get("infoSpec"), nullptr) << r;
      EXPECT_EQ(j.Get("osInfo"), nullptr) << r;
      EXPECT_TRUE(cJSON_IsNumber(j.Get("commCmd"))) << r;
    }
  }
  svagent::RequestOutcome cap =
      svagent::HandleRequest(&state, kCapabilityRequest, static_cast<int>(std::strlen(kCapabilityRequest)), 0);
  ASSERT_EQ(cap.messages.size(), 1u);
  EXPECT_EQ(cap.messages[0].kind, "agentactionreq");
  EXPECT_NE(Json(cap.messages[0].payload).Get("infoSpec"), nullptr);
}

TEST(SvAgentProtocol, SensorWanderNeverCrossesTheThresholdTwiceForOneSetPoint) {
  // The wander (0.3) is less than the hysteresis (1): whatever the set point,
  // ticks give at most one crossing.
  for (double set : {49.0, 49.7, 49.9, 50.0, 50.1, 50.3, 50.5, 48.9}) {
    svagent::SimSensor s;
    svagent::SimSensorInit(&s, 20, 50, 12345);
    int crossings = svagent::SimSensorSet(&s, set) != svagent::Crossing::kNone ? 1 : 0;
    for (int i = 0; i < 10000; ++i) crossings += svagent::SimSensorTick(&s) != svagent::Crossing::kNone;
    EXPECT_LE(crossings, 1) << set;
  }
}

}  // namespace
