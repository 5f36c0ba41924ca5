// The operations behind the host's requests.  Each holds an MqttHal_Use for
// its whole length, so a stop on another thread waits for it.
#include "core/src/service_requests.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/src/agent_protocol.h"
#include "core/src/mqtt_connection.h"
#include "core/src/service_registry.h"

#define MIN_CAPABILITY_BUFFER 101
#define LIST_ENVELOPE "{\"Service\":{\"e\":[%s]} }"

int GetServiceCapability(const char *serviceName, char *buffer, unsigned int length) {
  MqttHal_Use use(MQTTHAL_USE_REGISTRY);
  if (!use.ok || serviceName == nullptr || buffer == nullptr || length < MIN_CAPABILITY_BUFFER)
    return -1;
  RegistryHold hold;
  const ServiceRecord *record = GetServiceByName(serviceName);
  if (record == nullptr || record->status != SERVICE_READY || record->capability == nullptr)
    return -1;
  size_t textLength = std::strlen(record->capability);
  if (textLength >= length) return -1;
  std::memcpy(buffer, record->capability, textLength + 1);
  return 0;
}

int QueryServiceList(char *buffer, int size) {
  MqttHal_Use use(MQTTHAL_USE_REGISTRY);
  if (!use.ok || buffer == nullptr || size <= 0) return -1;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  GetServiceList(buffer, static_cast<size_t>(size));
  return 0;
}

// Slack past the host's size for the work buffer, more than one escaped
// entry, so the host's cut of the envelope shows the list as far as it goes.
#define LIST_WORK_SLACK 256

int QueryServiceEnvelope(char *buffer, int size) {
  if (buffer == nullptr || size < 1) return -1;
  size_t capacity = static_cast<size_t>(size);
  std::snprintf(buffer, capacity, LIST_ENVELOPE, " ");
  MqttHal_Use use(MQTTHAL_USE_REGISTRY);
  if (!use.ok) return 0;
  // As long as the list, and no longer than the host can be shown.  Measured
  // and written in one hold: a name added in between would push a later one
  // out, giving a list the registry never held.
  std::unique_ptr<char[]> work;
  {
    RegistryHold hold;
    size_t workSize = ServiceListSize();
    if (workSize > capacity + LIST_WORK_SLACK) workSize = capacity + LIST_WORK_SLACK;
    work.reset(new (std::nothrow) char[workSize]);
    if (work == nullptr) return -1;
    GetServiceList(work.get(), workSize);
  }
  std::snprintf(buffer, capacity, LIST_ENVELOPE, work.get());
  return 0;
}

// Publishes request to the devID registered under serviceName.
static int SendToService(const char *serviceName, const char *request) {
  MqttHal_Use use;
  if (!use.ok || serviceName == nullptr || request == nullptr) return -1;
  char devID[DEVID_SIZE] = {0};
  GetDevIDByServiceName(serviceName, devID);
  if (devID[0] == '\0') return -1;
  // A publish the client library refused is a failed request.
  return SendRequestToKestrow(MqttHal_Client(), devID, request) == 0 ? 0 : -1;
}

int SendAutoReportStart(const char *serviceName, const char *request, int length) {
  if (length == 0) return -1;
  return SendToService(serviceName, request);
}

int SendAutoReportStop(const char *serviceName, const char *request, int length) {
  if (length == 0) return -1;
  return SendToService(serviceName, request);
}

int SendAction(const char *serviceName, const char *request, int length) {
  (void)length;  // the text's own length is what is published
  return SendToService(serviceName, request);
}
