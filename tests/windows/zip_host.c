/* A host built from the contents of a Windows zip alone: serviceapi.h and
 * serviceapi.lib, or with SV_RUNTIME_LOAD the DLL through LoadLibrary and
 * GetProcAddress.  It starts the library, waits for the broker, lists the
 * services and stops.  Exit 0 when connected, 1 otherwise. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "serviceapi.h"

static volatile LONG connected;

static int SV_CALL OnEvent(int event, const char *serviceName, const char *data, int dataLength,
                           void *userData) {
  (void)data;
  (void)userData;
  printf("event %d %s %d\n", event, serviceName, dataLength);
  fflush(stdout);
  if (event == SV_EVT_BROKER_CONNECTED) InterlockedExchange(&connected, 1);
  return 0;
}

typedef int(SV_CALL *InitializeFn)(ServiceEventCallback, void *);
typedef int(SV_CALL *NoArgFn)(void);
typedef int(SV_CALL *BufferFn)(char *, int);

int main(void) {
  char list[4096];
  char version[16];
  int i;
#ifdef SV_RUNTIME_LOAD
  HMODULE dll = LoadLibraryA("serviceapi.dll");
  InitializeFn initialize;
  NoArgFn uninitialize, status;
  BufferFn query, get_version;
  if (dll == NULL) {
    printf("LoadLibrary failed\n");
    return 1;
  }
  initialize = (InitializeFn)(void *)GetProcAddress(dll, "SV_Initialize");
  uninitialize = (NoArgFn)(void *)GetProcAddress(dll, "SV_Uninitialize");
  status = (NoArgFn)(void *)GetProcAddress(dll, "SV_GetServiceStatus");
  query = (BufferFn)(void *)GetProcAddress(dll, "SV_Query_Service");
  get_version = (BufferFn)(void *)GetProcAddress(dll, MAKEINTRESOURCEA(6));
  if (!initialize || !uninitialize || !status || !query || !get_version) {
    printf("GetProcAddress failed\n");
    return 1;
  }
#else
  InitializeFn initialize = SV_Initialize;
  NoArgFn uninitialize = SV_Uninitialize, status = SV_GetServiceStatus;
  BufferFn query = SV_Query_Service, get_version = SV_GetVersion;
#endif
  get_version(version, sizeof version);
  printf("version %s\n", version);
  if (initialize(OnEvent, NULL) != 0) return 1;
  for (i = 0; i < 600 && !connected; ++i) Sleep(50);
  /* A service the agent announced meanwhile shows in the list. */
  for (i = 0; i < 600; ++i) {
    query(list, sizeof list);
    if (strstr(list, "\"n\":") != NULL) break;
    Sleep(50);
  }
  printf("status %d\nlist %s\n", status(), list);
  fflush(stdout);
  return uninitialize() == 0 && connected ? 0 : 1;
}
