#pragma once
// SystemIconOverrideStore: the durable registry of the custom icons applied to applications. The snapshot lives
// in a private directory ("manifest-v1.json", its previous copy "manifest-v1.backup.json", the empty lock file
// "manifest-v1.lock") beside the asset images, and is mirrored byte for byte into the user defaults together
// with the dictionary form of earlier versions. Every operation is one load-change-save under an exclusive
// flock of the lock file (waited for at most lockWaitBound, then lockBusy), so threads and processes of the
// same user are serialised; every operation reads the files afresh (a copy whose bytes this process decoded or
// wrote before is known by those bytes and not decoded again), except that an operation takes the state the
// previous operation of this store left when the primary, the backup and the record file still bear the marks
// they had when it read or wrote them (device, inode, size, modification and change times, and their last 4 KiB)
// and the user defaults did not change since; the directory is not listed again while it is as an operation
// whose listing found nothing to act on left it. Anything else that differs is read again; a rewrite in place of
// the same size within one clock tick that leaves a file's last 4 KiB and the directory's times as they were is
// the one change this cannot tell. The state an operation leaves is what the next one reads and changes, in
// place (the operations copy no snapshot; loadSnapshot and loadNormalizedSnapshot return one), and a change
// that could not be saved is put back (after a write that failed part way the next operation reads the files
// again). A lock file that is not a regular single-link
// file of the user is moved aside and made anew. Loading picks the newest readable copy (primary, defaults
// mirror, backup), repairs the primary, imports the legacy dictionary when nothing else exists, deletes
// unreferenced assets and migrates older schemas. A stored copy that exists but cannot be read is kept aside
// before anything replaces it; a load that met one deletes no asset, and when no other copy stands in it fails
// with damagedSnapshot and changes nothing. A directory at the primary's name is never replaced: saves then go
// to the backup and the defaults mirror. Safe on any thread; every call blocks on file I/O.
//
// The changes of staging, commit, discard, removal, restore marking and Restore All preparation (and the
// clean-ups after them) are not written as whole documents: each is one framed record appended to
// "manifest-v1.changes" and synced (the entries it sets or removes, the queue of deletions, its revision), and
// every load replays the records newer than the copy it chose. Once the records outweigh a third of what
// writing the documents costs (the primary, the backup and the user defaults file) and 64 KiB, the state is
// folded: the backup gets the state before the last change, the primary and the defaults mirror the state
// itself (the bytes a whole save would have written), and the record file is removed. Any other change is
// saved whole, which folds too. A torn last record (a write cut short) is ignored; a record file that cannot be
// read, or whose records do not follow the chosen copy, is kept aside and refused like a damaged manifest
// (damagedSnapshot, nothing changed). While the primary or the backup is damaged, missing or blocked, changes
// are saved whole (which repairs them).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Paths.h"
#include "systemicons/support/OverrideSnapshot.h"
#include "systemicons/support/PendingOverrides.h"

namespace quillet::platform {
class UserDefaults;
}

namespace quillet::systemicons {

class SystemIconOverrideStore;
namespace SystemIconService {
bool isSavedOverrideActive(const SystemIconOverrideStore& store, const std::string& bundleIdentifier);
}

class SystemIconOverrideStore final {
 public:
  using StoreError = SystemIconOverrideStoreError;
  using ApplicationResolver = std::function<std::optional<std::string>(const std::string& bundleIdentifier)>;
  using Snapshot = SystemIconOverrideSnapshot;

  enum class Source { primary, backup, defaultsSnapshot, legacyDefaults, empty };
  static int priority(Source source);

  struct Candidate {
    Snapshot snapshot;
    Source source = Source::empty;
    platform::Bytes bytes;
  };

