// Windows side of the platform layer: the kernel's mutex, the private-profile
// readers, _getcwd, _time64, and the system's random bytes for seeding and keys.
#include <windows.h>
#include <bcrypt.h>
#include <direct.h>
#include <process.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// A buffer size as the system's calls take it; a larger buffer is used in part.
DWORD ClampToDword(size_t size) {
  return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
}

}  // namespace

// A Windows mutex is recursive for its owner already; the owner and depth
// are kept for PlatformMutexHeldByCaller.
struct PlatformMutex {
  HANDLE handle;
  volatile LONG owner;  // thread id of the holder, 0 when free
  LONG depth;           // written only by the holder
};

PlatformMutex *PlatformMutexCreate() {
  PlatformMutex *m = new (std::nothrow) PlatformMutex();
  if (m == nullptr) return nullptr;
  m->handle = CreateMutexA(nullptr, FALSE, nullptr);
  if (m->handle == nullptr) {
    delete m;
    return nullptr;
  }
  return m;
}

void PlatformMutexLock(PlatformMutex *m) {
  WaitForSingleObject(m->handle, INFINITE);
  if (m->depth++ == 0) InterlockedExchange(&m->owner, static_cast<LONG>(GetCurrentThreadId()));
}

void PlatformMutexUnlock(PlatformMutex *m) {
  if (--m->depth == 0) InterlockedExchange(&m->owner, 0);
  ReleaseMutex(m->handle);
}

void PlatformMutexClose(PlatformMutex *m) {
  if (m == nullptr) return;
  CloseHandle(m->handle);
  delete m;
}

bool PlatformMutexHeldByCaller(PlatformMutex *m) {
  return m != nullptr &&
         static_cast<DWORD>(InterlockedCompareExchange(&m->owner, 0, 0)) == GetCurrentThreadId();
}

size_t PlatformIniReadString(const char *path, const char *section, const char *key,
                             const char *def, char *out, size_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  return GetPrivateProfileStringA(section, key, def != nullptr ? def : "", out,
                                  ClampToDword(outSize), path);
}

int PlatformIniReadInt(const char *path, const char *section, const char *key, int def) {
  return static_cast<int>(GetPrivateProfileIntA(section, key, def, path));
}

bool PlatformSystemWorkingDir(char *out, size_t outSize) {
  return _getcwd(out, static_cast<int>(ClampToDword(outSize))) != nullptr;
}

int PlatformSystemGetEnv(const char *name, char *out, size_t outSize) {
  DWORD size = ClampToDword(outSize);
  DWORD n = GetEnvironmentVariableA(name, out, size);
  if (n == 0) return 0;
  return n < size ? 1 : -1;  // else the length it would need, terminator included
}

bool PlatformSystemAbsolutePath(const char *path, char *out, size_t outSize) {
  return _fullpath(out, path, outSize) != nullptr;
}

bool PlatformFileReadable(const char *path) {
  if (path == nullptr || path[0] == '\0') return false;
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool regular = GetFileType(file) == FILE_TYPE_DISK;
  CloseHandle(file);
  return regular;
}

std::FILE *PlatformOpenAppend(const char *path) {
  if (path == nullptr) return nullptr;
  return std::fopen(path, "a");
}

int64_t PlatformTimeSeconds() { return static_cast<int64_t>(_time64(nullptr)); }

uint32_t PlatformSystemSeed() {
  uint32_t seed = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&seed), sizeof seed,
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
    return seed;
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<uint32_t>(counter.QuadPart) ^ static_cast<uint32_t>(_getpid()) * 2654435761u;
}

uint32_t PlatformProcessId() { return static_cast<uint32_t>(_getpid()); }

bool PlatformSystemRandomBytes(void *out, size_t size) {
  unsigned char *p = static_cast<unsigned char *>(out);
  while (size > 0) {
    ULONG part = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, p, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += part;
    size -= part;
  }
  return true;
}
