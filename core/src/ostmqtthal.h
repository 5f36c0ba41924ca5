// The MQTT layer: the broker connection, message dispatch, the agent
// protocol and the operations behind the host's requests.
#ifndef CORE_SRC_OSTMQTTHAL_H
#define CORE_SRC_OSTMQTTHAL_H

#include <cstddef>

#include "api/serviceapi.h"  // event codes 2..7 are the host's

struct mosquitto;
struct mosquitto_message;

// Source path that the layer's diagnostic lines carry.
#define MQTTHAL_SOURCE "core/src/ostmqtthal"

// Codes by which the layer reports to the API layer.  2..7 are the host's.
#define HAL_EVT_CONNECTED 0
#define HAL_EVT_DISCONNECTED 1

typedef int (*HalEventCallback)(int event, const char *serviceName,
                                const char *data, int dataLength,
                                void *context);

// Starts the layer: registry, client, configuration, first connect attempt
// and the network thread.  0 started; -1 when the registry, the client or
// the network thread could not be made (everything made is released), or
// when called on the network thread of an instance that is being stopped.
int MqttHal_Initialize(const char *clientId, HalEventCallback callback,
                       void *context);

// Stops the layer.  From a host thread it returns once no callback runs or
// can run and everything is released.  From the network thread (inside a
// host callback) it only disconnects and marks the instance stopped; the
// network thread winds itself down after the callback returns, and the next
// MqttHal_Initialize waits for that.  A second call does nothing.
void MqttHal_Uninitialize();

// True on the network thread of the current or a stopping instance.
bool MqttHal_OnNetworkThread();

// Raises an event through the layer's event callback unless a stop has been
// requested.  Network thread only; never with RegistryMutex held.
void MqttHal_RaiseEvent(int event, const char *serviceName, const char *data,
                        int dataLength);

// True while the instance has not been asked to stop.
bool MqttHal_Running();

// A host-side use of the started layer: while one is held the layer's state
// is not freed.  ok is false when the layer is not started.
struct MqttHal_Use {
  bool ok;
  MqttHal_Use();
  ~MqttHal_Use();
  MqttHal_Use(const MqttHal_Use &) = delete;
  MqttHal_Use &operator=(const MqttHal_Use &) = delete;
};

// The client handle; valid while an MqttHal_Use is held or on the network
// thread.
mosquitto *MqttHal_Client();

#endif  // CORE_SRC_OSTMQTTHAL_H
