// IconStorage: construction, start-up load, save, the two-phase store of a new icon, custom import and the
// library queries.
#include "library/IconStorage.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "library/DurableFiles.h"
#include "library/ImageValidation.h"
#include "library/LibraryLog.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "platform/UserDefaults.h"

namespace quillet::library {

namespace {

constexpr const char* kOlderManagedFolderNames[] = {"IconAssets", "QuilletIcons", "QuilletIcons-Local", "KavroIcons",
                                                    "KavroIcons-Local"};

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name key of the image match: folded case and diacritics, only letters, marks and digits kept.
std::string nameKey(const std::string& name) {
  const std::string folded = platform::unicode::foldCaseAndDiacritics(name);
  std::string key;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(folded.size());
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(folded.data(), offset, length, c);
    if (c < 0) continue;
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0) {
      key.append(folded, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    }
  }
  return key;
}

}  // namespace

std::vector<std::string> normalizedRecentStringIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(id);
    if (out.size() == 24) break;
  }
  return out;
}

// ---- construction and load ------------------------------------------------------------------------------------

IconStorage::IconStorage(Options options, platform::UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {
  const std::filesystem::path home = options.homeDirectory.empty() ? platform::Paths::home() : options.homeDirectory;
  if (options.legacyAssetDirectories) {
    for (const auto& directory : *options.legacyAssetDirectories) {
      legacyAssetDirectories_.emplace_back(standardizedPath(directory.string()));
    }
  } else if (!options.customIconsDirectory) {
    for (const char* folder : {"Desktop", "Documents", "Downloads"}) {
      legacyAssetDirectories_.emplace_back(standardizedPath((home / folder).string()));
    }
  }
  std::filesystem::path support = options.applicationSupportDirectory;
  if (support.empty()) support = platform::Paths::fromEnvironment().userApplicationSupport();
  const bool local = options.bundleIdentifier && endsWith(*options.bundleIdentifier, ".Local");
  const std::filesystem::path product = support / (local ? "Quillet Local" : "Quillet");
  customIconsDirectory_ = options.customIconsDirectory.value_or(product / "IconAssets");
  libraryDirectory_ = options.libraryDirectory.value_or(product / "IconLibrary");

  IconLibraryPersistence::Configuration configuration;
  configuration.directoryURL = libraryDirectory_;
  configuration.legacyIconsKey = customIconsKey_;
  configuration.legacyRecentsKey = recentIconsKey_;
  if (options.lockWaitBound) configuration.lockWaitBound = *options.lockWaitBound;
  libraryPersistence_ = std::make_unique<IconLibraryPersistence::Store>(configuration, defaults_);

  storeQueue_ = std::make_unique<platform::DispatchQueue>("orvex.Quillet.IconStorage.store");
  if (options.loadsInBackground) {
    loadsInBackground_ = true;
    startsMaintenanceAfterLoad_ = options.startsBackgroundMaintenance;
    loadLibraryInBackground();
    return;
  }
  loadLibrary();
  if (options.startsBackgroundMaintenance) startBackgroundMaintenance();
}

IconStorage::~IconStorage() {
  // Waiters still queued are told that they will never get the slot: each completes once, seeing the store gone.
  auto waiters = std::move(downloadedThemeAssetCommitWaiters_);
  downloadedThemeAssetCommitWaiters_.clear();
  alive_.reset();
  for (auto& waiter : waiters) {
    waiter->onStop.reset();
    waiter->completion(false);
  }
  // The queued saves still finish (the worker's end waits for them); their outcome no longer reaches anyone.
  auto saves = std::move(saveCompletions_);
  saveCompletions_.clear();
  for (auto& [sequence, completion] : saves) completion(false);
}

bool IconStorage::isQuarantined(const Icon& icon) const {
  auto url = icon.localImageURL();
  if (!url) return false;
  const LibraryURL standard = url->standardized();
  if (!standard.isFile) return false;
  for (const auto& directory : legacyAssetDirectories_) {
    std::string prefix = directory.string();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (standard.path.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::pair<Icon, bool> IconStorage::relocated(const Icon& icon) const {
  auto url = icon.localImageURL();
  if (!url || !url->isFile) return {icon, false};
  const LibraryURL standard = url->standardized();
  const std::string managed = standardizedPath(customIconsDirectory_.string());
  const std::string parent = standard.parentPath();
  if (parent == managed) return {icon, false};
  const std::string folderName = LibraryURL::file(parent).lastPathComponent();
  const std::string filename = standard.lastPathComponent();
  const bool olderFolder = std::any_of(std::begin(kOlderManagedFolderNames), std::end(kOlderManagedFolderNames),
                                       [&](const char* name) { return folderName == name; });
  if (!olderFolder || !isSafeManagedFilename(filename)) return {icon, false};
  struct stat status {};
  const std::string candidate = managed + "/" + filename;
  if (::stat(candidate.c_str(), &status) != 0) return {icon, false};
  Icon moved = icon;
  moved.localImageURLString = fileURLString(candidate);
  return {moved, true};
}

struct IconStorage::LoadedLibrary {
  std::optional<std::string> failure;
  std::uint64_t revision = 0;
  std::vector<Icon> icons;
  std::vector<Icon> quarantinedIcons;
  std::vector<std::string> recents;
  std::vector<RemoteIconFavorite> remoteFavorites;
  std::vector<LocalIconTheme> localThemes;
  std::vector<ThemeFavorite> themeFavorites;
  std::set<std::string> pendingDeletions;
  std::vector<PendingIconImport> pendingImports;
  std::vector<PendingIconImport> quarantinedPendingImports;
  // The document must be written again (it came from the keys of earlier versions, an older schema, or names
  // icons in an older managed folder).
  bool needsSave = false;
};

IconStorage::LoadedLibrary IconStorage::readLibrary() {
  LoadedLibrary loaded;
  IconLibraryPersistence::LoadResult result;
  try {
    result = libraryPersistence_->load();
  } catch (const std::exception& error) {
    loaded.failure = error.what();
    workerFailure_ = saveFailureCause(error);
    std::vector<std::string> recents;
    if (auto stored = defaults_.array(recentIconsKey_)) {
      bool allText = true;
      for (const auto& value : *stored) {
        if (const auto* text = value.as<std::string>()) {
          recents.push_back(*text);
        } else {
          allText = false;
        }
      }
      if (!allText) recents.clear();
    }
    loaded.recents = normalizedRecentStringIDs(recents);
    if (auto data = defaults_.data(customIconsKey_)) {
      try {
        for (auto& icon : iconsFromJson(platform::json::parse(platform::stringFromBytes(*data)))) {
          if (isQuarantined(icon)) {
            loaded.quarantinedIcons.push_back(std::move(icon));
          } else if (icon.localImageURL()) {
            loaded.icons.push_back(std::move(icon));
          }
        }
      } catch (const std::exception&) {
        loaded.icons.clear();
        loaded.quarantinedIcons.clear();
      }
    }
    storageLog().error("Failed to load the durable icon library: {}", {platform::pub(error.what())});
    return loaded;
  }

  IconLibrarySnapshot& snapshot = result.snapshot;
  loaded.revision = snapshot.revision;
  bool anyRelocated = false;
  for (const auto& icon : snapshot.icons) {
    if (isQuarantined(icon)) {
      loaded.quarantinedIcons.push_back(icon);
      continue;
    }
    auto [moved, changed] = relocated(icon);
    anyRelocated = anyRelocated || changed;
    if (moved.localImageURL()) loaded.icons.push_back(std::move(moved));
  }
  loaded.recents = normalizedRecentStringIDs(snapshot.recentStringIDs);
  loaded.remoteFavorites = std::move(snapshot.remoteFavorites);
  loaded.localThemes = std::move(snapshot.localThemes);
  loaded.themeFavorites = std::move(snapshot.themeFavorites);
  for (const auto& name : snapshot.pendingDeletionFilenames) {
    if (isSafeManagedFilename(name)) loaded.pendingDeletions.insert(name);
  }
  for (const auto& pending : snapshot.pendingImports) {
    if (isQuarantined(pending.icon)) {
      loaded.quarantinedPendingImports.push_back(pending);
      continue;
    }
    auto [moved, changed] = relocated(pending.icon);
    anyRelocated = anyRelocated || changed;
    loaded.pendingImports.push_back({std::move(moved), pending.addToRecents});
  }
  loaded.needsSave = result.source == IconLibraryPersistence::Source::legacyDefaults ||
                     snapshot.schemaVersion < kCurrentLibrarySchemaVersion || anyRelocated;
  return loaded;
}

void IconStorage::adoptLibrary(LoadedLibrary loaded) {
  persistenceLoadError_ = loaded.failure;
  libraryUnavailableReason_ = std::move(loaded.failure);
  libraryRevision_ = loaded.revision;
  allIcons_ = std::move(loaded.icons);
  quarantinedExternalIcons_ = std::move(loaded.quarantinedIcons);
  recentStringIds_ = std::move(loaded.recents);
  remoteFavorites_ = std::move(loaded.remoteFavorites);
  localThemes_ = std::move(loaded.localThemes);
  themeFavorites_ = std::move(loaded.themeFavorites);
  pendingDeletionFilenames_ = std::move(loaded.pendingDeletions);
  pendingImports_ = std::move(loaded.pendingImports);
  quarantinedExternalPendingImports_ = std::move(loaded.quarantinedPendingImports);
}

// The synchronous load of a store built without loadsInBackground (tests and tools; the application's window
// loads in the background). The rewrite of an older document is part of it, on the worker.
void IconStorage::loadLibrary() {
  LoadedLibrary loaded;
  storeQueue_->sync([&] {
    loaded = readLibrary();
    if (!loaded.failure) keepLoadedDocument(loaded);
    if (!loaded.failure && loaded.needsSave) rewriteLoadedDocument(loaded);
  });
  adoptLibrary(std::move(loaded));
}

void IconStorage::rewriteLoadedDocument(LoadedLibrary& loaded) {
  IconLibrarySnapshot snapshot = composeSnapshot(loaded.revision, loaded.icons, loaded.quarantinedIcons,
                                                 loaded.recents, loaded.pendingDeletions, loaded.pendingImports,
                                                 loaded.quarantinedPendingImports, loaded.remoteFavorites,
                                                 loaded.localThemes, loaded.themeFavorites);
  if (writeSnapshot(snapshot, loaded.revision)) {
    keepDocument(std::move(snapshot), loaded.quarantinedIcons.size(), loaded.quarantinedPendingImports.size());
  }
}

void IconStorage::reloadLibrary() {
  if (!loadsInBackground_ || isLoading_ || !persistenceLoadError_) return;
  loadLibraryInBackground();
  emit libraryUnavailableReasonChanged();
  emit loadingChanged();
}

void IconStorage::loadLibraryInBackground() {
  isLoading_ = true;
  libraryUnavailableReason_ = kLibraryLoadingStatus;
  std::weak_ptr<int> alive = alive_;
  storeQueue_->async([this, alive] {
    auto loaded = std::make_shared<LoadedLibrary>(readLibrary());
    if (!loaded->failure) keepLoadedDocument(*loaded);
    // The rewrite of an older document happens here too, before anything is published: no change of the main
    // thread can come between (every change is refused while the load runs).
    if (!loaded->failure && loaded->needsSave) rewriteLoadedDocument(*loaded);
    platform::MainExecutor::shared().post([this, alive, loaded] {
      if (alive.expired()) return;
      adoptLibrary(std::move(*loaded));
      isLoading_ = false;
      publishAdopted();
      emit libraryUnavailableReasonChanged();
      emit loadingChanged();
      // The managed folder's pass compares the folder with the lists: only once they are known (once).
      if (std::exchange(startsMaintenanceAfterLoad_, false)) startBackgroundMaintenance();
    });
  });
}

void IconStorage::publishAdopted() {
  emit allIconsChanged();
  emit localThemesChanged();
  emit recentStringIdsChanged();
  emit remoteFavoritesChanged();
  emit themeFavoritesChanged();
}

// ---- the worker ------------------------------------------------------------------------------------------------

void IconStorage::postToMain(std::function<void()> result) {
  {
    std::lock_guard lock(resultsMutex_);
    results_.push_back(std::move(result));
  }
  std::weak_ptr<int> alive = workerAlive_;
  platform::MainExecutor::shared().post([this, alive] {
    if (!alive.expired()) deliverWorkerResults();
  });
}

void IconStorage::deliverWorkerResults() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(resultsMutex_);
      if (results_.empty()) return;
      next = std::move(results_.front());
      results_.erase(results_.begin());
    }
    next();
  }
}

void IconStorage::applyUndeliveredImports(IconLibrarySnapshot& snapshot, std::size_t quarantinedIcons,
                                          std::uint64_t delivered, bool& refused) {
  std::erase_if(undeliveredImports_, [&](const ImportEffect& effect) { return effect.sequence <= delivered; });
  for (const auto& effect : undeliveredImports_) {
    if (effect.reloaded) refused = true;
    if (!effect.pendingStays) {
      std::erase_if(snapshot.pendingImports,
                    [&](const PendingIconImport& item) { return item.icon.stringId == effect.icon.stringId; });
    }
    if (effect.stored) {
      auto& icons = snapshot.icons;
      const std::size_t tail = std::min(quarantinedIcons, icons.size());
      icons.insert(icons.end() - static_cast<std::ptrdiff_t>(tail), effect.icon);
    }
  }
}

void IconStorage::keepDocument(IconLibrarySnapshot snapshot, std::size_t quarantinedIcons,
                               std::size_t quarantinedPending) {
  document_ = WorkerDocument{std::move(snapshot), quarantinedIcons, quarantinedPending};
}

void IconStorage::keepLoadedDocument(const LoadedLibrary& loaded) {
  IconLibrarySnapshot snapshot = composeSnapshot(loaded.revision, loaded.icons, loaded.quarantinedIcons, loaded.recents,
                                                 loaded.pendingDeletions, loaded.pendingImports,
                                                 loaded.quarantinedPendingImports, loaded.remoteFavorites,
                                                 loaded.localThemes, loaded.themeFavorites);
  snapshot.revision = loaded.revision;
  keepDocument(std::move(snapshot), loaded.quarantinedIcons.size(), loaded.quarantinedPendingImports.size());
}

bool IconStorage::writeImportChange(std::vector<PendingIconImport> pending, const std::vector<const Icon*>& added) {
  if (!document_) return false;
  // The change is made in the document itself (no copy of its lists) and taken back when the write fails, so
  // that the worker's document stays what the disk holds.
  IconLibrarySnapshot& snapshot = document_->snapshot;
  auto& icons = snapshot.icons;
  const auto at = static_cast<std::ptrdiff_t>(icons.size() - std::min(document_->quarantinedIcons, icons.size()));
  std::swap(snapshot.pendingImports, pending);
  icons.reserve(icons.size() + added.size());
  for (std::size_t i = 0; i < added.size(); ++i) icons.insert(icons.begin() + at + static_cast<std::ptrdiff_t>(i), *added[i]);
  std::uint64_t revision = snapshot.revision;
  snapshot.revision = revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
  if (writeSnapshot(snapshot, revision)) return true;
  snapshot.revision = revision;
  icons.erase(icons.begin() + at, icons.begin() + at + static_cast<std::ptrdiff_t>(added.size()));
  std::swap(snapshot.pendingImports, pending);
  return false;
}

// ---- published setters ----------------------------------------------------------------------------------------

void IconStorage::setAllIcons(std::vector<Icon> icons) {
  allIcons_ = std::move(icons);
  emit allIconsChanged();
}
void IconStorage::setLocalThemes(std::vector<LocalIconTheme> themes) {
  localThemes_ = std::move(themes);
  emit localThemesChanged();
}
void IconStorage::setRecentStringIds(std::vector<std::string> ids) {
  recentStringIds_ = std::move(ids);
  emit recentStringIdsChanged();
}
void IconStorage::setRemoteFavorites(std::vector<RemoteIconFavorite> favorites) {
  remoteFavorites_ = std::move(favorites);
  emit remoteFavoritesChanged();
}
void IconStorage::setThemeFavorites(std::vector<ThemeFavorite> favorites) {
  themeFavorites_ = std::move(favorites);
  emit themeFavoritesChanged();
}
void IconStorage::setLastImportFailure(std::optional<std::string> text) {
  lastImportFailure_ = std::move(text);
  emit lastImportFailureChanged();
}

void IconStorage::removePendingImports(const std::set<std::string>& stringIds) {
  std::erase_if(pendingImports_, [&](const PendingIconImport& pending) { return stringIds.count(pending.icon.stringId); });
}

// ---- save -----------------------------------------------------------------------------------------------------

IconLibrarySnapshot IconStorage::composeSnapshot(
    std::uint64_t revision, const std::vector<Icon>& icons, const std::vector<Icon>& quarantinedIcons,
    const std::vector<std::string>& recents, const std::set<std::string>& pendingDeletions,
    const std::vector<PendingIconImport>& pendingImports, const std::vector<PendingIconImport>& quarantinedPendingImports,
    const std::vector<RemoteIconFavorite>& remoteFavorites, const std::vector<LocalIconTheme>& localThemes,
    const std::vector<ThemeFavorite>& themeFavorites) {
  IconLibrarySnapshot snapshot;
  snapshot.schemaVersion = kCurrentLibrarySchemaVersion;
  snapshot.revision = revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
  snapshot.icons = icons;
  snapshot.icons.insert(snapshot.icons.end(), quarantinedIcons.begin(), quarantinedIcons.end());
  snapshot.recentStringIDs = recents;
  snapshot.pendingDeletionFilenames.assign(pendingDeletions.begin(), pendingDeletions.end());
  snapshot.pendingImports = pendingImports;
  snapshot.pendingImports.insert(snapshot.pendingImports.end(), quarantinedPendingImports.begin(),
                                 quarantinedPendingImports.end());
  snapshot.remoteFavorites = normalizedRemoteFavorites(remoteFavorites);
  snapshot.localThemes = localThemes;
  snapshot.themeFavorites = normalizedThemeFavorites(themeFavorites);
  return snapshot;
}

bool IconStorage::writeSnapshot(const IconLibrarySnapshot& snapshot, std::uint64_t& revision) {
  try {
    libraryPersistence_->save(snapshot);
    revision = snapshot.revision;
    return true;
  } catch (const std::exception& error) {
    storageLog().error("Failed to save custom icons: {}", {platform::pub(failureDescription(error))});
    workerFailure_ = saveFailureCause(error);
    // A failure after the new document was published (a directory sync or the defaults mirror): the change is
    // what the next start loads, so it stands. Answering failure would make the caller put its lists back and
    // tell the user the change failed while the disk keeps it; and this process's revision must not stay behind
    // the disk, or every later save would be refused as stale.
    if (snapshot.revision > revision && libraryPersistence_->primaryHolds(snapshot)) {
      revision = snapshot.revision;
      storageLog().error("The icon library document was written before the save failed; revision {} is kept",
                         {platform::pub(snapshot.revision)});
      return true;
    }
    return false;
  }
}

bool IconStorage::refusesWrites() const {
  if (isLoading_) {
    storageLog().error("Icon library writes wait until the library has been read");
    return true;
  }
  if (persistenceLoadError_) {
    storageLog().error("Icon library writes are blocked because its schema could not be loaded");
    return true;
  }
  return false;
}

void IconStorage::save(SaveCompletion completion) {
  if (refusesWrites()) {
    if (completion) completion(false);
    return;
  }
  IconLibrarySnapshot snapshot =
      composeSnapshot(libraryRevision_, allIcons_, quarantinedExternalIcons_, recentStringIds_,
                      pendingDeletionFilenames_, pendingImports_, quarantinedExternalPendingImports_, remoteFavorites_,
                      localThemes_, themeFavorites_);
  const std::size_t quarantinedIcons = quarantinedExternalIcons_.size();
  const std::size_t quarantinedPending = quarantinedExternalPendingImports_.size();
  const std::uint64_t delivered = importsDelivered_;
  const std::uint64_t composedRevision = libraryRevision_;
  const std::uint64_t sequence = ++savesQueued_;
  const std::uint64_t epoch = saveEpoch_;
  ++savesInProgress_;
  if (completion) saveCompletions_.emplace(sequence, std::move(completion));
  latestSaveQueued_.store(sequence, std::memory_order_release);
  storeQueue_->async([this, snapshot = std::move(snapshot), quarantinedIcons, quarantinedPending, delivered,
                      composedRevision, sequence, epoch]() mutable {
    std::uint64_t revision = composedRevision;
    bool saved = false;
    // A later save is queued behind this one: its lists hold this change too (the main thread composed them
    // after it), so it carries this one and tells it its outcome; the document is written once for both.
    if (epoch > refusedThroughEpoch_ && latestSaveQueued_.load(std::memory_order_acquire) > sequence) {
      carriedSaves_.push_back({sequence, epoch});
      return;
    }
    // Composed on lists holding a change whose save failed: the main thread puts them back to the document.
    if (epoch > refusedThroughEpoch_) {
      // Imports that the worker finished but whose outcome has not reached the lists yet are part of what the
      // lists will be: the document written holds them too, at the revision after the worker's last one.
      bool refused = false;
      applyUndeliveredImports(snapshot, quarantinedIcons, delivered, refused);
      if (refused) {
        // The lists are about to become another writer's document: this change was made on what it replaced.
        storageLog().error("Failed to save custom icons: {}",
                           {platform::pub(std::string("the icon library was changed by another process"))});
        workerFailure_ = {SaveFailureCause::Kind::changedElsewhere, {}};
      } else {
        if (document_ && document_->snapshot.revision > revision) {
          revision = document_->snapshot.revision;
          snapshot.revision = revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
        }
        saved = writeSnapshot(snapshot, revision);
        if (saved) keepDocument(std::move(snapshot), quarantinedIcons, quarantinedPending);
      }
    }
    std::shared_ptr<const WorkerDocument> durable;
    if (!saved) {
      refusedThroughEpoch_ = std::max(refusedThroughEpoch_, epoch);
      if (document_) durable = std::make_shared<const WorkerDocument>(*document_);
    }
    // A save refused for lists that are being put back reports the cause of the failure that put them back.
    const SaveFailureCause failure = saved ? SaveFailureCause{} : workerFailure_;
    std::vector<CarriedSave> carried;
    carried.swap(carriedSaves_);
    carried.push_back({sequence, epoch});
    postToMain([this, carried = std::move(carried), saved, revision, durable, failure] {
      for (const auto& save : carried) finishSave(save.sequence, save.epoch, saved, revision, durable, failure);
    });
  });
}

void IconStorage::finishSave(std::uint64_t sequence, std::uint64_t epoch, bool saved, std::uint64_t revision,
                             const std::shared_ptr<const WorkerDocument>& durable, const SaveFailureCause& failure) {
  --savesInProgress_;
  if (!saved) lastSaveFailure_ = failure;
  libraryRevision_ = std::max(libraryRevision_, revision);
  // The first failure of lists at this epoch puts them back; later saves of the same lists failed with it.
  if (!saved && epoch >= saveEpoch_) {
    saveEpoch_ = epoch + 1;
    if (durable) adoptDurableDocument(*durable);
  }
  auto waiting = saveCompletions_.extract(sequence);
  if (!waiting.empty()) waiting.mapped()(saved);
}

void IconStorage::adoptDurableDocument(const WorkerDocument& document) {
  const IconLibrarySnapshot& stored = document.snapshot;
  auto split = [](const auto& all, std::size_t tail, auto& head, auto& rest) {
    const auto cut = all.end() - static_cast<std::ptrdiff_t>(std::min(tail, all.size()));
    head.assign(all.begin(), cut);
    rest.assign(cut, all.end());
  };
  libraryRevision_ = std::max(libraryRevision_, stored.revision);
  ++customIconsDirectoryMutationGeneration_;
  split(stored.icons, document.quarantinedIcons, allIcons_, quarantinedExternalIcons_);
  split(stored.pendingImports, document.quarantinedPendingImports, pendingImports_,
        quarantinedExternalPendingImports_);
  for (const auto& queued : importsQueued_) {
    removePendingImports({queued.stringId});
    pendingImports_.push_back({queued, false});
  }
  recentStringIds_ = stored.recentStringIDs;
  pendingDeletionFilenames_ = std::set<std::string>(stored.pendingDeletionFilenames.begin(),
                                                    stored.pendingDeletionFilenames.end());
  remoteFavorites_ = stored.remoteFavorites;
  localThemes_ = stored.localThemes;
  themeFavorites_ = stored.themeFavorites;
  publishAdopted();
}

// ---- managed files --------------------------------------------------------------------------------------------

std::optional<std::string> IconStorage::managedFilename(const LibraryURL& url) const {
  if (!url.isFile) return std::nullopt;
  const LibraryURL standard = url.standardized();
  if (standard.parentPath() != standardizedPath(customIconsDirectory_.string())) return std::nullopt;
  std::string last = standard.lastPathComponent();
  if (!isSafeManagedFilename(last)) return std::nullopt;
  return last;
}

std::optional<std::string> IconStorage::managedFilenameOf(const Icon& icon) const {
  auto url = icon.localImageURL();
  if (!url) return std::nullopt;
  return managedFilename(*url);
}

std::vector<Icon> IconStorage::customIcons() const {
  std::vector<Icon> out;
  for (auto it = allIcons_.rbegin(); it != allIcons_.rend(); ++it) {
    if (it->origin() == Icon::Origin::custom) out.push_back(*it);
  }
  return out;
}

std::vector<std::string> IconStorage::recentStringIDsWithFirst(const std::string& stringId) const {
  std::vector<std::string> ids{stringId};
  ids.insert(ids.end(), recentStringIds_.begin(), recentStringIds_.end());
  return normalizedRecentStringIDs(ids);
}

void IconStorage::persistImportedIcon(const Icon& argument, platform::Bytes data, ImportCompletion completion) {
  // The argument may be an element of a list this function replaces (a pending import or a library icon).
  const Icon icon = argument;
  auto url = icon.localImageURL();
  std::optional<std::string> filename = url ? managedFilename(*url) : std::nullopt;
  if (!filename) {
    storageLog().error("Refused to import an icon outside the managed asset directory");
    return completion(std::nullopt);
  }
  if (refusesWrites()) return completion(std::nullopt);
  queueImport(icon, *filename, std::move(data), false, std::move(completion));
}

// ---- custom import --------------------------------------------------------------------------------------------

void IconStorage::importCustomIcon(const std::string& name, const LibraryURL& source, ImportCompletion completion) {
  std::optional<platform::Bytes> bytes = source.isFile ? readValidatedLocalImage(source) : std::nullopt;
  const std::string reason = bytes ? std::string() : localImageImportFailureReason(source);
  importCustomIconDataInBackground(name, source, std::move(bytes), reason, std::move(completion));
}

Icon IconStorage::newCustomIcon(const std::string& name, const LibraryURL& source, std::string& filename) const {
  const std::string fileIdentifier = platform::makeUUIDString();
  filename = fileIdentifier + "." + managedFileExtension(source.pathExtension());
  Icon icon;
  icon.id = platform::makeUUIDString();
  icon.stringId = fileIdentifier;
  icon.name = name;
  icon.iconSet = "custom";
  icon.localImageURLString = fileURLString((customIconsDirectory_ / filename).string());
  return icon;
}

struct IconStorage::ImportOutcome {
  bool stored = false;
  // The document still lists the import as pending (its image file may exist; the maintenance settles it).
  bool pendingStays = false;
  std::uint64_t revision = 0;
  // The document as another process had left it, read again before the import changed it.
  std::optional<LoadedLibrary> reloaded;
  // Why the import was not stored.
  SaveFailureCause failure;
};

std::vector<IconStorage::ImportOutcome> IconStorage::runImports(const std::vector<ImportRequest>& batch,
                                                                bool& journaled) {
  std::vector<ImportOutcome> outcomes(batch.size());
  journaled = false;
  enum class Reading { same, reloaded, failed };
  // Reads the document again when another writer replaced it since this worker last read or wrote it. The lists
  // become that document with the first import's outcome (the others are told on top of it, in order).
  auto readIfChanged = [&] {
    bool changed = true;
    try {
      changed = !document_ || libraryPersistence_->changedSinceLastSave();
    } catch (const std::exception& error) {
      storageLog().error("Failed to save custom icons: {}", {platform::pub(failureDescription(error))});
      workerFailure_ = saveFailureCause(error);
      return Reading::failed;
    }
    if (!changed) return Reading::same;
    LoadedLibrary loaded = readLibrary();
    if (loaded.failure) return Reading::failed;
    keepLoadedDocument(loaded);
    outcomes.front().reloaded = std::move(loaded);
    return Reading::reloaded;
  };
  // The document's pending records without the batch's (the list is short: imports under way).
  auto pendingWithoutBatch = [&] {
    std::set<std::string> ids;
    for (const auto& request : batch) ids.insert(request.icon.stringId);
    std::vector<PendingIconImport> pending = document_ ? document_->snapshot.pendingImports : std::vector<PendingIconImport>{};
    std::erase_if(pending, [&](const PendingIconImport& item) { return ids.count(item.icon.stringId) > 0; });
    return pending;
  };
  // The batch listed as pending, before the quarantined pending records.
  auto writePending = [&] {
    if (!document_) return false;
    std::vector<PendingIconImport> pending = pendingWithoutBatch();
    // The quarantined records stay last; removing the batch's entries never touches them (they lie elsewhere).
    const std::size_t tail = std::min(document_->quarantinedPendingImports, pending.size());
    std::vector<PendingIconImport> listed(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) listed[i] = PendingIconImport{batch[i].icon, false};
    pending.insert(pending.end() - static_cast<std::ptrdiff_t>(tail), listed.begin(), listed.end());
    return writeImportChange(std::move(pending), {});
  };
  // Why an import failed when it was not the batch's save: its own image write.
  std::vector<std::optional<SaveFailureCause>> ownFailures(batch.size());
  auto finished = [&] {
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      outcomes[i].revision = document_ ? document_->snapshot.revision : 0;
      if (!outcomes[i].stored) outcomes[i].failure = ownFailures[i].value_or(workerFailure_);
    }
    return std::move(outcomes);
  };
  workerFailure_ = {};

  if (readIfChanged() == Reading::failed) return finished();
  journaled = writePending();
  // A writer that came between the check and the save: read its document and add the imports to it.
  if (!journaled && readIfChanged() == Reading::reloaded) journaled = writePending();
  if (!journaled) return finished();
  // Each image on its own: one that cannot be written fails only its import.
  std::vector<bool> written(batch.size(), false);
  std::optional<DirectoryDescriptor> directory;
  std::string directoryError;
  SaveFailureCause directoryCause;
  try {
    directory.emplace(openPrivateDirectory(standardizedPath(customIconsDirectory_.string())));
  } catch (const std::exception& error) {
    directoryCause = saveFailureCause(error);
    directoryError = failureDescription(error);
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!directory) {
      ownFailures[i] = directoryCause;
      storageLog().error("Failed to persist imported icon: {}", {platform::pub(directoryError)});
      continue;
    }
    try {
      writeFileAtomically(batch[i].data, batch[i].filename, directory->get());
      written[i] = true;
    } catch (const std::exception& error) {
      ownFailures[i] = saveFailureCause(error);
      storageLog().error("Failed to persist imported icon: {}", {platform::pub(failureDescription(error))});
    }
  }
  directory.reset();
  // One save lists the written images as icons and drops the pending records of those that could not be written.
  std::vector<const Icon*> added;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (written[i]) added.push_back(&batch[i].icon);
  }
  const bool stored = writeImportChange(pendingWithoutBatch(), added);
  std::vector<std::size_t> unlisted;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    outcomes[i].stored = stored && written[i];
    outcomes[i].pendingStays = !stored;
    if (!stored && written[i]) unlisted.push_back(i);
  }
  if (!unlisted.empty()) forgetUnlistedImages(batch, unlisted, outcomes);
  return finished();
}

