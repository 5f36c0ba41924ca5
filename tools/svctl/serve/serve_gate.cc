// svctl serve's gate: one thread reads every connection's request until it
// is whole, answers at once what can never be served, and hands the rest to
// the pools.  Nothing here waits on a socket but the one poll.
#include "serve_gate.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the place of the request deadline once Refuse has answered. Input that arrives meanwhile
// does not extend it.
constexpr std::chrono::milliseconds kLinger(2000);

// A status without a case gets the phrase for 503, so a new one passed to GateAnswer needs its own
// case.
const char *StatusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
  }
}

// Header names match in either case, but only a is folded: b must be given in lower case.
bool SameName(std::string_view a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// message goes into the JSON as it stands, so it must need no escaping. "the server is busy" gives
// a body of 30 bytes, which is the Content-Length sent.
std::string GateAnswer(int status, const char *message) {
  std::string body = std::string("{\"error\":\"") + message + "\"}";
  char head[256];
  std::snprintf(head, sizeof head,
                "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n"
                "Content-Length: %zu\r\nConnection: close\r\n"
                "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n",
                status, StatusText(status), body.size());
  return head + body;
}

ServeGate::ServeGate(const ServeGateLimits &limits, Dispatch dispatch)
    : limits_(limits), dispatch_(std::move(dispatch)) {}

ServeGate::~ServeGate() { Stop(); }

bool ServeGate::Start(std::string *error) {
  // The wake-up socket must exist before the thread starts, since Loop polls it from its first
  // round.
  if (!NetWakeOpen(&wake_)) {
    *error = "cannot make the server's wake-up socket";
    return false;
  }
  thread_ = std::thread(&ServeGate::Loop, this);
  return true;
}

void ServeGate::Admit(NetSocket sock) {
  auto conn = std::make_unique<GateConn>();
  conn->sock = sock;
  int port = 0;
  // Peers whose address cannot be read share one count under "?".
  if (!NetAddress(sock, true, &conn->peer, &port)) conn->peer = "?";
  conn->deadline = Clock::now() + limits_.deadline;
  const char *why = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = perPeer_.find(conn->peer);
    if (stopping_) {
      why = "the server is stopping";
    } else if (it != perPeer_.end() && it->second >= limits_.maxPerPeer) {
      why = "too many connections from this address";
    } else if (waiting_ >= limits_.maxWaiting) {
      why = "too many connections wait for their request";
    } else {
      // Both counts rise under the same lock as the limit checks, so two calls cannot both take
      // the last place.
      perPeer_[conn->peer]++;
      waiting_++;
      incoming_.push_back(std::move(conn));
    }
  }
  // Nothing was counted for this connection, so it is closed here directly and not through Close,
  // which may take one off the address's count.
  if (why != nullptr) {
    std::string answer = GateAnswer(503, why);
    NetSend(sock, answer.data(), answer.size(), false);
    NetShutdown(sock);
    NetClose(sock);
    return;
  }
  NetWakeSignal(wake_);
}

// Lets a connection stay open without using its address's share. The flag makes a second call do
// nothing and keeps Close from releasing twice; Return counts the connection again.
void ServeGate::Uncount(GateConn *conn) {
  if (!conn->counted) return;
  conn->counted = false;
  Release(conn->peer);
}

void ServeGate::Return(std::unique_ptr<GateConn> conn) {
  conn->deadline = Clock::now() + limits_.deadline;
  // Whatever is left in the buffer belongs to the next request, so the search for the end of its
  // head starts over.
  conn->scanned = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted again even while stopping, so that the release in Close below has something to take
    // off.
    if (!conn->counted) {
      perPeer_[conn->peer]++;
      conn->counted = true;
    }
    if (!stopping_) {
      waiting_++;
      incoming_.push_back(std::move(conn));
    }
  }
  // conn is still set only when the gate is stopping; otherwise the move into incoming_ emptied
  // it.
  if (conn) {
    Close(std::move(conn));
    return;
  }
  NetWakeSignal(wake_);
}

// Leaves waiting_ alone, so a connection the gate still holds must go through Drop. Call it
// without mutex_, which Release locks.
void ServeGate::Close(std::unique_ptr<GateConn> conn) {
  NetShutdown(conn->sock);
  NetClose(conn->sock);
  if (conn->counted) Release(conn->peer);
}

