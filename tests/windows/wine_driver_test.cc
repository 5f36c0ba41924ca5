// The library's behaviour on Windows: the host program sv-win-host.exe (named
// by SV_WIN_HOST, beside its serviceapi.dll) under wine, against a Linux
// mosquitto and real MQTT agents owned here, so that the broker can be lost
// and brought back.  scripts/test-win32 prepares wine and runs this per DLL.
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_agent_protocol.h"
#include "support/test_broker.h"
#include "support/test_certificates.h"
#include "support/test_credentials.h"
#include "support/test_mqtt_client.h"
#include "support/test_process.h"
#include "support/test_wait.h"
#include "support/test_workdir.h"
#include "wine_host.h"

namespace svtest {
namespace {

const std::string kCapabilityRequest =
    "{\"quilCommData\":{\"requestID\":1001,\"catalogID\": 4,\"commCmd\":2051,\"handlerName\":\"general\"}}";

std::string HostExe() {
  const char* exe = std::getenv("SV_WIN_HOST");
  return exe != nullptr ? exe : "";
}

// A broker, an agent, an observer of what the library writes, a working dir
// with the INI file and the host program in it.
struct WinFixture {
  TestBroker broker;
  TestMqttClient agent{"win-agent"};
  TestMqttClient observer{"win-observer"};
  WineHost host;
  ScopedTempDir temp{"svwin"};
  std::string dir = temp.dir;
  int probes = 0;

  ~WinFixture() {
    host.Stop();
    if (::testing::Test::HasFailure()) {
      std::string err = ReadFile(dir + "/host.err");
      if (!err.empty()) ADD_FAILURE() << "the host's stderr:\n" << err;
    }
  }

  bool StartBroker(const BrokerOptions& options = BrokerOptions(), int port = 0) {
    return broker.Start(options, port) && agent.Connect(broker.port) && observer.Connect(broker.port) &&
           observer.Subscribe("/korrit/admin/+/agentcallbackreq");
  }
  bool StartHost(const std::string& ini, const std::vector<std::string>& env = {}) {
    if (HostExe().empty() || dir.empty()) return false;
    if (!ini.empty() && !WriteFile(dir + "/DravinetConfig.ini", ini)) return false;
    return host.Start(HostExe(), dir, env);
  }
  std::string Call(const std::string& command) {
    bool ok = false;
    std::string r = host.Call(command, &ok);
    return ok ? r : "(no answer to " + command + ")";
  }
  bool Connected(size_t n = 1) { return host.rec.WaitForCount(SV_EVT_BROKER_CONNECTED, n, kLongMs); }
  // The status is written after the callback returns, so it is polled.
  bool StatusBecomes(const std::string& status) {
    return WaitUntil([&] { return Call("status") == status; }, kShortMs);
  }
  // Connected and subscribed: an agent's heartbeat is answered.
  // Everything the agent sent before has been handled.
  bool Sync() { return HeartbeatBarrier(&observer, &agent, &probes); }
  bool Listening(size_t n = 1) { return Connected(n) && WaitHeartbeatAnswered(&observer, &agent, &probes); }
};

std::string Ret0(const std::string& text) { return "0 " + EscapeHostText(text); }

std::string ListOf(const std::string& inner) { return "{\"Service\":{\"e\":[" + inner + "]} }"; }

class Win : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HostExe().empty()) GTEST_SKIP() << "SV_WIN_HOST names no host program";
  }
};

TEST_F(Win, ExportsResolveByNameAndOrdinalAndWorkBeforeStart) {
  WinFixture f;
  ASSERT_TRUE(f.StartHost(""));
  EXPECT_EQ(f.Call("procs"), "9");
  EXPECT_EQ(f.Call("version 100"), Ret0("v1.0.3"));
  EXPECT_EQ(f.Call("version 4"), Ret0("v1."));
  EXPECT_EQ(f.Call("status"), "0");
  EXPECT_EQ(f.Call("query 100"), Ret0(ListOf(" ")));
  EXPECT_EQ(f.Call("query 10"), Ret0(ListOf(" ").substr(0, 9)));
  EXPECT_EQ(f.Call("query 0"), "-1 x");
  EXPECT_EQ(f.Call("uninit"), "-1");
  EXPECT_EQ(f.Call("send action road 5 {}"), "-1");
  EXPECT_EQ(f.Call("cap road 4096"), "-1 -");
  EXPECT_EQ(f.host.Stop(), 0);
}

