// The library fixture of the integration and hardening tests: a broker of
// its own, a working directory with the INI, an observer of what the library
// publishes, an agent client and the library started with a recording
// callback.  Links no library code: each test binary brings the SV_
// functions it tests (the shared library or the static core).
#ifndef SV_TESTS_SUPPORT_TEST_HARNESS_H
#define SV_TESTS_SUPPORT_TEST_HARNESS_H

#include <memory>
#include <string>
#include <vector>

#include "serviceapi.h"
#include "support/test_agent_protocol.h"
#include "support/test_broker.h"
#include "support/test_host_events.h"
#include "support/test_mqtt_client.h"
#include "support/test_wait.h"
#include "support/test_workdir.h"

namespace svtest {

// The two texts the library writes itself, byte for byte.
extern const std::string kCapabilityRequest;   // 89 bytes
extern const std::string kReconnectResponse;   // 103 bytes

// What the observer can subscribe to: everything under the library's root,
// or only what the library writes to agents.
extern const char kObserveAll[];              // "/korrit/admin/#"
extern const char kObserveCallbacks[];        // "/korrit/admin/+/agentcallbackreq"

// A broker that sends small packets at once (no Nagle delay on its side),
// so round trips through it take no 40 ms waits for delayed ACKs.
BrokerOptions QuickBroker();
// The same for tests that count messages: no per-client queue limit, so a
// burst of QoS 0 messages is delivered rather than dropped.
BrokerOptions CountingBroker();

struct HarnessOptions {
  BrokerOptions broker;
  std::string observe = kObserveAll;  // the observer's subscription
};

// Stops the library when the scope ends, before the recorder it calls goes.
struct LibraryGuard {
  LibraryGuard() = default;
  ~LibraryGuard() { SV_Uninitialize(); }
  LibraryGuard(const LibraryGuard&) = delete;
  LibraryGuard& operator=(const LibraryGuard&) = delete;
};

struct Harness {
  Harness() = default;
  // Stops the library first: no callback may outlive the recorder.
  ~Harness() { SV_Uninitialize(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  TestBroker broker;
  std::unique_ptr<ScopedWorkDir> work;
  TestMqttClient observer;  // subscribed to HarnessOptions::observe
  TestMqttClient agent;
  EventRecorder rec;
  int probes = 0;
};

// Broker, cwd with the INI, observer and agent connected.  A broker that
// refuses anonymous clients gets no clients.
bool StartBrokerAndClients(Harness* h, const HarnessOptions& options = HarnessOptions());
// A second broker, the one a list falls back on: QuickBroker(), its own
// observer of the callbacks and its agent.
struct FallbackBroker {
  bool Start();  // false: broker.error, or a client did not connect
  // Its agent's heartbeat answered: the host is there and listening.
  bool Listening() { return WaitHeartbeatAnswered(&observer, &agent, &probes); }

  TestBroker broker;
  TestMqttClient observer, agent;
  int probes = 0;
};

// SV_Initialize with the recorder; true once event 1 came and the library
// answers a heartbeat (so its subscriptions are in place).
bool StartLibrary(Harness* h);
// Both of the above.
bool StartAll(Harness* h, const HarnessOptions& options = HarnessOptions());

// HeartbeatBarrier and WaitHeartbeatAnswered with the harness's clients;
// `via` defaults to the harness's agent.
bool Sync(Harness* h, TestMqttClient* via = nullptr, int timeout_ms = kLongMs);
bool WaitLibraryListening(Harness* h, int timeout_ms = kLongMs);
// Once the harness's broker is back: its observer and agent connected
// again, and the library listening there.
bool WaitBackOn(Harness* h, int timeout_ms = kLongMs);
// Announces dev as `name` (sent by `via`, default the harness's agent),
// waits for the capability request, answers it and waits for event 2 for
// `name`.
bool MakeReady(Harness* h, const std::string& dev, const std::string& name,
               const std::string& capability, TestMqttClient* via = nullptr);
// A heartbeat for `dev` from the harness's agent, answered with the
// reconnect response.
bool HeartbeatAnswered(Harness* h, const std::string& dev);

// The service list as the host reads it with a buffer of `size` bytes.
std::string ServiceList(int size = 1 << 20);
// The envelope around these entries, in this order.
std::string ListOf(const std::vector<std::string>& names);
// Whether `name` is an entry of the service list.
bool Listed(const std::string& name);
// The names of a list text, parsed as JSON; false when the text is not
// valid JSON (raw control characters included) or not the envelope
// {"Service":{"e":[...]} } holding {"n":"<name>"} objects (the empty list's
// single blank parses as an empty array).
bool ParseList(const std::string& text, std::vector<std::string>* names);

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_HARNESS_H
