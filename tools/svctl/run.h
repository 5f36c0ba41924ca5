// Everything one run of a command works with, and how svctl speaks: its
// output lines on stdout, waiting messages and failures on stderr.
#ifndef SVCTL_RUN_H
#define SVCTL_RUN_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "arguments.h"
#include "broker_address.h"
#include "event_format.h"
#include "event_queue.h"
#include "host_session.h"

struct ServerLink;

struct Run {
  Options opt;
  BrokerAddress broker;  // the one the library tries; for messages
  EventQueue queue;
  HostSession session;
  bool connected = false;
  bool everConnected = false;
  // Services whose capability arrived (events 2 and 4) and that did not go
  // away since, with the length of their latest capability.
  std::map<std::string, size_t> ready;
  // Why the broker did not have svctl, from the library's lines: "refused:
  // not authorised", "TLS handshake failed: ...", "not tried: ..."; empty
  // when none was told.  refusedBroker is the broker it was about.
  std::string refusal;
  std::string refusedBroker;
  // A refused login or TLS ends the wait for the broker at once: it would
  // be refused again.  Not with a Fallback list, where another may take us.
  bool stopOnRefusal = true;
  SensorUnits units;  // for watch's readings
  // With --server: the link to serve, which feeds queue.  Declared after
  // it, so it goes first.
  std::shared_ptr<ServerLink> server;
};

// A waiting message; -q silences it.
void Note(const Run &run, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Why a command failed; always shown.
void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "host:port" of the broker the library uses.
std::string BrokerText(const Run &run);

// Writes one line of svctl's output; false once the reader has gone.
bool Emit(Run *run, std::string_view line);

// One event as watch shows it (--json: as an object).  watch cuts the data
// to keep a line readable; the other commands show it whole.
bool EmitEvent(Run *run, const Event &e);

#endif  // SVCTL_RUN_H
