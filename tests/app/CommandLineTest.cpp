// Runs the built Quillet program with its own platform root and user Library and checks what a user or a
// coding agent sees: exit statuses, the exact bytes on standard error, and what the run left on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <pwd.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "app/TempDirectory.h"
#include "support/OtherUserCopies.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;
using quillet::testing::ChildEnvironment;
using quillet::testing::ChildResult;

const std::string kProgram = std::string(QUILLET_BINARY_DIR) + "/Quillet.app/Contents/MacOS/Quillet";
const std::string kOneModeMessage = "Quillet accepts exactly one maintenance mode per run.\n";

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
            {"QUILLET_SHARED_TMPDIR", root_.str()},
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

// The smoke and recovery runs are real: outside a prepared laboratory each takes its run lock in its evidence
// directory, is refused by the first laboratory check, prints its failure report (also kept as "report.json")
// and ends with status 70 without asking the daemon anything.
TEST_F(CommandLine, ASingleSelfTestFlagOutsideALaboratoryPrintsItsFailureReport) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--runtime-system-icon-smoke"}, "smoke"},
      {{"--runtime-system-icon-recover"}, "recover"},
  };
  const fs::path evidence = userLibrary() / "Application Support" / "Quillet" / "RuntimeSystemIconSmoke";
  for (const auto& [arguments, mode] : cases) {
    const ChildResult result = run(arguments);
    ASSERT_FALSE(result.timedOut) << mode;
    EXPECT_EQ(result.exitStatus, 70) << mode;
    EXPECT_EQ(result.standardError, "") << mode;
    EXPECT_NE(result.standardOutput.find("\"mode\":\"" + mode + "\""), std::string::npos) << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("The runtime lab directory is not a trusted root:wheel directory."),
              std::string::npos)
        << result.standardOutput;
    ASSERT_FALSE(result.standardOutput.empty());
    EXPECT_EQ(result.standardOutput.back(), '\n');
    std::ifstream report(evidence / "report.json");
    const std::string kept((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept + "\n", result.standardOutput) << mode;
    EXPECT_FALSE(fs::exists(evidence / "state.json")) << mode;
    EXPECT_TRUE(fs::is_empty(systemRoot())) << mode;
  }
}

// The render-probe mode is real: outside a prepared laboratory it prints its failure report (the first
// laboratory check refuses) and ends with status 70, writing nothing.
TEST_F(CommandLine, TheRenderProbeModeOutsideALaboratoryPrintsAFailureReport) {
  const ChildResult result = run({"--runtime-icon-render-probe"});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 70);
  EXPECT_EQ(result.standardError, "");
  EXPECT_NE(result.standardOutput.find("\"mode\":\"renderProbe\""), std::string::npos) << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("The runtime lab directory is not a trusted root:wheel directory."),
            std::string::npos)
      << result.standardOutput;
  EXPECT_EQ(result.standardOutput.back(), '\n');
  EXPECT_TRUE(rootsAreEmpty());
}

TEST_F(CommandLine, ToolServerModeWinsAnswersItsInputAndExitsZeroAtItsEnd) {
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
    // The line that is no JSON gets the parse error; the handshake is answered by the proxy itself.
    const std::string parseError =
        "{\"error\":{\"code\":-32700,\"message\":\"Invalid JSON-RPC message\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
    EXPECT_TRUE(result.standardOutput.starts_with(parseError + "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{"))
        << result.standardOutput;
    EXPECT_TRUE(result.standardOutput.ends_with("}}\n"));
    EXPECT_TRUE(rootsAreEmpty());
  }
}

