// Broker addresses and CONNACK refusals as texts.
#include "core/src/broker_texts.h"

bool SplitHostPort(std::string_view text, HostPort *out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // The flag lets a caller tell "[::1]:1883" from a bare "::1", which splits into host ":" and
  // port 1; ParseBrokerAddress refuses the second for its unbracketed colon.
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  // Five digits at most keep value within 99999, so the sum below cannot overflow before the 65535
  // check.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  // The host is a view into text, valid only as long as the caller's characters; on false, *out is
  // untouched.
  out->host = host;
  out->bracketed = bracketed;
  out->port = value;
  return true;
}

const char *ConnackRefusalText(int code) {
  switch (code) {
    case 1: return "unacceptable protocol version";
    case 2: return "client identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorised";
    default: return nullptr;
  }
}
