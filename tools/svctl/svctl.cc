// svctl: a command-line host of the service library, built on the public
// header alone.  Its own output goes to the original stdout and stays clean
// for scripts; waiting messages and errors go to stderr.
#include <cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event_format.h"
#include "event_queue.h"
#include "host_session.h"
#include "serviceapi.h"

namespace {

using Clock = std::chrono::steady_clock;

// Scripts test these values and kExitCodes describes them, so the two change together.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;

// The library keeps 31 characters of a service name; a longer NAME can never
// match one.
constexpr size_t kMaxNameLength = 31;

// How long svctl waits silently for the broker before it says so.
constexpr std::chrono::milliseconds kQuietConnect(300);

// Requests of start and stop when none is given, in the sample agent's
// terms (docs/sv-agent.md): auto-report start (commCmd 2053) every second,
// auto-report stop (2056).  %s is svctl's session id, echoed in the reply,
// which is how svctl tells its own reply from other hosts'.
constexpr char kDefaultStartFormat[] =
    "{\"quilCommData\":{\"commCmd\":2053,\"handlerName\":\"general\","
    "\"sessionID\":\"%s\",\"interval\":1}}";
// The format takes exactly one %s, like the start format, because CmdRequest fills either one with
// the same snprintf call.
constexpr char kDefaultStopFormat[] =
    "{\"quilCommData\":{\"commCmd\":2056,\"handlerName\":\"general\","
    "\"sessionID\":\"%s\"}}";

// Each value needs a row in kCommands and a case in RunCommand. Start, stop and action share
// CmdRequest, which tells them apart by this value.
enum class Cmd { kWatch, kList, kCap, kStart, kStop, kAction };

// Bits for CommandInfo::allowed. CheckCommand refuses an option whose bit the command lacks;
// options that suit every command, such as --quiet, have no bit.
enum OptionFlag : unsigned {
  kAllowJson = 1u << 0,
  kAllowRaw = 1u << 1,
  kAllowWait = 1u << 2,
  kAllowTimeout = 1u << 3,
};

// One row drives parsing, checking, default times and help for a command. The counts minArgs and
// maxArgs leave out the command's own name.
struct CommandInfo {
  const char *name;
  Cmd cmd;
  int minArgs;
  int maxArgs;
  unsigned allowed;
  double defaultWait;  // seconds; below 0: no bound
  // Bounds the wait for broker and service before a request is sent. It is 0 for watch, list and
  // cap, which take their bound from defaultWait.
  double defaultTimeout;
  const char *synopsis;
  const char *help;
};

// PrintUsage lists the commands in this order. The help texts repeat the default seconds, so a
// changed number must be changed in both places.
const CommandInfo kCommands[] = {
    {"watch", Cmd::kWatch, 0, 0, kAllowJson | kAllowWait, -1, 0,
     "watch [--json] [--wait S]",
     "Connects once and prints every event as it arrives, one line each:\n"
     "time, event name, service, a short form of the data.  Runs until\n"
     "SIGINT, SIGTERM or SIGHUP (exit 0), or for --wait S seconds.\n"
     "\n"
     "  --json     one JSON object per line: time (UTC), event, name,\n"
     "             service, dataLength, data (the whole text)\n"
     "  --wait S   stop after S seconds; exit 3 if the broker was never\n"
     "             reached\n"},
    {"list", Cmd::kList, 0, 0, kAllowJson | kAllowWait, 12, 0,
     "list [--json] [--wait S]",
     "Waits for the broker and gives services time to answer, then prints\n"
     "the known services as a table: name, and whether the service is ready\n"
     "(its capability has arrived).  Services answer a new host after their\n"
     "next heartbeat, so S should exceed the agents' heartbeat interval.\n"
     "\n"
     "  --json     print the library's own list text instead\n"
     "  --wait S   the whole wait, broker included (default 12, above the\n"
     "             sample agent's 10 s heartbeat); exit 3 if the broker\n"
     "             is not reached within it\n"},
    {"cap", Cmd::kCap, 1, 1, kAllowRaw | kAllowWait | kAllowTimeout, 15, 0,
     "cap NAME [--raw] [--wait S]",
     "Waits until service NAME is ready and prints its capability,\n"
     "pretty-printed.\n"
     "\n"
     "  --raw      print the text exactly as the service sent it\n"
     "  --wait S   how long to wait for the broker and NAME (default 15;\n"
     "             --timeout S means the same here); exit 3 after it\n"},
    {"start", Cmd::kStart, 1, 2, kAllowJson | kAllowWait | kAllowTimeout, 5,
     15, "start NAME [REQUEST] [--json] [--wait S] [--timeout S]",
     "Sends an auto-report start request to NAME and prints what comes back\n"
     "from it (replies, auto-report data, events) for --wait seconds.\n"
     "Without REQUEST the sample agent's start request is sent (commCmd 2053,\n"
     "every second).  REQUEST is a JSON text, @FILE, or @- for stdin.\n"
     "\n"
     "  --json       print events as JSON objects, as watch --json does\n"
     "  --wait S     how long to print what comes back (default 5)\n"
     "  --timeout S  how long to wait for the broker and NAME to be ready\n"
     "               (default 15)\n"
     "Exit 1 if the request is refused or its reply reports a failure, 3 if\n"
     "nothing came back from NAME within --wait (with --wait 0: exit 0 once\n"
     "sent).\n"},
    {"stop", Cmd::kStop, 1, 2, kAllowJson | kAllowWait | kAllowTimeout, 5, 15,
     "stop NAME [REQUEST] [--json] [--wait S] [--timeout S]",
     "Sends an auto-report stop request to NAME and prints what comes back,\n"
     "until its reply or for at most --wait seconds.  Without REQUEST the\n"
     "sample agent's stop request is sent (commCmd 2056).  REQUEST is a JSON\n"
     "text, @FILE, or @- for stdin.\n"
     "\n"
     "  --json       print events as JSON objects, as watch --json does\n"
     "  --wait S     how long to wait for the reply (default 5)\n"
     "  --timeout S  how long to wait for the broker and NAME to be ready\n"
     "               (default 15)\n"
     "Exit 1 if the request is refused or its reply reports a failure, 3 if\n"
     "no reply came within --wait (with --wait 0: exit 0 once sent).\n"},
    {"action", Cmd::kAction, 2, 2, kAllowJson | kAllowWait | kAllowTimeout, 5,
     15, "action NAME REQUEST [--json] [--wait S] [--timeout S]",
     "Sends an action request to NAME and prints what comes back, until its\n"
     "reply or for at most --wait seconds.  REQUEST is a JSON text, @FILE, or\n"
     "@- for stdin.  A reply is an ACTION_RESULT event from NAME; when the\n"
     "request has a quilCommData.sessionID, only a reply with the same one.\n"
     "\n"
     "  --json       print events as JSON objects, as watch --json does\n"
     "  --wait S     how long to wait for the reply (default 5)\n"
     "  --timeout S  how long to wait for the broker and NAME to be ready\n"
     "               (default 15)\n"
     "Exit 1 if the request is refused or its reply reports a failure\n"
     "(response.statuscode outside 200..299), 3 if no reply came within\n"
     "--wait (with --wait 0: exit 0 once sent).\n"},
};

const char kCommonOptions[] =
    "Options of every command:\n"
    "  --broker HOST:PORT  use this broker: svctl runs the library in a\n"
    "                      private temporary directory with its own\n"
    "                      DravinetConfig.ini (else the library reads\n"
    "                      DravinetConfig.ini in the working directory)\n"
    "  -q, --quiet         no waiting messages on stderr\n"
    "  -v, --verbose       show the library's diagnostic lines on stderr\n"
    "  -h, --help          this help\n";

const char kExitCodes[] =
    "Exit codes: 0 done, 1 request failed, 2 usage, 3 timeout (broker or\n"
    "service not reached), 128+N ended by signal N (watch: 0).\n";

// ParseArgs fills this, CheckCommand checks it and loads the request, and main then moves it into
// Run.
struct Options {
  // Points into the static kCommands table, so it stays valid when Options is moved. Null means
  // that no command was given.
  const CommandInfo *command = nullptr;
  std::vector<std::string> args;
  bool json = false;
  bool raw = false;
  bool quiet = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  // Recorded apart from the value because 0 is a legal wait and must not be mistaken for "use the
  // default".
  bool waitSet = false;
  bool timeoutSet = false;
  double wait = 0;
  double timeout = 0;
  bool haveBroker = false;
  BrokerAddress broker;
  std::string request;  // loaded text of REQUEST, or the default
};

// Deleting the root frees the whole tree, so pointers got from cJSON_GetObjectItem must not be
// used after their JsonPtr is gone.
struct JsonDeleter {
  void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// Text from cJSON_Print comes from cJSON's own allocator and has to go back through cJSON_free.
struct CharDeleter {
  void operator()(char *text) const { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, CharDeleter>;

// Goes to stdout when help was asked for and to stderr when the command is missing, so a script's
// output does not fill with usage text.
void PrintUsage(std::FILE *to) {
  std::fprintf(to,
               "usage: svctl [OPTIONS] COMMAND [ARGS]\n"
               "\n"
               "A console for the services on an MQTT broker.\n"
               "\n"
               "Commands:\n");
  for (const CommandInfo &c : kCommands)
    std::fprintf(to, "  svctl %s\n", c.synopsis);
  std::fprintf(to,
               "  svctl help [COMMAND]\n"
               "\n%s"
               "  --version           print the library's version\n"
               "\n%s"
               "\n"
               "svctl COMMAND --help describes one command.\n",
               kCommonOptions, kExitCodes);
}

void PrintCommandHelp(std::FILE *to, const CommandInfo &c) {
  std::fprintf(to, "usage: svctl %s\n\n%s\n%s\n%s", c.synopsis, c.help,
               kCommonOptions, kExitCodes);
}

// The match is exact and case-sensitive. Null means unknown, and the callers turn that into a
// usage error.
const CommandInfo *FindCommand(std::string_view name) {
  for (const CommandInfo &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

bool ParseSeconds(const char *text, double *out) {
  // TakeValue hands over null when the option was the last argument.
  if (text == nullptr || *text == '\0') return false;
  // strtod reports an overflow through errno but does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(text, &end);
  // "5s" fails because text is left over, and "inf" and "nan", which strtod accepts, fail the
  // finite test. The upper limit keeps the result well inside the clock's range when After
  // converts it. *out is unchanged on failure.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) ||
      v < 0 || v > 1e6)
    return false;
  *out = v;
  return true;
}

void TrimTrailingBlanks(std::string *text) {
  // A zero byte at the end is trimmed too, since strchr also finds the terminator of its own
  // string.
  while (!text->empty() &&
         std::strchr(" \t\r\n\v\f", text->back()) != nullptr)
    text->pop_back();
}

// Appends to *text. fread returns 0 at the end and on an error alike, so ferror decides which it
// was.
bool ReadStream(std::FILE *f, std::string *text) {
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  return !std::ferror(f);
}

// REQUEST as text, @FILE or @-; it must be one JSON value.  Files are read
// here, before a --broker run changes the working directory.
bool LoadRequest(const std::string &arg, std::string *text,
                 std::string *error) {
  text->clear();
  if (!arg.empty() && arg[0] == '@') {
    std::string path = arg.substr(1);
    if (path == "-") {
      if (!ReadStream(stdin, text)) {
        *error = "cannot read REQUEST from stdin";
        return false;
      }
    } else {
      // The path is used as given, relative to the directory svctl was started in.
      std::FILE *f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
      }
      bool ok = ReadStream(f, text);
      std::fclose(f);
      if (!ok) {
        *error = "cannot read " + path;
        return false;
      }
    }
  } else {
    *text = arg;
  }
  // Done before the test for empty, so a file holding just a newline is reported as empty rather
  // than as bad JSON.
  TrimTrailingBlanks(text);
  if (text->empty()) {
    *error = "REQUEST is empty";
    return false;
  }
  // The JSON parser below works on a C string and would stop at the zero byte, leaving the rest
  // unchecked.
  if (text->find('\0') != std::string::npos) {
    *error = "REQUEST holds a zero byte";
    return false;
  }
  const char *end = nullptr;
  // The last argument makes cJSON refuse text after the value, so "{} x" fails. On failure it sets
  // end to the place where parsing stopped.
  JsonPtr doc(cJSON_ParseWithOpts(text->c_str(), &end, 1));
  if (!doc) {
    size_t at = end != nullptr ? static_cast<size_t>(end - text->c_str()) : 0;
    char where[64];
    std::snprintf(where, sizeof where, " (near byte %zu)", at);
    *error = std::string("REQUEST is not valid JSON") + where;
    return false;
  }
  return true;
}

// Takes "--name=value" or "--name value"; *value is null for a missing one.
bool TakeValue(int argc, char **argv, int *i, std::string_view arg,
               std::string_view name, const char **value) {
  // The separate form advances the caller's index past the value, whatever it looks like: "--wait
  // --json" takes "--json" as the seconds, which ParseSeconds then refuses.
  if (arg == name) {
    *value = *i + 1 < argc ? argv[++*i] : nullptr;
    return true;
  }
  // The '=' must follow the name directly, so "--waiting=3" is not taken for --wait. "--wait="
  // gives an empty text, not null. The pointer is a proper C string because arg views a whole argv
  // entry.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
      arg[name.size()] == '=') {
    *value = arg.data() + name.size() + 1;
    return true;
  }
  return false;
}

// Fills *o from argv.  Options may come before or after the command.
bool ParseArgs(int argc, char **argv, Options *o, std::string *error) {
  // Positional arguments are gathered first and sorted out after the loop, which is what lets
  // options stand on either side of the command.
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    // A lone "-" and an empty argument count as positional, as does everything after "--".
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.emplace_back(arg);
      continue;
    }
    const char *value = nullptr;
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--json") {
      o->json = true;
    } else if (arg == "--raw") {
      o->raw = true;
    } else if (arg == "-q" || arg == "--quiet") {
      o->quiet = true;
    } else if (arg == "-v" || arg == "--verbose") {
      o->verbose = true;
    } else if (arg == "-h" || arg == "--help") {
      o->help = true;
    } else if (arg == "--version") {
      o->version = true;
    } else if (TakeValue(argc, argv, &i, arg, "--wait", &value)) {
      if (!ParseSeconds(value, &o->wait)) {
        *error = "--wait needs a number of seconds (0 to 1000000)";
        return false;
      }
      o->waitSet = true;
    } else if (TakeValue(argc, argv, &i, arg, "--timeout", &value)) {
      if (!ParseSeconds(value, &o->timeout)) {
        *error = "--timeout needs a number of seconds (0 to 1000000)";
        return false;
      }
      o->timeoutSet = true;
    } else if (TakeValue(argc, argv, &i, arg, "--broker", &value)) {
      if (value == nullptr || !ParseBrokerAddress(value, &o->broker)) {
        *error = "--broker needs HOST:PORT with a port from 1 to 65535";
        return false;
      }
      o->haveBroker = true;
    } else {
      *error = "unknown option " + std::string(arg);
      return false;
    }
  }
  // No command is not an error here: --help and --version work without one, and main handles the
  // rest.
  if (positional.empty()) return true;
  // "help" counts as a command word just in first place. "help cap" ends in the same state as "cap
  // --help": command set and help true.
  if (positional[0] == "help") {
    o->help = true;
    if (positional.size() > 2) {
      *error = "help takes at most one COMMAND";
      return false;
    }
    if (positional.size() == 2) {
      o->command = FindCommand(positional[1]);
      if (o->command == nullptr) {
        *error = "unknown command " + positional[1];
        return false;
      }
    }
    return true;
  }
  o->command = FindCommand(positional[0]);
  if (o->command == nullptr) {
    *error = "unknown command " + positional[0];
    return false;
  }
  o->args.assign(positional.begin() + 1, positional.end());
  return true;
}

