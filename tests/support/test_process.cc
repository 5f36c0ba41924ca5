// Forks and execs a test's child process; every wait is bounded and every
// signal goes to the child's own PID.
#include "support/test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/test_wait.h"

namespace svtest {
namespace {

// Start builds the argument and environment arrays, opens the two output files and passes
// everything to SpawnChild, which forks and execs. From then on pid carries the state: above 0 it
// names a child that is not yet reaped. Running or Kill, whichever reaps it first, stores the
// result of CodeOf in code and sets pid back to -1. WaitExit polls Running, while WaitOut and
// WaitErr read the whole output file again on each poll and do not reap.
int CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137, the number a shell reports too.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The test's environment with `extra` added, each replacing its NAME.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& x : extra) {
      size_t eq = x.find('=');
      // The comparison includes the '=', so PATH=x replaces PATH=/bin but leaves PATHEXT=y alone.
      replaced = replaced || (eq != std::string::npos && std::strncmp(*e, x.c_str(), eq + 1) == 0);
    }
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

size_t CountOf(const std::string& text, const std::string& needle) {
  // An empty needle is found again at the same place, so the loop below would not end.
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

pid_t SpawnChild(char* const argv[], char* const envp[], const char* cwd, int out_fd, int err_fd) {
  char* const* env = envp ? envp : environ;
  const bool search_path = std::strchr(argv[0], '/') == nullptr;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;  // the parent, or -1

  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that ends after the prctl call. One that ended between
  // fork and prctl shows here, as the child then has another parent.
  if (getppid() != parent) _exit(127);  // the parent is already gone
  if (cwd && chdir(cwd) != 0) _exit(126);
  int in = open("/dev/null", O_RDONLY);
  if (in < 0) _exit(127);
  dup2(in, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // The child must not keep copies of the test's sockets open.
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
  }
  if (search_path) {
    execvpe(argv[0], argv, env);
  } else {
    execve(argv[0], argv, env);
  }
  _exit(127);
}

bool TestProcess::Start(const std::vector<std::string>& args, const ProcessOptions& options) {
  if (pid > 0 || args.empty()) {
    error = pid > 0 ? "already running" : "no executable";
    return false;
  }
  if (!temp.ok()) {
    error = "cannot create temp dir";
    return false;
  }
  out_path = temp.dir + "/stdout";
  err_path = temp.dir + "/stderr";
  std::vector<std::string> arg_store = args;
  std::vector<char*> argv;
  // The pointers lead into arg_store, which must stay unchanged until SpawnChild returns;
  // env_store below has the same duty.
  for (std::string& a : arg_store) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env_store = ChildEnv(options.env);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  // O_CLOEXEC belongs to this descriptor only: the copies dup2 makes on 1 and 2 lack it and
  // survive the exec.
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  code = -1;
  if (out >= 0 && err >= 0) {
    pid = SpawnChild(argv.data(), envp.data(), options.cwd.empty() ? nullptr : options.cwd.c_str(), out, err);
    error = pid < 0 ? std::strerror(errno) : "";
  } else {
    error = "cannot open the output files";
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  return pid > 0;
}

bool TestProcess::Running() {
  if (pid <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  // EINTR tells nothing about the child, so it counts as running and the next call asks again.
  if (r == 0 || (r < 0 && errno == EINTR)) return true;
  code = r == pid ? CodeOf(status) : -1;
  pid = -1;
  return false;
}

int TestProcess::WaitExit(int timeout_ms) {
  if (!WaitUntil([this] { return !Running(); }, timeout_ms)) return -1;
  return code;
}

bool TestProcess::Signal(int signo) { return pid > 0 && kill(pid, signo) == 0; }

int TestProcess::Kill() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    int status = 0;
    // A child that had already exited by itself keeps its own exit code here, as the signal no
    // longer changes it.
    code = waitpid(pid, &status, 0) == pid ? CodeOf(status) : -1;
    pid = -1;
  }
  return code;
}

bool TestProcess::WaitOut(const std::string& needle, int timeout_ms, size_t count) const {
  return WaitUntil([&] { return CountOf(Out(), needle) >= count; }, timeout_ms);
}

bool TestProcess::WaitErr(const std::string& needle, int timeout_ms, size_t count) const {
  return WaitUntil([&] { return CountOf(Err(), needle) >= count; }, timeout_ms);
}

TestProcess::~TestProcess() {
  Kill();
}

}  // namespace svtest
