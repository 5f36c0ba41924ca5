// A host callback that records every event the library raises.
#ifndef SV_TESTS_SUPPORT_TEST_HOST_EVENTS_H
#define SV_TESTS_SUPPORT_TEST_HOST_EVENTS_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serviceapi.h"

namespace svtest {

struct HostEvent {
  int event = -1;
  std::string name;
  std::string data;      // dataLength bytes from data
  int data_length = -1;
  bool data_null = false;
  bool data_terminated = false;  // data[dataLength] == '\0'
  std::thread::id thread;
};

using EventPredicate = std::function<bool(const std::vector<HostEvent>&)>;

// Pass as userData with RecordHostEvent as the callback.
struct EventRecorder {
  EventRecorder() = default;
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  bool WaitFor(const EventPredicate& pred, int timeout_ms);
  // Waits until at least `n` events with this code (and name, if given).
  bool WaitForCount(int event, size_t n, int timeout_ms, const char* name = nullptr);
  size_t Count(int event, const char* name = nullptr);
  std::vector<HostEvent> Events();
  void Clear();

  // Runs inside the callback on the library's thread, after the event is
  // recorded; set before SV_Initialize. Its result is the callback's result.
  std::function<int(const HostEvent&)> hook;

  std::mutex mu;  // guards events
  std::condition_variable cv;
  std::vector<HostEvent> events;
};

// The index of the first event with this code at or after `from`, or -1.
long FindEvent(const std::vector<HostEvent>& events, size_t from, int code);
// Waits for an event with this code at or after index `from`.
bool EventAfter(EventRecorder* rec, size_t from, int code, int timeout_ms);

int SV_CALL RecordHostEvent(int event, const char* serviceName, const char* data, int dataLength,
                            void* userData);

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_HOST_EVENTS_H
