// The client id: a fixed text around two random values, so that two hosts
// on one broker do not take each other's session; each later connection of
// a start adds its number, so that no broker mistakes it for the last one.
#include "core/src/client_id.h"

#include <cstdio>

#include "platform/platform.h"

#define CLIENT_ID_FORMAT "0000008899C5%02xFE805D%02x"

void MakeClientId(char *clientId, size_t size) {
  int first = PlatformRandom15();
  int second = PlatformRandom15();
  std::snprintf(clientId, size, CLIENT_ID_FORMAT, second, first);
}

void MakeConnectionClientId(const char *clientId, unsigned long connection, char *out,
                            size_t size) {
  if (out == nullptr || size == 0) return;
  if (connection == 0) {
    std::snprintf(out, size, "%s", clientId);
  } else {
    std::snprintf(out, size, "%s-%lu", clientId, connection);
  }
}
