// Temp dirs for brokers and for the library's working directory.
#include "support/test_workdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace svtest {

// Creates, fills and removes the temp directories that tests work in. A failed creation travels as
// an empty path, which ok() reports and RemoveTree ignores. ScopedWorkDir enters its directory
// only once the INI file is written, and its destructor leaves it before the temp member deletes
// it.
std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return std::string();
  return std::string(buf.data());
}

void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  // With an error code remove_all does not throw for a file it cannot remove, which matters in the
  // destructors that call this.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing first flushes the buffer, so a write that fails only then still gives false.
  out.close();
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string BrokerIni(int port) {
  return "[MQTT_Broker]\nIP=127.0.0.1\nPort=" + std::to_string(port) + "\n";
}

ScopedChildDirs::ScopedChildDirs(const std::string& prefix)
    : ScopedTempDir(prefix), cwd(dir + "/cwd"), tmp(dir + "/tmp") {
  // The base's ok() is named in full because this struct's own returns made, still false here.
  made = ScopedTempDir::ok() && mkdir(cwd.c_str(), 0700) == 0 && mkdir(tmp.c_str(), 0700) == 0;
}

ScopedWorkDir::ScopedWorkDir(int port) {
  std::error_code ec;
  previous = std::filesystem::current_path(ec).string();
  if (!temp.ok() || ec) return;
  if (port != 0 && !WriteIniForPort(port)) return;
  ok = chdir(dir.c_str()) == 0;
}

ScopedWorkDir::~ScopedWorkDir() {
  if (ok && !previous.empty()) {
    if (chdir(previous.c_str()) != 0) {
      // Nothing better to do in a destructor; the dir is removed anyway.
    }
  }
}

bool ScopedWorkDir::WriteIni(const std::string& text) {
  return WriteFile(dir + "/DravinetConfig.ini", text);
}

}  // namespace svtest
