/* A host linked the way MSVC links (clang for the *-pc-windows-msvc targets,
 * lld-link, /SAFESEH on x86 as in MSVC's own projects) against the zip's
 * serviceapi.lib.  No C runtime and no Windows headers: an entry point of its
 * own and the three kernel32 calls it needs.  Prints the version; exit 0
 * when the library answers as an unstarted one. */
#include "serviceapi.h"

typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

void __stdcall mainCRTStartup(void) {
  char text[32];
  unsigned long written = 0;
  int n = 0;
  SV_GetVersion(text, sizeof text);
  while (text[n] != '\0') ++n;
  text[n++] = '\n';
  WriteFile(GetStdHandle((unsigned long)-11), text, (unsigned long)n, &written, 0);
  ExitProcess(SV_GetServiceStatus() == SV_STATUS_UNINITIALIZED && SV_Uninitialize() == -1 ? 0 : 1);
}
