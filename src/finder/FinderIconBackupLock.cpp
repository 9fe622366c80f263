#include "finder/FinderIconBackupLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "library/DurableFiles.h"
#include "platform/Error.h"

namespace quillet::finder {

void withFinderIconBackupLock(const FinderIconBackupStore& store, const std::function<void()>& operation) {
  if (!library::isSafeManagedFilename(store.lockFilename)) {
    throw library::PersistenceError::invalidManagedFilename(store.lockFilename);
  }
  library::DirectoryDescriptor directory = library::openPrivateDirectory(store.directoryURL);
  const std::string lockPath = (store.directoryURL / store.lockFilename).string();
  const int fd = ::openat(directory.get(), store.lockFilename.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) platform::throwPosixFileError(lockPath, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    ::close(fd);
    platform::throwPosixFileError(lockPath, code);
  }
  struct Release {
    int fd;
    ~Release() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } release{fd};
  operation();
}

}  // namespace quillet::finder
