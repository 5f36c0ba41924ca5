// Fall-back addresses, login and TLS from the configuration file.  A
// setting that cannot be used stops every connection attempt rather than
// connecting with less than was asked for: never without TLS when "CAFile"
// is set, never without the login.
#include "core/src/broker_access.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/src/broker_config.h"
#include "core/src/broker_texts.h"
#include "core/src/diagnostics.h"
#include "platform/platform.h"

namespace {

#define CONFIG_SECTION "MQTT_Broker"
#define SECRET_SIZE 256
#define FALLBACK_SIZE 4096
#define PEM_READ_LIMIT (4u << 20)  // a marker is looked for this far

const char kReporter[] = "MqttHal_Initialize";

// Clears a buffer that held a secret; the stores are not optimised away.
void Wipe(void *data, size_t size) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
  while (size-- > 0) *p++ = 0;
}

void Wipe(std::string *text) {
  if (!text->empty()) Wipe(&(*text)[0], text->size());
  text->clear();
}

// One line of the layer's failure form, ending in why nothing connects.
void Unusable(BrokerAccess *access, const char *what) {
  DiagnosticPrint("[%s][%s] %s; no connection is made\n", MQTTHAL_SOURCE, kReporter, what);
  access->addresses.clear();
}

size_t ReadKey(const char *path, const char *key, char *out, size_t size) {
  return PlatformIniReadString(path, CONFIG_SECTION, key, "", out, size);
}

// A relative file name is taken from the working directory of the start,
// also when the client library opens it later.
bool ResolvePath(const char *name, char *out, size_t size) {
  return PlatformAbsolutePath(name, out, size) == 0;
}

