// What svctl learns from the library's diagnostic lines.  The public header
// says nothing about a broker that refuses the login: the library raises no
// event for it and keeps trying.  Its lines say which broker it tries and
// why that broker would not have it.
#ifndef SVCTL_LIBRARY_LINES_H
#define SVCTL_LIBRARY_LINES_H

#include <string>
#include <string_view>

#include "broker_address.h"

enum class LineKind {
  kOther,
  kAddress,   // "Broker IP:%s Port:%d": the broker tried next
  kRefused,   // the broker answered the connect with a refusal
  kTls,       // the TLS handshake failed
  kUnusable,  // a setting cannot be used: no connection is ever made
};

struct LibraryLine {
  LineKind kind = LineKind::kOther;
  std::string why;        // kRefused, kTls, kUnusable: the reason, for people
  bool login = false;     // kRefused: the login was refused
  BrokerAddress address;  // kAddress
};

// Reads one whole line, without its line end, as the library prints it.
// Only a line that begins as the library's own line of that kind begins
// says anything; every other line, a line that merely holds those words
// among them, is kOther.
LibraryLine ReadLibraryLine(std::string_view line);

#endif  // SVCTL_LIBRARY_LINES_H