// Checks of one command's arguments once --help is ruled out; loads REQUEST.
bool CheckCommand(Options *o, std::string *error) {
  // The caller has made sure that command is not null.
  const CommandInfo &c = *o->command;
  int n = static_cast<int>(o->args.size());
  if (n < c.minArgs || n > c.maxArgs) {
    *error = std::string(c.name) + ": expected " + c.synopsis;
    return false;
  }
  struct {
    bool given;
    unsigned flag;
    const char *name;
  } const flags[] = {
      {o->json, kAllowJson, "--json"},
      {o->raw, kAllowRaw, "--raw"},
      {o->waitSet, kAllowWait, "--wait"},
      {o->timeoutSet, kAllowTimeout, "--timeout"},
  };
  // For example, "list --raw" stops with "list: --raw does not apply" instead of ignoring the
  // option.
  for (const auto &f : flags) {
    if (f.given && (c.allowed & f.flag) == 0) {
      *error = std::string(c.name) + ": " + f.name + " does not apply";
      return false;
    }
  }
  // Watch and list take no arguments, so the first argument of any command that gets here is NAME.
  if (n >= 1) {
    const std::string &name = o->args[0];
    if (name.empty() || name.size() > kMaxNameLength) {
      *error = "NAME must have 1 to 31 characters";
      return false;
    }
  }
  // A bad REQUEST is thus found before any connection is made and ends as a usage error.
  if (n >= 2) return LoadRequest(o->args[1], &o->request, error);
  return true;
}

