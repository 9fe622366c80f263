#pragma once
// The command line of a maintenance run: which self-test mode was asked for, and the values of the options
// that carry one (always the separate argument that follows the option, whatever it is).
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillet::maintenance {

namespace QuilletSystemIconRuntime {
enum class Mode { smoke, recover, renderProbe };
// The mode when exactly one of the three self-test flags is present (repeats count once), else absent.
std::optional<Mode> requestedMode(const std::vector<std::string>& arguments);
}  // namespace QuilletSystemIconRuntime

// Every argument that follows an exact occurrence of option, in argument order. arguments holds the executable
// path first; "--option=value" is no occurrence, and an option in the last position gives nothing.
std::vector<std::string> maintenanceArgumentValues(const std::vector<std::string>& arguments, const std::string& option);

// The values that are already absolute paths in standard form; others are dropped without a message.
std::set<std::string> standardFormPathSet(const std::vector<std::string>& values);
std::vector<std::string> standardFormPathList(const std::vector<std::string>& values);

}  // namespace quillet::maintenance
