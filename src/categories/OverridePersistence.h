#pragma once
// The durable store of category overrides: two copies of one JSON snapshot (the backup written first, then the
// primary) behind an exclusive flock on a lock file that is never removed, a revision that every save must
// match, bounds on size and count, repair of a missing, damaged or stale copy on every read, and a mirror of
// the overrides in the user defaults from which both copies are rebuilt when both are missing.
//
// Synchronous; the owner calls it from one thread at a time (the controller on the main thread). The lock
// serialises loads and saves across windows and processes of the same user; it is waited for at most
// lockWaitBound (then library::LockWaitExpired, naming the lock), not at all inside a
// library::StoreLockNoWaitScope (then library::StoreInUse), and held only for one load or one save. A lock
// file that is not a regular single-link file of the user is moved aside and made anew. A copy that exists but cannot be used is kept aside under a name that says
// when and why before any repair or save replaces it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "categories/CategoryModel.h"
#include "library/DurableFiles.h"
#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/Logger.h"

namespace quillet::platform {
class UserDefaults;
}

namespace quillet::categories {

inline constexpr const char* kPrimaryFilename = "category-overrides-v1.json";
inline constexpr const char* kBackupFilename = "category-overrides-v1.backup.json";
inline constexpr const char* kLockFilename = "category-overrides-v1.lock";
inline constexpr std::int64_t kMaximumSnapshotBytes = 2097152;
inline constexpr std::size_t kMaximumOverrideCount = 256;
// What the user knows the store as, in the message of a store lock another process holds.
inline constexpr const char* kCategoryStoreName = "the category icons";
inline constexpr const char* kStoreErrorDomain = "orvex.Quillet.CategoryIcons.OverridePersistence";

class OverridePersistence final {
 public:
  // Durable, atomic replacement of one whole file (a reader sees the old or the new bytes). Throws.
  using WriteManagedAsset = std::function<void(platform::ByteView data, const std::filesystem::path& file)>;
  // The default one: the file's directory opened as a private directory and the file replaced in it through a
  // synced temporary sibling, a rename and a directory sync. A store given it runs the same replacement in the
  // directory it took its lock in, without opening that directory again.
  static void defaultWriteManagedAsset(platform::ByteView data, const std::filesystem::path& file);

  // The store's own failures; carried as error objects of kStoreErrorDomain with the case as code.
  class StoreError final : public platform::ErrorException {
   public:
    enum class Kind { unsupportedSchema = 1, invalidRecord, staleRevision, invalidSnapshot, snapshotTooLarge, tooManyOverrides };
    static StoreError unsupportedSchema(std::int64_t schema);
    static StoreError invalidRecord(const std::string& key);
    static StoreError staleRevision(std::uint64_t current, std::uint64_t expected);
    static StoreError invalidSnapshot();
    static StoreError snapshotTooLarge();
    static StoreError tooManyOverrides();
    Kind kind() const { return static_cast<Kind>(error().code); }

   private:
    StoreError(Kind kind, const std::string& description);
  };

  enum class Source { primary, backup };
  struct Candidate {
    OverrideSnapshot snapshot;
    platform::Bytes data;
    Source source = Source::primary;
  };
  struct Missing {};
  struct Invalid {};
  using CandidateState = std::variant<Candidate, Missing, Invalid>;

  OverridePersistence(std::filesystem::path directoryURL, std::shared_ptr<platform::UserDefaults> defaults,
                      std::string defaultsKey, WriteManagedAsset writeManagedAsset, std::string logSubsystem);

  // Throws StoreError, library::PersistenceError (unsafe directory or name) or platform::ErrorException (POSIX).
  OverrideSnapshot load();
  // Saves the overrides as the snapshot of revision expectedRevision + 1 and returns that snapshot, which holds
  // the very overrides given (moved in and out: a caller that moves its map in gets it back without a copy).
  OverrideSnapshot save(OverrideMap overrides, std::uint64_t expectedRevision);

