#pragma once
// The store of the appearance document: "appearance-v1.json" (primary), "appearance-v1.backup.json" (the
// previously chosen bytes) and "appearance-v1.lock" in one private directory. Every operation holds an
// exclusive flock on the lock file from its first read to its last write, so all store objects and all
// processes on one directory are serialised; it is taken through the process's store lock gate
// (library/StoreLockGate.h): bounded, and only tried inside a no-wait scope (StoreInUse when another process
// holds it). Saves are compare-and-swap on the revision; the backup is
// always written before the primary. A small decode memo (4 entries, 5 seconds of uptime) spares re-decoding
// the same bytes. Any thread may call it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileIdentity.h"
#include "platform/Bytes.h"
#include "rules/AppearanceSnapshot.h"

namespace quillet::platform {
class Paths;
}

namespace quillet::rules {

class AppearanceLedgerDocument;

// What the user knows the appearance document as, in the message of a store lock another process holds.
inline constexpr const char* kAppearanceStoreName = "the icon records";

class AppearancePersisting {
 public:
  virtual ~AppearancePersisting() = default;
  virtual AppearanceSnapshot load() = 0;
  virtual AppearanceSnapshot save(const AppearanceSnapshot& snapshot, std::uint64_t expectedRevision) = 0;
  // A save whose document is base (prepared: loaded or saved, normalised) with its applied ledger replaced
  // by the ledger document's records. Answers nothing when the stored document is exactly base with that
  // ledger and revision expectedRevision + 1, else the document as stored. By default a save of that
  // document. Base is taken by value: a caller that has no more use for its head hands it over.
  virtual std::optional<AppearanceSnapshot> saveLedger(AppearanceSnapshot base, const AppearanceLedgerDocument& ledger,
                                                       std::uint64_t expectedRevision);
  // Brings the stored document up to date with what checkpoints recorded beside it (at the end of a pass).
  // By default nothing.
  virtual void settle() {}
  // settle() at the end of a pass whose checkpoints saved `ledger` (every change of it saved) over base; by
  // default settle().
  virtual void settle(const AppearanceSnapshot& base, const AppearanceLedgerDocument& ledger) {
    (void)base;
    (void)ledger;
    settle();
  }
};

struct AppearanceMaintenanceState {
  std::optional<platform::Bytes> primaryData;
  std::optional<platform::Bytes> backupData;
  AppearanceSnapshot snapshot;
  bool operator==(const AppearanceMaintenanceState&) const = default;
};

struct AppearanceLegacyOverrideRetirement {
  AppearanceMaintenanceState originalState;
  AppearanceMaintenanceState postState;
  std::vector<ItemIconOverride> retiredOverrides;
  bool operator==(const AppearanceLegacyOverrideRetirement&) const = default;
};

class AppearancePersistence final : public AppearancePersisting {
 public:
  struct Options {
    // The eligible application folders for the ownership quarantine (default: those of the current user).
    std::optional<std::vector<std::string>> searchRoots;
    std::vector<std::string> safariPaths;
    // Seconds of system uptime, for the decode memo (default: CLOCK_MONOTONIC).
    std::function<double()> uptime;
    // Observer called after a save has written both files, under the lock; absent in production.
    std::function<void()> didSave;
    // How long a load or save waits for another holder of the lock file (LockWaitExpired after it).
    std::chrono::milliseconds lockWaitBound{10000};
  };

  explicit AppearancePersistence(std::filesystem::path directory);
  AppearancePersistence(std::filesystem::path directory, Options options);
  ~AppearancePersistence() override;

  // <Application Support>/Quillet[ Local]/Appearance; "Quillet Local" when the identifier ends in ".Local".
  static std::filesystem::path defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                   const platform::Paths& paths);

  const std::filesystem::path& directoryURL() const { return directory_; }
  static constexpr const char* primaryFilename = "appearance-v1.json";
  static constexpr const char* backupFilename = "appearance-v1.backup.json";
  static constexpr const char* lockFilename = "appearance-v1.lock";
  static constexpr std::int64_t maximumSnapshotBytes = kMaximumAppearanceSnapshotBytes;

