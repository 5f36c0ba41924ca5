// The command table and svctl's help texts.
#include "command_table.h"

#include <cstring>

#include "commands.h"
#include "tools/common/console.h"

// --server needs httplib's client, which comes with serve.
#ifdef SVCTL_HAVE_SERVE
#define SVCTL_SERVER(f) f
// A macro and not a constant, because kCommonOptions joins it to its neighbours as string
// literals. It changes together with SVCTL_SERVER, so the help shows these options just in the
// builds whose rows have a server handler.
#define SVCTL_SERVER_HELP                                                   \
  "  --server URL        ask a running svctl serve at URL (http://HOST:PORT;\n" \
  "                      or SVCTL_SERVER) instead of the broker: list, cap,\n"  \
  "                      start, stop, action and watch answer at once\n"       \
  "  --token-file FILE   serve's token, the first line of FILE (or\n"         \
  "                      SVCTL_TOKEN_FILE)\n"
#else
// Every row then has a null serverRun: CheckCommand refuses --server for each command, and
// TakeServerEnvironment returns without reading its variables.
#define SVCTL_SERVER(f) nullptr
// An empty literal adds nothing where the help text is joined.
#define SVCTL_SERVER_HELP ""
#endif

// Option lines the request commands' help texts share.
#define SVCTL_HELP_JSON "  --json       print events as JSON objects, as watch --json does\n"
// The 15 stated here is also the sixth value in the rows of start, stop and action. Change the
// text and the rows together.
#define SVCTL_HELP_TIMEOUT                                                \
  "  --timeout S  how long to wait for the broker and NAME to be ready\n" \
  "               (default 15)\n"
// Shared by stop and action, whose wait ends with a reply. The row of start spells out its own
// --wait line, since it goes on printing for the whole time.
#define SVCTL_REPLY_OPTIONS_HELP                                    \
  SVCTL_HELP_JSON                                                   \
  "  --wait S     how long to wait for the reply (default 5)\n"     \
  SVCTL_HELP_TIMEOUT

