// watch, list, cap, start, stop and action through a running svctl serve:
// serve has known the services since it started, so nothing waits for a
// heartbeat, and a name it does not list is no service at all (exit 4).
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "json_ptr.h"
#include "run.h"
#include "server_link.h"
#include "waits.h"

namespace {

// The checks every command on one NAME makes of serve's list: kExitOk, or
// the exit code once said.
int CheckListed(Run *run, const ServerSnapshot &snapshot, const std::string &name) {
  if (snapshot.broker != "connected") {
    Fail("the broker of svctl serve at %s is %s", ServerText(*run).c_str(),
         snapshot.broker.c_str());
    return kExitTimeout;
  }
  if (snapshot.Find(name) == nullptr) {
    Fail("no such service %s", name.c_str());
    return kExitNoService;
  }
  return kExitOk;
}

// Waits up to bound seconds for NAME, listed, to be ready: kExitOk with
// its capability in *capability, or the exit code once said.
int WaitServerReady(Run *run, const ServerSnapshot &snapshot, const std::string &name,
                    double bound, std::string *capability) {
  const ServerService *known = snapshot.Find(name);
  if (known != nullptr && known->ready) {
    *capability = known->capability;
    return kExitOk;
  }
  Note(*run, "waiting for service %s ...", name.c_str());
  Clock::time_point deadline = After(bound);
  for (;;) {
    Event e;
    WaitResult r = NextEvent(run, true, deadline, &e);
    if (r == WaitResult::kSignal) return SignalExit(run);
    if (r == WaitResult::kGone) {
      Fail("svctl serve's stream ended: %s", e.data.c_str());
      return kExitTimeout;
    }
    if (r == WaitResult::kTimeout) {
      Fail("service %s announced itself but sent no capability within %g s", name.c_str(),
           bound);
      return kExitTimeout;
    }
    if (r != WaitResult::kEvent) continue;
    if (e.code == SV_EVT_BROKER_DISCONNECTED) {
      Fail("the broker connection of svctl serve at %s was lost", ServerText(*run).c_str());
      return kExitTimeout;
    }
    if (e.service == name &&
        (e.code == SV_EVT_SERVICE_CONNECTED || e.code == SV_EVT_CAPABILITY)) {
      *capability = e.data;
      return kExitOk;
    }
  }
}

// The library's own list text, from serve's list.
std::string ListText(const ServerSnapshot &snapshot) {
  std::string entries;
  for (const ServerService &s : snapshot.services) {
    JsonText name(nullptr);
    JsonPtr text(cJSON_CreateString(s.name.c_str()));
    if (text) name.reset(cJSON_PrintUnformatted(text.get()));
    if (!name) continue;
    if (!entries.empty()) entries += ",";
    entries += std::string("{\"n\":") + name.get() + "}";
  }
  return "{\"Service\":{\"e\":[" + (entries.empty() ? std::string(" ") : entries) + "]} }";
}

}  // namespace

int ServerWatch(Run *run) {
  ServerSnapshot snapshot;
  int code = ServerOpen(run, &snapshot);
  if (code != kExitOk) return code;
  Note(*run, "watching the services of svctl serve at %s", ServerText(*run).c_str());
  double wait = WaitOf(*run);
  bool bounded = wait >= 0;
  Clock::time_point deadline = bounded ? After(wait) : Clock::time_point();
  for (;;) {
    Event e;
    WaitResult r = NextEvent(run, bounded, deadline, &e);
    if (r == WaitResult::kSignal || r == WaitResult::kTimeout) return kExitOk;
    if (r == WaitResult::kGone) {
      Fail("svctl serve's stream ended: %s", e.data.c_str());
      return kExitTimeout;
    }
    if (r != WaitResult::kEvent || e.code < 0) continue;
    if (!EmitEvent(run, e)) return kExitOk;  // the reader has gone
  }
}

int ServerList(Run *run) {
  ServerSnapshot snapshot;
  int code = ServerOpen(run, &snapshot);
  if (code != kExitOk) return code;
  if (snapshot.broker != "connected") {
    Fail("the broker of svctl serve at %s is %s", ServerText(*run).c_str(),
         snapshot.broker.c_str());
    return kExitTimeout;
  }
  if (run->opt.json) return Emit(run, ListText(snapshot)) ? kExitOk : kExitFailed;
  std::vector<std::pair<std::string, bool>> services;
  for (const ServerService &s : snapshot.services) services.emplace_back(s.name, s.ready);
  return PrintList(run, services);
}

int ServerCap(Run *run) {
  const std::string &name = run->opt.args[0];
  double bound = ReadyWaitOf(*run);
  ServerSnapshot snapshot;
  int code = ServerOpen(run, &snapshot);
  if (code == kExitOk) code = CheckListed(run, snapshot, name);
  std::string capability;
  if (code == kExitOk) code = WaitServerReady(run, snapshot, name, bound, &capability);
  if (code != kExitOk) return code;
  return PrintCapability(run, capability);
}

int ServerRequest(Run *run) {
  const std::string &name = run->opt.args[0];
  const std::string request = RequestText(*run);
  ServerSnapshot snapshot;
  int code = ServerOpen(run, &snapshot);
  if (code == kExitOk) code = CheckListed(run, snapshot, name);
  std::string capability;
  if (code == kExitOk) code = WaitServerReady(run, snapshot, name, TimeoutOf(*run), &capability);
  if (code != kExitOk) return code;

  const char *route = "action";
  if (run->opt.command->request == RequestKind::kStart) route = "autoreport/start";
  if (run->opt.command->request == RequestKind::kStop) route = "autoreport/stop";
  std::string error;
  int status = ServerPost(run, name, route, request, &error);
  if (status != 200) {
    if (status == 502) {
      // serve's library did not send it: the name went, or the broker.
      Fail("the library could not send the request to %s", name.c_str());
      return kExitFailed;
    }
    Fail("svctl serve at %s did not take the request: %s", ServerText(*run).c_str(),
         error.c_str());
    return status == 401 || status < 0 ? kExitTimeout : kExitFailed;
  }
  return FollowRequest(run, request);
}
