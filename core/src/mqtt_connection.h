// The broker connection: start and stop of the MQTT layer, its network
// thread, the events it raises and the host side's use of its client.
#ifndef CORE_SRC_MQTT_CONNECTION_H
#define CORE_SRC_MQTT_CONNECTION_H

#include "core/src/hal_events.h"
#include "core/src/registry_mutex.h"

struct mosquitto;

// Starts the layer: registry, client, configuration, first connect attempt
// (blocking) and the network thread.  Waits first for an instance stopped
// from inside a callback to end.  0 started; -1 when the registry, the
// client or the network thread could not be made (everything made is
// released), when an instance runs, or when called on the network thread.
int MqttHal_Initialize(const char *clientId, HalEventCallback callback,
                       void *context);

// Stops the layer: 0 stopped, -1 when it was not running.  From a host
// thread it returns once no callback runs or can run and everything is
// released; when the instance was stopped from inside a callback and is
// still winding down, it waits for that and returns -1.  From the network
// thread (inside a host callback) it only marks the instance stopped; the
// thread says goodbye to the broker and winds itself down once the callback
// has returned.
int MqttHal_Uninitialize();

// Host thread: waits for an instance stopped from inside a callback to end
// (nothing when none is).
void MqttHal_Reap();

// True on the network thread of the current or a stopping instance.
bool MqttHal_OnNetworkThread();

// Raises an event through the layer's event callback while the instance
// runs.  Network thread only; never with RegistryMutex held, checked in
// every build.
void MqttHal_RaiseEvent(int event, const char *serviceName, const char *data,
                        int dataLength) EXCLUDES(RegistryMutex);

// True from a successful start until a stop is asked for: the host's
// "initialised".
bool MqttHal_Running();

// What a host-side use touches: the client (publishes), or the registry
// alone (reads), which a change of client does not disturb.
enum MqttHal_UseKind { MQTTHAL_USE_CLIENT, MQTTHAL_USE_REGISTRY };

// A host-side use of the started layer: while one is held the layer's state
// is not freed.  ok is false when the layer is not started, and for a use of
// the client also while the network thread remakes the client for its next
// attempt.
struct MqttHal_Use {
  bool ok;
  explicit MqttHal_Use(MqttHal_UseKind kind = MQTTHAL_USE_CLIENT);
  ~MqttHal_Use();
  MqttHal_Use(const MqttHal_Use &) = delete;
  MqttHal_Use &operator=(const MqttHal_Use &) = delete;

 private:
  bool client;
};

// The client handle; valid while an MqttHal_Use is held or on the network
// thread.
mosquitto *MqttHal_Client();

#endif  // CORE_SRC_MQTT_CONNECTION_H
