/*
 * Removes legacy custom icons from approved user items and retires the matching overrides in the
 * appearance stores, as one transaction that either completes or is rolled back. Under a lock, a
 * preflight captures each item and checks its ownership without changing anything; then a recovery
 * transaction is prepared, the items are cleaned, and the overrides are retired. The manifest is
 * persisted at each stage, so the disk shows how far a run came. The preimages, postimages and
 * store captures gathered on the way are what the rollback works from: it restores a thing only
 * while that still looks as the run left it. The order of preflight, transaction, items and stores
 * must be kept.
 */
#include "legacy/LegacyFinderItemCleanupCoordinator.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "library/DurableFiles.h"
#include "platform/Error.h"
#include "platform/FileIdentity.h"
#include "platform/Paths.h"
#include "platform/qt/Workspace.h"
#include "rulemodel/AppearanceError.h"
#include "rules/AppearanceReconciliationFunctions.h"
#include "rules/IconResolver.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::legacy {

namespace fs = std::filesystem;
using rules::ItemIconOverride;

namespace {

constexpr const char* kPreflightStopMessage =
    "No Finder metadata was changed because another cleanup target failed preflight.";
// The three prefixes below end in a colon because the description of the first failure is appended
// to them.
constexpr const char* kRolledBackPrefix =
    "Cleanup failed and every changed item was restored from the recovery transaction: ";
constexpr const char* kManualPrefix =
    "Cleanup failed and automatic rollback could not be proven. Preserve the recovery transaction: ";
constexpr const char* kNotCommittedPrefix = "No Finder metadata was committed: ";

// The sort is stable, so entries with the same path keep the order in which they were added.
void sortEntries(std::vector<EntryResult>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const EntryResult& a, const EntryResult& b) { return a.path < b.path; });
}

// The lock of one run: released, then the lock file closed, then the directory closed.
class RunLock final {
 public:
  // Takes over both descriptors and closes them itself; a negative value stands for none.
  RunLock(int directory, int file) : directory_(directory), file_(file) {}
  ~RunLock() {
    if (file_ >= 0) {
      ::flock(file_, LOCK_UN);
      ::close(file_);
    }
    if (directory_ >= 0) ::close(directory_);
  }
  // A copy would unlock and close the same descriptors a second time.
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  int directory_;
  int file_;
};

// Compares inode, birth time and file type. The birth time tells apart a new item that was given
// the inode of a deleted one. An override that holds another kind of identity never matches.
bool isFileSystemIdentityOf(const ItemIconOverride& override, const CapturedIdentity& identity) {
  const auto* fileSystem = std::get_if<rules::RuleTargetIdentity::FileSystem>(&override.targetIdentity.value);
  return fileSystem && fileSystem->inode == identity.inode && fileSystem->birthTimeSeconds == identity.birthTimeSeconds &&
         fileSystem->birthTimeNanoseconds == identity.birthTimeNanoseconds && fileSystem->fileType == identity.fileType;
}

}  // namespace

// A missing image asks the workspace for removal. An exception becomes false, which cleanItem,
// when given this function, turns into defaultIconRemovalFailed.
bool removeDefaultIconWithWorkspace(const std::string& path) {
  try {
    platform::Workspace workspace(platform::Paths::fromEnvironment());
    return workspace.setIcon(std::nullopt, path);
  } catch (const std::exception&) {
    return false;
  }
}