  // The stored document (the empty one when nothing is stored), rewritten first when it needs migration,
  // came from the backup or was changed by its preparation. Throws AppearancePersistenceError, the durable
  // file primitives' errors or platform::ErrorException.
  AppearanceSnapshot load() override;
  // Stores the document with revision expectedRevision + 1 and returns it as stored.
  AppearanceSnapshot save(const AppearanceSnapshot& snapshot, std::uint64_t expectedRevision) override;
  // When the stored files are still the ones this object last read or wrote and only the ledger changed, the
  // changed records are appended to the ledger journal (one synced line; see AppearanceLedgerJournal.h), or,
  // past the journal's bound, the ledger's texts are joined into the document and written without reading it
  // back; otherwise an ordinary save.
  std::optional<AppearanceSnapshot> saveLedger(AppearanceSnapshot base, const AppearanceLedgerDocument& ledger,
                                               std::uint64_t expectedRevision) override;
  // The ledger saves of one pass keep the store's directory, its lock file and the journal open from one
  // checkpoint to the next, each checked against its name before it is used again (a folder, lock file or
  // journal since replaced is opened anew); the flock is still taken and released around every save, and every
  // sync stays. settle() (the end of the pass) closes them.
  //
  // Folds the ledger journal into the document (when there is one): the document is rewritten as it now stands,
  // its revision unchanged, and the journal removed.
  void settle() override;
  // The same, without reading the files back when they are as this object last wrote them and the journal holds
  // every change of the ledger document: the document is written from base and the ledger's texts.
  void settle(const AppearanceSnapshot& base, const AppearanceLedgerDocument& ledger) override;
  static constexpr const char* journalFilename = "appearance-v1.ledger-journal";
  // The journal is folded once it would grow past this many times the document's size (and past the floor).
  static constexpr std::size_t journalGrowthFactor = 2;
  static constexpr std::size_t journalFloorBytes = 256 * 1024;

  // The maintenance operations of the legacy clean-up: exact captures and compare-and-swap.
  AppearanceMaintenanceState loadMaintenanceState();
  AppearanceLegacyOverrideRetirement retireLegacyOverrides(const std::vector<ItemIconOverride>& selection,
                                                           const AppearanceMaintenanceState& expected);
  AppearanceMaintenanceState restoreRetiredLegacyOverrides(const AppearanceLegacyOverrideRetirement& retirement,
                                                           const AppearanceSnapshot& current);
  bool isConsistentRetirement(const AppearanceLegacyOverrideRetirement& retirement) const;

  // How many times stored bytes were actually decoded (not answered from the memo).
  std::size_t decodeCount() const;

  struct LoadedState {
    AppearanceSnapshot snapshot;
    platform::Bytes selectedData;
    std::optional<platform::Bytes> primaryData;
    std::optional<platform::Bytes> backupData;
    bool hasStoredData = false;
    bool requiresRewrite = false;
    // The primary file is present but was not accepted: it is kept aside before anything replaces it.
    bool primaryRejected = false;
    // A ledger journal lies beside the document (it is removed by the next write of the document) ...
    bool journalPresent = false;
    // ... and it was bound to the primary, whose document is the snapshot with its lines applied.
    bool journalApplied = false;
  };

 private:
  struct CommitResult {
    AppearanceSnapshot stored;
    platform::Bytes primaryBytes;
    platform::Bytes backupBytes;
  };
  using Candidate = std::optional<PreparedAppearanceCandidate>;
  // One stored file's bytes with what reading them gave: the schema probe, and the prepared candidate once
  // it was decoded (shared, so that a hit copies nothing).
  struct MemoEntry {
    platform::Bytes data;
    double decodedAt = 0;
    std::optional<std::int64_t> schemaVersion;
    std::shared_ptr<const Candidate> result;
  };
  struct StoredFile;

