#pragma once
// The legacy application custom-icon migration: clears the Finder custom-icon flag that earlier versions set on
// application bundles, one bundle at a time, by a journalled compare-and-swap of its FinderInfo. A bundle is
// changed only after validation from a checked root without following links, only after a prepared recovery
// manifest holding the old and the new FinderInfo is durable, and only if the FinderInfo read just before the
// write is still the recorded one; the write is read back and the manifest completed. Any run resumes from the
// manifest that an interrupted run left. Synchronous on the caller's thread; no lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "legacy/MigrationRecords.h"
#include "platform/PropertyList.h"

namespace quillet::platform {
class Paths;
}

namespace quillet::legacy {

inline constexpr std::size_t kMaximumMigrationCandidates = 4096;
inline constexpr std::size_t kMaximumCandidatePathBytes = 4096;
inline constexpr std::int64_t kMaximumInfoPlistBytes = 4 * 1024 * 1024;
inline constexpr const char* kRequiresAppManagementDetail =
    "Allow Quillet in App Management to remove this legacy Finder custom-icon layer, then retry.";

// What the bundle's metadata was when it was validated.
struct ApplicationMetadataIdentity {
  enum class Kind { standard, contentsSymlink, missingBundleIdentifier };
  Kind kind = Kind::standard;
  std::string bundleIdentifier;      // standard
  NodeIdentity identity;             // contentsSymlink: the link itself; missingBundleIdentifier: Contents
  std::string target;                // contentsSymlink
  NodeIdentity infoIdentity;         // missingBundleIdentifier
  std::string infoSHA256;            // missingBundleIdentifier
  std::string executable;            // missingBundleIdentifier
  bool operator==(const ApplicationMetadataIdentity&) const = default;
  // The standard identifier, or the synthetic one of a legacy form.
  std::string resolvedBundleIdentifier() const;
};

// "orvex.Quillet.legacy." + SHA-256 hex of kind + NUL + value.
std::string syntheticBundleIdentifier(const std::string& kind, const std::string& value);
bool isValidBundleIdentifier(const std::string& text);
bool isValidExecutableName(const std::string& text);
// True when bytes is exactly 32 long and bit 0x04 of byte 8 is set.
bool hasCustomIconFlag(const std::optional<platform::Bytes>& bytes);
void setCustomIconFlag(bool flag, platform::Bytes& bytes);
bool finderInfoMatches(const std::optional<platform::Bytes>& read, const std::optional<platform::Bytes>& expected);
// Absolute and already in standard form (no ".", "..", duplicate or trailing "/").
bool isStandardAbsolutePath(const std::string& path);

// FinderInfo by path (no-follow) and by descriptor: absent, or exactly 32 bytes. Throw MigrationError.
std::optional<platform::Bytes> readValidatedFinderInfoAtPath(const std::string& path);
std::optional<platform::Bytes> readValidatedFinderInfo(int fd, const std::string& path);
// The target of a "Contents" link when it is /Applications/X.app/Contents or /System/Applications/X.app/Contents
// (on this machine: linkParents); throws MigrationError for a failed readlinkat.
std::optional<std::string> readContentsLinkTarget(int bundleFd, const std::string& path,
                                                  const std::vector<std::string>& linkParents);
// Reads Contents/Info.plist relative to the bundle descriptor (at most 4 MiB, checked before parsing).
ApplicationMetadataIdentity readApplicationMetadata(int bundleFd, const std::string& path, std::uint32_t effectiveUserID,
                                                    bool legacyAllowed, const std::vector<std::string>& linkParents);

// A bundle accepted by validation, holding its root and itself open.
class ValidatedApplication final {
 public:
  ValidatedApplication() = default;
  ~ValidatedApplication();
  ValidatedApplication(const ValidatedApplication&) = delete;
  ValidatedApplication& operator=(const ValidatedApplication&) = delete;

