// The override store: construction, directories, the lock and loading (candidates, choice, repair, legacy import,
// normalisation, migration). The change log is in OverrideStoreChangeLog.cpp, saving in OverrideStoreSaving.cpp.
#include "systemicons/support/OverrideStore.h"
#include "systemicons/support/OverrideStoreInternals.h"

namespace quillet::systemicons {

// ---- Construction and directories ----

SystemIconOverrideStore::SystemIconOverrideStore(Configuration c)
    : directoryURL(c.directoryURL),
      legacyAssetsDirectoryURL(c.legacyAssetsDirectoryURL.value_or(c.directoryURL)),
      primaryURL(c.directoryURL / kOverrideManifestFilename),
      backupURL(c.directoryURL / kOverrideBackupFilename),
      changeLogURL(c.directoryURL / kOverrideChangeLogFilename),
      defaults(std::move(c.defaults)),
      applicationResolver(std::move(c.applicationResolver)),
      homeDirectory(rules::standardizedPath(c.homeDirectory)),
      paths(std::move(c.paths)),
      lockWaitBound(c.lockWaitBound),
      changeLogFoldBytes(c.changeLogFoldBytes),
      known_(std::make_shared<KnownCopies>()) {}

std::shared_ptr<SystemIconOverrideStore> SystemIconOverrideStore::standard(
    const platform::Paths& paths, std::shared_ptr<platform::UserDefaults> defaults,
    ApplicationResolver applicationResolver, const std::optional<std::string>& mainBundleIdentifier) {
  Configuration configuration{defaultDirectoryURL(mainBundleIdentifier, paths), defaultLegacyAssetsDirectoryURL(paths),
                              std::move(defaults), std::move(applicationResolver),
                              platform::Paths::home().string(), paths};
  return std::make_shared<SystemIconOverrideStore>(std::move(configuration));
}

int SystemIconOverrideStore::priority(Source source) {
  static constexpr int table[] = {4, 2, 3, 1, 0};
  return table[static_cast<int>(source)];
}

fs::path SystemIconOverrideStore::defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                      const platform::Paths& paths) {
  const bool local = bundleIdentifier && bundleIdentifier->ends_with(".Local");
  return paths.userApplicationSupport() / (local ? "Quillet Local" : "Quillet") / "SystemIcons";
}

fs::path SystemIconOverrideStore::defaultLegacyAssetsDirectoryURL(const platform::Paths& paths) {
  return paths.userApplicationSupport() / "Kavro" / "SystemIcons";
}

void SystemIconOverrideStore::requirePrivateDirectory() const {
  // Within a hold the lock checked the directory and keeps it open: it is not checked again.
  if (known_->directoryOfHold() >= 0) return;
  try {
    library::openPrivateDirectory(directoryURL);
  } catch (...) {
    throw StoreError(Kind::unsafeManagedDirectory);
  }
}

std::optional<platform::Bytes> SystemIconOverrideStore::readValidatedImage(const fs::path& fileURL) {
  platform::Bytes bytes;
  if (readBounded(fileURL, kMaximumOverrideImageBytes, bytes) != BoundedRead::ok || !isValidOverrideImage(bytes))
    return std::nullopt;
  return bytes;
}

bool SystemIconOverrideStore::holdsStagedImage(const fs::path& fileURL, std::int64_t byteCount,
                                               const std::string& digest) const {
  platform::Bytes bytes;
  if (readBounded(fileURL, kMaximumOverrideImageBytes, bytes) != BoundedRead::ok) return false;
  if (static_cast<std::int64_t>(bytes.size()) != byteCount) return false;
  const std::string actual = assetDigest(bytes);
  if (actual != digest) return false;
  return known_->isKnownValidImage(actual) || isValidOverrideImage(bytes);
}

void SystemIconOverrideStore::rememberValidImage(const std::string& digest) const { known_->rememberValidImage(digest); }

// ---- Lock ----

