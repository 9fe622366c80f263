// Removal of a transaction's finished records in an order that keeps every intermediate state recoverable: the
// committed clean-up (everything but quarantined legacy records and the keep set, the completed-restore receipt
// last) and the removal of listed files. Both refuse anything that is not a regular file of the expected owner,
// tolerate files that have gone, and sync the directory before returning.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper {
namespace {

// Both the suffix and the canonical UUID between prefix and suffix must match. A name that merely
// starts with the prefix is not protected and is removed like any other record.
bool isQuarantinedLegacyRecord(std::string_view name) {
  if (!name.starts_with(kLegacyUnsafePrefix)) return false;
  std::string_view rest = name.substr(std::string_view(kLegacyUnsafePrefix).size());
  for (std::string_view suffix : {std::string_view(kIsdataSuffix), std::string_view(kMissingSuffix)}) {
    if (rest.ends_with(suffix) && isCanonicalEntryUUID(rest.substr(0, rest.size() - suffix.size()))) return true;
  }
  return false;
}

bool isCleanupSafeName(std::string_view name) { return isSafeFilename(name); }

// Names the refused file and what is wrong with it; it is left in place.
std::string cleanupRefusalDetail(int directoryFd, const std::string& name, const struct stat& status) {
  const std::string kind = unusableEntryKind(status, false);
  // With no objection to the kind of file, the owner is what remains to be reported.
  if (!kind.empty()) return reportUnusableEntryLeftInPlace(directoryFd, name, kind);
  return entryPath(directoryFd, name) + " is owned by user " + std::to_string(status.st_uid) +
         "; it was left in place.";
}

}  // namespace

// Works in two passes. The first judges every listed entry and only collects names, so a refusal
// happens before anything has been deleted; the second does the deleting.
void IconCacheStore::removeCompletedBackups(int transactionDirectoryFd, const std::set<std::string>& keep,
                                            uid_t expectedOwner) {
  std::vector<std::string> removals;
  for (const std::string& name : listBackupDirectoryEntries(transactionDirectoryFd)) {
    if (!isCleanupSafeName(name))
      throw IconCacheStoreFailure(77, "An unsafe icon backup filename was rejected during cleanup.");
    struct stat status {};
    // Links are not followed, so a symbolic link is judged as itself and fails the regular-file
    // test whatever it points to.
    if (::fstatat(transactionDirectoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw IconCacheStoreFailure::posixFailure(78, "inspect an icon backup during cleanup");
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != expectedOwner)
      throw IconCacheStoreFailure(79, std::string("A non-regular or incorrectly owned icon backup was rejected during "
                                                  "cleanup. ")
                                          .append(cleanupRefusalDetail(transactionDirectoryFd, name, status)));
    // Comes after the ownership check on purpose: a file that is to be kept still stops the
    // cleanup if it is not regular or has the wrong owner.
    if (keep.contains(name) || isQuarantinedLegacyRecord(name)) continue;
    removals.push_back(name);
  }
  bool removesReceipt = false;
  std::int64_t removed = 0;
  for (const std::string& name : removals) {
    // Put off until all other removals are done. While the receipt exists and no rollover journal
    // does, an inspection answers restored, so a cleanup that stops halfway still reads as a
    // finished restore.
    if (name == kRestoreCompletionReceiptName) {
      removesReceipt = true;
      continue;
    }
    if (::unlinkat(transactionDirectoryFd, name.c_str(), 0) != 0 && errno != ENOENT)
      throw IconCacheStoreFailure::posixFailure(80, "remove a completed icon backup");
    // Syncing after each file keeps the removals in order on disk, and the receipt is not touched
    // until the others have been synced.
    if (::fsync(transactionDirectoryFd) != 0)
      throw IconCacheStoreFailure::posixFailure(81, "synchronize icon backup cleanup");
    // Counts a file that had already gone as well, but never the receipt. With the injected count
    // at 2, the interruption comes after the second file.
    ++removed;
    if (injectedCleanupInterruptionAfterDeletionCount && *injectedCleanupInterruptionAfterDeletionCount == removed) {
      // Cleared before the throw so that the next cleanup runs through.
      injectedCleanupInterruptionAfterDeletionCount.reset();
      throw IconCacheStoreFailure(96, "A test-injected interruption occurred during committed cleanup.");
    }
  }
  if (removesReceipt) {
    if (::unlinkat(transactionDirectoryFd, kRestoreCompletionReceiptName, 0) != 0 && errno != ENOENT)
      throw IconCacheStoreFailure::posixFailure(80, "remove a completed icon restore receipt");
    // Fires between the unlink and the final sync, the one point where the receipt's removal has
    // been made but not yet synced.
    if (injectedCleanupInterruptionAfterReceiptUnlink) {
      injectedCleanupInterruptionAfterReceiptUnlink = false;
      throw IconCacheStoreFailure(96, "A test-injected interruption occurred after receipt cleanup.");
    }
  }
  // Covers the receipt's removal, and also runs when there was nothing to remove.
  if (::fsync(transactionDirectoryFd) != 0)
    throw IconCacheStoreFailure::posixFailure(81, "synchronize icon backup cleanup");
}

// Unlike the committed cleanup, this checks and removes one name at a time in the caller's order,
// so a refusal at the third name comes after the first two have been removed.
void removeCompletedTransactionFiles(const std::vector<std::string>& names, int transactionDirectoryFd,
                                     uid_t expectedOwner) {
  for (const std::string& name : names) {
    if (!isCleanupSafeName(name))
      throw IconCacheStoreFailure(77, "An unsafe icon transaction filename was rejected during cleanup.");
    struct stat status {};
    if (::fstatat(transactionDirectoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw IconCacheStoreFailure::posixFailure(78, "inspect an icon transaction file during cleanup");
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != expectedOwner)
      throw IconCacheStoreFailure(79, std::string("A non-regular or incorrectly owned icon transaction file was "
                                                  "rejected during cleanup. ")
                                          .append(cleanupRefusalDetail(transactionDirectoryFd, name, status)));
    if (::unlinkat(transactionDirectoryFd, name.c_str(), 0) != 0 && errno != ENOENT)
      throw IconCacheStoreFailure::posixFailure(80, "remove a completed icon transaction file");
  }
  // One sync serves the whole list; an exception thrown earlier skips it.
  if (::fsync(transactionDirectoryFd) != 0)
    throw IconCacheStoreFailure::posixFailure(81, "synchronize icon transaction cleanup");
}

}  // namespace quillet::helper