// Everything one run of a command works with.
struct Run {
  Options opt;
  BrokerAddress broker;  // as the library will read it; for messages
  // HostSessionOpen is given this queue's address, so a Run must stay where it is while the
  // session is open.
  EventQueue queue;
  HostSession session;
  // The state now, as far as the events read so far tell. Track sets it, and it lags behind events
  // still in the queue.
  bool connected = false;
  // Stays true after a loss; watch uses it to choose its exit code when its time is up.
  bool everConnected = false;
  // Services whose capability arrived (events 2 and 4) and that did not go
  // away since, with the length of their latest capability.
  std::map<std::string, size_t> ready;
};

// One line on stderr, for a person watching.
void SayV(const char *format, va_list args) {
  char line[512];
  // A message longer than 511 characters is cut, not overrun.
  std::vsnprintf(line, sizeof line, format, args);
  std::fprintf(stderr, "svctl: %s\n", line);
}

// A waiting message; -q silences it.
void Note(const Run &run, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void Note(const Run &run, const char *format, ...) {
  if (run.opt.quiet) return;
  va_list args;
  va_start(args, format);
  SayV(format, args);
  va_end(args);
}

// Why a command failed; always shown.
void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  SayV(format, args);
  va_end(args);
}

std::string BrokerText(const Run &run) {
  // A host too long for the buffer is cut; the text is used for messages alone.
  char text[320];
  std::snprintf(text, sizeof text, "%s:%d", run.broker.host.c_str(),
                run.broker.port);
  return text;
}

