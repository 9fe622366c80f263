// Transaction inspection: what the daemon holds for one application and whether the live store still agrees,
// with the recovery baselines of pending work and the proof that a committed transaction of another build may
// be retired. Everything here only reads: no file is written, no lock is taken, nothing is removed.
#include <algorithm>
#include <exception>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/BackupDirectories.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/OwnershipInventory.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper {
namespace {

using State = IconCacheTransactionInspectionState;

// Sorting has to come first because std::unique drops only neighbouring duplicates: c, a, c
// becomes a, c.
std::vector<std::string> sortedUnique(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Sorts both lists, so the answer does not depend on the order in which a journal or manifest
// named its entries. Duplicates are kept.
IconCacheTransactionInspection makeInspection(State state, std::vector<std::string> entries,
                                              std::optional<std::string> targetGenerationIdentifier,
                                              std::vector<IconCacheStoreUnitSlot> slots) {
  std::sort(entries.begin(), entries.end());
  std::sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
  return {state, std::move(entries), std::move(targetGenerationIdentifier), std::move(slots)};
}

// Parses leniently, as the bytes come from the live store or a backup. Bytes that do not parse
// throw, which fails the inspection instead of leaving a slot out.
IconCacheStoreUnitSlot slotOf(platform::ByteView bytes, const std::string& uuid) {
  return StoreUnitValidator::parse(bytes, uuid, true).slot;
}

// An entry without a value has no original bytes to go back to, so the callers refuse a backup set
// that contains one.
bool holdsMarker(const OriginalBackupSet& backups) {
  return std::any_of(backups.begin(), backups.end(), [](const auto& entry) { return !entry.second.has_value(); });
}

// ".legacy-unsafe-v1-" + canonical UUID + ".isdata" or ".missing": an unsafe-legacy record awaiting recovery.
bool isLegacyUnsafeRecordName(std::string_view name) {
  if (!name.starts_with(kLegacyUnsafePrefix)) return false;
  std::string_view rest = name.substr(std::string_view(kLegacyUnsafePrefix).size());
  if (rest.ends_with(kIsdataSuffix))
    rest.remove_suffix(std::string_view(kIsdataSuffix).size());
  else if (rest.ends_with(kMissingSuffix))
    rest.remove_suffix(std::string_view(kMissingSuffix).size());
  else
    return false;
  return isCanonicalEntryUUID(rest);
}

// Whether the digests' keys are the entries' set. Entries in strictly ascending order (as the manifest's writer
// lists them) are compared with the keys in one walk; any other order through the two sets.
bool keysAreEntrySet(const records::DigestMap& digests, const std::vector<std::string>& entries) {
  // Finds a neighbouring pair that is equal or descending. The list A, B, B therefore goes through
  // the sets and still matches the keys A and B.
  if (std::adjacent_find(entries.begin(), entries.end(), std::greater_equal<>()) != entries.end())
    return keySet(digests) == std::set<std::string>(entries.begin(), entries.end());
  // The sizes are compared first because std::equal is given no end for the digests and would run
  // past them if the entries were more numerous.
  return digests.size() == entries.size() &&
         std::equal(entries.begin(), entries.end(), digests.begin(),
                    [](const std::string& entry, const auto& digest) { return entry == digest.first; });
}

// The tests for presence come before the digests are dereferenced. The ownership safety policy
// version is not part of this answer; callers test it themselves.
bool hasCompleteCommittedEvidence(const IconCacheBackupTransactionManifest& manifest) {
  return manifest.schemaVersion == 3 && manifest.targetGenerationIdentifier && manifest.installedEntrySHA256 &&
         keysAreEntrySet(*manifest.installedEntrySHA256, manifest.entryUUIDs);
}

}  // namespace

std::string_view inspectionStateName(IconCacheTransactionInspectionState state) {
  switch (state) {
    case State::none: return "none";
    case State::restored: return "restored";
    case State::legacy: return "legacy";
    case State::obsoleteManifested: return "obsoleteManifested";
    case State::manifestedPreSafetyPolicy: return "manifestedPreSafetyPolicy";
    case State::manifested: return "manifested";
  }
  // Reached only for a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new state is not handled.
  return "none";
}

IconCacheTransactionInspection IconCacheStore::inspectTransaction(std::string bundleIdentifier) {
  if (::geteuid() != 0) throw IconCacheStoreFailure(25, "The Quillet Helper must run as root.");
  // Declared before every descriptor, so that descriptors close first and the scope ends last on every exit.
  DigestMemoScope memoScope;
  // Checked before the identifier is used to open a directory.
  validateBundleIdentifier(bundleIdentifier);
  auto location = openTransactionBackupDirectory(recordContext(), bundleIdentifier);
  if (!location) return {};
  // Only the transaction directory is needed from here on, so the root's descriptor is closed
  // early.
  location->backupRoot.reset();
  const UniqueFd transaction = std::move(location->transactionDirectory);
  // Nothing is opened yet; the store is opened at the first get(), so an inspection that ends at a
  // receipt never touches it.
  TrustedStoreDirectory store(*this);
  return inspectTransactionDirectory(bundleIdentifier, transaction.get(), store, nullptr);
}

// The first call opens the store directory and keeps the descriptor. Later calls return the same
// descriptor, but only after checking its type, owner and mode again, since these can change while
// it is held.
int TrustedStoreDirectory::get() {
  if (!fd_) {
    fd_ = store_.openTrustedStoreDirectory();
    return fd_.get();
  }
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0)
    throw IconCacheStoreFailure::posixFailure(42, "inspect the protected directory " + store_.storePath);
  // The held directory must still belong to the icon services user and must not be writable by
  // others.
  if (!S_ISDIR(status.st_mode) || status.st_uid != store_.iconServicesUID || (status.st_mode & S_IWOTH) != 0)
    throw IconCacheStoreFailure(43, "A protected path component has unsafe ownership or permissions.");
  return fd_.get();
}

