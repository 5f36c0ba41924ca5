// The library fixture: start-up in a fixed order, the heartbeat barrier and
// readers of the service list.
#include "support/test_harness.h"

#include <cjson/cJSON.h>

namespace svtest {

const std::string kCapabilityRequest =
    "{\"quilCommData\":{\"requestID\":1001,\"catalogID\": 4,\"commCmd\":2051,\"handlerName\":\"general\"}}";
// The uneven blanks belong to the text: HeartbeatAnswered looks for a payload equal to it in every
// byte.
const std::string kReconnectResponse =
    "{\"quilCommData\":{\"commCmd\":125,\"handlerName\":\"general\",\"response\":{\"statuscode\":4,"
    "\"msg\": \"Reconnect\"}}}";

const char kObserveAll[] = "/korrit/admin/#";
const char kObserveCallbacks[] = "/korrit/admin/+/agentcallbackreq";

BrokerOptions QuickBroker() {
  BrokerOptions options;
  options.extra_lines = {"set_tcp_nodelay true"};
  return options;
}

BrokerOptions CountingBroker() {
  BrokerOptions options = QuickBroker();
  // For mosquitto 0 means no limit here, not a queue of length zero.
  options.extra_lines.push_back("max_queued_messages 0");
  options.extra_lines.push_back("max_inflight_messages 0");
  return options;
}

bool StartBrokerAndClients(Harness* h, const HarnessOptions& options) {
  if (!h->broker.Start(options.broker)) return false;
  // The working directory needs the broker's port, which is known only once Start has succeeded.
  h->work.reset(new ScopedWorkDir(h->broker.port));
  if (!h->work->ok) return false;
  if (!options.broker.allow_anonymous) return true;  // no client gets in
  // Subscribe returns after the broker's acknowledgement, so in StartAll the observer is already
  // listening when the library publishes its first message.
  return h->observer.Connect(h->broker.port) && h->observer.Subscribe(options.observe) &&
         h->agent.Connect(h->broker.port);
}

bool FallbackBroker::Start() {
  return broker.Start(QuickBroker()) && observer.Connect(broker.port) && observer.Subscribe(kObserveCallbacks) &&
         agent.Connect(broker.port);
}

bool StartLibrary(Harness* h) {
  // Counted before SV_Initialize, as the event may arrive on another thread before that call
  // returns. On a second start with one event already recorded, the wait below is for two, so the
  // old event cannot pass for the new one.
  size_t connected = h->rec.Count(SV_EVT_BROKER_CONNECTED);
  if (SV_Initialize(RecordHostEvent, &h->rec) != 0) return false;
  return h->rec.WaitForCount(SV_EVT_BROKER_CONNECTED, connected + 1, kLongMs) &&
         WaitLibraryListening(h);
}

bool StartAll(Harness* h, const HarnessOptions& options) {
  return StartBrokerAndClients(h, options) && StartLibrary(h);
}

bool Sync(Harness* h, TestMqttClient* via, int timeout_ms) {
  return HeartbeatBarrier(&h->observer, via != nullptr ? via : &h->agent, &h->probes, timeout_ms);
}

bool WaitLibraryListening(Harness* h, int timeout_ms) {
  return WaitHeartbeatAnswered(&h->observer, &h->agent, &h->probes, timeout_ms);
}

bool WaitBackOn(Harness* h, int timeout_ms) {
  // Both clients must be back before the heartbeat, which the agent sends and the observer sees
  // answered. Each step gets the full timeout_ms, not a share of it.
  return h->observer.WaitReady(timeout_ms) && h->agent.WaitReady(timeout_ms) && WaitLibraryListening(h, timeout_ms);
}

bool MakeReady(Harness* h, const std::string& dev, const std::string& name,
               const std::string& capability, TestMqttClient* via) {
  return AnnounceAndAnswer(&h->observer, via != nullptr ? via : &h->agent, &h->rec, dev, name,
                           capability);
}

bool HeartbeatAnswered(Harness* h, const std::string& dev) {
  // WaitForMessage searches everything the observer kept since its last Clear, so an earlier
  // answer for the same dev counts too.
  return h->agent.Publish(AgentTopic(dev, "notify"), "{}") &&
         WaitForMessage(&h->observer, CallbackTopic(dev), kReconnectResponse, kLongMs);
}

std::string ServiceList(int size) {
  // Filled with 'x' instead of zeros, so the string's end has to come from what the library
  // writes.
  std::vector<char> buffer(static_cast<size_t>(size), 'x');
  if (SV_Query_Service(buffer.data(), size) != 0) return "(failed)";
  return std::string(buffer.data());
}

std::string ListOf(const std::vector<std::string>& names) {
  std::string inner;
  // {"a", "b"} gives {"Service":{"e":[{"n":"a"},{"n":"b"}]} }, and no names give a single blank
  // between the brackets. Names go in as they are, without JSON escaping.
  for (const std::string& n : names) inner += (inner.empty() ? "" : ",") + ("{\"n\":\"" + n + "\"}");
  return "{\"Service\":{\"e\":[" + (inner.empty() ? std::string(" ") : inner) + "]} }";
}

bool Listed(const std::string& name) {
  // Searching for the whole entry with its quotes keeps "cam" from matching "cam2".
  return ServiceList().find("{\"n\":\"" + name + "\"}") != std::string::npos;
}

bool ParseList(const std::string& text, std::vector<std::string>* names) {
  names->clear();
  // The envelope ends "]} }"; anything after the JSON value would be ignored
  // by the parser, so insist on it.
  if (text.size() < 4 || text.compare(text.size() - 4, 4, "]} }") != 0) return false;
  // JSON has no raw control characters, though the parser lets them pass.
  for (char c : text) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed and be taken
    // for control characters.
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  cJSON* document = cJSON_Parse(text.c_str());
  if (document == nullptr) return false;
  bool ok = true;
  const cJSON* service = cJSON_GetObjectItemCaseSensitive(document, "Service");
  // cJSON returns null for a lookup in a null object and its type checks are false for null, so a
  // missing "Service" ends in the one check below.
  const cJSON* entries = cJSON_GetObjectItemCaseSensitive(service, "e");
  if (!cJSON_IsObject(service) || !cJSON_IsArray(entries)) ok = false;
  const cJSON* entry = nullptr;
  if (ok) {
    cJSON_ArrayForEach(entry, entries) {
      const cJSON* n = cJSON_GetObjectItemCaseSensitive(entry, "n");
      // An entry with a second member is refused as well. Names read before a bad entry stay in
      // *names, so the list counts only when the result is true.
      if (!cJSON_IsObject(entry) || !cJSON_IsString(n) || cJSON_GetArraySize(entry) != 1) {
        ok = false;
        break;
      }
      names->push_back(n->valuestring);
    }
  }
  // The names were copied into strings above; valuestring itself is freed here.
  cJSON_Delete(document);
  return ok;
}

}  // namespace svtest
