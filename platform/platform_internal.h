// What each platform file supplies to the portable part of the layer.
#ifndef PLATFORM_PLATFORM_INTERNAL_H
#define PLATFORM_PLATFORM_INTERNAL_H

#include <cstddef>
#include <cstdint>

// 32 bits from the system's random source (a weaker mix when it fails).
uint32_t PlatformSystemSeed();
// size bytes from the system's random source into out; false when it
// cannot be read (out may then be partly written).
bool PlatformSystemRandomBytes(void *out, size_t size);
// The calling process's id: a forked child draws a sequence of its own.
uint32_t PlatformProcessId();

// The system's part of PlatformGetWorkingDir, PlatformGetEnv and
// PlatformAbsolutePath: out and outSize are checked, out is emptied on
// failure, and name and path are not null by then.
bool PlatformSystemWorkingDir(char *out, size_t outSize);
int PlatformSystemGetEnv(const char *name, char *out, size_t outSize);  // as PlatformGetEnv
bool PlatformSystemAbsolutePath(const char *path, char *out, size_t outSize);

#endif  // PLATFORM_PLATFORM_INTERNAL_H
