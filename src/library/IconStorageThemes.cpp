// IconStorage: local themes, favourite changes and the library commit slot.
#include <algorithm>
#include <map>
#include <random>

#include "library/DurableFiles.h"
#include "library/IconStorage.h"
#include "library/ImageValidation.h"
#include "library/LibraryLog.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"

namespace quillet::library {

namespace {

// Imports local icon themes, turns a stored theme into icon assignments, toggles and refreshes
// favourites, and hands out the single slot that imports take in turn. An import reads its images
// on a background queue, returns to the main executor, takes the slot, saves its icons as pending,
// writes their files in the background, then saves icons and theme together. Background steps work
// on their own copies, and later steps test the alive token before touching members. Once the slot
// is held, each ending with the object still alive has to release it, or the waiters stay queued.
// Favourite changes edit copies of the lists, install them and start a save without waiting for
// its result.
constexpr std::int64_t kMaximumLocalThemeBytes = 268435456;

// Draws from -2^52 to -1 and draws again while a stored theme has the same ID. Local IDs are
// therefore negative, whereas refreshThemeFavorites takes up only catalogue themes with a positive
// one.
std::int64_t drawLocalThemeID(const std::vector<LocalIconTheme>& themes) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> distribution(-(std::int64_t{1} << 52), -1);
  while (true) {
    const std::int64_t id = distribution(generator);
    if (std::none_of(themes.begin(), themes.end(), [&](const LocalIconTheme& theme) { return theme.id == id; })) {
      return id;
    }
  }
}

// Reads and checks every image of the request, in order, with a running total. Throws LocalLibraryError.
std::vector<LoadedLocalEntry> loadLocalThemeImages(const LocalThemeImport& request,
                                                   const std::optional<std::filesystem::path>& baseDirectory) {
  std::vector<LoadedLocalEntry> loaded;
  std::int64_t total = 0;
  for (const auto& entry : request.entries) {
    std::string path;
    // An absolute path is used as given and a relative one is joined to the base directory;
    // without a base directory the relative path is refused under the entry's name.
    if (!entry.imagePath.empty() && entry.imagePath.front() == '/') {
      path = entry.imagePath;
    } else if (baseDirectory) {
      path = (*baseDirectory / entry.imagePath).string();
    } else {
      throw LocalLibraryError::invalidImage(entry.name);
    }
    const LibraryURL url = LibraryURL::file(standardizedPath(path));
    // The bytes that pass the check are the ones kept and later written, so a source file that
    // changes after this point does not affect the import.
    auto bytes = readValidatedLocalImage(url);
    if (!bytes) throw LocalLibraryError::invalidImage(entry.name);
    total += static_cast<std::int64_t>(bytes->size());
    // The limit is 256 MiB and one image holds at most 16 MiB, so sixteen images of full size (16
    // × 16777216 = 268435456) still pass and one more byte fails. The test comes after the read,
    // so memory can exceed the limit by one image at most.
    if (total > kMaximumLocalThemeBytes) throw LocalLibraryError::tooLarge();
    loaded.push_back({entry.bundleIdentifier, entry.name, entry.imagePath, std::move(*bytes),
                      managedFileExtension(url.pathExtension())});
  }
  return loaded;
}

}  // namespace

// ---- local theme import ---------------------------------------------------------------------------------------