// Writes one line of svctl's output; false once the reader has gone.
bool Emit(Run *run, std::string_view line) {
  std::FILE *out = run->session.out;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  // Flushing each line lets a pipe's reader see events as they come, and makes a failed write show
  // up now rather than at exit. The stream's error flag stays set, so later calls return false
  // too.
  std::fflush(out);
  return !std::ferror(out);
}

// watch cuts the data to keep a line readable; a request's replies are what
// the person asked for and are shown whole.
bool EmitEvent(Run *run, const Event &e) {
  // JSON is written without a length limit, even for watch.
  if (run->opt.json) return Emit(run, FormatEventJson(e));
  bool whole = run->opt.command->cmd != Cmd::kWatch;
  return Emit(run, FormatEventLine(e, whole ? std::string::npos : 120));
}

// Keeps the connection state and ready in step with the events. NextEvent calls it just before
// handing an event over, so a caller sees the state as of that event.
void Track(Run *run, const Event &e) {
  switch (e.code) {
    case SV_EVT_BROKER_CONNECTED:
      run->connected = true;
      run->everConnected = true;
      break;
    case SV_EVT_BROKER_DISCONNECTED:
      run->connected = false;
      // Nothing is known of the services while the broker is away, so each must be heard from
      // again before WaitForReady accepts it.
      run->ready.clear();
      break;
    case SV_EVT_SERVICE_CONNECTED:
    case SV_EVT_CAPABILITY:
      // A repeated event replaces the length, so it matches the latest text. ReadCapability uses
      // it to size its first buffer.
      run->ready[e.service] = e.data.size();
      break;
    case SV_EVT_SERVICE_DISCONNECTED:
      run->ready.erase(e.service);
      break;
    default:
      break;
  }
}

