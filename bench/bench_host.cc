// sv-bench-host: consumer A of the benchmark, a host as users write one.  It
// loads the library (dlopen, as a host loads a DLL), starts it against the
// broker named in DravinetConfig.ini of its working directory, and counts
// auto-report events; first capabilities tell it which services are ready.
#include <dlfcn.h>

#include <cstdio>

#include "api/serviceapi.h"
#include "consumer_control.h"

namespace {

int SV_CALL OnEvent(int event, const char*, const char* data, int dataLength, void*) {
  if (event == SV_EVT_AUTOREPORT) {
    svbench::ConsumerOnData(data, static_cast<size_t>(dataLength));
  } else if (event == SV_EVT_SERVICE_CONNECTED) {
    svbench::ConsumerOnService();
  } else if (event == SV_EVT_BROKER_CONNECTED) {
    svbench::ConsumerReply("connected");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sv-bench-host PATH-TO-LIBRARY\n");
    return 2;
  }
  if (!svbench::ConsumerOpenControl()) {
    std::fprintf(stderr, "sv-bench-host: fd 3 is not open (run by sv-bench)\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "sv-bench-host: %s\n", dlerror());
    return 1;
  }
  using InitializeFn = int(SV_CALL*)(ServiceEventCallback, void*);
  using UninitializeFn = int(SV_CALL*)();
  auto initialize = reinterpret_cast<InitializeFn>(dlsym(library, "SV_Initialize"));
  auto uninitialize = reinterpret_cast<UninitializeFn>(dlsym(library, "SV_Uninitialize"));
  if (initialize == nullptr || uninitialize == nullptr || initialize(OnEvent, nullptr) != 0) {
    std::fprintf(stderr, "sv-bench-host: the library did not start\n");
    return 1;
  }
  svbench::ConsumerControlLoop();
  uninitialize();
  dlclose(library);
  return 0;
}
