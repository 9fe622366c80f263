#pragma once
// Whole small files read from places other processes can write: opened without following a final link and
// without blocking on a FIFO, refused unless regular, the size checked against the limit before anything is
// allocated, and refused when the file shrinks or grows while it is read.
#include <cstddef>
#include <filesystem>
#include <optional>

#include "platform/Bytes.h"

namespace quillet::platform {

// The whole file `name` below the open directory `directory` (AT_FDCWD for the working directory), or nothing
// for a missing, special, linked or oversized file, a read error or a file that changed size while read.
std::optional<Bytes> readBoundedRegularFileAt(int directory, const char* name, std::size_t limit);

inline std::optional<Bytes> readBoundedRegularFile(const std::filesystem::path& path, std::size_t limit) {
  return readBoundedRegularFileAt(-100 /* AT_FDCWD */, path.c_str(), limit);
}

}  // namespace quillet::platform