void IconStorage::forgetUnlistedImages(const std::vector<ImportRequest>& batch, const std::vector<std::size_t>& which,
                                       std::vector<ImportOutcome>& outcomes) {
  // The final write failed. When another writer's document replaced the one that listed these imports as
  // pending, nothing names their images any more: they go, so that a failed import leaves nothing behind. The
  // document is read first and the files removed after, so a cut in between leaves an image that no document
  // names (never a document naming a missing image). While the document lists an import (this process's own
  // pending record after a failed write of the same document) or cannot be read, its image stays for the
  // maintenance.
  const SaveFailureCause cause = workerFailure_;
  bool changed = true;
  try {
    changed = !document_ || libraryPersistence_->changedSinceLastSave();
  } catch (const std::exception&) {
    workerFailure_ = cause;
    return;
  }
  workerFailure_ = cause;
  if (!changed) return;
  LoadedLibrary loaded = readLibrary();
  workerFailure_ = cause;
  if (loaded.failure) return;
  std::vector<std::string> removable;
  for (const std::size_t i : which) {
    const Icon& icon = batch[i].icon;
    auto names = [&](const Icon& listed) { return listed.stringId == icon.stringId; };
    auto namesPending = [&](const PendingIconImport& listed) { return names(listed.icon); };
    const bool listedAsIcon = std::any_of(loaded.icons.begin(), loaded.icons.end(), names) ||
                              std::any_of(loaded.quarantinedIcons.begin(), loaded.quarantinedIcons.end(), names);
    const bool listedAsPending =
        std::any_of(loaded.pendingImports.begin(), loaded.pendingImports.end(), namesPending) ||
        std::any_of(loaded.quarantinedPendingImports.begin(), loaded.quarantinedPendingImports.end(), namesPending);
    outcomes[i].pendingStays = listedAsPending;
    if (!listedAsIcon && !listedAsPending) removable.push_back(batch[i].filename);
  }
  // Every import of the batch is told on top of the document read now (the lists become it first).
  for (auto& outcome : outcomes) outcome.reloaded.reset();
  keepLoadedDocument(loaded);
  outcomes.front().reloaded = std::move(loaded);
  for (const auto& filename : removable) {
    try {
      removeFileDurably(filename, standardizedPath(customIconsDirectory_.string()));
    } catch (const std::exception& error) {
      storageLog().error("Failed to delete icon file: {}", {platform::pub(failureDescription(error))});
    }
  }
}

