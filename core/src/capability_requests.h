// This host's capability requests: at once, as always, or with the
// "CapabilityRequestSpread" setting after a random wait, so that of many
// hosts on one broker mostly one asks and the reply, which every host
// reads, serves them all.  Network thread only.
#ifndef CORE_SRC_CAPABILITY_REQUESTS_H
#define CORE_SRC_CAPABILITY_REQUESTS_H

struct mosquitto;

// Reads "CapabilityRequestSpread" (milliseconds; absent, 0 or less: off)
// of section "MQTT_Broker" of the INI file, or turns it off when null.  At
// each start, before the network thread runs; forgets what was pending.
void CapabilityRequestsConfigure(const char *szIniConfigPath);

// The capability request to devID, with its line, now.
void SendCapabilityRequest(mosquitto *client, const char *devID);

// devID announced itself and is registered (SERVICE_ANNOUNCED).  Without a
// spread the request goes out now.  With one it goes out after a random
// wait up to the spread, unless the capability came meanwhile; when one is
// already waiting for devID, that one stands.
void RequestCapabilityAfterAnnouncement(mosquitto *client, const char *devID);

// A heartbeat of devID while it is still SERVICE_ANNOUNCED: the request
// again.  With a spread only when none is waiting and this host's last
// request to devID is at least max(2 s, 2 x spread) old.
void RequestCapabilityRepeat(mosquitto *client, const char *devID);

// Sends the waiting requests that are due: milliseconds until the next one
// is, or -1 when none waits.  Cheap when nothing is due.
int RunDueCapabilityRequests(mosquitto *client);

// Forgets every waiting request: the services they were for are gone.
void CapabilityRequestsReset();

#endif  // CORE_SRC_CAPABILITY_REQUESTS_H