// The first record found decides, in this order: rollover journal, restore receipt, install
// journal, restore journal, preparation journal, manifest, and last the bare original backups.
// Pending work is looked for before the manifest because a manifest may lie beside a journal that
// is not finished. A journal written on another build is refused with code 90.
IconCacheTransactionInspection IconCacheStore::inspectTransactionDirectory(const std::string& bundleIdentifier,
                                                                           int directory,
                                                                           TrustedStoreDirectory& store,
                                                                           const std::vector<std::string>* names,
                                                                           const std::vector<OwnershipScanFileStamp>* stamps) {
  // One listing of the directory serves every step below: a record its listing does not name is not read (it
  // would be absent), and the backup set is classified from it.
  std::vector<std::string> listing;
  // Without a caller's listing the local one is used. It is declared outside this block because
  // names, and the views taken from it below, point into it until the function returns.
  if (!names) {
    listing = listBackupDirectoryEntries(directory);
    names = &listing;
  }
  std::vector<std::string_view> present(names->begin(), names->end());
  // The lookup in listed is a binary search and needs this order.
  std::sort(present.begin(), present.end());
  auto listed = [&present](const char* name) { return std::binary_search(present.begin(), present.end(), std::string_view(name)); };
  const bool receipt = listed(kRestoreCompletionReceiptName) && readRestoreCompletionReceipt(directory);
  // Looked at before a receipt may answer restored: beside a rollover journal, a receipt only
  // narrows which entries are inspected.
  if (auto journal = listed(kRolloverJournalName) ? readRolloverJournal(directory, bundleIdentifier) : std::nullopt) {
    if (journal->operatingSystemBuild != operatingSystemBuild)
      throw IconCacheStoreFailure(90, "The pending icon rollover belongs to a different macOS cache generation.");
    std::vector<std::string> entries = journal->newEntryUUIDs;
    // Without a receipt both generations are inspected: old A, B and new B, C give A, B, C. With
    // one, only the new B, C remain.
    if (!receipt) {
      entries.insert(entries.end(), journal->oldEntryUUIDs.begin(), journal->oldEntryUUIDs.end());
      entries = sortedUnique(std::move(entries));
    }
    // Applied after merging, so an entry that belongs to both generations counts once when there
    // is no receipt.
    if (entries.size() > kMaximumInspectedRolloverEntries)
      throw IconCacheStoreFailure(87, "The pending icon rollover contains too many cache identities for safe inspection.");
    RecoveryBaseline baseline = pendingRolloverRecoveryBaseline(*journal, directory);
    const std::set<std::string> inspected(entries.begin(), entries.end());
    // The baseline covers the old entries even when a receipt has dropped them from the
    // inspection, so it is cut down to the inspected ones.
    std::erase_if(baseline, [&](const auto& entry) { return !inspected.contains(entry.first); });
    return inspectPendingTransaction(entries, journal->targetGenerationIdentifier, baseline, store);
  }
  if (receipt) return {State::restored, {}, std::nullopt, {}};

  auto requireBuild = [&](const std::string& recordedBuild, const char* message) {
    if (recordedBuild != operatingSystemBuild) throw IconCacheStoreFailure(90, message);
  };
  if (auto journal = listed(kInstallJournalName) ? readInstallJournal(directory, bundleIdentifier) : std::nullopt) {
    requireBuild(journal->operatingSystemBuild, "The pending icon install belongs to a different macOS cache generation.");
    // An install needs an original for every entry, but its journal supplies no digests to check
    // them against.
    const auto baseline = pendingOriginalRecoveryBaseline(journal->entryUUIDs, true, std::nullopt, directory);
    return inspectPendingTransaction(journal->entryUUIDs, journal->targetGenerationIdentifier, baseline, store);
  }
  if (auto journal = listed(kRestoreJournalName) ? readRestoreJournal(directory, bundleIdentifier) : std::nullopt) {
    requireBuild(journal->operatingSystemBuild, "The pending icon restore belongs to a different macOS cache generation.");
    // A restore journal also records the digests of the originals, so here the backups must be
    // complete and unchanged.
    const auto baseline =
        pendingOriginalRecoveryBaseline(journal->entryUUIDs, true, journal->originalEntrySHA256, directory);
    return inspectPendingTransaction(journal->entryUUIDs, journal->targetGenerationIdentifier, baseline, store);
  }
  // The journal of a legacy adoption stopped before its manifest adds nothing to the legacy backup beside it: the
  // transaction is inspected as that backup, which a restore with the expected entries adopts again.
  if (auto journal =
          listed(kPreparationJournalName) ? readPreparationJournal(directory, bundleIdentifier) : std::nullopt;
      journal && !isInterruptedLegacyAdoption(*journal, directory)) {
    requireBuild(journal->operatingSystemBuild,
                 "The pending icon preparation belongs to a different macOS cache generation.");
    // Preparation may have stopped before all originals were saved, so gaps are allowed. An entry
    // without an original must then be present in the live store, or the inspection below fails.
    const auto baseline = pendingOriginalRecoveryBaseline(journal->entryUUIDs, false, std::nullopt, directory);
    return inspectPendingTransaction(journal->entryUUIDs, journal->targetGenerationIdentifier, baseline, store);
  }

  // The names are judged by the ownership scan's stamps of them when there are some (sorted by name), instead of
  // being inspected again.
  std::function<bool(const std::string&, struct stat&)> statusOf;
  if (stamps) {
    statusOf = [stamps](const std::string& name, struct stat& status) {
      const auto found = std::lower_bound(stamps->begin(), stamps->end(), name,
                                          [](const OwnershipScanFileStamp& stamp, const std::string& key) {
                                            return stamp.name < key;
                                          });
      // The search returns the first stamp not less than the name, which may belong to another
      // file; false then says that there is no stamp for this name.
      if (found == stamps->end() || found->name != name) return false;
      status = statusOfStamp(*found);
      return true;
    };
  }
  struct stat manifestStatus {};
  const bool manifestStamped = statusOf && statusOf(kTransactionManifestName, manifestStatus);
  if (auto manifest = !listed(kTransactionManifestName) ? nullptr
                      : manifestStamped ? readSharedTransactionManifest(directory, bundleIdentifier, manifestStatus)
                                        : readSharedTransactionManifest(directory, bundleIdentifier)) {
    // The manifest's entries as a set (ascending, each once), viewed in its own list.
    std::vector<std::string_view> entries(manifest->entryUUIDs.begin(), manifest->entryUUIDs.end());
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    const OperatingSystemBuildMatch match =
        matchRecordedOperatingSystemBuild(manifest->schemaVersion, manifest->operatingSystemBuild, operatingSystemBuild);
    // The names are compared before any backup is read. The match must be exact, so an additional
    // original is refused just as a missing one is.
    if (!std::ranges::equal(scanOriginalBackupSet(directory, *names, statusOf), entries))
      throw IconCacheStoreFailure(85, "The icon transaction inspection found an incomplete original backup set.");
    // Read once and held for the whole inspection: the memo keeps no copy.
    const OriginalBackupSet backups = readOriginalBackupSetUnremembered(directory, *names, statusOf);
    // The set is checked again after reading, because a file can go between the scan and the read,
    // and because only now is it known whether an entry holds bytes.
    if (!std::ranges::equal(backups, entries, {}, [](const auto& backup) -> const std::string& { return backup.first; }) ||
        holdsMarker(backups))
      throw IconCacheStoreFailure(85, "The icon transaction inspection found incomplete original records.");
    // A transaction of another build is never compared with the live store. It either proves that
    // it may be retired, and is returned with its entries but no slots, or it is refused.
    if (match == OperatingSystemBuildMatch::different) {
      if (!hasCompleteCommittedEvidence(*manifest) || manifest->ownershipSafetyPolicyVersion != 1)
        throw IconCacheStoreFailure(90,
                                    "The icon transaction belongs to a different macOS cache generation and lacks the "
                                    "complete committed safety evidence required for retirement.");
      // This reads the records again from the directory itself and returns the manifest's entries
      // as a set.
      const std::set<std::string> eligible =
          verifyObsoleteRetirementEligibility(bundleIdentifier, directory, *manifest->targetGenerationIdentifier);
      return makeInspection(State::obsoleteManifested, {eligible.begin(), eligible.end()},
                            manifest->targetGenerationIdentifier, {});
    }
    // From here on the build is not a different one. Complete evidence allows the live bytes to be
    // checked against the installed digests.
    if (hasCompleteCommittedEvidence(*manifest))
      return inspectCommittedTransaction(*manifest, backups, *manifest->targetGenerationIdentifier, store);
    {
      // The snapshot lives only in this block, so its bytes are freed before inspectLiveEntries
      // reads the same entries again.
      const LiveSnapshot live = readLiveStoreEntries(manifest->entryUUIDs, store.get(), kLiveSetByteLimit);
      verifyOverwriteOnlyEntries(manifest->entryUUIDs, backups, live);
    }
    // Without the complete evidence the transaction is reported as legacy, with no target
    // generation, although it has a manifest.
    return inspectLiveEntries(manifest->entryUUIDs, store);
  }

  const std::set<std::string> scanned = scanOriginalBackupSet(directory, *names);
  // No journal, receipt, manifest or original backup leaves nothing to report.
  if (scanned.empty()) return {};
  const std::vector<std::string> entries(scanned.begin(), scanned.end());
  const OriginalBackupSet backups = readOriginalBackupSet(directory, *names);
  if (keySet(backups) != scanned || holdsMarker(backups))
    throw IconCacheStoreFailure(85, "The legacy icon transaction inspection found an incomplete original backup set.");
  verifyOverwriteOnlyEntries(entries, backups, readLiveStoreEntries(entries, store.get(), kLiveSetByteLimit));
  std::vector<IconCacheStoreUnitSlot> slots;
  for (const std::string& uuid : entries) {
    // Each entry is read again on its own under the limit for a single entry. One that has gone
    // since the read of the whole set is caught just below.
    const LiveSnapshot single = readLiveStoreEntries({uuid}, store.get(), kLiveEntryByteLimit);
    const auto& bytes = single.at(uuid);
    if (!bytes) throw IconCacheStoreFailure(19, "A live legacy icon cache entry disappeared during inspection.");
    slots.push_back(slotOf(*bytes, uuid));
  }
  return makeInspection(State::legacy, entries, std::nullopt, std::move(slots));
}

