// The host callback calling back into the library, a stop from inside it,
// and host threads calling the exports while messages flow.
#include <atomic>
#include <future>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_harness.h"

namespace svtest {
namespace {

// Checks what the host may do from inside its callback and from threads of its own while the
// library runs. Hooks set on the event recorder run within the callback, call exports there and
// leave the results in atomics for the test thread to read. Those atomics are declared ahead of
// the harness or guard that stops the library, so they outlive the last callback. The two helpers
// above the tests work on the broker's log: one cuts out the client ID of the library's latest
// connection, or returns an empty string, and the other waits for that client's disconnect line.
std::string LastLibraryClientId(const TestBroker& broker) {
  const std::string log = broker.Log();
  size_t at = log.rfind(" as 0000008899C5");
  if (at == std::string::npos) return std::string();
  at += 4;
  return log.substr(at, log.find(' ', at) - at);
}

// True once the broker has seen the library's connection end.
bool LibraryLeftBroker(const TestBroker& broker, const std::string& id) {
  return WaitUntil([&] { return broker.CountInLog("Client " + id + " disconnected") >= 1; }, kLongMs);
}

TEST(Callback, StopFromInsideTheCallbackEndsEverythingAtOnce) {
  // 99 is none of the expected results, so a value left at 99 shows that the call was not made.
  std::atomic<int> stop_rc{99}, start_rc{99}, status_after{99};
  std::atomic<bool> done{false};
  Harness h;  // after what its callback uses, so it stops first
  h.rec.hook = [&](const HostEvent& e) {
    if (e.event == SV_EVT_SERVICE_CONNECTED && e.name == "stopper") {
      stop_rc = SV_Uninitialize();
      start_rc = SV_Initialize(RecordHostEvent, &h.rec);  // this instance is still winding down
      status_after = SV_GetServiceStatus();
      // Set last, so that once the test thread sees it the three results are in place.
      done = true;
    }
    return 0;
  };
  ASSERT_TRUE(StartAll(&h));
  // Read before the stop, while the newest library connection in the log is the one about to end.
  const std::string id = LastLibraryClientId(h.broker);
  ASSERT_TRUE(MakeReady(&h, "dev-stop", "stopper", Capability("s")));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, kLongMs));
  EXPECT_EQ(stop_rc, 0);
  EXPECT_EQ(start_rc, -1);
  EXPECT_EQ(status_after, SV_STATUS_UNINITIALIZED);

  // Messages that would raise events if anything were left running.
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-stop", "deviceinfo"), "{}"));
  ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-stop", "eventnotify"), "{}"));
  ASSERT_TRUE(LibraryLeftBroker(h.broker, id));
  // The broker connection and the start of "stopper"; the two later messages from the device must
  // add nothing.
  EXPECT_EQ(h.rec.Events().size(), 2u);
  EXPECT_EQ(h.rec.Events().back().event, SV_EVT_SERVICE_CONNECTED);
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_UNINITIALIZED);
  // The stop inside the callback was complete, so another one has no instance to stop.
  EXPECT_EQ(SV_Uninitialize(), -1);

  // The host thread starts it again, with nothing left of the old instance.
  h.rec.hook = nullptr;
  ASSERT_TRUE(StartLibrary(&h));
  ASSERT_TRUE(HeartbeatAnswered(&h, "dev-stop"));
  EXPECT_EQ(SV_Uninitialize(), 0);
}

