#include "helper/iconcache/IconCacheStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/records/BackupDirectories.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/SafeFileAccess.h"
#include "platform/Paths.h"
#include "platform/SystemIdentity.h"

namespace quillet::helper {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Builds the failure from errno first, then runs the clean-up (which may change errno), then throws.
template <class Cleanup>
[[noreturn]] void failPosix(std::int64_t code, std::string_view operation, Cleanup cleanup) {
  IconCacheStoreFailure failure = IconCacheStoreFailure::posixFailure(code, operation);
  cleanup();
  throw failure;
}

bool isStoreTemporaryName(std::string_view name) {
  constexpr std::string_view prefix = ".kavro-";
  constexpr std::string_view suffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return isCanonicalEntryUUID(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}  // namespace

std::uint64_t monotonicUptimeNanoseconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

GlobalTransactionLockHandle& GlobalTransactionLockHandle::operator=(GlobalTransactionLockHandle&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void GlobalTransactionLockHandle::release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

void releaseGlobalTransactionLock(GlobalTransactionLockHandle& lock) { lock.release(); }

IconCacheStore::IconCacheStore(const platform::Paths& paths, const platform::SystemIdentity& identity) {
  auto user = identity.iconServicesUserID();
  if (!user) throw IconCacheStoreFailure(20, "The _iconservices system account is unavailable.");
  auto group = identity.adminGroupID();
  if (!group) throw IconCacheStoreFailure(21, "The admin system group is unavailable.");
  iconServicesUID = *user;
  adminGID = *group;
  operatingSystemBuild = readOperatingSystemBuild(identity);
  storePath = paths.resolve(kIconServicesStoreMacPath).string();
  applicationSupportPath = paths.resolve(kApplicationSupportMacPath).string();
}

void IconCacheStore::recordInstallStage(std::string_view stageName) {
  std::uint64_t now = monotonicUptimeNanoseconds();
  if (now < installStageStart) now = installStageStart;
  lastInstallStageMilliseconds.emplace_back(std::string(stageName), (now - installStageStart) / 1000000ULL);
  installStageStart = now;
}

std::string IconCacheStore::installStageSummary() const {
  std::string line;
  for (const auto& [name, milliseconds] : lastInstallStageMilliseconds) {
    if (!line.empty()) line += ",";
    line += name + "=" + std::to_string(milliseconds);
  }
  return line;
}

bool finishSecuringOwnCreation(int fd, mode_t creationMode, bool directory) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  const bool rightType = directory ? S_ISDIR(status.st_mode) : (S_ISREG(status.st_mode) && status.st_nlink == 1);
  if (!rightType || status.st_uid != 0) return false;
  const mode_t bits = status.st_mode & 07777;
  if ((bits & ~creationMode) != 0) return false;  // a bit our own creation could never have produced
  if (bits == creationMode && status.st_gid == 0) return true;
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, creationMode) != 0 || ::fsync(fd) != 0) return false;
  return true;
}

