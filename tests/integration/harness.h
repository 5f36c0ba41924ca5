// What every integration test needs: its own broker, its own cwd with the
// INI, an observer of everything under /korrit/admin/, one agent client and
// the library started with a recording callback.
#ifndef SV_TESTS_INTEGRATION_HARNESS_H
#define SV_TESTS_INTEGRATION_HARNESS_H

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
  TestMqttClient observer;
  TestMqttClient agent;
  EventRecorder rec;
  int probes = 0;
};

// Broker, cwd with INI, observer subscribed to "/korrit/admin/#", agent.
bool StartBrokerAndClients(Harness* h, const BrokerOptions& options = BrokerOptions());
// SV_Initialize with the recorder, event 1, and the library's subscriptions
// in place (WaitLibraryListening).
bool StartLibrary(Harness* h);
// Both of the above.
bool StartAll(Harness* h, const BrokerOptions& options = BrokerOptions());

// HeartbeatBarrier and WaitHeartbeatAnswered with the harness's clients;
// `via` defaults to the harness agent.
bool Sync(Harness* h, TestMqttClient* via = nullptr, int timeout_ms = kLongMs);
bool WaitLibraryListening(Harness* h, int timeout_ms = kLongMs);
// AnnounceAndAnswer from the harness agent.
bool MakeReady(Harness* h, const std::string& dev, const std::string& name,
               const std::string& capability);
// A heartbeat for `dev` from the harness agent, answered with the reconnect
// response.
bool HeartbeatAnswered(Harness* h, const std::string& dev);

// The service list as the host sees it, with a buffer large enough.
std::string ServiceList();
// The envelope around these entries, in this order.
std::string ListOf(const std::vector<std::string>& names);
// Whether `name` is an entry of the service list.
bool Listed(const std::string& name);

}  // namespace svtest

#endif  // SV_TESTS_INTEGRATION_HARNESS_H
