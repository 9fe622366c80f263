#pragma once
// Stands in for the start-up reconciliation coordinator's location of the Restore All plan.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Paths.h"

namespace quillet::app::stand_ins {

// The appearance directory plus "RestoreAll". Creates nothing.
std::filesystem::path restoreAllPlanDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                 const platform::Paths& paths);

}  // namespace quillet::app::stand_ins
