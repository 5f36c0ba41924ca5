// Owners of cJSON documents and of the texts cJSON prints.
#ifndef SVCTL_JSON_PTR_H
#define SVCTL_JSON_PTR_H

#include <cJSON.h>

#include <memory>

struct JsonDeleter {
  void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct JsonTextDeleter {
  void operator()(char *text) const { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

#endif  // SVCTL_JSON_PTR_H
