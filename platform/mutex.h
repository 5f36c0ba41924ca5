// The library's locks as types that carry their capability, so that clang
// checks who holds what (platform/thread_annotations.h).  Thin wrappers:
// each costs what the lock it wraps costs.
#ifndef PLATFORM_MUTEX_H
#define PLATFORM_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/platform.h"
#include "platform/thread_annotations.h"

// Thinly wraps std::mutex.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  Mutex &mutex_;
};

// Thinly wraps std::condition_variable; every wait is on one Mutex, held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar &) = delete;
  CondVar &operator=(const CondVar &) = delete;
  // Waits until done() or the time-out; done() is called with mutex held.
  // Returns done().
  template <class Predicate>
  bool WaitFor(Mutex &mutex, std::chrono::milliseconds timeout, Predicate done) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    bool result = cv_.wait_for(lock, timeout, done);
    lock.release();  // still held, and still the caller's
    return result;
  }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Thinly wraps std::shared_mutex.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex &) = delete;
  SharedMutex &operator=(const SharedMutex &) = delete;
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(SharedMutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~ExclusiveLock() RELEASE() { mutex_.Unlock(); }
  ExclusiveLock(const ExclusiveLock &) = delete;
  ExclusiveLock &operator=(const ExclusiveLock &) = delete;

 private:
  SharedMutex &mutex_;
};

// The recursive PlatformMutex, made and closed explicitly (its creation may
// fail).  Zero at load and nothing to destroy at exit, so it may live in a
// plain global.  The analysis knows no recursive capability: a function
// that takes it twice in one scope has to say so (NO_THREAD_SAFETY_ANALYSIS).
class CAPABILITY("recursive mutex") RecursiveMutex {
 public:
  constexpr RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex &) = delete;
  RecursiveMutex &operator=(const RecursiveMutex &) = delete;
  // False when the OS refuses one.
  bool Create() {
    handle_ = PlatformMutexCreate();
    return handle_ != nullptr;
  }
  void Close() {
    PlatformMutexClose(handle_);
    handle_ = nullptr;
  }
  bool Exists() const { return handle_ != nullptr; }
  void Lock() ACQUIRE() { PlatformMutexLock(handle_); }
  void Unlock() RELEASE() { PlatformMutexUnlock(handle_); }
  // One atomic load: the holder is kept beside the lock.  False when the
  // mutex does not exist.
  bool HeldByCaller() const { return PlatformMutexHeldByCaller(handle_); }

 private:
  PlatformMutex *handle_ = nullptr;
};

#endif  // PLATFORM_MUTEX_H
