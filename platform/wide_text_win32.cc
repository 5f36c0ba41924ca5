// UTF-8 to and from UTF-16 for the wide system calls, shared by the Windows
// platform file and the profile readers (so svctl, which links the readers
// alone, gets them too).
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "platform/platform_internal.h"

WideText ToWide(const char *text) {
  UINT codePage = CP_UTF8;
  DWORD flags = MB_ERR_INVALID_CHARS;
  int n = MultiByteToWideChar(codePage, flags, text, -1, nullptr, 0);
  if (n <= 0) {
    codePage = CP_ACP;
    flags = 0;
    n = MultiByteToWideChar(codePage, flags, text, -1, nullptr, 0);
  }
  if (n <= 0) return nullptr;
  WideText wide(new (std::nothrow) wchar_t[static_cast<size_t>(n)]);
  if (wide == nullptr || MultiByteToWideChar(codePage, flags, text, -1, wide.get(), n) != n)
    return nullptr;
  return wide;
}

int ToUtf8(const wchar_t *wide, int length, char *out, size_t outSize) {
  out[0] = '\0';
  if (length == 0) return 0;
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return -1;
  std::unique_ptr<char[]> utf8(new (std::nothrow) char[static_cast<size_t>(n)]);
  if (utf8 == nullptr ||
      WideCharToMultiByte(CP_UTF8, 0, wide, length, utf8.get(), n, nullptr, nullptr) != n)
    return -1;
  size_t copied = static_cast<size_t>(n) < outSize ? static_cast<size_t>(n) : outSize - 1;
  std::memcpy(out, utf8.get(), copied);
  out[copied] = '\0';
  return static_cast<int>(copied);
}
