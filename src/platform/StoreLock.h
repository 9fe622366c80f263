#pragma once
// The one lock every store that reads a durable file of its own takes: a lock file in the store's directory, held
// with an exclusive flock, waited for within a bound and repaired when something else stands at its name. Stateless
// and synchronous; safe on any thread. A process's takers of one lock file are serialised above it by the stores'
// gate (library/StoreLockGate.h).
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace quillet::platform {

// How long a store waits for another holder of its lock file before it gives up with LockWaitExpired.
inline constexpr std::chrono::milliseconds kStoreLockWaitBound{10000};

// The bounded wait for a lock file was used up; the holder may finish, so trying again later may succeed.
class LockWaitExpired : public std::runtime_error {
 public:
  explicit LockWaitExpired(std::string path);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether an object at a lock file's name may be used as the lock file: a regular, single-link file owned by the
// effective user.
bool isSafeLockFile(const struct stat& status);

// Opens the lock file `name` in the directory (created with mode 0600) and takes its exclusive flock, waiting
// at most `bound` (a bound of zero tries once). A name that is not a regular, single-link file owned by the
// effective user (a symbolic link, a FIFO, a directory, a second link of another file, another user's file) is
// never opened through: it is moved aside as "<name>.unsafe-<UTC time>" and the lock file is made anew. An object
// at the name that someone holds a flock on (a held lock file that gained a second link or another owner, say) is
// never moved, whatever its links or owner: it is waited for as a held lock, so two holders at once are
// impossible. The check, the repair, the open and the flock happen under a short flock on the directory itself
// that every taker passes through (never held while waiting), so a repair never moves a lock file another taker
// holds. Returns the locked
// descriptor (the caller unlocks and closes it). Throws LockWaitExpired (naming `lockPath`) when the bound passes,
// else a file error (ErrorException naming `lockPath`; EINVAL for a name that is no safe managed file name).
int lockFileWithinBound(const std::string& name, int directoryFd, const std::string& lockPath,
                        std::chrono::milliseconds bound);

// The same lock taken without waiting for its holder: the locked descriptor, or -1 at once when someone holds the
// lock file (or the object at its name, which is then never moved). Only the folder's short guard is waited for,
// within `guardBound` (LockWaitExpired after it); the repairs and errors are lockFileWithinBound's.
int tryLockFileNow(const std::string& name, int directoryFd, const std::string& lockPath,
                   std::chrono::milliseconds guardBound = kStoreLockWaitBound);

}  // namespace quillet::platform
