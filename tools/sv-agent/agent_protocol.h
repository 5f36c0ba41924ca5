// The agent's side of the agent protocol: the messages sv-agent writes and
// what it does with each request.  No MQTT here, so it can be driven alone.
// Conventions (commCmd numbers and members): docs/sv-agent.md.
#ifndef TOOLS_SV_AGENT_AGENT_PROTOCOL_H
#define TOOLS_SV_AGENT_AGENT_PROTOCOL_H

#include <cstdint>
#include <string>
#include <vector>

#include "agent_readings.h"

namespace svagent {

// commCmd numbers.  Requests come on agentcallbackreq; replies go out on
// agentactionreq with the request's number plus one.
constexpr int kCmdReconnect = 125;        // in: library's reconnect response
constexpr int kCmdHeartbeat = 130;        // out on notify
constexpr int kCmdGetReadings = 523;      // in: action "read all"; reply 524
constexpr int kCmdSetSensor = 525;        // in: action "set sensor"; reply 526
constexpr int kCmdError = 600;            // out: reply to an unknown or unreadable request
constexpr int kCmdGetCapability = 2051;   // in: library's capability request; reply 2052
constexpr int kCmdReportStart = 2053;     // in: auto-report start; reply 2054
constexpr int kCmdReportData = 2055;      // out on deviceinfo
constexpr int kCmdReportStop = 2056;      // in: auto-report stop; reply 2057
constexpr int kCmdEvent = 2059;           // out on eventnotify

// Status codes in a reply's "response".
constexpr int kStatusOk = 200;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusReadOnly = 403;
constexpr int kStatusNotFound = 404;
constexpr int kStatusTooLarge = 413;

// Requests longer than this are not parsed (the library's own are < 128).
constexpr int kMaxRequestBytes = 16 * 1024;
// Auto-report interval bounds, seconds.
constexpr double kMinReportInterval = 0.1;
constexpr double kMaxReportInterval = 3600.0;
constexpr double kDefaultReportInterval = 1.0;
// The sample agent keeps its capability this short, so that hosts with a
// small capability buffer (SV_GetCapability) can read it whole.
constexpr size_t kMaxCapabilityBytes = 4095;

// Everything the agent knows.  Owned by the one thread that runs the agent.
struct AgentState {
  std::string dev;
  std::string name;
  int cpus = 1;
  SimSensor sensor{};
  bool report_active = false;
  int64_t report_interval_ms = 0;
  int64_t next_report_ms = 0;  // monotonic ms of the next deviceinfo
  uint64_t report_seq = 0;
  uint64_t heartbeat_seq = 0;
};

// A message to publish: the topic kind (the fifth level) and the payload.
struct Outgoing {
  std::string kind;
  std::string payload;
};

// What one request leads to.
struct RequestOutcome {
  std::vector<Outgoing> messages;  // in order of publication
  bool announce = false;           // publish the announcement again (after messages)
  std::string log;                 // one line for stdout, no newline
};

// "/korrit/admin/<dev>/<kind>".
std::string Topic(const std::string &dev, const std::string &kind);

// The announcement (and, with status 0, the last will):
// {"quilCommData":{"type":"Service","hostname":NAME,"status":STATUS}}.
std::string AnnouncementMessage(const AgentState &state, int status);

std::string HeartbeatMessage(AgentState *state);
std::string CapabilityMessage(const AgentState &state, const MachineReadings &machine);
std::string DeviceInfoMessage(AgentState *state, const MachineReadings &machine);
std::string EventMessage(const AgentState &state, Crossing crossing);

// Handles one request payload (untrusted: any bytes, any length).  now_ms is
// the monotonic clock, used to schedule auto-report.  Never fails.
RequestOutcome HandleRequest(AgentState *state, const void *payload, int length, int64_t now_ms);

}  // namespace svagent

#endif  // TOOLS_SV_AGENT_AGENT_PROTOCOL_H
