// Starts and ends a mosquitto child process; every wait is bounded and every
// signal goes to the broker's own PID.
#include "support/test_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/test_process.h"
#include "support/test_workdir.h"

namespace svtest {
namespace {

constexpr int kReadyTimeoutMs = 20000;
constexpr int kRestartTimeoutMs = 30000;
constexpr int kTermTimeoutMs = 10000;

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string BrokerBinary() {
  if (access("/usr/sbin/mosquitto", X_OK) == 0) return "/usr/sbin/mosquitto";
  return "mosquitto";  // found on PATH by SpawnChild
}

std::string ReadFrom(const std::string& path, size_t offset) {
  std::string all = ReadFile(path);
  return offset < all.size() ? all.substr(offset) : std::string();
}

size_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Reaps `pid` if it has exited; true when it is gone.
bool Reaped(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// fork + exec (SpawnChild) rather than posix_spawn, for PR_SET_PDEATHSIG: a
// test process that dies without its destructors (a sanitizer's halt, a
// ctest timeout) takes its broker with it.
pid_t Spawn(const std::string& conf, const std::string& log) {
  std::string bin = BrokerBinary();
  std::string c_flag = "-c";
  std::string conf_arg = conf;
  char* argv[] = {&bin[0], &c_flag[0], &conf_arg[0], nullptr};
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  pid_t pid = SpawnChild(argv, nullptr, nullptr, out, out);
  close(out);
  return pid;
}

enum class Outcome { kReady, kPortInUse, kFailed };

}  // namespace

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool CanConnect(int port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

// Spawns once on `port` and waits until this very process accepts: its log
// says it runs and a connect succeeds (a connect alone could reach another
// test's broker that took the port).
static Outcome SpawnAndWait(TestBroker* b, int timeout_ms) {
  size_t offset = FileSize(b->log_path);
  b->pid = Spawn(b->conf_path, b->log_path);
  if (b->pid <= 0) {
    b->pid = -1;
    b->error = "fork of the broker failed";
    return Outcome::kFailed;
  }
  b->paused = false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Reaped(b->pid)) {
      b->pid = -1;
      std::string log = ReadFrom(b->log_path, offset);
      b->error = "broker exited: " + log;
      return log.find("Address already in use") != std::string::npos ? Outcome::kPortInUse
                                                                      : Outcome::kFailed;
    }
    std::string log = ReadFrom(b->log_path, offset);
    if (log.find(" running") != std::string::npos && CanConnect(b->port, 500)) {
      return Outcome::kReady;
    }
    if (MsLeft(deadline) == 0) {
      b->error = "broker not accepting within bound: " + log;
      kill(b->pid, SIGKILL);
      waitpid(b->pid, nullptr, 0);
      b->pid = -1;
      return Outcome::kFailed;
    }
    SleepMs(10);
  }
}

static bool WriteConfig(TestBroker* b) {
  std::string text = "listener " + std::to_string(b->port) + " 127.0.0.1\n";
  text += b->options.allow_anonymous ? "allow_anonymous true\n" : "allow_anonymous false\n";
  // stderr is unbuffered: "running" is in the log as soon as it is true.
  text += "persistence false\nlog_dest stderr\n";
  // Run as ourselves: a broker started as root would switch to its own user,
  // which clears the parent-death signal.
  if (const passwd* me = getpwuid(geteuid())) text += std::string("user ") + me->pw_name + "\n";
  for (const std::string& line : b->options.extra_lines) text += line + "\n";
  return WriteFile(b->conf_path, text);
}

bool TestBroker::Start(const BrokerOptions& opts, int fixed_port) {
  if (running()) {
    error = "already running";
    return false;
  }
  if (!temp.ok()) {
    error = "cannot create temp dir";
    return false;
  }
  conf_path = dir + "/mosquitto.conf";
  log_path = dir + "/mosquitto.log";
  options = opts;
  for (int attempt = 0; attempt < 8; ++attempt) {
    port = fixed_port != 0 ? fixed_port : FreeLoopbackPort();
    if (port == 0 || !WriteConfig(this)) {
      error = "cannot pick a port or write the config";
      return false;
    }
    Outcome o = SpawnAndWait(this, kReadyTimeoutMs);
    if (o == Outcome::kReady) return true;
    if (o == Outcome::kFailed) return false;
    if (fixed_port != 0) return false;
  }
  return false;
}

bool TestBroker::Stop() {
  if (!running()) return true;
  if (paused) kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::milliseconds(kTermTimeoutMs);
  while (!Reaped(pid)) {
    if (MsLeft(deadline) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    SleepMs(5);
  }
  pid = -1;
  paused = false;
  return true;
}

bool TestBroker::Kill9() {
  if (!running()) return false;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
  paused = false;
  return true;
}

bool TestBroker::Pause() {
  if (!running() || kill(pid, SIGSTOP) != 0) return false;
  paused = true;
  return true;
}

bool TestBroker::Resume() {
  if (!running() || kill(pid, SIGCONT) != 0) return false;
  paused = false;
  return true;
}

bool TestBroker::Restart() {
  if (conf_path.empty() || port == 0) {
    error = "never started";
    return false;
  }
  if (running()) Stop();
  if (!WriteConfig(this)) {
    error = "cannot write the config";
    return false;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(kRestartTimeoutMs);
  for (;;) {
    Outcome o = SpawnAndWait(this, kReadyTimeoutMs);
    if (o == Outcome::kReady) return true;
    if (o == Outcome::kFailed || MsLeft(deadline) == 0) return false;
    SleepMs(100);  // the port is still held; try its bind again
  }
}

std::string TestBroker::Log() const { return log_path.empty() ? std::string() : ReadFrom(log_path, 0); }

int TestBroker::CountInLog(const std::string& needle) const {
  return static_cast<int>(CountOf(Log(), needle));
}

TestBroker::~TestBroker() {
  Stop();
}

}  // namespace svtest
