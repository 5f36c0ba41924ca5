// The agent protocol: readers of agents' messages, the two fixed messages
// and the publish primitive.  The readers keep no state.
#include "core/src/agent_protocol.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/src/diagnostics.h"
#include "core/src/ostmqtthal.h"

const char *const kAgentTopicFilters[] = {
    "/korrit/admin/+/agentinfoack", "/korrit/admin/+/agentactionreq",
    "/korrit/admin/+/deviceinfo",   "/korrit/admin/+/eventnotify",
    "/korrit/admin/+/notify",       "/korrit/admin/+/willmessage",
};
const size_t kAgentTopicFilterCount = sizeof kAgentTopicFilters / sizeof kAgentTopicFilters[0];

static const char kCapabilityRequest[] =
    "{\"quilCommData\":{\"requestID\":1001,\"catalogID\": 4,\"commCmd\":2051,"
    "\"handlerName\":\"general\"}}";
static const char kReconnectResponse[] =
    "{\"quilCommData\":{\"commCmd\":125,\"handlerName\":\"general\","
    "\"response\":{\"statuscode\":4,\"msg\": \"Reconnect\"}}}";

int GetDevIDFromTopic(const char *topic, char *devID, size_t size) {
  if (topic == NULL || topic[0] == '\0' || devID == NULL || size == 0) return 0;
  const char *start = std::strstr(topic, "admin/");
  if (start == NULL) return 0;
  start += 6;
  const char *end = std::strchr(start, '/');
  if (end == NULL || end == start) return 0;
  size_t length = static_cast<size_t>(end - start);
  if (length > size - 1) return 0;
  std::memcpy(devID, start, length);
  devID[length] = '\0';
  return 1;
}

// The member of quilCommData named name (letter case ignored, first match),
// or null.
static const cJSON *CommDataMember(const cJSON *document, const char *name) {
  if (document == NULL) return NULL;
  const cJSON *data = cJSON_GetObjectItem(document, "quilCommData");
  if (!cJSON_IsObject(data)) return NULL;
  return cJSON_GetObjectItem(data, name);
}

// The leading decimal integer of text (blanks, a sign, digits), saturated
// at the int range; 0 without digits.
static int LeadingInteger(const char *text) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  long long n = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (n <= static_cast<long long>(INT_MAX) + 1) n = n * 10 + (*p - '0');
  }
  if (negative) n = -n;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// The integer part of a number, cut toward zero and held to the int range.
static int IntegerPart(double value) {
  if (!(value == value)) return 0;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

int GetAgentInfo(const cJSON *document, char *Type, char *ServiceName, int *status) {
  const cJSON *type = CommDataMember(document, "type");
  const cJSON *hostname = CommDataMember(document, "hostname");
  const cJSON *state = CommDataMember(document, "status");
  if (type == NULL || hostname == NULL || state == NULL) return -1;
  // A type or name that is not a text cannot be compared or listed.
  if (!cJSON_IsString(type) || !cJSON_IsString(hostname)) return -1;
  if (cJSON_IsString(state)) {
    *status = LeadingInteger(state->valuestring);
  } else if (cJSON_IsNumber(state)) {
    *status = IntegerPart(state->valuedouble);
  }
  std::snprintf(Type, AGENT_TYPE_SIZE, "%s", type->valuestring);
  std::snprintf(ServiceName, SERVICE_NAME_SIZE, "%s", hostname->valuestring);
  return 0;
}

int HasOsInfo(const cJSON *document) {
  return CommDataMember(document, "osInfo") != NULL ? 0 : -1;
}

int HasInfoSpec(const cJSON *document) {
  return CommDataMember(document, "infoSpec") != NULL ? 0 : -1;
}

int HasCommCmd(const cJSON *document) {
  return CommDataMember(document, "commCmd") != NULL ? 0 : -1;
}

int GetRequestCmd(int commCmd, char *buffer, size_t size) {
  const char *text = NULL;
  size_t length = 0;
  if (commCmd == COMMCMD_CAPABILITY_REQUEST) {
    text = kCapabilityRequest;
    length = sizeof kCapabilityRequest;
  } else if (commCmd == COMMCMD_RECONNECT_RESPONSE) {
    text = kReconnectResponse;
    length = sizeof kReconnectResponse;
  }
  if (text == NULL || buffer == NULL || size < length) return -1;
  std::memcpy(buffer, text, length);
  return 0;
}

int SendRequestToKestrow(mosquitto *client, const char *devID, const char *text) {
  if (client == NULL || devID == NULL || text == NULL) return MOSQ_ERR_INVAL;
  char topic[256];
  std::snprintf(topic, sizeof topic, "/korrit/admin/%s/agentcallbackreq", devID);
  size_t length = std::strlen(text);
  if (length > INT_MAX) return MOSQ_ERR_PAYLOAD_SIZE;
  int mid = 0;
  int rc = mosquitto_publish(client, &mid, topic, static_cast<int>(length), text, 0, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    DiagnosticPrint("[%s][%s] mosquitto_publish error code=%d\n", MQTTHAL_SOURCE,
                    "SendRequestToKestrow", rc);
  }
  return rc;
}
