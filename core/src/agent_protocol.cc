// The agent protocol: readers of agents' messages, the two fixed messages
// and the publish primitive.  The readers keep no state.
#include "core/src/agent_protocol.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "core/src/diagnostics.h"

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
  if (topic == nullptr || topic[0] == '\0' || devID == nullptr || size == 0) return 0;
  const char *start = std::strstr(topic, "admin/");
  if (start == nullptr) return 0;
  start += 6;
  const char *end = std::strchr(start, '/');
  if (end == nullptr || end == start) return 0;
  size_t length = static_cast<size_t>(end - start);
  if (length > size - 1) return 0;
  std::memcpy(devID, start, length);
  devID[length] = '\0';
  return 1;
}

// The member of quilCommData named name (letter case ignored, first match),
// or null.
static const cJSON *CommDataMember(const cJSON *document, const char *name) {
  if (document == nullptr) return nullptr;
  const cJSON *data = cJSON_GetObjectItem(document, "quilCommData");
  if (!cJSON_IsObject(data)) return nullptr;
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
  if (type == nullptr || hostname == nullptr || state == nullptr) return -1;
  // A type or name that is not a text cannot be compared or listed.
  if (!cJSON_IsString(type) || !cJSON_IsString(hostname)) return -1;
  if (cJSON_IsString(state)) {
    *status = LeadingInteger(state->valuestring);
  } else if (cJSON_IsNumber(state)) {
    *status = IntegerPart(state->valuedouble);
  }
  std::snprintf(Type, AGENT_TYPE_SIZE, "%s", type->valuestring);
  CutServiceName(hostname->valuestring, ServiceName);
  return 0;
}

size_t AgentHostnameLength(const cJSON *document) {
  const cJSON *hostname = CommDataMember(document, "hostname");
  return cJSON_IsString(hostname) ? std::strlen(hostname->valuestring) : 0;
}

// Length of the valid UTF-8 sequence that starts at p, or 0 when none does
// (a lone continuation byte, a bad lead, an overlong form, a surrogate, a
// code point past U+10FFFF, or a sequence cut short).
static size_t Utf8SequenceLength(const unsigned char *p) {
  unsigned char c = p[0];
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; i++) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

size_t CutServiceName(const char *name, char *ServiceName) {
  const size_t limit = SERVICE_NAME_SIZE - 1;
  size_t length = std::strlen(name);
  size_t keep = length < limit ? length : limit;
  if (keep < length) {
    // A valid sequence that the cut would split goes whole to the cut side.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(name);
    for (size_t back = 1; back <= 3 && back <= keep; back++) {
      size_t start = keep - back;
      size_t sequence = Utf8SequenceLength(bytes + start);
      if (sequence > back) {
        keep = start;
        break;
      }
      if (bytes[start] < 0x80 || bytes[start] >= 0xC0) break;  // not inside one
    }
  }
  std::memcpy(ServiceName, name, keep);
  ServiceName[keep] = '\0';
  return keep;
}

int HasOsInfo(const cJSON *document) {
  return CommDataMember(document, "osInfo") != nullptr ? 0 : -1;
}

int HasInfoSpec(const cJSON *document) {
  return CommDataMember(document, "infoSpec") != nullptr ? 0 : -1;
}

int HasCommCmd(const cJSON *document) {
  return CommDataMember(document, "commCmd") != nullptr ? 0 : -1;
}

int GetRequestCmd(int commCmd, char *buffer, size_t size) {
  const char *text = nullptr;
  size_t length = 0;
  if (commCmd == COMMCMD_CAPABILITY_REQUEST) {
    text = kCapabilityRequest;
    length = sizeof kCapabilityRequest;
  } else if (commCmd == COMMCMD_RECONNECT_RESPONSE) {
    text = kReconnectResponse;
    length = sizeof kReconnectResponse;
  }
  if (text == nullptr || buffer == nullptr || size < length) return -1;
  std::memcpy(buffer, text, length);
  return 0;
}

int SendRequestToKestrow(mosquitto *client, const char *devID, const char *text) {
  if (client == nullptr || devID == nullptr || text == nullptr) return MOSQ_ERR_INVAL;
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
