// POSIX side of svctl serve's socket calls: poll, MSG_DONTWAIT, a pipe for
// the wake-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tools/common/serve_net.h"

// Thin wrappers that turn a NetSocket back into a descriptor, make the system call and fold errno
// into the few result codes serve_net.h promises. They keep no state of their own. The wake-up is
// a pipe whose read end can sit in a NetPollRead set beside the connections: a byte from
// NetWakeSignal ends the wait, and NetWakeDrain has to empty the pipe or the next poll returns at
// once.
bool NetAddress(NetSocket sock, bool peer, std::string *ip, int *port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int fd = static_cast<int>(sock);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len)
                : getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  if (rc != 0) return false;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&addr);
    if (!inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return false;
    *port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (!inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) return false;
    *port = ntohs(a->sin6_port);
  } else {
    // A socket of another family, such as a Unix-domain one, has no numeric address and port; *ip
    // and *port stay as they were.
    return false;
  }
  *ip = text;
  return true;
}

int NetPollRead(NetPollEntry *entries, size_t count, int timeoutMs) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; i++) {
    fds[i].fd = static_cast<int>(entries[i].sock);
    fds[i].events = POLLIN;
  }
  int n = poll(fds.data(), fds.size(), timeoutMs);
  // A signal that interrupts the wait counts as a timeout. The ready flags are not written on this
  // path.
  if (n < 0) return errno == EINTR ? 0 : -1;
  // poll also reports POLLHUP, POLLERR and POLLNVAL unasked, so a closed or failed socket comes
  // out as ready too.
  for (size_t i = 0; i < count; i++) entries[i].ready = fds[i].revents != 0;
  return n;
}

bool NetWaitWritable(NetSocket sock, int timeoutMs) {
  pollfd fd{static_cast<int>(sock), POLLOUT, 0};
  int n;
  do {
    n = poll(&fd, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

long NetReceive(NetSocket sock, char *buf, size_t size) {
  ssize_t n;
  do {
    n = recv(static_cast<int>(sock), buf, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
}

long NetSend(NetSocket sock, const char *data, size_t size, bool wait) {
  ssize_t n;
  // MSG_NOSIGNAL turns the SIGPIPE of a closed connection into a plain -1.
  int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  do {
    n = send(static_cast<int>(sock), data, size, flags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<long>(n);
}

void NetShutdown(NetSocket sock) { shutdown(static_cast<int>(sock), SHUT_RDWR); }

void NetShutdownSend(NetSocket sock) { shutdown(static_cast<int>(sock), SHUT_WR); }

void NetClose(NetSocket sock) { close(static_cast<int>(sock)); }

bool NetWakeOpen(NetWake *wake) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  for (int fd : fds) {
    // Non-blocking on both ends: the drain loop stops at an empty pipe, and a signal never blocks
    // on a full one.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  wake->readEnd = fds[0];
  wake->writeEnd = fds[1];
  return true;
}

void NetWakeSignal(const NetWake &wake) {
  char byte = 1;
  // A full pipe already wakes the reader.
  ssize_t n = write(static_cast<int>(wake.writeEnd), &byte, 1);
  (void)n;
}

void NetWakeDrain(const NetWake &wake) {
  char buf[64];
  while (read(static_cast<int>(wake.readEnd), buf, sizeof buf) > 0) {
  }
}

void NetWakeClose(NetWake *wake) {
  if (wake->readEnd >= 0) close(static_cast<int>(wake->readEnd));
  if (wake->writeEnd >= 0) close(static_cast<int>(wake->writeEnd));
  // The -1 values make a second close do nothing.
  wake->readEnd = wake->writeEnd = -1;
}
