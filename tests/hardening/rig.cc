// The hardening tests' rig: start-up in a fixed order, the heartbeat
// barrier, and readers of the list and of the process's threads.
#include "rig.h"

#include <cjson/cJSON.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>

namespace svtest {

// Sets up a test scene around the library and reads its state back. StartRig comes first, since
// StartLibrary's heartbeat wait needs the observer and agent it connected. From then on the host's
// events gather in the rig's recorder, where tests wait on them by count or by index, and Sync and
// WaitListening share one probe counter.
BrokerOptions QuickBroker() {
  BrokerOptions options;
  options.extra_lines = {"set_tcp_nodelay true"};
  return options;
}

BrokerOptions CountingBroker() {
  BrokerOptions options = QuickBroker();
  options.extra_lines.push_back("max_queued_messages 0");
  options.extra_lines.push_back("max_inflight_messages 0");
  return options;
}

bool StartRig(Rig* rig, const BrokerOptions& options) {
  // The broker goes first because the working directory and both clients are given its port; the
  // first step that fails ends the chain.
  if (!rig->broker.Start(options)) return false;
  rig->work.reset(new ScopedWorkDir(rig->broker.port));
  return rig->work->ok && rig->observer.Connect(rig->broker.port) &&
         rig->observer.Subscribe("/korrit/admin/+/agentcallbackreq") &&
         rig->agent.Connect(rig->broker.port);
}

bool StartLibrary(Rig* rig) {
  // Counted before SV_Initialize, so a restart on the same recorder waits for a new event: with 1
  // already recorded it waits for the 2nd.
  size_t connected = rig->rec.Count(SV_EVT_BROKER_CONNECTED);
  if (SV_Initialize(RecordHostEvent, &rig->rec) != 0) return false;
  return rig->rec.WaitForCount(SV_EVT_BROKER_CONNECTED, connected + 1, kLongMs) &&
         WaitListening(rig);
}

bool Sync(Rig* rig, TestMqttClient* via, int timeout_ms) {
  return HeartbeatBarrier(&rig->observer, via != nullptr ? via : &rig->agent, &rig->probes,
                          timeout_ms);
}

bool WaitListening(Rig* rig, int timeout_ms) {
  return WaitHeartbeatAnswered(&rig->observer, &rig->agent, &rig->probes, timeout_ms);
}

bool MakeReady(Rig* rig, const std::string& dev, const std::string& name,
               const std::string& capability, TestMqttClient* via) {
  return AnnounceAndAnswer(&rig->observer, via != nullptr ? via : &rig->agent, &rig->rec, dev,
                           name, capability);
}

// The index counts from the start of events, not from `from`: searching from 3 with a match at 5
// gives 5.
long FindEvent(const std::vector<HostEvent>& events, size_t from, int code) {
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].event == code) return static_cast<long>(i);
  }
  return -1;
}

bool EventAfter(EventRecorder* rec, size_t from, int code, int timeout_ms) {
  // The predicate sees the whole history, so an event recorded before this call but at or after
  // `from` still counts.
  return rec->WaitFor(
      [&](const std::vector<HostEvent>& all) { return FindEvent(all, from, code) >= 0; },
      timeout_ms);
}

std::string QueryList(int size) {
  std::vector<char> buffer(static_cast<size_t>(size), 'x');
  if (SV_Query_Service(buffer.data(), size) != 0) return "(failed)";
  return std::string(buffer.data());
}

bool ParseList(const std::string& text, std::vector<std::string>* names) {
  names->clear();
  // The envelope ends "]} }"; anything after the JSON value would be ignored
  // by the parser, so insist on it.
  if (text.size() < 4 || text.compare(text.size() - 4, 4, "]} }") != 0) return false;
  // JSON has no raw control characters, though the parser lets them pass.
  for (unsigned char c : text) {
    if (c < 0x20) return false;
  }
  cJSON* document = cJSON_Parse(text.c_str());
  if (document == nullptr) return false;
  bool ok = true;
  const cJSON* service = cJSON_GetObjectItemCaseSensitive(document, "Service");
  const cJSON* entries = cJSON_GetObjectItemCaseSensitive(service, "e");
  if (!cJSON_IsObject(service) || !cJSON_IsArray(entries)) ok = false;
  const cJSON* entry = nullptr;
  if (ok) {
    cJSON_ArrayForEach(entry, entries) {
      const cJSON* n = cJSON_GetObjectItemCaseSensitive(entry, "n");
      if (!cJSON_IsObject(entry) || !cJSON_IsString(n) || cJSON_GetArraySize(entry) != 1) {
        // Leaves the loop rather than the function so that the document is still freed; names
        // keeps the entries read before the bad one.
        ok = false;
        break;
      }
      names->push_back(n->valuestring);
    }
  }
  cJSON_Delete(document);
  return ok;
}

int ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are not threads.
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

bool WaitThreadsAtMost(int n, int timeout_ms) {
  return WaitUntil([n] { return ThreadCount() <= n; }, timeout_ms);
}

void HostThreads::Start(int threads, const std::function<void(int)>& body) {
  // Seeds run from 0 to threads - 1, and each thread holds its own copy of body.
  for (int i = 0; i < threads; ++i) pool.emplace_back(body, i);
}

void HostThreads::Join() {
  // Only a flag: a body that loops must check it, or the join below never returns.
  stop = true;
  for (std::thread& t : pool) {
    // A joined thread is no longer joinable, so the destructor may call Join again after a test
    // did.
    if (t.joinable()) t.join();
  }
}

void HostThreads::Fault(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu);
  if (faults.size() < 20) faults.push_back(what);
}

std::vector<std::string> HostThreads::Faults() {
  std::lock_guard<std::mutex> lock(mu);
  return faults;
}

bool SlowTestsWanted() {
  const char* slow = std::getenv("SV_TEST_SLOW");
  return slow != nullptr && std::strcmp(slow, "1") == 0;
}

}  // namespace svtest
