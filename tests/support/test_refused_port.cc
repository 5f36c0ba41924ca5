// Bound loopback sockets, listening or not.
#include "support/test_refused_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace svtest {
namespace {

// A socket bound to a free loopback port, listening when asked; -1 on a
// failure, and *port stays 0.
int BindLoopback(bool listening, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && (!listening || listen(fd, 8) == 0) &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    *port = ntohs(address.sin_port);
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace

RefusedPort::RefusedPort() { fd = BindLoopback(false, &port); }

RefusedPort::~RefusedPort() {
  if (fd >= 0) close(fd);
}

ListeningPort::ListeningPort() { fd = BindLoopback(true, &port); }

ListeningPort::~ListeningPort() {
  if (fd >= 0) close(fd);
}

bool ListeningPort::Attempted() const {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

}  // namespace svtest