void ServeGate::Release(const std::string &peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = perPeer_.find(peer);
  // An address is erased at zero, so the map does not grow with every peer ever seen.
  if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

void ServeGate::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  if (thread_.joinable()) {
    NetWakeSignal(wake_);
    thread_.join();
  }
  // Closed only after the join, because Loop polls this socket until it ends.
  NetWakeClose(&wake_);
}

void ServeGate::Refuse(GateConn *conn, int status, const char *message) {
  // Never waits: a peer that does not read loses the answer, not a thread.
  std::string answer = GateAnswer(status, message);
  NetSend(conn->sock, answer.data(), answer.size(), false);
  // Closed at once with its request unread, the connection would be reset
  // and the peer could lose the answer; so its input is read and dropped
  // for a little while first.
  NetShutdownSend(conn->sock);
  // The connection stays in held_: Take now throws its input away, and Loop drops it when the peer
  // closes or the new deadline passes.
  conn->lingering = true;
  conn->buffer.clear();
  conn->buffer.shrink_to_fit();
  conn->deadline = Clock::now() + kLinger;
}

void ServeGate::Drop(std::unique_ptr<GateConn> conn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_--;
  }
  Close(std::move(conn));
}

// False means the connection was refused and is lingering. True with *complete false means more
// bytes are needed; the head is then parsed again on the next call.
bool ServeGate::Whole(GateConn *conn, bool *complete, GateLane *lane) {
  *complete = false;
  std::string &buf = conn->buffer;
  size_t end = buf.find("\r\n\r\n", conn->scanned);
  if (end == std::string::npos) {
    if (buf.size() > limits_.maxHead) {
      Refuse(conn, 431, "the request head is too large");
      return false;
    }
    // The blank line may be split between two reads, so the last 3 bytes are searched again. With
    // 100 bytes ending in CR LF CR, the next search starts at 97 and finds it there.
    conn->scanned = buf.size() < 3 ? 0 : buf.size() - 3;
    return true;
  }
  size_t headLen = end + 4;
  if (headLen > limits_.maxHead) {
    Refuse(conn, 431, "the request head is too large");
    return false;
  }
  std::string_view head(buf.data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  size_t sp = first.find(' ');
  std::string_view target =
      sp == std::string_view::npos ? std::string_view() : first.substr(sp + 1);
  // "GET /api/events?token=x HTTP/1.1" is cut to "/api/events" and so goes to the stream lane.
  target = target.substr(0, target.find(' '));
  target = target.substr(0, target.find('?'));
  *lane = target == "/api/events" ? GateLane::kStream : GateLane::kShort;

  bool haveLength = false;
  size_t length = 0;
  size_t expectAt = std::string::npos, expectLen = 0;
  size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    size_t next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(at, next - at);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = Trim(line.substr(colon + 1));
      if (SameName(name, "content-length")) {
        bool digits = !value.empty() && value.size() <= 18 &&
                      std::all_of(value.begin(), value.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
        // A second Content-Length is refused even if it agrees with the first, so there is never a
        // choice of where the body ends.
        if (haveLength || !digits) {
          Refuse(conn, 400, "the request's length is not understood");
          return false;
        }
        haveLength = true;
        // Up to 18 digits fit 64 bits; on a 32-bit size_t a length past it
        // is over any body bound anyway.
        unsigned long long declared = std::stoull(std::string(value));
        length = declared > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(declared);
      } else if (SameName(name, "transfer-encoding")) {
        // A body of unknown length could trickle in for ever.
        Refuse(conn, 411, "a request body needs a Content-Length");
        return false;
      } else if (SameName(name, "expect") && SameName(value, "100-continue")) {
        // Only noted here: the length may come in a later header, and a body that is too large
        // must be refused before the client is told to send it.
        expectAt = at;
        // Counts the line end too, 22 bytes for "Expect: 100-continue". If it is the last header,
        // the line end before it becomes the first half of the blank line.
        expectLen = next + 2 - at;
      }
    }
    at = next + 2;
  }
  if (length > limits_.maxBody) {
    Refuse(conn, 413, "the request body is too large");
    return false;
  }
  if (buf.size() < headLen + length && expectAt != std::string::npos) {
    // The client waits for this before it sends the body; the pools see
    // the request without the header, so nobody says it twice.
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    NetSend(conn->sock, kContinue, sizeof kContinue - 1, false);
    buf.erase(expectAt, expectLen);
    headLen -= expectLen;
  }
  // Points at the blank line, so the next call finds the end of the head at once, also after the
  // erase above has moved it.
  conn->scanned = headLen - 4;
  *complete = buf.size() >= headLen + length;
  return true;
}

