// svctl serve's counters, for GET /metrics in Prometheus' text format.
// The main thread counts each event and each of the library's lines as it
// takes them from the queue; an HTTP thread renders.  The library prints a
// line for every message it drops, so a count of its lines is the count of
// its drops, also where nobody reads the lines themselves.
#ifndef SVCTL_SERVE_METRICS_H
#define SVCTL_SERVE_METRICS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "event_queue.h"

struct ServeHub;
namespace httplib {
class Server;
}

// Which counter a line of the library adds to, and by how much.
enum class LineFamily {
  kNone,     // not counted: routine, or said once at the start
  kDropped,  // an agent's message dropped or refused
  kNotice,   // something else worth counting
};
struct LineCount {
  LineFamily family = LineFamily::kNone;
  const char *reason = "";
  uint64_t count = 0;
};

// The counter of one whole line, without its line end, as the library
// prints it.  A refusal line that stands for several refusals counts them
// all.
LineCount CountLibraryLine(std::string_view line);

// Every reason of a family, in the order the metrics list them.
const std::vector<const char *> &LineReasons(LineFamily family);

// Label value of the text format: backslash, double quote and line feed
// escaped; a byte that is not UTF-8 written as \xNN, which Prometheus would
// otherwise refuse the whole scrape for.
std::string MetricLabelValue(std::string_view text);

// A service as the metrics know it.  Gone ones are kept, up to a bound,
// so that their silence can still be seen.
struct MetricService {
  bool ready = false;
  std::chrono::steady_clock::time_point heard;  // latest event of it
};

// Guarded by mutex.
struct ServeMetrics {
  std::mutex mutex;
  bool connected = false;
  uint64_t connections = 0;
  uint64_t events[8] = {};
  uint64_t queueDropped = 0;  // lost in serve's own queue
  std::map<std::string, uint64_t> dropped;  // by reason
  std::map<std::string, uint64_t> notices;  // by reason
  std::map<std::string, MetricService> services;
  size_t notReady = 0;  // of services
  size_t maxGone = 1024;
};

void MetricsOnEvent(ServeMetrics *metrics, const Event &e);
void MetricsOnLine(ServeMetrics *metrics, std::string_view line);
void MetricsOnQueueDropped(ServeMetrics *metrics, size_t count);

// The exposition.  listed: the library's service names (those without a
// capability yet are "waiting"); the hub gives the streams.
std::string RenderMetrics(ServeMetrics *metrics, ServeHub *hub,
                          const std::vector<std::string> &listed);

// GET /metrics, with the token as "Authorization: Bearer T".  Before the
// server's catch-all route.
void AddMetricsRoute(httplib::Server &svr, ServeMetrics *metrics, ServeHub *hub,
                     const std::string &token);

#endif  // SVCTL_SERVE_METRICS_H
