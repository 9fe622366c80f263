#pragma once
// Stands in for the system-icon self-test entry of the smoke and recovery runs: it writes one line saying that
// the mode is not available yet and ends the process with status 70. The render-probe mode is the real one
// (maintenance/SystemIconRuntimeRender), run after the file-creation mask is set to 077; so are the mode
// selection and the legacy clean-up modes.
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
