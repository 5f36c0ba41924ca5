// What one message costs the network thread: registry lookups under the
// mutex, the service list, and reading an announcement; and what keys made
// to collide under std::hash cost beside random ones.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/src/agent_protocol.h"
#include "core/src/service_registry.h"
#include "tests/support/std_hash_collisions.h"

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

// The flood: count announcements of 16-byte devIDs and names, random ones
// or ones made to collide under std::hash with a victim's, then the victim.
enum KeyKind { KEYS_NONE, KEYS_RANDOM, KEYS_COLLIDING };
const char kVictimDevID[] = "b8-27-eb-4f-a2-1c";
const char kVictimName[] = "thermostat";
constexpr size_t kMostKeys = 50000;

std::vector<std::string> RandomKeys(size_t count, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> letter(0, 61);
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> keys(count, std::string(16, ' '));
  for (std::string &key : keys)
    for (char &c : key) c = digits[letter(engine)];
  return keys;
}

// The devIDs and names of one kind, made once for every case.
struct FloodKeys {
  std::vector<std::string> devIDs, names;
};
const FloodKeys &Keys(KeyKind kind) {
  static FloodKeys none, random, colliding;
  if (kind == KEYS_RANDOM && random.devIDs.empty()) {
    random.devIDs = RandomKeys(kMostKeys, 1);
    random.names = RandomKeys(kMostKeys, 2);
  }
  if (kind == KEYS_COLLIDING && colliding.devIDs.empty()) {
    using std_hash_collisions::Colliding;
    using std_hash_collisions::StdHash;
    colliding.devIDs = Colliding(StdHash(kVictimDevID), kMostKeys);
    colliding.names = Colliding(StdHash(kVictimName), kMostKeys);
  }
  return kind == KEYS_RANDOM ? random : kind == KEYS_COLLIDING ? colliding : none;
}

bool Usable(benchmark::State &state, KeyKind kind) {
  if (kind != KEYS_COLLIDING || std_hash_collisions::Applies()) return true;
  state.SkipWithError("std::hash is not the modelled one: no colliding keys");
  return false;
}

void Announce(const FloodKeys &keys, size_t count) {
  for (size_t i = 0; i < count; i++)
    AddService(keys.devIDs[i].c_str(), keys.names[i].c_str(), nullptr);
}

// Network-thread time of the registry for count announcements.
void BM_AnnounceFlood(benchmark::State &state) {
  KeyKind kind = static_cast<KeyKind>(state.range(0));
  size_t count = static_cast<size_t>(state.range(1));
  if (!Usable(state, kind)) return;
  const FloodKeys &keys = Keys(kind);
  for (auto _ : state) {
    state.PauseTiming();
    RegistryCreate();
    state.ResumeTiming();
    Announce(keys, count);
    state.PauseTiming();
    RegistryDestroy();
    state.ResumeTiming();
  }
  state.counters["per_announcement"] = benchmark::Counter(
      static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnnounceFlood)
    ->ArgsProduct({{KEYS_RANDOM, KEYS_COLLIDING}, {5000, 20000, 50000}})
    ->Unit(benchmark::kMillisecond);

// What one message of the victim, announced after the flood, costs: the
// devID's lookup of a device-information message.  KEYS_NONE: the victim
// alone, the clean table.
void BM_VictimMessage(benchmark::State &state) {
  KeyKind kind = static_cast<KeyKind>(state.range(0));
  size_t count = static_cast<size_t>(state.range(1));
  if (!Usable(state, kind)) return;
  RegistryCreate();
  if (kind != KEYS_NONE) Announce(Keys(kind), count);
  AddService(kVictimDevID, kVictimName, nullptr);
  char name[SERVICE_NAME_SIZE];
  for (auto _ : state) benchmark::DoNotOptimize(HeardFromService(kVictimDevID, name));
  RegistryDestroy();
}
BENCHMARK(BM_VictimMessage)
    ->Args({KEYS_NONE, 0})
    ->ArgsProduct({{KEYS_RANDOM, KEYS_COLLIDING}, {20000, 50000}});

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
