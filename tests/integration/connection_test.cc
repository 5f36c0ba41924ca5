// The broker connection as the host sees it: status and broker events
// through loss and return, no broker, a refusing broker, and start/stop.
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_harness.h"

namespace svtest {
namespace {

// (event, status seen from inside its callback)
struct StatusLog {
  // Guards seen, which the hook appends to while a test may be reading it.
  std::mutex mu;
  std::vector<std::pair<int, int>> seen;
  // Must be called before the library starts, or the first connect event goes unrecorded. The hook
  // keeps this pointer, so the log has to stay where it is for as long as rec can call it.
  void Hook(EventRecorder* rec) {
    rec->hook = [this](const HostEvent& e) {
      std::lock_guard<std::mutex> lock(mu);
      seen.emplace_back(e.event, SV_GetServiceStatus());
      return 0;
    };
  }
  // nth counts from 0 among entries of the same event, since nth-- runs only once the event
  // matches. With connected, disconnected, connected in seen, asking for connected with nth 1
  // skips the first entry and gives the status of the third. Too few entries give -1.
  int StatusDuring(int event, size_t nth) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& s : seen) {
      if (s.first == event && nth-- == 0) return s.second;
    }
    return -1;
  }
};

// Ids come in log order with repeats kept, so back() is the latest connection and a reused id
// shows up as a duplicate.
std::vector<std::string> LibraryClientIds(const TestBroker& broker) {
  static const std::regex id(" as (0000008899C5[0-9a-f]{2,4}FE805D[0-9a-f]{2,4}) ");
  std::vector<std::string> ids;
  // The regex iterators point into this string, so it needs a name and must live as long as the
  // loop.
  std::string log = broker.Log();
  for (std::sregex_iterator it(log.begin(), log.end(), id), end; it != end; ++it) ids.push_back((*it)[1]);
  return ids;
}

TEST(Connection, BrokerLossEndsEveryServiceAndItsReturnReconnects) {
  StatusLog status;  // outlives the library, which calls into it
  Harness h;
  status.Hook(&h.rec);
  ASSERT_TRUE(StartAll(&h));
  // The status changes only after the callback has returned, so inside the event the host still
  // sees the old one.
  EXPECT_EQ(status.StatusDuring(SV_EVT_BROKER_CONNECTED, 0), SV_STATUS_CONNECTING);
  const std::set<std::string> names = {"s1", "s2", "s3"};
  for (const std::string& n : names) ASSERT_TRUE(MakeReady(&h, "dev-" + n, n, Capability(n)));
  // Drops the events of the start, so that the indexes into ev below begin at the kill. The status
  // log is not cleared: there the reconnect is the second connected entry, nth 1.
  h.rec.Clear();

  ASSERT_TRUE(h.broker.Kill9());
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_BROKER_DISCONNECTED, 1, kLongMs));
  // The event arrives while the status still reads connected, so having seen it is not enough and
  // the status is polled.
  ASSERT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_DISCONNECTED; }, kShortMs));
  std::vector<HostEvent> ev = h.rec.Events();
  ASSERT_EQ(ev.size(), 4u);
  // A set, because the order in which the three services end is not part of the check; only the
  // broker's event must come last.
  std::set<std::string> ended;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[i].event, SV_EVT_SERVICE_DISCONNECTED);
    EXPECT_EQ(ev[i].data_length, 0);
    EXPECT_EQ(status.StatusDuring(SV_EVT_SERVICE_DISCONNECTED, i), SV_STATUS_CONNECTED);
    ended.insert(ev[i].name);
  }
  EXPECT_EQ(ended, names);
  EXPECT_EQ(ev[3].event, SV_EVT_BROKER_DISCONNECTED);
  EXPECT_EQ(ev[3].name, "ServiceSystem");
  EXPECT_EQ(ev[3].data, "");
  EXPECT_TRUE(ev[3].data_terminated);
  EXPECT_EQ(status.StatusDuring(SV_EVT_BROKER_DISCONNECTED, 0), SV_STATUS_CONNECTED);
  EXPECT_EQ(ServiceList(), ListOf({}));
  EXPECT_EQ(SV_Action("s1", "{}", 2), -1);

  ASSERT_TRUE(h.broker.Restart()) << h.broker.error;
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_BROKER_CONNECTED, 1, kLongMs));
  ASSERT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_CONNECTED; }, kShortMs));
  EXPECT_EQ(status.StatusDuring(SV_EVT_BROKER_CONNECTED, 1), SV_STATUS_DISCONNECTED);
  EXPECT_EQ(h.rec.Events().back().name, "ServiceSystem");

  // Subscribed again: the services come back when their agents announce.
  ASSERT_TRUE(h.observer.WaitReady(kLongMs));
  ASSERT_TRUE(h.agent.WaitReady(kLongMs));
  // A connected status does not show that the library's subscriptions are in place, and a message
  // published before them would be lost.
  ASSERT_TRUE(WaitLibraryListening(&h));
  ASSERT_TRUE(HeartbeatAnswered(&h, "dev-s1"));
  ASSERT_TRUE(MakeReady(&h, "dev-s1", "s1", Capability("again")));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-s1", "eventnotify"), "{\"back\":1}"));
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_EVENT_NOTIFY, 1, kLongMs, "s1"));
  // Only s1 has announced again, so s2 and s3 stay off the list although they were ready before
  // the loss.
  EXPECT_EQ(ServiceList(), ListOf({"s1"}));
}

