// svctl's waits.
#include "waits.h"

#include <algorithm>

#include "library_lines.h"
#include "tools/common/console.h"
#include "service_queries.h"

// Runs svctl's waits on top of the event queue and keeps the connection state in Run current while
// doing so. NextEvent takes items off the queue, passes the library's lines to TakeLibraryLine and
// other events to Track, and so has updated Run before its caller sees an event. The waits for the
// broker and for a service loop on that state, connected and ready, rather than on particular
// events. Refusals are remembered in Run, so that FailBroker can give the reason after a wait has
// ended.
bool TakeLibraryLine(Run *run, const std::string &text) {
  LibraryLine line = ReadLibraryLine(text);
  bool final = false;
  switch (line.kind) {
    case LineKind::kAddress:
      run->broker = line.address;
      return false;
    case LineKind::kRefused:
      run->refusal = "refused: " + line.why;
      // stopOnRefusal is false when the broker comes from an ini with a fallback; the refusal is
      // then just remembered and the wait goes on.
      final = line.login && run->stopOnRefusal;
      break;
    case LineKind::kTls:
      run->refusal = line.why;
      final = run->stopOnRefusal;
      break;
    case LineKind::kUnusable:
      run->refusal = "not tried: " + line.why;
      final = true;
      break;
    case LineKind::kOther:
      return false;
  }
  // Stored along with the refusal, because a later address line replaces run->broker and the
  // message must name the broker that refused.
  run->refusedBroker = BrokerText(*run);
  return final && !run->everConnected;
}

namespace {

// How long svctl's own look at an unreached broker may take.
constexpr int kProbeMs = 1000;
// The library raises a loss's events 3 and its event 0 in one go on its
// network thread; this is far more than they take apart.
constexpr std::chrono::milliseconds kLossFollows(500);

void Track(Run *run, const Event &e) {
  switch (e.code) {
    case SV_EVT_BROKER_CONNECTED:
      run->connected = true;
      run->everConnected = true;
      break;
    case SV_EVT_BROKER_DISCONNECTED:
      run->connected = false;
      // Without the broker no service counts as ready; each must be entered again by a new event.
      run->ready.clear();
      break;
    case SV_EVT_SERVICE_CONNECTED:
    case SV_EVT_CAPABILITY:
      // Readiness is the presence of the key, so a service whose data is empty is ready too, with
      // size 0.
      run->ready[e.service] = e.data.size();
      break;
    case SV_EVT_SERVICE_DISCONNECTED:
      run->ready.erase(e.service);
      break;
    default:
      break;
  }
}

}  // namespace

Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

double WaitOf(const Run &run) {
  return run.opt.waitSet ? run.opt.wait : run.opt.command->defaultWait;
}

double TimeoutOf(const Run &run) {
  return run.opt.timeoutSet ? run.opt.timeout : run.opt.command->defaultTimeout;
}

// With --timeout 5 and no --wait this gives 5, where WaitOf would give the command's default wait.
double ReadyWaitOf(const Run &run) {
  return run.opt.waitSet      ? run.opt.wait
         : run.opt.timeoutSet ? run.opt.timeout
                              : run.opt.command->defaultWait;
}

WaitResult NextEvent(Run *run, bool hasDeadline, Clock::time_point deadline,
                     Event *e) {
  for (;;) {
    size_t dropped = 0;
    WaitResult r = EventQueueWait(&run->queue, hasDeadline, deadline, e, &dropped);
    if (dropped > 0)
      Fail("%llu events were dropped: output is not read fast enough",
           static_cast<unsigned long long>(dropped));
    if (r != WaitResult::kEvent) return r;
    if (e->code == kServerGone) return WaitResult::kGone;
    if (e->code == kServerDropped) {
      Fail("svctl serve dropped events of this stream: %s", e->data.c_str());
      continue;
    }
    if (e->code != kLibraryLine) {
      Track(run, *e);
      return r;
    }
    // A line that does not end the wait loops back to the same absolute deadline, so a talkative
    // library cannot prolong it.
    if (TakeLibraryLine(run, e->data)) return WaitResult::kRefused;
  }
}

