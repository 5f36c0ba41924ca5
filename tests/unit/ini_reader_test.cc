// The INI reader and the rest of the POSIX platform layer: configuration
// path, random source.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/ini_reader.h"
#include "platform/platform.h"

namespace {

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
    std::string value = "untouched";
    EXPECT_EQ(IniFindValue(c.text, c.section, c.key, &value), c.found) << c.reason;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.reason;
    }
  }
}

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

// A scratch directory with one INI file in it.
class IniFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ini_reader_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/DravinetConfig.ini";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string &text) {
    std::FILE *f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string ReadString(const char *section, const char *key, const char *def,
                         size_t size = 64, size_t *length = nullptr) {
    std::vector<char> out(size, 'X');
    size_t n = PlatformIniReadString(path_.c_str(), section, key, def, out.data(), size);
    if (length != nullptr) *length = n;
    return std::string(out.data());
  }

  std::string dir_;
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
  Write("\xEF\xBB\xBF; broker\r\n[mqtt_broker]\r\n  ip = \"10.0.0.7\" \r\n PORT = 1884 \r\n");
  size_t length = 0;
  EXPECT_EQ(ReadString("MQTT_Broker", "IP", "127.0.0.1", 64, &length), "10.0.0.7");
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(PlatformIniReadInt(path_.c_str(), "MQTT_Broker", "Port", 1883), 1884);
}

TEST_F(IniFile, TextIsCutToTheBufferLessOne) {
  Write("[S]\nIP=123456789\n");
  size_t length = 0;
  EXPECT_EQ(ReadString("S", "IP", "def", 5, &length), "1234");
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(ReadString("S", "Missing", "abcdefgh", 4, &length), "abc") << "the default too";
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(ReadString("S", "IP", "def", 1, &length), "");
  EXPECT_EQ(length, 0u);
}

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
    Write(std::string("[MQTT_Broker]\nPort=") + c.value + "\n");
    EXPECT_EQ(PlatformIniReadInt(path_.c_str(), "MQTT_Broker", "Port", 1883), c.expected)
        << c.reason;
  }
}

// ---------------------------------------------------------------- paths