  // The lock file's path, its (fixed) name checked to be a safe managed file name.
  const std::string& checkedLockPath() const;
  template <class Body>
  auto withLock(Body&& body);
  // Descriptors kept from one ledger save to the next (see settle()); defined in the source file.
  struct KeptDescriptors;
  // withLock() through the kept descriptors (taken out for the call, kept again after a success): the body gets
  // the directory and the kept journal.
  template <class Body>
  auto withKeptLock(Body&& body);
  // The kept directory descriptor still names the store's directory (the same object, a directory of mode 0700).
  bool namesKeptDirectory(const KeptDescriptors& kept) const;
  void dropKeptDescriptors();
  std::optional<platform::Bytes> readStoredFile(const char* name);
  LoadedState readLoadedState();
  void probeStoredFile(StoredFile& file, bool willDecode);
  std::shared_ptr<const Candidate> memoizedCandidate(StoredFile& file);
  void remember(const platform::Bytes& data, double now, std::optional<std::int64_t> schemaVersion,
                std::shared_ptr<const Candidate> result);
  // Encodes a prepared document (normalised, ledger ownership checked, validated), checks the cap and decodes
  // the bytes back (the stored form); the bytes' reading is remembered, so that the next read of the file just
  // written decodes nothing.
  std::pair<platform::Bytes, AppearanceSnapshot> encodeForStorage(const AppearanceSnapshot& snapshot);
  // Keeps the stored file under a second name beside it ("<name>.<why>-<UTC time>"), durably, before anything
  // can replace it.
  void keepStoredFileAside(const char* name, const char* why);
  AppearanceSnapshot loadUnderLock();
  CommitResult commit(const LoadedState& state, const AppearanceSnapshot& snapshot, std::uint64_t expectedRevision);
  void writeFile(const platform::Bytes& bytes, const char* name);
  // The post-save state; when the read-back fails after the save took place, the state that was written.
  AppearanceMaintenanceState stateAfterSave(const CommitResult& written);

  std::filesystem::path directory_;
  std::vector<std::string> searchRoots_;
  std::vector<std::string> safariPaths_;
  std::function<double()> uptime_;
  std::function<void()> didSave_;
  std::chrono::milliseconds lockWaitBound_{10000};
  // A stored file's entry as the directory shows it: every write replaces the object or appends to it, so an
  // equal version is the same bytes.
  platform::EntryVersion versionAt(int directoryFd, const char* name) const;
  // The stored files as this object last read or wrote them (for saveLedger), under the file lock.
  struct KnownFiles {
    platform::EntryVersion primary, backup, journal;
    std::uint64_t revision = 0;        // of the document with the journal applied
    std::size_t primarySize = 0;
    std::string headText;              // the document without its ledger, at revision 0
    std::string journalHeader;         // the first line of a journal bound to the primary
    std::size_t journalLength = 0;     // bytes of the journal (0: none)
  };
  std::optional<KnownFiles> known_;
  // The last document head (its ledger left out, at revision 0) that a ledger save checked, with its text.
  struct CheckedHead {
    AppearanceSnapshot snapshot;
    std::string text;
  };
  std::optional<CheckedHead> checkedHead_;
  void rememberFiles(const LoadedState& state);
  // Records the files as they now stand after this object wrote primaryBytes as the document at revision.
  void rememberWritten(const platform::Bytes& primaryBytes, const AppearanceSnapshot& document);
  static std::string headTextOf(const AppearanceSnapshot& document);
  // The whole document written from a ledger's joined texts: the present primary kept as the backup, the journal
  // removed (when present), and the files remembered as written at revision.
  void writeJoinedDocument(int directoryFd, const platform::Bytes& bytes, bool journalPresent,
                           const std::string& headText, std::uint64_t revision);
  // The backup becomes the primary's present object (a second name, nothing copied), durably.
  void keepPrimaryAsBackup();
  void removeJournal();
  // Applies the journal beside the document to a state whose winner is the primary.
  void applyJournal(LoadedState& state);
  std::string standardizedDirectory_;  // the directory's path as openPrivateDirectory opens it
  std::string lockPath_;               // the lock file's path (the directory's and the name are fixed)
  std::mutex keptLock_;  // guards kept_ (a call takes it out and puts it back)
  std::unique_ptr<KeptDescriptors> kept_;
  mutable std::mutex memoLock_;
  std::vector<MemoEntry> memo_;
  std::size_t decodeCount_ = 0;
};

}  // namespace quillet::rules
