// A loopback port that listens and never accepts: a connect to it
// completes in the kernel's queue, and nothing ever answers.
#ifndef SV_TESTS_SUPPORT_TEST_LISTENING_PORT_H
#define SV_TESTS_SUPPORT_TEST_LISTENING_PORT_H

namespace svtest {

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

#endif  // SV_TESTS_SUPPORT_TEST_LISTENING_PORT_H
