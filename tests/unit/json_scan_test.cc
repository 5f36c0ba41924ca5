// The validating scan against the linked cJSON: each row is one of cJSON's
// rules, with what cJSON_Parse answers, and the scan must answer the same.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>

#include "core/src/json_scan.h"

namespace {

// Builds the nesting and width rows, where writing the text out would hide its size: Repeat("[",
// 1000) is 1000 characters. A count of zero or less gives the empty string.
std::string Repeat(const std::string &piece, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

// One JSON text and the answer expected of both parsers. The text is a std::string because two
// rows carry a zero byte and pass their length explicitly: {"a":1 is 6 bytes, with the zero and
// the brace 8.
struct Row {
  std::string text;
  bool parses;
  const char *reason;
};

TEST(JsonScan, AnswersAsCJsonForEachOfItsRules) {
  // The expected answer is written out rather than taken from cJSON, so a change in the library
  // shows up as such. In the DEL row the literal is split after \x7f, since the hex escape would
  // otherwise take the following 1 as a digit. The last row puts 5001 empty arrays inside one,
  // which is only two levels deep.
  const Row rows[] = {
      {"{\"quilCommData\":{\"a\":[1,\"x\",true,false,null]}}", true, "an ordinary message"},
      {"", false, "nothing at all"},
      {" \t\r\n", false, "white space only"},
      {"{\"a\":1} and then text", true, "text after the first value is never read"},
      {"{\"a\":1}}", true, "even a stray closing brace after it"},
      {std::string("{\"a\":1\0}", 8), false, "reading stops at the first zero byte"},
      {std::string("[1]\0garbage", 11), true, "what follows the zero byte does not count"},
      {"\xEF\xBB\xBF{\"a\":1}", true, "a leading BOM is skipped"},
      {"\xEF\xBB\xBF", false, "a BOM and nothing else"},
      {"\x01\x1f {\"a\":1}", true, "every byte from 1 to 32 is white space"},
      {"{\"a\":\x7f" "1}", false, "DEL is not white space"},
      {"[\"a\x01\tb\n\"]", true, "raw control bytes inside a text"},
      {"[\"\xff\xfe\xc3\x28\xed\xa0\x80\"]", true, "no UTF-8 check inside a text"},
      {"[1.,-.5,01,-0,1e5,1E+5,1e-5]", true, "numbers are what strtod takes: 1. -.5 01"},
      {"[.5]", false, "a number cannot begin with a point"},
      {"[+1]", false, "nor with a plus"},
      {"-", false, "a minus alone is no number"},
      {"[-.]", false, "nor a minus and a point"},
      {"1e", true, "an exponent without digits is left for the text after the value"},
      {"[1e]", false, "which inside an array is an error"},
      {"[1e+]", false, "also with its sign"},
      {"1.2.3", true, "strtod stops at the second point"},
      {"[1.2.3]", false, "which an array does not accept"},
      {"[1-2]", false, "a minus after the digits is not a separator"},
      {"[" + std::string(200, '9') + ".5e-3]", true, "no bound on a number's length"},
      {"[1e99999]", true, "overflow is still a number"},
      {"nul", false, "a literal cut short"},
      {"[nulls]", false, "a literal with more after it inside an array"},
      {"nulls", true, "but alone it is null and trailing text"},
      {"[\"\\b\\f\\n\\r\\t\\\"\\\\\\/\"]", true, "the eight short escapes"},
      {"[\"\\x\"]", false, "any other short escape"},
      {"[\"\\u00e9\\u20AC\"]", true, "\\u escapes, either letter case"},
      {"[\"\\uZZZZ\"]", true, "hex digits are not checked: the value becomes 0"},
      {"[\"\\u12\"]", false, "fewer than four characters before the closing quote"},
      {"[\"\\ud83d\\ude00\"]", true, "a surrogate pair"},
      {"[\"\\udc00\"]", false, "a low surrogate alone"},
      {"[\"\\ud800x\"]", false, "a high surrogate without its pair"},
      {"[\"\\ud800\\u0041\"]", false, "a high surrogate followed by a non-surrogate"},
      {"[\"\\uabc\\\\\"]", true, "the escape's four characters may hold a backslash"},
      {"[\"\\u12\\\"\\\"]", false, "the \\u skip can pair backslashes anew"},
      {"[\"abc\\", false, "a backslash at the end"},
      {"[\"abc", false, "a text without its closing quote"},
      {"[1,]", false, "a trailing comma in an array"},
      {"{\"a\":1,}", false, "a trailing comma in an object"},
      {"{a:1}", false, "a name must be a text"},
      {"{\"a\" 1}", false, "a name needs its colon"},
      {"[[],{},[{}]]", true, "empty containers"},
      {Repeat("[", 1000) + Repeat("]", 1000), true, "1000 levels is the nesting limit"},
      {Repeat("[", 1001) + Repeat("]", 1001), false, "1001 is over it"},
      {Repeat("{\"a\":", 1000) + "1" + Repeat("}", 1000), true, "objects count the same"},
      {Repeat("{\"a\":", 1001) + "1" + Repeat("}", 1001), false, "and hit the same limit"},
      {"[" + Repeat("[],", 5000) + "[]]", true, "width is not depth"},
  };
  // The checks in here are EXPECTs, so a row that fails does not keep the later ones from running.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.reason);
    cJSON *document = cJSON_Parse(row.text.c_str());
    // Only whether there is a tree matters. This is noted before the delete, after which the
    // pointer must not be used; deleting a null document does nothing.
    bool parsed = document != nullptr;
    cJSON_Delete(document);
    // Tells the two causes of a mismatch apart: a failure here means the library disagrees with
    // the table, a failure on the next check alone means the scan does.
    EXPECT_EQ(parsed, row.parses) << "the linked cJSON changed its rule";
    // c_str() hands the scan the same bytes as cJSON, up to the first zero byte, whatever the
    // string's own length.
    EXPECT_EQ(JsonTextParses(row.text.c_str()), row.parses);
  }
}

}  // namespace
