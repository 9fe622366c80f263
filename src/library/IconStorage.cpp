// IconStorage: construction, start-up load, the worker, the published setters and save. The managed files and
// imports are in IconStorageImports.cpp, the library queries in IconStorageQueries.cpp.
#include "library/IconStorage.h"
#include "library/IconStorageLoadedLibrary.h"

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

// Parent folder names by which relocated() recognises an icon stored under an earlier managed
// folder. Only the last component of the parent path is compared, so the folder may have stood
// anywhere.
constexpr const char* kOlderManagedFolderNames[] = {"IconAssets", "QuilletIcons", "QuilletIcons-Local", "KavroIcons",
                                                    "KavroIcons-Local"};

// The size test must come first: with a suffix longer than the text, the unsigned subtraction
// would wrap to a huge position and compare would throw.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Keeps the first occurrence of each non-empty id in the order given, at most 24 of them. For
// example {"a", "", "b", "a"} gives {"a", "b"}: the second "a" is refused by the set, so the
// earlier position wins.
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
  // An explicit list wins, even an empty one. The three home folders apply only when neither that
  // list nor a custom icons directory is given; with a custom directory alone the list stays empty
  // and isQuarantined() matches nothing.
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
  // A bundle identifier ending in ".Local" gets a product folder of its own, so its default icon
  // and library directories are separate from those of the other builds.
  const bool local = options.bundleIdentifier && endsWith(*options.bundleIdentifier, ".Local");
  const std::filesystem::path product = support / (local ? "Quillet Local" : "Quillet");
  customIconsDirectory_ = options.customIconsDirectory.value_or(product / "IconAssets");
  libraryDirectory_ = options.libraryDirectory.value_or(product / "IconLibrary");

  IconLibraryPersistence::Configuration configuration;
  configuration.directoryURL = libraryDirectory_;
  configuration.legacyIconsKey = customIconsKey_;
  configuration.legacyRecentsKey = recentIconsKey_;
  if (options.lockWaitBound) configuration.lockWaitBound = *options.lockWaitBound;
  // Built before any work is queued, because readLibrary() calls the store from the worker.
  libraryPersistence_ = std::make_unique<IconLibraryPersistence::Store>(configuration, defaults_);

  storeQueue_ = std::make_unique<platform::DispatchQueue>("orvex.Quillet.IconStorage.store");
  // The constructor returns here while the library is still being read: the lists are empty,
  // isLoading_ is true and save() refuses. Maintenance is only noted, to be started by the task
  // that adopts the loaded lists.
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
  // Expired before any completion below runs, so that code holding a weak pointer to it already
  // sees this object as gone. The background load's main-thread task checks the same token before
  // it touches a member.
  alive_.reset();
  for (auto& waiter : waiters) {
    waiter->onStop.reset();
    waiter->completion(false);
  }
  // The queued saves still finish (the worker's end waits for them); their outcome no longer reaches anyone.
  auto saves = std::move(saveCompletions_);
  // The map is emptied before the completions run, so each is called from a local copy and cannot
  // be found there a second time.
  saveCompletions_.clear();
  for (auto& [sequence, completion] : saves) completion(false);
}