// The next event, already tracked.
WaitResult NextEvent(Run *run, bool hasDeadline, Clock::time_point deadline,
                     Event *e) {
  size_t dropped = 0;
  WaitResult r = EventQueueWait(&run->queue, hasDeadline, deadline, e, &dropped);
  // Reported whatever the wait's result, since the loss has happened even if this call times out.
  if (dropped > 0)
    Fail("%zu events were dropped: output is not read fast enough", dropped);
  if (r == WaitResult::kEvent) Track(run, *e);
  return r;
}

int SignalExit(Run *run) {
  // SIGINT, signal 2, gives 130, the shell's usual code. Watch does not come here, as a signal is
  // its normal end.
  int signo = EventQueueSignalled(&run->queue);
  Note(*run, "interrupted");
  return 128 + signo;
}

Clock::time_point After(double seconds) {
  // The cast drops what is finer than a clock tick, so fractions such as 0.5 s work.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

// Waits until the broker accepts the connection.  Says what it waits for
// once the connection takes longer than a moment.
WaitResult WaitForBroker(Run *run, Clock::time_point deadline) {
  // The first wait ends after 300 ms or at the deadline if that is sooner. With --wait 0.2 the two
  // coincide and the timeout is returned without a waiting message.
  Clock::time_point hint = std::min(Clock::now() + kQuietConnect, deadline);
  bool told = false;
  // When the broker is connected already, this returns without taking an event. Events read while
  // waiting are tracked and then discarded.
  while (!run->connected) {
    Event e;
    WaitResult r = NextEvent(run, true, told ? deadline : hint, &e);
    if (r == WaitResult::kSignal) return r;
    if (r == WaitResult::kTimeout) {
      // A first timeout with time left is just the cue to speak; the loop then waits for the real
      // deadline.
      if (told || hint >= deadline) return r;
      Note(*run, "waiting for broker %s ...", BrokerText(*run).c_str());
      told = true;
    }
  }
  return WaitResult::kEvent;
}

// The library's list text, whole however long it is.
std::string QueryList() {
  // Grows 4096, 8192, 16384 and so on. At 16 MiB the text is returned as it is, which also ends
  // the loop.
  std::vector<char> buffer(4096);
  for (;;) {
    // If the call writes nothing, strlen finds an empty text instead of the previous round's.
    buffer[0] = '\0';
    SV_Query_Service(buffer.data(), static_cast<int>(buffer.size()));
    size_t len = std::strlen(buffer.data());
    // A text that fills the buffer may have been cut.
    if (len + 1 < buffer.size() || buffer.size() >= (16u << 20))
      return std::string(buffer.data(), len);
    buffer.resize(buffer.size() * 2);
  }
}

// The names in the library's list text, {"Service":{"e":[{"n":"a"},...]} }.
// The library escapes names, so the text is JSON.
std::vector<std::string> ListNames(std::string_view text) {
  std::vector<std::string> names;
  JsonPtr list(cJSON_ParseWithLength(text.data(), text.size()));
  // Each lookup accepts null, so broken JSON or a missing member gives no names, not an error.
  const cJSON *entries = cJSON_GetObjectItem(cJSON_GetObjectItem(list.get(), "Service"), "e");
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, entries) {
    const cJSON *name = cJSON_GetObjectItem(entry, "n");
    if (cJSON_IsString(name)) names.emplace_back(name->valuestring);
  }
  return names;
}

// Reads a ready service's capability.  The library copies it only into a
// buffer longer than the text, so the size starts from the latest event's
// length and grows a few times for a newer, longer one.
bool ReadCapability(const std::string &name, size_t knownLength,
                    std::string *out) {
  // The extra byte is for the terminator. A known length of 10000 gives attempts of 10001, 20002,
  // 40004 and 80008 bytes.
  size_t size = std::max<size_t>(knownLength + 1, 4096);
  for (int attempt = 0; attempt < 4; attempt++, size *= 2) {
    std::vector<char> buffer(size);
    if (SV_GetCapability(name.c_str(), buffer.data(),
                         static_cast<unsigned>(buffer.size())) == 0) {
      out->assign(buffer.data());
      return true;
    }
  }
  return false;
}

