// The library's life inside svctl.
#include "host_session.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/console.h"
#include "serviceapi.h"

namespace fs = std::filesystem;

namespace {

void OnSignal(int signo, void *context) {
  EventQueueSignal(static_cast<EventQueue *>(context), signo);
}

bool WriteIni(const std::string &dir, const BrokerAddress &broker,
              std::string *error) {
  std::string path = (fs::path(dir) / kIniFileName).string();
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

HostSession::~HostSession() { HostSessionClose(this); }

bool HostSessionOpen(HostSession *session, const HostSessionOptions &options,
                     EventQueue *queue, std::string *error) {
  // Before the library starts its thread (see ConsoleWatchSignals).
  if (!ConsoleWatchSignals(OnSignal, queue, error)) return false;
  session->watchingSignals = true;

  if (options.usePrivateBroker) {
    if (!ConsoleMakePrivateDir("svctl.", &session->tempDir, error)) return false;
    if (!WriteIni(session->tempDir, options.privateBroker, error)) return false;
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
  // carries the library's diagnostic lines to stderr or nowhere.
  session->out = ConsoleSplitStdout(options.verbose, error);
  if (session->out == nullptr) return false;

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
  if (session->out != nullptr) {
    std::fclose(session->out);
    session->out = nullptr;
  }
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