// True when the icon's image is a local file anywhere below one of the legacy directories. The
// test is on path text alone and the disk is not consulted. Such icons are kept in lists of their
// own and written back with each snapshot, so they are not lost from the document.
bool IconStorage::isQuarantined(const Icon& icon) const {
  auto url = icon.localImageURL();
  if (!url) return false;
  const LibraryURL standard = url->standardized();
  if (!standard.isFile) return false;
  for (const auto& directory : legacyAssetDirectories_) {
    std::string prefix = directory.string();
    // The closing slash makes the prefix match whole components: "/home/u/Desktop/" covers
    // "/home/u/Desktop/a.png" but not "/home/u/Desktop2/a.png".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (standard.path.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Points an icon from an older managed folder at the file of the same name in the current one. No
// file is moved or copied; only the URL in the returned copy changes, and the flag says whether it
// did. For example ".../QuilletIcons/a.png" becomes "<managed>/a.png" if that file exists.
std::pair<Icon, bool> IconStorage::relocated(const Icon& icon) const {
  auto url = icon.localImageURL();
  if (!url || !url->isFile) return {icon, false};
  const LibraryURL standard = url->standardized();
  const std::string managed = standardizedPath(customIconsDirectory_.string());
  const std::string parent = standard.parentPath();
  // An icon already directly in the managed folder needs no change. This is tested before the
  // folder names, because the managed folder itself is usually called "IconAssets", which is also
  // in the older list.
  if (parent == managed) return {icon, false};
  const std::string folderName = LibraryURL::file(parent).lastPathComponent();
  const std::string filename = standard.lastPathComponent();
  const bool olderFolder = std::any_of(std::begin(kOlderManagedFolderNames), std::end(kOlderManagedFolderNames),
                                       [&](const char* name) { return folderName == name; });
  if (!olderFolder || !isSafeManagedFilename(filename)) return {icon, false};
  struct stat status {};
  const std::string candidate = managed + "/" + filename;
  // Without a file at the new place the old URL is kept, since switching would leave the icon
  // pointing at nothing.
  if (::stat(candidate.c_str(), &status) != 0) return {icon, false};
  Icon moved = icon;
  moved.localImageURLString = fileURLString(candidate);
  return {moved, true};
}

// Reads and sorts the library into a LoadedLibrary without touching the published lists, because
// it runs on the worker. A failed load sets the failure text and falls back to the icons and
// recents in the user defaults; favourites, themes and pending work then stay empty. Once adopted,
// that failure makes refusesWrites() block saving, so the partial fallback cannot replace the
// document.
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
      // The stored recents are taken whole or not at all: one value that is not text discards the
      // others too.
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
        // An exception part way through may leave some icons already sorted, so both lists are
        // emptied and the fallback never shows half a list.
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
    // An icon without an image URL is left out of the list. That alone does not set needsSave, so
    // the document on disk keeps the entry until something else causes a write.
    if (moved.localImageURL()) loaded.icons.push_back(std::move(moved));
  }
  loaded.recents = normalizedRecentStringIDs(snapshot.recentStringIDs);
  loaded.remoteFavorites = std::move(snapshot.remoteFavorites);
  loaded.localThemes = std::move(snapshot.localThemes);
  loaded.themeFavorites = std::move(snapshot.themeFavorites);
  for (const auto& name : snapshot.pendingDeletionFilenames) {
    // Names are checked on the way in, so an entry such as "../a.png" never reaches the set of
    // files to delete.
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
  // The document is rewritten after loading in three cases: it came from the old defaults, its
  // schema is older than the current one, or at least one icon was relocated.
  loaded.needsSave = result.source == IconLibraryPersistence::Source::legacyDefaults ||
                     snapshot.schemaVersion < kCurrentLibrarySchemaVersion || anyRelocated;
  return loaded;
}

// Replaces the main thread's state with a loaded result and emits nothing itself; the background
// load calls publishAdopted() afterwards. The failure text is copied into the first member before
// it is moved into the second, so those two lines must keep their order.
void IconStorage::adoptLibrary(LoadedLibrary loaded) {
  persistenceLoadError_ = loaded.failure;
  libraryUnavailableReason_ = std::move(loaded.failure);
  libraryRevision_ = loaded.revision;
  allIcons_ = std::move(loaded.icons);
  noteIconsChanged(0);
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
  // The call blocks until the worker has finished, which is why the lambda may capture the local
  // result by reference.
  storeQueue_->sync([&] {
    loaded = readLibrary();
    // Kept before the rewrite, so that the worker still has a document at the loaded revision if
    // the rewrite fails.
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
  // writeSnapshot() raises loaded.revision on success, so the lists are adopted at the revision
  // now on disk: a document loaded at 7 is written as 8 and adopted as 8. On failure the revision
  // stays 7 and the library still opens with the relocated icons in memory.
  if (writeSnapshot(snapshot, loaded.revision)) {
    keepDocument(std::move(snapshot), loaded.quarantinedIcons.size(), loaded.quarantinedPendingImports.size());
  }
}

void IconStorage::reloadLibrary() {
  // A reload is accepted only in background mode, with no load running and after one that failed.
  // A library that loaded properly is never read again here, which would drop changes not yet
  // saved.
  if (!loadsInBackground_ || isLoading_ || !persistenceLoadError_) return;
  // Started before the signals, so that listeners already read the loading state and its status
  // text.
  loadLibraryInBackground();
  emit libraryUnavailableReasonChanged();
  emit loadingChanged();
}

void IconStorage::loadLibraryInBackground() {
  isLoading_ = true;
  libraryUnavailableReason_ = kLibraryLoadingStatus;
  std::weak_ptr<int> alive = alive_;
  storeQueue_->async([this, alive] {
    // The result is held by a shared pointer because it passes from the worker to a task on the
    // main thread, and neither scope outlives the other.
    auto loaded = std::make_shared<LoadedLibrary>(readLibrary());
    if (!loaded->failure) keepLoadedDocument(*loaded);
    // The rewrite of an older document happens here too, before anything is published: no change of the main
    // thread can come between (every change is refused while the load runs).
    if (!loaded->failure && loaded->needsSave) rewriteLoadedDocument(*loaded);
    platform::MainExecutor::shared().post([this, alive, loaded] {
      if (alive.expired()) return;
      // Lists first, then the loading flag, then the signals: a slot that reacts by calling save()
      // finds the new lists and is no longer refused for loading.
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

// Emitted together once each list has been replaced, so a slot that reads a second list does not
// see it half updated.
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
    // The result goes into a queue of its own and the posted task is merely a wake-up. One wake-up
    // drains whatever is there, so a later one may find the queue empty, which is harmless.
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
      // Taken out under the lock but run outside it, so a result may itself cause more results to
      // be posted without a deadlock. Taking from the front keeps the order in which the worker
      // produced them.
      next = std::move(results_.front());
      results_.erase(results_.begin());
    }
    next();
  }
}

void IconStorage::applyUndeliveredImports(IconLibrarySnapshot& snapshot, std::size_t quarantinedIcons,
                                          std::uint64_t delivered, bool& refused) {
  // Effects up to the delivered number were already in the main thread's lists when the snapshot
  // was composed; applying them again would add their icons twice. With delivered at 3, effects 4
  // and 5 remain to be applied.
  std::erase_if(undeliveredImports_, [&](const ImportEffect& effect) { return effect.sequence <= delivered; });
  for (const auto& effect : undeliveredImports_) {
    if (effect.reloaded) refused = true;
    if (!effect.pendingStays) {
      std::erase_if(snapshot.pendingImports,
                    [&](const PendingIconImport& item) { return item.icon.stringId == effect.icon.stringId; });
    }
    if (effect.stored) {
      auto& icons = snapshot.icons;
      // The quarantined icons form the tail of the list, and the new icon must go in front of them
      // or a later split would cut at the wrong place. With 10 icons of which 2 are quarantined it
      // goes in at index 8.
      const std::size_t tail = std::min(quarantinedIcons, icons.size());
      icons.insert(icons.end() - static_cast<std::ptrdiff_t>(tail), effect.icon);
    }
  }
}

std::optional<IconStorage::WorkerDocument> IconStorage::keepDocument(IconLibrarySnapshot snapshot,
                                                                     std::size_t quarantinedIcons,
                                                                     std::size_t quarantinedPending) {
  // Hands back the document it replaces, so the caller decides when that is freed; save() holds it
  // until the outcome has been posted.
  return std::exchange(document_, WorkerDocument{std::move(snapshot), quarantinedIcons, quarantinedPending});
}

void IconStorage::keepLoadedDocument(const LoadedLibrary& loaded) {
  IconLibrarySnapshot snapshot = composeSnapshot(loaded.revision, loaded.icons, loaded.quarantinedIcons, loaded.recents,
                                                 loaded.pendingDeletions, loaded.pendingImports,
                                                 loaded.quarantinedPendingImports, loaded.remoteFavorites,
                                                 loaded.localThemes, loaded.themeFavorites);
  // composeSnapshot() has raised the revision by one for a write, but nothing is written here, so
  // the loaded revision is put back.
  snapshot.revision = loaded.revision;
  keepDocument(std::move(snapshot), loaded.quarantinedIcons.size(), loaded.quarantinedPendingImports.size());
}

// Writes the worker's document with the pending list replaced by the one given and the added icons
// placed, in order, before the quarantined tail. Returns false when no document is held or the
// write fails, with the document as it was before.
bool IconStorage::writeImportChange(std::vector<PendingIconImport> pending, const std::vector<const Icon*>& added) {
  if (!document_) return false;
  // The change is made in the document itself (no copy of its lists) and taken back when the write fails, so
  // that the worker's document stays what the disk holds.
  IconLibrarySnapshot& snapshot = document_->snapshot;
  auto& icons = snapshot.icons;
  const auto at = static_cast<std::ptrdiff_t>(icons.size() - std::min(document_->quarantinedIcons, icons.size()));
  // After the swap the parameter holds the old pending list, and the second swap on failure
  // restores it without a copy.
  std::swap(snapshot.pendingImports, pending);
  icons.reserve(icons.size() + added.size());
  // The position is kept as an index, since insertion invalidates iterators. With a start of 8 and
  // two added icons they land at 8 and 9, which is exactly the range erased on failure.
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

namespace {
// How many of the latest changes of the icon list are remembered for iconsKeptSince.
constexpr std::size_t kRememberedIconChanges = 32;
}  // namespace

// Records how many icons a change kept; 0 means the list was replaced. Only the latest 32 changes
// are remembered, while the counter goes on rising.
void IconStorage::noteIconsChanged(std::size_t kept) {
  ++iconsChangeCount_;
  iconsKept_.push_back(kept);
  if (iconsKept_.size() > kRememberedIconChanges) iconsKept_.pop_front();
}

// Tells a caller that last looked at the given change count how many icons have been kept since:
// the smallest number among the changes after it. Called with 5 when the counter is 7, it looks at
// the last two entries; if they are 40 and 12 and the list has 50 icons, the answer is 12. With no
// change since, it is the full size.
std::size_t IconStorage::iconsKeptSince(std::uint64_t count) const {
  if (count > iconsChangeCount_) return 0;
  const std::uint64_t since = iconsChangeCount_ - count;
  // The history no longer reaches back that far, so nothing can be vouched for and the caller is
  // told that no icon was kept.
  if (since > iconsKept_.size()) return 0;
  std::size_t kept = allIcons_.size();
  for (auto it = iconsKept_.end() - static_cast<std::ptrdiff_t>(since); it != iconsKept_.end(); ++it) {
    kept = std::min(kept, *it);
  }
  return kept;
}

void IconStorage::setAllIcons(std::vector<Icon> icons) {
  allIcons_ = std::move(icons);
  // Noted before the signal, so a slot that asks iconsKeptSince() already gets an answer covering
  // this change.
  noteIconsChanged(0);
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

// Changes the list in memory only; it neither signals nor saves.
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
  // The snapshot carries the next revision, ready to be written. At the largest value it stays put
  // instead of wrapping to 0, which would look older than the document on disk.
  snapshot.revision = revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
  snapshot.icons = icons;
  // Quarantined entries always go last, here and for the pending imports. Their count alone is
  // then enough for adoptDurableDocument() to separate the two groups again.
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

// The revision passed in is the last one known to be written, and it is raised to the snapshot's
// only when the document is on disk. A true result means the disk holds this snapshot, even if a
// later step of the save failed.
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
  // Tested before the load error, because during a reload the earlier error is still set and
  // loading is the actual reason.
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
    // A refused save calls its completion at once, inside save(); an accepted one calls it later
    // from finishSave() on the main thread.
    if (completion) completion(false);
    return;
  }
  // The lists are copied here on the main thread, so the worker never reads them while they
  // change.
  IconLibrarySnapshot snapshot =
      composeSnapshot(libraryRevision_, allIcons_, quarantinedExternalIcons_, recentStringIds_,
                      pendingDeletionFilenames_, pendingImports_, quarantinedExternalPendingImports_, remoteFavorites_,
                      localThemes_, themeFavorites_);
  const std::size_t quarantinedIcons = quarantinedExternalIcons_.size();
  const std::size_t quarantinedPending = quarantinedExternalPendingImports_.size();
  // Taken together with the lists, this marks which imports they already contain;
  // applyUndeliveredImports() relies on the two matching.
  const std::uint64_t delivered = importsDelivered_;
  const std::uint64_t composedRevision = libraryRevision_;
  const std::uint64_t sequence = ++savesQueued_;
  const std::uint64_t epoch = saveEpoch_;
  ++savesInProgress_;
  if (completion) saveCompletions_.emplace(sequence, std::move(completion));
  // Stored before the job is queued, so that an earlier job still waiting on the worker can see
  // that a later save follows and leave the writing to it.
  latestSaveQueued_.store(sequence, std::memory_order_release);
  storeQueue_->async([this, snapshot = std::move(snapshot), quarantinedIcons, quarantinedPending, delivered,
                      composedRevision, sequence, epoch]() mutable {
    std::uint64_t revision = composedRevision;
    bool saved = false;
    // The document this save replaces: freed at the end, once the outcome is on its way to the main thread.
    std::optional<WorkerDocument> replaced;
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
        // The worker may have written import changes since the lists were composed. Composed at
        // revision 10 the snapshot is 11; if the document is by now at 11 too, the snapshot
        // becomes 12, as reusing 11 would be stale.
        if (document_ && document_->snapshot.revision > revision) {
          revision = document_->snapshot.revision;
          snapshot.revision = revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
        }
        saved = writeSnapshot(snapshot, revision);
        if (saved) replaced = keepDocument(std::move(snapshot), quarantinedIcons, quarantinedPending);
      }
    }
    std::shared_ptr<const WorkerDocument> durable;
    if (!saved) {
      // Saves already queued with this epoch or an earlier one were composed on lists containing
      // the failed change, so they are refused without a write.
      refusedThroughEpoch_ = std::max(refusedThroughEpoch_, epoch);
      // The main thread gets a copy of its own, because the worker goes on changing its document.
      // The pointer stays null when no document is held.
      if (document_) durable = std::make_shared<const WorkerDocument>(*document_);
    }
    // A save refused for lists that are being put back reports the cause of the failure that put them back.
    const SaveFailureCause failure = saved ? SaveFailureCause{} : workerFailure_;
    std::vector<CarriedSave> carried;
    carried.swap(carriedSaves_);
    // This save joins after the ones it carries, so outcomes are delivered in the order the saves
    // were made.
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
  // Never lowered: an outcome may arrive with a revision older than one already known here.
  libraryRevision_ = std::max(libraryRevision_, revision);
  // The first failure of lists at this epoch puts them back; later saves of the same lists failed with it.
  if (!saved && epoch >= saveEpoch_) {
    saveEpoch_ = epoch + 1;
    if (durable) adoptDurableDocument(*durable);
  }
  // Taken out of the map before it is called, so the completion may itself call save() and add a
  // new entry. It runs after the lists are put back and therefore sees the restored state.
  auto waiting = saveCompletions_.extract(sequence);
  if (!waiting.empty()) waiting.mapped()(saved);
}

// Puts the main thread's lists back to the document the worker holds after a failed save, undoing
// the changes that never reached the disk.
void IconStorage::adoptDurableDocument(const WorkerDocument& document) {
  const IconLibrarySnapshot& stored = document.snapshot;
  // Reverses the joining done by composeSnapshot(): 10 entries with a tail of 2 give 8 visible and
  // 2 quarantined ones. The tail is capped at the list's size, so the cut cannot fall before the
  // beginning.
  auto split = [](const auto& all, std::size_t tail, auto& head, auto& rest) {
    const auto cut = all.end() - static_cast<std::ptrdiff_t>(std::min(tail, all.size()));
    head.assign(all.begin(), cut);
    rest.assign(cut, all.end());
  };
  libraryRevision_ = std::max(libraryRevision_, stored.revision);
  ++customIconsDirectoryMutationGeneration_;
  split(stored.icons, document.quarantinedIcons, allIcons_, quarantinedExternalIcons_);
  noteIconsChanged(0);
  split(stored.pendingImports, document.quarantinedPendingImports, pendingImports_,
        quarantinedExternalPendingImports_);
  // Imports still queued must survive the restore, though the document may not list them yet.
  // Removing an entry with the same id first keeps one the document does hold from appearing
  // twice.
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

}  // namespace quillet::library
