#pragma once
// Replacing a whole small file so that a power cut cannot take the replacement back once it has returned: the
// signing stand-in's signatures, keys and certificates.
#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "platform/Bytes.h"

namespace quillet::platform {

// Replaces the file at target with bytes (mode `mode`, or 0666 less the umask) through the temporary file named
// `temporary` beside it: written, synced, renamed over the name and synced into its folder, through the replaceable
// file calls (platform/FileSystemCalls.h). A power cut leaves the earlier file or the new one, and once this
// returns, the new one. A temporary left by an interrupted replacement is written over. Throws std::runtime_error
// naming the file on failure (the temporary is removed).
void replaceFileDurably(const std::filesystem::path& target, const std::filesystem::path& temporary, ByteView bytes,
                        std::optional<mode_t> mode);

}  // namespace quillet::platform