// Asks the library afresh, so it can find a service that is absent from run->ready because its
// capability has not come.
bool IsListed(const std::string &name) {
  std::vector<std::string> names = ListNames(QueryList());
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Waits until the broker is connected and NAME is ready.  On a timeout it
// says which of the two was not reached.
WaitResult WaitForReady(Run *run, const std::string &name,
                        Clock::time_point deadline, double bound) {
  WaitResult r = WaitForBroker(run, deadline);
  if (r == WaitResult::kSignal) return r;
  bool told = false;
  // A service that is ready already costs no wait. A lost broker clears ready and the loop goes
  // on, with the same deadline covering the reconnect and the service's return.
  while (r != WaitResult::kTimeout && run->ready.count(name) == 0) {
    // Held back while the broker is away, so that the message names what is really missing.
    if (!told && run->connected) {
      Note(*run, "waiting for service %s ...", name.c_str());
      told = true;
    }
    Event e;
    r = NextEvent(run, true, deadline, &e);
    if (r == WaitResult::kSignal) return r;
    if (r == WaitResult::kEvent && e.code == SV_EVT_BROKER_DISCONNECTED)
      Note(*run, "broker connection lost; waiting for it again ...");
  }
  if (r != WaitResult::kTimeout) return WaitResult::kEvent;
  // The order gives the nearest cause: no broker, then a service that is listed but not ready,
  // then one not heard of at all.
  if (!run->connected) {
    Fail("broker %s not reached within %g s", BrokerText(*run).c_str(), bound);
  } else if (IsListed(name)) {
    Fail("service %s announced itself but sent no capability within %g s",
         name.c_str(), bound);
  } else {
    Fail("no service %s answered within %g s", name.c_str(), bound);
  }
  return WaitResult::kTimeout;
}

// An explicit --wait wins even when it is 0. A negative result can come just from the table and
// means no bound.
double WaitOf(const Run &run) {
  return run.opt.waitSet ? run.opt.wait : run.opt.command->defaultWait;
}

double TimeoutOf(const Run &run) {
  return run.opt.timeoutSet ? run.opt.timeout : run.opt.command->defaultTimeout;
}

int CmdWatch(Run *run) {
  double wait = WaitOf(*run);
  bool bounded = wait >= 0;
  // Without a bound this is a placeholder that NextEvent is told to ignore.
  Clock::time_point deadline = bounded ? After(wait) : Clock::time_point();
  Clock::time_point hint = Clock::now() + kQuietConnect;
  bool told = false;
  for (;;) {
    // The first wait is cut short to print the waiting message. This stops once it has been said,
    // once the broker is connected, or when the deadline would come before the hint.
    bool useHint = !told && !run->connected && (!bounded || hint < deadline);
    Event e;
    // With neither hint nor bound the call waits without limit for an event or a signal.
    WaitResult r = NextEvent(run, useHint || bounded,
                             useHint ? hint : deadline, &e);
    if (r == WaitResult::kSignal) return kExitOk;
    if (r == WaitResult::kTimeout) {
      // This timeout was the hint, not the end of --wait, so the loop goes on.
      if (useHint) {
        Note(*run, "waiting for broker %s ...", BrokerText(*run).c_str());
        told = true;
        continue;
      }
      // Having been connected at any time counts as success, even if the connection is down at the
      // deadline.
      if (run->everConnected) return kExitOk;
      Fail("broker %s not reached within %g s", BrokerText(*run).c_str(),
           wait);
      return kExitTimeout;
    }
    if (!EmitEvent(run, e)) return kExitOk;  // the reader has gone
    if (e.code == SV_EVT_BROKER_DISCONNECTED) {
      Note(*run, "broker connection lost; waiting for broker %s ...",
           BrokerText(*run).c_str());
      // The loss message already says what is awaited, so the first-connect hint is not printed
      // after it.
      told = true;
    }
  }
}

int CmdList(Run *run) {
  double wait = WaitOf(*run);
  Clock::time_point deadline = After(wait);
  // The broker and the services share one deadline: if connecting takes 2 s of the default 12,
  // services have 10 s left.
  WaitResult r = WaitForBroker(run, deadline);
  if (r == WaitResult::kSignal) return SignalExit(run);
  if (r == WaitResult::kTimeout) {
    Fail("broker %s not reached within %g s", BrokerText(*run).c_str(), wait);
    return kExitTimeout;
  }
  double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  if (left > 0) Note(*run, "connected; giving services %.1f s to answer ...", left);
  // Reads on to the deadline even when services have answered, because nothing tells that the last
  // one has. The events are not printed, but NextEvent tracks them.
  for (;;) {
    Event e;
    r = NextEvent(run, true, deadline, &e);
    if (r == WaitResult::kSignal) return SignalExit(run);
    if (r == WaitResult::kTimeout) break;
  }
  if (!run->connected) {
    Fail("broker connection lost");
    return kExitTimeout;
  }

  std::string text = QueryList();
  if (run->opt.json) return Emit(run, text) ? kExitOk : kExitFailed;

  struct Row {
    std::string name;
    bool ready;
  };
  std::vector<Row> rows;
  size_t width = 4;  // "NAME"
  for (const std::string &name : ListNames(text)) {
    // find rather than [], which would add an entry and so mark the service as ready.
    auto known = run->ready.find(name);
    std::string capability;
    // Read rather than trust the events: a service that announced itself
    // again is back to waiting for its capability without an event.
    bool ready = ReadCapability(
        name, known != run->ready.end() ? known->second : 0, &capability);
    // The row stores the name as it will be printed, so the column width is measured on that text.
    rows.push_back({ShortForm(name, kMaxNameLength), ready});
    width = std::max(width, rows.back().name.size());
  }
  char line[128];
  // The * takes the column width from an int argument, and the minus sign aligns to the left.
  std::snprintf(line, sizeof line, "%-*s  %s", static_cast<int>(width), "NAME",
                "READY");
  bool ok = Emit(run, line);
  for (const Row &row : rows) {
    std::snprintf(line, sizeof line, "%-*s  %s", static_cast<int>(width),
                  row.name.c_str(), row.ready ? "yes" : "no");
    // Emit stands first so that it runs for each row even after a failure; ok remembers any
    // failure for the exit code.
    ok = Emit(run, line) && ok;
  }
  if (rows.empty()) Note(*run, "no services");
  return ok ? kExitOk : kExitFailed;
}

int CmdCap(Run *run) {
  const std::string &name = run->opt.args[0];
  // With both options given, --wait wins over --timeout. With neither, the table's 15 s holds.
  double bound = run->opt.waitSet      ? run->opt.wait
                 : run->opt.timeoutSet ? run->opt.timeout
                                       : run->opt.command->defaultWait;
  // Set once outside the loop, so a service that keeps announcing itself anew cannot extend the
  // wait.
  Clock::time_point deadline = After(bound);
  std::string capability;
  for (;;) {
    WaitResult r = WaitForReady(run, name, deadline, bound);
    if (r == WaitResult::kSignal) return SignalExit(run);
    if (r == WaitResult::kTimeout) return kExitTimeout;
    // WaitForReady has just found the name, so [] reads the stored length and adds nothing.
    if (ReadCapability(name, run->ready[name], &capability)) break;
    // Announced again since its capability came: wait for the next one.
    run->ready.erase(name);
  }

  if (!run->opt.raw) {
    // If parsing or printing fails, pretty stays null and the text falls through to be printed
    // unformatted.
    JsonPtr doc(cJSON_Parse(capability.c_str()));
    JsonText pretty(doc ? cJSON_Print(doc.get()) : nullptr);
    if (pretty) return Emit(run, pretty.get()) ? kExitOk : kExitFailed;
    Note(*run, "the capability is not JSON; printed as it is");
  }
  // Emit adds a newline of its own, so one already in the text would show as a blank line.
  TrimTrailingBlanks(&capability);
  return Emit(run, capability) ? kExitOk : kExitFailed;
}

// quilCommData.sessionID of a message, "" if it has none.
std::string SessionIdOf(const std::string &text) {
  // Text that is not JSON, a missing member and an ID that is not a string all end as "".
  JsonPtr doc(cJSON_Parse(text.c_str()));
  const cJSON *body = cJSON_GetObjectItem(doc.get(), "quilCommData");
  const cJSON *id = cJSON_GetObjectItem(body, "sessionID");
  return cJSON_IsString(id) && id->valuestring ? id->valuestring : "";
}

// A reply reports a failure with a quilCommData.response.statuscode outside
// 200..299; a reply without one is taken as done.
bool ReplyFailed(const std::string &text) {
  JsonPtr doc(cJSON_Parse(text.c_str()));
  const cJSON *body = cJSON_GetObjectItem(doc.get(), "quilCommData");
  const cJSON *response = cJSON_GetObjectItem(body, "response");
  const cJSON *code = cJSON_GetObjectItem(response, "statuscode");
  if (!cJSON_IsNumber(code)) return false;
  // 204 is a success; 199, 300 and 404 are failures.
  return code->valuedouble < 200 || code->valuedouble >= 300;
}

std::string MakeSessionId() {
  // The process ID separates runs going on at the same time, and the milliseconds separate a later
  // run that gets the same process ID.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  char id[64];
  std::snprintf(id, sizeof id, "svctl-%ld-%lld", static_cast<long>(getpid()),
                static_cast<long long>(ms));
  return id;
}

int CmdRequest(Run *run) {
  const Cmd cmd = run->opt.command->cmd;
  const std::string &name = run->opt.args[0];
  std::string request = run->opt.request;
  // Just start and stop can get here without a REQUEST, since action requires two arguments.
  if (run->opt.args.size() < 2) {
    // Either format is under 100 characters and an ID at most 63, so the text is not cut.
    char text[256];
    std::snprintf(text, sizeof text,
                  cmd == Cmd::kStart ? kDefaultStartFormat : kDefaultStopFormat,
                  MakeSessionId().c_str());
    request = text;
  }

  // Two separate bounds apply: --timeout for getting NAME ready, and --wait for what comes back,
  // counted from after the request is sent.
  double timeout = TimeoutOf(*run);
  WaitResult r = WaitForReady(run, name, After(timeout), timeout);
  if (r == WaitResult::kSignal) return SignalExit(run);
  if (r == WaitResult::kTimeout) return kExitTimeout;

  const char *service = name.c_str();
  const char *text = request.c_str();
  // The length leaves out the terminating zero.
  int length = static_cast<int>(request.size());
  int sent = cmd == Cmd::kStart  ? SV_AutoReportStart(service, text, length)
             : cmd == Cmd::kStop ? SV_AutoReportStop(service, text, length)
                                 : SV_Action(service, text, length);
  if (sent != 0) {
    Fail("the library could not send the request to %s", name.c_str());
    return kExitFailed;
  }
  double wait = WaitOf(*run);
  // With --wait 0, success means that the library took the request; no reply is looked for.
  if (wait <= 0) {
    Note(*run, "request sent to %s", name.c_str());
    return kExitOk;
  }
  Note(*run, "request sent to %s; waiting %g s for what comes back ...",
       name.c_str(), wait);

  // Taken from the final text, so a sessionID in the user's own REQUEST is matched too. Without
  // one, any action result from NAME counts as the reply.
  const std::string sessionId = SessionIdOf(request);
  Clock::time_point deadline = After(wait);
  bool replied = false, data = false, failed = false;
  for (;;) {
    Event e;
    r = NextEvent(run, true, deadline, &e);
    if (r == WaitResult::kSignal) return SignalExit(run);
    if (r == WaitResult::kTimeout) break;
    // Tested before the service filter, because this event concerns the broker and the filter
    // would skip it.
    if (e.code == SV_EVT_BROKER_DISCONNECTED) {
      Fail("broker connection lost");
      return kExitTimeout;
    }
    if (e.service != name) continue;
    if (e.code == SV_EVT_SERVICE_DISCONNECTED) {
      Fail("service %s went away", name.c_str());
      return kExitTimeout;
    }
    // Other kinds, such as a renewed capability, neither are printed nor count as an answer.
    if (e.code != SV_EVT_AUTOREPORT && e.code != SV_EVT_ACTION_RESULT &&
        e.code != SV_EVT_EVENT_NOTIFY)
      continue;
    if (!EmitEvent(run, e)) return kExitFailed;
    // Remembers that something other than an action result came, which is enough for start to
    // succeed.
    data = data || e.code != SV_EVT_ACTION_RESULT;
    // Start goes on reading after its reply. Later action results are still printed, but the first
    // matching one decides the exit code.
    if (e.code != SV_EVT_ACTION_RESULT || replied) continue;
    // A result with another ID has been printed above, yet it does not end the wait.
    if (!sessionId.empty() && SessionIdOf(e.data) != sessionId) continue;
    replied = true;
    failed = ReplyFailed(e.data);
    // Stop and action are done with the first matching reply. Start stays until the deadline to
    // show the reports it asked for.
    if (cmd != Cmd::kStart) break;
  }
  // A reported failure outweighs data: a start answered with status 500 exits 1 even if reports
  // came in.
  if (failed) {
    Fail("%s reported a failure", name.c_str());
    return kExitFailed;
  }
  // Start passes with auto-report data and no reply; stop and action need the reply itself.
  if (replied || (cmd == Cmd::kStart && data)) return kExitOk;
  Fail("no reply from %s within %g s", name.c_str(), wait);
  return kExitTimeout;
}

int RunCommand(Run *run) {
  if (run->opt.haveBroker) {
    run->broker = run->opt.broker;
  } else {
    // Without --broker the address comes from the ini file. It is read here so that messages can
    // name the broker before any connection exists.
    run->broker = ReadBrokerAddress(kIniFileName);
  }
  HostSessionOptions hso;
  hso.usePrivateBroker = run->opt.haveBroker;
  hso.privateBroker = run->opt.broker;
  hso.verbose = run->opt.verbose;
  std::string error;
  // The options and the broker address must be complete by now, as events may reach the queue from
  // here on.
  if (!HostSessionOpen(&run->session, hso, &run->queue, &error)) {
    Fail("%s", error.c_str());
    return kExitFailed;
  }
  switch (run->opt.command->cmd) {
    case Cmd::kWatch:
      return CmdWatch(run);
    case Cmd::kList:
      return CmdList(run);
    case Cmd::kCap:
      return CmdCap(run);
    case Cmd::kStart:
    case Cmd::kStop:
    case Cmd::kAction:
      return CmdRequest(run);
  }
  // Each Cmd value returns from the switch, so this is reached just for a value outside the enum.
  return kExitUsage;
}

}  // namespace