// The recovery store is built from recoveryDirectory_, so that member must be declared before it.
// The home directory is standardised for the folder checks, while the default store configurations
// are derived from it as it was given.
LegacyFinderItemCleanupCoordinator::LegacyFinderItemCleanupCoordinator(
    const std::set<std::string>& approvedPaths, std::vector<HistoricalOwnershipEvidence> historicalOwnershipEvidence,
    const fs::path& homeDirectoryURL, std::optional<fs::path> recoveryDirectoryURL, std::uint32_t effectiveUserID,
    std::optional<std::vector<AppearanceStoreConfiguration>> appearanceStores, RemoveDefaultIcon removeDefaultIcon,
    BeforeDefaultIconRemoval beforeDefaultIconRemoval)
    : approvedPaths_(approvedPaths.begin(), approvedPaths.end()),
      evidence_(std::move(historicalOwnershipEvidence)),
      homeDirectory_(rules::standardizedPath(homeDirectoryURL.string())),
      // An explicit recovery directory is used as given; the default is computed here without touching a file.
      recoveryDirectory_(recoveryDirectoryURL ? *recoveryDirectoryURL
                                              : defaultRecoveryDirectoryURL(platform::Paths::fromEnvironment())),
      effectiveUserID_(effectiveUserID),
      appearanceStores_(appearanceStores ? std::move(*appearanceStores)
                                         : defaultAppearanceStoreConfigurations(homeDirectoryURL)),
      removeDefaultIcon_(std::move(removeDefaultIcon)),
      beforeDefaultIconRemoval_(std::move(beforeDefaultIconRemoval)),
      snapshotter_{effectiveUserID},
      recoveryStore_(recoveryDirectory_, effectiveUserID) {}

fs::path LegacyFinderItemCleanupCoordinator::defaultRecoveryDirectoryURL(const platform::Paths& paths) {
  return paths.userApplicationSupport() / "Quillet" / "LegacyRecovery";
}

rules::RuleTarget LegacyFinderItemCleanupCoordinator::classify(const std::string& path) const {
  // An injected classifier replaces the live one entirely.
  if (classifier_) return classifier_(path);
  // The live classifier's configuration, for this clean-up's home directory.
  const rules::IconTargetClassifier classifier =
      rules::IconTargetClassifier::forHomeDirectory(homeDirectory_, platform::Paths::fromEnvironment());
  return classifier.classify(path, {}, false);
}

// ---- Run ----

CleanupRunResult LegacyFinderItemCleanupCoordinator::run() const {
  // Returns before the recovery directory is opened, so a run without approvals leaves no trace on
  // disk.
  if (approvedPaths_.empty()) return {};
  try {
    { library::DirectoryDescriptor created = library::openPrivateDirectory(recoveryDirectory_); }
    const std::string lockName = LegacyFinderItemCleanupRecoveryStore::lockFilename;
    if (!library::isSafeManagedFilename(lockName)) throw library::PersistenceError::invalidManagedFilename(lockName);
    library::DirectoryDescriptor directory = library::openPrivateDirectory(recoveryDirectory_);
    const std::string lockPath = (recoveryDirectory_ / lockName).string();
    // The wait for another run is bounded; when it fails, the exception ends in the handler below
    // and no item has been touched.
    const int file = library::lockFileWithinBound(lockName, directory.get(), lockPath, library::kStoreLockWaitBound);
    // The directory descriptor changes hands here, so it is closed once, by the lock. The lock is
    // held until cleanUnderLock has returned, rollback included.
    RunLock lock(directory.release(), file);
    return cleanUnderLock();
  } catch (const std::exception& error) {
    CleanupRunResult result;
    // Errors that reach this point arose before the first item was changed: opening, locking,
    // loading the stores or preparing the transaction. Each approved path is therefore reported as
    // failed.
    for (const std::string& path : approvedPaths_) result.entries.push_back({path, EntryStatus::failed, describe(error)});
    return result;
  }
}

