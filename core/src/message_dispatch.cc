// Message dispatch: what each kind of agent message does to the registry and
// which event it raises.  Runs on the network thread only, one message at a
// time; RegistryMutex is never held while an event is raised.
#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/src/agent_protocol.h"
#include "core/src/diagnostics.h"
#include "core/src/ostmqtthal.h"
#include "core/src/service_registry.h"

namespace {

#define TOPIC_TYPE_SIZE 32

bool KindIs(const char *topicType, const char *keyword) {
  return std::strncmp(topicType, keyword, std::strlen(keyword)) == 0;
}

void RaiseForReady(int event, const char *devID, const mosquitto_message *message) {
  if (!IsServiceReady(devID)) return;
  char ServiceName[SERVICE_NAME_SIZE];
  GetServiceNameByDevID(devID, ServiceName);
  MqttHal_RaiseEvent(event, ServiceName, static_cast<const char *>(message->payload),
                     message->payloadlen);
}

void SendCapabilityRequest(mosquitto *client, const char *devID) {
  char request[REQUEST_SIZE] = {0};
  GetRequestCmd(COMMCMD_CAPABILITY_REQUEST, request, sizeof request);
  DiagnosticPrint("Send Get Capability Request\n");
  if (SendRequestToKestrow(client, devID, request) != 0) {
    DiagnosticPrint("[%s][%s]Connect Topic: SendRequestToKestrow FAIL.\n", MQTTHAL_SOURCE,
                    "MqttHal_Message_Process");
  }
}

void HandleHeartbeat(mosquitto *client, const char *devID) {
  if (UpdateServiceHeartbeat(devID) == 1) {
    // A service still waiting for its capability asks again, so a request or
    // an answer lost on the way does not leave it unready for ever.
    if (!IsServiceReady(devID)) SendCapabilityRequest(client, devID);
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
    DiagnosticPrint("[%s][%s] Connect Format Error\n", MQTTHAL_SOURCE, "MqttHal_Message_Process");
    return 0;
  }
  if (std::strcmp(Type, "Service") != 0) {
    DiagnosticPrint("[%s][%s] %s is NOT Service\n", MQTTHAL_SOURCE, "MqttHal_Message_Process",
                    Type);
    return 0;
  }
  if (status != 1) {
    DropService(devID);
    return 0;
  }
  ClearedName cleared;
  int result = AddService(devID, ServiceName, &cleared);
  // The name this devID gave up is gone from the list: tell the host first.
  if (cleared.cleared) {
    MqttHal_RaiseEvent(SV_EVT_SERVICE_DISCONNECTED, cleared.name, "", 0);
    if (!MqttHal_Running()) return result;
  }
  SendCapabilityRequest(client, devID);
  return result;
}

void HandleCapability(const char *devID, const mosquitto_message *message) {
  int event = 0;
  char ServiceName[SERVICE_NAME_SIZE] = {0};
  {
    // Store, change state and copy the name in one hold, so a reader sees
    // the new capability and the new state together.
    RegistryHold hold;
    SetServiceCapability(devID, static_cast<const char *>(message->payload));
    ServiceRecord *record = GetServiceByDevID(devID);
    if (record == NULL) return;
    if (record->status == SERVICE_ANNOUNCED) {
      record->status = SERVICE_READY;
      event = SV_EVT_SERVICE_CONNECTED;
    } else {
      event = SV_EVT_CAPABILITY;
    }
    GetServiceNameByDevID(devID, ServiceName);
  }
  MqttHal_RaiseEvent(event, ServiceName, static_cast<const char *>(message->payload),
                     message->payloadlen);
}

}  // namespace

int MqttHal_Message_Process(mosquitto *client, const mosquitto_message *message) {
  if (message == NULL || message->topic == NULL) return 0;
  char topicType[TOPIC_TYPE_SIZE] = {0};
  if (std::sscanf(message->topic, "/%*[^/]/%*[^/]/%*[^/]/%31s", topicType) != 1)
    topicType[0] = '\0';
  bool will = KindIs(topicType, "willmessage");
  // An empty payload means nothing, except that a will always ends its sender.
  if (message->payloadlen <= 0 && !will) return 0;

  char devID[DEVID_SIZE] = {0};
  if (GetDevIDFromTopic(message->topic, devID, sizeof devID) != 1) {
    DiagnosticPrint("[%s][%s] Invalid devID\n", MQTTHAL_SOURCE, "MqttHal_Message_Process");
    return 0;
  }
  if (will) {
    DropService(devID);
    return 0;
  }

  // The client library terminates every payload, so it parses as text.
  cJSON *document = cJSON_Parse(static_cast<const char *>(message->payload));
  if (document == NULL) {
    DiagnosticPrint("json parse err!\n");
    return 0;
  }
  int result = 0;
  if (KindIs(topicType, "notify")) {
    HandleHeartbeat(client, devID);
  } else if (KindIs(topicType, "deviceinfo")) {
    RaiseForReady(SV_EVT_AUTOREPORT, devID, message);
  } else if (KindIs(topicType, "agentinfoack")) {
    result = HandleAnnouncement(client, devID, document);
  } else if (KindIs(topicType, "agentactionreq")) {
    if (HasOsInfo(document) == 0) {
      // OS information is not kept.
    } else if (HasInfoSpec(document) == 0) {
      HandleCapability(devID, message);
    } else if (HasCommCmd(document) == 0) {
      RaiseForReady(SV_EVT_ACTION_RESULT, devID, message);
    }
  } else if (KindIs(topicType, "eventnotify")) {
    RaiseForReady(SV_EVT_EVENT_NOTIFY, devID, message);
  }
  cJSON_Delete(document);
  return result;
}

void DropService(const char *devID) {
  char ServiceName[SERVICE_NAME_SIZE] = {0};
  {
    RegistryHold hold;
    if (GetServiceByDevID(devID) == NULL) return;  // nobody to tell about
    GetServiceNameByDevID(devID, ServiceName);
    RemoveService(devID, ServiceName);
  }
  MqttHal_RaiseEvent(SV_EVT_SERVICE_DISCONNECTED, ServiceName, "", 0);
}

void DropAllServices() {
  std::vector<std::string> devIDs;
  {
    RegistryHold hold;
    HashTable *table = RegistryDeviceTable();
    for (int b = 0; b < table->count; b++) {
      Array *bucket = static_cast<Array *>(table->items[b]);
      for (int i = 0; i < bucket->count; i++) {
        const ServiceRecord *record =
            static_cast<const ServiceRecord *>(static_cast<KeyEntry *>(bucket->items[i])->value);
        if (record != NULL) devIDs.emplace_back(record->devID);
      }
    }
  }
  for (const std::string &devID : devIDs) {
    if (!MqttHal_Running()) return;  // the host stopped us from its callback
    DropService(devID.c_str());
  }
}
