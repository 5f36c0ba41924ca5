// The door of svctl serve: every connection waits here, on one thread that
// holds no request, until its request head and body have all come; only
// then does a pool thread take it.  So a connection that sends slowly costs
// a buffer, never a thread, and a deadline from its arrival ends it.
#ifndef SVCTL_SERVE_GATE_H
#define SVCTL_SERVE_GATE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/serve_net.h"

struct ServeGateLimits {
  size_t maxWaiting = 512;   // connections whose request has not all come
  // Connections of one peer address in the gate or at a short request; a
  // stream, which needs the token and has the hub's bound, is not counted.
  size_t maxPerPeer = 128;
  size_t maxHead = 32 * 1024;
  size_t maxBody = 64 * 1024;
  std::chrono::milliseconds deadline{10000};  // for a whole head and body
};

// One connection between the gate and a pool thread.  buffer holds the
// bytes read ahead: a whole request once the gate hands it over.
struct GateConn {
  NetSocket sock = -1;
  std::string peer;
  std::string buffer;
  size_t scanned = 0;  // the head's end is not before this offset
  bool lingering = false;  // answered and refused; its input is dropped
  bool counted = true;     // in its peer's count (not while a stream)
  std::chrono::steady_clock::time_point deadline;
};

// What the gate found a whole request to be, for the pools.
enum class GateLane { kShort, kStream };

class ServeGate {
 public:
  // dispatch takes a connection with a whole request; it returns false,
  // and leaves conn alone, when no pool can take it now.
  using Dispatch =
      std::function<bool(std::unique_ptr<GateConn> &conn, GateLane lane)>;

  ServeGate(const ServeGateLimits &limits, Dispatch dispatch);
  ~ServeGate();
  ServeGate(const ServeGate &) = delete;
  ServeGate &operator=(const ServeGate &) = delete;

  bool Start(std::string *error);

  // A connection just accepted: kept, or answered 503 and closed at once
  // when its peer has maxPerPeer counted or maxWaiting wait.
  void Admit(NetSocket sock);
  // Takes a connection out of its peer's count, once a stream has it.
  void Uncount(GateConn *conn);
  // A connection kept alive after its answer waits for its next request,
  // with a fresh deadline; the bytes after the request stay in its buffer.
  void Return(std::unique_ptr<GateConn> conn);
  // Ends a connection, wherever it was.
  void Close(std::unique_ptr<GateConn> conn);
  // Closes every waiting connection and joins the thread; later Admit and
  // Return close at once.
  void Stop();

 private:
  void Loop();
  // Reads what the connection sent; false when it has left the gate
  // (closed or handed to a pool) and conn is empty.
  bool Take(std::unique_ptr<GateConn> &conn);
  // The same for what the buffer holds already.
  bool Examine(std::unique_ptr<GateConn> &conn);
  // Whether the buffer holds a whole request yet; false when it can never
  // be one, and the connection was refused.
  bool Whole(GateConn *conn, bool *complete, GateLane *lane);
  // Answers with an error and lets the connection linger a moment before
  // it is closed.
  void Refuse(GateConn *conn, int status, const char *message);
  // Closes a connection of the gate's.
  void Drop(std::unique_ptr<GateConn> conn);
  void Release(const std::string &peer);

  const ServeGateLimits limits_;
  const Dispatch dispatch_;
  NetWake wake_;
  std::thread thread_;
  std::mutex mutex_;
  // Guarded by mutex_: connections handed to the loop, the open count per
  // peer, and the count waiting for their request.
  std::vector<std::unique_ptr<GateConn>> incoming_;
  std::map<std::string, size_t> perPeer_;
  size_t waiting_ = 0;
  bool stopping_ = false;
  // The loop's own.
  std::vector<std::unique_ptr<GateConn>> held_;
};

// The canned answer the gate sends when it refuses: a JSON error, then the
// connection closes.
std::string GateAnswer(int status, const char *message);

#endif  // SVCTL_SERVE_GATE_H
