// sv-fleet-host: one host of a fleet, built on the library (one instance
// per process), started against DravinetConfig.ini of its working directory.
// Every 200 ms it prints one status line on stdout: the services it lists
// (first capability in, not yet gone) and its events of each kind.  Runs
// until SIGTERM or SIGINT.
#include <signal.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "api/serviceapi.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::mutex g_lock;
std::set<std::string> g_services;  // guarded by g_lock
uint64_t g_events[8] = {};         // guarded by g_lock
bool g_connected = false;          // guarded by g_lock

int SV_CALL OnEvent(int event, const char *name, const char *, int, void *) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (event >= 0 && event < 8) g_events[event]++;
  if (event == SV_EVT_BROKER_CONNECTED) g_connected = true;
  if (event == SV_EVT_BROKER_DISCONNECTED) {
    g_connected = false;
    g_services.clear();
  }
  if (event == SV_EVT_SERVICE_CONNECTED && name) g_services.insert(name);
  if (event == SV_EVT_SERVICE_DISCONNECTED && name) g_services.erase(name);
  return 0;
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  if (SV_Initialize(OnEvent, nullptr) != 0) {
    std::fprintf(stderr, "sv-fleet-host: the library did not start\n");
    return 1;
  }
  while (!g_stop) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      std::printf("host t=%" PRId64 " connected=%d services=%zu ev0=%" PRIu64 " ev1=%" PRIu64 " ev2=%" PRIu64
                  " ev3=%" PRIu64 " ev4=%" PRIu64 " ev6=%" PRIu64 "\n",
                  NowMs(), g_connected ? 1 : 0, g_services.size(), g_events[0], g_events[1], g_events[2],
                  g_events[3], g_events[4], g_events[6]);
    }
    timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  SV_Uninitialize();
  return 0;
}
