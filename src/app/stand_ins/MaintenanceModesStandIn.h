#pragma once
// Stands in for the system-icon self-test entry: it writes one line saying that the mode is not available yet
// and ends the process with status 70. The mode selection and the legacy clean-up modes are the real ones in
// maintenance/.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/MaintenanceArguments.h"

namespace quillet::app::stand_ins {

inline constexpr int kMaintenanceModeUnavailableStatus = 70;

namespace QuilletSystemIconRuntime = maintenance::QuilletSystemIconRuntime;

// The line a mode entry writes: "Quillet cannot run <flag> yet: this maintenance mode is not available.\n".
std::string maintenanceModeUnavailableMessage(std::string_view flag);

[[noreturn]] void runSystemIconRuntimeMode(QuilletSystemIconRuntime::Mode mode);

}  // namespace quillet::app::stand_ins
