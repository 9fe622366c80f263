// The batch install driver and the two checks in front of every install: cross-transaction ownership and the
// live store-unit header comparison.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/BackupDirectories.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/OwnershipInventory.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/SafeFileAccess.h"
#include "platform/LargeBuffers.h"

namespace quillet::helper {
namespace {

// Holds only a reference, so the vector must be declared before it and outlive it. The destructor
// moves each unit's data out on a normal return and on a throw alike, so nothing may read the
// units' bytes afterwards.
struct GiveBackUnits {
  std::vector<ValidatedStoreUnit>& units;
  ~GiveBackUnits() {
    for (ValidatedStoreUnit& unit : units) platform::ReusableBuffers::received().give(std::move(unit.data));
  }
};

[[noreturn]] void failNotRoot() { throw IconCacheStoreFailure(25, "The Quillet Helper must run as root."); }

// Presence check: the UUIDs (request order) whose live entry does not exist. Codes 50, 51.
std::vector<std::string> missingLiveEntries(const std::vector<ValidatedStoreUnit>& requested, int storeDirectoryFd) {
  std::vector<std::string> missing;
  for (const ValidatedStoreUnit& unit : requested) {
    const std::string name = unit.uuid + kIsdataSuffix;
    struct stat status {};
    // The link itself is inspected, not its target, so a symbolic link under an entry's name fails
    // the regular-file test below with code 51 instead of passing as the file it points to.
    if (::fstatat(storeDirectoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only ENOENT counts as absence. Any other error leaves the entry's state unknown and ends
      // the whole check with code 50, so it can't be mistaken for an entry that macOS has yet to
      // cache.
      if (errno == ENOENT) {
        missing.push_back(unit.uuid);
        continue;
      }
      throw IconCacheStoreFailure::posixFailure(50, "inspect an icon cache file");
    }
    if (!S_ISREG(status.st_mode))
      throw IconCacheStoreFailure(51, std::string("A non-regular or incorrectly owned icon cache file was rejected. ")
                                          .append(reportUnusableEntryLeftInPlace(storeDirectoryFd, name,
                                                                           unusableEntryKind(status, false))));
  }
  return missing;
}

}  // namespace

// Joins the requested UUIDs with those of this operation's own active record and throws 98 at the
// first other record that shares one. With a request of {A, B} and an own record of {B, C}, a
// different record holding {C, D} conflicts over C, although C was not requested. The inventory is
// built as "held", so the caller must already own the global transaction lock.
void IconCacheStore::verifyCrossTransactionOwnership(const std::string& operationIdentifier,
                                                     const std::optional<std::set<std::string>>& requestedUUIDs) const {
  const std::vector<IconCacheGlobalOwnershipRecord> records =
      buildGlobalOwnershipInventory(recordContext(), GlobalTransactionLock::held);
  const IconCacheGlobalOwnershipRecord* own = nullptr;
  for (const auto& record : records) {
    if (!record.isArchived && record.operationIdentifier == operationIdentifier) {
      own = &record;
      break;
    }
  }
  std::set<std::string> claimed = requestedUUIDs.value_or(std::set<std::string>{});
  if (own) {
    claimed.insert(own->entryUUIDs.begin(), own->entryUUIDs.end());
    // Reached only when the operation has an active record. With neither a record nor requested
    // UUIDs the set stays empty, no intersection below finds anything and the method returns
    // normally.
    if (claimed.empty())
      throw IconCacheStoreFailure(98, "The requested icon transaction has no bounded UUID ownership set.");
  }
  for (const auto& record : records) {
    // Skipped by address, not by identifier: an archived record of the same operation is still
    // compared and can conflict.
    if (&record == own) continue;
    std::vector<std::string> shared;
    // set_intersection needs both ranges sorted in the same order. A std::set gives that for
    // claimed; entryUUIDs has to keep it as well.
    std::set_intersection(record.entryUUIDs.begin(), record.entryUUIDs.end(), claimed.begin(), claimed.end(),
                          std::back_inserter(shared));
    if (shared.empty()) continue;
    nlohmann::json info = {{kRequestedOperationIdentifierKey, operationIdentifier},
                           {kConflictingOperationIdentifierKey, record.operationIdentifier},
                           {kOverlappingEntryUUIDsKey, shared}};
    throw IconCacheStoreFailure(98,
                                "Icon cache UUID ownership overlaps another active or retired transaction (" +
                                    operationIdentifier + " and " + record.operationIdentifier + ", " +
                                    std::to_string(shared.size()) +
                                    " shared). Quillet made no changes and preserved every backup for ordered "
                                    "recovery.",
                                std::move(info));
  }
}

// The visit only collects and the decisions come afterwards, so absent entries (code 19, with
// their list) are reported ahead of an incompatible header (code 15).
void IconCacheStore::verifyLiveHeaderCompatibility(const std::vector<ValidatedStoreUnit>& requested,
                                                   int storeDirectoryFd) const {
  // One live entry at a time: whether it is present and whether the requested unit may replace it.
  std::map<std::string, const ValidatedStoreUnit*> byUUID;
  // The map points into requested, which must not be changed or moved while the visit runs.
  for (const ValidatedStoreUnit& unit : requested) byUUID[unit.uuid] = &unit;
  std::set<std::string> compatible;
  std::vector<std::string> missing;
  visitLiveStoreEntries(unitUUIDs(requested), storeDirectoryFd, kLiveSetByteLimit,
                        [&](const std::string& uuid, std::optional<platform::Bytes>& live) {
                          // The presence check in installBatch does not pin the files, so an entry
                          // seen there may be gone by now.
                          if (!live) {
                            missing.push_back(uuid);
                          } else if (StoreUnitValidator::isCompatibleReplacement(*live, byUUID.at(uuid)->data, uuid,
                                                                                 operatingSystemBuild)) {
                            compatible.insert(uuid);
                          }
                        });
  if (!missing.empty())
    throw requestedEntriesMissingFailure(
        missing, "An icon cache entry disappeared during header validation. No icon cache entries were changed.");
  // The units are sorted by UUID, so when several headers differ the lowest UUID is the one named
  // in the failure.
  for (const ValidatedStoreUnit& unit : requested) {
    if (!compatible.contains(unit.uuid))
      throw IconCacheStoreFailure(15, "Icon cache entry " + unit.uuid +
                                          " does not match the live macOS store-unit header. No icon cache entries "
                                          "were changed.");
  }
}

// Checks that need only the request run before the lock; those that read records or the live store
// run under it. installTransaction is reached only once every requested entry was found present
// with a compatible header. bundleIdentifier doubles as the operation identifier in the ownership
// check and the journal lookups.
void IconCacheStore::installBatch(std::map<std::string, platform::Bytes> entries, std::string bundleIdentifier,
                                  std::string targetGenerationIdentifier, std::int64_t ownershipSafetyPolicyVersion) {
  if (::geteuid() != 0) failNotRoot();
  DigestMemoScope memoScope;
  // These members outlive a call and are reset for each run. The commit compares storeWriteAttempt
  // with the injected interruption point, so a count left over from an earlier run would shift
  // that point.
  storeWriteAttempt = 0;
  preparationBackupCount = 0;
  lastInstallStageMilliseconds.clear();
  installStageStart = monotonicUptimeNanoseconds();

  if (ownershipSafetyPolicyVersion != 1)
    throw IconCacheStoreFailure(97, "The client icon-cache ownership safety policy is unsupported.");
  validateBundleIdentifier(bundleIdentifier);
  validateTargetGenerationIdentifier(targetGenerationIdentifier);
  std::vector<ValidatedStoreUnit> requested = validateInstallRequestEntries(std::move(entries));
  // The validation moved the bytes out but left the map's nodes and keys, which are dropped here.
  entries.clear();
  // Whatever the outcome, the units' buffers then serve the next request this process receives: its payloads
  // land in pages that are touched already instead of fresh ones.
  const GiveBackUnits giveBack{requested};
  // The units were hashed by the validation: bytes read back equal to them (the final verification) find their
  // digests without a copy of the request in the memo.
  std::vector<std::pair<const platform::Bytes*, std::string>> lent;
  for (const ValidatedStoreUnit& unit : requested) lent.emplace_back(&unit.data, unit.sha256);
  // Declared after giveBack and therefore destroyed before it: the loan ends while the buffers it
  // points to are still in the units. The lent vector likewise outlives it.
  const DigestMemoLoan loan(lent);
  recordInstallStage("validate");

  // The handle stays in scope to the end of the method, so the ownership result still holds when
  // the entries are written.
  GlobalTransactionLockHandle lock = acquireGlobalTransactionLock();
  std::set<std::string> requestedSet;
  for (const auto& unit : requested) requestedSet.insert(unit.uuid);
  verifyCrossTransactionOwnership(bundleIdentifier, requestedSet);
  recordInstallStage("ownership");

  // The checks below and the install all receive this one descriptor, so they address the same
  // directory even if its path is renamed meanwhile.
  UniqueFd store = openTrustedStoreDirectory();
  removeStrandedStoreTemporaryFiles(store.get(), iconServicesUID);

  std::vector<std::string> missing = missingLiveEntries(requested, store.get());
  // Missing entries may be the trace of an earlier install of this same request that was cut
  // short. That case is recovered and reported with its own failure kind; every other case falls
  // through to the second lookup.
  if (!missing.empty()) {
    if (auto location = openTransactionBackupDirectory(recordContext(), bundleIdentifier)) {
      location->backupRoot.reset();
      const int transaction = location->transactionDirectory.get();
      // Recovery from the install journal is tried only when the transaction has neither a restore
      // receipt nor a rollover journal.
      if (!readRestoreCompletionReceipt(transaction) && !readRolloverJournal(transaction, bundleIdentifier)) {
        if (auto journal = readInstallJournal(transaction, bundleIdentifier)) {
          // All four parts must agree. A journal with digests {A: d1, B: d2} does not describe a
          // request with {A: d1, B: d3}, so no recovery runs for it here.
          const bool describesRequest = journal->operatingSystemBuild == operatingSystemBuild &&
                                        journal->targetGenerationIdentifier == targetGenerationIdentifier &&
                                        journal->entryUUIDs == unitUUIDs(requested) &&
                                        journal->desiredEntrySHA256 == unitDigests(requested);
          if (describesRequest) {
            // Recovery comes before the throw, so a failure inside it replaces the missing-entries
            // failure. The reported list is the one taken before recovery.
            recoverInterruptedInstall(*journal, journal->targetGenerationIdentifier, transaction, store.get());
            throw interruptedInstallEntriesMissingFailure(missing);
          }
        }
      }
    }
  }
  // Looked up afresh, also when the first list was empty: an entry that has reappeared no longer
  // counts as missing, and one removed since then does.
  missing = missingLiveEntries(requested, store.get());
  if (!missing.empty())
    throw requestedEntriesMissingFailure(
        missing, "macOS has not cached all required icon representations (" + std::to_string(missing.size()) +
                     " missing). No icon cache entries were changed; the request may be retried after the app "
                     "icon is materialized.");
  recordInstallStage("preflight");
  verifyLiveHeaderCompatibility(requested, store.get());
  recordInstallStage("headers");
  // The stage is recorded for a failed install too, and the bare throw passes the original
  // exception on with its code and user information.
  try {
    installTransaction(requested, bundleIdentifier, targetGenerationIdentifier, store.get());
  } catch (...) {
    recordInstallStage("write");
    throw;
  }
  recordInstallStage("write");
}

}  // namespace quillet::helper
