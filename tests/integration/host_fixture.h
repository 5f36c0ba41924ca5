// The test host program run as a process of its own, in a working directory
// below the test's temp dir, as an operator would start it: which file it
// reads and where its library's lines go are seen only from outside.
#ifndef SV_TESTS_INTEGRATION_HOST_FIXTURE_H
#define SV_TESTS_INTEGRATION_HOST_FIXTURE_H

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_process.h"
#include "support/test_wait.h"
#include "support/test_workdir.h"

#ifndef SV_TEST_HOST
#error "SV_TEST_HOST must name the test host executable"
#endif

namespace svtest {

struct HostFixture : testing::Test {
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    dir = std::filesystem::canonical(temp.dir).string();  // as getcwd gives it
  }

  // Starts the host in cwd with DRAVINET_CONFIG=named ("": the working
  // directory's file) and `flags` after its name.
  bool StartHost(const std::string& cwd, const std::string& named, TestProcess* host,
                 const std::vector<std::string>& flags = {}) {
    ProcessOptions options;
    options.cwd = cwd;
    options.env = {"DRAVINET_CONFIG=" + named};
    std::vector<std::string> args = {SV_TEST_HOST};
    args.insert(args.end(), flags.begin(), flags.end());
    return host->Start(args, options);
  }

  // Runs the host to its end; its exit code, -1 when it did not start or end.
  int RunHost(const std::string& cwd, const std::string& named, TestProcess* host,
              const std::vector<std::string>& flags = {}) {
    if (!StartHost(cwd, named, host, flags)) return -1;
    return host->WaitExit(kLongMs);
  }

  const ScopedTempDir temp{"svhost"};
  std::string dir;
};

}  // namespace svtest

#endif  // SV_TESTS_INTEGRATION_HOST_FIXTURE_H
