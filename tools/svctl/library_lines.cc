// Reading the library's diagnostic lines.
#include "library_lines.h"

#include <cstdlib>

#include "core/src/broker_texts.h"

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A decimal number that is all of text; false otherwise.
bool ReadNumber(std::string_view text, int *out) {
  if (text.empty() || text.size() > 9) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// The text of a "[source][function] text" line, or "" for another line.
std::string_view BracketedText(std::string_view line) {
  if (!StartsWith(line, "[")) return {};
  size_t mid = line.find("][");
  if (mid == std::string_view::npos) return {};
  size_t close = line.find("] ", mid + 2);
  if (close == std::string_view::npos) return {};
  return line.substr(close + 2);
}

}  // namespace

LibraryLine ReadLibraryLine(std::string_view line) {
  LibraryLine out;
  constexpr std::string_view kAddress = "Broker IP:";
  constexpr std::string_view kCode = "MqttHal_Connect_Callback code=";
  if (StartsWith(line, kAddress)) {
    size_t port = line.rfind(" Port:");
    int number = 0;
    if (port != std::string_view::npos && port >= kAddress.size() &&
        ReadNumber(line.substr(port + 6), &number)) {
      out.kind = LineKind::kAddress;
      out.address.host = std::string(line.substr(kAddress.size(), port - kAddress.size()));
      out.address.port = number;
    }
    return out;
  }
  if (StartsWith(line, kCode)) {
    int code = 0;
    if (ReadNumber(line.substr(kCode.size()), &code) && code != 0) {
      out.kind = LineKind::kRefused;
      const char *text = ConnackRefusalText(code);
      out.why = text != nullptr ? text : "code " + std::to_string(code);
      out.login = code == 4 || code == 5;
    }
    return out;
  }
  std::string_view text = BracketedText(line);
  constexpr std::string_view kRefusedBy = "Broker refused the connection: ";
  constexpr std::string_view kTls = "TLS handshake failed: ";
  constexpr std::string_view kNoConnection = "; no connection is made";
  if (StartsWith(text, kRefusedBy)) {
    out.kind = LineKind::kRefused;
    out.why = std::string(text.substr(kRefusedBy.size()));
    out.login = out.why == ConnackRefusalText(4) || out.why == ConnackRefusalText(5);
  } else if (StartsWith(text, kTls)) {
    out.kind = LineKind::kTls;
    out.why = std::string(text);
  } else if (EndsWith(text, kNoConnection) && text.size() > kNoConnection.size()) {
    out.kind = LineKind::kUnusable;
    out.why = std::string(text.substr(0, text.size() - kNoConnection.size()));
  }
  return out;
}
