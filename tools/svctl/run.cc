// svctl's voice: output lines, waiting messages, failures.
#include "run.h"

#include <cstdarg>
#include <cstdio>

#include "event_format.h"

namespace {

// One line on stderr, for a person watching.
void SayV(const char *format, va_list args) {
  // A message past 511 characters is cut, not overrun. It is formatted first so that prefix, text
  // and line end go out in one call.
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  std::fprintf(stderr, "svctl: %s\n", line);
}

}  // namespace

void Note(const Run &run, const char *format, ...) {
  if (run.opt.quiet) return;
  va_list args;
  va_start(args, format);
  SayV(format, args);
  va_end(args);
}

void Fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  SayV(format, args);
  va_end(args);
}

std::string BrokerText(const Run &run) {
  char text[320];
  std::snprintf(text, sizeof text, "%s:%d", run.broker.host.c_str(),
                run.broker.port);
  return text;
}

bool Emit(Run *run, std::string_view line) {
  std::FILE *out = run->session.out;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  // Flushed for each line, so a reader on a pipe sees it at once and a failed write shows in this
  // call's result, not in a later one.
  std::fflush(out);
  return !std::ferror(out);
}

bool EmitEvent(Run *run, const Event &e) {
  // Units are learned before this event is formatted, so a capability's units are already known
  // for it and for the readings that follow.
  if (e.code == SV_EVT_SERVICE_CONNECTED || e.code == SV_EVT_CAPABILITY)
    LearnUnits(&run->units, e.service, e.data);
  if (run->opt.json) return Emit(run, FormatEventJson(e));
  size_t width = run->opt.command->lineWidth;
  if (width == 0) return Emit(run, FormatEventLine(e, std::string::npos));
  // A cut line would lose the readings: they come first, by name.
  std::string readings = ReadingsForm(e, run->units);
  if (readings.empty()) return Emit(run, FormatEventLine(e, width));
  // The caller's event is left as it is; only the copy has its data replaced, so the cut to width
  // falls on the readings.
  Event shown = e;
  shown.data = readings;
  return Emit(run, FormatEventLine(shown, width));
}