// Reads up to PEM_READ_LIMIT bytes of a file: 0, or errno's value.
int ReadWhole(const char *path, std::string *text) {
  errno = 0;
  std::FILE *f = PlatformOpenRead(path);
  if (f == nullptr) return errno != 0 ? errno : ENOENT;
  char chunk[4096];
  size_t n;
  while (text->size() < PEM_READ_LIMIT && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    text->append(chunk, n);
  int error = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  Wipe(chunk, sizeof chunk);
  std::fclose(f);
  return error;
}

// Checks that a certificate or key file can be read and holds what it
// should; one line and false when not.
bool CheckPemFile(BrokerAccess *access, const char *key, const char *path, bool privateKey) {
  std::string text;
  char why[512];
  int error = ReadWhole(path, &text);
  bool ok = false;
  if (error != 0) {
    std::snprintf(why, sizeof why, "%s %s cannot be read (%s)", key, path, std::strerror(error));
  } else if (!privateKey && text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    std::snprintf(why, sizeof why, "%s %s holds no PEM certificate", key, path);
  } else if (privateKey && text.find("PRIVATE KEY-----") == std::string::npos) {
    std::snprintf(why, sizeof why, "%s %s holds no PEM private key", key, path);
  } else if (privateKey && text.find("ENCRYPTED") != std::string::npos) {
    std::snprintf(why, sizeof why, "%s %s is encrypted, which is not supported", key, path);
  } else {
    ok = true;
  }
  if (privateKey) Wipe(&text);
  if (!ok) Unusable(access, why);
  return ok;
}

// The password is the file's first line, without its line end: 0, errno's
// value, or -1 when it does not fit size bytes with its terminator.
int ReadPasswordFile(const char *path, char *out, size_t size) {
  std::string text;
  int error = ReadWhole(path, &text);
  if (error == 0) {
    size_t end = text.find_first_of("\r\n");
    if (end == std::string::npos) end = text.size();
    if (end >= size) {
      error = -1;  // longer than a password may be
    } else {
      std::memcpy(out, text.data(), end);
      out[end] = '\0';
    }
  }
  Wipe(&text);
  return error;
}

// Never asked: an encrypted key is refused before it gets this far, and
// the client library must not prompt on the host's terminal.
int NoKeyPassword(char *, int, int, void *) { return 0; }

int SetLogin(const BrokerAccess *access, mosquitto *client) {
  return mosquitto_username_pw_set(client, access->user.c_str(),
                                   access->hasPassword ? access->password.c_str() : nullptr);
}

int SetTls(const BrokerAccess *access, mosquitto *client) {
  bool clientCert = !access->certFile.empty();
  int rc = mosquitto_tls_set(client, access->caFile.c_str(), nullptr,
                             clientCert ? access->certFile.c_str() : nullptr,
                             clientCert ? access->keyFile.c_str() : nullptr, NoKeyPassword);
  // The server's certificate is verified and its name checked; nothing
  // here turns either off.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client, false);
  return rc;
}

void ApplyLogin(const char *path, mosquitto *client, BrokerAccess *access) {
  // One byte more than a value may have, so that a cut one is told.
  char szUser[SECRET_SIZE + 1];
  char szPassword[SECRET_SIZE + 1];
  char szPasswordFile[PLATFORM_CONFIG_PATH_SIZE];
  size_t userLength = ReadKey(path, "User", szUser, sizeof szUser);
  size_t passwordLength = ReadKey(path, "Password", szPassword, sizeof szPassword);
  ReadKey(path, "PasswordFile", szPasswordFile, sizeof szPasswordFile);
  if (userLength >= SECRET_SIZE || passwordLength >= SECRET_SIZE) {
    Wipe(szPassword, sizeof szPassword);
    Unusable(access, "User or Password is longer than 255 bytes");
    return;
  }
  bool password = szPassword[0] != '\0' || szPasswordFile[0] != '\0';
  if (szUser[0] == '\0') {
    Wipe(szPassword, sizeof szPassword);
    if (password) Unusable(access, "Password or PasswordFile is set without User");
    return;
  }
  access->secured = true;
  if (szPassword[0] != '\0' && szPasswordFile[0] != '\0') {
    Wipe(szPassword, sizeof szPassword);
    Unusable(access, "Password and PasswordFile are both set");
    return;
  }
  if (szPasswordFile[0] != '\0') {
    char resolved[PLATFORM_CONFIG_PATH_SIZE];
    int error = ResolvePath(szPasswordFile, resolved, sizeof resolved)
                    ? ReadPasswordFile(resolved, szPassword, SECRET_SIZE)
                    : ENAMETOOLONG;
    if (error != 0) {
      char why[PLATFORM_CONFIG_PATH_SIZE + 128];
      if (error < 0) {
        std::snprintf(why, sizeof why, "PasswordFile %s holds a password longer than 255 bytes",
                      szPasswordFile);
      } else {
        std::snprintf(why, sizeof why, "PasswordFile %s cannot be read (%s)", szPasswordFile,
                      std::strerror(error));
      }
      Unusable(access, why);
      return;
    }
  }
  access->login = true;
  access->hasPassword = password;
  access->user = szUser;
  access->password = password ? szPassword : "";
  Wipe(szPassword, sizeof szPassword);
  int rc = SetLogin(access, client);
  if (rc != MOSQ_ERR_SUCCESS) {
    char why[128];
    std::snprintf(why, sizeof why, "User refused by the client library (%s)", mosquitto_strerror(rc));
    Unusable(access, why);
  }
}

void ApplyTls(const char *path, mosquitto *client, BrokerAccess *access) {
  char szCAFile[PLATFORM_CONFIG_PATH_SIZE];
  char szCertFile[PLATFORM_CONFIG_PATH_SIZE];
  char szKeyFile[PLATFORM_CONFIG_PATH_SIZE];
  ReadKey(path, "CAFile", szCAFile, sizeof szCAFile);
  ReadKey(path, "CertFile", szCertFile, sizeof szCertFile);
  ReadKey(path, "KeyFile", szKeyFile, sizeof szKeyFile);
  bool clientCert = szCertFile[0] != '\0' || szKeyFile[0] != '\0';
  if (szCAFile[0] == '\0') {
    if (clientCert) Unusable(access, "CertFile and KeyFile need CAFile");
    return;
  }
  access->secured = true;
  access->tls = true;
  if (clientCert && (szCertFile[0] == '\0' || szKeyFile[0] == '\0')) {
    Unusable(access, "CertFile and KeyFile go together");
    return;
  }
  char ca[PLATFORM_CONFIG_PATH_SIZE], cert[PLATFORM_CONFIG_PATH_SIZE], key[PLATFORM_CONFIG_PATH_SIZE];
  if (!ResolvePath(szCAFile, ca, sizeof ca) ||
      (clientCert && (!ResolvePath(szCertFile, cert, sizeof cert) ||
                      !ResolvePath(szKeyFile, key, sizeof key)))) {
    Unusable(access, "A TLS file name is too long");
    return;
  }
  // The build's TLS first: without it a bad file would not matter.
  int rc = mosquitto_tls_set(client, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc == MOSQ_ERR_NOT_SUPPORTED) {
    Unusable(access, "CAFile is set but this build has no TLS");
    return;
  }
  if (!CheckPemFile(access, "CAFile", ca, false)) return;
  if (clientCert && (!CheckPemFile(access, "CertFile", cert, false) ||
                     !CheckPemFile(access, "KeyFile", key, true)))
    return;
  access->caFile = ca;
  access->certFile = clientCert ? cert : "";
  access->keyFile = clientCert ? key : "";
  rc = SetTls(access, client);
  if (rc != MOSQ_ERR_SUCCESS) {
    char why[128];
    std::snprintf(why, sizeof why, "TLS settings refused by the client library (%s)",
                  mosquitto_strerror(rc));
    Unusable(access, why);
  }
}

void ReadFallback(const char *path, BrokerAccess *access) {
  // One byte past the bound: a list of exactly FALLBACK_SIZE - 1 bytes is
  // whole, and a longer one shows whether its byte after the bound is the
  // comma that ends the entry before it.
  std::string text(FALLBACK_SIZE + 1, '\0');
  size_t length = ReadKey(path, "Fallback", &text[0], text.size());
  text.resize(length);
  if (length > FALLBACK_SIZE - 1) {
    // Cut: the last entry may have lost part of its port.
    size_t comma = text.rfind(',');
    text.resize(comma == std::string::npos ? 0 : comma);
    DiagnosticPrint("[%s][%s] Fallback is longer than %d bytes; the entry cut there is skipped\n",
                    MQTTHAL_SOURCE, kReporter, FALLBACK_SIZE - 1);
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    size_t begin = at, end = comma;
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) begin++;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) end--;
    at = comma + 1;
    if (begin == end) continue;
    BrokerAddress address;
    if (ParseBrokerAddress(text.data() + begin, end - begin, &address)) {
      access->addresses.push_back(address);
    } else {
      DiagnosticPrint("[%s][%s] Fallback entry \"%.*s\" is not host:port; skipped\n",
                      MQTTHAL_SOURCE, kReporter, static_cast<int>(end - begin),
                      text.data() + begin);
    }
  }
}

}  // namespace

