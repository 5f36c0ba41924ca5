// POSIX side of svctl's console layer: sigwait on a thread of its own,
// mkdtemp, and file-descriptor juggling for the split stdout.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/console.h"
#include "platform/console_lines.h"

namespace {

// A joinable thread marks the watch as running. onSignal and context are written before the thread
// starts and left alone while it runs, so only stop, which changes under a live thread, is atomic.
struct SignalWatch {
  std::thread thread;
  std::atomic<bool> stop{false};
  void (*onSignal)(int, void *) = nullptr;
  void *context = nullptr;
};
SignalWatch watch;

// The reader of the pipe behind stdout.
struct LineReader {
  std::thread thread;
};
LineReader lines;

// The signals that end svctl, and SIGUSR1, the unwatch's wake-up.
void HandledSignals(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGUSR1);
}

// Takes signals synchronously on an ordinary thread, so the callback isn't held to what a signal
// handler may call. It runs until a SIGUSR1 arrives with stop set; a stray one is ignored.
void SignalLoop() {
  sigset_t set;
  HandledSignals(&set);
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    if (signo == SIGUSR1) {
      if (watch.stop.load()) return;
      continue;
    }
    watch.onSignal(signo, watch.context);
  }
}

std::string ErrnoText(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool ConsoleLocalTime(std::time_t secs, std::tm *out) {
  return localtime_r(&secs, out) != nullptr;
}

bool ConsoleUtcTime(std::time_t secs, std::tm *out) {
  return gmtime_r(&secs, out) != nullptr;
}

long ConsoleProcessId() { return static_cast<long>(getpid()); }

bool ConsoleWatchSignals(void (*onSignal)(int signo, void *context),
                         void *context, std::string *error) {
  if (watch.thread.joinable()) {
    *error = "signals are watched already";
    return false;
  }
  // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with EPIPE instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  HandledSignals(&set);
  // Blocked before the thread starts, since new threads inherit the mask and sigwait needs its
  // signals blocked. Call this before starting other threads: one started earlier keeps its own
  // mask and could take SIGINT with the default action.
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

// Must not be called from onSignal, where the thread would join itself. The signals stay blocked
// afterwards.
void ConsoleUnwatchSignals() {
  if (!watch.thread.joinable()) return;
  // Set before the wake-up; in the other order the loop could consume SIGUSR1, see stop still
  // false and wait on, and the join would hang.
  watch.stop = true;
  pthread_kill(watch.thread.native_handle(), SIGUSR1);
  watch.thread.join();
}

bool ConsoleMakePrivateDir(const char *prefix, std::string *path,
                           std::string *error) {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/" + prefix + "XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    *error = ErrnoText("cannot create a temporary directory");
    return false;
  }
  // A relative TMPDIR such as "work" gives "work/..."; prefixing the working directory keeps the
  // path valid after a later chdir.
  if (pattern[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      *error = ErrnoText("cannot read the working directory");
      rmdir(pattern.c_str());
      return false;
    }
    pattern = std::string(cwd) + "/" + pattern;
  }
  *path = pattern;
  return true;
}

bool ConsoleSetEnv(const char *name, const char *value) {
  return setenv(name, value, 1) == 0;
}

void ConsoleLineBufferStdout() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

std::FILE *ConsoleSplitStdout(void (*onLine)(const char *line, size_t length,
                                             void *context),
                              void *context, std::string *error) {
  if (lines.thread.joinable()) {
    *error = "stdout is split already";
    return nullptr;
  }
  // Text still buffered would otherwise go into the pipe instead of the original stdout.
  std::fflush(stdout);
  // The lower bound of 3 keeps the copy off the standard descriptors, even if one of them is
  // closed.
  int outFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE *out = outFd >= 0 ? fdopen(outFd, "w") : nullptr;
  if (out == nullptr) {
    *error = ErrnoText("cannot duplicate stdout");
    if (outFd >= 0) close(outFd);
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = ErrnoText("cannot make a pipe for the library's lines");
    std::fclose(out);
    return nullptr;
  }
  if (dup2(fds[1], STDOUT_FILENO) < 0) {
    *error = ErrnoText("cannot redirect stdout");
    close(fds[0]);
    close(fds[1]);
    std::fclose(out);
    return nullptr;
  }
  // fd 1 is the only write end now: its close is the reader's end of file.
  close(fds[1]);
  int readFd = fds[0];
  // Captures by value because the thread outlives this call; context must stay valid until
  // ConsoleJoinStdout returns.
  lines.thread = std::thread([readFd, onLine, context] {
    LineSplitter splitter{onLine, context, {}};
    char chunk[4096];
    for (;;) {
      ssize_t n = read(readFd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      splitter.Add(chunk, static_cast<size_t>(n));
    }
    splitter.Finish();
    close(readFd);
  });
  return out;
}

void ConsoleJoinStdout() {
  if (!lines.thread.joinable()) return;
  // Pushes the last stdio bytes into the pipe while fd 1 still leads there.
  std::fflush(stdout);
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink >= 0) {
    // Replacing fd 1 closes the write end, so the reader drains what is left and sees end of file.
    // Pointing it at /dev/null also stops a later open from being given descriptor 1.
    dup2(sink, STDOUT_FILENO);
    close(sink);
  } else {
    close(STDOUT_FILENO);
  }
  lines.thread.join();
}
