// The probe of the subscriptions.  Each round checks that the probe of the
// round before came back.  Two missing rounds in a row, on a connection
// whose probe came back before, renew the subscriptions (a repeated
// SUBSCRIBE alone does not bring lost routes back); two more reconnect.
// A probe that never came back on this connection (a broker whose ACL
// refuses the topic) turns the check off until the next connection, so a
// refusal can never cause a reconnection, let alone a loop of them.
#include "core/src/subscription_probe.h"

#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/src/diagnostics.h"
#include "platform/platform.h"

namespace {

#define WHERE MQTTHAL_SOURCE, "MqttHal_Probe_Check"
#define MISSED_ROUNDS 2
#define PROBE_PAYLOAD_SIZE 32

// The interval is written at a start before the network thread runs; the
// rest is the network thread's.
struct ProbeState {
  int64_t intervalMs = DEFAULT_PROBE_INTERVAL_SECONDS * 1000;  // 0: off
  bool active = false;        // this connection is checked
  char topic[PROBE_TOPIC_SIZE] = {0};
  int64_t nextRoundMs = 0;
  unsigned long sent = 0;     // number of the latest probe sent (0: none yet)
  unsigned long answered = 0; // number of the latest probe that came back
  bool everAnswered = false;  // one came back on this connection
  bool renewed = false;       // renewed since the last probe came back
  int missed = 0;             // rounds in a row whose probe did not come back
};
ProbeState probe;

void Send(mosquitto *client) {
  char payload[PROBE_PAYLOAD_SIZE];
  int length = std::snprintf(payload, sizeof payload, "{\"probe\":%lu}", ++probe.sent);
  mosquitto_publish(client, nullptr, probe.topic, length, payload, 0, false);
}

}  // namespace

void SubscriptionProbeConfigure(const char *szIniConfigPath) {
  SubscriptionProbeStop();
  int seconds = DEFAULT_PROBE_INTERVAL_SECONDS;
  if (szIniConfigPath != nullptr) {
    seconds = PlatformIniReadInt(szIniConfigPath, "MQTT_Broker", "ProbeInterval",
                                 DEFAULT_PROBE_INTERVAL_SECONDS);
  }
  probe.intervalMs = seconds > 0 ? static_cast<int64_t>(seconds) * 1000 : 0;
}

void MakeProbeTopic(const char *clientId, char *topic) {
  topic[0] = '\0';
  if (probe.intervalMs == 0) return;
  std::snprintf(topic, PROBE_TOPIC_SIZE, "/korrit/admin/%s/probe", clientId);
}

void SubscriptionProbeStart(const char *topic, int64_t nowMs) {
  SubscriptionProbeStop();
  if (probe.intervalMs == 0 || topic[0] == '\0') return;
  std::snprintf(probe.topic, sizeof probe.topic, "%s", topic);
  probe.active = true;
  probe.nextRoundMs = nowMs + probe.intervalMs;
}

void SubscriptionProbeStop() {
  int64_t interval = probe.intervalMs;
  probe = ProbeState();
  probe.intervalMs = interval;
}

void SubscriptionProbeSend(mosquitto *client) {
  if (probe.active) Send(client);
}

bool SubscriptionProbeMessage(const mosquitto_message *message) {
  if (!probe.active || message->topic == nullptr || std::strcmp(message->topic, probe.topic) != 0)
    return false;
  // Whoever else may write here cannot answer a probe not yet sent.
  char text[PROBE_PAYLOAD_SIZE] = {0};
  if (message->payloadlen > 0 && message->payloadlen < PROBE_PAYLOAD_SIZE)
    std::memcpy(text, message->payload, static_cast<size_t>(message->payloadlen));
  unsigned long number = 0;
  if (std::sscanf(text, "{\"probe\":%lu}", &number) == 1 && number > probe.answered &&
      number <= probe.sent) {
    probe.answered = number;
    probe.everAnswered = true;
  }
  return true;
}

ProbeAction SubscriptionProbeTick(mosquitto *client, int64_t nowMs) {
  if (!probe.active || nowMs < probe.nextRoundMs) return kProbeNothing;
  probe.nextRoundMs = nowMs + probe.intervalMs;
  if (probe.sent != 0) {
    if (probe.answered == probe.sent) {
      probe.missed = 0;
      probe.renewed = false;
    } else {
      probe.missed++;
    }
  }
  if (probe.missed >= MISSED_ROUNDS) {
    probe.missed = 0;
    if (!probe.everAnswered) {
      DiagnosticPrint("[%s][%s] Probe on %s never came back on this connection; "
                      "check off until the next one\n", WHERE, probe.topic);
      probe.active = false;
      return kProbeNothing;
    }
    if (!probe.renewed) {
      DiagnosticPrint("[%s][%s] Probe unanswered for %d rounds; subscriptions renewed\n", WHERE,
                      MISSED_ROUNDS);
      probe.renewed = true;
      return kProbeRenew;  // the caller sends the probe once subscribed again
    }
    DiagnosticPrint("[%s][%s] Probe unanswered after renewing the subscriptions; "
                    "reconnecting\n", WHERE);
    probe.active = false;
    return kProbeReconnect;
  }
  Send(client);
  return kProbeNothing;
}
