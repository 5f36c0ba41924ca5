// The one writer of the library's diagnostic lines.  Standard output by
// default (the one loop-start failure line on standard error); the "Log"
// setting of the configuration file may send them all elsewhere.
#ifndef CORE_SRC_DIAGNOSTICS_H
#define CORE_SRC_DIAGNOSTICS_H

#include <cstddef>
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

#endif  // CORE_SRC_DIAGNOSTICS_H
