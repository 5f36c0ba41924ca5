// The library's life inside svctl.
#include "host_session.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/common/console.h"
#include "serviceapi.h"

namespace fs = std::filesystem;

namespace {

void OnSignal(int signo, void *context) {
  EventQueueSignal(static_cast<EventQueue *>(context), signo);
}

// Each line the library prints on stdout: shown with -v, and queued so the
// waits learn whether the broker refused us.  A piece of a longer line is
// not one of the library's lines, whatever it begins with.
void OnLibraryLine(const char *line, size_t length, bool whole, void *context) {
  HostSession *session = static_cast<HostSession *>(context);
  if (session->verbose) {
    std::fwrite(line, 1, length, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  if (whole) EventQueuePushLine(session->queue, line, length);
}

// A file the user named, as the library in the private directory must
// find it: relative to where svctl was started.
std::string AbsolutePath(const std::string &path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.string();
}

// The private INI: the address, the command's bound on the capabilities
// kept, and the login and TLS keys of --user and the rest.  Values are
// quoted, so blanks at their ends stay.  The password stays in the user's
// file; the INI only names it.
bool WriteIni(const std::string &dir, const HostSessionOptions &options,
              std::string *error) {
  const BrokerAddress &broker = options.privateBroker;
  const BrokerLogin &login = options.login;
  std::string text = "[MQTT_Broker]\nIP=" + broker.host +
                     "\nPort=" + std::to_string(broker.port) + "\n";
  if (options.privateCapabilityBytes > 0)
    text += "MaxCapabilityBytes=" + std::to_string(options.privateCapabilityBytes) + "\n";
  auto key = [&text](const char *name, const std::string &value) {
    if (!value.empty()) text += std::string(name) + "=\"" + value + "\"\n";
  };
  key("User", login.user);
  if (!login.passwordFile.empty())
    key("PasswordFile", AbsolutePath(login.passwordFile));
  if (!login.caFile.empty()) key("CAFile", AbsolutePath(login.caFile));
  if (!login.certFile.empty()) key("CertFile", AbsolutePath(login.certFile));
  if (!login.keyFile.empty()) key("KeyFile", AbsolutePath(login.keyFile));

  std::string path = (fs::path(dir) / kIniFileName).string();
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) *error = "cannot write " + path;
  return ok;
}

}  // namespace

HostSession::~HostSession() { HostSessionClose(this); }

bool HostSessionOpen(HostSession *session, const HostSessionOptions &options,
                     EventQueue *queue, std::string *error) {
  // Before the library starts its thread (see ConsoleWatchSignals).
  if (!ConsoleWatchSignals(OnSignal, queue, error)) return false;
  session->watchingSignals = true;
  if (!options.library) {
    session->out = stdout;
    return true;
  }

  if (options.usePrivateBroker) {
    if (!ConsoleMakePrivateDir("svctl.", &session->tempDir, error)) return false;
    if (!WriteIni(session->tempDir, options, error)) return false;
    std::error_code ec;
    session->oldCwd = fs::current_path(ec).string();
    if (!ec) fs::current_path(session->tempDir, ec);
    if (ec) {
      *error = "cannot enter " + session->tempDir + ": " + ec.message();
      return false;
    }
    // A file the environment names would win over the working directory's.
    std::string ini = (fs::path(session->tempDir) / kIniFileName).string();
    if (!ConsoleSetEnv(kIniEnvName, ini.c_str())) {
      *error = "cannot set " + std::string(kIniEnvName);
      return false;
    }
  }

  // svctl writes to a copy of the original stdout; the process's stdout
  // carries the library's diagnostic lines to OnLibraryLine.
  session->verbose = options.verbose;
  session->queue = queue;
  session->out = ConsoleSplitStdout(OnLibraryLine, session, error);
  if (session->out == nullptr) return false;
  session->splitOut = true;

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
  if (session->watchingSignals) {
    ConsoleUnwatchSignals();
    session->watchingSignals = false;
  }
  if (session->out != nullptr && session->splitOut) {
    // The library's last lines are handed over before its stream goes.
    ConsoleJoinStdout();
    std::fclose(session->out);
    session->splitOut = false;
  }
  session->out = nullptr;
  std::fflush(stdout);
  std::error_code ec;
  if (!session->oldCwd.empty()) {
    // Out of the directory first: Windows removes no directory in use.
    fs::current_path(session->oldCwd, ec);
    session->oldCwd.clear();
  }
  if (!session->tempDir.empty()) {
    fs::remove(fs::path(session->tempDir) / kIniFileName, ec);
    fs::remove(session->tempDir, ec);
    session->tempDir.clear();
  }
}
