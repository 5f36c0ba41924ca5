// svctl serve's counters and their exposition.
#include "serve_metrics.h"

#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "serve_http.h"
#include "serve_hub.h"
#include "service_queries.h"

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "(N refused since the last line)" at the end of a refusal line; 1 when
// it cannot be read, since the line still stands for one refusal at least.
uint64_t RefusedSinceLastLine(std::string_view line) {
  constexpr std::string_view kTail = " refused since the last line)";
  if (!EndsWith(line, kTail)) return 1;
  std::string_view head = line.substr(0, line.size() - kTail.size());
  size_t open = head.rfind('(');
  if (open == std::string_view::npos) return 1;
  std::string_view digits = head.substr(open + 1);
  if (digits.empty() || digits.size() > 19) return 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n > 0 ? n : 1;
}

#define MQTTHAL "[core/src/ostmqtthal]"
#define DISPATCH MQTTHAL "[MqttHal_Message_Process] "

// The library's lines, each by the text it begins with (and, where an
// outside text follows, ends with).  Lines that carry an agent's text have
// it escaped, so no text can end a line or begin one; an agent can at most
// choose a name that makes its own line read as another of these.
struct LineRule {
  std::string_view begins;
  std::string_view ends;  // "" when any end will do, or with exact
  bool exact;             // the whole line is begins
  LineFamily family;
  const char *reason;
};

const LineRule kRules[] = {
    // An agent's message the library would not take.
    {DISPATCH "Message of ", "-byte bound dropped", false, LineFamily::kDropped,
     "over_size_bound"},
    {"json parse err!", "", true, LineFamily::kDropped, "not_json"},
    {DISPATCH "Invalid devID", "", true, LineFamily::kDropped, "invalid_devid"},
    {DISPATCH "Connect Format Error", "", true, LineFamily::kDropped, "bad_announcement"},
    {DISPATCH "New service refused: MaxServices ", "", false, LineFamily::kDropped,
     "max_services"},
    {DISPATCH "Capability refused: MaxCapabilityBytes ", "", false, LineFamily::kDropped,
     "max_capability_bytes"},
    // Before "Service ... moved": a cut name's line begins the same way.
    {DISPATCH "Service name of ", "", false, LineFamily::kNotice, "name_cut"},
    {DISPATCH "Service ", "", false, LineFamily::kNotice, "name_moved"},
    // After the two above: a type is the agent's text, and comes first.
    {DISPATCH, " is NOT Service", false, LineFamily::kDropped, "not_a_service"},
    // The rest are not about one message.
    {MQTTHAL "[DropStaleServices] Service ", " silent too long, ended", false,
     LineFamily::kNotice, "silent_too_long"},
    {MQTTHAL "[SendRequestToKestrow] mosquitto_publish error code=", "", false,
     LineFamily::kNotice, "publish_failed"},
    // Each follows a publish error line of its own request: not counted
    // twice.
    {DISPATCH "Connect Topic: SendRequestToKestrow FAIL.", "", true, LineFamily::kNone, ""},
    {"GATEWAY_HEART_BEAT: SendRequestToKestrow FAIL.", "", true, LineFamily::kNone, ""},
    // An agent the library does not know is told to announce itself again;
    // "Re-Connect" comes just before each of these.
    {"Heart Beat Re-Connect", "", true, LineFamily::kNotice, "reconnect_request"},
    {"Send Get Capability Request", "", true, LineFamily::kNotice, "capability_request"},
    {"MqttHal_Connect_Callback code=0", "", true, LineFamily::kNone, ""},
    {"MqttHal_Connect_Callback code=", "", false, LineFamily::kNotice, "broker_refused"},
    {MQTTHAL "[MqttHal_Network_Loop] TLS handshake failed: ", "", false, LineFamily::kNotice,
     "tls_failed"},
    {"[ServiceAPI] UnKnow Cmd = ", "", false, LineFamily::kNotice, "unknown_event"},
    // "Re-Connect"; "Broker IP:..."; the reason of a refusal, which follows
    // its code line; the configuration's lines, said once at each start:
    // none counted.
};

void Value(std::string *out, const char *name, uint64_t n) {
  *out += name;
  *out += ' ';
  *out += std::to_string(n);
  *out += '\n';
}

