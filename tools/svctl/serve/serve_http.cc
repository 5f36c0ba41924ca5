// svctl serve's HTTP routes.  Everything a request carries is untrusted:
// names are passed to the library exactly as given (it matches them
// exactly), bodies are bounded and must be one JSON value.
#include "serve_http.h"

#include <httplib.h>

#include <algorithm>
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
#include "tools/common/serve_net.h"
#include "serve_assets.h"
#include "serve_gate.h"
#include "serve_metrics.h"
#include "serve_pool.h"
#include "service_queries.h"
#include "serviceapi.h"

namespace {

// An event stream holds a thread for its life; the hub refuses streams
// beyond its own bound, so a few more threads only answer those refusals.
constexpr size_t kStreamThreads = 260;
constexpr size_t kStreamQueued = 16;
// The other requests are whole when they reach a thread and are answered
// from memory, so few threads serve many browsers.
constexpr size_t kShortThreads = 16;
constexpr size_t kShortQueued = 256;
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
  std::shared_ptr<HubClient> client = HubSubscribe(hub, ListedNames());
  if (!client) {
    ReplyError(res, 503, "too many event streams");
    return;
  }
  res.set_header("X-Accel-Buffering", "no");
  auto opened = std::make_shared<bool>(false);
  res.set_chunked_content_provider(
      "text/event-stream",
      [hub, client, opened](size_t, httplib::DataSink &sink) {
        // The snapshot is the queue's first message.
        std::string out;
        HubWait w = HubNext(hub, client.get(), kKeepAlive, &out);
        if (w == HubWait::kClosed) {
          sink.done();
          return true;
        }
        if (w == HubWait::kIdle) out = ": keep-alive\n\n";
        if (!*opened) out = "retry: 2000\n\n" + out;
        *opened = true;
        // Whatever else is queued goes in the same write.
        std::string more;
        while (w == HubWait::kMessage && out.size() < kMaxBatchBytes &&
               (w = HubNext(hub, client.get(), std::chrono::milliseconds(0),
                            &more)) == HubWait::kMessage)
          out += more;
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

// A request's connection as httplib reads and writes it: the gate has read
// the whole request already, so reading never waits on the peer but where
// the gate was wrong, and then only until the connection's deadline.
class GateStream : public httplib::Stream {
 public:
  GateStream(GateConn *conn, int writeTimeoutMs)
      : conn_(conn), writeTimeoutMs_(writeTimeoutMs) {}

  bool is_readable() const override {
    return offset_ < conn_->buffer.size() || WaitReadable();
  }
  bool is_writable() const override {
    return NetWaitWritable(conn_->sock, writeTimeoutMs_);
  }
  ssize_t read(char *ptr, size_t size) override {
    if (offset_ < conn_->buffer.size()) {
      size_t n = std::min(size, conn_->buffer.size() - offset_);
      std::memcpy(ptr, conn_->buffer.data() + offset_, n);
      offset_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!WaitReadable()) return -1;
    long n = NetReceive(conn_->sock, ptr, size);
    return n < 0 ? -1 : n;
  }
  ssize_t write(const char *ptr, size_t size) override {
    if (!is_writable()) return -1;
    return NetSend(conn_->sock, ptr, size, true);
  }
  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    NetAddress(conn_->sock, true, &ip, &port);
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    NetAddress(conn_->sock, false, &ip, &port);
  }
  socket_t socket() const override { return static_cast<socket_t>(conn_->sock); }

  // What the request left unread (a pipelined next one) goes back to the
  // connection's buffer.
  void KeepRest() { conn_->buffer.erase(0, offset_); }

 private:
  bool WaitReadable() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        conn_->deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    NetPollEntry e{conn_->sock, false};
    return NetPollRead(&e, 1, static_cast<int>(left.count())) > 0 && e.ready;
  }

  GateConn *conn_;
  const int writeTimeoutMs_;
  size_t offset_ = 0;
};

// httplib's accept loop hands each connection to the task queue; this one
// passes it to the gate on the accepting thread (Admit never waits).
class AdmitQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

// httplib's server with the gate in front: httplib parses and answers each
// request, the gate and the pools decide who waits and where.
class ServeServer : public httplib::Server {
 public:
  explicit ServeServer(const ServeGateLimits &limits)
      : gate_(limits, [this](std::unique_ptr<GateConn> &conn, GateLane lane) {
          return Dispatch(conn, lane);
        }) {}

  bool StartGate(std::string *error) { return gate_.Start(error); }

  socket_t ListenSocket() const { return svr_sock_; }

  // After httplib's loop has ended: no connection comes in any more.
  void StopGate() {
    gate_.Stop();
    streams_.Shutdown();
    shorts_.Shutdown();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    gate_.Admit(static_cast<NetSocket>(sock));
    return true;
  }

  bool Dispatch(std::unique_ptr<GateConn> &conn, GateLane lane) {
    // std::function needs a copyable job; the pool runs it once.
    auto held = std::make_shared<std::unique_ptr<GateConn>>(std::move(conn));
    auto job = [this, held, lane] { Serve(std::move(*held), lane); };
    bool taken = lane == GateLane::kStream ? streams_.TryRun(job)
                                           : shorts_.TryRun(job);
    if (!taken) conn = std::move(*held);
    return taken;
  }

  void Serve(std::unique_ptr<GateConn> conn, GateLane lane) {
    if (lane == GateLane::kStream) gate_.Uncount(conn.get());
    GateStream strm(conn.get(), static_cast<int>(kWriteTimeoutSeconds * 1000));
    bool closed = false;
    bool ok = process_request(strm, false, closed, nullptr);
    strm.KeepRest();
    if (ok && !closed && is_running()) {
      gate_.Return(std::move(conn));
    } else {
      gate_.Close(std::move(conn));
    }
  }

  ServeGate gate_;
  // Short requests keep threads of their own, which streams cannot take.
  ServePool shorts_{kShortThreads, kShortQueued};
  ServePool streams_{kStreamThreads, kStreamQueued};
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
  ServeGateLimits limits;
  limits.maxBody = options.maxBody;
  http->server = std::make_unique<ServeServer>(limits);
  ServeServer &svr = *http->server;
  svr.new_task_queue = [] { return new AdmitQueue; };
  svr.set_payload_max_length(options.maxBody);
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
  if (!svr.StartGate(error)) {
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
  if (http->server) http->server->StopGate();
  http->server.reset();
}
