// What sv-agent measures: a few real readings of the machine from /proc and
// one simulated temperature sensor with a threshold.
#ifndef TOOLS_SV_AGENT_AGENT_READINGS_H
#define TOOLS_SV_AGENT_AGENT_READINGS_H

#include <cstdint>

namespace svagent {

// Range of the simulated sensor, Cel: that of a common industrial sensor.
constexpr double kTemperatureMin = -40.0;
constexpr double kTemperatureMax = 125.0;
// The simulated value wanders at most this far from its set point, less than
// the hysteresis, so one change of the set point gives at most one event.
constexpr double kTemperatureNoise = 0.3;
constexpr double kTemperatureHysteresis = 1.0;

// One sample of the machine.  A reading that could not be taken is NaN and
// goes on the wire as null.
struct MachineReadings {
  double load1;          // 1-minute load average, /proc/loadavg
  double mem_used_mib;   // MemTotal - MemAvailable, /proc/meminfo
  double mem_total_mib;  // MemTotal
  double uptime_s;       // /proc/uptime
};

MachineReadings ReadMachine();

// Processors online (at least 1).
int OnlineCpus();

// The simulated sensor: a set point, a small bounded wander around it, and
// the state of its threshold (above or not).
struct SimSensor {
  double set_point;
  double wander;      // within +-kTemperatureNoise
  double threshold;
  bool above;         // value > threshold, with hysteresis on the way down
  uint64_t rng;       // xorshift state, never 0
};

// What a change of the sensor did to its threshold state.
enum class Crossing { kNone, kRose, kFell };

void SimSensorInit(SimSensor *sensor, double set_point, double threshold, uint64_t seed);

// The current value, rounded to 0.01 and kept within the sensor's range.
double SimSensorValue(const SimSensor &sensor);

// One step of wander (call about once a second), then the threshold test.
Crossing SimSensorTick(SimSensor *sensor);

// A new set point (checked by the caller to lie within range), then the
// threshold test.
Crossing SimSensorSet(SimSensor *sensor, double set_point);

}  // namespace svagent

#endif  // TOOLS_SV_AGENT_AGENT_READINGS_H
