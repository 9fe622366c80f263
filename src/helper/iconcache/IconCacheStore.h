#pragma once
// IconCacheStore: the object on which every operation of the icon-cache transaction engine runs. The daemon's
// service front creates one per request, calls one entry operation (installBatch, restoreTransaction) and drops
// it. It holds the daemon's fixed configuration (who owns the IconServices store, where the store and the
// daemon's records lie, which build is running), the per-request counters and stage timings of an install, and
// fault-injection settings that production code never sets. It holds no descriptor or lock between calls.
// The read-only entry operations (inspectTransaction, inventoryTransactions) take no lock; retirement
// (retireDisjointTransaction) runs under the global transaction lock like install and restore.
//
// Install road: installBatch validates, takes the global transaction lock, proves cross-transaction ownership,
// checks presence and headers, then installTransaction settles earlier work, prepares the transaction, backs up
// every original, publishes the install journal and hands over to commitInstallWrites, which writes, verifies,
// publishes the committed manifest and removes the journal. Every durable step is journalled first; the next
// operation on the same application settles what it finds (recovery) before new work.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/iconcache/StoreUnitValidator.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/OwnershipInventory.h"
#include "helper/records/RecordContext.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"
#include "helper/records/UniqueFd.h"
#include "platform/Bytes.h"

namespace quillet::platform {
class Paths;
class SystemIdentity;
}  // namespace quillet::platform

namespace quillet::helper {

inline constexpr const char* kGlobalLockDirectoryName = "Quillet";
inline constexpr const char* kGlobalLockFileName = ".icon-cache-global.lock";
inline constexpr std::int64_t kLiveSetByteLimit = 134217728;    // 128 MiB for a set of live entries
inline constexpr std::int64_t kLiveEntryByteLimit = 16777216;   // 16 MiB for one live entry
inline constexpr std::int64_t kRequestByteLimit = 134217728;    // all units of one request together

// A bounded snapshot of live store units: every listed UUID is a key, mapped to its bytes or to absent.
using LiveSnapshot = std::map<std::string, std::optional<platform::Bytes>>;

// The held global transaction lock: the locked descriptor of ".icon-cache-global.lock". Destruction unlocks and
// closes it (releaseGlobalTransactionLock).
class GlobalTransactionLockHandle final {
 public:
  GlobalTransactionLockHandle() = default;
  explicit GlobalTransactionLockHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  GlobalTransactionLockHandle(GlobalTransactionLockHandle&&) noexcept = default;
  GlobalTransactionLockHandle& operator=(GlobalTransactionLockHandle&& other) noexcept;
  ~GlobalTransactionLockHandle() { release(); }
  int get() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  void release();