void Head(std::string *out, const char *name, const char *type, const char *help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void Sample(std::string *out, const char *name, const char *label, std::string_view value,
            uint64_t n) {
  *out += name;
  *out += '{';
  *out += label;
  *out += "=\"";
  *out += MetricLabelValue(value);
  *out += "\"} ";
  *out += std::to_string(n);
  *out += '\n';
}

void ByReason(std::string *out, const char *name, const std::map<std::string, uint64_t> &counts,
              LineFamily family) {
  for (const char *reason : LineReasons(family)) {
    auto it = counts.find(reason);
    Sample(out, name, "reason", reason, it == counts.end() ? 0 : it->second);
  }
}

// The length of the UTF-8 sequence at s (as Go's decoder, which
// Prometheus uses, accepts it: no overlong forms, no surrogates, nothing
// past U+10FFFF), 0 when there is none.
size_t Utf8Length(std::string_view s) {
  auto at = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (n == 0 || s.size() < n) return 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c == 0xe0) lo = 0xa0;
  if (c == 0xed) hi = 0x9f;
  if (c == 0xf0) lo = 0x90;
  if (c == 0xf4) hi = 0x8f;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < n; i++)
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  return n;
}

const char *const kEventKinds[] = {
    "broker_disconnected", "broker_connected", "service_connected", "service_disconnected",
    "capability",          "autoreport",       "action_result",     "event_notify",
};

void SetReady(ServeMetrics *m, MetricService *s, bool ready) {
  if (s->ready == ready) return;
  s->ready = ready;
  if (ready) {
    m->notReady--;
  } else {
    m->notReady++;
  }
}

// Keeps the gone services within their bound: the one silent longest goes
// first.  Needs the lock.
void Trim(ServeMetrics *m) {
  while (m->notReady > m->maxGone) {
    auto oldest = m->services.end();
    for (auto it = m->services.begin(); it != m->services.end(); ++it) {
      if (!it->second.ready && (oldest == m->services.end() || it->second.heard < oldest->second.heard))
        oldest = it;
    }
    if (oldest == m->services.end()) return;
    m->services.erase(oldest);
    m->notReady--;
  }
}

}  // namespace

LineCount CountLibraryLine(std::string_view line) {
  LineCount out;
  for (const LineRule &rule : kRules) {
    bool match = rule.exact ? line == rule.begins
                            : StartsWith(line, rule.begins) &&
                                  line.size() >= rule.begins.size() + rule.ends.size() &&
                                  EndsWith(line, rule.ends);
    if (!match) continue;
    out.family = rule.family;
    out.reason = rule.reason;
    out.count = rule.family == LineFamily::kNone ? 0 : 1;
    if (rule.family == LineFamily::kDropped &&
        (std::strcmp(rule.reason, "max_services") == 0 ||
         std::strcmp(rule.reason, "max_capability_bytes") == 0))
      out.count = RefusedSinceLastLine(line);
    return out;
  }
  return out;
}

const std::vector<const char *> &LineReasons(LineFamily family) {
  static const std::vector<const char *> kNone;
  static const std::vector<const char *> dropped = [] {
    std::vector<const char *> v;
    for (const LineRule &r : kRules)
      if (r.family == LineFamily::kDropped) v.push_back(r.reason);
    return v;
  }();
  static const std::vector<const char *> notices = [] {
    std::vector<const char *> v;
    for (const LineRule &r : kRules)
      if (r.family == LineFamily::kNotice) v.push_back(r.reason);
    return v;
  }();
  return family == LineFamily::kDropped ? dropped : family == LineFamily::kNotice ? notices : kNone;
}

std::string MetricLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      size_t n = Utf8Length(text.substr(i));
      if (n == 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\\\x%02X", static_cast<unsigned char>(c));
        out += hex;
        i++;
        continue;
      }
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    i++;
  }
  return out;
}

void MetricsOnEvent(ServeMetrics *m, const Event &e) {
  std::lock_guard<std::mutex> lock(m->mutex);
  if (e.code >= 0 && e.code < 8) m->events[e.code]++;
  switch (e.code) {
    case SV_EVT_BROKER_CONNECTED:
      m->connected = true;
      m->connections++;
      return;
    case SV_EVT_BROKER_DISCONNECTED:
      // Every service went with its own event 3 before this one.
      m->connected = false;
      for (auto &entry : m->services) SetReady(m, &entry.second, false);
      Trim(m);
      return;
    case SV_EVT_SERVICE_DISCONNECTED: {
      auto it = m->services.find(e.service);
      if (it != m->services.end()) SetReady(m, &it->second, false);
      Trim(m);
      return;
    }
    default:
      break;
  }
  if (e.code < SV_EVT_SERVICE_CONNECTED || e.code > SV_EVT_EVENT_NOTIFY) return;
  // The library raises these only for ready services.
  auto [it, fresh] = m->services.try_emplace(e.service);
  if (fresh) m->notReady++;  // as made
  SetReady(m, &it->second, true);
  it->second.heard = e.arrived;
}