SystemIconOverrideStore::ManifestLock::ManifestLock(const SystemIconOverrideStore& store) {
  const std::string directory = rules::standardizedPath(store.directoryURL.string());
  FileDescriptor directoryFd;
  if (store.known_->directoryOfHold() < 0 && library::standardizedPath(store.directoryURL.string()) == directory) {
    // The private directory's check opens the directory at this very path, no-follow: its descriptor is the
    // lock's, rather than a second open of the same path.
    try {
      directoryFd.fd = library::openPrivateDirectory(store.directoryURL).release();
    } catch (...) {
      throw StoreError(Kind::unsafeManagedDirectory);
    }
  } else {
    store.requirePrivateDirectory();
    directoryFd.fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (directoryFd.fd < 0) throw StoreError(Kind::unsafeManagedDirectory);
  const std::string lockPath = (fs::path(directory) / store.lockFilename).string();
  FileDescriptor lockFd;
  try {
    lockFd.fd = library::lockFileWithinBound(store.lockFilename, directoryFd.fd, lockPath, store.lockWaitBound);
  } catch (const library::LockWaitExpired&) {
    throw StoreError::lockBusy(lockPath);
  } catch (...) {
    throw StoreError(Kind::unsafeManagedDirectory);
  }
  directoryFd_ = std::exchange(directoryFd.fd, -1);
  lockFd_ = std::exchange(lockFd.fd, -1);
  known_ = store.known_;
  exceptions_ = std::uncaught_exceptions();
  known_->beginHold(directoryFd_);
}

SystemIconOverrideStore::ManifestLock::~ManifestLock() {
  known_->endHold(std::uncaught_exceptions() == exceptions_, directoryFd_);
  ::flock(lockFd_, LOCK_UN);
  ::close(lockFd_);
  ::close(directoryFd_);
}

// ---- Loading ----

SystemIconOverrideStore::CopyReading SystemIconOverrideStore::readCopy(const fs::path& fileURL) const {
  CopyReading reading;
  auto bytes = std::make_shared<platform::Bytes>();
  const BoundedRead read = readBounded(fileURL, maximumSnapshotBytes, *bytes, &reading.mark);
  // Only an accepted copy is taken on trust later; anything else is read again.
  if (read != BoundedRead::ok) reading.mark.reset();
  switch (read) {
    case BoundedRead::absent:
      reading.state = CopyState::absent;
      return reading;
    case BoundedRead::unreadable:
      reading.state = CopyState::unreadable;
      return reading;
    case BoundedRead::directory:
      reading.state = CopyState::directory;
      return reading;
    case BoundedRead::overLimit:
      reading.state = CopyState::tooLarge;
      return reading;
    case BoundedRead::ok:
      break;
  }
  try {
    reading.snapshot = known_->decode(*bytes);
  } catch (const StoreError& error) {
    // Written by a newer version: refused, and kept under a second name before anything can replace it.
    if (error.kind() == Kind::unsupportedSchema) {
      library::DirectoryDescriptor directory = library::openPrivateDirectory(fileURL.parent_path());
      library::keepDamagedFileAside(fileURL.filename().string(), directory.get(), "newer-schema");
    }
    throw;
  }
  reading.state = reading.snapshot ? CopyState::accepted : CopyState::undecodable;
  reading.bytes = std::move(bytes);
  return reading;
}

std::optional<SystemIconOverrideStore::Candidate> SystemIconOverrideStore::readCandidate(const fs::path& fileURL,
                                                                                         Source source, bool& tooLarge,
                                                                                         CopyState* state) const {
  CopyReading reading = readCopy(fileURL);
  if (state) *state = reading.state;
  if (reading.state == CopyState::tooLarge) tooLarge = true;
  if (reading.state != CopyState::accepted) return std::nullopt;
  return Candidate{*reading.snapshot, source, *reading.bytes};
}

std::optional<std::string> SystemIconOverrideStore::keepCopyAside(const fs::path& fileURL, CopyState state) const {
  const char* why = nullptr;
  switch (state) {
    case CopyState::absent:
    case CopyState::accepted:
      return std::nullopt;
    case CopyState::directory:
      // Moved aside whole, so that the name is free for the next document.
      why = "unreadable";
      break;
    case CopyState::unreadable:
      why = "unreadable";
      break;
    case CopyState::tooLarge:
      why = "too-large";
      break;
    case CopyState::undecodable:
      why = "damaged";
      break;
  }
  library::DirectoryDescriptor directory = library::openPrivateDirectory(fileURL.parent_path());
  return library::keepDamagedFileAside(fileURL.filename().string(), directory.get(), why);
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadBestCandidate() const {
  bool damagedCopySeen = false;
  return loadBestCandidate(damagedCopySeen);
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadBestCandidate(
    bool& damagedCopySeen) const {
  BestState best = loadBestState(damagedCopySeen);
  return {*best.state, best.source};
}

SystemIconOverrideStore::BestState SystemIconOverrideStore::loadBestState(bool& damagedCopySeen) const {
  requirePrivateDirectory();
  const bool holding = known_->holding();
  if (holding) {
    // The state the last operation of this process left, while no file changed since and the defaults hold the
    // mirror as it was then: what reading them all again would give.
    if (std::optional<KnownCopies::Settled> settled = known_->takeOffered()) {
      // The directory the lock opened for this hold.
      const int directory = known_->directoryOfHold();
      const auto same = [directory](const std::optional<OverrideFileMark>& known, const fs::path& url) {
        return known && markAt(url, directory) == known;
      };
      if (defaults->generation() == settled->mirrorGeneration && same(settled->primary.mark, primaryURL) &&
          same(settled->backup.mark, backupURL) && same(settled->changeLog->mark, changeLogURL)) {
        const bool directoryAsLeft =
            settled->directory && directory >= 0 && directoryMark(directory) == settled->directory;
        std::lock_guard guard(known_->lock);
        known_->primary = settled->primary;
        known_->backup = settled->backup;
        known_->changeLog = settled->changeLog;
        known_->validBase = settled->state;
        known_->candidate = settled->primary.snapshot;
        known_->mirrorGeneration = settled->mirrorGeneration;
        known_->listingSkippable = directoryAsLeft;
        return BestState{settled->state, Source::primary, settled->working};
      }
    }
  }
  CopyReading primary = readCopy(primaryURL);
  CopyReading backup = readCopy(backupURL);
  bool tooLarge = primary.state == CopyState::tooLarge || backup.state == CopyState::tooLarge;
  // A copy that exists but was not accepted is kept before any repair or save can replace it. A directory at
  // either name holds no copy at all: it is moved aside whole and stands in nobody's way.
  std::optional<std::string> primaryKeptAs;
  for (CopyReading* copy : {&primary, &backup}) {
    const fs::path& url = copy == &primary ? primaryURL : backupURL;
    if (copy->state == CopyState::absent || copy->state == CopyState::accepted) continue;
    if (copy->state == CopyState::directory) {
      keepCopyAside(url, copy->state);
      *copy = CopyReading{};
      continue;
    }
    damagedCopySeen = true;
    auto kept = keepCopyAside(url, copy->state);
    if (copy == &primary) primaryKeptAs = std::move(kept);
  }
  struct Choice {
    std::shared_ptr<const Snapshot> snapshot;
    Source source;
    std::shared_ptr<const platform::Bytes> bytes;
  };
  std::vector<Choice> candidates;
  if (primary.state == CopyState::accepted) candidates.push_back({primary.snapshot, Source::primary, primary.bytes});
  if (backup.state == CopyState::accepted) candidates.push_back({backup.snapshot, Source::backup, backup.bytes});
  // Taken before the mirror is read: a change in between reads as a change next time.
  const std::uint64_t mirrorGeneration = defaults->generation();
  if (auto mirror = defaults->data(snapshotDefaultsKey)) {
    if (static_cast<std::int64_t>(mirror->size()) > maximumSnapshotBytes) {
      tooLarge = true;
    } else if (auto snapshot = known_->decode(*mirror)) {
      candidates.push_back({std::move(snapshot), Source::defaultsSnapshot,
                            std::make_shared<const platform::Bytes>(std::move(*mirror))});
    }
  }
  // Read before anything is repaired: a record file that cannot be read changes nothing.
  auto changeLog = std::make_shared<ChangeLogReading>(readChangeLog());
  std::shared_ptr<const Snapshot> candidate;
  const auto remember = [&](std::shared_ptr<const Snapshot> base) {
    if (!holding) return;
    std::lock_guard guard(known_->lock);
    known_->mirrorGeneration = mirrorGeneration;
    known_->primary = primary;
    known_->backup = backup;
    known_->validBase = std::move(base);
    known_->changeLog = changeLog;
    known_->candidate = candidate;
  };
  if (!candidates.empty()) {
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const auto& a = *candidates[i].snapshot;
      const auto& b = *candidates[chosen].snapshot;
      if (a.revision > b.revision ||
          (a.revision == b.revision && priority(candidates[i].source) > priority(candidates[chosen].source)))
        chosen = i;
    }
    const Choice& best = candidates[chosen];
    candidate = best.snapshot;
    std::shared_ptr<const Snapshot> state = best.snapshot;
    if (!changeLog->records.empty() && changeLog->lastRevision() > state->revision) {
      state = std::make_shared<const Snapshot>(replayChanges(*state, *changeLog));
    }
    if (best.source != Source::primary && primary.state != CopyState::directory) {
      try {
        writeManagedFile(*best.bytes, primaryURL);
        primary = CopyReading{CopyState::accepted, markAt(primaryURL, known_->directoryOfHold()), best.bytes, best.snapshot};
      } catch (...) {
        // The copy that was chosen is still returned; the next save writes the primary.
      }
    }
    remember(state);
    return BestState{std::move(state), best.source, nullptr};
  }
  if (tooLarge) throw StoreError(Kind::snapshotTooLarge);
  if (damagedCopySeen) {
    const bool primaryDamaged = primary.state != CopyState::absent;
    throw StoreError::damagedSnapshot((primaryDamaged ? primaryURL : backupURL).string(),
                                      primaryDamaged ? primaryKeptAs : std::nullopt,
                                      (primaryDamaged ? primary.state : backup.state) == CopyState::directory);
  }
  // Records without any copy they could follow.
  if (!changeLog->records.empty()) refuseUnfollowedChanges(*this);
  remember(nullptr);
  Snapshot legacy = loadLegacySnapshot();
  if (!legacy.records.empty())
    return BestState{std::make_shared<const Snapshot>(std::move(legacy)), Source::legacyDefaults, nullptr};
  return BestState{std::make_shared<const Snapshot>(), Source::empty, nullptr};
}

SystemIconOverrideSnapshot SystemIconOverrideStore::loadLegacySnapshot() const {
  Snapshot snapshot;
  auto dictionary = defaults->dictionary(legacyOverridesKey);
  if (!dictionary) return snapshot;
  for (const auto& [key, value] : *dictionary) {
    if (!value.as<std::string>()) return snapshot;
  }
  for (const auto& [identifier, value] : *dictionary) {  // std::map: ascending identifiers
    if (!isValidBundleIdentifier(identifier)) continue;
    const std::string path = rules::standardizedPath(*value.as<std::string>());
    if (!path.starts_with("/")) continue;
    auto target = resolveInstalledApplicationTarget(path, identifier, homeDirectory, paths);
    if (!target && applicationResolver) {
      if (auto url = applicationResolver(identifier)) target = resolveInstalledApplicationTarget(*url, identifier, homeDirectory, paths);
    }
    if (!target) continue;
    const std::string name = identifier + kManagedAssetSuffix;
    if (!library::isSafeManagedFilename(name)) throw StoreError(Kind::invalidBundleIdentifier);
    const fs::path inStore = directoryURL / name;
    const fs::path inLegacy = legacyAssetsDirectoryURL / name;
    bool fromLegacy = false;
    auto image = readValidatedImage(inStore);
    if (!image) {
      image = readValidatedImage(inLegacy);
      fromLegacy = true;
    }
    if (!image) continue;
    if (fromLegacy && rules::standardizedPath(inStore.string()) != rules::standardizedPath(inLegacy.string()))
      writeManagedFile(*image, inStore);
    snapshot.records[identifier] = SystemIconOverrideRecord{target->url, name, SystemIconOverrideRecord::State::active};
  }
  return snapshot;
}

std::vector<std::string> SystemIconOverrideStore::pendingDeletionsAfterDeleting(const Snapshot& snapshot) const {
  std::vector<std::string> kept;
  if (snapshot.pendingDeletionFilenames.empty()) return kept;
  std::set<std::string> distinct(snapshot.pendingDeletionFilenames.begin(), snapshot.pendingDeletionFilenames.end());
  // The working state counts the names its entries use; otherwise a short queue (the usual one) looks each name
  // up among the entries instead of indexing them all.
  std::shared_ptr<Working> working;
  if (known_->holding()) {
    std::lock_guard guard(known_->lock);
    if (known_->working && &known_->working->snapshot == &snapshot) working = known_->working;
  }
  if (working) working->index();
  std::set<std::string_view> index;
  if (!working && distinct.size() > 16) {
    for (const auto& [key, record] : snapshot.records) index.insert(record.assetFilename);
    for (const auto& [key, record] : snapshot.pendingOverrides) index.insert(record.assetFilename);
  }
  const auto referenced = [&](const std::string& name) {
    if (working) return working->uses(working->assetUses, name) > 0;
    if (distinct.size() > 16) return index.count(name) > 0;
    for (const auto& [key, record] : snapshot.records)
      if (record.assetFilename == name) return true;
    for (const auto& [key, record] : snapshot.pendingOverrides)
      if (record.assetFilename == name) return true;
    return false;
  };
  // Removed together, with one sync of the directory for all of them.
  std::vector<std::string> unreferenced;
  for (const std::string& name : distinct) {
    if (!library::isSafeManagedFilename(name) || referenced(name)) continue;
    unreferenced.push_back(name);
  }
  // Within a hold, through the directory the lock opened and checked.
  const int held = known_->directoryOfHold();
  if (held < 0) return library::removeFilesDurably(unreferenced, directoryURL);
  return library::removeFilesDurably(unreferenced, held);
}

bool SystemIconOverrideStore::normalizeSnapshot(Snapshot& snapshot, bool deletesFiles) const {
  requirePrivateDirectory();
  bool changed = false;
  std::vector<std::string> kept =
      deletesFiles ? pendingDeletionsAfterDeleting(snapshot) : snapshot.pendingDeletionFilenames;
  if (kept != snapshot.pendingDeletionFilenames) {
    snapshot.pendingDeletionFilenames = std::move(kept);
    changed = true;
  }

  // The directory as the last operation of this process left it, when that one's listing (or the one it relied
  // on) left nothing to act on: a listing now finds the same. Every change queues the images it stops naming,
  // and only a stage adds one (named in the snapshot).
  const bool holding = known_->holding();
  if (holding && deletesFiles) {
    std::lock_guard guard(known_->lock);
    if (known_->listingSkippable) {
      known_->listingClean = true;
      return changed;
    }
  }
  std::set<std::string> referenced;
  for (const auto& [key, record] : snapshot.records) referenced.insert(record.assetFilename);
  for (const auto& [key, record] : snapshot.pendingOverrides) referenced.insert(record.assetFilename);
  const std::set<std::string> queued(snapshot.pendingDeletionFilenames.begin(), snapshot.pendingDeletionFilenames.end());
  // Whether every image left in the directory is named in the snapshot or queued.
  bool clean = true;

  std::vector<std::string> names;
  {
    const std::string directory = rules::standardizedPath(directoryURL.string());
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) platform::throwPosixFileError(directory, errno);
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      const int code = errno;
      ::close(fd);
      platform::throwPosixFileError(directory, code);
    }
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0) platform::throwPosixFileError(directory, code);
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (platform::lowercasedPathExtension(name) != "png") continue;
    if (referenced.count(name) || queued.count(name)) continue;
    if (isManagedAssetFilename(name)) {
      // After a damaged copy the chosen snapshot may be older than what the user saved: keep every asset.
      if (!deletesFiles) {
        clean = false;
        continue;
      }
      try {
        library::removeFileDurably(name, directoryURL);
      } catch (...) {
        snapshot.pendingDeletionFilenames.push_back(name);
      }
      changed = true;
      continue;
    }
    if (!name.ends_with(kManagedAssetSuffix)) continue;
    // A stray image not adopted now may be adopted by a later listing (another snapshot or resolver answer).
    clean = false;
    const std::string stem = name.substr(0, name.size() - 4);
    // A stray "<identifier>.png" is adopted only for an application without a saved record: a record already
    // names its own asset and state (a restored icon must not come back as active).
    if (!isValidBundleIdentifier(stem) || snapshot.pendingOverrides.count(stem) || snapshot.records.count(stem)) continue;
    if (!readValidatedImage(directoryURL / name) || !applicationResolver) continue;
    auto url = applicationResolver(stem);
    if (!url) continue;
    auto target = resolveInstalledApplicationTarget(*url, stem, homeDirectory, paths);
    if (!target) continue;
    snapshot.records[stem] =
        SystemIconOverrideRecord{rules::standardizedPath(target->url), name, SystemIconOverrideRecord::State::active};
    changed = true;
  }
  if (holding && clean && deletesFiles) {
    std::lock_guard guard(known_->lock);
    known_->listingClean = true;
  }
  return changed;
}

