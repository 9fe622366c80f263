/*
 * Turns the inode and birth time of the IconServices index file into a text to compare for
 * equality; a std::exception thrown while finding the directory or examining the file becomes
 * none.
 */
#include "systemicons/support/IndexEpoch.h"

#include <unistd.h>

#include "platform/FileIdentity.h"
#include "platform/Paths.h"

namespace quillet::systemicons {

std::optional<std::filesystem::path> darwinUserCacheDirectory() {
  try {
    return platform::Paths(platform::Paths::systemRootFromEnvironment(), {}).perUserCacheDirectory(::geteuid());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> iconServicesIndexEpoch(const std::optional<std::filesystem::path>& cacheDirectory) {
  if (!cacheDirectory || cacheDirectory->empty()) return std::nullopt;
  const std::filesystem::path index = *cacheDirectory / "com.apple.iconservices" / "store.index";
  std::optional<platform::FileIdentity> identity;
  try {
    identity = platform::identityAtPathIfPresent(index.string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!identity || !identity->isRegularFile()) return std::nullopt;
  // The nanoseconds are not padded with zeros, so the text is no decimal number: inode 42 born at
  // 1700000000 s and 5 ns gives "42-1700000000.5".
  return std::to_string(identity->inode) + "-" + std::to_string(identity->birthTime.seconds) + "." +
         std::to_string(identity->birthTime.nanoseconds);
}

std::optional<std::string> iconServicesIndexEpoch() { return iconServicesIndexEpoch(darwinUserCacheDirectory()); }

}  // namespace quillet::systemicons
