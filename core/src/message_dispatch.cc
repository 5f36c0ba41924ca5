// Message dispatch: what each kind of agent message does to the registry and
// which event it raises.  Runs on the network thread only, one message at a
// time; each message takes RegistryMutex once, and it is never held while an
// event is raised.
#include "core/src/message_dispatch.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/src/agent_protocol.h"
#include "core/src/capability_requests.h"
#include "core/src/diagnostics.h"
#include "core/src/json_scan.h"
#include "core/src/mqtt_connection.h"
#include "core/src/service_registry.h"
#include "platform/platform.h"

namespace {

#define TOPIC_TYPE_SIZE 32
#define WHERE MQTTHAL_SOURCE, "MqttHal_Message_Process"

// Settings, written at a start before the network thread runs.
struct DispatchSettings {
  std::atomic<int> maxMessageSize{DEFAULT_MAX_MESSAGE_SIZE};  // 0: no bound
  std::atomic<long long> heartbeatTimeoutMs{0};                     // 0: off
};
DispatchSettings settings;

// The refusals of the registry's bounds, each kind said at most once a
// minute: outsiders choose how often they come.  Network thread only;
// reset at each start.
struct RefusalLines {
  LimitedLine services;
  LimitedLine capabilities;
};
RefusalLines refusals;

void SayServicesRefused(unsigned long count) {
  DiagnosticPrint("[%s][%s] New service refused: MaxServices %d reached (%lu refused since the "
                  "last line)\n",
                  WHERE, RegistryGetBounds().maxServices, count);
}

void SayCapabilitiesRefused(unsigned long count) {
  DiagnosticPrint("[%s][%s] Capability refused: MaxCapabilityBytes %d would be passed (%lu "
                  "refused since the last line)\n",
                  WHERE, RegistryGetBounds().maxCapabilityBytes, count);
}

// The kinds of agent message, by the last level of their topic.
enum MessageKind {
  KIND_OTHER,
  KIND_HEARTBEAT,     // notify
  KIND_DEVICE_INFO,   // deviceinfo
  KIND_ANNOUNCEMENT,  // agentinfoack
  KIND_AGENT_REPLY,   // agentactionreq: capability, OS information or action result
  KIND_EVENT,         // eventnotify
  KIND_WILL,          // willmessage
};

// A level that begins with a kind's keyword is that kind.  Decided once per
// message.
MessageKind KindOf(const char *topicType) {
  static const struct {
    const char *keyword;
    MessageKind kind;
  } kKinds[] = {
      {"notify", KIND_HEARTBEAT},         {"deviceinfo", KIND_DEVICE_INFO},
      {"agentinfoack", KIND_ANNOUNCEMENT}, {"agentactionreq", KIND_AGENT_REPLY},
      {"eventnotify", KIND_EVENT},         {"willmessage", KIND_WILL},
  };
  for (const auto &k : kKinds) {
    if (std::strncmp(topicType, k.keyword, std::strlen(k.keyword)) == 0) return k.kind;
  }
  return KIND_OTHER;
}

void RaiseForReady(int event, const char *devID, const mosquitto_message *message) {
  char ServiceName[SERVICE_NAME_SIZE];
  if (HeardFromService(devID, ServiceName) != SERVICE_READY) return;
  MqttHal_RaiseEvent(event, ServiceName, static_cast<const char *>(message->payload),
                     message->payloadlen);
}

void HandleHeartbeat(mosquitto *client, const char *devID) {
  int status = HeartbeatFromService(devID);
  if (status != 0) {
    // A service still waiting for its capability asks again, so a request or
    // an answer lost on the way does not leave it unready for ever.
    if (status != SERVICE_READY) RequestCapabilityRepeat(client, devID);
    return;
  }
  char request[REQUEST_SIZE] = {0};
  DiagnosticPrint("Re-Connect\n");
  GetRequestCmd(COMMCMD_RECONNECT_RESPONSE, request, sizeof request);
  DiagnosticPrint("Heart Beat Re-Connect\n");
  if (SendRequestToKestrow(client, devID, request) != 0) {
    DiagnosticPrint("GATEWAY_HEART_BEAT: SendRequestToKestrow FAIL.\n");
  }
}

int HandleAnnouncement(mosquitto *client, const char *devID, const cJSON *document) {
  char Type[AGENT_TYPE_SIZE] = {0};
  char ServiceName[SERVICE_NAME_SIZE] = {0};
  int status = -1;
  if (GetAgentInfo(document, Type, ServiceName, &status) != 0) {
    DiagnosticPrint("[%s][%s] Connect Format Error\n", WHERE);
    return 0;
  }
  if (std::strcmp(Type, "Service") != 0) {
    DiagnosticPrint("[%s][%s] %s is NOT Service\n", WHERE, DiagnosticText(Type).c_str());
    return 0;
  }
  if (status != 1) {
    DropService(devID);
    return 0;
  }
  size_t nameLength = AgentHostnameLength(document);
  if (nameLength > std::strlen(ServiceName)) {
    // Plain %lu: every runtime the library is built for prints it.
    DiagnosticPrint("[%s][%s] Service name of %lu bytes from %s cut to %s\n", WHERE,
                    static_cast<unsigned long>(nameLength), DiagnosticText(devID).c_str(),
                    DiagnosticText(ServiceName).c_str());
  }
  ClearedName cleared;
  char formerDevID[DEVID_SIZE] = {0};
  int result = AddService(devID, ServiceName, &cleared, formerDevID);
  if (result == SERVICE_REFUSED) {
    unsigned long count = 0;
    if (LimitedLineNote(&refusals.services, RegistryNowMs(), &count)) SayServicesRefused(count);
    return result;
  }
  if (formerDevID[0] != '\0') {
    DiagnosticPrint("[%s][%s] Service %s moved from %s to %s\n", WHERE,
                    DiagnosticText(ServiceName).c_str(), DiagnosticText(formerDevID).c_str(),
                    DiagnosticText(devID).c_str());
  }
  // The name this devID gave up is gone from the list: tell the host first.
  if (cleared.cleared) {
    MqttHal_RaiseEvent(SV_EVT_SERVICE_DISCONNECTED, cleared.name, "", 0);
    if (!MqttHal_Running()) return result;
  }
  RequestCapabilityAfterAnnouncement(client, devID);
  return result;
}

void HandleCapability(const char *devID, const mosquitto_message *message) {
  char ServiceName[SERVICE_NAME_SIZE];
  // Stored, made ready and named in one hold, so a reader sees the new
  // capability and the new state together.
  int before = StoreServiceCapability(devID, static_cast<const char *>(message->payload),
                                      ServiceName);
  if (before == SERVICE_REFUSED) {
    unsigned long count = 0;
    if (LimitedLineNote(&refusals.capabilities, RegistryNowMs(), &count))
      SayCapabilitiesRefused(count);
    return;
  }
  if (before == 0) return;
  int event = before == SERVICE_ANNOUNCED ? SV_EVT_SERVICE_CONNECTED : SV_EVT_CAPABILITY;
  MqttHal_RaiseEvent(event, ServiceName, static_cast<const char *>(message->payload),
                     message->payloadlen);
}

// The kinds whose members are read get a document; the others only need to
// be text that would parse, which the scan decides without one.
bool ReadsMembers(MessageKind kind) {
  return kind == KIND_ANNOUNCEMENT || kind == KIND_AGENT_REPLY;
}

int Dispatch(mosquitto *client, MessageKind kind, const char *devID,
             const mosquitto_message *message, const cJSON *document) {
  switch (kind) {
    case KIND_HEARTBEAT:
      HandleHeartbeat(client, devID);
      break;
    case KIND_DEVICE_INFO:
      RaiseForReady(SV_EVT_AUTOREPORT, devID, message);
      break;
    case KIND_ANNOUNCEMENT:
      return HandleAnnouncement(client, devID, document);
    case KIND_AGENT_REPLY:
      if (HasOsInfo(document) == 0) {
        HeardFromService(devID, nullptr);  // OS information is not kept
      } else if (HasInfoSpec(document) == 0) {
        HandleCapability(devID, message);
      } else if (HasCommCmd(document) == 0) {
        RaiseForReady(SV_EVT_ACTION_RESULT, devID, message);
      } else {
        HeardFromService(devID, nullptr);
      }
      break;
    case KIND_EVENT:
      RaiseForReady(SV_EVT_EVENT_NOTIFY, devID, message);
      break;
    case KIND_OTHER:
    case KIND_WILL:
      break;
  }
  return 0;
}

void CollectDevID(const char *devID, void *context) {
  static_cast<std::vector<std::string> *>(context)->emplace_back(devID);
}

// Ends each listed service that is still registered and, when heardBeforeMs
// is not INT64_MAX, still silent since then.
void EndServices(const std::vector<std::string> &devIDs, int64_t heardBeforeMs) {
  for (const std::string &devID : devIDs) {
    if (!MqttHal_Running()) return;  // the host stopped us from its callback
    char ServiceName[SERVICE_NAME_SIZE];
    if (!RemoveServiceHeardBefore(devID.c_str(), heardBeforeMs, ServiceName)) continue;
    if (heardBeforeMs != INT64_MAX) {
      DiagnosticPrint("[%s][%s] Service %s of %s silent too long, ended\n", MQTTHAL_SOURCE,
                      "DropStaleServices", DiagnosticText(ServiceName).c_str(),
                      DiagnosticText(devID.c_str()).c_str());
    }
    MqttHal_RaiseEvent(SV_EVT_SERVICE_DISCONNECTED, ServiceName, "", 0);
  }
}

}  // namespace