// A loaded state made sound (normalizeSnapshot) and brought to the current schema; saved at a new revision when
// either changed it or it came from the legacy defaults. normalized runs, before the save, when the normalisation
// changed an entry.
void SystemIconOverrideStore::settleLoadedSnapshot(Snapshot& snapshot, bool damagedCopySeen, Source source,
                                                   const std::function<void()>& normalized) const {
  const bool changed = normalizeSnapshot(snapshot, !damagedCopySeen);
  if (changed && normalized) normalized();
  bool save = changed || source == Source::legacyDefaults;
  if (snapshot.schemaVersion < kCurrentOverrideSchemaVersion) {
    snapshot.schemaVersion = kCurrentOverrideSchemaVersion;
    save = true;
  }
  if (save) {
    snapshot.revision = nextRevision(snapshot.revision);
    saveSnapshot(snapshot);
  }
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadNormalizedSnapshot()
    const {
  if (!known_->holding()) {
    // Not under this store's lock: nothing is kept for later.
    bool damagedCopySeen = false;
    auto [snapshot, source] = loadBestCandidate(damagedCopySeen);
    settleLoadedSnapshot(snapshot, damagedCopySeen, source);
    return {std::move(snapshot), source};
  }
  const Source source = loadWorkingState();
  return {workingState()->snapshot, source};
}

SystemIconOverrideStore::Source SystemIconOverrideStore::loadWorkingState() const {
  if (!known_->holding()) throw std::logic_error("the override store's state is loaded under its lock");
  bool damagedCopySeen = false;
  BestState best = loadBestState(damagedCopySeen);
  // The state the last hold left is changed in place; a state read from the files is copied once (a decoded
  // copy is shared with what this process knows of the files' bytes).
  std::shared_ptr<Working> working = best.working;
  if (!working || &working->snapshot != best.state.get()) {
    working = std::make_shared<Working>();
    working->snapshot = *best.state;
  }
  {
    std::lock_guard guard(known_->lock);
    known_->working = working;
    // The valid state loaded is the working state's snapshot (the same values).
    if (known_->validBase) known_->validBase = std::shared_ptr<const Snapshot>(working, &working->snapshot);
  }
  Snapshot& snapshot = working->snapshot;
  try {
    settleLoadedSnapshot(snapshot, damagedCopySeen, best.source, [&] { working->indexed = false; });
  } catch (...) {
    // The state may have changed in memory only: nothing of it is kept.
    std::lock_guard guard(known_->lock);
    known_->working.reset();
    known_->validBase.reset();
    known_->failedWrite = true;
    throw;
  }
  return best.source;
}

const SystemIconOverrideSnapshot& SystemIconOverrideStore::workingSnapshot() const { return workingState()->snapshot; }

std::shared_ptr<SystemIconOverrideStore::Working> SystemIconOverrideStore::workingState() const {
  std::shared_ptr<Working> working;
  if (known_->holding()) {
    std::lock_guard guard(known_->lock);
    working = known_->working;
  }
  if (!working) throw std::logic_error("the override store's state is changed after it is loaded under its lock");
  return working;
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadSnapshot() const {
  return withManifestLock([&] { return loadNormalizedSnapshot(); });
}

}  // namespace quillet::systemicons