void IconStorage::importLocalTheme(LocalThemeImport request, std::optional<std::filesystem::path> baseDirectory,
                                   std::stop_token stop, LocalThemeImportCompletion completion) {
  // A request that fails validation, or a library that cannot be written, is answered before any
  // image is read, so the completion can run before this call returns.
  try {
    request.validate();
  } catch (const LocalLibraryError&) {
    return completion(std::nullopt, std::current_exception());
  }
  if (!isLibraryWritable()) return completion(std::nullopt, std::make_exception_ptr(LocalLibraryError::cannotSave()));
  // The lambdas capture a raw this; the token expires when alive_ goes with the object, and each
  // later step tests it first.
  std::weak_ptr<int> alive = alive_;
  platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
      .async([this, alive, request = std::move(request), baseDirectory = std::move(baseDirectory), stop,
              completion = std::move(completion)]() mutable {
        std::vector<LoadedLocalEntry> loaded;
        std::exception_ptr error;
        // An exception must not leave the queued block, so it is carried to the main executor as a
        // pointer and handed to the completion there.
        try {
          loaded = loadLocalThemeImages(request, baseDirectory);
        } catch (...) {
          error = std::current_exception();
        }
        platform::MainExecutor::shared().post([this, alive, request = std::move(request), loaded = std::move(loaded),
                                               error, stop, completion = std::move(completion)]() mutable {
          if (alive.expired()) return completion(std::nullopt, std::make_exception_ptr(OperationCancelled()));
          if (error) return completion(std::nullopt, error);
          continueLocalThemeImport(std::move(request), std::move(loaded), stop, std::move(completion));
        });
      });
}

// The stage after the images are read: it takes the slot, builds the theme and its icon records in
// local variables, and touches the stored lists only once the theme has proved valid. The stop
// token counts until the slot is granted; after that the import runs to its end.
void IconStorage::continueLocalThemeImport(LocalThemeImport request, std::vector<LoadedLocalEntry> loaded,
                                           std::stop_token stop, LocalThemeImportCompletion completion) {
  if (stop.stop_requested()) return completion(std::nullopt, std::make_exception_ptr(OperationCancelled()));
  std::weak_ptr<int> alive = alive_;
  acquireDownloadedThemeAssetCommit(stop, [this, alive, request = std::move(request), loaded = std::move(loaded),
                                           completion](bool acquired) mutable {
    // Neither case releases the slot: without acquisition there is nothing to give back, and with
    // an expired token the object that owned the slot is gone.
    if (alive.expired() || !acquired) {
      return completion(std::nullopt, std::make_exception_ptr(OperationCancelled()));
    }
    // For use only while the slot is held. The release may run the next waiter's step at once, so
    // another import can already have begun when this completion is called.
    auto fail = [this, completion](std::exception_ptr error) {
      releaseDownloadedThemeAssetCommit();
      completion(std::nullopt, error);
    };
    LocalIconTheme theme;
    if (!request.localThemeID) {
      theme.id = drawLocalThemeID(localThemes_);
      theme.version = 1;
    } else {
      // The theme is looked up only now, with the slot held, because another import may have
      // changed the list while this one waited.
      auto it = std::find_if(localThemes_.begin(), localThemes_.end(),
                             [&](const LocalIconTheme& stored) { return stored.id == *request.localThemeID; });
      if (it == localThemes_.end()) return fail(std::make_exception_ptr(LocalLibraryError::missingTheme()));
      // Adding one to the largest 64-bit value would overflow, so such a theme can no longer be
      // changed.
      if (it->version == std::numeric_limits<std::int64_t>::max()) {
        return fail(std::make_exception_ptr(LocalLibraryError::cannotSave()));
      }
      theme.id = it->id;
      // The stored entries are the starting point, so applications the request does not mention
      // keep their icons.
      theme.entries = it->entries;
      theme.version = it->version + 1;
    }
    theme.name = request.name;
    std::vector<Icon> newIcons;
    std::vector<IconLibraryPersistence::ManagedAssetWrite> writes;
    for (auto& entry : loaded) {
      // The same random name goes into the icon's URL and into the write request, which ties the
      // record to its file; a repeated import gets new names and does not overwrite earlier
      // images.
      const std::string filename = platform::makeUUIDString() + "." + entry.fileExtension;
      Icon icon;
      icon.id = platform::makeUUIDString();
      icon.stringId = platform::makeUUIDString();
      icon.name = entry.name;
      icon.iconSet = "custom";
      icon.localImageURLString = fileURLString((customIconsDirectory_ / filename).string());
      // The new entry replaces one for the same application: entries for A and B, with B imported
      // again, become A and the new B. If the request names an application twice, the later entry
      // stays. Only the theme's reference is dropped here; the icon it pointed to remains in the
      // library.
      std::erase_if(theme.entries, [&](const LocalIconTheme::Entry& existing) {
        return existing.bundleIdentifier == entry.bundleIdentifier;
      });
      theme.entries.push_back({entry.bundleIdentifier, icon.stringId});
      newIcons.push_back(std::move(icon));
      writes.push_back({filename, std::move(entry.data)});
    }
    // Checked after merging, since stored and new entries together may break a rule that the
    // request alone kept. Nothing has been stored yet, so failing here needs no undoing.
    if (!theme.isValid()) return fail(std::make_exception_ptr(LocalLibraryError::tooLarge()));

    // The new icons are recorded as pending imports before their files exist, so that an interrupted import
    // is completed or dropped by the directory maintenance and its files are never adopted as strays.
    std::set<std::string> ids;
    // These IDs pick out this import's pending records again, whichever way the import ends.
    for (const auto& icon : newIcons) ids.insert(icon.stringId);
    ++customIconsDirectoryMutationGeneration_;
    for (const auto& icon : newIcons) pendingImports_.push_back({icon, false});
    // A failed save puts the lists back to what the document holds.
    save([this, alive, writes = std::move(writes), ids, theme = std::move(theme), newIcons = std::move(newIcons),
          fail, completion](bool journaled) mutable {
      if (alive.expired()) return completion(std::nullopt, std::make_exception_ptr(OperationCancelled()));
      if (!journaled) {
        removePendingImports(ids);
        return fail(std::make_exception_ptr(LocalLibraryError::cannotSave(lastSaveFailure_)));
      }
      writeLocalThemeImages(std::move(writes), std::move(ids), std::move(theme), std::move(newIcons),
                            std::move(completion));
    });
  });
}

