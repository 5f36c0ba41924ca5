// Connection threads for svctl serve, started as connections need them:
// an event stream holds its thread for as long as the browser stays, so a
// fixed pool would make the browser after the pool's size wait forever.
#ifndef SVCTL_SERVE_POOL_H
#define SVCTL_SERVE_POOL_H

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// httplib takes its connection runner as a class of this interface.
// Guarded by mutex_.
class ServePool : public httplib::TaskQueue {
 public:
  explicit ServePool(size_t maxThreads) : maxThreads_(maxThreads) {}
  ~ServePool() override;

  // Runs fn on an idle thread, on a new one while fewer than maxThreads
  // exist, or else as soon as one is free.
  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then joins every thread.
  void shutdown() override;

 private:
  void Work();

  const size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

#endif  // SVCTL_SERVE_POOL_H
