// The liveness check of the subscriptions: a small message to a topic of
// this connection's own ("/korrit/admin/<client id>/probe", which no filter
// of an agent or host matches), sent every "ProbeInterval" seconds, must
// come back.  A broker can keep a connection and lose its routes; this is
// how the host notices.  Network thread only, except where said.
#ifndef CORE_SRC_SUBSCRIPTION_PROBE_H
#define CORE_SRC_SUBSCRIPTION_PROBE_H

#include <cstdint>

struct mosquitto;
struct mosquitto_message;

#define DEFAULT_PROBE_INTERVAL_SECONDS 30
#define PROBE_TOPIC_SIZE 128

// Reads "ProbeInterval" (seconds; absent: 30; 0 or less: off) of section
// "MQTT_Broker" of the INI file, or takes the default when null.  At each
// start, before the network thread runs.
void SubscriptionProbeConfigure(const char *szIniConfigPath);

// The probe topic for the connection under clientId, into topic
// (PROBE_TOPIC_SIZE bytes); empty when the check is off.
void MakeProbeTopic(const char *clientId, char *topic);

// What a round of the check asks the connection to do.
enum ProbeAction {
  kProbeNothing,
  kProbeRenew,      // UNSUBSCRIBE and SUBSCRIBE again, then SubscriptionProbeSend
  kProbeReconnect,  // end the connection as lost and make a new one
};

// A connection was accepted and subscribed to topic (empty: no check).
void SubscriptionProbeStart(const char *topic, int64_t nowMs);
// The connection ended: no check until the next one starts.
void SubscriptionProbeStop();
// Sends a probe now (after a renewal).
void SubscriptionProbeSend(mosquitto *client);
// True when message is this connection's probe, which then counts as
// answered and goes no further.
bool SubscriptionProbeMessage(const mosquitto_message *message);
// The check's clock, at least once a second while the connection stands:
// sends the round's probe and says what the missing ones call for.  Each
// renewal, reconnection and the check's end says one line.
ProbeAction SubscriptionProbeTick(mosquitto *client, int64_t nowMs);

#endif  // CORE_SRC_SUBSCRIPTION_PROBE_H