GlobalTransactionLockHandle IconCacheStore::acquireGlobalTransactionLock() const {
  UniqueFd applicationSupport = openProtectedDirectory(applicationSupportPath, 0);
  if (::mkdirat(applicationSupport.get(), kGlobalLockDirectoryName, 0700) != 0 && errno != EEXIST)
    throw IconCacheStoreFailure::posixFailure(98, "create the global icon-cache lock directory");
  // A "Quillet" directory that an earlier run created but whose mode the umask narrowed is finished here.
  {
    UniqueFd raw(::openat(applicationSupport.get(), kGlobalLockDirectoryName, kDirectoryFlags));
    if (raw) finishSecuringOwnCreation(raw.get(), 0700, true);
  }
  auto directory = openExistingBackupDirectory(kGlobalLockDirectoryName, applicationSupport.get(), 0, 0700);
  if (!directory) throw IconCacheStoreFailure(98, "The global icon-cache lock directory is unavailable.");

  // The lock file holds nothing but the lock. What cannot be it is moved aside beside it (never followed, opened or
  // removed) and the lock is made anew: an entry that is no regular file at once, a regular file of more links or
  // of another owner, group or mode only while this process holds it, so that a file someone holds is never moved.
  // A file taken here that no longer has the lock's name (moved by such a repair elsewhere) is let go and the lock
  // opened again.
  const int directoryFd = directory->get();
  constexpr const char* kBusy = "Another Quillet Helper is updating the global icon cache. Try again after it finishes.";
  auto moveAside = [&](const std::string& kind) {
    int error = 0;
    (void)setUnusableEntryAside(kGlobalLockFileName, directoryFd, kind, error);
    if (error != 0)
      throw IconCacheStoreFailure::posixFailure(
          98, "move aside " + entryPath(directoryFd, kGlobalLockFileName) + " (" + kind + ")", error);
  };
  for (int attempt = 0; attempt < 16; ++attempt) {
    struct stat found {};
    if (::fstatat(directoryFd, kGlobalLockFileName, &found, AT_SYMLINK_NOFOLLOW) == 0) {
      if (const std::string kind = unusableEntryKind(found, false); !kind.empty()) {
        UniqueFd probe;  // holds a directory nobody else holds until it is moved
        const EntryHold hold = tryHoldEntry(kGlobalLockFileName, directoryFd, found, probe);
        if (hold == EntryHold::held)
          throw IconCacheStoreFailure(99, std::string(kBusy).append(" ").append(reportUnusableEntryLeftInPlace(
                                              directoryFd, kGlobalLockFileName, kind)));
        if (hold == EntryHold::free) moveAside(kind);
        continue;
      }
    }
    bool created = true;
    UniqueFd lockFd(::openat(directoryFd, kGlobalLockFileName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lockFd) {
      if (errno != EEXIST) throw IconCacheStoreFailure::posixFailure(98, "open the global icon-cache transaction lock");
      created = false;
      lockFd = UniqueFd(::openat(directoryFd, kGlobalLockFileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!lockFd) {
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;  // changed since
        throw IconCacheStoreFailure::posixFailure(98, "open the global icon-cache transaction lock");
      }
    }
    auto unlockAndClose = [&lockFd] {
      ::flock(lockFd.get(), LOCK_UN);
      lockFd.reset();
    };
    struct stat status {};
    if (::fstat(lockFd.get(), &status) != 0) {
      unlockAndClose();
      throw IconCacheStoreFailure(98, "The global icon-cache transaction lock is not a regular single-link file.");
    }
    if (!S_ISREG(status.st_mode)) {  // swapped in since it was looked at: moved aside on the next round
      unlockAndClose();
      continue;
    }
    int locked;
    do {
      locked = ::flock(lockFd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) {
        std::string message = kBusy;
        if (status.st_nlink != 1)
          message.append(" ").append(reportUnusableEntryLeftInPlace(directoryFd, kGlobalLockFileName,
                                                                    unusableEntryKind(status, true)));
        unlockAndClose();
        throw IconCacheStoreFailure(99, message);
      }
      failPosix(99, "lock the global icon-cache transaction", unlockAndClose);
    }
    if (status.st_nlink != 1) {
      moveAside(unusableEntryKind(status, true));
      unlockAndClose();  // let go only once it no longer has the lock's name
      continue;
    }
    if (created) {
      if (::fchown(lockFd.get(), 0, 0) != 0 || ::fchmod(lockFd.get(), 0600) != 0 || ::fsync(lockFd.get()) != 0 ||
          ::fsync(directoryFd) != 0)
        failPosix(98, "secure the global icon-cache transaction lock", unlockAndClose);
    } else {
      // A lock file whose creator was stopped before it could secure it (root-created, single link, no bit beyond
      // 0600) is secured now, under the lock; any other state is moved aside below.
      finishSecuringOwnCreation(lockFd.get(), 0600, false);
    }
    struct stat descriptorStatus {};
    struct stat nameStatus {};
    const bool readable = ::fstat(lockFd.get(), &descriptorStatus) == 0 &&
                          ::fstatat(directoryFd, kGlobalLockFileName, &nameStatus, AT_SYMLINK_NOFOLLOW) == 0;
    if (!readable || nameStatus.st_dev != descriptorStatus.st_dev || nameStatus.st_ino != descriptorStatus.st_ino) {
      unlockAndClose();  // not the file at the lock's name (any more)
      continue;
    }
    if (!S_ISREG(descriptorStatus.st_mode) || descriptorStatus.st_uid != 0 || descriptorStatus.st_gid != 0 ||
        descriptorStatus.st_nlink != 1 || (descriptorStatus.st_mode & 07777) != 0600) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(descriptorStatus.st_mode & 07777));
      moveAside(descriptorStatus.st_nlink != 1 ? unusableEntryKind(descriptorStatus, true)
                                               : "a file owned by user " + std::to_string(descriptorStatus.st_uid) +
                                                     " and group " + std::to_string(descriptorStatus.st_gid) +
                                                     " of mode " + mode);
      unlockAndClose();
      continue;
    }
    return GlobalTransactionLockHandle(std::move(lockFd));
  }
  throw IconCacheStoreFailure(98, "The global icon-cache transaction lock has unsafe ownership, permissions, or identity.");
}

UniqueFd IconCacheStore::openTrustedStoreDirectory() const {
  UniqueFd store = openProtectedDirectory(storePath, iconServicesUID);
  struct stat status {};
  if (::fstat(store.get(), &status) != 0)
    failPosix(28, "inspect the icon cache directory", [&store] { store.reset(); });
  if ((status.st_mode & S_IWOTH) != 0)
    throw IconCacheStoreFailure(29, "The icon cache directory is writable by untrusted users.");
  return store;
}

void removeStrandedStoreTemporaryFiles(int storeDirectoryFd, uid_t iconServicesUID) {
  int duplicate = ::fcntl(storeDirectoryFd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return;
  DIR* stream = ::fdopendir(duplicate);
  if (stream == nullptr) {
    ::close(duplicate);
    return;
  }
  std::vector<std::string> stranded;
  ::rewinddir(stream);
  while (struct dirent* entry = ::readdir(stream)) {
    std::string_view name(entry->d_name);
    if (isStoreTemporaryName(name)) stranded.emplace_back(name);
  }
  ::closedir(stream);
  bool removed = false;
  for (const std::string& name : stranded) {
    struct stat status {};
    if (::fstatat(storeDirectoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || (status.st_uid != 0 && status.st_uid != iconServicesUID)) continue;
    if (::unlinkat(storeDirectoryFd, name.c_str(), 0) == 0) removed = true;
  }
  if (removed) ::fsync(storeDirectoryFd);
}

}  // namespace quillet::helper
