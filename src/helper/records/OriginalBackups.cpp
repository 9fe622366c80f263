/*
 * Records the original bytes of icon cache entries in a transaction directory and reads, digests
 * or scans those records later. Each directory name is first classified as skipped, as an original
 * or as a missing-file marker, and unexpected names stop the operation. The reading functions
 * share one visitor that checks contents and limits and passes each record to a callback, while
 * the scan applies the same naming rules but leaves contents unread. Both walk the names in
 * ascending order, on which duplicate detection and the hinted inserts depend. Two final helpers
 * compare recorded builds and digests with current values.
 */
#include "helper/records/OriginalBackups.h"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/iconcache/StoreUnitValidator.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"

namespace quillet::helper {
namespace {

// An original carries the entry's bytes; a marker must be an empty file and is reported to callers
// as an absent value.
enum class BackupKind { original, marker };

// Changes only the last word of the legacy failure message, "restore." for reading and "reuse."
// for scanning; the classification is the same.
enum class ScanMode { read, scan };

// What one name of a transaction directory is to the backup readers: skipped, or a record of one UUID (a view
// into the name).
std::optional<std::pair<std::string_view, BackupKind>> classifyBackupName(std::string_view name, ScanMode mode) {
  if (isUnpublishedTemporaryName(name) || isFixedTransactionRecordName(name)) return std::nullopt;
  // Staged baselines end in the same suffix as originals, so they must be skipped before the
  // suffix test below, which would take them for backups.
  if (name.starts_with(kStagedBaselinePrefix) && name.ends_with(kIsdataSuffix)) return std::nullopt;
  if (name.starts_with(kLegacyUnsafePrefix)) {
    const std::string_view rest = name.substr(std::string_view(kLegacyUnsafePrefix).size());
    for (const char* suffix : {kIsdataSuffix, kMissingSuffix}) {
      // The suffix is tested first, so the subtraction cannot wrap around. A prefixed name whose
      // remainder is not a canonical UUID does not throw here and goes on to the general rules.
      if (rest.ends_with(suffix) && isCanonicalEntryUUID(rest.substr(0, rest.size() - std::string_view(suffix).size())))
        throw IconCacheStoreFailure(
            85, std::string("This original-icon backup contains an incomplete legacy superset migration. Quillet "
                            "preserved every record for explicit recovery and refused automatic ") +
                    (mode == ScanMode::read ? "restore." : "reuse."));
    }
  }
  BackupKind kind;
  std::size_t suffixLength;
  if (name.ends_with(kIsdataSuffix)) {
    kind = BackupKind::original;
    suffixLength = std::string_view(kIsdataSuffix).size();
  } else if (name.ends_with(kMissingSuffix)) {
    kind = BackupKind::marker;
    suffixLength = std::string_view(kMissingSuffix).size();
  } else {
    throw IconCacheStoreFailure(31, "The icon backup directory contains an unexpected file.");
  }
  // A name that is nothing but a suffix leaves an empty UUID, which fails the length check with
  // code 13.
  const std::string_view uuid = name.substr(0, name.size() - suffixLength);
  validateEntryUUIDString(uuid);
  return std::make_pair(uuid, kind);
}

// Records of one UUID lie next to each other in name order: a valid UUID has one length, so its records' names
// share their first characters up to the suffix, and any name between two of them would have to begin with the
// same UUID. A UUID met again is therefore the one met last.
class SeenEntries {
 public:
  bool isLast(std::string_view uuid) const { return count_ > 0 && uuid == last_; }
  void add(std::string_view uuid) {
    // Only a view is stored, so the string it points into must outlive this object's use. The
    // callers iterate over a list that stays alive for the whole loop.
    last_ = uuid;
    ++count_;
  }
  std::size_t size() const { return count_; }