  struct Configuration {
    std::filesystem::path directoryURL;
    // Absent: the store directory itself.
    std::optional<std::filesystem::path> legacyAssetsDirectoryURL;
    std::shared_ptr<platform::UserDefaults> defaults;
    ApplicationResolver applicationResolver;
    std::string homeDirectory;
    // The system folders in which applications are installed.
    platform::Paths paths;
    std::chrono::milliseconds lockWaitBound = kOverrideLockWaitBound;
    // The record file's size past which the state is folded; absent: a third of the bytes a fold writes, at
    // least kOverrideChangeLogMinimumFoldBytes.
    // Zero saves every change whole (no record file).
    std::optional<std::int64_t> changeLogFoldBytes = std::nullopt;
  };

  explicit SystemIconOverrideStore(Configuration configuration);
  // The store of the running application: the default directory for the main bundle identifier, the standard
  // user defaults and the workspace resolver given by the caller, the current user's home.
  static std::shared_ptr<SystemIconOverrideStore> standard(const platform::Paths& paths,
                                                           std::shared_ptr<platform::UserDefaults> defaults,
                                                           ApplicationResolver applicationResolver,
                                                           const std::optional<std::string>& mainBundleIdentifier);

  const std::filesystem::path directoryURL;
  const std::filesystem::path legacyAssetsDirectoryURL;
  const std::filesystem::path primaryURL;
  const std::filesystem::path backupURL;
  const std::filesystem::path changeLogURL;
  const std::shared_ptr<platform::UserDefaults> defaults;
  const std::string snapshotDefaultsKey = kOverrideSnapshotDefaultsKey;
  const std::string legacyOverridesKey = kLegacyOverridesDefaultsKey;
  const ApplicationResolver applicationResolver;
  const std::string homeDirectory;
  const std::int64_t maximumSnapshotBytes = kMaximumOverrideSnapshotBytes;
  const std::int64_t maximumImageBytes = kMaximumOverrideImageBytes;
  const std::string lockFilename = kOverrideLockFilename;
  const platform::Paths paths;
  const std::chrono::milliseconds lockWaitBound;
  const std::optional<std::int64_t> changeLogFoldBytes;

  // ---- Directories ----
  // <user Application Support>/("Quillet Local" for an identifier ending in ".Local", else "Quillet")/SystemIcons.
  static std::filesystem::path defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                   const platform::Paths& paths);
  // <user Application Support>/Kavro/SystemIcons.
  static std::filesystem::path defaultLegacyAssetsDirectoryURL(const platform::Paths& paths);

  // ---- The snapshot format (pure) ----
  static bool isValidBundleIdentifier(const std::string& text);
  static bool isCanonicalStagingToken(const std::string& text);
  static bool isManagedAssetFilename(const std::string& name);
  static bool isLowercaseHexDigest(const std::string& text);
  static bool isValidPendingRecord(const std::string& bundleIdentifier, const SystemIconOverridePendingRecord& record);
  static bool isValidSnapshot(std::int64_t schemaVersion,
                              const std::map<std::string, SystemIconOverrideRecord>& records,
                              const std::map<std::string, SystemIconOverridePendingRecord>& pendingOverrides,
                              const std::vector<std::string>& pendingDeletionFilenames);
  // isValidSnapshot for a snapshot made from validBase, a snapshot that passed it: entries equal to the base's
  // are not checked again (the rules over all entries together are).
  static bool isValidSnapshotChange(const Snapshot& snapshot, const Snapshot& validBase);
  // The sorted-key compact bytes ("/" written as "\/").
  static std::string encodeSnapshot(const Snapshot& snapshot);
  // The bytes one entry of a map takes in encodeSnapshot's document ("key":{...}, no separator).
  static std::size_t encodedEntrySize(const std::string& key, const SystemIconOverrideRecord& record);
  static std::size_t encodedEntrySize(const std::string& key, const SystemIconOverridePendingRecord& record);
  // encodeSnapshot(snapshot).size() from the sums of its entries' encodedEntrySize in each map: only the rest of
  // the document (the deletion queue, the revision) is encoded.
  static std::size_t encodedSize(const Snapshot& snapshot, std::size_t pendingEntryBytes, std::size_t recordEntryBytes);
  // A valid snapshot of schema 1 to 4, or nothing; throws StoreError::unsupportedSchema above 4.
  static std::optional<Snapshot> decodeSnapshot(platform::ByteView bytes);
  static bool isValidOverrideImage(platform::ByteView bytes);
  // The bytes of a regular, non-link file of 1 byte to 16 MiB that pass isValidOverrideImage; never throws.
  static std::optional<platform::Bytes> readValidatedImage(const std::filesystem::path& fileURL);
  static std::string assetDigest(platform::ByteView bytes);
  static std::map<std::string, std::string> legacyOverridesDictionary(
      const std::map<std::string, SystemIconOverrideRecord>& records);

