/*
 * Allows one operation at a time per bundle identifier, using a map inside this process and an
 * flock on a file against other processes. acquireOperationLease stores the lease and the index
 * epoch in the registry; endBundleOperation must follow, or the identifier stays busy in this
 * process. The registry has no mutex, while the lease, the one-shot completion and the approval
 * relay each guard their own fields. The resolvers at the end find an application's file URL by
 * its bundle identifier.
 */
#include "systemicons/support/OperationLease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/FileURL.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "platform/Spotlight.h"
#include "systemicons/support/IndexEpoch.h"
#include "systemicons/support/OverrideStore.h"

namespace quillet::systemicons {

namespace {

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// The POSIX error of a lease step, with the path under the file-path key and a description that says what is
// wrong with the file, not only the bare errno text.
[[noreturn]] void throwLeaseError(const std::string& path, int code, const std::string& what) {
  platform::Error error = platform::posixFileError(path, code);
  error.description = std::string(std::strerror(code)) + ": " + what;
  error.userInfo[platform::kLocalizedDescriptionKey] = error.description;
  throw platform::ErrorException(std::move(error));
}

// What is wrong with the lock file at `name` when opening it failed with `code`.
std::string lockFileOpenProblem(int directory, const std::string& name, int code) {
  // The failed open left no descriptor, so the name is examined again without following a link.
  // The file may have changed in between; the result therefore only words the message, and the
  // error code stays that of the open.
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return "the operation lock file is a symbolic link";
    if (!S_ISREG(info.st_mode)) return std::string("the operation lock file is ") + fileKind(info.st_mode);
  }
  if (code == EACCES || code == EPERM) return "the operation lock file cannot be opened for writing";
  return "the operation lock file cannot be opened or created";
}

}  // namespace

std::string SystemIconOperationLease::lockFilename(const std::string& bundleIdentifier) {
  // The hash gives a name of fixed length without path separators whatever the identifier
  // contains: 11 + 64 + 5 = 80 characters.
  return ".operation-" + platform::sha256Hex(bundleIdentifier) + ".lock";
}