 private:
  std::string_view last_;
  std::size_t count_ = 0;
};

// The names in ascending order: the caller's list itself when it is in that order already (as a listing that the
// ownership scan's stamps were taken of is), else a sorted copy of it kept in `copy`.
const std::vector<std::string>& inNameOrder(const std::vector<std::string>& names, std::vector<std::string>& copy) {
  // The result refers to one of the two arguments, so the caller must keep both alive while using
  // it; `copy` is filled only when sorting is needed.
  if (std::is_sorted(names.begin(), names.end())) return names;
  copy = names;
  std::sort(copy.begin(), copy.end());
  return copy;
}

[[noreturn]] void failTooManyEntries() {
  throw IconCacheStoreFailure(35, "The original icon cache backup contains too many entries.");
}

}  // namespace

bool isFixedTransactionRecordName(std::string_view name) {
  // Names listed here are passed over by the backup readers. A fixed record stored under a name
  // that is neither listed nor skipped by another rule would make them fail, with code 31 if it
  // has no backup suffix.
  static constexpr std::array<std::string_view, 8> names = {
      ".transaction-v1.json", ".prepare-v1.json",      ".install-v1.json",
      ".restore-v1.json",     ".restore-complete-v1",  ".rollover-v1.json",
      ".rollover-tombstone-v1.json", ".retired-legacy-v1.json"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Publishes an original only when the transaction has no record for this UUID yet, so repeated
// calls keep the first recorded value even after the live entry has changed.
void writeOriginalBackupRecord(const std::string& entryUUID, int storeDirectoryFd, int transactionDirectoryFd) {
  const std::string backupName = entryUUID + kIsdataSuffix;
  const std::string markerName = entryUUID + kMissingSuffix;
  const bool hasBackup = requireRegularOwnedFile(backupName, transactionDirectoryFd, true);
  const bool hasMarker = requireRegularOwnedFile(markerName, transactionDirectoryFd, true);
  // An original says the entry had contents and a marker says it had none, so the two together
  // leave no answer to what should be restored.
  if (hasBackup && hasMarker) throw IconCacheStoreFailure(30, "The original backup for " + entryUUID + " is inconsistent.");
  if (hasBackup || hasMarker) return;
  // The live entry and its backup have the same file name, only in different directories, so
  // backupName serves for this read as well.
  auto live = readBoundedIconCacheFile(backupName, storeDirectoryFd, kStoreUnitByteLimit, false);
  if (!live)
    throw IconCacheStoreFailure(19, "An icon cache entry disappeared before its original value could be backed up. No "
                                    "icon cache entries were changed.");
  // Runs before publishing, with the same final argument the backup reader uses, so unacceptable
  // bytes are refused before they become a record.
  StoreUnitValidator::parse(*live, entryUUID, true);
  publishIconCacheFileAtomically(*live, backupName, transactionDirectoryFd, 0, 0, 0600, false, false);
}

namespace {

// Whether the backup readers add the bytes they read to the digest memo's file reads.
enum class BackupBytes { remembered, readOnce };

// Reads and checks every backup record in name order, handing each to `visit` (bytes for an original, absent
// for a marker, and, for bytes read once, the identity of the file read); then refuses a set of more records than
// a request may have entries.
void visitOriginalBackupSet(
    int transactionDirectoryFd, const std::vector<std::string>& names, BackupBytes retention,
    const std::function<void(std::string_view, std::optional<platform::Bytes>&, const FileReadIdentity&)>& visit,
    const std::function<bool(const std::string&, struct stat&)>& statusOf = nullptr) {
  SeenEntries seen;
  // Counts the bytes of originals only, since markers are empty.
  std::int64_t total = 0;
  std::vector<std::string> sorted;
  // `sorted` is declared outside the loop because the names, and the UUID views into them, may
  // point into it until the loop ends.
  for (const std::string& name : inNameOrder(names, sorted)) {
    auto record = classifyBackupName(name, ScanMode::read);
    if (!record) continue;
    const auto& [uuid, kind] = *record;
    if (seen.isLast(uuid))
      throw IconCacheStoreFailure(32, "The icon backup for " + std::string(uuid) + " contains conflicting records.");
    std::optional<BoundedFileRead> read;
    struct stat status {};
    // The status lookup is consulted only for bytes read once. When it is absent or returns false
    // for a name, the next branch reads the file without a prepared status.
    if (retention == BackupBytes::readOnce && statusOf && statusOf(name, status)) {
      read = readBoundedIconCacheFileOnce(name, transactionDirectoryFd, kStoreUnitByteLimit, true, status);
    } else if (retention == BackupBytes::readOnce) {
      read = readBoundedIconCacheFileOnce(name, transactionDirectoryFd, kStoreUnitByteLimit, true);
    } else if (auto remembered = readBoundedIconCacheFile(name, transactionDirectoryFd, kStoreUnitByteLimit, true)) {
      // The remembered read supplies no identity, so the visitor receives an empty one in this
      // mode.
      read = BoundedFileRead{std::move(*remembered), {}};
    }
    if (!read) throw IconCacheStoreFailure(52, "A required icon cache file is missing.");
    // Only the bytes are moved out; `read` stays in use below for its identity.
    std::optional<platform::Bytes> bytes = std::move(read->bytes);
    if (kind == BackupKind::original) {
      StoreUnitValidator::parse(*bytes, uuid, true);
      total += static_cast<std::int64_t>(bytes->size());
      // Tested after adding, so a set of exactly the limit passes. The record that crosses it has
      // been read but is not handed to the visitor.
      if (total > kBackupSetByteLimit)
        throw IconCacheStoreFailure(34, "The original icon cache backup is larger than the allowed limit.");
    } else {
      if (!bytes->empty())
        throw IconCacheStoreFailure(33, "The missing-file marker for " + std::string(uuid) + " is invalid.");
      // Turns the empty contents into an absent value, so visitors can tell a marker from an
      // original by the optional alone.
      bytes.reset();
    }
    seen.add(uuid);
    // Called as soon as a record passes, before later records and the total count are checked. A
    // visitor should therefore only collect results that are dropped if this function throws, as
    // the local maps in the callers are.
    visit(uuid, bytes, read->identity);
  }
  // Skipped names are not counted, so 64 records pass beside any number of journals, and a 65th
  // fails with code 35.
  if (seen.size() > kMaximumRequestedEntryCount) failTooManyEntries();
}

}  // namespace

OriginalBackupSet readOriginalBackupSet(int transactionDirectoryFd) {
  return readOriginalBackupSet(transactionDirectoryFd, listBackupDirectoryEntries(transactionDirectoryFd));
}

OriginalBackupSet readOriginalBackupSet(int transactionDirectoryFd, const std::vector<std::string>& names) {
  OriginalBackupSet result;
  visitOriginalBackupSet(transactionDirectoryFd, names, BackupBytes::remembered,
                         [&](std::string_view uuid, std::optional<platform::Bytes>& bytes, const FileReadIdentity&) {
                           // UUIDs of equal length arrive in ascending order, so the end is the
                           // right position for each insert and no search is needed.
                           result.emplace_hint(result.end(), uuid, std::move(bytes));
                         });
  return result;
}

OriginalBackupSet readOriginalBackupSetUnremembered(int transactionDirectoryFd) {
  return readOriginalBackupSetUnremembered(transactionDirectoryFd, listBackupDirectoryEntries(transactionDirectoryFd));
}

OriginalBackupSet readOriginalBackupSetUnremembered(int transactionDirectoryFd, const std::vector<std::string>& names) {
  return readOriginalBackupSetUnremembered(transactionDirectoryFd, names, nullptr);
}

OriginalBackupSet readOriginalBackupSetUnremembered(
    int transactionDirectoryFd, const std::vector<std::string>& names,
    const std::function<bool(const std::string&, struct stat&)>& statusOf) {
  OriginalBackupSet result;
  visitOriginalBackupSet(
      transactionDirectoryFd, names, BackupBytes::readOnce,
      [&](std::string_view uuid, std::optional<platform::Bytes>& bytes, const FileReadIdentity&) {
        // The bytes are moved into the result, which the visitor permits by passing them as a
        // non-const reference and not using them afterwards.
        result.emplace_hint(result.end(), uuid, std::move(bytes));
      },
      statusOf);
  return result;
}

std::map<std::string, std::optional<std::string>> readOriginalBackupDigests(int transactionDirectoryFd) {
  std::map<std::string, std::optional<std::string>> result;
  // The originals' bytes are not needed again for these digests; kept beside the live entries (which the install
  // reads again) they would double what a reinstall holds.
  visitOriginalBackupSet(transactionDirectoryFd, listBackupDirectoryEntries(transactionDirectoryFd),
                         BackupBytes::readOnce,
                         [&](std::string_view uuid, std::optional<platform::Bytes>& bytes,
                             const FileReadIdentity& identity) {
                           // Each original is reduced to its digest while its bytes are at hand,
                           // and the identity of the file read goes along with them. A marker
                           // keeps its key with an absent digest, so callers can still see that
                           // the UUID has a record.
                           result.emplace_hint(
                               result.end(), uuid,
                               bytes ? std::optional(fileSHA256HexKeepingNoBytes(*bytes, identity)) : std::nullopt);
                         });
  return result;
}

std::set<std::string> scanOriginalBackupSet(int transactionDirectoryFd) {
  return scanOriginalBackupSet(transactionDirectoryFd, listBackupDirectoryEntries(transactionDirectoryFd));
}

std::set<std::string> scanOriginalBackupSet(int transactionDirectoryFd, const std::vector<std::string>& names) {
  return scanOriginalBackupSet(transactionDirectoryFd, names, nullptr);
}

// Returns the UUIDs that have a record of either kind, without telling originals from markers.
// Malformed contents, non-empty markers and the total size limit are matters for the reading
// functions.
std::set<std::string> scanOriginalBackupSet(int transactionDirectoryFd, const std::vector<std::string>& names,
                                            const std::function<bool(const std::string&, struct stat&)>& statusOf) {
  std::set<std::string> result;
  SeenEntries seen;
  std::vector<std::string> sorted;
  for (const std::string& name : inNameOrder(names, sorted)) {
    auto record = classifyBackupName(name, ScanMode::scan);
    if (!record) continue;
    const std::string_view uuid = record->first;
    if (seen.isLast(uuid))
      throw IconCacheStoreFailure(32, "The icon backup for " + std::string(uuid) + " contains conflicting records.");
    struct stat status {};
    // A status from the callback is passed to the file check; without one, the check is called
    // with the name and directory alone.
    const bool present = statusOf && statusOf(name, status)
                             ? requireRegularOwnedFile(name, transactionDirectoryFd, true, status)
                             : requireRegularOwnedFile(name, transactionDirectoryFd, true);
    // The name came from a listing, so an absent file means that the directory has changed since
    // or that the caller's list does not fit it.
    if (!present) throw IconCacheStoreFailure(52, "A required icon cache backup is missing.");
    seen.add(uuid);
    result.emplace_hint(result.end(), uuid);
  }
  // Duplicates have already thrown, so the size of the set equals the number of records.
  if (result.size() > kMaximumRequestedEntryCount) failTooManyEntries();
  return result;
}

OperatingSystemBuildMatch matchRecordedOperatingSystemBuild(std::int64_t recordSchemaVersion,
                                                            const std::optional<std::string>& recordedBuild,
                                                            std::string_view currentBuild) {
  // Only schema versions 2 and 3 with a non-empty build are compared: version 1 with "AB12" is
  // notApplicable, whereas version 2 with "AB12" against a current "AB13" is different.
  if ((recordSchemaVersion != 2 && recordSchemaVersion != 3) || !recordedBuild || recordedBuild->empty())
    return OperatingSystemBuildMatch::notApplicable;
  return *recordedBuild == currentBuild ? OperatingSystemBuildMatch::same : OperatingSystemBuildMatch::different;
}

bool liveEntryMatchesExpectedDigest(const std::string& entryUUID,
                                    const std::map<std::string, std::optional<platform::Bytes>>& liveEntries,
                                    const IconCacheRolloverJournal& journal) {
  auto live = liveEntries.find(entryUUID);
  // An entry that is not listed, or is listed without bytes, has no contents that could conflict
  // with the journal, so it counts as a match.
  if (live == liveEntries.end() || !live->second) return true;
  auto restorable = journal.restorableOldLiveSHA256.find(entryUUID);
  auto original = journal.oldOriginalSHA256.find(entryUUID);
  // Both digests must be on record; if either is missing the answer is false, even if the live
  // bytes would equal the other one.
  if (restorable == journal.restorableOldLiveSHA256.end() || original == journal.oldOriginalSHA256.end()) return false;
  const std::string digest = memoizedSHA256Hex(*live->second);
  // Either state is accepted: the old live contents that the journal holds as restorable, or the
  // old original.
  return digest == restorable->second || digest == original->second;
}

}  // namespace quillet::helper
