// The socket calls svctl serve makes beside its HTTP library: a peer's
// address, a wait on many sockets at once, reads that never block, and a
// wake-up for that wait.  Linked into svctl only, never into the library.
#ifndef TOOLS_COMMON_SERVE_NET_H
#define TOOLS_COMMON_SERVE_NET_H

#include <cstddef>
#include <cstdint>
#include <string>

// A connected socket as the HTTP library hands it over (a descriptor on
// POSIX, a SOCKET on Windows).
using NetSocket = std::intptr_t;

// The numeric address and port of the socket's peer (peer) or of its own
// end; false when the system cannot say.
bool NetAddress(NetSocket sock, bool peer, std::string *ip, int *port);

struct NetPollEntry {
  NetSocket sock;
  bool ready;  // out: readable, closed or failed; a read tells which
};

// Waits up to timeoutMs for any entry to be ready; the count ready, 0 on
// timeout, -1 when the wait itself failed.
int NetPollRead(NetPollEntry *entries, size_t count, int timeoutMs);

// Waits up to timeoutMs until the socket can be written (or has failed).
bool NetWaitWritable(NetSocket sock, int timeoutMs);

// Reads what is there without waiting: the count read, 0 at the peer's end,
// -1 when nothing is there yet, -2 on a failure.
long NetReceive(NetSocket sock, char *buf, size_t size);

// Sends, waiting as the socket's send timeout allows (wait) or not at all;
// the count sent or -1.  A peer that has gone raises no signal.
long NetSend(NetSocket sock, const char *data, size_t size, bool wait);

// Ends both directions, so a thread blocked on the socket returns, then
// frees it.
void NetShutdown(NetSocket sock);
// Ends the sending direction only: the peer reads what was sent, then the
// end.
void NetShutdownSend(NetSocket sock);
void NetClose(NetSocket sock);

// A socket that NetWakeSignal makes readable, to end a NetPollRead early.
struct NetWake {
  NetSocket readEnd = -1;
  NetSocket writeEnd = -1;
};
bool NetWakeOpen(NetWake *wake);
void NetWakeSignal(const NetWake &wake);
void NetWakeDrain(const NetWake &wake);
void NetWakeClose(NetWake *wake);

#endif  // TOOLS_COMMON_SERVE_NET_H
