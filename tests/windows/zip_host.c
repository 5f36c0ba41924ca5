/* A host built from the contents of a Windows zip alone: serviceapi.h and
 * serviceapi.lib, or with SV_RUNTIME_LOAD the DLL through LoadLibrary and
 * GetProcAddress, in both cases through the header's pointer types.  Builds
 * as C and as C++.  It starts the library, waits for the broker, lists the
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

#ifdef SV_RUNTIME_LOAD
/* Through a plain function pointer type: no -Wcast-function-type warning
 * for FARPROC's own signature. */
#define SV_PROC(type, dll, name) ((type)(void (*)(void))GetProcAddress((dll), (name)))
#endif

int main(void) {
  char list[4096];
  char version[16];
  int i;
#ifdef SV_RUNTIME_LOAD
  HMODULE dll = LoadLibraryA("serviceapi.dll");
  SV_Initialize_fn initialize;
  SV_Uninitialize_fn uninitialize;
  SV_GetServiceStatus_fn status;
  SV_Query_Service_fn query;
  SV_GetVersion_fn get_version;
  if (dll == NULL) {
    printf("LoadLibrary failed\n");
    return 1;
  }
  initialize = SV_PROC(SV_Initialize_fn, dll, "SV_Initialize");
  uninitialize = SV_PROC(SV_Uninitialize_fn, dll, "SV_Uninitialize");
  status = SV_PROC(SV_GetServiceStatus_fn, dll, "SV_GetServiceStatus");
  query = SV_PROC(SV_Query_Service_fn, dll, "SV_Query_Service");
  get_version = SV_PROC(SV_GetVersion_fn, dll, MAKEINTRESOURCEA(6)); /* by ordinal */
  if (!initialize || !uninitialize || !status || !query || !get_version) {
    printf("GetProcAddress failed\n");
    return 1;
  }
#else
  SV_Initialize_fn initialize = SV_Initialize;
  SV_Uninitialize_fn uninitialize = SV_Uninitialize;
  SV_GetServiceStatus_fn status = SV_GetServiceStatus;
  SV_Query_Service_fn query = SV_Query_Service;
  SV_GetVersion_fn get_version = SV_GetVersion;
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
