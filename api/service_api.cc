// The nine exports and ServiceAPI, the router from the MQTT layer's reports
// to the host's callback.  A thin shim: the work is in core/.
#include "api/service_api.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "api/serviceapi.h"
#include "core/src/client_id.h"
#include "core/src/diagnostics.h"
#include "core/src/mqtt_connection.h"
#include "core/src/service_requests.h"

namespace {

// The text of the header's version numbers.
#define SERVICE_API_TEXT(x) #x
#define SERVICE_API_NUMBER(x) SERVICE_API_TEXT(x)
#define SERVICE_API_VERSION                                                 \
  "v" SERVICE_API_NUMBER(SV_VERSION_MAJOR) "." SERVICE_API_NUMBER(        \
      SV_VERSION_MINOR) "." SERVICE_API_NUMBER(SV_VERSION_PATCH)

// API state.  callback and userData are written by SV_Initialize before the
// MQTT layer starts and read only on the network thread; the status is read
// without a lock.  Whether the library is initialised is the MQTT layer's
// MqttHal_Running().
struct ApiState {
  ServiceEventCallback callback;
  void *userData;
  std::atomic<int> status;
};
ApiState api;

}  // namespace

int ServiceAPI(int event, const char *serviceName, const char *data, int dataLength,
               void *context) {
  (void)context;
  if (event < HAL_EVT_CONNECTED || event > SV_EVT_EVENT_NOTIFY) {
    DiagnosticPrint("[ServiceAPI] UnKnow Cmd = %d \r\n", event);
    return -1;
  }
  int result = 0;
  if (event == HAL_EVT_CONNECTED || event == HAL_EVT_DISCONNECTED) {
    // The layer's connected/disconnected are the host's 1 and 0.
    int hostEvent = event == HAL_EVT_CONNECTED ? SV_EVT_BROKER_CONNECTED : SV_EVT_BROKER_DISCONNECTED;
    if (api.callback != nullptr) result = api.callback(hostEvent, "ServiceSystem", "", 0, api.userData);
    // A stop made from inside the callback keeps its status.
    if (MqttHal_Running()) {
      api.status = event == HAL_EVT_CONNECTED ? SV_STATUS_CONNECTED : SV_STATUS_DISCONNECTED;
    }
    return result;
  }
  if (api.callback != nullptr) {
    result = api.callback(event, serviceName != nullptr ? serviceName : "",
                          data != nullptr ? data : "", data != nullptr ? dataLength : 0,
                          api.userData);
  }
  return result;
}

extern "C" {

SV_API int SV_CALL SV_Initialize(ServiceEventCallback callback, void *userData) {
  if (MqttHal_Running()) return 1;
  // The network thread of an instance that is being stopped cannot start one.
  if (MqttHal_OnNetworkThread()) return -1;
  // An instance stopped from inside the callback may still be calling it.
  MqttHal_Reap();
  char clientId[CLIENT_ID_SIZE];
  MakeClientId(clientId, sizeof clientId);
  api.callback = callback;
  api.userData = userData;
  api.status = SV_STATUS_CONNECTING;
  if (MqttHal_Initialize(clientId, ServiceAPI, nullptr) != 0) {
    api.status = SV_STATUS_UNINITIALIZED;
    return -1;
  }
  return 0;
}

SV_API int SV_CALL SV_Uninitialize(void) {
  // One stop wins even if the callback and a host thread race for it.
  if (MqttHal_Uninitialize() != 0) return -1;
  api.status = SV_STATUS_UNINITIALIZED;
  return 0;
}

SV_API int SV_CALL SV_GetServiceStatus(void) { return api.status.load(); }

SV_API int SV_CALL SV_GetVersion(char *buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  std::snprintf(buffer, static_cast<size_t>(size), "%s", SERVICE_API_VERSION);
  return 0;
}

SV_API int SV_CALL SV_Query_Service(char *buffer, int size) {
  return QueryServiceEnvelope(buffer, size) == 0 ? 0 : -1;
}

SV_API int SV_CALL SV_GetCapability(const char *serviceName, char *buffer, unsigned int length) {
  if (!MqttHal_Running()) return -1;
  return GetServiceCapability(serviceName, buffer, length) == 0 ? 0 : -1;
}

SV_API int SV_CALL SV_AutoReportStart(const char *serviceName, const char *request, int length) {
  if (!MqttHal_Running()) return -1;
  return SendAutoReportStart(serviceName, request, length) == 0 ? 0 : -1;
}

SV_API int SV_CALL SV_AutoReportStop(const char *serviceName, const char *request, int length) {
  if (!MqttHal_Running()) return -1;
  return SendAutoReportStop(serviceName, request, length) == 0 ? 0 : -1;
}

SV_API int SV_CALL SV_Action(const char *serviceName, const char *request, int length) {
  if (!MqttHal_Running()) return -1;
  return SendAction(serviceName, request, length) == 0 ? 0 : -1;
}

}  // extern "C"
