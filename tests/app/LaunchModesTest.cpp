/*
 * Checks, with tables of inputs, the decisions taken from the command line, the environment and
 * the bundle identifier at launch. The functions get their input as arguments or through a lookup
 * callback, so no case alters the real process environment. The flag count and the test-run answer
 * tested first are the kinds of value that the migration decision in the last test takes as input.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/LaunchModes.h"

namespace quillet::app {
namespace {

// Distinct flags are counted, not arguments: the last row passes six flags, one of them twice, and
// expects 5. Another case or an added "=1" makes a different argument.
TEST(LaunchModes, CountsEachMaintenanceFlagOnceWithExactSpelling) {
  struct Case {
    std::vector<std::string> arguments;
    int expected;
  };
  const std::vector<Case> cases = {
      {{"Quillet"}, 0},
      {{"Quillet", "--clean-legacy-finder-icons"}, 1},
      {{"Quillet", "--clean-legacy-finder-icons", "--clean-legacy-finder-icons"}, 1},
      {{"Quillet", "--clean-legacy-finder-icons", "--runtime-icon-render-probe"}, 2},
      {{"Quillet", "--CLEAN-LEGACY-FINDER-ICONS"}, 0},
      {{"Quillet", "--clean-legacy-finder-icons=1"}, 0},
      {{"Quillet", "--legacy-finder-cleanup-target", "/tmp/x"}, 0},
      {{"--runtime-system-icon-smoke"}, 1},  // argument 0 counts too
      {{"Quillet", "--clean-legacy-finder-icons", "--clean-legacy-finder-items", "--runtime-system-icon-smoke",
        "--runtime-system-icon-recover", "--runtime-icon-render-probe", "--runtime-icon-render-probe"},
       5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maintenanceModeFlagCount(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

TEST(LaunchModes, ToolServerFlagIsFoundAnywhereButOnlyExactly) {
  EXPECT_TRUE(requestsToolServerProxy({"Quillet", "--runtime-system-icon-smoke", "--mcp"}));
  EXPECT_FALSE(requestsToolServerProxy({"Quillet", "--MCP", "--mcp=1", "mcp"}));
}

// Presence decides, so an empty value still marks a test run, while a differently cased or shorter
// name does not.
TEST(LaunchModes, TestRunIsMarkedByEitherKeyWhateverItsValue) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"XCTestBundlePath", "/x"}}, true},
      {{{"XCTestConfigurationFilePath", ""}}, true},
      {{{"XCTestBundlePath", ""}, {"XCTestConfigurationFilePath", "/y"}}, true},
      {{{"XCTESTBUNDLEPATH", "/x"}, {"XCTest", "1"}}, false},
  };
  for (const Case& c : cases) {
    // Returns nullopt for an unset name and an empty string for one set to nothing; the third row
    // depends on that difference.
    const EnvironmentLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(isRunningUnitTests(lookup), c.expected);
  }
}

// Each row after the first changes one input of the accepted combination, so a failure points to
// the condition that broke. The identifier must match exactly: a ".Local" suffix, a lower-case q
// or no identifier at all is refused.
TEST(LaunchModes, MigrationsRunOnlyForANormalStartOfTheProductionBuild) {
  struct Case {
    int flags;
    bool testRun;
    std::optional<std::string> identifier;
    bool expected;
  };
  const std::vector<Case> cases = {
      {0, false, "orvex.Quillet", true},
      {1, false, "orvex.Quillet", false},
      {2, false, "orvex.Quillet", false},
      {0, true, "orvex.Quillet", false},
      {0, false, "orvex.Quillet.Local", false},
      {0, false, std::nullopt, false},
      {0, false, "orvex.quillet", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldRunLaunchMigrations(c.flags, c.testRun, c.identifier), c.expected)
        << c.flags << " " << c.testRun << " " << c.identifier.value_or("<none>");
  }
}

}  // namespace
}  // namespace quillet::app
