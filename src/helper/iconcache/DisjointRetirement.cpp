// Disjoint retirement: a transaction whose entries the application no longer renders is sealed with a manifest
// (the digests of every record it preserves and of the application's current entries) and moved whole into
// "RetiredLegacyIconCacheBackups/<archive identifier>". The live store is never written. A crash between the
// manifest and the move leaves the pending manifest (restores refuse the transaction until the same retirement
// is repeated); a crash after the move leaves the archive, which a repeated retirement confirms; a power cut
// between the syncs of the two roots leaves both, and the repeat removes the transaction's copy.
#include <algorithm>
#include <unistd.h>

#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/BackupDirectories.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/OwnershipInventory.h"
#include "helper/records/RetiredLegacyArchive.h"

namespace quillet::helper {
namespace {

// Costs one lookup in the second set for each UUID of the first. An empty set is disjoint from
// everything, itself included, because none_of holds over an empty range.
bool disjoint(const std::set<std::string>& first, const std::set<std::string>& second) {
  return std::none_of(first.begin(), first.end(), [&](const std::string& uuid) { return second.contains(uuid); });
}

}  // namespace

// Reads the live units of all current UUIDs in one call bounded by kLiveSetByteLimit, then
// compares each with the rendered unit. The comparison asks for the same image rather than equal
// bytes, so a live unit may differ from the caller's in other respects. A missing unit ends in
// code 19 and a different image in code 94.
void verifyRenderedCurrentEntries(const std::vector<ValidatedStoreUnit>& currentEntries, int storeDirectoryFd) {
  const LiveSnapshot live = readLiveStoreEntries(unitUUIDs(currentEntries), storeDirectoryFd, kLiveSetByteLimit);
  for (const ValidatedStoreUnit& unit : currentEntries) {
    // The snapshot must hold a key for each requested UUID, with no value where the store has no
    // entry: at() throws its own exception for an unknown key, which would bypass the failure with
    // code 19.
    const auto& bytes = live.at(unit.uuid);
    if (!bytes)
      throw IconCacheStoreFailure(19,
                                  "A current-generation icon cache entry is missing. Quillet preserved the legacy "
                                  "transaction.");
    if (!StoreUnitValidator::carriesSameImage(*bytes, unit.data, unit.uuid))
      throw IconCacheStoreFailure(94,
                                  "A current-generation icon cache entry does not match the application's "
                                  "authoritative rendered pixels. Quillet preserved the legacy transaction.");
  }
}

// What comes back depends on the mode: the caller's rendered entries unchanged, or the units as
// read from the live store. The caller passes the result on to the archive manifest and to the
// archive comparison, so the mode also decides which bytes those digests describe.
std::vector<ValidatedStoreUnit> IconCacheStore::authenticateCurrentEntries(
    const std::vector<ValidatedStoreUnit>& currentEntries, bool authenticateLiveStoredEntries,
    const std::optional<std::vector<ValidatedStoreUnit>>& earlier, int storeDirectoryFd) const {
  // In this mode the earlier result is not consulted; a second call simply repeats the image check
  // against the store.
  if (!authenticateLiveStoredEntries) {
    verifyRenderedCurrentEntries(currentEntries, storeDirectoryFd);
    return currentEntries;
  }
  const LiveSnapshot live = readLiveStoreEntries(unitUUIDs(currentEntries), storeDirectoryFd, kLiveSetByteLimit);
  // Keyed by UUID, so the units go to validation in ascending UUID order. The comparison below
  // pairs stored and rendered units by index, so it passes only when both lists have the same
  // order.
  std::map<std::string, platform::Bytes> storedBytes;
  for (const auto& [uuid, bytes] : live) {
    if (!bytes)
      throw IconCacheStoreFailure(19,
                                  "A current-generation icon cache entry is missing. Quillet preserved the obsolete "
                                  "transaction.");
    storedBytes.emplace(uuid, *bytes);
  }
  const std::vector<ValidatedStoreUnit> stored = validateStoredEntryProofs(storedBytes);
  constexpr const char* kMismatch =
      "A rendered current-generation icon does not match its authenticated live IconServices slot. Quillet "
      "preserved the obsolete transaction.";
  // Must precede the loop, which indexes currentEntries with positions taken from the stored list.
  if (stored.size() != currentEntries.size()) throw IconCacheStoreFailure(15, kMismatch);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const ValidatedStoreUnit& rendered = currentEntries[i];
    if (stored[i].uuid != rendered.uuid) throw IconCacheStoreFailure(15, kMismatch);
    bool compatible = false;
    try {
      // The parsed results are dropped; both calls are there for the exception they raise on a
      // unit they reject. The last argument differs because one unit comes from the live store and
      // the other from the caller.
      StoreUnitValidator::parse(stored[i].data, rendered.uuid, true);
      StoreUnitValidator::parse(rendered.data, rendered.uuid, false);
      compatible = StoreUnitValidator::isCompatibleReplacement(stored[i].data, rendered.data, rendered.uuid,
                                                               operatingSystemBuild);
    } catch (const IconCacheStoreFailure&) {
      // A unit that fails to parse is reported like an incompatible one, with code 15 and the
      // common message. Exceptions of other types still pass through.
      compatible = false;
    }
    if (!compatible) throw IconCacheStoreFailure(15, kMismatch);
  }
  // Stricter than the loop above, as it wants equal bytes at each position. A live unit replaced
  // between the two authentications by another that is still compatible with the rendered icon
  // passes the loop and is stopped here with code 94.
  if (earlier) {
    bool same = earlier->size() == stored.size();
    for (std::size_t i = 0; same && i < stored.size(); ++i)
      same = (*earlier)[i].uuid == stored[i].uuid && (*earlier)[i].data == stored[i].data;
    if (!same)
      throw IconCacheStoreFailure(94,
                                  "A current-generation icon cache entry changed after the Helper authenticated its "
                                  "stored bytes. Quillet preserved the obsolete transaction.");
  }
  return stored;
}

