// A child process for tests (a tool under test, an agent): stdout and stderr
// in files of its own temp dir, bounded waits, signals by PID. It dies with
// the thread that started it, so a crashed test leaves no orphan behind.
#ifndef SV_TESTS_SUPPORT_TEST_PROCESS_H
#define SV_TESTS_SUPPORT_TEST_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_workdir.h"

namespace svtest {

struct ProcessOptions {
  std::string cwd;               // "" keeps the test's cwd
  std::vector<std::string> env;  // "NAME=value", added or replacing NAME
};

// Occurrences of `needle` in `text`, not overlapping.
size_t CountOf(const std::string& text, const std::string& needle);

// Forks and execs argv[0] (searched on PATH when it holds no slash) with
// stdin from /dev/null, stdout and stderr on out_fd and err_fd, envp (null:
// the test's environment) and cwd (null: the test's). The child inherits no
// other descriptor and gets SIGKILL when the forking thread ends, so fork
// from a thread that outlives the child (the test's main thread). Everything
// must be prepared by the caller: the child runs async-signal-safe code only.
// The child's PID, or -1.
pid_t SpawnChild(char* const argv[], char* const envp[], const char* cwd, int out_fd, int err_fd);

struct TestProcess {
  TestProcess() = default;
  // SIGKILL and reap when still running, then removes the temp dir.
  ~TestProcess();
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  // args[0] is the executable; see SpawnChild for what the child gets.
  bool Start(const std::vector<std::string>& args, const ProcessOptions& options = ProcessOptions());
  // The exit code (128 + N for signal N), or -1 while still running after
  // timeout_ms. Once reaped, the same code again.
  int WaitExit(int timeout_ms);
  bool Running();
  bool Signal(int signo);
  // SIGKILL and reap; the exit code.
  int Kill();

  std::string Out() const { return ReadFile(out_path); }
  std::string Err() const { return ReadFile(err_path); }
  // Waits until `needle` stands at least `count` times in stdout (stderr).
  bool WaitOut(const std::string& needle, int timeout_ms, size_t count = 1) const;
  bool WaitErr(const std::string& needle, int timeout_ms, size_t count = 1) const;

  pid_t pid = -1;
  int code = -1;  // once reaped
  const ScopedTempDir temp{"svproc"};
  std::string out_path;
  std::string err_path;
  std::string error;  // why Start failed
};

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_PROCESS_H
