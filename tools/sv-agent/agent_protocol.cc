// The agent's messages and request handling.  Every request is untrusted:
// it is bounded, parsed with its length, and answered; nothing in it can make
// the agent stop, and no member of it is trusted to have the expected type.
#include "agent_protocol.h"

#include <cjson/cJSON.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace svagent {
namespace {

// Builds the agent's outgoing JSON and turns a received payload into a RequestOutcome: messages to
// publish, a log line and whether to announce again. HandleRequest checks size, syntax and commCmd
// in that order, then passes the request to the handler for its command, which may change
// AgentState and queues the reply. A reply carries the request's command plus one, an error
// carries kCmdError, and both echo the ids that ReadIds accepted. Trees are held by a JsonDoc
// while they are filled and printed. Nothing is published here; that is left to the caller.
constexpr const char *kSensorName = "temperature";
constexpr const char *kSensorUnit = "Cel";
constexpr size_t kMaxEchoedText = 64;  // longest sessionID or name echoed back

// Members of a request that a reply echoes so that a host can match them.
struct RequestIds {
  // Kept apart from the value because 0 is a valid id and has to be echoed.
  bool has_request_id = false;
  double request_id = 0;
  std::string session_id;  // empty: none
};

// Owns a cJSON tree for the length of a scope.
struct JsonDoc {
  // May be null after a failed parse; cJSON_Delete accepts that. Items fetched from the tree
  // belong to it and must not be used after the JsonDoc is gone.
  cJSON *root;
  explicit JsonDoc(cJSON *r) : root(r) {}
  ~JsonDoc() { cJSON_Delete(root); }
  // A copy would delete the same tree twice.
  JsonDoc(const JsonDoc &) = delete;
  JsonDoc &operator=(const JsonDoc &) = delete;
};

// Leaves the tree to its owner. An empty string means there was no tree or no memory to print it.
std::string Print(cJSON *root) {
  if (!root) return "";
  char *text = cJSON_PrintUnformatted(root);
  if (!text) return "";
  std::string out = text;
  // The text comes from cJSON's own allocator, so it has to go back through cJSON_free.
  cJSON_free(text);
  return out;
}

// The limit counts bytes and bounds how much of a request's text a reply repeats.
std::string Cut(const std::string &text, size_t max) {
  return text.size() > max ? text.substr(0, max) : text;
}

// Meant for message texts: %g keeps six significant digits, so 21.123456 reads as "21.1235" while
// the JSON number beside it is added unrounded.
std::string FormatNumber(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// A number, or null for a reading that could not be taken.
void AddReading(cJSON *object, const char *name, double value) {
  // JSON has no way to write NaN or infinity, so the member stays present with null.
  if (std::isfinite(value)) cJSON_AddNumberToObject(object, name, value);
  else cJSON_AddNullToObject(object, name);
}

// {"quilCommData":{"commCmd":CMD,"handlerName":"general"}}; *body is the
// inner object, where the caller adds the rest.
cJSON *NewMessage(int cmd, cJSON **body) {
  // The caller owns the returned root and frees it, here through a JsonDoc. The body is a part of
  // that tree and is never freed by itself.
  cJSON *root = cJSON_CreateObject();
  cJSON *q = cJSON_AddObjectToObject(root, "quilCommData");
  cJSON_AddNumberToObject(q, "commCmd", cmd);
  cJSON_AddStringToObject(q, "handlerName", "general");
  *body = q;
  return root;
}

// Adds the echoed ids and a "response" object holding the status and text. Members specific to one
// command go into *body afterwards, beside "response" and not inside it.
cJSON *NewReply(int cmd, const RequestIds &ids, int status, const std::string &msg, cJSON **body) {
  cJSON *root = NewMessage(cmd, body);
  if (ids.has_request_id) cJSON_AddNumberToObject(*body, "requestID", ids.request_id);
  if (!ids.session_id.empty()) cJSON_AddStringToObject(*body, "sessionID", ids.session_id.c_str());
  cJSON *response = cJSON_AddObjectToObject(*body, "response");
  cJSON_AddNumberToObject(response, "statuscode", status);
  cJSON_AddStringToObject(response, "msg", msg.c_str());
  return root;
}

void AddReadings(cJSON *object, const AgentState &state, const MachineReadings &machine) {
  cJSON *readings = cJSON_AddObjectToObject(object, "readings");
  AddReading(readings, "load1", machine.load1);
  AddReading(readings, "memUsed", machine.mem_used_mib);
  AddReading(readings, "uptime", machine.uptime_s);
  AddReading(readings, kSensorName, SimSensorValue(state.sensor));
}

void AddSensor(cJSON *list, const char *name, const char *unit, double min, double max,
               const char *access, const char *source, const char *description) {
  cJSON *s = cJSON_CreateObject();
  cJSON_AddStringToObject(s, "name", name);
  cJSON_AddStringToObject(s, "unit", unit);
  // The bounds go through AddReading as well, so a memory total that is not finite becomes null
  // instead of a bad number.
  AddReading(s, "min", min);
  AddReading(s, "max", max);
  cJSON_AddStringToObject(s, "access", access);
  cJSON_AddStringToObject(s, "source", source);
  cJSON_AddStringToObject(s, "description", description);
  // From here the list owns the sensor, which is why it is not deleted in this function.
  cJSON_AddItemToArray(list, s);
}

// Serves both an answer to a request and the unasked CapabilityMessage, which passes empty ids so
// that neither id member appears.
std::string BuildCapability(const AgentState &state, const MachineReadings &machine,
                            const RequestIds &ids) {
  cJSON *q = nullptr;
  JsonDoc doc(NewMessage(kCmdGetCapability + 1, &q));
  if (ids.has_request_id) cJSON_AddNumberToObject(q, "requestID", ids.request_id);
  if (!ids.session_id.empty()) cJSON_AddStringToObject(q, "sessionID", ids.session_id.c_str());
  cJSON *info_spec = cJSON_AddObjectToObject(q, "infoSpec");
  cJSON_AddStringToObject(info_spec, "agent", "sv-agent");
  cJSON_AddStringToObject(info_spec, "devID", state.dev.c_str());
  cJSON_AddStringToObject(info_spec, "hostname", state.name.c_str());
  cJSON *sensors = cJSON_AddArrayToObject(info_spec, "sensors");
  // The upper bound scales with the machine: 2 CPUs give a max of 8.
  AddSensor(sensors, "load1", "1", 0, 4.0 * state.cpus, "r", "/proc/loadavg",
            "1-minute load average; max is 4 per CPU, higher values are reported as they are");
  AddSensor(sensors, "memUsed", "MiB", 0, machine.mem_total_mib, "r", "/proc/meminfo",
            "memory in use: MemTotal - MemAvailable");
  AddSensor(sensors, "uptime", "s", 0, 4294967295.0, "r", "/proc/uptime", "time since boot");
  AddSensor(sensors, kSensorName, kSensorUnit, kTemperatureMin, kTemperatureMax, "rw", "simulated",
            "simulated temperature; set with commCmd 525; eventnotify on crossing the threshold");
  // Index 3 is the temperature because it is the fourth sensor added above. A sensor inserted
  // before it would receive the threshold and hysteresis instead.
  cJSON *temperature = cJSON_GetArrayItem(sensors, 3);
  cJSON_AddNumberToObject(temperature, "threshold", state.sensor.threshold);
  cJSON_AddNumberToObject(temperature, "hysteresis", kTemperatureHysteresis);
  return Print(doc.root);
}

std::string SimpleReply(int cmd, const RequestIds &ids, int status, const std::string &msg) {
  cJSON *q = nullptr;
  JsonDoc doc(NewReply(cmd, ids, status, msg, &q));
  return Print(doc.root);
}

// An error's commCmd no longer says which request failed, so requestCmd carries it. has_cmd is
// false when no command could be read, and request_cmd is then ignored.
std::string ErrorReply(const RequestIds &ids, bool has_cmd, int request_cmd, int status,
                       const std::string &msg) {
  cJSON *q = nullptr;
  JsonDoc doc(NewReply(kCmdError, ids, status, msg, &q));
  if (has_cmd) cJSON_AddNumberToObject(q, "requestCmd", request_cmd);
  return Print(doc.root);
}

// An integral JSON number within int range.
bool GetInt(const cJSON *item, int *out) {
  // A missing member arrives as a null item, which cJSON_IsNumber refuses, so callers need no
  // check of their own.
  if (!cJSON_IsNumber(item)) return false;
  double v = item->valuedouble;
  // 525.0 passes and 525.5 does not. The range is tested before the cast because converting a
  // double that does not fit an int is undefined.
  if (!std::isfinite(v) || v != std::floor(v) || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// An id of the wrong type or size is left out of the reply; the request itself still goes ahead.
RequestIds ReadIds(const cJSON *q) {
  RequestIds ids;
  const cJSON *rid = cJSON_GetObjectItem(q, "requestID");
  // Echo integral ids only, and only those a double holds exactly.
  if (cJSON_IsNumber(rid) && std::isfinite(rid->valuedouble) &&
      rid->valuedouble == std::floor(rid->valuedouble) && std::fabs(rid->valuedouble) <= 9007199254740992.0) {
    ids.has_request_id = true;
    ids.request_id = rid->valuedouble;
  }
  const cJSON *sid = cJSON_GetObjectItem(q, "sessionID");
  if (cJSON_IsString(sid) && sid->valuestring && sid->valuestring[0] != '\0')
    ids.session_id = Cut(sid->valuestring, kMaxEchoedText);
  return ids;
}

void HandleReportStart(AgentState *state, const cJSON *q, const RequestIds &ids, int64_t now_ms,
                       RequestOutcome *out) {
  const int reply = kCmdReportStart + 1;
  double interval = kDefaultReportInterval;
  const cJSON *item = cJSON_GetObjectItem(q, "interval");
  if (item) {
    // A missing interval takes the default, but one that is present and wrong, null included, is
    // refused. This comes before any change to the state, so a refused request leaves a running
    // report as it was.
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble) ||
        item->valuedouble < kMinReportInterval || item->valuedouble > kMaxReportInterval) {
      out->messages.push_back({"agentactionreq",
                               SimpleReply(reply, ids, kStatusBadRequest,
                                           "interval must be a number of seconds from 0.1 to 3600")});
      out->log = "auto-report start refused: bad interval";
      return;
    }
    interval = item->valuedouble;
  }
  // Read before the flag is set, as the reply says whether this was a start or a restart.
  bool was_active = state->report_active;
  state->report_active = true;
  // Whole milliseconds, rounded: 0.1 s gives 100 and 2.5 s gives 2500.
  state->report_interval_ms = static_cast<int64_t>(std::llround(interval * 1000.0));
  state->next_report_ms = now_ms;  // the first report goes out at once
  std::string msg = std::string(was_active ? "auto-report restarted" : "auto-report started") +
                    ", every " + FormatNumber(interval) + " s";
  cJSON *body = nullptr;
  JsonDoc doc(NewReply(reply, ids, kStatusOk, msg, &body));
  // Sent back even when the request gave none, so the host learns which default applies.
  cJSON_AddNumberToObject(body, "interval", interval);
  out->messages.push_back({"agentactionreq", Print(doc.root)});
  out->log = msg;
}

void HandleReportStop(AgentState *state, const RequestIds &ids, RequestOutcome *out) {
  // The text is chosen before the flag is cleared. Stopping twice is no error; the second reply
  // has the same status and only the wording differs.
  std::string msg = state->report_active ? "auto-report stopped" : "auto-report was not running";
  state->report_active = false;
  out->messages.push_back({"agentactionreq", SimpleReply(kCmdReportStop + 1, ids, kStatusOk, msg)});
  out->log = msg;
}

void HandleGetReadings(AgentState *state, const RequestIds &ids, RequestOutcome *out) {
  cJSON *body = nullptr;
  JsonDoc doc(NewReply(kCmdGetReadings + 1, ids, kStatusOk, "readings", &body));
  // The machine is read now, at the request, so the values do not depend on whether auto-reporting
  // runs.
  AddReadings(body, *state, ReadMachine());
  out->messages.push_back({"agentactionreq", Print(doc.root)});
  out->log = "readings sent";
}

void HandleSetSensor(AgentState *state, const cJSON *q, const RequestIds &ids, RequestOutcome *out) {
  const int reply = kCmdSetSensor + 1;
  // Queues the refusal and sets the log line. The refusals below all return before SimSensorSet is
  // reached, so a refused request changes nothing.
  auto refuse = [&](int status, const std::string &msg) {
    out->messages.push_back({"agentactionreq", SimpleReply(reply, ids, status, msg)});
    out->log = "set refused: " + msg;
  };
  const cJSON *sensor = cJSON_GetObjectItem(q, "sensor");
  if (!cJSON_IsString(sensor) || !sensor->valuestring) return refuse(kStatusBadRequest, "sensor must be a text");
  std::string name = sensor->valuestring;
  // These names match the "r" sensors listed in BuildCapability. A new read-only sensor belongs
  // here as well, or setting it would be answered as not found.
  if (name == "load1" || name == "memUsed" || name == "uptime")
    return refuse(kStatusReadOnly, "sensor " + name + " is read-only");
  if (name != kSensorName) return refuse(kStatusNotFound, "no sensor " + Cut(name, kMaxEchoedText));
  const cJSON *value = cJSON_GetObjectItem(q, "value");
  // The reply below spells the limits out as -40 and 125, so it has to follow any change to the
  // two constants.
  if (!cJSON_IsNumber(value) || !std::isfinite(value->valuedouble) ||
      value->valuedouble < kTemperatureMin || value->valuedouble > kTemperatureMax)
    return refuse(kStatusBadRequest, "value must be a number from -40 to 125");

  // The set reports whether this value crossed the threshold; the event further down depends on
  // that result.
  Crossing crossing = SimSensorSet(&state->sensor, value->valuedouble);
  std::string msg = std::string(kSensorName) + " set to " + FormatNumber(value->valuedouble) + " " + kSensorUnit;
  cJSON *body = nullptr;
  JsonDoc doc(NewReply(reply, ids, kStatusOk, msg, &body));
  cJSON_AddStringToObject(body, "sensor", kSensorName);
  cJSON_AddNumberToObject(body, "value", value->valuedouble);
  out->messages.push_back({"agentactionreq", Print(doc.root)});
  out->log = msg;
  // The reply is queued ahead of the event. The event is built after the set, so it carries the
  // new value.
  if (crossing != Crossing::kNone) out->messages.push_back({"eventnotify", EventMessage(*state, crossing)});
}

}  // namespace

// "a1" and "eventnotify" give "/korrit/admin/a1/eventnotify". The leading slash makes an empty
// first level, which puts the devID on the fourth.
std::string Topic(const std::string &dev, const std::string &kind) {
  return "/korrit/admin/" + dev + "/" + kind;
}

std::string AnnouncementMessage(const AgentState &state, int status) {
  // Built without NewMessage, because an announcement has a type in place of commCmd and
  // handlerName.
  JsonDoc doc(cJSON_CreateObject());
  cJSON *q = cJSON_AddObjectToObject(doc.root, "quilCommData");
  cJSON_AddStringToObject(q, "type", "Service");
  cJSON_AddStringToObject(q, "hostname", state.name.c_str());
  cJSON_AddNumberToObject(q, "status", status);
  return Print(doc.root);
}

std::string HeartbeatMessage(AgentState *state) {
  cJSON *q = nullptr;
  JsonDoc doc(NewMessage(kCmdHeartbeat, &q));
  cJSON_AddStringToObject(q, "devID", state->dev.c_str());
  // The counter moves on as the message is built, so each call uses up a number whether or not the
  // text is then sent.
  cJSON_AddNumberToObject(q, "seq", static_cast<double>(++state->heartbeat_seq));
  cJSON_AddNumberToObject(q, "timestamp", static_cast<double>(std::time(nullptr)));
  return Print(doc.root);
}

std::string CapabilityMessage(const AgentState &state, const MachineReadings &machine) {
  return BuildCapability(state, machine, RequestIds());
}

std::string DeviceInfoMessage(AgentState *state, const MachineReadings &machine) {
  cJSON *q = nullptr;
  JsonDoc doc(NewMessage(kCmdReportData, &q));
  cJSON_AddStringToObject(q, "devID", state->dev.c_str());
  cJSON_AddStringToObject(q, "hostname", state->name.c_str());
  // Reports count separately from heartbeats, so a gap in one series says nothing about the other.
  cJSON_AddNumberToObject(q, "seq", static_cast<double>(++state->report_seq));
  cJSON_AddNumberToObject(q, "timestamp", static_cast<double>(std::time(nullptr)));
  AddReadings(q, *state, machine);
  return Print(doc.root);
}

// Anything but kRose is worded as a fall, so call it only for a real crossing, as HandleSetSensor
// does by testing for kNone.
std::string EventMessage(const AgentState &state, Crossing crossing) {
  bool rose = crossing == Crossing::kRose;
  double value = SimSensorValue(state.sensor);
  // The way down is marked at the threshold less the hysteresis: with a threshold of 50 and a
  // hysteresis of 2, the texts would name 50 and 48. The "threshold" member holds the plain
  // threshold in both cases.
  std::string msg = std::string(kSensorName) + (rose ? " rose above " : " fell below ") +
                    FormatNumber(rose ? state.sensor.threshold : state.sensor.threshold - kTemperatureHysteresis) +
                    " " + kSensorUnit;
  cJSON *q = nullptr;
  JsonDoc doc(NewMessage(kCmdEvent, &q));
  cJSON_AddStringToObject(q, "devID", state.dev.c_str());
  cJSON_AddStringToObject(q, "hostname", state.name.c_str());
  cJSON_AddNumberToObject(q, "timestamp", static_cast<double>(std::time(nullptr)));
  cJSON *event = cJSON_AddObjectToObject(q, "event");
  cJSON_AddStringToObject(event, "sensor", kSensorName);
  cJSON_AddStringToObject(event, "state", rose ? "above" : "below");
  cJSON_AddStringToObject(event, "severity", rose ? "warning" : "info");
  cJSON_AddNumberToObject(event, "value", value);
  cJSON_AddStringToObject(event, "unit", kSensorUnit);
  cJSON_AddNumberToObject(event, "threshold", state.sensor.threshold);
  cJSON_AddStringToObject(event, "msg", msg.c_str());
  return Print(doc.root);
}

// Each way out sets a log line, and each except a reconnect queues at least one message. The state
// is changed only by the handlers, after the request has passed the checks here.
RequestOutcome HandleRequest(AgentState *state, const void *payload, int length, int64_t now_ms) {
  RequestOutcome out;
  RequestIds none;
  if (!payload || length <= 0) {
    out.messages.push_back({"agentactionreq", ErrorReply(none, false, 0, kStatusBadRequest, "empty request")});
    out.log = "empty request refused";
    return out;
  }
  // Tested before parsing, so an oversized request costs no parse and no tree.
  if (length > kMaxRequestBytes) {
    out.messages.push_back({"agentactionreq",
                            ErrorReply(none, false, 0, kStatusTooLarge, "request longer than 16384 bytes")});
    out.log = "request of " + std::to_string(length) + " bytes refused";
    return out;
  }
  // The payload comes with a length and need not end in a zero byte, so the parser is given that
  // length.
  JsonDoc doc(cJSON_ParseWithLength(static_cast<const char *>(payload), static_cast<size_t>(length)));
  if (!doc.root) {
    out.messages.push_back({"agentactionreq", ErrorReply(none, false, 0, kStatusBadRequest, "request is not JSON")});
    out.log = "request that is not JSON refused";
    return out;
  }
  const cJSON *q = cJSON_GetObjectItem(doc.root, "quilCommData");
  if (!cJSON_IsObject(q)) {
    out.messages.push_back({"agentactionreq",
                            ErrorReply(none, false, 0, kStatusBadRequest, "request has no quilCommData object")});
    out.log = "request without quilCommData refused";
    return out;
  }
  // Read before the command, so that even a request without a usable commCmd gets its ids back in
  // the error. The refusals above have no ids to echo.
  RequestIds ids = ReadIds(q);
  int cmd = 0;
  if (!GetInt(cJSON_GetObjectItem(q, "commCmd"), &cmd)) {
    out.messages.push_back({"agentactionreq",
                            ErrorReply(ids, false, 0, kStatusBadRequest, "commCmd missing or not an integer")});
    out.log = "request without commCmd refused";
    return out;
  }

  switch (cmd) {
    case kCmdReconnect:
      // No message is queued for this one; the flag asks the caller to announce the agent again.
      out.announce = true;
      out.log = "reconnect response: announcing again";
      break;
    case kCmdGetCapability:
      out.messages.push_back({"agentactionreq", BuildCapability(*state, ReadMachine(), ids)});
      out.log = "capability sent";
      break;
    case kCmdReportStart:
      HandleReportStart(state, q, ids, now_ms, &out);
      break;
    case kCmdReportStop:
      HandleReportStop(state, ids, &out);
      break;
    case kCmdGetReadings:
      HandleGetReadings(state, ids, &out);
      break;
    case kCmdSetSensor:
      HandleSetSensor(state, q, ids, &out);
      break;
    default:
      // The command was readable, so it is passed along and the host can see which one was not
      // known.
      out.messages.push_back({"agentactionreq", ErrorReply(ids, true, cmd, kStatusNotFound,
                                                           "unknown commCmd " + std::to_string(cmd))});
      out.log = "unknown commCmd " + std::to_string(cmd) + " refused";
      break;
  }
  return out;
}

}  // namespace svagent
