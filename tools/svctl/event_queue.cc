// Event queue between the library's callback and the main thread.
#include "event_queue.h"

#include <utility>

// Carries events, library lines and signals from the threads that produce them to the one that
// waits. Producers copy their data into an Event, append it under the mutex and wake the waiter;
// EventQueueWait takes events from the front in order. Signals bypass the list in a field of their
// own, so a full queue cannot lose them.
void EventQueuePush(EventQueue *queue, int code, const char *service,
                    const char *data, int dataLength) {
  // Build the copy before taking the lock so the network thread holds it
  // only for the push.
  Event e;
  e.code = code;
  e.when = std::chrono::system_clock::now();
  e.arrived = std::chrono::steady_clock::now();
  if (service != nullptr) e.service = service;
  if (data != nullptr && dataLength > 0)
    e.data.assign(data, static_cast<size_t>(dataLength));
  EventQueuePushEvent(queue, std::move(e));
}

void EventQueuePushEvent(EventQueue *queue, Event e) {
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    // A full queue drops the newest event and only counts it; what is already queued keeps its
    // order.
    if (queue->events.size() >= queue->maxEvents) {
      queue->dropped++;
      return;
    }
    queue->events.push_back(std::move(e));
  }
  // Notifying after the lock is released spares the woken thread from blocking on it at once.
  queue->ready.notify_one();
}

void EventQueuePushLine(EventQueue *queue, const char *line, size_t length) {
  EventQueuePush(queue, kLibraryLine, nullptr, line, static_cast<int>(length));
}

void EventQueueSignal(EventQueue *queue, int signo) {
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->signal == 0) queue->signal = signo;
  }
  queue->ready.notify_all();
}

int EventQueueSignalled(EventQueue *queue) {
  std::lock_guard<std::mutex> lock(queue->mutex);
  return queue->signal;
}

WaitResult EventQueueWait(EventQueue *queue, bool hasDeadline,
                          std::chrono::steady_clock::time_point deadline,
                          Event *out, size_t *dropped) {
  std::unique_lock<std::mutex> lock(queue->mutex);
  // The condition is tested before sleeping too, so an event queued earlier is not missed and a
  // spurious wakeup does not end the wait.
  auto woken = [queue] { return queue->signal != 0 || !queue->events.empty(); };
  if (hasDeadline) {
    queue->ready.wait_until(lock, deadline, woken);
  } else {
    queue->ready.wait(lock, woken);
  }
  if (dropped != nullptr) {
    *dropped = queue->dropped;
    // The count is handed over once, whatever the result; a caller passing null leaves it for a
    // later call.
    queue->dropped = 0;
  }
  if (queue->signal != 0) return WaitResult::kSignal;
  if (queue->events.empty()) return WaitResult::kTimeout;
  // Arrival time decides, not the time of the call: a late caller still gets events that arrived
  // before the deadline.
  if (hasDeadline && queue->events.front().arrived > deadline)
    return WaitResult::kTimeout;
  *out = std::move(queue->events.front());
  queue->events.pop_front();
  return WaitResult::kEvent;
}

int SV_CALL EventQueueCallback(int event, const char *serviceName,
                               const char *data, int dataLength,
                               void *userData) {
  EventQueuePush(static_cast<EventQueue *>(userData), event, serviceName, data,
                 dataLength);
  return 0;
}
