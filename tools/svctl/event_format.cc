// Event lines and JSON objects for watch and for replies to requests.
#include "event_format.h"

#include <cJSON.h>

#include <cstdio>
#include <ctime>

#include "json_ptr.h"
#include "tools/common/console.h"

namespace {

// when as "<format>.mmm" in local time or UTC; the part before the
// milliseconds empty when the OS cannot convert it.
std::string Stamp(std::chrono::system_clock::time_point when,
                  bool (*calendar)(std::time_t secs, std::tm *out),
                  const char *format) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                when.time_since_epoch())
                .count();
  long long secs = ms / 1000;
  long long rest = ms % 1000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. For -1 ms, secs is
  // 0 and rest -1; the step makes them -1 and 999, which is the same instant with milliseconds in
  // 0..999.
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  std::tm fields{};
  char day[32];
  // strftime leaves the buffer unspecified when it returns 0, so day is emptied by hand before it
  // is printed.
  if (!calendar(static_cast<std::time_t>(secs), &fields) ||
      std::strftime(day, sizeof day, format, &fields) == 0)
    day[0] = '\0';
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03d", day, static_cast<int>(rest));
  return stamp;
}

constexpr size_t kMaxSensors = 64;     // units kept per service
constexpr size_t kMaxTextBytes = 32;   // of a sensor name or unit kept

// A member's value as a person reads it; empty for objects and arrays.
std::string ValueText(const cJSON *v) {
  if (cJSON_IsNumber(v)) {
    char text[32];
    // Ten significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3. Larger values
    // turn to exponent form, 12345678901 becoming 1.23456789e+10.
    std::snprintf(text, sizeof text, "%.10g", v->valuedouble);
    return text;
  }
  // An empty string comes back as "-", so callers that skip empty results still show the member.
  if (cJSON_IsString(v) && v->valuestring != nullptr) return ShortForm(v->valuestring, kMaxTextBytes);
  if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? "true" : "false";
  if (cJSON_IsNull(v)) return "null";
  // A missing member, passed as null, also ends here, because the cJSON type checks are false for
  // null.
  return "";
}

// " Cel": the unit to write after a value; none for a count ("1").
std::string UnitSuffix(const std::string &unit) {
  return unit.empty() || unit == "1" ? "" : " " + unit;
}

}  // namespace

void LearnUnits(SensorUnits *units, const std::string &service,
                std::string_view capability) {
  // The old units go first, so every early return below leaves the service with none rather than
  // with stale ones.
  units->byService.erase(service);
  JsonPtr doc(cJSON_ParseWithLength(capability.data(), capability.size()));
  // cJSON lookups on null give null, so a failed parse or a missing level needs no check of its
  // own and ends at the array test.
  const cJSON *info = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "quilCommData"), "infoSpec");
  const cJSON *sensors = cJSON_GetObjectItem(info, "sensors");
  if (!cJSON_IsArray(sensors)) return;
  std::map<std::string, std::string> known;
  const cJSON *sensor = nullptr;
  cJSON_ArrayForEach(sensor, sensors) {
    if (known.size() >= kMaxSensors) break;
    const cJSON *name = cJSON_GetObjectItem(sensor, "name");
    const cJSON *unit = cJSON_GetObjectItem(sensor, "unit");
    if (!cJSON_IsString(name) || !cJSON_IsString(unit)) continue;
    // Names are stored in the same short form, with the same limit, that ReadingsForm uses for its
    // lookup; changing one alone would lose the units of long names. A repeated name keeps its
    // last unit.
    known[ShortForm(name->valuestring, kMaxTextBytes)] = ShortForm(unit->valuestring, kMaxTextBytes);
  }
  if (!known.empty()) units->byService[service] = std::move(known);
}

std::string ReadingsForm(const Event &e, const SensorUnits &units) {
  if (e.code != SV_EVT_AUTOREPORT && e.code != SV_EVT_EVENT_NOTIFY) return "";
  JsonPtr doc(cJSON_ParseWithLength(e.data.data(), e.data.size()));
  const cJSON *body = cJSON_GetObjectItem(doc.get(), "quilCommData");
  std::string out;
  if (e.code == SV_EVT_AUTOREPORT) {
    const cJSON *readings = cJSON_GetObjectItem(body, "readings");
    if (!cJSON_IsObject(readings)) return "";
    auto service = units.byService.find(e.service);
    const cJSON *r = nullptr;
    cJSON_ArrayForEach(r, readings) {
      std::string value = ValueText(r);
      if (value.empty() || r->string == nullptr) continue;
      std::string name = ShortForm(r->string, kMaxTextBytes);
      std::string unit;
      if (service != units.byService.end()) {
        auto known = service->second.find(name);
        // A null reading gets no unit: it prints as "load1=null" even when the unit is known.
        if (known != service->second.end() && !cJSON_IsNull(r)) unit = UnitSuffix(known->second);
      }
      if (!out.empty()) out += ", ";
      out += name + "=" + value + unit;
    }
    // "-" means the shape was right but held nothing to show, which keeps it apart from the empty
    // string for another shape.
    return out.empty() ? "-" : out;
  }
  const cJSON *event = cJSON_GetObjectItem(body, "event");
  if (!cJSON_IsObject(event)) return "";
  const cJSON *unit = cJSON_GetObjectItem(event, "unit");
  // An event carries its own unit, so the units learned from capabilities are not consulted here.
  std::string unitText = cJSON_IsString(unit) ? UnitSuffix(ShortForm(unit->valuestring, kMaxTextBytes)) : "";
  // The members print in this order whatever their order in the JSON, and absent ones are skipped.
  for (const char *member : {"sensor", "state", "value", "severity"}) {
    std::string value = ValueText(cJSON_GetObjectItem(event, member));
    if (value.empty()) continue;
    if (!out.empty()) out += " ";
    out += std::string(member) + "=" + value;
    if (std::string_view(member) == "value") out += unitText;
  }
  return out;
}

