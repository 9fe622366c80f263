// The override store's saving: whole snapshots, the backup copy, deletions, durable changes and the changes in
// place with their undo.
#include "systemicons/support/OverrideStore.h"
#include "systemicons/support/OverrideStoreInternals.h"

namespace quillet::systemicons {

// ---- Saving ----

void SystemIconOverrideStore::saveSnapshot(const Snapshot& snapshot) const { writeWholeSnapshot(snapshot, nullptr); }

void SystemIconOverrideStore::writeWholeSnapshot(const Snapshot& snapshot,
                                                 std::shared_ptr<const Snapshot> previous) const {
  if (snapshot.schemaVersion != kCurrentOverrideSchemaVersion) throw StoreError::unsupportedSchema(snapshot.schemaVersion);
  const bool holding = known_->holding();
  std::shared_ptr<const Snapshot> base;
  std::shared_ptr<const ChangeLogReading> knownLog;
  std::optional<CopyReading> knownPrimary, knownBackup;
  std::shared_ptr<Working> working;
  if (holding) {
    std::lock_guard guard(known_->lock);
    base = known_->validBase;
    knownPrimary = known_->primary;
    knownBackup = known_->backup;
    knownLog = known_->changeLog;
    working = known_->working;
  }
  // The working state itself, changed in place: it is its own base, so it is checked whole.
  const bool ofWorkingState = working && &snapshot == &working->snapshot;
  if (base && base.get() == &snapshot) base.reset();
  // What this operation loaded passed the rules: only what it changed is checked again.
  const bool valid = base ? isValidSnapshotChange(snapshot, *base)
                          : isValidSnapshot(snapshot.schemaVersion, snapshot.records, snapshot.pendingOverrides,
                                            snapshot.pendingDeletionFilenames);
  if (!valid) throw StoreError(Kind::invalidBundleIdentifier);
  const std::string encoded = encodeSnapshot(snapshot);
  if (static_cast<std::int64_t>(encoded.size()) > maximumSnapshotBytes) throw StoreError(Kind::snapshotTooLarge);
  requirePrivateDirectory();

  // Within one hold the copies are as this operation last read or wrote them; otherwise they are read.
  CopyReading primary = knownPrimary ? *knownPrimary : readCopy(primaryURL);
  CopyReading backup = knownBackup ? *knownBackup : readCopy(backupURL);
  bool tooLarge = primary.state == CopyState::tooLarge || backup.state == CopyState::tooLarge;
  // Nothing unreadable is replaced before it is kept (a second name already given is not given again).
  keepCopyAside(primaryURL, primary.state);
  keepCopyAside(backupURL, backup.state);
  // A directory was moved aside whole: its name is free.
  for (CopyReading* copy : {&primary, &backup}) {
    if (copy->state == CopyState::directory) *copy = CopyReading{};
  }
  const bool primaryIsDirectory = primary.state == CopyState::directory;
  const bool backupIsDirectory = backup.state == CopyState::directory;
  if (primaryIsDirectory && backupIsDirectory)
    throw StoreError::damagedSnapshot(primaryURL.string(), std::nullopt, true);
  // The state before this save is the primary's unless records follow it: then the state they make.
  if (!previous && primary.state == CopyState::accepted) {
    const auto log = knownLog ? knownLog : std::make_shared<const ChangeLogReading>(readChangeLog());
    if (!log->records.empty() && log->lastRevision() > primary.snapshot->revision) {
      if (base && base->revision == log->lastRevision()) {
        previous = base;
      } else {
        previous = std::make_shared<const Snapshot>(replayChanges(*primary.snapshot, *log));
      }
    }
  }
  // Nothing kept of this save refers to the working state, which changes in place.
  if (previous && working && previous.get() == &working->snapshot) previous = std::make_shared<const Snapshot>(*previous);
  CopyReading before = primary;
  if (previous && primary.state == CopyState::accepted && !(*primary.snapshot == *previous)) {
    const std::string encodedBefore = encodeSnapshot(*previous);
    before = CopyReading{CopyState::accepted, std::nullopt,
                         std::make_shared<const platform::Bytes>(encodedBefore.begin(), encodedBefore.end()), previous};
  }
  bool mirrorValid = false;
  if (auto mirror = defaults->data(snapshotDefaultsKey)) {
    if (static_cast<std::int64_t>(mirror->size()) > maximumSnapshotBytes) tooLarge = true;
    else mirrorValid = known_->decode(*mirror) != nullptr;
  }

  const auto newBytes = std::make_shared<const platform::Bytes>(encoded.begin(), encoded.end());
  const auto newSnapshot = std::make_shared<const Snapshot>(snapshot);
  const CopyReading written{CopyState::accepted, std::nullopt, newBytes, newSnapshot};
  const auto writeCopy = [&](const CopyReading& copy, const fs::path& url, CopyReading& at) {
    writeManagedFile(*copy.bytes, url);
    at = copy;
    at.mark = markAt(url, known_->directoryOfHold());
    if (holding) {
      std::lock_guard guard(known_->lock);
      (&at == &primary ? known_->primary : known_->backup) = at;
    }
  };
  if (primary.state == CopyState::accepted) {
    // The previous snapshot becomes the backup, unless the backup already holds exactly those bytes.
    const bool same = backup.state == CopyState::accepted && *backup.bytes == *before.bytes;
    if (!same && !backupIsDirectory) writeCopy(before, backupURL, backup);
  } else if (primaryIsDirectory) {
    // The primary's name cannot be written: the change goes to the backup (and the mirror below).
    iconsLog().error("{} is a directory; the system icon overrides are saved to {} and the user defaults only",
                     {platform::pub(primaryURL.string()), platform::pub(backupURL.string())});
    writeCopy(written, backupURL, backup);
  } else if (backup.state != CopyState::accepted) {
    if (tooLarge && !mirrorValid) throw StoreError(Kind::snapshotTooLarge);
    if (!backupIsDirectory) writeCopy(written, backupURL, backup);
  }
  if (!primaryIsDirectory) writeCopy(written, primaryURL, primary);

  platform::plist::Dictionary legacy;
  for (const auto& [key, path] : legacyOverridesDictionary(snapshot.records)) legacy[key] = path;
  platform::plist::Dictionary changes;
  changes[snapshotDefaultsKey] = *newBytes;
  changes[legacyOverridesKey] = std::move(legacy);
  const std::uint64_t mirrorGeneration = defaults->setValues(std::move(changes));
  known_->remember(newBytes, newSnapshot);
  if (holding) {
    std::lock_guard guard(known_->lock);
    known_->mirrorGeneration = mirrorGeneration;
    known_->candidate = newSnapshot;
    if (ofWorkingState) {
      known_->validBase = std::shared_ptr<const Snapshot>(working, &working->snapshot);
    } else {
      // Saved from a copy: the working state is behind it and is loaded again when needed.
      known_->validBase = newSnapshot;
      known_->working.reset();
    }
  }
  // Every record is older than the documents now.
  removeChangeLog();
}

void SystemIconOverrideStore::writeBackupSnapshot(const Snapshot& snapshot) const {
  const bool holding = known_->holding();
  std::optional<CopyReading> knownPrimary, knownBackup;
  if (holding) {
    std::lock_guard guard(known_->lock);
    knownPrimary = known_->primary;
    knownBackup = known_->backup;
  }
  // The snapshot just saved is not encoded a second time, and a backup that holds its bytes is not rewritten.
  std::shared_ptr<const platform::Bytes> bytes;
  if (knownPrimary && knownPrimary->state == CopyState::accepted && *knownPrimary->snapshot == snapshot) {
    bytes = knownPrimary->bytes;
  } else {
    const std::string encoded = encodeSnapshot(snapshot);
    bytes = std::make_shared<const platform::Bytes>(encoded.begin(), encoded.end());
  }
  if (static_cast<std::int64_t>(bytes->size()) > maximumSnapshotBytes) throw StoreError(Kind::snapshotTooLarge);
  if (knownBackup && knownBackup->state == CopyState::accepted && *knownBackup->bytes == *bytes) return;
  writeManagedFile(*bytes, backupURL);
  if (holding) {
    std::optional<OverrideFileMark> mark = markAt(backupURL, known_->directoryOfHold());
    std::lock_guard guard(known_->lock);
    if (knownPrimary && knownPrimary->bytes == bytes) {
      known_->backup = *knownPrimary;
      known_->backup->mark = std::move(mark);
    } else {
      known_->backup.reset();  // read again when needed
    }
  }
}

void SystemIconOverrideStore::processPendingDeletions(Snapshot& snapshot) const {
  std::vector<std::string> kept = pendingDeletionsAfterDeleting(snapshot);
  if (kept == snapshot.pendingDeletionFilenames) return;
  snapshot.pendingDeletionFilenames = std::move(kept);
  snapshot.revision = nextRevision(snapshot.revision);
  saveSnapshot(snapshot);
}

void SystemIconOverrideStore::processWorkingDeletions() const {
  const std::shared_ptr<Working> working = workingState();
  std::vector<std::string> kept = pendingDeletionsAfterDeleting(working->snapshot);
  if (kept == working->snapshot.pendingDeletionFilenames) return;
  Change change(*this);
  change.replaceDeletions(std::move(kept));
  change.advanceRevision();
  change.attempted_ = true;
  saveChange(change);
}

void SystemIconOverrideStore::saveWholeChange(Change& change) const {
  change.advanceRevision();
  change.attempted_ = true;
  saveSnapshot(change.working_->snapshot);
  change.kept_ = true;
}

void SystemIconOverrideStore::saveDurableChange(Change& change, bool writesBackup) const {
  change.advanceRevision();
  change.attempted_ = true;
  if (recordChange(change)) {
    // The backup is written when the records are folded.
    try {
      processWorkingDeletions();
    } catch (const std::exception& error) {
      iconsLog().error("Saved the system icon overrides but could not record the deleted assets: {}",
                       {platform::pub(library::failureDescription(error))});
    }
    foldChangesIfDue();
    return;
  }
  const Snapshot& snapshot = change.working_->snapshot;
  saveSnapshot(snapshot);
  change.kept_ = true;
  if (writesBackup) {
    try {
      writeBackupSnapshot(snapshot);
    } catch (...) {
    }
  }
  try {
    processWorkingDeletions();
  } catch (const std::exception& error) {
    // The change itself is saved; the names stay queued and the next load deletes them.
    iconsLog().error("Saved the system icon overrides but could not record the deleted assets: {}",
                     {platform::pub(library::failureDescription(error))});
  }
}

// ---- Changes in place ----

namespace {

// One entry of a map of the working snapshot changed in place: the entry's state before the change's first touch
// is kept in undo (nullopt: it was not there), and the working state's counts follow the entry.
template <typename Working, typename Map, typename Undo>
void setEntry(Working& working, Map& entries, Undo& undo, std::string key, typename Map::mapped_type value) {
  auto it = entries.find(key);
  if (!undo.count(key)) undo.emplace(key, it == entries.end() ? std::nullopt : std::optional(it->second));
  if (it != entries.end()) {
    working.counted(it->first, it->second, false);
    it->second = std::move(value);
  } else {
    it = entries.emplace(std::move(key), std::move(value)).first;
  }
  working.counted(it->first, it->second, true);
}

template <typename Working, typename Map, typename Undo>
void eraseEntry(Working& working, Map& entries, Undo& undo, const std::string& key) {
  auto it = entries.find(key);
  if (it == entries.end()) return;
  if (!undo.count(key)) undo.emplace(key, it->second);
  working.counted(it->first, it->second, false);
  entries.erase(it);
}

// Every entry undo kept put back as it was before the change.
template <typename Working, typename Map, typename Undo>
void undoEntries(Working& working, Map& entries, Undo& undo) {
  for (auto& [key, value] : undo) {
    auto it = entries.find(key);
    if (it != entries.end()) {
      working.counted(it->first, it->second, false);
      if (!value) {
        entries.erase(it);
        continue;
      }
      it->second = std::move(*value);
      working.counted(it->first, it->second, true);
    } else if (value) {
      auto added = entries.emplace(key, std::move(*value)).first;
      working.counted(added->first, added->second, true);
    }
  }
}

}  // namespace


SystemIconOverrideStore::Change::Change(const SystemIconOverrideStore& store)
    : store_(store), working_(store.workingState()) {
  undo_.revision = working_->snapshot.revision;
}

SystemIconOverrideStore::Change::~Change() {
  if (kept_) return;
  // Not saved: every entry back as it was.
  Snapshot& snapshot = working_->snapshot;
  undoEntries(*working_, snapshot.pendingOverrides, undo_.pendingOverrides);
  undoEntries(*working_, snapshot.records, undo_.records);
  if (undo_.pendingDeletionFilenames) snapshot.pendingDeletionFilenames = std::move(*undo_.pendingDeletionFilenames);
  snapshot.revision = undo_.revision;
  if (attempted_) {
    // A write that failed part way may have left the files ahead of this state: the next hold reads them.
    std::lock_guard guard(store_.known_->lock);
    store_.known_->failedWrite = true;
  }
}

const SystemIconOverrideSnapshot& SystemIconOverrideStore::Change::snapshot() const { return working_->snapshot; }

void SystemIconOverrideStore::Change::setPending(std::string key, SystemIconOverridePendingRecord record) {
  setEntry(*working_, working_->snapshot.pendingOverrides, undo_.pendingOverrides, std::move(key), std::move(record));
}

void SystemIconOverrideStore::Change::erasePending(std::string key) {
  eraseEntry(*working_, working_->snapshot.pendingOverrides, undo_.pendingOverrides, key);
}

void SystemIconOverrideStore::Change::setRecord(std::string key, SystemIconOverrideRecord record) {
  setEntry(*working_, working_->snapshot.records, undo_.records, std::move(key), std::move(record));
}

void SystemIconOverrideStore::Change::eraseRecord(std::string key) {
  eraseEntry(*working_, working_->snapshot.records, undo_.records, key);
}

void SystemIconOverrideStore::Change::saveDeletions() {
  if (!undo_.pendingDeletionFilenames) undo_.pendingDeletionFilenames = working_->snapshot.pendingDeletionFilenames;
}

void SystemIconOverrideStore::Change::queueDeletion(std::string name) {
  auto& names = working_->snapshot.pendingDeletionFilenames;
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  saveDeletions();
  names.push_back(std::move(name));
}

void SystemIconOverrideStore::Change::unqueueDeletion(std::string name) {
  auto& names = working_->snapshot.pendingDeletionFilenames;
  if (std::find(names.begin(), names.end(), name) == names.end()) return;
  saveDeletions();
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

void SystemIconOverrideStore::Change::replaceDeletions(std::vector<std::string> names) {
  saveDeletions();
  working_->snapshot.pendingDeletionFilenames = std::move(names);
}

void SystemIconOverrideStore::Change::advanceRevision() {
  working_->snapshot.revision = nextRevision(working_->snapshot.revision);
}

void SystemIconOverrideStore::writeManagedFile(platform::ByteView bytes, const fs::path& fileURL, bool freshName) const {
  requirePrivateDirectory();
  // A file of the store directory, within a hold: written through the directory the lock opened.
  const int held = fileURL.parent_path() == directoryURL ? known_->directoryOfHold() : -1;
  library::DirectoryDescriptor parent;
  if (held < 0) parent = library::openPrivateDirectory(fileURL.parent_path());
  const int directory = held >= 0 ? held : parent.get();
  library::writeFileAtomically(bytes, fileURL.filename().string(), directory);
  if (!freshName) library::removeInterruptedTemporaries(fileURL.filename().string(), directory);
}

}  // namespace quillet::systemicons
