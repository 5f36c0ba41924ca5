// The library's life inside svctl (POSIX).
#include "host_session.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "serviceapi.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
         c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Leading decimal integer, private-profile style; false without digits.
bool LeadingInt(std::string_view s, int *out) {
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  long long n = 0;
  size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; digits++) {
    n = n * 10 + (s[digits] - '0');
    if (n > INT_MAX) n = INT_MAX;
  }
  if (digits == 0) return false;
  *out = static_cast<int>(negative ? -n : n);
  return true;
}

bool ReadWholeFile(const char *path, std::string *text) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  std::fclose(f);
  return true;
}

// The signals that end svctl cleanly, and SIGUSR1, the close's wake-up.
void HandledSignals(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGUSR1);
}

// Takes the blocked signals; SIGUSR1 ends the loop only with signalStop set.
void SignalLoop(HostSession *session, EventQueue *queue) {
  sigset_t set;
  HandledSignals(&set);
  for (;;) {
    int signo = 0;
    if (sigwait(&set, &signo) != 0) continue;
    if (signo == SIGUSR1) {
      if (session->signalStop.load()) return;
      continue;
    }
    EventQueueSignal(queue, signo);
  }
}

bool WriteIni(const std::string &dir, const BrokerAddress &broker,
              std::string *error) {
  std::string path = dir + "/" + kIniFileName;
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  int n = std::fprintf(f, "[MQTT_Broker]\nIP=%s\nPort=%d\n",
                       broker.host.c_str(), broker.port);
  bool ok = n > 0 && std::fclose(f) == 0;
  if (!ok) *error = "cannot write " + path;
  return ok;
}

}  // namespace

bool ParseBrokerAddress(std::string_view text, BrokerAddress *out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (char c : host) {
    // The host goes into an INI line; keep it one plain token.
    if (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == '[' ||
        c == ']' || c == '"' || c == '\'' || c == 0x7f)
      return false;
  }
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  out->host.assign(host.data(), host.size());
  out->port = value;
  return true;
}

BrokerAddress ReadBrokerAddress(const char *path) {
  BrokerAddress address;
  std::string text;
  if (!ReadWholeFile(path, &text)) return address;
  std::string_view rest = text;
  if (rest.size() >= 3 && std::memcmp(rest.data(), "\xEF\xBB\xBF", 3) == 0)
    rest.remove_prefix(3);
  bool inSection = false, haveIp = false, havePort = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      line.remove_prefix(1);
      inSection = EqualNoCase(Trim(line.substr(0, line.find(']'))),
                              "MQTT_Broker");
      continue;
    }
    size_t eq = line.find('=');
    if (!inSection || eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!haveIp && EqualNoCase(key, "IP")) {
      address.host.assign(value.data(), value.size());
      haveIp = true;
    } else if (!havePort && EqualNoCase(key, "Port")) {
      int port = 0;
      if (!value.empty()) address.port = LeadingInt(value, &port) ? port : 0;
      havePort = true;
    }
  }
  return address;
}

HostSession::~HostSession() { HostSessionClose(this); }

bool HostSessionOpen(HostSession *session, const HostSessionOptions &options,
                     EventQueue *queue, std::string *error) {
  // A reader that goes away must end svctl's writes, not the process.
  signal(SIGPIPE, SIG_IGN);

  // Blocked before the library starts its thread, so that thread inherits
  // the mask and only SignalLoop ever takes these signals.
  sigset_t set;
  HandledSignals(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  session->signalStop = false;
  session->signalThread = std::thread(SignalLoop, session, queue);

  if (options.usePrivateBroker) {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") +
                          "/svctl.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      *error = "cannot create a temporary directory: " +
               std::string(std::strerror(errno));
      return false;
    }
    session->tempDir = pattern;
    if (!WriteIni(session->tempDir, options.privateBroker, error)) return false;
    session->oldCwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (chdir(session->tempDir.c_str()) != 0) {
      *error = "cannot enter " + session->tempDir + ": " + std::strerror(errno);
      return false;
    }
  }

  // svctl writes to a copy of the original stdout; fd 1 itself carries the
  // library's diagnostic lines to stderr or nowhere.
  std::fflush(stdout);
  int outFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (outFd < 0 || (session->out = fdopen(outFd, "w")) == nullptr) {
    if (outFd >= 0) close(outFd);
    *error = "cannot duplicate stdout: " + std::string(std::strerror(errno));
    return false;
  }
  int sink = options.verbose ? STDERR_FILENO
                             : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0 || dup2(sink, STDOUT_FILENO) < 0) {
    *error = "cannot redirect stdout: " + std::string(std::strerror(errno));
    if (sink > STDERR_FILENO) close(sink);
    return false;
  }
  if (sink > STDERR_FILENO) close(sink);

  if (SV_Initialize(EventQueueCallback, queue) != 0) {
    *error = "the service library did not start";
    return false;
  }
  session->started = true;
  return true;
}

void HostSessionClose(HostSession *session) {
  if (session->started) {
    SV_Uninitialize();
    session->started = false;
  }
  if (session->signalThread.joinable()) {
    session->signalStop = true;
    pthread_kill(session->signalThread.native_handle(), SIGUSR1);
    session->signalThread.join();
  }
  if (session->out != nullptr) {
    std::fclose(session->out);
    session->out = nullptr;
  }
  std::fflush(stdout);
  if (!session->tempDir.empty()) {
    // Back out first so relative TMPDIR paths still resolve; removing the
    // directory one stands in would work too.
    if (session->oldCwd >= 0 && fchdir(session->oldCwd) != 0) {
    }
    std::string ini = session->tempDir + "/" + kIniFileName;
    unlink(ini.c_str());
    rmdir(session->tempDir.c_str());
    session->tempDir.clear();
  }
  if (session->oldCwd >= 0) {
    close(session->oldCwd);
    session->oldCwd = -1;
  }
}
