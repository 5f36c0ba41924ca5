// The random sources: spread of the 15-bit draws, a forked child drawing a
// sequence of its own, and the bytes for keys.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/platform.h"

namespace {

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

// Hash keys come from here: every byte written, no two draws alike.
TEST(PlatformRandomBytes, FillsEveryByteAndNoTwoDrawsAgree) {
  std::set<std::vector<unsigned char>> keys;
  for (int i = 0; i < 64; i++) {
    std::vector<unsigned char> key(16);
    ASSERT_TRUE(PlatformRandomBytes(key.data(), key.size())) << "this machine has a source";
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 64u);

  // A long draw, and one of odd length in the middle of a buffer: zeros
  // where about 1 byte in 256 would be, the bytes around it untouched.
  std::vector<unsigned char> buffer(4098, 0);
  ASSERT_TRUE(PlatformRandomBytes(buffer.data() + 1, 4096));
  size_t zeros = 0;
  for (size_t i = 1; i <= 4096; i++) zeros += buffer[i] == 0;
  EXPECT_LT(zeros, 60u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[4097], 0);
  EXPECT_TRUE(PlatformRandomBytes(nullptr, 0));
}

}  // namespace
