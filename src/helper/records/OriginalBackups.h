#pragma once
// Original-entry backups in a transaction directory: <UUID>.isdata (the live unit's bytes before the daemon's
// first write) and <UUID>.missing (an empty marker). The backup-set reader and scan classify every name of the
// directory; the two small checks the engine uses next to them live here too.
#include <functional>
#include <map>
#include <sys/stat.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helper/records/RolloverRecords.h"
#include "platform/Bytes.h"

namespace quillet::helper {

inline constexpr const char* kLegacyUnsafePrefix = ".legacy-unsafe-v1-";
inline constexpr const char* kRetiredLegacyManifestName = ".retired-legacy-v1.json";
inline constexpr std::int64_t kStoreUnitByteLimit = 16777216;
inline constexpr std::int64_t kBackupSetByteLimit = 134217728;

using OriginalBackupSet = std::map<std::string, std::optional<platform::Bytes>>;

// Backs up the live <UUID>.isdata of storeDirectoryFd once (codes 19, 30, store-unit failures, 61 to 69).
void writeOriginalBackupRecord(const std::string& entryUUID, int storeDirectoryFd, int transactionDirectoryFd);
// Every backup record with its bytes (none for a marker); codes 13, 31 to 35, 52, 85.
OriginalBackupSet readOriginalBackupSet(int transactionDirectoryFd);
// The same over the directory's names as the caller listed them (listBackupDirectoryEntries, in any order).
OriginalBackupSet readOriginalBackupSet(int transactionDirectoryFd, const std::vector<std::string>& names);
// The same reads and checks as readOriginalBackupSet, none of the bytes kept in the digest memo's file reads: for
// a caller that holds the whole set for as long as it uses it and lends the memo the digests it takes of it
// (DigestMemoLoan), so that no original is held twice.
OriginalBackupSet readOriginalBackupSetUnremembered(int transactionDirectoryFd);
OriginalBackupSet readOriginalBackupSetUnremembered(int transactionDirectoryFd, const std::vector<std::string>& names);
// The same, where statusOf gives the status the caller took of a name moments before (see scanOriginalBackupSet):
// each record is read judged by it (readBoundedIconCacheFileOnce) instead of inspecting its name again.
OriginalBackupSet readOriginalBackupSetUnremembered(
    int transactionDirectoryFd, const std::vector<std::string>& names,
    const std::function<bool(const std::string&, struct stat&)>& statusOf);
// The same reads and checks as readOriginalBackupSet, one record held at a time, keeping each original's SHA-256
// instead of its bytes (absent for a marker). The digest memo keeps only the digests of these reads, by file
// identity, never the originals' bytes.
std::map<std::string, std::optional<std::string>> readOriginalBackupDigests(int transactionDirectoryFd);
// The UUIDs that have a backup record, without reading them.
std::set<std::string> scanOriginalBackupSet(int transactionDirectoryFd);
std::set<std::string> scanOriginalBackupSet(int transactionDirectoryFd, const std::vector<std::string>& names);
// The same, where statusOf gives the status the caller took of a name moments before (fstatat without following
// it; false when it has none, and the name is inspected again).
std::set<std::string> scanOriginalBackupSet(int transactionDirectoryFd, const std::vector<std::string>& names,
                                            const std::function<bool(const std::string&, struct stat&)>& statusOf);

enum class OperatingSystemBuildMatch { same = 0, notApplicable = 1, different = 2 };
OperatingSystemBuildMatch matchRecordedOperatingSystemBuild(std::int64_t recordSchemaVersion,
                                                            const std::optional<std::string>& recordedBuild,
                                                            std::string_view currentBuild);

bool liveEntryMatchesExpectedDigest(const std::string& entryUUID,
                                    const std::map<std::string, std::optional<platform::Bytes>>& liveEntries,
                                    const IconCacheRolloverJournal& journal);

// True for the eight fixed record names of a transaction directory.
bool isFixedTransactionRecordName(std::string_view name);

}  // namespace quillet::helper
