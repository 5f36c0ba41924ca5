// Cuts the bytes read from the pipe behind stdout into lines for
// ConsoleSplitStdout's callback; shared by both sides of the console layer.
#ifndef PLATFORM_CONSOLE_LINES_H
#define PLATFORM_CONSOLE_LINES_H

#include <cstddef>
#include <string>

struct LineSplitter {
  void (*onLine)(const char *line, size_t length, void *context);
  void *context;
  std::string pending;

  static constexpr size_t kMaxLine = 4096;

  void Add(const char *bytes, size_t n) {
    for (size_t i = 0; i < n; i++) {
      char c = bytes[i];
      if (c == '\n') {
        Hand();
      } else {
        pending += c;
        if (pending.size() >= kMaxLine) Hand();
      }
    }
  }

  // A last line without its line end.
  void Finish() {
    if (!pending.empty()) Hand();
  }

 private:
  void Hand() {
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    onLine(pending.data(), pending.size(), context);
    pending.clear();
  }
};

#endif  // PLATFORM_CONSOLE_LINES_H
