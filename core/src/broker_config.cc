// Reading the configuration file at a start.
#include "core/src/broker_config.h"

#include <cstdio>

#include "core/src/diagnostics.h"

namespace {

#define BROKER_SECTION "MQTT_Broker"
#define LOG_SECTION "Diagnostics"

// The path of the file to read into path; false (path empty) when there is
// none to read, said in a line except for a missing file in the working directory,
// which has always been silent.
bool LocateConfigFile(char *path, size_t size) {
  char szNamed[PLATFORM_CONFIG_PATH_SIZE];
  int named = PlatformGetEnv(CONFIG_ENV_NAME, szNamed, sizeof szNamed);
  if (named != 0) {
    if (named < 0 || PlatformAbsolutePath(szNamed, path, size) != 0 ||
        !PlatformFileReadable(path)) {
      DiagnosticPrint("[%s][%s] " CONFIG_ENV_NAME "=%s cannot be read, defaults used\n",
                      MQTTHAL_SOURCE, "MqttHal_Initialize",
                      named < 0 ? "(too long)" : szNamed);
      path[0] = '\0';
      return false;
    }
    return true;
  }
  if (PlatformConfigPath(CONFIG_FILE_NAME, path, size) != 0) {
    DiagnosticPrint("[%s][%s] Working directory unreadable, " CONFIG_FILE_NAME " not read\n",
                    MQTTHAL_SOURCE, "MqttHal_Initialize");
    return false;
  }
  if (!PlatformFileReadable(path)) {
    path[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace

// A bound of the registry: 0 for none, as when the key is absent.
static int ReadBound(const char *path, const char *key) {
  int value = PlatformIniReadInt(path, BROKER_SECTION, key, 0);
  return value > 0 ? value : 0;
}

void ReadBrokerConfig(BrokerConfig *config) {
  std::snprintf(config->szBrokerIP, sizeof config->szBrokerIP, "%s", DEFAULT_BROKER_IP);
  config->port = DEFAULT_BROKER_PORT;
  config->maxServices = 0;
  config->maxCapabilityBytes = 0;
  if (!LocateConfigFile(config->szIniConfigPath, sizeof config->szIniConfigPath)) return;
  const char *path = config->szIniConfigPath;

  // Chosen first, so that every line of this start goes where it says.
  char szLogSetting[PLATFORM_CONFIG_PATH_SIZE];
  PlatformIniReadString(path, LOG_SECTION, "Log", "", szLogSetting, sizeof szLogSetting);
  if (DiagnosticsOpen(szLogSetting) != 0) {
    DiagnosticPrint("[%s][%s] Log file %s cannot be opened, lines go to standard output\n",
                    MQTTHAL_SOURCE, "MqttHal_Initialize", szLogSetting);
  }
  PlatformIniReadString(path, BROKER_SECTION, "IP", DEFAULT_BROKER_IP, config->szBrokerIP,
                        sizeof config->szBrokerIP);
  config->port = PlatformIniReadInt(path, BROKER_SECTION, "Port", DEFAULT_BROKER_PORT);
  config->maxServices = ReadBound(path, "MaxServices");
  config->maxCapabilityBytes = ReadBound(path, "MaxCapabilityBytes");
}

void PrintConfigSource(const BrokerConfig *config) {
  if (config->szIniConfigPath[0] != '\0') {
    DiagnosticPrint("Configuration read from %s\n", config->szIniConfigPath);
  } else {
    DiagnosticPrint("No configuration file read, defaults used\n");
  }
}