const char *EventName(int code) {
  // The index is the event code, so the order must follow the library's numbering. The queue's own
  // negative codes fall outside and give "UNKNOWN".
  static const char *const kNames[] = {
      "BROKER_DISCONNECTED", "BROKER_CONNECTED", "SERVICE_CONNECTED",
      "SERVICE_DISCONNECTED", "CAPABILITY",      "AUTOREPORT",
      "ACTION_RESULT",        "EVENT_NOTIFY",
  };
  if (code < 0 || code >= static_cast<int>(sizeof kNames / sizeof kNames[0]))
    return "UNKNOWN";
  return kNames[code];
}

std::string ShortForm(std::string_view data, size_t maxChars) {
  if (data.empty()) return "-";
  std::string out;
  bool lastBlank = false;
  size_t i = 0;
  // The limit counts characters written, not bytes read, so a run of blanks costs one. With
  // maxChars 3, "a  b  c" stops after "a b", skips the blanks that follow, finds "c" left over and
  // gives "a b... (7 bytes)". The tail comes on top of maxChars.
  for (; i < data.size() && out.size() < maxChars; i++) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
                 c == '\v' || c == '\f';
    if (blank) {
      if (!lastBlank && !out.empty()) out.push_back(' ');
      lastBlank = true;
      continue;
    }
    lastBlank = false;
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  }
  // Blanks left at the end are not worth cutting for.
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' ||
                             data[i] == '\r' || data[i] == '\n'))
    i++;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (i < data.size()) {
    char tail[48];
    std::snprintf(tail, sizeof tail, "... (%llu bytes)",
                  static_cast<unsigned long long>(data.size()));
    out += tail;
  }
  return out;
}

std::string UtcStamp(std::chrono::system_clock::time_point when) {
  return Stamp(when, ConsoleUtcTime, "%Y-%m-%dT%H:%M:%S") + "Z";
}

std::string FormatEventLine(const Event &e, size_t maxChars) {
  std::string stamp = Stamp(e.when, ConsoleLocalTime, "%Y-%m-%d %H:%M:%S");
  std::string service = ShortForm(e.service, 64);
  // Only the bounded columns go through this buffer: the service is cut at 64 characters plus its
  // tail. The data is appended afterwards as a string, so maxChars may exceed the buffer.
  char head[160];
  std::snprintf(head, sizeof head, "%s  %-20s  %-16s  ", stamp.c_str(),
                EventName(e.code), service.c_str());
  return head + ShortForm(e.data, maxChars);
}

size_t JsonFitLength(std::string_view data, size_t maxJson) {
  size_t cost = 0, n = 0;
  for (; n < data.size(); n++) {
    auto c = static_cast<unsigned char>(data[n]);
    size_t step = c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
    if (cost + step > maxJson) break;
    cost += step;
  }
  if (n == data.size()) return n;
  // Back to the first byte of the sequence that was cut.
  size_t back = n;
  // data[n] is the first byte left out. If it continues a sequence, the cut moves back to the lead
  // byte, at most three steps, as UTF-8 has no more continuation bytes. For 61 C3 A9 with maxJson
  // 2, n is 2 and the result 1.
  while (back > 0 && n - back < 3 &&
         (static_cast<unsigned char>(data[back]) & 0xC0) == 0x80)
    back--;
  // No lead byte within reach means the data is not UTF-8, so the cut stays where the limit put
  // it.
  return (static_cast<unsigned char>(data[back]) & 0xC0) == 0x80 ? n : back;
}

std::string FormatEventJson(const Event &e, size_t maxDataJson) {
  std::string stamp = UtcStamp(e.when);
  JsonPtr root(cJSON_CreateObject());
  if (!root) return "{}";
  cJSON_AddStringToObject(root.get(), "time", stamp.c_str());
  cJSON_AddNumberToObject(root.get(), "event", e.code);
  cJSON_AddStringToObject(root.get(), "name", EventName(e.code));
  cJSON_AddStringToObject(root.get(), "service", e.service.c_str());
  cJSON_AddNumberToObject(root.get(), "dataLength",
                          static_cast<double>(e.data.size()));
  size_t kept = JsonFitLength(e.data, maxDataJson);
  // For the three bytes a"b and a limit of 3, two bytes are kept, dataLength stays 3 and
  // dataLeftOut is 1.
  if (kept < e.data.size()) {
    cJSON_AddNumberToObject(root.get(), "dataLeftOut",
                            static_cast<double>(e.data.size() - kept));
    cJSON_AddStringToObject(root.get(), "data", e.data.substr(0, kept).c_str());
  } else {
    cJSON_AddStringToObject(root.get(), "data", e.data.c_str());
  }
  JsonText text(cJSON_PrintUnformatted(root.get()));
  // When memory runs out the caller still gets a valid JSON object on one line.
  return text ? std::string(text.get()) : std::string("{}");
}
