// Unloading the library after a stop from inside its callback, the way a
// host plugin does: the host's own SV_Uninitialize waits for the wind-down,
// so the library's code is no longer running when it is unmapped.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "serviceapi.h"
#include "support/test_broker.h"
#include "support/test_wait.h"
#include "support/test_workdir.h"

namespace svtest {
namespace {

constexpr int kRuns = 30;

using InitializeFn = int(SV_CALL*)(ServiceEventCallback, void*);
using UninitializeFn = int(SV_CALL*)(void);

struct Host {
  UninitializeFn uninitialize = nullptr;
  std::atomic<int> inside{-2};  // SV_Uninitialize's result inside the callback
};

// Stops the library at the first event 1, then goes on with work of its own
// for a while, as a host's callback may: the library's code is below it on
// the stack all that time.
int SV_CALL StopAtConnect(int event, const char*, const char*, int, void* user) {
  Host* host = static_cast<Host*>(user);
  if (event != SV_EVT_BROKER_CONNECTED) return 0;
  host->inside = host->uninitialize();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

TEST(Unload, UnloadingAfterAStopFromInsideTheCallbackIsSafe) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.error;
  ScopedWorkDir work(broker.port);
  ASSERT_TRUE(work.ok);
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    void* library = dlopen(SV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto initialize = reinterpret_cast<InitializeFn>(dlsym(library, "SV_Initialize"));
    Host host;
    host.uninitialize = reinterpret_cast<UninitializeFn>(dlsym(library, "SV_Uninitialize"));
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(host.uninitialize, nullptr);

    ASSERT_EQ(initialize(StopAtConnect, &host), 0);
    ASSERT_TRUE(WaitUntil([&] { return host.inside.load() != -2; }, kLongMs));
    EXPECT_EQ(host.inside.load(), 0);
    // Nothing is initialised any more, but the wind-down is waited for.
    EXPECT_EQ(host.uninitialize(), -1);
    ASSERT_EQ(dlclose(library), 0);
    // Really unmapped, so a thread left in its code would crash the test.
    EXPECT_EQ(dlopen(SV_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
}

}  // namespace
}  // namespace svtest
