// The INI reader: the pure text rules, and the platform's file reads of
// strings and integers built on them.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "platform/ini_reader.h"
#include "platform/platform.h"
#include "support/test_workdir.h"

namespace {

// The value is compared only when found is true; in the other rows it is a filler.
struct FindCase {
  const char *text;
  const char *section;
  const char *key;
  bool found;
  const char *value;
  const char *reason;
};

TEST(IniFindValue, ReadsKeysWithPrivateProfileRules) {
  const FindCase cases[] = {
      {"[MQTT_Broker]\nIP=10.0.0.5\nPort=1884\n", "MQTT_Broker", "IP", true, "10.0.0.5",
       "plain"},
      {"[MQTT_Broker]\nIP=10.0.0.5\nPort=1884\n", "MQTT_Broker", "Port", true, "1884",
       "second key"},
      {"[mqtt_BROKER]\nip=1.2.3.4\n", "MQTT_Broker", "IP", true, "1.2.3.4",
       "section and key ignore letter case"},
      {"  [MQTT_Broker]  \n  IP  =  1.2.3.4  \n", "MQTT_Broker", "IP", true, "1.2.3.4",
       "blanks around names and values"},
      {"[S]\n\tIP\t=\t1.2.3.4\t\n", "S", "IP", true, "1.2.3.4", "tabs are blanks"},
      {"[S]\r\nIP=1.2.3.4\r\nPort=1884\r\n", "S", "IP", true, "1.2.3.4",
       "CRLF: no carriage return left on the value"},
      {"[S]\r\nIP=1.2.3.4\r\nPort=1884\r\n", "S", "Port", true, "1884", "CRLF, later line"},
      {"[S]\n;IP=1.2.3.4\n", "S", "IP", false, "", "comment line"},
      {"[S]\n;IP=1.2.3.4\nIP=5.6.7.8\n", "S", "IP", true, "5.6.7.8",
       "comment skipped, real key read"},
      {"[S]\nIP=first\nIP=second\n", "S", "IP", true, "first", "first occurrence wins"},
      {"[S]\nIPX=1\nIP=2\n", "S", "IP", true, "2", "a longer key name is another key"},
      {"[S]\nX=1\n", "S", "", false, "", "empty key name"},
      {"[S]\nIP\nIP=3\n", "S", "IP", true, "3", "a line without '=' is skipped"},
      {"[S]\nIP=a=b\n", "S", "IP", true, "a=b", "value runs to the line end"},
      {"[S]\nIP=\n", "S", "IP", true, "", "present but empty"},
      {"[S]\nIP=\"10.0.0.1\"\n", "S", "IP", true, "10.0.0.1", "double quotes removed"},
      {"[S]\nIP='10.0.0.1'\n", "S", "IP", true, "10.0.0.1", "single quotes removed"},
      {"[S]\nIP=\"10.0.0.1\n", "S", "IP", true, "\"10.0.0.1", "an unmatched quote stays"},
      {"[S]\nIP=\" x \"\n", "S", "IP", true, " x ", "blanks inside quotes stay"},
      {"[Other]\nIP=1\n[S]\nPort=2\n", "S", "IP", false, "", "key of another section"},
      {"[S]\nPort=2\n[Other]\nIP=1\n", "S", "IP", false, "", "key after the section ends"},
      {"IP=1\n[S]\nPort=2\n", "S", "IP", false, "", "key before any section"},
      {"[SS]\nIP=1\n", "S", "IP", false, "", "a longer section name is another section"},
      {"[Other]\nIP=1\n", "S", "IP", false, "", "missing section"},
      {"", "S", "IP", false, "", "empty text"},
      {"\xEF\xBB\xBF[S]\nIP=1.2.3.4\n", "S", "IP", true, "1.2.3.4",
       "UTF-8 byte order mark before the first section"},
      {"[S]\nIP=1.2.3.4", "S", "IP", true, "1.2.3.4", "last line without line end"},
  };
  for (const FindCase &c : cases) {
    // A starting text that no row expects shows whether the output was written. For "IP=" the call
    // must return true and replace it with an empty string. What happens to the output when
    // nothing is found is not checked.
    std::string value = "untouched";
    EXPECT_EQ(IniFindValue(c.text, c.section, c.key, &value), c.found) << c.reason;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.reason;
    }
  }
}

// Parsing can't fail: text without digits gives 0, just as "0" would, so a caller that needs to
// tell them apart must look at the text. Out-of-range numbers stop at the nearest limit instead of
// wrapping, and the last two rows check that the limits themselves are still read exactly.
TEST(IniParseInt, ReadsTheIntegerAtTheValueStart) {
  const struct {
    const char *value;
    int expected;
    const char *reason;
  } cases[] = {
      {"1884", 1884, "plain"},
      {"1884abc", 1884, "digits up to the first other character"},
      {"  -5", -5, "leading blanks and a sign"},
      {"+7", 7, "plus sign"},
      {"12 34", 12, "stops at the blank"},
      {"abc", 0, "no digits"},
      {"", 0, "empty"},
      {"-", 0, "a sign alone"},
      {"99999999999", INT_MAX, "saturates high"},
      {"-99999999999", INT_MIN, "saturates low"},
      {"2147483647", INT_MAX, "largest int"},
      {"-2147483648", INT_MIN, "smallest int"},
  };
  for (const auto &c : cases) EXPECT_EQ(IniParseInt(c.value), c.expected) << c.reason;
}

