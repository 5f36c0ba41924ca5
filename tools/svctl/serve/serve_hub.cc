// The service list and the per-browser queues of svctl serve.
#include "serve_hub.h"

#include <algorithm>
#include <cstdio>

#include "event_format.h"
#include "json_ptr.h"

namespace {

std::string PrintJson(cJSON *root) {
  JsonText text(root ? cJSON_PrintUnformatted(root) : nullptr);
  return text ? std::string(text.get()) : std::string("{}");
}

// Keeps what fits of a capability: at most maxTextJson of it, and only
// what the list's bound has room for.  Needs the hub's lock.
void Keep(ServeHub *hub, HubService *s, const std::string &text) {
  hub->keptBytes -= s->capability.size();
  size_t room = hub->maxKeptBytes - hub->keptBytes;
  size_t kept = JsonFitLength(text, std::min(hub->maxTextJson, room));
  s->capability.assign(text, 0, kept);
  s->capability.shrink_to_fit();
  s->capabilityLeftOut = text.size() - kept;
  hub->keptBytes += kept;
}

void Forget(ServeHub *hub, std::map<std::string, HubService>::iterator it) {
  hub->keptBytes -= it->second.capability.size();
  hub->services.erase(it);
}

void Track(ServeHub *hub, const Event &e) {
  switch (e.code) {
    case SV_EVT_BROKER_CONNECTED:
      hub->broker = 1;
      break;
    case SV_EVT_BROKER_DISCONNECTED:
      // The library learns every service anew after a reconnection.
      hub->broker = 0;
      hub->services.clear();
      hub->keptBytes = 0;
      break;
    case SV_EVT_SERVICE_CONNECTED:
    case SV_EVT_CAPABILITY: {
      // A repeated event 2 means "ready again", not a new service.
      auto [it, fresh] = hub->services.try_emplace(e.service);
      if (fresh) it->second.since = e.when;
      Keep(hub, &it->second, e.data);
      break;
    }
    case SV_EVT_SERVICE_DISCONNECTED: {
      auto it = hub->services.find(e.service);
      if (it != hub->services.end()) Forget(hub, it);
      break;
    }
    default:
      return;
  }
  hub->snapshot.reset();
}

// Queues msg for the browser without the bounds' say (its first message).
// Needs the hub's lock.
void Queue(ServeHub *hub, HubClient *c,
           const std::shared_ptr<const std::string> &msg) {
  c->pending.push_back(msg);
  c->droppedBefore.push_back(c->dropped);
  c->pendingBytes += msg->size();
  hub->queuedBytes += msg->size();
  c->dropped = 0;
  c->wake.notify_one();
}

// A page that opens later still sees when each service last spoke.
void Heard(ServeHub *hub, const Event &e) {
  auto it = hub->services.find(e.service);
  if (it != hub->services.end()) it->second.heard = e.when;
}

// Queues msg for one browser unless its bounds are reached.  Needs the
// hub's lock.
void Offer(ServeHub *hub, HubClient *c,
           const std::shared_ptr<const std::string> &msg) {
  if (c->closed) return;
  size_t after = c->pendingBytes + msg->size();
  // Stalled browsers cannot take the whole sum: one within its share still
  // gets every message.
  bool roomInSum = hub->queuedBytes + msg->size() <= hub->maxQueuedBytes ||
                   after <= hub->maxQueuedBytes / hub->clients.size();
  if (c->pending.size() >= hub->maxPending || after > hub->maxPendingBytes ||
      !roomInSum) {
    c->dropped++;
    c->droppedTotal++;
    hub->droppedTotal++;
    return;
  }
  Queue(hub, c, msg);
}

std::string DroppedMessage(size_t count, size_t total) {
  char text[128];
  std::snprintf(text, sizeof text,
                "event: dropped\ndata: {\"dropped\":%llu,\"droppedTotal\":%llu}\n\n",
                static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(total));
  return text;
}

std::string SnapshotLocked(ServeHub *hub,
                           const std::vector<std::string> &listed) {
  JsonPtr root(cJSON_CreateObject());
  if (!root) return "{}";
  const char *broker = hub->broker == 1   ? "connected"
                       : hub->broker == 0 ? "disconnected"
                                          : "connecting";
  cJSON_AddStringToObject(root.get(), "broker", broker);
  cJSON *list = cJSON_AddArrayToObject(root.get(), "services");
  auto add = [list](const std::string &name, const HubService *s) {
    cJSON *item = cJSON_CreateObject();
    if (item == nullptr) return;
    cJSON_AddStringToObject(item, "name", name.c_str());
    cJSON_AddBoolToObject(item, "ready", s != nullptr);
    if (s != nullptr) {
      cJSON_AddStringToObject(item, "since", UtcStamp(s->since).c_str());
      cJSON_AddStringToObject(item, "heard", UtcStamp(s->heard).c_str());
      cJSON_AddStringToObject(item, "capability", s->capability.c_str());
      cJSON_AddNumberToObject(item, "capabilityLeftOut",
                              static_cast<double>(s->capabilityLeftOut));
    } else {
      cJSON_AddNullToObject(item, "since");
      cJSON_AddNullToObject(item, "heard");
      cJSON_AddNullToObject(item, "capability");
      cJSON_AddNullToObject(item, "capabilityLeftOut");
    }
    cJSON_AddItemToArray(list, item);
  };
  for (const auto &entry : hub->services) add(entry.first, &entry.second);
  for (const std::string &name : listed) {
    if (hub->services.count(name) == 0) add(name, nullptr);
  }
  return PrintJson(root.get());
}

}  // namespace

