#pragma once
// The Info.plist of an application bundle: <bundle>/Contents/Info.plist, reached without following a link
// below the bundle, read as a regular file of at most 1 MiB (checked before reading, and refused when it changes
// size while read) and parsed.
#include <filesystem>
#include <optional>

#include "platform/PropertyList.h"

namespace quillet::platform {

// Nothing when the bundle is no directory, the file is missing, special, too large or not a property list.
std::optional<plist::Value> readBundleInfo(const std::filesystem::path& bundle);

}  // namespace quillet::platform