CleanupRunResult LegacyFinderItemCleanupCoordinator::cleanUnderLock() const {
  // Loaded once, before the preflight. The same captures later serve as the expected state when
  // the overrides are retired, so a store that changes in between is noticed.
  const std::vector<StoreContext> stores = loadStoreContexts();
  const std::map<std::string, std::vector<std::string>> evidence = evidenceSourcesByPath();

  // The preflight changes nothing: the user folders it bounds the items by are resolved once for all of them.
  AllowedUserFolders folders = allowedUserFolders(homeDirectory_);

  std::vector<EntryResult> entries;
  std::vector<CandidateContext> candidates;
  // Errors are collected and not thrown, so one run reports the problems of all the items.
  for (const std::string& path : approvedPaths_) {
    auto it = evidence.find(path);
    try {
      candidates.push_back(
          preflightCandidate(path, it == evidence.end() ? std::vector<std::string>{} : it->second, stores, folders));
    } catch (const CleanupError& error) {
      entries.push_back({path, error.status(), error.errorDescription()});
    } catch (const std::exception& error) {
      entries.push_back({path, EntryStatus::failed, describe(error)});
    }
  }
  // A missing item does not hold up the others; any other problem stops the whole run. With three
  // approved paths, one missing and two sound, the two are cleaned; if one of those two is
  // refused, the other is reported as failed and stays as it was.
  const bool stop = std::any_of(entries.begin(), entries.end(),
                                [](const EntryResult& entry) { return entry.status != EntryStatus::missing; });
  if (stop) {
    for (const CandidateContext& candidate : candidates) {
      entries.push_back({candidate.path, EntryStatus::failed, kPreflightStopMessage});
    }
    sortEntries(entries);
    // There is no recovery directory to name, as no transaction was prepared.
    return {std::move(entries), std::nullopt};
  }

  // Has to come before the first change, because the rollback records its progress in this
  // transaction. It is also reached with no candidates, when every approved path is missing.
  const PreparedTransaction prepared = recoveryStore_.prepareTransaction(candidates, stores);
  const fs::path& directory = prepared.directoryURL;
  Manifest manifest = prepared.manifest;
  // These two lists live outside the try block so that the handler knows what has been changed and
  // must be undone.
  std::vector<CleanedItem> cleaned;
  Retirements retirements;
  try {
    // The transaction directory, opened for the first postimage and kept open for the others.
    std::optional<library::DirectoryDescriptor> transaction;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const CandidateContext& candidate = candidates[i];
      // An item without the flag is left alone on disk, but its legacy override is still retired
      // below, as that step goes through all candidates.
      if (!candidate.preimage.hasCustomIconFlag()) {
        entries.push_back({candidate.path, EntryStatus::alreadyClean, std::nullopt});
        continue;
      }
      // The item is added before its postimage is recorded, so it is rolled back even if the
      // recording fails. If cleanItem throws, nothing is added: it has dealt with its own item by
      // then.
      cleaned.push_back(cleanItem(candidate));
      if (!transaction) transaction = library::openPrivateDirectory(directory);
      // The manifest's items are the candidates, in order, each of its own path.
      recoveryStore_.recordPostimage(cleaned.back(), manifest, directory, transaction->get(), i);
      entries.push_back({candidate.path, EntryStatus::cleaned, std::nullopt});
    }
    // Persisted before any store is touched, which separates a stop among the items from a stop
    // among the stores.
    manifest.state = TransactionState::filesystemCleared;
    recoveryStore_.persistManifest(manifest, directory);
    retireAppearanceOverrides(stores, candidates, retirements, manifest, directory);
    verifyRetirements(retirements, candidates);
    manifest.state = TransactionState::completed;
    manifest.completedAt = rules::Date::now();
    recoveryStore_.persistManifest(manifest, directory);
  } catch (const std::exception& failure) {
    const std::string description = describe(failure);
    // A CleanupError also carries the kind and the path of the item at fault, which the entries
    // below need; other exceptions give only a text.
    const auto* cleanupError = dynamic_cast<const CleanupError*>(&failure);
    const std::optional<CleanupError> first = cleanupError ? std::optional<CleanupError>(*cleanupError) : std::nullopt;

    // Written before the rollback begins, so that an interruption during it is visible on disk.
    // The completion time is cleared because the failure may be that of the last persist, after it
    // was set.
    manifest.state = TransactionState::rollbackPending;
    manifest.detail = description;
    manifest.completedAt.reset();
    try {
      recoveryStore_.persistManifest(manifest, directory);
    } catch (const std::exception&) {
      // The first error is what the entries report; the rollback goes on.
    }
    const bool proven = rollBackTransaction(cleaned, stores, retirements, manifest, directory);
    // Here cleanItem could not bring its own item back. That item is not in cleaned, so the
    // rollback may be proven for all the rest and have recorded rolledBack; the state is then
    // overwritten.
    const bool manual = first && first->kind() == CleanupError::Kind::manualRecoveryRequired;
    if (!proven || manual) {
      manifest.state = TransactionState::manualRecoveryRequired;
      try {
        recoveryStore_.persistManifest(manifest, directory);
      } catch (const std::exception&) {
      }
    }
    const EntryStatus status = proven ? EntryStatus::rolledBack : EntryStatus::manualRecoveryRequired;
    const std::string message = (proven ? kRolledBackPrefix : kManualPrefix) + description;
    std::set<std::string> cleanedPaths;
    for (const CleanedItem& item : cleaned) cleanedPaths.insert(item.candidate.path);
    // The cleaned items were already entered as cleaned and get their new status instead. Entries
    // for missing and already clean items stay.
    std::erase_if(entries, [&](const EntryResult& entry) { return cleanedPaths.count(entry.path) > 0; });
    for (const CleanedItem& item : cleaned) entries.push_back({item.candidate.path, status, message});
    // The item that failed in cleanItem gets its own entry, since the list of cleaned items does
    // not contain it.
    if (first && first->kind() == CleanupError::Kind::currentMutationRolledBack) {
      entries.push_back({first->path(), EntryStatus::rolledBack, first->errorDescription()});
    } else if (manual) {
      entries.push_back({first->path(), EntryStatus::manualRecoveryRequired, first->errorDescription()});
    }
    // Covers the candidates not yet reported. If A was cleaned, B failed and was restored at once
    // and C was not reached, then after a proven rollback A and B are rolledBack and C is failed.
    // Had B failed without being changed, it would be failed like C.
    for (const CandidateContext& candidate : candidates) {
      const bool reported = std::any_of(entries.begin(), entries.end(),
                                        [&](const EntryResult& entry) { return entry.path == candidate.path; });
      if (!reported) entries.push_back({candidate.path, EntryStatus::failed, kNotCommittedPrefix + description});
    }
  }
  sortEntries(entries);
  return {std::move(entries), directory.string()};
}

