// Reading svctl serve's event stream and sending it requests.
#include "server_link.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "command_table.h"
#include "json_ptr.h"
#include "run.h"
#include "tools/common/console.h"
#include "waits.h"

namespace {

// serve's opening list comes at once; this is for a loaded machine.
constexpr double kOpenSeconds = 15;
// serve writes a keep-alive comment every 15 s on a quiet stream.
constexpr time_t kStreamReadSeconds = 45;
// ServerOpen and ServerPost both use this bound, and it covers the connect step alone. Reading and
// writing have limits of their own.
constexpr time_t kConnectSeconds = 5;
// One stream message at most: a capability is bounded by the broker's
// message size, and JSON escaping at most doubles it for common texts.
constexpr size_t kMaxMessageBytes = 64u << 20;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the very end of a year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Division rounds toward zero, so a negative year is
  // shifted by 399 first to round down.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  // Days since March 1. For 2024-05-01 the month term is (153 * 2 + 2) / 5 = 61, the lengths of
  // March and April, and d - 1 adds 0.
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2024-05-01: era 5 gives 730485, doe is 24 * 365 + 6 + 61 = 8827, and less 719468 the
  // result is 19844 days.
  return era * 146097 + doe - 719468;
}

// "2024-05-01T10:00:03.480Z" as serve stamps its events; false for any
// other text.
bool ParseUtcStamp(const std::string &text, std::chrono::system_clock::time_point *out) {
  int y, mo, d, h, mi, s, ms;
  char z = 0;
  // The length test refuses text after the Z, which sscanf alone would let pass. All eight
  // conversions must succeed before the fields are read, as a failed one leaves its variable
  // unset.
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                  &z) != 8 ||
      z != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return false;
  // Second 60 is let through for leap seconds and lands on the first second of the next minute.
  // The day count is a long long, so the product is not computed in int.
  long long secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  *out = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(secs * 1000 + ms)));
  return true;
}

// Queues an event the link makes itself, such as the opening list or the stream's end. It belongs
// to no service, so that field keeps its default.
void Push(EventQueue *queue, int code, std::string data) {
  Event e;
  e.code = code;
  e.data = std::move(data);
  e.when = std::chrono::system_clock::now();
  e.arrived = std::chrono::steady_clock::now();
  EventQueuePushEvent(queue, std::move(e));
}

// One event object of the stream, as watch --json prints it.
bool ReadEvent(const std::string &text, Event *e) {
  // A text that does not parse leaves doc null. cJSON's getters and type tests accept null, so the
  // one check below covers that case too.
  JsonPtr doc(cJSON_ParseWithLength(text.data(), text.size()));
  const cJSON *code = cJSON_GetObjectItem(doc.get(), "event");
  const cJSON *service = cJSON_GetObjectItem(doc.get(), "service");
  const cJSON *data = cJSON_GetObjectItem(doc.get(), "data");
  const cJSON *time = cJSON_GetObjectItem(doc.get(), "time");
  // The range is tested on the double, before the cast, because converting a double that does not
  // fit an int is undefined.
  if (!cJSON_IsNumber(code) || code->valuedouble < 0 || code->valuedouble > 7 ||
      !cJSON_IsString(service) || !cJSON_IsString(data))
    return false;
  e->code = static_cast<int>(code->valuedouble);
  e->service = service->valuestring;
  e->data = data->valuestring;
  // A steady clock means nothing on another machine, so arrival is taken here, while the wall time
  // comes from the message.
  e->arrived = std::chrono::steady_clock::now();
  // A missing or malformed time does not cost the event; it gets the local time instead.
  if (!cJSON_IsString(time) || !ParseUtcStamp(time->valuestring, &e->when))
    e->when = std::chrono::system_clock::now();
  return true;
}

// Cuts the stream into messages (a blank line ends each) and queues them.
struct StreamReader {
  // The queue is borrowed and must outlive the reader. One StreamReader serves one connection,
  // since a half-read message is kept between calls to Add.
  explicit StreamReader(EventQueue *to) : queue(to) {}
  EventQueue *queue;
  std::string pending;  // bytes of a line not yet ended
  std::string type = "message";
  std::string data;
  bool tooLong = false;

