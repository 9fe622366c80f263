// IconStorage: the managed image files, the two-phase store of a new icon and custom import.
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
    noteIconsChanged(allIcons_.size());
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

}  // namespace quillet::library
