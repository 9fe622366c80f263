// Runs the built Quillet program with its own platform root and user Library and checks what a user or a
// coding agent sees: exit statuses, the exact bytes on standard error, and what the run left on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ChildProcess.h"
#include "app/TempDirectory.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;
using quillet::testing::ChildEnvironment;
using quillet::testing::ChildResult;

const std::string kProgram = std::string(QUILLET_BINARY_DIR) + "/Quillet.app/Contents/MacOS/Quillet";
const std::string kOneModeMessage = "Quillet accepts exactly one maintenance mode per run.\n";

std::string unavailable(const std::string& flag) {
  return "Quillet cannot run " + flag + " yet: this maintenance mode is not available.\n";
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kProgram)) GTEST_FAIL() << "the program is not built: " << kProgram;
    fs::create_directories(systemRoot());
    fs::create_directories(userLibrary());
  }
  fs::path systemRoot() const { return root_.path() / "platform"; }
  fs::path userLibrary() const { return root_.path() / "Library"; }
  ChildEnvironment environment() const {
    return {{"QUILLET_PLATFORM_ROOT", systemRoot().string()},
            {"QUILLET_USER_LIBRARY", userLibrary().string()},
            {"QT_QPA_PLATFORM", "offscreen"}};
  }
  ChildResult run(const std::vector<std::string>& arguments, const std::string& input = "") {
    return quillet::testing::runChild(kProgram, arguments, environment(), input);
  }
  bool rootsAreEmpty() const { return fs::is_empty(systemRoot()) && fs::is_empty(userLibrary()); }

  quillet::testing::TempDirectory root_;
};

TEST_F(CommandLine, TwoOrMoreDifferentMaintenanceFlagsEndWithStatus64AndTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--clean-legacy-finder-icons", "--runtime-icon-render-probe"},
      {"--clean-legacy-finder-icons", "--runtime-system-icon-smoke"},
      {"--clean-legacy-finder-items", "--runtime-system-icon-recover", "--clean-legacy-finder-items"},
      {"--clean-legacy-finder-icons", "--clean-legacy-finder-items", "--runtime-system-icon-smoke",
       "--runtime-system-icon-recover", "--runtime-icon-render-probe"},
  };
  for (const auto& arguments : cases) {
    const ChildResult result = run(arguments);
    ASSERT_FALSE(result.timedOut) << ::testing::PrintToString(arguments);
    EXPECT_EQ(result.exitStatus, 64) << ::testing::PrintToString(arguments);
    EXPECT_EQ(result.standardError, kOneModeMessage);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(rootsAreEmpty()) << ::testing::PrintToString(arguments);
  }
}

TEST_F(CommandLine, ASingleMaintenanceFlagStartsItsModeWhichIsNotAvailableYet) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--clean-legacy-finder-icons"}, "--clean-legacy-finder-icons"},
      {{"--clean-legacy-finder-icons", "--clean-legacy-finder-icons"}, "--clean-legacy-finder-icons"},
      {{"--clean-legacy-finder-items", "--legacy-finder-cleanup-target", "/tmp"}, "--clean-legacy-finder-items"},
      {{"--runtime-system-icon-smoke"}, "--runtime-system-icon-smoke"},
      {{"--runtime-system-icon-recover"}, "--runtime-system-icon-recover"},
      {{"--runtime-icon-render-probe"}, "--runtime-icon-render-probe"},
  };
  for (const auto& [arguments, flag] : cases) {
    const ChildResult result = run(arguments);
    ASSERT_FALSE(result.timedOut) << flag;
    EXPECT_EQ(result.exitStatus, 70) << flag;
    EXPECT_EQ(result.standardError, unavailable(flag));
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(rootsAreEmpty()) << flag;
  }
}

TEST_F(CommandLine, ToolServerModeWinsReadsItsInputToTheEndAndExitsZero) {
  const std::string input = std::string(200000, 'x') + "\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n";
  const std::vector<std::vector<std::string>> cases = {
      {"--mcp"},
      {"--clean-legacy-finder-icons", "--mcp"},
      {"--clean-legacy-finder-icons", "--runtime-icon-render-probe", "--mcp"},
  };
  for (const auto& arguments : cases) {
    const ChildResult result = run(arguments, input);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(arguments);
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(rootsAreEmpty());
  }
}

// Waits (with a generous deadline) until predicate holds or the child ends.
bool waitFor(quillet::testing::RunningChild& child, const std::function<bool()>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    if (!child.isRunning()) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(CommandLine, ANormalStartOfTheProductionBuildMigratesTheEarlierIdentity) {
  const fs::path support = userLibrary() / "Application Support";
  fs::create_directories(support / "Kavro" / "IconLibrary");
  std::ofstream(support / "Kavro" / "IconLibrary" / "library-v1.json") << "{}";
  // A flag in another letter case is no flag: the start is a normal one.
  quillet::testing::RunningChild child(kProgram, {"--CLEAN-LEGACY-FINDER-ICONS"}, environment());
  const fs::path preferences = userLibrary() / "Preferences" / "orvex.Quillet.plist";
  EXPECT_TRUE(waitFor(child, [&] { return fs::exists(preferences); }));
  EXPECT_TRUE(fs::exists(support / "Quillet" / "IconLibrary" / "library-v1.json"));
  EXPECT_FALSE(fs::exists(support / "Kavro"));
  EXPECT_TRUE(child.isRunning()) << "the normal run should keep its window open";
}

}  // namespace
}  // namespace quillet::app
