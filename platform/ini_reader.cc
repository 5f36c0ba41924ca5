// INI files read the way a Windows user expects of private-profile files.
#include "platform/ini_reader.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only ASCII letters, whatever the locale; bytes from 0x80 up must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Walks the text once and stops at the first match, so a repeated section continues the earlier
// one and a duplicate key is ignored. value is untouched when nothing matches.
bool IniFindValue(std::string_view text, std::string_view section,
                  std::string_view key, std::string *value) {
  // A UTF-8 byte order mark would hide the '[' of a header on the first line.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
    text.remove_prefix(3);
  section = Trim(section);
  key = Trim(key);
  bool inSection = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      line.remove_prefix(1);
      size_t close = line.find(']');
      // Without a ']' close is npos and the rest of the line is the name, so "[net" opens net. Any
      // header that doesn't match ends the section.
      inSection = EqualNoCase(Trim(line.substr(0, close)), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualNoCase(Trim(line.substr(0, eq)), key)) continue;
    // Only the first '=' splits the line: "a=b=c" gives "b=c".
    std::string_view v = Trim(line.substr(eq + 1));
    // Strips one matching pair of quotes after trimming, so blanks inside them survive. The size
    // test keeps a lone quote from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    value->assign(v.data(), v.size());
    return true;
  }
  return false;
}

// Reads leading digits and ignores what follows: "12ab" gives 12, "abc" gives 0.
int IniParseInt(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && IsBlank(value[i])) i++;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    i++;
  }
  long long n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) {
    n = n * 10 + (value[i] - '0');
    // Capping at 2147483648 on each digit keeps n from overflowing on long input. The cap is one
    // above INT_MAX so that "-2147483648" still reads exactly; a positive value is lowered below.
    if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  return static_cast<int>(n);
}

// Reads the whole file; false when it cannot be opened.
static bool ReadFile(const char *path, std::string *text) {
  if (path == nullptr || path[0] == '\0') return false;
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  std::fclose(f);
  return true;
}

// Reads the file afresh on each call. def stands in when the file or key isn't found, but a key
// with an empty value gives an empty string.
size_t PlatformIniReadString(const char *path, const char *section,
                             const char *key, const char *def, char *out,
                             size_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  std::string text;
  std::string value;
  const char *result = def != nullptr ? def : "";
  if (section != nullptr && key != nullptr && ReadFile(path, &text) &&
      IniFindValue(text, section, key, &value))
    result = value.c_str();
  int n = std::snprintf(out, outSize, "%s", result);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the untruncated length: "abcdef" with outSize 4 stores "abc" and returns 3.
  return static_cast<size_t>(n) < outSize ? static_cast<size_t>(n) : outSize - 1;
}

// Unlike the string reader, an empty value gives def; text without digits still gives 0.
int PlatformIniReadInt(const char *path, const char *section, const char *key,
                       int def) {
  std::string text;
  std::string value;
  if (section == nullptr || key == nullptr || !ReadFile(path, &text) ||
      !IniFindValue(text, section, key, &value) || value.empty())
    return def;
  return IniParseInt(value);
}