void IconStorage::importCustomIconDataInBackground(const std::string& name, const LibraryURL& source,
                                                   std::optional<platform::Bytes> bytes,
                                                   const std::string& failureReason, ImportCompletion completion) {
  setLastImportFailure(std::nullopt);
  if (!bytes) {
    storageLog().error("Custom icon import requires a valid, reasonably sized local image");
    setLastImportFailure(failureReason);
    completion(std::nullopt);
    return;
  }
  if (!isLibraryWritable()) {
    storageLog().error(isLoading_ ? "Icon library writes wait until the library has been read"
                                  : "Icon library writes are blocked because its schema could not be loaded");
    setLastImportFailure("Your icon library is locked, so nothing can be added to it right now.");
    completion(std::nullopt);
    return;
  }
  std::string filename;
  const Icon icon = newCustomIcon(name, source, filename);
  queueImport(icon, filename, std::move(*bytes), true, std::move(completion));
}

void IconStorage::queueImport(const Icon& icon, const std::string& filename, platform::Bytes bytes,
                              bool reportsFailure, ImportCompletion completion) {
  // Listed as pending from now on, so that the managed folder's maintenance leaves its file alone.
  ++customIconsDirectoryMutationGeneration_;
  removePendingImports({icon.stringId});
  pendingImports_.push_back({icon, false});
  importsQueued_.push_back(icon);
  {
    std::lock_guard lock(importRequestsMutex_);
    importRequests_.push_back(ImportRequest{icon, filename, std::move(bytes), reportsFailure, std::move(completion)});
  }
  // The worker takes every import queued by the time it gets here: imports queued behind a running one are
  // carried by the same two saves (each told once its own icon is stored). A later task finds none left.
  storeQueue_->async([this] { runQueuedImports(); });
}

