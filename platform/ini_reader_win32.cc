// The private-profile readers on Windows: the system's own wide calls, so
// the library and svctl read an INI file as every Windows program does
// (UTF-16 files, paths outside the ANSI code page).  Values are UTF-8.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace {

// A buffer size as the system's calls take it; a larger buffer is used in part.
DWORD ClampToDword(size_t size) {
  return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
}

}  // namespace

size_t PlatformIniReadString(const char *path, const char *section, const char *key,
                             const char *def, char *out, size_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  out[0] = '\0';
  const char *fallback = def != nullptr ? def : "";
  WideText wPath = ToWide(path), wSection = ToWide(section != nullptr ? section : "");
  WideText wKey = ToWide(key != nullptr ? key : ""), wDef = ToWide(fallback);
  // A value whose UTF-8 fits has no more UTF-16 units than bytes, so
  // outSize units hold it whole, and the first outSize - 1 bytes of a longer
  // one.
  DWORD units = ClampToDword(outSize);
  WideText value(new (std::nothrow) wchar_t[units]);
  if (section == nullptr || key == nullptr || !wPath || !wSection || !wKey || !wDef || !value) {
    std::snprintf(out, outSize, "%s", fallback);
    return std::strlen(out);
  }
  DWORD n = GetPrivateProfileStringW(wSection.get(), wKey.get(), wDef.get(), value.get(), units,
                                     wPath.get());
  int written = ToUtf8(value.get(), static_cast<int>(n), out, outSize);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

int PlatformIniReadInt(const char *path, const char *section, const char *key, int def) {
  WideText wPath = ToWide(path), wSection = ToWide(section != nullptr ? section : "");
  WideText wKey = ToWide(key != nullptr ? key : "");
  if (section == nullptr || key == nullptr || !wPath || !wSection || !wKey) return def;
  return static_cast<int>(GetPrivateProfileIntW(wSection.get(), wKey.get(), def, wPath.get()));
}
