// The service list and capabilities, read through the exports.
#include "service_queries.h"

#include <algorithm>
#include <cstring>

#include "json_ptr.h"
#include "serviceapi.h"

// Fetches the library's service list and single capabilities into strings by retrying with larger
// buffers, since the calls fill a buffer of fixed size. IsListed chains the list text through
// ListNames and compares names exactly. The list buffer doubles from 4096 bytes until the text
// fits with room to spare or 16 MiB is reached. Nothing is cached, so each answer is as fresh as
// its call.
std::string QueryList() {
  std::vector<char> buffer(4096);
  for (;;) {
    buffer[0] = '\0';
    SV_Query_Service(buffer.data(), static_cast<int>(buffer.size()));
    size_t len = std::strlen(buffer.data());
    // A text that fills the buffer may have been cut.
    if (len + 1 < buffer.size() || buffer.size() >= (16u << 20))
      return std::string(buffer.data(), len);
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> ListNames(std::string_view text) {
  std::vector<std::string> names;
  JsonPtr list(cJSON_ParseWithLength(text.data(), text.size()));
  // Null passes through the nested lookups, so a text that is not JSON yields an empty vector.
  const cJSON *entries = cJSON_GetObjectItem(cJSON_GetObjectItem(list.get(), "Service"), "e");
  const cJSON *entry = nullptr;
  cJSON_ArrayForEach(entry, entries) {
    const cJSON *name = cJSON_GetObjectItem(entry, "n");
    if (cJSON_IsString(name)) names.emplace_back(name->valuestring);
  }
  return names;
}

bool ReadCapability(const std::string &name, size_t knownLength,
                    std::string *out) {
  // One byte more than the known length holds the terminator. With 0 known, the four attempts use
  // 4096, 8192, 16384 and 32768 bytes.
  size_t size = std::max<size_t>(knownLength + 1, 4096);
  for (int attempt = 0; attempt < 4; attempt++, size *= 2) {
    std::vector<char> buffer(size);
    if (SV_GetCapability(name.c_str(), buffer.data(),
                         static_cast<unsigned>(buffer.size())) == 0) {
      out->assign(buffer.data());
      return true;
    }
  }
  return false;
}

bool IsListed(const std::string &name) {
  std::vector<std::string> names = ListNames(QueryList());
  return std::find(names.begin(), names.end(), name) != names.end();
}
