// svctl serve's /metrics as Prometheus sees it: a real Prometheus scrapes
// the real binary with the bearer token, and every value is read back from
// Prometheus' own query API, while real agents come, report, misbehave and
// leave.
#include <signal.h>

#include <cJSON.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_broker.h"
#include "support/test_json.h"
#include "support/test_mqtt_client.h"
#include "support/test_process.h"
#include "support/test_wait.h"
#include "support/test_workdir.h"

namespace {

using svtest::JsonDoc;
using svtest::JsonString;
using svtest::kLongMs;
using svtest::TestProcess;

// Prometheus waits a scrape interval and more between a change and its
// sample; valgrind and two cores stretch both.
constexpr int kScrapedMs = 4 * kLongMs;

// A Prometheus of its own: config, token file and storage in a temp dir,
// on a free loopback port, scraping one target every 200 ms.
class Prometheus {
 public:
  bool Start(const std::string &dir, int target, const std::string &token) {
    if (!svtest::WriteFile(dir + "/token", token)) return false;
    const std::string config =
        "global:\n"
        "  scrape_interval: 200ms\n"
        "  scrape_timeout: 200ms\n"
        "scrape_configs:\n"
        "  - job_name: svctl\n"
        "    authorization:\n"
        "      credentials_file: " + dir + "/token\n"
        "    static_configs:\n"
        "      - targets: ['127.0.0.1:" + std::to_string(target) + "']\n";
    if (!svtest::WriteFile(dir + "/prometheus.yml", config)) return false;
    // A port taken between the probe and the bind: another one.
    for (int attempt = 0; attempt < 5; attempt++) {
      port = svtest::FreeLoopbackPort();
      process = std::make_unique<TestProcess>();
      if (!process->Start({SV_PROMETHEUS, "--config.file=" + dir + "/prometheus.yml",
                           "--storage.tsdb.path=" + dir + "/data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(port),
                           "--log.level=warn"},
                          {dir, {}}))
        return false;
      if (svtest::WaitUntil([this] { return Ready() || !process->Running(); }, kLongMs) && Ready())
        return true;
      process->Kill();
    }
    return false;
  }

  void Stop() {
    if (!process) return;
    process->Signal(SIGTERM);
    if (process->WaitExit(kLongMs) < 0) process->Kill();
  }

  // The value of an expression that gives one series, or none.
  std::optional<double> Query(const std::string &expr) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", expr}}, httplib::Headers{});
    if (!r || r->status != 200) return std::nullopt;
    JsonDoc doc(r->body);
    const cJSON *result = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.root, "data"), "result");
    if (cJSON_GetArraySize(result) != 1) return std::nullopt;
    const cJSON *value = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(result, 0), "value"), 1);
    if (!cJSON_IsString(value)) return std::nullopt;
    return std::stod(value->valuestring);
  }

  // Waits until the expression gives one series whose value satisfies pred.
  template <typename Pred>
  bool WaitFor(const std::string &expr, Pred pred, std::optional<double> *last) const {
    return svtest::WaitUntil(
        [&] {
          *last = Query(expr);
          return last->has_value() && pred(**last);
        },
        kScrapedMs);
  }

  bool WaitEquals(const std::string &expr, double want) const {
    std::optional<double> last;
    bool ok = WaitFor(expr, [want](double v) { return v == want; }, &last);
    if (!ok) ADD_FAILURE() << expr << " = " << (last ? std::to_string(*last) : "(no series)") << ", want " << want;
    return ok;
  }

  int port = 0;

 private:
  bool Ready() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1, 0);
    auto r = c.Get("/-/ready");
    return r && r->status == 200;
  }

  std::unique_ptr<TestProcess> process;
};