// ---- Candidates ----

std::map<std::string, std::vector<std::string>> LegacyFinderItemCleanupCoordinator::evidenceSourcesByPath() const {
  // The key is the path as given, once it passes the canonical check; the preflight demands
  // canonical approved paths, so both sides meet on the same spelling. A source that names a path
  // twice is listed once.
  std::map<std::string, std::vector<std::string>> index;
  for (const HistoricalOwnershipEvidence& evidence : evidence_) {
    for (const std::string& path : evidence.itemPaths) {
      if (!canonicalCleanupPath(path)) continue;
      std::vector<std::string>& sources = index[path];
      if (std::find(sources.begin(), sources.end(), evidence.source) == sources.end()) sources.push_back(evidence.source);
    }
  }
  return index;
}

std::string LegacyFinderItemCleanupCoordinator::describeRuleSource(const rules::ResolvedRuleSource& source) {
  if (const auto* rule = std::get_if<rules::ResolvedRuleSource::UserRule>(&source.value)) {
    return "user rule " + rule->id.string();
  }
  if (const auto* theme = std::get_if<rules::ResolvedRuleSource::Theme>(&source.value)) {
    return "theme " + std::to_string(theme->themeID) + " version " + theme->version.str() + " assignment " +
           theme->assignmentID.str();
  }
  // The one remaining case after user rules and themes.
  return "item override";
}

CandidateContext LegacyFinderItemCleanupCoordinator::preflightCandidate(const std::string& path,
                                                                        const std::vector<std::string>& sourceNames,
                                                                        const std::vector<StoreContext>& stores) const {
  // For a single item the folders are resolved on the spot; a run passes in its own set, shared by
  // all items.
  AllowedUserFolders folders = allowedUserFolders(homeDirectory_);
  return preflightCandidate(path, sourceNames, stores, folders);
}