// Decides from the directory alone and takes nothing from the caller but the expected target
// generation. The steps run from signs of unfinished work, through the manifest, to the originals
// and the retired archive; each throws on the first objection, so a returned set means that every
// step passed.
std::set<std::string> IconCacheStore::verifyObsoleteRetirementEligibility(
    const std::string& bundleIdentifier, int transactionDirectoryFd,
    const std::string& expectedTargetGenerationIdentifier) const {
  validateTargetGenerationIdentifier(expectedTargetGenerationIdentifier);
  constexpr const char* kForwardState =
      "The obsolete icon transaction contains unresolved forward state and cannot be retired.";
  // Any one of these records means that work was begun and not settled, or that its cleanup has
  // not finished.
  if (readRestoreCompletionReceipt(transactionDirectoryFd) ||
      readRolloverJournal(transactionDirectoryFd, bundleIdentifier) ||
      readInstallJournal(transactionDirectoryFd, bundleIdentifier) ||
      readRestoreJournal(transactionDirectoryFd, bundleIdentifier) ||
      readPreparationJournal(transactionDirectoryFd, bundleIdentifier) ||
      !listStagedBaselineFiles(transactionDirectoryFd).empty())
    throw IconCacheStoreFailure(91, kForwardState);
  for (const std::string& name : listBackupDirectoryEntries(transactionDirectoryFd)) {
    // Temporary files and unsafe-legacy records have no journal of their own, so they have to be
    // found by name.
    if (isUnpublishedTemporaryName(name) || isLegacyUnsafeRecordName(name))
      throw IconCacheStoreFailure(91,
                                  "The obsolete icon transaction contains unresolved recovery records and cannot be "
                                  "retired.");
  }
  const auto manifest = readTransactionManifest(transactionDirectoryFd, bundleIdentifier);
  // The identifier must equal the one the caller expects, so a transaction replaced since the
  // caller looked at it is not approved in its place.
  if (!manifest || manifest->schemaVersion != 3 ||
      matchRecordedOperatingSystemBuild(3, manifest->operatingSystemBuild, operatingSystemBuild) !=
          OperatingSystemBuildMatch::different ||
      manifest->targetGenerationIdentifier != expectedTargetGenerationIdentifier ||
      !hasCompleteCommittedEvidence(*manifest) || manifest->ownershipSafetyPolicyVersion != 1)
    throw IconCacheStoreFailure(91,
                                "Only a complete committed schema-3 transaction from another macOS cache generation "
                                "can be retired through obsolete cleanup.");
  const std::set<std::string> entries(manifest->entryUUIDs.begin(), manifest->entryUUIDs.end());
  // Names are compared first, so the backups are read only when the set of files is already right.
  bool complete = scanOriginalBackupSet(transactionDirectoryFd) == entries;
  if (complete) {
    const OriginalBackupSet backups = readOriginalBackupSet(transactionDirectoryFd);
    complete = keySet(backups) == entries && !holdsMarker(backups);
  }
  if (!complete)
    throw IconCacheStoreFailure(85,
                                "The obsolete icon transaction does not contain one complete authoritative original "
                                "for every UUID.");
  // Nothing from this read is used afterwards; it counts only through a failure it may raise.
  readRolloverTombstone(transactionDirectoryFd, bundleIdentifier);
  if (auto archive = readRetiredLegacyArchiveManifest(transactionDirectoryFd))
    validateRetiredLegacyArchive(*archive, bundleIdentifier, transactionDirectoryFd);
  return entries;
}