// The whole road of one service, every text byte for byte on both sides.
TEST_F(Win, ServiceRoad) {
  WinFixture f;
  ASSERT_TRUE(f.StartBroker());
  ASSERT_TRUE(f.StartHost(BrokerIni(f.broker.port)));
  ASSERT_EQ(f.Call("init"), "0");
  ASSERT_TRUE(f.Listening());
  EXPECT_EQ(f.Call("status"), "2");
  EXPECT_EQ(f.Call("init"), "1");

  const std::string dev = "dev-win";
  const std::string cb = CallbackTopic(dev);
  ASSERT_TRUE(f.agent.Publish(AgentTopic(dev, "agentinfoack"), Announcement("road")));
  ASSERT_TRUE(f.observer.WaitForCount(cb, 1, kLongMs));
  EXPECT_EQ(f.observer.MessagesOn(cb).at(0).payload, kCapabilityRequest);
  EXPECT_EQ(f.Call("query 4096"), Ret0(ListOf("{\"n\":\"road\"}")));
  EXPECT_EQ(f.Call("cap road 4096"), "-1 -");

  const std::string cap1 = "{\"quilCommData\":{\"infoSpec\":{\"road\":{\"e\":[1,2,3]}}},\"pad\":\"a b\\u00e9\"}";
  const std::string cap2 = "{\"quilCommData\":{\"infoSpec\":{\"road\":{\"e\":[4]}},\"x\":\"second\"}}";
  const std::string data = "{\"quilCommData\":{\"data\":{\"t\":21.5}},\"raw\":\"\xc3\xa9\r\n\"}";
  const std::string reply = "{\"quilCommData\":{\"commCmd\":2056,\"result\":\"ok\"}}";
  const std::string event = "{\"quilCommData\":{\"eventID\":7,\"msg\":\"door\"}}";
  ASSERT_TRUE(f.agent.Publish(AgentTopic(dev, "agentactionreq"), cap1));
  ASSERT_TRUE(f.host.rec.WaitForCount(SV_EVT_SERVICE_CONNECTED, 1, kLongMs));
  EXPECT_EQ(f.Call("cap road 4096"), Ret0(cap1));
  ASSERT_TRUE(f.agent.Publish(AgentTopic(dev, "agentactionreq"), cap2));
  ASSERT_TRUE(f.agent.Publish(AgentTopic(dev, "deviceinfo"), data));
  ASSERT_TRUE(f.agent.Publish(AgentTopic(dev, "agentactionreq"), reply));
  ASSERT_TRUE(f.agent.Publish(AgentTopic(dev, "eventnotify"), event));
  ASSERT_TRUE(f.host.rec.WaitForCount(SV_EVT_EVENT_NOTIFY, 1, kLongMs));
  EXPECT_EQ(f.Call("cap road 4096"), Ret0(cap2));

  // Host requests go out unchanged on the service's request topic.
  const std::string start = "{\"quilCommData\":{\"commCmd\":2053,\"itv\":1}}";
  const std::string stop = "{\"quilCommData\":{\"commCmd\":2054}}";
  const std::string action = "{\"quilCommData\":{\"commCmd\":2056,\"x\":\"a b\"}}";
  EXPECT_EQ(f.Call("send start road " + std::to_string(start.size()) + " " + EscapeHostText(start)), "0");
  EXPECT_EQ(f.Call("send stop road " + std::to_string(stop.size()) + " " + EscapeHostText(stop)), "0");
  EXPECT_EQ(f.Call("send action road " + std::to_string(action.size()) + " " + EscapeHostText(action)), "0");
  EXPECT_EQ(f.Call("send action nobody 2 {}"), "-1");
  ASSERT_TRUE(f.observer.WaitForCount(cb, 4, kLongMs));
  std::vector<ReceivedMessage> sent = f.observer.MessagesOn(cb);
  EXPECT_EQ(sent.at(1).payload, start);
  EXPECT_EQ(sent.at(2).payload, stop);
  EXPECT_EQ(sent.at(3).payload, action);

  ASSERT_TRUE(f.agent.Publish(AgentTopic(dev, "agentinfoack"), Announcement("road", "0")));
  ASSERT_TRUE(f.host.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 1, kLongMs));
  EXPECT_EQ(f.Call("query 4096"), Ret0(ListOf(" ")));

  const struct {
    int code;
    std::string payload;
  } want[] = {{SV_EVT_BROKER_CONNECTED, ""}, {SV_EVT_SERVICE_CONNECTED, cap1}, {SV_EVT_CAPABILITY, cap2},
              {SV_EVT_AUTOREPORT, data},   {SV_EVT_ACTION_RESULT, reply},    {SV_EVT_EVENT_NOTIFY, event},
              {SV_EVT_SERVICE_DISCONNECTED, ""}};
  std::vector<HostEvent> ev = f.host.rec.Events();
  ASSERT_EQ(ev.size(), 7u);
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].event, want[i].code);
    EXPECT_EQ(ev[i].name, i == 0 ? "ServiceSystem" : "road");
    EXPECT_EQ(ev[i].data, want[i].payload);
    EXPECT_EQ(ev[i].data_length, static_cast<int>(want[i].payload.size()));
    EXPECT_TRUE(ev[i].data_terminated);
    EXPECT_NE(ev[i].thread, std::this_thread::get_id()) << "callback on the thread of an export";
  }
  EXPECT_EQ(f.host.status_in_callback.at(0), SV_STATUS_CONNECTING);

  // A diagnostic line with a size in it, as the C runtime prints it.
  const std::string longName(40, 'n');
  ASSERT_TRUE(f.agent.Publish(AgentTopic("dev-long", "agentinfoack"), Announcement(longName)));
  ASSERT_TRUE(f.observer.WaitForCount(CallbackTopic("dev-long"), 1, kLongMs));
  EXPECT_EQ(f.Call("status"), "2");  // flushes the shared stdout
  EXPECT_TRUE(f.host.WaitLine("[core/src/ostmqtthal][MqttHal_Message_Process] Service name of 40 bytes from dev-long cut to " +
                                  longName.substr(0, 31),
                              0));

  EXPECT_EQ(f.Call("uninit"), "0");
  EXPECT_EQ(f.Call("status"), "0");
  EXPECT_EQ(f.Call("uninit"), "-1");
}

