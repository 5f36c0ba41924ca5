// Bytes the library keeps per registered service: 10,000 services announced
// and given a capability through the dispatcher, as from the broker, with
// capabilities of 200 B and 4 KiB.  The heap's in-use bytes (glibc
// mallinfo2, which covers the counted allocator's blocks and every record,
// devID copy and index entry) before and after, and the counted allocator's
// blocks.  Prints one line per capability size and exits non-zero only when
// it cannot measure.
#include <malloc.h>
#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_payload.h"
#include "core/hashtable/baselib.h"
#include "core/src/message_dispatch.h"
#include "core/src/mqtt_connection.h"
#include "core/src/service_registry.h"

namespace {

constexpr int kServices = 10000;

void Dispatch(mosquitto* client, const std::string& topic, const std::string& payload) {
  std::vector<char> text(payload.begin(), payload.end());
  text.push_back('\0');
  mosquitto_message message{};
  message.topic = const_cast<char*>(topic.c_str());
  message.payload = text.data();
  message.payloadlen = static_cast<int>(payload.size());
  MqttHal_Message_Process(client, &message);
}

size_t HeapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main() {
  DispatchConfigure(nullptr);  // the default settings
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  if (client == nullptr) return 1;
  // The library's lines about replies it could not publish are not ours.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  FILE* out = stderr;
  std::fprintf(out, "%-12s %10s %14s %16s %10s %8s\n", "capability", "services", "heap B/service",
               "counted blocks", "target B", "");
  bool measured = true;
  for (size_t capabilitySize : {size_t{200}, size_t{4096}}) {
    std::string capability = svbench::Capability(capabilitySize);
    // The capability kept is cut to 4095 characters.
    size_t kept = capabilitySize < 4095 ? capabilitySize : 4095;
    if (RegistryCreate() != 0) return 1;
    malloc_trim(0);
    size_t heap0 = HeapInUse();
    int blocks0 = newMemoryCount - freeMemoryCount;
    for (int i = 0; i < kServices; i++) {
      std::string devID = svbench::DevId(svbench::DevIdShape::kReal, i);
      Dispatch(client, svbench::Topic(devID, "agentinfoack"),
               svbench::Announcement(svbench::ServiceName(i)));
      Dispatch(client, svbench::Topic(devID, "agentactionreq"), capability);
    }
    size_t heap1 = HeapInUse();
    int blocks1 = newMemoryCount - freeMemoryCount;
    int ready = 0;
    for (int i = 0; i < kServices; i++)
      ready += IsServiceReady(svbench::DevId(svbench::DevIdShape::kReal, i).c_str());
    RegistryDestroy();
    if (ready != kServices) measured = false;
    double perService = static_cast<double>(heap1 - heap0) / kServices;
    double target = static_cast<double>(kept) + 512;
    std::fprintf(out, "%-12zu %10d %14.0f %16.2f %10.0f %8s\n", capabilitySize, ready, perService,
                 static_cast<double>(blocks1 - blocks0) / kServices, target,
                 perService <= target ? "met" : "MISSED");
  }
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return measured ? 0 : 1;
}