  // ---- Persistence ----
  // Runs the body under the exclusive lock. Throws unsafeManagedDirectory or what the body throws.
  template <class Body>
  auto withManifestLock(Body&& body) const -> decltype(body()) {
    ManifestLock lock(*this);
    return body();
  }
  // Takes the lock.
  std::pair<Snapshot, Source> loadSnapshot() const;
  // Under the lock; may save.
  std::pair<Snapshot, Source> loadNormalizedSnapshot() const;
  std::pair<Snapshot, Source> loadBestCandidate() const;
  // damagedCopySeen: a stored copy existed but could not be read (it was kept aside).
  std::pair<Snapshot, Source> loadBestCandidate(bool& damagedCopySeen) const;
  // What reading one stored copy found.
  enum class CopyState { absent, accepted, unreadable, directory, tooLarge, undecodable };
  // Throws only unsupportedSchema.
  std::optional<Candidate> readCandidate(const std::filesystem::path& fileURL, Source source, bool& tooLarge,
                                         CopyState* state = nullptr) const;
  // Keeps a copy that exists but was not accepted under a name saying when and why; the name, or nothing for
  // an absent copy or a directory.
  std::optional<std::string> keepCopyAside(const std::filesystem::path& fileURL, CopyState state) const;
  Snapshot loadLegacySnapshot() const;
  // deletesFiles false: nothing is deleted (a load that met a damaged copy).
  bool normalizeSnapshot(Snapshot& snapshot, bool deletesFiles = true) const;
  void saveSnapshot(const Snapshot& snapshot) const;
  void settleLoadedSnapshot(Snapshot& snapshot, bool damagedCopySeen, Source source,
                            const std::function<void()>& normalized = {}) const;
  void writeBackupSnapshot(const Snapshot& snapshot) const;
  void processPendingDeletions(Snapshot& snapshot) const;
  // freshName: nothing was ever written at that name (a new staging token's image), so no interrupted write of it
  // can have left a temporary behind and the directory is not searched for one.
  void writeManagedFile(platform::ByteView bytes, const std::filesystem::path& fileURL, bool freshName = false) const;

