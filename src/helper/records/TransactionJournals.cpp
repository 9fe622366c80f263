/*
 * Turns the two recovery journals into bytes and back, and hands out a decoded journal only when
 * it fits the expected application. A write goes from the struct through its field list to bytes,
 * then through publishRecoveryJournal into the transaction directory. A read goes from a
 * size-limited file through the same field list into a fresh struct, which is returned only after
 * the header, digest, build and generation checks. An absent file gives an empty optional, while a
 * file that fails a check throws. Nothing is kept between calls.
 */
#include "helper/records/TransactionJournals.h"

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper {
using namespace records;
namespace {

constexpr const char* kPreparationInvalid = "The icon preparation journal is invalid.";
constexpr const char* kInstallInvalid = "The pending icon install journal is invalid.";
constexpr const char* kRecoveryJournalTooLarge = "The icon transaction recovery journal is too large.";

}  // namespace

void publishRecoveryJournal(const platform::Bytes& bytes, std::string_view name, int transactionDirectoryFd,
                            const char* tooLargeMessage) {
  // Checked before publishing, so an oversized journal never reaches the directory: 65,536 bytes
  // pass, 65,537 throw. The readers below use the same limit.
  if (static_cast<std::int64_t>(bytes.size()) > kRecoveryJournalByteLimit) throw IconCacheStoreFailure(87, tooLargeMessage);
  publishIconCacheFileAtomically(bytes, name, transactionDirectoryFd, 0, 0, 0600, false, false);
}

// Each journal's fields, once; its writer and reader both walk the list.
template <platform::json::FieldsOf<IconCachePreparationJournal> Self, class Field>
void describeFields(Self& journal, Field&& field) {
  describeJournalHeader(journal, field);
}

template <platform::json::FieldsOf<IconCacheInstallJournal> Self, class Field>
void describeFields(Self& journal, Field&& field) {
  describeJournalHeader(journal, field);
  // Both maps are keyed by entry UUID, and decodeInstallJournal wants exactly the keys listed in
  // entryUUIDs.
  field("preWriteEntrySHA256", journal.preWriteEntrySHA256);
  field("desiredEntrySHA256", journal.desiredEntrySHA256);
}

platform::Bytes encodePreparationJournal(const IconCachePreparationJournal& journal) { return encodeFields(journal); }

platform::Bytes encodeInstallJournal(const IconCacheInstallJournal& journal) { return encodeFields(journal); }

IconCachePreparationJournal decodePreparationJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  IconCachePreparationJournal journal;
  auto invalid = [] { throw IconCacheStoreFailure(87, kPreparationInvalid); };
  try {
    readFields(bytes, journal);
  } catch (const RecordDecodeFailure&) {
    // invalid() throws, so a half-filled journal never gets past this handler. Exceptions of other
    // types pass through as they are.
    invalid();
  }
  if (!journalHeaderMatches(journal, expectedBundleIdentifier)) invalid();
  if (!isValidOperatingSystemBuild(journal.operatingSystemBuild)) invalid();
  // No result is looked at here, so a bad identifier can be reported only by this call itself
  // throwing.
  validateTargetGenerationIdentifier(journal.targetGenerationIdentifier);
  return journal;
}

IconCacheInstallJournal decodeInstallJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier) {
  IconCacheInstallJournal journal;
  auto invalid = [] { throw IconCacheStoreFailure(87, kInstallInvalid); };
  try {
    readFields(bytes, journal);
  } catch (const RecordDecodeFailure&) {
    invalid();
  }
  if (!journalHeaderMatches(journal, expectedBundleIdentifier)) invalid();
  // With entryUUIDs A and B, a map holding only A, or A, B and C, is refused; later code can then
  // look up a digest for each listed entry.
  if (!keySetEquals(journal.preWriteEntrySHA256, journal.entryUUIDs)) invalid();
  if (!keySetEquals(journal.desiredEntrySHA256, journal.entryUUIDs)) invalid();
  if (!allLowercaseSHA256(journal.preWriteEntrySHA256) || !allLowercaseSHA256(journal.desiredEntrySHA256)) invalid();
  if (!isValidOperatingSystemBuild(journal.operatingSystemBuild)) invalid();
  validateTargetGenerationIdentifier(journal.targetGenerationIdentifier);
  return journal;
}

// The name is the caller's choice, but readPreparationJournal looks only under
// kPreparationJournalName, so a journal published under another name is not found there.
void writePreparationJournal(const IconCachePreparationJournal& journal, std::string_view name, int transactionDirectoryFd) {
  publishRecoveryJournal(encodePreparationJournal(journal), name, transactionDirectoryFd, kRecoveryJournalTooLarge);
}

void writeInstallJournal(const IconCacheInstallJournal& journal, std::string_view name, int transactionDirectoryFd) {
  publishRecoveryJournal(encodeInstallJournal(journal), name, transactionDirectoryFd, kRecoveryJournalTooLarge);
}

std::optional<IconCachePreparationJournal> readPreparationJournal(int transactionDirectoryFd,
                                                                  std::string_view expectedBundleIdentifier) {
  auto bytes = readBoundedIconCacheFile(kPreparationJournalName, transactionDirectoryFd, kRecoveryJournalByteLimit, true);
  if (!bytes) return std::nullopt;
  return decodePreparationJournal(*bytes, expectedBundleIdentifier);
}

std::optional<IconCacheInstallJournal> readInstallJournal(int transactionDirectoryFd,
                                                          std::string_view expectedBundleIdentifier) {
  auto bytes = readBoundedIconCacheFile(kInstallJournalName, transactionDirectoryFd, kRecoveryJournalByteLimit, true);
  // Empty means that there is no install journal to act on; a damaged one throws from the decoder
  // instead, so the two cases stay apart.
  if (!bytes) return std::nullopt;
  return decodeInstallJournal(*bytes, expectedBundleIdentifier);
}

}  // namespace quillet::helper
