// Texts about a broker that both the library and its console host read: a
// "host:port" address and the refusal codes of a CONNACK.  Pure functions,
// no state, so svctl compiles this file too and the two never drift.
#ifndef CORE_SRC_BROKER_TEXTS_H
#define CORE_SRC_BROKER_TEXTS_H

#include <string_view>

struct HostPort {
  std::string_view host;  // without the brackets of "[::1]:1883"
  bool bracketed = false;
  int port = 0;           // 0 to 65535
};

// Splits at the last ':'.  False when there is no colon, the host is empty,
// or the port is not one to five digits up to 65535.  What else a host may
// hold is the caller's rule.
bool SplitHostPort(std::string_view text, HostPort *out);

// The refusal of CONNACK return codes 1 to 5 (MQTT 3.1.1), or nullptr.
const char *ConnackRefusalText(int code);

#endif  // CORE_SRC_BROKER_TEXTS_H
