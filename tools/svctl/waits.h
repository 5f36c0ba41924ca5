// How svctl waits: for the next event, for the broker, for a service to be
// ready, each bounded by a deadline and cut short by a signal.
#ifndef SVCTL_WAITS_H
#define SVCTL_WAITS_H

#include <chrono>
#include <string>

#include "event_queue.h"
#include "run.h"

using Clock = std::chrono::steady_clock;

// How long svctl waits silently for the broker before it says so.
constexpr std::chrono::milliseconds kQuietConnect(300);

Clock::time_point After(double seconds);

// --wait and --timeout of the run, or the command's defaults.
double WaitOf(const Run &run);
double TimeoutOf(const Run &run);
// cap's wait for its service: --wait, else --timeout, else the default wait.
double ReadyWaitOf(const Run &run);

// Reads one of the library's lines into run: the broker tried next, or why
// it would not have svctl (run->refusal, run->refusedBroker).  True when the
// line ends the wait for the broker.
bool TakeLibraryLine(Run *run, const std::string &text);

// The next event, already reflected in run's connected and ready state.
// The library's lines are read on the way: kRefused when one says the
// broker will not have svctl and it was never connected (see Run).
WaitResult NextEvent(Run *run, bool hasDeadline, Clock::time_point deadline,
                     Event *e);

// After a service's event 3: true with the event 0 in *loss when the broker
// connection was lost with it, which the library says right after the
// services' events 3.  Other services' events in between are passed over.
bool BrokerLossFollows(Run *run, Event *loss);

// Says why the broker was not had: the refusal the library's lines told,
// else not reached within bound seconds.
void FailBroker(const Run &run, double bound);

// The exit code after a signal ended a wait: 128 + its number.
int SignalExit(Run *run);

// Waits until the broker accepts the connection.  Says what it waits for
// once the connection takes longer than a moment.
WaitResult WaitForBroker(Run *run, Clock::time_point deadline);

// Waits until the broker is connected and NAME is ready.  On a timeout it
// says which of the two was not reached; bound is the wait in seconds, for
// that message.
WaitResult WaitForReady(Run *run, const std::string &name,
                        Clock::time_point deadline, double bound);

#endif  // SVCTL_WAITS_H