void MetricsOnLine(ServeMetrics *m, std::string_view line) {
  LineCount c = CountLibraryLine(line);
  if (c.family == LineFamily::kNone) return;
  std::lock_guard<std::mutex> lock(m->mutex);
  (c.family == LineFamily::kDropped ? m->dropped : m->notices)[c.reason] += c.count;
}

void MetricsOnQueueDropped(ServeMetrics *m, size_t count) {
  std::lock_guard<std::mutex> lock(m->mutex);
  m->queueDropped += count;
}

std::string RenderMetrics(ServeMetrics *m, ServeHub *hub, const std::vector<std::string> &listed) {
  size_t streams = 0;
  uint64_t streamDropped = 0;
  {
    std::lock_guard<std::mutex> lock(hub->mutex);
    streams = hub->clients.size();
    streamDropped = hub->droppedTotal;
  }
  std::string out;
  std::lock_guard<std::mutex> lock(m->mutex);
  auto now = std::chrono::steady_clock::now();

  Head(&out, "svctl_broker_connected", "gauge", "1 while the library is connected to the broker.");
  Value(&out, "svctl_broker_connected", m->connected ? 1 : 0);
  Head(&out, "svctl_broker_connections_total", "counter",
       "Connections to the broker made (event 1).");
  Value(&out, "svctl_broker_connections_total", m->connections);

  size_t ready = 0, waiting = 0, gone = 0;
  for (const auto &entry : m->services)
    if (entry.second.ready) ready++;
  std::set<std::string_view> names(listed.begin(), listed.end());
  for (std::string_view name : names) {
    auto it = m->services.find(std::string(name));
    if (it == m->services.end() || !it->second.ready) waiting++;
  }
  for (const auto &entry : m->services) {
    if (!entry.second.ready && names.count(entry.first) == 0) gone++;
  }
  Head(&out, "svctl_services", "gauge",
       "Services by state: ready (capability known), waiting (listed, no capability yet), gone "
       "(went and not back).");
  Sample(&out, "svctl_services", "state", "ready", ready);
  Sample(&out, "svctl_services", "state", "waiting", waiting);
  Sample(&out, "svctl_services", "state", "gone", gone);

  Head(&out, "svctl_events_total", "counter", "Events the library raised, by kind.");
  for (int code = 0; code < 8; code++)
    Sample(&out, "svctl_events_total", "kind", kEventKinds[code], m->events[code]);
  Head(&out, "svctl_events_lost_total", "counter",
       "Events lost before serve took them: its queue was full.");
  Value(&out, "svctl_events_lost_total", m->queueDropped);

  Head(&out, "svctl_service_ready", "gauge", "1 while the service is ready, 0 once it has gone.");
  for (const auto &entry : m->services)
    Sample(&out, "svctl_service_ready", "service", entry.first, entry.second.ready ? 1 : 0);
  Head(&out, "svctl_service_since_heard_seconds", "gauge",
       "Seconds since the service's latest event.");
  for (const auto &entry : m->services) {
    double seconds = std::chrono::duration<double>(now - entry.second.heard).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.3f\n", seconds);
    out += "svctl_service_since_heard_seconds{service=\"" + MetricLabelValue(entry.first) + "\"} ";
    out += text;
  }

  Head(&out, "svctl_library_dropped_messages_total", "counter",
       "Agents' messages the library dropped or refused, by reason, from its lines.");
  ByReason(&out, "svctl_library_dropped_messages_total", m->dropped, LineFamily::kDropped);
  Head(&out, "svctl_library_notices_total", "counter",
       "Other occasions the library reports in its lines, by reason.");
  ByReason(&out, "svctl_library_notices_total", m->notices, LineFamily::kNotice);

  Head(&out, "svctl_streams_open", "gauge", "Event streams open to browsers.");
  Value(&out, "svctl_streams_open", streams);
  Head(&out, "svctl_stream_dropped_events_total", "counter",
       "Events dropped for streams that took them too slowly.");
  Value(&out, "svctl_stream_dropped_events_total", streamDropped);
  return out;
}

void AddMetricsRoute(httplib::Server &svr, ServeMetrics *metrics, ServeHub *hub,
                     const std::string &token) {
  svr.Get("/metrics", [metrics, hub, token](const httplib::Request &req,
                                             httplib::Response &res) {
    // Only the header: Prometheus sends it, and a token in a scrape URL
    // would stand in its configuration and logs.
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() <= kBearer.size() || auth.compare(0, kBearer.size(), kBearer) != 0 ||
        !TokensEqual(std::string_view(auth).substr(kBearer.size()), token)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      res.set_content("the token is missing or wrong\n", "text/plain; charset=utf-8");
      return;
    }
    res.set_content(RenderMetrics(metrics, hub, ListNames(QueryList())),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
}
