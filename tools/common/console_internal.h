// What each side of svctl's console layer supplies to its portable part
// (console_common.cc): the descriptor calls behind the split stdout.  Each
// that fails leaves errno set.  Also the portable part's line splitter, here
// so that its tests reach it.
#ifndef PLATFORM_CONSOLE_INTERNAL_H
#define PLATFORM_CONSOLE_INTERNAL_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "tools/common/console.h"

int ConsoleStdoutFd();
// A copy of fd that child processes do not inherit; -1 when it fails.
int ConsoleDupFd(int fd);
std::FILE *ConsoleOpenWriteStream(int fd);  // null when it fails
// A pipe whose ends child processes do not inherit.
bool ConsoleMakePipe(int fds[2]);
// Points the process's stdout at fd.
bool ConsolePointStdoutAt(int fd);
void ConsoleCloseFd(int fd);
// Up to size bytes; 0 at the end of the file, negative on an error (an
// interrupted read is retried).
long ConsoleReadFd(int fd, char *buffer, size_t size);
int ConsoleOpenNullDevice();  // for writing; -1 when it fails

// Cuts the bytes read from the pipe behind stdout into lines for onLine,
// each without its line end (and a '\r' before it).  A line longer than
// kMaxLine comes in pieces; whole is false for each piece and for a last
// line that had no line end, so a reader can tell the library's own lines
// from the middle of a longer one.
struct ConsoleLineSplitter {
  static constexpr size_t kMaxLine = 4096;
  using OnLine = void (*)(const char *line, size_t length, bool whole, void *context);

  ConsoleLineSplitter(OnLine to, void *toContext) : onLine(to), context(toContext) {}
  void Add(const char *bytes, size_t n);
  void Finish();  // at the end of the file

 private:
  void Hand(bool whole);
  OnLine onLine;
  void *context;
  std::string pending;
  bool cut = false;  // pending continues a line handed in pieces
};

// Folds what the connect to one address of a name found (kAccepted,
// kRefused, kNoAnswer, else kFailed) into what the name finds so far, which
// starts as kFailed; true once one accepted, and the walk ends.
bool ConsoleProbeAddress(ConsoleProbe *name, ConsoleProbe address);

// "<what>: <errno's text>".
std::string ConsoleErrnoText(const char *what);

#endif  // PLATFORM_CONSOLE_INTERNAL_H
