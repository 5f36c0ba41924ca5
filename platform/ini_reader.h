// The INI reader behind PlatformIniReadString/Int on POSIX, kept apart from
// file access so that it can be tested and fuzzed on memory.
#ifndef PLATFORM_INI_READER_H
#define PLATFORM_INI_READER_H

#include <string>
#include <string_view>

// Finds key in section within the text of an INI file, with private-profile
// rules: names match without regard to letter case, blanks around names and
// values are trimmed, one pair of matching quotes around a value is removed,
// lines starting with ';' are comments, CRLF reads like LF, and the first
// occurrence wins.  Returns true and sets *value when found.
bool IniFindValue(std::string_view text, std::string_view section,
                  std::string_view key, std::string *value);

// The integer at the start of value (blanks, an optional sign, decimal
// digits); 0 without digits; saturates at the int range.
int IniParseInt(std::string_view value);

#endif  // PLATFORM_INI_READER_H
