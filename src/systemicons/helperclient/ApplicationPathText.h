#pragma once
// The path texts the helper client compares: components, the ".app" test, standardised and resolved forms.
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::systemicons {

// The non-empty components of a "/"-separated path.
std::vector<std::string> pathComponents(const std::string& path);
// True when the component ends in ".app" in any letter case.
bool endsWithAppExtension(const std::string& component);
// "." and ".." removed lexically, no trailing "/" (symbolic links untouched).
std::string standardizedPath(const std::filesystem::path& path);
// Symbolic links of the existing part resolved, then standardised; the path itself when it cannot be resolved.
std::string resolvedStandardizedPath(const std::filesystem::path& path);

}  // namespace quillet::systemicons