std::unique_ptr<SystemIconOperationLease> SystemIconOperationLease::acquire(const std::string& bundleIdentifier,
                                                                           const std::filesystem::path& directory) {
  // Works on the text alone: "/a/b/../c" becomes "/a/c" without asking the file system whether b
  // is a link.
  const std::filesystem::path standardized = directory.lexically_normal();
  // Creates the directory (0700) when missing and refuses a link or a non-directory.
  library::openPrivateDirectory(standardized);
  const std::string directoryPath = standardized.string();
  int raw;
  do {
    // This descriptor anchors the later openat and fstatat calls, so they stay in the same
    // directory even if the path is renamed or replaced meanwhile.
    raw = ::open(directoryPath.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int code = errno;
    throwLeaseError(directoryPath, code, "the override directory cannot be opened");
  }
  library::DirectoryDescriptor directoryFd(raw);

  const std::string name = lockFilename(bundleIdentifier);
  const std::string lockPath = (standardized / name).string();
  do {
    // O_NONBLOCK: a FIFO planted at the name must not block the open.
    raw = ::openat(directoryFd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // Saved first, because lockFileOpenProblem calls fstatat, which can overwrite errno.
    const int code = errno;
    throwLeaseError(lockPath, code, lockFileOpenProblem(directoryFd.get(), name, code));
  }
  // Owns the lock file's descriptor here, despite the type's name, and closes it on each throw and
  // on the busy return below until release() hands it to the lease.
  library::DirectoryDescriptor file(raw);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    const int code = errno;
    throwLeaseError(lockPath, code, "the operation lock file cannot be examined");
  }
  if (!S_ISREG(info.st_mode)) {
    throwLeaseError(lockPath, EINVAL, std::string("the operation lock file is ") + fileKind(info.st_mode) +
                                          ", not a regular file");
  }
  // The mode given to openat is reduced by the umask and ignored for an existing file, so it is
  // set again here.
  if (::fchmod(file.get(), 0600) != 0) {
    const int code = errno;
    throwLeaseError(lockPath, code, "the mode of the operation lock file cannot be set to 0600");
  }
  int status;
  do {
    // The lock belongs to this open of the file, so a second acquire conflicts even within the
    // same process. The kernel drops it when the descriptor is closed, also when the process dies,
    // so a leftover file does not block later operations.
    status = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  if (status != 0) {
    // A lock held elsewhere is an ordinary answer, not an error; other failures throw.
    if (errno == EWOULDBLOCK) return nullptr;
    const int code = errno;
    throwLeaseError(lockPath, code, "the operation lock file cannot be locked");
  }
  return std::unique_ptr<SystemIconOperationLease>(new SystemIconOperationLease(file.release()));
}

SystemIconOperationLease::~SystemIconOperationLease() { release(); }

// The descriptor is taken out under the mutex, so of two concurrent calls only one closes it; a
// second close could hit an unrelated file that got the same number. The lock file is not
// unlinked, since one process could then lock the old file while another locks a new one of the
// same name.
void SystemIconOperationLease::release() {
  std::optional<int> descriptor;
  {
    std::lock_guard guard(lock_);
    descriptor = descriptor_;
    descriptor_.reset();
  }
  if (!descriptor) return;
  ::flock(*descriptor, LOCK_UN);
  ::close(*descriptor);
}

bool SystemIconOperationLease::isHeld() const {
  std::lock_guard guard(lock_);
  return descriptor_.has_value();
}

BundleOperationRegistry& BundleOperationRegistry::shared() {
  // Never deleted, so the registry stays usable while static objects are destroyed at exit.
  static BundleOperationRegistry* registry = new BundleOperationRegistry();
  return *registry;
}

bool BundleOperationRegistry::acquireOperationLease(const std::string& bundleIdentifier,
                                                    const std::filesystem::path& directory,
                                                    const std::function<std::optional<std::string>()>& indexEpoch,
                                                    const platform::Logger& log) {
  if (active_.count(bundleIdentifier)) return false;
  std::unique_ptr<SystemIconOperationLease> lease;
  try {
    lease = SystemIconOperationLease::acquire(bundleIdentifier, directory);
  } catch (const std::exception& error) {
    log.error("Failed to acquire the system-icon operation lock: {}",
              {platform::pub(library::failureDescription(error))});
    return false;
  }
  if (!lease) return false;
  active_[bundleIdentifier] = std::move(lease);
  // An operation may run without an epoch. The other branch erases any older entry, so
  // indexEpoch() cannot return the value of an earlier operation.
  if (auto epoch = indexEpoch ? indexEpoch() : std::nullopt) {
    indexEpochs_[bundleIdentifier] = *epoch;
  } else {
    indexEpochs_.erase(bundleIdentifier);
  }
  return true;
}

void BundleOperationRegistry::endBundleOperation(const std::string& bundleIdentifier) {
  indexEpochs_.erase(bundleIdentifier);
  const auto found = active_.find(bundleIdentifier);
  if (found == active_.end()) return;
  // Moved out before the erase, which destroys the map entry and invalidates the iterator.
  std::unique_ptr<SystemIconOperationLease> lease = std::move(found->second);
  active_.erase(found);
  lease->release();
}

std::optional<std::string> BundleOperationRegistry::indexEpoch(const std::string& bundleIdentifier) const {
  const auto found = indexEpochs_.find(bundleIdentifier);
  if (found == indexEpochs_.end()) return std::nullopt;
  return found->second;
}

void SystemIconRefreshCompletion::finish() {
  std::function<void()> body;
  {
    std::lock_guard guard(lock_);
    // Taken out under the mutex but run after it is released, so the callback may call finish()
    // again without deadlock. A moved-from std::function has an unspecified value, hence the
    // explicit null.
    body = std::move(body_);
    body_ = nullptr;
  }
  if (body) body();
}

// A success does not clear an error kept from an earlier replay. The mutex is released before next
// runs, so next may call resolvedError().
void ApprovalResultRelay::record(const Result& result, const std::function<void(bool)>& next) {
  if (result) {
    std::lock_guard guard(lock_);
    retryError_ = *result;
  }
  if (next) next(!result.has_value());
}

platform::Error ApprovalResultRelay::resolvedError() const {
  std::lock_guard guard(lock_);
  return retryError_ ? *retryError_ : fallbackError_;
}

namespace SystemIconService {

// False covers both a busy application and a failure; failures are also logged.
bool acquireOperationLease(const std::string& bundleIdentifier) {
  std::filesystem::path directory;
  try {
    directory = SystemIconOverrideStore::defaultDirectoryURL(platform::MainBundle::identifier(),
                                                            platform::Paths::fromEnvironment());
  } catch (const std::exception& error) {
    platform::Logger(platform::MainBundle::identifierOrFallback(), "icons")
        .error("Failed to acquire the system-icon operation lock: {}", {platform::pub(std::string(error.what()))});
    return false;
  }
  return BundleOperationRegistry::shared().acquireOperationLease(
      bundleIdentifier, directory, [] { return iconServicesIndexEpoch(); },
      platform::Logger(platform::MainBundle::identifierOrFallback(), "icons"));
}

void endBundleOperation(const std::string& bundleIdentifier) {
  BundleOperationRegistry::shared().endBundleOperation(bundleIdentifier);
}

std::optional<std::string> defaultApplicationResolver(const std::string& bundleIdentifier,
                                                      const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> roots;
  for (const auto& folder : folders) roots.push_back(folder.string());
  const platform::spotlight::ApplicationBundleIndex index(roots);
  for (const auto& item : index.items()) {
    const auto identifier = item.attributes.find(platform::spotlight::kBundleIdentifier);
    const auto path = item.attributes.find(platform::spotlight::kPath);
    // Items lacking either attribute are skipped, and with several matches the first in index
    // order wins.
    if (identifier != item.attributes.end() && path != item.attributes.end() && identifier->second == bundleIdentifier) {
      return platform::fileURLString(path->second);
    }
  }
  return std::nullopt;
}

std::optional<std::string> defaultApplicationResolver(const std::string& bundleIdentifier) {
  std::vector<std::filesystem::path> folders;
  try {
    const platform::Paths paths = platform::Paths::fromEnvironment();
    folders = {paths.applications(), paths.systemApplications()};
    folders.push_back(platform::Paths::home() / "Applications");
  } catch (const std::exception&) {
    // Without a home only the system folders are searched.
    const platform::Paths paths(platform::Paths::systemRootFromEnvironment(), {});
    // Replaces the list instead of adding to it, because the two system folders may already be in
    // it when home() throws.
    folders = {paths.applications(), paths.systemApplications()};
  }
  return defaultApplicationResolver(bundleIdentifier, folders);
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
