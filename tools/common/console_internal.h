// What each side of svctl's console layer supplies to its portable part
// (console_common.cc): the descriptor calls behind the split stdout.  Each
// that fails leaves errno set.
#ifndef PLATFORM_CONSOLE_INTERNAL_H
#define PLATFORM_CONSOLE_INTERNAL_H

#include <cstddef>
#include <cstdio>
#include <string>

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

// "<what>: <errno's text>".
std::string ConsoleErrnoText(const char *what);

#endif  // PLATFORM_CONSOLE_INTERNAL_H
