// The HTTP side of svctl serve: the page, the service list, the event
// stream and the three requests, behind a token.  Its threads call the
// library's request exports (any host thread may); none of them ever runs
// on, or waits for, the library's network thread.
#ifndef SVCTL_SERVE_HTTP_H
#define SVCTL_SERVE_HTTP_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "serve_hub.h"

class ServeServer;
struct ServeMetrics;

struct ServeHttpOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string token;
  size_t maxBody = 64 * 1024;  // larger request bodies get 413
  ServeMetrics *metrics = nullptr;  // GET /metrics when set
};

struct ServeHttp {
  std::unique_ptr<ServeServer> server;
  std::thread thread;
  int port = 0;  // the port bound
  ServeHttp();
  ~ServeHttp();
  ServeHttp(const ServeHttp &) = delete;
  ServeHttp &operator=(const ServeHttp &) = delete;
};

// 32 hex digits from the system's random source.
std::string MakeServeToken();

// Equal texts, in a time that does not depend on where they differ.
bool TokensEqual(std::string_view a, std::string_view b);

// Binds and starts serving on a thread of its own.  False with *error when
// the address cannot be bound.
bool ServeHttpStart(ServeHttp *http, const ServeHttpOptions &options,
                    ServeHub *hub, std::string *error);

// Stops accepting, ends the streams (the hub must be stopped first) and
// joins every thread.  Safe to call more than once.
void ServeHttpStop(ServeHttp *http);

#endif  // SVCTL_SERVE_HTTP_H
