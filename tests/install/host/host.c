/* A small C host of the library: starts it, waits for the broker, says so,
   and stops it.  Built in the tree for the tests of the library's settings,
   and from outside it against an installed copy.  Exit 0 once connected and
   stopped; 1 when the start fails or no connection comes within 30 s.
   --hold keeps the library running after the connection until killed
   (120 s at most); --start-only stops it right after the start and exits 0
   without waiting for a broker. */
#define _POSIX_C_SOURCE 200809L
#include <serviceapi.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

static int SV_CALL on_event(int event, const char *serviceName, const char *data, int dataLength,
                            void *userData) {
  (void)event;
  (void)serviceName;
  (void)data;
  (void)dataLength;
  (void)userData;
  return 0;
}

static void pause_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

int main(int argc, char **argv) {
  int hold = argc > 1 && strcmp(argv[1], "--hold") == 0;
  int startOnly = argc > 1 && strcmp(argv[1], "--start-only") == 0;
  char version[16] = "";
  int i;
  if (SV_Initialize(on_event, NULL) != 0) {
    fprintf(stderr, "host: SV_Initialize failed\n");
    return 1;
  }
  if (startOnly) {
    SV_Uninitialize();
    printf("host: stopped\n");
    return 0;
  }
  for (i = 0; i < 3000 && SV_GetServiceStatus() != SV_STATUS_CONNECTED; i++) pause_ms(10);
  if (SV_GetServiceStatus() != SV_STATUS_CONNECTED) {
    fprintf(stderr, "host: no connection to the broker\n");
    SV_Uninitialize();
    return 1;
  }
  SV_GetVersion(version, (int)sizeof version);
  printf("host: connected, library %s\n", version);
  fflush(stdout);
  for (i = 0; hold && i < 12000; i++) pause_ms(10);
  SV_Uninitialize();
  printf("host: stopped\n");
  return 0;
}
