// IconStorage: the managed icon directory maintenance and icon removal.
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "library/DurableFiles.h"
#include "library/IconStorage.h"
#include "library/ImageValidation.h"
#include "library/LibraryLog.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"

namespace quillet::library {

// Keeps the managed icon directory and the library's lists in step, and removes icons together
// with their files. startBackgroundMaintenance copies what a pass needs and hands it to a utility
// queue, where runManagedDirectoryMaintenance cleans, deletes and lists files without touching the
// store. Its ScanResult returns through the main executor to applyManagedDirectoryScan, which
// drops it when the generation has moved on. Removal takes its own path: the document is saved
// first, then the file is deleted on the queue, and then its name leaves pendingDeletionFilenames_
// with a second save.
struct IconStorage::ScanResult {
  std::uint64_t generation = 0;
  std::map<std::string, LibraryURL> imagesByName;
  std::vector<LibraryURL> images;
  std::set<std::string> deletedNames;
};

namespace {

// One hour: a younger staging file is left alone, as a write may still be using it.
constexpr double kStaleStagingSeconds = 3600;

bool endsWith(const std::string& text, const std::string& suffix) {
  // The length test must come first: for a shorter text the subtraction would wrap and compare
  // would throw.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A managed image name: a UUID text and an extension as managed copies receive it ("png", or the lower-case
// alphanumeric extension of an imported file, or "img").
bool isManagedImageName(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string base = name.substr(0, dot);
  const std::string extension = name.substr(dot + 1);
  if (!platform::isUUIDString(base) || extension.empty()) return false;
  // Comparing the extension with its own managedFileExtension form accepts only names already in
  // that form; one that the function would change is refused.
  return extension == "png" || managedFileExtension(extension) == extension;
}

// Closes a DIR* (and with it its descriptor).
struct DirCloser {
  void operator()(DIR* dir) const {
    if (dir) ::closedir(dir);
  }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Lists through a duplicate descriptor, because closedir closes the one it was given and callers
// go on using theirs for fstatat, unlinkat and fsync. The duplicate shares its read offset with
// the original, hence the rewind.
DirHandle openListing(int directoryFd, const std::string& path) {
  const int copy = ::dup(directoryFd);
  if (copy < 0) platform::throwPosixFileError(path, errno);
  ::lseek(copy, 0, SEEK_SET);
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    // The code is kept before close, which may change errno. The duplicate must be closed here, as
    // fdopendir takes it over only on success.
    const int code = errno;
    ::close(copy);
    platform::throwPosixFileError(path, code);
  }
  return DirHandle(dir);
}

}  // namespace

// Accepts a dot, a managed image name, a dot, a UUID text and .tmp. With U for a UUID text,
// .U.png.U.tmp passes, while .notes.tmp fails because no dot is left inside.
bool isStaleStagingFilename(const std::string& name) {
  if (name.size() < 6 || name.front() != '.' || !endsWith(name, ".tmp")) return false;
  // Drops the leading dot and the four characters of .tmp, five in all. The minimum of 6 leaves at
  // least one character: .x.tmp gives x.
  const std::string inner = name.substr(1, name.size() - 5);
  const auto dot = inner.rfind('.');
  if (dot == std::string::npos) return false;
  if (!platform::isUUIDString(inner.substr(dot + 1))) return false;
  return isManagedImageName(inner.substr(0, dot));
}

// Throws on the first error other than a vanished file, so staging files later in the listing then
// stay for another pass.
void removeStaleStagingFiles(const std::filesystem::path& directory, std::chrono::system_clock::time_point now) {
  DirectoryDescriptor dir = openPrivateDirectory(directory);
  DirHandle listing = openListing(dir.get(), directory.string());
  const double nowSeconds =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  std::size_t removed = 0;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because calls in the loop body may leave a value behind.
    errno = 0;
    dirent* entry = ::readdir(listing.get());
    if (!entry) break;
    const std::string name = entry->d_name;
    if (!isStaleStagingFilename(name)) continue;
    struct stat status {};
    // Examines the entry itself, not the target of a symbolic link, so a link fails the regular
    // file test below. ENOENT only means that the file went away after it was listed.
    if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      platform::throwPosixFileError(name, errno);
    }
    if (!S_ISREG(status.st_mode)) continue;
    const double modified = static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec / 1e9;
    if (modified > nowSeconds - kStaleStagingSeconds) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      platform::throwPosixFileError(name, errno);
    }
    ++removed;
  }
  if (errno != 0) platform::throwPosixFileError(directory.string(), errno);
  // One sync after the loop makes all the unlinks durable; it is skipped when nothing was removed.
  if (removed > 0 && ::fsync(dir.get()) != 0) platform::throwPosixFileError(directory.string(), errno);
}

// ---- maintenance ----------------------------------------------------------------------------------------------

