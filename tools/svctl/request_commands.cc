// start, stop and action: a request to one service, and what comes back.
#include <cstdio>
#include <string>

#include "commands.h"
#include "json_ptr.h"
#include "tools/common/console.h"
#include "request_kinds.h"
#include "run.h"
#include "serviceapi.h"
#include "waits.h"

namespace {

// quilCommData.sessionID of a message, "" if it has none.
std::string SessionIdOf(const std::string &text) {
  JsonPtr doc(cJSON_Parse(text.c_str()));
  const cJSON *body = cJSON_GetObjectItem(doc.get(), "quilCommData");
  const cJSON *id = cJSON_GetObjectItem(body, "sessionID");
  return cJSON_IsString(id) && id->valuestring ? id->valuestring : "";
}

// A reply reports a failure with a quilCommData.response.statuscode outside
// 200..299; a reply without one is taken as done.
bool ReplyFailed(const std::string &text) {
  JsonPtr doc(cJSON_Parse(text.c_str()));
  const cJSON *body = cJSON_GetObjectItem(doc.get(), "quilCommData");
  const cJSON *response = cJSON_GetObjectItem(body, "response");
  const cJSON *code = cJSON_GetObjectItem(response, "statuscode");
  if (!cJSON_IsNumber(code)) return false;
  return code->valuedouble < 200 || code->valuedouble >= 300;
}

std::string MakeSessionId() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  char id[64];
  std::snprintf(id, sizeof id, "svctl-%ld-%lld", ConsoleProcessId(),
                static_cast<long long>(ms));
  return id;
}

}  // namespace

std::string RequestText(const Run &run) {
  if (run.opt.args.size() >= 2) return run.opt.request;
  return DefaultRequest(run.opt.command->request, MakeSessionId());
}

int CmdRequest(Run *run) {
  const std::string &name = run->opt.args[0];
  const std::string request = RequestText(*run);
  const RequestKind kind = run->opt.command->request;

  double timeout = TimeoutOf(*run);
  WaitResult r = WaitForReady(run, name, After(timeout), timeout);
  if (r == WaitResult::kSignal) return SignalExit(run);
  if (r == WaitResult::kTimeout) return kExitTimeout;

  if (SendRequest(kind, name, request) != 0) {
    Fail("the library could not send the request to %s", name.c_str());
    return kExitFailed;
  }
  return FollowRequest(run, request);
}

int FollowRequest(Run *run, const std::string &request) {
  const std::string &name = run->opt.args[0];
  const RequestKind kind = run->opt.command->request;
  WaitResult r;
  double wait = WaitOf(*run);
  if (wait <= 0) {
    Note(*run, "request sent to %s", name.c_str());
    return kExitOk;
  }
  Note(*run, "request sent to %s; waiting %g s for what comes back ...",
       name.c_str(), wait);

  const std::string sessionId = SessionIdOf(request);
  Clock::time_point deadline = After(wait);
  bool replied = false, data = false, failed = false;
  const char *gone = nullptr;  // why the wait ended before its time
  bool lostBroker = false;
  for (;;) {
    Event e;
    r = NextEvent(run, true, deadline, &e);
    if (r == WaitResult::kSignal) return SignalExit(run);
    if (r == WaitResult::kTimeout) break;
    if (r == WaitResult::kGone) {
      Fail("svctl serve's stream ended while waiting for %s: %s", name.c_str(), e.data.c_str());
      return kExitTimeout;
    }
    // On a broker loss NAME's event 3 comes first; event 0 is caught too,
    // for a NAME the library had dropped already.
    bool brokerLost = e.code == SV_EVT_BROKER_DISCONNECTED;
    if (!brokerLost && e.service != name) continue;
    bool left = brokerLost || e.code == SV_EVT_SERVICE_DISCONNECTED;
    if (!left && e.code != SV_EVT_AUTOREPORT &&
        e.code != SV_EVT_ACTION_RESULT && e.code != SV_EVT_EVENT_NOTIFY)
      continue;
    if (!EmitEvent(run, e)) return kExitFailed;
    if (left && !brokerLost) {
      // On a broker loss every service's event 3 comes just before event
      // 0: a leave is told apart from a loss by what follows at once.
      Event loss;
      if (BrokerLossFollows(run, &loss)) {
        brokerLost = true;
        if (!EmitEvent(run, loss)) return kExitFailed;
      }
    }
    if (left) {
      gone = brokerLost ? "the broker connection was lost" : "the service went away";
      lostBroker = brokerLost;
      break;
    }
    data = data || e.code != SV_EVT_ACTION_RESULT;
    if (e.code != SV_EVT_ACTION_RESULT || replied) continue;
    if (!sessionId.empty() && SessionIdOf(e.data) != sessionId) continue;
    replied = true;
    failed = ReplyFailed(e.data);
    if (kind != RequestKind::kStart) break;
  }
  if (lostBroker) {
    // Whatever came back so far, the request's outcome is unknown.
    Fail("broker connection lost while waiting for %s", name.c_str());
    return kExitTimeout;
  }
  if (failed) {
    Fail("%s reported a failure", name.c_str());
    return kExitFailed;
  }
  if (replied || (kind == RequestKind::kStart && data)) {
    if (gone != nullptr) Note(*run, "%s: %s", name.c_str(), gone);
    return kExitOk;
  }
  const char *what = kind == RequestKind::kStart ? "nothing came back" : "no reply";
  if (gone != nullptr) {
    Fail("%s from %s: %s", what, name.c_str(), gone);
  } else {
    Fail("%s from %s within %g s", what, name.c_str(), wait);
  }
  return kExitTimeout;
}
