// Generation rollover: moving an application's transaction from the entry UUIDs it installed (the old
// generation) to a newly requested set (the new generation) without losing the originals of either.
//
// planGenerationRollover proves the ownership of every old entry, stages the new generation's baselines and
// publishes ".rollover-v1.json"; completeGenerationRollover carries the plan out and resumes it from any point
// at which an earlier run stopped. The records on disk are the only state: every call starts from the journal
// and goes through the same checks, so a crash anywhere leaves a state that the next call recognises.
#include <algorithm>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper {
namespace {

// Returns a copy of the recorded digest, or nullopt when the key has none. Both functions below
// treat nullopt as missing proof and refuse or skip the entry; indexing the map with [] would
// instead insert an empty digest and hide the gap.
std::optional<std::string> lookup(const records::DigestMap& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Clears what a finished rollover leaves behind. It must run only once the new manifest is in
// place, because the staged baselines and the journal are what a resumed run works from.
void removeRolloverTransactionFiles(const IconCacheRolloverJournal& journal, int transactionDirectoryFd) {
  std::vector<std::string> names{kRestoreCompletionReceiptName};
  for (const std::string& uuid : journal.newEntryUUIDs)
    names.push_back(std::string(kStagedBaselinePrefix) + uuid + kIsdataSuffix);
  // The journal goes last in the list, after the files whose names are derived from it, so that a
  // removal in list order keeps the resume point until the rest is gone.
  names.push_back(kRolloverJournalName);
  removeCompletedTransactionFiles(names, transactionDirectoryFd, 0);
}

// Decides for each UUID which bytes count as its original, and refuses with a failure when
// ownership can't be shown. Entries are in three groups: leaving (old only), new only, and
// overlapping. With old {A,B} and new {B,C}, A is recorded as restorable, C takes its live bytes
// as baseline, and B needs either its earlier backup or live bytes that are neither the installed
// nor the requested ones. The manifest is left as it is; the journal written at the end hands the
// work to completeGenerationRollover.
void IconCacheStore::planGenerationRollover(const std::string& bundleIdentifier,
                                            const IconCacheBackupTransactionManifest& manifest,
                                            const std::vector<ValidatedStoreUnit>& desiredEntries,
                                            const std::string& targetGenerationIdentifier, int transactionDirectoryFd,
                                            int storeDirectoryFd) {
  std::vector<std::string> newUUIDs;
  records::DigestMap desired;
  for (const ValidatedStoreUnit& unit : desiredEntries) {
    newUUIDs.push_back(unit.uuid);
    desired[unit.uuid] = unit.sha256;
  }
  // Sorted order matters beyond tidiness: the vector goes into the journal, and
  // completeGenerationRollover sorts a repeated request and compares the two element by element.
  std::sort(newUUIDs.begin(), newUUIDs.end());
  std::vector<std::string> oldUUIDs = manifest.entryUUIDs;
  std::sort(oldUUIDs.begin(), oldUUIDs.end());
  const std::set<std::string> oldSet(oldUUIDs.begin(), oldUUIDs.end());
  const std::set<std::string> newSet(newUUIDs.begin(), newUUIDs.end());

  const bool sameGeneration =
      manifest.targetGenerationIdentifier && *manifest.targetGenerationIdentifier == targetGenerationIdentifier;
  recordInstallStage(!sameGeneration ? "rolloverGeneration" : (newUUIDs == manifest.entryUUIDs ? "rolloverLive"
                                                                                               : "rolloverSet"));

  // An existing journal means the plan was already made, and the staged files belong to it. This
  // return has to come before the stale-file removal below, which would otherwise delete baselines
  // the journal still refers to.
  if (readRolloverJournal(transactionDirectoryFd, bundleIdentifier)) return;
  // Without a journal, staged files come from a run that stopped before publishing one. Nothing on
  // disk vouches for them, so they are dropped and staged afresh.
  const std::set<std::string> stale = listStagedBaselineFiles(transactionDirectoryFd);
  if (!stale.empty()) removeCompletedTransactionFiles(stagedBaselineFilenames(stale), transactionDirectoryFd, 0);

  const OriginalBackupSet backups = readOriginalBackupSet(transactionDirectoryFd);
  // The backup keys must equal the old UUIDs exactly, and each must hold bytes. For old {A,B}, a
  // set with only A fails, and so does one where B is present but empty of a value. The unchecked
  // dereference of backups further down relies on this.
  bool complete = keySet(backups) == oldSet;
  for (const auto& [uuid, bytes] : backups) complete = complete && bytes.has_value();
  if (!complete) throw IconCacheStoreFailure(85, "The old icon transaction is not complete enough to roll over safely.");

  const LiveSnapshot oldLive = readLiveStoreEntries(oldUUIDs, storeDirectoryFd, kLiveSetByteLimit);
  const LiveSnapshot newLive = readLiveStoreEntries(newUUIDs, storeDirectoryFd, kLiveSetByteLimit);
  if (!allEntriesPresent(newUUIDs, newLive))
    throw IconCacheStoreFailure(19, "A new-generation icon cache entry disappeared before rollover.");

  // A manifest without installed digests becomes an empty map, so each ownership lookup misses and
  // the checks below refuse any leaving entry.
  const records::DigestMap installed = manifest.installedEntrySHA256.value_or(records::DigestMap{});
  std::map<std::string, platform::Bytes> priorBaselines;
  // When the same generation changes its set of entries, a kept entry may still show the bytes
  // installed earlier. Taking those as the baseline would lose the true original, so the existing
  // backup is carried over instead.
  if (sameGeneration && newUUIDs != manifest.entryUUIDs && !newUUIDs.empty()) {
    for (const std::string& uuid : newUUIDs) {
      if (!oldSet.contains(uuid)) continue;
      const auto& live = newLive.at(uuid);
      const auto installedDigest = lookup(installed, uuid);
      const auto& original = backups.at(uuid);
      // An entry that fails any of these conditions is not refused here; it stays out of
      // priorBaselines and has to pass the stricter overlap check further down.
      if (live && installedDigest && original && memoizedSHA256Hex(*live) == *installedDigest)
        priorBaselines[uuid] = *original;
    }
  }

  // Affects only the detail attached to the failure below, not whether the rollover is refused.
  const bool newApplicationGenerationOnThisBuild =
      manifest.schemaVersion == 3 && manifest.operatingSystemBuild == operatingSystemBuild && !sameGeneration;
  records::DigestMap baselineDigests;
  for (const std::string& uuid : newUUIDs) {
    if (auto prior = priorBaselines.find(uuid); prior != priorBaselines.end()) {
      baselineDigests[uuid] = memoizedSHA256Hex(prior->second);
      continue;
    }
    const auto& live = newLive.at(uuid);
    const auto wanted = lookup(desired, uuid);
    if (!live || !wanted) throw IconCacheStoreFailure(85, "The new icon generation is incomplete.");
    const std::string liveDigest = memoizedSHA256Hex(*live);
    // Live bytes equal to the requested ones can't serve as a baseline: restoring them later would
    // give back the requested icon rather than what preceded it.
    if (liveDigest == *wanted) {
      nlohmann::json info = nlohmann::json::object();
      if (newApplicationGenerationOnThisBuild) info["QuilletIconCacheFailureKind"] = "priorGenerationBaselineConflict";
      throw IconCacheStoreFailure(94,
                                  "The new application generation already contains the requested icon bytes. "
                                  "Quillet could not prove a clean restore baseline and preserved the old "
                                  "transaction.",
                                  info);
    }
    baselineDigests[uuid] = liveDigest;
  }

  // These digests go into the journal so that completion can detect a backup that changed after
  // planning.
  records::DigestMap originalDigests;
  for (const std::string& uuid : oldUUIDs) originalDigests[uuid] = memoizedSHA256Hex(*backups.at(uuid));

  records::DigestMap restorable;
  // Entries leaving the set are the ones to be given back. The digest kept for each is the one
  // that was installed, which completion uses to recognise the entry before overwriting it.
  for (const std::string& uuid : oldUUIDs) {
    if (newSet.contains(uuid)) continue;
    const auto installedDigest = lookup(installed, uuid);
    if (!installedDigest)
      throw IconCacheStoreFailure(94,
                                  "An old-generation cache identity has no per-entry ownership proof. Quillet "
                                  "preserved the old transaction.");
    restorable[uuid] = *installedDigest;
    const auto& live = oldLive.at(uuid);
    // A vanished entry is no conflict. It stays in restorable, and completion lists it as allowed
    // to be missing.
    if (!live) continue;
    const std::string liveDigest = memoizedSHA256Hex(*live);
    // The live bytes may be the installed ones or the original, already back in place. With
    // original o and installed i, a live digest of o or i passes, while x means another owner
    // wrote the entry and stops the plan.
    if (liveDigest != originalDigests.at(uuid) && liveDigest != *installedDigest)
      throw IconCacheStoreFailure(94,
                                  "An old-generation icon cache entry no longer matches Quillet's prior installed "
                                  "bytes. Quillet preserved it instead of overwriting another cache owner.");
  }

  // An overlapping entry without a carried-over baseline is accepted only if its live bytes are
  // neither the installed nor the requested ones. Those bytes then become its new baseline.
  for (const std::string& uuid : newUUIDs) {
    if (!oldSet.contains(uuid) || priorBaselines.contains(uuid)) continue;
    const auto& live = oldLive.at(uuid);
    const auto installedDigest = lookup(installed, uuid);
    const auto wanted = lookup(desired, uuid);
    if (!live || !installedDigest || !wanted)
      throw IconCacheStoreFailure(94,
                                  "An overlapping cache identity has no prior per-entry ownership proof. Quillet "
                                  "preserved the old transaction.");
    const std::string liveDigest = memoizedSHA256Hex(*live);
    if (liveDigest == *installedDigest || liveDigest == *wanted)
      throw IconCacheStoreFailure(94,
                                  "An overlapping cache identity is ambiguous across application generations. "
                                  "Quillet preserved the old transaction.");
  }

  // Kept entries get their originals back in the store before the journal exists. If the run stops
  // here, the next plan finds B live as its original rather than as installed, so it takes the
  // live bytes and arrives at the same baseline.
  if (!priorBaselines.empty()) {
    std::vector<std::string> priorUUIDs;
    for (const auto& [uuid, bytes] : priorBaselines) priorUUIDs.push_back(uuid);
    std::map<std::string, std::set<std::string>> acceptable;
    for (const std::string& uuid : priorUUIDs) acceptable[uuid] = {installed.at(uuid), originalDigests.at(uuid)};
    restoreOriginalEntries(priorUUIDs, backups, acceptable, {}, storeDirectoryFd);
  }

  // The bytes staged come from the same snapshot or backup that was hashed above, not from a new
  // read, so each file agrees with the digest the journal records for it.
  for (const std::string& uuid : newUUIDs) {
    const platform::Bytes* bytes = nullptr;
    if (auto prior = priorBaselines.find(uuid); prior != priorBaselines.end())
      bytes = &prior->second;
    else if (const auto& live = newLive.at(uuid))
      bytes = &*live;
    if (!bytes) throw IconCacheStoreFailure(19, "A new-generation baseline disappeared before it could be staged.");
    // Each baseline is durable once published (its folder synced), before the next one and the journal.
    publishIconCacheFileAtomically(*bytes, std::string(kStagedBaselinePrefix) + uuid + kIsdataSuffix,
                                   transactionDirectoryFd, 0, 0, 0600, false, false);
  }

  IconCacheRolloverJournal journal;
  journal.bundleIdentifier = bundleIdentifier;
  journal.oldEntryUUIDs = oldUUIDs;
  journal.newEntryUUIDs = newUUIDs;
  journal.operatingSystemBuild = operatingSystemBuild;
  journal.targetGenerationIdentifier = targetGenerationIdentifier;
  journal.desiredEntrySHA256 = desired;
  journal.stagedBaselineSHA256 = baselineDigests;
  journal.oldOriginalSHA256 = originalDigests;
  journal.restorableOldLiveSHA256 = restorable;
  // Writing the journal is the last step. It may name only baselines that are already staged,
  // since its presence makes later plans return early and lets completion act on it.
  writeRolloverJournal(journal, transactionDirectoryFd);
}

// Carries out the journal in a fixed order: check the staged baselines, restore the leaving
// entries, write the receipt, clear the old backups, publish the new baselines, write the new
// manifest, clean up. A null requestedEntries skips the comparison with the request;
// continueInstall false stops once the old generation is settled.
void IconCacheStore::completeGenerationRollover(const std::string& bundleIdentifier,
                                                const std::string& targetGenerationIdentifier,
                                                const std::vector<ValidatedStoreUnit>* requestedEntries,
                                                bool continueInstall, int transactionDirectoryFd,
                                                int storeDirectoryFd) {
  const auto found = readRolloverJournal(transactionDirectoryFd, bundleIdentifier);
  if (!found) {
    const std::set<std::string> staged = listStagedBaselineFiles(transactionDirectoryFd);
    if (!staged.empty()) removeCompletedTransactionFiles(stagedBaselineFilenames(staged), transactionDirectoryFd, 0);
    return;
  }
  const IconCacheRolloverJournal journal = *found;
  if (journal.operatingSystemBuild != operatingSystemBuild ||
      journal.targetGenerationIdentifier != targetGenerationIdentifier)
    throw IconCacheStoreFailure(94, "The pending icon rollover belongs to a different target generation.");
  // A resumed install must ask for the same UUIDs and the same digests. The same UUIDs with
  // different bytes are refused too, because the baselines were judged against the digests in the
  // journal.
  if (requestedEntries) {
    std::vector<std::string> uuids;
    records::DigestMap digests;
    for (const ValidatedStoreUnit& unit : *requestedEntries) {
      uuids.push_back(unit.uuid);
      digests[unit.uuid] = unit.sha256;
    }
    std::sort(uuids.begin(), uuids.end());
    if (uuids != journal.newEntryUUIDs || digests != journal.desiredEntrySHA256)
      throw IconCacheStoreFailure(85, "A different icon request cannot replace an interrupted generation rollover.");
  }

  // The manifest shows how far an earlier run came. It is rewritten for the new entries near the
  // end, so the next branch covers a run stopped between that write and the final clean-up.
  const auto manifest = readTransactionManifest(transactionDirectoryFd, bundleIdentifier);
  if (manifest && manifest->schemaVersion == 3 && manifest->entryUUIDs == journal.newEntryUUIDs &&
      manifest->targetGenerationIdentifier == targetGenerationIdentifier &&
      manifest->operatingSystemBuild == journal.operatingSystemBuild) {
    if (continueInstall) {
      removeRolloverTransactionFiles(journal, transactionDirectoryFd);
    } else {
      writeRestoreCompletionReceipt(transactionDirectoryFd);
      finishRestoreCleanup(transactionDirectoryFd, &journal);
    }
    return;
  }

  // Validated before the store or the old backups are touched, and held in memory for publication
  // further down.
  const std::map<std::string, platform::Bytes> staged =
      validateStagedNewGenerationBaseline(journal, transactionDirectoryFd);

  // A receipt means the leaving entries were already given back, so the store is not touched
  // again. The manifest may be absent here, as the keep set of the backup removal below does not
  // list it; one that is present must still be the old one.
  if (readRestoreCompletionReceipt(transactionDirectoryFd)) {
    if (manifest && manifest->entryUUIDs != journal.oldEntryUUIDs)
      throw IconCacheStoreFailure(85, "The committed rollover contains an unexpected transaction manifest.");
  } else {
    if (!manifest || manifest->entryUUIDs != journal.oldEntryUUIDs)
      throw IconCacheStoreFailure(85, "The interrupted rollover no longer matches its old icon transaction.");
    const OriginalBackupSet backups = readOriginalBackupSet(transactionDirectoryFd);
    const std::set<std::string> oldSet(journal.oldEntryUUIDs.begin(), journal.oldEntryUUIDs.end());
    bool unchanged = keySet(backups) == oldSet;
    for (const std::string& uuid : journal.oldEntryUUIDs) {
      // Stops before backups.at can be reached with a key the set doesn't hold, which would throw
      // std::out_of_range instead of the failure below.
      if (!unchanged) break;
      const auto& bytes = backups.at(uuid);
      const auto recorded = lookup(journal.oldOriginalSHA256, uuid);
      unchanged = bytes && recorded && memoizedSHA256Hex(*bytes) == *recorded;
    }
    if (!unchanged) throw IconCacheStoreFailure(85, "The old icon transaction changed during rollover.");

    const std::vector<std::string> leaving = [&] {
      std::vector<std::string> keys;
      for (const auto& [uuid, digest] : journal.restorableOldLiveSHA256) keys.push_back(uuid);
      return keys;  // map keys: already ascending
    }();
    const LiveSnapshot live = readLiveStoreEntries(leaving, storeDirectoryFd, kLiveSetByteLimit);
    // All leaving entries are checked before the first is restored, so a changed entry found here
    // stops the run with none of them overwritten by it.
    for (const std::string& uuid : leaving) {
      if (!liveEntryMatchesExpectedDigest(uuid, live, journal))
        throw IconCacheStoreFailure(94, "An old cache entry changed while its generation rollover was pending.");
    }
    std::set<std::string> allowedMissing;
    std::map<std::string, std::set<std::string>> acceptable;
    for (const std::string& uuid : leaving) {
      if (!live.at(uuid)) allowedMissing.insert(uuid);
      // Both digests are accepted so that a restore can be repeated. If an earlier run stopped
      // after A but before B, A shows its original and B its installed bytes, and both pass.
      acceptable[uuid].insert(journal.restorableOldLiveSHA256.at(uuid));
      if (auto original = lookup(journal.oldOriginalSHA256, uuid)) acceptable[uuid].insert(*original);
    }
    // A rollover that only adds or keeps entries has nothing to give back; the restore loop refuses an empty
    // list, which would leave the journal pending for good.
    if (!leaving.empty()) restoreOriginalEntries(leaving, backups, acceptable, allowedMissing, storeDirectoryFd);
    // Must follow the restore: a receipt written earlier would make a resumed run skip entries not
    // yet given back.
    writeRestoreCompletionReceipt(transactionDirectoryFd);
  }

  if (injectedRolloverFailureAfterReceipt) {
    // Cleared before the throw, so the interruption happens once and the next call can resume.
    injectedRolloverFailureAfterReceipt = false;
    throw IconCacheStoreFailure(92, "A test-injected interruption occurred after the old generation committed.");
  }
  // From here the old generation is committed (its receipt is durable). Settled without the new generation, the
  // rollover is a restore that has taken place: a failing tombstone or clean-up is logged and repeated by the next
  // operation, which finds the journal and the receipt, instead of reporting the restore as failed.
  if (!continueInstall) {
    finishRestoreCleanup(transactionDirectoryFd, &journal);
    return;
  }
  writeRolloverTombstone(journal, transactionDirectoryFd);

  // These files must survive the removal of the old backups. A resumed run needs the journal to
  // find the rollover, the receipt to avoid asking for originals that are gone, and the staged
  // files to publish the new baselines.
  std::set<std::string> keep{kRestoreCompletionReceiptName, kRolloverJournalName, kRolloverTombstoneName};
  for (const std::string& uuid : journal.newEntryUUIDs)
    keep.insert(std::string(kStagedBaselinePrefix) + uuid + kIsdataSuffix);
  removeCompletedBackups(transactionDirectoryFd, keep, 0);

  auto preparation = makeJournal<IconCachePreparationJournal>(bundleIdentifier, journal.newEntryUUIDs,
                                                              journal.operatingSystemBuild,
                                                              journal.targetGenerationIdentifier);
  // Written before the first baseline, so a stop inside the loop leaves a record of the entries
  // being prepared.
  writePreparationJournal(preparation, kPreparationJournalName, transactionDirectoryFd);
  for (const std::string& uuid : journal.newEntryUUIDs) {
    const auto bytes = staged.find(uuid);
    if (bytes == staged.end()) throw IconCacheStoreFailure(85, "A staged new-generation baseline is missing.");
    const std::string name = uuid + kIsdataSuffix;
    // The UUID was read back from a file on disk and becomes part of a filename, so it is checked
    // before use.
    if (!isSafeFilename(name)) throw IconCacheStoreFailure(61, "An unsafe icon cache filename was rejected.");
    publishIconCacheFileAtomically(bytes->second, name, transactionDirectoryFd, 0, 0, 0600, true, false);
  }
  // Replaces the manifest only after the loop has published each baseline, so that it doesn't name
  // an entry whose original is not yet stored under its final name.
  writeTransactionManifest(recordContext(), bundleIdentifier, journal.newEntryUUIDs, targetGenerationIdentifier,
                           std::nullopt, transactionDirectoryFd, true, 1);
  if (injectedInterruptionAfterRolloverBaselinePublication) {
    injectedInterruptionAfterRolloverBaselinePublication = false;
    throw IconCacheStoreFailure(96, "A test-injected hard interruption occurred after rollover baseline publication.");
  }
  removeRolloverTransactionFiles(journal, transactionDirectoryFd);
}

}  // namespace quillet::helper
