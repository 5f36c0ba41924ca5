// The one writer of the library's diagnostic lines.  Standard output by
// default (the one loop-start failure line on standard error); the "Log"
// setting of the configuration file may send them all elsewhere.
#ifndef CORE_SRC_DIAGNOSTICS_H
#define CORE_SRC_DIAGNOSTICS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The source path that the MQTT layer's failure lines carry in their first
// bracketed field.
#define MQTTHAL_SOURCE "core/src/ostmqtthal"

#if defined(__MINGW_PRINTF_FORMAT)
// mingw-w64's own printf, which C++ builds use, knows %zu; the system
// runtime's, which plain "printf" checks against there, does not.
#define DIAGNOSTIC_FORMAT(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define DIAGNOSTIC_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define DIAGNOSTIC_FORMAT(fmt, args)
#endif

// Writes one formatted text, as printf would, to the current target.  Any
// thread; lines of two threads never mix.
void DiagnosticPrint(const char *format, ...) DIAGNOSTIC_FORMAT(1, 2);

// The same for the line that goes to standard error by default.
void DiagnosticPrintError(const char *format, ...) DIAGNOSTIC_FORMAT(1, 2);

// An outside text (a devID, a name, a type: whatever an agent or the broker
// chose) made fit for a line: control bytes and 0x7F as \n, \r, \t or
// \xNN, the backslash as \\, every other byte as it came.  So a text can
// neither end a line nor start one that looks like ours, and an escape in
// the line is always ours.  On the stack, no allocation: it holds the
// longest text the library prints (a devID of 63 bytes) with every byte
// escaped; a longer one is cut before the escape that would not fit.
class DiagnosticText {
 public:
  explicit DiagnosticText(const char *text);
  const char *c_str() const { return text_; }

 private:
  static constexpr size_t kLongestText = 63;
  char text_[4 * kLongestText + 1];
};

// Chooses the target from the text of the "Log" setting: "stdout" (also
// empty or null: the default), "stderr", "none", or otherwise the path of a
// file to append to, flushed after each line.  Closes a file chosen before.
// 0, or -1 when the file cannot be opened: the default target stands.
int DiagnosticsOpen(const char *setting);

// Closes a log file and returns to the default target.
void DiagnosticsClose();

// A line said at most once a minute for occasions that outsiders can repeat
// at will, with how many there were since it was last said.  Zero: never
// said.  No lock: each belongs to one thread.
#define LIMITED_LINE_INTERVAL_MS 60000
struct LimitedLine {
  int64_t saidMs;         // when it was last said
  unsigned long pending;  // occasions since then
  bool said;
};
// An occasion at nowMs (a steady clock): true when the line is to be said
// now, for the *count occasions since the last time, this one included.
bool LimitedLineNote(LimitedLine *line, int64_t nowMs, unsigned long *count);
// True when occasions went untold and a minute has passed since the line
// was said: it is to be said now, for *count of them.
bool LimitedLineDue(LimitedLine *line, int64_t nowMs, unsigned long *count);

#endif  // CORE_SRC_DIAGNOSTICS_H
