// Fuzzes message dispatch with a live MQTT layer and registry.  One input is
// a sequence of messages; a small model of the registry says which event each
// must raise, and after every message the registry is checked on its own
// (RegistryCheck) and its read side against the model.
//
// Input: records separated by 0x1e.  A record is a kind byte, a devID byte
// and the payload; kind 'T' instead carries a raw topic up to a NUL, then the
// payload.  The layer is started once against a loopback port that refuses
// connections, so nothing but this thread ever dispatches.
#include <cjson/cJSON.h>
#include <mosquitto.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "core/src/agent_protocol.h"
#include "core/src/message_dispatch.h"
#include "core/src/mqtt_connection.h"
#include "core/src/service_registry.h"
#include "core/src/service_requests.h"
#include "support/test_refused_port.h"
#include "support/test_workdir.h"


#define RECORD_SEPARATOR '\x1e'
#define MAX_MESSAGES 64
#define LIST_BUFFER_SIZE (1 << 16)

namespace {

struct Event {
  int code;
  std::string name;
  const char *data;
  int dataLength;
};

struct Service {
  std::string name;
  bool ready;
  std::string capability;
};

// What the registry should hold: devID -> service, name -> devID, under
// the bounds in force.
struct Model {
  std::map<std::string, Service> devices;
  std::map<std::string, std::string> names;
  RegistryBounds bounds;
};

size_t CapabilityBytes(const Model &model) {
  size_t sum = 0;
  for (const auto &entry : model.devices) sum += entry.second.capability.size();
  return sum;
}

struct Harness {
  std::unique_ptr<svtest::RefusedPort> refused;  // the layer's broker address
  bool dispatching = false;
  std::vector<Event> events;
  Model model;
  std::string devID;  // sender of the message being dispatched
};
Harness h;

// Ready services' capabilities as the model knows them, read from inside
// the event as a host would.
void CheckCapabilityRead(const char *serviceName) {
  auto owner = h.model.names.find(serviceName);
  if (owner == h.model.names.end() || owner->second != h.devID) return;
  const std::string &capability = h.model.devices[h.devID].capability;
  std::vector<char> buffer(capability.size() + 1 < 101 ? 101 : capability.size() + 1, '\x5a');
  FUZZ_CHECK(GetServiceCapability(serviceName, buffer.data(),
                                  static_cast<unsigned>(buffer.size())) == 0);
  FUZZ_CHECK(capability == buffer.data());
  // Kept whole: one byte short is too small, never a cut text.
  if (capability.size() >= 101) {
    FUZZ_CHECK(GetServiceCapability(serviceName, buffer.data(),
                                    static_cast<unsigned>(capability.size())) == -1);
  }
}

int RecordEvent(int event, const char *serviceName, const char *data, int dataLength,
                void *context) {
  (void)context;
  FUZZ_CHECK(h.dispatching);
  FUZZ_CHECK(event >= SV_EVT_SERVICE_CONNECTED && event <= SV_EVT_EVENT_NOTIFY);
  FUZZ_CHECK(serviceName != nullptr && std::memchr(serviceName, '\0', SERVICE_NAME_SIZE));
  FUZZ_CHECK(data != nullptr && dataLength >= 0);
  h.events.push_back(Event{event, serviceName, data, dataLength});
  if (event == SV_EVT_SERVICE_CONNECTED || event == SV_EVT_CAPABILITY)
    CheckCapabilityRead(serviceName);
  // The callback may read the list; a small buffer is cut and terminated.
  char list[48];
  std::memset(list, '\x5a', sizeof list);
  FUZZ_CHECK(QueryServiceList(list, sizeof list) == 0);
  FUZZ_CHECK(std::memchr(list, '\0', sizeof list) != nullptr);
  return 0;
}

void Shutdown() {
  MqttHal_Uninitialize();
  h.refused.reset();
}

// The topic kind as the dispatcher reads it.
std::string KindOf(const char *topic) {
  char topicType[32] = {0};
  if (std::sscanf(topic, "/%*[^/]/%*[^/]/%*[^/]/%31s", topicType) != 1) topicType[0] = '\0';
  return topicType;
}

bool StartsWith(const std::string &text, const char *prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

void ExpectDrop(const std::string &devID, std::vector<Event> *expected) {
  auto it = h.model.devices.find(devID);
  if (it == h.model.devices.end()) return;
  expected->push_back(Event{SV_EVT_SERVICE_DISCONNECTED, it->second.name, nullptr, 0});
  auto owner = h.model.names.find(it->second.name);
  if (owner != h.model.names.end() && owner->second == devID) h.model.names.erase(owner);
  h.model.devices.erase(it);
}

void ExpectAnnouncement(const std::string &devID, const cJSON *document,
                        std::vector<Event> *expected) {
  char Type[AGENT_TYPE_SIZE] = {0};
  char ServiceName[SERVICE_NAME_SIZE] = {0};
  int status = -1;
  if (GetAgentInfo(document, Type, ServiceName, &status) != 0) return;
  if (std::strcmp(Type, "Service") != 0) return;
  if (status != 1) {
    ExpectDrop(devID, expected);
    return;
  }
  auto old = h.model.devices.find(devID);
  int maxServices = h.model.bounds.maxServices;
  if (old == h.model.devices.end() && maxServices > 0 &&
      h.model.devices.size() >= static_cast<size_t>(maxServices)) {
    // Refused, unless it takes over a name whose devID then goes.
    auto holder = h.model.names.find(ServiceName);
    auto former = holder == h.model.names.end() ? h.model.devices.end()
                                                : h.model.devices.find(holder->second);
    if (former == h.model.devices.end() || former->second.name != ServiceName) return;
  }
  if (old != h.model.devices.end() && old->second.name != ServiceName) {
    auto owner = h.model.names.find(old->second.name);
    if (owner != h.model.names.end() && owner->second == devID) {
      expected->push_back(Event{SV_EVT_SERVICE_DISCONNECTED, old->second.name, nullptr, 0});
      h.model.names.erase(owner);
    }
  }
  // A name belongs to one devID: the one that held it is no longer registered.
  auto holder = h.model.names.find(ServiceName);
  if (holder != h.model.names.end() && holder->second != devID) {
    auto former = h.model.devices.find(holder->second);
    if (former != h.model.devices.end() && former->second.name == ServiceName)
      h.model.devices.erase(former);
  }
  h.model.devices[devID] = Service{ServiceName, false, std::string()};
  h.model.names[ServiceName] = devID;
}

// Events the message must raise, with the model moved to its new state.
std::vector<Event> Expect(const mosquitto_message &message) {
  std::vector<Event> expected;
  std::string kind = KindOf(message.topic);
  bool will = StartsWith(kind, "willmessage");
  if (message.payloadlen <= 0 && !will) return expected;
  char devIDBuffer[DEVID_SIZE] = {0};
  if (GetDevIDFromTopic(message.topic, devIDBuffer, sizeof devIDBuffer) != 1) return expected;
  std::string devID = devIDBuffer;
  if (will) {
    ExpectDrop(devID, &expected);
    return expected;
  }
  const char *payload = static_cast<const char *>(message.payload);
  cJSON *document = cJSON_Parse(payload);
  if (document == nullptr) return expected;
  auto service = h.model.devices.find(devID);
  bool registered = service != h.model.devices.end();
  bool ready = registered && service->second.ready;
  auto raise = [&](int code) {
    expected.push_back(Event{code, service->second.name, payload, message.payloadlen});
  };
  if (StartsWith(kind, "notify")) {
    // A heartbeat raises nothing, registered or not.
  } else if (StartsWith(kind, "deviceinfo")) {
    if (ready) raise(SV_EVT_AUTOREPORT);
  } else if (StartsWith(kind, "agentinfoack")) {
    ExpectAnnouncement(devID, document, &expected);
  } else if (StartsWith(kind, "agentactionreq")) {
    if (HasOsInfo(document) == 0) {
    } else if (HasInfoSpec(document) == 0) {
      size_t bound = static_cast<size_t>(h.model.bounds.maxCapabilityBytes);
      if (registered && bound > 0 &&
          CapabilityBytes(h.model) - service->second.capability.size() + std::strlen(payload) > bound) {
        // Refused: the service stays as it was.
      } else if (registered) {
        raise(ready ? SV_EVT_CAPABILITY : SV_EVT_SERVICE_CONNECTED);
        service->second.ready = true;
        service->second.capability = payload;
      }
    } else if (HasCommCmd(document) == 0) {
      if (ready) raise(SV_EVT_ACTION_RESULT);
    }
  } else if (StartsWith(kind, "eventnotify")) {
    if (ready) raise(SV_EVT_EVENT_NOTIFY);
  }
  cJSON_Delete(document);
  return expected;
}

void CheckEvents(const std::vector<Event> &expected, const mosquitto_message &message) {
  bool same = expected.size() == h.events.size();
  for (size_t i = 0; same && i < expected.size(); i++) {
    const Event &want = expected[i];
    const Event &got = h.events[i];
    same = want.code == got.code && want.name == got.name;
    if (want.code == SV_EVT_SERVICE_DISCONNECTED) {
      same = same && got.dataLength == 0 && got.data[0] == '\0';
    } else {
      // The payload itself, as it arrived.
      same = same && got.data == want.data && got.dataLength == want.dataLength;
    }
  }
  if (same) return;
  std::fprintf(stderr, "topic [%s] payload %d bytes [%.*s]\n", message.topic, message.payloadlen,
               message.payloadlen, message.payload ? static_cast<const char *>(message.payload) : "");
  for (const Event &e : expected) std::fprintf(stderr, "  expected %d [%s]\n", e.code, e.name.c_str());
  for (const Event &e : h.events) std::fprintf(stderr, "  raised   %d [%s]\n", e.code, e.name.c_str());
  std::abort();
}

// The registry's tables agree with each other and with their indexes, and
// its read side agrees with the model.
void CheckRegistry() {
  RegistryCheck();
  FUZZ_CHECK(RegistryServiceCount() == h.model.devices.size());
  FUZZ_CHECK(RegistryCapabilityBytes() == CapabilityBytes(h.model));
  for (const auto &entry : h.model.devices) {
    FUZZ_CHECK(IsServiceReady(entry.first.c_str()) == (entry.second.ready ? 1 : 0));
    char name[SERVICE_NAME_SIZE];
    GetServiceNameByDevID(entry.first.c_str(), name);
    FUZZ_CHECK(entry.second.name == name);
  }
  static char list[LIST_BUFFER_SIZE];
  FUZZ_CHECK(QueryServiceList(list, sizeof list) == 0);
  if (h.model.names.empty()) {
    FUZZ_CHECK(std::strcmp(list, " ") == 0);
    return;
  }
  std::string wrapped = std::string("{\"Service\":{\"e\":[") + list + "]} }";
  cJSON *document = cJSON_ParseWithOpts(wrapped.c_str(), nullptr, 1);
  if (document == nullptr) {
    std::fprintf(stderr, "list does not parse: [%s]\n", list);
    std::abort();
  }
  const cJSON *entries = cJSON_GetObjectItem(cJSON_GetObjectItem(document, "Service"), "e");
  std::map<std::string, std::string> listed;
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, entries) {
    const cJSON *n = cJSON_GetObjectItem(entry, "n");
    FUZZ_CHECK(cJSON_IsString(n));
    FUZZ_CHECK(listed.count(n->valuestring) == 0);
    char devID[DEVID_SIZE];
    GetDevIDByServiceName(n->valuestring, devID);
    listed[n->valuestring] = devID;
  }
  cJSON_Delete(document);
  FUZZ_CHECK(listed == h.model.names);
}

void Dispatch(mosquitto_message *message) {
  std::vector<Event> expected = Expect(*message);
  char devID[DEVID_SIZE] = {0};
  GetDevIDFromTopic(message->topic, devID, sizeof devID);
  h.devID = devID;
  h.events.clear();
  h.dispatching = true;
  MqttHal_Message_Process(MqttHal_Client(), message);
  h.dispatching = false;
  CheckEvents(expected, *message);
  CheckRegistry();
}

// Ends every service, as a lost connection does, so each input starts from
// an empty registry; one event per registered service.
void Reset() {
  std::map<std::string, int> expected;
  for (const auto &entry : h.model.devices) expected[entry.second.name]++;
  h.events.clear();
  h.dispatching = true;
  DropAllServices();
  h.dispatching = false;
  std::map<std::string, int> raised;
  for (const Event &e : h.events) {
    FUZZ_CHECK(e.code == SV_EVT_SERVICE_DISCONNECTED);
    raised[e.name]++;
  }
  FUZZ_CHECK(raised == expected);
  h.model = Model();
  CheckRegistry();
}

// Each input runs under bounds its size picks: none, MaxServices 2 or
// MaxCapabilityBytes 300, so the seeds keep covering all three.
void ChooseBounds(size_t size) {
  static const RegistryBounds kBounds[] = {{0, 0}, {2, 0}, {0, 300}};
  h.model.bounds = kBounds[size % 3];
  RegistrySetBounds(h.model.bounds);
}

const char *DevIDFor(uint8_t selector) {
  static const std::string kLong(63, 'L');
  static const std::string kTooLong(64, 'X');
  switch (selector) {
    case 'a': return "a";
    case 'b': return "b";
    case 'c': return "c";
    case 'L': return kLong.c_str();
    case 'X': return kTooLong.c_str();
    case 'P': return "p+#";         // no valid publish topic
    case 'U': return "\xc3\x28u";   // not UTF-8
    default: break;
  }
  static const char *const kOthers[] = {"a", "b", "c", "d", "svc-01", "a/b"};
  return kOthers[selector % (sizeof kOthers / sizeof kOthers[0])];
}

const char *TopicFormatFor(uint8_t selector) {
  switch (selector) {
    case 'A': return "/korrit/admin/%s/agentinfoack";
    case 'R': return "/korrit/admin/%s/agentactionreq";
    case 'D': return "/korrit/admin/%s/deviceinfo";
    case 'E': return "/korrit/admin/%s/eventnotify";
    case 'N': return "/korrit/admin/%s/notify";
    case 'W': return "/korrit/admin/%s/willmessage";
    default: break;
  }
  static const char *const kOdd[] = {
      "/korrit/admin/%s/agentinfoack/extra", "/korrit/admin/%s/notifyx",
      "/korrit/admin/%s",                    "/korrit/admin//notify",
      "//admin/%s/deviceinfo",               "/korrit/admin/%s/ eventnotify",
      "/korrit/admin/%s/willmessage/x",      "/other/admin/%s/agentactionreq",
      "/korrit/admin/%s/",                   "/korrit/admin/%s/agentinfoack\tx",
  };
  return kOdd[selector % (sizeof kOdd / sizeof kOdd[0])];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  // The layer's diagnostic lines would drown the fuzzer's own output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  h.refused.reset(new svtest::RefusedPort);
  FUZZ_CHECK(h.refused->port > 0);
  {
    // The layer reads its broker's address from the working directory.
    svtest::ScopedWorkDir work(h.refused->port);
    FUZZ_CHECK(work.ok);
    FUZZ_CHECK(MqttHal_Initialize("dispatch-fuzzer", RecordEvent, nullptr) == 0);
  }
  std::atexit(Shutdown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  size_t at = 0;
  ChooseBounds(size);
  for (int count = 0; count < MAX_MESSAGES && at < size; count++) {
    const char *end = static_cast<const char *>(std::memchr(bytes + at, RECORD_SEPARATOR, size - at));
    size_t recordEnd = end != nullptr ? static_cast<size_t>(end - bytes) : size;
    std::string record(bytes + at, recordEnd - at);
    at = recordEnd + 1;
    if (record.size() < 2) continue;

    std::string topic;
    std::string payload;
    if (record[0] == 'T') {
      size_t nul = record.find('\0', 1);
      topic = record.substr(1, nul == std::string::npos ? std::string::npos : nul - 1);
      if (nul != std::string::npos) payload = record.substr(nul + 1);
    } else {
      char buffer[256];
      std::snprintf(buffer, sizeof buffer, TopicFormatFor(static_cast<uint8_t>(record[0])),
                    DevIDFor(static_cast<uint8_t>(record[1])));
      topic = buffer;
      payload = record.substr(2);
    }
    // As the client library delivers it: terminated, and no buffer when empty.
    std::vector<char> body(payload.begin(), payload.end());
    body.push_back('\0');
    mosquitto_message message{};
    message.topic = &topic[0];
    message.payload = payload.empty() ? nullptr : body.data();
    message.payloadlen = static_cast<int>(payload.size());
    Dispatch(&message);
  }
  Reset();
  return 0;
}
