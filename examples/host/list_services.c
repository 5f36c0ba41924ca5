/* An example host of the service library: it starts the library, prints
 * every event for a few seconds, then lists the services it found with the
 * size of each capability, and stops.
 *
 *   list_services [SECONDS]        (default 15; more than the agents'
 *                                   heartbeat interval, see below)
 *
 * The broker comes from DravinetConfig.ini in the working directory, or
 * the file DRAVINET_CONFIG names.  The library's own diagnostic lines go to
 * standard output, so this host writes its results to standard error.
 *
 * A new host learns of a service at the service's next heartbeat: the
 * library answers it with a reconnect request and the agent announces
 * itself again (event 2 once its capability has come).
 */
#define _POSIX_C_SOURCE 200809L
#include <serviceapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *const event_names[] = {
    "BROKER_DISCONNECTED", "BROKER_CONNECTED", "SERVICE_CONNECTED", "SERVICE_DISCONNECTED",
    "CAPABILITY",          "AUTOREPORT",       "ACTION_RESULT",     "EVENT_NOTIFY"};

/* Runs on the library's network thread, never on main's; calls never
 * overlap.  It must return quickly, and serviceName and data are gone once
 * it returns: copy what you keep. */
static int SV_CALL on_event(int event, const char *serviceName, const char *data, int dataLength,
                            void *userData) {
  (void)data;
  (void)userData;
  fprintf(stderr, "event %d %-20s %-16s %d bytes\n", event,
          event >= 0 && event <= 7 ? event_names[event] : "?", serviceName, dataLength);
  return 0;
}

static void pause_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

/* The size of a service's capability: SV_GetCapability copies it only when
 * it fits whole, so try growing buffers.  0 when it is not ready. */
static size_t capability_size(const char *name) {
  size_t size = 4096;
  while (size <= ((size_t)64 << 20)) {
    char *buffer = malloc(size);
    size_t length = 0;
    int copied;
    if (buffer == NULL) return 0;
    copied = SV_GetCapability(name, buffer, (unsigned int)size);
    if (copied == 0) length = strlen(buffer);
    free(buffer);
    if (copied == 0) return length;
    size *= 4;
  }
  return 0;
}

int main(int argc, char **argv) {
  long seconds = argc > 1 ? strtol(argv[1], NULL, 10) : 15;
  char version[16] = "";
  char list[65536];
  const char *at;
  long i;
  SV_GetVersion(version, (int)sizeof version);
  fprintf(stderr, "service library %s\n", version);
  if (SV_Initialize(on_event, NULL) != 0) {
    fprintf(stderr, "SV_Initialize failed\n");
    return 1;
  }
  /* A broker that cannot be reached does not fail the start: the library
   * keeps trying once a second. */
  for (i = 0; i < seconds * 10; i++) pause_ms(100);
  if (SV_GetServiceStatus() != SV_STATUS_CONNECTED) {
    fprintf(stderr, "no connection to the broker\n");
    SV_Uninitialize();
    return 1;
  }

  /* {"Service":{"e":[{"n":"alpha"},{"n":"beta"}]} } */
  SV_Query_Service(list, (int)sizeof list);
  fprintf(stderr, "services:\n");
  for (at = strstr(list, "{\"n\":\""); at != NULL; at = strstr(at, "{\"n\":\"")) {
    char name[64];
    size_t n = 0;
    at += 6;
    /* Names with quotes or backslashes come escaped; this example keeps
     * to plain ones. */
    while (at[n] != '\0' && at[n] != '"' && n + 1 < sizeof name) {
      name[n] = at[n];
      n++;
    }
    name[n] = '\0';
    fprintf(stderr, "  %s, capability %lu bytes\n", name, (unsigned long)capability_size(name));
    at += n;
  }
  SV_Uninitialize();
  return 0;
}