// Rows are filled in by position, so a new field has to be added in the same place in each. After
// the name come the least and the most arguments, then the allowed option bits, which CheckCommand
// tests. The fifth value repeats the default wait that the help states (12 for list, 15 for cap, 5
// for start, stop and action); watch and serve, which run until stopped, have -1. Start, stop and
// action share CmdRequest and differ by their RequestKind. The order of the rows is the order in
// the usage text.
const CommandInfo kCommands[] = {
    {"watch", 0, 0, kAllowJson | kAllowWait, -1, 0,
     "watch [--json] [--wait S]",
     "Connects once and prints every event as it arrives, one line each:\n"
     "time, event name, service, a short form of the data.  Runs until\n"
     "@STOP@ (exit 0), or for --wait S seconds.\n"
     "\n"
     "  --json     one JSON object per line: time (UTC), event, name,\n"
     "             service, dataLength, data (the whole text)\n"
     "  --wait S   stop after S seconds; exit 3 if the broker was never\n"
     "             reached\n",
     CmdWatch, 120, RequestKind::kAction, SVCTL_SERVER(ServerWatch)},
    {"list", 0, 0, kAllowJson | kAllowWait, 12, 0,
     "list [--json] [--wait S]",
     "Waits for the broker and gives services time to answer, then prints\n"
     "the known services as a table: name, and whether the service is ready\n"
     "(its capability has arrived).  Services answer a new host after their\n"
     "next heartbeat, so S should exceed the agents' heartbeat interval.\n"
     "\n"
     "  --json     print the library's own list text instead\n"
     "  --wait S   the whole wait, broker included (default 12, above the\n"
     "             sample agent's 10 s heartbeat); exit 3 if the broker\n"
     "             is not reached within it\n",
     CmdList, 0, RequestKind::kAction, SVCTL_SERVER(ServerList)},
    {"cap", 1, 1, kAllowRaw | kAllowWait | kAllowTimeout, 15, 0,
     "cap NAME [--raw] [--wait S]",
     "Waits until service NAME is ready and prints its capability,\n"
     "pretty-printed.\n"
     "\n"
     "  --raw      print the text exactly as the service sent it\n"
     "  --wait S   how long to wait for the broker and NAME (default 15;\n"
     "             --timeout S means the same here); exit 3 after it\n",
     CmdCap, 0, RequestKind::kAction, SVCTL_SERVER(ServerCap)},
    {"start", 1, 2, kAllowJson | kAllowWait | kAllowTimeout, 5,
     15, "start NAME [REQUEST] [--json] [--wait S] [--timeout S]",
     "Sends an auto-report start request to NAME and prints what comes back\n"
     "from it (replies, auto-report data, events) for --wait seconds.\n"
     "Without REQUEST the sample agent's start request is sent (commCmd 2053,\n"
     "every second).  REQUEST is a JSON text, @FILE, or @- for stdin.\n"
     "\n"
     SVCTL_HELP_JSON
     "  --wait S     how long to print what comes back (default 5)\n"
     SVCTL_HELP_TIMEOUT
     "The wait ends early when NAME leaves (its SERVICE_DISCONNECTED is\n"
     "printed).  Exit 1 if the request is refused or its reply reports a\n"
     "failure, 3 if nothing came back from NAME (with --wait 0: exit 0 once\n"
     "sent).\n",
     CmdRequest, 0, RequestKind::kStart, SVCTL_SERVER(ServerRequest)},
    {"stop", 1, 2, kAllowJson | kAllowWait | kAllowTimeout, 5, 15,
     "stop NAME [REQUEST] [--json] [--wait S] [--timeout S]",
     "Sends an auto-report stop request to NAME and prints what comes back,\n"
     "until its reply or for at most --wait seconds.  Without REQUEST the\n"
     "sample agent's stop request is sent (commCmd 2056).  REQUEST is a JSON\n"
     "text, @FILE, or @- for stdin.\n"
     "\n"
     SVCTL_REPLY_OPTIONS_HELP
     "The wait ends early when NAME leaves (printed).  Exit 1 if the request\n"
     "is refused or its reply reports a failure, 3 if no reply came (with\n"
     "--wait 0: exit 0 once sent).\n",
     CmdRequest, 0, RequestKind::kStop, SVCTL_SERVER(ServerRequest)},
    {"action", 2, 2, kAllowJson | kAllowWait | kAllowTimeout, 5,
     15, "action NAME REQUEST [--json] [--wait S] [--timeout S]",
     "Sends an action request to NAME and prints what comes back, until its\n"
     "reply or for at most --wait seconds.  REQUEST is a JSON text, @FILE, or\n"
     "@- for stdin.  A reply is an ACTION_RESULT event from NAME; when the\n"
     "request has a quilCommData.sessionID, only a reply with the same one.\n"
     "\n"
     SVCTL_REPLY_OPTIONS_HELP
     "The wait ends early when NAME leaves (printed).  Exit 1 if the request\n"
     "is refused or its reply reports a failure (response.statuscode outside\n"
     "200..299), 3 if no reply came (with --wait 0: exit 0 once sent).\n",
     CmdRequest, 0, RequestKind::kAction, SVCTL_SERVER(ServerRequest)},
#ifdef SVCTL_HAVE_SERVE
    {"serve", 0, 0, kAllowListen, -1, 0,
     "serve [--listen HOST:PORT] [--token-file FILE]",
     "Connects once, like watch, and serves a live web page of the services:\n"
     "their state and sensors, plots of their auto-report readings, buttons\n"
     "for auto-report start and stop and a box for actions.  Prints the\n"
     "page's URL on stdout; it holds a random token that every /api request\n"
     "must carry.  Runs until @STOP@ (exit 0).\n"
     "\n"
     "  --listen HOST:PORT  where to serve (default 127.0.0.1:8080; port 0\n"
     "                      takes a free one).  Whoever reaches it with the\n"
     "                      URL can send requests to the services.\n"
     "  --token-file FILE   take the token from FILE's first line (for a\n"
     "                      long-running serve) instead of a random one;\n"
     "                      the URL is then printed without it\n"
     "With --broker the library keeps at most 64 MiB of capabilities in all\n"
     "(MaxCapabilityBytes); with an INI file of your own, set it there.\n"
     "Exit 1 if the address cannot be bound.\n",
     // A long-running page on a broker anyone may publish on: the library's
     // copies of the capabilities are bounded as serve's own are (serve
     // shows 64 KiB of each).  Far above what real services send: 16,000
     // of the sample agent's.
     CmdServe, 0, RequestKind::kAction, nullptr, 64 << 20},
#endif
};
// Worked out from the array, so it follows the build: 7 rows with serve, 6 without.
const size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