CandidateContext LegacyFinderItemCleanupCoordinator::preflightCandidate(const std::string& path,
                                                                        const std::vector<std::string>& sourceNames,
                                                                        const std::vector<StoreContext>& stores,
                                                                        AllowedUserFolders& folders) const {
  // The path must already be in canonical form. It is refused, not corrected, because evidence and
  // overrides are looked up by this exact text.
  const std::optional<std::string> canonical = canonicalCleanupPath(path);
  if (!canonical || *canonical != path) throw CleanupError::unsafePath(path);
  if (!isInAllowedUserFolder(path, folders)) throw CleanupError::unsafePath(path);

  CapturedItem preimage;
  try {
    preimage = snapshotter_.capture(path);
  } catch (const platform::ErrorException& error) {
    // Turning ENOENT into missing matters: that is the one status which does not stop the run.
    if (platform::isPosixError(error.error(), ENOENT)) throw CleanupError::missing(path);
    throw;
  }
  if (preimage.identity.owner != effectiveUserID_) throw CleanupError::wrongOwner(path);

  rules::RuleTarget target;
  try {
    // The item can vanish between the capture and this second look, so absence is mapped to
    // missing here as well.
    target = classify(path);
  } catch (const rules::RuleTargetClassificationError& error) {
    if (error.kind() == rules::RuleTargetClassificationError::Kind::missingItem) throw CleanupError::missing(path);
    throw CleanupError::unsupportedItem(path);
  } catch (const platform::ErrorException& error) {
    if (platform::isPosixError(error.error(), ENOENT)) throw CleanupError::missing(path);
    throw CleanupError::unsupportedItem(path);
  }
  if (target.kind.application()) throw CleanupError::unsupportedItem(path);

  CandidateContext candidate;
  candidate.path = path;
  for (const StoreContext& store : stores) {
    // Starts empty for each store, so the override of one store is not left out when the rules of
    // the next are resolved.
    std::optional<ItemIconOverride> recorded;
    if (auto it = store.matchingOverridesByPath.find(path); it != store.matchingOverridesByPath.end()) {
      // The path is the recorded one but the object is another, so the override says nothing about
      // who set the icon found now.
      if (!isFileSystemIdentityOf(it->second, preimage.identity)) throw CleanupError::changedExternally(path);
      recorded = it->second;
      candidate.overridesByStore.emplace(store.configuration.identifier, it->second);
    }
    const rules::AppearanceSnapshot& snapshot = store.capture.snapshot;
    for (const ItemIconOverride& override : snapshot.itemOverrides) {
      // An override for the same path that is not a legacy one is a choice this clean-up must not
      // undo.
      if (override.pathHint.str() == path && !override.icon.isLegacyManagedAsset()) {
        throw CleanupError::newerOverride(path, override.pathHint.str());
      }
    }
    // Asks what icon the item would get without its legacy override. If a rule or theme still
    // assigns one, the item is refused.
    if (auto assignment = resolveIgnoringOverride(target, snapshot, recorded)) {
      throw CleanupError::ruleConflict(path, describeRuleSource(assignment->source));
    }
    for (const rules::AppliedTargetRecord& record : snapshot.appliedLedger) {
      if (record.pathHint.str() != path) continue;
      // Active, pending and quarantined records count as live. One whose source is not an item
      // override means that a rule or theme holds the item, even if the resolution above found
      // nothing.
      const bool live = record.status.isActive() || record.status.isPendingApply() ||
                        std::holds_alternative<rules::AppliedTargetStatus::Quarantined>(record.status.value);
      if (live && !record.source.isItemOverride()) throw CleanupError::ruleConflict(path, "saved inherited ownership");
    }
  }
  // Ownership needs at least one proof: a source that names the path, or a legacy override with a
  // matching identity in some store.
  if (sourceNames.empty() && candidate.overridesByStore.empty()) throw CleanupError::unowned(path);
  candidate.sourceNames = sourceNames;
  // Sorted so that the recorded names do not depend on the order of the evidence.
  std::sort(candidate.sourceNames.begin(), candidate.sourceNames.end());
  candidate.preimage = std::move(preimage);
  return candidate;
}

std::optional<rules::ResolvedIconAssignment> LegacyFinderItemCleanupCoordinator::resolveIgnoringOverride(
    const rules::RuleTarget& target, const rules::AppearanceSnapshot& snapshot,
    const std::optional<ItemIconOverride>& legacyOverride) {
  // The target is classified once, but each store has its own roots. The scopes are therefore
  // rebuilt from this snapshot, on a copy.
  rules::RuleTarget scoped = target;
  scoped.scopeIDs.clear();
  for (const rules::RuleRoot& root : rules::activeRuleRoots(snapshot)) {
    const rules::RuleRootLocation location = rules::rootLocation(root);
    if (rules::isURLWithinRoot(target.url, location.url, location.traversal)) scoped.scopeIDs.insert(root.id);
  }
  std::vector<ItemIconOverride> overrides;
  for (const ItemIconOverride& override : snapshot.itemOverrides) {
    // Only an override equal in every compared field is left out; others for the same path take
    // part in the resolution.
    if (legacyOverride && override == *legacyOverride) continue;
    overrides.push_back(override);
  }
  return rules::resolveIconAssignment(scoped, overrides, snapshot.userRules, snapshot.activeTheme,
                                      rules::globalRootIDs(snapshot));
}