// Broker loss drops the services, reports the loss and reconnects.
TEST_F(Win, BrokerLossAndReturn) {
  WinFixture f;
  ASSERT_TRUE(f.StartBroker());
  ASSERT_TRUE(f.StartHost(BrokerIni(f.broker.port)));
  ASSERT_EQ(f.Call("init"), "0");
  ASSERT_TRUE(f.Listening());
  ASSERT_TRUE(AnnounceAndAnswer(&f.observer, &f.agent, &f.host.rec, "dev-loss", "loss", Capability("l")));

  ASSERT_TRUE(f.broker.Kill9());
  ASSERT_TRUE(f.host.rec.WaitForCount(SV_EVT_BROKER_DISCONNECTED, 1, kLongMs));
  EXPECT_TRUE(f.StatusBecomes("3"));
  ASSERT_TRUE(f.broker.Restart());
  ASSERT_TRUE(f.Connected(2));
  EXPECT_TRUE(f.StatusBecomes("2"));
  ASSERT_TRUE(f.agent.WaitReady(kLongMs));
  ASSERT_TRUE(f.observer.WaitReady(kLongMs));
  ASSERT_TRUE(WaitHeartbeatAnswered(&f.observer, &f.agent, &f.probes));
  EXPECT_EQ(f.Call("query 4096"), Ret0(ListOf(" ")));
  ASSERT_TRUE(AnnounceAndAnswer(&f.observer, &f.agent, &f.host.rec, "dev-loss", "loss", Capability("l2")));

  std::vector<int> codes;
  for (const HostEvent& e : f.host.rec.Events()) codes.push_back(e.event);
  EXPECT_EQ(codes, (std::vector<int>{1, 2, 3, 0, 1, 2}));
  // During the callback of a broker event the status is the one before it.
  EXPECT_EQ(f.host.status_in_callback.at(3), SV_STATUS_CONNECTED);
  EXPECT_EQ(f.host.status_in_callback.at(4), SV_STATUS_DISCONNECTED);
  EXPECT_EQ(f.Call("uninit"), "0");
}

// No broker at start, then a broker that refuses, then one that accepts.
TEST_F(Win, NoBrokerThenRefusingThenAccepting) {
  WinFixture f;
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(f.StartHost(BrokerIni(port)));
  ASSERT_EQ(f.Call("init"), "0");
  EXPECT_EQ(f.Call("status"), "1");

  BrokerOptions refusing;
  refusing.allow_anonymous = false;
  ASSERT_TRUE(f.broker.Start(refusing, port));
  ASSERT_TRUE(WaitUntil([&] { return f.broker.CountInLog("not authorised") >= 2; }, kLongMs))
      << f.broker.Log();
  EXPECT_EQ(f.Call("status"), "1");
  EXPECT_EQ(f.host.rec.Events().size(), 0u);

  f.broker.options.allow_anonymous = true;
  ASSERT_TRUE(f.broker.Restart());
  ASSERT_TRUE(f.Connected());
  EXPECT_TRUE(f.StatusBecomes("2"));
  EXPECT_EQ(f.host.status_in_callback.at(0), SV_STATUS_CONNECTING);
  EXPECT_EQ(f.Call("uninit"), "0");
}

