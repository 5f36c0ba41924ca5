// Fuzzes the agent protocol's readers and the service list.  The whole input
// is used three ways: as a topic, as a JSON payload, and as lines that become
// service names in a fresh registry.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "core/src/agent_protocol.h"
#include "core/src/service_registry.h"


#define MAX_NAMES 24
#define SENTINEL '\x5a'

namespace {

void CheckDevID(const std::string &topic) {
  static const size_t kSizes[] = {1, 2, 3, 4, 8, 17, DEVID_SIZE};
  // What the level after the first "admin/" is, if there is one.
  std::string level;
  bool hasLevel = false;
  size_t admin = topic.find("admin/");
  if (admin != std::string::npos) {
    size_t start = admin + 6;
    size_t end = topic.find('/', start);
    if (end != std::string::npos && end > start) {
      level = topic.substr(start, end - start);
      hasLevel = level.find('\0') == std::string::npos;
    }
  }
  for (size_t size : kSizes) {
    char devID[DEVID_SIZE + 8];
    std::memset(devID, SENTINEL, sizeof devID);
    int got = GetDevIDFromTopic(topic.c_str(), devID, size);
    bool fits = hasLevel && level.size() <= size - 1;
    FUZZ_CHECK(got == (fits ? 1 : 0));
    if (got == 1) {
      FUZZ_CHECK(level == devID);
      // Nothing written past the terminator.
      for (size_t i = level.size() + 1; i < sizeof devID; i++) FUZZ_CHECK(devID[i] == SENTINEL);
    } else {
      for (size_t i = 0; i < sizeof devID; i++) FUZZ_CHECK(devID[i] == SENTINEL);
    }
  }
  char unused[4];
  FUZZ_CHECK(GetDevIDFromTopic(topic.c_str(), unused, 0) == 0);
}

void CheckReaders(const std::string &text) {
  cJSON *document = cJSON_Parse(text.c_str());
  char Type[AGENT_TYPE_SIZE + 8];
  char ServiceName[SERVICE_NAME_SIZE + 8];
  std::memset(Type, SENTINEL, sizeof Type);
  std::memset(ServiceName, SENTINEL, sizeof ServiceName);
  int status = -1;
  int got = GetAgentInfo(document, Type, ServiceName, &status);
  FUZZ_CHECK(got == 0 || got == -1);
  if (got == 0) {
    FUZZ_CHECK(std::memchr(Type, '\0', AGENT_TYPE_SIZE) != nullptr);
    FUZZ_CHECK(std::memchr(ServiceName, '\0', SERVICE_NAME_SIZE) != nullptr);
    for (size_t i = AGENT_TYPE_SIZE; i < sizeof Type; i++) FUZZ_CHECK(Type[i] == SENTINEL);
    for (size_t i = SERVICE_NAME_SIZE; i < sizeof ServiceName; i++)
      FUZZ_CHECK(ServiceName[i] == SENTINEL);
  } else {
    FUZZ_CHECK(status == -1);
    for (char c : Type) FUZZ_CHECK(c == SENTINEL);
    for (char c : ServiceName) FUZZ_CHECK(c == SENTINEL);
  }
  int has[] = {HasOsInfo(document), HasInfoSpec(document), HasCommCmd(document)};
  for (int h : has) FUZZ_CHECK(h == 0 || h == -1);
  if (document == nullptr) {
    FUZZ_CHECK(got == -1 && has[0] == -1 && has[1] == -1 && has[2] == -1);
  }
  cJSON_Delete(document);
}

// Length of one list entry, {"n":"<escaped>"} and its comma.
size_t EntryLength(const std::string &name) {
  size_t n = 9;
  for (char c : name) n += (c == '"' || c == '\\') ? 2 : static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
  return n;
}

// Parses list wrapped in the envelope the host sees; the names in order.
bool ParseList(const std::string &list, std::vector<std::string> *names) {
  std::string wrapped = "{\"Service\":{\"e\":[" + list + "]} }";
  const char *end = nullptr;
  cJSON *document = cJSON_ParseWithOpts(wrapped.c_str(), &end, 1);
  if (document == nullptr) return false;
  const cJSON *entries = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetObjectItemCaseSensitive(document, "Service"), "e");
  bool ok = cJSON_IsArray(entries);
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, entries) {
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(entry, "n");
    if (!cJSON_IsString(n) || cJSON_GetArraySize(entry) != 1) {
      ok = false;
      break;
    }
    names->push_back(n->valuestring);
  }
  cJSON_Delete(document);
  return ok;
}

void CheckServiceList(const std::string &text) {
  FUZZ_CHECK(RegistryCreate() == 0);
  std::set<std::string> expected;
  size_t start = 0;
  for (int i = 0; i < MAX_NAMES && start < text.size(); i++) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    name = name.substr(0, name.find('\0')).substr(0, SERVICE_NAME_SIZE - 1);
    char devID[16];
    std::snprintf(devID, sizeof devID, "dev%d", i);
    FUZZ_CHECK(AddService(devID, name.c_str(), nullptr) == 0);
    expected.insert(name);
    start = end + 1;
  }

  static char buffer[MAX_NAMES * (9 + 6 * SERVICE_NAME_SIZE) + 16];
  int length = GetServiceList(buffer, sizeof buffer);
  std::string whole(buffer);
  FUZZ_CHECK(length == static_cast<int>(whole.size()));
  std::vector<std::string> names;
  if (!ParseList(whole, &names)) {
    std::fprintf(stderr, "list does not parse: [%s]\n", whole.c_str());
    std::abort();
  }
  if (expected.empty()) {
    FUZZ_CHECK(whole == " ");
    FUZZ_CHECK(GetServiceList(buffer, 2) == 1 && std::strcmp(buffer, " ") == 0);
  }
  FUZZ_CHECK(std::set<std::string>(names.begin(), names.end()) == expected);
  FUZZ_CHECK(names.size() == expected.size());

  // A short buffer holds the first whole entries that fit, nothing cut.
  size_t fitted = 0;  // entry bytes, commas included, of the first k names
  for (size_t k = 0; k <= names.size(); k++) {
    if (k > 0) fitted += EntryLength(names[k - 1]);
    for (size_t room : {fitted - 1, fitted, fitted + 1}) {
      if (room < 2 || room > sizeof buffer) continue;
      std::memset(buffer, SENTINEL, sizeof buffer);
      int got = GetServiceList(buffer, room);
      FUZZ_CHECK(std::memchr(buffer, '\0', room) != nullptr);
      std::string cut(buffer);
      FUZZ_CHECK(got == static_cast<int>(cut.size()));
      size_t whole_entries = room >= fitted ? k : k - 1;
      if (whole_entries == 0) {
        FUZZ_CHECK(cut.empty());
      } else {
        FUZZ_CHECK(whole.compare(0, cut.size(), cut) == 0);
        std::vector<std::string> some;
        FUZZ_CHECK(ParseList(cut, &some));
        FUZZ_CHECK(some.size() == whole_entries);
      }
      // Writes go front to back, so an overrun shows right past the room.
      for (size_t i = room; i < room + 64 && i < sizeof buffer; i++) FUZZ_CHECK(buffer[i] == SENTINEL);
    }
  }
  RegistryDestroy();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), data != nullptr ? size : 0);
  // Topics and payloads arrive terminated; the readers see text up to a NUL.
  std::string terminated = text.substr(0, text.find('\0'));
  CheckDevID(terminated);
  CheckReaders(terminated);
  CheckServiceList(text);
  return 0;
}