// Returns the UUIDs of the transaction's original backups once it has proved to be a legacy one:
// no receipt, journal, tombstone or staged baseline, and either no transaction manifest or one
// whose schema version is not 3. The caller compares the returned set with the requested one, so
// this method never sees the request.
std::set<std::string> IconCacheStore::verifyLegacyRetirementEligibility(const std::string& bundleIdentifier,
                                                                        int transactionDirectoryFd) const {
  if (readRestoreCompletionReceipt(transactionDirectoryFd) ||
      readRolloverJournal(transactionDirectoryFd, bundleIdentifier) ||
      readInstallJournal(transactionDirectoryFd, bundleIdentifier) ||
      readRestoreJournal(transactionDirectoryFd, bundleIdentifier) ||
      readPreparationJournal(transactionDirectoryFd, bundleIdentifier) ||
      readRolloverTombstone(transactionDirectoryFd, bundleIdentifier) ||
      !listStagedBaselineFiles(transactionDirectoryFd).empty())
    throw IconCacheStoreFailure(91,
                                "This icon cache transaction has durable manifested state and cannot be retired as "
                                "legacy.");
  const auto manifest = readTransactionManifest(transactionDirectoryFd, bundleIdentifier);
  if (manifest && manifest->schemaVersion == 3)
    throw IconCacheStoreFailure(91, "A current manifested icon cache transaction cannot be retired through legacy cleanup.");
  // The UUIDs are found by a scan first and the backups read afterwards; requiring both key sets
  // to be equal catches a backup that appears or disappears in between.
  const std::set<std::string> scanned = scanOriginalBackupSet(transactionDirectoryFd);
  if (scanned.empty())
    throw IconCacheStoreFailure(23, "No complete legacy icon cache transaction is available for retirement.");
  const OriginalBackupSet backups = readOriginalBackupSet(transactionDirectoryFd);
  // Equal keys are not enough, as a key may carry no backup. With A and B scanned but only A
  // having a value, the key sets match and the transaction is still refused with code 85.
  bool complete = keySet(backups) == scanned &&
                  std::all_of(backups.begin(), backups.end(), [](const auto& entry) { return entry.second.has_value(); });
  // An older manifest, where there is one, must list exactly the scanned UUIDs. Both sides are
  // compared as sets, so the order of its list does not matter.
  if (manifest) complete = complete && std::set<std::string>(manifest->entryUUIDs.begin(), manifest->entryUUIDs.end()) == scanned;
  if (!complete)
    throw IconCacheStoreFailure(85,
                                "The legacy icon transaction does not contain one complete authoritative backup for "
                                "every UUID.");
  return scanned;
}

