// The main thread of svctl serve: takes every event from the queue the
// library's callback fills and publishes it; the HTTP threads do the rest.
#include "serve_command.h"

#include "serve_http.h"
#include "serve_hub.h"

namespace {

std::string UrlOf(const std::string &host, int port, const std::string &token) {
  // A colon marks an IPv6 literal, bracketed to keep its colons apart from the port's: ::1 with
  // port 8080 becomes [::1]:8080.
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(port) + "/?token=" + token;
}

}  // namespace

int ServeCommand(const ServeConfig &config, EventQueue *queue, std::FILE *out) {
  ServeHub hub;
  ServeHttp http;
  ServeHttpOptions options;
  options.host = config.listenHost;
  options.port = config.listenPort;
  options.token = MakeServeToken();
  std::string error;
  if (!ServeHttpStart(&http, options, &hub, &error)) {
    std::fprintf(stderr, "svctl: %s\n", error.c_str());
    return 1;
  }
  std::string url = UrlOf(config.listenHost, http.port, options.token);
  std::fprintf(out, "%s\n", url.c_str());
  // Output to a pipe is usually buffered and the loop below runs until a signal, so without the
  // flush a reader could wait for the URL until exit.
  std::fflush(out);
  if (!config.quiet)
    std::fprintf(stderr, "svctl: serving the services of broker %s at %s\n",
                 config.brokerText.c_str(), url.c_str());

  for (;;) {
    Event e;
    size_t dropped = 0;
    WaitResult r = EventQueueWait(queue, false, {}, &e, &dropped);
    if (r == WaitResult::kSignal) break;
    if (dropped > 0)
      std::fprintf(stderr, "svctl: %zu events were dropped\n", dropped);
    if (r == WaitResult::kEvent) HubPublish(&hub, e);
  }
  // Streams end first, since an open one holds its connection thread while the browser stays. The
  // HTTP side was given a pointer to the local hub, so both stops precede the return.
  HubStop(&hub);
  ServeHttpStop(&http);
  return 0;
}
