/*
 * Encodes, publishes, reads back and checks the two JSON records of an icon generation rollover, a
 * journal and a smaller tombstone derived from it, and checks the staged baseline files the
 * journal describes. Each record's field list drives both its writer and its reader, and a decoder
 * hands back a record only after its lists, digests and identifiers have passed. The journal's
 * stagedBaselineSHA256 is what the files on disk are later compared with. No state is kept between
 * calls: everything is found through the transaction directory descriptor the caller passes in.
 */
#include "helper/records/RolloverRecords.h"

#include <algorithm>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/records/TransactionJournals.h"

namespace quillet::helper {
using namespace records;
namespace {

constexpr const char* kJournalInvalid = "The icon generation rollover journal is invalid.";
constexpr const char* kTombstoneInvalid = "The icon generation rollover tombstone is invalid.";

// The structural list rules shared by the journal and the tombstone.
bool uuidListsAreWellFormed(const std::vector<std::string>& oldUUIDs, const std::vector<std::string>& newUUIDs) {
  // Both lists must be non-empty, ascending, free of repeats and within the entry limit. The
  // ascending order matters beyond tidiness: decodeRolloverJournal runs binary searches over these
  // lists, which give wrong answers on unsorted input.
  return !oldUUIDs.empty() && !newUUIDs.empty() && isAscending(oldUUIDs) && isAscending(newUUIDs) &&
         !hasDuplicates(oldUUIDs) && !hasDuplicates(newUUIDs) && newUUIDs.size() <= kMaximumRequestedEntryCount &&
         oldUUIDs.size() <= kMaximumRequestedEntryCount;
}

// Both decoders call this after uuidListsAreWellFormed, so the number of strings examined is
// already bounded by the entry limit on each list.
void validateCanonicalUUIDs(const std::vector<std::string>& oldUUIDs, const std::vector<std::string>& newUUIDs) {
  for (const auto& uuid : oldUUIDs) validateEntryUUIDString(uuid);
  for (const auto& uuid : newUUIDs) validateEntryUUIDString(uuid);
}

// The fields the journal and the tombstone share, in the order their readers check them.
template <class Record, class Field>
void describeRolloverHeader(Record& record, Field& field) {
  // The quoted names are the keys in the stored record, so renaming one makes records already on
  // disk unreadable under the new name.
  field("schemaVersion", record.schemaVersion);
  field("bundleIdentifier", record.bundleIdentifier);
  field("oldEntryUUIDs", record.oldEntryUUIDs);
  field("newEntryUUIDs", record.newEntryUUIDs);
  field("operatingSystemBuild", record.operatingSystemBuild);
  field("targetGenerationIdentifier", record.targetGenerationIdentifier);
}

}  // namespace

// Each record's fields, once; its writer and reader both walk the list.
template <platform::json::FieldsOf<IconCacheRolloverJournal> Self, class Field>
void describeFields(Self& journal, Field&& field) {
  describeRolloverHeader(journal, field);
  field("desiredEntrySHA256", journal.desiredEntrySHA256);
  field("stagedBaselineSHA256", journal.stagedBaselineSHA256);
  field("oldOriginalSHA256", journal.oldOriginalSHA256);
  field("restorableOldLiveSHA256", journal.restorableOldLiveSHA256);
}

template <platform::json::FieldsOf<IconCacheRolloverTombstone> Self, class Field>
void describeFields(Self& tombstone, Field&& field) {
  describeRolloverHeader(tombstone, field);
  field("oldOriginalSHA256", tombstone.oldOriginalSHA256);
}

platform::Bytes encodeRolloverJournal(const IconCacheRolloverJournal& journal) { return encodeFields(journal); }

// Turns stored bytes into a journal that agrees with itself and with the bundle the caller
// expects. Undecodable bytes and every broken rule tested here end in failure 87 with one message,
// so a caller can't tell from it which rule failed.
IconCacheRolloverJournal decodeRolloverJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  IconCacheRolloverJournal journal;
  // Throws on each call, so the checks below need no return after it and a partly filled journal
  // can't leave the function.
  auto invalid = [] { throw IconCacheStoreFailure(87, kJournalInvalid); };
  try {
    readFields(bytes, journal);
  } catch (const RecordDecodeFailure&) {
    invalid();
  }
  if (journal.schemaVersion != 1) invalid();
  if (journal.bundleIdentifier != expectedBundleIdentifier) invalid();
  if (!uuidListsAreWellFormed(journal.oldEntryUUIDs, journal.newEntryUUIDs)) invalid();
  // Desired and staged digests are keyed by exactly the new UUIDs, original digests by exactly the
  // old ones. A missing key is refused just like an extra one.
  if (!keySetEquals(journal.desiredEntrySHA256, journal.newEntryUUIDs)) invalid();
  if (!keySetEquals(journal.stagedBaselineSHA256, journal.newEntryUUIDs)) invalid();
  if (!keySetEquals(journal.oldOriginalSHA256, journal.oldEntryUUIDs)) invalid();
  // This map may be empty or cover part of the old list, but a UUID that is also in the new list
  // is refused. With old A, B and new B, C, only A may appear: B is in both lists and C is not an
  // old entry.
  for (const auto& [uuid, digest] : journal.restorableOldLiveSHA256) {
    if (!std::binary_search(journal.oldEntryUUIDs.begin(), journal.oldEntryUUIDs.end(), uuid) ||
        std::binary_search(journal.newEntryUUIDs.begin(), journal.newEntryUUIDs.end(), uuid))
      invalid();
  }
  if (!allLowercaseSHA256(journal.desiredEntrySHA256) || !allLowercaseSHA256(journal.stagedBaselineSHA256) ||
      !allLowercaseSHA256(journal.oldOriginalSHA256) || !allLowercaseSHA256(journal.restorableOldLiveSHA256))
    invalid();
  // These validators run outside the try block and without invalid(), so a failure they raise
  // reaches the caller unchanged.
  validateTargetGenerationIdentifier(journal.targetGenerationIdentifier);
  validateCanonicalUUIDs(journal.oldEntryUUIDs, journal.newEntryUUIDs);
  return journal;
}