// A normal run needs the user Library and the home directory; without them it ends at once with one line and
// EX_CONFIG (78). The tool-server proxy and the maintenance modes need neither and run as usual.
TEST_F(CommandLine, WithoutAUserLocationOnlyANormalRunEndsWithStatus78) {
  const fs::path home = root_.path() / "home";
  fs::create_directories(home);
  const fs::path realLibrary = home / ".local" / "share" / "quillet" / "Library";
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    std::string reason;
  };
  const Case cases[] = {
      {"relative user Library",
       {{"QUILLET_USER_LIBRARY", "relative/Library"}, {"HOME", home.string()}},
       "QUILLET_USER_LIBRARY must be an absolute path, not \"relative/Library\"."},
      {"relative home", {{"QUILLET_USER_LIBRARY", userLibrary().string()}, {"HOME", "relative/home"}},
       "HOME must be an absolute path, not \"relative/home\"."},
  };
  for (const Case& c : cases) {
    ChildEnvironment settings = {{"QUILLET_PLATFORM_ROOT", systemRoot().string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    for (const auto& [name, value] : c.settings) settings[name] = value;
    const ChildResult normal = quillet::testing::runChild(kProgram, {}, settings, "", std::chrono::seconds(20));
    ASSERT_FALSE(normal.timedOut) << c.name << ": the run went on with another user Library";
    EXPECT_EQ(normal.exitStatus, 78) << c.name;
    EXPECT_EQ(normal.standardError, "Quillet cannot start: " + c.reason + "\n") << c.name;
    const ChildResult proxy = quillet::testing::runChild(kProgram, {"--mcp"}, settings, "{}\n");
    EXPECT_EQ(proxy.exitStatus, 0) << c.name;
    EXPECT_EQ(proxy.standardError, "") << c.name;
    const ChildResult maintenance = quillet::testing::runChild(kProgram, {"--runtime-icon-render-probe"}, settings, "");
    EXPECT_EQ(maintenance.exitStatus, 70) << c.name;
    EXPECT_EQ(maintenance.standardError, "") << c.name;
    EXPECT_NE(maintenance.standardOutput.find("\"outcome\":\"failure\""), std::string::npos) << c.name;
  }
  EXPECT_FALSE(fs::exists(realLibrary)) << "the real user Library was used instead";
  EXPECT_TRUE(rootsAreEmpty());
}

// A user id without a password entry and without HOME has no home directory at all.
TEST_F(CommandLine, AUserWithoutAHomeGetsStatus78OnlyForANormalRun) {
  ASSERT_EQ(::geteuid(), 0u) << "the test runs the program as a user without a password entry, which needs root";
  ASSERT_EQ(::system("command -v setpriv >/dev/null 2>&1"), 0) << "setpriv (util-linux) is needed";
  constexpr unsigned kUnknownUser = 54321;
  ASSERT_EQ(::getpwuid(kUnknownUser), nullptr) << "uid 54321 unexpectedly has a password entry";
  // The user runs a copy of the bundle: the build may lie where only root can enter.
  const quillet::testsupport::OtherUserCopies copies("quillet-app");
  const fs::path program = copies.tree(fs::path(kProgram).parent_path().parent_path().parent_path()) / "Contents" /
                           "MacOS" / "Quillet";
  auto runAsUnknownUser = [&](const std::vector<std::string>& arguments, const std::string& input) {
    std::vector<std::string> words = {"-u", "HOME", "setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                                      program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const ChildEnvironment settings = {{"QUILLET_PLATFORM_ROOT", systemRoot().string()},
                                       {"QT_QPA_PLATFORM", "offscreen"}};
    return quillet::testing::runChild("/usr/bin/env", words, settings, input, std::chrono::seconds(20));
  };
  const ChildResult normal = runAsUnknownUser({}, "");
  ASSERT_FALSE(normal.timedOut);
  EXPECT_EQ(normal.exitStatus, 78);
  EXPECT_EQ(normal.standardError,
            "Quillet cannot start: The home directory of user 54321 is unknown: HOME is not set and the user has no "
            "entry in the password database.\n");
  const ChildResult proxy = runAsUnknownUser({"--mcp"}, "{}\n");
  EXPECT_EQ(proxy.exitStatus, 0) << proxy.standardError;
  EXPECT_EQ(proxy.standardError, "");
  // The legacy clean-up refuses a run without a target before it needs any location.
  const ChildResult maintenance = runAsUnknownUser({"--clean-legacy-finder-icons"}, "");
  EXPECT_EQ(maintenance.exitStatus, 64) << maintenance.standardError;
  EXPECT_EQ(maintenance.standardError,
            "Quillet legacy Finder cleanup requires at least one explicit --legacy-finder-cleanup-target.\n");
}

TEST_F(CommandLine, ANormalStartOfTheProductionBuildMigratesTheEarlierIdentity) {
  const fs::path support = userLibrary() / "Application Support";
  fs::create_directories(support / "Kavro" / "IconLibrary");
  std::ofstream(support / "Kavro" / "IconLibrary" / "library-v1.json") << "{}";
  // A flag in another letter case is no flag: the start is a normal one. Its debug log names the replay's end.
  ChildEnvironment settings = environment();
  settings["QUILLET_LOG_DEBUG"] = "1";
  quillet::testing::RunningChild child(kProgram, {"--CLEAN-LEGACY-FINDER-ICONS"}, settings);
  const fs::path preferences = userLibrary() / "Preferences" / "orvex.Quillet.plist";
  EXPECT_TRUE(child.waitUntil([&] { return fs::exists(preferences); }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(support / "Quillet" / "IconLibrary" / "library-v1.json"));
  EXPECT_FALSE(fs::exists(support / "Kavro"));
  // The normal run keeps its window open, past its start-up replay.
  EXPECT_TRUE(child.runsPastItsStartup()) << "the normal run should keep its window open";
}

}  // namespace
}  // namespace quillet::app
