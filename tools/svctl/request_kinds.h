// The three kinds of request svctl sends to a service, from the command line and
// from serve's page alike.
#ifndef SVCTL_REQUEST_KINDS_H
#define SVCTL_REQUEST_KINDS_H

#include <string>

enum class RequestKind { kStart, kStop, kAction };

// The request start or stop sends when none is given, in the sample agent's
// terms (docs/sv-agent.md): auto-report start (commCmd 2053) every second,
// auto-report stop (2056).  sessionId is echoed in the reply, which is how
// svctl tells its own reply from other hosts'.
std::string DefaultRequest(RequestKind kind, const std::string &sessionId);

// Hands text to the library's export for kind: its result.
int SendRequest(RequestKind kind, const std::string &service, const std::string &text);

#endif  // SVCTL_REQUEST_KINDS_H
