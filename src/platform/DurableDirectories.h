#pragma once
// Making directories that a power cut cannot take back: every directory created is made durable in its parent
// (the parent is synced after the mkdir), so a file synced inside it later is never lost with its folder.
#include <filesystem>

namespace quillet::platform {

// Creates every missing directory of the chain (mode `mode`, before the umask) and syncs the parent of each one
// it created, through the replaceable file calls (platform/FileSystemCalls.h). A component that exists is left as
// it is. Returns whether the last component was created by this call. Throws ErrorException (the POSIX file error
// naming the path) on failure.
bool createDirectoriesDurably(const std::filesystem::path& directory, unsigned int mode);

// Syncs the directory itself (its entries: a file created, renamed in or removed), through the replaceable file
// calls. Throws ErrorException (the POSIX file error naming the path) on failure.
void syncDirectoryEntries(const std::filesystem::path& directory);

}  // namespace quillet::platform
