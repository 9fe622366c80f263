#pragma once
// The preparation journal ".prepare-v1.json" and the install journal ".install-v1.json": short-lived records
// that bind an interrupted preparation or install to one request. At most 65,536 bytes; published exclusively,
// never replaced in place.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/records/IdentifierValidation.h"
#include "helper/records/RecordCoding.h"
#include "platform/Bytes.h"

namespace quillet::helper {

inline constexpr const char* kPreparationJournalName = ".prepare-v1.json";
inline constexpr const char* kInstallJournalName = ".install-v1.json";
inline constexpr std::int64_t kRecoveryJournalByteLimit = 65536;

struct IconCachePreparationJournal {
  std::int64_t schemaVersion = 1;
  std::string bundleIdentifier;
  std::vector<std::string> entryUUIDs;
  std::string operatingSystemBuild;
  std::string targetGenerationIdentifier;
  bool operator==(const IconCachePreparationJournal&) const = default;
};

struct IconCacheInstallJournal {
  std::int64_t schemaVersion = 1;
  std::string bundleIdentifier;
  std::vector<std::string> entryUUIDs;
  std::string operatingSystemBuild;
  std::string targetGenerationIdentifier;
  records::DigestMap preWriteEntrySHA256;
  records::DigestMap desiredEntrySHA256;
  bool operator==(const IconCacheInstallJournal&) const = default;
};

// The fields every journal of one transaction begins with (preparation, install and restore journals), for the
// field list of each (platform/JsonFields.h), in the order its reader checks them.
template <class Journal, class Field>
void describeJournalHeader(Journal& journal, Field& field) {
  field("schemaVersion", journal.schemaVersion);
  field("bundleIdentifier", journal.bundleIdentifier);
  field("entryUUIDs", journal.entryUUIDs);
  field("operatingSystemBuild", journal.operatingSystemBuild);
  field("targetGenerationIdentifier", journal.targetGenerationIdentifier);
}

// Schema 1, written for the expected application, over a valid entry list.
template <class Journal>
bool journalHeaderMatches(const Journal& journal, std::string_view expectedBundleIdentifier) {
  return journal.schemaVersion == 1 && journal.bundleIdentifier == expectedBundleIdentifier &&
         isValidEntryUUIDList(journal.entryUUIDs);
}

platform::Bytes encodePreparationJournal(const IconCachePreparationJournal& journal);
platform::Bytes encodeInstallJournal(const IconCacheInstallJournal& journal);
IconCachePreparationJournal decodePreparationJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier);
IconCacheInstallJournal decodeInstallJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier);

void writePreparationJournal(const IconCachePreparationJournal& journal, std::string_view name, int transactionDirectoryFd);
void writeInstallJournal(const IconCacheInstallJournal& journal, std::string_view name, int transactionDirectoryFd);
std::optional<IconCachePreparationJournal> readPreparationJournal(int transactionDirectoryFd,
                                                                  std::string_view expectedBundleIdentifier);
std::optional<IconCacheInstallJournal> readInstallJournal(int transactionDirectoryFd,
                                                          std::string_view expectedBundleIdentifier);

// Publishes an encoded recovery journal (restore, preparation, install) after the 65,536-byte check, with
// tooLargeMessage on overflow; exclusive rename, owner 0:0, mode 0600.
void publishRecoveryJournal(const platform::Bytes& bytes, std::string_view name, int transactionDirectoryFd,
                            const char* tooLargeMessage);

}  // namespace quillet::helper