TEST(Connection, NoBrokerAtStartThenOneComesUpOnThatPort) {
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  ScopedWorkDir work(port);
  ASSERT_TRUE(work.ok);
  EventRecorder rec;
  // Declared after rec and so destroyed before it: the recorder is still there while the guard
  // goes.
  LibraryGuard guard;
  // A start succeeds without a broker; connecting goes on in the background.
  ASSERT_EQ(SV_Initialize(RecordHostEvent, &rec), 0);
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_CONNECTING);
  // Nothing to connect to: over a window of retries the status stays.
  EXPECT_FALSE(WaitUntil([] { return SV_GetServiceStatus() != SV_STATUS_CONNECTING; }, 2500));
  EXPECT_TRUE(rec.Events().empty());

  TestBroker broker;
  ASSERT_TRUE(broker.Start(BrokerOptions(), port)) << broker.error;
  ASSERT_TRUE(rec.WaitForCount(SV_EVT_BROKER_CONNECTED, 1, kLongMs));
  ASSERT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_CONNECTED; }, kShortMs));
  // The failed attempts before the broker came up must not have been reported, so the connect is
  // the only event.
  EXPECT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(SV_Uninitialize(), 0);
}

TEST(Connection, RefusingBrokerGetsPacedRetriesAndNoEvents) {
  Harness h;
  HarnessOptions refuse;
  refuse.broker.allow_anonymous = false;
  ASSERT_TRUE(StartBrokerAndClients(&h, refuse));
  ASSERT_EQ(SV_Initialize(RecordHostEvent, &h.rec), 0);
  // The broker logs this for every socket it accepts, before it refuses the client, so refused
  // attempts count too.
  const std::string attempt = "New connection from";
  ASSERT_TRUE(WaitUntil([&] { return h.broker.CountInLog(attempt) >= 2; }, kLongMs)) << h.broker.Log();
  // Paced at about one attempt a second: a busy loop would make hundreds.
  const int before = h.broker.CountInLog(attempt);
  // Expected to time out: 12 more attempts would end the wait early and fail. At about one a
  // second some 3 are due in the 3000 ms, and the limit of 8 below leaves slack for a slow
  // machine.
  EXPECT_FALSE(WaitUntil([&] { return h.broker.CountInLog(attempt) >= before + 12; }, 3000));
  EXPECT_LE(h.broker.CountInLog(attempt), before + 8);
  EXPECT_TRUE(h.rec.Events().empty());
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_CONNECTING);

  // The same broker, now letting it in: the library never gave up.
  h.broker.options.allow_anonymous = true;
  ASSERT_TRUE(h.broker.Restart()) << h.broker.error;
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_BROKER_CONNECTED, 1, kLongMs));
  ASSERT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_CONNECTED; }, kShortMs));
  EXPECT_EQ(h.rec.Events().size(), 1u);
}

