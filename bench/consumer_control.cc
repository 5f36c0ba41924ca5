/*
 * Counts what a consumer receives and reports throughput, CPU time and latency. The consumer's
 * callbacks feed shared atomics and a latency table, while ConsumerControlLoop reads commands from
 * stdin and answers on descriptor 3. ConsumerOpenControl has to run first, or replies are dropped.
 * A run is a start command, the messages, then a sent command with the number published.
 */
#include "consumer_control.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_payload.h"

namespace svbench {
namespace {

constexpr size_t kMaxSamples = 4u << 20;
// No message for this long after the publisher finished: the rest is lost.
constexpr int kQuietMs = 500;
constexpr int kMaxWaitMs = 300000;

std::atomic<uint64_t> received{0};
std::atomic<uint64_t> services{0};
std::atomic<uint64_t> firstNs{0};
std::atomic<uint64_t> lastNs{0};
// Allocated and zeroed at startup, 16 MiB in all, so recording a sample never allocates. Messages
// beyond the table are counted but leave no latency.
std::vector<uint32_t> latencyNs(kMaxSamples);
FILE* control = nullptr;

// User plus system time of the whole process, all threads included.
uint64_t CpuNs() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_usec) * 1000ull;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  // The rank is rounded down: for 1000 values, 0.99 * 999 = 989.01 picks index 989. nth_element
  // reorders the vector, so callers pass a copy.
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

void ConsumerOnData(const char* payload, size_t length) {
  // Taken before anything else, so the bookkeeping here is not counted as latency.
  uint64_t now = NowNs();
  uint32_t seq = 0;
  uint64_t sent = 0;
  // The old value is this message's own slot, so concurrent callbacks do not share one.
  uint64_t index = received.fetch_add(1, std::memory_order_relaxed);
  if (index == 0) firstNs.store(now, std::memory_order_relaxed);
  lastNs.store(now, std::memory_order_relaxed);
  if (index < kMaxSamples && ReadStamp(payload, length, &seq, &sent) && now >= sent)
    latencyNs[index] = static_cast<uint32_t>(std::min<uint64_t>(now - sent, UINT32_MAX));
}

void ConsumerOnService() { services.fetch_add(1, std::memory_order_relaxed); }

void ConsumerReply(const char* line) {
  static std::mutex lock;
  // Event callbacks and the control loop both reply; the lock keeps a line and its newline
  // together.
  std::lock_guard<std::mutex> hold(lock);
  if (control == nullptr) return;
  std::fputs(line, control);
  std::fputc('\n', control);
  std::fflush(control);
}

bool ConsumerOpenControl() {
  control = fdopen(3, "w");
  return control != nullptr;
}

void ConsumerControlLoop() {
  uint64_t cpuStart = 0;
  char line[128];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    unsigned long long n = 0;
    char reply[256];
    int waitMs = 0;
    if (std::sscanf(line, "ready %llu %d", &n, &waitMs) == 2) {
      // The services counter is not reset by start, so n is a total since the process began.
      for (int ms = 0; ms < waitMs && services.load() < n; ms++) SleepMs(1);
      if (services.load() >= n) {
        ConsumerReply("ready");
      } else {
        std::snprintf(reply, sizeof reply, "notready %llu",
                      static_cast<unsigned long long>(services.load()));
        ConsumerReply(reply);
      }
    } else if (std::strncmp(line, "start", 5) == 0) {
      received = 0;
      firstNs = 0;
      lastNs = 0;
      cpuStart = CpuNs();
      ConsumerReply("started");
    } else if (std::sscanf(line, "sent %llu", &n) == 1) {
      uint64_t seen = received.load();
      int quiet = 0;
      for (int ms = 0; ms < kMaxWaitMs && seen < n && quiet < kQuietMs; ms++) {
        SleepMs(1);
        uint64_t now = received.load();
        // Counts polls in a row without a new message; one arrival sets it back to 0. The wait
        // ends when n are in, after 500 quiet polls, or at the overall limit.
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
      }
      // Read before the copying and sorting below, which would otherwise add to the result.
      uint64_t cpu = CpuNs() - cpuStart;
      seen = received.load();
      std::vector<uint32_t> sample(latencyNs.begin(),
                                   latencyNs.begin() + static_cast<long>(std::min<uint64_t>(seen, kMaxSamples)));
      uint32_t p50 = Percentile(sample, 0.50);
      uint32_t p99 = Percentile(sample, 0.99);
      uint32_t max = sample.empty() ? 0 : *std::max_element(sample.begin(), sample.end());
      std::snprintf(reply, sizeof reply,
                    "result received=%llu cpu_ns=%llu span_ns=%llu p50_ns=%u p99_ns=%u max_ns=%u",
                    static_cast<unsigned long long>(seen), static_cast<unsigned long long>(cpu),
                    static_cast<unsigned long long>(lastNs.load() - firstNs.load()), p50, p99, max);
      ConsumerReply(reply);
    } else if (std::strncmp(line, "quit", 4) == 0) {
      break;
    }
  }
}

}  // namespace svbench
