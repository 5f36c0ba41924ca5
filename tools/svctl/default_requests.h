// The requests svctl sends for start and stop when none is given, in the
// sample agent's terms (docs/sv-agent.md): auto-report start (commCmd 2053)
// every second, auto-report stop (2056).  %s is a session id of svctl's,
// echoed in the reply, which is how svctl tells its own reply from other
// hosts'.
#ifndef SVCTL_DEFAULT_REQUESTS_H
#define SVCTL_DEFAULT_REQUESTS_H

constexpr char kDefaultStartFormat[] =
    "{\"quilCommData\":{\"commCmd\":2053,\"handlerName\":\"general\","
    "\"sessionID\":\"%s\",\"interval\":1}}";
constexpr char kDefaultStopFormat[] =
    "{\"quilCommData\":{\"commCmd\":2056,\"handlerName\":\"general\","
    "\"sessionID\":\"%s\"}}";

#endif  // SVCTL_DEFAULT_REQUESTS_H
