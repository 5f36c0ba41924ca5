// What one message costs the network thread: registry lookups under the
// mutex, the service list, and reading an announcement.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/src/agent_protocol.h"
#include "core/src/service_registry.h"

namespace {

// A registry holding count services dev<i> / svc<i>.
struct FilledRegistry {
  explicit FilledRegistry(int count) {
    RegistryCreate();
    for (int i = 0; i < count; i++) {
      char devID[DEVID_SIZE], name[SERVICE_NAME_SIZE];
      std::snprintf(devID, sizeof devID, "device-%06d", i);
      std::snprintf(name, sizeof name, "service-%06d", i);
      AddService(devID, name, nullptr);
      devIDs.emplace_back(devID);
    }
  }
  ~FilledRegistry() { RegistryDestroy(); }
  std::vector<std::string> devIDs;
};

void BM_HeartbeatLookup(benchmark::State &state) {
  FilledRegistry registry(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(UpdateServiceHeartbeat(registry.devIDs[i].c_str()));
    if (++i == registry.devIDs.size()) i = 0;
  }
}
BENCHMARK(BM_HeartbeatLookup)->Arg(10)->Arg(1000)->Arg(10000);

void BM_ServiceList(benchmark::State &state) {
  FilledRegistry registry(static_cast<int>(state.range(0)));
  std::vector<char> buffer(static_cast<size_t>(state.range(0)) * 40 + 64);
  for (auto _ : state) benchmark::DoNotOptimize(GetServiceList(buffer.data(), buffer.size()));
}
BENCHMARK(BM_ServiceList)->Arg(10)->Arg(1000);

void BM_ReannounceService(benchmark::State &state) {
  FilledRegistry registry(1000);
  size_t i = 0;
  for (auto _ : state) {
    char name[SERVICE_NAME_SIZE];
    std::snprintf(name, sizeof name, "service-%06zu", i);
    benchmark::DoNotOptimize(AddService(registry.devIDs[i].c_str(), name, nullptr));
    if (++i == registry.devIDs.size()) i = 0;
  }
}
BENCHMARK(BM_ReannounceService);

void BM_ReadAnnouncement(benchmark::State &state) {
  const char *payload =
      "{\"quilCommData\":{\"type\":\"Service\",\"hostname\":\"alpha\",\"status\":1}}";
  for (auto _ : state) {
    cJSON *document = cJSON_Parse(payload);
    char type[AGENT_TYPE_SIZE], name[SERVICE_NAME_SIZE];
    int status = -1;
    benchmark::DoNotOptimize(GetAgentInfo(document, type, name, &status));
    cJSON_Delete(document);
  }
}
BENCHMARK(BM_ReadAnnouncement);

}  // namespace
