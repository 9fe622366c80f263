// Kill-at-every-point sweep of the store's commits: the driver process is killed at each write, fsync and
// rename in turn; afterwards a new store must load one of the committed states without error, and its next
// commit must succeed.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "RulesTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

TEST(AppearanceStoreCrash, AKillAtAnyDurableStepLosesNoCommittedStateAndBlocksNothing) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is needed (scripts/install-deps installs it)";
  TemporaryDirectory dir;
  const std::string driver = shellQuote(std::string(QUILLET_BINARY_DIR) + "/tests/rules/appearance_store_driver");
  const std::string folder = shellQuote((dir.path() / "Appearance").string());
  const std::string probe = shellQuote(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh");
  const std::string command = "bash " + probe + " " + shellQuote(driver + " setup " + folder) + " " +
                              shellQuote(driver + " commit " + folder) + " " + shellQuote(driver + " verify " + folder) +
                              " write,fsync,rename,renameat,renameat2,unlink,unlinkat 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // The sweep really killed the driver somewhere.
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

}  // namespace
}  // namespace quillet::rules