class MetricsTest : public ::testing::Test {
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
  }

  void TearDown() override {
    prometheus.Stop();
    for (auto &agent : agents) {
      agent->Signal(SIGTERM);
      agent->WaitExit(kLongMs);
    }
    ASSERT_TRUE(serve.Signal(SIGTERM));
    EXPECT_EQ(serve.WaitExit(kLongMs), 0) << serve.Err();
    observer.Disconnect();
    broker.Stop();
  }

  httplib::Result Get(const std::string &path, const httplib::Headers &headers) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c.Get(path.c_str(), headers);
  }

  void StartAgent(const std::string &name) {
    agents.push_back(std::make_unique<TestProcess>());
    ASSERT_TRUE(agents.back()->Start({SV_AGENT_PATH, "--dev", "dev-" + name, "--name", name,
                                      "--broker", address, "--heartbeat", "1"},
                                     {cwd, {}}));
  }

  // An agent played by an MQTT client, announcing dev as name; with a
  // capability, it answers the request for it.
  void Announce(svtest::TestMqttClient *agent, const std::string &dev, const std::string &name,
                const std::string &type = "Service") {
    ASSERT_TRUE(agent->Publish(svtest::AgentTopic(dev, "agentinfoack"),
                               "{\"quilCommData\":{\"type\":" + JsonString(type) + ",\"hostname\":" +
                                   JsonString(name) + ",\"status\":1}}"));
  }
  void AnswerCapability(svtest::TestMqttClient *agent, const std::string &dev, size_t requestsBefore) {
    ASSERT_TRUE(observer.WaitForCount(svtest::AgentTopic(dev, "agentcallbackreq"), requestsBefore + 1, kLongMs));
    ASSERT_TRUE(agent->Publish(svtest::AgentTopic(dev, "agentactionreq"),
                               "{\"quilCommData\":{\"infoSpec\":{\"tag\":\"x\"}}}"));
  }

  const svtest::ScopedChildDirs temp{"svctl-metrics-test"};
  const std::string &dir = temp.dir, &cwd = temp.cwd, &tmp = temp.tmp;
  std::string address, token;
  int port = 0;
  svtest::TestBroker broker;
  svtest::TestMqttClient observer;
  TestProcess serve;
  Prometheus prometheus;
  std::vector<std::unique_ptr<TestProcess>> agents;
};

// Only the bearer header opens /metrics; the page's ?token= does not.
TEST_F(MetricsTest, OnlyTheBearerTokenOpensMetrics) {
  struct Case {
    const char *what;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no token", "/metrics", {}, 401},
      {"wrong token", "/metrics", {{"Authorization", "Bearer " + std::string(32, '0')}}, 401},
      {"empty bearer", "/metrics", {{"Authorization", "Bearer "}}, 401},
      {"token in the query", "/metrics?token=" + token, {}, 401},
      {"another scheme", "/metrics", {{"Authorization", "Basic " + token}}, 401},
      {"bearer token", "/metrics", {{"Authorization", "Bearer " + token}}, 200},
  };
  for (const Case &c : cases) {
    auto r = Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_NE(r->body.find("\nsvctl_broker_connections_total "), std::string::npos) << r->body;
    } else {
      EXPECT_EQ(r->body.find("svctl_"), std::string::npos) << c.what;
    }
  }
}