namespace {

// Printed through a plain "%s" and not through PrintHelpText, so a marker such as @STOP@ put in
// here would come out unreplaced.
const char kCommonOptions[] =
    "Options of every command:\n"
    "  --broker HOST:PORT  use this broker: svctl runs the library in a\n"
    "                      private temporary directory with its own\n"
    "                      DravinetConfig.ini (else the library reads\n"
    "                      the file DRAVINET_CONFIG names, or\n"
    "                      DravinetConfig.ini in the working directory)\n"
    "  --user NAME         log in to the broker as NAME\n"
    "  --password-file FILE  the password: the first line of FILE (never\n"
    "                      on the command line)\n"
    "  --cafile FILE       TLS: the broker's certificate is checked against\n"
    "                      the CA certificates in FILE, and its host name\n"
    "  --cert FILE, --key FILE  a client certificate and its key, for TLS\n"
    "                      These need --broker; without it the library\n"
    "                      reads User, PasswordFile, CAFile, CertFile and\n"
    "                      KeyFile from the INI file\n"
    SVCTL_SERVER_HELP
    "  -q, --quiet         no waiting messages on stderr\n"
    "  -v, --verbose       show the library's diagnostic lines on stderr\n"
    "  -h, --help          this help\n";

// Holds the marker @EXITS@, so it has to be printed with PrintHelpText.
const char kExitCodes[] =
    "Exit codes: 0 done, 1 request failed, 2 usage, 3 timeout (broker or\n"
    "service not reached, or the broker lost) or the broker refused the\n"
    "login or TLS, 4 no such service (with --server), @EXITS@ (watch: 0).\n";

// Prints text with the platform's ways to end svctl in place of its
// markers.
void PrintHelpText(std::FILE *to, const char *text) {
  // A marker is written with its closing "@", so that "@STOP@" cannot be mixed up with the "@FILE"
  // and "@-" of the help texts. A new marker needs just a row here.
  const struct {
    const char *marker;
    const char *text;
  } kMarkers[] = {{"@STOP@", kConsoleStopWays}, {"@EXITS@", kConsoleStopExits}};
  // Each pass prints the plain text up to the next "@" and then deals with that "@", so text moves
  // on every time until it reaches the terminator.
  while (*text != '\0') {
    const char *next = std::strchr(text, '@');
    // With no "@" left, next points at the terminator and the write below prints the whole rest.
    if (next == nullptr) next = text + std::strlen(text);
    // The piece is followed by more text and not by a zero byte, so it is written by length. A
    // percent sign in it is printed as it stands, which a format string would not do.
    std::fwrite(text, 1, static_cast<size_t>(next - text), to);
    text = next;
    // The text ended without another "@", so there is no marker to compare.
    if (*text == '\0') break;
    bool replaced = false;
    for (const auto &m : kMarkers) {
      size_t n = std::strlen(m.marker);
      // Compares no further than the marker's length. strncmp also stops at the end of text, so an
      // "@" close to the end is not read past.
      if (std::strncmp(text, m.marker, n) == 0) {
        std::fputs(m.text, to);
        // Skips the whole marker, its closing "@" included; otherwise that "@" would be taken as
        // the start of another one.
        text += n;
        replaced = true;
        break;
      }
    }
    // An "@" that starts no marker is printed as itself. For "@FILE" this writes the "@" and the
    // next pass prints "FILE" with the text after it. Without the step forward the loop would find
    // the same "@" again and never end.
    if (!replaced) std::fputc(*text++, to);
  }
}

}  // namespace

void PrintUsage(std::FILE *to) {
  std::fprintf(to,
               "usage: svctl [OPTIONS] COMMAND [ARGS]\n"
               "\n"
               "A console for the services on an MQTT broker.\n"
               "\n"
               "Commands:\n");
  // The list comes from the table, so a new row shows up here by itself. The line for help is
  // written by hand below, as help is not in the table.
  for (const CommandInfo &c : kCommands)
    std::fprintf(to, "  svctl %s\n", c.synopsis);
  // The common options go in as an argument and not as part of the format, so a percent sign in
  // them would do no harm. The line for --version stands in this format string and so does not
  // appear in the help of a single command.
  std::fprintf(to,
               "  svctl help [COMMAND]\n"
               "\n%s"
               "  --version           print the library's version\n"
               "\n",
               kCommonOptions);
  PrintHelpText(to, kExitCodes);
  std::fprintf(to, "\nsvctl COMMAND --help describes one command.\n");
}

// Needs a row of the table, whose help text may hold markers; hence the two ways of printing. The
// synopsis and the common options go through fprintf, the help and the exit codes through
// PrintHelpText.
void PrintCommandHelp(std::FILE *to, const CommandInfo &c) {
  std::fprintf(to, "usage: svctl %s\n\n", c.synopsis);
  PrintHelpText(to, c.help);
  std::fprintf(to, "\n%s\n", kCommonOptions);
  PrintHelpText(to, kExitCodes);
}

// The whole name must match, in the same case: "sta" does not find start. The pointer leads into
// the static table, so it stays valid while the program runs and the caller must not free it. Null
// means there is no such row; in a build without serve that is also the answer for "serve", and
// ParseArgs reports it as an unknown command.
const CommandInfo *FindCommand(std::string_view name) {
  for (const CommandInfo &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}
