// Reading the JSON the tools print: a parsed document that frees itself,
// and members read so that bad output fails a check instead of crashing;
// and writing a text as a JSON string.
#ifndef TESTS_SUPPORT_TEST_JSON_H
#define TESTS_SUPPORT_TEST_JSON_H

#include <cJSON.h>

#include <string>

namespace svtest {

struct JsonDoc {
  explicit JsonDoc(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
  ~JsonDoc() { cJSON_Delete(root); }
  JsonDoc(const JsonDoc &) = delete;
  JsonDoc &operator=(const JsonDoc &) = delete;
  cJSON *root;
};

// "" for a missing or non-string member.
inline std::string StringOf(const cJSON *item) {
  return cJSON_IsString(item) && item->valuestring ? item->valuestring : "";
}

// text as a JSON string literal, quotes and escapes included.
inline std::string JsonString(const std::string &text) {
  cJSON *s = cJSON_CreateString(text.c_str());
  char *printed = cJSON_PrintUnformatted(s);
  std::string out = printed ? printed : "";
  cJSON_free(printed);
  cJSON_Delete(s);
  return out;
}

// -1 for a missing or non-number member.
inline double NumberOf(const cJSON *item) {
  return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

}  // namespace svtest

#endif  // TESTS_SUPPORT_TEST_JSON_H
