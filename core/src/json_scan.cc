// The scan mirrors cJSON's recursive descent step for step, with an explicit
// stack in place of recursion; each block names the cJSON function it
// follows.  Written against cJSON 1.7.15 (Debian 12's libcjson1
// 1.7.15-1+deb12u4): a later cJSON may change a rule, and the unit test's
// table and the differential fuzz target, both run against the linked cJSON,
// say so.  Every rule below is cJSON's, including the ones that are not
// JSON's.
#include "core/src/json_scan.h"

#include <cjson/cJSON.h>

#include <cstring>

static_assert(JSON_SCAN_NESTING_LIMIT == CJSON_NESTING_LIMIT,
              "the scan refuses at the depth cJSON refuses at");

namespace {

typedef const unsigned char *Ptr;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// buffer_skip_whitespace: every byte from 1 to 32; the zero byte ends the
// text.
Ptr SkipWhitespace(Ptr p) {
  while (*p != 0 && *p <= 32) p++;
  return p;
}

// parse_number: cJSON copies the run of "0-9+-eE." bytes and lets strtod
// take what it can of it; the parse goes on right after what strtod took.  So "1.", "-.5" and
// "01" are numbers, and "1e" or "1.2.3" are numbers followed by more text.
Ptr ScanNumber(Ptr p) {
  Ptr q = p;
  if (*q == '-' || *q == '+') q++;
  Ptr whole = q;
  while (IsDigit(*q)) q++;
  bool wholeDigits = q != whole;
  bool fractionDigits = false;
  if (*q == '.') {
    Ptr f = q + 1;
    while (IsDigit(*f)) f++;
    fractionDigits = f != q + 1;
    if (wholeDigits || fractionDigits) q = f;
  }
  if (!wholeDigits && !fractionDigits) return nullptr;
  if (*q == 'e' || *q == 'E') {
    Ptr e = q + 1;
    if (*e == '+' || *e == '-') e++;
    if (IsDigit(*e)) {
      while (IsDigit(*e)) e++;
      q = e;
    }
  }
  return q;
}

// cJSON's parse_hex4: a byte that is no hex digit makes the whole value 0,
// which is then a valid code point.
unsigned Hex4(Ptr p) {
  unsigned h = 0;
  for (int i = 0; i < 4; i++) {
    unsigned char c = p[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = 10u + c - 'A';
    } else if (c >= 'a' && c <= 'f') {
      digit = 10u + c - 'a';
    } else {
      return 0;
    }
    h = (h << 4) + digit;
  }
  return h;
}

// utf16_literal_to_utf8: the length of the \u escape at p (6, or 12 for a
// surrogate pair) before the closing quote at end; 0 when cJSON refuses it.
unsigned Utf16EscapeLength(Ptr p, Ptr end) {
  if (end - p < 6) return 0;
  unsigned first = Hex4(p + 2);
  if (first >= 0xDC00 && first <= 0xDFFF) return 0;
  if (first < 0xD800 || first > 0xDBFF) return 6;
  Ptr second = p + 6;
  if (end - second < 6) return 0;
  if (second[0] != '\\' || second[1] != 'u') return 0;
  unsigned low = Hex4(second + 2);
  if (low < 0xDC00 || low > 0xDFFF) return 0;
  return 12;
}

// parse_string, p at the opening quote.  cJSON first finds the closing quote
// (a backslash hides the byte after it), then decodes the escapes in between
// (utf16_literal_to_utf8 for \u); the second
// pass steps over a \u escape by its length whatever it held, so the two
// passes may pair backslashes differently.  Raw control bytes and any high
// bytes are taken as they are.
Ptr ScanString(Ptr p) {
  Ptr end = p + 1;
  while (*end != 0 && *end != '"') {
    if (*end == '\\') {
      if (end[1] == 0) return nullptr;
      end++;
    }
    end++;
  }
  if (*end != '"') return nullptr;
  Ptr r = p + 1;
  while (r < end) {
    if (*r != '\\') {
      r++;
      continue;
    }
    switch (r[1]) {
      case 'b': case 'f': case 'n': case 'r': case 't':
      case '"': case '\\': case '/':
        r += 2;
        break;
      case 'u': {
        unsigned length = Utf16EscapeLength(r, end);
        if (length == 0) return nullptr;
        r += length;
        break;
      }
      default:
        return nullptr;
    }
  }
  return end + 1;
}

bool StartsWith(Ptr p, const char *word) {
  return std::strncmp(reinterpret_cast<const char *>(p), word, std::strlen(word)) == 0;
}

unsigned char CloserOf(unsigned char opener) { return opener == '[' ? ']' : '}'; }

// parse_object's turn up to its parse_value: the name (parse_string, which
// refuses anything but a quote), white space, ':' and white space.
Ptr ScanMemberName(Ptr p) {
  if (*p != '"') return nullptr;
  p = ScanString(p);
  if (p == nullptr) return nullptr;
  p = SkipWhitespace(p);
  if (*p != ':') return nullptr;
  return SkipWhitespace(p + 1);
}

}  // namespace

bool JsonTextParses(const char *text) {
  if (text == nullptr) return false;
  // cJSON_ParseWithLengthOpts: skip_utf8_bom, buffer_skip_whitespace, then
  // parse_value.
  Ptr p = reinterpret_cast<Ptr>(text);
  if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) p += 3;
  p = SkipWhitespace(p);

  // The containers parse_array and parse_object would be inside, innermost
  // last: '[' or '{'.  depth is cJSON's input_buffer->depth.
  unsigned char open[JSON_SCAN_NESTING_LIMIT];
  int depth = 0;

  // Each turn is one parse_value at p.
  for (;;) {
    // parse_value: its kinds in its order.
    if (StartsWith(p, "null")) {
      p += 4;
    } else if (StartsWith(p, "false")) {
      p += 5;
    } else if (StartsWith(p, "true")) {
      p += 4;
    } else if (*p == '"') {
      p = ScanString(p);
      if (p == nullptr) return false;
    } else if (*p == '-' || IsDigit(*p)) {
      p = ScanNumber(p);
      if (p == nullptr) return false;
    } else if (*p == '[' || *p == '{') {
      // parse_array / parse_object up to their first element, which is the
      // next turn's parse_value.
      if (depth >= JSON_SCAN_NESTING_LIMIT) return false;
      unsigned char kind = *p;
      open[depth++] = kind;
      p = SkipWhitespace(p + 1);
      if (*p != CloserOf(kind)) {
        if (kind == '{') {
          p = ScanMemberName(p);
          if (p == nullptr) return false;
        }
        continue;
      }
      // The empty container: their "goto success".
      depth--;
      p++;
    } else {
      return false;
    }

    // A value is complete.  In each container it completes, the loop of
    // parse_array / parse_object goes on: buffer_skip_whitespace, then
    // "while (',')", else the closer and their success (depth--, past the
    // closer), which completes the container as a value of its own.
    for (;;) {
      // cJSON_ParseWithLengthOpts: the text after the outermost value is
      // never looked at.
      if (depth == 0) return true;
      p = SkipWhitespace(p);
      if (*p == ',') break;
      if (*p != CloserOf(open[depth - 1])) return false;
      depth--;
      p++;
    }
    // The loop's next turn, after the ','.
    p = SkipWhitespace(p + 1);
    if (open[depth - 1] == '{') {
      p = ScanMemberName(p);
      if (p == nullptr) return false;
    }
  }
}
