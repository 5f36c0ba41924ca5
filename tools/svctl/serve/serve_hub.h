// What svctl serve knows and hands to browsers: the services as the events
// describe them, and one bounded queue of stream messages per browser.  The
// main thread publishes; each browser's connection thread takes from its own
// queue.  Publishing never waits for a browser: a full queue drops the new
// message for that browser alone and counts it.
#ifndef SVCTL_SERVE_HUB_H
#define SVCTL_SERVE_HUB_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_queue.h"

// A browser's queue.  A message is shared by every queue it sits in.
struct HubClient {
  std::deque<std::shared_ptr<const std::string>> pending;
  std::deque<size_t> droppedBefore;  // beside pending, one per message
  size_t pendingBytes = 0;
  size_t dropped = 0;  // lost since the last message queued
  size_t droppedTotal = 0;
  bool closed = false;
  std::condition_variable wake;
};

// A service in the list is ready: it is added at its event 2 and taken out
// at its event 3.
struct HubService {
  std::chrono::system_clock::time_point since;  // when it became ready
  std::chrono::system_clock::time_point heard;  // its latest event
  std::string capability;        // the latest event 2 or 4 text, maybe cut short
  size_t capabilityLeftOut = 0;  // bytes of it not kept
};

// Guarded by mutex.  Every byte that agents can make it keep is bounded:
// a text in the list or in a message by maxTextJson (as JSON), the list's
// texts together by maxKeptBytes, what waits for the browsers together by
// maxQueuedBytes (a browser within its share of it is never refused, so the
// sum stays below twice that).
struct ServeHub {
  std::mutex mutex;
  std::vector<std::shared_ptr<HubClient>> clients;
  size_t maxClients = 256;
  size_t maxPending = 512;                // messages per browser
  size_t maxPendingBytes = 8u << 20;      // bytes per browser
  size_t maxQueuedBytes = 32u << 20;      // bytes of every browser together
  size_t maxTextJson = 64 * 1024;
  size_t maxKeptBytes = 8u << 20;
  size_t queuedBytes = 0;
  size_t keptBytes = 0;
  bool stopping = false;
  uint64_t droppedTotal = 0;  // every browser's losses, for /metrics
  int broker = -1;  // -1 not yet connected, 0 lost, 1 connected
  std::map<std::string, HubService> services;
  // The list as a stream's first message, shared by the streams that open
  // while it holds and are yet to send it; empty once the list has changed.
  std::weak_ptr<const std::string> snapshot;
};

enum class HubWait { kMessage, kIdle, kClosed };

// Applies the event to the service list and queues its stream message
// ("data: " + the event as `watch --json` prints it) for every browser.
void HubPublish(ServeHub *hub, const Event &e);

// The service list as JSON: {"broker":"connected"|"disconnected"|
// "connecting","services":[{"name","ready","since","heard","capability",
// "capabilityLeftOut"}]}; heard is the time of its latest event;
// capabilityLeftOut counts the bytes of the capability not kept (0 when it
// is whole).
// listed: the library's service names; those without a capability yet are
// added as not ready.
std::string HubSnapshot(ServeHub *hub, const std::vector<std::string> &listed);

// A new browser: null when maxClients are connected or the hub stops.
// Its queue opens with the snapshot ("event: snapshot"), taken under the
// same lock that registers the browser, so no event falls between.
std::shared_ptr<HubClient> HubSubscribe(ServeHub *hub,
                                        const std::vector<std::string> &listed);

// Waits up to idle for the browser's next message.  A message that follows
// losses is preceded by "event: dropped" with their count in *out.
HubWait HubNext(ServeHub *hub, HubClient *client,
                std::chrono::milliseconds idle, std::string *out);

void HubUnsubscribe(ServeHub *hub, const std::shared_ptr<HubClient> &client);

// Ends every stream; later subscriptions are refused.
void HubStop(ServeHub *hub);

#endif  // SVCTL_SERVE_HUB_H
