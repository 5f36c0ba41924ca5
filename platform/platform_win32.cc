// Windows side of the platform layer: the kernel's mutex, the working
// directory, the environment, files, _time64, and the system's random bytes
// for seeding and keys.  Paths are UTF-8 inside the library and go through
// the wide calls (platform/wide_text_win32.cc), so names outside the ANSI
// code page work.  The private-profile readers are ini_reader_win32.cc.
#include <windows.h>
#include <bcrypt.h>
#include <direct.h>
#include <process.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// A whole path or name as UTF-8: false, out emptied, when it does not fit.
bool PathToUtf8(const wchar_t *wide, char *out, size_t outSize) {
  int length = static_cast<int>(wcslen(wide));
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (length > 0 && (n <= 0 || static_cast<size_t>(n) >= outSize)) {
    out[0] = '\0';
    return false;
  }
  return ToUtf8(wide, length, out, outSize) >= 0;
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

bool PlatformSystemWorkingDir(char *out, size_t outSize) {
  wchar_t *wide = _wgetcwd(nullptr, 0);  // as long as it is
  if (wide == nullptr) return false;
  bool ok = PathToUtf8(wide, out, outSize);
  std::free(wide);
  return ok;
}

// Through the process's environment block rather than the C runtime's copy,
// so a variable a host set with SetEnvironmentVariable, or through another
// C runtime, is seen.
int PlatformSystemGetEnv(const char *name, char *out, size_t outSize) {
  WideText wName = ToWide(name);
  if (!wName) return 0;
  DWORD n = GetEnvironmentVariableW(wName.get(), nullptr, 0);
  if (n == 0) return 0;  // not set (an empty value counts the same)
  WideText value(new (std::nothrow) wchar_t[n]);
  if (!value) return -1;
  DWORD got = GetEnvironmentVariableW(wName.get(), value.get(), n);
  if (got == 0) return 0;
  if (got >= n) return -1;  // it grew meanwhile
  return PathToUtf8(value.get(), out, outSize) ? 1 : -1;
}

bool PlatformSystemAbsolutePath(const char *path, char *out, size_t outSize) {
  WideText wPath = ToWide(path);
  if (!wPath) return false;
  wchar_t *full = _wfullpath(nullptr, wPath.get(), 0);
  if (full == nullptr) return false;
  bool ok = PathToUtf8(full, out, outSize);
  std::free(full);
  return ok;
}

bool PlatformFileReadable(const char *path) {
  if (path == nullptr || path[0] == '\0') return false;
  WideText wPath = ToWide(path);
  if (!wPath) return false;
  DWORD attributes = GetFileAttributesW(wPath.get());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  HANDLE file = CreateFileW(wPath.get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool regular = GetFileType(file) == FILE_TYPE_DISK;
  CloseHandle(file);
  return regular;
}

std::FILE *PlatformOpenAppend(const char *path) {
  if (path == nullptr) return nullptr;
  WideText wPath = ToWide(path);
  return wPath ? _wfopen(wPath.get(), L"a") : nullptr;
}

std::FILE *PlatformOpenRead(const char *path) {
  if (path == nullptr) return nullptr;
  WideText wPath = ToWide(path);
  return wPath ? _wfopen(wPath.get(), L"rb") : nullptr;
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
