// The override store's operations: staging, commit, discard, Finder-layer rollback, verification, record
// state moves, removal and the restore inventory. Each one is a load-change-save under the store's lock.
#include <algorithm>
#include <set>
#include <sys/stat.h>

#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/FileURL.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/support/OverrideStore.h"

namespace quillet::systemicons {

namespace fs = std::filesystem;
using Kind = SystemIconOverrideStoreError::Kind;
using State = SystemIconOverrideRecord::State;
using RecoveryState = SystemIconOverridePendingRecord::RecoveryState;

namespace {

// Throws instead of returning false, so callers run it before taking the lock and a malformed
// identifier never reaches a manifest lookup or a file name.
void requireBundleIdentifier(const std::string& identifier) {
  if (!SystemIconOverrideStore::isValidBundleIdentifier(identifier))
    throw SystemIconOverrideStoreError(Kind::invalidBundleIdentifier);
}

// The result becomes part of an asset file name and is later compared as an exact string, so one
// letter case is used throughout. The lambda takes an unsigned char because std::tolower is
// undefined for negative values other than EOF.
std::string lowercaseUUID() {
  std::string text = platform::makeUUIDString();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The standardised absolute path of a file URL text or path; nothing for anything else.
std::optional<std::string> standardizedFilePath(const std::string& url) {
  // Accepts only a non-empty absolute path. The empty check must come before the look at the first
  // character. Failure is a plain nullopt, which lets verifyPendingRecoveryState answer false
  // instead of throwing.
  auto path = platform::filePathFromURLText(url);
  if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
  return rules::standardizedPath(*path);
}

}  // namespace

// Turns a stored pending record into the value callers receive. It throws if the stored file name
// fails the managed-name check, because that name is about to be joined to directoryURL. It does
// not look at the asset on disk.
SystemIconOverridePending SystemIconOverrideStore::makePending(const SystemIconOverridePendingRecord& record) const {
  if (!library::isSafeManagedFilename(record.assetFilename)) throw StoreError(Kind::invalidBundleIdentifier);
  SystemIconOverridePending pending;
  pending.token = SystemIconOverrideStagingToken{record.token};
  pending.applicationURL = rules::standardizedPath(record.applicationPath);
  pending.imageURL = (directoryURL / record.assetFilename).string();
  pending.assetSHA256 = record.assetSHA256;
  pending.assetByteCount = record.assetByteCount;
  pending.targetGenerationIdentifier = record.targetGenerationIdentifier;
  // Only a confirmed rollback is shown as such; every other recovery state, including staged, is
  // reported as pending.
  pending.state = record.recoveryState == RecoveryState::finderRollbackConfirmed
                      ? SystemIconOverridePending::State::finderRollbackConfirmed
                      : SystemIconOverridePending::State::pending;
  return pending;
}

// Looks for the application in two steps: first at the stored path, then wherever
// applicationResolver says the identifier lives. Both answers pass through
// resolveInstalledApplicationTarget with the same identifier, so the resolver's word alone is not
// enough. fromStoredPath tells callers whether the path was found anew and the stored one needs
// rewriting.
std::optional<SystemIconOverrideStore::ApplicationResolution> SystemIconOverrideStore::resolveApplication(
    const std::string& bundleIdentifier, const std::string& storedPath) const {
  if (auto target = resolveInstalledApplicationTarget(storedPath, bundleIdentifier, homeDirectory, paths))
    return ApplicationResolution{target->url, true};
  if (!applicationResolver) return std::nullopt;
  auto url = applicationResolver(bundleIdentifier);
  if (!url) return std::nullopt;
  if (auto target = resolveInstalledApplicationTarget(*url, bundleIdentifier, homeDirectory, paths))
    return ApplicationResolution{target->url, false};
  return std::nullopt;
}

// ---- Reads ----

std::optional<fs::path> SystemIconOverrideStore::savedOverrideImageURL(const std::string& bundleIdentifier) const {
  // Gives the path of the committed asset and ignores any pending one. The path is built from the
  // record without checking that the file exists, and a later commit or removal can retire that
  // file once the lock is released.
  requireBundleIdentifier(bundleIdentifier);
  return withManifestLock([&]() -> std::optional<fs::path> {
    loadWorkingState();
    const Snapshot& snapshot = workingSnapshot();
    auto it = snapshot.records.find(bundleIdentifier);
    if (it == snapshot.records.end()) return std::nullopt;
    if (!library::isSafeManagedFilename(it->second.assetFilename)) throw StoreError(Kind::invalidBundleIdentifier);
    return directoryURL / it->second.assetFilename;
  });
}

// Returns nothing when no override is staged, but throws through makePending when the staged
// record holds an unacceptable file name.
std::optional<SystemIconOverridePending> SystemIconOverrideStore::pendingOverride(const std::string& bundleIdentifier) const {
  requireBundleIdentifier(bundleIdentifier);
  return withManifestLock([&]() -> std::optional<SystemIconOverridePending> {
    loadWorkingState();
    const Snapshot& snapshot = workingSnapshot();
    auto it = snapshot.pendingOverrides.find(bundleIdentifier);
    if (it == snapshot.pendingOverrides.end()) return std::nullopt;
    return makePending(it->second);
  });
}

// One record with an unacceptable file name makes the whole call throw, so callers never get a
// partial map.
std::map<std::string, SystemIconOverridePending> SystemIconOverrideStore::allPendingOverrides() const {
  return withManifestLock([&] {
    loadWorkingState();
    const Snapshot& snapshot = workingSnapshot();
    std::map<std::string, SystemIconOverridePending> all;
    for (const auto& [key, record] : snapshot.pendingOverrides) all.emplace(key, makePending(record));
    return all;
  });
}

// A read that can also write. If the application is gone from its stored path but the resolver
// finds it, the new path is saved before it is returned, so the next call can succeed from the
// stored path. If neither finds it, the record stays as it was and the result is empty.
std::optional<std::string> SystemIconOverrideStore::savedApplicationURL(const std::string& bundleIdentifier) const {
  requireBundleIdentifier(bundleIdentifier);
  return withManifestLock([&]() -> std::optional<std::string> {
    loadWorkingState();
    Change change(*this);
    auto found = change.snapshot().records.find(bundleIdentifier);
    if (found == change.snapshot().records.end()) return std::nullopt;
    auto resolution = resolveApplication(bundleIdentifier, found->second.applicationPath);
    if (!resolution) return std::nullopt;
    if (!resolution->fromStoredPath) {
      SystemIconOverrideRecord record = found->second;
      record.applicationPath = resolution->url;
      change.setRecord(bundleIdentifier, std::move(record));
      saveWholeChange(change);
    }
    return resolution->url;
  });
}

// ---- Staging, commit, discard ----

SystemIconOverrideStagingToken SystemIconOverrideStore::stagePendingOverride(platform::ByteView imageBytes,
                                                                             const std::string& bundleIdentifier,
                                                                             const std::string& applicationURL,
                                                                             const std::string& targetGenerationIdentifier) const {
  // The argument checks and the image validation all run before the lock is taken, so bad input
  // fails without loading the manifest or writing a file.
  requireBundleIdentifier(bundleIdentifier);
  if (!isLowercaseHexDigest(targetGenerationIdentifier)) throw StoreError(Kind::invalidApplicationURL);
  // Both a file URL and a plain absolute path are accepted. Other text leaves path empty and is
  // rejected just below, as is a path that no longer starts with a slash once standardised.
  auto path = platform::pathFromFileURL(applicationURL);
  if (!path) path = applicationURL.starts_with("/") ? std::optional<std::string>(applicationURL) : std::nullopt;
  if (!path || !rules::standardizedPath(*path).starts_with("/")) throw StoreError(Kind::invalidApplicationURL);
  if (!isValidOverrideImage(imageBytes)) throw StoreError(Kind::invalidImageData);
  // The application must be found at the given path under this identifier. Unlike
  // resolveApplication, staging does not fall back to the resolver, so a wrong path is an error
  // and is not silently replaced.
  auto target = resolveInstalledApplicationTarget(*path, bundleIdentifier, homeDirectory, paths);
  if (!target) throw StoreError(Kind::invalidApplicationURL);
  // The caller's bytes are copied before anything changes.
  const platform::Bytes bytes(imageBytes.begin(), imageBytes.end());

  return withManifestLock([&] {
    loadWorkingState();
    Change change(*this);
    // At most one override can be pending per identifier. A second staging throws until the first
    // is committed, discarded, removed or folded into a restore, so an outstanding token is never
    // replaced behind its holder's back.
    if (change.snapshot().pendingOverrides.count(bundleIdentifier)) throw StoreError(Kind::stagingConflict);
    // The same token identifies the staging to its caller and makes the asset's file name unique,
    // so a new staging does not write over the asset of the current record.
    const std::string token = lowercaseUUID();
    const std::string name = kManagedAssetPrefix + token + kManagedAssetSuffix;
    if (!library::isSafeManagedFilename(name)) throw StoreError(Kind::invalidBundleIdentifier);
    // lstat does not follow symbolic links, so even a dangling link with this name counts as
    // taken; stat would report that as missing.
    struct stat status {};
    if (::lstat((directoryURL / name).c_str(), &status) == 0) throw StoreError(Kind::stagingConflict);
    // A new token's name: no earlier write of it can have been interrupted.
    writeManagedFile(bytes, directoryURL / name, true);

    // The record is built only after the asset has been written. An interruption between the two
    // steps can leave an unreferenced file, but not a saved record whose asset was never written.
    SystemIconOverridePendingRecord record;
    record.token = token;
    record.applicationPath = target->url;
    record.assetFilename = name;
    // The digest and the byte count are what commitOverride and verifyPendingRecoveryState later
    // hold the file on disk against.
    record.assetSHA256 = assetDigest(bytes);
    // The entry checks found these bytes valid.
    rememberValidImage(record.assetSHA256);
    record.assetByteCount = static_cast<std::int64_t>(bytes.size());
    record.targetGenerationIdentifier = targetGenerationIdentifier;
    record.recoveryState = RecoveryState::staged;
    change.setPending(bundleIdentifier, std::move(record));
    // A name that is about to be referenced must not stay in the deletion queue, or clean-up could
    // remove the asset just staged.
    change.unqueueDeletion(name);
    try {
      // Throws only when the save failed; once it is durable, clean-up failures are not the staging's.
      saveDurableChange(change, false);
    } catch (...) {
      // With the save failed, no stored record names the new file, so it is removed here. An error
      // from that removal is swallowed so that the throw below still passes on the original save
      // failure, which is the one the caller needs.
      try {
        library::removeFileDurably(name, directoryURL);
      } catch (...) {
      }
      throw;
    }
    return SystemIconOverrideStagingToken{token};
  });
}

// Promotes the pending override to the active record. It needs the token from staging, so a caller
// holding an old token cannot commit someone else's newer staging. A false result leaves the
// manifest unchanged and the pending entry in place, so the caller can still discard it.
bool SystemIconOverrideStore::commitOverride(const std::string& bundleIdentifier,
                                             const SystemIconOverrideStagingToken& token) const {
  requireBundleIdentifier(bundleIdentifier);
  return withManifestLock([&] {
    loadWorkingState();
    Change change(*this);
    const Snapshot& snapshot = change.snapshot();
    auto it = snapshot.pendingOverrides.find(bundleIdentifier);
    // Once the Finder rollback is confirmed the staging can no longer be committed, even with the
    // right token; it can still be discarded.
    if (it == snapshot.pendingOverrides.end() || it->second.token != token.rawValue ||
        it->second.recoveryState == RecoveryState::finderRollbackConfirmed)
      return false;
    // Copied because the entry is erased from the pending map further down while its path and file
    // name are still in use.
    const SystemIconOverridePendingRecord pending = it->second;
    if (!library::isSafeManagedFilename(pending.assetFilename)) throw StoreError(Kind::invalidBundleIdentifier);
    // The file is checked again at commit time because it may have changed on disk since it was
    // staged.
    if (!holdsStagedImage(directoryURL / pending.assetFilename, pending.assetByteCount, pending.assetSHA256))
      return false;
    std::optional<SystemIconOverrideRecord> previous;
    if (auto found = snapshot.records.find(bundleIdentifier); found != snapshot.records.end()) previous = found->second;
    // The new record, the erased pending entry and the queued old asset go into a single save. For
    // example, with a record on asset A and a pending asset B, the result is an active record on
    // B, nothing pending and A queued for deletion. B is taken off the queue so that clean-up
    // cannot delete the asset now in use.
    change.setRecord(bundleIdentifier, SystemIconOverrideRecord{pending.applicationPath, pending.assetFilename, State::active});
    change.erasePending(bundleIdentifier);
    if (previous && previous->assetFilename != pending.assetFilename) change.queueDeletion(previous->assetFilename);
    change.unqueueDeletion(pending.assetFilename);
    saveDurableChange(change, true);
    return true;
  });
}

// Drops the staged override and queues its asset for deletion, leaving any committed record alone.
// The recovery state is not examined, so a staging whose rollback was confirmed can be discarded
// too. A missing entry or a different token gives false.
bool SystemIconOverrideStore::discardPendingOverride(const std::string& bundleIdentifier,
                                                     const SystemIconOverrideStagingToken& token) const {
  return withManifestLock([&] {
    loadWorkingState();
    Change change(*this);
    const Snapshot& snapshot = change.snapshot();
    auto it = snapshot.pendingOverrides.find(bundleIdentifier);
    if (it == snapshot.pendingOverrides.end() || it->second.token != token.rawValue) return false;
    // Taken out before the erase, since the name is needed afterwards for the deletion queue.
    std::string asset = it->second.assetFilename;
    change.erasePending(bundleIdentifier);
    change.queueDeletion(std::move(asset));
    saveDurableChange(change, true);
    return true;
  });
}

// Brings the pending entry's application path up to date if the application has moved. The token,
// asset and generation stay the same, so the caller's token remains usable. An empty result can
// mean no entry, another token or an application that cannot be found; in the last case the entry
// is kept.
std::optional<SystemIconOverridePending> SystemIconOverrideStore::refreshPendingOverride(
    const std::string& bundleIdentifier, const SystemIconOverrideStagingToken& token) const {
  requireBundleIdentifier(bundleIdentifier);
  return withManifestLock([&]() -> std::optional<SystemIconOverridePending> {
    loadWorkingState();
    Change change(*this);
    const Snapshot& snapshot = change.snapshot();
    auto it = snapshot.pendingOverrides.find(bundleIdentifier);
    if (it == snapshot.pendingOverrides.end() || it->second.token != token.rawValue) return std::nullopt;
    auto resolution = resolveApplication(bundleIdentifier, it->second.applicationPath);
    if (!resolution) return std::nullopt;
    // Nothing moved, so the stored entry is returned without a save.
    if (resolution->fromStoredPath) return makePending(it->second);
    SystemIconOverridePendingRecord updated = it->second;
    updated.applicationPath = resolution->url;
    change.setPending(bundleIdentifier, updated);
    saveWholeChange(change);
    return makePending(updated);
  });
}

// ---- Finder-layer rollback and verification ----

bool SystemIconOverrideStore::confirmPendingFinderRollback(const std::string& bundleIdentifier,
                                                           const SystemIconOverrideStagingToken& token,
                                                           const std::optional<std::string>& targetGenerationIdentifier) const {
  // Checks the form of the arguments, then leaves the decision to
  // markPendingFinderRollbackConfirmed. The generation may be left out, but a malformed one
  // throws.
  requireBundleIdentifier(bundleIdentifier);
  if (targetGenerationIdentifier && !isLowercaseHexDigest(*targetGenerationIdentifier))
    throw StoreError(Kind::invalidApplicationURL);
  return markPendingFinderRollbackConfirmed(bundleIdentifier, token, targetGenerationIdentifier);
}

// Records that the Finder layer was rolled back for this staging, which from then on makes
// commitOverride refuse it. The pending entry and its asset remain until they are discarded,
// removed or taken into a restore.
bool SystemIconOverrideStore::markPendingFinderRollbackConfirmed(
    const std::string& bundleIdentifier, const SystemIconOverrideStagingToken& token,
    const std::optional<std::string>& targetGenerationIdentifier) const {
  return withManifestLock([&] {
    loadWorkingState();
    Change change(*this);
    const Snapshot& snapshot = change.snapshot();
    auto it = snapshot.pendingOverrides.find(bundleIdentifier);
    if (it == snapshot.pendingOverrides.end() || it->second.token != token.rawValue) return false;
    // Settles which generation applies. With G stored, passing G or nothing keeps G, while passing
    // H gives false. With none stored, a passed G is adopted, and passing nothing gives false
    // because there is nothing to tie the confirmation to.
    std::string generation;
    if (it->second.targetGenerationIdentifier) {
      if (targetGenerationIdentifier && *targetGenerationIdentifier != *it->second.targetGenerationIdentifier) return false;
      generation = *it->second.targetGenerationIdentifier;
    } else {
      if (!targetGenerationIdentifier) return false;
      generation = *targetGenerationIdentifier;
    }
    // Repeating a confirmation succeeds without another save. This comes after the generation
    // check, so a repeat with a different generation is still refused.
    if (it->second.recoveryState == RecoveryState::finderRollbackConfirmed) return true;
    SystemIconOverridePendingRecord confirmed = it->second;
    confirmed.recoveryState = RecoveryState::finderRollbackConfirmed;
    confirmed.targetGenerationIdentifier = generation;
    change.setPending(bundleIdentifier, std::move(confirmed));
    saveWholeChange(change);
    return true;
  });
}

// Checks that the manifest and the file on disk both agree with what the caller expects, and
// changes nothing. With a token it examines the pending entry; without one it examines the
// committed record. Bad arguments give false, but an unacceptable stored file name throws.
bool SystemIconOverrideStore::verifyPendingRecoveryState(const std::string& bundleIdentifier,
                                                         const std::string& applicationURL, platform::ByteView imageBytes,
                                                         const std::string& targetGenerationIdentifier,
                                                         const std::optional<SystemIconOverrideStagingToken>& token,
                                                         State expectedState) const {
  if (!isValidBundleIdentifier(bundleIdentifier) || !isLowercaseHexDigest(targetGenerationIdentifier)) return false;
  const auto path = standardizedFilePath(applicationURL);
  if (!path || !isValidOverrideImage(imageBytes)) return false;
  const std::string digest = assetDigest(imageBytes);
  const auto byteCount = static_cast<std::int64_t>(imageBytes.size());
  return withManifestLock([&] {
    loadWorkingState();
    const Snapshot& snapshot = workingSnapshot();
    // In this branch the entry must still be staged, and expectedState is not consulted. The
    // generation is compared only here; for a committed record it is checked for form alone.
    if (token) {
      auto it = snapshot.pendingOverrides.find(bundleIdentifier);
      if (it == snapshot.pendingOverrides.end()) return false;
      const SystemIconOverridePendingRecord& pending = it->second;
      if (pending.token != token->rawValue || pending.recoveryState != RecoveryState::staged ||
          rules::standardizedPath(pending.applicationPath) != *path || !pending.targetGenerationIdentifier ||
          *pending.targetGenerationIdentifier != targetGenerationIdentifier || pending.assetByteCount != byteCount ||
          pending.assetSHA256 != digest)
        return false;
      if (!library::isSafeManagedFilename(pending.assetFilename)) throw StoreError(Kind::invalidBundleIdentifier);
      // Matching fields in the manifest say nothing about the file itself, so it is read back and
      // its size and digest are compared as well.
      auto stored = readValidatedImage(directoryURL / pending.assetFilename);
      return stored && static_cast<std::int64_t>(stored->size()) == pending.assetByteCount &&
             assetDigest(*stored) == pending.assetSHA256;
    }
    auto it = snapshot.records.find(bundleIdentifier);
    if (it == snapshot.records.end() || it->second.state != expectedState ||
        rules::standardizedPath(it->second.applicationPath) != *path)
      return false;
    if (!library::isSafeManagedFilename(it->second.assetFilename)) throw StoreError(Kind::invalidBundleIdentifier);
    auto stored = readValidatedImage(directoryURL / it->second.assetFilename);
    // The caller's bytes are the reference here, since this branch has no stored digest to compare
    // with. The sizes are compared first, so a file of another length is rejected without hashing
    // it.
    return stored && stored->size() == imageBytes.size() && assetDigest(*stored) == digest;
  });
}

// ---- Removal and record states ----

void SystemIconOverrideStore::removeOverride(const std::string& bundleIdentifier) const {
  // Forgets the identifier altogether, both record and pending entry, whatever their states and
  // without asking for a token. It also goes through when neither exists.
  requireBundleIdentifier(bundleIdentifier);
  withManifestLock([&] {
    loadWorkingState();
    Change change(*this);
    const Snapshot& snapshot = change.snapshot();
    // The names are gathered before the entries holding them are erased. There can be up to three:
    // the record's asset, the pending asset and a name made from the identifier itself. That last
    // one is queued even when nothing is stored, and is not a name that staging here produces.
    std::vector<std::string> names;
    if (auto it = snapshot.records.find(bundleIdentifier); it != snapshot.records.end()) names.push_back(it->second.assetFilename);
    if (auto it = snapshot.pendingOverrides.find(bundleIdentifier); it != snapshot.pendingOverrides.end())
      names.push_back(it->second.assetFilename);
    names.push_back(bundleIdentifier + kManagedAssetSuffix);
    change.eraseRecord(bundleIdentifier);
    change.erasePending(bundleIdentifier);
    for (std::string& name : names) change.queueDeletion(std::move(name));
    saveDurableChange(change, false);
  });
}

// Leaves exactly one record in pendingRestore and no pending entry. With both present, the record
// keeps its own asset and the pending asset is queued for deletion. With only a pending entry,
// that entry becomes the record, so the application is still remembered as needing a restore. With
// neither, the result is false and nothing is saved.
bool SystemIconOverrideStore::markPendingRestore(const std::string& bundleIdentifier) const {
  return withManifestLock([&] {
    loadWorkingState();
    Change change(*this);
    const Snapshot& snapshot = change.snapshot();
    std::optional<SystemIconOverridePendingRecord> removed;
    if (auto it = snapshot.pendingOverrides.find(bundleIdentifier); it != snapshot.pendingOverrides.end()) {
      removed = it->second;
      change.erasePending(bundleIdentifier);
    }
    auto found = snapshot.records.find(bundleIdentifier);
    if (found != snapshot.records.end()) {
      SystemIconOverrideRecord record = found->second;
      record.state = State::pendingRestore;
      // Worked out before the record is moved into the change, because its file name must not be
      // read after that. If both entries share one asset, it is still in use and must not be
      // queued.
      const bool replaced = removed && removed->assetFilename != record.assetFilename;
      change.setRecord(bundleIdentifier, std::move(record));
      if (replaced) change.queueDeletion(removed->assetFilename);
    } else if (removed) {
      change.setRecord(bundleIdentifier,
                       SystemIconOverrideRecord{removed->applicationPath, removed->assetFilename, State::pendingRestore});
    } else {
      return false;
    }
    saveDurableChange(change, true);
    return true;
  });
}

namespace {

enum class Move { markPendingSafetyRestore, markSafetyRestored, reactivate };

// The new state of a record move, the same state for "true without saving", or nothing for false.
std::optional<State> moveTarget(Move move, State state) {
  // A record in pendingRestore is refused by every move. An active record cannot jump straight to
  // safetyRestored; it has to pass through pendingSafetyRestore first. Reactivating works only
  // from pendingSafetyRestore, so an already active record gives false there, whereas the other
  // two moves accept a record already in their target state.
  switch (move) {
    case Move::markPendingSafetyRestore:
      if (state == State::active || state == State::safetyRestored || state == State::pendingSafetyRestore)
        return State::pendingSafetyRestore;
      return std::nullopt;
    case Move::markSafetyRestored:
      if (state == State::pendingSafetyRestore || state == State::safetyRestored) return State::safetyRestored;
      return std::nullopt;
    case Move::reactivate:
      if (state == State::pendingSafetyRestore) return State::active;
      return std::nullopt;
  }
  // Reached only if the integer cast in moveRecordState matches no enumerator; the move is then
  // refused.
  return std::nullopt;
}

}  // namespace

// Shared body of the three state moves below. Move is local to this file, so it travels as an int
// and is cast back here. Only the state changes; path and asset are kept.
bool SystemIconOverrideStore::moveRecordState(const std::string& bundleIdentifier, int move) const {
  return withManifestLock([&] {
    loadWorkingState();
    Change change(*this);
    auto it = change.snapshot().records.find(bundleIdentifier);
    if (it == change.snapshot().records.end()) return false;
    auto target = moveTarget(static_cast<Move>(move), it->second.state);
    if (!target) return false;
    // The record is already where the move leads, so the call succeeds without writing the
    // manifest.
    if (*target == it->second.state) return true;
    SystemIconOverrideRecord moved = it->second;
    moved.state = *target;
    change.setRecord(bundleIdentifier, std::move(moved));
    saveWholeChange(change);
    return true;
  });
}

bool SystemIconOverrideStore::markPendingSafetyRestore(const std::string& bundleIdentifier) const {
  return moveRecordState(bundleIdentifier, static_cast<int>(Move::markPendingSafetyRestore));
}

bool SystemIconOverrideStore::markSafetyRestored(const std::string& bundleIdentifier) const {
  return moveRecordState(bundleIdentifier, static_cast<int>(Move::markSafetyRestored));
}

bool SystemIconOverrideStore::reactivatePendingSafetyRestore(const std::string& bundleIdentifier) const {
  return moveRecordState(bundleIdentifier, static_cast<int>(Move::reactivate));
}

// ---- Restore inventory ----

SystemIconOverrideRestoreInventory SystemIconOverrideStore::makeRestoreInventory(const Snapshot& snapshot) const {
  // The set merges the keys of both maps, so an identifier with a record and a pending entry is
  // listed once, and the results come out in sorted order.
  std::set<std::string> identifiers;
  for (const auto& [key, record] : snapshot.records) identifiers.insert(key);
  for (const auto& [key, record] : snapshot.pendingOverrides) identifiers.insert(key);
  SystemIconOverrideRestoreInventory inventory;
  for (const std::string& identifier : identifiers) {
    std::string path;
    SystemIconOverrideRestoreCandidate::Origin origin;
    // A record takes precedence over a pending entry for both path and origin. The at() call in
    // the other branch cannot miss, because an identifier without a record must have come from the
    // pending map.
    if (auto it = snapshot.records.find(identifier); it != snapshot.records.end()) {
      path = it->second.applicationPath;
      origin = SystemIconOverrideRestoreCandidate::Origin::record(it->second.state);
    } else {
      path = snapshot.pendingOverrides.at(identifier).applicationPath;
      origin = SystemIconOverrideRestoreCandidate::Origin::pendingOverride();
    }
    // A path found through the resolver is reported but not stored; prepareRestoreAll does the
    // storing. Applications that cannot be found are listed separately so that they are not lost
    // from view.
    if (auto resolution = resolveApplication(identifier, path))
      inventory.candidates.push_back(SystemIconOverrideRestoreCandidate{identifier, resolution->url, origin});
    else
      inventory.unresolvedBundleIdentifiers.push_back(identifier);
  }
  return inventory;
}

SystemIconOverrideRestoreInventory SystemIconOverrideStore::restoreInventory() const {
  return withManifestLock([&] {
    loadWorkingState();
    return makeRestoreInventory(workingSnapshot());
  });
}

// Does for all identifiers what markPendingRestore does for one, with a single save at the end,
// and also stores newly found application paths. The inventory is built before the changes, so its
// origins show the states as they were before the call.
SystemIconOverrideRestoreInventory SystemIconOverrideStore::prepareRestoreAll() const {
  return withManifestLock([&] {
    loadWorkingState();
    Change change(*this);
    const Snapshot& snapshot = change.snapshot();
    SystemIconOverrideRestoreInventory inventory = makeRestoreInventory(snapshot);
    std::map<std::string, std::string> resolved;
    for (const auto& candidate : inventory.candidates) resolved[candidate.bundleIdentifier] = candidate.applicationURL;
    // The loop below erases and replaces entries, so it runs over its own copy of the keys and not
    // over the maps themselves.
    std::set<std::string> identifiers;
    for (const auto& [key, record] : snapshot.records) identifiers.insert(key);
    for (const auto& [key, record] : snapshot.pendingOverrides) identifiers.insert(key);
    bool changed = false;
    for (const std::string& identifier : identifiers) {
      std::optional<SystemIconOverridePendingRecord> removed;
      if (auto it = snapshot.pendingOverrides.find(identifier); it != snapshot.pendingOverrides.end()) {
        removed = it->second;
        change.erasePending(identifier);
        changed = true;
      }
      auto url = resolved.find(identifier);
      if (auto it = snapshot.records.find(identifier); it != snapshot.records.end()) {
        const SystemIconOverrideRecord& record = it->second;
        // An application that could not be found keeps its stored path, so a later attempt still
        // has something to start from.
        const std::string newPath = url != resolved.end() ? url->second : record.applicationPath;
        // The pending asset is queued only if the record does not use the same file and the name
        // is not in the queue already, which avoids a duplicate entry.
        const bool queues = removed && removed->assetFilename != record.assetFilename &&
                            std::find(snapshot.pendingDeletionFilenames.begin(), snapshot.pendingDeletionFilenames.end(),
                                      removed->assetFilename) == snapshot.pendingDeletionFilenames.end();
        // A record already in pendingRestore with the right path is left alone.
        if (!(newPath == record.applicationPath && record.state == State::pendingRestore)) {
          change.setRecord(identifier, SystemIconOverrideRecord{newPath, record.assetFilename, State::pendingRestore});
          changed = true;
        }
        if (queues) {
          change.queueDeletion(removed->assetFilename);
          changed = true;
        }
      } else if (removed) {
        const std::string newPath = url != resolved.end() ? url->second : removed->applicationPath;
        // With no record to keep, the pending entry's asset moves into a new record and is
        // therefore not queued for deletion.
        change.setRecord(identifier, SystemIconOverrideRecord{newPath, removed->assetFilename, State::pendingRestore});
        changed = true;
      }
    }
    // If every record was already prepared and nothing was pending, the manifest is not written,
    // so calling this again costs no save.
    if (changed) saveDurableChange(change, true);
    return inventory;
  });
}

namespace SystemIconService {

// True when a record exists in any state, including pendingRestore and safetyRestored. An override
// that is only staged does not count.
bool isSavedOverrideActive(const SystemIconOverrideStore& store, const std::string& bundleIdentifier) {
  return store.withManifestLock([&] {
    store.loadWorkingState();
    return store.workingSnapshot().records.count(bundleIdentifier) > 0;
  });
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
