// POSIX side of the platform layer: pthread recursive mutex, getcwd, time,
// and the kernel's random bytes for seeding and for keys.
#include <pthread.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <new>

#include "platform/platform.h"
#include "platform/platform_internal.h"

struct PlatformMutex {
  pthread_mutex_t mutex;
  // The holder, or no thread; written only by the holder, and cleared by it
  // before its last unlock, so no thread reads itself there stale.
  std::atomic<std::thread::id> owner;
  int depth;  // the holder's nesting; used only by the holder
};

PlatformMutex *PlatformMutexCreate() {
  PlatformMutex *m = new (std::nothrow) PlatformMutex();
  if (m == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  ok = ok && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0;
  ok = ok && pthread_mutex_init(&m->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) {
    delete m;
    return nullptr;
  }
  m->depth = 0;
  return m;
}

void PlatformMutexLock(PlatformMutex *m) {
  pthread_mutex_lock(&m->mutex);
  if (m->depth++ == 0) m->owner = std::this_thread::get_id();
}

void PlatformMutexUnlock(PlatformMutex *m) {
  if (--m->depth == 0) m->owner = std::thread::id();
  pthread_mutex_unlock(&m->mutex);
}

void PlatformMutexClose(PlatformMutex *m) {
  if (m == nullptr) return;
  pthread_mutex_destroy(&m->mutex);
  delete m;
}

bool PlatformMutexHeldByCaller(PlatformMutex *m) {
  return m != nullptr && m->owner.load() == std::this_thread::get_id();
}

bool PlatformSystemWorkingDir(char *out, size_t outSize) {
  return getcwd(out, outSize) != nullptr;
}

int PlatformSystemGetEnv(const char *name, char *out, size_t outSize) {
  const char *value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return 0;
  size_t length = std::strlen(value);
  if (length >= outSize) return -1;
  std::memcpy(out, value, length + 1);
  return 1;
}

bool PlatformSystemAbsolutePath(const char *path, char *out, size_t outSize) {
  size_t length = std::strlen(path);
  size_t at = 0;
  if (path[0] != '/') {
    if (PlatformGetWorkingDir(out, outSize) != 0) return false;
    at = std::strlen(out);
    if (at == 0 || out[at - 1] != '/') {
      if (at + 1 >= outSize) return false;
      out[at++] = '/';
    }
  }
  if (at + length >= outSize) return false;
  std::memcpy(out + at, path, length + 1);
  return true;
}

bool PlatformFileReadable(const char *path) {
  if (path == nullptr || path[0] == '\0') return false;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

std::FILE *PlatformOpenAppend(const char *path) {
  if (path == nullptr) return nullptr;
  return std::fopen(path, "ae");  // "e": close-on-exec
}

std::FILE *PlatformOpenRead(const char *path) {
  if (path == nullptr) return nullptr;
  return std::fopen(path, "rb");
}

int64_t PlatformTimeSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

uint32_t PlatformSystemSeed() {
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
    return seed;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(getpid()) * 2654435761u;
}

uint32_t PlatformProcessId() { return static_cast<uint32_t>(getpid()); }

bool PlatformSystemRandomBytes(void *out, size_t size) {
  unsigned char *p = static_cast<unsigned char *>(out);
  size_t got = 0;
  // getrandom gives at most 32 MiB a call and may be cut short by a signal;
  // without it (old kernels, seccomp filters) /dev/urandom says the same.
  while (got < size) {
    ssize_t n = getrandom(p + got, size - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == size) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < size) {
    ssize_t n = read(fd, p + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return got == size;
}
