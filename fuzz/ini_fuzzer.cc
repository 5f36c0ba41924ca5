// Fuzzes the INI reader.  Input: section line, key line, then the file text.
// Beyond not crashing, lookups must agree with simple rewrites of the text
// that a private-profile reader treats as the same file.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/ini_reader.h"


namespace {

struct Lookup {
  bool found;
  std::string value;
  bool operator==(const Lookup &o) const { return found == o.found && value == o.value; }
};

Lookup Find(std::string_view text, std::string_view section, std::string_view key) {
  Lookup r{false, std::string()};
  r.found = IniFindValue(text, section, key, &r.value);
  if (!r.found) r.value.clear();
  return r;
}

std::string_view NextLine(std::string_view *rest) {
  size_t end = rest->find('\n');
  std::string_view line = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 1);
  return line;
}

std::string Replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// strtoll read of the value's start, held to the int range.
int ReferenceInt(std::string_view value) {
  std::string text(value);
  errno = 0;
  long long n = std::strtoll(text.c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

void CheckParseInt(std::string_view value) {
  FUZZ_CHECK(IniParseInt(value) == ReferenceInt(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view rest(reinterpret_cast<const char *>(data), data != nullptr ? size : 0);
  std::string_view section = NextLine(&rest);
  std::string_view key = NextLine(&rest);
  std::string_view text = rest;

  Lookup base = Find(text, section, key);
  if (base.found) {
    // A value lies within one line of the text.
    FUZZ_CHECK(base.value.find('\n') == std::string::npos);
    FUZZ_CHECK(text.find(base.value) != std::string_view::npos);
    CheckParseInt(base.value);
  }
  CheckParseInt(key);
  CheckParseInt(text.substr(0, 64));

  // CRLF line ends read like LF ones.
  FUZZ_CHECK(Find(Replace(text, "\r\n", "\n"), section, key) == base);
  // Section and key names match without regard to letter case.
  FUZZ_CHECK(Find(text, Upper(section), Upper(key)) == base);

  // The first occurrence wins; a key that was missing is found once added
  // at the end, unless its name cannot be written as a plain line.
  std::string_view s = Trimmed(section);
  std::string_view k = Trimmed(key);
  bool writable = s.find(']') == std::string_view::npos && k.find('=') == std::string_view::npos &&
                  (k.empty() || (k.front() != ';' && k.front() != '['));
  std::string appended(text);
  appended.append("\n[").append(s).append("]\n").append(k).append("=appended\n");
  Lookup after = Find(appended, section, key);
  if (base.found) {
    FUZZ_CHECK(after == base);
  } else if (writable) {
    FUZZ_CHECK(after.found && after.value == "appended");
  }

  // Any int written in decimal reads back, with blanks before and text after.
  if (size >= 4) {
    uint32_t bits = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                    static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    int n = static_cast<int>(bits);
    char number[32];
    std::snprintf(number, sizeof number, " \t%d;x", n);
    FUZZ_CHECK(IniParseInt(number) == n);
  }
  return 0;
}
