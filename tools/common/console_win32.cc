// Windows side of svctl's console layer: the console's control handler in
// place of signals, a private directory under the temp path, and the C
// runtime's descriptors behind the split stdout.  svctl and the DLL share the
// C runtime, so the DLL's stdout is the one split here.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

ConsoleProbe ConsoleProbeTcp(const std::string &host, int port, int timeoutMs) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return ConsoleProbe::kFailed;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  std::string service = std::to_string(port);
  int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  ConsoleProbe result = gai == WSAHOST_NOT_FOUND || gai == WSATRY_AGAIN
                            ? ConsoleProbe::kUnknownHost
                            : ConsoleProbe::kFailed;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (addrinfo *a = gai == 0 ? found : nullptr; a != nullptr; a = a->ai_next) {
    SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int err = 0;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        long ms = left.count() > 0 ? static_cast<long>(left.count()) : 0;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        int ready = select(0, nullptr, &writable, &failed, &tv);
        if (ready <= 0) {
          err = WSAETIMEDOUT;
        } else if (FD_ISSET(s, &failed)) {
          int len = sizeof err;
          getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len);
        } else {
          err = 0;
        }
      }
    }
    closesocket(s);
    if (ConsoleProbeAddress(&result, err == 0                 ? ConsoleProbe::kAccepted
                                     : err == WSAECONNREFUSED ? ConsoleProbe::kRefused
                                     : err == WSAETIMEDOUT    ? ConsoleProbe::kNoAnswer
                                                              : ConsoleProbe::kFailed))
      break;
  }
  if (found != nullptr) freeaddrinfo(found);
  WSACleanup();
  return result;
}
