// Connection threads of svctl serve, created on demand up to a bound.
#include "serve_pool.h"

#include <utility>

ServePool::~ServePool() { Shutdown(); }

bool ServePool::TryRun(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    // A woken thread stays in idle_ until it gets the lock, so idle threads are weighed against
    // jobs already queued: with idle_ 1 and one job waiting, that thread is spoken for.
    bool threadFree = idle_ > jobs_.size() || threads_.size() < maxThreads_;
    if (!threadFree && jobs_.size() >= maxQueued_) return false;
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < maxThreads_)
      threads_.emplace_back(&ServePool::Work, this);
  }
  ready_.notify_one();
  return true;
}

void ServePool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Joined outside the lock, which workers need to finish; a second call finds threads_ empty
    // and joins nothing.
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (std::thread &t : threads) t.join();
}

void ServePool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    idle_++;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    idle_--;
    // While jobs remain, a stopping pool still runs them.
    if (jobs_.empty()) return;  // stopping, nothing left to run
    std::function<void()> fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}
