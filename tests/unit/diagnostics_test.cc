// The diagnostic line writer: where each setting of "Log" sends the lines,
// appending and flushing a log file, and the fallback when it cannot open;
// the escape that keeps an agent's text inside its line.
#include "core/src/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_workdir.h"

namespace {

using svtest::ReadFile;
using svtest::ScopedTempDir;
using svtest::WriteFile;

struct Captured {
  std::string out;
  std::string err;
};

// One line through each writer, standard output and error captured.
Captured PrintBoth() {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  DiagnosticPrint("Broker IP:%s Port:%d\n", "127.0.0.1", 1883);
  DiagnosticPrintError("Unable to start loop: %i\n", 11);
  Captured c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

const char kOut[] = "Broker IP:127.0.0.1 Port:1883\n";
const char kErr[] = "Unable to start loop: 11\n";

struct DiagnosticsTest : testing::Test {
  void TearDown() override { DiagnosticsClose(); }
};

TEST_F(DiagnosticsTest, EachKeywordSendsBothLinesWhereItSays) {
  struct Case {
    const char *setting;
    std::string out;
    std::string err;
  } cases[] = {
      {nullptr, kOut, kErr},                     // nothing configured: the default streams
      {"", kOut, kErr},                          // empty key: the same
      {"stdout", kOut, kErr},                    // the default said aloud
      {"STDOUT", kOut, kErr},                    // keywords read like INI names
      {"stderr", "", std::string(kOut) + kErr},  // everything on standard error
      {"Stderr", "", std::string(kOut) + kErr},
      {"none", "", ""},                          // not even the stderr line
      {"NONE", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "(null)" : c.setting);
    ASSERT_EQ(DiagnosticsOpen(c.setting), 0);
    Captured got = PrintBoth();
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(DiagnosticsTest, AFileIsAppendedToAndEachLineIsThereAtOnce) {
  const ScopedTempDir temp("svdiag");
  ASSERT_TRUE(temp.ok());
  std::string path = temp.dir + "/library.log";
  ASSERT_TRUE(WriteFile(path, "earlier line\n"));

  ASSERT_EQ(DiagnosticsOpen(path.c_str()), 0);
  Captured got = PrintBoth();
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
  // Read while the writer still holds the file open, with no capture in
  // between to flush the streams: nothing waits in a buffer.
  DiagnosticPrint("next\n");
  EXPECT_EQ(ReadFile(path), std::string("earlier line\n") + kOut + kErr + "next\n");

  // Closing returns to the default streams and leaves the file as it is.
  DiagnosticsClose();
  got = PrintBoth();
  EXPECT_EQ(got.out, kOut);
  EXPECT_EQ(got.err, kErr);
  EXPECT_EQ(ReadFile(path), std::string("earlier line\n") + kOut + kErr + "next\n");

  // A second open appends again; a keyword afterwards closes the file.
  ASSERT_EQ(DiagnosticsOpen(path.c_str()), 0);
  DiagnosticPrint("again\n");
  ASSERT_EQ(DiagnosticsOpen("none"), 0);
  DiagnosticPrint("dropped\n");
  EXPECT_EQ(ReadFile(path), std::string("earlier line\n") + kOut + kErr + "next\nagain\n");
}

TEST_F(DiagnosticsTest, AFileThatCannotBeOpenedLeavesTheDefaultStreams) {
  const ScopedTempDir temp("svdiag");
  ASSERT_TRUE(temp.ok());
  const std::string& dir = temp.dir;
  // Chosen before: the failed open must not leave the old target behind.
  ASSERT_EQ(DiagnosticsOpen("none"), 0);
  for (const std::string &path : {dir + "/missing/library.log", dir}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(DiagnosticsOpen(path.c_str()), -1);
    Captured got = PrintBoth();
    EXPECT_EQ(got.out, kOut);
    EXPECT_EQ(got.err, kErr);
  }
}

std::string Times(size_t n, const std::string &text) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += text;
  return out;
}

TEST(DiagnosticText, EscapesWhatCouldBreakALineAndKeepsEveryOtherByte) {
  struct Row {
    std::string text;
    std::string escaped;
    const char *why;
  };
  const std::vector<Row> rows = {
      {"", "", "nothing"},
      {"printer-1 %s%n", "printer-1 %s%n", "ordinary text, conversions too, byte for byte"},
      {"a\nb\rc\td", "a\\nb\\rc\\td", "the three that have a letter"},
      {std::string("\x01\x1b\x1f\x7f", 4), "\\x01\\x1b\\x1f\\x7f", "other control bytes and DEL"},
      {"\\", "\\\\", "a backslash, so an escape in a line is always ours"},
      {"\\n", "\\\\n", "a backslash and an n are not a line end"},
      {" ~", " ~", "the ends of the printable range"},
      {"\xc3\xa9\x80\xff", "\xc3\xa9\x80\xff", "bytes from 0x80 up: UTF-8 or not, as they came"},
      {Times(63, "\x01"), Times(63, "\\x01"), "the longest text printed, every byte escaped, whole"},
      {Times(64, "\x01"), Times(63, "\\x01"), "longer: cut before the escape that would not fit"},
      {Times(62, "\x01") + "abc\n", Times(62, "\\x01") + "abc", "never half an escape"},
      {std::string(300, 'a'), std::string(252, 'a'), "a long plain text is cut at the bound"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(std::string(DiagnosticText(row.text.c_str()).c_str()), row.escaped);
  }
  EXPECT_STREQ(DiagnosticText(nullptr).c_str(), "") << "a null text prints as nothing";
}

// Occasions at these times (ms) and what each says: the first at once,
// then at most one line a minute with the count since the last one.
TEST(LimitedLine, SaysOnceAMinuteWithTheCountSinceTheLastLine) {
  struct Step {
    char op;  // 'n' an occasion, 'd' the periodic check
    int64_t atMs;
    bool says;
    unsigned long count;
  };
  const Step steps[] = {
      {'d', 0, false, 0},          // nothing happened yet
      {'n', 5000, true, 1},        // the first is said at once
      {'n', 5001, false, 0},       // within the minute: counted only
      {'n', 30000, false, 0},
      {'d', 64999, false, 0},      // a minute less 1 ms since the line
      {'d', 65000, true, 2},       // a minute: the two untold ones
      {'d', 200000, false, 0},     // nothing untold
      {'n', 200000, true, 1},      // more than a minute since the line
      {'n', 259999, false, 0},
      {'n', 260000, true, 2},      // an occasion at the minute says it itself
      {'d', 400000, false, 0},
  };
  LimitedLine line = LimitedLine();
  for (const Step &s : steps) {
    SCOPED_TRACE(std::string(1, s.op) + " at " + std::to_string(s.atMs));
    unsigned long count = 0;
    bool says = s.op == 'n' ? LimitedLineNote(&line, s.atMs, &count)
                            : LimitedLineDue(&line, s.atMs, &count);
    EXPECT_EQ(says, s.says);
    if (says) {
      EXPECT_EQ(count, s.count);
    }
  }
}

}  // namespace
