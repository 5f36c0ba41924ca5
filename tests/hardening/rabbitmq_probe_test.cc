// The subscription probe on a private RabbitMQ node, whose routing entries
// for the host's queue are deleted under it (as a cluster's cleanup after a
// dead node deleted them) and whose queue is deleted: the host notices by
// its probe alone and delivers again.  Skipped with a message where
// rabbitmq-server is not installed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hardening_support.h"
#include "support/test_process.h"
#include "support/test_stdout.h"

namespace svtest {
namespace {

const char kServer[] = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char kCtl[] = "/usr/lib/rabbitmq/bin/rabbitmqctl";
const char kRenewed[] = "[MqttHal_Probe_Check] Probe unanswered for 2 rounds; subscriptions renewed\n";
const char kReconnecting[] = "[MqttHal_Probe_Check] Probe unanswered after renewing";

// One node on loopback ports of its own, its data in a temp dir; ended by
// the PID of the server script (SIGTERM stops the node properly), and its
// port mapper by its own port.
struct RabbitNode {
  ~RabbitNode() { Stop(); }

  // A few tries: a port chosen free may be taken before the node binds it.
  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (StartOnce()) return true;
      why += server->Out() + server->Err();
      Stop();
    }
    return false;
  }

  bool StartOnce() {
    server.reset(new TestProcess());
    name = "svprobe" + std::to_string(getpid()) + "x" + std::to_string(++starts) + "@localhost";
    dir = MakeTempDir("sv-rabbit");
    if (dir.empty()) return false;
    node_port = FreeLoopbackPort();
    dist_port = FreeLoopbackPort();
    epmd_port = FreeLoopbackPort();
    mqtt_port = FreeLoopbackPort();
    mkdir((dir + "/home").c_str(), 0700);
    const std::string cookie = dir + "/home/.erlang.cookie";
    if (!WriteFile(cookie, "svrabbit" + std::to_string(getpid()) + std::to_string(mqtt_port)) ||
        chmod(cookie.c_str(), 0400) != 0)
      return false;
    const std::string conf = "listeners.tcp.default = 127.0.0.1:" + std::to_string(node_port) +
                             "\nmqtt.listeners.tcp.default = 127.0.0.1:" + std::to_string(mqtt_port) +
                             "\nmqtt.allow_anonymous = true\nmqtt.default_user = guest\n"
                             "mqtt.default_pass = guest\nloopback_users = none\n";
    if (!WriteFile(dir + "/rabbitmq.conf", conf) ||
        !WriteFile(dir + "/enabled_plugins", "[rabbitmq_mqtt].\n") ||
        !WriteFile(dir + "/rabbitmq-env.conf", ""))
      return false;
    ProcessOptions options;
    options.env = Env();
    if (!server->Start({kServer}, options)) return false;
    return WaitUntil([&] { return CanConnect(mqtt_port, 500) || !server->Running(); }, 180000) &&
           server->Running();
  }

  std::vector<std::string> Env() const {
    const std::string host = "127.0.0.1";
    return {"HOME=" + dir + "/home",
            "RABBITMQ_NODENAME=" + name,
            "RABBITMQ_NODE_IP_ADDRESS=" + host,
            "RABBITMQ_NODE_PORT=" + std::to_string(node_port),
            "RABBITMQ_DIST_PORT=" + std::to_string(dist_port),
            "RABBITMQ_MNESIA_BASE=" + dir + "/mnesia",
            "RABBITMQ_LOG_BASE=" + dir + "/log",
            "RABBITMQ_CONFIG_FILE=" + dir + "/rabbitmq",
            "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir + "/enabled_plugins",
            "RABBITMQ_CONF_ENV_FILE=" + dir + "/rabbitmq-env.conf",
            "RABBITMQ_PID_FILE=" + dir + "/pid",
            "ERL_EPMD_ADDRESS=" + host,
            "ERL_EPMD_PORT=" + std::to_string(epmd_port),
            "ERL_ZFLAGS=-kernel inet_dist_use_interface {127,0,0,1}",
            "RABBITMQ_CTL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}"};
  }

  // rabbitmqctl with args; its standard output, or "(failed ...)".
  std::string Ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kCtl, "-n", name};
    argv.insert(argv.end(), args.begin(), args.end());
    TestProcess ctl;
    ProcessOptions options;
    options.env = Env();
    if (!ctl.Start(argv, options)) return "(failed to start)";
    int code = ctl.WaitExit(120000);
    if (code != 0) return "(failed " + std::to_string(code) + ") " + ctl.Out() + ctl.Err();
    return ctl.Out();
  }

  void Stop() {
    if (server != nullptr && server->pid > 0 && server->Running()) {
      server->Signal(SIGTERM);
      if (server->WaitExit(60000) < 0) server->Kill();
    }
    if (epmd_port > 0) {
      TestProcess epmd;
      ProcessOptions options;
      options.env = Env();
      if (epmd.Start({"epmd", "-kill"}, options)) epmd.WaitExit(10000);
      epmd_port = 0;
    }
    RemoveTree(dir);
    dir.clear();
  }

  std::unique_ptr<TestProcess> server;
  std::string dir, name, why;
  int starts = 0;
  int node_port = 0, dist_port = 0, epmd_port = 0, mqtt_port = 0;
};

// The name of the host's subscription queue, from the node's list.
std::string HostQueue(RabbitNode* node) {
  const std::string list = node->Ctl({"list_queues", "name"});
  size_t at = list.find("mqtt-subscription-0000008899C5");
  if (at == std::string::npos) return "";
  return list.substr(at, list.find_first_of("\r\n \t", at) - at);
}