// False means conn is no longer the caller's: closed here or handed to a pool. One chunk is read
// per round, so a fast sender cannot keep the others waiting.
bool ServeGate::Take(std::unique_ptr<GateConn> &conn) {
  char chunk[16 * 1024];
  long n = NetReceive(conn->sock, chunk, sizeof chunk);
  if (n == -1) return true;
  if (n <= 0) {
    Drop(std::move(conn));
    return false;
  }
  if (conn->lingering) return true;
  conn->buffer.append(chunk, static_cast<size_t>(n));
  return Examine(conn);
}

bool ServeGate::Examine(std::unique_ptr<GateConn> &conn) {
  bool complete = false;
  GateLane lane = GateLane::kShort;
  if (!Whole(conn.get(), &complete, &lane) || !complete) return true;
  {
    // Taken off before dispatch_, because a pool may have the connection back through Return,
    // which adds one, before dispatch_ has even returned. The lock is not held across the call.
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_--;
  }
  if (dispatch_(conn, lane)) return false;
  {
    // The pools did not take it, so it is the gate's again and must be counted for the later Drop.
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_++;
  }
  Refuse(conn.get(), 503, "the server is busy");
  return true;
}

void ServeGate::Loop() {
  std::vector<NetPollEntry> entries;
  std::vector<std::unique_ptr<GateConn>> fresh;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      fresh.swap(incoming_);
    }
    // A connection back from a pool may hold its next request already.
    for (auto &c : fresh)
      if (c->buffer.empty() || Examine(c)) held_.push_back(std::move(c));
    fresh.clear();
    Clock::time_point now = Clock::now();
    Clock::time_point soonest = now + std::chrono::seconds(1);
    // Entry 0 is the wake-up socket, so held_[i] is polled as entry i + 1.
    entries.assign(1, NetPollEntry{wake_.readEnd, false});
    for (const auto &c : held_) {
      entries.push_back(NetPollEntry{c->sock, false});
      soonest = std::min(soonest, c->deadline);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now);
    // The cast rounds down, so 1 is added: with 0.4 ms left the poll waits 1 ms and does not spin
    // on a timeout of 0.
    int timeoutMs = static_cast<int>(std::max<long long>(0, wait.count()) + 1);
    if (NetPollRead(entries.data(), entries.size(), timeoutMs) < 0) {
      // Nothing here can recover a broken poll but time.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (entries[0].ready) NetWakeDrain(wake_);
    now = Clock::now();
    size_t kept = 0;
    // Compacts held_ in place while walking it. Readiness is looked up by i, the index at the time
    // of the poll, not by kept.
    for (size_t i = 0; i < held_.size(); i++) {
      std::unique_ptr<GateConn> &c = held_[i];
      if (entries[i + 1].ready && !Take(c)) continue;
      // A connection that sent nothing (a browser's idle keep-alive among
      // them) is just closed; browsers open another without a word.
      if (now >= c->deadline && (c->lingering || c->buffer.empty())) {
        Drop(std::move(c));
        continue;
      }
      // Slow senders hold a buffer for this long, and no thread at all.
      if (now >= c->deadline) Refuse(c.get(), 408, "the request did not come in time");
      // Slots emptied by Take or Drop are passed over; the resize below cuts off what is left at
      // the end.
      if (kept != i) held_[kept] = std::move(c);
      kept++;
    }
    held_.resize(kept);
  }
  std::vector<std::unique_ptr<GateConn>> rest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once stopping_ is set, Admit and Return queue nothing more, so this takes the last of them.
    // They are dropped after the lock is released, since Drop locks mutex_ itself.
    for (auto &c : incoming_) rest.push_back(std::move(c));
    incoming_.clear();
  }
  for (auto &c : held_) rest.push_back(std::move(c));
  held_.clear();
  for (auto &c : rest) Drop(std::move(c));
}
