#pragma once
// Stands in for the rule model's Spotlight lookup of installed applications: there is no Spotlight index yet,
// so it finds nothing.
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::app::stand_ins {

std::vector<std::filesystem::path> spotlightApplicationQuery(const std::string& bundleIdentifier);

}  // namespace quillet::app::stand_ins
