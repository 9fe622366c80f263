#pragma once
// The Finder icon backup store: one JSON state file per item in "FinderIconBackups", named by the SHA-256 of
// the item's path, holding the item's original icon (a backup record) or the receipt of a completed restore;
// and the two transactions that change icons while preserving the original.
//
// The store has no lock of its own: every operation runs synchronously on the calling thread while the caller
// holds the exclusive flock on "finder-icon-backups.lock" in the store's folder (IconManager does; see
// FinderIconBackupLock). Its only state is the folder's names as a watch keeps them (FinderIconStateFolderEntries),
// which spares each state write a listing of the folder; copies of a store share it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "finder/FinderIconMetadata.h"
#include "finder/FinderIconRecords.h"
#include "finder/FinderIconStoreError.h"
#include "platform/Bytes.h"

namespace quillet::platform {
class Paths;
}

namespace quillet::library {
class DirectoryDescriptor;
}

namespace quillet::finder {

class FinderIconStateFolderEntries;

// The item operations the caller hands to a transaction.
struct FinderItemOperations {
  // FinderIconMetadata::inspect of the target (given the target URL).
  std::function<FinderInspection(const std::string& url)> inspect;
  // PNG bytes of the item's current Finder icon; throws StoreError(invalidPNG) when it cannot be rendered.
  std::function<platform::Bytes()> currentIcon;
  // The picture the item still holds while its custom-icon flag is clear (left by an interrupted change of the
  // icon), or none. Optional: without it no leftover is looked for.
  std::function<std::optional<platform::Bytes>()> unflaggedPicture;
};

class FinderIconBackupStore final {
 public:
  using StoreError = FinderIconStoreError;
  using StateWriter = std::function<void(platform::ByteView bytes, const std::filesystem::path& file)>;
  // Builds the application context of a target for a bundle identifier (none without one).
  using ContextBuilder = std::function<std::optional<FinderIconApplicationContext>(
      const std::string& url, const std::optional<std::string>& bundleIdentifier)>;
  // The mount points of the machine, as the receipt pruning consults them.
  using VolumeLister = std::function<std::vector<std::string>()>;

  static constexpr std::int64_t kMaximumPNGBytes = 16'777'216;
  static constexpr std::int64_t kMaximumRecordBytes = 25'165'824;
  static constexpr std::int64_t kMaximumStateFileCount = 4096;
  static constexpr const char* kLockFilename = "finder-icon-backups.lock";

  explicit FinderIconBackupStore(std::filesystem::path directoryURL, StateWriter stateWriter = defaultStateWriter,
                                 ContextBuilder contextBuilder = applicationContext,
                                 VolumeLister volumeLister = mountedVolumePaths);

  const std::filesystem::path directoryURL;
  const StateWriter stateWriter;
  const std::int64_t maximumPNGBytes = kMaximumPNGBytes;
  const std::int64_t maximumRecordBytes = kMaximumRecordBytes;
  const std::int64_t maximumStateFileCount = kMaximumStateFileCount;
  const std::string lockFilename = kLockFilename;

  // Application Support (of the user Library) + "Quillet" ("Quillet Local" for a ".Local" identifier) +
  // "FinderIconBackups". Creates nothing.
  static std::filesystem::path defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                   const platform::Paths& paths);
  static void defaultStateWriter(platform::ByteView bytes, const std::filesystem::path& file);
  static std::vector<std::string> mountedVolumePaths();

  // ---- Image checks and digests (stateless) ----
  static void validatePNG(platform::ByteView png);
  // SHA-256 over a 33-byte recipe tag, width and height (big-endian 64-bit) and the sRGB premultiplied RGBA
  // pixels, top row first. The PNG checks run on every call; the rendering of bytes digested shortly before is
  // answered from a small memo of those bytes (see platform::DigestMemo).
  static std::string pixelDigest(platform::ByteView png);
  static std::string stateFilename(const std::string& targetPath);
  static std::string normalizedTargetPath(const std::string& url);
  static std::optional<FinderIconApplicationContext> applicationContext(
      const std::string& url, const std::optional<std::string>& bundleIdentifier);
  static std::string verifyInstalledIcon(const FinderIconBackupRecord& record, bool hasCustomIcon,
                                         const std::function<platform::Bytes()>& currentIcon);
  static bool currentIconMatchesOriginal(const FinderIconBackupRecord& record, bool hasCustomIcon,
                                         const std::optional<std::string>& currentDigest);

