// The requests svctl sends, and the export each goes through.
#include "request_kinds.h"

#include "serviceapi.h"

#include <cstdio>

std::string DefaultRequest(RequestKind kind, const std::string &sessionId) {
  // The start form is 85 characters without its id and MakeSessionId gives at most 63, so such a
  // request needs 148 of these bytes plus the terminator.
  char text[256];
  if (kind == RequestKind::kStart) {
    std::snprintf(text, sizeof text,
                  "{\"quilCommData\":{\"commCmd\":2053,\"handlerName\":\"general\","
                  "\"sessionID\":\"%s\",\"interval\":1}}",
                  sessionId.c_str());
  } else {
    std::snprintf(text, sizeof text,
                  "{\"quilCommData\":{\"commCmd\":2056,\"handlerName\":\"general\","
                  "\"sessionID\":\"%s\"}}",
                  sessionId.c_str());
  }
  return text;
}

int SendRequest(RequestKind kind, const std::string &service, const std::string &text) {
  const char *name = service.c_str();
  int length = static_cast<int>(text.size());
  switch (kind) {
    case RequestKind::kStart: return SV_AutoReportStart(name, text.c_str(), length);
    case RequestKind::kStop: return SV_AutoReportStop(name, text.c_str(), length);
    // Actions leave the switch for the call below, which gives the function a return on every
    // path. With no default, a compiler can warn when a new kind has no case.
    case RequestKind::kAction: break;
  }
  return SV_Action(name, text.c_str(), length);
}