  // ---- the steps, public for tests and benchmarks ----
  // Throws tooManyOverrides or invalidRecord(key). `checked` (or null): a set every entry of which passed
  // validation; an entry with the same key, content type, PNG name and helper identifier as one of it is checked
  // on its other fields alone.
  static void validate(const OverrideMap& overrides, const OverrideMap* checked = nullptr);
  // The compact, key-sorted file bytes; throws snapshotTooLarge above the byte bound.
  static platform::Bytes encodeSnapshot(std::uint64_t revision, const OverrideMap& overrides);
  // Decodes a whole file; throws unsupportedSchema for a newer schema, std::invalid_argument when unusable.
  static OverrideSnapshot decodeSnapshot(platform::ByteView data);
  // withOverrides false: a candidate's snapshot may leave its overrides out (a save looks at its revision alone).
  // Read in the open directory `directoryFd`, or (-1) in the store's directory opened for the read.
  CandidateState readCandidate(const std::string& filename, Source source, bool withOverrides = true,
                               int directoryFd = -1) const;

  const std::filesystem::path directoryURL;
  const std::shared_ptr<platform::UserDefaults> defaults;
  const std::string defaultsKey;
  const WriteManagedAsset writeManagedAsset;
  const std::string primaryFilename = kPrimaryFilename;
  const std::string backupFilename = kBackupFilename;
  const std::string lockFilename = kLockFilename;
  const std::int64_t maximumSnapshotBytes = kMaximumSnapshotBytes;
  const std::size_t maximumOverrideCount = kMaximumOverrideCount;
  // How long a load or save waits for another holder of the lock.
  std::chrono::milliseconds lockWaitBound = library::kStoreLockWaitBound;

 private:
  class LockHold;
  OverrideSnapshot loadLocked();
  void saveLocked(std::uint64_t expectedRevision, const platform::Bytes& data, int directoryFd);
  // Both write in the open directory `directoryFd` when writeManagedAsset is the default writer (-1: in the
  // store's directory, as writeManagedAsset opens it).
  void publish(const platform::Bytes& data, int directoryFd = -1);
  void repair(const platform::Bytes& data, const std::string& filename, int directoryFd = -1);
  // writeManagedAsset of the bytes over the named file: the default writer's own durable replacement run in the
  // open directory `directoryFd` (the directory is not opened again for it), any other writer as given.
  void writeCopy(const platform::Bytes& data, const std::string& filename, int directoryFd) const;
  // Keeps each copy that exists but was not accepted under a second name (once).
  void keepInvalidCopiesAside(const CandidateState& primary, const CandidateState& backup);
  // A copy the store refuses outright (over the limit, of a newer schema), kept under a second name.
  void keepRefusedCopyAside(const std::string& filename, const char* why) const;
  void mirrorToDefaults(const OverrideMap& overrides);

  // The bytes of the snapshot this store last encoded or accepted, with what they decode to: a copy read with
  // exactly these bytes is taken without decoding and validating it again (both depend on the bytes alone).
  struct KnownSnapshot {
    platform::Bytes data;
    OverrideSnapshot snapshot;
  };
  std::shared_ptr<const KnownSnapshot> knownSnapshot() const;
  void rememberSnapshot(platform::Bytes data, OverrideSnapshot snapshot) const;
  // The known snapshot, shared by a copy of the store (what bytes decode to holds for every store).
  class KnownSnapshotSlot {
   public:
    KnownSnapshotSlot() = default;
    KnownSnapshotSlot(const KnownSnapshotSlot& other) : known_(other.held()) {}
    KnownSnapshotSlot& operator=(const KnownSnapshotSlot& other) {
      set(other.held());
      return *this;
    }
    std::shared_ptr<const KnownSnapshot> get() const {
      std::lock_guard guard(mutex_);
      return known_;
    }
    void set(std::shared_ptr<KnownSnapshot> known) const {
      std::lock_guard guard(mutex_);
      known_.swap(known);
    }
    // The snapshot of `revision` and `overrides` encoded as `data` becomes the known one (changed in place, in the
    // entries that differ, when nothing else holds the one known before).
    void update(platform::Bytes data, std::uint64_t revision, const OverrideMap& overrides) const;

   private:
    std::shared_ptr<KnownSnapshot> held() const {
      std::lock_guard guard(mutex_);
      return known_;
    }
    mutable std::mutex mutex_;
    mutable std::shared_ptr<KnownSnapshot> known_;
  };
  KnownSnapshotSlot known_;
  // Whether a save of this store removed what interrupted writes of its copies left behind.
  bool sweptLeftovers_ = false;
  // Whether writeManagedAsset is defaultWriteManagedAsset.
  const bool defaultWriter_;
  // The lock file's full path (what its failures name) and whether its name is a safe managed file name: both
  // depend on the configuration alone.
  const std::string lockPath_;
  const bool lockFilenameSafe_;

  platform::Logger storageLog_;
};

}  // namespace quillet::categories
