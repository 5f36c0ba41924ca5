// Loopback ports a connect finds nobody behind: one that refuses it, one
// that takes it into its queue and never answers.
#ifndef SV_TESTS_SUPPORT_TEST_REFUSED_PORT_H
#define SV_TESTS_SUPPORT_TEST_REFUSED_PORT_H

namespace svtest {

// Bound but never listening, so no broker of a parallel test can take it
// while this holds it.
struct RefusedPort {
  RefusedPort();   // port stays 0 when no port could be bound
  ~RefusedPort();  // the port is free again
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port = 0;
  int fd = -1;
};

// Listening and never accepting: a connect to it completes in the kernel's
// queue, and nothing ever answers.
struct ListeningPort {
  ListeningPort();   // port stays 0 when no port could be bound
  ~ListeningPort();  // the port is free again
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;

  // True once a connection waits in the queue.
  bool Attempted() const;

  int port = 0;
  int fd = -1;
};

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_REFUSED_PORT_H