 private:
  UniqueFd fd_;
};

// Unlocks and closes a held lock (no effect on an empty handle).
void releaseGlobalTransactionLock(GlobalTransactionLockHandle& lock);

// Request validation: 1 to 64 canonical UUID keys, strict store units, at most 128 MiB together; sorted by UUID.
std::vector<ValidatedStoreUnit> validateInstallRequestEntries(const std::map<std::string, platform::Bytes>& entries);
// The same checks; the units' bytes move out of the entries (left empty) instead of being copied.
std::vector<ValidatedStoreUnit> validateInstallRequestEntries(std::map<std::string, platform::Bytes>&& entries);
// The UUIDs of validated units in their order, and their SHA-256 digests by UUID.
std::vector<std::string> unitUUIDs(const std::vector<ValidatedStoreUnit>& units);
records::DigestMap unitDigests(const std::vector<ValidatedStoreUnit>& units);
// Code 19, kind "requestedEntriesMissing", the UUIDs sorted in the user info, the message as given.
IconCacheStoreFailure requestedEntriesMissingFailure(std::vector<std::string> missingUUIDs, std::string message);
// Code 19, kind "interruptedInstallRecoveredEntriesMissing".
IconCacheStoreFailure interruptedInstallEntriesMissingFailure(std::vector<std::string> missingUUIDs);

// Live entry access relative to the trusted store directory.
LiveSnapshot readLiveStoreEntries(const std::vector<std::string>& uuids, int storeDirectoryFd, std::int64_t totalBound);
// The same reads and checks, none of the bytes kept in the digest memo's file reads (for a caller that holds the
// snapshot for all its use and lends the memo its digests).
LiveSnapshot readLiveStoreEntriesUnremembered(const std::vector<std::string>& uuids, int storeDirectoryFd,
                                              std::int64_t totalBound);
// One live entry read as readLiveStoreEntries reads it (bound 16 MiB), into `buffer`, whose allocation is reused
// (for a caller that reads entries one at a time and keeps none); false (the buffer emptied) when it is absent.
bool readLiveStoreEntryInto(const std::string& uuid, int storeDirectoryFd, platform::Bytes& buffer);
bool allEntriesPresent(const std::vector<std::string>& uuids, const LiveSnapshot& snapshot);
// What a snapshot's reader learns from each listed entry without keeping its bytes: `inspect` sees one entry's
// bytes (or absent) at a time, in list order, and may keep what it needs. The same reads, checks and total
// bound as readLiveStoreEntries; at most one entry is held at a time.
void visitLiveStoreEntries(const std::vector<std::string>& uuids, int storeDirectoryFd, std::int64_t totalBound,
                           const std::function<void(const std::string&, std::optional<platform::Bytes>&)>& inspect);
// The same, none of the bytes kept in the digest memo's file reads (as readLiveStoreEntriesUnremembered reads them),
// every entry read into the buffer of the one before that `inspect` left in place.
void visitLiveStoreEntriesUnremembered(
    const std::vector<std::string>& uuids, int storeDirectoryFd, std::int64_t totalBound,
    const std::function<void(const std::string&, std::optional<platform::Bytes>&)>& inspect);
// The SHA-256 of every listed live entry (absent when the entry is), read through visitLiveStoreEntries.
std::map<std::string, std::optional<std::string>> readLiveStoreDigests(const std::vector<std::string>& uuids,
                                                                       int storeDirectoryFd, std::int64_t totalBound);

// Removes ".kavro-<UUID>.tmp" files that a crashed replacement left in the store directory (regular files of
// root or of the IconServices owner only) and syncs the directory when it removed one. Call only under the
// global transaction lock.
void removeStrandedStoreTemporaryFiles(int storeDirectoryFd, uid_t iconServicesUID);

// Settles the security of a lock file or directory that this daemon created but could not finish securing
// (a crash between creation and fchown/fchmod): root-owned, single-linked, and carrying no permission bit
// beyond those it was created with. Anything else is left as found and refused by the caller's checks.
bool finishSecuringOwnCreation(int fd, mode_t creationMode, bool directory);


// What an inspection found in an application's transaction directory, in this order.
enum class IconCacheTransactionInspectionState { none, restored, legacy, obsoleteManifested, manifestedPreSafetyPolicy, manifested };

// The case name the application reads: "none", "restored", "legacy", "obsoleteManifested",
// "manifestedPreSafetyPolicy" or "manifested".
std::string_view inspectionStateName(IconCacheTransactionInspectionState state);

struct IconCacheTransactionInspection {
  IconCacheTransactionInspectionState state = IconCacheTransactionInspectionState::none;
  std::vector<std::string> entryUUIDs;                     // ascending; empty for none and restored
  std::optional<std::string> targetGenerationIdentifier;  // absent for none, restored and legacy
  std::vector<IconCacheStoreUnitSlot> storeUnitSlots;     // ascending by uuid; one per inspected entry
  bool operator==(const IconCacheTransactionInspection&) const = default;
};

// One active transaction of the inventory. An uninspectable one has state none, no target generation, a count of
// 0 and the sanitised reason its inspection failed.
struct IconCacheTransactionInventoryRecord {
  std::string operationIdentifier;
  IconCacheTransactionInspectionState state = IconCacheTransactionInspectionState::none;
  std::optional<std::string> targetGenerationIdentifier;
  std::int64_t cacheEntryCount = 0;
  std::optional<std::string> uninspectableReason;
  bool operator==(const IconCacheTransactionInventoryRecord&) const = default;
};

inline constexpr std::size_t kMaximumActiveInventoryTransactions = 1024;
inline constexpr std::size_t kMaximumInspectedRolloverEntries = 64;
inline constexpr std::size_t kInspectionFailureReasonByteLimit = 200;

// The reason an uninspectable transaction is listed with: the error's description with every control character
// replaced by a space, cut at 200 UTF-8 bytes (an incomplete character at the cut becomes U+FFFD); "The
// inspection failed." when nothing remains.
std::string describeInspectionFailure(const std::exception& error);

// The bytes a recovery would put back for each entry of a pending transaction, by entry UUID.
using RecoveryBaseline = std::map<std::string, platform::Bytes>;

class TrustedStoreDirectory;

class IconCacheStore final {
 public:
  // Looks up "_iconservices" (code 20) and "admin" (code 21) through the system identity, reads the build
  // (code 90) and resolves the store and application-support paths below the platform root.
  IconCacheStore(const platform::Paths& paths, const platform::SystemIdentity& identity);

