// No deaf host: every connection under a client id of its own (login and
// TLS given again), and the probe of the subscriptions on a broker that
// stops delivering while the connection stands.  The broker's ACL file,
// changed and reloaded (SIGHUP to the broker this test started), is what
// takes the probe's route away.
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hardening_support.h"
#include "support/test_credentials.h"
#include "support/test_process.h"
#include "support/test_stdout.h"

namespace svtest {
namespace {

const char kIdPrefix[] = "0000008899C5";

// The client ids of the library's connections, in the order the broker
// accepted them.
std::vector<std::string> LibraryClientIds(const TestBroker& broker) {
  std::vector<std::string> ids;
  const std::string log = broker.Log();
  static const std::regex accepted("New client connected from [^ ]+ as ([^ ]+) \\(");
  for (std::sregex_iterator it(log.begin(), log.end(), accepted), end; it != end; ++it) {
    std::string id = (*it)[1];
    if (id.compare(0, sizeof kIdPrefix - 1, kIdPrefix) == 0) ids.push_back(id);
  }
  return ids;
}

// Each reconnection is a client of its own, "<first id>-<n>", also with a
// login and with TLS, which the remade client must be given again.
TEST(FreshClientId, EveryConnectionHasAnIdOfItsOwnWithItsLoginAndTls) {
  const std::string dir = MakeTempDir("sv-fresh-id");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(MakePasswordFile(dir + "/passwd", "host", "right horse"), "");
  TestCertificates certs;
  ASSERT_EQ(MakeCertificates(dir, "Fresh CA", {"IP:127.0.0.1"}, "host", &certs), "");

  struct Row {
    const char* why;
    BrokerOptions options;
    std::string ini;
  };
  BrokerOptions login;
  login.allow_anonymous = false;
  login.extra_lines = {"password_file " + dir + "/passwd"};
  BrokerOptions tls;
  tls.extra_lines = TlsListenerLines(certs, true);
  const Row rows[] = {
      {"plain", BrokerOptions(), ""},
      {"login", login, "User=host\nPassword=right horse\n"},
      {"TLS with a client certificate", tls,
       "CAFile=" + certs.ca + "\nCertFile=" + certs.client_cert + "\nKeyFile=" + certs.client_key +
           "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    TestBroker broker;
    ASSERT_TRUE(broker.Start(row.options)) << broker.error;
    ScopedWorkDir work(broker.port);
    ASSERT_TRUE(work.ok && work.WriteIni(BrokerIni(broker.port) + row.ini));
    EventRecorder rec;
    LibraryGuard guard;
    ASSERT_EQ(SV_Initialize(RecordHostEvent, &rec), 0);
    ASSERT_TRUE(rec.WaitForCount(SV_EVT_BROKER_CONNECTED, 1, kLongMs));
    for (size_t round = 1; round <= 2; ++round) {
      ASSERT_TRUE(broker.Kill9());
      ASSERT_TRUE(broker.Restart()) << broker.error;
      ASSERT_TRUE(rec.WaitForCount(SV_EVT_BROKER_CONNECTED, 1u + round, kLongMs)) << broker.Log();
    }
    std::vector<std::string> ids = LibraryClientIds(broker);
    ASSERT_EQ(ids.size(), 3u) << broker.Log();
    EXPECT_TRUE(std::regex_match(ids[0], std::regex("0000008899C5[0-9a-f]{2,4}FE805D[0-9a-f]{2,4}")))
        << ids[0];
    const std::regex later(ids[0] + "-([0-9]+)");
    std::smatch n1, n2;
    ASSERT_TRUE(std::regex_match(ids[1], n1, later)) << ids[1];
    ASSERT_TRUE(std::regex_match(ids[2], n2, later)) << ids[2];
    EXPECT_LT(std::stoul(n1[1]), std::stoul(n2[1])) << "numbered in order";
    EXPECT_EQ(SV_Uninitialize(), 0);
  }
  RemoveTree(dir);
}

// ACL files for the broker: agents and observers are anonymous and may use
// everything; the host logs in as "host" and may, or may not, write its
// probe.
const char kAclAllowed[] =
    "topic readwrite /korrit/admin/#\n"
    "user host\n"
    "topic readwrite /korrit/admin/#\n";
const char kAclProbeRefused[] =
    "topic readwrite /korrit/admin/#\n"
    "user host\n"
    "topic read /korrit/admin/#\n"
    "topic write /korrit/admin/+/agentcallbackreq\n";

const char kRenewed[] = "[MqttHal_Probe_Check] Probe unanswered for 2 rounds; subscriptions renewed\n";
const char kReconnecting[] =
    "[MqttHal_Probe_Check] Probe unanswered after renewing the subscriptions; reconnecting\n";
const char kCheckOff[] = "never came back on this connection; check off until the next one\n";

struct ProbeRig {
  // A broker with the ACL file, the library logged in as "host" with the
  // probe every interval_s seconds, one ready service.
  bool Start(const char* acl, int interval_s) {
    acl_dir = MakeTempDir("sv-probe-acl");
    acl_path = acl_dir + "/acl";
    if (acl_dir.empty() || !WriteFile(acl_path, acl)) return false;
    HarnessOptions options = HardeningOptions(QuickBroker());
    options.observe = kObserveAll;
    options.broker.extra_lines.push_back("acl_file " + acl_path);
    if (!StartBrokerAndClients(&h, options)) return false;
    if (!h.work->WriteIni(BrokerIni(h.broker.port) + "User=host\nProbeInterval=" +
                          std::to_string(interval_s) + "\n"))
      return false;
    return StartLibrary(&h) && MakeReady(&h, "dev-probed", "probed", Capability("p"));
  }
  ~ProbeRig() { RemoveTree(acl_dir); }

  // Replaces the ACL and has the broker read it again.
  bool Acl(const char* acl) {
    return WriteFile(acl_path, acl) && h.broker.pid > 0 && kill(h.broker.pid, SIGHUP) == 0;
  }
  // Probes of the library's connections that the broker let through.
  size_t ProbesSeen() {
    size_t n = 0;
    for (const ReceivedMessage& m : h.observer.Messages()) {
      if (m.topic.size() > 6 && m.topic.compare(m.topic.size() - 6, 6, "/probe") == 0 &&
          m.topic.find(kIdPrefix) != std::string::npos)
        ++n;
    }
    return n;
  }

  Harness h;
  std::string acl_dir, acl_path;
};

bool WaitLine(StdoutCapture* out, const std::string& line, size_t count, int timeout_ms) {
  return WaitUntil([&] { return CountOf(out->Text(), line) >= count; }, timeout_ms);
}

// A route lost under a standing connection: the host renews its
// subscriptions, and when that does not bring the probe back, reconnects
// as for any loss.  On the new connection the probe is refused from the
// start, so the check turns itself off there instead of looping.
TEST(SubscriptionProbe, LostRouteIsRenewedThenReconnectedAndNeverLoops) {
  StdoutCapture out;
  ASSERT_TRUE(out.ok);
  ProbeRig rig;
  ASSERT_TRUE(rig.Start(kAclAllowed, 1));
  ASSERT_TRUE(WaitUntil([&] { return rig.ProbesSeen() >= 2; }, kLongMs));
  const size_t before = rig.h.rec.Events().size();

  ASSERT_TRUE(rig.Acl(kAclProbeRefused));
  ASSERT_TRUE(WaitLine(&out, kRenewed, 1, kLongMs)) << out.Text();
  ASSERT_TRUE(WaitLine(&out, kReconnecting, 1, kLongMs)) << out.Text();
  ASSERT_TRUE(rig.h.rec.WaitForCount(SV_EVT_BROKER_CONNECTED, 2, kLongMs));
  ASSERT_TRUE(WaitLine(&out, kCheckOff, 1, kLongMs)) << out.Text();

  // As for any loss: the service ends, then the broker, then it is back.
  std::vector<HostEvent> ev = rig.h.rec.Events();
  ASSERT_EQ(ev.size(), before + 3);
  EXPECT_EQ(ev[before].event, SV_EVT_SERVICE_DISCONNECTED);
  EXPECT_EQ(ev[before].name, "probed");
  EXPECT_EQ(ev[before + 1].event, SV_EVT_BROKER_DISCONNECTED);
  EXPECT_EQ(ev[before + 2].event, SV_EVT_BROKER_CONNECTED);
  EXPECT_EQ(ServiceList(), ListOf({}));

  // Rounds later: the service back the normal way, and nothing more.
  ASSERT_TRUE(WaitLibraryListening(&rig.h));
  ASSERT_TRUE(MakeReady(&rig.h, "dev-probed", "probed", Capability("p")));
  const size_t settled = rig.h.rec.Events().size();
  const size_t probes = rig.ProbesSeen();
  ASSERT_TRUE(rig.h.agent.Publish(AgentTopic("dev-probed", "notify"), "{}"));
  WaitUntil([] { return false; }, 4000);  // four rounds: only a window shows nothing happens
  ASSERT_TRUE(Sync(&rig.h));
  const std::string text = out.Text();
  EXPECT_EQ(CountOf(text, kRenewed), 1u) << text;
  EXPECT_EQ(CountOf(text, kReconnecting), 1u) << text;
  EXPECT_EQ(CountOf(text, kCheckOff), 1u) << text;
  EXPECT_EQ(rig.h.rec.Events().size(), settled);
  EXPECT_EQ(rig.ProbesSeen(), probes) << "the refused probes never reached anyone";
  EXPECT_TRUE(Listed("probed"));
}

// The renewal is enough when the probe comes back after it: no
// reconnection, no service lost.
TEST(SubscriptionProbe, ProbeBackAfterRenewalKeepsTheConnection) {
  StdoutCapture out;
  ASSERT_TRUE(out.ok);
  ProbeRig rig;
  ASSERT_TRUE(rig.Start(kAclAllowed, 3));
  ASSERT_TRUE(WaitUntil([&] { return rig.ProbesSeen() >= 1; }, kLongMs));
  const size_t before = rig.h.rec.Events().size();

  ASSERT_TRUE(rig.Acl(kAclProbeRefused));
  ASSERT_TRUE(WaitLine(&out, kRenewed, 1, kLongMs)) << out.Text();
  const size_t probes = rig.ProbesSeen();
  ASSERT_TRUE(rig.Acl(kAclAllowed));
  ASSERT_TRUE(WaitUntil([&] { return rig.ProbesSeen() >= probes + 3; }, kLongMs)) << out.Text();
  ASSERT_TRUE(Sync(&rig.h));
  const std::string text = out.Text();
  EXPECT_EQ(CountOf(text, kRenewed), 1u) << text;
  EXPECT_EQ(CountOf(text, kReconnecting), 0u) << text;
  EXPECT_EQ(rig.h.rec.Events().size(), before);
  EXPECT_TRUE(Listed("probed"));
  // The renewed subscriptions deliver: the service's data still arrives.
  ASSERT_TRUE(rig.h.agent.Publish(AgentTopic("dev-probed", "deviceinfo"), "{\"d\":1}"));
  EXPECT_TRUE(rig.h.rec.WaitForCount(SV_EVT_AUTOREPORT, 1, kLongMs, "probed"));
}

// A broker whose ACL refuses the probe from the start: one line, the check
// off, and the connection left alone.
TEST(SubscriptionProbe, ProbeRefusedFromTheStartTurnsTheCheckOffWithOneLine) {
  StdoutCapture out;
  ASSERT_TRUE(out.ok);
  ProbeRig rig;
  ASSERT_TRUE(rig.Start(kAclProbeRefused, 1));
  ASSERT_TRUE(WaitLine(&out, kCheckOff, 1, kLongMs)) << out.Text();
  WaitUntil([] { return false; }, 4000);  // four rounds: only a window shows nothing happens
  ASSERT_TRUE(Sync(&rig.h));
  const std::string text = out.Text();
  EXPECT_EQ(CountOf(text, kCheckOff), 1u) << text;
  EXPECT_EQ(CountOf(text, "[MqttHal_Probe_Check]"), 1u) << text;
  EXPECT_EQ(rig.h.rec.Count(SV_EVT_BROKER_CONNECTED), 1u);
  EXPECT_EQ(rig.h.rec.Count(SV_EVT_BROKER_DISCONNECTED), 0u);
  EXPECT_EQ(rig.ProbesSeen(), 0u);
  EXPECT_TRUE(Listed("probed"));
}

}  // namespace
}  // namespace svtest

namespace svtest {
namespace {

// The probe's own messages, and none with ProbeInterval=0: then the wire
// carries what it always did.
TEST(SubscriptionProbe, IntervalSetsTheRoundsAndZeroSendsNone) {
  struct Row {
    int interval_s;
    size_t probes;  // at least this many within the window
  };
  for (const Row& row : {Row{1, 2}, Row{0, 0}}) {
    SCOPED_TRACE("ProbeInterval=" + std::to_string(row.interval_s));
    StdoutCapture out;
    ASSERT_TRUE(out.ok);
    ProbeRig rig;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.Start(kAclAllowed, row.interval_s));
    if (row.probes > 0) {
      ASSERT_TRUE(WaitUntil([&] { return rig.ProbesSeen() >= row.probes; }, kLongMs));
      // Numbered from 1 on the connection's own topic, QoS 0, no retain.
      size_t n = 0;
      for (const ReceivedMessage& m : rig.h.observer.Messages()) {
        if (m.topic.find(kIdPrefix) == std::string::npos) continue;
        EXPECT_TRUE(std::regex_match(m.topic, std::regex("/korrit/admin/0000008899C5[0-9a-f]+"
                                                         "FE805D[0-9a-f]+/probe")))
            << m.topic;
        EXPECT_EQ(m.payload, "{\"probe\":" + std::to_string(++n) + "}");
        EXPECT_EQ(m.qos, 0);
        EXPECT_FALSE(m.retain);
      }
    } else {
      // Three seconds of a check that would send three probes.
      WaitUntil([&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(3); },
                kLongMs);
      ASSERT_TRUE(Sync(&rig.h));
      EXPECT_EQ(rig.ProbesSeen(), 0u);
    }
    EXPECT_EQ(CountOf(out.Text(), "[MqttHal_Probe_Check]"), 0u) << out.Text();
  }
}

}  // namespace
}  // namespace svtest