  std::string applicationURL;
  std::string rootURL;
  std::string name;
  int rootDescriptor = -1;
  int applicationDescriptor = -1;
  NodeIdentity rootIdentity;
  NodeIdentity identity;
  std::string bundleIdentifier;
  ApplicationMetadataIdentity metadataIdentity;
  bool allowsLegacyMetadata = false;
  std::optional<platform::Bytes> finderInfo;
};

class LegacyFinderCustomIconMigration final {
 public:
  struct HistoricalOwnershipEvidence {
    std::string source;
    std::vector<std::string> applicationPaths;
    bool operator==(const HistoricalOwnershipEvidence&) const = default;
  };
  enum class EntryStatus {
    cleaned,
    completedInterruptedCleanup,
    alreadyClean,
    alreadyCompleted,
    missing,
    rejected,
    changedExternally,
    requiresAppManagement,
    failed,
  };
  struct EntryResult {
    std::string applicationPath;
    EntryStatus status = EntryStatus::failed;
    std::optional<std::filesystem::path> recoveryManifestURL;
    std::optional<std::string> detail;
    bool operator==(const EntryResult&) const = default;
  };
  struct Candidate {
    std::string path;
    std::vector<std::string> sourceDomains;
    bool operator==(const Candidate&) const = default;
  };

  using PersistentDomainReader = std::function<std::optional<platform::plist::Dictionary>(const std::string&)>;
  using ManifestLoader =
      std::function<std::optional<std::pair<RecoveryManifest, std::filesystem::path>>(const std::string&)>;
  using ManifestPersister = std::function<std::filesystem::path(const RecoveryManifest&, const std::string&)>;
  using FinderInfoWriter = std::function<void(int, platform::ByteView)>;
  using BeforeCompareAndSwap = std::function<void(const std::string&)>;
  using Clock = std::function<MigrationDate()>;

  std::vector<std::string> applicationsRoots;
  std::string userApplicationsRootURL;
  std::filesystem::path recoveryDirectoryURL;
  std::uint32_t effectiveUserID = 0;
  std::vector<std::string> defaultsDomains;
  std::optional<std::set<std::string>> approvedApplicationPaths;
  std::vector<HistoricalOwnershipEvidence> historicalOwnershipEvidence;
  PersistentDomainReader persistentDomainReader;
  ManifestLoader manifestLoader;
  ManifestPersister manifestPersister;
  FinderInfoWriter finderInfoWriter;
  BeforeCompareAndSwap beforeCompareAndSwap;
  Clock now;
  // Where an accepted "Contents" link may point: this machine's /Applications and /System/Applications.
  std::vector<std::string> contentsLinkParents;

  // <user Application Support>/Quillet/LegacyRecovery.
  static std::filesystem::path defaultRecoveryDirectoryURL(const platform::Paths& paths);
  // The store-backed loader and persister, writeFinderInfo, no hook, the system clock; the two roots are left
  // to the caller.
  static LegacyFinderCustomIconMigration withStandardOperations(const platform::Paths& paths,
                                                                std::filesystem::path recoveryDirectory,
                                                                std::uint32_t effectiveUserID,
                                                                PersistentDomainReader reader);

  std::vector<EntryResult> migrateAll() const;
  std::vector<Candidate> collectCandidates() const;
  void addCandidatePaths(const std::vector<std::string>& paths, const std::string& source,
                         std::map<std::string, std::vector<std::string>>& sources,
                         std::vector<std::string>& ordered) const;
  EntryResult migrateApplication(const std::string& path, const std::vector<std::string>& sources) const;
  std::unique_ptr<ValidatedApplication> validateApplication(const std::string& path) const;
  void revalidateApplication(const ValidatedApplication& application) const;
  void validateManifest(const RecoveryManifest& manifest, const ValidatedApplication& application) const;

 private:
  EntryResult compareAndSwap(const ValidatedApplication& application, const RecoveryManifest& manifest,
                             const std::filesystem::path& manifestURL, const std::string& fileName) const;
  EntryResult complete(const RecoveryManifest& manifest, const std::string& fileName, const std::string& path,
                       EntryStatus status) const;
};

std::string_view rawValue(LegacyFinderCustomIconMigration::EntryStatus status);
std::size_t countCleanedApplicationEntries(const std::vector<LegacyFinderCustomIconMigration::EntryResult>& entries);
std::size_t countRequiresAppManagementEntries(
    const std::vector<LegacyFinderCustomIconMigration::EntryResult>& entries);

// The persistent domain's dictionary from the user defaults stand-in under preferencesDirectory; absent when the
// domain has no file.
std::optional<platform::plist::Dictionary> readPersistentDefaultsDomain(const std::string& domain,
                                                                        const std::filesystem::path& preferencesDirectory);

}  // namespace quillet::legacy