// Deletes the topic exchange's routing entries for queue and says how many
// are left for it: {Routes, TrieBindings}.
std::string DropRoutes(RabbitNode* node, const std::string& queue) {
  const std::string q = "Q = {resource, <<\"/\">>, queue, <<\"" + queue + "\">>}, ";
  const std::string x = "X = {resource, <<\"/\">>, exchange, <<\"amq.topic\">>}, ";
  const std::string trie =
      "T = mnesia:dirty_match_object(rabbit_topic_trie_binding, "
      "{topic_trie_binding, {trie_binding, X, '_', Q, '_'}, '_'}), ";
  return node->Ctl({"eval", q + x + trie + "[mnesia:dirty_delete_object(rabbit_topic_trie_binding, B) || B <- T], " +
                                "{length(mnesia:dirty_match_object(rabbit_route, {route, {binding, "
                                "X, '_', Q, '_'}, '_'})), length(mnesia:dirty_match_object("
                                "rabbit_topic_trie_binding, {topic_trie_binding, {trie_binding, X, "
                                "'_', Q, '_'}, '_'}))}."});
}

// A node, the host's library on it with stdout captured, the service
// "rabbit" ready, and the host's queue on the node.
class RabbitProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kServer, X_OK) != 0) GTEST_SKIP() << "rabbitmq-server is not installed; skipped";
    ASSERT_TRUE(node.Start()) << node.why;
    out.reset(new StdoutCapture);
    ASSERT_TRUE(out->ok);
    ASSERT_TRUE(h.observer.Connect(node.mqtt_port) && h.observer.Subscribe(kObserveAll));
    ASSERT_TRUE(h.agent.Connect(node.mqtt_port));
    h.work.reset(new ScopedWorkDir(node.mqtt_port));
    ASSERT_TRUE(h.work->ok && h.work->WriteIni(BrokerIni(node.mqtt_port) + "ProbeInterval=2\n"));
    ASSERT_TRUE(StartLibrary(&h));
    ASSERT_TRUE(MakeReady(&h, "dev-rabbit", "rabbit", Capability("r")));
    // A node under load may still answer rabbitmqctl that its app is not
    // running for a moment after it took MQTT clients.
    ASSERT_TRUE(WaitUntil([&] { return !(queue = HostQueue(&node)).empty(); }, 60000))
        << node.Ctl({"list_queues", "name"});
  }

  // Declared in the order the scope made them, so they end as it ended them.
  RabbitNode node;
  std::unique_ptr<StdoutCapture> out;
  Harness h;  // starts nothing until SetUp
  std::string queue;
};

TEST_F(RabbitProbe, DeletedRoutesAreNoticedByTheProbeAndRenewed) {
  // The probe goes round (the observer's copy says the host's came too),
  // so the check is on.
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t probes = 0;
        for (const ReceivedMessage& m : h.observer.Messages())
          probes += m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/probe") == 0;
        return probes >= 2;
      },
      kLongMs));

  // Deaf: the queue, its consumer and its seven bindings (six filters and
  // the probe) stand, no routing entry leads there; what the agent sends
  // now is lost.
  ASSERT_EQ(DropRoutes(&node, queue), "{7,0}\n");
  const size_t before = h.rec.Events().size();
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-rabbit", "deviceinfo"), "{\"lost\":1}"));
  ASSERT_TRUE(WaitUntil([&] { return CountOf(out->Text(), kRenewed) == 1; }, kLongMs)) << out->Text();

  // Renewed: delivered again, and the connection kept.
  ASSERT_TRUE(WaitUntil(
      [&] {
        h.agent.Publish(AgentTopic("dev-rabbit", "deviceinfo"), "{\"back\":1}");
        return h.rec.WaitForCount(SV_EVT_AUTOREPORT, 1, 200, "rabbit");
      },
      kLongMs));
  EXPECT_EQ(h.rec.Events().at(before).data, "{\"back\":1}") << "nothing came while deaf";
  EXPECT_EQ(CountOf(out->Text(), kReconnecting), 0u) << out->Text();
  EXPECT_EQ(h.rec.Count(SV_EVT_BROKER_DISCONNECTED), 0u);
  EXPECT_TRUE(Listed("rabbit"));
  EXPECT_EQ(DropRoutes(&node, "no-such-queue"), "{0,0}\n");
}

TEST_F(RabbitProbe, DeletedQueueLeavesNoDeafHost) {
  ASSERT_EQ(node.Ctl({"delete_queue", queue}).find("(failed"), std::string::npos);
  // However the node ends the queue's consumer, the host hears its agents
  // again within a few probe rounds: data from the service, or, after a
  // reconnection, its announcement again.
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (h.rec.Count(SV_EVT_BROKER_DISCONNECTED) > 0 && !Listed("rabbit")) {
          h.agent.Publish(AgentTopic("dev-rabbit", "agentinfoack"), Announcement("rabbit"));
          h.agent.Publish(AgentTopic("dev-rabbit", "agentactionreq"), Capability("r"));
        }
        h.agent.Publish(AgentTopic("dev-rabbit", "deviceinfo"), "{\"back\":1}");
        return h.rec.WaitForCount(SV_EVT_AUTOREPORT, 1, 200, "rabbit");
      },
      kLongMs))
      << out->Text();
  std::printf("queue deleted: %zu renewals, %zu probe reconnections, %zu broker losses\n",
              CountOf(out->Text(), kRenewed), CountOf(out->Text(), kReconnecting),
              h.rec.Count(SV_EVT_BROKER_DISCONNECTED));
  EXPECT_TRUE(Listed("rabbit"));
  EXPECT_FALSE(HostQueue(&node).empty()) << "subscribed again";
}

}  // namespace
}  // namespace svtest
