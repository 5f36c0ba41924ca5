// The broker svctl talks about: from --broker, or from the INI file the
// library reads.
#ifndef SVCTL_BROKER_ADDRESS_H
#define SVCTL_BROKER_ADDRESS_H

#include <string>
#include <string_view>

// The file the library reads at SV_Initialize, in the working directory.
constexpr char kIniFileName[] = "DravinetConfig.ini";
// Names the file instead when set and not empty.
constexpr char kIniEnvName[] = "DRAVINET_CONFIG";

// The file the library will read, made absolute as the library makes it, so
// that no reader looks for it elsewhere (the system's profile calls look
// for a bare name in the Windows directory).
std::string LibraryIniPath();

struct BrokerAddress {
  std::string host = "127.0.0.1";
  int port = 1883;
};

// Login and TLS for a --broker run, as sv-agent takes them; empty means not
// used.  The password itself is only ever in the file the user names.
struct BrokerLogin {
  std::string user;
  std::string passwordFile;
  std::string caFile;    // turns TLS on, with the broker's certificate checked
  std::string certFile;  // client certificate, with keyFile
  std::string keyFile;
};

// Splits "HOST:PORT" ("[::1]:1883" for IPv6); false when it is not one.
bool ParseBrokerAddress(std::string_view text, BrokerAddress *out);

// The same for an address to listen on, where port 0 means any free one.
bool ParseListenAddress(std::string_view text, BrokerAddress *out);

// Reads the address from an INI file with the library's own reader, for
// messages only; the library's defaults where the file or a key is missing.
BrokerAddress ReadBrokerAddress(const char *path);

// True when the INI file names brokers to fall back on (key Fallback).
bool HasFallback(const char *path);

#endif  // SVCTL_BROKER_ADDRESS_H
