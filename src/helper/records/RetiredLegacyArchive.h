#pragma once
// Retired legacy archives: a transaction directory sealed with ".retired-legacy-v1.json" (the digests of every
// record it preserves and of the application's current entries) and moved whole, by one exclusive rename, to
// Quillet/RetiredLegacyIconCacheBackups/<archive identifier>. Nothing in this system removes an archive.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/iconcache/StoreUnitValidator.h"
#include "helper/records/RecordCoding.h"
#include "helper/records/RecordContext.h"
#include "helper/records/UniqueFd.h"
#include "platform/Bytes.h"

namespace quillet::helper {

inline constexpr const char* kRetiredArchiveIdentityDomain = "orvex.Quillet.retired-legacy-archive-v1";
inline constexpr std::int64_t kRetiredArchiveManifestByteLimit = 32768;

struct IconCacheRetiredLegacyArchiveManifest {
  std::int64_t schemaVersion = 1;
  std::string archiveIdentifier;
  std::string bundleIdentifier;
  std::vector<std::string> legacyEntryUUIDs;
  records::DigestMap currentEntrySHA256;
  records::DigestMap archivedRecordSHA256;
  std::string operatingSystemBuild;
  std::int64_t ownershipSafetyPolicyVersion = 1;
  bool operator==(const IconCacheRetiredLegacyArchiveManifest&) const = default;
};

// The SHA-256 (lower-case hex) of the identity {bundleIdentifier, domain, legacyEntryUUIDs, schemaVersion}.
std::string retiredLegacyArchiveIdentifier(std::string_view bundleIdentifier, const std::vector<std::string>& legacyUUIDs);

platform::Bytes encodeRetiredLegacyArchiveManifest(const IconCacheRetiredLegacyArchiveManifest& manifest);
// Decodes without checking fields (code 98 when it does not decode).
IconCacheRetiredLegacyArchiveManifest decodeRetiredLegacyArchiveManifest(platform::ByteView bytes);

std::optional<platform::Bytes> readRetiredLegacyArchiveRecord(std::string_view name, int directoryFd,
                                                              std::int64_t maximumByteCount);
std::optional<IconCacheRetiredLegacyArchiveManifest> readRetiredLegacyArchiveManifest(int directoryFd);
records::DigestMap digestLegacyTransactionRecords(std::string_view bundleIdentifier,
                                                  const std::vector<std::string>& legacyUUIDs, int directoryFd,
                                                  std::string_view operatingSystemBuild);
IconCacheRetiredLegacyArchiveManifest makeRetiredLegacyArchiveManifest(std::string_view bundleIdentifier,
                                                                       const std::vector<std::string>& legacyUUIDs,
                                                                       const records::DigestMap& current,
                                                                       const records::DigestMap& archived,
                                                                       std::string_view operatingSystemBuild);
void validateRetiredLegacyArchive(const IconCacheRetiredLegacyArchiveManifest& manifest,
                                  std::string_view bundleIdentifier, int directoryFd);
IconCacheRetiredLegacyArchiveManifest writeRetiredLegacyArchiveManifest(const IconCacheRecordContext& context,
                                                                        std::string_view bundleIdentifier,
                                                                        const std::vector<std::string>& legacyUUIDs,
                                                                        const std::vector<ValidatedStoreUnit>& current,
                                                                        int directoryFd);
std::optional<UniqueFd> openRetiredLegacyBackupRoot(const IconCacheRecordContext& context, bool create);
UniqueFd openOrCreateRetiredArchiveDirectory(std::string_view name, int parentFd, uid_t uid, gid_t gid);
void validateRetiredArchiveDirectory(int directoryFd);
void publishRetiredLegacyArchive(const IconCacheRecordContext& context, int backupRootFd, int transactionDirectoryFd,
                                 std::string_view bundleIdentifier, const IconCacheRetiredLegacyArchiveManifest& manifest);
// A power cut during the publication can leave the transaction both in the backup root and, as the archive named
// archiveIdentifier, in the archive root. When the transaction directory is such a copy (its sealed manifest is
// the archive's, and each of its files is in the archive alike) or is empty while that archive exists, the copy
// is removed durably and true answered: the archive is the retirement. False, with nothing changed, otherwise.
bool settleRetiredTransactionCopy(const IconCacheRecordContext& context, int backupRootFd, int transactionDirectoryFd,
                                  std::string_view bundleIdentifier, std::string_view archiveIdentifier);

}  // namespace quillet::helper
