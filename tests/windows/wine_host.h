// The Windows host program (sv-win-host.exe) run under wine, driven by line
// commands on its stdin; its result lines are answered to Call, its callback
// lines recorded as host events.  Ended by closing stdin, or by SIGKILL.
#ifndef SV_TESTS_WINDOWS_WINE_HOST_H
#define SV_TESTS_WINDOWS_WINE_HOST_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_text.h"
#include "support/test_host_events.h"

namespace svtest {

struct WineHost {
  WineHost() = default;
  ~WineHost();
  WineHost(const WineHost&) = delete;
  WineHost& operator=(const WineHost&) = delete;

  // Starts `wine exe` in `cwd` with `env` ("NAME=value") added; stderr goes
  // to cwd/host.err.
  bool Start(const std::string& exe, const std::string& cwd,
             const std::vector<std::string>& env = std::vector<std::string>());
  // Sends `command` and waits for its "@ret <word>" line; the fields after
  // the word ("" with ok false on time-out or exit).
  std::string Call(const std::string& command, bool* ok = nullptr, int timeout_ms = 30000);
  // Waits for a line that begins with `prefix` among all lines so far.
  bool WaitLine(const std::string& prefix, int timeout_ms, std::string* line = nullptr);
  std::vector<std::string> Lines();
  // Closes stdin and waits for the exit; the exit code, or -1 after SIGKILL.
  int Stop(int timeout_ms = 20000);

  // Every @evt line as a host event ("net" callbacks carry a thread id
  // different from the test's, "main" ones the test's own).
  EventRecorder rec;
  // The status that SV_GetServiceStatus gave inside each callback, by event.
  std::vector<int> status_in_callback;

  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  std::string cwd;
  std::thread reader;
  std::mutex mu;  // guards lines, next_ret, exited, status_in_callback
  std::condition_variable cv;
  std::vector<std::string> lines;
  size_t next_ret = 0;  // lines before this index are consumed by Call
  bool exited = false;

 private:
  void ReadLoop();
};

}  // namespace svtest

#endif  // SV_TESTS_WINDOWS_WINE_HOST_H
