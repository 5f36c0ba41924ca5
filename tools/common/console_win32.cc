// Windows side of svctl's console layer: the console's control handler in
// place of signals, a private directory under the temp path, and the C
// runtime's descriptors behind the split stdout.  svctl and the DLL share the
// C runtime, so the DLL's stdout is the one split here.
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <cstdlib>

#include "tools/common/console.h"
#include "tools/common/console_internal.h"

namespace {

struct SignalWatch {
  bool active = false;
  void (*onSignal)(int, void *) = nullptr;
  void *context = nullptr;
  HANDLE unwatched = nullptr;  // set by ConsoleUnwatchSignals
};
SignalWatch watch;

// Runs on a thread the system starts.  After a close, logoff or shutdown
// the system ends the process once this returns, so it waits (boundedly)
// for svctl to finish its clean-up first.
BOOL WINAPI CtrlHandler(DWORD type) {
  int signo;
  switch (type) {
    case CTRL_C_EVENT:
      signo = kConsoleSignalInterrupt;
      break;
    case CTRL_BREAK_EVENT:
      signo = kConsoleSignalTerminate;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signo = kConsoleSignalHangup;
      break;
    default:
      return FALSE;
  }
  watch.onSignal(signo, watch.context);
  if (signo == kConsoleSignalHangup && watch.unwatched != nullptr)
    WaitForSingleObject(watch.unwatched, 4000);
  return TRUE;
}

}  // namespace

bool ConsoleLocalTime(std::time_t secs, std::tm *out) {
  return localtime_s(out, &secs) == 0;
}

bool ConsoleUtcTime(std::time_t secs, std::tm *out) {
  return gmtime_s(out, &secs) == 0;
}

// As CtrlHandler maps them.  After a close the system ends the process
// once svctl has cleaned up, with an exit code of its own.
const char kConsoleStopWays[] = "Ctrl+C, Ctrl+Break or closing the console";
const char kConsoleStopExits[] = "130 ended by Ctrl+C, 143 by Ctrl+Break";

long ConsoleProcessId() { return static_cast<long>(_getpid()); }

bool ConsoleWatchSignals(void (*onSignal)(int signo, void *context),
                         void *context, std::string *error) {
  if (watch.active) {
    *error = "signals are watched already";
    return false;
  }
  watch.onSignal = onSignal;
  watch.context = context;
  watch.unwatched = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!SetConsoleCtrlHandler(CtrlHandler, TRUE)) {
    *error = "cannot watch the console's control events";
    if (watch.unwatched != nullptr) CloseHandle(watch.unwatched);
    watch.unwatched = nullptr;
    return false;
  }
  watch.active = true;
  return true;
}

void ConsoleUnwatchSignals() {
  if (!watch.active) return;
  SetConsoleCtrlHandler(CtrlHandler, FALSE);
  watch.active = false;
  // A handler still waiting lets the process end now; the handle stays
  // open for it (the process is about to end anyway).
  if (watch.unwatched != nullptr) SetEvent(watch.unwatched);
}

bool ConsoleMakePrivateDir(const char *prefix, std::string *path,
                           std::string *error) {
  std::string base;
  const char *tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') {
    base = tmpdir;
  } else {
    char temp[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n > MAX_PATH) {
      *error = "cannot find the temporary directory";
      return false;
    }
    base.assign(temp, n);
  }
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  char full[MAX_PATH + 1];
  if (_fullpath(full, base.c_str(), sizeof full) != nullptr) base = full;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned seed = static_cast<unsigned>(GetTickCount()) ^
                  (static_cast<unsigned>(_getpid()) * 2654435761u);
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string candidate = base + prefix;
    for (int i = 0; i < 6; i++) {
      seed = seed * 1103515245u + 12345u;
      candidate += kLetters[(seed >> 16) % (sizeof kLetters - 1)];
    }
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      *path = candidate;
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  *error = "cannot create a temporary directory under " + base;
  return false;
}

bool ConsoleSetEnv(const char *name, const char *value) {
  return _putenv_s(name, value) == 0;
}

// The C runtime's _IOLBF buffers fully; unbuffered keeps the order.
void ConsoleLineBufferStdout() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

int ConsoleStdoutFd() { return _fileno(stdout); }

int ConsoleDupFd(int fd) { return _dup(fd); }

std::FILE *ConsoleOpenWriteStream(int fd) { return _fdopen(fd, "w"); }

bool ConsoleMakePipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY | _O_NOINHERIT) == 0; }

bool ConsolePointStdoutAt(int fd) { return _dup2(fd, _fileno(stdout)) == 0; }

void ConsoleCloseFd(int fd) { _close(fd); }

long ConsoleReadFd(int fd, char *buffer, size_t size) {
  unsigned count = size > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<unsigned>(size);
  return static_cast<long>(_read(fd, buffer, count));
}

int ConsoleOpenNullDevice() { return _open("NUL", _O_WRONLY); }