// Start and stop again and again, stop from inside the callback, and exports
// racing the stop on other host threads.
TEST_F(Win, CyclesStopInCallbackAndExportsRacingStop) {
  WinFixture f;
  ASSERT_TRUE(f.StartBroker());
  ASSERT_TRUE(f.StartHost(BrokerIni(f.broker.port)));
  for (size_t i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(f.Call("init"), "0");
    ASSERT_TRUE(f.Connected(i));
    ASSERT_EQ(f.Call("uninit"), "0");
    EXPECT_EQ(f.Call("status"), "0");
  }

  ASSERT_EQ(f.Call("hook uninit 2"), "0");
  ASSERT_EQ(f.Call("init"), "0");
  ASSERT_TRUE(f.Listening(5));
  ASSERT_TRUE(f.agent.Publish(AgentTopic("dev-cb", "agentinfoack"), Announcement("cb")));
  ASSERT_TRUE(f.observer.WaitForCount(CallbackTopic("dev-cb"), 1, kLongMs));
  ASSERT_TRUE(f.agent.Publish(AgentTopic("dev-cb", "agentactionreq"), Capability("cb")));
  ASSERT_TRUE(f.host.WaitLine("@hook uninit", kLongMs));
  EXPECT_TRUE(f.host.WaitLine("@hook uninit 0", 0));
  EXPECT_EQ(f.Call("status"), "0");
  EXPECT_EQ(f.Call("init"), "0");
  ASSERT_TRUE(f.Listening(6));

  ASSERT_TRUE(AnnounceAndAnswer(&f.observer, &f.agent, &f.host.rec, "dev-race", "race", Capability("r")));
  std::string race = f.Call("race 300");
  EXPECT_EQ(race.substr(0, 2), "0 ") << race;
  EXPECT_GT(std::atol(race.substr(2).c_str()), 0) << race;
  EXPECT_EQ(f.Call("status"), "0");
  EXPECT_EQ(f.Call("init"), "0");
  ASSERT_TRUE(f.Connected(7));
  EXPECT_EQ(f.Call("uninit"), "0");

  // A null callback: the library runs, and no callback is made.
  size_t events = f.host.rec.Events().size();
  EXPECT_EQ(f.Call("init null"), "0");
  EXPECT_TRUE(f.StatusBecomes("2"));
  ASSERT_TRUE(WaitHeartbeatAnswered(&f.observer, &f.agent, &f.probes));  // subscribed
  ASSERT_TRUE(f.agent.Publish(AgentTopic("dev-null", "agentinfoack"), Announcement("null")));
  ASSERT_TRUE(f.observer.WaitForCount(CallbackTopic("dev-null"), 1, kLongMs));
  ASSERT_TRUE(f.agent.Publish(AgentTopic("dev-null", "agentactionreq"), Capability("n")));
  ASSERT_TRUE(f.Sync());
  EXPECT_EQ(f.Call("cap null 4096"), Ret0(Capability("n")));
  EXPECT_EQ(f.Call("uninit"), "0");
  EXPECT_EQ(f.host.rec.Events().size(), events);
  EXPECT_EQ(f.host.Stop(), 0);
}

