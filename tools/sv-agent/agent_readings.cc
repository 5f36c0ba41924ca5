// Readings of sv-agent.  /proc is read afresh for every sample; a file that
// is missing or malformed gives NaN for its reading, never a failure.
#include "agent_readings.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace svagent {
namespace {

// The first line of a small /proc file.
bool ReadFirstLine(const char *path, char *buffer, size_t size) {
  FILE *file = std::fopen(path, "r");
  if (!file) return false;
  bool ok = std::fgets(buffer, static_cast<int>(size), file) != nullptr;
  std::fclose(file);
  return ok;
}

double ReadFirstNumber(const char *path) {
  char line[256];
  double value = NAN;
  if (!ReadFirstLine(path, line, sizeof line)) return NAN;
  if (std::sscanf(line, "%lf", &value) != 1 || !std::isfinite(value) || value < 0) return NAN;
  return value;
}

// MemTotal and MemAvailable of /proc/meminfo, in KiB.
void ReadMemInfo(double *total_kib, double *available_kib) {
  *total_kib = NAN;
  *available_kib = NAN;
  FILE *file = std::fopen("/proc/meminfo", "r");
  if (!file) return;
  char line[256];
  while (std::fgets(line, sizeof line, file)) {
    double v = 0;
    if (std::sscanf(line, "MemTotal: %lf", &v) == 1) *total_kib = v;
    else if (std::sscanf(line, "MemAvailable: %lf", &v) == 1) *available_kib = v;
  }
  std::fclose(file);
}

double Round(double value, double step) { return std::round(value / step) * step; }

uint64_t NextRandom(uint64_t *state) {
  uint64_t x = *state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  *state = x;
  return x;
}

Crossing TestThreshold(SimSensor *sensor) {
  double value = SimSensorValue(*sensor);
  if (!sensor->above && value > sensor->threshold) {
    sensor->above = true;
    return Crossing::kRose;
  }
  if (sensor->above && value < sensor->threshold - kTemperatureHysteresis) {
    sensor->above = false;
    return Crossing::kFell;
  }
  return Crossing::kNone;
}

}  // namespace

MachineReadings ReadMachine() {
  MachineReadings r;
  r.load1 = ReadFirstNumber("/proc/loadavg");
  r.uptime_s = ReadFirstNumber("/proc/uptime");
  if (std::isfinite(r.uptime_s)) r.uptime_s = std::floor(r.uptime_s);
  double total = NAN, available = NAN;
  ReadMemInfo(&total, &available);
  r.mem_total_mib = std::isfinite(total) ? Round(total / 1024.0, 0.1) : NAN;
  r.mem_used_mib = (std::isfinite(total) && std::isfinite(available) && available <= total)
                       ? Round((total - available) / 1024.0, 0.1)
                       : NAN;
  return r;
}

int OnlineCpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return 1;
  if (n > 4096) return 4096;
  return static_cast<int>(n);
}

void SimSensorInit(SimSensor *sensor, double set_point, double threshold, uint64_t seed) {
  sensor->set_point = set_point;
  sensor->wander = 0.0;
  sensor->threshold = threshold;
  sensor->rng = seed ? seed : 0x9e3779b97f4a7c15ull;
  // The state at start is taken as it is: only a crossing raises an event.
  sensor->above = SimSensorValue(*sensor) > threshold;
}

double SimSensorValue(const SimSensor &sensor) {
  double v = sensor.set_point + sensor.wander;
  if (v < kTemperatureMin) v = kTemperatureMin;
  if (v > kTemperatureMax) v = kTemperatureMax;
  return Round(v, 0.01);
}

Crossing SimSensorTick(SimSensor *sensor) {
  // A step of -0.1, 0 or +0.1, kept within the noise band.
  int step = static_cast<int>(NextRandom(&sensor->rng) % 3) - 1;
  double w = sensor->wander + 0.1 * step;
  if (w > kTemperatureNoise) w = kTemperatureNoise;
  if (w < -kTemperatureNoise) w = -kTemperatureNoise;
  sensor->wander = Round(w, 0.1);
  return TestThreshold(sensor);
}

Crossing SimSensorSet(SimSensor *sensor, double set_point) {
  sensor->set_point = set_point;
  sensor->wander = 0.0;
  return TestThreshold(sensor);
}

}  // namespace svagent
