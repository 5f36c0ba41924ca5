// How the broker is reached beyond "IP" and "Port" (broker_config.h): the
// fall-back addresses, the login and TLS of section "MQTT_Broker".  Secrets
// go straight into the client; nothing here keeps them.
#ifndef CORE_SRC_BROKER_ACCESS_H
#define CORE_SRC_BROKER_ACCESS_H

#include <cstddef>
#include <vector>

struct mosquitto;
struct BrokerConfig;

#define BROKER_HOST_SIZE 256

struct BrokerAddress {
  char szHost[BROKER_HOST_SIZE];
  int port;
};

struct BrokerAccess {
  // "IP"/"Port" first, then the entries of "Fallback" in their order.
  // Empty when a setting cannot be used: then no attempt is ever made.
  std::vector<BrokerAddress> addresses;
  bool secured;  // a login or TLS is set: refusals are explained
  bool tls;      // "CAFile" is set
};

// Reads the settings from the file that config was read from (none: only
// its address) and gives the client its login and TLS.  Each setting that
// cannot be used prints one line and leaves access->addresses empty.
void ReadBrokerAccess(const BrokerConfig *config, mosquitto *client, BrokerAccess *access);

// Parses one "host:port" entry ("[v6]:port" too) into *address: true, or
// false for an empty host, a host of BROKER_HOST_SIZE bytes or more, or a
// port that is not a number from 1 to 65535.
bool ParseBrokerAddress(const char *text, size_t length, BrokerAddress *address);

#endif  // CORE_SRC_BROKER_ACCESS_H