// Settles usage, help and version before a session is opened, so these work without a broker.
// Errors in the arguments exit with 2.
int main(int argc, char **argv) {
  Options options;
  std::string error;
  if (!ParseArgs(argc, argv, &options, &error)) {
    std::fprintf(stderr, "svctl: %s\n", error.c_str());
    std::fprintf(stderr, "Try 'svctl --help'.\n");
    return kExitUsage;
  }
  // Comes before CheckCommand, so "svctl cap --help" works although NAME is missing.
  if (options.help) {
    if (options.command != nullptr) {
      PrintCommandHelp(stdout, *options.command);
    } else {
      PrintUsage(stdout);
    }
    return kExitOk;
  }
  if (options.version) {
    char version[32];
    SV_GetVersion(version, sizeof version);
    std::printf("svctl, service library %s\n", version);
    return kExitOk;
  }
  // Neither a command nor a request for help: the same usage text, but on stderr and as an error.
  if (options.command == nullptr) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (!CheckCommand(&options, &error)) {
    std::fprintf(stderr, "svctl: %s\n", error.c_str());
    std::fprintf(stderr, "Try 'svctl %s --help'.\n", options.command->name);
    return kExitUsage;
  }

  // On the heap, Run keeps one address for the whole session, which works with a pointer to its
  // queue.
  auto run = std::make_unique<Run>();
  // options is empty after the move; from here on the command reads run->opt.
  run->opt = std::move(options);
  // The code is kept rather than returned, so that the close below runs for each outcome, a failed
  // HostSessionOpen included.
  int code = RunCommand(run.get());
  // The library stops, svctl's output is flushed and a private directory
  // removed before the exit code is final.
  HostSessionClose(&run->session);
  return code;
}
