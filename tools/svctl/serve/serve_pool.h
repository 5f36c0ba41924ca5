// Connection threads for svctl serve, started as requests need them: an
// event stream holds its thread for as long as the browser stays, so each
// kind of request has a pool of its own, and a pool that is full and has
// its queue full refuses at once rather than keep a connection waiting.
#ifndef SVCTL_SERVE_POOL_H
#define SVCTL_SERVE_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Guarded by mutex_.
class ServePool {
 public:
  ServePool(size_t maxThreads, size_t maxQueued)
      : maxThreads_(maxThreads), maxQueued_(maxQueued) {}
  ~ServePool();
  ServePool(const ServePool &) = delete;
  ServePool &operator=(const ServePool &) = delete;

  // Runs fn on an idle thread, on a new one while fewer than maxThreads
  // exist, or else once one is free.  False, and fn is not kept, when
  // maxQueued jobs already wait or the pool stops.
  bool TryRun(std::function<void()> fn);
  // Runs what is queued, then joins every thread.
  void Shutdown();

 private:
  void Work();

  const size_t maxThreads_;
  const size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

#endif  // SVCTL_SERVE_POOL_H
