#pragma once
// The IconServices index epoch: a short text that changes whenever the per-user IconServices index file
// "store.index" is recreated, so that a verified install or an operation can tell that IconServices was reset
// in between. The text is "<inode>-<birth seconds>.<birth nanoseconds>" in plain decimal. Takes no lock.
#include <filesystem>
#include <optional>
#include <string>

namespace quillet::systemicons {

// The per-user Darwin cache directory of the effective user as this machine maps it; none when the location
// cannot be known.
std::optional<std::filesystem::path> darwinUserCacheDirectory();

// The epoch of "com.apple.iconservices/store.index" below the given cache directory: none when the directory is
// none, the file is missing, cannot be examined or is not a regular file (a symbolic link counts as missing).
// Where the file system keeps no birth time the inode change time stands in for it.
std::optional<std::string> iconServicesIndexEpoch(const std::optional<std::filesystem::path>& cacheDirectory);

// The epoch of this user's index (darwinUserCacheDirectory()).
std::optional<std::string> iconServicesIndexEpoch();

}  // namespace quillet::systemicons
