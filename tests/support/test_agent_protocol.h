// The agent side of the library's protocol for tests: the texts an agent
// sends, and the heartbeat barrier that tells when the library has handled
// everything sent before.  Links no library code.
#ifndef SV_TESTS_SUPPORT_TEST_AGENT_PROTOCOL_H
#define SV_TESTS_SUPPORT_TEST_AGENT_PROTOCOL_H

#include <string>

#include "support/test_host_events.h"
#include "support/test_mqtt_client.h"
#include "support/test_wait.h"

namespace svtest {

// {"quilCommData":{"type":<type>,"hostname":<name>,"status":<status>}} with
// type and name quoted, status as given (raw JSON).
std::string Announcement(const std::string& name, const std::string& status = "1",
                         const std::string& type = "Service");
// A capability reply: {"quilCommData":{"infoSpec":{"tag":"<tag>"}}}
std::string Capability(const std::string& tag);
// Where the library writes to the agent `dev`.
std::string CallbackTopic(const std::string& dev);

// A heartbeat from a fresh devID ("probe-<n>", n from *probes) sent by
// `via`, answered on its callback topic as `observer` sees it.  When it
// returns true the library has handled every message `via` sent before, and
// raised every event they cause.
bool HeartbeatBarrier(TestMqttClient* observer, TestMqttClient* via, int* probes,
                      int timeout_ms = kLongMs);
// Repeats short heartbeats until one is answered: the library is connected
// and subscribed (its SUBSCRIBEs precede that answer on its connection).
// Sends that fail while a client reconnects are retried.
bool WaitHeartbeatAnswered(TestMqttClient* observer, TestMqttClient* agent, int* probes,
                           int timeout_ms = kLongMs);
// Announces dev as `name` from `agent`, waits for the capability request,
// answers with `capability` and waits for event 2 under `name`.
bool AnnounceAndAnswer(TestMqttClient* observer, TestMqttClient* agent, EventRecorder* rec,
                       const std::string& dev, const std::string& name,
                       const std::string& capability);

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_AGENT_PROTOCOL_H
