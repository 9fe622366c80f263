#pragma once
// The records of the legacy application custom-icon migration: the exact identity of a bundle directory, the
// per-application recovery manifest with its JSON form and file name, the migration's error with its texts,
// the store that publishes and loads manifests durably, and the FinderInfo write.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/UniqueFd.h"

namespace quillet::legacy {

// Owns one descriptor and closes it on every path.
using OwnedDescriptor = platform::UniqueFd;

inline constexpr std::size_t kFinderInfoLength = 32;
inline constexpr std::int64_t kMaximumRecoveryManifestBytes = 1024 * 1024;

// One file-system object, compared over all six fields.
struct NodeIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birthTimeSeconds = 0;
  std::int64_t birthTimeNanoseconds = 0;
  std::uint32_t owner = 0;
  std::uint32_t fileType = 0;  // st_mode & S_IFMT
  bool operator==(const NodeIdentity&) const = default;
};
// A 32-bit device number is widened with sign extension (0x80000000 becomes 0xffffffff80000000); a wider
// Linux device number is kept as it is.
std::uint64_t widenDeviceNumber(std::uint64_t device);
// From statx: birth time where the file system reports one, zero otherwise (never the change time, which a
// FinderInfo write moves).
NodeIdentity nodeIdentityFromStatx(const struct statx& status);
// lstat / fstatat(no-follow) / fstat; -1 with errno on failure.
int nodeIdentityAtPath(const std::string& path, NodeIdentity& out);
int nodeIdentityAt(int directoryFd, const std::string& name, NodeIdentity& out);
int nodeIdentityOfDescriptor(int fd, NodeIdentity& out);
nlohmann::json toJSON(const NodeIdentity& value);

enum class RecoveryState { prepared, completed };

// Seconds since the Unix epoch: manifests keep whole seconds.
using MigrationDate = std::int64_t;
std::string iso8601Text(MigrationDate date);
std::optional<MigrationDate> parseISO8601(const std::string& text);
MigrationDate migrationNow();

struct RecoveryManifest {
  std::int64_t schemaVersion = 1;
  std::string applicationPath;
  std::string bundleIdentifier;
  std::vector<std::string> sourceDefaultsDomains;
  NodeIdentity identity;
  platform::Bytes originalFinderInfo;
  platform::Bytes maskedFinderInfo;
  MigrationDate createdAt = 0;
  RecoveryState state = RecoveryState::prepared;
  std::optional<MigrationDate> completedAt;
  bool operator==(const RecoveryManifest&) const = default;
};

// The manifest's file text: sorted keys, pretty-printed, "/" written "\/", Base64 FinderInfo, ISO dates.
std::string encodeRecoveryManifest(const RecoveryManifest& manifest);
// Any JSON object with the keys (unknown keys ignored, "completedAt" optional). Throws ManifestDecodingError.
RecoveryManifest decodeRecoveryManifest(std::string_view text);
class ManifestDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MigrationError : public std::exception {
 public:
  enum class Kind {
    unsafePath,
    symbolicLink,
    invalidApplication,
    invalidBundleIdentifier,
    malformedFinderInfo,
    changedExternally,
    invalidRecoveryManifest,
    filesystem,
  };
  MigrationError(Kind kind, std::string path);
  static MigrationError filesystem(std::string operation, std::string path, std::int32_t code);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::string& operation() const { return operation_; }
  std::int32_t code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  std::string path_;
  std::string operation_;
  std::int32_t code_ = 0;
  std::string message_;
};

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// "legacy-finder-icon-%016llx-%llx-%llx.json".
std::string recoveryManifestFileName(const std::string& applicationPath, std::uint64_t device, std::uint64_t inode);
// Not empty, at most 255 bytes, no "/", neither "." nor "..".
bool isValidRecoveryManifestFileName(const std::string& name);

// The recovery directory and its manifests. Nothing is kept in memory.
class AtomicRecoveryStore final {
 public:
  AtomicRecoveryStore(std::filesystem::path directoryURL, std::uint32_t effectiveUserID)
      : directory_(std::move(directoryURL)), effectiveUserID_(effectiveUserID) {}
  const std::filesystem::path& directoryURL() const { return directory_; }
  std::uint32_t effectiveUserID() const { return effectiveUserID_; }

  // Absent when the directory or the file does not exist. Throws MigrationError or ManifestDecodingError.
  std::optional<std::pair<RecoveryManifest, std::filesystem::path>> loadManifest(const std::string& fileName) const;
  // Publishes atomically (temporary file, fsync, rename, directory fsync); returns the manifest's path.
  // The directory must be the user's own real directory; it is created, or tightened, to 0700.
  std::filesystem::path persistManifest(const RecoveryManifest& manifest, const std::string& fileName) const;

 private:
  std::filesystem::path directory_;
  std::uint32_t effectiveUserID_;
};

// Sets "com.apple.FinderInfo" of the open descriptor to exactly 32 bytes. Throws MigrationError.
void writeFinderInfo(int fd, platform::ByteView bytes);

}  // namespace quillet::legacy
