// POSIX side of svctl's console layer: sigwait on a thread of its own,
// mkdtemp, the file descriptors behind the split stdout, and a TCP probe.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tools/common/console.h"
#include "tools/common/console_internal.h"

namespace {

// Shared by the watching thread and its controller. The callback and its context are set before
// the thread starts; stop changes while it runs and is therefore atomic.
struct SignalWatch {
  std::thread thread;
  std::atomic<bool> stop{false};
  void (*onSignal)(int, void *) = nullptr;
  void *context = nullptr;
};
SignalWatch watch;

// The signals that end svctl, and SIGUSR1, the unwatch's wake-up.
void HandledSignals(sigset_t *set) {
  // One set serves both the mask and sigwait. A signal waited for but not blocked could still take
  // its default action and end the process.
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGUSR1);
}

// The callback runs on an ordinary thread, not in a signal handler, so it is not limited to
// async-signal-safe calls.
void SignalLoop() {
  sigset_t set;
  HandledSignals(&set);
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    if (signo == SIGUSR1) {
      // A SIGUSR1 sent by anyone else, with stop still false, is ignored.
      if (watch.stop.load()) return;
      continue;
    }
    watch.onSignal(signo, watch.context);
  }
}

}  // namespace

// The _r forms fill the caller's struct instead of a static one shared between threads.
bool ConsoleLocalTime(std::time_t secs, std::tm *out) {
  return localtime_r(&secs, out) != nullptr;
}

bool ConsoleUtcTime(std::time_t secs, std::tm *out) {
  return gmtime_r(&secs, out) != nullptr;
}

const char kConsoleStopWays[] = "SIGINT, SIGTERM or SIGHUP";
const char kConsoleStopExits[] = "128+N ended by signal N";

long ConsoleProcessId() { return static_cast<long>(getpid()); }

bool ConsoleWatchSignals(void (*onSignal)(int signo, void *context),
                         void *context, std::string *error) {
  if (watch.thread.joinable()) {
    *error = "signals are watched already";
    return false;
  }
  // A write to a closed pipe now fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  HandledSignals(&set);
  // Blocks the signals in the calling thread, and threads started later inherit that. The error
  // comes back as the result, not in errno, hence strerror(rc).
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    *error = std::string("cannot block signals: ") + std::strerror(rc);
    return false;
  }
  watch.onSignal = onSignal;
  watch.context = context;
  watch.stop = false;
  watch.thread = std::thread(SignalLoop);
  return true;
}

// Must not be called from onSignal, as the thread would then join itself. The signal mask and the
// ignored SIGPIPE stay as they are.
void ConsoleUnwatchSignals() {
  if (!watch.thread.joinable()) return;
  // Set before the wake-up, or the loop could take the SIGUSR1, see stop false and go back to
  // waiting.
  watch.stop = true;
  pthread_kill(watch.thread.native_handle(), SIGUSR1);
  watch.thread.join();
}

bool ConsoleMakePrivateDir(const char *prefix, std::string *path,
                           std::string *error) {
  const char *base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, so the pattern
  // must be a writable string.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/" + prefix + "XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    *error = ConsoleErrnoText("cannot create a temporary directory");
    return false;
  }
  // A relative TMPDIR gives a relative path: "tmp" under "/home/u" becomes "/home/u/tmp/...",
  // which stays right after a later chdir.
  if (pattern[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      *error = ConsoleErrnoText("cannot read the working directory");
      // The error text is built first, as rmdir may change errno; the new directory is not left
      // behind.
      rmdir(pattern.c_str());
      return false;
    }
    pattern = std::string(cwd) + "/" + pattern;
  }
  *path = pattern;
  return true;
}

bool ConsoleSetEnv(const char *name, const char *value) {
  // The 1 overwrites a value already set.
  return setenv(name, value, 1) == 0;
}

void ConsoleLineBufferStdout() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

int ConsoleStdoutFd() { return STDOUT_FILENO; }

// The 3 keeps the copy off descriptors 0 to 2, even when one of them is closed.
int ConsoleDupFd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

std::FILE *ConsoleOpenWriteStream(int fd) { return fdopen(fd, "w"); }

bool ConsoleMakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

// The copy made by dup2 lacks close-on-exec, so child processes still get a stdout.
bool ConsolePointStdoutAt(int fd) { return dup2(fd, STDOUT_FILENO) >= 0; }

void ConsoleCloseFd(int fd) { close(fd); }

long ConsoleReadFd(int fd, char *buffer, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

int ConsoleOpenNullDevice() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }

ConsoleProbe ConsoleProbeTcp(const std::string &host, int port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  std::string service = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0 || found == nullptr)
    return gai == EAI_NONAME || gai == EAI_AGAIN ? ConsoleProbe::kUnknownHost
                                                 : ConsoleProbe::kFailed;
  ConsoleProbe result = ConsoleProbe::kFailed;
  // One deadline for all addresses together, counted from after the name lookup, whose own time is
  // not limited here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Each address in turn, as the library's connect goes through them.
  for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can limit the wait.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    a->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // With the time used up, a pending connect counts as no answer without a poll; later
      // addresses are still tried and can succeed or be refused at once.
      int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready <= 0) {
        err = ETIMEDOUT;
      } else {
        // Writable means that the connect has ended, not that it worked; SO_ERROR holds the
        // outcome, 0 for a connection.
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    // The probe sends nothing; even an accepted connection is closed straight away.
    close(fd);
    if (ConsoleProbeAddress(&result, err == 0              ? ConsoleProbe::kAccepted
                                     : err == ECONNREFUSED ? ConsoleProbe::kRefused
                                     : err == ETIMEDOUT    ? ConsoleProbe::kNoAnswer
                                                           : ConsoleProbe::kFailed))
      break;
  }
  freeaddrinfo(found);
  return result;
}
