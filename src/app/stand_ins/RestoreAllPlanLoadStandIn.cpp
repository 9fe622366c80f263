/*
 * Tells whether a plan is saved by locking the plan directory's lock file and then trying the
 * primary and the backup file in that order. The first file that exists decides: a JSON object
 * means present, and an over-limit or malformed one throws without a look at the next. The lock
 * file is opened relative to the directory descriptor, and the reads receive that same descriptor.
 */
#include "app/stand_ins/RestoreAllPlanLoadStandIn.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "library/DurableFiles.h"
#include "platform/Error.h"

namespace quillet::app::stand_ins {

namespace {

// Owns the lock descriptor. Closing it also drops the lock, so a throw releases it just as a
// return does.
class LockFile final {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  int fd_;
};

}  // namespace

RestoreAllPlanPresence loadRestoreAllPlanPresence(const IconRestoreAllPlanStore& store) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(store.directoryURL);
  if (!library::isSafeManagedFilename(store.lockFilename))
    throw library::PersistenceError::invalidManagedFilename(store.lockFilename);
  int fd;
  do {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
    // special file.
    fd = ::openat(directory.get(), store.lockFilename.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) platform::throwPosixFileError((store.directoryURL / store.lockFilename).string(), errno);
  LockFile lock(fd);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) platform::throwPosixFileError((store.directoryURL / store.lockFilename).string(), errno);
  for (const std::string& name : {store.primaryFilename, store.backupFilename}) {
    library::ManagedFileRead read =
        library::readManagedFile(name, directory.get(), static_cast<std::int64_t>(store.maximumPlanBytes));
    if (std::holds_alternative<library::ManagedFileAbsent>(read)) continue;
    if (std::holds_alternative<library::ManagedFileOverLimit>(read))
      platform::throwPosixFileError((store.directoryURL / name).string(), EFBIG);
    const platform::Bytes& bytes = std::get<platform::Bytes>(read);
    // With exceptions switched off, bad syntax yields a discarded value, so the object check below
    // catches it along with arrays and scalars.
    const nlohmann::json plan = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!plan.is_object()) platform::throwPosixFileError((store.directoryURL / name).string(), EILSEQ);
    return RestoreAllPlanPresence::present;
  }
  return RestoreAllPlanPresence::absent;
}

}  // namespace quillet::app::stand_ins
