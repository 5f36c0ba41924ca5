// What the hardening tests add to the library fixture: their broker and
// observer defaults, readers of the process's threads, host threads that
// hammer the exports, and the switch for the long tests.
#ifndef SV_TESTS_HARDENING_HARDENING_SUPPORT_H
#define SV_TESTS_HARDENING_HARDENING_SUPPORT_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_harness.h"

namespace svtest {

// The hardening default: a counting broker (or `broker`), and an observer
// of the library's writes to agents only, so that bursts from the agents do
// not pile up in it.
HarnessOptions HardeningOptions(const BrokerOptions& broker = CountingBroker());

// Threads of this process (entries of /proc/self/task).
int ThreadCount();
// Waits until the process has `n` threads or fewer.
bool WaitThreadsAtMost(int n, int timeout_ms);

// Host threads each running body(seed) until Join; what they find wrong is
// kept (the first 20).  Declare it after what the bodies use, so that it
// joins first.
struct HostThreads {
  HostThreads() = default;
  ~HostThreads() { Join(); }
  HostThreads(const HostThreads&) = delete;
  HostThreads& operator=(const HostThreads&) = delete;

  void Start(int threads, const std::function<void(int)>& body);
  void Join();
  void Fault(const std::string& what);
  std::vector<std::string> Faults();

  std::atomic<bool> stop{false};
  std::mutex mu;  // guards faults
  std::vector<std::string> faults;
  std::vector<std::thread> pool;
};

// Whether SV_TEST_SLOW=1 asks for the long tests.
bool SlowTestsWanted();

}  // namespace svtest

#endif  // SV_TESTS_HARDENING_HARDENING_SUPPORT_H