TEST(Connection, NullCallbackIsAcceptedAndTheLibraryStillWorks) {
  Harness h;
  ASSERT_TRUE(StartBrokerAndClients(&h));
  // Only the port: the address defaults to 127.0.0.1.
  ASSERT_TRUE(h.work->WriteIni("[MQTT_Broker]\r\nPort = " + std::to_string(h.broker.port) + "\r\n"));
  // With no callback there are no events to wait for, so the rest goes by the status and by what
  // the observer receives.
  ASSERT_EQ(SV_Initialize(nullptr, nullptr), 0);
  ASSERT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_CONNECTED; }, kLongMs));
  ASSERT_TRUE(WaitLibraryListening(&h));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-quiet", "agentinfoack"), Announcement("quiet")));
  ASSERT_TRUE(h.observer.WaitForCount(CallbackTopic("dev-quiet"), 1, kLongMs));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-quiet", "agentactionreq"), Capability("q")));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-quiet", "deviceinfo"), "{}"));
  ASSERT_TRUE(Sync(&h));
  std::vector<char> buf(256);
  EXPECT_EQ(SV_GetCapability("quiet", buf.data(), 256), 0);
  ASSERT_TRUE(h.broker.Kill9());
  ASSERT_TRUE(WaitUntil([] { return SV_GetServiceStatus() == SV_STATUS_DISCONNECTED; }, kLongMs));
  EXPECT_EQ(ServiceList(), ListOf({}));
  EXPECT_EQ(SV_Uninitialize(), 0);
}

// Counts its calls in the int behind user. A plain int will do, as it is read only after the last
// stop and should still be 0.
int SV_CALL OtherCallback(int, const char*, const char*, int, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

TEST(Connection, StartStopCyclesStartAfreshWithOneClientEach) {
  Harness h;
  ASSERT_TRUE(StartBrokerAndClients(&h));
  int other_calls = 0;
  const int cycles = 4;
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    h.rec.Clear();
    ASSERT_TRUE(StartLibrary(&h));
    // A second start changes nothing: no second connection, same callback.
    EXPECT_EQ(SV_Initialize(OtherCallback, &other_calls), 1);

    // The service of the previous cycle is unknown until it announces.
    size_t answers = h.observer.CountOn(CallbackTopic("dev-cyc"));
    // The observer keeps the answers of earlier cycles, so they are counted before publishing and
    // the wait is for one more. Otherwise an old answer would end it at once.
    ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-cyc", "notify"), "{}"));
    ASSERT_TRUE(h.observer.WaitForCount(CallbackTopic("dev-cyc"), answers + 1, kLongMs));
    EXPECT_EQ(h.observer.MessagesOn(CallbackTopic("dev-cyc")).back().payload, kReconnectResponse);
    ASSERT_TRUE(MakeReady(&h, "dev-cyc", "cyc", Capability(std::to_string(i))));
    EXPECT_EQ(ServiceList(), ListOf({"cyc"}));

    std::vector<std::string> so_far = LibraryClientIds(h.broker);
    ASSERT_FALSE(so_far.empty()) << h.broker.Log();
    // The newest id in the log belongs to this cycle, as the library connected last in
    // StartLibrary.
    const std::string id = so_far.back();
    EXPECT_EQ(SV_Uninitialize(), 0);
    EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_UNINITIALIZED);
    EXPECT_EQ(SV_Uninitialize(), -1);
    // A requested stop ends nothing in the host's eyes.
    EXPECT_EQ(h.rec.Count(SV_EVT_SERVICE_DISCONNECTED), 0u);
    EXPECT_EQ(h.rec.Count(SV_EVT_BROKER_DISCONNECTED), 0u);
    EXPECT_EQ(ServiceList(), ListOf({}));
    EXPECT_EQ(SV_Action("cyc", "{}", 2), -1);
    // The broker writes its log in its own time, so the line may come after SV_Uninitialize has
    // returned.
    EXPECT_TRUE(WaitUntil([&] { return h.broker.CountInLog("Client " + id + " disconnected") >= 1; }, kShortMs));
  }
  EXPECT_EQ(other_calls, 0);
  // One connection per cycle, each under a fresh id of the fixed format.
  std::vector<std::string> ids = LibraryClientIds(h.broker);
  // A connection opened by the refused second SV_Initialize would make this more than one per
  // cycle.
  EXPECT_EQ(ids.size(), static_cast<size_t>(cycles)) << h.broker.Log();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// How each session of ours ended in the broker's log: with our DISCONNECT