// Returns false only when the archive root or the archive's directory does not exist. An archive
// that is there but lacks its manifest or disagrees with the request throws code 98, so a caller
// cannot mistake a conflicting archive for an absent one.
bool IconCacheStore::findRetiredLegacyArchive(const std::string& bundleIdentifier,
                                              const std::set<std::string>& retiredUUIDs,
                                              const std::vector<ValidatedStoreUnit>& authenticatedEntries,
                                              const std::optional<std::string>& expectedTargetGenerationIdentifier) const {
  // Built from a set, so the list is in ascending order without duplicates, whatever order the
  // request had.
  const std::vector<std::string> retired(retiredUUIDs.begin(), retiredUUIDs.end());
  const std::string identifier = retiredLegacyArchiveIdentifier(bundleIdentifier, retired);
  auto root = openRetiredLegacyBackupRoot(recordContext(), false);
  if (!root) return false;
  auto archive = openExistingBackupDirectory(identifier, root->get(), 0, 0700);
  if (!archive) return false;
  validateRetiredArchiveDirectory(archive->get());
  const auto manifest = readRetiredLegacyArchiveManifest(archive->get());
  if (!manifest) throw IconCacheStoreFailure(98, "A retired legacy archive is missing its bounded manifest.");
  validateRetiredLegacyArchive(*manifest, bundleIdentifier, archive->get());
  // The digests are those of the entries authenticated in this run. A repeated retirement whose
  // current entries have changed since the archive was made is therefore refused rather than
  // confirmed.
  if (manifest->archiveIdentifier != identifier ||
      std::set<std::string>(manifest->legacyEntryUUIDs.begin(), manifest->legacyEntryUUIDs.end()) != retiredUUIDs ||
      manifest->currentEntrySHA256 != unitDigests(authenticatedEntries))
    throw IconCacheStoreFailure(98, "The retired legacy archive does not match the requested UUID set.");
  // Without an expected generation this is a legacy retirement, and the checks on the archived
  // transaction's own manifest do not apply.
  if (!expectedTargetGenerationIdentifier) return true;
  // For an obsolete transaction, the archived transaction manifest must have schema version 3 and
  // name the expected generation. Its system build must also compare as different from the build
  // in the archive manifest; every other outcome of that comparison is refused.
  const auto archived = readTransactionManifest(archive->get(), bundleIdentifier);
  if (!archived || archived->schemaVersion != 3 ||
      archived->targetGenerationIdentifier != *expectedTargetGenerationIdentifier ||
      matchRecordedOperatingSystemBuild(3, archived->operatingSystemBuild, manifest->operatingSystemBuild) !=
          OperatingSystemBuildMatch::different)
    throw IconCacheStoreFailure(98, "The retired obsolete archive does not match the expected application generation.");
  return true;
}