// Losing the broker ends three services in a row, one callback each. The stop in the first
// callback must break off that walk, or events would reach a host that has already stopped the
// library.
TEST(Callback, StopInsideTheDropOfEveryServiceEndsTheDrop) {
  std::atomic<int> stop_rc{99};
  Harness h;
  h.rec.hook = [&](const HostEvent& e) {
    // The test for 99 keeps the first result: a second stop would return -1 and overwrite the 0.
    if (e.event == SV_EVT_SERVICE_DISCONNECTED && stop_rc == 99) stop_rc = SV_Uninitialize();
    return 0;
  };
  ASSERT_TRUE(StartAll(&h));
  for (const char* n : {"d1", "d2", "d3"}) ASSERT_TRUE(MakeReady(&h, std::string("dev-") + n, n, Capability(n)));
  ASSERT_TRUE(h.broker.Kill9());
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_SERVICE_DISCONNECTED, 1, kLongMs));
  ASSERT_TRUE(WaitUntil([&] { return stop_rc != 99; }, kLongMs));
  EXPECT_EQ(stop_rc, 0);
  // The rest of the walk and the broker event would follow at once.
  EXPECT_FALSE(h.rec.WaitFor(
      [](const std::vector<HostEvent>& all) {
        // This condition describes the failure, so a passing run waits out the full 2000 ms.
        size_t ends = 0;
        for (const HostEvent& e : all) {
          if (e.event == SV_EVT_BROKER_DISCONNECTED) return true;
          ends += e.event == SV_EVT_SERVICE_DISCONNECTED;
        }
        return ends > 1;
      },
      2000));
  EXPECT_EQ(SV_GetServiceStatus(), SV_STATUS_UNINITIALIZED);
}

TEST(Callback, StopInsideTheConnectEventLeavesTheStatusAlone) {
  // No broker yet, so the connect event comes long after SV_Initialize returned.
  const int port = FreeLoopbackPort();
  ScopedWorkDir work(port);
  ASSERT_TRUE(work.ok);
  EventRecorder rec;
  std::atomic<int> stop_rc{99};
  rec.hook = [&](const HostEvent& e) {
    if (e.event == SV_EVT_BROKER_CONNECTED) stop_rc = SV_Uninitialize();
    return 0;
  };
  // Declared after the recorder and the atomic, so it is destroyed before them and the library is
  // stopped while both still exist.
  LibraryGuard guard;
  // The start succeeds without a broker; the connection is made later, in the background.
  ASSERT_EQ(SV_Initialize(RecordHostEvent, &rec), 0);
  TestBroker broker;
  ASSERT_TRUE(broker.Start(BrokerOptions(), port)) << broker.error;
  ASSERT_TRUE(WaitUntil([&] { return stop_rc != 99; }, kLongMs));
  EXPECT_EQ(stop_rc, 0);
  // The status write that follows a broker event's callback must not happen.
  EXPECT_FALSE(WaitUntil([] { return SV_GetServiceStatus() != SV_STATUS_UNINITIALIZED; }, 1500));
  // The connect event itself, and no disconnect event for the stop.
  EXPECT_EQ(rec.Events().size(), 1u);
}

