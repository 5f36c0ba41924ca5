// Windows side of svctl serve's socket calls: WSAPoll, and a loopback UDP
// socket that sends itself a byte for the wake-up (WSAPoll takes sockets
// only).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "tools/common/serve_net.h"

namespace {
// The Winsock version of the same calls, with WSAGetLastError sorted into the result codes of
// serve_net.h. It keeps no state of its own. The wake-up is one UDP socket connected to itself, so
// NetWakeSignal's byte arrives on the handle that NetPollRead watches, and NetWakeDrain has to
// read it off before the next wait.
SOCKET AsSocket(NetSocket sock) { return static_cast<SOCKET>(sock); }
}  // namespace

bool NetAddress(NetSocket sock, bool peer, std::string *ip, int *port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  int rc = peer ? getpeername(AsSocket(sock), reinterpret_cast<sockaddr *>(&addr), &len)
                : getsockname(AsSocket(sock), reinterpret_cast<sockaddr *>(&addr), &len);
  if (rc != 0) return false;
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  // The numeric flags keep this from doing a name lookup and cover IPv4 and IPv6 alike.
  if (getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, host, sizeof host,
                  serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  *ip = host;
  *port = atoi(serv);
  return true;
}

int NetPollRead(NetPollEntry *entries, size_t count, int timeoutMs) {
  std::vector<WSAPOLLFD> fds(count);
  for (size_t i = 0; i < count; i++) {
    fds[i].fd = AsSocket(entries[i].sock);
    fds[i].events = POLLRDNORM;
  }
  int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  if (n < 0) return -1;
  for (size_t i = 0; i < count; i++) entries[i].ready = fds[i].revents != 0;
  return n;
}

bool NetWaitWritable(NetSocket sock, int timeoutMs) {
  WSAPOLLFD fd{};
  fd.fd = AsSocket(sock);
  fd.events = POLLWRNORM;
  return WSAPoll(&fd, 1, timeoutMs) > 0;
}

long NetReceive(NetSocket sock, char *buf, size_t size) {
  // Called only once a poll said the socket is ready, so it does not wait.
  u_long avail = 0;
  // A count of zero fits both an idle connection and one the peer has ended. Peeking one byte
  // tells them apart and leaves that byte for the real read below.
  if (ioctlsocket(AsSocket(sock), FIONREAD, &avail) == 0 && avail == 0) {
    char probe;
    int p = recv(AsSocket(sock), &probe, 1, MSG_PEEK);
    if (p == 0) return 0;
    if (p < 0) return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
  }
  // recv takes an int, so the size is capped before the cast; a larger buffer is just filled over
  // several calls.
  int n = recv(AsSocket(sock), buf, static_cast<int>(size > 65536 ? 65536 : size), 0);
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

long NetSend(NetSocket sock, const char *data, size_t size, bool wait) {
  // This call passes no per-send flag for not waiting, so a poll with a zero timeout comes first.
  if (!wait && !NetWaitWritable(sock, 0)) return -1;
  int n = send(AsSocket(sock), data, static_cast<int>(size > 65536 ? 65536 : size), 0);
  return n < 0 ? -1 : n;
}

void NetShutdown(NetSocket sock) { shutdown(AsSocket(sock), SD_BOTH); }

void NetShutdownSend(NetSocket sock) { shutdown(AsSocket(sock), SD_SEND); }

void NetClose(NetSocket sock) { closesocket(AsSocket(sock)); }

bool NetWakeOpen(NetWake *wake) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // Port 0 lets the system pick a free one, getsockname reads it back into addr, and connecting to
  // that address makes plain send go to the socket itself.
  if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return false;
  }
  u_long nonblocking = 1;
  // Without this the drain loop would block once the last datagram is read.
  ioctlsocket(s, FIONBIO, &nonblocking);
  wake->readEnd = wake->writeEnd = static_cast<NetSocket>(s);
  return true;
}

void NetWakeSignal(const NetWake &wake) {
  char one = 1;
  send(AsSocket(wake.writeEnd), &one, 1, 0);
}

void NetWakeDrain(const NetWake &wake) {
  char buf[64];
  while (recv(AsSocket(wake.readEnd), buf, sizeof buf, 0) > 0) {
  }
}

void NetWakeClose(NetWake *wake) {
  // Both ends are the same socket, so it is closed once.
  if (wake->readEnd != -1) closesocket(AsSocket(wake->readEnd));
  wake->readEnd = wake->writeEnd = -1;
}