  // ---- Pending overrides, records and the restore inventory (PendingOverrides.cpp) ----
  std::optional<std::filesystem::path> savedOverrideImageURL(const std::string& bundleIdentifier) const;
  std::optional<SystemIconOverridePending> pendingOverride(const std::string& bundleIdentifier) const;
  std::optional<std::string> savedApplicationURL(const std::string& bundleIdentifier) const;
  std::map<std::string, SystemIconOverridePending> allPendingOverrides() const;
  SystemIconOverrideStagingToken stagePendingOverride(platform::ByteView imageBytes, const std::string& bundleIdentifier,
                                                      const std::string& applicationURL,
                                                      const std::string& targetGenerationIdentifier) const;
  bool commitOverride(const std::string& bundleIdentifier, const SystemIconOverrideStagingToken& token) const;
  bool discardPendingOverride(const std::string& bundleIdentifier, const SystemIconOverrideStagingToken& token) const;
  std::optional<SystemIconOverridePending> refreshPendingOverride(const std::string& bundleIdentifier,
                                                                  const SystemIconOverrideStagingToken& token) const;
  bool confirmPendingFinderRollback(const std::string& bundleIdentifier, const SystemIconOverrideStagingToken& token,
                                    const std::optional<std::string>& targetGenerationIdentifier) const;
  bool markPendingFinderRollbackConfirmed(const std::string& bundleIdentifier,
                                          const SystemIconOverrideStagingToken& token,
                                          const std::optional<std::string>& targetGenerationIdentifier) const;
  bool verifyPendingRecoveryState(const std::string& bundleIdentifier, const std::string& applicationURL,
                                  platform::ByteView imageBytes, const std::string& targetGenerationIdentifier,
                                  const std::optional<SystemIconOverrideStagingToken>& token,
                                  SystemIconOverrideRecord::State expectedState) const;
  void removeOverride(const std::string& bundleIdentifier) const;
  bool markPendingRestore(const std::string& bundleIdentifier) const;
  bool markPendingSafetyRestore(const std::string& bundleIdentifier) const;
  bool markSafetyRestored(const std::string& bundleIdentifier) const;
  bool reactivatePendingSafetyRestore(const std::string& bundleIdentifier) const;
  SystemIconOverrideRestoreInventory restoreInventory() const;
  SystemIconOverrideRestoreInventory prepareRestoreAll() const;

  // ---- Shared by the operations ----
  SystemIconOverridePending makePending(const SystemIconOverridePendingRecord& record) const;
  // Where the application of the identifier is installed now: the stored path when it still resolves (first),
  // else the workspace's answer (second), else nothing.
  struct ApplicationResolution {
    std::string url;
    bool fromStoredPath = false;
  };
  std::optional<ApplicationResolution> resolveApplication(const std::string& bundleIdentifier,
                                                          const std::string& storedPath) const;
  SystemIconOverrideRestoreInventory makeRestoreInventory(const Snapshot& snapshot) const;

 private:
  // What this process last read or wrote (OverrideStore.cpp): decoded snapshots by their exact bytes, so that
  // bytes met again are neither decoded nor validated again, and, while this process holds the lock, what the
  // primary and the backup hold, so that a save within the same operation does not read them again.
  struct KnownCopies;
  struct CopyReading;
  struct ChangeLogReading;

 public:
  // (Used by this store's own code only.) The state an operation works on: the snapshot of this hold, with the number of entries that name each asset
  // and of staged entries that hold each token (counted when first asked, then kept in step by Change).
  struct Working;
  // What a change replaced: the entries it set or removed as they were before (none: absent), the deletion queue
  // when it changed it, and the revision.
  struct ChangeUndo {
    std::map<std::string, std::optional<SystemIconOverridePendingRecord>> pendingOverrides;
    std::map<std::string, std::optional<SystemIconOverrideRecord>> records;
    std::optional<std::vector<std::string>> pendingDeletionFilenames;
    std::uint64_t revision = 0;
  };
  // One change of the state of the hold, made in place (no copy of the snapshot). A change that is not kept (it
  // was not saved: its write failed, or the operation gave up or threw before it) is put back on destruction, so
  // the state stays what the files hold. Values are taken by value: one that refers into the state is copied
  // before the state changes.
  class Change final {
   public:
    // The state loadWorkingState left for this hold.
    explicit Change(const SystemIconOverrideStore& store);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    const Snapshot& snapshot() const;
    void setPending(std::string key, SystemIconOverridePendingRecord record);
    void erasePending(std::string key);
    void setRecord(std::string key, SystemIconOverrideRecord record);
    void eraseRecord(std::string key);
    // Appends the name unless it is queued already.
    void queueDeletion(std::string name);
    // Removes every copy of the name from the queue.
    void unqueueDeletion(std::string name);
    void replaceDeletions(std::vector<std::string> names);
    void advanceRevision();

   private:
    friend class SystemIconOverrideStore;
    void saveDeletions();
    const SystemIconOverrideStore& store_;
    std::shared_ptr<Working> working_;
    ChangeUndo undo_;
    // A write of it was tried; kept: it is durable (nothing to put back).
    bool attempted_ = false;
    bool kept_ = false;
  };