  uid_t iconServicesUID = 0;
  gid_t adminGID = 0;
  std::string operatingSystemBuild;
  std::string storePath;
  std::string applicationSupportPath;
  uid_t backupOwnerUID = 0;
  gid_t backupOwnerGID = 0;
  bool requiresRootProcess = true;

  // Fault-injection settings (tests only; absent, false or empty in production).
  std::optional<std::int64_t> injectedStoreWriteFailureAttempt;
  std::optional<std::int64_t> injectedStoreDisappearanceAttempt;
  bool injectedRolloverFailureAfterReceipt = false;
  std::optional<std::map<std::string, platform::Bytes>> injectedRolloverPostjournalMutation;
  std::optional<std::int64_t> injectedInstallInterruptionAfterWriteAttempt;
  std::optional<std::int64_t> injectedRestoreInterruptionAfterWriteAttempt;
  bool injectedInterruptionAfterRestoreReceipt = false;
  bool injectedInterruptionAfterRolloverBaselinePublication = false;
  bool injectedInterruptionBeforePreparationManifest = false;
  bool injectedInterruptionAfterPreparationManifest = false;
  std::optional<std::int64_t> injectedInterruptionAfterPreparationBackupCount;
  std::optional<std::int64_t> injectedCleanupInterruptionAfterDeletionCount;
  bool injectedCleanupInterruptionAfterReceiptUnlink = false;
  bool injectedInterruptionAfterLegacyInstalledManifest = false;
  bool injectedInterruptionAfterLegacyArchiveManifest = false;
  bool injectedInterruptionAfterLegacyArchiveRename = false;

  std::int64_t preparationBackupCount = 0;
  std::int64_t storeWriteAttempt = 0;
  std::vector<std::pair<std::string, std::uint64_t>> lastInstallStageMilliseconds;
  std::uint64_t installStageStart = 0;

  // The record layer's view of this store (application-support path and build).
  IconCacheRecordContext recordContext() const { return {applicationSupportPath, operatingSystemBuild}; }

  void recordInstallStage(std::string_view stageName);
  // "validate=3,ownership=0,…": the timing log line of the last install.
  std::string installStageSummary() const;

  // Entry operations.
  void installBatch(std::map<std::string, platform::Bytes> entries, std::string bundleIdentifier,
                    std::string targetGenerationIdentifier, std::int64_t ownershipSafetyPolicyVersion);
  void restoreTransaction(std::string bundleIdentifier, std::string targetGenerationIdentifier,
                          std::optional<std::vector<ValidatedStoreUnit>> expectedEntries);
  // Read only, without the global lock; one digest-memo scope spans the inspection.
  IconCacheTransactionInspection inspectTransaction(std::string bundleIdentifier);
  // Every active (not archived) transaction, ascending by operation identifier, at most 1024; a transaction
  // whose inspection fails is listed with its reason. Read only, without the global lock.
  std::vector<IconCacheTransactionInventoryRecord> inventoryTransactions();
  // Takes a legacy transaction (no expected generation) or an obsolete manifested one (expected generation given)
  // out of service: proves it disjoint from the application's current entries and moves its directory whole into
  // "RetiredLegacyIconCacheBackups/<archive identifier>". Without a transaction directory it confirms the matching
  // archive instead. Never writes the live store.
  void retireDisjointTransaction(std::string bundleIdentifier, std::vector<std::string> expectedEntryUUIDs,
                                 std::map<std::string, platform::Bytes> currentEntries,
                                 bool authenticateLiveStoredEntries,
                                 std::optional<std::string> expectedTargetGenerationIdentifier);

