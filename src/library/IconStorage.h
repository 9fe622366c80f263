#pragma once
// IconStorage: the application's icon library. A main-thread observable object that owns the library's lists,
// the managed icon directory (one image file per icon) and the durable library document. Every member function
// runs on the main thread; background work (directory maintenance, file deletion, batch writes, image reads)
// works on copies and hands its results back through platform::MainExecutor::shared(). The document is read and
// written only on the store's own serial worker, which keeps the last document it read or wrote: an import in
// the background is a change to that document, so it neither re-reads the file nor waits on the main thread.
// A change made on the main thread shows in the lists at once and is saved there too, in order; the main thread
// never waits for the library's lock or files (only the synchronous load of a store built without
// loadsInBackground, for tests and tools, does).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>

#include "library/CatalogTypes.h"
#include "library/LibraryPersistence.h"
#include "library/LibraryRecords.h"
#include "library/ThemeModelTypes.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"

namespace quillet::platform {
class UserDefaults;
}

namespace quillet::library {

// What the library's unavailable reason says while a background load waits for the library document.
inline constexpr const char* kLibraryLoadingStatus = "Waiting for the icon library\u2026";

// The error an operation reports when its task was cancelled.
class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("The operation was cancelled.") {}
};

// One downloaded theme asset handed to the library by the catalog store.
struct DownloadedThemeAssetImport {
  std::string name;
  platform::Bytes data;
  std::string originalDownloadURL;
  std::string expectedSHA256;
  ThemeAssetProvenance provenance;
  bool initiallyFavorite = false;
};

struct ValidatedDownloadedThemeAssetImport {
  DownloadedThemeAssetImport request;
  std::string normalizedDownloadURL;
  std::string sha256;
};

struct DownloadedThemeAssetCommitResult {
  Icon icon;
  bool createdByTransaction = false;
};

struct ManagedThemeAssetValidationCandidate {
  Icon icon;
  std::string filename;
  std::filesystem::path directory;
};

// Validates every request (trimmed URL, well-formed digest, valid image, matching SHA-256); nothing when any
// fails or the token is stopped. Runs on any thread.
std::optional<std::vector<ValidatedDownloadedThemeAssetImport>> validateDownloadedThemeAssetImports(
    const std::vector<DownloadedThemeAssetImport>& requests, std::stop_token stop = {});

// Reads and checks a candidate's managed file off the main thread: its byte count, or nothing.
std::optional<std::int64_t> readValidatedManagedImage(const ManagedThemeAssetValidationCandidate& candidate,
                                                      const std::string& expectedSHA256, std::stop_token stop = {});

// A temporary name of the atomic write of a managed image ("." + name + "." + UUID + ".tmp", where the name is
// a UUID text with an extension).
bool isStaleStagingFilename(const std::string& name);
// Removes stale temporary staging files (modified at least an hour before now). Throws the file errors.
void removeStaleStagingFiles(const std::filesystem::path& directory, std::chrono::system_clock::time_point now);

// A local theme entry whose image was read and checked off the main thread.
struct LoadedLocalEntry {
  std::string bundleIdentifier;
  std::string name;
  std::string imagePath;
  platform::Bytes data;
  std::string fileExtension;
};

std::vector<std::string> normalizedRecentStringIDs(const std::vector<std::string>& ids);

