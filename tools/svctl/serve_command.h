// svctl serve: the library's events, as watch receives them, published to
// browsers through a small HTTP server in the same process.
#ifndef SVCTL_SERVE_COMMAND_H
#define SVCTL_SERVE_COMMAND_H

#include <cstdio>
#include <string>

#include "event_queue.h"

struct ServeConfig {
  std::string listenHost = "127.0.0.1";
  int listenPort = 8080;
  bool quiet = false;
  std::string brokerText;  // for messages
};

// Serves until SIGINT, SIGTERM or SIGHUP.  The library must be running with
// queue as its callback's user data.  The page's URL, with its token, is the
// one line on out.  0 after a signal, 1 when the address cannot be bound.
int ServeCommand(const ServeConfig &config, EventQueue *queue, std::FILE *out);

#endif  // SVCTL_SERVE_COMMAND_H