// Collects the originals of the given entries and ignores backups of others. requireEveryEntry
// decides whether a gap is an error; an entry that is recorded without bytes is an error either
// way.
RecoveryBaseline IconCacheStore::pendingOriginalRecoveryBaseline(const std::vector<std::string>& entryUUIDs,
                                                                 bool requireEveryEntry,
                                                                 const std::optional<records::DigestMap>& expectedDigests,
                                                                 int transactionDirectoryFd) const {
  const std::set<std::string> entries(entryUUIDs.begin(), entryUUIDs.end());
  const OriginalBackupSet backups = readOriginalBackupSet(transactionDirectoryFd);
  // Looks at keys only, so an entry recorded without bytes passes here and is refused in the loop
  // below.
  if (requireEveryEntry && std::any_of(entries.begin(), entries.end(),
                                       [&](const std::string& uuid) { return !backups.contains(uuid); }))
    throw IconCacheStoreFailure(85, "The pending icon transaction has an incomplete original recovery baseline.");
  RecoveryBaseline baseline;
  for (const auto& [uuid, bytes] : backups) {
    if (!entries.contains(uuid)) continue;
    if (!bytes) throw IconCacheStoreFailure(85, "The pending icon transaction has an invalid original recovery baseline.");
    baseline.emplace(uuid, *bytes);
  }
  if (expectedDigests) {
    constexpr const char* kChanged = "The pending icon transaction's original recovery baseline changed.";
    // Equal key sets also ensure that the lookup below finds a digest for every entry of the
    // baseline.
    if (keySet(*expectedDigests) != entries) throw IconCacheStoreFailure(85, kChanged);
    for (const auto& [uuid, bytes] : baseline) {
      if (expectedDigests->at(uuid) != memoizedSHA256Hex(bytes)) throw IconCacheStoreFailure(85, kChanged);
    }
  }
  return baseline;
}

