// Temp directories and the working directory the library reads its
// DravinetConfig.ini from (the process's cwd at SV_Initialize).
#ifndef SV_TESTS_SUPPORT_TEST_WORKDIR_H
#define SV_TESTS_SUPPORT_TEST_WORKDIR_H

#include <string>

namespace svtest {

// Creates a fresh directory under $TMPDIR (or /tmp); "" on failure.
std::string MakeTempDir(const std::string& prefix);

// Removes `dir` and everything below it; nothing for "".
void RemoveTree(const std::string& dir);

// Writes `text` to `path`, replacing it; false on failure.
bool WriteFile(const std::string& path, const std::string& text);

// The whole file, "" when it cannot be read.
std::string ReadFile(const std::string& path);

// The INI text that points the library at 127.0.0.1:port.
std::string BrokerIni(int port);

// A fresh temp dir that is removed with everything below it when the scope
// ends, however the test before it went.
struct ScopedTempDir {
  explicit ScopedTempDir(const std::string& prefix) : dir(MakeTempDir(prefix)) {}
  ~ScopedTempDir() { RemoveTree(dir); }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  bool ok() const { return !dir.empty(); }

  const std::string dir;
};

// A ScopedTempDir holding cwd/ and tmp/: a child process's working
// directory and TMPDIR, so what it leaves behind is seen, then removed.
struct ScopedChildDirs : ScopedTempDir {
  explicit ScopedChildDirs(const std::string& prefix);

  bool ok() const { return made; }

  const std::string cwd, tmp;

 private:
  bool made = false;
};

// A temp dir that is the process's cwd for the scope's life. The destructor
// goes back to the previous cwd and removes the dir.
struct ScopedWorkDir {
  // Writes DravinetConfig.ini for `port` unless port is 0 (no file at all).
  explicit ScopedWorkDir(int port);
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

  // Replaces DravinetConfig.ini with `text`.
  bool WriteIni(const std::string& text);
  bool WriteIniForPort(int port) { return WriteIni(BrokerIni(port)); }

  bool ok = false;  // created and entered
  const ScopedTempDir temp{"svwork"};
  const std::string& dir = temp.dir;
  std::string previous;
};

}  // namespace svtest

#endif  // SV_TESTS_SUPPORT_TEST_WORKDIR_H
