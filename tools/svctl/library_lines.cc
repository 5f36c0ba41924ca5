// Reading the library's diagnostic lines.
#include "library_lines.h"

#include <cstdlib>

#include "core/src/broker_texts.h"

namespace {

// substr stops at the end of s, so an s shorter than prefix compares unequal and nothing past it
// is read.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: for an s shorter than suffix the subtraction would wrap
  // around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A decimal number that is all of text; false otherwise.
bool ReadNumber(std::string_view text, int *out) {
  // Nine digits at most, because 999999999 still fits a 32-bit int and the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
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
    // Code 0 is MQTT's accepted connect, so it is no refusal and the line stays kOther.
    if (ReadNumber(line.substr(kCode.size()), &code) && code != 0) {
      out.kind = LineKind::kRefused;
      const char *text = ConnackRefusalText(code);
      out.why = text != nullptr ? text : "code " + std::to_string(code);
      out.login = code == 4 || code == 5;
    }
    return out;
  }
  // Each of these begins with the one function that prints it.  The lines
  // of other functions carry agent texts (escaped, but still theirs to
  // choose): broker state is never read from them.
  constexpr std::string_view kRefusedBy =
      "[core/src/ostmqtthal][MqttHal_Connect_Callback] Broker refused the connection: ";
  constexpr std::string_view kTlsLine = "[core/src/ostmqtthal][MqttHal_Network_Loop] ";
  constexpr std::string_view kTls = "TLS handshake failed: ";
  constexpr std::string_view kSetting = "[core/src/ostmqtthal][MqttHal_Initialize] ";
  constexpr std::string_view kNoConnection = "; no connection is made";
  if (StartsWith(line, kRefusedBy)) {
    out.kind = LineKind::kRefused;
    out.why = std::string(line.substr(kRefusedBy.size()));
    // This form carries the reason but no code, so login is found by comparing texts. If the
    // printed wording and ConnackRefusalText drift apart, the line is still kRefused but login
    // stays false.
    out.login = out.why == ConnackRefusalText(4) || out.why == ConnackRefusalText(5);
  } else if (StartsWith(line, kTlsLine) && StartsWith(line.substr(kTlsLine.size()), kTls)) {
    out.kind = LineKind::kTls;
    // Only the function's tag is cut off: why keeps "TLS handshake failed: " in front of the
    // detail.
    out.why = std::string(line.substr(kTlsLine.size()));
  } else if (StartsWith(line, kSetting)) {
    std::string_view text = line.substr(kSetting.size());
    // Other lines of the same function lack this ending and stay kOther, as does one with no
    // reason before it.
    if (EndsWith(text, kNoConnection) && text.size() > kNoConnection.size()) {
      out.kind = LineKind::kUnusable;
      out.why = std::string(text.substr(0, text.size() - kNoConnection.size()));
    }
  }
  return out;
}
