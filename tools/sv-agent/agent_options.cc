// Command line of sv-agent.  Every value is checked here so that the agent
// never puts a text on the broker that the library would cut or misread.
#include "agent_options.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "agent_readings.h"

namespace svagent {
namespace {

// Turns argv into AgentOptions, or into a one-line message at the first thing wrong.
// ParseAgentOptions fills in a devID and a name derived from the host name, then walks the
// arguments once and passes values to the matching check before storing them. Rules that tie
// options together are tested after the walk, so the order on the command line does not matter. An
// empty string means success throughout, and the helpers report through it in the same way.
std::string HostName() {
  char buffer[256] = {0};
  // One byte is held back because a host name that is cut short may come without its terminator;
  // the zeroed buffer supplies it.
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return "sv-agent";
  return buffer;
}

// A devID made of the host name and the pid, with every character that a
// topic level cannot hold replaced, so side-by-side agents differ.
std::string DefaultDevId() {
  std::string host = HostName();
  for (char &c : host) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
    // This works byte by byte, so a letter of two bytes in UTF-8 becomes two underscores.
    if (!plain) c = '_';
  }
  std::string pid = "-" + std::to_string(static_cast<long>(getpid()));
  // Only the host part is shortened, since the pid is what tells agents on one machine apart. A
  // host of 60 characters with pid 12345 makes 60 + 6 = 66, so the host is cut to 57 and the
  // result has 63.
  if (host.size() + pid.size() > kMaxDevIdLength) host.resize(kMaxDevIdLength - pid.size());
  return host + pid;
}

std::string DefaultName() {
  std::string host = HostName();
  // Keep the first label of a dotted name; the library keeps 31 characters.
  size_t dot = host.find('.');
  // "web1.example.org" becomes "web1". A dot at position 0 is left alone, as cutting there would
  // give an empty name.
  if (dot != std::string::npos && dot > 0) host.resize(dot);
  if (host.size() > kMaxNameLength) host.resize(kMaxNameLength);
  return host;
}

// Accepts the text only if all of it is one finite number: "1.5x" fails at the leftover x, "1e999"
// on errno and "nan" on isfinite. *value is written on success only.
bool ParseNumber(const std::string &text, double *value) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// HOST, HOST:PORT or [IPv6]:PORT.
std::string ParseBroker(const std::string &text, std::string *host, int *port) {
  std::string h = text;
  std::string p;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return "--broker: missing ']' in '" + text + "'";
    std::string rest = h.substr(close + 1);
    // For "[::1]:1884" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the rest is ":1884". With nothing after the bracket the default port stands.
    h = h.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "--broker: expected ':' after ']' in '" + text + "'";
      p = rest.substr(1);
      if (p.empty()) return "--broker: empty port in '" + text + "'";
    }
  } else {
    size_t colon = h.rfind(':');
    if (colon != std::string::npos) {
      // The first and last colon differ, as in "::1", so there is no telling where an address ends
      // and a port begins.
      if (h.find(':') != colon) return "--broker: write an IPv6 address as [ADDRESS]:PORT";
      p = h.substr(colon + 1);
      h.resize(colon);
      if (p.empty()) return "--broker: empty port in '" + text + "'";
    }
  }
  // Catches ":1883" and "[]:1883", where the port is fine but nothing stands before it.
  if (h.empty()) return "--broker: empty host in '" + text + "'";
  int port_value = 1883;
  if (!p.empty()) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(p.c_str(), &end, 10);
    // strtol would take a sign, hence the look at p[0]. Text with no digits leaves end at its
    // first character, which is not the terminator, so it is refused as well.
    if (errno != 0 || *end != '\0' || v < 1 || v > 65535 || p[0] == '+' || p[0] == '-')
      return "--broker: port must be 1 to 65535, not '" + p + "'";
    port_value = static_cast<int>(v);
  }
  *host = h;
  *port = port_value;
  return "";
}

// The %g format drops trailing zeros, so 125.0 reads as "125" in the message.
std::string RangeText(double lo, double hi) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g to %g", lo, hi);
  return buffer;
}

}  // namespace