  // Network chunks can end anywhere. After "data: a\nda" the line "data: a" is handled and "da"
  // waits in pending for the next call.
  void Add(const char *bytes, size_t n) {
    pending.append(bytes, n);
    size_t start = 0, end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      Line(pending.substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
    // Both parts count, the unfinished line and the data lines already collected, so neither one
    // huge line nor many small ones grow past the bound. The flag makes the receiver in ServerOpen
    // end the request.
    if (pending.size() + data.size() > kMaxMessageBytes) tooLong = true;
  }

  void Line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      Dispatch();
    } else if (line.compare(0, 7, "event: ") == 0) {
      type = line.substr(7);
    } else if (line.compare(0, 6, "data: ") == 0) {
      // Several data lines make one text joined by newlines, as the server-sent events format has
      // it.
      if (!data.empty()) data += '\n';
      data += line.substr(6);
    }  // comments (": keep-alive") and retry: say nothing here
  }

  // A keep-alive comment followed by a blank line arrives here with type "message" and no data,
  // and queues nothing. A message ReadEvent refuses is dropped without ending the stream.
  void Dispatch() {
    if (type == "snapshot") {
      Push(queue, kServerSnapshot, std::move(data));
    } else if (type == "dropped") {
      Push(queue, kServerDropped, std::move(data));
    } else if (type == "message" && !data.empty()) {
      Event e;
      if (ReadEvent(data, &e)) EventQueuePushEvent(queue, std::move(e));
    }
    // The type holds for one message only. The data must be cleared as well, because a moved-from
    // string has no guaranteed content.
    type = "message";
    data.clear();
  }
};

// Why a connection to serve failed, for people.
std::string ErrorText(const Run &run, httplib::Error error) {
  if (error == httplib::Error::Connection) {
    switch (ConsoleProbeTcp(run.opt.serverAt.host, run.opt.serverAt.port, 1000)) {
      case ConsoleProbe::kRefused: return "connection refused";
      case ConsoleProbe::kNoAnswer: return "no answer";
      case ConsoleProbe::kUnknownHost: return "host not found";
      default: break;
    }
    return "cannot connect";
  }
  return "HTTP error (" + httplib::to_string(error) + ")";
}

std::string StatusText(int status) {
  if (status == 401) return "the token was refused (give serve's token with --token-file)";
  return "it answered HTTP " + std::to_string(status);
}

// Letters, digits and - _ . ~ pass; other bytes become %XX, so "a/b" turns into "a%2Fb" and stays
// one path segment.
std::string PercentEncoded(const std::string &name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char byte : name) {
    // A plain char may be negative, and c >> 4 would then index before kHex.
    auto c = static_cast<unsigned char>(byte);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Without a token no Authorization header is sent at all, rather than an empty one.
httplib::Headers AuthHeaders(const Run &run) {
  if (run.opt.token.empty()) return {};
  return {{"Authorization", "Bearer " + run.opt.token}};
}

// Nothing is written to *out until both top-level fields are found. Services are appended, so the
// caller passes an empty snapshot.
bool ReadSnapshot(const std::string &text, ServerSnapshot *out) {
  JsonPtr doc(cJSON_ParseWithLength(text.data(), text.size()));
  const cJSON *broker = cJSON_GetObjectItem(doc.get(), "broker");
  const cJSON *services = cJSON_GetObjectItem(doc.get(), "services");
  if (!cJSON_IsString(broker) || !cJSON_IsArray(services)) return false;
  out->broker = broker->valuestring;
  const cJSON *s = nullptr;
  cJSON_ArrayForEach(s, services) {
    const cJSON *name = cJSON_GetObjectItem(s, "name");
    const cJSON *capability = cJSON_GetObjectItem(s, "capability");
    if (!cJSON_IsString(name)) continue;
    ServerService service;
    service.name = name->valuestring;
    // An entry marked ready but lacking a capability text is taken as not ready, so a ready
    // service has a string behind it.
    service.ready = cJSON_IsTrue(cJSON_GetObjectItem(s, "ready")) && cJSON_IsString(capability);
    if (service.ready) service.capability = capability->valuestring;
    out->services.push_back(std::move(service));
  }
  return true;
}

}  // namespace

// The stream's connection and the thread that reads it.  Destroyed before
// the run's queue (it is declared after it), so the thread never outlives it.
struct ServerLink {
  explicit ServerLink(const Run &run)
      : client(run.opt.serverAt.host, run.opt.serverAt.port) {}
  // The flag goes first: the read that stop() breaks then finds it set, and the thread leaves
  // without queueing kServerGone. The join is required, as destroying a joinable std::thread ends
  // the process.
  ~ServerLink() {
    stopping = true;
    client.stop();  // wakes the read
    if (reader.joinable()) reader.join();
  }
  httplib::Client client;
  std::thread reader;
  std::atomic<bool> stopping{false};
};

