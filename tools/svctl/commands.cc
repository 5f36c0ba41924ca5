// watch, list and cap: the commands that only look.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "event_format.h"
#include "json_ptr.h"
#include "run.h"
#include "service_queries.h"
#include "waits.h"

// Prints events as they come, lists the services heard from before a deadline, or fetches one
// service's capability. Each command turns its wait into a deadline once and passes that same
// deadline to every later wait, so looping again never extends a bounded run. Between waits the
// commands read the broker and service state kept in the Run. Output goes through Emit: when it
// fails, watching ends with kExitOk, while the list and the capability give kExitFailed.
int CmdWatch(Run *run) {
  double wait = WaitOf(*run);
  bool bounded = wait >= 0;
  Clock::time_point deadline = bounded ? After(wait) : Clock::time_point();
  Clock::time_point hint = Clock::now() + kQuietConnect;
  bool told = false;
  for (;;) {
    bool useHint = !told && !run->connected && (!bounded || hint < deadline);
    Event e;
    WaitResult r = NextEvent(run, useHint || bounded,
                             useHint ? hint : deadline, &e);
    if (r == WaitResult::kSignal) return kExitOk;
    if (r == WaitResult::kRefused) {
      FailBroker(*run, wait);
      return kExitTimeout;
    }
    if (r == WaitResult::kTimeout) {
      if (useHint) {
        Note(*run, "waiting for broker %s ...", BrokerText(*run).c_str());
        told = true;
        continue;
      }
      if (run->everConnected) return kExitOk;
      FailBroker(*run, wait);
      return kExitTimeout;
    }
    if (!EmitEvent(run, e)) return kExitOk;  // the reader has gone
    if (e.code == SV_EVT_BROKER_DISCONNECTED) {
      Note(*run, "broker connection lost; waiting for broker %s ...",
           BrokerText(*run).c_str());
      told = true;
    }
  }
}

int CmdList(Run *run) {
  double wait = WaitOf(*run);
  Clock::time_point deadline = After(wait);
  WaitResult r = WaitForBroker(run, deadline);
  if (r == WaitResult::kSignal) return SignalExit(run);
  if (r == WaitResult::kTimeout || r == WaitResult::kRefused) {
    FailBroker(*run, wait);
    return kExitTimeout;
  }
  double left = std::chrono::duration<double>(deadline - Clock::now()).count();
  if (left > 0) Note(*run, "connected; giving services %.1f s to answer ...", left);
  // The events themselves are not used here. The loop lets the rest of the wait pass so that
  // services can answer, and a signal ends it without printing a list.
  for (;;) {
    Event e;
    r = NextEvent(run, true, deadline, &e);
    if (r == WaitResult::kSignal) return SignalExit(run);
    if (r == WaitResult::kTimeout) break;
  }
  if (!run->connected) {
    Fail("broker connection lost");
    return kExitTimeout;
  }

  std::string text = QueryList();
  // With JSON the text from QueryList goes out as it is, before any capability is read.
  if (run->opt.json) return Emit(run, text) ? kExitOk : kExitFailed;

  std::vector<std::pair<std::string, bool>> services;
  for (const std::string &name : ListNames(text)) {
    auto known = run->ready.find(name);
    std::string capability;
    // Read rather than trust the events: a service that announced itself
    // again is back to waiting for its capability without an event.
    bool ready = ReadCapability(
        name, known != run->ready.end() ? known->second : 0, &capability);
    services.emplace_back(name, ready);
  }
  return PrintList(run, services);
}

int CmdCap(Run *run) {
  const std::string &name = run->opt.args[0];
  double bound = ReadyWaitOf(*run);
  Clock::time_point deadline = After(bound);
  std::string capability;
  for (;;) {
    WaitResult r = WaitForReady(run, name, deadline, bound);
    if (r == WaitResult::kSignal) return SignalExit(run);
    if (r == WaitResult::kTimeout) return kExitTimeout;
    // A failed read loops back to WaitForReady with the unchanged deadline, so a service that
    // keeps announcing itself cannot hold the command past its bound.
    if (ReadCapability(name, run->ready[name], &capability)) break;
    // Announced again since its capability came: wait for the next one.
    run->ready.erase(name);
  }

  return PrintCapability(run, capability);
}

int PrintCapability(Run *run, std::string capability) {
  if (!run->opt.raw) {
    // Text that does not parse leaves doc null, then pretty null, and falls through to the plain
    // output that --raw uses.
    JsonPtr doc(cJSON_Parse(capability.c_str()));
    JsonText pretty(doc ? cJSON_Print(doc.get()) : nullptr);
    if (pretty) return Emit(run, pretty.get()) ? kExitOk : kExitFailed;
    Note(*run, "the capability is not JSON; printed as it is");
  }
  TrimTrailingBlanks(&capability);
  return Emit(run, capability) ? kExitOk : kExitFailed;
}

int PrintList(Run *run, const std::vector<std::pair<std::string, bool>> &services) {
  size_t width = 4;  // "NAME"
  std::vector<std::pair<std::string, bool>> rows;
  for (const auto &s : services) {
    // Names are shortened before they are measured, so the column fits what is printed: "db" and
    // "agent-10" give a width of 8, and no names leave 4.
    rows.emplace_back(ShortForm(s.first, kMaxNameLength), s.second);
    width = std::max(width, rows.back().first.size());
  }
  char line[128];
  std::snprintf(line, sizeof line, "%-*s  %s", static_cast<int>(width), "NAME",
                "READY");
  bool ok = Emit(run, line);
  for (const auto &row : rows) {
    std::snprintf(line, sizeof line, "%-*s  %s", static_cast<int>(width),
                  row.first.c_str(), row.second ? "yes" : "no");
    // Emit stands first so that a failed row does not stop the later ones from being tried; one
    // failure still decides the exit code.
    ok = Emit(run, line) && ok;
  }
  if (rows.empty()) Note(*run, "no services");
  return ok ? kExitOk : kExitFailed;
}
