// What svctl, the console host, needs of the operating system beyond the
// standard library: calendar fields, its process id, the signals that end
// it, a private directory, and a stdout split between its own output and the
// library's diagnostic lines.  Linked into svctl only, never into the library.
#ifndef PLATFORM_CONSOLE_H
#define PLATFORM_CONSOLE_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

// Calendar fields of secs in local time and in UTC; false when the OS
// cannot convert it.
bool ConsoleLocalTime(std::time_t secs, std::tm *out);
bool ConsoleUtcTime(std::time_t secs, std::tm *out);

long ConsoleProcessId();

// The numbers reported for the ways an operator ends svctl (exit 128+N).
// Windows maps Ctrl+C to the first, Ctrl+Break to the second and closing the
// console window, logoff and shutdown to the third.
constexpr int kConsoleSignalInterrupt = 2;  // SIGINT
constexpr int kConsoleSignalTerminate = 15;  // SIGTERM
constexpr int kConsoleSignalHangup = 1;  // SIGHUP

// How an operator ends svctl here, and the exit codes that gives, for its
// help: the signals on POSIX, the console's keys and its closing on Windows.
extern const char kConsoleStopWays[];
extern const char kConsoleStopExits[];

// Calls onSignal(signo, context) on a thread of the layer for every SIGINT,
// SIGTERM or SIGHUP (or their console counterparts) until
// ConsoleUnwatchSignals; a reader that goes away no longer ends the process
// (SIGPIPE is ignored).  Call it before the library starts its thread: on
// POSIX that thread inherits the blocked signals, so none lands on it.
bool ConsoleWatchSignals(void (*onSignal)(int signo, void *context),
                         void *context, std::string *error);
void ConsoleUnwatchSignals();  // nothing when not watching

// Creates a fresh directory "<TMPDIR or the system's temp dir>/<prefix>XXXXXX"
// readable by its owner only; *path is absolute.
bool ConsoleMakePrivateDir(const char *prefix, std::string *path,
                           std::string *error);

// Sets the environment variable name to value for this process and the
// library in it; false when the OS refuses.
bool ConsoleSetEnv(const char *name, const char *value);

// Makes stdout line-buffered (unbuffered where the C runtime has no line
// buffering), so diagnostic lines leave in the order they are printed.  Call
// before anything is written to stdout.
void ConsoleLineBufferStdout();

// Gives svctl a stream of its own on the original stdout (returned, or null
// with *error set) and points the process's stdout, where the library prints
// its diagnostic lines, at a pipe.  A thread of the layer hands each line,
// without its line end, to onLine(line, length, whole, context) as it comes
// (a line longer than 4 KiB in pieces, whole false for each), until
// ConsoleJoinStdout.
std::FILE *ConsoleSplitStdout(void (*onLine)(const char *line, size_t length,
                                             bool whole, void *context),
                              void *context, std::string *error);

// What a plain TCP connect to host:port finds within timeoutMs: svctl's
// own look at a broker the library did not reach, since a refused connect
// gives no line from the library.
enum class ConsoleProbe {
  kAccepted,     // something listens there
  kRefused,      // nothing listens: the connect was refused
  kNoAnswer,     // no answer within the time
  kUnknownHost,  // the name does not resolve
  kFailed,       // any other failure (no route, no network)
};
ConsoleProbe ConsoleProbeTcp(const std::string &host, int port, int timeoutMs);

// Points stdout at the null device, hands over what is still in the pipe and
// waits for the thread.  Nothing when stdout is not split.
void ConsoleJoinStdout();

#endif  // PLATFORM_CONSOLE_H
