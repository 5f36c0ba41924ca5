// svctl's argument rules.
#include "arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "json_ptr.h"

namespace {

// Both out-parameters of the parse stay untouched on failure, so an option keeps its default. A
// null text is what TakeValue hands over when the value is missing, and it fails here just as an
// empty one does.
bool ParseSeconds(const char *text, double *out) {
  if (text == nullptr || *text == '\0') return false;
  // strtod reports a number out of range through errno but never clears it, so a value left by an
  // earlier call would refuse a good number.
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(text, &end);
  // "5s" leaves end on the "s" and is refused, as is text with no number at all. strtod accepts
  // "nan", which compares false with both range limits, so isfinite has to catch it.
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) ||
      v < 0 || v > 1e6)
    return false;
  *out = v;
  return true;
}

// Appends to *text by byte count, so zero bytes in the input survive and LoadRequest can find
// them.
bool ReadStream(std::FILE *f, std::string *text) {
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  // fread returns 0 at the end of the input and on an error alike; ferror tells the two apart.
  return !std::ferror(f);
}

// Takes "--name=value" or "--name value"; *value is null for a missing one.
bool TakeValue(int argc, char **argv, int *i, std::string_view arg,
               std::string_view name, const char **value) {
  // In the form "--wait 5" the caller's index moves onto the "5", so the loop in ParseArgs does
  // not read it again as an argument. The next argument is taken even when it starts with a dash.
  if (arg == name) {
    *value = *i + 1 < argc ? argv[++*i] : nullptr;
    return true;
  }
  // The size test comes first so that arg[name.size()] is in range. The "=" test keeps "--waiting"
  // from passing as "--wait". The value is a pointer into the argv text, so it ends in a zero
  // byte; "--wait=" gives an empty string, not null.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
      arg[name.size()] == '=') {
    *value = arg.data() + name.size() + 1;
    return true;
  }
  return false;
}

// The login and TLS options: a value each, written into the private INI.
struct LoginOption {
  const char *name;
  // The member of BrokerLogin that receives the value. With it one table serves both the parsing
  // and the checks in CheckLogin.
  std::string BrokerLogin::*field;
};
const LoginOption kLoginOptions[] = {
    {"--user", &BrokerLogin::user},
    {"--password-file", &BrokerLogin::passwordFile},
    {"--cafile", &BrokerLogin::caFile},
    {"--cert", &BrokerLogin::certFile},
    {"--key", &BrokerLogin::keyFile},
};

// The login option arg names, with its value taken as TakeValue does.
const LoginOption *FindLoginOption(int argc, char **argv, int *i,
                                   std::string_view arg, const char **value) {
  // TakeValue moves *i only on a match, so trying the names in turn leaves the index alone until
  // one fits.
  for (const LoginOption &option : kLoginOptions)
    if (TakeValue(argc, argv, i, arg, option.name, value)) return &option;
  return nullptr;
}

// The rules sv-agent keeps, plus the one of a --broker run: without it the
// library takes these settings from the INI file, and two sources for one
// login would be a guess.
bool CheckLogin(const Options &o, std::string *error) {
  const BrokerLogin &l = o.login;
  // ParseArgs refuses empty login values, so a field that is not empty means the option was given.
  // The error names the first such option in table order.
  for (const LoginOption &option : kLoginOptions) {
    if (!(l.*option.field).empty() && !o.haveBroker) {
      *error = std::string(option.name) +
               " needs --broker: without it the library takes the login and "
               "TLS settings from its INI file";
      return false;
    }
  }
  if (!l.passwordFile.empty() && l.user.empty()) {
    *error = "--password-file needs --user";
    return false;
  }
  // Comparing the two empty() results is true when exactly one of the files was given.
  if (l.certFile.empty() != l.keyFile.empty()) {
    *error = "--cert and --key go together";
    return false;
  }
  // The pair check above has passed, so testing certFile covers the key as well.
  if (!l.certFile.empty() && l.caFile.empty()) {
    *error = "--cert needs --cafile";
    return false;
  }
  return true;
}

}  // namespace

// Text made of blanks alone becomes empty, which LoadRequest and ReadTokenFile both test for right
// after this call. A zero byte ends the trimming, so it stays in the text.
void TrimTrailingBlanks(std::string *text) {
  // Not strchr: it would find a trailing zero byte in the terminator.
  while (!text->empty() && text->back() != '\0' &&
         std::strchr(" \t\r\n\v\f", text->back()) != nullptr)
    text->pop_back();
}

