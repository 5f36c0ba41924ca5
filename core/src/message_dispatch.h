// Message dispatch and the ends of services: what the network thread does
// with each agent message, with a lost connection, and with services that
// fell silent.  Network thread only, never with RegistryMutex held: each
// may raise events.
#ifndef CORE_SRC_MESSAGE_DISPATCH_H
#define CORE_SRC_MESSAGE_DISPATCH_H

#include <cstddef>

#include "core/src/registry_mutex.h"

struct mosquitto;
struct mosquitto_message;

// Longest payload dispatched by default ("MaxMessageSize").
#define DEFAULT_MAX_MESSAGE_SIZE 4194304

// Reads the dispatcher's settings from section "MQTT_Broker" of the INI file
// at szIniConfigPath ("MaxMessageSize": bytes, 0 no bound; "HeartbeatTimeout":
// seconds, 0 off), or takes the defaults when it is null.  At each start,
// before the network thread runs.
void DispatchConfigure(const char *szIniConfigPath);

// Dispatch of one incoming message.  0, or the result of the registration
// an announcement made (SERVICE_REFUSED at MaxServices).
int MqttHal_Message_Process(mosquitto *client, const mosquitto_message *message)
    EXCLUDES(RegistryMutex);
// Ends the service registered under devID and tells the host; nothing when
// no service is registered under it.
void DropService(const char *devID) EXCLUDES(RegistryMutex);
// Ends every registered service, in DeviceTable walk order.
void DropAllServices() EXCLUDES(RegistryMutex);
// Ends, as departures, the services not heard from for longer than the
// HeartbeatTimeout setting; nothing when it is off.  About once a second.
void DropStaleServices() EXCLUDES(RegistryMutex);
// Says the refusals of MaxServices and MaxCapabilityBytes that went untold
// once their minute has passed.  About once a second.
void ReportRefusals();

#endif  // CORE_SRC_MESSAGE_DISPATCH_H