// The INI file through GetPrivateProfile*A, found on the full path of the
// working directory as wine maps it (Z:\...).
TEST_F(Win, IniFileAsWindowsReadsIt) {
  WinFixture f;
  ASSERT_TRUE(f.StartBroker());
  const std::string p = std::to_string(f.broker.port);
  const struct {
    const char* what;
    std::string ini;
  } rows[] = {
      {"CRLF lines", "[MQTT_Broker]\r\nIP=127.0.0.1\r\nPort=" + p + "\r\n"},
      {"comments, blank lines, another section first",
       "; broker\r\n[Other]\r\nPort=1\r\n\r\n[MQTT_Broker]\r\n;Port=2\r\nIP=127.0.0.1\r\nPort=" + p + "\r\n"},
      {"letter case of section and keys", "[mqtt_broker]\nip=127.0.0.1\nPORT=" + p + "\n"},
      {"blanks around the equals sign", "[MQTT_Broker]\nIP = 127.0.0.1 \nPort = " + p + "\n"},
      {"missing IP key: default address", "[MQTT_Broker]\nPort=" + p + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WinFixture g;
    ASSERT_TRUE(g.StartHost(row.ini));
    ASSERT_EQ(g.Call("init"), "0");
    EXPECT_TRUE(g.Connected());
    EXPECT_EQ(g.Call("uninit"), "0");
    EXPECT_EQ(g.host.Stop(), 0);
  }
}

// How wine shows a Linux path to a Windows program.
std::string WindowsPath(const std::string& path) {
  std::string p = "Z:" + path;
  for (char& c : p) c = c == '/' ? '\\' : c;
  return p;
}

bool HasLineWith(WineHost* host, const std::string& text) {
  for (const std::string& l : host->Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// The file DRAVINET_CONFIG names (a Windows path) wins over the working
// directory's; the Log key sends the lines to a file or nowhere.
TEST_F(Win, ConfigVariableAndLogTarget) {
  WinFixture f;
  ASSERT_TRUE(f.StartBroker());
  const std::string p = std::to_string(f.broker.port);
  const std::string broker_line = "Broker IP:127.0.0.1 Port:" + p;
  {
    WinFixture g;
    std::string other = g.dir + "/elsewhere.ini";
    ASSERT_TRUE(WriteFile(other, BrokerIni(f.broker.port)));
    ASSERT_TRUE(g.StartHost(BrokerIni(FreeLoopbackPort()), {"DRAVINET_CONFIG=" + WindowsPath(other)}));
    ASSERT_EQ(g.Call("init"), "0");
    EXPECT_TRUE(g.Connected());
    EXPECT_EQ(g.Call("uninit"), "0");
    EXPECT_TRUE(HasLineWith(&g.host, broker_line));
    EXPECT_TRUE(HasLineWith(&g.host, "elsewhere.ini"));
  }
  {
    // A relative path is taken from the working directory.
    WinFixture g;
    ASSERT_EQ(mkdir((g.dir + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(g.dir + "/sub/other.ini", BrokerIni(f.broker.port)));
    ASSERT_TRUE(g.StartHost(BrokerIni(FreeLoopbackPort()), {"DRAVINET_CONFIG=sub\\other.ini"}));
    ASSERT_EQ(g.Call("init"), "0");
    EXPECT_TRUE(g.Connected());
    EXPECT_EQ(g.Call("uninit"), "0");
    EXPECT_TRUE(HasLineWith(&g.host, WindowsPath(g.dir + "/sub/other.ini")));
  }
  {
    WinFixture g;
    ASSERT_TRUE(g.StartHost(BrokerIni(f.broker.port) + "[Diagnostics]\r\nLog=svlog.txt\r\n"));
    ASSERT_EQ(g.Call("init"), "0");
    EXPECT_TRUE(g.Connected());
    EXPECT_EQ(g.Call("uninit"), "0");
    EXPECT_FALSE(HasLineWith(&g.host, broker_line));
    EXPECT_NE(ReadFile(g.dir + "/svlog.txt").find(broker_line), std::string::npos) << ReadFile(g.dir + "/svlog.txt");
  }
  {
    WinFixture g;
    ASSERT_TRUE(g.StartHost(BrokerIni(f.broker.port) + "[diagnostics]\nlog=none\n"));
    ASSERT_EQ(g.Call("init"), "0");
    EXPECT_TRUE(g.Connected());
    EXPECT_EQ(g.Call("uninit"), "0");
    EXPECT_FALSE(HasLineWith(&g.host, "Broker IP"));
  }
}

// Names outside the ANSI code page (Cyrillic, under wine's default
// Latin-1 one): the working directory, a DRAVINET_CONFIG path and a Log
// file named in a UTF-8 INI are all found.
TEST_F(Win, NamesOutsideTheAnsiCodePage) {
  WinFixture f;
  ASSERT_TRUE(f.StartBroker());
  const std::string broker_line = "Broker IP:127.0.0.1 Port:" + std::to_string(f.broker.port);
  const std::string cyr = "w-\u0416\u0443\u043a";  // w-Жук
  {
    WinFixture g;
    const std::string sub = g.dir + "/" + cyr;
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(sub + "/DravinetConfig.ini", BrokerIni(f.broker.port)));
    ASSERT_TRUE(g.host.Start(HostExe(), sub));
    ASSERT_EQ(g.Call("init"), "0");
    EXPECT_TRUE(g.Connected());
    EXPECT_EQ(g.Call("uninit"), "0");
    EXPECT_TRUE(HasLineWith(&g.host, "Configuration read from " + WindowsPath(sub + "/DravinetConfig.ini")));
    EXPECT_TRUE(HasLineWith(&g.host, broker_line));
  }
  {
    WinFixture g;
    const std::string sub = g.dir + "/" + cyr;
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(sub + "/\u043f.ini", BrokerIni(f.broker.port)));  // п.ini
    ASSERT_TRUE(g.StartHost(BrokerIni(FreeLoopbackPort()),
                            {"DRAVINET_CONFIG=" + WindowsPath(sub + "/\u043f.ini")}));
    ASSERT_EQ(g.Call("init"), "0");
    EXPECT_TRUE(g.Connected());
    EXPECT_EQ(g.Call("uninit"), "0");
    EXPECT_TRUE(HasLineWith(&g.host, "Configuration read from " + WindowsPath(sub + "/\u043f.ini")));
  }
  {
    // The value comes back as UTF-8 and names the file the lines go to.
    WinFixture g;
    const std::string sub = g.dir + "/" + cyr;
    const std::string log = "\u0436\u0443\u0440\u043d\u0430\u043b.txt";  // журнал.txt
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(sub + "/DravinetConfig.ini",
                          "\xEF\xBB\xBF" + BrokerIni(f.broker.port) + "[Diagnostics]\r\nLog=" + log + "\r\n"));
    ASSERT_TRUE(g.host.Start(HostExe(), sub));
    ASSERT_EQ(g.Call("init"), "0");
    EXPECT_TRUE(g.Connected());
    EXPECT_EQ(g.Call("uninit"), "0");
    EXPECT_FALSE(HasLineWith(&g.host, broker_line));
    EXPECT_NE(ReadFile(sub + "/" + log).find(broker_line), std::string::npos) << ReadFile(sub + "/" + log);
  }
}

// TLS with certificates made here, to Linux mosquitto listeners: the right
// CA connects, with a client certificate when one is asked for; every other
// case is paced attempts, no event, and the reason said once.
TEST_F(Win, TlsVerifiesTheServerAndNeverFallsBackToPlainText) {
  WinFixture f;
  TlsBrokers brokers;
  ASSERT_EQ(brokers.Start(), "");
  const TestCertificates& good = brokers.certs.good;
  const TestCertificates& elsewhere = brokers.certs.wrong_host;

  const std::string failed = "[MqttHal_Network_Loop] TLS handshake failed: ";
  const ConnectRow rows[] = {
      {"the CA that signed the server's certificate", &brokers.secure, "CAFile=" + WindowsPath(good.ca) + "\r\n",
       true, ""},
      {"a CA that did not sign it", &brokers.secure, "CAFile=" + WindowsPath(brokers.certs.other_ca) + "\r\n", false,
       failed + "certificate verify failed"},
      {"a certificate for another host name", &brokers.wrong_name, "CAFile=" + WindowsPath(elsewhere.ca) + "\r\n",
       false, failed + "host name verification failed"},
      {"client certificate asked for and given", &brokers.client_cert,
       "CAFile=" + WindowsPath(good.ca) + "\r\nCertFile=" + WindowsPath(good.client_cert) +
           "\r\nKeyFile=" + WindowsPath(good.client_key) + "\r\n",
       true, ""},
      {"client certificate asked for, none given", &brokers.client_cert, "CAFile=" + WindowsPath(good.ca) + "\r\n",
       false, failed},
      {"TLS to a plain listener: no plain-text fallback", &brokers.plain, "CAFile=" + WindowsPath(good.ca) + "\r\n",
       false, failed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    WinFixture g;
    ASSERT_TRUE(g.StartHost(BrokerIni(row.broker->port) + row.ini));
    const int before = row.broker->CountInLog("connection from 127.0.0.1");
    ASSERT_EQ(g.Call("init"), "0");
    if (row.connects) {
      EXPECT_TRUE(g.Connected());
      EXPECT_EQ(g.Call("uninit"), "0");
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return row.broker->CountInLog("connection from 127.0.0.1") >= before + 3; },
                          kLongMs))
        << row.broker->Log();
    auto said = [&] {
      size_t n = 0;
      for (const std::string& l : g.host.Lines()) n += l.find(row.line) != std::string::npos ? 1 : 0;
      return n;
    };
    // The status call also flushes the shared stdout.
    EXPECT_TRUE(WaitUntil([&] { return g.Call("status") == "1" && said() >= 1; }, kLongMs));
    EXPECT_TRUE(g.host.rec.Events().empty());
    EXPECT_EQ(g.Call("uninit"), "0");
    EXPECT_EQ(said(), 1u) << "\"" << row.line << "\" in:\n" << [&] {
      std::string all;
      for (const std::string& l : g.host.Lines()) all += l + "\n";
      return all;
    }();
  }
}

// A missing file or a missing Port key: the default port 1883, seen by a
// listener of ours there when the port is free on this machine.
TEST_F(Win, IniDefaultPort1883) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1883);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    close(fd);
    GTEST_SKIP() << "127.0.0.1:1883 is taken on this machine";
  }
  const struct {
    const char* what;
    std::string ini;
  } rows[] = {
      {"missing file", ""},
      {"missing Port key", "[MQTT_Broker]\r\nIP=127.0.0.1\r\n"},
      {"missing section", "[Other]\r\nPort=1\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Connections left by the row before are not this row's.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (int stale; (stale = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(stale);
    fcntl(fd, F_SETFL, flags);
    WinFixture g;
    ASSERT_TRUE(g.StartHost(row.ini));
    ASSERT_EQ(g.Call("init"), "0");
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(c, 0) << "no connection on 127.0.0.1:1883";
    if (c >= 0) {
      // The CONNECT of the library: MQTT, then its client id.
      char buf[256];
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = recv(c, buf, sizeof buf, 0);
      EXPECT_NE(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).find("0000008899C5"), std::string::npos);
      close(c);
    }
    EXPECT_EQ(g.Call("status"), "1");
    EXPECT_EQ(g.Call("uninit"), "0");
    EXPECT_EQ(g.host.Stop(), 0);
  }
  close(fd);
}

