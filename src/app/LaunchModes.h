#pragma once
// How a run of the application was started: the command-line flags that select the tool-server proxy and the
// maintenance modes, the test-run check, and the process-wide argument list that every caller reads live.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::app {

inline constexpr std::string_view kProductionBundleIdentifier = "orvex.Quillet";
inline constexpr std::string_view kFallbackSubsystem = "orvex.Quillet";
inline constexpr std::string_view kToolServerFlag = "--mcp";

// The five maintenance flags, in the order in which they are counted.
inline constexpr std::array<std::string_view, 5> kMaintenanceModeFlags = {
    "--clean-legacy-finder-icons", "--clean-legacy-finder-items", "--runtime-system-icon-smoke",
    "--runtime-system-icon-recover", "--runtime-icon-render-probe"};

// Number of the five maintenance flags present in arguments (argument 0 included). Exact, case-sensitive
// equality; a flag given twice counts once, so the answer lies in 0...5.
int maintenanceModeFlagCount(const std::vector<std::string>& arguments);

// True when any argument is exactly "--mcp".
bool requestsToolServerProxy(const std::vector<std::string>& arguments);

// Looks up an environment variable; absent when it is not set (an empty value is present).
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvironmentLookup processEnvironment();

// True when the environment has "XCTestBundlePath" or "XCTestConfigurationFilePath", whatever the value.
bool isRunningUnitTests(const EnvironmentLookup& environment);
bool isRunningUnitTests();

// Whether the launch migrations run: only in a normal start (no maintenance flag) of the production build
// ("orvex.Quillet" exactly) that is not a test run.
bool shouldRunLaunchMigrations(int maintenanceFlagCount, bool testRun,
                               const std::optional<std::string>& bundleIdentifier);

// The live argument list of the process, recorded once by the program entry.
void setProcessArguments(std::vector<std::string> arguments);
std::vector<std::string> processArguments();

}  // namespace quillet::app
