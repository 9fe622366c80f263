/*
 * Runs an operation while holding the store's lock file, lending the store the folder descriptor
 * opened for the lock.
 */
#include "finder/FinderIconBackupLock.h"

#include <sys/file.h>
#include <unistd.h>

#include "library/DurableFiles.h"

namespace quillet::finder {

void withFinderIconBackupLock(const FinderIconBackupStore& store, const std::function<void()>& operation,
                              std::chrono::milliseconds lockWaitBound) {
  if (!library::isSafeManagedFilename(store.lockFilename)) {
    throw library::PersistenceError::invalidManagedFilename(store.lockFilename);
  }
  library::DirectoryDescriptor directory = library::openPrivateDirectory(store.directoryURL);
  const std::string lockPath = (store.directoryURL / store.lockFilename).string();
  const int fd = library::lockFileWithinBound(store.lockFilename, directory.get(), lockPath, lockWaitBound);
  struct Release {
    const FinderIconBackupStore& store;
    int fd;
    // The hold ends before the unlock. Since release is declared after directory, it is destroyed
    // first, so the store stops using the folder descriptor while it is still open, even when the
    // operation throws.
    ~Release() {
      store.endDirectoryHold();
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } release{store, fd};
  // The state reads and writes under the lock use the folder the lock checked and opened.
  store.beginDirectoryHold(directory.get());
  operation();
}

}  // namespace quillet::finder
