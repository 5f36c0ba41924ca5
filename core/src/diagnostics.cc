// The diagnostic line writer.  One lock orders every line and guards the
// target, so a line never lands in a file that another thread just closed.
#include "core/src/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "platform/mutex.h"
#include "platform/platform.h"

namespace {

enum DiagnosticTarget { TARGET_DEFAULT, TARGET_STDERR, TARGET_NONE, TARGET_FILE };

// Zero at load: the default target.
struct DiagnosticsState {
  Mutex mutex;
  DiagnosticTarget target GUARDED_BY(mutex) = TARGET_DEFAULT;
  // Non-null exactly while target is TARGET_FILE, so Write can use it unchecked.
  std::FILE *file GUARDED_BY(mutex) = nullptr;
};
DiagnosticsState diagnostics;

// Folds only the setting's ASCII capitals, so word must be given in lower case.
bool SettingIs(std::string_view setting, std::string_view word) {
  if (setting.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); i++) {
    char c = setting[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Falls back to the default target, so lines printed after a close or a failed open still have a
// stream.
void CloseFile() REQUIRES(diagnostics.mutex) {
  if (diagnostics.file != nullptr) std::fclose(diagnostics.file);
  diagnostics.file = nullptr;
  diagnostics.target = TARGET_DEFAULT;
}

// The caller's stream counts only under TARGET_DEFAULT; any other target takes normal and error
// lines alike.
void Write(std::FILE *defaultStream, const char *format, va_list args) {
  MutexLock lock(diagnostics.mutex);
  std::FILE *stream = defaultStream;
  switch (diagnostics.target) {
    case TARGET_DEFAULT: break;
    case TARGET_STDERR: stream = stderr; break;
    case TARGET_NONE: return;
    case TARGET_FILE: stream = diagnostics.file; break;
  }
  std::vfprintf(stream, format, args);
  // Flushed under the lock, so a finished line is not left in the stdio buffer if the process
  // dies.
  if (diagnostics.target == TARGET_FILE) std::fflush(stream);
}

}  // namespace

// Makes text fit for one line of output: control bytes become escapes, and a null pointer reads as
// empty. Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact.
DiagnosticText::DiagnosticText(const char *text) {
  static const char kHex[] = "0123456789abcdef";
  size_t at = 0;
  for (const char *p = text == nullptr ? "" : text; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    char escape[4];
    size_t n = 0;
    // Doubled, so that a backslash in the text cannot be taken for the start of an escape.
    if (c == '\\') {
      escape[n++] = '\\';
      escape[n++] = '\\';
    } else if (c == '\n' || c == '\r' || c == '\t') {
      escape[n++] = '\\';
      escape[n++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else if (c < 0x20 || c == 0x7f) {
      escape[n++] = '\\';
      escape[n++] = 'x';
      // High digit, then low: 0x1b is written as \x1b.
      escape[n++] = kHex[c >> 4];
      escape[n++] = kHex[c & 0xf];
    } else {
      escape[n++] = static_cast<char>(c);
    }
    // Stops before an escape that would not fit whole, and keeps one byte for the terminator.
    if (at + n >= sizeof text_) break;
    for (size_t i = 0; i < n; i++) text_[at++] = escape[i];
  }
  text_[at] = '\0';
}

void DiagnosticPrint(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Write(stdout, format, args);
  va_end(args);
}

void DiagnosticPrintError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Write(stderr, format, args);
  va_end(args);
}

int DiagnosticsOpen(const char *setting) {
  MutexLock lock(diagnostics.mutex);
  CloseFile();
  std::string_view text = setting == nullptr ? std::string_view() : setting;
  if (text.empty() || SettingIs(text, "stdout")) return 0;
  if (SettingIs(text, "stderr")) {
    diagnostics.target = TARGET_STDERR;
    return 0;
  }
  if (SettingIs(text, "none")) {
    diagnostics.target = TARGET_NONE;
    return 0;
  }
  diagnostics.file = PlatformOpenAppend(setting);
  // The target is still the default here, so the caller can report the failure through
  // DiagnosticPrint.
  if (diagnostics.file == nullptr) return -1;
  diagnostics.target = TARGET_FILE;
  return 0;
}

void DiagnosticsClose() {
  MutexLock lock(diagnostics.mutex);
  CloseFile();
}

// Says it for the pending occasions.
static bool LimitedLineSay(LimitedLine *line, int64_t nowMs, unsigned long *count) {
  *count = line->pending;
  line->pending = 0;
  line->saidMs = nowMs;
  line->said = true;
  return true;
}

// The first occasion is said at once with count 1. Two more within the interval return false and
// leave *count unset; a fourth after it returns true with count 3. No lock is taken, so callers
// must not share a line between threads unguarded.
bool LimitedLineNote(LimitedLine *line, int64_t nowMs, unsigned long *count) {
  line->pending++;
  if (line->said && nowMs - line->saidMs < LIMITED_LINE_INTERVAL_MS) return false;
  return LimitedLineSay(line, nowMs, count);
}

// Reports held-back occasions when no new one comes: in that example, count 2 once the interval
// has passed. It need not test said, since occasions stay pending only after a line was said.
bool LimitedLineDue(LimitedLine *line, int64_t nowMs, unsigned long *count) {
  if (line->pending == 0 || nowMs - line->saidMs < LIMITED_LINE_INTERVAL_MS) return false;
  return LimitedLineSay(line, nowMs, count);
}
