// svctl's stretch of life as a host of the library: the working directory
// the library reads its configuration from, stdout kept clean of the
// library's diagnostic lines, signals turned into queue wake-ups.
#ifndef SVCTL_HOST_SESSION_H
#define SVCTL_HOST_SESSION_H

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "event_queue.h"

// The file the library reads at SV_Initialize, in the working directory.
constexpr char kIniFileName[] = "DravinetConfig.ini";

struct BrokerAddress {
  std::string host = "127.0.0.1";
  int port = 1883;
};

// Splits "HOST:PORT" ("[::1]:1883" for IPv6); false when it is not one.
bool ParseBrokerAddress(std::string_view text, BrokerAddress *out);

// Reads the address from an INI file the way the library does, for
// messages only; the library's defaults where the file or a key is missing.
BrokerAddress ReadBrokerAddress(const char *path);

struct HostSessionOptions {
  // Set: run the library in a private temporary directory whose INI names
  // this broker.  Empty host: use the INI of the working directory.
  BrokerAddress privateBroker;
  bool usePrivateBroker = false;
  bool verbose = false;  // the library's stdout lines go to stderr
};

// Fields are owned by HostSessionOpen/HostSessionClose.
struct HostSession {
  std::FILE *out = nullptr;  // svctl's own output: the original stdout
  std::string tempDir;       // private working directory, removed at close
  int oldCwd = -1;           // where to return before removing tempDir
  bool started = false;      // SV_Initialize succeeded
  std::thread signalThread;
  std::atomic<bool> signalStop{false};

  HostSession() = default;
  HostSession(const HostSession &) = delete;
  HostSession &operator=(const HostSession &) = delete;
  ~HostSession();
};

// Starts the library with queue as the callback's user data.  On false,
// *error says why and whatever was set up is undone by HostSessionClose
// (the destructor calls it too).
bool HostSessionOpen(HostSession *session, const HostSessionOptions &options,
                     EventQueue *queue, std::string *error);

// Stops the library, flushes svctl's output, removes the private directory.
// Safe to call more than once.
void HostSessionClose(HostSession *session);

#endif  // SVCTL_HOST_SESSION_H
