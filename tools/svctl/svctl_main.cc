// svctl: a command-line host of the service library, built on the public
// header alone.  Its own output goes to the original stdout and stays clean
// for scripts; waiting messages and errors go to stderr.
#include <cstdio>
#include <memory>
#include <string>

#include "arguments.h"
#include "command_table.h"
#include "host_session.h"
#include "tools/common/console.h"
#include "run.h"
#include "serviceapi.h"

namespace {

int RunCommand(Run *run) {
  std::string error;
  if (!run->opt.server.empty()) {
    // serve has the broker: no library here, only the signals.
    HostSessionOptions hso;
    hso.library = false;
    if (!HostSessionOpen(&run->session, hso, &run->queue, &error)) {
      Fail("%s", error.c_str());
      return kExitFailed;
    }
    return run->opt.command->serverRun(run);
  }
  const std::string ini = LibraryIniPath();
  run->broker = run->opt.haveBroker ? run->opt.broker : ReadBrokerAddress(ini.c_str());
  run->stopOnRefusal = run->opt.haveBroker || !HasFallback(ini.c_str());
  HostSessionOptions hso;
  hso.usePrivateBroker = run->opt.haveBroker;
  hso.privateBroker = run->opt.broker;
  hso.login = run->opt.login;
  hso.privateCapabilityBytes = run->opt.command->privateCapabilityBytes;
  hso.verbose = run->opt.verbose;
  if (!HostSessionOpen(&run->session, hso, &run->queue, &error)) {
    Fail("%s", error.c_str());
    return kExitFailed;
  }
  return run->opt.command->run(run);
}

}  // namespace

int main(int argc, char **argv) {
  // The library prints on this stdout (shown on stderr with -v): line by
  // line, so its lines and svctl's keep their order.
  ConsoleLineBufferStdout();
  Options options;
  std::string error;
  if (!ParseArgs(argc, argv, &options, &error)) {
    std::fprintf(stderr, "svctl: %s\n", error.c_str());
    std::fprintf(stderr, "Try 'svctl --help'.\n");
    return kExitUsage;
  }
  if (options.help) {
    if (options.command != nullptr) {
      PrintCommandHelp(stdout, *options.command);
    } else {
      PrintUsage(stdout);
    }
    return kExitOk;
  }
  if (options.version) {
    char version[32];
    SV_GetVersion(version, sizeof version);
    std::printf("svctl, service library %s\n", version);
    return kExitOk;
  }
  if (options.command == nullptr) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (!TakeServerEnvironment(&options, &error) || !CheckCommand(&options, &error)) {
    std::fprintf(stderr, "svctl: %s\n", error.c_str());
    std::fprintf(stderr, "Try 'svctl %s --help'.\n", options.command->name);
    return kExitUsage;
  }

  auto run = std::make_unique<Run>();
  run->opt = std::move(options);
  int code = RunCommand(run.get());
  // The library stops, svctl's output is flushed and a private directory
  // removed before the exit code is final.
  HostSessionClose(&run->session);
  return code;
}
