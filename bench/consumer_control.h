// What both benchmark consumers share: the bookkeeping of each received
// message (count, latency from its send stamp, first and last arrival) and
// the control loop the driver talks to.  Commands come on stdin, answers go
// to fd 3, since the library under test prints on stdout:
//   ready N MS -> "ready" once N services are known, "notready K" when
//                 only K are after MS milliseconds
//   start     -> counters cleared, CPU time taken; "started"
//   sent N    -> waits for N messages or a quiet spell, then
//                "result received=R cpu_ns=C span_ns=S p50_ns=.. p99_ns=.. max_ns=.."
//   quit
#ifndef BENCH_CONSUMER_CONTROL_H
#define BENCH_CONSUMER_CONTROL_H

#include <cstddef>

namespace svbench {

// One data message as the consumer got it (any thread).
void ConsumerOnData(const char* payload, size_t length);
// One service became known (a capability for the host, an announcement for
// the bare subscriber).
void ConsumerOnService();
// Opens the channel to the driver (fd 3): false when it is not open.
bool ConsumerOpenControl();
// Writes a line to the driver.
void ConsumerReply(const char* line);
// Serves the driver's commands until "quit" or end of input.
void ConsumerControlLoop();

}  // namespace svbench

#endif  // BENCH_CONSUMER_CONTROL_H
