// Broker addresses from the command line and from the INI file.
#include "broker_address.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/src/broker_texts.h"
#include "platform/platform.h"

namespace {

// *out is written only after the checks have passed, so a refused address leaves the caller's
// default in place.
bool ParseAddress(std::string_view text, int minPort, BrokerAddress *out) {
  HostPort split;
  if (!SplitHostPort(text, &split) || split.port < minPort) return false;
  for (char c : split.host) {
    // The host goes into an INI line; keep it one plain token.
    if (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == '[' ||
        c == ']' || c == '"' || c == '\'' || c == 0x7f)
      return false;
  }
  out->host.assign(split.host.data(), split.host.size());
  out->port = split.port;
  return true;
}

}  // namespace

bool ParseBrokerAddress(std::string_view text, BrokerAddress *out) {
  // Port 0 cannot be connected to, so the lowest port is 1.
  return ParseAddress(text, 1, out);
}

bool ParseListenAddress(std::string_view text, BrokerAddress *out) {
  return ParseAddress(text, 0, out);
}

std::string LibraryIniPath() {
  const char *named = std::getenv(kIniEnvName);
  // A variable that is set but empty counts as not set.
  std::string path = named != nullptr && *named != '\0' ? named : kIniFileName;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // With an error code absolute() reports failure without throwing; the path is then returned as
  // it was named.
  return ec ? path : absolute.string();
}

bool HasFallback(const char *path) {
  // Only the returned length is tested, so a short buffer will do even for a long list.
  char text[8];
  return PlatformIniReadString(path, "MQTT_Broker", "Fallback", "", text, sizeof text) > 0;
}

BrokerAddress ReadBrokerAddress(const char *path) {
  BrokerAddress address;
  char host[256];
  // The host and port that BrokerAddress starts with are passed as the defaults, so a missing key
  // leaves them standing.
  PlatformIniReadString(path, "MQTT_Broker", "IP", address.host.c_str(), host, sizeof host);
  address.host = host;
  address.port = PlatformIniReadInt(path, "MQTT_Broker", "Port", address.port);
  return address;
}
