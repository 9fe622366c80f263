#pragma once
// The restore journal ".restore-v1.json" (what a restore covers and may overwrite, published before the first
// live unit is touched) and the restore-completion receipt ".restore-complete-v1" (exactly the 27 bytes
// "Kavro restore committed v1\n").
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper/records/RecordCoding.h"
#include "platform/Bytes.h"

namespace quillet::helper {

inline constexpr const char* kRestoreJournalName = ".restore-v1.json";
inline constexpr const char* kRestoreCompletionReceiptName = ".restore-complete-v1";
inline constexpr std::int64_t kRestoreCompletionReceiptByteLimit = 128;

// The receipt bytes, built once.
const platform::Bytes& restoreCompletionReceiptText();

struct IconCacheRestoreJournal {
  std::int64_t schemaVersion = 1;
  std::string bundleIdentifier;
  std::vector<std::string> entryUUIDs;
  std::string operatingSystemBuild;
  std::string targetGenerationIdentifier;
  std::map<std::string, std::vector<std::string>> authorizedSourceSHA256;
  records::DigestMap originalEntrySHA256;
  std::optional<std::vector<std::string>> allowedMissingEntryUUIDs;
  bool operator==(const IconCacheRestoreJournal&) const = default;
};

platform::Bytes encodeRestoreJournal(const IconCacheRestoreJournal& journal);
IconCacheRestoreJournal decodeRestoreJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier);
bool isValidAuthorizedSourceDigests(const std::vector<std::string>& digests);

void writeRestoreJournal(const IconCacheRestoreJournal& journal, std::string_view name, int transactionDirectoryFd);
std::optional<IconCacheRestoreJournal> readRestoreJournal(int transactionDirectoryFd,
                                                          std::string_view expectedBundleIdentifier);

// Publishes the receipt exclusively; a valid existing receipt is left alone, any other content fails with 82.
void writeRestoreCompletionReceipt(int transactionDirectoryFd);
// False without a receipt, true for the exact receipt, code 82 otherwise.
bool readRestoreCompletionReceipt(int transactionDirectoryFd);

}  // namespace quillet::helper