std::string CheckDevId(const std::string &dev) {
  if (dev.empty()) return "--dev: the devID must not be empty";
  if (dev.size() > kMaxDevIdLength)
    return "--dev: the devID has " + std::to_string(dev.size()) + " characters, at most 63 are allowed";
  for (char byte : dev) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and count as a control
    // character below; as unsigned it passes.
    const auto c = static_cast<unsigned char>(byte);
    // A slash would split the topic level in two, and '+' and '#' are MQTT's wildcards, which a
    // topic to publish on may not contain.
    if (c == '/' || c == '+' || c == '#' || c <= ' ' || c == 0x7f)
      return "--dev: the devID may not hold '/', '+', '#', blanks or control characters";
  }
  return "";
}

std::string CheckName(const std::string &name) {
  if (name.empty()) return "--name: the name must not be empty";
  // The size is in bytes: a name of 16 two-byte letters counts as 32 and is refused.
  if (name.size() > kMaxNameLength)
    return "--name: the name has " + std::to_string(name.size()) +
           " characters, at most 31 are allowed (the library keeps 31)";
  for (char byte : name) {
    const auto c = static_cast<unsigned char>(byte);
    // Unlike in a devID, a blank is fine here, because the name travels inside the JSON and not in
    // a topic.
    if (c < ' ' || c == 0x7f) return "--name: the name may not hold control characters";
  }
  return "";
}

// The limits and defaults are spelled out in this text, so a change to kMaxDevIdLength,
// kMaxNameLength, the defaults in AgentOptions or the heartbeat handling has to be made here too.
std::string AgentUsage() {
  return
      "usage: sv-agent [--dev ID] [--name NAME] [--broker HOST:PORT[,HOST:PORT...]]... [--heartbeat S]\n"
      "                [--sensor-start VALUE] [--threshold VALUE]\n"
      "                [--user NAME --password-file FILE] [--cafile FILE [--cert FILE --key FILE]]\n"
      "\n"
      "A sample service agent: announces itself on an MQTT broker, answers the\n"
      "capability request, sends heartbeats, reports readings on request and\n"
      "replies to actions (see docs/sv-agent.md).\n"
      "\n"
      "  --dev ID             devID, the agent's topic level (default HOSTNAME-PID;\n"
      "                       1-63 characters, no '/', '+', '#' or blanks)\n"
      "  --name NAME          service name announced as \"hostname\" (default: the host\n"
      "                       name; 1-31 characters); give each agent its own\n"
      "  --broker HOST:PORT   broker address (default 127.0.0.1:1883); repeat it or\n"
      "                       give a comma list for brokers to go on to: a lost\n"
      "                       broker or a failed attempt moves on to the next\n"
      "  --heartbeat S        seconds between heartbeats, 0 for none (default 10)\n"
      "  --sensor-start VALUE simulated temperature at start, Cel (default 21.5)\n"
      "  --threshold VALUE    temperature whose crossing raises an eventnotify\n"
      "                       (default 50)\n"
      "  --user NAME          log in to the broker as NAME\n"
      "  --password-file FILE the password, read from FILE (its first line)\n"
      "  --cafile FILE        TLS, with the broker's certificate checked against the\n"
      "                       CA certificates in FILE and its host name checked\n"
      "  --cert FILE, --key FILE  a client certificate and its key, for TLS\n"
      "  --help               print this text and exit\n"
      "\n"
      "Runs until SIGINT or SIGTERM, then announces status 0 and exits 0.\n"
      "Prints \"announced ...\" on stdout each time it announces itself.\n"
      "Exit codes: 0 clean stop, 1 runtime failure, 2 bad arguments.\n";
}