// REQUEST as text, @FILE or @-; it must be one JSON value.  Files are read
// here, before a --broker run changes the working directory.
bool LoadRequest(const std::string &arg, std::string *text,
                 std::string *error) {
  // ReadStream appends, so whatever the string held before has to go first.
  text->clear();
  // "@-" means stdin; a file really named "-" can still be given as "@./-". Text without a leading
  // "@" is the request itself.
  if (!arg.empty() && arg[0] == '@') {
    std::string path = arg.substr(1);
    if (path == "-") {
      if (!ReadStream(stdin, text)) {
        *error = "cannot read REQUEST from stdin";
        return false;
      }
    } else {
      // Binary mode keeps the bytes as they are in the file, where Windows text mode would
      // translate line ends.
      std::FILE *f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
      }
      // The result is kept until the file is closed, so the failure path closes it too.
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
  // Trimming comes before the empty test, so a file that holds just a line end is reported as
  // empty and not as bad JSON.
  TrimTrailingBlanks(text);
  if (text->empty()) {
    *error = "REQUEST is empty";
    return false;
  }
  // cJSON gets a C string and would stop at the first zero byte: "{}", a zero byte and more text
  // would pass as "{}" with the rest unchecked.
  if (text->find('\0') != std::string::npos) {
    *error = "REQUEST holds a zero byte";
    return false;
  }
  const char *end = nullptr;
  // The last argument makes cJSON refuse anything but blanks after the value, so "{} {}" fails.
  // The parsed tree serves as a check; *text keeps the characters as they were given.
  JsonPtr doc(cJSON_ParseWithOpts(text->c_str(), &end, 1));
  if (!doc) {
    // The offset counts from 0 in the trimmed text.
    size_t at = end != nullptr ? static_cast<size_t>(end - text->c_str()) : 0;
    char where[64];
    std::snprintf(where, sizeof where, " (near byte %llu)",
                  static_cast<unsigned long long>(at));
    *error = std::string("REQUEST is not valid JSON") + where;
    return false;
  }
  return true;
}

// Fills *o from argv.  Options may come before or after the command.
bool ParseArgs(int argc, char **argv, Options *o, std::string *error) {
  // Collected first and looked up after the loop, which is what lets options stand on either side
  // of the command.
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    // A lone "-" and an empty argument count as positional. After "--" everything does, so "svctl
    // cap -- -x" passes "-x" as NAME.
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
      // No null test is needed here, as ParseSeconds makes it. The address parsers below take a
      // string and must not be given null.
      if (!ParseSeconds(value, &o->wait)) {
        *error = "--wait needs a number of seconds (0 to 1000000)";
        return false;
      }
      // Kept apart from the number, so that "--wait 0" differs from no --wait and CheckCommand can
      // refuse the option where it does not apply.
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
    } else if (TakeValue(argc, argv, &i, arg, "--listen", &value)) {
      if (value == nullptr || !ParseListenAddress(value, &o->listen)) {
        *error = "--listen needs HOST:PORT with a port from 0 to 65535";
        return false;
      }
      o->listenSet = true;
    } else if (TakeValue(argc, argv, &i, arg, "--server", &value)) {
      if (value == nullptr || !ParseServerUrl(value, &o->serverAt)) {
        *error = "--server needs http://HOST:PORT, the address svctl serve listens on";
        return false;
      }
      // A non-empty server is the mark that the option was given; later checks test it and not
      // serverAt.
      o->server = value;
    } else if (TakeValue(argc, argv, &i, arg, "--token-file", &value)) {
      if (value == nullptr || *value == '\0') {
        *error = "--token-file needs a FILE";
        return false;
      }
      o->tokenFile = value;
    } else if (arg == "--password" || arg.substr(0, 11) == "--password=") {
      // Every user of the machine can read a command line.
      *error = "--password is not taken: put the password in a file and give "
               "--password-file FILE";
      return false;
    } else if (const LoginOption *login = FindLoginOption(argc, argv, &i, arg, &value)) {
      // The option's name matched, but it was the last argument, so TakeValue had nothing to take.
      if (value == nullptr) {
        *error = std::string(login->name) + " needs a value";
        return false;
      }
      std::string_view text = value;
      if (text.empty()) {
        *error = std::string(login->name) + ": the value must not be empty";
        return false;
      }
      // The value becomes part of a line in the private INI, where a line end would start a new
      // line.
      if (text.find_first_of("\r\n") != std::string_view::npos) {
        *error = std::string(login->name) + ": the value may not hold a line end";
        return false;
      }
      // "->" binds tighter than ".*", so this stores into the member of o->login that the table
      // row points to.
      o->login.*login->field = value;
    } else {
      *error = "unknown option " + std::string(arg);
      return false;
    }
  }
  // These checks wait for the end of the loop because options come in any order: --key may stand
  // before --cert. They run before help is looked at, so a bad combination fails even with --help.
  if (!CheckLogin(*o, error)) return false;
  if (!o->server.empty() && o->haveBroker) {
    *error = "--server and --broker exclude each other: svctl serve has the broker";
    return false;
  }
  // Success with command still null. CheckCommand dereferences the command, so a caller has to
  // deal with this case first.
  if (positional.empty()) return true;
  // "help" has no row in the command table. "help cap" sets both the help flag and the command,
  // while "help" alone leaves the command null.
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
  // The number of arguments is not checked here, so "svctl cap --help" parses without a NAME.
  o->args.assign(positional.begin() + 1, positional.end());
  return true;
}

