// Batch publication and removal of managed image files.
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "library/LibraryPersistence.h"
#include "platform/Error.h"

namespace quillet::library::IconLibraryPersistence {

namespace {

struct StagedWrite {
  std::string finalFilename;
  std::string temporaryFilename;
};

// Retries only on EINTR and returns nothing, so any other sync failure is dropped. That suits its
// one caller, the rollback, which is already about to rethrow an earlier error.
void syncDirectory(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
}

}  // namespace

void writeManagedAssets(const std::vector<ManagedAssetWrite>& writes, const std::filesystem::path& directory) {
  if (writes.empty()) return;
  std::set<std::string> seen;
  // The whole list is checked before the directory is opened, so a bad or repeated name leaves the
  // disk untouched.
  for (const auto& write : writes) {
    if (!isSafeManagedFilename(write.filename) || !seen.insert(write.filename).second) {
      throw PersistenceError::invalidManagedFilename(write.filename);
    }
  }
  DirectoryDescriptor dir = openPrivateDirectory(directory);
  std::vector<StagedWrite> staged;
  std::vector<std::string> published;
  try {
    // Staging finishes for the whole batch before the first rename, so a name that already exists,
    // or a failed write, stops the batch with nothing published.
    for (const auto& write : writes) {
      struct stat status {};
      if (::fstatat(dir.get(), write.filename.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        platform::throwPosixFileError((directory / write.filename).string(), EEXIST);
      }
      if (errno != ENOENT) platform::throwPosixFileError((directory / write.filename).string(), errno);
      staged.push_back({write.filename, writeTemporaryFile(write.data, write.filename, dir.get())});
    }
    // The earlier lookup can be out of date by now. RENAME_NOREPLACE makes the kernel refuse a
    // name taken since then, instead of overwriting that file.
    for (const auto& item : staged) {
      if (::renameat2(dir.get(), item.temporaryFilename.c_str(), dir.get(), item.finalFilename.c_str(),
                      RENAME_NOREPLACE) != 0) {
        platform::throwPosixFileError(item.finalFilename, errno);
      }
      published.push_back(item.finalFilename);
    }
    if (::fsync(dir.get()) != 0) platform::throwPosixFileError(directory.string(), errno);
  } catch (...) {
    // Undoes the batch, published names first. Items already renamed no longer have their
    // temporary name, so unlinking it again just fails and is ignored.
    for (const auto& name : published) ::unlinkat(dir.get(), name.c_str(), 0);
    syncDirectory(dir.get());
    for (const auto& item : staged) ::unlinkat(dir.get(), item.temporaryFilename.c_str(), 0);
    throw;
  }
}

void removeManagedAssets(const std::vector<std::string>& filenames, const std::filesystem::path& directory) {
  if (filenames.empty()) return;
  if (std::set<std::string>(filenames.begin(), filenames.end()).size() != filenames.size()) {
    throw PersistenceError::invalidManagedFilename("duplicate");
  }
  for (const auto& name : filenames) {
    if (!isSafeManagedFilename(name)) throw PersistenceError::invalidManagedFilename(name);
  }
  DirectoryDescriptor dir = openPrivateDirectory(directory);
  for (const auto& name : filenames) {
    // A name already gone counts as removed, so a call repeated after a partial failure passes
    // over the files deleted the first time.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      platform::throwPosixFileError((directory / name).string(), errno);
    }
  }
  if (::fsync(dir.get()) != 0) platform::throwPosixFileError(directory.string(), errno);
}

}  // namespace quillet::library::IconLibraryPersistence