bool ParseBrokerAddress(const char *text, size_t length, BrokerAddress *address) {
  HostPort split;
  if (!SplitHostPort(std::string_view(text, length), &split)) return false;
  // An IPv6 address needs its brackets; no port 0 to connect to.
  if (!split.bracketed && split.host.find(':') != std::string_view::npos) return false;
  if (split.host.size() >= BROKER_HOST_SIZE || split.port < 1) return false;
  std::snprintf(address->szHost, sizeof address->szHost, "%.*s",
                static_cast<int>(split.host.size()), split.host.data());
  address->port = split.port;
  return true;
}

int ApplyBrokerAccess(const BrokerAccess *access, mosquitto *client) {
  int rc = MOSQ_ERR_SUCCESS;
  if (access->login) rc = SetLogin(access, client);
  if (rc == MOSQ_ERR_SUCCESS && access->tls) rc = SetTls(access, client);
  return rc;
}

void ForgetBrokerAccess(BrokerAccess *access) {
  Wipe(&access->password);
  access->addresses.clear();
  access->secured = false;
  access->tls = false;
  access->login = false;
  access->hasPassword = false;
  access->user.clear();
  access->caFile.clear();
  access->certFile.clear();
  access->keyFile.clear();
}

void ReadBrokerAccess(const BrokerConfig *config, mosquitto *client, BrokerAccess *access) {
  ForgetBrokerAccess(access);
  BrokerAddress first;
  std::snprintf(first.szHost, sizeof first.szHost, "%s", config->szBrokerIP);
  first.port = config->port;
  access->addresses.push_back(first);
  const char *path = config->szIniConfigPath;
  if (path[0] == '\0') return;
  ReadFallback(path, access);
  ApplyLogin(path, client, access);
  if (access->addresses.empty()) return;
  ApplyTls(path, client, access);
}
