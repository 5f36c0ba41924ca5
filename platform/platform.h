// What the library needs of the operating system, behind one small interface.
// One implementation per platform; nothing outside platform/ asks the OS itself.
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Buffer sizes for the working directory and the configuration path built
// from it.  A POSIX working directory may be as long as PATH_MAX; a Windows
// one is kept in UTF-8, up to 3 bytes for each of MAX_PATH's 260 units.
#if defined(_WIN32)
#define PLATFORM_PATH_SEPARATOR "\\"
#define PLATFORM_WORKING_PATH_SIZE 780
#define PLATFORM_CONFIG_PATH_SIZE 800
#else
#include <climits>
#define PLATFORM_PATH_SEPARATOR "/"
#define PLATFORM_WORKING_PATH_SIZE PATH_MAX
#define PLATFORM_CONFIG_PATH_SIZE (PATH_MAX + 32)
#endif

// A recursive mutex: the owner may lock it again and unlocks once per lock.
// Waits have no time-out.  Create returns null when the OS refuses one.
struct PlatformMutex;
PlatformMutex *PlatformMutexCreate();
void PlatformMutexLock(PlatformMutex *mutex);
void PlatformMutexUnlock(PlatformMutex *mutex);
void PlatformMutexClose(PlatformMutex *mutex);  // null is ignored
bool PlatformMutexHeldByCaller(PlatformMutex *mutex);

// Paths, names and values are bytes on POSIX and UTF-8 on Windows (where a
// path that is not valid UTF-8 is taken in the ANSI code page).

// Reads the text of key in section of an INI file into out (cut to
// outSize - 1 bytes, always terminated); def when the file, section or key
// is missing.  Returns the length written.
size_t PlatformIniReadString(const char *path, const char *section,
                             const char *key, const char *def, char *out,
                             size_t outSize);
// Reads key as an integer from its value's start; def when missing or empty.
int PlatformIniReadInt(const char *path, const char *section, const char *key,
                       int def);

// Writes the current working directory; 0, or -1 (out emptied) when it does
// not fit outSize bytes or cannot be read.
int PlatformGetWorkingDir(char *out, size_t outSize);

// Builds "<working dir><separator><fileName>" into out; 0, or -1 (out emptied)
// when the working directory cannot be read or the path does not fit.
int PlatformConfigPath(const char *fileName, char *out, size_t outSize);

// Copies the value of the environment variable name into out.  1 when set
// and not empty; 0 when unset or empty; -1 when it does not fit outSize
// bytes.  out is emptied unless 1.
int PlatformGetEnv(const char *name, char *out, size_t outSize);

// path made absolute against the current working directory, so that no
// reader looks for a relative path anywhere else.  0, or -1 (out emptied)
// when the working directory cannot be read or the result does not fit.
int PlatformAbsolutePath(const char *path, char *out, size_t outSize);

// True when path names a regular file that this process can open for
// reading.  Never waits on a FIFO or a device.
bool PlatformFileReadable(const char *path);

// Opens path for appending, created when missing and not inherited by
// child processes where the platform allows; null when it cannot be opened.
std::FILE *PlatformOpenAppend(const char *path);

// Opens path for reading in binary mode; null (errno set where the C runtime
// tells why) when it cannot be opened.
std::FILE *PlatformOpenRead(const char *path);

// Calendar time in seconds since the epoch.
int64_t PlatformTimeSeconds();

// A value 0..32767 from a per-process random source seeded by the OS, so
// that two processes draw different sequences.  Thread-safe.
int PlatformRandom15();

// Fills size bytes at out from the system's random source, for secrets such
// as hash keys; thread-safe.  False when that source cannot be read: out is
// then filled from the per-process source above, which is seeded from the
// clock and the process id in that case and so may be guessed.
bool PlatformRandomBytes(void *out, size_t size);

#endif  // PLATFORM_PLATFORM_H