// The last stage, entered with the slot held and the pending records saved. It writes the files,
// then replaces the pending records with the real icons and theme. A failed write drops the
// pending records; a failed final save deletes the new files.
void IconStorage::writeLocalThemeImages(std::vector<IconLibraryPersistence::ManagedAssetWrite> writes,
                                        std::set<std::string> ids, LocalIconTheme theme, std::vector<Icon> newIcons,
                                        LocalThemeImportCompletion completion) {
  std::weak_ptr<int> alive = alive_;
  auto fail = [this, completion](std::exception_ptr error) {
    releaseDownloadedThemeAssetCommit();
    completion(std::nullopt, error);
  };
  // The names are copied before the writes are moved away, because the cleanup after a failed save
  // needs them when the image data is long gone.
  std::vector<std::string> filenames;
  for (const auto& write : writes) filenames.push_back(write.filename);
  const std::filesystem::path directory = customIconsDirectory_;
  platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
      .async([this, alive, writes = std::move(writes), filenames = std::move(filenames), directory, ids,
              theme = std::move(theme), newIcons = std::move(newIcons), fail, completion]() mutable {
        std::exception_ptr writeError;
        try {
          IconLibraryPersistence::writeManagedAssets(writes, directory);
        } catch (...) {
          writeError = std::current_exception();
        }
        // Frees the image data, up to 256 MiB, before the wait for the main executor and the save.
        writes.clear();
        platform::MainExecutor::shared().post([this, alive, writeError, filenames = std::move(filenames), directory,
                                               ids, theme = std::move(theme), newIcons = std::move(newIcons), fail,
                                               completion]() mutable {
          if (alive.expired()) return completion(std::nullopt, std::make_exception_ptr(OperationCancelled()));
          // The removal of the pending records is saved too, or the document would go on listing
          // an import that has ended. The caller gets the write error, not the outcome of this
          // save.
          if (writeError) {
            removePendingImports(ids);
            save();
            return fail(writeError);
          }
          // Dropping the pending records and adding the icons and the theme belong in one save, so
          // the document goes from pending to complete in a single step, with no state between in
          // which the icons are in neither list.
          removePendingImports(ids);
          auto icons = allIcons_;
          icons.insert(icons.end(), newIcons.begin(), newIcons.end());
          auto themes = localThemes_;
          // A changed theme moves to the front: with T1, T2, T3 stored, an import into T2 leaves
          // the new T2, T1, T3.
          std::erase_if(themes, [&](const LocalIconTheme& stored) { return stored.id == theme.id; });
          themes.insert(themes.begin(), theme);
          setAllIcons(std::move(icons));
          setLocalThemes(std::move(themes));
          save([this, alive, theme, filenames, directory, fail, completion](bool saved) {
            if (alive.expired()) return completion(std::nullopt, std::make_exception_ptr(OperationCancelled()));
            if (saved) {
              releaseDownloadedThemeAssetCommit();
              return completion(theme, nullptr);
            }
            // The lists are what the document holds again: the images written for it go (off this thread).
            const SaveFailureCause cause = lastSaveFailure_;
            // The slot stays held until the files are deleted, since fail releases it in the last
            // main step. The cause was copied beforehand because a later save could change
            // lastSaveFailure_ in the meantime.
            platform::DispatchQueue::global(platform::QualityOfService::userInitiated)
                .async([alive, filenames, directory, fail, completion, cause] {
                  for (const auto& name : filenames) {
                    if (!isSafeManagedFilename(name)) continue;
                    // A file that cannot be removed does not keep the others from being removed,
                    // and the caller still receives the save's failure.
                    try {
                      removeFileDurably(name, directory);
                    } catch (const std::exception&) {
                    }
                  }
                  platform::MainExecutor::shared().post([alive, fail, completion, cause] {
                    if (alive.expired()) return completion(std::nullopt, std::make_exception_ptr(OperationCancelled()));
                    fail(std::make_exception_ptr(LocalLibraryError::cannotSave(cause)));
                  });
                });
          });
        });
      });
}

