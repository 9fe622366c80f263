#include "platform/StoreLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/EffectiveUser.h"
#include "platform/Error.h"
#include "platform/KeepAside.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/UniqueFd.h"

namespace quillet::platform {

LockWaitExpired::LockWaitExpired(std::string path)
    : std::runtime_error("Another operation is still holding the lock \u201c" + path +
                         "\u201d. Try again in a moment."),
      path_(std::move(path)) {}

bool isSafeLockFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == effectiveUserId();
}

namespace {

const Logger& storeLockLog() {
  static const Logger logger(MainBundle::identifierOrFallback(), "stores");
  return logger;
}

// The store folder's own flock, taken through an open file description of this call alone: every taker of a store
// lock passes through it to check, repair, open, lock and verify the lock file, so a repair never moves a lock
// file that another taker has already locked. It is held for those few steps only, never while waiting.
class FolderGuard final {
 public:
  // Takes the guard without waiting; false when another taker holds it.
  bool tryTake(int directoryFd, const std::string& lockPath) {
    if (fd_ < 0) {
      fd_ = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) throwPosixFileError(lockPath, errno);
    }
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      throwPosixFileError(lockPath, errno);
    }
  }
  void release() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  ~FolderGuard() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

enum class LockAttempt { locked, busy, retry };

// What the repair finds when it tries the flock of the object it is about to move aside.
enum class PlantedHold { free, held, changed };

// Tries the flock of the regular file or directory at the name, opened read-only, unfollowed and without blocking
// (nothing of it changes): held when someone holds it; free when nobody does, `probe` then keeping the flock so
// that nobody takes it while the object is moved; changed when the name no longer holds the object looked at.
// Other objects (links, FIFOs, sockets, devices) are never opened: nothing of this system locks them, and opening
// one can have effects of its own. An object this user may not open is free: no taker of this user holds it.
PlantedHold tryPlantedHold(int directoryFd, const std::string& name, const struct stat& named, UniqueFd& probe) {
  if (!S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) return PlantedHold::free;
  const int flags =
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (S_ISDIR(named.st_mode) ? O_DIRECTORY : 0);
  const int opened = ::openat(directoryFd, name.c_str(), flags);
  if (opened < 0) return errno == EACCES || errno == EPERM ? PlantedHold::free : PlantedHold::changed;
  UniqueFd file(opened);
  struct stat status {};
  if (::fstat(opened, &status) != 0 || status.st_dev != named.st_dev || status.st_ino != named.st_ino)
    return PlantedHold::changed;
  for (;;) {
    if (::flock(opened, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return PlantedHold::held;
    return PlantedHold::free;  // a file system without flock: nobody holds it either
  }
  probe = std::move(file);
  return PlantedHold::free;
}

// One attempt under the folder guard: repairs the name, opens the lock file and tries its flock once.
LockAttempt tryLockFile(const std::string& name, int directoryFd, const std::string& lockPath, int& repairs, int& fd) {
  struct stat named {};
  if (::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!isSafeLockFile(named)) {
      // A lock file someone holds is never moved, whatever its links or owner: the holder would go on holding it
      // while a new lock file let a second holder in. It is waited for like any held lock.
      UniqueFd probe;
      const PlantedHold hold = tryPlantedHold(directoryFd, name, named, probe);
      if (hold == PlantedHold::held) return LockAttempt::busy;
      if (++repairs > 16) throwPosixFileError(lockPath, EAGAIN);
      if (hold == PlantedHold::changed) return LockAttempt::retry;
      const std::string base = name + ".unsafe-" + utcFileNameStamp();
      std::string aside = base;
      for (int attempt = 2; ::renameat2(directoryFd, name.c_str(), directoryFd, aside.c_str(), RENAME_NOREPLACE) != 0;
           ++attempt) {
        if (errno == ENOENT) return LockAttempt::retry;  // gone already: nothing was moved
        if (errno != EEXIST || attempt > 1000) throwPosixFileError(lockPath, errno);
        aside = base + "-" + std::to_string(attempt);
      }
      if (::fsync(directoryFd) != 0) throwPosixFileError(lockPath, errno);
      std::string kind = unusableEntryKind(named, true);
      if (kind.empty()) kind = "a file of another user (uid " + std::to_string(named.st_uid) + ")";
      storeLockLog().error("The lock file {} is {}, not a regular single-link file of this user; it was moved aside as {}",
                           {pub(lockPath), pub(kind), pub(aside)});
      return LockAttempt::retry;
    }
  } else if (errno != ENOENT) {
    throwPosixFileError(lockPath, errno);
  }
  const int opened = ::openat(directoryFd, name.c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (opened < 0) {
    // A link or a special file was planted since the check: look again.
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == EWOULDBLOCK) {
      if (++repairs > 16) throwPosixFileError(lockPath, errno);
      return LockAttempt::retry;
    }
    throwPosixFileError(lockPath, errno);
  }
  UniqueFd file(opened);
  struct stat status {};
  if (::fstat(opened, &status) != 0) throwPosixFileError(lockPath, errno);
  if (!isSafeLockFile(status)) {
    if (++repairs > 16) throwPosixFileError(lockPath, EAGAIN);
    return LockAttempt::retry;
  }
  for (;;) {
    if (::flock(opened, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockAttempt::busy;
    throwPosixFileError(lockPath, errno);
  }
  // Still the single-link file at the name (nothing but another process outside the guard could have changed it)?
  struct stat current {};
  if (::fstatat(directoryFd, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 && current.st_dev == status.st_dev &&
      current.st_ino == status.st_ino && current.st_nlink == 1) {
    fd = file.release();
    return LockAttempt::locked;
  }
  ::flock(opened, LOCK_UN);
  if (++repairs > 16) throwPosixFileError(lockPath, EAGAIN);
  return LockAttempt::retry;
}

}  // namespace

namespace {

// The lock, with the folder guard waited for within `bound`, and the lock file's holder too unless `waitForHolder`
// is false (then -1 answers a held lock at once).
int takeLockFile(const std::string& name, int directoryFd, const std::string& lockPath, std::chrono::milliseconds bound,
                 bool waitForHolder) {
  if (!isSafeManagedFilename(name)) throwPosixFileError(lockPath, EINVAL);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  FolderGuard guard;
  int repairs = 0;
  for (;;) {
    LockAttempt attempt = LockAttempt::busy;
    if (guard.tryTake(directoryFd, lockPath)) {
      int fd = -1;
      try {
        attempt = tryLockFile(name, directoryFd, lockPath, repairs, fd);
      } catch (...) {
        guard.release();
        throw;
      }
      guard.release();
      if (attempt == LockAttempt::locked) return fd;
      if (attempt == LockAttempt::retry) continue;
      if (!waitForHolder) return -1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw LockWaitExpired(lockPath);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

int lockFileWithinBound(const std::string& name, int directoryFd, const std::string& lockPath,
                        std::chrono::milliseconds bound) {
  return takeLockFile(name, directoryFd, lockPath, bound, true);
}

int tryLockFileNow(const std::string& name, int directoryFd, const std::string& lockPath,
                   std::chrono::milliseconds guardBound) {
  return takeLockFile(name, directoryFd, lockPath, guardBound, false);
}

}  // namespace quillet::platform
