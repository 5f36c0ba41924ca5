// The settings read at each start: which configuration file, then the
// diagnostics target, the broker's address and the registry's bounds from
// it.
#ifndef CORE_SRC_BROKER_CONFIG_H
#define CORE_SRC_BROKER_CONFIG_H

#include "platform/platform.h"

#define CONFIG_FILE_NAME "DravinetConfig.ini"
#define CONFIG_ENV_NAME "DRAVINET_CONFIG"
#define DEFAULT_BROKER_IP "127.0.0.1"
#define DEFAULT_BROKER_PORT 1883

struct BrokerConfig {
  char szBrokerIP[256];
  int port;
  // The file the settings came from; empty when none was read.
  char szIniConfigPath[PLATFORM_CONFIG_PATH_SIZE];
  // "MaxServices" and "MaxCapabilityBytes": 0 (also when absent or below
  // 0) for no bound.
  int maxServices;
  int maxCapabilityBytes;
};

// Finds the file: the path DRAVINET_CONFIG names when it is set and not
// empty, else DravinetConfig.ini in the working directory.  Never another
// one: whoever could put a file there would choose our broker.  Chooses the
// diagnostics target from its "Log" key first, then reads the broker's
// address and the bounds.  Defaults stand for a missing file, section or
// key; a named file that cannot be read, an unreadable working directory and
// a log file that cannot be opened are each said in one line.
void ReadBrokerConfig(BrokerConfig *config);

// The line that follows "Broker IP:%s Port:%d": which file was read.
void PrintConfigSource(const BrokerConfig *config);

#endif  // CORE_SRC_BROKER_CONFIG_H