void IconStorage::runQueuedImports() {
  std::vector<ImportRequest> batch;
  {
    std::lock_guard lock(importRequestsMutex_);
    batch.swap(importRequests_);
  }
  if (batch.empty()) return;
  bool journaled = false;
  std::vector<ImportOutcome> outcomes = runImports(batch, journaled);
  // When the save listing the batch as pending failed (nothing of it was written), each import is tried on its
  // own, as it would have been had it come alone, so that what refused the batch (a document grown past its
  // limit, a lock held for a while) is not every import's failure.
  if (!journaled && batch.size() > 1) {
    outcomes.clear();
    for (auto& request : batch) {
      std::vector<ImportRequest> alone;
      alone.push_back(std::move(request));
      outcomes.push_back(std::move(runImports(alone, journaled).front()));
      request = std::move(alone.front());
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto outcome = std::make_shared<ImportOutcome>(std::move(outcomes[i]));
    undeliveredImports_.push_back(
        {++importsRun_, batch[i].icon, outcome->stored, outcome->pendingStays, outcome->reloaded.has_value()});
    postToMain([this, icon = batch[i].icon, outcome, reportsFailure = batch[i].reportsFailure,
                completion = std::move(batch[i].completion)] {
      finishImport(icon, std::move(*outcome), reportsFailure, completion);
    });
  }
}

void IconStorage::finishImport(const Icon& icon, ImportOutcome outcome, bool reportsFailure,
                               const ImportCompletion& completion) {
  std::erase_if(importsQueued_, [&](const Icon& queued) { return queued.stringId == icon.stringId; });
  ++importsDelivered_;
  ++customIconsDirectoryMutationGeneration_;
  if (outcome.reloaded) {
    // The lists become the document another process wrote, with this import's outcome; imports still queued
    // stay listed as pending.
    adoptLibrary(std::move(*outcome.reloaded));
    for (const auto& queued : importsQueued_) {
      if (queued.stringId == icon.stringId) continue;
      removePendingImports({queued.stringId});
      pendingImports_.push_back({queued, false});
    }
    publishAdopted();
  }
  // A save of the main thread may have come after this import on the worker (and counted it).
  libraryRevision_ = std::max(libraryRevision_, outcome.revision);
  removePendingImports({icon.stringId});
  if (outcome.stored) {
    allIcons_.push_back(icon);
    emit allIconsChanged();
  } else {
    if (outcome.pendingStays) pendingImports_.push_back({icon, false});
    if (reportsFailure) {
      setLastImportFailure(
          !isLibraryWritable()
              ? std::string("Your icon library is locked, so nothing can be added to it right now.")
              : librarySaveFailureSentence(
                    "Couldn\u2019t save the icon to your library", outcome.failure,
                    "Couldn\u2019t save the icon to your library. Check that there is free disk space and try again."));
    }
  }
  // A pass over the managed folder that waited for the imports runs now.
  if (importsQueued_.empty() && needsCustomIconsDirectoryReconciliation_ && !isCommittingDownloadedThemeAssets_) {
    needsCustomIconsDirectoryReconciliation_ = false;
    startBackgroundMaintenance();
  }
  completion(outcome.stored ? std::optional<Icon>(icon) : std::nullopt);
}

std::optional<platform::Bytes> IconStorage::readManagedImageData(const Icon& icon) const {
  auto filename = managedFilenameOf(icon);
  if (!filename || pendingDeletionFilenames_.count(*filename)) return std::nullopt;
  try {
    DirectoryDescriptor directory = openPrivateDirectory(customIconsDirectory_);
    ManagedFileRead read = readManagedFile(*filename, directory.get(), kMaximumImageBytes);
    auto* bytes = std::get_if<platform::Bytes>(&read);
    if (!bytes || !isValidLibraryImageData(*bytes)) return std::nullopt;
    return std::move(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- queries --------------------------------------------------------------------------------------------------

std::optional<Icon> IconStorage::iconForStringID(const std::string& stringId) const {
  for (const auto& icon : allIcons_) {
    if (icon.stringId == stringId) return icon;
  }
  return std::nullopt;
}

std::vector<Icon> IconStorage::standaloneIcons() const {
  std::vector<Icon> out;
  forEachStandaloneIcon([&out](const Icon& icon) { out.push_back(icon); });
  return out;
}

void IconStorage::forEachStandaloneIcon(const std::function<void(const Icon&)>& visit) const {
  std::set<std::string> used;
  for (const auto& theme : localThemes_) {
    for (const auto& entry : theme.entries) used.insert(entry.iconStringID);
  }
  for (auto it = allIcons_.rbegin(); it != allIcons_.rend(); ++it) {
    if (it->origin() == Icon::Origin::custom && !used.count(it->stringId)) visit(*it);
  }
}

std::vector<Icon> IconStorage::recentIcons() const {
  std::vector<Icon> out;
  for (const auto& id : recentStringIds_) {
    if (auto icon = iconForStringID(id)) out.push_back(std::move(*icon));
  }
  return out;
}

std::vector<Icon> IconStorage::searchableIcons() const {
  std::vector<Icon> pool = recentIcons();
  for (auto& icon : favoriteItems()) pool.push_back(std::move(icon));
  for (auto& icon : customIcons()) pool.push_back(std::move(icon));
  std::vector<Icon> out;
  std::set<std::string> seen;
  for (auto& icon : pool) {
    if (seen.insert(icon.stringId).second) out.push_back(std::move(icon));
  }
  return out;
}

void IconStorage::addToRecents(const Icon& icon) {
  if (refusesWrites()) return;
  setRecentStringIds(recentStringIDsWithFirst(icon.stringId));
  save();
}

std::vector<LibraryURL> IconStorage::iconsMatchingImage(const std::string& name, const LibraryURL& imageURL) const {
  std::vector<LibraryURL> out;
  const std::string key = nameKey(name);
  if (key.empty()) return out;
  const std::string excluded = imageURL.standardized().path;
  std::set<std::string> seen;
  for (const auto& icon : allIcons_) {
    if (icon.origin() != Icon::Origin::downloaded) continue;
    if (nameKey(icon.name) != key) continue;
    auto url = icon.localImageURL();
    if (!url) continue;
    const LibraryURL standard = url->standardized();
    if (standard.path == excluded) continue;
    if (!seen.insert(standard.path).second) continue;
    if (!readManagedImageData(icon)) continue;
    out.push_back(standard);
    if (out.size() == 24) break;
  }
  return out;
}

std::vector<Icon> IconStorage::favoriteItems() const {
  std::set<std::string> urls;
  for (const auto& favorite : remoteFavorites_) urls.insert(favorite.downloadURL);
  std::vector<Icon> out;
  for (const auto& icon : allIcons_) {
    bool remote = false;
    if (icon.originalDownloadURL) {
      const std::string trimmed = trimmedText(*icon.originalDownloadURL);
      remote = !trimmed.empty() && urls.count(trimmed);
    }
    if (icon.isFavorite || remote) out.push_back(icon);
  }
  return out;
}

std::vector<RemoteIcon> IconStorage::remoteFavoriteIcons() const {
  std::vector<RemoteIcon> out;
  for (const auto& favorite : remoteFavorites_) {
    RemoteIcon icon;
    icon.catalogKey = favorite.catalogKey;
    icon.id = favorite.iconID;
    icon.name = favorite.name;
    icon.downloadUrl = favorite.downloadURL;
    icon.thumbnailUrl = favorite.thumbnailURL;
    icon.themeId = favorite.themeID;
    out.push_back(std::move(icon));
  }
  return out;
}

bool IconStorage::isThemeFavorite(std::int64_t themeID) const {
  return std::any_of(themeFavorites_.begin(), themeFavorites_.end(),
                     [&](const ThemeFavorite& favorite) { return favorite.id == themeID; });
}

bool IconStorage::isRemoteFavoriteEntry(const Icon& given) const {
  const Icon* icon = &given;
  for (const auto& candidate : allIcons_) {
    if (candidate.id == given.id) {
      icon = &candidate;
      break;
    }
  }
  if (icon->isFavorite) return true;
  if (!icon->originalDownloadURL) return false;
  const std::string trimmed = trimmedText(*icon->originalDownloadURL);
  if (trimmed.empty()) return false;
  return std::any_of(remoteFavorites_.begin(), remoteFavorites_.end(),
                     [&](const RemoteIconFavorite& favorite) { return favorite.downloadURL == trimmed; });
}

bool IconStorage::isRemoteIconFavorite(const RemoteIcon& catalogIcon) const {
  auto record = RemoteIconFavorite::make(catalogIcon);
  if (!record) return false;
  if (std::any_of(remoteFavorites_.begin(), remoteFavorites_.end(),
                  [&](const RemoteIconFavorite& stored) { return stored.matches(*record); })) {
    return true;
  }
  return std::any_of(allIcons_.begin(), allIcons_.end(), [&](const Icon& icon) {
    if (!icon.isFavorite || !icon.originalDownloadURL) return false;
    const std::string trimmed = trimmedText(*icon.originalDownloadURL);
    return !trimmed.empty() && trimmed == record->downloadURL;
  });
}

}  // namespace quillet::library
