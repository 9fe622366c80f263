#pragma once
// Small types shared by several stand-ins.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "finder/SystemIconService.h"
#include "platform/Error.h"

namespace quillet::app::stand_ins {

// Completion that receives success (absent) or an error; called exactly once.
using ErrorCompletion = std::function<void(std::optional<platform::Error>)>;

// How the Dock, Finder and icon services are refreshed after an application icon change: at once, or with the
// refresh batch of a reconciliation.
using RefreshDisposition = finder::SystemIconRefreshDisposition;

// The error every stand-in operation answers: the subsystem that would do the work is not built yet.
platform::Error notAvailableError(const std::string& what);

// The product folder under Application Support: "Quillet", or "Quillet Local" for a ".Local" identifier.
std::string productFolderName(const std::optional<std::string>& bundleIdentifier);

}  // namespace quillet::app::stand_ins
