// The install commit: every live entry re-proven against the install journal, the desired units written one at
// a time with each check repeated just before its write, one directory sync, verification, the committed
// manifest and the journal's removal. Failures after the first write undo this run's writes conditionally, or
// hand over to the interrupted-install recovery when IconServices removed entries.
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/SafeFileAccess.h"

namespace quillet::helper {
namespace {

// The transaction's original backups for the proofs that compare pictures and for a rollback. They are checked
// once before the writes (one record held at a time, their digests kept) and read whole only when a proof needs
// to compare a picture with its original or a rollback puts one back, so the originals are not held beside the
// request while it is written.
class OriginalsForProof {
 public:
  explicit OriginalsForProof(int transactionDirectoryFd)
      : directory_(transactionDirectoryFd), digests_(readOriginalBackupDigests(transactionDirectoryFd)) {}
  // Whether the backup of this entry is an original with this digest.
  bool hasDigest(const std::string& uuid, const std::string& digest) const {
    auto found = digests_.find(uuid);
    return found != digests_.end() && found->second == digest;
  }
  const OriginalBackupSet& get() {
    if (!set_) set_ = readOriginalBackupSet(directory_);
    return *set_;
  }
 private:
  int directory_;
  std::map<std::string, std::optional<std::string>> digests_;
  std::optional<OriginalBackupSet> set_;
};

struct ProofInputs {
  const IconCacheInstallJournal& journal;
  const std::map<std::string, const platform::Bytes*>& desired;
  OriginalsForProof& originals;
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
  const OriginalBackupSet& originals = proof.originals.get();
  if (auto original = originals.find(uuid); original != originals.end() && original->second &&
                                            StoreUnitValidator::carriesSameImage(live, *original->second, uuid))
    return true;
  return false;
}

// Whether a live entry's digest alone proves it: the journal's pre-write or desired digest.
bool provenByDigest(const std::string& uuid, const std::string& digest, const IconCacheInstallJournal& journal) {
  auto preWrite = journal.preWriteEntrySHA256.find(uuid);
  auto desired = journal.desiredEntrySHA256.find(uuid);
  return preWrite != journal.preWriteEntrySHA256.end() && desired != journal.desiredEntrySHA256.end() &&
         (digest == preWrite->second || digest == desired->second);
}

// One live entry as it was before the writes: its digest, and its bytes only where they are needed: when its
// digest does not prove it (the picture proofs need them), or, taken just before it is overwritten, when neither
// the request nor the original backup has its digest (a rollback puts them back). Otherwise a rollback puts back
// the request's or the original backup's bytes, which have the same digest. Kept bytes share the digest memo's
// buffer of the same bytes where it has one (a reinstall's live entries were read and remembered before), so the
// entries being replaced are not held twice.
struct PreWriteEntry {
  std::string digest;
  std::shared_ptr<const platform::Bytes> bytes;

  void keep(std::optional<platform::Bytes>& read) {
    bytes = memoisedBytes(*read);
    if (!bytes) bytes = std::make_shared<const platform::Bytes>(std::move(*read));
    read.reset();
  }
};

bool liveEntryHoldsDesiredBytes(const std::string& uuid,
                                const std::map<std::string, std::optional<std::string>>& liveDigests,
                                const IconCacheInstallJournal& journal) {
  auto live = liveDigests.find(uuid);
  auto desired = journal.desiredEntrySHA256.find(uuid);
  if (live == liveDigests.end() || !live->second || desired == journal.desiredEntrySHA256.end()) return false;
  return *live->second == desired->second;
}

// What a conditional rollback writes back for each written entry: the pre-write bytes where they were kept,
// otherwise the bytes of the same digest that are at hand — the requested unit, or the original backup (absent,
// and so refused by the rollback as incomplete proof, when neither has the pre-write digest).
LiveSnapshot rollbackSources(const std::vector<std::string>& writtenUUIDs,
                             const std::map<std::string, PreWriteEntry>& preWrite,
                             const std::vector<ValidatedStoreUnit>& requested, OriginalsForProof& originals) {
  LiveSnapshot sources;
  for (const std::string& uuid : writtenUUIDs) {
    const PreWriteEntry& entry = preWrite.at(uuid);
    if (entry.bytes) {
      sources[uuid] = *entry.bytes;
      continue;
    }
    auto unit = std::find_if(requested.begin(), requested.end(),
                             [&](const ValidatedStoreUnit& candidate) { return candidate.uuid == uuid; });
    if (unit != requested.end() && unit->sha256 == entry.digest) {
      sources[uuid] = unit->data;
      continue;
    }
    std::optional<platform::Bytes> original;
    if (!originals.hasDigest(uuid, entry.digest)) {
      sources[uuid] = std::nullopt;
      continue;
    }
    try {
      const OriginalBackupSet& set = originals.get();  // read only on this failure path
      if (auto found = set.find(uuid);
          found != set.end() && found->second && memoizedSHA256Hex(*found->second) == entry.digest)
        original = found->second;
    } catch (const IconCacheStoreFailure&) {
      // Unreadable backups: the rollback reports the entry's missing proof.
    }
    sources[uuid] = std::move(original);
  }
  return sources;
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

  // The pre-write state, one live entry at a time.
  std::map<std::string, PreWriteEntry> preWrite;
  std::vector<std::string> absent;
  visitLiveStoreEntries(requestedUUIDs, storeDirectoryFd, kLiveSetByteLimit,
                        [&](const std::string& uuid, std::optional<platform::Bytes>& bytes) {
                          if (!bytes) {
                            absent.push_back(uuid);
                            return;
                          }
                          PreWriteEntry entry{memoizedSHA256Hex(*bytes), nullptr};
                          if (!provenByDigest(uuid, entry.digest, journal)) entry.keep(bytes);
                          preWrite.emplace(uuid, std::move(entry));
                        });
  if (!absent.empty()) {
    recoverInterruptedInstall(journal, journal.targetGenerationIdentifier, transactionDirectoryFd, storeDirectoryFd);
    throw interruptedInstallEntriesMissingFailure(absent);
  }
  OriginalsForProof originals(transactionDirectoryFd);
  const ProofInputs proof{journal, desired, originals};
  for (const std::string& uuid : requestedUUIDs) {
    const PreWriteEntry& entry = preWrite.at(uuid);
    if (!provenByDigest(uuid, entry.digest, journal) && !liveEntryIsInProvenState(uuid, *entry.bytes, proof))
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
      PreWriteEntry& before = preWrite.at(unit.uuid);
      if (!before.bytes && unit.sha256 != before.digest && !originals.hasDigest(unit.uuid, before.digest))
        before.keep(single.at(unit.uuid));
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
    if (auto rollbackFailure = rollBackConditionally(written, rollbackSources(written, preWrite, requested, originals),
                                                     journal.desiredEntrySHA256, storeDirectoryFd))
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
