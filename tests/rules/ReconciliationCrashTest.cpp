// Kill-at-every-point sweep of a reconciliation pass: the driver is killed at each write, fsync, rename and
// unlink of its recovery checkpoints in turn; afterwards the document must load, hold only pending or active
// records of the pass's files, and the next reconciliation must finish them without a failure.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "RulesTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

TEST(ReconciliationCrash, AKillAtAnyCheckpointLeavesAStateTheNextPassCompletes) {
  ASSERT_EQ(std::system("command -v strace >/dev/null"), 0) << "strace is needed (scripts/install-deps installs it)";
  TemporaryDirectory dir;
  const std::string driver = shellQuote(std::string(QUILLET_BINARY_DIR) + "/tests/rules/reconciliation_driver");
  const std::string folder = shellQuote(dir.path().string());
  const std::string probe = shellQuote(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh");
  const std::string command = "bash " + probe + " " + shellQuote(driver + " setup " + folder) + " " +
                              shellQuote(driver + " reconcile " + folder) + " " +
                              shellQuote(driver + " verify " + folder) +
                              " write,fsync,rename,renameat,renameat2,unlink,unlinkat 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << output;
  EXPECT_NE(output.find("failed: 0"), std::string::npos) << output;
}

}  // namespace
}  // namespace quillet::rules