// Merges staged baselines with the original backups; where both hold an entry, the staged bytes
// win. How strictly each side is checked depends on whether the manifest already describes the new
// generation.
RecoveryBaseline IconCacheStore::pendingRolloverRecoveryBaseline(const IconCacheRolloverJournal& journal,
                                                                 int transactionDirectoryFd) const {
  const auto manifest = readTransactionManifest(transactionDirectoryFd, journal.bundleIdentifier);
  // The rollover counts as committed once the manifest names the journal's new entries in the same
  // order, with the same build and target generation.
  const bool committed = manifest && manifest->schemaVersion == 3 && manifest->entryUUIDs == journal.newEntryUUIDs &&
                         manifest->operatingSystemBuild == journal.operatingSystemBuild &&
                         manifest->targetGenerationIdentifier == journal.targetGenerationIdentifier;
  auto digestOf = [](const records::DigestMap& digests, const std::string& uuid) -> const std::string* {
    auto found = digests.find(uuid);
    return found == digests.end() ? nullptr : &found->second;
  };
  const std::set<std::string> newEntries(journal.newEntryUUIDs.begin(), journal.newEntryUUIDs.end());
  RecoveryBaseline baseline;
  if (committed) {
    // After the commit only the staged files still present are checked, and a missing one is no
    // error, since cleanup may have removed it. The originals have to be complete instead, which
    // is tested at the end.
    for (const std::string& uuid : listStagedBaselineFiles(transactionDirectoryFd)) {
      if (!newEntries.contains(uuid))
        throw IconCacheStoreFailure(85, "The committed icon rollover contains an unrelated staged recovery baseline.");
      auto bytes = readBoundedIconCacheFile(std::string(kStagedBaselinePrefix) + uuid + kIsdataSuffix,
                                            transactionDirectoryFd, kStoreUnitByteLimit, true);
      // The file was listed a moment ago, so finding no bytes means that it went between the
      // listing and the read.
      if (!bytes) throw IconCacheStoreFailure(52, "A required icon cache file is missing.");
      // The result is dropped; the call is there to throw when the staged bytes are not a valid
      // unit.
      StoreUnitValidator::parse(*bytes, uuid, true);
      const std::string* expected = digestOf(journal.stagedBaselineSHA256, uuid);
      if (!expected || *expected != memoizedSHA256Hex(*bytes))
        throw IconCacheStoreFailure(85, "A staged icon rollover recovery baseline changed during cleanup.");
      baseline.emplace(uuid, std::move(*bytes));
    }
  } else {
    baseline = validateStagedNewGenerationBaseline(journal, transactionDirectoryFd);
  }
  std::set<std::string> either(newEntries);
  either.insert(journal.oldEntryUUIDs.begin(), journal.oldEntryUUIDs.end());
  OriginalBackupSet kept = readOriginalBackupSet(transactionDirectoryFd);
  std::erase_if(kept, [&](const auto& entry) { return !either.contains(entry.first); });
  // Once this has passed, every kept entry holds bytes and can be dereferenced below.
  if (holdsMarker(kept))
    throw IconCacheStoreFailure(85, "The pending icon rollover has an invalid original recovery baseline.");
  for (const auto& [uuid, bytes] : kept) {
    const std::string digest = memoizedSHA256Hex(*bytes);
    const std::string* old = digestOf(journal.oldOriginalSHA256, uuid);
    const std::string* staged = digestOf(journal.stagedBaselineSHA256, uuid);
    // Either recorded digest will do, because an original may still be the old generation's or
    // already be the staged one. An entry that matches neither, or has no digest at all, is
    // refused.
    if ((!old || *old != digest) && (!staged || *staged != digest))
      throw IconCacheStoreFailure(85, "The pending icon rollover's original recovery baseline changed.");
    baseline.emplace(uuid, *bytes);  // a staged baseline already there stays
  }
  if (committed) {
    for (const std::string& uuid : journal.newEntryUUIDs) {
      auto backup = kept.find(uuid);
      const std::string* staged = digestOf(journal.stagedBaselineSHA256, uuid);
      // Every new entry needs an original backup whose digest is the one recorded for its staged
      // baseline, so the staged files are no longer needed for recovery.
      if (backup == kept.end() || !staged || memoizedSHA256Hex(*backup->second) != *staged)
        throw IconCacheStoreFailure(85, "The committed icon rollover has an incomplete new-generation original baseline.");
    }
  }
  return baseline;
}