// ---- One item ----

CleanedItem LegacyFinderItemCleanupCoordinator::cleanItem(const CandidateContext& candidate) const {
  const std::string& path = candidate.path;
  const CapturedItem& preimage = candidate.preimage;
  // Every capture of the item is read with buffers sized by its preimage (what it is expected to hold); what it
  // returns is the item as it is.
  if (!(snapshotter_.capture(path, preimage) == preimage)) throw CleanupError::changedExternally(path);
  // The hook sits between two captures, so a change made before or during it is found while
  // nothing has yet been altered.
  if (beforeDefaultIconRemoval_) beforeDefaultIconRemoval_(path);
  if (!(snapshotter_.capture(path, preimage) == preimage)) throw CleanupError::changedExternally(path);

  // From here on the item may have been changed, so a failure has to establish its state before it
  // is passed on. The two checks above throw outside this block, as they have nothing to undo.
  try {
    if (!removeDefaultIcon_ || !removeDefaultIcon_(path)) throw CleanupError::defaultIconRemovalFailed(path);
    CapturedItem after = snapshotter_.capture(path, preimage);
    // Removing the default icon can leave the legacy carriage file in a folder. It is deleted only
    // if it equals the one in the preimage, and the item is then captured again so that the
    // postimage describes the final state.
    if (preimage.identity.isDirectory() && preimage.iconFile && after.iconFile && *after.iconFile == *preimage.iconFile &&
        after.iconFile->isLegacyIconCarrier()) {
      removeIconCarrier(path, preimage.identity, *after.iconFile, effectiveUserID_);
      after = snapshotter_.capture(path, preimage);
    }
    verifyCleanedPostimage(preimage, after);
    return CleanedItem{candidate, std::move(after)};
  } catch (const std::exception& failure) {
    const std::string first = describe(failure);
    CapturedItem partial;
    try {
      // What was actually changed is read from the item, not inferred from the step that failed.
      // Without this capture there is no known state to restore from, so manual recovery is all
      // that remains.
      partial = snapshotter_.capture(path, preimage);
    } catch (const std::exception& captureFailure) {
      throw CleanupError::manualRecoveryRequired(
          path, first + " The partial postimage could not be captured: " + describe(captureFailure));
    }
    // The failure left no change, so the original error goes on with its own kind.
    if (partial == preimage) throw;
    // A difference the clean-up could not have made comes from elsewhere. Restoring would
    // overwrite it, so the item stays as it is for manual recovery.
    if (!matchesPreimageExceptCleanup(preimage, partial)) throw CleanupError::manualRecoveryRequired(path, first);
    try {
      restoreItemInPlace(preimage, partial, effectiveUserID_);
      const CapturedItem restored = snapshotter_.capture(path);
      // A successful restore is still reported by throwing, because the run as a whole must now
      // roll back its other items.
      if (CapturedItem::matchesRestored(preimage, restored)) throw CleanupError::currentMutationRolledBack(path, first);
      throw CleanupError::manualRecoveryRequired(path, first);
    } catch (const CleanupError& error) {
      // The two verdicts thrown just above pass unchanged; any other error comes from the restore
      // itself and is wrapped together with the first failure.
      if (error.kind() == CleanupError::Kind::currentMutationRolledBack ||
          error.kind() == CleanupError::Kind::manualRecoveryRequired) {
        throw;
      }
      throw CleanupError::manualRecoveryRequired(path, first + " Rollback failed: " + error.errorDescription());
    } catch (const std::exception& error) {
      throw CleanupError::manualRecoveryRequired(path, first + " Rollback failed: " + describe(error));
    }
  }
}

// ---- Appearance stores ----

