/*
 * Goes down a path one component at a time, syncing the parent of each directory it makes before
 * making the next one inside it.
 */
#include "platform/DurableDirectories.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Error.h"
#include "platform/FileSystemCalls.h"
#include "platform/UniqueFd.h"

namespace quillet::platform {

void syncDirectoryEntries(const std::filesystem::path& directory) {
  // The parent of a one-component relative path such as "a" is empty, which means the current
  // directory here.
  const std::string path = directory.empty() ? std::string(".") : directory.string();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throwPosixFileError(path, errno);
  if (filecalls::fsync(fd.get()) != 0) throwPosixFileError(path, errno);
}

bool createDirectoriesDurably(const std::filesystem::path& directory, unsigned int mode) {
  std::filesystem::path partial;
  bool createdLast = false;
  for (const auto& component : directory) {
    partial /= component;
    if (component.empty() || component == partial.root_path() || component == partial.root_directory()) continue;
    // Reset for each component, so only the last decides: with "a/b", making a but finding b gives
    // false.
    createdLast = false;
    if (filecalls::mkdir(partial.c_str(), mode) == 0) {
      syncDirectoryEntries(partial.parent_path());
      createdLast = true;
    } else if (errno != EEXIST) {
      throwPosixFileError(partial.string(), errno);
    }
  }
  return createdLast;
}

}  // namespace quillet::platform
