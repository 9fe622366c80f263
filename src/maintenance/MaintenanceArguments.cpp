/*
 * Picks maintenance options out of the raw argument vector by exact string comparison and keeps no
 * state between calls. Values collected for an option can then go through one of the standard-form
 * filters, which share the same path test and differ only in the container they fill.
 */
#include "maintenance/MaintenanceArguments.h"

#include <algorithm>

#include "legacy/LegacyFinderCustomIconMigration.h"

namespace quillet::maintenance {

std::optional<QuilletSystemIconRuntime::Mode> QuilletSystemIconRuntime::requestedMode(
    const std::vector<std::string>& arguments) {
  static const std::pair<const char*, Mode> flags[] = {{"--runtime-system-icon-smoke", Mode::smoke},
                                                       {"--runtime-system-icon-recover", Mode::recover},
                                                       {"--runtime-icon-render-probe", Mode::renderProbe}};
  std::vector<Mode> modes;
  for (const auto& [flag, mode] : flags) {
    if (std::find(arguments.begin(), arguments.end(), flag) != arguments.end()) modes.push_back(mode);
  }
  // Zero flags and two different flags both give nullopt, so smoke plus recover selects neither.
  if (modes.size() != 1) return std::nullopt;
  return modes.front();
}

std::vector<std::string> maintenanceArgumentValues(const std::vector<std::string>& arguments, const std::string& option) {
  std::vector<std::string> values;
  // Writing index + 1 on the left avoids unsigned wrap-around when arguments is empty. A matched
  // value isn't skipped, so for "--x --x a" the option "--x" yields "--x" and "a".
  for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
    if (arguments[index] == option) values.push_back(arguments[index + 1]);
  }
  return values;
}

// Sorts the paths and drops duplicates.
std::set<std::string> standardFormPathSet(const std::vector<std::string>& values) {
  std::set<std::string> paths;
  for (const std::string& value : values) {
    if (legacy::isStandardAbsolutePath(value)) paths.insert(value);
  }
  return paths;
}

// Keeps argument order and duplicates.
std::vector<std::string> standardFormPathList(const std::vector<std::string>& values) {
  std::vector<std::string> paths;
  for (const std::string& value : values) {
    if (legacy::isStandardAbsolutePath(value)) paths.push_back(value);
  }
  return paths;
}

}  // namespace quillet::maintenance
