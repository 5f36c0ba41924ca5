// svctl serve's HTTP routes.  Everything a request carries is untrusted:
// names are passed to the library exactly as given (it matches them
// exactly), bodies are bounded and must be one JSON value.
#include "serve_http.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "command_table.h"
#include "request_kinds.h"
#include "json_ptr.h"
#include "tools/common/console.h"
#include "serve_assets.h"
#include "serve_metrics.h"
#include "serve_pool.h"
#include "service_queries.h"
#include "serviceapi.h"

namespace {

// An event stream holds a thread; the rest serve the short requests.
constexpr size_t kMaxThreads = 300;
// A stream with nothing to say writes a comment this often, which also
// tells a browser that has gone from one that is quiet.
constexpr std::chrono::milliseconds kKeepAlive(15000);
// A browser that takes no data for this long loses its stream (it
// reconnects by itself and starts from a fresh list).
constexpr time_t kWriteTimeoutSeconds = 10;
constexpr size_t kMaxBatchBytes = 64 * 1024;
constexpr int kListenBacklog = 256;

std::atomic<unsigned> gRequestCount{0};

std::string SessionId() {
  char id[64];
  std::snprintf(id, sizeof id, "svctl-serve-%ld-%u", ConsoleProcessId(),
                ++gRequestCount);
  return id;
}

// The library's service names, ready or not.
std::vector<std::string> ListedNames() { return ListNames(QueryList()); }

void Reply(httplib::Response &res, int status, const std::string &json) {
  res.status = status;
  res.set_content(json, "application/json");
}

void ReplyError(httplib::Response &res, int status, const char *message) {
  JsonPtr root(cJSON_CreateObject());
  cJSON_AddStringToObject(root.get(), "error", message);
  JsonText text(cJSON_PrintUnformatted(root.get()));
  Reply(res, status, text ? text.get() : "{}");
}

// The token from "Authorization: Bearer T" or, for EventSource, which
// cannot set headers, "?token=T".
bool Authorized(const httplib::Request &req, const std::string &token) {
  std::string given;
  std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0) {
    given = auth.substr(7);
  } else if (req.has_param("token")) {
    given = req.get_param_value("token");
  }
  return !given.empty() && TokensEqual(given, token);
}

// The service name of a route, or false when it cannot be one: empty,
// longer than the library keeps, or cut short by a zero byte.
bool TakeName(const httplib::Request &req, std::string *name) {
  if (req.matches.size() < 2) return false;
  *name = req.matches[1];
  return !name->empty() && name->size() <= kMaxNameLength &&
         name->find('\0') == std::string::npos;
}

// The body as a request text: one JSON value, without zero bytes (the
// library publishes up to the first one).
bool CheckRequestText(const std::string &body, const char **why) {
  if (body.find('\0') != std::string::npos) {
    *why = "the request holds a zero byte";
    return false;
  }
  JsonPtr doc(cJSON_ParseWithOpts(body.c_str(), nullptr, 1));
  if (!doc) {
    *why = "the request is not one JSON value";
    return false;
  }
  return true;
}

void HandleSend(const httplib::Request &req, httplib::Response &res,
                RequestKind kind) {
  std::string name;
  if (!TakeName(req, &name)) {
    ReplyError(res, 404, "no such service name");
    return;
  }
  std::string request = req.body;
  if (request.empty() && kind != RequestKind::kAction)
    request = DefaultRequest(kind, SessionId());
  const char *why = nullptr;
  if (request.empty()) {
    ReplyError(res, 400, "the request text is missing");
    return;
  }
  if (!CheckRequestText(request, &why)) {
    ReplyError(res, 400, why);
    return;
  }
  int result = SendRequest(kind, name, request);
  JsonPtr root(cJSON_CreateObject());
  cJSON_AddNumberToObject(root.get(), "result", result);
  cJSON_AddStringToObject(root.get(), "request", request.c_str());
  JsonText text(cJSON_PrintUnformatted(root.get()));
  // -1: the library did not hand the request to the broker (unknown name,
  // no connection); the reply itself comes later, as event 6.
  Reply(res, result == 0 ? 200 : 502, text ? text.get() : "{}");
}

void HandleEvents(ServeHub *hub, httplib::Response &res) {
  std::string first;
  std::shared_ptr<HubClient> client = HubSubscribe(hub, ListedNames(), &first);
  if (!client) {
    ReplyError(res, 503, "too many event streams");
    return;
  }
  res.set_header("X-Accel-Buffering", "no");
  auto opened = std::make_shared<bool>(false);
  res.set_chunked_content_provider(
      "text/event-stream",
      [hub, client, first, opened](size_t, httplib::DataSink &sink) {
        std::string out;
        if (!*opened) {
          *opened = true;
          out = "retry: 2000\n\n" + first;
        } else {
          HubWait w = HubNext(hub, client.get(), kKeepAlive, &out);
          if (w == HubWait::kClosed) {
            sink.done();
            return true;
          }
          if (w == HubWait::kIdle) out = ": keep-alive\n\n";
          // Whatever else is queued goes in the same write.
          std::string more;
          while (w == HubWait::kMessage && out.size() < kMaxBatchBytes &&
                 (w = HubNext(hub, client.get(), std::chrono::milliseconds(0),
                              &more)) == HubWait::kMessage)
            out += more;
        }
        return sink.write(out.data(), out.size());
      },
      [hub, client](bool) { HubUnsubscribe(hub, client); });
}

