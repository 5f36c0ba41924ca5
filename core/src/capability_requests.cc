// Capability requests and their spread.  The waiting requests sit in a
// min-heap by due time, so a tick looks at its top only, whatever the
// number of services; each service's record says which waiting entry is
// its own (a ticket) and when this host last asked it, so an entry whose
// service was replaced or has gone is passed over when it comes due.
#include "core/src/capability_requests.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <queue>
#include <vector>

#include "core/src/agent_protocol.h"
#include "core/src/diagnostics.h"
#include "core/src/service_registry.h"
#include "platform/platform.h"

namespace {

#define WHERE MQTTHAL_SOURCE, "MqttHal_Message_Process"
#define MIN_REPEAT_PACE_MS 2000
// Entries past this many go out at once, as without a spread: the heap
// grows with announcements, which any publisher may send.
#define MAX_WAITING_REQUESTS 131072

struct WaitingRequest {
  int64_t dueMs;
  uint64_t ticket;
  char devID[DEVID_SIZE];
  bool operator>(const WaitingRequest &other) const {
    return dueMs != other.dueMs ? dueMs > other.dueMs : ticket > other.ticket;
  }
};

// Written at a start before the network thread runs; then network thread
// only, as is everything here.
struct RequestState {
  int64_t spreadMs = 0;  // 0: off
  uint64_t lastTicket = 0;
  std::priority_queue<WaitingRequest, std::vector<WaitingRequest>, std::greater<WaitingRequest>>
      waiting;
};
RequestState requests;

// 0..spreadMs from the platform's random source.
int64_t RandomWaitMs() {
  uint64_t draw = (static_cast<uint64_t>(PlatformRandom15()) << 15) |
                  static_cast<uint64_t>(PlatformRandom15());
  return static_cast<int64_t>(draw % static_cast<uint64_t>(requests.spreadMs + 1));
}

int64_t RepeatPaceMs() { return std::max<int64_t>(MIN_REPEAT_PACE_MS, 2 * requests.spreadMs); }

}  // namespace

void CapabilityRequestsConfigure(const char *szIniConfigPath) {
  CapabilityRequestsReset();
  requests.spreadMs = 0;
  if (szIniConfigPath == nullptr) return;
  int value = PlatformIniReadInt(szIniConfigPath, "MQTT_Broker", "CapabilityRequestSpread", 0);
  if (value > 0) requests.spreadMs = value;
}

void SendCapabilityRequest(mosquitto *client, const char *devID) {
  char request[REQUEST_SIZE] = {0};
  GetRequestCmd(COMMCMD_CAPABILITY_REQUEST, request, sizeof request);
  DiagnosticPrint("Send Get Capability Request\n");
  if (SendRequestToKestrow(client, devID, request) != 0) {
    DiagnosticPrint("[%s][%s]Connect Topic: SendRequestToKestrow FAIL.\n", WHERE);
  }
}

void RequestCapabilityAfterAnnouncement(mosquitto *client, const char *devID) {
  if (requests.spreadMs == 0 || requests.waiting.size() >= MAX_WAITING_REQUESTS) {
    SendCapabilityRequest(client, devID);
    return;
  }
  uint64_t ticket = requests.lastTicket + 1;
  int marked = MarkCapabilityRequestWaiting(devID, ticket);
  if (marked == 0) return;  // one is waiting already
  if (marked < 0) {
    // Not registered (its registration failed): asked at once, as always.
    SendCapabilityRequest(client, devID);
    return;
  }
  requests.lastTicket = ticket;
  WaitingRequest entry;
  entry.dueMs = RegistryNowMs() + RandomWaitMs();
  entry.ticket = ticket;
  std::snprintf(entry.devID, sizeof entry.devID, "%s", devID);
  requests.waiting.push(entry);
}

void RequestCapabilityRepeat(mosquitto *client, const char *devID) {
  if (requests.spreadMs != 0 && !PaceCapabilityRequest(devID, RegistryNowMs(), RepeatPaceMs()))
    return;
  SendCapabilityRequest(client, devID);
}

int RunDueCapabilityRequests(mosquitto *client) {
  if (requests.waiting.empty()) return -1;
  int64_t now = RegistryNowMs();
  while (!requests.waiting.empty()) {
    const WaitingRequest &top = requests.waiting.top();
    if (top.dueMs > now) {
      int64_t left = top.dueMs - now;
      return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    WaitingRequest entry = top;
    requests.waiting.pop();
    if (TakeCapabilityRequest(entry.devID, entry.ticket, now))
      SendCapabilityRequest(client, entry.devID);
  }
  return -1;
}

void CapabilityRequestsReset() {
  requests.waiting = decltype(requests.waiting)();
}
