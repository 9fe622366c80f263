/*
 * Works out which icon-cache entry UUIDs are owned by the backup transactions under one
 * application-support directory. The inventory walks the current and then the legacy namespace,
 * takes one UUID set per transaction from the cached scan, and appends the retired archives last.
 * The cached scan compares file stamps of a directory with those stored under its key, and on a
 * mismatch runs the full scan, which checks journals, manifest and backup records against each
 * other. The cache is shared process-wide behind one mutex that is not held during a scan. An
 * inconsistency throws instead of giving a partial result.
 */
#include "helper/records/OwnershipInventory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/iconcache/StoreUnitValidator.h"
#include "helper/records/BackupDirectories.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"
#include "platform/Logger.h"

namespace quillet::helper {
namespace {

[[noreturn]] void fail98(const char* message) { throw IconCacheStoreFailure(98, message); }

// The result of one full scan with the stamps it is valid for. An absent UUID set is a real result
// too: it records that the transaction owns nothing, so such a directory is not scanned again
// while its stamps stay equal.
struct OwnershipScanCacheEntry {
  std::vector<OwnershipScanFileStamp> stamps;
  std::optional<std::set<std::string>> entryUUIDs;
};

// The mutex guards the map alone. The counter is atomic because it is raised and read without
// taking the mutex.
struct OwnershipScanCache {
  std::mutex lock;
  std::map<std::string, OwnershipScanCacheEntry> entries;
  std::atomic<std::uint64_t> fullScans{0};
};

OwnershipScanCache& cache() {
  static OwnershipScanCache instance;
  return instance;
}

const platform::Logger& logger() {
  static const platform::Logger instance("orvex.Quillet.IconHelper", "IconCacheOwnership");
  return instance;
}

// Copies the fields that tell whether a file was replaced or changed. The change time is kept
// beside the modification time because a program can set the latter back, while the former moves
// on with that very call.
OwnershipScanFileStamp stampFrom(std::string name, const struct stat& status) {
  OwnershipScanFileStamp stamp;
  stamp.name = std::move(name);
  stamp.device = static_cast<std::uint64_t>(status.st_dev);
  stamp.inode = static_cast<std::uint64_t>(status.st_ino);
  stamp.mode = status.st_mode;
  stamp.owner = status.st_uid;
  stamp.size = status.st_size;
  stamp.modificationSeconds = status.st_mtim.tv_sec;
  stamp.modificationNanoseconds = status.st_mtim.tv_nsec;
  stamp.changeSeconds = status.st_ctim.tv_sec;
  stamp.changeNanoseconds = status.st_ctim.tv_nsec;
  return stamp;
}

// A leftover ".kavro-*.tmp" was never renamed into place, so it is no record. Under the global lock no
// publication can be running, and the file is removed so that it cannot block later operations; without the
// lock it is passed over.
void settleUnpublishedTemporaryFiles(std::string_view bundleIdentifier, int directoryFd,
                                     const std::vector<std::string>& names, GlobalTransactionLock lock) {
  // Without the global lock a temporary file may belong to a publication still running, so nothing
  // is touched.
  if (lock != GlobalTransactionLock::held) return;
  bool removed = false;
  for (const std::string& name : names) {
    if (!isUnpublishedTemporaryName(name)) continue;
    // A publication cut short leaves a regular file; anything else at such a name is nothing this daemon made, and
    // it is neither followed nor removed.
    struct stat found {};
    if (::fstatat(directoryFd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
      if (const std::string kind = unusableEntryKind(found, false); !kind.empty())
        throw IconCacheStoreFailure(98, std::string("A global icon-cache transaction contains an unresolved temporary "
                                                    "record. Quillet preserved it for explicit recovery. ")
                                            .append(reportUnusableEntryLeftInPlace(directoryFd, name, kind)));
    }
    // ENOENT is accepted because the name being gone is the wanted outcome; any other error stops
    // the operation.
    if (::unlinkat(directoryFd, name.c_str(), 0) != 0 && errno != ENOENT)
      fail98("A global icon-cache transaction contains an unresolved temporary record. Quillet preserved it for "
             "explicit recovery.");
    removed = true;
    logger().notice("Removed the unpublished temporary record {} of icon-cache transaction {}",
                    {platform::pub(name), platform::pub(std::string(bundleIdentifier))});
  }
  // One fsync of the directory after the loop covers all the removals, and it is skipped when
  // nothing was removed.
  if (removed) ::fsync(directoryFd);
}

// The order matters to the callers: stamp lists are compared position by position and searched by
// bisection, and failures come up in a repeatable order.
std::vector<std::string> sortedNames(int directoryFd) {
  std::vector<std::string> names = listBackupDirectoryEntries(directoryFd);
  std::sort(names.begin(), names.end());
  return names;
}

// Checks a staged unit by itself, as a well-formed store unit for its UUID. No digest is compared,
// so it serves the case where no rollover journal is there to name one.
void checkStagedBaselineUnit(const std::string& uuid, int directoryFd) {
  auto bytes = readBoundedIconCacheFile(std::string(kStagedBaselinePrefix) + uuid + kIsdataSuffix, directoryFd,
                                        kStoreUnitByteLimit, true);
  if (!bytes) throw IconCacheStoreFailure(52, "A required icon cache file is missing.");
  StoreUnitValidator::parse(*bytes, uuid, true);
}

// An empty subset passes, which lets a rollover whose staged files are all gone satisfy the checks
// below.
template <class Set>
bool isSubset(const Set& subset, const std::set<std::string>& superset) {
  return std::all_of(subset.begin(), subset.end(), [&](const auto& value) { return superset.contains(value); });
}

}  // namespace

// An empty name stamps the directory itself through its descriptor. A symbolic link is stamped as
// the link, not as its target, and a failed status call gives no stamp.
std::optional<OwnershipScanFileStamp> makeOwnershipScanFileStamp(std::string_view name, int directoryFd) {
  struct stat status {};
  if (name.empty()) {
    if (::fstat(directoryFd, &status) != 0) return std::nullopt;
  } else {
    const std::string entry(name);
    if (::fstatat(directoryFd, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  }
  return stampFrom(std::string(name), status);
}

// The reverse of stampFrom. Fields that a stamp does not carry, such as the link count, stay zero,
// so a reader given this status must not judge by them.
struct stat statusOfStamp(const OwnershipScanFileStamp& stamp) {
  struct stat status {};
  status.st_dev = static_cast<dev_t>(stamp.device);
  status.st_ino = static_cast<ino_t>(stamp.inode);
  status.st_mode = static_cast<mode_t>(stamp.mode);
  status.st_uid = static_cast<uid_t>(stamp.owner);
  status.st_size = static_cast<off_t>(stamp.size);
  status.st_mtim.tv_sec = stamp.modificationSeconds;
  status.st_mtim.tv_nsec = stamp.modificationNanoseconds;
  status.st_ctim.tv_sec = stamp.changeSeconds;
  status.st_ctim.tv_nsec = stamp.changeNanoseconds;
  return status;
}

namespace {

// As makeOwnershipScanFileStamp stamps them (the directory first, then each name), each listed name moved into its
// stamp. `directoryStatus`: the fstat of the directory the caller has just taken, its own stamp.
std::optional<std::vector<OwnershipScanFileStamp>> stampsOf(int directoryFd, const struct stat* directoryStatus) {
  struct stat status {};
  // The directory's status is taken before its names are listed. If a name is added or removed in
  // between, the stored stamp is the older one, so a later comparison tends towards a new scan
  // rather than a stale hit.
  if (directoryStatus)
    status = *directoryStatus;
  else if (::fstat(directoryFd, &status) != 0)
    return std::nullopt;
  std::vector<std::string> names = sortedNames(directoryFd);
  std::vector<OwnershipScanFileStamp> stamps;
  stamps.reserve(names.size() + 1);
  stamps.push_back(stampFrom(std::string(), status));
  for (std::string& name : names) {
    // A name that vanished after the listing voids the whole list, since a partial one would
    // describe no state the directory was in.
    if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    stamps.push_back(stampFrom(std::move(name), status));
  }
  return stamps;
}

// The stamp of a name among stamps sorted by name, as the status fstatat gave of it.
bool stampedStatus(std::span<const OwnershipScanFileStamp> stamps, std::string_view name, struct stat& status) {
  // Bisection needs the stamps in name order. An empty span finds nothing, and the callers then
  // fall back to inspecting the name themselves.
  const auto found = std::lower_bound(stamps.begin(), stamps.end(), name,
                                      [](const OwnershipScanFileStamp& stamp, std::string_view key) {
                                        return stamp.name < key;
                                      });
  if (found == stamps.end() || found->name != name) return false;
  status = statusOfStamp(*found);
  return true;
}

}  // namespace

std::optional<std::vector<OwnershipScanFileStamp>> ownershipScanStamps(int directoryFd) {
  return stampsOf(directoryFd, nullptr);
}

// Without stamps, each record's name is inspected afresh when it is read.
std::set<std::string> collectBackupRecordUUIDs(const std::vector<std::string>& names, int directoryFd) {
  return collectBackupRecordUUIDs(names, directoryFd, {});
}

// Derives the UUID of each backup record from its name and reads the record to prove it: a marker
// must be empty, a unit must parse for that UUID. The stamps, if given, must be sorted by name and
// belong to this directory.
std::set<std::string> collectBackupRecordUUIDs(const std::vector<std::string>& names, int directoryFd,
                                               std::span<const OwnershipScanFileStamp> stamps) {
  // In name order: the listing itself when it is sorted already (the stamps' listing is), else a sorted copy.
  std::vector<std::string> sorted;
  // Sorting fixes which record is reported first when several are bad, and the check spares a copy
  // of the list in the usual sorted case.
  const bool inOrder = std::is_sorted(names.begin(), names.end());
  if (!inOrder) {
    sorted = names;
    std::sort(sorted.begin(), sorted.end());
  }
  std::set<std::string> uuids;
  std::uint64_t total = 0;
  for (const std::string& name : inOrder ? names : sorted) {
    // Fixed records and staged baselines are no original backups. They are passed over here
    // because scanTransactionOwnership reads them on its own; without these two lines they would
    // fail as unknown or be taken for backups.
    if (isFixedTransactionRecordName(name)) continue;
    if (name.starts_with(kStagedBaselinePrefix) && name.ends_with(kIsdataSuffix)) continue;
    // The optional prefix is cut first, then the suffix. For a UUID U, the names "U.isdata",
    // "U.missing" and ".legacy-unsafe-v1-U.isdata" all come down to U, so any two of them together
    // fail at the insert below as conflicting records.
    std::string_view rest = name;
    if (rest.starts_with(kLegacyUnsafePrefix)) rest.remove_prefix(std::string_view(kLegacyUnsafePrefix).size());
    bool marker;
    if (rest.ends_with(kIsdataSuffix)) {
      marker = false;
      rest.remove_suffix(std::string_view(kIsdataSuffix).size());
    } else if (rest.ends_with(kMissingSuffix)) {
      marker = true;
      rest.remove_suffix(std::string_view(kMissingSuffix).size());
    } else {
      fail98("The global icon-cache ownership inventory found an unknown transaction record.");
    }
    // The remainder is validated before it enters the set, so what this function returns has
    // passed the UUID check.
    const std::string uuid(rest);
    validateEntryUUIDString(uuid);
    if (!uuids.insert(uuid).second)
      fail98("The global icon-cache ownership inventory found conflicting records for one UUID.");
    // The memos are off for the whole inventory: a read judged by the record's stamp reads the file as any other.
    struct stat stamped {};
    std::optional<platform::Bytes> bytes;
    if (stampedStatus(stamps, name, stamped)) {
      if (auto read = readBoundedIconCacheFileOnce(name, directoryFd, kStoreUnitByteLimit, true, stamped))
        bytes = std::move(read->bytes);
    } else {
      bytes = readBoundedIconCacheFile(name, directoryFd, kStoreUnitByteLimit, true);
    }
    // The name was in the listing, so an absent file means that it went away since; that is a
    // failure and not a missing original.
    if (!bytes) throw IconCacheStoreFailure(52, "A required icon cache file is missing.");
    if (marker) {
      if (!bytes->empty()) fail98("A global icon-cache missing marker is invalid.");
    } else {
      StoreUnitValidator::parse(*bytes, uuid, true);
    }
    // The sum is checked after each record, so it can pass the bound by at most one record before
    // the scan stops. Sixteen records of 16777216 bytes add up to exactly 268435456 and are
    // accepted; one byte more fails.
    total += bytes->size();
    if (total > 268435456) fail98("A global icon-cache transaction contains oversized backup records.");
  }
  return uuids;
}

// The caller must hold the global transaction lock: it is passed on as held here, and the removal
// relies on no publication running.
void removeUnpublishedTemporaryRecords(std::string_view bundleIdentifier, int directoryFd) {
  settleUnpublishedTemporaryFiles(bundleIdentifier, directoryFd, listBackupDirectoryEntries(directoryFd),
                                  GlobalTransactionLock::held);
}

// Lists the directory itself and scans without stamps, for callers that have neither at hand.
std::optional<std::set<std::string>> scanTransactionOwnership(std::string_view bundleIdentifier, int directoryFd,
                                                              GlobalTransactionLock lock) {
  return scanTransactionOwnership(bundleIdentifier, directoryFd, lock, listBackupDirectoryEntries(directoryFd));
}

// Reads and cross-checks the transaction's records and returns the UUIDs it owns, or nothing when
// it owns none. The names must be a listing of this directory; the stamps may be empty, or must be
// sorted by name without the directory's own stamp.
std::optional<std::set<std::string>> scanTransactionOwnership(std::string_view bundleIdentifier, int directoryFd,
                                                              GlobalTransactionLock lock,
                                                              std::vector<std::string> names,
                                                              std::span<const OwnershipScanFileStamp> stamps) {
  settleUnpublishedTemporaryFiles(bundleIdentifier, directoryFd, names, lock);
  // Temporary names leave the list whether they were removed or, without the lock, passed over. If
  // they stayed, collectBackupRecordUUIDs would reject them as unknown records.
  std::erase_if(names, [](const std::string& name) { return isUnpublishedTemporaryName(name); });

  // A record the listing does not name is not read (it would be absent).
  std::vector<std::string_view> present(names.begin(), names.end());
  // These views point into the strings of names, so that list must not be changed from here on.
  std::sort(present.begin(), present.end());
  auto listed = [&present](const char* name) {
    return std::binary_search(present.begin(), present.end(), std::string_view(name));
  };
  const auto rollover =
      listed(kRolloverJournalName) ? readRolloverJournal(directoryFd, bundleIdentifier) : std::nullopt;
  const auto install = listed(kInstallJournalName) ? readInstallJournal(directoryFd, bundleIdentifier) : std::nullopt;
  const auto restore = listed(kRestoreJournalName) ? readRestoreJournal(directoryFd, bundleIdentifier) : std::nullopt;
  const auto preparation =
      listed(kPreparationJournalName) ? readPreparationJournal(directoryFd, bundleIdentifier) : std::nullopt;
  struct stat manifestStatus {};
  // There are three cases: an unlisted manifest is null, a stamped one is read judged by the
  // status its stamp gives, and an unstamped one is looked up by name.
  const auto manifest = !listed(kTransactionManifestName) ? nullptr
                        : stampedStatus(stamps, kTransactionManifestName, manifestStatus)
                            ? readSharedTransactionManifest(directoryFd, bundleIdentifier, manifestStatus)
                            : readSharedTransactionManifest(directoryFd, bundleIdentifier);
  const auto archive =
      listed(kRetiredLegacyManifestName) ? readRetiredLegacyArchiveManifest(directoryFd) : std::nullopt;
  if (archive) validateRetiredLegacyArchive(*archive, bundleIdentifier, directoryFd);
  // Read for its checks alone: a bad tombstone throws, while a good one adds nothing to the
  // ownership.
  if (listed(kRolloverTombstoneName)) readRolloverTombstone(directoryFd, bundleIdentifier);

  const std::set<std::string> records = collectBackupRecordUUIDs(names, directoryFd, stamps);
  const std::set<std::string> staged = listStagedBaselineFiles(directoryFd, names);

  if (!rollover) {
    for (const std::string& uuid : staged) checkStagedBaselineUnit(uuid, directoryFd);
  } else {
    // The rollover counts as committed once a schema 3 manifest names the same new entries, system
    // build and target generation as the journal. The UUID lists are compared as sequences, so a
    // different order is a mismatch as well.
    const bool committed = manifest && manifest->schemaVersion == 3 && manifest->entryUUIDs == rollover->newEntryUUIDs &&
                           manifest->operatingSystemBuild == rollover->operatingSystemBuild &&
                           manifest->targetGenerationIdentifier == rollover->targetGenerationIdentifier;
    if (committed) {
      const std::set<std::string> newUUIDs(rollover->newEntryUUIDs.begin(), rollover->newEntryUUIDs.end());
      // After the commit the staged files may be partly cleaned away, so a subset of the new UUIDs
      // is enough here, whereas an uncommitted rollover goes to
      // validateStagedNewGenerationBaseline below.
      if (!isSubset(staged, newUUIDs)) fail98("A completed icon rollover contains unrelated staged UUIDs.");
      for (const std::string& uuid : staged) {
        auto bytes = readBoundedIconCacheFile(std::string(kStagedBaselinePrefix) + uuid + kIsdataSuffix, directoryFd,
                                              kStoreUnitByteLimit, true);
        if (!bytes) throw IconCacheStoreFailure(52, "A required icon cache file is missing.");
        StoreUnitValidator::parse(*bytes, uuid, true);
        // What is still staged must match the digest that the journal holds for it. A UUID without
        // a digest fails in the same way as a changed file.
        auto expected = rollover->stagedBaselineSHA256.find(uuid);
        if (expected == rollover->stagedBaselineSHA256.end() || memoizedSHA256Hex(*bytes) != expected->second)
          fail98("A staged icon rollover baseline changed during cleanup.");
      }
    } else {
      validateStagedNewGenerationBaseline(*rollover, directoryFd);
    }
  }

  // The receipt is consulted after the checks above, so a finished restore does not excuse damaged
  // records.
  const bool receipt = listed(kRestoreCompletionReceiptName) && readRestoreCompletionReceipt(directoryFd);
  // With a receipt and a rollover journal together, ownership narrows to the new generation. For
  // old {A}, new {B}, a backup of A and a staged B, the result is {B}: A's backup is tolerated but
  // no longer claimed.
  if (receipt && rollover) {
    constexpr const char* unrelated = "A committed icon rollover contains unrelated active ownership records.";
    const std::set<std::string> oldUUIDs(rollover->oldEntryUUIDs.begin(), rollover->oldEntryUUIDs.end());
    const std::set<std::string> newUUIDs(rollover->newEntryUUIDs.begin(), rollover->newEntryUUIDs.end());
    std::set<std::string> either = oldUUIDs;
    either.insert(newUUIDs.begin(), newUUIDs.end());
    if (!isSubset(records, either) || !isSubset(staged, newUUIDs)) fail98(unrelated);
    // The manifest may name either generation in full, in the journal's order; a mix of the two is
    // rejected.
    if (manifest && manifest->entryUUIDs != rollover->oldEntryUUIDs && manifest->entryUUIDs != rollover->newEntryUUIDs)
      fail98(unrelated);
    // Another journal in progress would claim UUIDs that the narrowed result leaves out, so
    // install and restore journals are refused, and a preparation is accepted for exactly the new
    // entries.
    if (install || restore) fail98(unrelated);
    if (preparation && preparation->entryUUIDs != rollover->newEntryUUIDs) fail98(unrelated);
    return newUUIDs;
  }
  // A receipt without a rollover releases the transaction: it owns nothing even if backup files
  // remain in the directory.
  if (receipt) return std::nullopt;

  // Without a receipt, ownership is the union of what the records name. A UUID found in a backup,
  // a journal and the manifest counts once towards the size limit below.
  std::set<std::string> owned = records;
  owned.insert(staged.begin(), staged.end());
  auto add = [&owned](const std::vector<std::string>& uuids) { owned.insert(uuids.begin(), uuids.end()); };
  if (rollover) {
    add(rollover->oldEntryUUIDs);
    add(rollover->newEntryUUIDs);
  }
  if (install) add(install->entryUUIDs);
  if (restore) add(restore->entryUUIDs);
  if (preparation) add(preparation->entryUUIDs);
  if (manifest) add(manifest->entryUUIDs);
  if (archive) add(archive->legacyEntryUUIDs);
  if (owned.empty()) return std::nullopt;
  if (owned.size() > kMaximumTransactionOwnershipUUIDs)
    fail98("An active icon-cache transaction has an oversized UUID ownership set.");
  return owned;
}

std::optional<std::set<std::string>> scanNamespaceOwnershipCached(const std::string& key,
                                                                  std::string_view bundleIdentifier, int directoryFd,
                                                                  GlobalTransactionLock lock) {
  return scanNamespaceOwnershipCached(key, bundleIdentifier, directoryFd, lock, nullptr);
}

// Returns the stored result while the directory's stamps are unchanged, else scans and stores. The
// listing and stampsOut are filled in matching order, without the directory's own entry; they are
// left untouched when no stamps could be taken. directoryStatus must be a fresh fstat of
// directoryFd, or null to take one here.
std::optional<std::set<std::string>> scanNamespaceOwnershipCached(const std::string& key,
                                                                  std::string_view bundleIdentifier, int directoryFd,
                                                                  GlobalTransactionLock lock,
                                                                  std::vector<std::string>* listing,
                                                                  std::vector<OwnershipScanFileStamp>* stampsOut,
                                                                  const struct stat* directoryStatus) {
  OwnershipScanCache& shared = cache();
  auto stamps = stampsOf(directoryFd, directoryStatus);
  auto holdsTemporaryFile = [](const std::vector<OwnershipScanFileStamp>& list) {
    return std::any_of(list.begin(), list.end(), [](const auto& stamp) { return isUnpublishedTemporaryName(stamp.name); });
  };
  // Failed stamps get a second attempt under the lock, as do stamps that include a leftover.
  if (lock == GlobalTransactionLock::held && (!stamps || holdsTemporaryFile(*stamps))) {
    // Settle leftovers first so that the stamps describe the directory as it is scanned.
    settleUnpublishedTemporaryFiles(bundleIdentifier, directoryFd, listBackupDirectoryEntries(directoryFd), lock);
    // The status passed by the caller is not used again, because removing a leftover changes the
    // directory's times; a fresh fstat is taken instead.
    stamps = ownershipScanStamps(directoryFd);
  }
  // The names the stamps were taken of (the directory's own stamp comes first): the listing the scan, and the
  // caller after it, work from.
  std::optional<std::vector<std::string>> names;
  if (stamps) {
    names.emplace();
    // The subtraction cannot wrap, since a stamp list holds at least the directory's own stamp.
    names->reserve(stamps->size() - 1);
    for (auto stamp = std::next(stamps->begin()); stamp != stamps->end(); ++stamp) names->push_back(stamp->name);
  }
  if (stamps) {
    std::unique_lock guard(shared.lock);
    auto found = shared.entries.find(key);
    // The whole list must be equal, so an added, removed, renamed or rewritten record, or a change
    // to the directory itself, leads to a scan.
    if (found != shared.entries.end() && found->second.stamps == *stamps) {
      // Copied while the mutex is held, because another thread may replace or erase the entry once
      // it is released.
      std::optional<std::set<std::string>> known = found->second.entryUUIDs;
      guard.unlock();
      // No scan follows and nothing keeps these names and stamps: the caller's are moved out of them.
      if (listing) *listing = std::move(*names);
      if (stampsOut)
        stampsOut->assign(std::make_move_iterator(std::next(stamps->begin())), std::make_move_iterator(stamps->end()));
      return known;
    }
    // Copies here, unlike on a hit: the scan below still needs the names and the stamps, and the
    // caller gets its lists even if that scan throws.
    if (listing) *listing = *names;
    if (stampsOut) stampsOut->assign(std::next(stamps->begin()), stamps->end());
  }
  std::optional<std::set<std::string>> result;
  try {
    // Counted before the scan runs, so scans that fail are included and cache hits are not. The
    // mutex is free here, so two threads may scan the same key; the later one to finish leaves its
    // result.
    shared.fullScans.fetch_add(1, std::memory_order_relaxed);
    // The scan reads the records its stamps were just taken of, each judged by its stamp.
    result = names ? scanTransactionOwnership(bundleIdentifier, directoryFd, lock, std::move(*names),
                                              std::span(*stamps).subspan(1))
                   : scanTransactionOwnership(bundleIdentifier, directoryFd, lock);
  } catch (...) {
    // A failed scan also drops any older entry for the key, so the next call scans again.
    std::lock_guard guard(shared.lock);
    shared.entries.erase(key);
    throw;
  }
  std::lock_guard guard(shared.lock);
  // The stored stamps date from before the scan, so a change made during it shows up as a mismatch
  // next time. Without stamps nothing could prove a result current, so no entry is kept.
  if (stamps)
    shared.entries.insert_or_assign(key, OwnershipScanCacheEntry{std::move(*stamps), result});  // their last use
  else
    shared.entries.erase(key);
  return result;
}

// Adds one record per retired archive. Both totals come in with the counts of the active
// transactions, so the limits apply to active and retired ones together. A missing namespace or
// archive root means there are none.
void scanRetiredLegacyArchives(int applicationSupportFd, std::vector<IconCacheGlobalOwnershipRecord>& records,
                               std::size_t& totalUUIDs, std::size_t& transactionCount) {
  auto currentNamespace = openExistingBackupDirectory(kCurrentNamespace, applicationSupportFd, 0, 0700);
  if (!currentNamespace) return;
  auto root = openExistingBackupDirectory(kRetiredArchiveRootName, currentNamespace->get(), 0, 0700);
  if (!root) return;
  validateRetiredArchiveDirectory(root->get());
  const std::vector<std::string> names = sortedNames(root->get());
  transactionCount += names.size();
  if (transactionCount > kMaximumInventoryTransactions)
    fail98("The global icon-cache ownership inventory contains too many active and retired transactions.");
  for (const std::string& name : names) {
    // The name is checked before it is used to open anything.
    if (!isLowercaseHexDigest(name)) fail98("A retired legacy archive has an invalid bounded identifier.");
    auto archive = openExistingBackupDirectory(name, root->get(), 0, 0700);
    if (!archive) fail98("A retired legacy archive disappeared during ownership inspection.");
    validateRetiredArchiveDirectory(archive->get());
    auto manifest = readRetiredLegacyArchiveManifest(archive->get());
    if (!manifest) fail98("A retired legacy archive is missing its bounded manifest.");
    validateRetiredLegacyArchive(*manifest, manifest->bundleIdentifier, archive->get());
    // The directory name is tied to the contents twice: the manifest must state it, and the
    // identifier computed from the bundle identifier and UUID list must give it again. A renamed
    // archive or an altered list thus fails.
    if (manifest->archiveIdentifier != name ||
        retiredLegacyArchiveIdentifier(manifest->bundleIdentifier, manifest->legacyEntryUUIDs) != name)
      fail98("A retired legacy archive path does not match its manifest identity.");
    totalUUIDs += manifest->legacyEntryUUIDs.size();
    if (totalUUIDs > kMaximumInventoryUUIDs)
      fail98("The global icon-cache ownership inventory is larger than the supported bound.");
    // The last field is true here and false for the records of active transactions.
    records.push_back(IconCacheGlobalOwnershipRecord{
        kRetiredArchiveNamespace, manifest->bundleIdentifier,
        std::set<std::string>(manifest->legacyEntryUUIDs.begin(), manifest->legacyEntryUUIDs.end()), true});
  }
}

// Builds the cache key. Build "B", path "/S", namespace "N" and transaction "T" give "B|0|/S/N/T".
// The build comes first, so results from another system build are not found. The pruning at the
// end of the inventory takes this form apart again, so both must change together.
std::string ownershipScanKey(const IconCacheRecordContext& context, std::string_view namespaceName,
                             std::string_view transactionName) {
  std::string key;
  key.reserve(context.operatingSystemBuild.size() + 3 + context.applicationSupportPath.size() + 1 +
              namespaceName.size() + 1 + transactionName.size());
  key += context.operatingSystemBuild;
  key += "|0|";
  key += context.applicationSupportPath;
  key += '/';
  key.append(namespaceName);
  key += '/';
  key.append(transactionName);
  return key;
}

std::vector<IconCacheGlobalOwnershipRecord> buildGlobalOwnershipInventory(const IconCacheRecordContext& context,
                                                                          GlobalTransactionLock lock) {
  return buildGlobalOwnershipInventory(context, lock, nullptr);
}

// Gives the complete inventory or throws. The visitor, if set, is called for each active
// transaction that owns UUIDs while its directory is open, and not for retired archives.
std::vector<IconCacheGlobalOwnershipRecord> buildGlobalOwnershipInventory(const IconCacheRecordContext& context,
                                                                          GlobalTransactionLock lock,
                                                                          const OwnershipInventoryVisitor& visit) {
  // The memos are off for every read of the inventory (a visit, between two transactions' scans, runs outside).
  std::optional<DigestMemoSuspension> suspension(std::in_place);
  UniqueFd applicationSupport = openProtectedDirectory(context.applicationSupportPath, 0);
  std::vector<IconCacheGlobalOwnershipRecord> records;
  // The names of the namespaces already walked, each list sorted (a directory holds a name once, so only a name of
  // an earlier namespace can come again).
  std::vector<std::vector<std::string>> earlierNamespaces;
  // In the order visited: ascending within each namespace.
  std::vector<std::string> visitedKeys;
  std::size_t transactionCount = 0;
  std::size_t totalUUIDs = 0;
  // The order decides the order of the records. An absent namespace or backup root is skipped and
  // does not fail.
  for (const char* namespaceName : {kCurrentNamespace, kLegacyNamespace}) {
    auto namespaceDirectory = openExistingBackupDirectory(namespaceName, applicationSupport.get(), 0, 0700);
    if (!namespaceDirectory) continue;
    auto backupRoot = openExistingBackupDirectory(kBackupRootName, namespaceDirectory->get(), 0, 0700);
    if (!backupRoot) continue;
    std::vector<std::string> names = sortedNames(backupRoot->get());
    // Counted from the listing before a transaction is opened, so an oversized directory is
    // refused without scanning it.
    transactionCount += names.size();
    if (transactionCount > kMaximumInventoryTransactions)
      fail98("The global icon-cache ownership inventory contains too many transactions.");
    visitedKeys.reserve(visitedKeys.size() + names.size());
    records.reserve(records.size() + names.size());
    for (const std::string& name : names) {
      validateBundleIdentifier(name);
      if (std::any_of(earlierNamespaces.begin(), earlierNamespaces.end(), [&name](const auto& earlier) {
            return std::binary_search(earlier.begin(), earlier.end(), name);
          }))
        fail98("The same icon transaction exists in both current and legacy backup namespaces.");
      struct stat checked {};
      auto transaction = openExistingBackupDirectory(name, backupRoot->get(), 0, 0700, &checked);
      if (!transaction) fail98("An icon-cache transaction disappeared during global ownership inspection.");
      // Noted before the scan, so a transaction that owns nothing still counts as visited and
      // keeps its cached result.
      visitedKeys.push_back(ownershipScanKey(context, namespaceName, name));
      std::vector<std::string> listing;
      std::vector<OwnershipScanFileStamp> stamps;
      // The directory's status as its opening checked it is its own stamp.
      auto uuids = scanNamespaceOwnershipCached(visitedKeys.back(), name, transaction->get(), lock, &listing, &stamps,
                                                &checked);
      if (!uuids) continue;
      // The sizes are added up per transaction, so a UUID claimed by two of them counts twice
      // towards the bound.
      totalUUIDs += uuids->size();
      if (totalUUIDs > kMaximumInventoryUUIDs)
        fail98("The global icon-cache ownership inventory is larger than the supported bound.");
      records.push_back(IconCacheGlobalOwnershipRecord{namespaceName, name, std::move(*uuids), false});
      if (visit) {
        // The suspension ends for the visit and begins again after it, so the next scan reads with
        // the memos off. If the visitor throws, the suspension is already over.
        suspension.reset();
        // An empty listing means that no stamps could be taken, since a transaction with an
        // ownership result has at least one name. Null pointers then tell the visitor to do
        // without both lists.
        visit(records.back(), transaction->get(), listing.empty() ? nullptr : &listing,
              listing.empty() ? nullptr : &stamps);
        suspension.emplace();
      }
    }
    // Moved after the loop, which still iterates over names. The list stays sorted, as the binary
    // search in the next namespace requires.
    earlierNamespaces.push_back(std::move(names));
  }
  scanRetiredLegacyArchives(applicationSupport.get(), records, totalUUIDs, transactionCount);

  // Entries of transactions that no longer exist (or of an earlier build) would otherwise stay for the life of
  // the daemon; a complete inventory knows every live key of this application-support directory.
  // The cache's keys come in ascending order, and so do the visited keys once sorted: one walk of both tells
  // which keys were visited.
  if (!std::is_sorted(visitedKeys.begin(), visitedKeys.end())) std::sort(visitedKeys.begin(), visitedKeys.end());
  auto visitedKey = visitedKeys.cbegin();
  // The cursor moves forward and does not go back, so keys must be asked for in ascending order,
  // which the erase over the ordered map does. With visited keys {a, c}, asking for b stops at c
  // and answers no; asking for c then answers yes.
  auto wasVisited = [&](const std::string& key) {
    while (visitedKey != visitedKeys.cend() && *visitedKey < key) ++visitedKey;
    return visitedKey != visitedKeys.cend() && *visitedKey == key;
  };
  const std::string pathPart = context.applicationSupportPath + "/";
  const std::string currentPart = std::string(kCurrentNamespace) + "/";
  const std::string legacyPart = std::string(kLegacyNamespace) + "/";
  OwnershipScanCache& shared = cache();
  std::lock_guard guard(shared.lock);
  // Drops keys of this support directory that the walk did not visit. After a system update
  // "old|0|/S/N/T" goes, because the visited key is "new|0|/S/N/T". Keys of another path, or not
  // in this form, stay.
  std::erase_if(shared.entries, [&](const auto& entry) {
    const std::string& key = entry.first;
    const std::size_t separator = key.find("|0|");
    if (separator == std::string::npos) return false;
    std::string_view rest = std::string_view(key).substr(separator + 3);
    if (!rest.starts_with(pathPart)) return false;
    rest.remove_prefix(pathPart.size());
    const bool ownNamespace = rest.starts_with(currentPart) || rest.starts_with(legacyPart);
    // Limits the pruning to keys with a single name below the namespace, the form the walk itself
    // produces; a key with a further slash is kept.
    const bool singleName = ownNamespace && rest.substr(rest.find('/') + 1).find('/') == std::string_view::npos;
    return singleName && !wasVisited(key);
  });
  return records;
}

// A copy of the keys in ascending order, taken under the mutex.
std::vector<std::string> ownershipScanCacheKeys() {
  std::lock_guard guard(cache().lock);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : cache().entries) keys.push_back(key);
  return keys;
}

// Relaxed order is enough for a plain count that no other data depends on.
std::uint64_t ownershipFullScanCount() { return cache().fullScans.load(std::memory_order_relaxed); }

// Empties both the scan results and the decoded manifests, so the next scan reads from disk again.
// The inner block releases the mutex before the manifests are forgotten, and the scan count is not
// reset.
void clearOwnershipScanCache() {
  {
    std::lock_guard guard(cache().lock);
    cache().entries.clear();
  }
  forgetDecodedTransactionManifests();
}

}  // namespace quillet::helper
