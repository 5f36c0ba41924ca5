// A real mosquitto broker for tests: own config and log in a temp dir, one
// loopback port, ended by PID. Restart keeps the port so clients can return.
// The broker dies with the thread that started it, so a test process killed
// without its destructors leaves no broker behind.
#ifndef SV_TESTS_SUPPORT_TEST_BROKER_H
#define SV_TESTS_SUPPORT_TEST_BROKER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_workdir.h"

namespace svtest {

struct BrokerOptions {
  bool allow_anonymous = true;
  // Further config lines, e.g. "max_queued_messages 0".
  std::vector<std::string> extra_lines;
};

// Binds port 0 on 127.0.0.1 and returns the port the kernel chose (0 on
// failure). The port is free again when this returns.
int FreeLoopbackPort();

// True when a TCP connect to 127.0.0.1:port succeeds within timeout_ms.
bool CanConnect(int port, int timeout_ms);

struct TestBroker {
  TestBroker() = default;
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // Writes the config and starts the broker on a free port (or on `port`
  // when non-zero), returning once it accepts connections. A start that loses
  // a race for a free port tries another one.
  bool Start(const BrokerOptions& options = BrokerOptions(), int port = 0);
  // SIGTERM, then SIGKILL when the broker has not gone after a bound.
  bool Stop();
  // SIGKILL: the broker sends nothing to its clients, no will, no DISCONNECT.
  bool Kill9();
  bool Pause();   // SIGSTOP
  bool Resume();  // SIGCONT
  // Starts again on the same port with the current `options`, retrying
  // while the port is still held (e.g. by connections of the old instance).
  bool Restart();

  bool running() const { return pid > 0; }
  // The broker's whole log so far.
  std::string Log() const;
  // Occurrences of `needle` in the log.
  int CountInLog(const std::string& needle) const;

  int port = 0;
  pid_t pid = -1;
  bool paused = false;
  const ScopedTempDir temp{"svbroker"};
  const std::string& dir = temp.dir;  // holds config and log
  std::string conf_path;
  std::string log_path;
  std::string error;     // why the last call failed
  BrokerOptions options;
};

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_BROKER_H
