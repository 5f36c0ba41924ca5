// Event lines and JSON objects for watch and for replies to requests.
#include "event_format.h"

#include <cJSON.h>

#include <cstdio>
#include <ctime>

#include "json_ptr.h"
#include "platform/console.h"

namespace {

// Seconds since the epoch and the millisecond within it.
void SplitTime(std::chrono::system_clock::time_point when, std::time_t *secs,
               int *millis) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                when.time_since_epoch())
                .count();
  long long s = ms / 1000;
  long long rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    s -= 1;
  }
  *secs = static_cast<std::time_t>(s);
  *millis = static_cast<int>(rest);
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

std::string FormatEventLine(const Event &e, size_t maxChars) {
  std::time_t secs;
  int millis;
  SplitTime(e.when, &secs, &millis);
  std::tm local{};
  ConsoleLocalTime(secs, &local);
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0)
    stamp[0] = '\0';
  std::string service = ShortForm(e.service, 64);
  char head[160];
  std::snprintf(head, sizeof head, "%s.%03d  %-20s  %-16s  ", stamp, millis,
                EventName(e.code), service.c_str());
  return head + ShortForm(e.data, maxChars);
}

std::string FormatEventJson(const Event &e) {
  std::time_t secs;
  int millis;
  SplitTime(e.when, &secs, &millis);
  std::tm utc{};
  ConsoleUtcTime(secs, &utc);
  char day[32];
  if (std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &utc) == 0)
    day[0] = '\0';
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s.%03dZ", day, millis);

  JsonPtr root(cJSON_CreateObject());
  if (!root) return "{}";
  cJSON_AddStringToObject(root.get(), "time", stamp);
  cJSON_AddNumberToObject(root.get(), "event", e.code);
  cJSON_AddStringToObject(root.get(), "name", EventName(e.code));
  cJSON_AddStringToObject(root.get(), "service", e.service.c_str());
  cJSON_AddNumberToObject(root.get(), "dataLength",
                          static_cast<double>(e.data.size()));
  cJSON_AddStringToObject(root.get(), "data", e.data.c_str());
  JsonText text(cJSON_PrintUnformatted(root.get()));
  return text ? std::string(text.get()) : std::string("{}");
}
