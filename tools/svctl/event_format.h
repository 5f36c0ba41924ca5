// How svctl shows one library event: a line for people, a JSON object for
// scripts.  Both always fit on one line.
#ifndef SVCTL_EVENT_FORMAT_H
#define SVCTL_EVENT_FORMAT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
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

#endif  // SVCTL_EVENT_FORMAT_H
