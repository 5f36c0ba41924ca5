// svctl's command line: what ParseArgs reads from argv, and the checks of
// one command's arguments, REQUEST included.
#ifndef SVCTL_ARGUMENTS_H
#define SVCTL_ARGUMENTS_H

#include <string>
#include <vector>

#include "broker_address.h"
#include "command_table.h"

struct Options {
  const CommandInfo *command = nullptr;
  std::vector<std::string> args;
  bool json = false;
  bool raw = false;
  bool quiet = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  bool waitSet = false;
  bool timeoutSet = false;
  double wait = 0;
  double timeout = 0;
  bool haveBroker = false;
  BrokerAddress broker;
  BrokerLogin login;  // with --broker only
  std::string request;  // loaded text of REQUEST, or the default
  bool listenSet = false;
  BrokerAddress listen{"127.0.0.1", 8080};  // serve's own address
  // --server URL: a running svctl serve answers in place of the library.
  std::string server;     // "http://HOST:PORT" as given
  BrokerAddress serverAt;  // its host and port
  std::string tokenFile;  // --token-file: serve's token, first line
  std::string token;      // loaded by CheckCommand
};

// SVCTL_SERVER and SVCTL_TOKEN_FILE, for a command that takes --server
// and was given neither it nor --broker.  False with *error on a bad URL.
bool TakeServerEnvironment(Options *o, std::string *error);

// "http://HOST:PORT", with or without a final "/".
bool ParseServerUrl(const std::string &url, BrokerAddress *out);

// The token in path: its first line, blanks at its end dropped.
bool ReadTokenFile(const std::string &path, std::string *token, std::string *error);

// Fills *o from argv.  Options may come before or after the command.
// False with *error set on an unknown command or option or a bad value.
bool ParseArgs(int argc, char **argv, Options *o, std::string *error);

// Checks of one command's arguments once --help is ruled out; loads REQUEST.
bool CheckCommand(Options *o, std::string *error);

// REQUEST as text, @FILE or @- (stdin); it must be one JSON value.  A
// trailing line end is dropped.
bool LoadRequest(const std::string &arg, std::string *text, std::string *error);

// Drops blanks and line ends at the end of *text.
void TrimTrailingBlanks(std::string *text);

#endif  // SVCTL_ARGUMENTS_H
