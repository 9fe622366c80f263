/*
 * Seals a legacy icon transaction with a manifest of record digests, moves its directory into the
 * archive root by a rename, and checks archives afterwards. Writing and validating share one path:
 * digestLegacyTransactionRecords hashes the directory's records and
 * makeRetiredLegacyArchiveManifest builds the manifest from the result, so validation is a rebuild
 * followed by a comparison. The manifest is written into the transaction directory before the
 * move, which carries it along. If the old name survives beside the archive,
 * settleRetiredTransactionCopy recognises the copy by that manifest and removes it.
 */
#include "helper/records/RetiredLegacyArchive.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/BackupDirectories.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/records/TransactionManifest.h"
#include "platform/JsonFields.h"

namespace quillet::helper {
using namespace records;
namespace {

// O_NOFOLLOW with O_DIRECTORY makes the open fail on a symbolic link or a non-directory in the
// last path component.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void fail98(const char* message) { throw IconCacheStoreFailure(98, message); }

// Compares identity, size, modification time, owner, link count and mode. Access time is left out
// because the read between two inspections may itself change it.
bool sameRecordStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_uid == b.st_uid && a.st_nlink == b.st_nlink &&
         a.st_mode == b.st_mode;
}

}  // namespace

// The name depends only on the bundle and its legacy UUIDs, not on the build or the record
// contents. A repeated retirement of the same set therefore arrives at the same archive name,
// which is how an existing archive is found or collided with. Changing a key or value of this
// object would change the names of existing archives.
std::string retiredLegacyArchiveIdentifier(std::string_view bundleIdentifier, const std::vector<std::string>& legacyUUIDs) {
  validateBundleIdentifier(bundleIdentifier);
  const std::vector<std::string> sorted = validateRequestedEntryUUIDs(legacyUUIDs);
  nlohmann::json identity = {{"domain", kRetiredArchiveIdentityDomain},
                             {"schemaVersion", 1},
                             {"bundleIdentifier", std::string(bundleIdentifier)},
                             {"legacyEntryUUIDs", toJSON(sorted)}};
  return memoizedSHA256Hex(encodeRecord(identity));
}

// The manifest's fields, once, in the order its reader checks them; the document value and the reader follow the
// list (platform/JsonFields.h).
template <platform::json::FieldsOf<IconCacheRetiredLegacyArchiveManifest> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("schemaVersion", v.schemaVersion);
  field("archiveIdentifier", v.archiveIdentifier);
  field("bundleIdentifier", v.bundleIdentifier);
  field("legacyEntryUUIDs", v.legacyEntryUUIDs);
  field("currentEntrySHA256", v.currentEntrySHA256);
  field("archivedRecordSHA256", v.archivedRecordSHA256);
  field("operatingSystemBuild", v.operatingSystemBuild);
  field("ownershipSafetyPolicyVersion", v.ownershipSafetyPolicyVersion);
}

platform::Bytes encodeRetiredLegacyArchiveManifest(const IconCacheRetiredLegacyArchiveManifest& manifest) {
  return encodeFields(manifest);
}

// Checks only that the fields are present and of the right type. Whether the values are acceptable
// and agree with the directory is decided by validateRetiredLegacyArchive.
IconCacheRetiredLegacyArchiveManifest decodeRetiredLegacyArchiveManifest(platform::ByteView bytes) {
  IconCacheRetiredLegacyArchiveManifest manifest;
  try {
    readFields(bytes, manifest);
  } catch (const RecordDecodeFailure&) {
    fail98("The retired legacy archive manifest is invalid.");
  }
  return manifest;
}

