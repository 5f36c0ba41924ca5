// The hardening tests' extras: their defaults, thread counts and host
// threads.
#include "hardening_support.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

namespace svtest {

HarnessOptions HardeningOptions(const BrokerOptions& broker) {
  HarnessOptions options;
  options.broker = broker;
  options.observe = kObserveCallbacks;
  return options;
}

int ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) {
    // The directory lists "." and ".." beside the numeric thread ids; skipping names that begin
    // with a dot leaves one entry per thread.
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

bool WaitThreadsAtMost(int n, int timeout_ms) {
  return WaitUntil([n] { return ThreadCount() <= n; }, timeout_ms);
}

void HostThreads::Start(int threads, const std::function<void(int)>& body) {
  for (int i = 0; i < threads; ++i) pool.emplace_back(body, i);
}

void HostThreads::Join() {
  // The flag goes up before the first join, since a body that loops until stop would otherwise
  // keep its join waiting forever.
  stop = true;
  for (std::thread& t : pool) {
    // A joined thread is no longer joinable, so a test may call Join itself and the destructor can
    // call it again.
    if (t.joinable()) t.join();
  }
}

void HostThreads::Fault(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu);
  if (faults.size() < 20) faults.push_back(what);
}

std::vector<std::string> HostThreads::Faults() {
  std::lock_guard<std::mutex> lock(mu);
  return faults;
}

bool SlowTestsWanted() {
  const char* slow = std::getenv("SV_TEST_SLOW");
  return slow != nullptr && std::strcmp(slow, "1") == 0;
}

}  // namespace svtest
