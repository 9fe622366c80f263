/*
 * Opens the directories that hold icon backups one level at a time, each relative to the
 * descriptor of the level above, and checks what was opened before handing the descriptor on. Two
 * helpers do this: one may create a directory and sets its permissions, the other only inspects
 * and refuses a mismatch. The read path uses the inspecting helper in both namespaces. The write
 * path uses the other one and moves a legacy transaction directory into the current backup root
 * before it opens the transaction there.
 */
#include "helper/records/BackupDirectories.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper {
namespace {

// O_NOFOLLOW makes the open fail when the name itself is a symbolic link, so the ownership checks
// apply to the named directory and not to a link's target.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void failUnsafeName() { throw IconCacheStoreFailure(44, "An unsafe backup directory name was rejected."); }

[[noreturn]] void failMissingRequired() {
  throw IconCacheStoreFailure(46, "A required icon backup directory does not exist.");
}

}  // namespace

std::optional<UniqueFd> openSecuredBackupDirectory(std::string_view name, int parentFd, bool create, uid_t owner) {
  if (!isSafeFilename(name)) failUnsafeName();
  // A string_view need not end in a NUL, which mkdirat and openat require, hence the copy.
  const std::string directoryName(name);
  // EEXIST counts as success, so a repeated call reuses the directory. Whatever already bears the
  // name must still pass the open and the checks below.
  if (create && ::mkdirat(parentFd, directoryName.c_str(), 0700) != 0 && errno != EEXIST)
    throw IconCacheStoreFailure::posixFailure(45, "create an icon backup directory");
  UniqueFd fd(::openat(parentFd, directoryName.c_str(), kDirectoryFlags));
  if (!fd) {
    // With create set, a missing name is an error even here, because the directory was made or
    // found a moment ago.
    if (!create && errno == ENOENT) return std::nullopt;
    throw IconCacheStoreFailure::posixFailure(46, "open an icon backup directory");
  }
  struct stat status {};
  // The status comes from the descriptor rather than the name, so the object checked is the one
  // returned even if the name is rebound meanwhile.
  if (::fstat(fd.get(), &status) != 0) throw IconCacheStoreFailure::posixFailure(47, "inspect an icon backup directory");
  if (!S_ISDIR(status.st_mode) || status.st_uid != owner)
    throw IconCacheStoreFailure(48, "An icon backup directory is not root-owned or is not a directory.");
  // This follows the owner check, so a directory of another user is refused with its mode
  // unchanged. It also makes the mode exactly 0700 whatever the umask left at creation.
  if (::fchmod(fd.get(), 0700) != 0) throw IconCacheStoreFailure::posixFailure(49, "secure an icon backup directory");
  return fd;
}

std::optional<UniqueFd> openExistingBackupDirectory(std::string_view name, int parentFd, uid_t owner, mode_t mode,
                                                    struct stat* checked) {
  if (!isSafeFilename(name)) failUnsafeName();
  const std::string directoryName(name);
  UniqueFd fd(::openat(parentFd, directoryName.c_str(), kDirectoryFlags));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw IconCacheStoreFailure::posixFailure(46, "open an icon backup directory for ownership inspection");
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw IconCacheStoreFailure::posixFailure(47, "inspect an icon backup directory");
  // Only the nine permission bits are compared: for a mode of 0700, a directory with 0750 fails,
  // while a set sticky bit makes no difference.
  if (!S_ISDIR(status.st_mode) || status.st_uid != owner || (status.st_mode & 0777) != mode)
    throw IconCacheStoreFailure(48, "An icon backup directory has unsafe ownership, type, or permissions.");
  if (checked) *checked = status;
  return fd;
}

std::optional<TransactionDirectoryLocation> openTransactionBackupDirectory(const IconCacheRecordContext& context,
                                                                          std::string_view bundleIdentifier) {
  UniqueFd applicationSupport = openProtectedDirectory(context.applicationSupportPath, 0);
  std::optional<TransactionDirectoryLocation> found;
  // The loop does not stop at a hit, since the second namespace must be searched to detect a
  // transaction held by both. A level missing in one namespace just moves on to the next.
  for (const char* namespaceName : {kCurrentNamespace, kLegacyNamespace}) {
    auto namespaceDirectory = openExistingBackupDirectory(namespaceName, applicationSupport.get(), 0, 0700);
    if (!namespaceDirectory) continue;
    auto backupRoot = openExistingBackupDirectory(kBackupRootName, namespaceDirectory->get(), 0, 0700);
    if (!backupRoot) continue;
    auto transaction = openExistingBackupDirectory(bundleIdentifier, backupRoot->get(), 0, 0700);
    if (!transaction) continue;
    if (found)
      throw IconCacheStoreFailure(98, "The same icon transaction exists in both current and legacy backup namespaces.");
    found = TransactionDirectoryLocation{namespaceName, std::move(*backupRoot), std::move(*transaction)};
  }
  return found;
}

UniqueFd openOrCreateTransactionDirectory(const IconCacheRecordContext& context, std::string_view bundleIdentifier,
                                          bool create) {
  UniqueFd applicationSupport = openProtectedDirectory(context.applicationSupportPath, 0);
  auto namespaceDirectory = openSecuredBackupDirectory(kCurrentNamespace, applicationSupport.get(), create, 0);
  // Reached only without create, as the helper throws rather than returning nothing when create is
  // set.
  if (!namespaceDirectory) failMissingRequired();
  auto backupRoot = openSecuredBackupDirectory(kBackupRootName, namespaceDirectory->get(), create, 0);
  if (!backupRoot) failMissingRequired();
  // Must run before the open below: with create set, that open would make an empty current
  // directory, and the migration would then return early and leave the legacy backup behind. It
  // runs without create too.
  migrateLegacyTransactionDirectory(bundleIdentifier, applicationSupport.get(), backupRoot->get());
  auto transaction = openSecuredBackupDirectory(bundleIdentifier, backupRoot->get(), create, 0);
  if (!transaction) failMissingRequired();
  return std::move(*transaction);
}

void migrateLegacyTransactionDirectory(std::string_view bundleIdentifier, int applicationSupportFd,
                                       int currentBackupRootFd) {
  if (openSecuredBackupDirectory(bundleIdentifier, currentBackupRootFd, false, 0)) return;
  auto legacyNamespace = openSecuredBackupDirectory(kLegacyNamespace, applicationSupportFd, false, 0);
  if (!legacyNamespace) return;
  auto legacyRoot = openSecuredBackupDirectory(kBackupRootName, legacyNamespace->get(), false, 0);
  if (!legacyRoot) return;
  // Opening the legacy directory checks its owner and sets it to 0700, so it meets the exact mode
  // the read path demands once it has been moved.
  if (!openSecuredBackupDirectory(bundleIdentifier, legacyRoot->get(), false, 0)) return;
  const std::string name(bundleIdentifier);
  if (::renameat(legacyRoot->get(), name.c_str(), currentBackupRootFd, name.c_str()) != 0)
    throw IconCacheStoreFailure::posixFailure(83, "migrate the original icon cache backup");
  // The rename changes two parent directories, so both are synchronized.
  if (::fsync(legacyRoot->get()) != 0 || ::fsync(currentBackupRootFd) != 0)
    throw IconCacheStoreFailure::posixFailure(84, "synchronize the migrated icon cache backup");
}

}  // namespace quillet::helper