// What a Windows developer gets: the zip's contents alone, unpacked outside
// the tree (SV_WIN_ZIP_DIR), with hosts built there from its header and
// import library and from LoadLibrary, and its svctl.exe.
class WinZip : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("SV_WIN_ZIP_DIR");
    if (d == nullptr || *d == '\0') GTEST_SKIP() << "SV_WIN_ZIP_DIR names no unpacked zip";
    zip = d;
  }
  std::string zip;
};

TEST_F(WinZip, HostsBuiltFromTheZipConnectAndList) {
  WinFixture f;
  ASSERT_TRUE(f.StartBroker());
  ASSERT_TRUE(WriteFile(f.dir + "/DravinetConfig.ini", BrokerIni(f.broker.port)));
  for (const char* exe : {"zip_host.exe", "zip_host_dyn.exe", "zip_host_dyn_cxx.exe"}) {
    SCOPED_TRACE(exe);
    f.observer.Clear();
    TestProcess host;
    ProcessOptions options;
    options.cwd = f.dir;
    ASSERT_TRUE(host.Start({"wine", zip + "/" + exe}, options)) << host.error;
    // Announce until the host asks for the capability: it is connected and
    // subscribed, and lists the service.
    ASSERT_TRUE(WaitUntil(
        [&] {
          f.agent.Publish(AgentTopic("dev-zip", "agentinfoack"), Announcement("zipsvc"));
          return f.observer.WaitForCount(CallbackTopic("dev-zip"), 1, 200);
        },
        kLongMs));
    ASSERT_EQ(host.WaitExit(kLongMs), 0) << host.Out() << host.Err();
    std::string out = host.Out();  // text-mode stdout: CRLF
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_NE(out.find("version v1.0.3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("event 1 ServiceSystem 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("status 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("list " + ListOf("{\"n\":\"zipsvc\"}") + "\n"), std::string::npos) << out;
  }
}

// Windows has no signals to speak of: the help names what the console
// layer handles.
TEST_F(WinZip, SvctlHelpNamesTheConsoleKeysNotSignals) {
  struct stat st;
  if (stat((zip + "/svctl.exe").c_str(), &st) != 0) GTEST_SKIP() << "no svctl.exe in the zip";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"watch", "--help"},
                                               {"serve", "--help"}}) {
    SCOPED_TRACE(args[0]);
    TestProcess ctl;
    std::vector<std::string> argv = {"wine", zip + "/svctl.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(ctl.Start(argv, ProcessOptions())) << ctl.error;
    const int code = ctl.WaitExit(kLongMs);
    const std::string out = ctl.Out();
    if (args[0] == "serve" && out.find("usage: svctl serve") == std::string::npos) continue;  // built without it
    EXPECT_EQ(code, 0) << ctl.Err();
    EXPECT_EQ(out.find("SIG"), std::string::npos) << out;
    EXPECT_NE(out.find(args[0] == "--help" ? "130 ended by Ctrl+C, 143 by Ctrl+Break" : "Ctrl+C, Ctrl+Break or closing"),
              std::string::npos)
        << out;
  }
}