// Enters a fresh directory whose absolute path has exactly `length`
// characters, built level by level under /tmp; leaves and removes it all.
class DeepDirectory {
 public:
  explicit DeepDirectory(size_t length) {
    home_ = open(".", O_RDONLY | O_DIRECTORY);
    char tmpl[] = "/tmp/ini_deep.XXXXXX";
    if (home_ < 0 || mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) return;
    root_ = tmpl;
    size_t current = root_.size();
    while (current < length) {
      // Each level adds "/" and its name; keep the last one at least 1 long.
      size_t room = length - current - 1;
      size_t name = room > 200 ? (room - 200 < 2 ? 100 : 200) : room;
      std::string level(name, 'd');
      if (mkdir(level.c_str(), 0700) != 0 || chdir(level.c_str()) != 0) return;
      levels_.push_back(level);
      current += 1 + name;
    }
    ok_ = true;
  }
  ~DeepDirectory() {
    for (size_t i = levels_.size(); i-- > 0;) {
      if (chdir("..") != 0) break;
      rmdir(levels_[i].c_str());
    }
    if (home_ >= 0) {
      if (fchdir(home_) != 0) std::perror("fchdir");
      close(home_);
    }
    if (!root_.empty()) rmdir(root_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  std::string root_;
  std::vector<std::string> levels_;
  bool ok_ = false;
};

std::string WorkingDir() {
  std::vector<char> buffer(PATH_MAX * 2);
  return getcwd(buffer.data(), buffer.size()) != nullptr ? buffer.data() : "";
}

TEST(PlatformConfigPath, JoinsTheWorkingDirectoryAndTheName) {
  DeepDirectory dir(40);
  ASSERT_TRUE(dir.ok());
  std::string expected = WorkingDir() + "/DravinetConfig.ini";
  ASSERT_EQ(expected.size(), 40u + 19u);
  char out[PLATFORM_CONFIG_PATH_SIZE];
  EXPECT_EQ(PlatformConfigPath("DravinetConfig.ini", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), expected);
}

TEST(PlatformConfigPath, TooSmallOutputGivesMinusOneAndEmptyText) {
  DeepDirectory dir(40);
  ASSERT_TRUE(dir.ok());
  char out[59];  // one byte short for 59 characters and the terminator
  std::memset(out, 'X', sizeof out);
  EXPECT_EQ(PlatformConfigPath("DravinetConfig.ini", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  char exact[60];
  EXPECT_EQ(PlatformConfigPath("DravinetConfig.ini", exact, sizeof exact), 0);
  EXPECT_EQ(std::strlen(exact), 59u);
}

TEST(PlatformConfigPath, WorkingDirectoryOfPathMaxLessOneCharactersIsUsed) {
  DeepDirectory dir(PATH_MAX - 1);
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(WorkingDir().size(), static_cast<size_t>(PATH_MAX - 1));
  std::vector<char> out(PLATFORM_CONFIG_PATH_SIZE, 'X');
  EXPECT_EQ(PlatformConfigPath("DravinetConfig.ini", out.data(), out.size()), 0);
  EXPECT_EQ(std::string(out.data()), WorkingDir() + "/DravinetConfig.ini");
}

TEST(PlatformConfigPath, WorkingDirectoryTooLongIsAnErrorWithEmptyText) {
  DeepDirectory dir(PATH_MAX + 300);
  ASSERT_TRUE(dir.ok());
  std::vector<char> out(PLATFORM_CONFIG_PATH_SIZE, 'X');
  EXPECT_EQ(PlatformConfigPath("DravinetConfig.ini", out.data(), out.size()), -1);
  EXPECT_STREQ(out.data(), "") << "no path of a directory above the working one";
  std::vector<char> cwd(PLATFORM_WORKING_PATH_SIZE, 'X');
  EXPECT_EQ(PlatformGetWorkingDir(cwd.data(), cwd.size()), -1);
  EXPECT_STREQ(cwd.data(), "");
}

// ---------------------------------------------------------------- random

TEST(PlatformRandom15, DrawsSpreadOverFifteenBits) {
  std::set<int> seen;
  bool low = false, high = false, odd = false, even = false;
  for (int i = 0; i < 2000; i++) {
    int v = PlatformRandom15();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
    seen.insert(v);
    (v < 16384 ? low : high) = true;
    (v % 2 != 0 ? odd : even) = true;
  }
  EXPECT_GT(seen.size(), 1500u) << "2000 draws from 32768 values repeat rarely";
  EXPECT_TRUE(low && high) << "the top bit varies";
  EXPECT_TRUE(odd && even) << "the low bit varies";
}

// Four draws of a forked child, read back within a bounded wait.
bool ChildDraws(std::vector<int> *draws) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    int values[4];
    for (int &v : values) v = PlatformRandom15();
    ssize_t written = write(fds[1], values, sizeof values);
    _exit(written == static_cast<ssize_t>(sizeof values) ? 0 : 1);
  }
  close(fds[1]);
  int values[4];
  size_t got = 0;
  pollfd pfd = {fds[0], POLLIN, 0};
  while (got < sizeof values && poll(&pfd, 1, 10000) == 1) {
    ssize_t n = read(fds[0], reinterpret_cast<char *>(values) + got, sizeof values - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  if (got != sizeof values) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof values) return false;
  draws->assign(values, values + 4);
  return true;
}

TEST(PlatformRandom15, ForkedProcessDrawsItsOwnSequence) {
  PlatformRandom15();  // the parent's source is in use before the fork
  std::vector<int> child;
  ASSERT_TRUE(ChildDraws(&child));
  std::vector<int> parent;
  for (int i = 0; i < 4; i++) parent.push_back(PlatformRandom15());
  EXPECT_NE(child, parent) << "a child must not repeat its parent's next draws";
  std::vector<int> sibling;
  ASSERT_TRUE(ChildDraws(&sibling));
  EXPECT_NE(child, sibling);
}

}  // namespace
