// Messages of the benchmark: devIDs of both shapes, announcements,
// capabilities and stamped deviceinfo payloads of an exact size.  Shared by
// the publisher, both consumers and the dispatch benchmarks, so every side
// measures the same bytes.
#ifndef BENCH_BENCH_PAYLOAD_H
#define BENCH_BENCH_PAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace svbench {

enum class DevIdShape {
  kReal,   // 12 to 16 hexadecimal digits, spread like real device ids
  kWorst,  // the same lengths, every one ending in '0': one bucket of the tables
};

bool ParseShape(const std::string& text, DevIdShape* shape);
const char* ShapeName(DevIdShape shape);

// The devID of service i (0-based); distinct for distinct i.
std::string DevId(DevIdShape shape, int i);
std::string ServiceName(int i);
std::string Topic(const std::string& devID, const char* kind);

// {"quilCommData":{"type":"Service","hostname":<name>,"status":1}}
std::string Announcement(const std::string& name);
// A capability reply (agentactionreq with infoSpec) of exactly size bytes.
std::string Capability(size_t size);
// An action reply (agentactionreq with commCmd, no infoSpec) of size bytes.
std::string ActionReply(size_t size);
// A heartbeat (notify).
std::string Heartbeat();

// A deviceinfo / eventnotify payload of exactly size bytes (at least
// kMinPayload): readings records, a sequence number and a send time at
// fixed offsets, which StampPayload rewrites in place.
constexpr size_t kMinPayload = 128;
std::string Payload(size_t size);
void StampPayload(char* payload, uint32_t seq, uint64_t sendNs);
// Reads the stamp back: false when the payload is not one of ours.
bool ReadStamp(const char* payload, size_t length, uint32_t* seq, uint64_t* sendNs);

// CLOCK_MONOTONIC in ns: one clock for every process on the machine.
uint64_t NowNs();

}  // namespace svbench

#endif  // BENCH_BENCH_PAYLOAD_H
