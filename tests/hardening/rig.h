// What the hardening tests share: a broker of their own, the library's
// working directory, an observer of what the library publishes, an agent
// client, and a few readers of the library's state.  Links no library code:
// each test binary brings the SV_ functions it tests (the shared library or
// the static core).
#ifndef SV_TESTS_HARDENING_RIG_H
#define SV_TESTS_HARDENING_RIG_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serviceapi.h"
#include "support/test_agent_protocol.h"
#include "support/test_broker.h"
#include "support/test_host_events.h"
#include "support/test_mqtt_client.h"
#include "support/test_wait.h"
#include "support/test_workdir.h"

namespace svtest {

// A broker that sends small packets at once (no Nagle delay on its side),
// so round trips through it take no 40 ms waits for delayed ACKs.
BrokerOptions QuickBroker();
// The same for tests that count messages: no per-client queue limit, so a
// burst of QoS 0 messages is delivered rather than dropped.
BrokerOptions CountingBroker();

struct Rig {
  Rig() = default;
  // Stops the library first: no callback may outlive the recorder.
  ~Rig() { SV_Uninitialize(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  TestBroker broker;
  std::unique_ptr<ScopedWorkDir> work;
  TestMqttClient observer;  // subscribed to every agentcallbackreq topic
  TestMqttClient agent;
  EventRecorder rec;
  int probes = 0;
};

// Broker, working dir with the INI, observer and agent connected.
bool StartRig(Rig* rig, const BrokerOptions& options = CountingBroker());
// SV_Initialize with the recorder; true once event 1 came and the library
// answers a heartbeat (so its subscriptions are in place).
bool StartLibrary(Rig* rig);

// HeartbeatBarrier and WaitHeartbeatAnswered with the rig's clients; `via`
// defaults to the rig's agent.
bool Sync(Rig* rig, TestMqttClient* via = nullptr, int timeout_ms = kLongMs);
bool WaitListening(Rig* rig, int timeout_ms = kLongMs);

// Announces dev as `name` (sent by `via`, default the rig's agent), waits
// for the capability request, answers it and waits for event 2 for `name`.
bool MakeReady(Rig* rig, const std::string& dev, const std::string& name,
               const std::string& capability, TestMqttClient* via = nullptr);

// The index of the first event with this code at or after `from`, or -1.
long FindEvent(const std::vector<HostEvent>& events, size_t from, int code);
// Waits for an event with this code at or after index `from`.
bool EventAfter(EventRecorder* rec, size_t from, int code, int timeout_ms);

// The service list, read with a buffer of `size` bytes.
std::string QueryList(int size = 1 << 20);
// The names of a list text, parsed as JSON; false when the text is not
// valid JSON (raw control characters included) or not the envelope
// {"Service":{"e":[...]} } holding {"n":"<name>"} objects (the empty list's
// single blank parses as an empty array).
bool ParseList(const std::string& text, std::vector<std::string>* names);

// Threads of this process (entries of /proc/self/task).
int ThreadCount();
// Waits until the process has `n` threads or fewer.
bool WaitThreadsAtMost(int n, int timeout_ms);

// Host threads each running body(seed) until Join; what they find wrong is
// kept (the first 20).  Declare it after what the bodies use, so that it
// joins first.
struct HostThreads {
  HostThreads() = default;
  ~HostThreads() { Join(); }
  HostThreads(const HostThreads&) = delete;
  HostThreads& operator=(const HostThreads&) = delete;

  void Start(int threads, const std::function<void(int)>& body);
  void Join();
  void Fault(const std::string& what);
  std::vector<std::string> Faults();

  std::atomic<bool> stop{false};
  std::mutex mu;  // guards faults
  std::vector<std::string> faults;
  std::vector<std::thread> pool;
};

// Whether SV_TEST_SLOW=1 asks for the long tests.
bool SlowTestsWanted();

}  // namespace svtest

#endif  // SV_TESTS_HARDENING_RIG_H