// A scratch working directory, at first without an INI file.
class IniFile : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, so a file written by one can't be seen by another. The
    // check that follows is fatal because the path is built from the directory.
    work_.reset(new svtest::ScopedWorkDir(0));
    ASSERT_TRUE(work_->ok);
    path_ = work_->dir + "/DravinetConfig.ini";
  }
  void TearDown() override { work_.reset(); }
  // A failed assertion here leaves only this helper; the calling test continues and reports its
  // own mismatches as well.
  void Write(const std::string &text) { ASSERT_TRUE(work_->WriteIni(text)); }
  std::string ReadString(const char *section, const char *key, const char *def,
                         size_t size = 64, size_t *length = nullptr) {
    // Filled with 'X' so that a missing terminator or a stray tail shows up in the returned text.
    // The size must be at least 1 to hold the terminator. The reported length is handed back
    // separately, so that it can be checked against the text.
    std::vector<char> out(size, 'X');
    size_t n = PlatformIniReadString(path_.c_str(), section, key, def, out.data(), size);
    if (length != nullptr) *length = n;
    return std::string(out.data());
  }

  std::unique_ptr<svtest::ScopedWorkDir> work_;
  std::string path_;
};

TEST_F(IniFile, MissingFileSectionOrKeyGiveTheDefaults) {
  size_t length = 0;
  EXPECT_EQ(ReadString("MQTT_Broker", "IP", "127.0.0.1", 64, &length), "127.0.0.1");
  EXPECT_EQ(length, 9u);
  EXPECT_EQ(PlatformIniReadInt(path_.c_str(), "MQTT_Broker", "Port", 1883), 1883);

  Write("[Other]\nIP=10.0.0.9\nPort=9\n");
  EXPECT_EQ(ReadString("MQTT_Broker", "IP", "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(PlatformIniReadInt(path_.c_str(), "MQTT_Broker", "Port", 1883), 1883);

  Write("[MQTT_Broker]\nHost=10.0.0.9\n");
  EXPECT_EQ(ReadString("MQTT_Broker", "IP", "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(PlatformIniReadInt(path_.c_str(), "MQTT_Broker", "Port", 1883), 1883);
}

TEST_F(IniFile, ReadsACrlfFileWithBomLikeAPlainOne) {
  // Several rules meet here: the byte order mark stands before a comment, and names differ in case
  // and have blanks around them. The blank and carriage return after the closing quote must go
  // before the quotes can be recognized as a pair.
  Write("\xEF\xBB\xBF; broker\r\n[mqtt_broker]\r\n  ip = \"10.0.0.7\" \r\n PORT = 1884 \r\n");
  size_t length = 0;
  EXPECT_EQ(ReadString("MQTT_Broker", "IP", "127.0.0.1", 64, &length), "10.0.0.7");
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(PlatformIniReadInt(path_.c_str(), "MQTT_Broker", "Port", 1883), 1884);
}

TEST_F(IniFile, TextIsCutToTheBufferLessOne) {
  Write("[S]\nIP=123456789\n");
  size_t length = 0;
  // Five bytes hold 4 characters and the terminator. The length is that of the cut text, 4, not
  // the 9 characters in the file.
  EXPECT_EQ(ReadString("S", "IP", "def", 5, &length), "1234");
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(ReadString("S", "Missing", "abcdefgh", 4, &length), "abc") << "the default too";
  EXPECT_EQ(length, 3u);
  // With room for the terminator only, the result is empty even though the key exists, and the
  // default is not used in its place.
  EXPECT_EQ(ReadString("S", "IP", "def", 1, &length), "");
  EXPECT_EQ(length, 0u);
}

// An empty value gives the default here although IniParseInt turns "" into 0, so emptiness must be
// decided before parsing. "abc" is not empty and does reach the parser, which gives 0.
TEST_F(IniFile, IntegerKeysReadFromTheValueStart) {
  const struct {
    const char *value;
    int expected;
    const char *reason;
  } cases[] = {
      {"1884abc", 1884, "trailing text ignored"},
      {"  -5", -5, "blanks and sign"},
      {"abc", 0, "no digits: 0, not the default"},
      {"", 1883, "empty: the default"},
      {"\"1884\"", 1884, "quotes removed first"},
  };
  for (const auto &c : cases) {
    // Each round must replace the file, not add to it: the first occurrence of a key wins, so an
    // appended line would leave 1884 in force for the later rows.
    Write(std::string("[MQTT_Broker]\nPort=") + c.value + "\n");
    EXPECT_EQ(PlatformIniReadInt(path_.c_str(), "MQTT_Broker", "Port", 1883), c.expected)
        << c.reason;
  }
}

}  // namespace