// Checks of one command's arguments once --help is ruled out; loads REQUEST.
bool CheckCommand(Options *o, std::string *error) {
  // Needs a command found by ParseArgs; a null one must not get here.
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
      {o->listenSet, kAllowListen, "--listen"},
  };
  // An option that was given must have its bit in the row's allowed set. "list --timeout 5" fails,
  // because the row of list has the bits for --json and --wait alone.
  for (const auto &f : flags) {
    if (f.given && (c.allowed & f.flag) == 0) {
      *error = std::string(c.name) + ": " + f.name + " does not apply";
      return false;
    }
  }
  // In every command that takes arguments the first one is NAME.
  if (n >= 1) {
    const std::string &name = o->args[0];
    if (name.empty() || name.size() > kMaxNameLength) {
      *error = "NAME must have 1 to 31 characters";
      return false;
    }
  }
  // The row of serve is the one with kAllowListen. It may take a token file without --server
  // because the token is then its own.
  bool serve = (c.allowed & kAllowListen) != 0;
  if (!o->server.empty() && c.serverRun == nullptr) {
    *error = std::string(c.name) + ": --server does not apply";
    return false;
  }
  if (!o->tokenFile.empty() && o->server.empty() && !serve) {
    *error = "--token-file needs --server";
    return false;
  }
  // Read now, before a --broker run changes the working directory.
  if (!o->tokenFile.empty() && !ReadTokenFile(o->tokenFile, &o->token, error)) return false;
  // The second argument is REQUEST. When start or stop comes without one, o->request is left as it
  // was.
  if (n >= 2) return LoadRequest(o->args[1], &o->request, error);
  return true;
}

bool ParseServerUrl(const std::string &url, BrokerAddress *out) {
  constexpr std::string_view kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string rest = url.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // A path or a query (the page's ?token=) has no place here: the token
  // comes from a file, never from a command line.
  if (rest.find_first_of("/?#@") != std::string::npos) return false;
  return ParseBrokerAddress(rest, out);
}

// Must run after ParseArgs, which finds the command, and before CheckCommand, which reads the
// token file. With --broker it changes nothing, so the environment cannot bring about the pair of
// --server and --broker that ParseArgs refuses.
bool TakeServerEnvironment(Options *o, std::string *error) {
  if (o->command == nullptr || o->command->serverRun == nullptr || o->haveBroker)
    return true;
  const char *server = std::getenv("SVCTL_SERVER");
  if (o->server.empty() && server != nullptr && *server != '\0') {
    if (!ParseServerUrl(server, &o->serverAt)) {
      *error = "SVCTL_SERVER needs http://HOST:PORT, the address svctl serve listens on";
      return false;
    }
    o->server = server;
  }
  // Used with a server from either source. Without a server it is ignored, so the variable alone
  // does not lead to the "--token-file needs --server" error.
  const char *file = std::getenv("SVCTL_TOKEN_FILE");
  if (!o->server.empty() && o->tokenFile.empty() && file != nullptr && *file != '\0')
    o->tokenFile = file;
  return true;
}

bool ReadTokenFile(const std::string &path, std::string *token, std::string *error) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot read the token file " + path + ": " + std::strerror(errno);
    return false;
  }
  // fgets stops at the first line end, or after 255 bytes of a longer line.
  char line[256];
  bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // An empty file and a failed read both give an empty string and end in the error below.
  std::string text = read ? line : "";
  TrimTrailingBlanks(&text);
  // Blanks at the end are gone by now, so one found here lies within the text, as in "abc def". A
  // token has 1 to 128 bytes.
  if (text.empty() || text.size() > 128 ||
      text.find_first_of(" \t\r\n") != std::string::npos) {
    *error = "the token file " + path + " holds no token on its first line";
    return false;
  }
  *token = text;
  return true;
}
