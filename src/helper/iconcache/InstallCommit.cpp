// The install commit: every live entry re-proven against the install journal, the desired units written one at
// a time with each check repeated just before its write, one directory sync, verification, the committed
// manifest and the journal's removal. Failures after the first write undo this run's writes conditionally, or
// hand over to the interrupted-install recovery when IconServices removed entries.
#include <unistd.h>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper {
namespace {

struct ProofInputs {
  const IconCacheInstallJournal& journal;
  const std::map<std::string, const platform::Bytes*>& desired;
  const OriginalBackupSet& originals;
};

bool liveEntryIsInProvenState(const std::string& uuid, const platform::Bytes& live, const ProofInputs& proof) {
  auto preWrite = proof.journal.preWriteEntrySHA256.find(uuid);
  auto desiredDigest = proof.journal.desiredEntrySHA256.find(uuid);
  if (preWrite == proof.journal.preWriteEntrySHA256.end() || desiredDigest == proof.journal.desiredEntrySHA256.end())
    return false;
  const std::string digest = memoizedSHA256Hex(live);
  if (digest == preWrite->second || digest == desiredDigest->second) return true;
  if (auto desired = proof.desired.find(uuid);
      desired != proof.desired.end() && StoreUnitValidator::carriesSameImage(live, *desired->second, uuid))
    return true;
  if (auto original = proof.originals.find(uuid); original != proof.originals.end() && original->second &&
                                                  StoreUnitValidator::carriesSameImage(live, *original->second, uuid))
    return true;
  return false;
}

bool liveEntryHoldsDesiredBytes(const std::string& uuid,
                                const std::map<std::string, std::optional<std::string>>& liveDigests,
                                const IconCacheInstallJournal& journal) {
  auto live = liveDigests.find(uuid);
  auto desired = journal.desiredEntrySHA256.find(uuid);
  if (live == liveDigests.end() || !live->second || desired == journal.desiredEntrySHA256.end()) return false;
  return *live->second == desired->second;
}

std::vector<std::string> absentEntries(const std::vector<std::string>& uuids, const LiveSnapshot& snapshot) {
  std::vector<std::string> absent;
  for (const std::string& uuid : uuids) {
    if (!snapshot.at(uuid)) absent.push_back(uuid);
  }
  return absent;
}

}  // namespace

void IconCacheStore::commitInstallWrites(const std::vector<ValidatedStoreUnit>& requested,
                                         const IconCacheInstallJournal& journal, int transactionDirectoryFd,
                                         int storeDirectoryFd) {
  std::vector<std::string> requestedUUIDs;
  records::DigestMap requestedDigests;
  std::map<std::string, const platform::Bytes*> desired;
  for (const ValidatedStoreUnit& unit : requested) {
    requestedUUIDs.push_back(unit.uuid);
    requestedDigests[unit.uuid] = unit.sha256;
    desired[unit.uuid] = &unit.data;
  }
  if (journal.operatingSystemBuild != operatingSystemBuild || journal.entryUUIDs != requestedUUIDs ||
      journal.desiredEntrySHA256 != requestedDigests)
    throw IconCacheStoreFailure(85, "The pending icon install does not match this request.");

  const LiveSnapshot preWrite = readLiveStoreEntries(requestedUUIDs, storeDirectoryFd, kLiveSetByteLimit);
  if (auto absent = absentEntries(requestedUUIDs, preWrite); !absent.empty()) {
    recoverInterruptedInstall(journal, journal.targetGenerationIdentifier, transactionDirectoryFd, storeDirectoryFd);
    throw interruptedInstallEntriesMissingFailure(absent);
  }
  const OriginalBackupSet originals = readOriginalBackupSet(transactionDirectoryFd);
  const ProofInputs proof{journal, desired, originals};
  for (const std::string& uuid : requestedUUIDs) {
    if (!liveEntryIsInProvenState(uuid, *preWrite.at(uuid), proof))
      throw IconCacheStoreFailure(94,
                                  "A live icon cache entry is outside the interrupted install's exact proven states. "
                                  "Quillet preserved it.");
  }

  std::vector<std::string> written;
  try {
    for (const ValidatedStoreUnit& unit : requested) {
      auto single = readLiveStoreEntries({unit.uuid}, storeDirectoryFd, kLiveEntryByteLimit);
      const auto& live = single.at(unit.uuid);
      if (!live) throw IconCacheStoreFailure(19, "An icon cache entry disappeared immediately before install.");
      if (!liveEntryIsInProvenState(unit.uuid, *live, proof))
        throw IconCacheStoreFailure(94, "A live icon cache entry changed immediately before install. Quillet preserved it.");
      auto desiredDigest = journal.desiredEntrySHA256.find(unit.uuid);
      if (desiredDigest == journal.desiredEntrySHA256.end())
        throw IconCacheStoreFailure(85, "The pending icon install is incomplete.");
      const std::string liveDigest = memoizedSHA256Hex(*live);
      if (!StoreUnitValidator::isCompatibleReplacement(*live, unit.data, unit.uuid, operatingSystemBuild))
        throw IconCacheStoreFailure(15,
                                    "A live icon cache entry changed to an incompatible store-unit header "
                                    "immediately before install. Quillet preserved it.");
      if (liveDigest == desiredDigest->second) continue;
      written.push_back(unit.uuid);
      replaceLiveEntry(unit.data, unit.uuid, storeDirectoryFd, true, true);
      if (injectedInstallInterruptionAfterWriteAttempt && *injectedInstallInterruptionAfterWriteAttempt == storeWriteAttempt) {
        injectedInstallInterruptionAfterWriteAttempt.reset();
        throw IconCacheStoreFailure(96, "A test-injected hard interruption occurred during install.");
      }
    }
    if (!written.empty() && ::fsync(storeDirectoryFd) != 0)
      throw IconCacheStoreFailure::posixFailure(69, "synchronize an icon cache directory");
  } catch (const IconCacheStoreFailure& failure) {
    if (failure.code() == 96) throw;
    if (failure.code() == 19) {
      const LiveSnapshot now = readLiveStoreEntries(requestedUUIDs, storeDirectoryFd, kLiveSetByteLimit);
      if (auto absent = absentEntries(requestedUUIDs, now); !absent.empty()) {
        recoverInterruptedInstall(journal, journal.targetGenerationIdentifier, transactionDirectoryFd,
                                  storeDirectoryFd);
        throw interruptedInstallEntriesMissingFailure(absent);
      }
    }
    if (auto rollbackFailure = rollBackConditionally(written, preWrite, journal.desiredEntrySHA256, storeDirectoryFd))
      throw IconCacheStoreFailure(22, "Installing icon cache entries failed and rollback also failed: " +
                                          failure.message() + "; " + rollbackFailure->message());
    throw;
  }

  const auto verified = readLiveStoreDigests(requestedUUIDs, storeDirectoryFd, kLiveSetByteLimit);
  for (const std::string& uuid : requestedUUIDs) {
    if (!liveEntryHoldsDesiredBytes(uuid, verified, journal))
      throw IconCacheStoreFailure(92, "The icon install could not verify every committed cache entry.");
  }
  writeTransactionManifest(recordContext(), journal.bundleIdentifier, journal.entryUUIDs,
                           journal.targetGenerationIdentifier, journal.desiredEntrySHA256, transactionDirectoryFd, true,
                           1);
  removeCompletedTransactionFiles({kInstallJournalName}, transactionDirectoryFd, 0);
}

}  // namespace quillet::helper
