// The process's standard output sent to a file while in scope, so that the
// library's diagnostic lines can be read back.
#ifndef SV_TESTS_SUPPORT_TEST_STDOUT_H
#define SV_TESTS_SUPPORT_TEST_STDOUT_H

#include <string>

#include "support/test_workdir.h"

namespace svtest {

// On the way out the file is copied to the real standard output, so that
// nothing written meanwhile (test failures included) is lost.
struct StdoutCapture {
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far.
  std::string Text();

  bool ok = false;  // standard output goes to the file
  int saved = -1;   // the real standard output
  const ScopedTempDir temp{"svstdout"};
  std::string path;
};

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_STDOUT_H