 private:
  // Loads the normalised state (as loadNormalizedSnapshot) as this hold's working state; under the lock.
  Source loadWorkingState() const;
  std::shared_ptr<Working> workingState() const;
  // The working state's snapshot, valid until the hold ends or saves a copy whole.
  const Snapshot& workingSnapshot() const;
  struct BestState;
  BestState loadBestState(bool& damagedCopySeen) const;
  // Saves the change as one record, or whole (revision + 1), then writes the backup when asked and deletes the
  // queued asset files as saveDurableChange does; a failed save puts the change back and throws.
  // The change is durable once it returns, so a failure of the clean-up after it (the backup, the deletion of
  // the queued assets) is logged and left for the next load instead of being reported as a failure of the change.
  void saveDurableChange(Change& change, bool writesBackup) const;
  // Saves a change as one record when this hold knows the state it changes and the primary holds a valid
  // copy; false when it must be saved whole instead. Throws when the record could not be made durable.
  bool recordChange(Change& change) const;
  // Saves the change as a record, or whole.
  void saveChange(Change& change) const;
  // processPendingDeletions on the working state.
  void processWorkingDeletions() const;
  // Saves the change whole (revision + 1); a failed save puts it back and throws.
  void saveWholeChange(Change& change) const;
  // The record state moves (PendingOverrides.cpp); move: its table's row.
  bool moveRecordState(const std::string& bundleIdentifier, int move) const;

  // The exclusive lock of one load-change-save; released (descriptors closed) on destruction.
  class ManifestLock final {
   public:
    explicit ManifestLock(const SystemIconOverrideStore& store);
    ~ManifestLock();
    ManifestLock(const ManifestLock&) = delete;
    ManifestLock& operator=(const ManifestLock&) = delete;

   private:
    int directoryFd_ = -1;
    int lockFd_ = -1;
    int exceptions_ = 0;
    std::shared_ptr<KnownCopies> known_;
  };

  // readValidatedImage of the file, true when it gives bytes of the byte count and the digest given (those of a
  // staged image); bytes whose digest is one this process found valid when it staged them are not checked again.
  bool holdsStagedImage(const std::filesystem::path& fileURL, std::int64_t byteCount, const std::string& digest) const;
  // A staged image's bytes passed isValidOverrideImage.
  void rememberValidImage(const std::string& digest) const;

  CopyReading readCopy(const std::filesystem::path& fileURL) const;
  // The record file as it is on disk; a damaged one is kept aside and refused (damagedSnapshot).
  ChangeLogReading readChangeLog() const;
  // The valid snapshot changed by the records newer than it; throws damagedSnapshot (the file kept aside)
  // when they do not follow it or the result breaks the rules.
  Snapshot replayChanges(const Snapshot& validBase, const ChangeLogReading& log) const;
  // Folds the records into the documents when they passed the bound; failures are logged (the records stay).
  void foldChangesIfDue() const;
  // The whole save of saveSnapshot, with `previous` (the state before it) as what the backup receives.
  void writeWholeSnapshot(const Snapshot& snapshot, std::shared_ptr<const Snapshot> previous) const;
  void removeChangeLog() const;
  const std::shared_ptr<KnownCopies> known_;

  void requirePrivateDirectory() const;
  // Deletes queued names that nothing references; returns the new list (failures stay queued).
  std::vector<std::string> pendingDeletionsAfterDeleting(const Snapshot& snapshot) const;
  friend bool SystemIconService::isSavedOverrideActive(const SystemIconOverrideStore& store,
                                                       const std::string& bundleIdentifier);
};

// The saved-override test of the Finder custom-icon code: a record exists for the identifier, in any state.
namespace SystemIconService {
bool isSavedOverrideActive(const SystemIconOverrideStore& store, const std::string& bundleIdentifier);
}

}  // namespace quillet::systemicons