// Works all or nothing: the first entry whose icon or image data is missing throws, so no partly
// filled theme is returned. It reads each image during the call.
ActiveIconTheme IconStorage::localThemeAssets(const LocalIconTheme& theme) const {
  if (!theme.isValid()) throw LocalLibraryError::invalidTheme();
  ActiveIconTheme active;
  active.id = theme.id;
  active.name = theme.name;
  active.version = std::to_string(theme.version);
  for (const auto& entry : theme.entries) {
    auto icon = iconForStringID(entry.iconStringID);
    if (!icon) throw LocalLibraryError::invalidImage(entry.bundleIdentifier);
    auto bytes = readManagedImageData(*icon);
    if (!bytes) throw LocalLibraryError::invalidImage(entry.bundleIdentifier);
    ThemeAssignment assignment;
    assignment.id = entry.bundleIdentifier;
    assignment.matcher.value = RuleMatcher::Application{entry.bundleIdentifier};
    // The hash is taken from the bytes just read, so the assignment names the image's content as
    // well as the icon.
    assignment.icon.value = RuleIconReference::VerifiedThemeLibraryIcon{icon->stringId, sha256HexString(*bytes)};
    assignment.priority = 0;
    active.assignments.push_back(std::move(assignment));
  }
  active.activatedAt = rules::Date::now();
  return active;
}

// Builds the favourite from the theme's present name and entry count and leaves the rest to
// toggleThemeFavorite. An ID without a stored theme gives false and changes nothing.
bool IconStorage::toggleLocalThemeFavorite(std::int64_t localThemeID) {
  auto it = std::find_if(localThemes_.begin(), localThemes_.end(),
                         [&](const LocalIconTheme& theme) { return theme.id == localThemeID; });
  if (it == localThemes_.end()) return false;
  ThemeFavorite favorite;
  favorite.id = it->id;
  favorite.name = it->name;
  favorite.iconCount = static_cast<std::int64_t>(it->entries.size());
  return toggleThemeFavorite(favorite);
}

// ---- favourite changes ----------------------------------------------------------------------------------------

