#pragma once
// Stands in for the maintenance modes: the choice of the runtime self-test mode is real; each mode entry writes
// one line saying that the mode is not available yet and ends the process with status 70.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::app {
class QuilletApplicationDelegate;
}

namespace quillet::app::stand_ins {

inline constexpr int kMaintenanceModeUnavailableStatus = 70;

struct QuilletSystemIconRuntime {
  enum class Mode { smoke, recover, renderProbe };
  // The mode when exactly one of the three runtime flags is present, else absent.
  static std::optional<Mode> requestedMode(const std::vector<std::string>& arguments);
};

// The line a mode entry writes: "Quillet cannot run <flag> yet: this maintenance mode is not available.\n".
std::string maintenanceModeUnavailableMessage(std::string_view flag);

[[noreturn]] void runSystemIconRuntimeMode(QuilletSystemIconRuntime::Mode mode);
[[noreturn]] void runLegacyFinderItemCleanupMode(QuilletApplicationDelegate& delegate);
[[noreturn]] void runLegacyFinderCleanupMode(QuilletApplicationDelegate& delegate);

}  // namespace quillet::app::stand_ins