void writeRolloverJournal(const IconCacheRolloverJournal& journal, int transactionDirectoryFd) {
  publishRecoveryJournal(encodeRolloverJournal(journal), kRolloverJournalName, transactionDirectoryFd,
                         "The icon generation rollover journal is too large.");
}

// An absent journal gives nullopt, while one that is present but malformed throws, so the two
// cases stay distinct for the caller.
std::optional<IconCacheRolloverJournal> readRolloverJournal(int transactionDirectoryFd,
                                                            std::string_view expectedBundleIdentifier) {
  auto bytes = readBoundedIconCacheFile(kRolloverJournalName, transactionDirectoryFd, kRecoveryJournalByteLimit, true);
  if (!bytes) return std::nullopt;
  return decodeRolloverJournal(*bytes, expectedBundleIdentifier);
}

std::vector<std::string> stagedBaselineFilenames(const std::set<std::string>& uuids) {
  std::vector<std::string> names;
  for (const auto& uuid : uuids) names.push_back(kStagedBaselinePrefix + uuid + kIsdataSuffix);
  return names;
}

std::set<std::string> listStagedBaselineFiles(int transactionDirectoryFd) {
  return listStagedBaselineFiles(transactionDirectoryFd, listBackupDirectoryEntries(transactionDirectoryFd));
}

// Works on a listing the caller already has, and returns the UUIDs cut out of the matching names.
// Other names are skipped, but a name with the right prefix and suffix must hold a valid UUID and
// be an acceptable file, or the whole listing fails.
std::set<std::string> listStagedBaselineFiles(int transactionDirectoryFd, const std::vector<std::string>& names) {
  std::set<std::string> uuids;
  const std::string prefix = kStagedBaselinePrefix;
  const std::string suffix = kIsdataSuffix;
  for (const std::string& name : names) {
    // The length test stops the prefix and suffix from matching overlapping characters, and keeps
    // the subtraction on the next line from wrapping below zero.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string uuid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    validateEntryUUIDString(uuid);
    uuids.insert(uuid);
    if (!requireRegularOwnedFile(name, transactionDirectoryFd, true))
      throw IconCacheStoreFailure(85, "A staged icon generation baseline is invalid.");
  }
  return uuids;
}

// Values are given by position, so this order has to follow the struct's members. The leading 1 is
// the schema version decodeRolloverTombstone insists on. The desired, staged and restorable
// digests are left behind.
IconCacheRolloverTombstone makeRolloverTombstone(const IconCacheRolloverJournal& journal) {
  return IconCacheRolloverTombstone{1,
                                    journal.bundleIdentifier,
                                    journal.oldEntryUUIDs,
                                    journal.newEntryUUIDs,
                                    journal.operatingSystemBuild,
                                    journal.targetGenerationIdentifier,
                                    journal.oldOriginalSHA256};
}

platform::Bytes encodeRolloverTombstone(const IconCacheRolloverTombstone& tombstone) { return encodeFields(tombstone); }

