// Settling interrupted work (preparation, install, restore), the journaled restore that puts originals back,
// and the restore entry operation built on them.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/BackupDirectories.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/RolloverRecords.h"
#include "platform/Crypto.h"
#include "platform/Logger.h"

namespace quillet::helper {
namespace {

// Restore journals are compared field by field with ==, so lists that mean the same must also be
// stored the same. Sorting alone is not enough: when the two digests authorized for an entry are
// equal, {d, d} becomes {d}, and {b, a, b} becomes {a, b}.
std::vector<std::string> sortedUnique(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Shared by the paths that find nothing to restore: no transaction folder, a folder without
// original records, or an empty backup set. Each throws it with code 23, so the caller gets one
// answer for all of them.
constexpr const char* kNoBackupMessage = "No original icon cache backup or completed-restore receipt is available.";
constexpr const char* kPredatesManifestsMessage =
    "This original-icon backup predates transaction manifests. Quillet needs the current bundle-only cache UUIDs "
    "before it can restore this legacy transaction safely.";

const platform::Logger& restoreLogger() {
  static const platform::Logger instance("orvex.Quillet.IconHelper", "IconCacheRestore");
  return instance;
}

}  // namespace

// Once the completed-restore receipt is durable the restore has taken place: a clean-up that fails afterwards is
// logged and left to the next operation (which always repeats it when it finds the receipt) instead of reporting
// the restore itself as failed.
void IconCacheStore::finishRestoreCleanup(int transactionDirectoryFd, const IconCacheRolloverJournal* committedRollover) {
  // Both steps share one try block, so a tombstone that cannot be written also skips the removal
  // of the backups. The tombstone is written first, while the records it belongs to are still
  // there.
  try {
    if (committedRollover) writeRolloverTombstone(*committedRollover, transactionDirectoryFd);
    removeCompletedBackups(transactionDirectoryFd, {kRestoreCompletionReceiptName}, 0);
  } catch (const IconCacheStoreFailure& failure) {
    restoreLogger().error("The icon restore is complete; its record clean-up failed and is repeated by the next "
                          "operation: {} ({})",
                          {platform::pub(failure.message()), platform::pub(failure.code())});
  }
}

// A legacy adoption (of a restore or of an install) publishes its preparation journal before its manifest, and a
// fresh preparation backs up no original before its manifest is durable (a rollover does, under its own journal,
// which every caller settles first). So a journal beside a full set of originals (exactly the journal's entries,
// each with its bytes) and no current manifest can only be left by an adoption stopped between the two: the
// journal then records nothing that the legacy backup did not, and the adoption can be made again from the legacy
// state once the journal is gone.
bool IconCacheStore::isInterruptedLegacyAdoption(const IconCachePreparationJournal& journal,
                                                 int transactionDirectoryFd) const {
  // A manifest of another build, or a schema-3 manifest of this build, rules out a stopped
  // adoption: either the state is not ours to redo, or the adoption got as far as its manifest.
  // Older manifests fall through, because a legacy folder may hold one, and the originals then
  // decide.
  if (const auto manifest = readTransactionManifest(transactionDirectoryFd, journal.bundleIdentifier)) {
    const auto match = matchRecordedOperatingSystemBuild(manifest->schemaVersion, manifest->operatingSystemBuild,
                                                         operatingSystemBuild);
    if (match == OperatingSystemBuildMatch::different) return false;
    if (match == OperatingSystemBuildMatch::same && manifest->schemaVersion == 3) return false;
  }
  const OriginalBackupSet backups = readOriginalBackupSet(transactionDirectoryFd);
  // The sets must be equal. With journal entries {A, B} and a backup of A alone, the preparation
  // was still collecting originals, so the journal has to be settled instead of dropped. An empty
  // set is refused even if the journal lists no entries.
  if (backups.empty() || keySet(backups) != std::set<std::string>(journal.entryUUIDs.begin(), journal.entryUUIDs.end()))
    return false;
  // A record can be listed without bytes, so matching identifiers do not yet prove a complete
  // baseline.
  return std::all_of(backups.begin(), backups.end(), [](const auto& backup) { return backup.second.has_value(); });
}

// Settles a preparation that was stopped midway. A true result means the transaction was closed as
// a restore that had nothing to write, and the caller is finished. A false result means the
// manifest was already complete and just the journal was left over, so the caller carries on with
// that manifest.
bool IconCacheStore::recoverInterruptedPreparation(const IconCachePreparationJournal& journal,
                                                   int transactionDirectoryFd, int storeDirectoryFd) {
  const auto manifest = readTransactionManifest(transactionDirectoryFd, journal.bundleIdentifier);
  if (manifest) {
    // The manifest has to describe the same transaction as the journal in every field compared
    // here. The identifier lists are compared as ordered lists, so the same identifiers in another
    // order count as a mismatch.
    if (manifest->schemaVersion != 3 || manifest->entryUUIDs != journal.entryUUIDs ||
        manifest->operatingSystemBuild != journal.operatingSystemBuild ||
        manifest->targetGenerationIdentifier != journal.targetGenerationIdentifier)
      throw IconCacheStoreFailure(85, "The interrupted preparation has an unexpected transaction manifest.");
    // Installed digests in the manifest show that the preparation reached its end. Closing it as a
    // no-op restore would throw away a usable transaction, so just the journal goes.
    if (manifest->installedEntrySHA256) {
      removeCompletedTransactionFiles({kPreparationJournalName}, transactionDirectoryFd, 0);
      return false;
    }
  }
  const OriginalBackupSet backups = readOriginalBackupSet(transactionDirectoryFd);
  const std::set<std::string> journalSet(journal.entryUUIDs.begin(), journal.entryUUIDs.end());
  // The backups may be a subset of the journal, since the preparation can stop between two
  // originals: {A} is fine for a journal of {A, B, C}. A record outside the journal, or one
  // without bytes, is refused. The dereferences further down rely on that second check.
  for (const auto& [uuid, bytes] : backups) {
    if (!journalSet.contains(uuid) || !bytes)
      throw IconCacheStoreFailure(85, "The interrupted preparation contains unexpected original records.");
  }
  const std::set<std::string> backedUpSet = keySet(backups);
  const std::vector<std::string> backedUp(backedUpSet.begin(), backedUpSet.end());
  if (!backedUp.empty()) {
    const LiveSnapshot live = readLiveStoreEntries(backedUp, storeDirectoryFd, kLiveSetByteLimit);
    for (const std::string& uuid : backedUp) {
      // An entry that is missing from the live store is tolerated, but one that is present must
      // still equal its original byte for byte. That equality is what allows the receipt below to
      // be written without touching the store.
      const auto& liveBytes = live.at(uuid);
      if (liveBytes && *liveBytes != *backups.at(uuid))
        throw IconCacheStoreFailure(94,
                                    "A cache entry changed during interrupted preparation. Quillet preserved the "
                                    "records instead of claiming a no-op restore.");
    }
  }
  // The receipt comes before the clean-up. If the process stops in between, the next restore finds
  // the receipt and repeats the clean-up, instead of facing a half-removed set of originals with
  // nothing to explain it.
  writeRestoreCompletionReceipt(transactionDirectoryFd);
  finishRestoreCleanup(transactionDirectoryFd);
  return true;
}

// Undoes a stopped install by restoring every original; it does not try to complete the install.
// The journal supplies the digests a live entry may have at this point, and
// executeJournaledRestore does the writing, verification and receipt.
void IconCacheStore::recoverInterruptedInstall(const IconCacheInstallJournal& journal,
                                               const std::string& expectedTargetGenerationIdentifier,
                                               int transactionDirectoryFd, int storeDirectoryFd) {
  if (journal.operatingSystemBuild != operatingSystemBuild ||
      journal.targetGenerationIdentifier != expectedTargetGenerationIdentifier)
    throw IconCacheStoreFailure(90, "The interrupted icon install belongs to a different target generation.");
  const OriginalBackupSet backups = readOriginalBackupSet(transactionDirectoryFd);
  const std::set<std::string> journalSet(journal.entryUUIDs.begin(), journal.entryUUIDs.end());
  bool exact = keySet(backups) == journalSet;
  // The && stops evaluating once exact is false, so at() is not reached for an identifier that has
  // no backup when the key sets differ. Reversing the operands would turn the intended failure 85
  // into an out_of_range exception.
  for (const std::string& uuid : journal.entryUUIDs) exact = exact && backups.at(uuid).has_value();
  if (!exact) throw IconCacheStoreFailure(85, "The interrupted install has no exact original baseline.");
  records::DigestMap originalDigests;
  std::map<std::string, std::vector<std::string>> authorized;
  for (const std::string& uuid : journal.entryUUIDs) {
    originalDigests[uuid] = memoizedSHA256Hex(*backups.at(uuid));
    // The install may have stopped before or after any given entry, so two digests are legitimate
    // for each. If A was replaced and B was not, A matches its desired digest and B its pre-write
    // digest. Any other content came from someone else and makes the restore refuse.
    authorized[uuid] = {journal.preWriteEntrySHA256.at(uuid), journal.desiredEntrySHA256.at(uuid)};
  }
  const LiveSnapshot live = readLiveStoreEntries(journal.entryUUIDs, storeDirectoryFd, kLiveSetByteLimit);
  std::vector<std::string> liveMissing;
  // Entries already gone from the store are passed on as allowed to be missing. They are recorded
  // in the restore journal and left absent, since the restore does not recreate them.
  for (const std::string& uuid : journal.entryUUIDs) {
    if (!live.at(uuid)) liveMissing.push_back(uuid);
  }
  executeJournaledRestore(journal.bundleIdentifier, journal.entryUUIDs, journal.targetGenerationIdentifier, backups,
                          originalDigests, authorized, liveMissing, {}, transactionDirectoryFd, storeDirectoryFd, &live);
}

// Resumes a restore whose journal was already written. The journal is taken as the statement of
// what may be overwritten, so the originals on disk must first be shown to be the ones it was
// written for.
void IconCacheStore::settleInterruptedRestore(const IconCacheRestoreJournal& journal, int transactionDirectoryFd,
                                              int storeDirectoryFd) {
  constexpr const char* kBaselineChanged = "The pending icon restore's original baseline changed.";
  if (journal.operatingSystemBuild != operatingSystemBuild)
    throw IconCacheStoreFailure(90, "The pending icon restore belongs to a different macOS cache generation.");
  const OriginalBackupSet backups = readOriginalBackupSet(transactionDirectoryFd);
  if (keySet(backups) != std::set<std::string>(journal.entryUUIDs.begin(), journal.entryUUIDs.end()))
    throw IconCacheStoreFailure(85, kBaselineChanged);
  records::DigestMap digests;
  for (const std::string& uuid : journal.entryUUIDs) {
    if (backups.at(uuid)) digests[uuid] = memoizedSHA256Hex(*backups.at(uuid));
  }
  // The map comparison covers keys as well as digests. An original without bytes adds no key, so
  // it also fails here when the journal recorded a digest for it.
  if (digests != journal.originalEntrySHA256) throw IconCacheStoreFailure(85, kBaselineChanged);
  const LiveSnapshot live = readLiveStoreEntries(journal.entryUUIDs, storeDirectoryFd, kLiveSetByteLimit);
  const std::vector<std::string> recorded = journal.allowedMissingEntryUUIDs.value_or(std::vector<std::string>{});
  // Entries that vanished after the journal was written are kept apart from the recorded ones. If
  // the journal lists {A} and the store now lacks A and B, recorded stays {A} and extra becomes
  // {B}. Merging them would make the new record differ from the journal on disk, and
  // executeJournaledRestore would refuse it with code 85.
  std::vector<std::string> extra;
  for (const std::string& uuid : journal.entryUUIDs) {
    if (!live.at(uuid) && std::find(recorded.begin(), recorded.end(), uuid) == recorded.end()) extra.push_back(uuid);
  }
  executeJournaledRestore(journal.bundleIdentifier, journal.entryUUIDs, journal.targetGenerationIdentifier, backups,
                          journal.originalEntrySHA256, journal.authorizedSourceSHA256, recorded, extra,
                          transactionDirectoryFd, storeDirectoryFd);
}

// Used when no entry may be missing: each identifier needs both an original with bytes and a live
// entry with bytes. The parse results are discarded, so the calls serve purely as checks on both
// sides before anything is overwritten.
void verifyOverwriteOnlyEntries(const std::vector<std::string>& entryUUIDs, const OriginalBackupSet& backups,
                                const LiveSnapshot& live) {
  for (const std::string& uuid : entryUUIDs) {
    auto backup = backups.find(uuid);
    auto unit = live.find(uuid);
    if (backup == backups.end() || !backup->second || unit == live.end() || !unit->second)
      throw IconCacheStoreFailure(90, "A legacy original-icon backup is missing a live, overwrite-only cache entry.");
    StoreUnitValidator::parse(*backup->second, uuid, true);
    StoreUnitValidator::parse(*unit->second, uuid, true);
  }
}

// The common path of all restores here. It writes the journal or matches it against the existing
// one, puts the originals back, reads the store again to verify them, writes the receipt and then
// cleans up. The order matters: the journal must exist before the first live write, and the
// receipt must not exist before the verification has passed.
void IconCacheStore::executeJournaledRestore(const std::string& bundleIdentifier,
                                             const std::vector<std::string>& entryUUIDs,
                                             const std::string& targetGenerationIdentifier,
                                             const OriginalBackupSet& backups, const records::DigestMap& originalDigests,
                                             const std::map<std::string, std::vector<std::string>>& authorizedSourceDigests,
                                             const std::vector<std::string>& liveMissingUUIDs,
                                             const std::vector<std::string>& extraAllowedMissingUUIDs,
                                             int transactionDirectoryFd, int storeDirectoryFd,
                                             const LiveSnapshot* liveSnapshot) {
  std::map<std::string, std::vector<std::string>> normalized;
  for (const auto& [uuid, digests] : authorizedSourceDigests) normalized[uuid] = sortedUnique(digests);
  std::set<std::string> allowedMissing(liveMissingUUIDs.begin(), liveMissingUUIDs.end());
  allowedMissing.insert(extraAllowedMissingUUIDs.begin(), extraAllowedMissingUUIDs.end());
  // Permission to be missing loosens the later checks, so it may cover nothing outside this
  // transaction's own entries.
  for (const std::string& uuid : allowedMissing) {
    if (std::find(entryUUIDs.begin(), entryUUIDs.end(), uuid) == entryUUIDs.end())
      throw IconCacheStoreFailure(85, "The pending icon restore contains an unrelated missing cache identity.");
  }
  auto record = makeJournal<IconCacheRestoreJournal>(bundleIdentifier, sortedUnique(entryUUIDs), operatingSystemBuild,
                                                     targetGenerationIdentifier);
  record.authorizedSourceSHA256 = normalized;
  record.originalEntrySHA256 = originalDigests;
  // Just the liveMissingUUIDs go into the record; the extra ones count for this run alone. An
  // empty list is left unset, and the comparison below reads an unset list as empty, so the two
  // forms do not conflict.
  if (!liveMissingUUIDs.empty()) record.allowedMissingEntryUUIDs = sortedUnique(liveMissingUUIDs);
  // A journal left by an earlier attempt is kept as it is and not rewritten, provided it describes
  // exactly this restore. Continuing under a different one would let a later recovery work from
  // the wrong digests.
  if (auto existing = readRestoreJournal(transactionDirectoryFd, bundleIdentifier)) {
    const auto existingMissing = existing->allowedMissingEntryUUIDs.value_or(std::vector<std::string>{});
    const auto recordMissing = record.allowedMissingEntryUUIDs.value_or(std::vector<std::string>{});
    if (existing->schemaVersion != record.schemaVersion || existing->entryUUIDs != record.entryUUIDs ||
        existing->operatingSystemBuild != record.operatingSystemBuild ||
        existing->targetGenerationIdentifier != record.targetGenerationIdentifier ||
        existing->authorizedSourceSHA256 != record.authorizedSourceSHA256 ||
        existing->originalEntrySHA256 != record.originalEntrySHA256 || existingMissing != recordMissing)
      throw IconCacheStoreFailure(85, "The pending icon restore does not match this transaction.");
  } else {
    writeRestoreJournal(record, kRestoreJournalName, transactionDirectoryFd);
  }

  // A live entry may carry an authorized source digest or already its original digest. The second
  // is needed for retries: if a stopped restore had put back A but not B, then A shows its
  // original digest and B still the installed one, and both must pass.
  std::map<std::string, std::set<std::string>> acceptable;
  for (const std::string& uuid : entryUUIDs) {
    std::set<std::string>& digests = acceptable[uuid];
    if (auto found = normalized.find(uuid); found != normalized.end()) digests.insert(found->second.begin(), found->second.end());
    if (auto original = originalDigests.find(uuid); original != originalDigests.end()) digests.insert(original->second);
  }
  restoreOriginalEntries(entryUUIDs, backups, acceptable, allowedMissing, storeDirectoryFd, liveSnapshot);

  // One entry at a time, its digest only: the bytes written back are not held again.
  const auto live = readLiveStoreDigests(entryUUIDs, storeDirectoryFd, kLiveSetByteLimit);
  // A present entry must have its original digest, even if it was allowed to be missing and has
  // since reappeared. An absent entry passes just when it was allowed. One failure here withholds
  // the receipt, and the journal stays for another attempt.
  for (const std::string& uuid : entryUUIDs) {
    const std::optional<std::string>& digest = live.at(uuid);
    auto original = originalDigests.find(uuid);
    const bool verified = digest ? (original != originalDigests.end() && *digest == original->second)
                                 : allowedMissing.contains(uuid);
    if (!verified) throw IconCacheStoreFailure(92, "The icon restore could not verify every original cache entry.");
  }
  writeRestoreCompletionReceipt(transactionDirectoryFd);
  if (injectedInterruptionAfterRestoreReceipt) {
    // The flag is cleared before the throw so that the interruption fires once. Because the
    // receipt is already written, the following restore takes the receipt branch and just cleans
    // up.
    injectedInterruptionAfterRestoreReceipt = false;
    throw IconCacheStoreFailure(96, "A test-injected hard interruption occurred after the restore receipt.");
  }
  finishRestoreCleanup(transactionDirectoryFd);
}

// Works in two passes. The first checks the whole set against one snapshot and writes nothing, so
// a problem with any entry leaves all of them untouched. The second reads each entry again right
// before replacing it, because the store can change after the snapshot, and rolls back what it
// wrote if a later step fails.
void IconCacheStore::restoreOriginalEntries(const std::vector<std::string>& entryUUIDs, const OriginalBackupSet& backups,
                                            const std::map<std::string, std::set<std::string>>& acceptableLiveDigests,
                                            const std::set<std::string>& allowedMissing, int storeDirectoryFd,
                                            const LiveSnapshot* liveSnapshot) {
  constexpr const char* kMissingOriginal = "An overwrite-only original icon cache entry is missing.";
  auto isAcceptable = [&](const std::string& uuid, const platform::Bytes& bytes) {
    auto found = acceptableLiveDigests.find(uuid);
    return found != acceptableLiveDigests.end() && found->second.contains(memoizedSHA256Hex(bytes));
  };
  if (entryUUIDs.empty()) throw IconCacheStoreFailure(85, kMissingOriginal);
  for (const std::string& uuid : entryUUIDs) {
    auto backup = backups.find(uuid);
    if (backup == backups.end() || !backup->second) throw IconCacheStoreFailure(85, kMissingOriginal);
  }
  LiveSnapshot read;
  if (!liveSnapshot) read = readLiveStoreEntries(entryUUIDs, storeDirectoryFd, kLiveSetByteLimit);
  // The caller's snapshot is borrowed when there is one, which saves reading the entries twice.
  // The local read has to stay alive beside this reference, as the rollback uses the snapshot too.
  const LiveSnapshot& snapshot = liveSnapshot ? *liveSnapshot : read;
  for (const std::string& uuid : entryUUIDs) {
    if (!snapshot.at(uuid) && !allowedMissing.contains(uuid))
      throw IconCacheStoreFailure(19,
                                  "A live icon cache entry disappeared while restore was being prepared. No cache "
                                  "entries were changed.");
  }
  // Absence was checked for all entries in the loop before, so every null snapshot reaching this
  // point is an allowed one and is skipped.
  for (const std::string& uuid : entryUUIDs) {
    if (snapshot.at(uuid) && !isAcceptable(uuid, *snapshot.at(uuid)))
      throw IconCacheStoreFailure(94,
                                  "A live icon cache entry changed during restore preparation. Quillet preserved it "
                                  "instead of overwriting a newer cache owner.");
  }
  if (allowedMissing.empty()) {
    verifyOverwriteOnlyEntries(entryUUIDs, backups, snapshot);
  } else {
    // With allowed absences the strict check cannot be used, because it rejects any missing live
    // entry. The originals are still all parsed, and the live units just where they exist.
    for (const std::string& uuid : entryUUIDs) {
      StoreUnitValidator::parse(*backups.at(uuid), uuid, true);
      if (snapshot.at(uuid)) StoreUnitValidator::parse(*snapshot.at(uuid), uuid, true);
    }
  }
  std::vector<std::string> written;
  // Each entry read again right before its write is needed only for that moment: every one is read into the same
  // buffer.
  platform::Bytes live;
  try {
    for (const std::string& uuid : entryUUIDs) {
      const platform::Bytes& original = *backups.at(uuid);
      if (!readLiveStoreEntryInto(uuid, storeDirectoryFd, live)) {
        // An allowed absence is passed over, so the restore does not bring back an entry that the
        // system has dropped.
        if (allowedMissing.contains(uuid)) continue;
        throw IconCacheStoreFailure(19, "A live icon cache entry disappeared immediately before restore.");
      }
      if (!isAcceptable(uuid, live))
        throw IconCacheStoreFailure(94, "A live icon cache entry changed immediately before restore. Quillet preserved it.");
      // The bytes are already the original, for example after an earlier attempt. Skipping them
      // avoids a needless write and keeps the entry out of the rollback list, which should name
      // just what this run touched.
      if (live == original) continue;
      // The identifier is noted before the replacement, not after it. If replaceLiveEntry throws
      // partway, the rollback still considers this entry.
      written.push_back(uuid);
      // The directory is synchronised once for every entry written (below), before the restore is verified and
      // its receipt written: until then the restore journal brings the restore back after a crash.
      replaceLiveEntry(original, uuid, storeDirectoryFd, true, true);
      if (injectedRestoreInterruptionAfterWriteAttempt && *injectedRestoreInterruptionAfterWriteAttempt == storeWriteAttempt) {
        injectedRestoreInterruptionAfterWriteAttempt.reset();
        throw IconCacheStoreFailure(96, "A test-injected hard interruption occurred during restore.");
      }
    }
    // With nothing written there is nothing to synchronise. A failure here is thrown inside the
    // try block, so the entries just written go through the rollback as well.
    if (!written.empty() && ::fsync(storeDirectoryFd) != 0)
      throw IconCacheStoreFailure::posixFailure(69, "synchronize an icon cache directory");
  } catch (const IconCacheStoreFailure& failure) {
    // Code 96 stands for a hard stop, which would not have had a chance to roll back. Passing it
    // straight on leaves the store partly restored, the state that the journal recovery has to
    // handle.
    if (failure.code() == 96) throw;
    records::DigestMap writtenDigests;
    // What this run wrote is the original of each entry, so its digest tells the rollback which
    // content to expect there. The snapshot supplies the bytes from before the restore. If the
    // rollback fails too, code 24 carries both messages; otherwise the first failure is thrown
    // again.
    for (const std::string& uuid : written) writtenDigests[uuid] = memoizedSHA256Hex(*backups.at(uuid));
    if (auto rollbackFailure = rollBackConditionally(written, snapshot, writtenDigests, storeDirectoryFd))
      throw IconCacheStoreFailure(24, "Restoring icon cache entries failed and rollback also failed: " +
                                          failure.message() + "; " + rollbackFailure->message());
    throw;
  }
}

// Restores a transaction with no interrupted work pending. The manifest's installed digests prove
// which live bytes belong to this transaction, so an entry with other content, unless it is
// already the original, is preserved and the restore refused.
void IconCacheStore::restoreManifestedTransaction(const IconCacheBackupTransactionManifest& manifest,
                                                  int transactionDirectoryFd, int storeDirectoryFd) {
  // The originals and the live entries are read once each and held for the whole restore; the memo is lent their
  // digests instead of keeping a copy of either (an entry read again right before its write, or read back after it,
  // is recognised by its bytes).
  const OriginalBackupSet backups = readOriginalBackupSetUnremembered(transactionDirectoryFd);
  if (backups.empty()) throw IconCacheStoreFailure(23, kNoBackupMessage);
  const std::set<std::string> backupUUIDs = keySet(backups);
  // The set yields its identifiers in ascending order without duplicates, so this comparison also
  // requires the manifest's list to be sorted and unique: a manifest listing {B, A} does not match
  // backups of A and B.
  bool exact = std::vector<std::string>(backupUUIDs.begin(), backupUUIDs.end()) == manifest.entryUUIDs;
  for (const auto& [uuid, bytes] : backups) exact = exact && bytes.has_value();
  if (!exact)
    throw IconCacheStoreFailure(85,
                                "The original-icon backup does not match its overwrite-only cache transaction. Quillet "
                                "refused an unsafe partial restore.");
  if (manifest.schemaVersion != 3 || !manifest.targetGenerationIdentifier)
    throw IconCacheStoreFailure(91,
                                "This icon transaction has no per-entry installed-byte proof. Quillet needs the saved "
                                "desired icon before it can restore safely.");
  records::DigestMap originalDigests;
  // These pairs point into backups and live and do not own the bytes. Both containers are const
  // and declared before the loan, so they are destroyed after it; a loan declared earlier would
  // outlive the bytes it refers to.
  std::vector<std::pair<const platform::Bytes*, std::string>> lent;
  for (const auto& [uuid, bytes] : backups) {
    originalDigests[uuid] = platform::sha256HexString(platform::sha256(*bytes));
    lent.emplace_back(&*bytes, originalDigests[uuid]);
  }
  const LiveSnapshot live = readLiveStoreEntriesUnremembered(manifest.entryUUIDs, storeDirectoryFd, kLiveSetByteLimit);
  for (const auto& [uuid, bytes] : live) {
    if (bytes) lent.emplace_back(&*bytes, platform::sha256HexString(platform::sha256(*bytes)));
  }
  const DigestMemoLoan loan(lent);
  if (!manifest.installedEntrySHA256)
    throw IconCacheStoreFailure(91,
                                "This schema-3 icon transaction has no installed-byte or preparation-journal proof. "
                                "Quillet preserved it for explicit recovery.");
  if (keySet(*manifest.installedEntrySHA256) != std::set<std::string>(manifest.entryUUIDs.begin(), manifest.entryUUIDs.end()))
    throw IconCacheStoreFailure(91, "This icon transaction has incomplete installed-byte proof.");
  std::map<std::string, std::vector<std::string>> authorized;
  std::vector<std::string> liveMissing;
  for (const std::string& uuid : manifest.entryUUIDs) {
    // Unlike the recovery of a stopped install, there is one authorized digest per entry, because
    // the install is known to have finished. The original digest is added later by
    // executeJournaledRestore.
    authorized[uuid] = {manifest.installedEntrySHA256->at(uuid)};
    if (!live.at(uuid)) liveMissing.push_back(uuid);
  }
  executeJournaledRestore(manifest.bundleIdentifier, manifest.entryUUIDs, *manifest.targetGenerationIdentifier, backups,
                          originalDigests, authorized, liveMissing, {}, transactionDirectoryFd, storeDirectoryFd, &live);
}

// The entry operation. It first settles whatever earlier work left behind, in a fixed order, and
// most of those branches end the call because settling already restored the originals. If nothing
// is pending, it restores from the manifest, or first turns a legacy backup into a current
// transaction when the caller supplied the expected entries.
void IconCacheStore::restoreTransaction(std::string bundleIdentifier, std::string targetGenerationIdentifier,
                                        std::optional<std::vector<ValidatedStoreUnit>> expectedEntries) {
  if (::geteuid() != 0) throw IconCacheStoreFailure(25, "The Quillet Helper must run as root.");
  // The write counter is compared with the injected interruption point during the restore, so it
  // has to start from zero for each operation.
  storeWriteAttempt = 0;
  validateBundleIdentifier(bundleIdentifier);
  validateTargetGenerationIdentifier(targetGenerationIdentifier);
  // The handle is held until the function returns. The ownership check, the recovery steps and the
  // restore all run under it.
  GlobalTransactionLockHandle lock = acquireGlobalTransactionLock();
  verifyCrossTransactionOwnership(bundleIdentifier, std::nullopt);
  UniqueFd store = openTrustedStoreDirectory();
  removeStrandedStoreTemporaryFiles(store.get(), iconServicesUID);
  auto location = openTransactionBackupDirectory(recordContext(), bundleIdentifier);
  if (!location) throw IconCacheStoreFailure(23, kNoBackupMessage);
  location->backupRoot.reset();
  UniqueFd transaction = std::move(location->transactionDirectory);
  const int directory = transaction.get();

  struct stat status {};
  // The name is looked up without following a symbolic link, so a link of that name counts as a
  // pending retirement even if its target is gone.
  if (::fstatat(directory, kRetiredLegacyManifestName, &status, AT_SYMLINK_NOFOLLOW) == 0)
    throw IconCacheStoreFailure(98,
                                "A legacy retirement is pending. Retry that exact retirement before restoring or "
                                "reusing this transaction.");
  // This has to come before the preparation journal is examined: a rollover also backs up
  // originals under its own journal, and isInterruptedLegacyAdoption could otherwise take that
  // state for a stopped adoption.
  settlePendingRollover(bundleIdentifier, nullptr, targetGenerationIdentifier, directory, store.get());
  // A receipt outranks any journal still lying in the folder. The originals are already back, so
  // replaying a journal would repeat finished work.
  if (readRestoreCompletionReceipt(directory)) {
    finishRestoreCleanup(directory);
    return;
  }
  if (auto journal = readInstallJournal(directory, bundleIdentifier)) {
    // The journal's own target is passed, not the requested one, so a stopped install can be
    // undone even when the caller now asks about another generation. The build must still match.
    recoverInterruptedInstall(*journal, journal->targetGenerationIdentifier, directory, store.get());
    return;
  }
  if (auto journal = readRestoreJournal(directory, bundleIdentifier)) {
    settleInterruptedRestore(*journal, directory, store.get());
    return;
  }
  if (auto journal = readPreparationJournal(directory, bundleIdentifier)) {
    // Only the expected entries can make the adoption again; without them the journal is settled as any other.
    if (expectedEntries && isInterruptedLegacyAdoption(*journal, directory))
      removeCompletedTransactionFiles({kPreparationJournalName}, directory, 0);
    else if (recoverInterruptedPreparation(*journal, directory, store.get()))
      return;
  }

  // Despite its name, this lambda also performs the restore once the checks pass, so it is the
  // last step of both paths below. The target is compared just for schema 3. The expected
  // identifiers are sorted but not made unique, so a duplicate fails against a manifest without
  // one.
  auto manifestChecks = [&](const IconCacheBackupTransactionManifest& manifest) {
    if (manifest.schemaVersion == 3 && manifest.targetGenerationIdentifier != targetGenerationIdentifier)
      throw IconCacheStoreFailure(90,
                                  "The original-icon backup belongs to a different application generation. Quillet "
                                  "preserved it instead of restoring stale bytes.");
    if (expectedEntries) {
      std::vector<std::string> expected;
      for (const auto& unit : *expectedEntries) expected.push_back(unit.uuid);
      std::sort(expected.begin(), expected.end());
      if (manifest.entryUUIDs != expected)
        throw IconCacheStoreFailure(85,
                                    "The supplied application cache identities do not match the original-icon backup "
                                    "transaction.");
    }
    restoreManifestedTransaction(manifest, directory, store.get());
  };

  const auto manifest = readTransactionManifest(directory, bundleIdentifier);
  std::optional<OperatingSystemBuildMatch> match;
  if (manifest)
    match = matchRecordedOperatingSystemBuild(manifest->schemaVersion, manifest->operatingSystemBuild,
                                              operatingSystemBuild);
  // Without a manifest match is empty, and an empty optional does not equal any value, so that
  // case goes on to the adoption decision.
  if (match == OperatingSystemBuildMatch::different)
    throw IconCacheStoreFailure(90,
                                "The original-icon backup belongs to a different macOS cache generation. Quillet "
                                "preserved it instead of restoring stale bytes.");
  // Adoption needs the caller's entries and a backup without current proof. For a schema-3
  // manifest of this build adopt is false, and the restore goes straight to the manifest even when
  // entries were supplied.
  const bool adopt = expectedEntries && (!manifest || match == OperatingSystemBuildMatch::notApplicable ||
                                         manifest->schemaVersion == 2);
  if (!adopt) {
    // A folder without a manifest, a journal or a single original record holds no backup, legacy or not: an
    // install stopped before its preparation journal was durable leaves it so (nothing of the live store had been
    // touched), and so does a clean-up that had removed everything but the folder. It answers as a missing folder
    // does; a legacy backup is one whose original records lie there without a current manifest.
    if (!manifest && scanOriginalBackupSet(directory).empty()) throw IconCacheStoreFailure(23, kNoBackupMessage);
    if (!manifest || match == OperatingSystemBuildMatch::notApplicable) throw IconCacheStoreFailure(91, kPredatesManifestsMessage);
    manifestChecks(*manifest);
    return;
  }

  if (scanOriginalBackupSet(directory).empty()) throw IconCacheStoreFailure(23, kNoBackupMessage);
  std::vector<std::string> expected;
  for (const auto& unit : *expectedEntries) expected.push_back(unit.uuid);
  std::sort(expected.begin(), expected.end());
  prepareTransaction(bundleIdentifier, expected, &*expectedEntries, targetGenerationIdentifier, false, directory,
                     store.get());
  // The manifest is read back from the folder, and the restore depends on what is actually stored
  // there. Each entry needs an installed digest, since restoreManifestedTransaction refuses a
  // transaction without them.
  const auto adopted = readTransactionManifest(directory, bundleIdentifier);
  if (!adopted || adopted->schemaVersion != 3 || adopted->entryUUIDs != expected ||
      adopted->targetGenerationIdentifier != targetGenerationIdentifier ||
      adopted->operatingSystemBuild != operatingSystemBuild || !adopted->installedEntrySHA256 ||
      keySet(*adopted->installedEntrySHA256) != std::set<std::string>(expected.begin(), expected.end()))
    throw IconCacheStoreFailure(91, "The legacy icon transaction did not publish complete per-entry live-byte proof.");
  if (injectedInterruptionAfterLegacyInstalledManifest) {
    injectedInterruptionAfterLegacyInstalledManifest = false;
    throw IconCacheStoreFailure(96, "A test-injected interruption occurred after legacy installed-proof publication.");
  }
  // The journal goes after the manifest has been verified. If the process stops just before this
  // line, the next restore finds both: the schema-3 manifest rules out a redo,
  // recoverInterruptedPreparation sees the installed digests, removes the journal and returns
  // false, and the restore continues from the manifest.
  removeCompletedTransactionFiles({kPreparationJournalName}, directory, 0);
  const auto third = readTransactionManifest(directory, bundleIdentifier);
  if (!third ||
      matchRecordedOperatingSystemBuild(third->schemaVersion, third->operatingSystemBuild, operatingSystemBuild) !=
          OperatingSystemBuildMatch::same)
    throw IconCacheStoreFailure(91, kPredatesManifestsMessage);
  manifestChecks(*third);
}

}  // namespace quillet::helper
