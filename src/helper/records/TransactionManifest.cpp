#include "helper/records/TransactionManifest.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper {
using namespace records;
namespace {

[[noreturn]] void failInvalid() { throw IconCacheStoreFailure(87, "The icon cache backup transaction manifest is invalid."); }

// Manifests decoded and checked, by their exact bytes. Decoding and every check but the bundle identifier's are a
// function of the bytes alone (the identifier a reader expects is compared with the one kept), so a manifest read
// again unchanged (by an inspection right after the ownership scan read it, or by the next inventory) is not parsed
// again; the bytes are still read from the file every time. Only manifests that passed every check are kept, and
// the memo is emptied whole before its keys would exceed kDecodedManifestMemoBytes.
constexpr std::size_t kDecodedManifestMemoBytes = 8u << 20;

struct DecodedManifests {
  std::mutex lock;
  std::map<std::string, IconCacheBackupTransactionManifest, std::less<>> byBytes;
  std::size_t keyBytes = 0;
};

DecodedManifests& decodedManifests() {
  static DecodedManifests memo;
  return memo;
}

IconCacheBackupTransactionManifest decodeAndCheck(platform::ByteView bytes, std::string_view expectedBundleIdentifier);

}  // namespace

void forgetDecodedTransactionManifests() {
  DecodedManifests& memo = decodedManifests();
  std::lock_guard guard(memo.lock);
  memo.byBytes.clear();
  memo.keyBytes = 0;
}

// The manifest's fields, once, in the order its reader checks them; its writer and reader both walk the list.
template <platform::json::FieldsOf<IconCacheBackupTransactionManifest> Self, class Field>
void describeFields(Self& manifest, Field&& field) {
  field("schemaVersion", manifest.schemaVersion);
  field("bundleIdentifier", manifest.bundleIdentifier);
  field("entryUUIDs", manifest.entryUUIDs);
  field("operatingSystemBuild", manifest.operatingSystemBuild);
  field("targetGenerationIdentifier", manifest.targetGenerationIdentifier);
  field("installedEntrySHA256", manifest.installedEntrySHA256);
  field("ownershipSafetyPolicyVersion", manifest.ownershipSafetyPolicyVersion);
}

platform::Bytes encodeTransactionManifest(const IconCacheBackupTransactionManifest& manifest) {
  return encodeFields(manifest);
}

IconCacheBackupTransactionManifest decodeTransactionManifest(platform::ByteView bytes,
                                                             std::string_view expectedBundleIdentifier) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  DecodedManifests& memo = decodedManifests();
  {
    std::unique_lock guard(memo.lock);
    if (auto found = memo.byBytes.find(text); found != memo.byBytes.end()) {
      IconCacheBackupTransactionManifest manifest = found->second;
      guard.unlock();
      if (manifest.bundleIdentifier != expectedBundleIdentifier) failInvalid();
      return manifest;
    }
  }
  IconCacheBackupTransactionManifest manifest = decodeAndCheck(bytes, expectedBundleIdentifier);
  std::lock_guard guard(memo.lock);
  if (memo.keyBytes + text.size() > kDecodedManifestMemoBytes) {
    memo.byBytes.clear();
    memo.keyBytes = 0;
  }
  if (memo.byBytes.emplace(std::string(text), manifest).second) memo.keyBytes += text.size();
  return manifest;
}

namespace {

IconCacheBackupTransactionManifest decodeAndCheck(platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  IconCacheBackupTransactionManifest manifest;
  try {
    readFields(bytes, manifest);
  } catch (const RecordDecodeFailure&) {
    failInvalid();
  }
  switch (manifest.schemaVersion) {
    case 1:
      if (manifest.operatingSystemBuild || manifest.targetGenerationIdentifier || manifest.installedEntrySHA256)
        failInvalid();
      break;
    case 2:
    case 3:
      if (!manifest.operatingSystemBuild || !isValidOperatingSystemBuild(*manifest.operatingSystemBuild)) failInvalid();
      break;
    default:
      failInvalid();
  }
  if (manifest.bundleIdentifier != expectedBundleIdentifier) failInvalid();
  if (manifest.entryUUIDs.empty() || manifest.entryUUIDs.size() > kMaximumRequestedEntryCount) failInvalid();
  if (!isAscending(manifest.entryUUIDs)) failInvalid();
  if (hasDuplicates(manifest.entryUUIDs)) failInvalid();
  for (const std::string& uuid : manifest.entryUUIDs) validateEntryUUIDString(uuid);
  if (manifest.schemaVersion == 2) {
    if (manifest.targetGenerationIdentifier || manifest.installedEntrySHA256 || manifest.ownershipSafetyPolicyVersion)
      failInvalid();
  } else if (manifest.schemaVersion == 1) {
    if (manifest.ownershipSafetyPolicyVersion) failInvalid();
  } else {
    if (!manifest.targetGenerationIdentifier) failInvalid();
    validateTargetGenerationIdentifier(*manifest.targetGenerationIdentifier);
    if (manifest.installedEntrySHA256) {
      if (!keySetEquals(*manifest.installedEntrySHA256, manifest.entryUUIDs)) failInvalid();
      if (!allLowercaseSHA256(*manifest.installedEntrySHA256)) failInvalid();
    }
    if (manifest.ownershipSafetyPolicyVersion && *manifest.ownershipSafetyPolicyVersion != 1)
      throw IconCacheStoreFailure(87, "The icon cache ownership-safety policy is unsupported.");
  }
  return manifest;
}

}  // namespace

void writeTransactionManifest(const IconCacheRecordContext& context, std::string_view bundleIdentifier,
                              std::vector<std::string> entryUUIDs, std::string_view targetGenerationIdentifier,
                              const std::optional<DigestMap>& installedEntrySHA256, int transactionDirectoryFd,
                              bool replaceExisting, std::optional<std::int64_t> ownershipSafetyPolicyVersion) {
  std::sort(entryUUIDs.begin(), entryUUIDs.end());
  IconCacheBackupTransactionManifest manifest;
  manifest.schemaVersion = 3;
  manifest.bundleIdentifier = std::string(bundleIdentifier);
  manifest.entryUUIDs = std::move(entryUUIDs);
  manifest.operatingSystemBuild = context.operatingSystemBuild;
  manifest.targetGenerationIdentifier = std::string(targetGenerationIdentifier);
  manifest.installedEntrySHA256 = installedEntrySHA256;
  manifest.ownershipSafetyPolicyVersion = ownershipSafetyPolicyVersion;
  const platform::Bytes bytes = encodeTransactionManifest(manifest);
  if (static_cast<std::int64_t>(bytes.size()) > kTransactionManifestByteLimit)
    throw IconCacheStoreFailure(87, "The icon cache backup transaction manifest is too large.");
  publishIconCacheFileAtomically(bytes, kTransactionManifestName, transactionDirectoryFd, 0, 0, 0600, replaceExisting,
                                 false);
}

std::optional<IconCacheBackupTransactionManifest> readTransactionManifest(int transactionDirectoryFd,
                                                                          std::string_view expectedBundleIdentifier) {
  auto bytes = readBoundedIconCacheFile(kTransactionManifestName, transactionDirectoryFd, kTransactionManifestByteLimit,
                                        true);
  if (!bytes) return std::nullopt;
  return decodeTransactionManifest(*bytes, expectedBundleIdentifier);
}

}  // namespace quillet::helper
