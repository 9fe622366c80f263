#pragma once
// The icon library's durable document: "library-v1.json" with its backup and lock file in a private directory,
// mirrored into the user defaults, plus the batch publication and removal of managed image files.
// Synchronous; every load and save holds an exclusive flock on the lock file for its whole read-check-write, waited
// for at most the configured bound.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/DurableFiles.h"
#include "library/LibraryRecords.h"
#include "platform/Bytes.h"
#include "platform/FileIdentity.h"

namespace quillet::platform {
class UserDefaults;
}

namespace quillet::library {

inline constexpr std::int64_t kCurrentLibrarySchemaVersion = 5;
inline constexpr std::int64_t kMaximumSnapshotBytes = 16777216;

struct IconLibrarySnapshot {
  std::int64_t schemaVersion = kCurrentLibrarySchemaVersion;
  std::uint64_t revision = 0;
  std::vector<Icon> icons;
  std::vector<std::string> recentStringIDs;
  std::vector<std::string> pendingDeletionFilenames;
  std::vector<PendingIconImport> pendingImports;
  std::vector<RemoteIconFavorite> remoteFavorites;
  std::vector<LocalIconTheme> localThemes;
  std::vector<ThemeFavorite> themeFavorites;
};

// The document bytes: sorted keys, compact, every key written.
platform::Bytes encodeSnapshot(const IconLibrarySnapshot& snapshot);

// One icon of a saved list with its encoded text (what a save keeps so that the next one encodes only the icons
// that are new or changed).
struct EncodedIcon {
  Icon icon;
  std::string text;
};
// A document encoded for a save: its bytes, and where its icon list lies in them (the save stores that list alone
// for earlier versions too).
struct EncodedSnapshot {
  platform::Bytes document;
  std::size_t iconsAt = 0;
  std::size_t iconsSize = 0;
};
// A snapshot, nothing (damaged, version below 1, invalid local themes), or throws unsupportedSchema.
std::optional<IconLibrarySnapshot> decodeSnapshotCandidate(platform::ByteView bytes);

namespace IconLibraryPersistence {

enum class Source { primary, backup, defaultsSnapshot, legacyDefaults, empty };

struct LoadResult {
  IconLibrarySnapshot snapshot;
  Source source = Source::empty;
};

struct Configuration {
  std::filesystem::path directoryURL;
  std::string snapshotDefaultsKey = "iconLibrarySnapshotV1";
  std::string legacyIconsKey = "customIcons";
  std::string legacyRecentsKey = "recentIconStringIds";
  std::int64_t maximumSnapshotBytes = kMaximumSnapshotBytes;
  std::string primaryFilename = "library-v1.json";
  std::string backupFilename = "library-v1.backup.json";
  std::string lockFilename = "library-v1.lock";
  // How long a load or save waits for another holder of the lock file before LockWaitExpired.
  std::chrono::milliseconds lockWaitBound = kStoreLockWaitBound;
};

// One object per library; holds configuration, the revisions of the documents it last decoded and the identity
// and bytes of the files its last save wrote. Not thread safe by itself: the library store calls it on its own
// serial worker; other processes are kept out by the lock file.
class Store final {
 public:
  Store(Configuration configuration, platform::UserDefaults& defaults);

  const Configuration& configuration() const { return configuration_; }

  // Loads the newest snapshot among primary, backup and defaults mirror (repairing the primary), else the
  // keys of earlier versions. Throws PersistenceError or platform::ErrorException.
  LoadResult load();
  // Saves a complete snapshot of schema 5 whose revision is above every stored one. Throws as load does. When
  // the primary and the backup are still the very files the last save of this store wrote (same device, inode,
  // size, modification and change times) and the defaults mirror still holds that document, neither file is read
  // again. Otherwise (another writer, a first save) both are read and checked as the load reads them. The backup
  // becomes a second name of the valid primary (its bytes are written again only where the file system takes no
  // second name), so each save writes the document once.
  void save(const IconLibrarySnapshot& snapshot);
  // True when the primary or the backup is no longer the file the last save of this store wrote (or no save
  // has run). Takes the lock; throws as load does.
  bool changedSinceLastSave();
  // True when the primary file holds exactly the bytes this snapshot encodes to (read under the lock).
  // Never throws. Used after a failed save to learn whether the new document reached the disk anyway.
  bool primaryHolds(const IconLibrarySnapshot& snapshot) const;

 private:
  struct DocumentReading {
    platform::Bytes data;
    std::uint64_t revision = 0;
    bool valid = false;
    bool tooLarge = false;
    bool damaged = false;
  };
  // Documents this store has decoded, by their exact bytes: decoding is a function of the bytes alone, so a
  // save need not decode again the file that an earlier save or load of this store already read (after a save
  // the backup holds the former primary).
  struct KnownDocument {
    platform::Bytes data;
    std::uint64_t revision = 0;
  };
  static constexpr std::size_t kKnownDocuments = 2;
  // What a file name held right after this store wrote it: the same object (device, inode, size, modification
  // and change times) ending in the same bytes (the last kTailBytes, where the revision is written). Time stamps
  // are coarse, so the tail also catches a rewrite in place of the same size within one clock tick.
  static constexpr std::int64_t kTailBytes = 65536;
  struct FileState {
    bool present = false;
    platform::FileVersion version;  // size -1: present but not a regular file that could be read
    platform::Bytes tail;
    bool operator==(const FileState&) const = default;
  };
  // The files as the last successful save (or load) left them.
  struct WrittenFiles {
    FileState primary;
    FileState backup;
    platform::Bytes primaryData;
    std::uint64_t primaryRevision = 0;
    std::uint64_t backupRevision = 0;
    // The defaults' generation at which their mirror was last known to hold primaryData (or to be absent).
    std::optional<std::uint64_t> mirrorGeneration;
  };
  // Never throws: a name that cannot be opened or read gives a state no write of this store ever has.
  static FileState stateOf(const std::string& name, int directoryFd);
  bool filesAreAsWritten(int directoryFd);
  void keepPrimaryAsBackup(const platform::Bytes& primaryData, int directoryFd);
  // Records the files as they stand now; the bytes are taken (moved from) when they are recorded.
  void recordWritten(int directoryFd, platform::Bytes& primaryData, std::uint64_t primaryRevision,
                     std::uint64_t backupRevision);

  DocumentReading readDocument(const std::string& name, int directoryFd);
  std::optional<std::uint64_t> knownRevision(platform::ByteView bytes);
  void remember(platform::ByteView bytes, std::uint64_t revision);
  void mirrorIntoDefaults(const IconLibrarySnapshot& snapshot, const EncodedSnapshot& encoded);

  Configuration configuration_;
  platform::UserDefaults& defaults_;
  std::vector<KnownDocument> known_;
  std::optional<WrittenFiles> written_;
  // The icon list of the last save, icon by icon with its text.
  std::vector<EncodedIcon> encodedIcons_;
};

// One file of a batch write.
struct ManagedAssetWrite {
  std::string filename;
  platform::Bytes data;
};

// Publishes every file of the batch under its final name or none (no existing file is ever replaced).
void writeManagedAssets(const std::vector<ManagedAssetWrite>& writes, const std::filesystem::path& directory);
// Durably removes the named files (missing ones count as removed).
void removeManagedAssets(const std::vector<std::string>& filenames, const std::filesystem::path& directory);

}  // namespace IconLibraryPersistence

}  // namespace quillet::library
