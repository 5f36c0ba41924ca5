/* The public header as a C host sees it: compiles as C99 and links. */
#include "serviceapi.h"

#include <stdio.h>
#include <string.h>

static int SV_CALL on_event(int event, const char *serviceName, const char *data, int dataLength,
                            void *userData) {
  (void)event;
  (void)serviceName;
  (void)data;
  (void)dataLength;
  (void)userData;
  return 0;
}

int main(void) {
  char version[16];
  ServiceEventCallback cb = on_event;
  memset(version, 'x', sizeof version);
  if (SV_GetVersion(version, (int)sizeof version) != 0 || strcmp(version, "v1.0.3") != 0) {
    fprintf(stderr, "version: %.15s\n", version);
    return 1;
  }
  if (SV_GetServiceStatus() != SV_STATUS_UNINITIALIZED || SV_Uninitialize() != -1) return 1;
  (void)cb;
  return 0;
}
