// svctl's commands: one row each with its arguments, the options it takes,
// its defaults, its help and the function that runs it.  A new command is a
// new row and a function.
#ifndef SVCTL_COMMAND_TABLE_H
#define SVCTL_COMMAND_TABLE_H

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "request_kinds.h"

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr int kExitNoService = 4;  // with --server: NAME is not listed

// The library keeps 31 characters of a service name; a longer NAME can never
// match one.
constexpr size_t kMaxNameLength = 31;

// Options a command accepts beyond the ones every command takes.
enum OptionFlag : unsigned {
  kAllowJson = 1u << 0,
  kAllowRaw = 1u << 1,
  kAllowWait = 1u << 2,
  kAllowTimeout = 1u << 3,
  kAllowListen = 1u << 4,
};

struct Run;

struct CommandInfo {
  const char *name;
  int minArgs;
  int maxArgs;
  unsigned allowed;     // OptionFlag bits
  double defaultWait;   // seconds; below 0: no bound
  double defaultTimeout;
  const char *synopsis;
  const char *help;
  int (*run)(Run *run);  // an exit code
  // Plain event lines are cut to this many bytes; 0: never cut.
  size_t lineWidth = 0;
  // The request that start, stop and action send.
  RequestKind request = RequestKind::kAction;
  // The same command through a running svctl serve (--server); null where
  // --server does not apply.
  int (*serverRun)(Run *run) = nullptr;
  // With --broker: MaxCapabilityBytes of the private INI; 0 for none.
  int privateCapabilityBytes = 0;
};

extern const CommandInfo kCommands[];
extern const size_t kCommandCount;

// The row of a command name, null for an unknown one.
const CommandInfo *FindCommand(std::string_view name);

// svctl --help, and svctl COMMAND --help.
void PrintUsage(std::FILE *to);
void PrintCommandHelp(std::FILE *to, const CommandInfo &c);

#endif  // SVCTL_COMMAND_TABLE_H