  // Inspection steps. verifyObsoleteRetirementEligibility proves that the directory holds nothing but one complete
  // committed transaction of another build for the expected generation and returns its entry UUIDs.
  std::set<std::string> verifyObsoleteRetirementEligibility(const std::string& bundleIdentifier,
                                                            int transactionDirectoryFd,
                                                            const std::string& expectedTargetGenerationIdentifier) const;
  RecoveryBaseline pendingOriginalRecoveryBaseline(const std::vector<std::string>& entryUUIDs, bool requireEveryEntry,
                                                   const std::optional<records::DigestMap>& expectedDigests,
                                                   int transactionDirectoryFd) const;
  RecoveryBaseline pendingRolloverRecoveryBaseline(const IconCacheRolloverJournal& journal,
                                                   int transactionDirectoryFd) const;
  // The inspection of one transaction directory (inspectTransaction's, without its digest-memo scope), reading
  // live entries through `store`; `names` is the directory's listing when the caller has just made one (else
  // the inspection lists it).
  // stamps: the ownership scan's stamps of `names` (same order), taken moments before; the backup set's names are
  // judged by them instead of being inspected again.
  IconCacheTransactionInspection inspectTransactionDirectory(const std::string& bundleIdentifier, int directory,
                                                             TrustedStoreDirectory& store,
                                                             const std::vector<std::string>* names,
                                                             const std::vector<OwnershipScanFileStamp>* stamps = nullptr);
  IconCacheTransactionInspection inspectPendingTransaction(const std::vector<std::string>& entryUUIDs,
                                                           const std::string& targetGenerationIdentifier,
                                                           const RecoveryBaseline& baseline,
                                                           TrustedStoreDirectory& store) const;
  IconCacheTransactionInspection inspectCommittedTransaction(const IconCacheBackupTransactionManifest& manifest,
                                                             const OriginalBackupSet& backups,
                                                             const std::string& targetGenerationIdentifier,
                                                             TrustedStoreDirectory& store) const;
  IconCacheTransactionInspection inspectLiveEntries(const std::vector<std::string>& entryUUIDs,
                                                    TrustedStoreDirectory& store) const;

  // Retirement steps.
  std::set<std::string> verifyLegacyRetirementEligibility(const std::string& bundleIdentifier,
                                                          int transactionDirectoryFd) const;
  std::vector<ValidatedStoreUnit> authenticateCurrentEntries(const std::vector<ValidatedStoreUnit>& currentEntries,
                                                             bool authenticateLiveStoredEntries,
                                                             const std::optional<std::vector<ValidatedStoreUnit>>& earlier,
                                                             int storeDirectoryFd) const;
  // Whether the archive of this retirement exists (false when the archive root or the archive does not); an
  // archive that exists but does not match the request fails with code 98.
  bool findRetiredLegacyArchive(const std::string& bundleIdentifier, const std::set<std::string>& retiredUUIDs,
                                const std::vector<ValidatedStoreUnit>& authenticatedEntries,
                                const std::optional<std::string>& expectedTargetGenerationIdentifier) const;

  // Gates.
  GlobalTransactionLockHandle acquireGlobalTransactionLock() const;
  UniqueFd openTrustedStoreDirectory() const;
  void verifyCrossTransactionOwnership(const std::string& operationIdentifier,
                                       const std::optional<std::set<std::string>>& requestedUUIDs) const;