bool IconStorage::toggleRemoteFavoriteEntry(const Icon& argument) {
  // The argument may be an element of allIcons(), which the list replacement below destroys.
  const Icon given = argument;
  auto it = std::find_if(allIcons_.begin(), allIcons_.end(), [&](const Icon& icon) { return icon.id == given.id; });
  if (it == allIcons_.end()) return false;
  // The result is the favourite state after the call, not whether a change was made, so a library
  // that refuses writes reports the state as it is.
  if (refusesWrites()) return isRemoteFavoriteEntry(given);
  // A position, unlike the iterator, also fits the copy of the list that is changed below.
  const auto index = static_cast<std::size_t>(it - allIcons_.begin());
  Icon copy = *it;
  // Switching off clears the icon's own flag and the remote favourites with the same trimmed
  // download URL; switching on sets the flag alone. An icon without a URL leaves the remote list
  // untouched.
  if (isRemoteFavoriteEntry(copy)) {
    copy.isFavorite = false;
    const std::string url = copy.originalDownloadURL ? trimmedText(*copy.originalDownloadURL) : std::string();
    if (!url.empty()) {
      auto favorites = remoteFavorites_;
      std::erase_if(favorites, [&](const RemoteIconFavorite& favorite) { return favorite.downloadURL == url; });
      setRemoteFavorites(std::move(favorites));
    }
  } else {
    copy.isFavorite = true;
  }
  auto icons = allIcons_;
  icons[index] = copy;
  setAllIcons(std::move(icons));
  save();
  return isRemoteFavoriteEntry(given);
}

bool IconStorage::toggleRemoteIconFavorite(const RemoteIcon& catalogIcon) {
  auto record = RemoteIconFavorite::make(catalogIcon);
  if (!record) return false;
  if (refusesWrites()) return isRemoteIconFavorite(catalogIcon);
  if (isRemoteIconFavorite(catalogIcon)) {
    // Collected before the matching records are erased. A stored favourite can match the catalogue
    // icon under another URL: with A stored and B in the catalogue, both are gathered, so a
    // library icon downloaded from either loses its flag.
    std::set<std::string> urls{record->downloadURL};
    for (const auto& stored : remoteFavorites_) {
      if (stored.matches(*record)) urls.insert(stored.downloadURL);
    }
    auto favorites = remoteFavorites_;
    std::erase_if(favorites, [&](const RemoteIconFavorite& stored) { return stored.matches(*record); });
    setRemoteFavorites(std::move(favorites));
    auto icons = allIcons_;
    bool changed = false;
    for (auto& icon : icons) {
      if (!icon.isFavorite || !icon.originalDownloadURL) continue;
      const std::string url = trimmedText(*icon.originalDownloadURL);
      if (!url.empty() && urls.count(url)) {
        icon.isFavorite = false;
        changed = true;
      }
    }
    if (changed) setAllIcons(std::move(icons));
  } else {
    // A full list refuses the addition and nothing is saved; otherwise the newest favourite goes
    // first.
    if (remoteFavorites_.size() >= kMaximumFavorites) return false;
    auto favorites = remoteFavorites_;
    favorites.insert(favorites.begin(), *record);
    setRemoteFavorites(std::move(favorites));
  }
  save();
  return isRemoteIconFavorite(catalogIcon);
}

// Adds the theme at the front or removes it by ID, and returns the state afterwards. An invalid
// favourite or a full list gives false without a save.
bool IconStorage::toggleThemeFavorite(const ThemeFavorite& argument) {
  // The argument may be an element of themeFavorites(), which the list replacement below destroys.
  const ThemeFavorite favorite = argument;
  if (!favorite.isValid()) return false;
  if (refusesWrites()) return isThemeFavorite(favorite.id);
  auto favorites = themeFavorites_;
  if (isThemeFavorite(favorite.id)) {
    std::erase_if(favorites, [&](const ThemeFavorite& stored) { return stored.id == favorite.id; });
  } else {
    if (themeFavorites_.size() >= kMaximumFavorites) return false;
    favorites.insert(favorites.begin(), favorite);
  }
  setThemeFavorites(std::move(favorites));
  save();
  return isThemeFavorite(favorite.id);
}