// Reads one record between two inspections of its name, so that the bytes returned belong to the
// file whose owner, mode and size were checked. Only a name absent at the first inspection gives
// an empty result; one that vanishes later is a failure.
std::optional<platform::Bytes> readRetiredLegacyArchiveRecord(std::string_view name, int directoryFd,
                                                              std::int64_t maximumByteCount) {
  const std::string fileName(name);
  struct stat before {};
  if (::fstatat(directoryFd, fileName.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw IconCacheStoreFailure::posixFailure(98, "inspect a retired legacy archive record");
  }
  // The mask 07777 takes in the setuid, setgid and sticky bits, so mode 04600 is refused as well
  // as 0644. A link count of one rules out a second hard link through which the record could be
  // altered.
  if (!S_ISREG(before.st_mode) || before.st_uid != 0 || before.st_nlink != 1 || (before.st_mode & 07777) != 0600 ||
      before.st_size < 0 || before.st_size > maximumByteCount)
  {
    constexpr const char* kUnsafe = "A retired legacy archive record has unsafe ownership, links, permissions, or size.";
    const std::string kind = unusableEntryKind(before, true);
    // An empty kind gives the general message alone; otherwise the report on the entry is appended
    // to it.
    if (kind.empty()) fail98(kUnsafe);
    throw IconCacheStoreFailure(98, std::string(kUnsafe).append(" ").append(
                                        reportUnusableEntryLeftInPlace(directoryFd, name, kind)));
  }
  auto bytes = readBoundedIconCacheFile(name, directoryFd, maximumByteCount, true);
  if (!bytes) fail98("A retired legacy archive record disappeared while being read.");
  struct stat after {};
  // A replacement shows as a different inode and a rewrite in place as a different size or
  // modification time; either discards the bytes already read.
  if (::fstatat(directoryFd, fileName.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !sameRecordStatus(before, after))
    fail98("A retired legacy archive record changed while it was being validated.");
  return bytes;
}

std::optional<IconCacheRetiredLegacyArchiveManifest> readRetiredLegacyArchiveManifest(int directoryFd) {
  auto bytes = readRetiredLegacyArchiveRecord(kRetiredLegacyManifestName, directoryFd, kRetiredArchiveManifestByteLimit);
  if (!bytes) return std::nullopt;
  return decodeRetiredLegacyArchiveManifest(*bytes);
}

// Returns file name to SHA-256 for the records that make up the transaction. The directory must
// hold exactly the requested units plus, at most, the three known record files; an extra or
// missing name fails before a record is read, so nothing unlisted can travel into an archive.
DigestMap digestLegacyTransactionRecords(std::string_view bundleIdentifier, const std::vector<std::string>& legacyUUIDs,
                                         int directoryFd, std::string_view operatingSystemBuild) {
  std::vector<std::string> listed = listBackupDirectoryEntries(directoryFd);
  std::set<std::string> names(listed.begin(), listed.end());
  std::vector<std::string> legacy = legacyUUIDs;
  std::sort(legacy.begin(), legacy.end());
  legacy.erase(std::unique(legacy.begin(), legacy.end()), legacy.end());
  // The retired-legacy manifest is tolerated but gets no digest in the result: it stores these
  // digests and cannot contain its own. It is already there when a pending retirement is repeated
  // or an archive is validated.
  std::set<std::string> allowed = {kTransactionManifestName, kRolloverTombstoneName, kRetiredLegacyManifestName};
  for (const auto& uuid : legacy) allowed.insert(uuid + kIsdataSuffix);
  const bool unexpected = std::any_of(names.begin(), names.end(), [&](const auto& name) { return !allowed.contains(name); });
  const bool missing =
      std::any_of(legacy.begin(), legacy.end(), [&](const auto& uuid) { return !names.contains(uuid + kIsdataSuffix); });
  if (unexpected || missing) fail98("The legacy transaction contains records that cannot be archived safely.");

  DigestMap digests;
  std::uint64_t total = 0;
  for (const auto& uuid : legacy) {
    const std::string name = uuid + kIsdataSuffix;
    auto bytes = readRetiredLegacyArchiveRecord(name, directoryFd, kStoreUnitByteLimit);
    if (!bytes) fail98("A retired legacy archive original disappeared.");
    // The result is dropped; the call serves as a check of the bytes against the UUID in the file
    // name.
    StoreUnitValidator::parse(*bytes, uuid, true);
    // The running total bounds the set as a whole, since many units can each be within the limit
    // for one unit and still exceed it together.
    total += bytes->size();
    if (total > static_cast<std::uint64_t>(kBackupSetByteLimit))
      fail98("The retired legacy archive is larger than the supported bound.");
    digests[name] = memoizedSHA256Hex(*bytes);
  }
  bool schema3Manifest = false;
  if (names.contains(kTransactionManifestName)) {
    auto manifest = readTransactionManifest(directoryFd, bundleIdentifier);
    if (!manifest) fail98("The legacy transaction manifest cannot be archived safely.");
    std::vector<std::string> manifestUUIDs = manifest->entryUUIDs;
    // The comparison includes order: legacy is sorted and free of repeats here, so a manifest
    // listing B before A is refused even though it names the same units.
    if (manifestUUIDs != legacy) fail98("The legacy transaction manifest cannot be archived safely.");
    if (manifest->schemaVersion == 3) {
      schema3Manifest = true;
      // A schema 3 transaction qualifies only if it was recorded under a build other than the one
      // passed in: recorded A with A passed is refused, recorded A with B passed goes on to the
      // remaining conditions. Its installed digests must also cover exactly the legacy units.
      const bool eligible = manifest->operatingSystemBuild && !manifest->operatingSystemBuild->empty() &&
                            *manifest->operatingSystemBuild != operatingSystemBuild &&
                            manifest->targetGenerationIdentifier && manifest->ownershipSafetyPolicyVersion &&
                            *manifest->ownershipSafetyPolicyVersion == 1 && manifest->installedEntrySHA256 &&
                            keySetEquals(*manifest->installedEntrySHA256, legacy);
      if (!eligible) fail98("The transaction manifest cannot be archived for this retirement generation.");
    }
    // The file is read again for its raw bytes, because the digest must describe what is stored,
    // not a new encoding of the decoded manifest.
    auto bytes = readRetiredLegacyArchiveRecord(kTransactionManifestName, directoryFd, kTransactionManifestByteLimit);
    if (!bytes) fail98("A retired legacy transaction manifest disappeared.");
    digests[kTransactionManifestName] = memoizedSHA256Hex(*bytes);
  }
  if (names.contains(kRolloverTombstoneName)) {
    // The tombstone is accepted only beside a schema 3 manifest; with another schema, or with no
    // manifest, the flag is still false and the archive is refused.
    if (!schema3Manifest) fail98("The completed-rollover evidence cannot be archived safely.");
    if (!readRolloverTombstone(directoryFd, bundleIdentifier))
      fail98("The completed-rollover evidence cannot be archived safely.");
    auto bytes = readRetiredLegacyArchiveRecord(kRolloverTombstoneName, directoryFd, 65536);
    if (!bytes) fail98("The completed-rollover evidence cannot be archived safely.");
    digests[kRolloverTombstoneName] = memoizedSHA256Hex(*bytes);
  }
  return digests;
}

// Builds the manifest from its arguments alone, without touching the disk. Equal input gives an
// equal manifest, which both the retry in writeRetiredLegacyArchiveManifest and the rebuild in
// validateRetiredLegacyArchive depend on.
IconCacheRetiredLegacyArchiveManifest makeRetiredLegacyArchiveManifest(std::string_view bundleIdentifier,
                                                                       const std::vector<std::string>& legacyUUIDs,
                                                                       const DigestMap& current,
                                                                       const DigestMap& archived,
                                                                       std::string_view operatingSystemBuild) {
  validateBundleIdentifier(bundleIdentifier);
  const std::vector<std::string> legacy = validateRequestedEntryUUIDs(legacyUUIDs);
  std::vector<std::string> currentKeys;
  for (const auto& [uuid, digest] : current) currentKeys.push_back(uuid);
  // Run for its refusals only; the returned list is not needed because the map already holds the
  // keys in order.
  validateRequestedEntryUUIDs(currentKeys);
  for (const auto& [uuid, digest] : current) {
    // A UUID may not be both retired and current: legacy {A, B} with current {B, C} fails on B.
    if (std::binary_search(legacy.begin(), legacy.end(), uuid) || !isLowercaseHexDigest(digest))
      fail98("The retired legacy archive identity is invalid.");
  }
  if (!isValidOperatingSystemBuild(operatingSystemBuild)) fail98("The retired legacy archive identity is invalid.");

  constexpr const char* inventoryInvalid = "The retired legacy archive record inventory is invalid.";
  // The archived names must contain a unit file for each legacy UUID and, beyond those, nothing
  // but the transaction manifest and the tombstone.
  std::set<std::string> required;
  for (const auto& uuid : legacy) required.insert(uuid + kIsdataSuffix);
  for (const auto& name : required) {
    if (!archived.contains(name)) fail98(inventoryInvalid);
  }
  for (const auto& [name, digest] : archived) {
    if (!required.contains(name) && name != kTransactionManifestName && name != kRolloverTombstoneName)
      fail98(inventoryInvalid);
  }
  // Mirrors the rule in digestLegacyTransactionRecords that a tombstone needs its transaction
  // manifest, for digest maps that come from elsewhere.
  if (archived.contains(kRolloverTombstoneName) && !archived.contains(kTransactionManifestName)) fail98(inventoryInvalid);
  // With the transaction manifest and tombstone both present, 64 unit files reach this bound; a
  // 65th makes 67 records and fails.
  if (archived.size() > 66) fail98(inventoryInvalid);
  for (const auto& [name, digest] : archived) {
    if (!isSafeFilename(name) || digest.size() != 64 || containsNonLowercaseHexDigit(digest)) fail98(inventoryInvalid);
  }
  IconCacheRetiredLegacyArchiveManifest manifest;
  manifest.schemaVersion = 1;
  manifest.archiveIdentifier = retiredLegacyArchiveIdentifier(bundleIdentifier, legacy);
  manifest.bundleIdentifier = std::string(bundleIdentifier);
  manifest.legacyEntryUUIDs = legacy;
  manifest.currentEntrySHA256 = current;
  manifest.archivedRecordSHA256 = archived;
  manifest.operatingSystemBuild = std::string(operatingSystemBuild);
  manifest.ownershipSafetyPolicyVersion = 1;
  return manifest;
}

// Proves an archive by making its manifest anew from the files in the directory and comparing the
// two. The current-entry digests are taken from the stored manifest, so they are checked for form
// and for overlap with the legacy units, not against live files.
void validateRetiredLegacyArchive(const IconCacheRetiredLegacyArchiveManifest& manifest,
                                  std::string_view bundleIdentifier, int directoryFd) {
  if (manifest.bundleIdentifier != bundleIdentifier) fail98("A retired legacy archive belongs to a different application.");
  if (manifest.schemaVersion != 1 || manifest.ownershipSafetyPolicyVersion != 1)
    fail98("The retired legacy archive uses an unsupported safety policy.");
  const std::vector<std::string> legacy = validateRequestedEntryUUIDs(manifest.legacyEntryUUIDs);
  // The build comes from the manifest, not from the running system, so an archive still validates
  // after a system update.
  const DigestMap digests =
      digestLegacyTransactionRecords(bundleIdentifier, legacy, directoryFd, manifest.operatingSystemBuild);
  const IconCacheRetiredLegacyArchiveManifest rebuilt = makeRetiredLegacyArchiveManifest(
      bundleIdentifier, legacy, manifest.currentEntrySHA256, digests, manifest.operatingSystemBuild);
  // The comparison spans the whole manifest, so a changed record, a wrong archive identifier or
  // legacy UUIDs stored in another order is caught here.
  if (!(rebuilt == manifest)) fail98("The retired legacy archive manifest or preserved records changed.");
}

// Validates and hashes the transaction, then leaves a manifest for it in the same directory.
// Calling it again with unchanged input returns the manifest already there.
IconCacheRetiredLegacyArchiveManifest writeRetiredLegacyArchiveManifest(const IconCacheRecordContext& context,
                                                                        std::string_view bundleIdentifier,
                                                                        const std::vector<std::string>& legacyUUIDs,
                                                                        const std::vector<ValidatedStoreUnit>& current,
                                                                        int directoryFd) {
  const DigestMap digests =
      digestLegacyTransactionRecords(bundleIdentifier, legacyUUIDs, directoryFd, context.operatingSystemBuild);
  DigestMap currentDigests;
  for (const ValidatedStoreUnit& unit : current) {
    // A repeated UUID cannot form the map; it is refused like a duplicate in a request.
    if (!currentDigests.emplace(unit.uuid, unit.sha256).second)
      throw IconCacheStoreFailure(13, "The icon cache request contains duplicate UUID filenames.");
  }
  IconCacheRetiredLegacyArchiveManifest manifest = makeRetiredLegacyArchiveManifest(
      bundleIdentifier, legacyUUIDs, currentDigests, digests, context.operatingSystemBuild);
  // A pending manifest is reused only if equal in full, including the build and the current
  // digests. One made under another build, or beside different current units, is refused and not
  // overwritten.
  if (auto existing = readRetiredLegacyArchiveManifest(directoryFd)) {
    if (*existing == manifest) return *existing;
    fail98("The pending legacy archive manifest does not match the validated transaction.");
  }
  const platform::Bytes bytes = encodeRetiredLegacyArchiveManifest(manifest);
  // Checked before publication because readRetiredLegacyArchiveManifest applies the same limit and
  // would refuse a larger file.
  if (static_cast<std::int64_t>(bytes.size()) > kRetiredArchiveManifestByteLimit)
    throw IconCacheStoreFailure(87, "The retired legacy archive manifest is too large.");
  // A retirement that fails before its move ends with this manifest pending, and nothing after this publication
  // syncs the folder: its own folder sync is what keeps the pending manifest across a power cut.
  publishIconCacheFileAtomically(bytes, kRetiredLegacyManifestName, directoryFd, 0, 0, 0600, false, false);
  return manifest;
}

// Inspects the open descriptor, not a path, so the directory checked is the one the caller goes on
// to use.
void validateRetiredArchiveDirectory(int directoryFd) {
  struct stat status {};
  if (::fstat(directoryFd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
      (status.st_mode & 07777) != 0700)
    fail98("A retired legacy archive directory has unsafe ownership or permissions.");
}

// Creates the directory if needed and returns it open. An existing one is not repaired: it must
// already have the given owner and group and mode 0700.
UniqueFd openOrCreateRetiredArchiveDirectory(std::string_view name, int parentFd, uid_t uid, gid_t gid) {
  if (!isSafeFilename(name)) throw IconCacheStoreFailure(44, "An unsafe archive directory name was rejected.");
  const std::string directoryName(name);
  bool created = true;
  if (::mkdirat(parentFd, directoryName.c_str(), 0700) != 0) {
    // An existing name is not an error here; the open and the checks below decide whether it is
    // usable.
    if (errno != EEXIST) throw IconCacheStoreFailure::posixFailure(98, "create a retired legacy archive directory");
    created = false;
  }
  UniqueFd fd(::openat(parentFd, directoryName.c_str(), kDirectoryFlags));
  if (!fd) throw IconCacheStoreFailure::posixFailure(98, "open a retired legacy archive directory");
  if (created) {
    // The umask can narrow the mode given to mkdirat and the new directory takes the process's
    // ownership, so both are set explicitly. Syncing the directory and then its parent makes the
    // attributes and the new name durable before use.
    if (::fchown(fd.get(), uid, gid) != 0 || ::fchmod(fd.get(), 0700) != 0 || ::fsync(fd.get()) != 0 ||
        ::fsync(parentFd) != 0)
      throw IconCacheStoreFailure::posixFailure(98, "secure a retired legacy archive directory");
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != uid || status.st_gid != gid ||
      (status.st_mode & 07777) != 0700)
    fail98("A retired legacy archive directory has unsafe ownership or permissions.");
  return fd;
}

// Without create, a missing namespace or archive root gives an empty result and nothing is made,
// which suits lookups. With create, both levels are opened or made, and a failure is thrown
// instead of returned.
std::optional<UniqueFd> openRetiredLegacyBackupRoot(const IconCacheRecordContext& context, bool create) {
  UniqueFd applicationSupport = openProtectedDirectory(context.applicationSupportPath, 0);
  if (!create) {
    auto currentNamespace = openExistingBackupDirectory(kCurrentNamespace, applicationSupport.get(), 0, 0700);
    if (!currentNamespace) return std::nullopt;
    auto root = openExistingBackupDirectory(kRetiredArchiveRootName, currentNamespace->get(), 0, 0700);
    if (!root) return std::nullopt;
    validateRetiredArchiveDirectory(root->get());
    return root;
  }
  auto currentNamespace = openSecuredBackupDirectory(kCurrentNamespace, applicationSupport.get(), true, 0);
  if (!currentNamespace) throw IconCacheStoreFailure(46, "A required icon backup directory does not exist.");
  return openOrCreateRetiredArchiveDirectory(kRetiredArchiveRootName, currentNamespace->get(), 0, 0);
}

// Moves the sealed transaction directory from the backup root to its archive identifier in a
// single rename. The directory's contents are not validated here; only the manifest's bundle and
// the form of its identifier are checked, so the manifest must already be written and verified.
void publishRetiredLegacyArchive(const IconCacheRecordContext& context, int backupRootFd, int transactionDirectoryFd,
                                 std::string_view bundleIdentifier, const IconCacheRetiredLegacyArchiveManifest& manifest) {
  if (manifest.bundleIdentifier != bundleIdentifier || !isLowercaseHexDigest(manifest.archiveIdentifier))
    fail98("The retired legacy archive destination is invalid.");
  auto archiveRoot = openRetiredLegacyBackupRoot(context, true);
  if (!archiveRoot) fail98("The retired legacy archive root could not be created.");
  const std::string name(bundleIdentifier);
  // The descriptor and the name must lead to the same device and inode; otherwise the rename,
  // which works by name, would move a directory other than the one the caller examined.
  struct stat transaction {}, named {};
  if (::fstat(transactionDirectoryFd, &transaction) != 0 ||
      ::fstatat(backupRootFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || transaction.st_dev != named.st_dev ||
      transaction.st_ino != named.st_ino)
    fail98("The legacy transaction changed before archive publication.");
  // RENAME_NOREPLACE makes an archive already under this identifier an error instead of a target
  // to replace.
  if (::renameat2(backupRootFd, name.c_str(), archiveRoot->get(), manifest.archiveIdentifier.c_str(), RENAME_NOREPLACE) != 0)
    throw IconCacheStoreFailure::posixFailure(98, "publish the retired legacy icon transaction archive");
  struct stat gone {}, archived {};
  // errno is read only after fstatat has failed, so it belongs to that call; failures other than
  // ENOENT do not count as proof that the old name is gone.
  const bool oldNameGone = ::fstatat(backupRootFd, name.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  const bool archivePresent =
      ::fstatat(archiveRoot->get(), manifest.archiveIdentifier.c_str(), &archived, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(archived.st_mode) && archived.st_dev == transaction.st_dev && archived.st_ino == transaction.st_ino;
  if (!oldNameGone || !archivePresent) fail98("The retired legacy archive could not be verified after publication.");
  // The archive root first: until the backup root is synced too, a power cut leaves the transaction under both
  // names (settled by the next retirement, settleRetiredTransactionCopy), never under neither.
  if (::fsync(transactionDirectoryFd) != 0 || ::fsync(archiveRoot->get()) != 0 || ::fsync(backupRootFd) != 0)
    throw IconCacheStoreFailure::posixFailure(98, "synchronize the retired legacy icon transaction archive");
}

namespace {

// Whether the file name of the transaction directory is in the archive as well: the same file, or the same bytes.
bool archivedAlike(const std::string& name, int transactionDirectoryFd, int archiveDirectoryFd) {
  struct stat copy {}, archived {};
  if (::fstatat(transactionDirectoryFd, name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(copy.st_mode) ||
      ::fstatat(archiveDirectoryFd, name.c_str(), &archived, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(archived.st_mode))
    return false;
  if (copy.st_dev == archived.st_dev && copy.st_ino == archived.st_ino) return true;
  // Different sizes settle the question without reading either file.
  if (copy.st_size != archived.st_size) return false;
  const auto copyBytes = readBoundedIconCacheFile(name, transactionDirectoryFd, kStoreUnitByteLimit, true);
  const auto archivedBytes = readBoundedIconCacheFile(name, archiveDirectoryFd, kStoreUnitByteLimit, true);
  return copyBytes && archivedBytes && *copyBytes == *archivedBytes;
}

}  // namespace

// Returns true once the copy's name is gone from the backup root and that removal is synced. The
// false returns come before the first removal, so they leave the transaction directory as it was;
// failures while removing are thrown.
bool settleRetiredTransactionCopy(const IconCacheRecordContext& context, int backupRootFd, int transactionDirectoryFd,
                                  std::string_view bundleIdentifier, std::string_view archiveIdentifier) {
  auto archiveRoot = openRetiredLegacyBackupRoot(context, false);
  if (!archiveRoot) return false;
  auto archive = openExistingBackupDirectory(archiveIdentifier, archiveRoot->get(), 0, 0700);
  if (!archive) return false;
  validateRetiredArchiveDirectory(archive->get());
  const std::vector<std::string> names = listBackupDirectoryEntries(transactionDirectoryFd);
  // An empty directory needs no manifest to be recognised and goes straight to removal: this is
  // what an earlier run leaves if it stops after unlinking the manifest.
  if (!names.empty()) {
    // The copy is recognised by its sealed manifest, byte for byte the archive's, naming this archive.
    const auto sealed =
        readBoundedIconCacheFile(kRetiredLegacyManifestName, transactionDirectoryFd, kRetiredArchiveManifestByteLimit, true);
    if (!sealed) return false;
    const auto archivedManifest =
        readBoundedIconCacheFile(kRetiredLegacyManifestName, archive->get(), kRetiredArchiveManifestByteLimit, true);
    if (!archivedManifest || *archivedManifest != *sealed) return false;
    const IconCacheRetiredLegacyArchiveManifest manifest = decodeRetiredLegacyArchiveManifest(*sealed);
    // Equal bytes show only that the two manifests agree; this also ties them to the requested
    // archive and bundle.
    if (manifest.archiveIdentifier != archiveIdentifier || manifest.bundleIdentifier != bundleIdentifier) return false;
    // The comparison finishes for the whole listing before anything is unlinked, so a single
    // differing or unarchived file keeps the copy intact.
    for (const std::string& name : names) {
      if (!archivedAlike(name, transactionDirectoryFd, archive->get())) return false;
    }
    // Every other record first, the manifest last: a cut in between leaves a copy still recognised by it.
    for (const std::string& name : names) {
      if (name == kRetiredLegacyManifestName) continue;
      if (::unlinkat(transactionDirectoryFd, name.c_str(), 0) != 0 && errno != ENOENT)
        throw IconCacheStoreFailure::posixFailure(98, "remove a copy of a retired legacy icon transaction");
    }
    // The order inside the condition matters: the first sync makes the other removals durable
    // before the manifest is unlinked, and the second does the same for the manifest.
    if (::fsync(transactionDirectoryFd) != 0 ||
        (::unlinkat(transactionDirectoryFd, kRetiredLegacyManifestName, 0) != 0 && errno != ENOENT) ||
        ::fsync(transactionDirectoryFd) != 0)
      throw IconCacheStoreFailure::posixFailure(98, "remove a copy of a retired legacy icon transaction");
  }
  const std::string name(bundleIdentifier);
  // AT_REMOVEDIR removes only an empty directory, so a file added since the listing makes this
  // fail instead of being lost. A name already gone is accepted, and the backup root is still
  // synced.
  if ((::unlinkat(backupRootFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) || ::fsync(backupRootFd) != 0)
    throw IconCacheStoreFailure::posixFailure(98, "remove a copy of a retired legacy icon transaction");
  return true;
}

}  // namespace quillet::helper