void IconStorage::startBackgroundMaintenance() {
  ++maintenancePassesStarted_;
  // The pass works on these copies, so the store may go on changing meanwhile. The generation
  // later tells whether the directory changed after this point.
  std::filesystem::path directory = customIconsDirectory_;
  std::set<std::string> pending = pendingDeletionFilenames_;
  const std::uint64_t generation = customIconsDirectoryMutationGeneration_;
  std::weak_ptr<int> alive = alive_;
  platform::DispatchQueue::global(platform::QualityOfService::utility)
      .async([directory = std::move(directory), pending = std::move(pending), alive, this, generation]() mutable {
        runManagedDirectoryMaintenance(std::move(directory), std::move(pending), alive, this, generation);
      });
}

// Failing to open or list the directory ends the pass with no result posted; failing to clean
// staging files or to delete one file is only logged.
void IconStorage::runManagedDirectoryMaintenance(std::filesystem::path directory, std::set<std::string> pending,
                                                 std::weak_ptr<int> alive, IconStorage* store,
                                                 std::uint64_t generation) {
  try {
    openPrivateDirectory(directory);
  } catch (const std::exception& error) {
    storageLog().error("Failed to reconcile custom icons directory: {}", {platform::pub(error.what())});
    return;
  }
  try {
    removeStaleStagingFiles(directory, std::chrono::system_clock::now());
  } catch (const std::exception& error) {
    storageLog().error("Failed to clean stale theme asset staging files: {}", {platform::pub(error.what())});
  }
  ScanResult result;
  result.generation = generation;
  for (const auto& name : pending) {
    if (!isSafeManagedFilename(name)) continue;
    try {
      removeFileDurably(name, directory);
      // Only a name whose removal succeeded is reported. A failed one stays in
      // pendingDeletionFilenames_, so a later pass tries it again.
      result.deletedNames.insert(name);
    } catch (const std::exception& error) {
      storageLog().error("Failed to finish deleting icon asset: {}", {platform::pub(error.what())});
    }
  }
  std::vector<std::string> names;
  try {
    DirectoryDescriptor dir = openPrivateDirectory(directory);
    DirHandle listing = openListing(dir.get(), directory.string());
    while (true) {
      errno = 0;
      dirent* entry = ::readdir(listing.get());
      if (!entry) break;
      // Skips the . and .. entries as well as staging files, whose names start with a dot.
      if (entry->d_name[0] == '.') continue;
      names.emplace_back(entry->d_name);
    }
    if (errno != 0) platform::throwPosixFileError(directory.string(), errno);
  } catch (const std::exception& error) {
    storageLog().error("Failed to reconcile custom icons directory: {}", {platform::pub(error.what())});
    // A partial listing must not be applied: pending imports whose files were not reached would be
    // dropped as if their images were missing.
    return;
  }
  for (const auto& name : names) {
    // Only a name the library can hold is adopted: one that is no UTF-8 text would make every later save fail.
    if (pending.count(name) || !isSafeManagedFilename(name)) continue;
    LibraryURL url = LibraryURL::file(standardizedPath((directory / name).string()));
    // A file that does not validate enters neither collection, so it is not adopted and completes
    // no pending import.
    if (!readValidatedLocalImage(url)) continue;
    result.imagesByName.emplace(name, url);
    result.images.push_back(std::move(url));
  }
  platform::MainExecutor::shared().post([alive, store, result = std::move(result)]() {
    // The store may have been destroyed during the pass, so the pointer is used only after this
    // check.
    if (alive.expired()) return;
    store->applyManagedDirectoryScan(result);
  });
}

void IconStorage::applyManagedDirectoryScan(const ScanResult& result) {
  ++maintenanceScansReceived_;
  // Imports on the library's worker write their images meanwhile: the pass runs again once they reported.
  if (isCommittingDownloadedThemeAssets_ || !importsQueued_.empty()) {
    needsCustomIconsDirectoryReconciliation_ = true;
    return;
  }
  // The directory changed after the pass took its copies, so the listing may be out of date. A new
  // pass starts at once, which is why the flag is cleared.
  if (result.generation != customIconsDirectoryMutationGeneration_) {
    needsCustomIconsDirectoryReconciliation_ = false;
    startBackgroundMaintenance();
    return;
  }
  // Pending imports are cleared below whether or not their image was found, so having one is
  // already a change to save.
  bool changed = !pendingImports_.empty();
  auto icons = allIcons_;
  auto recents = recentStringIds_;
  auto nameOf = [&](const Icon& icon) { return managedFilenameOf(icon); };
  for (const auto& pending : pendingImports_) {
    auto name = nameOf(pending.icon);
    if (!name || pendingDeletionFilenames_.count(*name)) continue;
    auto found = result.imagesByName.find(*name);
    if (found == result.imagesByName.end()) continue;
    // An icon with the same string id or the same file counts as present, so an import that
    // already reached the list is not added twice.
    const bool present = std::any_of(icons.begin(), icons.end(), [&](const Icon& icon) {
      if (icon.stringId == pending.icon.stringId) return true;
      auto other = nameOf(icon);
      return other && *other == *name;
    });
    if (!present) {
      Icon icon = pending.icon;
      auto location = icon.localImageURL();
      if (!location || !(location->standardized() == found->second.standardized())) {
        // The stored location is missing or differs from where the scan found the file, so the
        // found one replaces it.
        icon.localImageURLString = found->second.text;
      }
      icons.push_back(std::move(icon));
    }
    if (pending.addToRecents) {
      std::vector<std::string> ids{pending.icon.stringId};
      ids.insert(ids.end(), recents.begin(), recents.end());
      recents = normalizedRecentStringIDs(ids);
    }
  }
  pendingImports_.clear();
  // Collected after the pending imports were merged, so that their images are not adopted a second
  // time below.
  std::set<std::string> referenced;
  for (const auto& icon : icons) {
    if (auto name = nameOf(icon)) referenced.insert(*name);
  }
  for (const auto& url : result.images) {
    const std::string name = url.lastPathComponent();
    // The listing may predate a deletion that has since finished and left the pending set;
    // sessionDeletedFilenames_ still holds that name and keeps the icon from coming back.
    if (pendingDeletionFilenames_.count(name) || sessionDeletedFilenames_.count(name) || referenced.count(name)) {
      continue;
    }
    referenced.insert(name);
    const auto dot = name.rfind('.');
    Icon icon;
    icon.id = platform::makeUUIDString();
    // The string id is the file name up to its last dot: ab12.png gives ab12. Without a usable dot
    // the whole name serves.
    icon.stringId = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    icon.name = icon.stringId;
    icon.iconSet = "custom";
    icon.localImageURLString = url.text;
    icons.push_back(std::move(icon));
    changed = true;
  }
  // The copy only ever grows here, so comparing sizes is enough to notice a change.
  if (icons.size() != allIcons_.size()) setAllIcons(std::move(icons));
  if (recents != recentStringIds_) setRecentStringIds(std::move(recents));
  for (const auto& name : result.deletedNames) pendingDeletionFilenames_.erase(name);
  if (changed || !result.deletedNames.empty()) save();
}

