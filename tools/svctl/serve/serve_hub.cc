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

void Track(ServeHub *hub, const Event &e) {
  switch (e.code) {
    case SV_EVT_BROKER_CONNECTED:
      hub->broker = 1;
      break;
    case SV_EVT_BROKER_DISCONNECTED:
      // The library learns every service anew after a reconnection.
      hub->broker = 0;
      hub->services.clear();
      break;
    case SV_EVT_SERVICE_CONNECTED:
    case SV_EVT_CAPABILITY: {
      // A repeated event 2 means "ready again", not a new service.
      auto [it, fresh] = hub->services.try_emplace(e.service);
      if (fresh) it->second.since = e.when;
      it->second.capability = e.data;
      break;
    }
    case SV_EVT_SERVICE_DISCONNECTED:
      hub->services.erase(e.service);
      break;
    default:
      break;
  }
}

// Queues msg for one browser unless its bounds are reached.  Needs the
// hub's lock.
void Offer(ServeHub *hub, HubClient *c,
           const std::shared_ptr<const std::string> &msg) {
  if (c->closed) return;
  if (c->pending.size() >= hub->maxPending ||
      c->pendingBytes + msg->size() > hub->maxPendingBytes) {
    c->dropped++;
    c->droppedTotal++;
    hub->droppedTotal++;
    return;
  }
  c->pending.push_back(msg);
  c->droppedBefore.push_back(c->dropped);
  c->pendingBytes += msg->size();
  c->dropped = 0;
  c->wake.notify_one();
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
      cJSON_AddStringToObject(item, "capability", s->capability.c_str());
    } else {
      cJSON_AddNullToObject(item, "since");
      cJSON_AddNullToObject(item, "capability");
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
  auto msg = std::make_shared<const std::string>("data: " +
                                                 FormatEventJson(e) + "\n\n");
  std::lock_guard<std::mutex> lock(hub->mutex);
  Track(hub, e);
  for (const auto &c : hub->clients) Offer(hub, c.get(), msg);
}

std::string HubSnapshot(ServeHub *hub, const std::vector<std::string> &listed) {
  std::lock_guard<std::mutex> lock(hub->mutex);
  return SnapshotLocked(hub, listed);
}

std::shared_ptr<HubClient> HubSubscribe(ServeHub *hub,
                                        const std::vector<std::string> &listed,
                                        std::string *first) {
  std::lock_guard<std::mutex> lock(hub->mutex);
  if (hub->stopping || hub->clients.size() >= hub->maxClients) return nullptr;
  auto client = std::make_shared<HubClient>();
  hub->clients.push_back(client);
  *first = "event: snapshot\ndata: " + SnapshotLocked(hub, listed) + "\n\n";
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
  client->closed = true;
  auto &v = hub->clients;
  v.erase(std::remove(v.begin(), v.end(), client), v.end());
}

void HubStop(ServeHub *hub) {
  std::lock_guard<std::mutex> lock(hub->mutex);
  hub->stopping = true;
  for (const auto &c : hub->clients) c->wake.notify_all();
}
