// svctl serve: the main thread takes every event from the queue the
// library's callback fills, as watch does, and publishes it to the
// browsers; the HTTP threads do the rest.
#include <cstdio>
#include <string>

#include "commands.h"
#include "run.h"
#include "serve_http.h"
#include "serve_hub.h"
#include "serve_metrics.h"
#include "waits.h"

namespace {

std::string UrlOf(const std::string &host, int port, const std::string &token) {
  bool v6 = host.find(':') != std::string::npos;
  std::string url = "http://" + (v6 ? "[" + host + "]" : host) + ":" +
                    std::to_string(port) + "/";
  return token.empty() ? url : url + "?token=" + token;
}

}  // namespace

int CmdServe(Run *run) {
  ServeHub hub;
  ServeMetrics metrics;
  ServeHttp http;
  ServeHttpOptions options;
  options.metrics = &metrics;
  options.host = run->opt.listen.host;
  options.port = run->opt.listen.port;
  // A long-running serve keeps its token in a file its users can read.
  bool ownToken = run->opt.token.empty();
  options.token = ownToken ? MakeServeToken() : run->opt.token;
  std::string error;
  if (!ServeHttpStart(&http, options, &hub, &error)) {
    Fail("%s", error.c_str());
    return kExitFailed;
  }
  // The token of a file stays out of the output (a journal keeps it).
  std::string url = UrlOf(options.host, http.port, ownToken ? options.token : "");
  if (!Emit(run, url)) return kExitFailed;
  Note(*run, "serving the services of broker %s at %s",
       BrokerText(*run).c_str(), url.c_str());

  for (;;) {
    Event e;
    size_t dropped = 0;
    WaitResult r = EventQueueWait(&run->queue, false, {}, &e, &dropped);
    if (r == WaitResult::kSignal) break;
    if (dropped > 0) {
      Fail("%llu events were dropped", static_cast<unsigned long long>(dropped));
      MetricsOnQueueDropped(&metrics, dropped);
    }
    if (r != WaitResult::kEvent) continue;
    if (e.code != kLibraryLine) {
      MetricsOnEvent(&metrics, e);
      HubPublish(&hub, e);
      continue;
    }
    MetricsOnLine(&metrics, e.data);
    // The library's lines are not events; a refusing broker is said once
    // each time its reason changes, and serve goes on.
    std::string before = run->refusal;
    TakeLibraryLine(run, e.data);
    if (run->refusal != before)
      Fail("broker %s %s", run->refusedBroker.c_str(), run->refusal.c_str());
  }
  HubStop(&hub);
  ServeHttpStop(&http);
  return kExitOk;
}