// Takes each slot from the live unit if there is one, otherwise from the baseline. With A live and
// B only in the baseline both are reported; a C found in neither fails the inspection.
IconCacheTransactionInspection IconCacheStore::inspectPendingTransaction(const std::vector<std::string>& entryUUIDs,
                                                                         const std::string& targetGenerationIdentifier,
                                                                         const RecoveryBaseline& baseline,
                                                                         TrustedStoreDirectory& store) const {
  // Every baseline unit is parsed, even where the live one will be used, so a damaged recovery
  // copy is refused here.
  for (const auto& [uuid, bytes] : baseline) StoreUnitValidator::parse(bytes, uuid, true);
  const LiveSnapshot live = readLiveStoreEntries(entryUUIDs, store.get(), kLiveSetByteLimit);
  std::vector<IconCacheStoreUnitSlot> slots;
  for (const std::string& uuid : entryUUIDs) {
    if (const auto& bytes = live.at(uuid)) {
      slots.push_back(slotOf(*bytes, uuid));
    } else if (auto recovery = baseline.find(uuid); recovery != baseline.end()) {
      slots.push_back(slotOf(recovery->second, uuid));
    } else {
      throw IconCacheStoreFailure(19,
                                  "A live icon cache entry disappeared and the pending transaction has no "
                                  "authoritative recovery baseline for it.");
    }
  }
  // All pending work is reported with this one state, whichever journal it came from.
  return makeInspection(State::manifestedPreSafetyPolicy, entryUUIDs, targetGenerationIdentifier, std::move(slots));
}

