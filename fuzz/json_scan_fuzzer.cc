// Differential target: the validating scan and the linked cJSON's parse get
// the same bytes and must give the same answer.  The input is used whole,
// zero bytes included, with a terminator after it as the client library
// puts one after every payload.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/src/json_scan.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  cJSON *document = cJSON_Parse(text.c_str());
  bool parsed = document != nullptr;
  cJSON_Delete(document);
  bool scanned = JsonTextParses(text.c_str());
  if (parsed != scanned) {
    std::fprintf(stderr, "cJSON_Parse %s, scan %s\n", parsed ? "accepts" : "refuses",
                 scanned ? "accepts" : "refuses");
  }
  FUZZ_CHECK(parsed == scanned);
  return 0;
}
