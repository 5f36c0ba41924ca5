// Command line of sv-agent: what a person can choose, checked before any
// connection is made.  Parsing never exits; main decides what an error means.
#ifndef TOOLS_SV_AGENT_AGENT_OPTIONS_H
#define TOOLS_SV_AGENT_AGENT_OPTIONS_H

#include <string>
#include <vector>

namespace svagent {

// Limits that the library on the other side keeps:
// a devID of at most 63 characters, a service name of at most 31.
constexpr size_t kMaxDevIdLength = 63;
constexpr size_t kMaxNameLength = 31;

struct BrokerAddress {
  std::string host;
  int port = 1883;
};

struct AgentOptions {
  std::string dev;             // devID, the fourth level of every topic
  std::string name;            // "hostname" of the announcement: the service name
  // Tried in turn: a lost broker or a failed attempt moves on to the next,
  // round and round.  Never empty after a successful parse.
  std::vector<BrokerAddress> brokers;
  double heartbeat_s = 10.0;   // 0: no heartbeat
  double sensor_start = 21.5;  // simulated temperature at start, Cel
  double threshold = 50.0;     // eventnotify when the temperature crosses it
  // Login and TLS; empty means not used.  The password is only ever read
  // from a file, so it never shows in the process list.
  std::string user;
  std::string password_file;
  std::string ca_file;         // turns TLS on, with the server verified
  std::string cert_file;       // client certificate, with key_file
  std::string key_file;
  bool help = false;
};

// Parses argv into *options (which starts from the defaults, with dev and
// name filled in from the host name and pid).  Returns "" on success, or a
// one-line message saying what is wrong; *options is then partly filled.
std::string ParseAgentOptions(int argc, char **argv, AgentOptions *options);

// The text printed by --help.
std::string AgentUsage();

// Checks a devID: 1 to 63 characters, none of them "/", "+", "#", white
// space or a control character.  Returns "" or the reason.
std::string CheckDevId(const std::string &dev);

// Checks a service name: 1 to 31 characters, no control character.
std::string CheckName(const std::string &name);

}  // namespace svagent

#endif  // TOOLS_SV_AGENT_AGENT_OPTIONS_H
