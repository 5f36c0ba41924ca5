// svctl's side of a running svctl serve (--server): its event stream read on
// a thread of the link's into the run's queue, as the library's callback
// would fill it, and its request routes.  What serve sends is read as
// untrusted: every message is bounded and parsed, never trusted to be whole.
#ifndef SVCTL_SERVER_LINK_H
#define SVCTL_SERVER_LINK_H

#include <string>
#include <vector>

struct Run;

struct ServerService {
  std::string name;
  bool ready = false;
  std::string capability;  // as sent; empty when not ready
};

// The list the stream opens with, as GET /api/services gives it.
struct ServerSnapshot {
  std::string broker;  // "connected", "disconnected" or "connecting"
  std::vector<ServerService> services;
  const ServerService *Find(const std::string &name) const;
};

// Opens serve's event stream and waits for its opening list: kExitOk with
// *snapshot filled and the run's broker and ready state set from it, or the
// exit code once the failure is said (serve not reached, the token refused,
// a signal).  The stream's events then come through NextEvent; its end as
// WaitResult::kGone.  The link lives as long as run.
int ServerOpen(Run *run, ServerSnapshot *snapshot);

// POSTs body to /api/services/NAME/<what> (NAME percent-encoded): the HTTP
// status, or -1 with *error set when serve did not answer.
int ServerPost(Run *run, const std::string &name, const char *what,
               const std::string &body, std::string *error);

// The URL of --server, for messages.
std::string ServerText(const Run &run);

#endif  // SVCTL_SERVER_LINK_H