// Brings stored favourites up to the catalogue's records, keeping their order, and carries changed
// download URLs over to the library's icons. True means that something changed and a save was
// started.
bool IconStorage::refreshRemoteFavorites(const std::vector<RemoteIcon>& catalogIcons) {
  if (remoteFavorites_.empty() || catalogIcons.empty()) return false;
  std::vector<RemoteIconFavorite> fresh;
  // Only the first 10000 catalogue icons are considered, so of 12000 the last 2000 cannot update a
  // favourite.
  const auto count = std::min<std::size_t>(catalogIcons.size(), 10000);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto record = RemoteIconFavorite::make(catalogIcons[i])) fresh.push_back(std::move(*record));
  }
  // The index and the fallback list point into fresh, which must not grow or be reordered from
  // here on. When two records share an identity, emplace keeps the earlier one.
  std::map<RemoteIconFavorite::Identity, const RemoteIconFavorite*> index;
  for (const auto& record : fresh) index.emplace(record.identity(), &record);
  std::vector<const RemoteIconFavorite*> fallback;
  // Two passes put the records with a catalogue key ahead of those without, each group in
  // catalogue order, so the search below, which stops at its first match, prefers a keyed record.
  for (const auto& record : fresh) {
    if (record.catalogKey) fallback.push_back(&record);
  }
  for (const auto& record : fresh) {
    if (!record.catalogKey) fallback.push_back(&record);
  }
  std::map<std::string, std::string> replacedURLs;
  bool changed = false;
  auto favorites = remoteFavorites_;
  for (auto& stored : favorites) {
    const RemoteIconFavorite* candidate = nullptr;
    // An equal identity wins; the slower search with matches() is for favourites the index does
    // not find.
    if (auto it = index.find(stored.identity()); it != index.end()) {
      candidate = it->second;
    } else {
      for (const auto* record : fallback) {
        if (record->matches(stored)) {
          candidate = record;
          break;
        }
      }
    }
    if (!candidate || *candidate == stored) continue;
    // The old URL has to be noted before the next statement overwrites it; the loop over the icons
    // looks it up.
    if (candidate->downloadURL != stored.downloadURL) replacedURLs[stored.downloadURL] = candidate->downloadURL;
    stored = *candidate;
    changed = true;
  }
  auto icons = allIcons_;
  if (!replacedURLs.empty()) {
    for (auto& icon : icons) {
      if (!icon.originalDownloadURL) continue;
      const std::string url = trimmedText(*icon.originalDownloadURL);
      if (url.empty()) continue;
      auto it = replacedURLs.find(url);
      if (it == replacedURLs.end() || it->second == url) continue;
      const std::string& newURL = it->second;
      // An icon keeps its old URL if another one already has the new URL, so this step does not
      // give two icons the same one. The list changes during the walk: if two icons share A and A
      // became B, the first moves to B and the second stays at A.
      const bool taken = std::any_of(icons.begin(), icons.end(), [&](const Icon& other) {
        return other.id != icon.id && other.originalDownloadURL && trimmedText(*other.originalDownloadURL) == newURL;
      });
      if (taken) continue;
      icon.originalDownloadURL = newURL;
      changed = true;
    }
  }
  // Up to here only copies were changed, so returning leaves the stored lists as they were.
  if (!changed || refusesWrites()) return false;
  setRemoteFavorites(std::move(favorites));
  setAllIcons(std::move(icons));
  save();
  return true;
}

