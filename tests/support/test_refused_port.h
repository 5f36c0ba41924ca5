// A loopback port where connecting is refused: bound but never listening,
// so no broker of a parallel test can take it while this holds it.
#ifndef SV_TESTS_SUPPORT_TEST_REFUSED_PORT_H
#define SV_TESTS_SUPPORT_TEST_REFUSED_PORT_H

namespace svtest {

struct RefusedPort {
  RefusedPort();   // port stays 0 when no port could be bound
  ~RefusedPort();  // the port is free again
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port = 0;
  int fd = -1;
};

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_REFUSED_PORT_H
