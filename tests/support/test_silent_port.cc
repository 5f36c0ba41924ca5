// A listening socket with a full accept queue, and a reader of the
// connects that hang on it.
#include "support/test_silent_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace svtest {
namespace {

// Open listens with a backlog of 0, then connects non-blocking sockets to its own port until one
// stays unanswered for kAnswerMs, the sign of a full queue. Nothing accepts these connections, and
// fillers keeps them open so that the queue stays full until Close. AttemptPending looks for a
// further connect in the kernel's socket table and uses filler_ports to leave out the object's
// own. At most kMaxFillers sockets are tried before Open gives up.
constexpr int kMaxFillers = 16;
// A connect into a queue with room completes at once on loopback; one
// without an answer this long found the queue full.
constexpr int kAnswerMs = 300;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

SilentPort::~SilentPort() { Close(); }

void SilentPort::Close() {
  for (int f : fillers) close(f);
  fillers.clear();
  filler_ports.clear();
  if (fd >= 0) close(fd);
  fd = -1;
  port = 0;
}

bool SilentPort::Open(int wanted) {
  Close();
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  int one = 1;
  // Lets a given port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = Loopback(wanted);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 0) != 0) {
    error = std::string("bind/listen: ") + std::strerror(errno);
    return false;
  }
  port = LocalPort(fd);
  for (int i = 0; i < kMaxFillers; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (f < 0) break;
    fillers.push_back(f);
    sockaddr_in to = Loopback(port);
    int rc = connect(f, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Read after connect, which is what gives an unbound socket its local port, even while the
    // connect is pending.
    filler_ports.push_back(LocalPort(f));
    if (rc == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd p{f, POLLOUT, 0};
    // The unanswered socket stays in fillers, still in SYN_SENT, which is why AttemptPending must
    // know its port.
    if (poll(&p, 1, kAnswerMs) == 0) return true;  // unanswered: the queue is full
  }
  error = "the accept queue did not fill";
  return false;
}

bool SilentPort::AttemptPending() const {
  std::FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool pending = false;
  while (!pending && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned local_ip, local_port, remote_ip, remote_port, state;
    // The ports in the table are hexadecimal, 1883 standing as 075B. The heading line does not
    // yield five fields and is skipped.
    if (std::sscanf(line, " %*u: %X:%X %X:%X %X", &local_ip, &local_port, &remote_ip,
                    &remote_port, &state) != 5)
      continue;
    const bool ours = std::find(filler_ports.begin(), filler_ports.end(),
                                static_cast<int>(local_port)) != filler_ports.end();
    pending = state == 2 /* SYN_SENT */ && static_cast<int>(remote_port) == port && !ours;
  }
  std::fclose(f);
  return pending;
}

}  // namespace svtest
