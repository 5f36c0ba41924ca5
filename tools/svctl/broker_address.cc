// Broker addresses from the command line and from the INI file.
#include "broker_address.h"

#include <cstdlib>

#include "platform/platform.h"

namespace {

bool ParseAddress(std::string_view text, int minPort, BrokerAddress *out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (char c : host) {
    // The host goes into an INI line; keep it one plain token.
    if (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == '[' ||
        c == ']' || c == '"' || c == '\'' || c == 0x7f)
      return false;
  }
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < minPort || value > 65535) return false;
  out->host.assign(host.data(), host.size());
  out->port = value;
  return true;
}

}  // namespace

bool ParseBrokerAddress(std::string_view text, BrokerAddress *out) {
  return ParseAddress(text, 1, out);
}

bool ParseListenAddress(std::string_view text, BrokerAddress *out) {
  return ParseAddress(text, 0, out);
}

const char *LibraryIniPath() {
  const char *named = std::getenv(kIniEnvName);
  return named != nullptr && *named != '\0' ? named : kIniFileName;
}

bool HasFallback(const char *path) {
  char text[8];
  return PlatformIniReadString(path, "MQTT_Broker", "Fallback", "", text, sizeof text) > 0;
}

BrokerAddress ReadBrokerAddress(const char *path) {
  BrokerAddress address;
  char host[256];
  PlatformIniReadString(path, "MQTT_Broker", "IP", address.host.c_str(), host, sizeof host);
  address.host = host;
  address.port = PlatformIniReadInt(path, "MQTT_Broker", "Port", address.port);
  return address;
}