std::vector<StoreContext> LegacyFinderItemCleanupCoordinator::loadStoreContexts() const {
  std::vector<StoreContext> contexts;
  for (const AppearanceStoreConfiguration& configuration : appearanceStores_) {
    // The order of the configurations is kept: stores are retired in this order and restored in
    // reverse.
    if (std::optional<StoreContext> context = loadStoreContext(configuration)) contexts.push_back(std::move(*context));
  }
  return contexts;
}

std::optional<StoreContext> LegacyFinderItemCleanupCoordinator::loadStoreContext(
    const AppearanceStoreConfiguration& configuration) const {
  const std::string path = configuration.directoryURL.string();
  struct stat status {};
  // The link itself would be examined, so a symbolic link in place of the store directory is
  // refused by the check below. A store that does not exist is skipped; other errors end the run
  // before any change.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw CleanupError::filesystem("lstat Appearance store", path, errno);
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != effectiveUserID_) throw CleanupError::unsafeAppearanceStore(path);
  StoreContext context;
  context.configuration = configuration;
  context.capture = configuration.persistence->loadMaintenanceState();
  for (const auto& [pathHint, group] : groupOverridesByPathHint(context.capture.snapshot.itemOverrides)) {
    std::vector<ItemIconOverride> legacy;
    std::copy_if(group.begin(), group.end(), std::back_inserter(legacy), isLegacyOverride);
    // With two legacy overrides for one path it is undecided which one describes the item, so the
    // store is refused, and with it the run.
    if (legacy.size() > 1) throw CleanupError::unsafeAppearanceStore(path);
    if (legacy.size() == 1) context.matchingOverridesByPath.emplace(pathHint, legacy.front());
  }
  return context;
}

namespace {
// Collects, in candidate order, what the preflight matched in this store; candidates without an
// override there add nothing.
std::vector<ItemIconOverride> overridesFor(const std::string& identifier, const std::vector<CandidateContext>& candidates) {
  std::vector<ItemIconOverride> overrides;
  for (const CandidateContext& candidate : candidates) {
    auto it = candidate.overridesByStore.find(identifier);
    if (it != candidate.overridesByStore.end()) overrides.push_back(it->second);
  }
  return overrides;
}
}  // namespace

namespace {
// A retirement that failed may still have replaced the store's document (a failure after the new file was
// renamed into place, while it was being synced or read back). The rollback must then put the original back,
// so the store is read again: a document other than the captured one is kept as a retirement to undo (the
// persistence restores it only when it is exactly the retired form); a store that cannot be read is kept as
// a retirement that cannot be undone, so the rollback is not proven.
void keepFailedRetirement(const StoreContext& store, const std::vector<ItemIconOverride>& selection,
                          LegacyFinderItemCleanupCoordinator::Retirements& retirements) {
  rules::AppearanceLegacyOverrideRetirement kept;
  kept.originalState = store.capture;
  try {
    // In the store's order, as the persistence records a retirement.
    kept.retiredOverrides = rules::AppearanceSnapshot::legacyItemOverrides(selection, store.capture.snapshot);
    kept.postState = store.configuration.persistence->loadMaintenanceState();
    // The document still equals the capture, so the failed attempt replaced nothing and there is
    // nothing to undo.
    if (kept.postState.snapshot == store.capture.snapshot) return;
  } catch (const std::exception&) {
    kept.postState = rules::AppearanceMaintenanceState{};
  }
  retirements[store.configuration.identifier] = std::move(kept);
}
}  // namespace

