/*
 * Answers how the process was started from values handed in: an argument list, a lookup callable,
 * a flag count. The one piece of shared state is the stored argument list, which is empty until
 * setProcessArguments runs.
 */
#include "app/LaunchModes.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace quillet::app {

int maintenanceModeFlagCount(const std::vector<std::string>& arguments) {
  int count = 0;
  // Looping over the flags rather than the arguments is what makes a repeated flag count once.
  for (std::string_view flag : kMaintenanceModeFlags) {
    if (std::find(arguments.begin(), arguments.end(), flag) != arguments.end()) ++count;
  }
  return count;
}

bool requestsToolServerProxy(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kToolServerFlag) != arguments.end();
}

EnvironmentLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied into a string because a later change to the environment may invalidate the pointer
    // from getenv.
    return std::string(value);
  };
}

bool isRunningUnitTests(const EnvironmentLookup& environment) {
  return environment("XCTestBundlePath").has_value() || environment("XCTestConfigurationFilePath").has_value();
}

bool isRunningUnitTests() { return isRunningUnitTests(processEnvironment()); }

bool shouldRunLaunchMigrations(int maintenanceFlagCount, bool testRun,
                               const std::optional<std::string>& bundleIdentifier) {
  if (maintenanceFlagCount != 0 || testRun) return false;
  return bundleIdentifier.has_value() && *bundleIdentifier == kProductionBundleIdentifier;
}

namespace {
std::mutex& argumentsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::string>& storedArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}
}  // namespace

void setProcessArguments(std::vector<std::string> arguments) {
  std::lock_guard lock(argumentsMutex());
  storedArguments() = std::move(arguments);
}

std::vector<std::string> processArguments() {
  std::lock_guard lock(argumentsMutex());
  // Returns a copy made under the lock, so a later setProcessArguments does not alter a list that
  // a caller already holds.
  return storedArguments();
}

}  // namespace quillet::app
