// Standard output captured in a temp file.
#include "support/test_stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "support/test_workdir.h"

namespace svtest {

// Puts a temp file in the place of descriptor 1 and keeps the real one in saved. Flushing before
// each switch sends buffered text to the side it was written for.
StdoutCapture::StdoutCapture() {
  if (!temp.ok()) return;
  path = temp.dir + "/stdout";
  std::fflush(stdout);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  saved = dup(STDOUT_FILENO);
  ok = fd >= 0 && saved >= 0 && dup2(fd, STDOUT_FILENO) >= 0;
  if (fd >= 0) close(fd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  // The file still exists here: the temp member removes its directory only after this body.
  std::string all = Text();
  std::fwrite(all.data(), 1, all.size(), stdout);
  std::fflush(stdout);
}

std::string StdoutCapture::Text() {
  std::fflush(stdout);
  return path.empty() ? std::string() : ReadFile(path);
}

}  // namespace svtest