void HubPublish(ServeHub *hub, const Event &e) {
  // Formatted once, outside the lock; every queue shares the text.
  auto msg = std::make_shared<const std::string>(
      "data: " + FormatEventJson(e, hub->maxTextJson) + "\n\n");
  std::lock_guard<std::mutex> lock(hub->mutex);
  Track(hub, e);
  Heard(hub, e);
  for (const auto &c : hub->clients) Offer(hub, c.get(), msg);
}

std::string HubSnapshot(ServeHub *hub, const std::vector<std::string> &listed) {
  std::lock_guard<std::mutex> lock(hub->mutex);
  return SnapshotLocked(hub, listed);
}

std::shared_ptr<HubClient> HubSubscribe(ServeHub *hub,
                                        const std::vector<std::string> &listed) {
  std::lock_guard<std::mutex> lock(hub->mutex);
  if (hub->stopping || hub->clients.size() >= hub->maxClients) return nullptr;
  auto client = std::make_shared<HubClient>();
  hub->clients.push_back(client);
  // Shared while the list holds, so many streams opening at once keep one
  // copy between them.  Names the library lists with no capability yet
  // change no event here, so the copy is taken again when those differ.
  std::string text = "event: snapshot\ndata: " + SnapshotLocked(hub, listed) + "\n\n";
  std::shared_ptr<const std::string> shared = hub->snapshot.lock();
  if (!shared || *shared != text) {
    shared = std::make_shared<const std::string>(std::move(text));
    hub->snapshot = shared;
  }
  Queue(hub, client.get(), shared);
  return client;
}

HubWait HubNext(ServeHub *hub, HubClient *client,
                std::chrono::milliseconds idle, std::string *out) {
  std::unique_lock<std::mutex> lock(hub->mutex);
  client->wake.wait_for(lock, idle, [hub, client] {
    return hub->stopping || client->closed || !client->pending.empty() ||
           client->dropped > 0;
  });
  if (hub->stopping || client->closed) return HubWait::kClosed;
  out->clear();
  if (!client->pending.empty()) {
    if (client->droppedBefore.front() > 0)
      *out = DroppedMessage(client->droppedBefore.front(), client->droppedTotal);
    *out += *client->pending.front();
    client->pendingBytes -= client->pending.front()->size();
    hub->queuedBytes -= client->pending.front()->size();
    client->pending.pop_front();
    client->droppedBefore.pop_front();
    return HubWait::kMessage;
  }
  if (client->dropped > 0) {
    // Losses with nothing queued after them yet.
    *out = DroppedMessage(client->dropped, client->droppedTotal);
    client->dropped = 0;
    return HubWait::kMessage;
  }
  return HubWait::kIdle;
}

void HubUnsubscribe(ServeHub *hub, const std::shared_ptr<HubClient> &client) {
  std::lock_guard<std::mutex> lock(hub->mutex);
  if (client->closed) return;
  client->closed = true;
  hub->queuedBytes -= client->pendingBytes;
  client->pendingBytes = 0;
  client->pending.clear();
  client->droppedBefore.clear();
  auto &v = hub->clients;
  v.erase(std::remove(v.begin(), v.end(), client), v.end());
}

void HubStop(ServeHub *hub) {
  std::lock_guard<std::mutex> lock(hub->mutex);
  hub->stopping = true;
  for (const auto &c : hub->clients) c->wake.notify_all();
}
