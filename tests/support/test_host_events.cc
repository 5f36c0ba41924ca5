// Recording host callback.
#include "support/test_host_events.h"

#include <chrono>
#include <cstring>

namespace svtest {

int SV_CALL RecordHostEvent(int event, const char* serviceName, const char* data, int dataLength,
                            void* userData) {
  EventRecorder* rec = static_cast<EventRecorder*>(userData);
  HostEvent e;
  e.event = event;
  // A std::string cannot be built from a null pointer, so a null name is stored as this marker and
  // stays distinct from an empty one.
  e.name = serviceName ? serviceName : "(null)";
  e.data_length = dataLength;
  e.data_null = data == nullptr;
  if (data && dataLength >= 0) {
    e.data.assign(data, static_cast<size_t>(dataLength));
    // Looks one byte past the data: for "abc" with length 3 it reads data[3], so the caller's
    // buffer must reach that far. A null pointer or negative length skips both reads.
    e.data_terminated = data[dataLength] == '\0';
  }
  e.thread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(rec->mu);
    rec->events.push_back(e);
  }
  rec->cv.notify_all();
  // Called after mu is released, so the hook may use Count or Events, which lock it again. It gets
  // the local copy, which other threads' events cannot move.
  return rec->hook ? rec->hook(e) : 0;
}

bool EventRecorder::WaitFor(const EventPredicate& pred, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu);
  // pred runs with mu held and must use the vector it is given, not the recorder's locking
  // methods. Events recorded before the call count as well.
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(events); });
}

static size_t CountIn(const std::vector<HostEvent>& all, int event, const char* name) {
  size_t n = 0;
  // The comparison adds 0 or 1; a null name matches every name.
  for (const HostEvent& e : all) n += e.event == event && (!name || e.name == name);
  return n;
}

bool EventRecorder::WaitForCount(int event, size_t n, int timeout_ms, const char* name) {
  return WaitFor([&](const std::vector<HostEvent>& all) { return CountIn(all, event, name) >= n; },
                 timeout_ms);
}

size_t EventRecorder::Count(int event, const char* name) {
  std::lock_guard<std::mutex> lock(mu);
  return CountIn(events, event, name);
}

std::vector<HostEvent> EventRecorder::Events() {
  std::lock_guard<std::mutex> lock(mu);
  return events;
}

void EventRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mu);
  events.clear();
}

long FindEvent(const std::vector<HostEvent>& events, size_t from, int code) {
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].event == code) return static_cast<long>(i);
  }
  return -1;
}

bool EventAfter(EventRecorder* rec, size_t from, int code, int timeout_ms) {
  // from is usually a size taken earlier from Events(); a Clear in between would make it point too
  // far.
  return rec->WaitFor(
      [&](const std::vector<HostEvent>& all) { return FindEvent(all, from, code) >= 0; },
      timeout_ms);
}

}  // namespace svtest
