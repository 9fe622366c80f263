#pragma once
// The override snapshot: the one JSON document that maps bundle identifiers to the saved application icons,
// the staged (not yet committed) icons and the asset files still to be deleted. Plain values; the rules that
// every reader applies and the coding live with SystemIconOverrideStore (OverrideStore.h).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::systemicons {

inline constexpr std::int64_t kCurrentOverrideSchemaVersion = 4;
inline constexpr std::size_t kMaximumPendingOverrides = 4096;
inline constexpr std::int64_t kMaximumOverrideSnapshotBytes = 4'194'304;
inline constexpr std::int64_t kMaximumOverrideImageBytes = 16'777'216;
inline constexpr std::int64_t kMaximumOverrideImagePixels = 4096;

inline constexpr const char* kOverrideManifestFilename = "manifest-v1.json";
inline constexpr const char* kOverrideBackupFilename = "manifest-v1.backup.json";
inline constexpr const char* kOverrideLockFilename = "manifest-v1.lock";
// The changes saved since the manifest was last written whole, one framed record each, appended in order.
inline constexpr const char* kOverrideChangeLogFilename = "manifest-v1.changes";
// The change records are folded into the documents once they outweigh a third of what a fold writes, and never
// below this size (so a small store is not rewritten whole for every change).
inline constexpr std::int64_t kOverrideChangeLogMinimumFoldBytes = 65536;
// How long an operation waits for another holder of the manifest lock before it fails with lockBusy.
inline constexpr std::chrono::milliseconds kOverrideLockWaitBound{10000};
inline constexpr const char* kOverrideSnapshotDefaultsKey = "systemIconOverrideSnapshotV1";
inline constexpr const char* kLegacyOverridesDefaultsKey = "systemIconOverrides";
inline constexpr const char* kManagedAssetPrefix = "system-icon-";
inline constexpr const char* kManagedAssetSuffix = ".png";

struct SystemIconOverrideRecord {
  enum class State { active, pendingRestore, pendingSafetyRestore, safetyRestored };
  std::string applicationPath;
  std::string assetFilename;
  State state = State::active;
  bool operator==(const SystemIconOverrideRecord&) const = default;
};

struct SystemIconOverridePendingRecord {
  enum class RecoveryState { staged, finderRollbackConfirmed };
  std::string applicationPath;
  std::int64_t assetByteCount = 0;
  std::string assetFilename;
  std::string assetSHA256;
  RecoveryState recoveryState = RecoveryState::staged;
  std::optional<std::string> targetGenerationIdentifier;
  std::string token;
  bool operator==(const SystemIconOverridePendingRecord&) const = default;
};

struct SystemIconOverrideSnapshot {
  std::vector<std::string> pendingDeletionFilenames;
  std::map<std::string, SystemIconOverridePendingRecord> pendingOverrides;
  std::map<std::string, SystemIconOverrideRecord> records;
  std::uint64_t revision = 0;
  std::int64_t schemaVersion = kCurrentOverrideSchemaVersion;
  bool operator==(const SystemIconOverrideSnapshot&) const = default;
};

const char* stateText(SystemIconOverrideRecord::State state);
std::optional<SystemIconOverrideRecord::State> recordStateFromText(const std::string& text);
const char* recoveryStateText(SystemIconOverridePendingRecord::RecoveryState state);

// The store's errors, each with its user-facing sentence.
class SystemIconOverrideStoreError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedSchema,
    invalidBundleIdentifier,
    invalidApplicationURL,
    invalidImageData,
    unsafeManagedDirectory,
    snapshotTooLarge,
    stagingConflict,
    // A stored copy exists but could not be read and no other copy could stand in: nothing was changed.
    damagedSnapshot,
    // The manifest lock stayed taken by another operation past the wait bound; trying again may succeed.
    lockBusy,
  };
  static SystemIconOverrideStoreError unsupportedSchema(std::int64_t version);
  // path: the damaged file; keptAs: the name its bytes are kept under (none for a directory).
  static SystemIconOverrideStoreError damagedSnapshot(const std::string& path, const std::optional<std::string>& keptAs,
                                                      bool isDirectory);
  static SystemIconOverrideStoreError lockBusy(const std::string& lockPath);
  explicit SystemIconOverrideStoreError(Kind kind);
  Kind kind() const { return kind_; }
  std::int64_t schemaVersion() const { return version_; }
  std::string description() const { return what(); }

 private:
  SystemIconOverrideStoreError(Kind kind, std::int64_t version, const std::string& description);
  Kind kind_;
  std::int64_t version_ = 0;
};

}  // namespace quillet::systemicons