// Entry points that change a list copy their arguments first: a caller may pass an element of that very list
// (allIcons()[i], themeFavorites()[i]), which the replacement of the list destroys.
class IconStorage final : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::optional<std::filesystem::path> customIconsDirectory;
    std::optional<std::filesystem::path> libraryDirectory;
    std::optional<std::vector<std::filesystem::path>> legacyAssetDirectories;
    bool startsBackgroundMaintenance = true;
    // The user's Application Support folder; empty: from platform::Paths::fromEnvironment().
    std::filesystem::path applicationSupportDirectory;
    // The running bundle's identifier; one ending in ".Local" selects the "Quillet Local" folder.
    std::optional<std::string> bundleIdentifier = std::string("orvex.Quillet");
    // The user's home directory for the default legacy folders; empty: platform::Paths::home().
    std::filesystem::path homeDirectory;
    // Reads the library document on a worker of the store (which may wait for another holder of its lock) and
    // publishes it on the main thread; until then isLoading() holds, the lists are empty and every change is
    // refused. Otherwise the constructor reads it.
    bool loadsInBackground = false;
    // How long a read or write of the document waits for another holder of its lock; none: the store's bound.
    std::optional<std::chrono::milliseconds> lockWaitBound;
  };

  IconStorage(Options options, platform::UserDefaults& defaults, QObject* parent = nullptr);
  ~IconStorage() override;

  // ---- published state ----
  const std::vector<Icon>& allIcons() const { return allIcons_; }
  const std::vector<LocalIconTheme>& localThemes() const { return localThemes_; }
  const std::vector<std::string>& recentStringIds() const { return recentStringIds_; }
  const std::vector<RemoteIconFavorite>& remoteFavorites() const { return remoteFavorites_; }
  const std::vector<ThemeFavorite>& themeFavorites() const { return themeFavorites_; }
  const std::optional<std::string>& lastImportFailure() const { return lastImportFailure_; }
  const std::optional<std::string>& libraryUnavailableReason() const { return libraryUnavailableReason_; }

  // ---- plain state (read-only views for the application and tests) ----
  const std::filesystem::path& customIconsDirectory() const { return customIconsDirectory_; }
  const std::filesystem::path& libraryDirectory() const { return libraryDirectory_; }
  const std::vector<std::filesystem::path>& legacyAssetDirectories() const { return legacyAssetDirectories_; }
  std::uint64_t libraryRevision() const { return libraryRevision_; }
  // Counts the changes of allIcons(), each announced by allIconsChanged when it is made.
  std::uint64_t allIconsChangeCount() const { return iconsChangeCount_; }
  // How many icons at the start of allIcons() are, record for record, those it held when allIconsChangeCount()
  // was `count` (an import appends and keeps them all); 0 when that is not known (a count too old, or ahead).
  std::size_t iconsKeptSince(std::uint64_t count) const;
  const std::set<std::string>& pendingDeletionFilenames() const { return pendingDeletionFilenames_; }
  const std::set<std::string>& sessionDeletedFilenames() const { return sessionDeletedFilenames_; }
  const std::vector<PendingIconImport>& pendingImports() const { return pendingImports_; }
  const std::vector<Icon>& quarantinedExternalIcons() const { return quarantinedExternalIcons_; }
  bool isLibraryWritable() const { return !persistenceLoadError_ && !isLoading_; }
  // True from a background load's start until its result is published (loadingChanged).
  bool isLoading() const { return isLoading_; }
  // Why the library document could not be read (its changes are refused then); none once it was.
  const std::optional<std::string>& libraryLoadError() const { return persistenceLoadError_; }
  // With loadsInBackground, after a failed load: reads the document again on the worker (isLoading() until its
  // result is published). Does nothing otherwise.
  void reloadLibrary();
  std::uint64_t customIconsDirectoryMutationGeneration() const { return customIconsDirectoryMutationGeneration_; }
  bool isCommittingDownloadedThemeAssets() const { return isCommittingDownloadedThemeAssets_; }
  bool needsCustomIconsDirectoryReconciliation() const { return needsCustomIconsDirectoryReconciliation_; }
  std::size_t maintenancePassesStarted() const { return maintenancePassesStarted_; }
  // Directory scans that reached the main thread (applied, deferred or dropped as outdated).
  std::size_t maintenanceScansReceived() const { return maintenanceScansReceived_; }

  // ---- core ----
  // Saves the lists on the store's worker, after every change queued before (so a later save holds every
  // earlier change); the main thread goes on at once and the lists keep the change meanwhile. Saves queued
  // behind one another are carried by the last of them: the document is written once, and each completion is
  // told that save's outcome. Completion, on
  // the main thread, gets true once the library document holds them, also when a later step of the save (the
  // copy in the user defaults) failed. When the document could not take them (its lock held past the bound, a
  // file error, another process's document) the lists become what the document holds, the worker's last
  // document, and completion gets false; so do the completions of saves composed on the lists before they
  // were put back. While the library is loading or unreadable nothing is queued: completion gets false before
  // save returns. Completions still waiting when the store is destroyed get false then.
  using SaveCompletion = std::function<void(bool)>;
  void save(SaveCompletion completion = {});
  // Why the last save that failed could not reach the document (main thread; set before its completion runs).
  const SaveFailureCause& lastSaveFailure() const { return lastSaveFailure_; }
  // Saves queued on the worker whose outcome has not reached the main thread yet.
  std::size_t savesInProgress() const { return savesInProgress_; }
  using ImportCompletion = std::function<void(std::optional<Icon>)>;
  // Stores an icon whose image belongs in the managed folder with all of its disk work on the store's worker,
  // as importCustomIconDataInBackground does (but with no sentence for the user); completion, on the main
  // thread, gets the icon once stored, or nothing. Called before returning when the icon is refused at once.
  void persistImportedIcon(const Icon& icon, platform::Bytes data, ImportCompletion completion);
  std::optional<std::string> managedFilename(const LibraryURL& url) const;
  std::vector<Icon> customIcons() const;
  std::vector<std::string> recentStringIDsWithFirst(const std::string& stringId) const;

  // ---- custom import ----
  // The import of an image read by readValidatedLocalImage off the main thread (or nothing, with the reason
  // localImageImportFailureReason gave there), with all of its disk work (the pending record, the image file and
  // the final list, each durable, in this order) on the store's serial worker, after every change queued before it:
  // the main thread never waits for the library's lock or files. When another process replaced the document
  // since this store last read or wrote it, the worker reads it again and adds the icon to what it holds (the
  // lists then become that document). The icon joins allIcons() once it is stored; completion, on the main
  // thread, gets it, or nothing with lastImportFailure() holding the sentence for the user (the lists then are
  // as the document on disk). Not called when the store is destroyed first; the queued work still finishes.
  void importCustomIconDataInBackground(const std::string& name, const LibraryURL& source,
                                        std::optional<platform::Bytes> bytes, const std::string& failureReason,
                                        ImportCompletion completion);
  // Imports queued on the worker whose outcome has not reached the lists yet.
  std::size_t importsInProgress() const { return importsQueued_.size(); }
  // The same import of a local image file, read here.
  void importCustomIcon(const std::string& name, const LibraryURL& source, ImportCompletion completion);
  std::optional<platform::Bytes> readManagedImageData(const Icon& icon) const;

  // ---- queries, recents, favourite tests ----
  // The custom icons no local theme uses, newest first.
  std::vector<Icon> standaloneIcons() const;
  // The same icons handed to visit one by one where they are kept (no copy), in the same order.
  void forEachStandaloneIcon(const std::function<void(const Icon&)>& visit) const;
  std::optional<Icon> iconForStringID(const std::string& stringId) const;
  std::vector<Icon> recentIcons() const;
  std::vector<Icon> searchableIcons() const;
  void addToRecents(const Icon& icon);
  std::vector<LibraryURL> iconsMatchingImage(const std::string& name, const LibraryURL& imageURL) const;
  std::vector<Icon> favoriteItems() const;
  std::vector<RemoteIcon> remoteFavoriteIcons() const;
  bool isThemeFavorite(std::int64_t themeID) const;
  bool isRemoteFavoriteEntry(const Icon& icon) const;
  bool isRemoteIconFavorite(const RemoteIcon& icon) const;

  // ---- local themes ----
  using LocalThemeImportCompletion = std::function<void(std::optional<LocalIconTheme>, std::exception_ptr)>;
  // Completes on the main thread with the stored theme, or with LocalLibraryError, OperationCancelled or an
  // error of the batch write.
  void importLocalTheme(LocalThemeImport request, std::optional<std::filesystem::path> baseDirectory,
                        std::stop_token stop, LocalThemeImportCompletion completion);
  ActiveIconTheme localThemeAssets(const LocalIconTheme& theme) const;
  bool toggleLocalThemeFavorite(std::int64_t localThemeID);

  // ---- downloaded icons ----
  // Completes on the main thread with the library icon holding the download (an intact or repaired copy, or a
  // new icon once stored), or nothing.
  void installDownloadedIcon(const std::string& name, platform::ByteView data, const std::string& downloadURL,
                             bool initiallyFavorite, const MarketplaceIconInstallPolicy& policy,
                             ImportCompletion completion);
  std::optional<Icon> validatedExistingDownload(const std::string& downloadURL) const;
  std::vector<Icon> iconsMatchingDownload(const std::string& downloadURL) const;
  std::vector<Icon> iconsWithOriginalDownloadURL(const std::string& downloadURL) const;
  std::vector<Icon> downloadCandidates(const std::string& downloadURL,
                                       const MarketplaceIconInstallPolicy& policy) const;
  // Writes the download over the icon's managed file (on the store's worker) and completes, on the main thread,
  // with the icon once its image reads back intact, or nothing (also when another icon shares the file).
  void repairDownloadedIcon(const Icon& icon, platform::Bytes data, ImportCompletion completion);
  // Repairs queued on the worker whose outcome has not reached the main thread yet.
  std::size_t repairsInProgress() const { return repairsInProgress_; }
  bool hasReadableManagedImage(const Icon& icon) const;
  bool isManagedFileSharedWithOtherIcon(const std::string& filename, const Icon& icon) const;

  // ---- theme asset commit ----
  using CommitCompletion = std::function<void(std::optional<std::vector<DownloadedThemeAssetCommitResult>>)>;
  // Completes on the main thread with one result per request, or nothing (refused, failed or cancelled).
  void commitDownloadedThemeAssets(std::vector<DownloadedThemeAssetImport> requests, std::stop_token stop,
                                   CommitCompletion completion);

  // ---- provenance ----
  bool verifyThemeAssetProvenance(const ActiveIconTheme& theme) const;
  std::optional<Icon> existingThemeAssetData(const std::string& downloadURL,
                                             const ThemeAssetProvenance& provenance) const;
  std::optional<ManagedThemeAssetValidationCandidate> managedThemeAssetCandidates(
      const std::string& downloadURL, const ThemeAssetProvenance& provenance) const;
  bool validateManagedThemeAssets(const ManagedThemeAssetValidationCandidate& candidate) const;

  // ---- maintenance and removal ----
  void startBackgroundMaintenance();
  void removeIcons(const Icon& icon);

  // ---- favourite changes ----
  bool toggleRemoteFavoriteEntry(const Icon& icon);
  bool toggleRemoteIconFavorite(const RemoteIcon& icon);
  bool toggleThemeFavorite(const ThemeFavorite& favorite);
  bool refreshRemoteFavorites(const std::vector<RemoteIcon>& icons);
  bool refreshThemeFavorites(const std::vector<RemoteTheme>& themes);

  // ---- commit slot ----
  // Calls completion (on the main thread) with true once the caller holds the slot, or false when the token
  // was stopped first. May call completion before returning.
  void acquireDownloadedThemeAssetCommit(std::stop_token stop, std::function<void(bool)> completion);
  void releaseDownloadedThemeAssetCommit();

 signals:
  void allIconsChanged();
  void localThemesChanged();
  void recentStringIdsChanged();
  void remoteFavoritesChanged();
  void themeFavoritesChanged();
  void lastImportFailureChanged();
  void libraryUnavailableReasonChanged();
  // The background load ended: the lists (or the load failure) are published.
  void loadingChanged();

 private:
  struct ScanResult;
  struct StagedImport;
  // A task waiting for the commit slot.
  struct Waiter {
    std::string id;
    std::function<void(bool)> completion;
    std::unique_ptr<std::stop_callback<std::function<void()>>> onStop;
  };

  // What a load read and made of the stored document: the lists, or the failure with the defaults' copies.
  struct LoadedLibrary;
  // Reads the document and sorts its icons; touches only what never changes after construction, the
  // persistence and the user defaults (so it runs on the worker).
  LoadedLibrary readLibrary();
  // The document of these lists at the revision after `revision`.
  static IconLibrarySnapshot composeSnapshot(
      std::uint64_t revision, const std::vector<Icon>& icons, const std::vector<Icon>& quarantinedIcons,
      const std::vector<std::string>& recents, const std::set<std::string>& pendingDeletions,
      const std::vector<PendingIconImport>& pendingImports,
      const std::vector<PendingIconImport>& quarantinedPendingImports,
      const std::vector<RemoteIconFavorite>& remoteFavorites, const std::vector<LocalIconTheme>& localThemes,
      const std::vector<ThemeFavorite>& themeFavorites);
  // Writes the document; true when it now holds the snapshot (revision then becomes the snapshot's). Worker only.
  bool writeSnapshot(const IconLibrarySnapshot& snapshot, std::uint64_t& revision);
  // The document the worker last read or wrote, as composeSnapshot lays it out (the quarantined icons and
  // pending imports after the others). Worker only.
  struct WorkerDocument {
    IconLibrarySnapshot snapshot;
    std::size_t quarantinedIcons = 0;
    std::size_t quarantinedPendingImports = 0;
  };
  // Returns the document it replaces.
  std::optional<WorkerDocument> keepDocument(IconLibrarySnapshot snapshot, std::size_t quarantinedIcons,
                                             std::size_t quarantinedPending);
  void keepLoadedDocument(const LoadedLibrary& loaded);
  // Worker: writes document_ at the next revision with `pending` as its pending imports and `added` inserted
  // before the quarantined icons; true (document_ then holds it) when stored, else document_ is left as it was.
  bool writeImportChange(std::vector<PendingIconImport> pending, const std::vector<const Icon*>& added);
  // A new custom icon for an image imported from source: new ids, and (in filename) the managed file's name.
  Icon newCustomIcon(const std::string& name, const LibraryURL& source, std::string& filename) const;
  struct ImportOutcome;
  // An import handed to the worker: the icon, its image's managed name and bytes, and whom to tell.
  struct ImportRequest {
    Icon icon;
    std::string filename;
    platform::Bytes data;
    bool reportsFailure = false;
    ImportCompletion completion;
  };
  // Worker: stores the imports of the batch with one save listing them as pending, their images, and one save
  // listing them as icons; an outcome per import, in order. journaled: the first save was written.
  std::vector<ImportOutcome> runImports(const std::vector<ImportRequest>& batch, bool& journaled);
  // Worker: takes every queued import request and runs them as one batch.
  void runQueuedImports();
  // After a failed final write of imports (worker): reads the document again and removes the images of `which`
  // that the document no longer lists.
  void forgetUnlistedImages(const std::vector<ImportRequest>& batch, const std::vector<std::size_t>& which,
                            std::vector<ImportOutcome>& outcomes);
  // Repairs the first of candidates from index on that takes the download; otherwise() when none does.
  void repairFirstDownloadCandidate(std::shared_ptr<const std::vector<Icon>> candidates, std::size_t index,
                                    std::shared_ptr<const platform::Bytes> data, std::function<void()> otherwise,
                                    ImportCompletion completion);
  // Queues the import of icon (its image named filename in the managed folder) on the worker.
  void queueImport(const Icon& icon, const std::string& filename, platform::Bytes data, bool reportsFailure,
                   ImportCompletion completion);
  void finishImport(const Icon& icon, ImportOutcome outcome, bool reportsFailure, const ImportCompletion& completion);
  // Runs on the main thread the results the worker handed back, in order.
  void deliverWorkerResults();
  void postToMain(std::function<void()> result);
  // What a finished import did to the document, kept by the worker until the main thread has its outcome.
  struct ImportEffect {
    std::uint64_t sequence = 0;
    Icon icon;
    bool stored = false;
    bool pendingStays = false;
    bool reloaded = false;
  };
  // Worker: makes a snapshot composed on the main thread hold what the imports finished after the first
  // `delivered` did; refused when one of them read another writer's document.
  void applyUndeliveredImports(IconLibrarySnapshot& snapshot, std::size_t quarantinedIcons, std::uint64_t delivered,
                               bool& refused);
  void publishAdopted();
  // Logs why the library takes no change now (loading, or its document could not be read); false when it does.
  bool refusesWrites() const;
  // A queued save's outcome on the main thread: a failure puts the lists back to the worker's document.
  void finishSave(std::uint64_t sequence, std::uint64_t epoch, bool saved, std::uint64_t revision,
                  const std::shared_ptr<const WorkerDocument>& durable, const SaveFailureCause& failure);
  // Makes the lists what the document holds; imports still queued stay listed as pending (main thread).
  void adoptDurableDocument(const WorkerDocument& document);
  // Publishes a load's result (main thread).
  void adoptLibrary(LoadedLibrary loaded);
  // Worker: writes a loaded document of an older form again (as composeSnapshot lays it out).
  void rewriteLoadedDocument(LoadedLibrary& loaded);
  void loadLibrary();
  void loadLibraryInBackground();
  bool isQuarantined(const Icon& icon) const;
  std::pair<Icon, bool> relocated(const Icon& icon) const;
  bool hasUsableManagedCopy(const Icon& icon) const;
  std::optional<std::string> managedFilenameOf(const Icon& icon) const;

  void setAllIcons(std::vector<Icon> icons);
  void setLocalThemes(std::vector<LocalIconTheme> themes);
  void setRecentStringIds(std::vector<std::string> ids);
  void setRemoteFavorites(std::vector<RemoteIconFavorite> favorites);
  void setThemeFavorites(std::vector<ThemeFavorite> favorites);
  void setLastImportFailure(std::optional<std::string> text);
  void removePendingImports(const std::set<std::string>& stringIds);

  static void runManagedDirectoryMaintenance(std::filesystem::path directory, std::set<std::string> pendingDeletions,
                                             std::weak_ptr<int> alive, IconStorage* store, std::uint64_t generation);
  void applyManagedDirectoryScan(const ScanResult& result);
  void scheduleManagedFileDeletion(const std::string& filename);
  void finishManagedFileDeletion(const std::string& filename);
  void enqueueDownloadedThemeAssetCommitWaiter(std::function<void(bool)> completion, std::string id,
                                               std::stop_token stop);
  void cancelDownloadedThemeAssetCommitWaiter(const std::string& id);

  // Local theme import and commit steps, continued on the main thread.
  void continueLocalThemeImport(LocalThemeImport request, std::vector<LoadedLocalEntry> loaded,
                                std::stop_token stop, LocalThemeImportCompletion completion);
  // Writes the journaled images of a local theme, then lists its icons and the theme (holding the commit slot).
  void writeLocalThemeImages(std::vector<IconLibraryPersistence::ManagedAssetWrite> writes, std::set<std::string> ids,
                             LocalIconTheme theme, std::vector<Icon> newIcons, LocalThemeImportCompletion completion);
  void commitAfterValidation(std::vector<ValidatedDownloadedThemeAssetImport> validated, std::stop_token stop,
                             CommitCompletion completion);
  // Writes the journaled images, then lists the icons; finish gets the results or nothing.
  void writeStagedThemeAssets(std::vector<StagedImport> staged, std::set<std::string> ids, std::stop_token stop,
                              std::vector<DownloadedThemeAssetCommitResult> results, CommitCompletion finish);

  // Counts one more change of allIcons_ that left its first `kept` icons as they were.
  void noteIconsChanged(std::size_t kept);

  // Published.
  std::vector<Icon> allIcons_;
  // The changes of allIcons_ counted, and for the latest of them (newest last) the icons each kept at its start.
  std::uint64_t iconsChangeCount_ = 0;
  std::deque<std::size_t> iconsKept_;
  std::vector<LocalIconTheme> localThemes_;
  std::vector<std::string> recentStringIds_;
  std::vector<RemoteIconFavorite> remoteFavorites_;
  std::vector<ThemeFavorite> themeFavorites_;
  std::optional<std::string> lastImportFailure_;
  SaveFailureCause lastSaveFailure_;
  std::optional<std::string> libraryUnavailableReason_;

  const std::string customIconsKey_ = "customIcons";
  const std::string recentIconsKey_ = "recentIconStringIds";
  static constexpr std::size_t maxRecentItems_ = 24;
  platform::UserDefaults& defaults_;
  std::unique_ptr<IconLibraryPersistence::Store> libraryPersistence_;
  std::vector<std::filesystem::path> legacyAssetDirectories_;
  std::uint64_t libraryRevision_ = 0;
  std::set<std::string> pendingDeletionFilenames_;
  std::vector<PendingIconImport> pendingImports_;
  std::vector<Icon> quarantinedExternalIcons_;
  std::vector<PendingIconImport> quarantinedExternalPendingImports_;
  std::set<std::string> sessionDeletedFilenames_;
  std::optional<std::string> persistenceLoadError_;
  bool isCommittingDownloadedThemeAssets_ = false;
  std::vector<std::unique_ptr<Waiter>> downloadedThemeAssetCommitWaiters_;
  bool needsCustomIconsDirectoryReconciliation_ = false;
  std::uint64_t customIconsDirectoryMutationGeneration_ = 0;
  std::filesystem::path customIconsDirectory_;
  std::filesystem::path libraryDirectory_;
  std::size_t maintenancePassesStarted_ = 0;
  std::size_t maintenanceScansReceived_ = 0;
  // Expires when the store is destroyed; work handed back to the main thread checks it first.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // The same life as seen from the worker (never assigned after construction, so the worker may copy it).
  const std::weak_ptr<int> workerAlive_ = alive_;
  bool isLoading_ = false;
  bool loadsInBackground_ = false;
  bool startsMaintenanceAfterLoad_ = false;
  // Imports handed to the worker whose outcome has not reached the lists (main thread).
  std::vector<Icon> importsQueued_;
  // Import outcomes that reached the lists (main thread).
  std::uint64_t importsDelivered_ = 0;
  // Queued saves (main thread): their count, the last one's number, and the completions still waiting. A save
  // carries the epoch of the lists it was composed on; the epoch grows each time a failure puts them back.
  std::size_t savesInProgress_ = 0;
  std::size_t repairsInProgress_ = 0;
  std::uint64_t savesQueued_ = 0;
  std::uint64_t saveEpoch_ = 1;
  std::map<std::uint64_t, SaveCompletion> saveCompletions_;
  // Worker only: saves of this epoch or an older one were composed on lists whose change did not reach the
  // document (the main thread puts them back), so they are refused.
  std::uint64_t refusedThroughEpoch_ = 0;
  // The number of the last save queued (main thread writes, worker reads).
  std::atomic<std::uint64_t> latestSaveQueued_{0};
  // Worker only: saves that a later queued save carries (their outcome is told with its own).
  struct CarriedSave {
    std::uint64_t sequence = 0;
    std::uint64_t epoch = 0;
  };
  std::vector<CarriedSave> carriedSaves_;
  // Worker only.
  std::optional<WorkerDocument> document_;
  // Worker only: why the worker's last failed write or read of the library failed.
  SaveFailureCause workerFailure_;
  std::uint64_t importsRun_ = 0;
  std::vector<ImportEffect> undeliveredImports_;
  // Imports handed to the worker and not yet taken by it (main thread adds, worker takes).
  std::mutex importRequestsMutex_;
  std::vector<ImportRequest> importRequests_;
  // Results of the worker waiting for the main thread.
  std::mutex resultsMutex_;
  std::vector<std::function<void()>> results_;
  // The store's serial worker: every read and write of the document. Declared last so that its end (which lets
  // queued work finish) comes before what that work uses goes away.
  std::unique_ptr<platform::DispatchQueue> storeQueue_;
};

}  // namespace quillet::library
