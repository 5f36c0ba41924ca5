// The portable part of svctl's console layer: the split stdout, built on the
// descriptor calls of each side.
#include <cerrno>
#include <cstring>
#include <thread>

#include "tools/common/console.h"
#include "tools/common/console_internal.h"

namespace {

// The reader of the pipe behind stdout.
struct LineReader {
  // Joinable means that stdout is split; both functions below test it.
  std::thread thread;
};
// Destroying a joinable std::thread ends the process, so ConsoleJoinStdout has to run before a
// normal exit.
LineReader lines;

}  // namespace

// State carries over between calls, so chunks may end anywhere. A line of 5000 bytes is handed
// over as 4096 and then 904 bytes, both with whole false, since cut lasts until the '\n'.
void ConsoleLineSplitter::Add(const char *bytes, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char c = bytes[i];
    if (c == '\n') {
      Hand(!cut);
      cut = false;
    } else {
      pending += c;
      if (pending.size() >= kMaxLine) {
        Hand(false);
        cut = true;
      }
    }
  }
}

void ConsoleLineSplitter::Finish() {
  if (!pending.empty()) Hand(false);
  cut = false;
}

void ConsoleLineSplitter::Hand(bool whole) {
  if (!pending.empty() && pending.back() == '\r') pending.pop_back();
  // The bytes belong to pending and are valid only during the call; onLine must copy what it
  // keeps.
  onLine(pending.data(), pending.size(), whole, context);
  pending.clear();
}

bool ConsoleProbeAddress(ConsoleProbe *name, ConsoleProbe address) {
  if (address == ConsoleProbe::kAccepted) {
    *name = ConsoleProbe::kAccepted;
    return true;
  }
  // A name may resolve to addresses of which only one listens.
  if (address == ConsoleProbe::kRefused && *name == ConsoleProbe::kFailed) *name = ConsoleProbe::kRefused;
  // Silence outranks a refusal: refused, then no answer, gives kNoAnswer, and a later refusal does
  // not change it back.
  if (address == ConsoleProbe::kNoAnswer) *name = ConsoleProbe::kNoAnswer;
  return false;
}

std::string ConsoleErrnoText(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::FILE *ConsoleSplitStdout(void (*onLine)(const char *line, size_t length,
                                             bool whole, void *context),
                              void *context, std::string *error) {
  if (lines.thread.joinable()) {
    *error = "stdout is split already";
    return nullptr;
  }
  // Text still buffered belongs to the original stdout and would otherwise end up in the pipe.
  std::fflush(stdout);
  int outFd = ConsoleDupFd(ConsoleStdoutFd());
  std::FILE *out = outFd >= 0 ? ConsoleOpenWriteStream(outFd) : nullptr;
  if (out == nullptr) {
    *error = ConsoleErrnoText("cannot duplicate stdout");
    // Without a stream nothing else owns the descriptor; once out exists, fclose closes both.
    if (outFd >= 0) ConsoleCloseFd(outFd);
    return nullptr;
  }
  int fds[2];
  if (!ConsoleMakePipe(fds)) {
    *error = ConsoleErrnoText("cannot make a pipe for the library's lines");
    std::fclose(out);
    return nullptr;
  }
  if (!ConsolePointStdoutAt(fds[1])) {
    *error = ConsoleErrnoText("cannot redirect stdout");
    ConsoleCloseFd(fds[0]);
    ConsoleCloseFd(fds[1]);
    std::fclose(out);
    return nullptr;
  }
  // stdout is the only write end now: its close is the reader's end of file.
  ConsoleCloseFd(fds[1]);
  int readFd = fds[0];
  // onLine runs on this thread, and context must stay valid until ConsoleJoinStdout returns.
  lines.thread = std::thread([readFd, onLine, context] {
    ConsoleLineSplitter splitter{onLine, context};
    char chunk[4096];
    for (;;) {
      long n = ConsoleReadFd(readFd, chunk, sizeof chunk);
      if (n <= 0) break;
      splitter.Add(chunk, static_cast<size_t>(n));
    }
    splitter.Finish();
    ConsoleCloseFd(readFd);
  });
  return out;
}

void ConsoleJoinStdout() {
  if (!lines.thread.joinable()) return;
  // Sends the last buffered lines into the pipe while stdout still leads there.
  std::fflush(stdout);
  int sink = ConsoleOpenNullDevice();
  // Moving stdout away closes the write end, so the reader drains the pipe and meets the end of
  // file; without this the join would not return.
  if (sink >= 0) {
    ConsolePointStdoutAt(sink);
    ConsoleCloseFd(sink);
  } else {
    ConsoleCloseFd(ConsoleStdoutFd());
  }
  lines.thread.join();
}