IconCacheTransactionInspection IconCacheStore::inspectCommittedTransaction(
    const IconCacheBackupTransactionManifest& manifest, const OriginalBackupSet& backups,
    const std::string& targetGenerationIdentifier, TrustedStoreDirectory& store) const {
  // Each live entry is read and hashed once: the memo keeps neither its bytes nor its digest. Entries are judged
  // one at a time while their bytes are at hand, in list order, and every entry is read before a judgement may
  // refuse: a refusal of the reads (of any entry, or of their total size) comes first, then the first entry's.
  bool preSafety = manifest.ownershipSafetyPolicyVersion != 1;
  std::vector<IconCacheStoreUnitSlot> slots;
  slots.reserve(manifest.entryUUIDs.size());
  std::exception_ptr refusal;
  visitLiveStoreEntriesUnremembered(
      manifest.entryUUIDs, store.get(), kLiveSetByteLimit,
      [&](const std::string& uuid, std::optional<platform::Bytes>& bytes) {
        // After the first refusal the remaining entries are still read but no longer judged.
        if (refusal) return;
        try {
          // The caller has already checked that the backups match the manifest's entries and that
          // none lacks bytes, so both the lookup and the dereference hold.
          const platform::Bytes& original = *backups.at(uuid);
          if (!bytes) {
            // The original's slot (its bytes passed the same parse as they were read; it is taken only when needed).
            slots.push_back(slotOf(original, uuid));
            preSafety = true;
            return;
          }
          const std::string digest = sha256HexKeepingNoBytes(*bytes);
          // There are three outcomes: the installed bytes leave the state as it is, the original
          // bytes lower it to the state before the safety policy, and any other bytes are refused
          // with code 94.
          if (digest != manifest.installedEntrySHA256->at(uuid)) {
            if (digest != sha256HexKeepingNoBytes(original))
              throw IconCacheStoreFailure(94,
                                          "The live icon cache no longer matches the transaction's committed installed "
                                          "bytes or authoritative original.");
            preSafety = true;
          }
          slots.push_back(slotOf(*bytes, uuid));
        } catch (...) {
          // Catches parse failures from slotOf as well as the refusal above, so both wait until
          // the last entry has been read.
          refusal = std::current_exception();
        }
      });
  if (refusal) std::rethrow_exception(refusal);
  // The answer is manifested only if the policy version is 1 and every entry holds its installed
  // bytes; a single missing or original entry is enough to lower it.
  return makeInspection(preSafety ? State::manifestedPreSafetyPolicy : State::manifested, manifest.entryUUIDs,
                        targetGenerationIdentifier, std::move(slots));
}

// Unlike the inspection of pending work, this has no baseline to fall back on, so a single missing
// entry fails it.
IconCacheTransactionInspection IconCacheStore::inspectLiveEntries(const std::vector<std::string>& entryUUIDs,
                                                                  TrustedStoreDirectory& store) const {
  const LiveSnapshot live = readLiveStoreEntries(entryUUIDs, store.get(), kLiveSetByteLimit);
  // Must come before the loop, which dereferences every entry without testing it.
  if (!allEntriesPresent(entryUUIDs, live))
    throw IconCacheStoreFailure(19, "A live icon cache entry disappeared during transaction inspection.");
  std::vector<IconCacheStoreUnitSlot> slots;
  for (const std::string& uuid : entryUUIDs) slots.push_back(slotOf(*live.at(uuid), uuid));
  return makeInspection(State::legacy, entryUUIDs, std::nullopt, std::move(slots));
}

}  // namespace quillet::helper
