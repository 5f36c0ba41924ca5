// The broker's door: a login against a password file, TLS against a
// listener with the shared test certificates, settings that
// cannot be used, and a list of brokers to fall back on.  A refusal is
// never an event; its reason is said once, not at every retry.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_certificates.h"
#include "support/test_credentials.h"
#include "support/test_harness.h"
#include "support/test_process.h"
#include "support/test_refused_port.h"
#include "support/test_stdout.h"

namespace svtest {
namespace {

// Attempts the broker saw: accepted TCP connections and failed TLS ones.
int Attempts(const TestBroker& broker) { return broker.CountInLog("connection from 127.0.0.1"); }

using Row = ConnectRow;

// Starts the library for one row and checks what it promises: event 1, or
// paced attempts with no event, the status unchanged and the reason said
// exactly once.
void Check(const Row& row) {
  SCOPED_TRACE(row.why);
  ScopedWorkDir work(row.broker->port);
  ASSERT_TRUE(work.ok);
  ASSERT_TRUE(work.WriteIni(BrokerIni(row.broker->port) + row.ini));
  StdoutCapture out;
  ASSERT_TRUE(out.ok);
  EventRecorder rec;
  LibraryGuard guard;
  const int before = Attempts(*row.broker);
  ASSERT_EQ(SV_Initialize(RecordHostEvent, &rec), 0);
  if (row.connects) {
    EXPECT_TRUE(rec.WaitForCount(SV_EVT_BROKER_CONNECTED, 1, kLongMs)) << out.Text();
    EXPECT_EQ(SV_Uninitialize(), 0);
    return;
  }
  ASSERT_TRUE(WaitUntil([&] { return Attempts(*row.broker) >= before + 3; }, kLongMs))
      << row.broker->Log();
  EXPECT_TRUE(rec.Events().empty());
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_CONNECTING);
  EXPECT_EQ(SV_Uninitialize(), 0);
  const std::string text = out.Text();
  if (row.line.empty()) {
    EXPECT_EQ(CountOf(text, "Broker refused"), 0u) << text;
    EXPECT_EQ(CountOf(text, "TLS handshake failed"), 0u) << text;
  } else {
    EXPECT_EQ(CountOf(text, "[core/src/ostmqtthal]["), 1u) << text;
    EXPECT_EQ(CountOf(text, row.line), 1u) << text;
  }
}

TEST(SecuredBroker, LoginIsGivenAndARefusedOneIsSaidOnce) {
  const ScopedTempDir temp("sv-login");
  ASSERT_TRUE(temp.ok());
  const std::string& dir = temp.dir;
  ASSERT_EQ(MakePasswordFile(dir + "/passwd", "host", "right horse"), "");
  ASSERT_TRUE(WriteFile(dir + "/right", "right horse\n"));
  ASSERT_TRUE(WriteFile(dir + "/wrong", "wrong horse"));
  TestBroker broker;
  BrokerOptions options;
  options.allow_anonymous = false;
  options.extra_lines = {"password_file " + dir + "/passwd"};
  ASSERT_TRUE(broker.Start(options)) << broker.error;
  const std::string refused = "[MqttHal_Connect_Callback] Broker refused the connection: not authorised";
  const Row rows[] = {
      {"password from a file, its line end dropped", &broker,
       "User=host\nPasswordFile=" + dir + "/right\n", true, ""},
      {"password in the INI", &broker, "User = host\nPassword = right horse\n", true, ""},
      {"wrong password", &broker, "User=host\nPasswordFile=" + dir + "/wrong\n", false, refused},
      {"no password", &broker, "User=host\n", false, refused},
      {"no login at all: refused as it always was, without a reason line", &broker, "", false, ""},
  };
  for (const Row& row : rows) Check(row);
}

TEST(SecuredBroker, TlsVerifiesTheServerAndNeverFallsBackToPlainText) {
  TlsBrokers brokers;
  ASSERT_EQ(brokers.Start(), "");
  const TestCertificates& good = brokers.certs.good;
  const TestCertificates& elsewhere = brokers.certs.wrong_host;

  const std::string failed = "[MqttHal_Network_Loop] TLS handshake failed: ";
  const Row rows[] = {
      {"the CA that signed the server's certificate", &brokers.secure, "CAFile=" + good.ca + "\n", true, ""},
      {"a CA that did not sign it", &brokers.secure, "CAFile=" + brokers.certs.other_ca + "\n", false,
       failed + "certificate verify failed\n"},
      {"a certificate for another host name", &brokers.wrong_name, "CAFile=" + elsewhere.ca + "\n", false,
       failed + "host name verification failed\n"},
      {"client certificate asked for and given", &brokers.client_cert,
       "CAFile=" + good.ca + "\nCertFile=" + good.client_cert + "\nKeyFile=" + good.client_key + "\n",
       true, ""},
      {"client certificate asked for, none given", &brokers.client_cert, "CAFile=" + good.ca + "\n", false,
       failed},
      {"plain text to the TLS listener: refused, no reason is ours to give", &brokers.secure, "", false, ""},
      {"TLS to a plain listener: no plain-text fallback", &brokers.plain, "CAFile=" + good.ca + "\n", false,
       failed},
  };
  for (const Row& row : rows) Check(row);
}

// Each setting that cannot be used is one line, and not a single attempt:
// never a connection with less than was asked for.
TEST(SecuredBroker, SettingsThatCannotBeUsedMakeNoAttemptAtAll) {
  const ScopedTempDir temp("sv-unusable");
  ASSERT_TRUE(temp.ok());
  const std::string& dir = temp.dir;
  ASSERT_EQ(Certificates().error, "");
  const TestCertificates& certs = Certificates().good;
  ASSERT_TRUE(WriteFile(dir + "/not-pem", "hello\n"));
  ASSERT_TRUE(WriteFile(dir + "/password", "secret\n"));
  const std::string too_long(256, 'p');
  ASSERT_TRUE(WriteFile(dir + "/long-password", too_long + "\n"));
  ASSERT_TRUE(WriteFile(dir + "/encrypted.key",
                        "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n"));
  const std::string missing = dir + "/missing";
  struct Case {
    const char* why;
    std::string ini;
    std::string line;
  };
  const Case cases[] = {
      {"password without a user", "Password=secret\n", "Password or PasswordFile is set without User"},
      {"two passwords", "User=u\nPassword=secret\nPasswordFile=" + dir + "/password\n",
       "Password and PasswordFile are both set"},
      {"password of 256 bytes, which would be cut", "User=u\nPassword=" + too_long + "\n",
       "User or Password is longer than 255 bytes"},
      {"password file with a password of 256 bytes", "User=u\nPasswordFile=" + dir + "/long-password\n",
       "PasswordFile " + dir + "/long-password holds a password longer than 255 bytes"},
      {"password file missing", "User=u\nPasswordFile=" + missing + "\n",
       "PasswordFile " + missing + " cannot be read (No such file or directory)"},
      {"CA file missing", "CAFile=" + missing + "\n",
       "CAFile " + missing + " cannot be read (No such file or directory)"},
      {"CA file not a certificate", "CAFile=" + dir + "/not-pem\n",
       "CAFile " + dir + "/not-pem holds no PEM certificate"},
      {"client key without its certificate", "CAFile=" + certs.ca + "\nKeyFile=" + certs.client_key + "\n",
       "CertFile and KeyFile go together"},
      {"client certificate without a CA", "CertFile=" + certs.client_cert + "\nKeyFile=" + certs.client_key + "\n",
       "CertFile and KeyFile need CAFile"},
      {"encrypted client key", "CAFile=" + certs.ca + "\nCertFile=" + certs.client_cert + "\nKeyFile=" + dir +
                                   "/encrypted.key\n",
       "KeyFile " + dir + "/encrypted.key is encrypted, which is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ListeningPort listener;  // the library's first attempt, made inside SV_Initialize, would wait there
    ASSERT_NE(listener.port, 0);
    ScopedWorkDir work(listener.port);
    ASSERT_TRUE(work.ok);
    ASSERT_TRUE(work.WriteIni(BrokerIni(listener.port) + c.ini));
    StdoutCapture out;
    EventRecorder rec;
    LibraryGuard guard;
    ASSERT_EQ(SV_Initialize(RecordHostEvent, &rec), 0);
    EXPECT_FALSE(listener.Attempted());
    EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_CONNECTING);
    const std::string text = out.Text();
    EXPECT_EQ(CountOf(text, "[core/src/ostmqtthal][MqttHal_Initialize] " + c.line + "; no connection is made\n"),
              1u)
        << text;
    EXPECT_EQ(CountOf(text, "Broker IP:"), 0u) << text;
    if (&c == &cases[0]) {
      // Nor later, when the paced retries would come.
      EXPECT_FALSE(WaitUntil([&] { return listener.Attempted(); }, 2500));
    }
    EXPECT_EQ(SV_Uninitialize(), 0);
  }
}

// Two brokers: each loss is a loss (every service ends, then event 0), and
// the next attempt goes to the other broker, whose services come back.
TEST(SecuredBroker, FallbackListTakesTheHostToWhicheverBrokerIsUp) {
  StdoutCapture out;
  Harness a;  // the configured IP and Port, with its agent and observer
  ASSERT_TRUE(StartBrokerAndClients(&a));
  FallbackBroker b;
  ASSERT_TRUE(b.Start()) << b.broker.error;
  ASSERT_TRUE(a.work->WriteIni(BrokerIni(a.broker.port) + "Fallback = 127.0.0.1:" +
                               std::to_string(b.broker.port) + " , not-an-entry\n"));
  ASSERT_TRUE(StartLibrary(&a));
  ASSERT_TRUE(MakeReady(&a, "dev-a", "alpha", Capability("a")));

  // A goes: alpha ends, the host hears the loss, then B takes it.
  size_t mark = a.rec.Events().size();
  ASSERT_TRUE(a.broker.Kill9());
  ASSERT_TRUE(EventAfter(&a.rec, mark, SV_EVT_BROKER_CONNECTED, kLongMs)) << out.Text();
  std::vector<HostEvent> events = a.rec.Events();
  ASSERT_EQ(events.size(), mark + 3);
  EXPECT_EQ(events[mark].event, SV_EVT_SERVICE_DISCONNECTED);
  EXPECT_EQ(events[mark].name, "alpha");
  EXPECT_EQ(events[mark + 1].event, SV_EVT_BROKER_DISCONNECTED);
  ASSERT_TRUE(b.Listening());
  ASSERT_TRUE(AnnounceAndAnswer(&b.observer, &b.agent, &a.rec, "dev-b", "beta", Capability("b")));
  EXPECT_EQ(ServiceList(), ListOf({"beta"}));

  // A back, B goes: beta ends, and the host is back on A.
  ASSERT_TRUE(a.broker.Restart()) << a.broker.error;
  mark = a.rec.Events().size();
  ASSERT_TRUE(b.broker.Kill9());
  ASSERT_TRUE(EventAfter(&a.rec, mark, SV_EVT_BROKER_CONNECTED, kLongMs)) << out.Text();
  events = a.rec.Events();
  EXPECT_EQ(events[mark].event, SV_EVT_SERVICE_DISCONNECTED);
  EXPECT_EQ(events[mark].name, "beta");
  EXPECT_EQ(events[mark + 1].event, SV_EVT_BROKER_DISCONNECTED);
  ASSERT_TRUE(WaitBackOn(&a));
  ASSERT_TRUE(MakeReady(&a, "dev-a", "alpha", Capability("a again")));
  EXPECT_EQ(ServiceList(), ListOf({"alpha"}));

  EXPECT_EQ(SV_Uninitialize(), 0);
  const std::string text = out.Text();
  const std::string to_a = "Broker IP:127.0.0.1 Port:" + std::to_string(a.broker.port) + "\n";
  const std::string to_b = "Broker IP:127.0.0.1 Port:" + std::to_string(b.broker.port) + "\n";
  EXPECT_GE(CountOf(text, to_a), 2u) << text;  // the start, and the way back
  EXPECT_GE(CountOf(text, to_b), 1u) << text;
  EXPECT_EQ(CountOf(text, "Fallback entry \"not-an-entry\" is not host:port; skipped\n"), 1u) << text;
}

// A refusal moves on too: the first broker will not have anonymous clients,
// the second takes the library, with no event before its event 1.
TEST(SecuredBroker, FallbackListMovesOnFromARefusingBroker) {
  TestBroker refusing, accepting;
  BrokerOptions closed;
  closed.allow_anonymous = false;
  ASSERT_TRUE(refusing.Start(closed)) << refusing.error;
  ASSERT_TRUE(accepting.Start(QuickBroker())) << accepting.error;
  ScopedWorkDir work(refusing.port);
  ASSERT_TRUE(work.ok);
  ASSERT_TRUE(work.WriteIni(BrokerIni(refusing.port) + "Fallback=127.0.0.1:" +
                            std::to_string(accepting.port) + "\n"));
  EventRecorder rec;
  LibraryGuard guard;
  ASSERT_EQ(SV_Initialize(RecordHostEvent, &rec), 0);
  ASSERT_TRUE(rec.WaitForCount(SV_EVT_BROKER_CONNECTED, 1, kLongMs));
  EXPECT_EQ(rec.Events().size(), 1u);
  EXPECT_GE(refusing.CountInLog("not authorised"), 1) << refusing.Log();
  EXPECT_EQ(accepting.CountInLog(" as 0000008899C5"), 1) << accepting.Log();
  EXPECT_EQ(SV_Uninitialize(), 0);
}

}  // namespace
}  // namespace svtest
