#pragma once
// The transaction manifest ".transaction-v1.json": a transaction's identity record (application, owned entry
// UUIDs, macOS build, target generation, installed-byte proof, ownership-safety policy). Written as schema 3,
// read as schemas 1 to 3. At most 16,384 bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "helper/records/RecordCoding.h"
#include "helper/records/RecordContext.h"
#include "platform/Bytes.h"

namespace quillet::helper {

inline constexpr const char* kTransactionManifestName = ".transaction-v1.json";
inline constexpr std::int64_t kTransactionManifestByteLimit = 16384;

struct IconCacheBackupTransactionManifest {
  std::int64_t schemaVersion = 3;
  std::string bundleIdentifier;
  std::vector<std::string> entryUUIDs;
  std::optional<std::string> operatingSystemBuild;
  std::optional<std::string> targetGenerationIdentifier;
  std::optional<records::DigestMap> installedEntrySHA256;
  std::optional<std::int64_t> ownershipSafetyPolicyVersion;
  bool operator==(const IconCacheBackupTransactionManifest&) const = default;
};

// As readTransactionManifest (below), judging the status the caller took of the manifest's name moments before (fstatat without
// following it) in place of inspecting it again, and keeping its bytes out of the digest memo
// (readBoundedIconCacheFileOnce).
std::optional<IconCacheBackupTransactionManifest> readTransactionManifest(int transactionDirectoryFd,
                                                                          std::string_view expectedBundleIdentifier,
                                                                          const struct stat& inspected);

// The same two readers, the manifest shared with the memo of decoded manifests instead of copied out of it (it
// stays valid after the memo is emptied).
std::shared_ptr<const IconCacheBackupTransactionManifest> readSharedTransactionManifest(
    int transactionDirectoryFd, std::string_view expectedBundleIdentifier, const struct stat& inspected);
std::shared_ptr<const IconCacheBackupTransactionManifest> readSharedTransactionManifest(
    int transactionDirectoryFd, std::string_view expectedBundleIdentifier);

// The exact bytes a writer publishes (compact, sorted keys, absent optionals left out).
platform::Bytes encodeTransactionManifest(const IconCacheBackupTransactionManifest& manifest);
// Decodes and checks bytes as the reader does (codes 87, 13, 93). A manifest that passed is remembered by its
// exact bytes (bounded), so the same bytes read again are neither parsed nor checked again.
IconCacheBackupTransactionManifest decodeTransactionManifest(platform::ByteView bytes,
                                                             std::string_view expectedBundleIdentifier);
// The same decoded manifest, shared with that memo.
std::shared_ptr<const IconCacheBackupTransactionManifest> decodeSharedTransactionManifest(
    platform::ByteView bytes, std::string_view expectedBundleIdentifier);
// The manifest of the canonical text its writer publishes (keys in byte order, no space, strings of printable
// ASCII without escapes, integers without sign, absent optionals left out), read without building a document; none
// for any other text, which the decoder reads through the record reader (for every text this one reads, to the
// same values). Nothing is checked here.
std::optional<IconCacheBackupTransactionManifest> readCanonicalTransactionManifest(platform::ByteView bytes);
// The manifest the record reader reads from any JSON text by the manifest's field list; none when it cannot.
// Nothing is checked here.
std::optional<IconCacheBackupTransactionManifest> readTransactionManifestDocument(platform::ByteView bytes);
// Empties the memo of decoded manifests (with the ownership-scan cache, which clearOwnershipScanCache empties).
void forgetDecodedTransactionManifests();

// Writes schema 3 with the UUIDs sorted and the context's build; exclusive unless replaceExisting.
void writeTransactionManifest(const IconCacheRecordContext& context, std::string_view bundleIdentifier,
                              std::vector<std::string> entryUUIDs, std::string_view targetGenerationIdentifier,
                              const std::optional<records::DigestMap>& installedEntrySHA256, int transactionDirectoryFd,
                              bool replaceExisting, std::optional<std::int64_t> ownershipSafetyPolicyVersion);
// Absent when the directory holds no manifest.
std::optional<IconCacheBackupTransactionManifest> readTransactionManifest(int transactionDirectoryFd,
                                                                          std::string_view expectedBundleIdentifier);

}  // namespace quillet::helper