// Replaces each stored favourite by the catalogue's record with the same ID and keeps it as it is
// where there is none or the record is invalid. Order and number stay the same, which lets the
// comparison below detect a real change.
bool IconStorage::refreshThemeFavorites(const std::vector<RemoteTheme>& themes) {
  if (themeFavorites_.empty()) return false;
  std::vector<ThemeFavorite> fresh;
  for (const auto& theme : themes) {
    if (theme.id > 0) fresh.push_back(ThemeFavorite::make(theme));
  }
  std::vector<ThemeFavorite> updated;
  for (const auto& stored : themeFavorites_) {
    auto it = std::find_if(fresh.begin(), fresh.end(),
                           [&](const ThemeFavorite& record) { return record.id == stored.id && record.isValid(); });
    updated.push_back(it != fresh.end() ? *it : stored);
  }
  if (updated == themeFavorites_ || refusesWrites()) return false;
  setThemeFavorites(std::move(updated));
  save();
  return true;
}

// ---- commit slot ----------------------------------------------------------------------------------------------

void IconStorage::acquireDownloadedThemeAssetCommit(std::stop_token stop, std::function<void(bool)> completion) {
  // A stopped caller is turned away even when the slot is free.
  if (stop.stop_requested()) return completion(false);
  // The flag is tested and set without a lock, so this has to run on the same thread as the
  // releases and cancellations, the main one. A free slot is granted at once, inside this call.
  if (!isCommittingDownloadedThemeAssets_) {
    isCommittingDownloadedThemeAssets_ = true;
    return completion(true);
  }
  enqueueDownloadedThemeAssetCommitWaiter(std::move(completion), platform::makeUUIDString(), stop);
}

void IconStorage::enqueueDownloadedThemeAssetCommitWaiter(std::function<void(bool)> completion, std::string id,
                                                          std::stop_token stop) {
  if (stop.stop_requested()) return completion(false);
  auto waiter = std::make_unique<Waiter>();
  waiter->id = id;
  waiter->completion = std::move(completion);
  std::weak_ptr<int> alive = alive_;
  // The stop handler may run on any thread; it only hands the cancellation to the main thread.
  waiter->onStop = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([this, alive, id]() {
        // If the stop arrives between the check above and this registration, the handler runs
        // during the construction, before the waiter is in the list. Posting puts the cancellation
        // off until the waiter can be found.
        platform::MainExecutor::shared().post([this, alive, id]() {
          if (!alive.expired()) cancelDownloadedThemeAssetCommitWaiter(id);
        });
      }));
  downloadedThemeAssetCommitWaiters_.push_back(std::move(waiter));
}

// Does nothing when the waiter has already been given the slot, so a late stop cannot complete it
// twice.
void IconStorage::cancelDownloadedThemeAssetCommitWaiter(const std::string& id) {
  auto it = std::find_if(downloadedThemeAssetCommitWaiters_.begin(), downloadedThemeAssetCommitWaiters_.end(),
                         [&](const auto& waiter) { return waiter->id == id; });
  if (it == downloadedThemeAssetCommitWaiters_.end()) return;
  // The waiter leaves the list before its completion runs, because the completion may acquire or
  // release the slot and so change the list.
  std::unique_ptr<Waiter> waiter = std::move(*it);
  downloadedThemeAssetCommitWaiters_.erase(it);
  waiter->completion(false);
}

// Passes the slot to the longest-waiting caller, or frees it when nobody waits. With B and C
// queued behind A, A's release grants it to B, B's to C, and C's clears the flag.
void IconStorage::releaseDownloadedThemeAssetCommit() {
  if (downloadedThemeAssetCommitWaiters_.empty()) {
    isCommittingDownloadedThemeAssets_ = false;
    // Postponed directory maintenance starts only once no commit is waiting; its flag is cleared
    // first, so a request made during the start is kept.
    if (needsCustomIconsDirectoryReconciliation_) {
      needsCustomIconsDirectoryReconciliation_ = false;
      startBackgroundMaintenance();
    }
    return;
  }
  // The flag stays set during the handover, so a new caller queues instead of taking the slot
  // between two holders.
  std::unique_ptr<Waiter> waiter = std::move(downloadedThemeAssetCommitWaiters_.front());
  downloadedThemeAssetCommitWaiters_.erase(downloadedThemeAssetCommitWaiters_.begin());
  waiter->completion(true);
}

}  // namespace quillet::library
