#pragma once
// Generation-rollover records: the rollover journal ".rollover-v1.json" (pending rollover), the staged
// baselines ".rollover-v1-<UUID>.isdata" and the tombstone ".rollover-tombstone-v1.json" (audit record of a
// rollover whose old generation has committed). At most 65,536 bytes each.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/records/RecordCoding.h"
#include "platform/Bytes.h"

namespace quillet::helper {

inline constexpr const char* kRolloverJournalName = ".rollover-v1.json";
inline constexpr const char* kRolloverTombstoneName = ".rollover-tombstone-v1.json";
inline constexpr const char* kStagedBaselinePrefix = ".rollover-v1-";
inline constexpr const char* kIsdataSuffix = ".isdata";
inline constexpr const char* kMissingSuffix = ".missing";

struct IconCacheRolloverJournal {
  std::int64_t schemaVersion = 1;
  std::string bundleIdentifier;
  std::vector<std::string> oldEntryUUIDs;
  std::vector<std::string> newEntryUUIDs;
  std::string operatingSystemBuild;
  std::string targetGenerationIdentifier;
  records::DigestMap desiredEntrySHA256;
  records::DigestMap stagedBaselineSHA256;
  records::DigestMap oldOriginalSHA256;
  records::DigestMap restorableOldLiveSHA256;
  bool operator==(const IconCacheRolloverJournal&) const = default;
};

struct IconCacheRolloverTombstone {
  std::int64_t schemaVersion = 1;
  std::string bundleIdentifier;
  std::vector<std::string> oldEntryUUIDs;
  std::vector<std::string> newEntryUUIDs;
  std::string operatingSystemBuild;
  std::string targetGenerationIdentifier;
  records::DigestMap oldOriginalSHA256;
  bool operator==(const IconCacheRolloverTombstone&) const = default;
};

platform::Bytes encodeRolloverJournal(const IconCacheRolloverJournal& journal);
IconCacheRolloverJournal decodeRolloverJournal(platform::ByteView bytes, std::string_view expectedBundleIdentifier);
void writeRolloverJournal(const IconCacheRolloverJournal& journal, int transactionDirectoryFd);
std::optional<IconCacheRolloverJournal> readRolloverJournal(int transactionDirectoryFd,
                                                            std::string_view expectedBundleIdentifier);

// ".rollover-v1-" + UUID + ".isdata" for each UUID (not validated).
std::vector<std::string> stagedBaselineFilenames(const std::set<std::string>& uuids);
// The UUIDs of the staged baseline files present (codes 13, 50, 51, 85).
std::set<std::string> listStagedBaselineFiles(int transactionDirectoryFd);
// The same over the directory's names as the caller listed them (listBackupDirectoryEntries, in any order).
std::set<std::string> listStagedBaselineFiles(int transactionDirectoryFd, const std::vector<std::string>& names);

IconCacheRolloverTombstone makeRolloverTombstone(const IconCacheRolloverJournal& journal);
platform::Bytes encodeRolloverTombstone(const IconCacheRolloverTombstone& tombstone);
IconCacheRolloverTombstone decodeRolloverTombstone(platform::ByteView bytes, std::string_view expectedBundleIdentifier);
void writeRolloverTombstone(const IconCacheRolloverJournal& journal, int transactionDirectoryFd);
std::optional<IconCacheRolloverTombstone> readRolloverTombstone(int transactionDirectoryFd,
                                                                std::string_view expectedBundleIdentifier);

}  // namespace quillet::helper

namespace quillet::helper {
// The staged baselines of a pending rollover, checked against the journal: exactly the new UUIDs, each a
// valid unit (lenient) whose SHA-256 is the journal's stagedBaselineSHA256, 128 MiB in all. Codes 85, 52.
std::map<std::string, platform::Bytes> validateStagedNewGenerationBaseline(const IconCacheRolloverJournal& journal,
                                                                           int transactionDirectoryFd);
}  // namespace quillet::helper
