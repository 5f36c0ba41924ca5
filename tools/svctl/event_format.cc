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
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  std::tm fields{};
  char day[32];
  if (!calendar(static_cast<std::time_t>(secs), &fields) ||
      std::strftime(day, sizeof day, format, &fields) == 0)
    day[0] = '\0';
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03d", day, static_cast<int>(rest));
  return stamp;
}

}  // namespace

const char *EventName(int code) {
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
  while (back > 0 && n - back < 3 &&
         (static_cast<unsigned char>(data[back]) & 0xC0) == 0x80)
    back--;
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
  if (kept < e.data.size()) {
    cJSON_AddNumberToObject(root.get(), "dataLeftOut",
                            static_cast<double>(e.data.size() - kept));
    cJSON_AddStringToObject(root.get(), "data", e.data.substr(0, kept).c_str());
  } else {
    cJSON_AddStringToObject(root.get(), "data", e.data.c_str());
  }
  JsonText text(cJSON_PrintUnformatted(root.get()));
  return text ? std::string(text.get()) : std::string("{}");
}
