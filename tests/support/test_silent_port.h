// A loopback port that listens but never answers: its accept queue is full,
// so the kernel drops every further SYN and a connect to it hangs until its
// own time-out (minutes), the way a stalled or flooded broker behaves.
#ifndef SV_TESTS_SUPPORT_TEST_SILENT_PORT_H
#define SV_TESTS_SUPPORT_TEST_SILENT_PORT_H

#include <string>
#include <vector>

namespace svtest {

struct SilentPort {
  SilentPort() = default;
  ~SilentPort();  // closes every socket: the port is free again
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // Listens on 127.0.0.1:port (0: a free port) and fills the accept queue
  // with connections of its own; false (and `error`) when it cannot.  Again
  // after a failure: it starts afresh.
  bool Open(int port = 0);
  void Close();
  // True when a connect to the port from a socket not of this object waits
  // for an answer (SYN_SENT in /proc/net/tcp).
  bool AttemptPending() const;

  int port = 0;
  int fd = -1;
  std::vector<int> fillers;
  std::vector<int> filler_ports;  // their local ports
  std::string error;
};

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_SILENT_PORT_H