// The hook calls exports for "cb" itself and has a second thread do the same while the callback is
// still running. A lock held by the library across the callback would show up here as a blocked
// thread.
TEST(Callback, CallbackMayCallExportsWhileHostThreadsAreNotBlocked) {
  std::atomic<int> stale{0}, blocked{0}, failed{0}, checked{0};
  Harness h;
  h.rec.hook = [&](const HostEvent& e) {
    // Skips events without this name, such as the broker connection, which keeps the total in
    // checked predictable.
    if (e.name != "cb") return 0;
    if (e.event == SV_EVT_CAPABILITY || e.event == SV_EVT_SERVICE_CONNECTED) {
      // The new capability is stored before it is announced.
      std::vector<char> buf(4096);
      // The stored text must equal the text the event carries; an older capability counts as
      // stale.
      if (SV_GetCapability("cb", buf.data(), 4096) != 0 || e.data != buf.data()) ++stale;
    }
    if (e.event == SV_EVT_AUTOREPORT) {
      if (SV_Action("cb", "{\"from\":\"callback\"}", 1) != 0) ++failed;
      char list[512];
      if (SV_Query_Service(list, sizeof(list)) != 0 || ListOf({"cb"}) != list) ++failed;
      // Another thread must get through while this callback runs.
      auto other = std::async(std::launch::async, [] {
        std::vector<char> buf(4096);
        char other_list[512];
        return SV_GetCapability("cb", buf.data(), 4096) == 0 &&
               SV_Query_Service(other_list, sizeof(other_list)) == 0 &&
               SV_Action("cb", "{\"from\":\"thread\"}", 1) == 0;
      });
      // The thread gets a limited time, so an export stuck behind the running callback is counted
      // as blocked.
      if (other.wait_for(std::chrono::milliseconds(kShortMs)) != std::future_status::ready) {
        ++blocked;
      } else if (!other.get()) {
        ++failed;
      }
    }
    ++checked;
    return 0;
  };
  ASSERT_TRUE(StartAll(&h));
  ASSERT_TRUE(MakeReady(&h, "dev-cb", "cb", Capability("0")));
  const int rounds = 5;
  for (int i = 1; i <= rounds; ++i) {
    ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-cb", "agentactionreq"), Capability(std::to_string(i))));
    ASSERT_TRUE(h.agent.Publish(AgentTopic("dev-cb", "deviceinfo"), "{\"i\":" + std::to_string(i) + "}"));
  }
  ASSERT_TRUE(h.rec.WaitForCount(SV_EVT_AUTOREPORT, rounds, kLongMs));
  ASSERT_TRUE(Sync(&h));
  EXPECT_EQ(blocked, 0) << "an export blocked while the callback ran";
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(failed, 0);
  // One connect event, five capabilities and five reports give 11.
  EXPECT_EQ(checked, 1 + 2 * rounds);
  // One capability request from MakeReady, then two actions per report, one from the callback and
  // one from the other thread: 1 + 2 * 5 = 11.
  EXPECT_EQ(h.observer.CountOn(CallbackTopic("dev-cb")), 1u + 2 * rounds);
}

