#pragma once
// The global icon-cache ownership inventory: which cache entry UUIDs every transaction directory (current and
// legacy namespace) and every retired archive claims. Per-transaction scan results are cached for the life of
// the process, keyed by build, owner, path and transaction, and reused while a stamp list of the directory
// (the directory and every entry: device, inode, mode, owner, size, both times) is unchanged.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <sys/stat.h>
#include <string_view>
#include <vector>

#include "helper/records/RecordContext.h"

namespace quillet::helper {

inline constexpr const char* kRetiredArchiveNamespace = "Quillet/RetiredLegacyIconCacheBackups";
inline constexpr std::size_t kMaximumInventoryTransactions = 1024;
inline constexpr std::size_t kMaximumInventoryUUIDs = 131072;
inline constexpr std::size_t kMaximumTransactionOwnershipUUIDs = 128;

struct IconCacheGlobalOwnershipRecord {
  std::string namespaceName;
  std::string operationIdentifier;
  std::set<std::string> entryUUIDs;
  bool isArchived = false;
  bool operator==(const IconCacheGlobalOwnershipRecord&) const = default;
};

struct OwnershipScanFileStamp {
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::int64_t size = 0;
  std::int64_t modificationSeconds = 0, modificationNanoseconds = 0;
  std::int64_t changeSeconds = 0, changeNanoseconds = 0;
  bool operator==(const OwnershipScanFileStamp&) const = default;
};

// Whether the caller holds the engine's global transaction lock. Only under the lock may the scan remove a
// leftover temporary ".kavro-*.tmp" file (one a crashed publication never renamed into place); without it such
// a file is passed over. Either way it is never ownership evidence.
enum class GlobalTransactionLock { notHeld, held };

// Removes the leftover temporary ".kavro-*.tmp" files of one transaction directory (a crashed publication's) and
// syncs the directory when it removed one. Call only under the global transaction lock.
void removeUnpublishedTemporaryRecords(std::string_view bundleIdentifier, int directoryFd);

std::optional<OwnershipScanFileStamp> makeOwnershipScanFileStamp(std::string_view name, int directoryFd);
std::optional<std::vector<OwnershipScanFileStamp>> ownershipScanStamps(int directoryFd);
std::set<std::string> collectBackupRecordUUIDs(const std::vector<std::string>& names, int directoryFd);
// The same, each record judged by its stamp in `stamps` (the directory's entries, sorted by name) when it has one,
// instead of inspecting its name again: the same refusals, and the file opened must still be the one stamped.
std::set<std::string> collectBackupRecordUUIDs(const std::vector<std::string>& names, int directoryFd,
                                               std::span<const OwnershipScanFileStamp> stamps);
std::optional<std::set<std::string>> scanTransactionOwnership(std::string_view bundleIdentifier, int directoryFd,
                                                              GlobalTransactionLock lock);
// The same over the directory's names as the caller has just listed them; with `stamps` (those names' stamps,
// sorted by name, taken moments before) the manifest and the backup records are read judged by their stamps.
std::optional<std::set<std::string>> scanTransactionOwnership(std::string_view bundleIdentifier, int directoryFd,
                                                              GlobalTransactionLock lock,
                                                              std::vector<std::string> names,
                                                              std::span<const OwnershipScanFileStamp> stamps = {});
std::optional<std::set<std::string>> scanNamespaceOwnershipCached(const std::string& key,
                                                                  std::string_view bundleIdentifier, int directoryFd,
                                                                  GlobalTransactionLock lock);
// The same; `listing`, when given, receives the names of the directory the stamps were taken of (left empty when
// no stamp list could be taken), and `stamps`, when given, the stamps of those names (in the same order).
// `directoryStatus`, when given, is the fstat of directoryFd the caller took moments before (as it opened and checked
// the directory): the directory's own stamp, in place of a second fstat.
std::optional<std::set<std::string>> scanNamespaceOwnershipCached(const std::string& key,
                                                                  std::string_view bundleIdentifier, int directoryFd,
                                                                  GlobalTransactionLock lock,
                                                                  std::vector<std::string>* listing,
                                                                  std::vector<OwnershipScanFileStamp>* stamps = nullptr,
                                                                  const struct stat* directoryStatus = nullptr);
// The status an ownership-scan stamp describes (the fields fstatat gave; the others zero).
struct stat statusOfStamp(const OwnershipScanFileStamp& stamp);
void scanRetiredLegacyArchives(int applicationSupportFd, std::vector<IconCacheGlobalOwnershipRecord>& records,
                               std::size_t& totalUUIDs, std::size_t& transactionCount);

// The ownership-scan key: build "|0|" applicationSupportPath "/" namespace "/" transaction.
std::string ownershipScanKey(const IconCacheRecordContext& context, std::string_view namespaceName,
                             std::string_view transactionName);

// Current namespace, legacy namespace (each by ascending name), then retired archives by ascending identifier;
// runs with the digest memos suspended. After a complete inventory, cache entries of this application-support
// directory that the inventory did not visit (transactions that no longer exist, earlier builds) are dropped.
std::vector<IconCacheGlobalOwnershipRecord> buildGlobalOwnershipInventory(const IconCacheRecordContext& context,
                                                                          GlobalTransactionLock lock);

// The same inventory, handing each active transaction that owns entries to `visit` right after its ownership is
// known, its directory still open, and `names`, the directory's listing the scan worked from (nullptr when there
// was none). Every read of the inventory itself runs with the memos off, as above (nothing it reads is served
// from or kept in a memo); the visits run outside that suspension.
// names: the directory's names the scan worked from; stamps: theirs, in the same order (both absent when no stamp
// list could be taken).
using OwnershipInventoryVisitor = std::function<void(const IconCacheGlobalOwnershipRecord&, int transactionDirectoryFd,
                                                     const std::vector<std::string>* names,
                                                     const std::vector<OwnershipScanFileStamp>* stamps)>;
std::vector<IconCacheGlobalOwnershipRecord> buildGlobalOwnershipInventory(const IconCacheRecordContext& context,
                                                                          GlobalTransactionLock lock,
                                                                          const OwnershipInventoryVisitor& visit);

// For tests and benchmarks: the cache's keys, the number of full per-transaction scans so far, and a reset (which
// also empties the memo of decoded transaction manifests).
std::vector<std::string> ownershipScanCacheKeys();
std::uint64_t ownershipFullScanCount();
void clearOwnershipScanCache();

}  // namespace quillet::helper
