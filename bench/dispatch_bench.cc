// What the network thread pays for one message of each kind, with 1, 1,000
// and 10,000 registered services, beside cJSON_Parse + cJSON_Delete of the
// same payload: the least a subscriber that reads JSON pays.  Then the
// host's registry calls while another thread dispatches.
//
// No broker: messages go straight to MqttHal_Message_Process with a client
// that never connected, so the replies the library publishes (capability
// request, reconnect response) fail at once; the layer is not started, so
// no event reaches a host callback.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_payload.h"
#include "core/src/message_dispatch.h"
#include "core/src/mqtt_connection.h"
#include "core/src/service_registry.h"

namespace {

using svbench::DevIdShape;

// A message as the client library hands it over: payload terminated.
struct Message {
  std::string topic;
  std::vector<char> payload;
  mosquitto_message record{};
};

std::vector<Message> MakeMessages(const std::vector<std::string>& devIDs, const char* kind,
                                  const std::string& payload) {
  std::vector<Message> messages(devIDs.size());
  for (size_t i = 0; i < devIDs.size(); i++) {
    Message& m = messages[i];
    m.topic = svbench::Topic(devIDs[i], kind);
    m.payload.assign(payload.begin(), payload.end());
    m.payload.push_back('\0');
    m.record.topic = &m.topic[0];
    m.record.payload = m.payload.data();
    m.record.payloadlen = static_cast<int>(payload.size());
  }
  return messages;
}

// The registry the dispatcher works on: count ready services of one shape,
// each with a 200 B capability.  Rebuilt only when asked for another one or
// when a benchmark changed the services' states.
struct Registry {
  int count = -1;
  DevIdShape shape = DevIdShape::kReal;
  bool dirty = false;
};
Registry registry;

void EnsureRegistry(int count, DevIdShape shape) {
  if (registry.count == count && registry.shape == shape && !registry.dirty) return;
  if (registry.count >= 0) RegistryDestroy();
  RegistryCreate();
  std::string capability = svbench::Capability(200);
  for (int i = 0; i < count; i++) {
    std::string devID = svbench::DevId(shape, i);
    AddService(devID.c_str(), svbench::ServiceName(i).c_str(), nullptr);
    SetServiceCapability(devID.c_str(), capability.c_str());
    RegistryHold hold;
    GetServiceByDevID(devID.c_str())->status = SERVICE_READY;
  }
  registry = {count, shape, false};
}

// Up to 64 registered devIDs spread over the registry, or as many that are
// not registered (the same shape, indices past the last service).
std::vector<std::string> SampleDevIDs(int count, DevIdShape shape, bool registered) {
  std::vector<std::string> devIDs;
  int samples = registered ? std::min(count, 64) : 64;
  for (int j = 0; j < samples; j++)
    devIDs.push_back(svbench::DevId(shape, registered ? j * count / samples : count + j));
  return devIDs;
}

// The replies the library prints about go to /dev/null while timed.
struct Quiet {
  Quiet() {
    std::fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

mosquitto* Client() {
  static mosquitto* client = [] {
    mosquitto_lib_init();
    return mosquitto_new(nullptr, true, nullptr);
  }();
  return client;
}

struct Kind {
  const char* name;
  const char* topicKind;
  std::string payload;
  bool registered;     // sent by registered services, or by strangers
  bool changesState;   // leaves the services unready
};

std::vector<Kind> Kinds() {
  return {
      {"deviceinfo", "deviceinfo", svbench::Payload(200), true, false},
      {"eventnotify", "eventnotify", svbench::Payload(200), true, false},
      {"action_reply", "agentactionreq", svbench::ActionReply(200), true, false},
      {"heartbeat_known", "notify", svbench::Heartbeat(), true, false},
      {"heartbeat_unknown", "notify", svbench::Heartbeat(), false, false},
      {"announcement", "agentinfoack", svbench::Announcement("bench-service-00000"), true, true},
      {"capability_2KiB", "agentactionreq", svbench::Capability(2048), true, false},
      {"capability_16KiB", "agentactionreq", svbench::Capability(16384), true, false},
      {"deviceinfo_2KiB", "deviceinfo", svbench::Payload(2048), true, false},
      {"deviceinfo_16KiB", "deviceinfo", svbench::Payload(16384), true, false},
  };
}

void Dispatch(benchmark::State& state, Kind kind, DevIdShape shape) {
  int count = static_cast<int>(state.range(0));
  EnsureRegistry(count, shape);
  std::vector<Message> messages =
      MakeMessages(SampleDevIDs(count, shape, kind.registered), kind.topicKind, kind.payload);
  mosquitto* client = Client();
  size_t i = 0;
  {
    Quiet quiet;
    for (auto _ : state) {
      benchmark::DoNotOptimize(MqttHal_Message_Process(client, &messages[i].record));
      if (++i == messages.size()) i = 0;
    }
  }
  if (kind.changesState) registry.dirty = true;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kind.payload.size()));
}

// The same with the caches emptied before each message, as on the network
// thread of a busy host, where reading the socket and the client library
// evict the registry between two messages of a service.  Only the dispatch
// is timed.
void DispatchColdCache(benchmark::State& state, Kind kind) {
  int count = static_cast<int>(state.range(0));
  EnsureRegistry(count, DevIdShape::kReal);
  std::vector<Message> messages =
      MakeMessages(SampleDevIDs(count, DevIdShape::kReal, kind.registered), kind.topicKind,
                   kind.payload);
  std::vector<char> sweep(4u << 20);
  mosquitto* client = Client();
  size_t i = 0;
  Quiet quiet;
  for (auto _ : state) {
    for (size_t at = 0; at < sweep.size(); at += 64) sweep[at]++;
    benchmark::ClobberMemory();
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(MqttHal_Message_Process(client, &messages[i].record));
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (++i == messages.size()) i = 0;
  }
}

void Parse(benchmark::State& state, std::string payload) {
  for (auto _ : state) {
    cJSON* document = cJSON_Parse(payload.c_str());
    benchmark::DoNotOptimize(document);
    cJSON_Delete(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(payload.size()));
}

// A host thread's registry calls, while the network thread dispatches
// deviceinfo messages from all services as fast as it can.
enum class HostCall { kCapability, kList, kDevIdByName };

void HostCallDuringDispatch(benchmark::State& state, HostCall call) {
  int count = static_cast<int>(state.range(0));
  EnsureRegistry(count, DevIdShape::kReal);
  std::vector<Message> messages = MakeMessages(SampleDevIDs(count, DevIdShape::kReal, true),
                                               "deviceinfo", svbench::Payload(200));
  std::atomic<bool> stop{false};
  std::atomic<long> dispatched{0};
  std::thread network([&] {
    size_t i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      MqttHal_Message_Process(Client(), &messages[i].record);
      if (++i == messages.size()) i = 0;
      dispatched.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<char> buffer(static_cast<size_t>(count) * 40 + 4096);
  int n = 0;
  for (auto _ : state) {
    std::string name = svbench::ServiceName(n % count);
    switch (call) {
      case HostCall::kCapability: {
        RegistryHold hold;
        const ServiceRecord* record = GetServiceByName(name.c_str());
        if (record != nullptr && record->capability != nullptr)
          std::memcpy(buffer.data(), record->capability, std::strlen(record->capability) + 1);
        break;
      }
      case HostCall::kList:
        benchmark::DoNotOptimize(GetServiceList(buffer.data(), buffer.size()));
        break;
      case HostCall::kDevIdByName:
        GetDevIDByServiceName(name.c_str(), buffer.data());
        break;
    }
    benchmark::ClobberMemory();
    n = (n + 7919) % 1000003;
  }
  stop = true;
  network.join();
  state.counters["dispatched/s"] =
      benchmark::Counter(static_cast<double>(dispatched.load()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  DispatchConfigure(nullptr);  // the default settings
  for (const Kind& kind : Kinds()) {
    benchmark::RegisterBenchmark(("BM_Dispatch/" + std::string(kind.name)).c_str(), Dispatch, kind,
                                 DevIdShape::kReal)
        ->Arg(1)->Arg(1000)->Arg(10000);
    benchmark::RegisterBenchmark(("BM_Parse/" + std::string(kind.name)).c_str(), Parse, kind.payload);
  }
  benchmark::RegisterBenchmark("BM_DispatchColdCache/deviceinfo", DispatchColdCache, Kinds()[0])
      ->Arg(1)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(2000);
  // The hash's worst case: every devID ends in the same byte.
  benchmark::RegisterBenchmark("BM_Dispatch/deviceinfo_worst_devIDs", Dispatch, Kinds()[0],
                               DevIdShape::kWorst)
      ->Arg(1)->Arg(1000)->Arg(10000);
  benchmark::RegisterBenchmark("BM_HostDuringDispatch/capability", HostCallDuringDispatch,
                               HostCall::kCapability)->Arg(1000)->Arg(10000)->UseRealTime();
  benchmark::RegisterBenchmark("BM_HostDuringDispatch/service_list", HostCallDuringDispatch,
                               HostCall::kList)->Arg(1000)->UseRealTime();
  benchmark::RegisterBenchmark("BM_HostDuringDispatch/devID_by_name", HostCallDuringDispatch,
                               HostCall::kDevIdByName)->Arg(1000)->Arg(10000)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (registry.count >= 0) RegistryDestroy();
  return 0;
}
