// Bounded waits on conditions; they return as soon as the condition holds.
#ifndef SV_TESTS_SUPPORT_TEST_WAIT_H
#define SV_TESTS_SUPPORT_TEST_WAIT_H

#include <chrono>
#include <thread>

namespace svtest {

// Generous bounds: the suites also run under valgrind and on 2 cores.
constexpr int kShortMs = 10000;
constexpr int kLongMs = 30000;

// Polls `pred` until it holds or timeout_ms pass; the final answer of `pred`.
// For state without a condition variable (e.g. SV_GetServiceStatus).
template <typename Pred>
bool WaitUntil(Pred pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_WAIT_H