TEST(Concurrency, HostThreadsUseTheExportsWhileMessagesFlow) {
  Harness h;
  HarnessOptions options;
  // Zero lifts mosquitto's limit on queued messages, so a client that falls behind in the burst
  // does not lose any.
  options.broker.extra_lines.push_back("max_queued_messages 0");
  ASSERT_TRUE(StartAll(&h, options));
  const std::string capA = Capability("A");
  // Much longer than capA, so a read that mixed the two while one replaces the other would match
  // neither.
  const std::string capB = "{\"quilCommData\":{\"infoSpec\":{\"B\":\"" + std::string(500, 'b') + "\"}}}";
  ASSERT_TRUE(MakeReady(&h, "dev-busy", "busy", capA));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, actions{0};
  const std::string action = "{\"quilCommData\":{\"commCmd\":2055}}";
  const std::string list = ListOf({"busy"});
  auto host = [&] {
    int mine = 0;
    std::vector<char> buf(4096);
    std::vector<char> names(256);
    while (!stop) {
      // A polling host, not a spin: under valgrind spinning threads starve
      // the network thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (SV_GetCapability("busy", buf.data(), 4096) != 0 || (capA != buf.data() && capB != buf.data())) ++bad;
      if (SV_Query_Service(names.data(), 256) != 0 || list != names.data()) ++bad;
      if (SV_GetServiceStatus() != SV_STATUS_CONNECTED) ++bad;
      // Four threads with 50 successful requests each give the 200 awaited below; after that a
      // thread goes on polling.
      if (mine < 50) {
        // The length passed is 1, yet the payload check below expects the whole text, so this
        // argument does not cut what is sent.
        if (SV_Action("busy", action.c_str(), 1) == 0) {
          ++mine;
          ++actions;
        } else {
          ++bad;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(host);
  const int rounds = 150;
  bool all = true;  // no early return while the threads run
  for (int i = 0; i < rounds; ++i) {
    // After a failed publish the remaining rounds send nothing. Even rounds send capB, so the
    // first one already differs from the capability stored by MakeReady.
    all = all && h.agent.Publish(AgentTopic("dev-busy", "deviceinfo"), "{\"n\":" + std::to_string(i) + "}") &&
          h.agent.Publish(AgentTopic("dev-busy", "agentactionreq"), i % 2 ? capA : capB);
  }
  all = all && h.rec.WaitForCount(SV_EVT_AUTOREPORT, rounds, kLongMs) &&
                   h.rec.WaitForCount(SV_EVT_CAPABILITY, rounds, kLongMs) &&
                   WaitUntil([&] { return actions == 200; }, kLongMs);
  stop = true;
  // Joined before the assertion, because a return with a joinable std::thread left in the vector
  // would terminate the process.
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(bad, 0);
  ASSERT_TRUE(Sync(&h));
  size_t seen = 0;
  // The topic also carries capability requests, so the payload decides what counts.
  for (const ReceivedMessage& m : h.observer.MessagesOn(CallbackTopic("dev-busy"))) seen += m.payload == action;
  EXPECT_EQ(seen, 200u) << "every request published once, unchanged";
  // Events of one service arrive in the order its agent sent them.
  int next = 0;
  for (const HostEvent& e : h.rec.Events()) {
    if (e.event == SV_EVT_AUTOREPORT) {
      EXPECT_EQ(e.data, "{\"n\":" + std::to_string(next++) + "}");
    }
  }
}

// Three threads call exports without pause for the stops, while the main thread starts and stops
// the library five times. The calls must give sound results before, during and after an instance.
TEST(Concurrency, ExportsRacingAStopNeverTouchFreedState) {
  Harness h;
  ASSERT_TRUE(StartBrokerAndClients(&h));
  // SV_Initialize must not overlap other exports; SV_Uninitialize may.
  std::shared_mutex start_gate;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, sent{0};
  auto host = [&] {
    std::vector<char> buf(4096);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // The shared side lets the polling threads run together and keeps them out only while
      // SV_Initialize holds the gate exclusively.
      std::shared_lock<std::shared_mutex> lock(start_gate);
      int rc[] = {SV_GetCapability("race", buf.data(), 4096), SV_Action("race", "{}", 2),
                  SV_AutoReportStart("race", "{}", 2)};
      // Both results are valid, since "race" may be ready, not yet announced or gone with its
      // instance.
      for (int r : rc) bad += r != 0 && r != -1;
      sent += rc[1] == 0;
      // The list must be readable in every state, including before the first start and after a
      // stop.
      if (SV_Query_Service(buf.data(), 4096) != 0) ++bad;
      int status = SV_GetServiceStatus();
      bad += status < SV_STATUS_UNINITIALIZED || status > SV_STATUS_DISCONNECTED;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(host);
  std::string failed;  // the step that did not complete
  // The recorder keeps its events across cycles, so the broker event is awaited by running total:
  // cycle 2 waits for the third.
  for (int cycle = 0; cycle < 5 && failed.empty(); ++cycle) {
    int rc;
    {
      std::unique_lock<std::shared_mutex> lock(start_gate);
      rc = SV_Initialize(RecordHostEvent, &h.rec);
    }
    // Taken per cycle, so that 20 further successful requests prove the threads are active on this
    // instance when the stop comes.
    const int before = sent;
    if (rc != 0) {
      failed = "start";
    } else if (!h.rec.WaitForCount(SV_EVT_BROKER_CONNECTED, static_cast<size_t>(cycle) + 1, kLongMs)) {
      failed = "connect";
    } else if (!WaitLibraryListening(&h)) {
      failed = "subscribe";
    } else if (!MakeReady(&h, "dev-race", "race", Capability("r"))) {
      failed = "ready";
    } else if (!WaitUntil([&] { return sent >= before + 20; }, kLongMs)) {
      failed = "requests";
    }
    if (!failed.empty()) failed += " in cycle " + std::to_string(cycle);
    // Called without the gate on purpose, so that it overlaps the exports in the other threads.
    EXPECT_EQ(SV_Uninitialize(), 0);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, "");
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace svtest
