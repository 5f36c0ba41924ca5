// What each platform file supplies to the portable part of the layer, and
// on Windows the text conversions its files share.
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

#ifdef _WIN32
#include <memory>

// Text for and from the wide calls (platform/wide_text_win32.cc).
using WideText = std::unique_ptr<wchar_t[]>;
// text as UTF-16: UTF-8, or the ANSI code page where it is not valid UTF-8
// (a path a host or a command line gave in the system's own encoding).
// Null when it cannot be converted or memory is short.
WideText ToWide(const char *text);
// length units of UTF-16 as UTF-8 into out, cut to outSize - 1 bytes (as
// the byte readers cut) and terminated; the bytes written, terminator not
// counted, or -1 when it cannot be converted or memory is short.
int ToUtf8(const wchar_t *wide, int length, char *out, size_t outSize);
#endif

#endif  // PLATFORM_PLATFORM_INTERNAL_H