  // ---- State files (caller holds the lock) ----
  std::optional<FinderIconLoadedState> readState(const std::string& filename,
                                                 const std::optional<std::string>& expectedTargetPath) const;
  // The checks of readState on bytes already read (no I/O); throws as readState does.
  FinderIconLoadedState decodeState(platform::ByteView bytes, const std::string& filename,
                                    const std::optional<std::string>& expectedTargetPath) const;
  // How far a state write is synced. durable: the new file and its name are on disk when the write returns.
  // contentOnly: the new file's bytes are synced before they replace the old file, the folder is not, so after
  // a power cut the name may still hold the previous state, whole; only for writes whose loss takes the item
  // back to a state the next operation settles.
  enum class StateSync { durable, contentOnly };
  // A file that does not exist yet is refused with tooManyBackups when the folder is full (after receipts of
  // items that are gone were pruned to make room).
  void writeState(const FinderIconLoadedState& state, const std::string& filename,
                  StateSync sync = StateSync::durable) const;
  void validateRecord(const FinderIconBackupRecord& record, const std::optional<std::string>& expectedTargetPath) const;
  std::vector<std::string> listStateFilenames() const;
  std::optional<FinderIconLoadedState> relocateMovedApplicationState(
      std::optional<FinderIconLoadedState> state, const std::string& targetPath, const std::string& filename,
      const FinderItemIdentity& currentIdentity, const std::optional<FinderIconApplicationContext>& currentContext) const;
  std::vector<FinderIconActiveBackupCandidate> activeBackupCandidates() const;

  // ---- Transactions (caller holds the lock) ----
  bool applyPreservingPreimage(const std::string& url, const std::optional<std::string>& bundleIdentifier,
                               const FinderItemOperations& operations, const std::function<bool()>& setIcon) const;
  bool restorePreimage(const std::string& url, const std::optional<std::string>& bundleIdentifier,
                       bool confirmsUnverifiedLegacyRestore, const FinderItemOperations& operations,
                       const std::function<bool(const std::optional<platform::Bytes>&)>& setIcon) const;

  // The store folder as the lock opened and checked it: while this thread holds the lock (withFinderIconBackupLock),
  // the state reads and writes of this thread go through it instead of opening the folder again.
  void beginDirectoryHold(int directoryFd) const;
  void endDirectoryHold() const;

  // Internal steps of the apply, public for tests.
  FinderIconBackupRecord capturePreimage(const std::string& url, const std::optional<std::string>& bundleIdentifier,
                                         const FinderItemOperations& operations) const;
  bool verifyCurrentIconBeforeApply(const FinderIconBackupRecord& record, const std::string& url,
                                    const std::optional<std::string>& bundleIdentifier,
                                    const FinderItemOperations& operations) const;
  std::pair<FinderIconBackupRecord, FinderIconBackupRecord> markPendingApply(const FinderIconBackupRecord& record,
                                                                             bool verified) const;

 private:
  // capturePreimage without its write: the record and whether it still has to be written.
  std::pair<FinderIconBackupRecord, bool> captureRecord(const std::string& url,
                                                        const std::optional<std::string>& bundleIdentifier,
                                                        const FinderItemOperations& operations) const;
  // markPendingApply for a record that may not be on disk yet: when no pending mark is written, the record is.
  std::pair<FinderIconBackupRecord, FinderIconBackupRecord> markPendingApply(const FinderIconBackupRecord& record,
                                                                             bool verified, bool recordWritten) const;
  bool usesDefaultStateWriter() const;

  bool pruneReceiptIfItemGone(const std::string& filename, const FinderIconRestoreReceipt& receipt) const;
  void removeStateFile(const std::string& filename) const;
  // The folder's entries that are not hidden, of the folder open at directoryFd.
  std::int64_t countEntries(int directoryFd) const;

  // The store folder for a read or write: the one of this thread's hold, else opened (and checked) anew into
  // opened, which keeps it open.
  int storeDirectory(library::DirectoryDescriptor& opened) const;

  struct DirectoryHold;

  ContextBuilder contextBuilder_;
  VolumeLister volumeLister_;
  std::shared_ptr<FinderIconStateFolderEntries> entries_;
  std::shared_ptr<DirectoryHold> hold_;
};

}  // namespace quillet::finder
