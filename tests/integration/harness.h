// What every integration test needs: its own broker, its own cwd with the
// INI, an observer of everything under /korrit/admin/, one agent client and
// the library started with a recording callback.
#ifndef SV_TESTS_INTEGRATION_HARNESS_H
#define SV_TESTS_INTEGRATION_HARNESS_H

#include <memory>
#include <string>

#include "serviceapi.h"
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

// A barrier through the library: a heartbeat from a fresh devID, answered
// with the reconnect response. Once the observer sees the answer, the library
// has handled (and published for, and raised events for) every message that
// client (`via`, default the harness agent) sent before.
bool Sync(Harness* h, TestMqttClient* via = nullptr, int timeout_ms = kLongMs);
// Repeats short Syncs until one is answered: the library is connected and
// subscribed to all its topics (its SUBSCRIBEs precede that answer on its
// connection).
bool WaitLibraryListening(Harness* h, int timeout_ms = kLongMs);

// {"quilCommData":{"type":<type>,"hostname":<name>,"status":<status>}} with
// type and name quoted, status as given (raw JSON).
std::string Announcement(const std::string& name, const std::string& status = "1",
                         const std::string& type = "Service");
// A capability reply: {"quilCommData":{"infoSpec":{"tag":"<tag>"}}}
std::string Capability(const std::string& tag);
std::string CallbackTopic(const std::string& dev);

// Announces dev as `name`, waits for the capability request, answers with
// `capability` and waits for event 2 under `name`.
bool MakeReady(Harness* h, const std::string& dev, const std::string& name,
               const std::string& capability);

// The service list as the host sees it, with a buffer large enough.
std::string ServiceList();
// The envelope around these entries, in this order.
std::string ListOf(const std::vector<std::string>& names);
// Whether `name` is an entry of the service list.
bool Listed(const std::string& name);

}  // namespace svtest

#endif  // SV_TESTS_INTEGRATION_HARNESS_H