TEST_F(MetricsTest, PrometheusScrapesAgentsThatComeReportMisbehaveAndLeave) {
  ASSERT_TRUE(prometheus.Start(dir, port, token));
  const Prometheus &p = prometheus;
  ASSERT_TRUE(p.WaitEquals("up{job=\"svctl\"}", 1));
  ASSERT_TRUE(p.WaitEquals("svctl_broker_connected", 1));
  EXPECT_TRUE(p.WaitEquals("svctl_broker_connections_total", 1));
  EXPECT_TRUE(p.WaitEquals("svctl_services{state=\"ready\"}", 0));

  // Two sample agents come; one reports.
  ASSERT_NO_FATAL_FAILURE(StartAgent("alpha"));
  ASSERT_NO_FATAL_FAILURE(StartAgent("beta"));
  ASSERT_TRUE(p.WaitEquals("svctl_services{state=\"ready\"}", 2));
  EXPECT_TRUE(p.WaitEquals("svctl_events_total{kind=\"service_connected\"}", 2));
  {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/api/services/alpha/autoreport/start", {{"Authorization", "Bearer " + token}}, "",
                    "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  std::optional<double> last;
  EXPECT_TRUE(p.WaitFor("svctl_events_total{kind=\"autoreport\"}", [](double v) { return v >= 3; }, &last))
      << (last ? *last : -1);
  // alpha reports every second or so: it was heard from lately.
  EXPECT_TRUE(p.WaitFor("svctl_service_since_heard_seconds{service=\"alpha\"}",
                        [](double v) { return v >= 0 && v < 10; }, &last))
      << (last ? *last : -1);

  // Hand-made agents: a name that needs escaping, one that moves, one that
  // is not a service, a text that is not JSON and one past the size bound.
  svtest::TestMqttClient odd;
  ASSERT_TRUE(odd.Connect(broker.port));
  const std::string weird = "we\"ird\\na\nme\xff";
  size_t before = observer.CountOn(svtest::AgentTopic("odd-1", "agentcallbackreq"));
  ASSERT_NO_FATAL_FAILURE(Announce(&odd, "odd-1", weird));
  ASSERT_NO_FATAL_FAILURE(AnswerCapability(&odd, "odd-1", before));
  // In PromQL's quoting: the quote, the backslash and the line feed come
  // back as they were, the byte that is not UTF-8 as the text \xFF (as the
  // byte itself, Prometheus would refuse every scrape from then on).
  ASSERT_TRUE(p.WaitEquals("svctl_service_ready{service=\"we\\\"ird\\\\na\\nme\\\\xFF\"}", 1));

  before = observer.CountOn(svtest::AgentTopic("gamma-2", "agentcallbackreq"));
  ASSERT_NO_FATAL_FAILURE(Announce(&odd, "gamma-1", "gamma"));
  ASSERT_NO_FATAL_FAILURE(Announce(&odd, "gamma-2", "gamma"));
  ASSERT_NO_FATAL_FAILURE(AnswerCapability(&odd, "gamma-2", before));
  ASSERT_NO_FATAL_FAILURE(Announce(&odd, "sensor-1", "sensor", "Sensor"));
  ASSERT_NO_FATAL_FAILURE(Announce(&odd, "delta-1", "delta"));  // and never answers
  ASSERT_TRUE(odd.Publish(svtest::AgentTopic("odd-1", "agentinfoack"), "{\"quilCommData\":"));
  ASSERT_TRUE(odd.Publish(svtest::AgentTopic("odd-1", "deviceinfo"), std::string(4194305, ' ')));
  const char *kDropped = "svctl_library_dropped_messages_total";
  EXPECT_TRUE(p.WaitEquals(std::string(kDropped) + "{reason=\"not_a_service\"}", 1));
  EXPECT_TRUE(p.WaitEquals(std::string(kDropped) + "{reason=\"not_json\"}", 1));
  EXPECT_TRUE(p.WaitEquals(std::string(kDropped) + "{reason=\"over_size_bound\"}", 1));
  EXPECT_TRUE(p.WaitEquals(std::string(kDropped) + "{reason=\"max_services\"}", 0));
  EXPECT_TRUE(p.WaitEquals("svctl_library_notices_total{reason=\"name_moved\"}", 1));
  EXPECT_TRUE(p.WaitEquals("svctl_services{state=\"ready\"}", 4));
  EXPECT_TRUE(p.WaitEquals("svctl_services{state=\"waiting\"}", 1));

  // Prometheus' own linter finds nothing to say about names, types, units
  // and help texts, the hostile name's series included.
  {
    auto r = Get("/metrics", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(svtest::WriteFile(dir + "/metrics.txt", r->body));
    std::string command = std::string(SV_PROMTOOL) + " check metrics < " + dir + "/metrics.txt 2>&1";
    FILE *lint = popen(command.c_str(), "r");
    ASSERT_NE(lint, nullptr);
    std::string said;
    char buf[512];
    while (fgets(buf, sizeof buf, lint) != nullptr) said += buf;
    EXPECT_EQ(pclose(lint), 0) << said;
    EXPECT_EQ(said, "") << r->body;
  }

  // A browser's stream is counted while it is open.
  {
    httplib::Client c("127.0.0.1", port);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      c.Get(("/api/events?token=" + token).c_str(),
            [&](const char *, size_t) { return !stop.load(); });
    });
    EXPECT_TRUE(p.WaitEquals("svctl_streams_open", 1));
    stop = true;
    // The stream ends at its next write: alpha reports every second, and
    // a quiet stream writes its keep-alive within 15 s.
    reader.join();
  }
  EXPECT_TRUE(p.WaitEquals("svctl_streams_open", 0));

  // beta leaves: gone, no longer ready, and its silence grows.
  agents[1]->Signal(SIGTERM);
  ASSERT_EQ(agents[1]->WaitExit(kLongMs), 0);
  EXPECT_TRUE(p.WaitEquals("svctl_services{state=\"gone\"}", 1));
  EXPECT_TRUE(p.WaitEquals("svctl_services{state=\"ready\"}", 3));
  EXPECT_TRUE(p.WaitEquals("svctl_service_ready{service=\"beta\"}", 0));
  EXPECT_TRUE(p.WaitEquals("svctl_events_total{kind=\"service_disconnected\"}", 1));
  std::optional<double> first = p.Query("svctl_service_since_heard_seconds{service=\"beta\"}");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(p.WaitFor("svctl_service_since_heard_seconds{service=\"beta\"}",
                        [&](double v) { return v >= *first + 1; }, &last))
      << *first << " then " << (last ? *last : -1);
  EXPECT_TRUE(p.WaitEquals("svctl_broker_connections_total", 1));
}

}  // namespace
