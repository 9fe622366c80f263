/*
 * Reads a bundle's Contents/Info.plist by opening each step relative to the directory opened
 * before it, and gives nothing when a step or the parse fails.
 */
#include "platform/BundleInfo.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/BoundedFile.h"
#include "platform/UniqueFd.h"

namespace quillet::platform {

namespace {

UniqueFd openDirectoryAt(int directory, const char* name, int extraFlags) {
  int raw;
  do {
    raw = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
  } while (raw < 0 && errno == EINTR);
  return UniqueFd(raw);
}

}  // namespace

std::optional<plist::Value> readBundleInfo(const std::filesystem::path& bundle) {
  const UniqueFd bundleDirectory = openDirectoryAt(AT_FDCWD, bundle.c_str(), 0);
  if (!bundleDirectory) return std::nullopt;
  // The bundle path itself may be a link, but Contents may not.
  const UniqueFd contents = openDirectoryAt(bundleDirectory.get(), "Contents", O_NOFOLLOW);
  if (!contents) return std::nullopt;
  const std::optional<Bytes> bytes = readBoundedRegularFileAt(contents.get(), "Info.plist", plist::kDefaultMaximumSize);
  if (!bytes) return std::nullopt;
  // A malformed plist counts the same as a missing one.
  try {
    return plist::parse(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quillet::platform