// Brokers are appended to whatever *options already holds, so it should come in freshly
// constructed. Other options overwrite, and the last one given wins.
std::string ParseAgentOptions(int argc, char **argv, AgentOptions *options) {
  AgentOptions &o = *options;
  o.dev = DefaultDevId();
  o.name = DefaultName();
  if (o.name.empty()) o.name = "sv-agent";

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_inline = false;
    if (arg.rfind("--", 0) == 0) {
      // Splits at the first '=' only, so "--user=a=b" gives the value "a=b".
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        has_inline = true;
      }
    }
    if (arg == "--help" || arg == "-h") {
      if (has_inline) return "--help takes no value";
      // Parsing goes on after this, so a mistake further along is still reported.
      o.help = true;
      continue;
    }
    // Tested ahead of the unknown-argument check so that the hint is shown, and the message leaves
    // out whatever value was given.
    if (arg == "--password") {
      // Every user of the machine can read a command line.
      return "--password is not taken: put the password in a file and give --password-file FILE";
    }
    bool known = arg == "--dev" || arg == "--name" || arg == "--broker" || arg == "--heartbeat" ||
                 arg == "--sensor-start" || arg == "--threshold" || arg == "--user" ||
                 arg == "--password-file" || arg == "--cafile" || arg == "--cert" || arg == "--key";
    if (!known) return "unknown argument '" + std::string(argv[i]) + "'";
    if (!has_inline) {
      if (i + 1 >= argc) return arg + " needs a value";
      // The next argument is taken as it stands, even with a leading dash; that is how
      // "--sensor-start -5" works.
      value = argv[++i];
    }

    if (arg == "--dev") {
      std::string why = CheckDevId(value);
      if (!why.empty()) return why;
      o.dev = value;
    } else if (arg == "--name") {
      std::string why = CheckName(value);
      if (!why.empty()) return why;
      o.name = value;
    } else if (arg == "--broker") {
      // Repeated, or a comma list, or both: one list in the order given.
      size_t start = 0;
      // For "a:1,b:2" the first round takes "a:1" and moves start to 4; the second finds no comma,
      // takes "b:2" and ends. A trailing comma leaves an empty last entry, which is refused.
      while (true) {
        size_t comma = value.find(',', start);
        std::string entry = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (entry.empty()) return "--broker: empty entry in '" + value + "'";
        BrokerAddress address;
        std::string why = ParseBroker(entry, &address.host, &address.port);
        if (!why.empty()) return why;
        o.brokers.push_back(address);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (arg == "--heartbeat") {
      double v = 0;
      // Zero is let through as the off switch, while 0.05 falls in the gap below 0.1 and is
      // refused.
      if (!ParseNumber(value, &v) || v < 0 || v > 86400 || (v > 0 && v < 0.1))
        return "--heartbeat: seconds must be 0 (none) or 0.1 to 86400, not '" + value + "'";
      o.heartbeat_s = v;
    } else if (arg == "--sensor-start" || arg == "--threshold") {
      double v = 0;
      if (!ParseNumber(value, &v) || v < kTemperatureMin || v > kTemperatureMax)
        return arg + ": must be a number from " + RangeText(kTemperatureMin, kTemperatureMax) +
               ", not '" + value + "'";
      (arg == "--threshold" ? o.threshold : o.sensor_start) = v;
    } else {
      // In AgentOptions an empty text means not used, so an empty value would silently switch the
      // option off.
      if (value.empty()) return arg + ": the value must not be empty";
      if (arg == "--user") o.user = value;
      else if (arg == "--password-file") o.password_file = value;
      else if (arg == "--cafile") o.ca_file = value;
      else if (arg == "--cert") o.cert_file = value;
      else o.key_file = value;
    }
  }
  // The default is added only when no broker was named; it never joins a list the user gave.
  if (o.brokers.empty()) o.brokers.push_back(BrokerAddress{"127.0.0.1", 1883});
  if (!o.password_file.empty() && o.user.empty()) return "--password-file needs --user";
  // True when exactly one of the two is missing.
  if (o.cert_file.empty() != o.key_file.empty()) return "--cert and --key go together";
  // The CA file is what turns TLS on, so a client certificate without it would have no use.
  if (!o.cert_file.empty() && o.ca_file.empty()) return "--cert needs --cafile";
  return "";
}

}  // namespace svagent
