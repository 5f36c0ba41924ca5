/*
 * Holds a listening loopback socket for the object's lifetime: the constructor lets the kernel
 * choose the port and reads it back.
 */
#include "support/test_listening_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace svtest {

ListeningPort::ListeningPort() {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 8) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
}

ListeningPort::~ListeningPort() {
  if (fd >= 0) close(fd);
}

bool ListeningPort::Attempted() const {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a glance, not a wait. With fd at -1 poll ignores the entry and the
  // result is false.
  return poll(&p, 1, 0) == 1;
}

}  // namespace svtest
