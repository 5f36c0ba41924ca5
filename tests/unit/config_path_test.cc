// The configuration path: the working directory and the file name joined,
// up to the longest working directory the platform allows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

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

}  // namespace