  // Install road. Desired or requested entries are passed by pointer (none: nullptr): a request is never copied.
  void verifyLiveHeaderCompatibility(const std::vector<ValidatedStoreUnit>& requested, int storeDirectoryFd) const;
  void installTransaction(const std::vector<ValidatedStoreUnit>& requested, const std::string& bundleIdentifier,
                          const std::string& targetGenerationIdentifier, int storeDirectoryFd);
  void prepareTransaction(const std::string& bundleIdentifier, const std::vector<std::string>& requestedUUIDs,
                          const std::vector<ValidatedStoreUnit>* desiredEntries,
                          const std::string& targetGenerationIdentifier, bool forInstall, int transactionDirectoryFd,
                          int storeDirectoryFd);
  bool manifestNeedsGenerationRollover(const IconCacheBackupTransactionManifest& manifest,
                                       const std::vector<std::string>& requestedUUIDs,
                                       const std::string& targetGenerationIdentifier, int storeDirectoryFd) const;
  void commitInstallWrites(const std::vector<ValidatedStoreUnit>& requested, const IconCacheInstallJournal& journal,
                           int transactionDirectoryFd, int storeDirectoryFd);

  // Live writes.
  void replaceLiveEntry(platform::ByteView newBytes, const std::string& entryUUID, int storeDirectoryFd,
                        bool mustExist, bool skipDirectorySync);
  std::optional<IconCacheStoreFailure> rollBackConditionally(const std::vector<std::string>& writtenUUIDs,
                                                             const LiveSnapshot& originals,
                                                             const records::DigestMap& writtenDigests,
                                                             int storeDirectoryFd);

  // Recovery of interrupted work.
  bool isInterruptedLegacyAdoption(const IconCachePreparationJournal& journal, int transactionDirectoryFd) const;
  bool recoverInterruptedPreparation(const IconCachePreparationJournal& journal, int transactionDirectoryFd,
                                     int storeDirectoryFd);
  void recoverInterruptedInstall(const IconCacheInstallJournal& journal,
                                 const std::string& expectedTargetGenerationIdentifier, int transactionDirectoryFd,
                                 int storeDirectoryFd);
  void settleInterruptedRestore(const IconCacheRestoreJournal& journal, int transactionDirectoryFd,
                                int storeDirectoryFd);

  // Restore execution (journal, overwrite-only writes, verification, receipt, clean-up).
  void executeJournaledRestore(const std::string& bundleIdentifier, const std::vector<std::string>& entryUUIDs,
                               const std::string& targetGenerationIdentifier, const OriginalBackupSet& backups,
                               const records::DigestMap& originalDigests,
                               const std::map<std::string, std::vector<std::string>>& authorizedSourceDigests,
                               const std::vector<std::string>& liveMissingUUIDs,
                               const std::vector<std::string>& extraAllowedMissingUUIDs, int transactionDirectoryFd,
                               int storeDirectoryFd, const LiveSnapshot* liveSnapshot = nullptr);
  // liveSnapshot: the live entries as the caller read them for this restore (every entry of entryUUIDs), checked
  // and kept for a rollback instead of reading them once more; each entry is still read again right before it is
  // written.
  void restoreOriginalEntries(const std::vector<std::string>& entryUUIDs, const OriginalBackupSet& backups,
                              const std::map<std::string, std::set<std::string>>& acceptableLiveDigests,
                              const std::set<std::string>& allowedMissing, int storeDirectoryFd,
                              const LiveSnapshot* liveSnapshot = nullptr);

  // Clean-up. finishRestoreCleanup: the clean-up after a durable restore receipt (with a committed rollover's
  // journal, its audit tombstone first), whose failure no longer fails the restore (logged; the next operation
  // repeats it, because it finds the receipt or the rollover journal).
  void finishRestoreCleanup(int transactionDirectoryFd, const IconCacheRolloverJournal* committedRollover = nullptr);
  void removeCompletedBackups(int transactionDirectoryFd, const std::set<std::string>& keep, uid_t expectedOwner);

  // Generation rollover. Planning proves the old generation's ownership entry by entry, stages the new
  // generation's baselines and publishes ".rollover-v1.json"; completion restores the leaving entries, commits
  // the old generation (receipt, tombstone) and, with continueInstall, republishes the transaction for the new
  // generation. Completion resumes from any state an interrupted run left.
  void planGenerationRollover(const std::string& bundleIdentifier, const IconCacheBackupTransactionManifest& manifest,
                              const std::vector<ValidatedStoreUnit>& desiredEntries,
                              const std::string& targetGenerationIdentifier, int transactionDirectoryFd,
                              int storeDirectoryFd);
  void completeGenerationRollover(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                                  const std::vector<ValidatedStoreUnit>* requestedEntries,
                                  bool continueInstall, int transactionDirectoryFd, int storeDirectoryFd);

