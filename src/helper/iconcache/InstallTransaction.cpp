// The per-application install transaction and its preparation: settle what earlier work left, establish the
// preparation journal and manifest (fresh, reused, or adopted from a legacy backup), back up every original,
// prove the live entries, publish the install journal and hand over to the commit.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/BackupDirectories.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper {
namespace {

// prepareTransaction picks one of these and hands it to establishTransactionRecords as a plain
// int. It uses -1 for "no acceptable mode" and throws on it, so establishTransactionRecords is not
// called with it.
enum PreparationMode { kFresh = 0, kReuseCurrent = 1, kAdoptLegacy = 2 };

// Takes its argument by value, so the caller keeps its own order. Manifest and preparation journal
// lists are compared against this sorted form, so a request {B, A} matches a recorded {A, B}.
// Duplicates stay in the copy, unlike in asSet.
std::vector<std::string> sortedCopy(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

std::set<std::string> asSet(const std::vector<std::string>& values) { return {values.begin(), values.end()}; }

// Clears the flag before throwing, so the injection fires once and a retry on the same object gets
// past this point.
void checkInjected(bool& setting, const char* message) {
  if (!setting) return;
  setting = false;
  throw IconCacheStoreFailure(96, message);
}

constexpr const char* kBeforeManifestMessage = "A test-injected interruption occurred before preparation manifest publication.";
constexpr const char* kAfterManifestMessage = "A test-injected interruption occurred after preparation manifest publication.";

// A transaction directory made by this request must survive a power loss together with what is written into
// it, so the directories that gained an entry for it are synced too.
void syncTransactionDirectoryParents(const IconCacheRecordContext& context) {
  UniqueFd applicationSupport = openProtectedDirectory(context.applicationSupportPath, 0);
  auto namespaceDirectory = openExistingBackupDirectory(kCurrentNamespace, applicationSupport.get(), 0, 0700);
  if (!namespaceDirectory) return;
  auto backupRoot = openExistingBackupDirectory(kBackupRootName, namespaceDirectory->get(), 0, 0700);
  // A missing backup root is carried as -1 and skipped, while the two directories above it are
  // still synced. A failed sync stops the request before anything relies on the new entry.
  for (int fd : {applicationSupport.get(), namespaceDirectory->get(), backupRoot ? backupRoot->get() : -1}) {
    if (fd >= 0 && ::fsync(fd) != 0)
      throw IconCacheStoreFailure::posixFailure(84, "synchronize the icon backup directory");
  }
}

bool hasRetiredLegacyManifest(int transactionDirectoryFd) {
  struct stat status {};
  // The entry itself is examined, not its target, so a dangling symlink also counts as present.
  // ENOENT alone means absent; any other error throws, because reading it as "no retirement
  // pending" would let preparation continue on an unknown state.
  if (::fstatat(transactionDirectoryFd, kRetiredLegacyManifestName, &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  throw IconCacheStoreFailure::posixFailure(50, "inspect an icon cache file");
}

}  // namespace

// Decides in which direction an interrupted rollover is finished. Without a journal, staged
// baseline files have nothing that refers to them and are removed. With a journal, the rollover
// goes forward if the current request is exactly the one that was journaled; a null request or any
// difference completes it with the forward flag false and no units.
void IconCacheStore::settlePendingRollover(const std::string& bundleIdentifier,
                                           const std::vector<ValidatedStoreUnit>* request,
                                           const std::string& requestTargetGenerationIdentifier,
                                           int transactionDirectoryFd, int storeDirectoryFd) {
  const auto journal = readRolloverJournal(transactionDirectoryFd, bundleIdentifier);
  if (!journal) {
    const std::set<std::string> staged = listStagedBaselineFiles(transactionDirectoryFd);
    if (!staged.empty()) removeCompletedTransactionFiles(stagedBaselineFilenames(staged), transactionDirectoryFd, 0);
    return;
  }
  bool forward = false;
  if (request && journal->targetGenerationIdentifier == requestTargetGenerationIdentifier) {
    std::vector<std::string> uuids;
    records::DigestMap digests;
    for (const ValidatedStoreUnit& unit : *request) {
      uuids.push_back(unit.uuid);
      digests[unit.uuid] = unit.sha256;
    }
    // The vector comparison depends on order: a journal listing {A, B} is not continued by a
    // request {B, A}, even with equal digests. The digest map then proves that the units now at
    // hand are the journaled ones.
    forward = uuids == journal->newEntryUUIDs && digests == journal->desiredEntrySHA256;
  }
  completeGenerationRollover(bundleIdentifier, journal->targetGenerationIdentifier,
                             forward ? request : nullptr,
                             forward, transactionDirectoryFd, storeDirectoryFd);
}

// Settles leftover records one kind at a time, in a fixed order: rollover, restore receipt,
// install journal, restore journal, preparation journal. Later steps read the directory again, so
// they see what the earlier ones left. A matching install journal ends the call early by resuming
// the commit; every other path goes through prepareTransaction and the proofs below before an
// install journal is written.
void IconCacheStore::installTransaction(const std::vector<ValidatedStoreUnit>& requested,
                                        const std::string& bundleIdentifier,
                                        const std::string& targetGenerationIdentifier, int storeDirectoryFd) {
  UniqueFd transaction = openOrCreateTransactionDirectory(recordContext(), bundleIdentifier, true);
  syncTransactionDirectoryParents(recordContext());
  const int directory = transaction.get();

  // The list keeps the request's order, because the install journal is compared with it unsorted.
  // The map ties each identifier to the digest of the image wanted for it.
  std::vector<std::string> requestedUUIDs;
  records::DigestMap requestedDigestMap;
  for (const ValidatedStoreUnit& unit : requested) {
    requestedUUIDs.push_back(unit.uuid);
    requestedDigestMap[unit.uuid] = unit.sha256;
  }
  const std::set<std::string> requestedSet = asSet(requestedUUIDs);

  settlePendingRollover(bundleIdentifier, &requested, targetGenerationIdentifier, directory, storeDirectoryFd);
  // Completed backups are cleared before the journals are examined, so that the originals of a
  // finished restore are not taken for those of this install. The same check follows the journal
  // recovery below, for a receipt that is present by then.
  if (readRestoreCompletionReceipt(directory)) removeCompletedBackups(directory, {}, 0);

  if (auto journal = readInstallJournal(directory, bundleIdentifier)) {
    // Resuming requires the same system build, target generation, entry order and desired digests.
    // The journal read from disk is passed on, not a new one, so the digests it recorded before
    // the first write stay in force.
    if (journal->operatingSystemBuild == operatingSystemBuild &&
        journal->targetGenerationIdentifier == targetGenerationIdentifier && journal->entryUUIDs == requestedUUIDs &&
        journal->desiredEntrySHA256 == requestedDigestMap) {
      commitInstallWrites(requested, *journal, directory, storeDirectoryFd);
      return;
    }
    // The interrupted install is recovered under its own target generation, not the requested one,
    // and then the current request goes on as a new preparation.
    recoverInterruptedInstall(*journal, journal->targetGenerationIdentifier, directory, storeDirectoryFd);
  }
  if (auto journal = readRestoreJournal(directory, bundleIdentifier))
    settleInterruptedRestore(*journal, directory, storeDirectoryFd);
  if (readRestoreCompletionReceipt(directory)) removeCompletedBackups(directory, {}, 0);

  if (auto journal = readPreparationJournal(directory, bundleIdentifier);
      journal && isInterruptedLegacyAdoption(*journal, directory)) {
    // A legacy adoption stopped before its manifest: the preparation below adopts the legacy backup again.
    removeCompletedTransactionFiles({kPreparationJournalName}, directory, 0);
  } else if (journal) {
    // Installed digests in the manifest mark it as committed, so a preparation journal beside it
    // is not resumed. A resumable journal stays in place, and prepareTransaction continues from
    // it. For example, a journal for {A, B} with the same build and generation is kept for a
    // request {B, A}, but goes to recovery for a request {A, B, C}.
    auto manifest = readTransactionManifest(directory, bundleIdentifier);
    const bool committed = manifest && manifest->installedEntrySHA256;
    const bool resumable = !committed && journal->operatingSystemBuild == operatingSystemBuild &&
                           journal->targetGenerationIdentifier == targetGenerationIdentifier &&
                           journal->entryUUIDs == sortedCopy(requestedUUIDs);
    // Short-circuit evaluation matters here: recovery does not run for a resumable journal, and
    // the backups are removed only when recovery ran and returned true.
    if (!resumable && recoverInterruptedPreparation(*journal, directory, storeDirectoryFd))
      removeCompletedBackups(directory, {}, 0);
  }

  prepareTransaction(bundleIdentifier, requestedUUIDs, &requested, targetGenerationIdentifier, true, directory,
                     storeDirectoryFd);

  for (const ValidatedStoreUnit& unit : requested) {
    // Runs for each requested entry, including those backed up before an interruption.
    writeOriginalBackupRecord(unit.uuid, storeDirectoryFd, directory);
    ++preparationBackupCount;
    // The count rises after a record is written, so a setting of 2 throws with two backups on
    // disk. The count is not reset here and therefore runs on across calls on the same object.
    if (injectedInterruptionAfterPreparationBackupCount &&
        *injectedInterruptionAfterPreparationBackupCount == preparationBackupCount) {
      injectedInterruptionAfterPreparationBackupCount.reset();
      throw IconCacheStoreFailure(96, "A test-injected interruption occurred during original backup preparation.");
    }
  }

  // The originals and the live entries are needed here for their digests only: they are read one at a time and
  // only their digests are kept.
  records::DigestMap baseline;
  {
    // The backup files are read back from disk instead of trusting that the loop above succeeded.
    // The set must equal the request exactly: for a request {A, B, C} and backups {A, B, D}, the
    // failure reports 1 missing and 1 unexpected.
    const auto backups = readOriginalBackupDigests(directory);
    const std::set<std::string> backupSet = keySet(backups);
    if (backupSet != requestedSet) {
      std::size_t missingCount = 0;
      std::size_t unexpectedCount = 0;
      for (const auto& uuid : requestedSet) missingCount += backupSet.contains(uuid) ? 0 : 1;
      for (const auto& uuid : backupSet) unexpectedCount += requestedSet.contains(uuid) ? 0 : 1;
      throw IconCacheStoreFailure(86, "Quillet could not establish a complete original-icon backup transaction (" +
                                          std::to_string(missingCount) + " missing, " + std::to_string(unexpectedCount) +
                                          " unexpected). No icon cache entries were changed.");
    }

    // The manifest is read again because prepareTransaction may have written, replaced or rolled
    // it over. Everything below relies on it describing this exact build, generation and entry
    // set.
    const auto manifest = readTransactionManifest(directory, bundleIdentifier);
    if (!manifest || manifest->schemaVersion != 3 || manifest->operatingSystemBuild != operatingSystemBuild ||
        manifest->targetGenerationIdentifier != targetGenerationIdentifier ||
        manifest->entryUUIDs != sortedCopy(requestedUUIDs))
      throw IconCacheStoreFailure(87, "The icon transaction manifest changed before install.");

    // The result has a key for each requested entry, with an empty value where the file is absent,
    // so at() is valid here and in the loops below.
    const auto liveDigests = readLiveStoreDigests(requestedUUIDs, storeDirectoryFd, kLiveSetByteLimit);
    std::vector<std::string> missing;
    for (const std::string& uuid : requestedUUIDs) {
      if (!liveDigests.at(uuid)) missing.push_back(uuid);
    }
    if (!missing.empty()) {
      // If a preparation journal is still there, the preparation is recovered before the failure
      // is reported. Past this block every live digest has a value, which the dereference in the
      // baseline check needs.
      if (auto journal = readPreparationJournal(directory, bundleIdentifier))
        recoverInterruptedPreparation(*journal, directory, storeDirectoryFd);
      throw requestedEntriesMissingFailure(missing,
                                           "An icon cache entry disappeared while the request was being prepared. No "
                                           "icon cache entries were changed.");
    }

    records::DigestMap originalDigests;
    // An original without a digest is left out, so the key set comes up short and the baseline
    // check below fails instead of accepting an entry that cannot be proven.
    for (const std::string& uuid : requestedUUIDs) {
      const auto& original = backups.at(uuid);
      if (original) originalDigests[uuid] = *original;
    }
    // Installed digests take precedence over the originals. If the original of A had digest x and
    // an earlier install recorded y, the live file must have y; finding x there is refused.
    // Without installed digests, the live file must still match the original.
    baseline = manifest->installedEntrySHA256.value_or(originalDigests);
    // The key sets are compared first, which makes baseline.at() valid inside the loop.
    bool baselineHolds = keySet(baseline) == requestedSet;
    for (const std::string& uuid : requestedUUIDs) {
      if (!baselineHolds) break;
      baselineHolds = *liveDigests.at(uuid) == baseline.at(uuid);
    }
    if (!baselineHolds)
      throw IconCacheStoreFailure(94,
                                  "The live icon cache no longer matches Quillet's committed state or exact saved "
                                  "baseline. Quillet refused to authorize it for replacement.");
  }

  auto journal = makeJournal<IconCacheInstallJournal>(bundleIdentifier, requestedUUIDs, operatingSystemBuild,
                                                       targetGenerationIdentifier);
  // The journal holds both sides of each write: the digest just proven to be live and the digest
  // the commit is to produce.
  journal.preWriteEntrySHA256 = baseline;
  journal.desiredEntrySHA256 = requestedDigestMap;
  // The install journal is written before the preparation journal is removed. Reversing the two
  // would leave a moment with no journal, and an interruption there would hide the pending work
  // from the next request.
  if (!readInstallJournal(directory, bundleIdentifier)) writeInstallJournal(journal, kInstallJournalName, directory);
  removeCompletedTransactionFiles({kPreparationJournalName}, directory, 0);
  commitInstallWrites(requested, journal, directory, storeDirectoryFd);
}

// Takes one of three routes: continue an existing preparation journal, roll a recorded generation
// over to the requested one, or choose a mode and let establishTransactionRecords write the
// records. Returning normally means that the records are ready for the backup step; a mismatch
// throws.
void IconCacheStore::prepareTransaction(const std::string& bundleIdentifier,
                                        const std::vector<std::string>& requestedUUIDs,
                                        const std::vector<ValidatedStoreUnit>* desiredEntries,
                                        const std::string& targetGenerationIdentifier, bool forInstall,
                                        int transactionDirectoryFd, int storeDirectoryFd) {
  if (hasRetiredLegacyManifest(transactionDirectoryFd))
    throw IconCacheStoreFailure(98,
                                "A legacy retirement is pending. Retry that exact retirement before installing "
                                "another icon generation.");
  const auto manifest = readTransactionManifest(transactionDirectoryFd, bundleIdentifier);
  const std::set<std::string> backupSet = scanOriginalBackupSet(transactionDirectoryFd);
  const auto journal = readPreparationJournal(transactionDirectoryFd, bundleIdentifier);
  const std::vector<std::string> sortedRequested = sortedCopy(requestedUUIDs);
  const std::set<std::string> requestedSet = asSet(requestedUUIDs);
  const std::optional<std::int64_t> policy = forInstall ? std::optional<std::int64_t>(1) : std::nullopt;

  if (journal) {
    // An interrupted preparation may have saved part of the originals, but none outside the
    // request. For a request {A, B, C}, backups {A} may continue, while {A, D} are refused. The
    // sets supply the sorted ranges that std::includes requires.
    const bool subset = std::includes(requestedSet.begin(), requestedSet.end(), backupSet.begin(), backupSet.end());
    if (journal->operatingSystemBuild != operatingSystemBuild ||
        journal->targetGenerationIdentifier != targetGenerationIdentifier || journal->entryUUIDs != sortedRequested ||
        !subset)
      throw IconCacheStoreFailure(85, "The interrupted icon preparation does not match this request.");
    // The interruption fell between the journal and the manifest, so only the manifest is still to
    // be written. It carries no installed digests, since nothing has been committed yet.
    if (!manifest) {
      writeTransactionManifest(recordContext(), bundleIdentifier, requestedUUIDs, targetGenerationIdentifier,
                               std::nullopt, transactionDirectoryFd, false, policy);
      checkInjected(injectedInterruptionAfterPreparationManifest, kAfterManifestMessage);
      return;
    }
    // The journal has just been matched to the request, so matching the manifest to the journal
    // ties all three together. Installed digests are refused because they belong to a committed
    // state, not to an unfinished preparation.
    if (manifest->schemaVersion != 3 || manifest->entryUUIDs != journal->entryUUIDs ||
        manifest->operatingSystemBuild != journal->operatingSystemBuild ||
        manifest->targetGenerationIdentifier != journal->targetGenerationIdentifier || manifest->installedEntrySHA256)
      throw IconCacheStoreFailure(85, "The interrupted icon preparation manifest changed.");
    return;
  }

  // Stays empty without a manifest. Comparing an empty optional with an enumerator gives false, so
  // the tests below need no separate check for that.
  std::optional<OperatingSystemBuildMatch> buildMatch;
  if (manifest)
    buildMatch = matchRecordedOperatingSystemBuild(manifest->schemaVersion, manifest->operatingSystemBuild,
                                                   operatingSystemBuild);

  // This has to come before the generation mismatch check below. An install that brings its
  // desired units is rolled over to the new generation; without those units, or outside an
  // install, the same mismatch is refused.
  if (forInstall && manifest && desiredEntries &&
      manifestNeedsGenerationRollover(*manifest, requestedUUIDs, targetGenerationIdentifier, storeDirectoryFd)) {
    // The backups are compared with the entries of the old manifest, not with the request, because
    // the request may add or drop entries. An incomplete old set cannot serve as the starting
    // point of a rollover.
    if (backupSet != asSet(manifest->entryUUIDs))
      throw IconCacheStoreFailure(85,
                                  "The existing icon transaction is incomplete. Quillet refused to mix it with a new "
                                  "application generation.");
    planGenerationRollover(bundleIdentifier, *manifest, *desiredEntries, targetGenerationIdentifier,
                           transactionDirectoryFd, storeDirectoryFd);
    // Test hook between planning and completion: it changes store files after the plan exists. The
    // setting is moved out and reset first, so a retry does not apply it again.
    if (injectedRolloverPostjournalMutation) {
      const auto mutation = std::move(*injectedRolloverPostjournalMutation);
      injectedRolloverPostjournalMutation.reset();
      for (const auto& [uuid, bytes] : mutation) {
        const std::string name = uuid + kIsdataSuffix;
        if (!isSafeFilename(name)) throw IconCacheStoreFailure(61, "An unsafe icon cache filename was rejected.");
        publishIconCacheFileAtomically(bytes, name, storeDirectoryFd, iconServicesUID, adminGID, 0644, true, false);
      }
    }
    completeGenerationRollover(bundleIdentifier, targetGenerationIdentifier, desiredEntries, true,
                               transactionDirectoryFd, storeDirectoryFd);
    return;
  }

  if (buildMatch == OperatingSystemBuildMatch::different ||
      (manifest && manifest->schemaVersion == 3 && manifest->targetGenerationIdentifier != targetGenerationIdentifier))
    throw IconCacheStoreFailure(90,
                                "The original-icon backup belongs to a different target generation and cannot be "
                                "rebound without desired icon ownership proof.");
  // Outside an install, a manifest of another schema version is treated as legacy even when its
  // build matches. It then counts as not current, and the flag below allows it to be replaced.
  const bool legacyForPurpose = manifest && !forInstall && manifest->schemaVersion != 3;
  const bool current = manifest && buildMatch == OperatingSystemBuildMatch::same && !legacyForPurpose;
  const bool replaceLegacyManifest =
      manifest && (legacyForPurpose || buildMatch == OperatingSystemBuildMatch::notApplicable);

  int mode;
  const bool backupsWithinRequest =
      std::includes(requestedSet.begin(), requestedSet.end(), backupSet.begin(), backupSet.end());
  // Without a current manifest, the backups alone decide. For a request {A, B}: no backups means
  // fresh, {A, B} means adoption, and {A} alone is refused because nothing proves where a partial
  // set came from. With a current manifest its entry list must equal the request, but the backups
  // may be partial, since installTransaction goes through all requested entries afterwards.
  if (!current) {
    if (backupSet.empty())
      mode = kFresh;
    else if (backupSet == requestedSet)
      mode = kAdoptLegacy;
    else
      mode = -1;
  } else {
    mode = (asSet(manifest->entryUUIDs) == requestedSet && backupsWithinRequest) ? kReuseCurrent : -1;
  }
  if (mode < 0)
    throw IconCacheStoreFailure(85,
                                "Existing original-icon backups do not match this app's current cache transaction. "
                                "Quillet refused to reuse or restore them automatically.");
  establishTransactionRecords(mode, bundleIdentifier, requestedUUIDs, targetGenerationIdentifier,
                              transactionDirectoryFd, replaceLegacyManifest, forInstall, storeDirectoryFd,
                              desiredEntries);
}

// Writes the preparation journal before the manifest in both writing modes. If the manifest step
// is interrupted, the journal still says which request the directory belongs to. Reuse returns
// before any write.
void IconCacheStore::establishTransactionRecords(int mode, const std::string& bundleIdentifier,
                                                 const std::vector<std::string>& requestedUUIDs,
                                                 const std::string& targetGenerationIdentifier,
                                                 int transactionDirectoryFd, bool replaceLegacyManifest,
                                                 bool forInstall, int storeDirectoryFd,
                                                 const std::vector<ValidatedStoreUnit>* desiredEntries) {
  const std::optional<std::int64_t> policy = forInstall ? std::optional<std::int64_t>(1) : std::nullopt;
  const std::vector<std::string> sortedRequested = sortedCopy(requestedUUIDs);
  const auto preparation = makeJournal<IconCachePreparationJournal>(bundleIdentifier, requestedUUIDs,
                                                                    operatingSystemBuild, targetGenerationIdentifier);

  if (mode == kReuseCurrent) return;
  if (mode == kFresh) {
    // A journal already present is kept if it describes this request and is not written a second
    // time; one for another request stops the preparation.
    if (auto existing = readPreparationJournal(transactionDirectoryFd, bundleIdentifier)) {
      if (existing->entryUUIDs != sortedRequested || existing->operatingSystemBuild != operatingSystemBuild ||
          existing->targetGenerationIdentifier != targetGenerationIdentifier)
        throw IconCacheStoreFailure(85, "An interrupted icon preparation belongs to a different request.");
    } else {
      writePreparationJournal(preparation, kPreparationJournalName, transactionDirectoryFd);
    }
    checkInjected(injectedInterruptionBeforePreparationManifest, kBeforeManifestMessage);
    // No installed digests are recorded, which later makes installTransaction use the saved
    // originals as the baseline.
    writeTransactionManifest(recordContext(), bundleIdentifier, requestedUUIDs, targetGenerationIdentifier,
                             std::nullopt, transactionDirectoryFd, replaceLegacyManifest, policy);
    checkInjected(injectedInterruptionAfterPreparationManifest, kAfterManifestMessage);
    return;
  }

  // Legacy adoption: a backup set without a current manifest becomes a transaction only when every live entry
  // is provably its original or this request's image.
  const OriginalBackupSet backups = readOriginalBackupSet(transactionDirectoryFd);
  if (keySet(backups) != asSet(requestedUUIDs))
    throw IconCacheStoreFailure(85, "The legacy original-icon backup could not be verified as an exact cache transaction.");
  verifyOverwriteOnlyEntries(sortedRequested, backups,
                             readLiveStoreEntries(sortedRequested, storeDirectoryFd, kLiveSetByteLimit));
  // Checked before the first write, so a caller that passes no units leaves the legacy backup as
  // it was.
  if (!desiredEntries) throw IconCacheStoreFailure(91, "Legacy adoption requires complete desired store units.");
  // The store is read again instead of reusing the snapshot given to the check above, so that the
  // acceptance and the recorded digests come from the same bytes.
  const LiveSnapshot live = readLiveStoreEntries(sortedRequested, storeDirectoryFd, kLiveSetByteLimit);
  std::map<std::string, const ValidatedStoreUnit*> desired;
  for (const ValidatedStoreUnit& unit : *desiredEntries) desired[unit.uuid] = &unit;
  records::DigestMap liveDigests;
  for (const std::string& uuid : sortedRequested) {
    const auto liveBytes = live.find(uuid);
    const auto original = backups.find(uuid);
    const auto wanted = desired.find(uuid);
    // Anything missing (live bytes, original or desired unit) leaves this false and ends in the
    // refusal below. Equal digests settle the common cases first; the image comparison then admits
    // files whose bytes differ but which carry the same image as the original or the desired unit.
    bool accepted = false;
    if (liveBytes != live.end() && liveBytes->second && original != backups.end() && original->second &&
        wanted != desired.end()) {
      const std::string liveDigest = memoizedSHA256Hex(*liveBytes->second);
      // The digest of the actual live bytes is recorded, even if the entry is accepted for its
      // image alone. Using the original's digest there would make the later baseline check fail.
      liveDigests[uuid] = liveDigest;
      accepted = liveDigest == memoizedSHA256Hex(*original->second) || liveDigest == wanted->second->sha256 ||
                 StoreUnitValidator::carriesSameImage(*liveBytes->second, *original->second, uuid) ||
                 StoreUnitValidator::carriesSameImage(*liveBytes->second, wanted->second->data, uuid);
    }
    if (!accepted)
      throw IconCacheStoreFailure(94,
                                  "The exact legacy backup contains a live cache entry whose validated pixels match "
                                  "neither its authoritative original nor this request's regenerated desired image. "
                                  "Quillet preserved the legacy transaction unchanged.");
  }
  // Reached after every entry was accepted, so a refusal above leaves the transaction records
  // untouched.
  writePreparationJournal(preparation, kPreparationJournalName, transactionDirectoryFd);
  checkInjected(injectedInterruptionBeforePreparationManifest, kBeforeManifestMessage);
  // The live digests go in as installed digests, so installTransaction compares the store with
  // what was adopted here and not with the originals.
  writeTransactionManifest(recordContext(), bundleIdentifier, requestedUUIDs, targetGenerationIdentifier, liveDigests,
                           transactionDirectoryFd, replaceLegacyManifest, policy);
  checkInjected(injectedInterruptionAfterPreparationManifest, kAfterManifestMessage);
}

// Compares the recorded facts first and reads the live store last. True means that the entry list,
// build, generation or live bytes no longer fit the manifest; false lets prepareTransaction go on
// to choose a mode.
bool IconCacheStore::manifestNeedsGenerationRollover(const IconCacheBackupTransactionManifest& manifest,
                                                     const std::vector<std::string>& requestedUUIDs,
                                                     const std::string& targetGenerationIdentifier,
                                                     int storeDirectoryFd) const {
  if (manifest.entryUUIDs != sortedCopy(requestedUUIDs)) return true;
  if (!manifest.operatingSystemBuild || *manifest.operatingSystemBuild != operatingSystemBuild) return true;
  if (manifest.schemaVersion == 3 &&
      (!manifest.targetGenerationIdentifier || *manifest.targetGenerationIdentifier != targetGenerationIdentifier))
    return true;
  // Without a complete set of installed digests there is no committed state to hold the live files
  // against, so the store is not read.
  if (!manifest.installedEntrySHA256 || keySet(*manifest.installedEntrySHA256) != asSet(manifest.entryUUIDs))
    return false;
  // Digests only: one live entry is held at a time.
  const auto live = readLiveStoreDigests(manifest.entryUUIDs, storeDirectoryFd, kLiveSetByteLimit);
  // A separate pass before the comparison, so a missing entry is reported as a failure even if an
  // earlier entry already differs. It also makes the dereference below valid.
  for (const std::string& uuid : manifest.entryUUIDs) {
    if (!live.at(uuid))
      throw IconCacheStoreFailure(19, "A live icon cache entry disappeared before its generation could be verified.");
  }
  for (const std::string& uuid : manifest.entryUUIDs) {
    // One differing entry is enough: recorded {A: x, B: y} against live {A: x, B: z} asks for a
    // rollover.
    if (*live.at(uuid) != manifest.installedEntrySHA256->at(uuid)) return true;
  }
  return false;
}

}  // namespace quillet::helper