// The request is validated before the lock is taken. Under the lock there are three ways on: no
// transaction is left and the archive is confirmed, a leftover copy is settled and the archive is
// confirmed, or the transaction is checked, given its manifest, checked again and moved.
void IconCacheStore::retireDisjointTransaction(std::string bundleIdentifier, std::vector<std::string> expectedEntryUUIDs,
                                               std::map<std::string, platform::Bytes> currentEntries,
                                               bool authenticateLiveStoredEntries,
                                               std::optional<std::string> expectedTargetGenerationIdentifier) {
  if (::geteuid() != 0) throw IconCacheStoreFailure(25, "The Quillet Helper must run as root.");
  storeWriteAttempt = 0;
  validateBundleIdentifier(bundleIdentifier);
  const std::vector<std::string> retiredList = validateRequestedEntryUUIDs(expectedEntryUUIDs);
  const std::set<std::string> retired(retiredList.begin(), retiredList.end());
  const std::vector<ValidatedStoreUnit> current = validateInstallRequestEntries(currentEntries);
  const std::set<std::string> currentSet = keySet(unitDigests(current));
  // Of the four combinations only live authentication without an expected generation is refused;
  // with a generation, either way of authenticating is allowed.
  if (authenticateLiveStoredEntries && !expectedTargetGenerationIdentifier)
    throw IconCacheStoreFailure(85,
                                "Helper-authenticated live retirement proof is supported only for obsolete manifested "
                                "transactions.");
  // Tests the request against itself before anything is locked. Retiring A and B while B and C are
  // current stops here because of B.
  if (!disjoint(retired, currentSet))
    throw IconCacheStoreFailure(85,
                                "The expected retired and current application cache UUID sets overlap. Quillet "
                                "preserved the transaction.");

  // The second authentication before the decision takes effect: live-authenticated, the stored bytes must not
  // have changed since the first; otherwise the rendered entries are checked against the live store again.
  auto authenticateAgain = [&](const std::vector<ValidatedStoreUnit>& first, int storeDirectoryFd) {
    authenticateCurrentEntries(current, authenticateLiveStoredEntries,
                               authenticateLiveStoredEntries ? std::optional(first) : std::nullopt, storeDirectoryFd);
  };

  // Declared first so that it is released after every descriptor below has closed.
  GlobalTransactionLockHandle lock = acquireGlobalTransactionLock();
  // Claims only the current UUIDs, since on both paths that come here the retired ones have no
  // transaction directory left under the backup root. An absent archive becomes code 23, and the
  // live entries are authenticated a second time after the archive has matched.
  auto confirmArchive = [&] {
    verifyCrossTransactionOwnership(bundleIdentifier, currentSet);
    const UniqueFd store = openTrustedStoreDirectory();
    const auto authenticated = authenticateCurrentEntries(current, authenticateLiveStoredEntries, std::nullopt, store.get());
    if (!findRetiredLegacyArchive(bundleIdentifier, retired, authenticated, expectedTargetGenerationIdentifier))
      throw IconCacheStoreFailure(23, "No complete legacy icon cache transaction or matching retirement archive is available.");
    authenticateAgain(authenticated, store.get());
  };
  auto location = openTransactionBackupDirectory(recordContext(), bundleIdentifier);
  if (!location) {
    confirmArchive();
    return;
  }
  // Borrowed from location, which keeps ownership; the number is valid only until location is
  // reset or destroyed.
  const int directory = location->transactionDirectory.get();
  // A retirement killed while publishing its archive manifest leaves the temporary file of that publication;
  // it is no record, and left in place it would refuse every later retirement of an obsolete transaction as
  // "unresolved recovery records". Under the lock nothing else can be publishing.
  removeUnpublishedTemporaryRecords(bundleIdentifier, directory);
  // A power cut during an earlier publication of this very retirement can have left the transaction in both
  // roots: the copy here goes, the archive is confirmed as if the move had completed.
  if (settleRetiredTransactionCopy(recordContext(), location->backupRoot.get(), directory, bundleIdentifier,
                                   retiredLegacyArchiveIdentifier(bundleIdentifier, retiredList))) {
    // Closes the descriptors of the settled copy. The borrowed directory descriptor must not be
    // used after this, and confirmArchive opens what it needs itself.
    location.reset();
    confirmArchive();
    return;
  }
  // One place picks the rule, so the check before the manifest is written and the one after it
  // cannot differ in kind.
  auto eligibleSet = [&] {
    return expectedTargetGenerationIdentifier
               ? verifyObsoleteRetirementEligibility(bundleIdentifier, directory, *expectedTargetGenerationIdentifier)
               : verifyLegacyRetirementEligibility(bundleIdentifier, directory);
  };
  const std::set<std::string> transactionSet = eligibleSet();
  // Equality is required, not inclusion, because the directory moves as a whole. A request for A
  // against a transaction holding A and B is refused, as B's original would otherwise be archived
  // without having been named.
  if (transactionSet != retired)
    throw IconCacheStoreFailure(85,
                                "The inspected cache UUID set no longer matches the Helper transaction. Quillet "
                                "preserved every original.");
  if (!disjoint(currentSet, transactionSet))
    throw IconCacheStoreFailure(85,
                                "The retired and current application cache UUID sets overlap. Quillet preserved the "
                                "transaction instead of guessing which generation owns the shared entries.");
  std::set<std::string> claimed = transactionSet;
  claimed.insert(currentSet.begin(), currentSet.end());
  verifyCrossTransactionOwnership(bundleIdentifier, claimed);
  const UniqueFd store = openTrustedStoreDirectory();
  // This result serves twice: its entries go into the archive manifest, and it is the baseline for
  // the second authentication.
  const auto authenticated = authenticateCurrentEntries(current, authenticateLiveStoredEntries, std::nullopt, store.get());
  // Written into the transaction directory itself, so it travels with the move. The checks that
  // follow do not take it back when they throw.
  const IconCacheRetiredLegacyArchiveManifest manifest =
      writeRetiredLegacyArchiveManifest(recordContext(), bundleIdentifier, retiredList, authenticated, directory);
  if (injectedInterruptionAfterLegacyArchiveManifest) {
    // Cleared before the throw, so the interruption happens once and a retry on the same object
    // runs through.
    injectedInterruptionAfterLegacyArchiveManifest = false;
    throw IconCacheStoreFailure(96, "A test-injected interruption occurred after legacy archive manifest publication.");
  }
  // The directory now holds the pending archive manifest, so both eligibility checks have to
  // accept a transaction that contains one.
  const std::set<std::string> again = eligibleSet();
  if (again != retired || !disjoint(again, currentSet))
    throw IconCacheStoreFailure(85, "The icon transaction changed while retirement was being prepared.");
  authenticateAgain(authenticated, store.get());
  // Checks the directory against the manifest just written, as the last step before the move; a
  // failure up to here leaves the transaction under the backup root.
  validateRetiredLegacyArchive(manifest, bundleIdentifier, directory);
  publishRetiredLegacyArchive(recordContext(), location->backupRoot.get(), directory, bundleIdentifier, manifest);
  // The move is already done at this point, so a retry finds no transaction directory and ends in
  // confirmArchive.
  if (injectedInterruptionAfterLegacyArchiveRename) {
    injectedInterruptionAfterLegacyArchiveRename = false;
    throw IconCacheStoreFailure(96, "A test-injected interruption occurred after legacy archive publication.");
  }
}

}  // namespace quillet::helper