  // Settles a pending rollover before other work: forward into the request when it is the rollover's own new
  // generation (install with the same target, UUIDs and digests), otherwise only the old generation is settled.
  // Without a journal, stray staged baselines are removed.
  void settlePendingRollover(const std::string& bundleIdentifier, const std::vector<ValidatedStoreUnit>* request,
                             const std::string& requestTargetGenerationIdentifier, int transactionDirectoryFd,
                             int storeDirectoryFd);

 private:
  void restoreManifestedTransaction(const IconCacheBackupTransactionManifest& manifest, int transactionDirectoryFd,
                                    int storeDirectoryFd);
  void establishTransactionRecords(int mode, const std::string& bundleIdentifier,
                                   const std::vector<std::string>& requestedUUIDs,
                                   const std::string& targetGenerationIdentifier, int transactionDirectoryFd,
                                   bool replaceLegacyManifest, bool forInstall, int storeDirectoryFd,
                                   const std::vector<ValidatedStoreUnit>* desiredEntries);
};

// Retirement proofs of current entries: every rendered entry is live and carries the same image (codes 19, 94);
// stored units as read from the live store, validated leniently and sorted by UUID (codes 10, 12, parse failures).
void verifyRenderedCurrentEntries(const std::vector<ValidatedStoreUnit>& currentEntries, int storeDirectoryFd);
std::vector<ValidatedStoreUnit> validateStoredEntryProofs(const std::map<std::string, platform::Bytes>& entries);

// Verification that every entry has backup bytes and a live unit, both well-formed (code 90, parse failures).
void verifyOverwriteOnlyEntries(const std::vector<std::string>& entryUUIDs, const OriginalBackupSet& backups,
                                const LiveSnapshot& live);

// The IconServices store directory for a run of read-only steps: opened through openTrustedStoreDirectory on first
// use and held for the steps that follow (an inventory's inspections), each later use checking again that the open
// directory is still a directory of the store's owner that other users cannot write (code 43 otherwise, as the
// opening walk reports it).
class TrustedStoreDirectory final {
 public:
  explicit TrustedStoreDirectory(const IconCacheStore& store) : store_(store) {}
  int get();

 private:
  const IconCacheStore& store_;
  UniqueFd fd_;
};

// Removes ".restore-complete-v1", the staged baseline of each new UUID (journal order) and the rollover journal.
void removeRolloverTransactionFiles(const IconCacheRolloverJournal& journal, int transactionDirectoryFd);

// Removes the listed files of a transaction directory (regular files of the owner), then syncs it once.
void removeCompletedTransactionFiles(const std::vector<std::string>& names, int transactionDirectoryFd,
                                     uid_t expectedOwner);

// A journal of this store's build with the fields every journal begins with (schema 1, the entry UUIDs sorted).
template <class Journal>
Journal makeJournal(const std::string& bundleIdentifier, std::vector<std::string> entryUUIDs,
                    const std::string& operatingSystemBuild, const std::string& targetGenerationIdentifier) {
  std::sort(entryUUIDs.begin(), entryUUIDs.end());
  Journal journal;
  journal.bundleIdentifier = bundleIdentifier;
  journal.entryUUIDs = std::move(entryUUIDs);
  journal.operatingSystemBuild = operatingSystemBuild;
  journal.targetGenerationIdentifier = targetGenerationIdentifier;
  return journal;
}

// The keys of a map keyed by entry UUID, as a set.
template <class Map>
std::set<std::string> keySet(const Map& map) {
  std::set<std::string> keys;
  for (const auto& [key, value] : map) keys.insert(key);
  return keys;
}

// Monotonic uptime in nanoseconds.
std::uint64_t monotonicUptimeNanoseconds();

}  // namespace quillet::helper