// The pointer leads into services and is good until that vector changes. With duplicate names the
// first one wins.
const ServerService *ServerSnapshot::Find(const std::string &name) const {
  for (const ServerService &s : services)
    if (s.name == name) return &s;
  return nullptr;
}

std::string ServerText(const Run &run) { return run.opt.server; }

int ServerOpen(Run *run, ServerSnapshot *snapshot) {
  auto link = std::make_shared<ServerLink>(*run);
  link->client.set_connection_timeout(kConnectSeconds, 0);
  // 45 s spans three keep-alive periods, so one late comment does not end a quiet stream.
  link->client.set_read_timeout(kStreamReadSeconds, 0);
  // The thread gets a plain pointer. A shared_ptr held by it would keep the link alive from inside
  // its own thread, and the destructor that stops the thread would not run.
  ServerLink *raw = link.get();
  EventQueue *queue = &run->queue;
  httplib::Headers headers = AuthHeaders(*run);
  const Run *self = run;
  link->reader = std::thread([raw, queue, headers, self] {
    StreamReader stream(queue);
    int status = 0;
    auto result = raw->client.Get(
        "/api/events", headers,
        [&status](const httplib::Response &response) {
          status = response.status;
          // Refusing the body of any other status ends the request at once; the saved status then
          // explains why.
          return status == 200;
        },
        [&stream, raw](const char *bytes, size_t n) {
          stream.Add(bytes, n);
          return !stream.tooLong && !raw->stopping;
        });
    if (raw->stopping) return;
    std::string why;
    // The order matters: a request cancelled by either handler also comes back as an error, so the
    // link's own reasons are tested before httplib's.
    if (stream.tooLong) {
      why = "a message longer than 64 MiB";
    } else if (status != 0 && status != 200) {
      why = StatusText(status);
    } else if (!result && status == 0) {
      why = ErrorText(*self, result.error());
    } else {
      // The stream had opened with 200 and then closed, broke off or stayed silent past the read
      // timeout.
      why = "svctl serve ended it";
    }
    Push(queue, kServerGone, why);
  });
  run->server = link;

  Clock::time_point deadline = After(kOpenSeconds);
  for (;;) {
    Event e;
    WaitResult r = NextEvent(run, true, deadline, &e);
    if (r == WaitResult::kSignal) return SignalExit(run);
    if (r == WaitResult::kGone) {
      Fail("svctl serve at %s not reached: %s", ServerText(*run).c_str(), e.data.c_str());
      return kExitTimeout;
    }
    if (r == WaitResult::kTimeout) {
      Fail("svctl serve at %s sent no list within %g s", ServerText(*run).c_str(), kOpenSeconds);
      return kExitTimeout;
    }
    // Whatever else comes before the opening list is passed over here.
    if (r != WaitResult::kEvent || e.code != kServerSnapshot) continue;
    if (!ReadSnapshot(e.data, snapshot)) {
      Fail("svctl serve at %s sent a list svctl cannot read", ServerText(*run).c_str());
      return kExitFailed;
    }
    run->connected = run->everConnected = snapshot->broker == "connected";
    for (const ServerService &s : snapshot->services) {
      if (!s.ready) continue;
      // The length is kept, not the text, as the starting size for a later read of the capability.
      run->ready[s.name] = s.capability.size();
      LearnUnits(&run->units, s.name, s.capability);
    }
    return kExitOk;
  }
}

// Each call makes a client of its own, since the link's is occupied by the open stream. A status
// other than 200 is returned with *error set as well; on 200 *error is left alone.
int ServerPost(Run *run, const std::string &name, const char *what,
               const std::string &body, std::string *error) {
  httplib::Client client(run->opt.serverAt.host, run->opt.serverAt.port);
  client.set_connection_timeout(kConnectSeconds, 0);
  client.set_read_timeout(30, 0);
  client.set_write_timeout(30, 0);
  std::string path = "/api/services/" + PercentEncoded(name) + "/" + what;
  auto result = client.Post(path.c_str(), AuthHeaders(*run), body, "application/json");
  if (!result) {
    *error = ErrorText(*run, result.error());
    return -1;
  }
  if (result->status != 200) *error = StatusText(result->status);
  return result->status;
}