void LegacyFinderItemCleanupCoordinator::retireAppearanceOverrides(const std::vector<StoreContext>& stores,
                                                                   const std::vector<CandidateContext>& candidates,
                                                                   Retirements& retirements, Manifest& manifest,
                                                                   const fs::path& transactionDirectory) const {
  for (const StoreContext& store : stores) {
    const std::string& identifier = store.configuration.identifier;
    std::vector<ItemIconOverride> selection;
    for (const ItemIconOverride& override : overridesFor(identifier, candidates)) {
      // The selection names each override once, even if two candidates carry an equal one.
      if (std::find(selection.begin(), selection.end(), override) == selection.end()) selection.push_back(override);
    }
    // A store without a matching override is not written and gets no retirement.
    if (selection.empty()) continue;
    try {
      // The call is evaluated before the map is indexed, so if it throws, no empty retirement is
      // left under this identifier.
      retirements[identifier] = store.configuration.persistence->retireLegacyOverrides(selection, store.capture);
    } catch (const rules::AppearancePersistenceError& error) {
      // The compare-and-swap refusals are raised before anything is written.
      using Kind = rules::AppearancePersistenceError::Kind;
      if (error.kind() != Kind::maintenanceStateChanged && error.kind() != Kind::invalidLegacyOverrideSelection) {
        keepFailedRetirement(store, selection, retirements);
      }
      throw;
    } catch (const std::exception&) {
      keepFailedRetirement(store, selection, retirements);
      throw;
    }
    auto entry = std::find_if(manifest.appearanceStores.begin(), manifest.appearanceStores.end(),
                              [&](const ArchivedAppearanceStore& archived) { return archived.identifier == identifier; });
    // The retirement is already in the map at this point, so the rollback undoes it even though
    // the manifest has no place for it.
    if (entry == manifest.appearanceStores.end()) throwInvalidTransaction(transactionDirectory.string());
    entry->retiredSnapshot = retirements[identifier].postState.snapshot;
    // Persisted after each store, not once at the end: with two stores, a stop after the first
    // leaves its retired snapshot on record.
    recoveryStore_.persistManifest(manifest, transactionDirectory);
  }
  manifest.state = TransactionState::appearanceRetired;
  recoveryStore_.persistManifest(manifest, transactionDirectory);
}

void LegacyFinderItemCleanupCoordinator::verifyRetirements(const Retirements& retirements,
                                                           const std::vector<CandidateContext>& candidates) const {
  for (const AppearanceStoreConfiguration& configuration : appearanceStores_) {
    auto it = retirements.find(configuration.identifier);
    // Without a retirement there was no override to remove, so there is nothing to check.
    if (it == retirements.end()) continue;
    const std::vector<ItemIconOverride>& remaining = it->second.postState.snapshot.itemOverrides;
    for (const ItemIconOverride& override : overridesFor(configuration.identifier, candidates)) {
      // Checks the state returned by the retirement; the store is not read again here.
      if (std::find(remaining.begin(), remaining.end(), override) != remaining.end()) {
        throw CleanupError::appearanceRetirementFailed(configuration.identifier);
      }
    }
  }
}

// Undoes the work in reverse: first the stores, last one first, then the items, last one first. A
// failure only clears proven and the loop goes on, so that as much as possible is restored. The
// result is true only if each step succeeded and each restored item was compared with its
// preimage.
bool LegacyFinderItemCleanupCoordinator::rollBackTransaction(const std::vector<CleanedItem>& cleaned,
                                                             const std::vector<StoreContext>& stores,
                                                             const Retirements& retirements, Manifest& manifest,
                                                             const fs::path& transactionDirectory) const {
  bool proven = true;
  for (auto store = stores.rbegin(); store != stores.rend(); ++store) {
    auto it = retirements.find(store->configuration.identifier);
    if (it == retirements.end()) continue;
    try {
      // The retired snapshot is passed as the expected present state, so that a later change to
      // the store is not overwritten.
      store->configuration.persistence->restoreRetiredLegacyOverrides(it->second, it->second.postState.snapshot);
    } catch (const std::exception&) {
      proven = false;
    }
  }
  for (auto item = cleaned.rbegin(); item != cleaned.rend(); ++item) {
    try {
      const CapturedItem& preimage = item->candidate.preimage;
      if (!(snapshotter_.capture(item->candidate.path) == item->postimage)) {
        proven = false;  // changed after it was cleaned: left alone
        continue;
      }
      restoreItemInPlace(preimage, item->postimage, effectiveUserID_);
      // The restore is checked by a fresh capture; returning without an error does not count as
      // proof.
      if (!CapturedItem::matchesRestored(preimage, snapshotter_.capture(preimage.path))) proven = false;
    } catch (const std::exception&) {
      proven = false;
    }
  }
  manifest.state = proven ? TransactionState::rolledBack : TransactionState::manualRecoveryRequired;
  // A failed write of the final state does not alter the answer, which describes the items and
  // stores themselves.
  try {
    recoveryStore_.persistManifest(manifest, transactionDirectory);
  } catch (const std::exception&) {
  }
  return proven;
}

}  // namespace quillet::legacy