void Routes(httplib::Server &svr, ServeHub *hub, ServeMetrics *metrics,
            const std::string &token) {
  svr.set_pre_routing_handler(
      [token](const httplib::Request &req, httplib::Response &res) {
        if (req.path != "/api" && req.path.rfind("/api/", 0) != 0)
          return httplib::Server::HandlerResponse::Unhandled;
        if (Authorized(req, token))
          return httplib::Server::HandlerResponse::Unhandled;
        ReplyError(res, 401, "the token is missing or wrong");
        return httplib::Server::HandlerResponse::Handled;
      });
  svr.Get("/api/services", [hub](const httplib::Request &,
                                 httplib::Response &res) {
    Reply(res, 200, HubSnapshot(hub, ListedNames()));
  });
  svr.Get("/api/events", [hub](const httplib::Request &,
                               httplib::Response &res) {
    HandleEvents(hub, res);
  });
  svr.Post("/api/services/(.+)/autoreport/start",
           [](const httplib::Request &req, httplib::Response &res) {
             HandleSend(req, res, RequestKind::kStart);
           });
  svr.Post("/api/services/(.+)/autoreport/stop",
           [](const httplib::Request &req, httplib::Response &res) {
             HandleSend(req, res, RequestKind::kStop);
           });
  svr.Post("/api/services/(.+)/action",
           [](const httplib::Request &req, httplib::Response &res) {
             HandleSend(req, res, RequestKind::kAction);
           });
  if (metrics != nullptr) AddMetricsRoute(svr, metrics, hub, token);
  svr.Get(".*", [](const httplib::Request &req, httplib::Response &res) {
    const ServeAsset *asset = FindServeAsset(req.path);
    if (asset == nullptr || req.path.rfind("/api", 0) == 0) {
      ReplyError(res, 404, "not found");
      return;
    }
    res.set_content(reinterpret_cast<const char *>(asset->data), asset->size,
                    asset->type);
  });
  svr.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (!res.body.empty()) return;
    const char *why = res.status == 413   ? "the request body is too large"
                      : res.status == 404 ? "not found"
                                          : "the request was not understood";
    ReplyError(res, res.status, why);
  });
}

}  // namespace

// httplib's server, with its listening socket in reach.
class ServeServer : public httplib::Server {
 public:
  socket_t ListenSocket() const { return svr_sock_; }
};

ServeHttp::ServeHttp() = default;
ServeHttp::~ServeHttp() { ServeHttpStop(this); }

std::string MakeServeToken() {
  std::random_device random;  // the system's random source
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; i++) {
    unsigned value = random();
    for (int b = 0; b < 8; b++) {
      token.push_back(kHex[value & 0xf]);
      value >>= 4;
    }
  }
  return token;
}

bool TokensEqual(std::string_view a, std::string_view b) {
  // The length of the token is no secret; its bytes are.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool ServeHttpStart(ServeHttp *http, const ServeHttpOptions &options,
                    ServeHub *hub, std::string *error) {
  http->server = std::make_unique<ServeServer>();
  ServeServer &svr = *http->server;
  svr.new_task_queue = [] { return new ServePool(kMaxThreads); };
  svr.set_payload_max_length(options.maxBody);
  svr.set_read_timeout(10, 0);
  svr.set_write_timeout(kWriteTimeoutSeconds, 0);
  svr.set_keep_alive_timeout(5);
  // The page runs only its own scripts and talks only to this server; the
  // plotting library sets inline styles, which need no agent text.
  svr.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
       "connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
       "form-action 'none'; frame-ancestors 'none'"},
  });
  Routes(svr, hub, options.metrics, options.token);

  if (options.port == 0) {
    http->port = svr.bind_to_any_port(options.host);
  } else {
    http->port = svr.bind_to_port(options.host, options.port) ? options.port : -1;
  }
  // httplib listens with a backlog of 5: a burst of browsers (a page
  // reloaded in many tabs, a proxy) overflowed it and waited for the
  // kernel's SYN retries, a second and more each.  listen() again only
  // resizes the queue.
  if (http->port > 0) ::listen(svr.ListenSocket(), kListenBacklog);
  if (http->port <= 0) {
    *error = std::string("cannot listen on ") + options.host + ":" +
             std::to_string(options.port) + ": " + std::strerror(errno);
    http->server.reset();
    return false;
  }
  http->thread = std::thread([http] { http->server->listen_after_bind(); });
  // A stop before the loop runs would be lost and leave it accepting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!svr.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void ServeHttpStop(ServeHttp *http) {
  if (http->server) http->server->stop();
  if (http->thread.joinable()) http->thread.join();
  http->server.reset();
}