// svctl.exe from the zip with args, while the fixture's agent announces
// "ctlsvc" and answers every capability request of svctl's library.
int RunZipSvctl(WinFixture* f, const std::string& zip, const std::vector<std::string>& args, TestProcess* ctl) {
  std::atomic<bool> stop{false};
  std::thread answer([&] {
    size_t answered = 0;
    while (!stop.load()) {
      if (f->observer.WaitForCount(CallbackTopic("dev-ctl"), answered + 1, 100)) {
        ++answered;
        f->agent.Publish(AgentTopic("dev-ctl", "agentactionreq"), Capability("ctl"));
      } else {
        f->agent.Publish(AgentTopic("dev-ctl", "agentinfoack"), Announcement("ctlsvc"));
      }
    }
  });
  ProcessOptions options;
  options.cwd = f->dir;
  std::vector<std::string> argv = {"wine", zip + "/svctl.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  bool started = ctl->Start(argv, options);
  int code = started ? ctl->WaitExit(kLongMs) : -1;
  stop = true;
  answer.join();
  return code;
}

// svctl reads the INI file with the library's reader, the system's profile
// calls.  What it reads there itself is the Fallback list: with one, a
// refused login does not end its wait, since another broker might take it.
TEST_F(WinZip, SvctlReadsTheIniAsTheLibraryDoes) {
  struct stat st;
  if (stat((zip + "/svctl.exe").c_str(), &st) != 0) GTEST_SKIP() << "no svctl.exe in the zip";
  WinFixture f;
  BrokerOptions refusing;
  refusing.allow_anonymous = false;
  ASSERT_TRUE(f.broker.Start(refusing)) << f.broker.error;
  const int fallback = FreeLoopbackPort();  // nothing listens there
  ASSERT_GT(fallback, 0);
  const std::string ini = BrokerIni(f.broker.port) + "Fallback=127.0.0.1:" + std::to_string(fallback) + "\n";
  std::string utf16 = "\xFF\xFE";  // a BOM, then UTF-16LE
  for (char c : ini) utf16 += std::string{c, '\0'};
  struct Case {
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {ini, "plain text, as every reader reads it"},
      {utf16, "UTF-16 with a BOM: the profile calls read it, a byte reader finds no section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScopedTempDir temp("svwin-ini");
    ASSERT_TRUE(WriteFile(temp.dir + "/DravinetConfig.ini", c.text));
    const int refusals = f.broker.CountInLog("not authorised");
    TestProcess ctl;
    ProcessOptions options;
    options.cwd = temp.dir;
    ASSERT_TRUE(ctl.Start({"wine", zip + "/svctl.exe", "list", "--wait", "600"}, options)) << ctl.error;
    // The library read the broker and the list too: refused, then on to the
    // fallback and back (one attempt a second), refused again, unless svctl
    // ended the run at the first refusal.
    auto refusedTwice = [&] { return f.broker.CountInLog("not authorised") >= refusals + 2; };
    EXPECT_TRUE(WaitUntil([&] { return refusedTwice() || !ctl.Running(); }, kLongMs)) << f.broker.Log();
    EXPECT_TRUE(ctl.Running()) << "svctl stopped at the refusal: it saw no Fallback\n" << ctl.Err();
    EXPECT_TRUE(refusedTwice()) << f.broker.Log();
    ctl.Kill();
  }
}

TEST_F(WinZip, SvctlListsAReadyService) {
  WinFixture f;
  ASSERT_TRUE(f.StartBroker());
  struct stat st;
  if (stat((zip + "/svctl.exe").c_str(), &st) != 0) GTEST_SKIP() << "no svctl.exe in the zip";
  TestProcess ctl;
  int code = RunZipSvctl(&f, zip, {"list", "--wait", "3", "--broker", "127.0.0.1:" + std::to_string(f.broker.port)},
                         &ctl);
  ASSERT_TRUE(ctl.error.empty()) << ctl.error;
  EXPECT_EQ(code, 0) << ctl.Out() << ctl.Err();
  EXPECT_NE(ctl.Out().find("ctlsvc"), std::string::npos) << ctl.Out() << ctl.Err();
}

// svctl.exe --cafile: the broker's own CA lists the service, another CA is
// a failed handshake and exit 3.  The agent is on the plain listener.
TEST_F(WinZip, SvctlTlsReachesOnlyABrokerItCanVerify) {
  WinFixture f;
  const SharedCertificates& certs = Certificates();
  ASSERT_EQ(certs.error, "");
  const TestCertificates& good = certs.good;
  int plain = 0;
  ASSERT_TRUE(StartTlsBroker(&f.broker, good, false, &plain)) << f.broker.error;
  ASSERT_TRUE(f.agent.Connect(plain) && f.observer.Connect(plain) &&
              f.observer.Subscribe("/korrit/admin/+/agentcallbackreq"));
  const std::string address = "127.0.0.1:" + std::to_string(f.broker.port);
  {
    TestProcess ctl;
    int code = RunZipSvctl(&f, zip, {"list", "--wait", "3", "--broker", address, "--cafile", WindowsPath(good.ca)},
                           &ctl);
    EXPECT_EQ(code, 0) << ctl.Out() << ctl.Err();
    EXPECT_NE(ctl.Out().find("ctlsvc"), std::string::npos) << ctl.Out() << ctl.Err();
  }
  {
    TestProcess ctl;
    int code = RunZipSvctl(&f, zip, {"list", "--wait", "600", "--broker", address, "--cafile", WindowsPath(certs.other_ca)},
                           &ctl);
    EXPECT_EQ(code, 3) << ctl.Out() << ctl.Err();
    EXPECT_NE(ctl.Err().find("svctl: broker " + address + " TLS handshake failed: certificate verify failed"),
              std::string::npos)
        << ctl.Err();
  }
}

}  // namespace
}  // namespace svtest
