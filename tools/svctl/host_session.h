// svctl's stretch of life as a host of the library: the working directory
// the library reads its configuration from, stdout kept clean of the
// library's diagnostic lines, signals turned into queue wake-ups.
#ifndef SVCTL_HOST_SESSION_H
#define SVCTL_HOST_SESSION_H

#include <cstdio>
#include <string>

#include "broker_address.h"
#include "event_queue.h"

struct HostSessionOptions {
  // Set: run the library in a private temporary directory whose INI names
  // privateBroker.  Unset: use the INI of the working directory.
  BrokerAddress privateBroker;
  BrokerLogin login;  // its login and TLS, for the private INI
  int privateCapabilityBytes = 0;  // its MaxCapabilityBytes; 0 for none
  bool usePrivateBroker = false;
  bool verbose = false;  // the library's stdout lines are shown on stderr
  // Unset (--server): signals only; svctl writes to stdout, no library runs.
  bool library = true;
};

// Fields are owned by HostSessionOpen/HostSessionClose.
struct HostSession {
  std::FILE *out = nullptr;  // svctl's own output, the original stdout, once split
  std::string tempDir;       // private working directory, removed at close
  std::string oldCwd;        // where to return before removing tempDir
  bool watchingSignals = false;
  bool started = false;      // SV_Initialize succeeded
  bool splitOut = false;     // out is the split stdout's copy, closed at close
  bool verbose = false;      // the library's lines are copied to stderr
  EventQueue *queue = nullptr;  // where the library's lines are queued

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