void DispatchConfigure(const char *szIniConfigPath) {
  int bound = DEFAULT_MAX_MESSAGE_SIZE;
  long long timeout = 0;
  if (szIniConfigPath != nullptr) {
    int value = PlatformIniReadInt(szIniConfigPath, "MQTT_Broker", "MaxMessageSize",
                                   DEFAULT_MAX_MESSAGE_SIZE);
    if (value >= 0) bound = value;
    value = PlatformIniReadInt(szIniConfigPath, "MQTT_Broker", "HeartbeatTimeout", 0);
    if (value > 0) timeout = static_cast<long long>(value) * 1000;
  }
  settings.maxMessageSize = bound;
  settings.heartbeatTimeoutMs = timeout;
  refusals = RefusalLines();
}

void ReportRefusals() {
  int64_t now = RegistryNowMs();
  unsigned long count = 0;
  if (LimitedLineDue(&refusals.services, now, &count)) SayServicesRefused(count);
  if (LimitedLineDue(&refusals.capabilities, now, &count)) SayCapabilitiesRefused(count);
}

int MqttHal_Message_Process(mosquitto *client, const mosquitto_message *message) {
  if (message == nullptr || message->topic == nullptr) return 0;
  char topicType[TOPIC_TYPE_SIZE] = {0};
  if (std::sscanf(message->topic, "/%*[^/]/%*[^/]/%*[^/]/%31s", topicType) != 1)
    topicType[0] = '\0';
  MessageKind kind = KindOf(topicType);
  bool will = kind == KIND_WILL;
  // An empty payload means nothing, except that a will always ends its sender.
  if (message->payloadlen <= 0 && !will) return 0;

  char devID[DEVID_SIZE] = {0};
  if (GetDevIDFromTopic(message->topic, devID, sizeof devID) != 1) {
    DiagnosticPrint("[%s][%s] Invalid devID\n", WHERE);
    return 0;
  }
  if (will) {
    DropService(devID);
    return 0;
  }
  int bound = settings.maxMessageSize.load();
  if (bound > 0 && message->payloadlen > bound) {
    DiagnosticPrint("[%s][%s] Message of %d bytes over the %d-byte bound dropped\n", WHERE,
                    message->payloadlen, bound);
    return 0;
  }

  // The client library terminates every payload, so it parses as text.
  const char *text = static_cast<const char *>(message->payload);
  if (!ReadsMembers(kind)) {
    if (!JsonTextParses(text)) {
      DiagnosticPrint("json parse err!\n");
      return 0;
    }
    return Dispatch(client, kind, devID, message, nullptr);
  }
  cJSON *document = cJSON_Parse(text);
  if (document == nullptr) {
    DiagnosticPrint("json parse err!\n");
    return 0;
  }
  int result = Dispatch(client, kind, devID, message, document);
  cJSON_Delete(document);
  return result;
}

void DropService(const char *devID) {
  char ServiceName[SERVICE_NAME_SIZE];
  if (!RemoveServiceHeardBefore(devID, INT64_MAX, ServiceName)) return;  // nobody to tell
  MqttHal_RaiseEvent(SV_EVT_SERVICE_DISCONNECTED, ServiceName, "", 0);
}

void DropAllServices() {
  std::vector<std::string> devIDs;
  ForEachServiceDevID(INT64_MAX, CollectDevID, &devIDs);
  EndServices(devIDs, INT64_MAX);
}

void DropStaleServices() {
  long long timeout = settings.heartbeatTimeoutMs.load();
  if (timeout <= 0) return;
  int64_t heardBefore = RegistryNowMs() - timeout;
  std::vector<std::string> devIDs;
  ForEachServiceDevID(heardBefore, CollectDevID, &devIDs);
  EndServices(devIDs, heardBefore);
}
