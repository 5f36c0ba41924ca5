// How sv-win-host and its driver write texts on the lines between them:
// bytes below 0x21, '\', '-' and above 0x7e as \xHH; "-" is the empty text.
// Header-only, so the Windows host and the Linux driver share it.
#ifndef SV_TESTS_WINDOWS_HOST_TEXT_H
#define SV_TESTS_WINDOWS_HOST_TEXT_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace svtest {

inline std::string EscapeHostText(const char* bytes, size_t length) {
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c <= 0x20 || c == '\\' || c == '-' || c > 0x7e) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s.empty() ? std::string("-") : s;
}

inline std::string EscapeHostText(const std::string& text) {
  return EscapeHostText(text.data(), text.size());
}

inline std::string UnescapeHostText(const std::string& text) {
  if (text == "-") return std::string();
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace svtest

#endif  // SV_TESTS_WINDOWS_HOST_TEXT_H
