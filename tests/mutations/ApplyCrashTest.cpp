// Kills the apply run at every write, fsync and rename it makes (tests/tools/crashprobe.sh over the driver in
// driver/ApplyCheckpointDriver.cpp) and checks after each kill that no recorded item was lost and that the
// next apply completes.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "rules/RuleModel.h"

namespace {

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool onPath(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

TEST(ApplyCrashTest, EveryKillPointKeepsRecordedItemsFindableAndTheNextApplyCompletes) {
  if (!onPath("strace")) GTEST_SKIP() << "strace is needed for the kill-at-every-point sweep (scripts/install-deps installs it).";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quillet-apply-crash-" + quillet::rules::UUID::random().string());
  const std::string driver = shellQuote(std::string(QUILLET_MUTATIONS_DRIVER_DIR) + "/ApplyCheckpointDriver");
  const std::string folder = shellQuote(dir.string());
  const std::string probe = shellQuote(std::string(QUILLET_SOURCE_DIR) + "/tests/tools/crashprobe.sh");
  const std::string command = "bash " + probe + " " + shellQuote(driver + " setup " + folder) + " " +
                              shellQuote(driver + " apply " + folder) + " " + shellQuote(driver + " verify " + folder) +
                              " write,fsync,fdatasync,rename,renameat,renameat2 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("crash points: "), std::string::npos) << output;
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep found no point to kill at";
}

}  // namespace
