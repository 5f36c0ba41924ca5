// The hand-over between the library's network thread and svctl's main
// thread: the callback only copies and queues, the main thread does the rest.
#ifndef SVCTL_EVENT_QUEUE_H
#define SVCTL_EVENT_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "serviceapi.h"

struct Event {
  int code = 0;
  std::string service;
  std::string data;
  std::chrono::system_clock::time_point when;     // for people
  std::chrono::steady_clock::time_point arrived;  // for deadlines
};

// Guarded by mutex.  A slow consumer (a blocked pipe) makes the queue drop
// new events past maxEvents rather than stall the network thread.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> events;
  size_t maxEvents = 100000;
  size_t dropped = 0;
  int signal = 0;  // first SIGINT, SIGTERM or SIGHUP seen, 0 if none
};

// kRefused: a broker refused svctl before it was ever connected (see
// NextEvent); EventQueueWait itself never returns it.
// kGone: svctl serve's event stream ended (see NextEvent).
enum class WaitResult { kEvent, kTimeout, kSignal, kRefused, kGone };

// The code of a queued diagnostic line of the library, held in data.  Not
// an event: NextEvent reads it and never hands it on.
constexpr int kLibraryLine = -1;

// With --server the queue is fed from svctl serve's event stream: its
// events as the library's would come, and these, with their text in data.
constexpr int kServerSnapshot = -2;  // the list the stream opens with
constexpr int kServerDropped = -3;   // serve dropped events for this stream
constexpr int kServerGone = -4;      // the stream ended: why

// Queues an event made elsewhere (serve's stream); dropped like the
// callback's when the queue is full.
void EventQueuePushEvent(EventQueue *queue, Event e);

// Copies the event into the queue; never blocks beyond the queue's lock.
void EventQueuePush(EventQueue *queue, int code, const char *service,
                    const char *data, int dataLength);

// Queues one of the library's diagnostic lines (code kLibraryLine).
void EventQueuePushLine(EventQueue *queue, const char *line, size_t length);

// Records a signal and wakes the waiter; later signals are ignored.
void EventQueueSignal(EventQueue *queue, int signo);

// The signal recorded by EventQueueSignal, 0 if none.
int EventQueueSignalled(EventQueue *queue);

// Waits for the next event until deadline (forever when hasDeadline is
// false).  A pending signal wins over queued events; an event that arrived
// after the deadline stays queued, so a flood cannot stretch a bounded wait.
// *dropped receives the number of events lost since the last call.
WaitResult EventQueueWait(EventQueue *queue, bool hasDeadline,
                          std::chrono::steady_clock::time_point deadline,
                          Event *out, size_t *dropped);

// The host callback given to SV_Initialize; userData is the EventQueue.
int SV_CALL EventQueueCallback(int event, const char *serviceName,
                               const char *data, int dataLength,
                               void *userData);

#endif  // SVCTL_EVENT_QUEUE_H
