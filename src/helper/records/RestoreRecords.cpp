/*
 * Encodes, checks and stores the two records of a restore: the journal of what it covers and the
 * fixed-text receipt of its completion. Checking is concentrated in decodeRestoreJournal, which
 * readRestoreJournal runs on the bytes it finds; writing does not validate the journal. An absent
 * record is an ordinary answer (no journal, no receipt), while a present one with wrong content
 * raises a failure.
 */
#include "helper/records/RestoreRecords.h"

#include <algorithm>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/records/TransactionJournals.h"

namespace quillet::helper {
using namespace records;
namespace {

constexpr const char* kRestoreJournalInvalid = "The pending icon restore journal is invalid.";
constexpr const char* kReceiptInvalid = "The completed-restore receipt is invalid.";

}  // namespace

const platform::Bytes& restoreCompletionReceiptText() {
  // Function-local static: built on the first call, so the returned reference stays valid for
  // later calls.
  static const platform::Bytes text = platform::bytesFromString("Kavro restore committed v1\n");
  return text;
}

// Accepts one or two lowercase digests in strictly ascending order. With a < b, {a} and {a, b}
// pass, while {}, {b, a}, {a, a} and a list of three fail.
bool isValidAuthorizedSourceDigests(const std::vector<std::string>& digests) {
  if (digests.empty() || digests.size() > 2) return false;
  if (!isAscending(digests) || hasDuplicates(digests)) return false;
  return std::all_of(digests.begin(), digests.end(), [](const std::string& digest) { return isLowercaseHexDigest(digest); });
}

// The journal's fields, once; its writer and reader both walk the list.
template <platform::json::FieldsOf<IconCacheRestoreJournal> Self, class Field>
void describeFields(Self& journal, Field&& field) {
  describeJournalHeader(journal, field);
  field("authorizedSourceSHA256", journal.authorizedSourceSHA256);
  field("originalEntrySHA256", journal.originalEntrySHA256);
  field("allowedMissingEntryUUIDs", journal.allowedMissingEntryUUIDs);
}

platform::Bytes encodeRestoreJournal(const IconCacheRestoreJournal& journal) { return encodeFields(journal); }

IconCacheRestoreJournal decodeRestoreJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  IconCacheRestoreJournal journal;
  // Throws, so the checks below need no return after it and the first one that fails ends the
  // decoding.
  auto invalid = [] { throw IconCacheStoreFailure(87, kRestoreJournalInvalid); };
  try {
    readFields(bytes, journal);
  } catch (const RecordDecodeFailure&) {
    invalid();
  }
  if (!journalHeaderMatches(journal, expectedBundleIdentifier)) invalid();
  // Both digest maps must cover exactly the listed entries: for entries A and B, a map with only
  // A, or with A, B and C, is refused.
  if (!keySetEquals(journal.authorizedSourceSHA256, journal.entryUUIDs)) invalid();
  if (!keySetEquals(journal.originalEntrySHA256, journal.entryUUIDs)) invalid();
  // An absent list is checked as an empty one, but the returned journal keeps it absent.
  const std::vector<std::string> allowed = journal.allowedMissingEntryUUIDs.value_or(std::vector<std::string>{});
  if (!isAscending(allowed)) invalid();
  if (hasDuplicates(allowed)) invalid();
  for (const auto& uuid : allowed) {
    // The binary search relies on entryUUIDs being in ascending order.
    if (!std::binary_search(journal.entryUUIDs.begin(), journal.entryUUIDs.end(), uuid)) invalid();
  }
  if (!allLowercaseSHA256(journal.originalEntrySHA256)) invalid();
  for (const auto& [uuid, digests] : journal.authorizedSourceSHA256) {
    if (!isValidAuthorizedSourceDigests(digests)) invalid();
  }
  if (!isValidOperatingSystemBuild(journal.operatingSystemBuild)) invalid();
  validateTargetGenerationIdentifier(journal.targetGenerationIdentifier);
  return journal;
}

// The journal is encoded as given, so the caller must supply sorted lists and complete digest
// maps; otherwise decodeRestoreJournal refuses the record when it is read back.
void writeRestoreJournal(const IconCacheRestoreJournal& journal, std::string_view name, int transactionDirectoryFd) {
  publishRecoveryJournal(encodeRestoreJournal(journal), name, transactionDirectoryFd,
                         "The icon transaction recovery journal is too large.");
}

std::optional<IconCacheRestoreJournal> readRestoreJournal(int transactionDirectoryFd,
                                                          std::string_view expectedBundleIdentifier) {
  auto bytes = readBoundedIconCacheFile(kRestoreJournalName, transactionDirectoryFd, kRecoveryJournalByteLimit, true);
  if (!bytes) return std::nullopt;
  return decodeRestoreJournal(*bytes, expectedBundleIdentifier);
}

void writeRestoreCompletionReceipt(int transactionDirectoryFd) {
  auto existing = readBoundedIconCacheFile(kRestoreCompletionReceiptName, transactionDirectoryFd,
                                           kRestoreCompletionReceiptByteLimit, true);
  // Repeating the call after a successful one ends here without writing again.
  if (existing) {
    if (*existing == restoreCompletionReceiptText()) return;
    throw IconCacheStoreFailure(82, kReceiptInvalid);
  }
  publishIconCacheFileAtomically(restoreCompletionReceiptText(), kRestoreCompletionReceiptName, transactionDirectoryFd, 0,
                                 0, 0600, false, false);
}

bool readRestoreCompletionReceipt(int transactionDirectoryFd) {
  auto bytes = readBoundedIconCacheFile(kRestoreCompletionReceiptName, transactionDirectoryFd,
                                        kRestoreCompletionReceiptByteLimit, true);
  if (!bytes) return false;
  // The byte limit of 128 exceeds the 27 bytes of the receipt, so a slightly longer file still
  // reaches this comparison and is refused for its content.
  if (*bytes == restoreCompletionReceiptText()) return true;
  throw IconCacheStoreFailure(82, kReceiptInvalid);
}

}  // namespace quillet::helper