// ("disconnected.") or without it ("closed its connection.", or a socket
// error).
struct SessionEnds {
  int clean = 0;
  int unclean = 0;
};
SessionEnds LibrarySessionEnds(const TestBroker& broker) {
  static const std::regex end("Client 0000008899C5[0-9a-f]+FE805D[0-9a-f]+ (disconnected|closed)|"
                              "Socket error on client 0000008899C5");
  SessionEnds ends;
  std::string log = broker.Log();
  for (std::sregex_iterator it(log.begin(), log.end(), end), last; it != last; ++it) {
    // Group 1 takes part only in the first alternative. For a socket error it is unmatched and
    // compares as empty, so that line counts as unclean, like "closed".
    if ((*it)[1] == "disconnected") {
      ends.clean++;
    } else {
      ends.unclean++;
    }
  }
  return ends;
}

// Short runs, as a command-line host makes them, while messages keep the
// network loop busy: every one ends with our DISCONNECT out on the wire.
TEST(Connection, EveryStopEndsTheSessionWithADisconnect) {
  Harness h;
  ASSERT_TRUE(StartBrokerAndClients(&h));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (long i = 0; flooding.load(); ++i) {
      h.agent.Publish(AgentTopic("dev-unknown", "deviceinfo"), "{\"n\":" + std::to_string(i) + "}");
      // A 1 ms rest after every 16 messages keeps the flood steady without letting it take a whole
      // core.
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int runs = 40;
  for (int run = 0; run < runs; ++run) {
    ASSERT_EQ(SV_Initialize(RecordHostEvent, &h.rec), 0);
    // The recorder is not cleared between runs, so the count is a running total: run 0 waits for 1
    // connect, run 39 for 40.
    ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_BROKER_CONNECTED, static_cast<size_t>(run) + 1, kLongMs));
    // Stops straight after the connect event, with messages still coming in, which is when a
    // DISCONNECT could most easily be left unsent.
    ASSERT_EQ(SV_Uninitialize(), 0);
  }
  flooding = false;
  flood.join();
  // Both kinds of ending count towards the 40, so an unclean one does not hold up the wait but
  // fails the check below, which prints the log.
  ASSERT_TRUE(WaitUntil(
      [&] {
        SessionEnds ends = LibrarySessionEnds(h.broker);
        return ends.clean + ends.unclean >= runs;
      },
      kLongMs));
  SessionEnds ends = LibrarySessionEnds(h.broker);
  EXPECT_EQ(ends.unclean, 0) << "sessions that ended without our DISCONNECT:\n" << h.broker.Log();
  EXPECT_EQ(ends.clean, runs);
}

}  // namespace
}  // namespace svtest
