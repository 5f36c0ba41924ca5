// The agent protocol: topics, the members read from agents' messages, the
// library's two fixed messages, and the publish primitive.
#ifndef CORE_SRC_AGENT_PROTOCOL_H
#define CORE_SRC_AGENT_PROTOCOL_H

#include <cstddef>

struct cJSON;
struct mosquitto;

#define DEVID_SIZE 64         // at most 63 characters
#define SERVICE_NAME_SIZE 32  // at most 31 characters
#define AGENT_TYPE_SIZE 16    // at most 15 characters
#define REQUEST_SIZE 512

#define COMMCMD_CAPABILITY_REQUEST 2051
#define COMMCMD_RECONNECT_RESPONSE 125

// Subscription filters, in the order they are subscribed.
extern const char *const kAgentTopicFilters[];
extern const size_t kAgentTopicFilterCount;

// Copies the level after the first "admin/" into devID: 1 done; 0 when the
// topic or buffer is missing, the level is empty or unterminated by "/", or
// it does not fit size - 1 characters (devID untouched).
int GetDevIDFromTopic(const char *topic, char *devID, size_t size);

// Reads "type", "hostname" and "status" of quilCommData: 0, or -1 when one is
// missing or type/hostname is not a text (nothing written then).  Type gets
// at most 15 characters, ServiceName 31 (CutServiceName); status is left alone unless it is a
// number (integer part) or a text (its leading decimal integer).
int GetAgentInfo(const cJSON *document, char *Type, char *ServiceName,
                 int *status);

// Copies name into ServiceName (SERVICE_NAME_SIZE bytes), cut to 31 bytes;
// a valid UTF-8 sequence that the cut would split is left out whole, other
// bytes are kept as they are.  Returns the bytes kept.
size_t CutServiceName(const char *name, char *ServiceName);
// Length of the announcement's "hostname" text before any cut; 0 without one.
size_t AgentHostnameLength(const cJSON *document);

// 0 when quilCommData holds the member (any value), -1 otherwise.
int HasOsInfo(const cJSON *document);
int HasInfoSpec(const cJSON *document);
int HasCommCmd(const cJSON *document);

// Copies the fixed message with that commCmd (2051 or 125) and its
// terminator into buffer of size bytes: 0, or -1 (buffer untouched).
int GetRequestCmd(int commCmd, char *buffer, size_t size);

// Publishes text on "/korrit/admin/<devID>/agentcallbackreq", QoS 0, no
// retain: 0, or the client library's error code (with a diagnostic line).
int SendRequestToKestrow(mosquitto *client, const char *devID, const char *text);

#endif  // CORE_SRC_AGENT_PROTOCOL_H
