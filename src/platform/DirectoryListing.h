#pragma once
// Listing a folder the way Finder shows it: the names of its entries that do not start with ".", in byte order.
#include <optional>
#include <string>
#include <vector>

namespace quillet::platform {

// std::nullopt when the folder cannot be opened.
std::optional<std::vector<std::string>> visibleEntryNames(const std::string& folder);

}  // namespace quillet::platform
