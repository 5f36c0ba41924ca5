// How the broker is reached beyond "IP" and "Port" (broker_config.h): the
// fall-back addresses, the login and TLS of section "MQTT_Broker".  The
// login is kept as long as the client keeps it, for the client of each new
// connection, and wiped with ForgetBrokerAccess.
#ifndef CORE_SRC_BROKER_ACCESS_H
#define CORE_SRC_BROKER_ACCESS_H

#include <cstddef>
#include <string>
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

  // What ApplyBrokerAccess gives a client again: the login, and the TLS
  // files with their paths made absolute at the start.
  bool login = false;
  bool hasPassword = false;
  std::string user;
  std::string password;
  std::string caFile;
  std::string certFile;  // empty: no client certificate
  std::string keyFile;
};

// Reads the settings from the file that config was read from (none: only
// its address) and gives the client its login and TLS.  Each setting that
// cannot be used prints one line and leaves access->addresses empty.
void ReadBrokerAccess(const BrokerConfig *config, mosquitto *client, BrokerAccess *access);

// Gives a client that was made anew (mosquitto_reinitialise drops them)
// the login and TLS that ReadBrokerAccess gave the first one: 0, or the
// client library's error code, when the client must not connect.
int ApplyBrokerAccess(const BrokerAccess *access, mosquitto *client);

// Wipes the kept login and forgets every setting.
void ForgetBrokerAccess(BrokerAccess *access);

// Parses one "host:port" entry ("[v6]:port" too) into *address: true, or
// false for an empty host, a host of BROKER_HOST_SIZE bytes or more, or a
// port that is not a number from 1 to 65535.
bool ParseBrokerAddress(const char *text, size_t length, BrokerAddress *address);

#endif  // CORE_SRC_BROKER_ACCESS_H