// One deadline covers the whole search. Events read here are off the queue, though Track has
// already applied them to run.
bool BrokerLossFollows(Run *run, Event *loss) {
  Clock::time_point deadline = Clock::now() + kLossFollows;
  for (;;) {
    WaitResult r = NextEvent(run, true, deadline, loss);
    if (r != WaitResult::kEvent) return false;
    if (loss->code == SV_EVT_BROKER_DISCONNECTED) return true;
    if (loss->code != SV_EVT_SERVICE_DISCONNECTED) return false;
  }
}

void FailBroker(const Run &run, double bound) {
  if (!run.refusal.empty()) {
    Fail("broker %s %s", run.refusedBroker.c_str(), run.refusal.c_str());
    return;
  }
  // The library says nothing of a refused or unanswered connect: look.
  const char *found = "";
  // The probe runs after the wait is over and may add up to kProbeMs to it.
  switch (ConsoleProbeTcp(run.broker.host, run.broker.port, kProbeMs)) {
    case ConsoleProbe::kRefused: found = ": connection refused"; break;
    case ConsoleProbe::kNoAnswer: found = ": no answer"; break;
    case ConsoleProbe::kUnknownHost: found = ": host not found"; break;
    case ConsoleProbe::kAccepted:
      found = ": it takes connections but gave no MQTT answer";
      break;
    case ConsoleProbe::kFailed: break;
  }
  Fail("broker %s not reached within %g s%s", BrokerText(run).c_str(), bound, found);
}

int SignalExit(Run *run) {
  int signo = EventQueueSignalled(&run->queue);
  Note(*run, "interrupted");
  // An interrupt with signal 2 exits with 130.
  return 128 + signo;
}

WaitResult WaitForBroker(Run *run, Clock::time_point deadline) {
  // With 10 s left, the first timeout comes at 300 ms, prints the note, and the loop then waits
  // for the full deadline. With 100 ms left, hint equals the deadline and the wait ends without a
  // note.
  Clock::time_point hint = std::min(Clock::now() + kQuietConnect, deadline);
  bool told = false;
  while (!run->connected) {
    Event e;
    WaitResult r = NextEvent(run, true, told ? deadline : hint, &e);
    if (r == WaitResult::kSignal || r == WaitResult::kRefused) return r;
    if (r == WaitResult::kTimeout) {
      if (told || hint >= deadline) return r;
      Note(*run, "waiting for broker %s ...", BrokerText(*run).c_str());
      told = true;
    }
  }
  return WaitResult::kEvent;
}

WaitResult WaitForReady(Run *run, const std::string &name,
                        Clock::time_point deadline, double bound) {
  WaitResult r = WaitForBroker(run, deadline);
  if (r == WaitResult::kSignal) return r;
  if (r == WaitResult::kRefused) {
    FailBroker(*run, bound);
    // The refusal has been reported here, so callers see it as a timeout and need no message of
    // their own.
    return WaitResult::kTimeout;
  }
  bool told = false;
  // The service may have become ready during the broker wait, in which case the loop is skipped. A
  // broker loss empties ready, and the loop continues towards the same deadline.
  while (r != WaitResult::kTimeout && run->ready.count(name) == 0) {
    if (!told && run->connected) {
      Note(*run, "waiting for service %s ...", name.c_str());
      told = true;
    }
    Event e;
    r = NextEvent(run, true, deadline, &e);
    if (r == WaitResult::kSignal) return r;
    if (r == WaitResult::kEvent && e.code == SV_EVT_BROKER_DISCONNECTED)
      Note(*run, "broker connection lost; waiting for it again ...");
  }
  if (r != WaitResult::kTimeout) return WaitResult::kEvent;
  if (!run->connected) {
    FailBroker(*run, bound);
  } else if (IsListed(name)) {
    Fail("service %s announced itself but sent no capability within %g s",
         name.c_str(), bound);
  } else {
    Fail("no service %s answered within %g s", name.c_str(), bound);
  }
  return WaitResult::kTimeout;
}
