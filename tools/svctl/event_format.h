// How svctl shows one library event: a line for people, a JSON object for
// scripts.  Both always fit on one line.
#ifndef SVCTL_EVENT_FORMAT_H
#define SVCTL_EVENT_FORMAT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <map>
#include <string_view>

#include "event_queue.h"

// "SERVICE_CONNECTED" and so on; "UNKNOWN" for codes outside 0..7.
const char *EventName(int code);

// data on one line: blank runs become one blank, other control bytes '?';
// longer than maxChars it is cut and ends "... (N bytes)".  "-" when empty.
std::string ShortForm(std::string_view data, size_t maxChars);

// "2024-05-01T10:00:00.123Z": when in UTC.
std::string UtcStamp(std::chrono::system_clock::time_point when);

// "2024-05-01 12:00:00.123  SERVICE_CONNECTED     agent-1          {...}"
// in local time, without a line end; the data in short form, cut at
// maxChars.
std::string FormatEventLine(const Event &e, size_t maxChars);

// How many leading bytes of data fit in maxJson bytes once written as a
// JSON string (quotes and backslashes take two, other control bytes six),
// never ending inside a UTF-8 sequence.
size_t JsonFitLength(std::string_view data, size_t maxJson);

// {"time":"2024-05-01T10:00:00.123Z","event":2,"name":"SERVICE_CONNECTED",
//  "service":"agent-1","dataLength":123,"data":"<the whole text>"} on one
// line, without a line end.  data is the exact text as a JSON string; with
// maxDataJson, a longer text is cut to fit it and "dataLeftOut" says how
// many bytes were left out (dataLength stays the whole length).
std::string FormatEventJson(const Event &e, size_t maxDataJson = SIZE_MAX);

// The unit of each sensor of each service, from the sample agent's shape of
// capability (quilCommData.infoSpec.sensors: name, unit), for watch's
// readings.  Bounded: an agent chooses what its capability holds.
struct SensorUnits {
  std::map<std::string, std::map<std::string, std::string>> byService;
};

// Takes the units of a capability's sensors for service (replacing what
// was known of it); a capability of another shape leaves none.
void LearnUnits(SensorUnits *units, const std::string &service,
                std::string_view capability);

// What a person reads in an auto-report (event 5) or an event notification
// (7) of the sample agent's shape: "load1=0.2, memUsed=357.1 MiB, ..." from
// quilCommData.readings; "sensor=temperature state=above value=60 Cel
// severity=warning" from quilCommData.event.  Empty for any other shape.
std::string ReadingsForm(const Event &e, const SensorUnits &units);

#endif  // SVCTL_EVENT_FORMAT_H