// ---- removal --------------------------------------------------------------------------------------------------

void IconStorage::removeIcons(const Icon& given) {
  // The argument may be an element of allIcons(), which the list replacement below destroys.
  const Icon icon = given;
  if (refusesWrites()) return;
  auto icons = allIcons_;
  std::erase_if(icons, [&](const Icon& stored) { return stored.id == icon.id; });
  auto recents = recentStringIds_;
  std::erase(recents, icon.stringId);
  // The list is replaced before the sharing check below, which reads allIcons_; otherwise the
  // removed icon would count as a user of its own file.
  setAllIcons(std::move(icons));
  setRecentStringIds(std::move(recents));
  std::optional<std::string> toDelete = managedFilenameOf(icon);
  // Remembers whether an earlier removal had already listed the name, so that a failed save undoes
  // only what this call added.
  const bool keptSessionDeleted = toDelete && sessionDeletedFilenames_.count(*toDelete);
  if (toDelete) {
    auto names = [&](const Icon& other) {
      auto name = managedFilenameOf(other);
      return name && *name == *toDelete;
    };
    // A file that a remaining icon or a pending import still names is kept.
    const bool shared =
        std::any_of(allIcons_.begin(), allIcons_.end(), names) ||
        std::any_of(pendingImports_.begin(), pendingImports_.end(),
                    [&](const PendingIconImport& pending) { return names(pending.icon); }) ||
        std::any_of(quarantinedExternalPendingImports_.begin(), quarantinedExternalPendingImports_.end(),
                    [&](const PendingIconImport& pending) { return names(pending.icon); });
    if (shared) {
      toDelete.reset();
    } else {
      // Both sets are filled before the save, so a scan applied meanwhile does not adopt the file
      // as a new icon.
      pendingDeletionFilenames_.insert(*toDelete);
      sessionDeletedFilenames_.insert(*toDelete);
    }
  }
  // The file goes once the document no longer names it; a failed save puts the icon back, and its file stays.
  std::weak_ptr<int> alive = alive_;
  save([this, alive, toDelete, keptSessionDeleted](bool saved) {
    if (alive.expired() || !toDelete) return;
    if (!saved) {
      if (!keptSessionDeleted) sessionDeletedFilenames_.erase(*toDelete);
      return;
    }
    scheduleManagedFileDeletion(*toDelete);
  });
}

void IconStorage::scheduleManagedFileDeletion(const std::string& filename) {
  std::weak_ptr<int> alive = alive_;
  const std::filesystem::path directory = customIconsDirectory_;
  platform::DispatchQueue::global(platform::QualityOfService::utility).async([this, alive, directory, filename]() {
    try {
      // On failure the name stays pending, and the next maintenance pass takes it up again.
      removeFileDurably(filename, directory);
    } catch (const std::exception& error) {
      storageLog().error("Failed to delete icon file: {}", {platform::pub(error.what())});
      return;
    }
    platform::MainExecutor::shared().post([this, alive, filename]() {
      if (!alive.expired()) finishManagedFileDeletion(filename);
    });
  });
}

void IconStorage::finishManagedFileDeletion(const std::string& filename) {
  // The name is dropped only now that the file is gone; the save then records that no deletion is
  // outstanding.
  pendingDeletionFilenames_.erase(filename);
  save();
}

}  // namespace quillet::library