IconCacheRolloverTombstone decodeRolloverTombstone(platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  IconCacheRolloverTombstone tombstone;
  auto invalid = [] { throw IconCacheStoreFailure(87, kTombstoneInvalid); };
  try {
    readFields(bytes, tombstone);
  } catch (const RecordDecodeFailure&) {
    invalid();
  }
  if (tombstone.schemaVersion != 1) invalid();
  if (tombstone.bundleIdentifier != expectedBundleIdentifier) invalid();
  if (!uuidListsAreWellFormed(tombstone.oldEntryUUIDs, tombstone.newEntryUUIDs)) invalid();
  if (!keySetEquals(tombstone.oldOriginalSHA256, tombstone.oldEntryUUIDs)) invalid();
  if (!allLowercaseSHA256(tombstone.oldOriginalSHA256)) invalid();
  if (!isValidOperatingSystemBuild(tombstone.operatingSystemBuild)) invalid();
  validateTargetGenerationIdentifier(tombstone.targetGenerationIdentifier);
  validateCanonicalUUIDs(tombstone.oldEntryUUIDs, tombstone.newEntryUUIDs);
  return tombstone;
}

void writeRolloverTombstone(const IconCacheRolloverJournal& journal, int transactionDirectoryFd) {
  const platform::Bytes bytes = encodeRolloverTombstone(makeRolloverTombstone(journal));
  // The same limit bounds the read in readRolloverTombstone, so an oversized record is refused
  // before it is published rather than when it is needed.
  if (static_cast<std::int64_t>(bytes.size()) > kRecoveryJournalByteLimit)
    throw IconCacheStoreFailure(87, "The icon generation rollover audit record is too large.");
  // Published with its folder synced, as every record: once written it survives a power cut at any later point.
  publishIconCacheFileAtomically(bytes, kRolloverTombstoneName, transactionDirectoryFd, 0, 0, 0600, true, false);
}

std::optional<IconCacheRolloverTombstone> readRolloverTombstone(int transactionDirectoryFd,
                                                                std::string_view expectedBundleIdentifier) {
  auto bytes = readBoundedIconCacheFile(kRolloverTombstoneName, transactionDirectoryFd, kRecoveryJournalByteLimit, true);
  if (!bytes) return std::nullopt;
  return decodeRolloverTombstone(*bytes, expectedBundleIdentifier);
}

}  // namespace quillet::helper

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/StoreUnitValidator.h"

namespace quillet::helper {

// Returns the bytes of each new entry's staged baseline, keyed by UUID, once they match the
// journal. All of them are held in memory together, which is why the sum is capped as well as each
// file.
std::map<std::string, platform::Bytes> validateStagedNewGenerationBaseline(const IconCacheRolloverJournal& journal,
                                                                           int transactionDirectoryFd) {
  const std::set<std::string> staged = listStagedBaselineFiles(transactionDirectoryFd);
  const std::set<std::string> expected(journal.newEntryUUIDs.begin(), journal.newEntryUUIDs.end());
  // Set equality refuses a leftover staged file as well as a missing one.
  if (staged != expected) throw IconCacheStoreFailure(85, "The staged new-generation icon baseline is incomplete.");
  std::map<std::string, platform::Bytes> baselines;
  std::uint64_t total = 0;
  for (const std::string& uuid : journal.newEntryUUIDs) {
    auto bytes = readBoundedIconCacheFile(std::string(kStagedBaselinePrefix) + uuid + kIsdataSuffix,
                                          transactionDirectoryFd, 16777216, true);
    if (!bytes) throw IconCacheStoreFailure(52, "A required icon cache file is missing.");
    // The parsed result is dropped; the call is here for its checks, and it comes before the
    // digest comparison.
    StoreUnitValidator::parse(*bytes, uuid, true);
    total += bytes->size();
    auto expectedDigest = journal.stagedBaselineSHA256.find(uuid);
    // The order of these tests matters: the sum is checked before hashing, and the lookup before
    // its result is dereferenced. Eight files of 16777216 bytes add up to exactly 134217728 and
    // pass the sum test; one more byte fails it.
    if (total > 134217728 || expectedDigest == journal.stagedBaselineSHA256.end() ||
        memoizedSHA256Hex(*bytes) != expectedDigest->second)
      throw IconCacheStoreFailure(85, "A staged new-generation icon baseline is invalid.");
    // The move empties the buffer, so it has to stay after the size and digest have been taken.
    baselines[uuid] = std::move(*bytes);
  }
  return baselines;
}

}  // namespace quillet::helper
