// Live entry access: bounded snapshots of store units, the atomic replacement of one existing entry with the
// owner and mode IconServices expects, and the conditional rollback that puts originals back only over bytes
// this daemon wrote.
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStore.h"
#include "helper/records/IdentifierValidation.h"
#include "helper/records/SafeFileAccess.h"
#include "platform/Crypto.h"

namespace quillet::helper {
namespace {

std::string entryFileName(const std::string& uuid) { return uuid + kIsdataSuffix; }

[[noreturn]] void failDisappearedBeforeReplacement() {
  throw IconCacheStoreFailure(19, "An icon cache entry disappeared before it could be replaced.");
}

}  // namespace

namespace {

// Calls `inspect` once per listed identifier, in list order, with an empty optional when the file
// is absent. `remember` selects which of the two bounded readers is used. The callback may move
// the bytes out to keep them.
void visitLiveStoreEntries(const std::vector<std::string>& uuids, int storeDirectoryFd, std::int64_t totalBound,
                           bool remember,
                           const std::function<void(const std::string&, std::optional<platform::Bytes>&)>& inspect) {
  std::int64_t total = 0;
  // One buffer for every entry that `inspect` leaves in place (it gets it back after each call), so that a pass
  // that keeps no bytes reads every entry into the same memory.
  platform::Bytes scratch;
  std::string name;
  for (const std::string& uuid : uuids) {
    name.assign(uuid).append(kIsdataSuffix);
    std::optional<platform::Bytes> bytes;
    if (remember ? readBoundedIconCacheFileInto(name, storeDirectoryFd, kLiveEntryByteLimit, false, scratch)
                 : readBoundedIconCacheFileOnceInto(name, storeDirectoryFd, kLiveEntryByteLimit, false, scratch))
      bytes = std::move(scratch);
    if (bytes) {
      // The running total is checked before the entry is handed over. With a bound of 100 and
      // entries of 60 and 50 bytes, the first is inspected and the second throws at 110, so
      // callers must expect a failure after some callbacks have run. Reaching the bound exactly is
      // allowed.
      total += static_cast<std::int64_t>(bytes->size());
      if (total > totalBound)
        throw IconCacheStoreFailure(36, "The existing icon cache entries are larger than the allowed limit.");
    }
    inspect(uuid, bytes);
    // An optional whose content was moved out still holds a value, so this also runs after
    // `inspect` kept the bytes; scratch then takes over whatever is left and the next read fills
    // it.
    if (bytes) scratch = std::move(*bytes);
  }
}

}  // namespace

void visitLiveStoreEntries(const std::vector<std::string>& uuids, int storeDirectoryFd, std::int64_t totalBound,
                           const std::function<void(const std::string&, std::optional<platform::Bytes>&)>& inspect) {
  visitLiveStoreEntries(uuids, storeDirectoryFd, totalBound, true, inspect);
}

void visitLiveStoreEntriesUnremembered(
    const std::vector<std::string>& uuids, int storeDirectoryFd, std::int64_t totalBound,
    const std::function<void(const std::string&, std::optional<platform::Bytes>&)>& inspect) {
  visitLiveStoreEntries(uuids, storeDirectoryFd, totalBound, false, inspect);
}

// Keeps the bytes of all entries at once, so totalBound also limits the content held by the
// snapshot.
LiveSnapshot readLiveStoreEntriesUnremembered(const std::vector<std::string>& uuids, int storeDirectoryFd,
                                              std::int64_t totalBound) {
  LiveSnapshot snapshot;
  visitLiveStoreEntries(uuids, storeDirectoryFd, totalBound, false,
                        [&](const std::string& uuid, std::optional<platform::Bytes>& bytes) {
                          snapshot[uuid] = std::move(bytes);
                        });
  return snapshot;
}

LiveSnapshot readLiveStoreEntries(const std::vector<std::string>& uuids, int storeDirectoryFd, std::int64_t totalBound) {
  LiveSnapshot snapshot;
  visitLiveStoreEntries(uuids, storeDirectoryFd, totalBound,
                        [&](const std::string& uuid, std::optional<platform::Bytes>& bytes) {
                          snapshot[uuid] = std::move(bytes);
                        });
  return snapshot;
}

// Each identifier gets a key, with an empty value for an absent file. Callers rely on this when
// they use at() and then test the value.
std::map<std::string, std::optional<std::string>> readLiveStoreDigests(const std::vector<std::string>& uuids,
                                                                       int storeDirectoryFd, std::int64_t totalBound) {
  std::map<std::string, std::optional<std::string>> digests;
  visitLiveStoreEntries(uuids, storeDirectoryFd, totalBound,
                        [&](const std::string& uuid, std::optional<platform::Bytes>& bytes) {
                          digests[uuid] = bytes ? std::optional(memoizedSHA256Hex(*bytes)) : std::nullopt;
                        });
  return digests;
}

// For callers that go through entries with a buffer of their own. The limit per entry applies, but
// no total is kept here.
bool readLiveStoreEntryInto(const std::string& uuid, int storeDirectoryFd, platform::Bytes& buffer) {
  return readBoundedIconCacheFileInto(entryFileName(uuid), storeDirectoryFd, kLiveEntryByteLimit, false, buffer);
}

// An identifier that was not read and one that was read as absent both count as not present. An
// empty list gives true.
bool allEntriesPresent(const std::vector<std::string>& uuids, const LiveSnapshot& snapshot) {
  for (const std::string& uuid : uuids) {
    auto found = snapshot.find(uuid);
    if (found == snapshot.end() || !found->second) return false;
  }
  return true;
}

// Builds the complete file under a temporary name in the same directory and then swaps it in by
// rename, so readers see either the old or the new content. With skipDirectorySync the caller has
// to sync the directory itself before relying on the change after a power loss.
void IconCacheStore::replaceLiveEntry(platform::ByteView newBytes, const std::string& entryUUID, int storeDirectoryFd,
                                      bool mustExist, bool skipDirectorySync) {
  validateEntryUUIDString(entryUUID);
  const std::string name = entryFileName(entryUUID);
  // The answer decides how the file is published further down: exchanged with an existing entry,
  // or placed under a name that must still be free.
  const bool exists = requireRegularOwnedFile(name, storeDirectoryFd, false);
  if (mustExist && !exists) failDisappearedBeforeReplacement();

  // Counts writes made by the rollback too, since that also goes through here. An entry refused as
  // missing above is not counted.
  ++storeWriteAttempt;
  // Really deletes the entry and syncs the directory before failing, so recovery code meets a
  // store with a file missing. The injection below fails without touching the store.
  if (injectedStoreDisappearanceAttempt && *injectedStoreDisappearanceAttempt == storeWriteAttempt) {
    injectedStoreDisappearanceAttempt.reset();
    if (::unlinkat(storeDirectoryFd, name.c_str(), 0) != 0)
      throw IconCacheStoreFailure::posixFailure(92, "remove a test-injected live icon cache entry");
    if (::fsync(storeDirectoryFd) != 0)
      throw IconCacheStoreFailure::posixFailure(92, "synchronize a test-injected missing cache entry");
    throw IconCacheStoreFailure(92, "A test-injected icon cache entry disappeared.");
  }
  if (injectedStoreWriteFailureAttempt && *injectedStoreWriteFailureAttempt == storeWriteAttempt) {
    injectedStoreWriteFailureAttempt.reset();
    throw IconCacheStoreFailure(92, "A test-injected icon cache write failed.");
  }

  if (!isSafeFilename(name)) throw IconCacheStoreFailure(61, "An unsafe icon cache filename was rejected.");
  const std::string temporaryName = ".kavro-" + platform::makeUUIDString() + ".tmp";
  // O_EXCL and O_NOFOLLOW make sure that a new file is created and not an existing one or a link
  // target opened. Mode 0600 keeps the partly written file private until fchmod sets the final
  // mode.
  UniqueFd fd(::openat(storeDirectoryFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  if (!fd) throw IconCacheStoreFailure::posixFailure(62, "create a temporary icon cache file");
  auto discardTemporary = [&] {
    fd.reset();
    ::unlinkat(storeDirectoryFd, temporaryName.c_str(), 0);
  };
  try {
    // Content, owner and mode are finished and synced before the rename. Publishing earlier could
    // leave the live name on an incomplete file after a crash.
    writeFully(newBytes, fd.get());
    if (::fchown(fd.get(), iconServicesUID, adminGID) != 0)
      throw IconCacheStoreFailure::posixFailure(65, "set icon cache file ownership");
    if (::fchmod(fd.get(), 0644) != 0) throw IconCacheStoreFailure::posixFailure(66, "set icon cache file permissions");
    if (::fsync(fd.get()) != 0) throw IconCacheStoreFailure::posixFailure(67, "synchronize an icon cache file");
    if (exists) {
      // Exchange instead of a replacing rename: an entry that IconServices deleted meanwhile makes the exchange
      // fail, so a deleted entry is never brought back. The old bytes end up under the temporary name.
      if (::renameat2(storeDirectoryFd, temporaryName.c_str(), storeDirectoryFd, name.c_str(), RENAME_EXCHANGE) != 0) {
        // errno is tested before the cleanup can overwrite it. The failure thrown here is also
        // caught below, where the second cleanup finds nothing left to remove.
        if (errno == ENOENT) {
          discardTemporary();
          failDisappearedBeforeReplacement();
        }
        throw IconCacheStoreFailure::posixFailure(68, "publish an icon cache file");
      }
    } else if (::renameat2(storeDirectoryFd, temporaryName.c_str(), storeDirectoryFd, name.c_str(), RENAME_NOREPLACE) !=
               0) {
      throw IconCacheStoreFailure::posixFailure(68, "publish an icon cache file");
    }
  } catch (const IconCacheStoreFailure&) {
    discardTemporary();
    throw;
  }
  fd.reset();
  // The old bytes; a leftover after a crash here is removed under the global lock by the next operation.
  if (exists) ::unlinkat(storeDirectoryFd, temporaryName.c_str(), 0);
  // A failure here comes after the new bytes are already live, so the caller cannot take it to
  // mean that the entry is unchanged.
  if (!skipDirectorySync && ::fsync(storeDirectoryFd) != 0)
    throw IconCacheStoreFailure::posixFailure(69, "synchronize an icon cache directory");
}

// Goes through the written entries from last to first and continues after a failure, so one bad
// entry does not keep the others from being restored. The first failure is returned; an empty
// result means that each entry was put back or already held its original.
std::optional<IconCacheStoreFailure> IconCacheStore::rollBackConditionally(const std::vector<std::string>& writtenUUIDs,
                                                                           const LiveSnapshot& originals,
                                                                           const records::DigestMap& writtenDigests,
                                                                           int storeDirectoryFd) {
  std::optional<IconCacheStoreFailure> first;
  auto record = [&first](IconCacheStoreFailure failure) {
    if (!first) first = std::move(failure);
  };
  for (auto it = writtenUUIDs.rbegin(); it != writtenUUIDs.rend(); ++it) {
    const std::string& uuid = *it;
    auto original = originals.find(uuid);
    auto digest = writtenDigests.find(uuid);
    // Needs both the original bytes and the digest of what was written; without either, the entry
    // is recorded as failed and left alone.
    if (original == originals.end() || digest == writtenDigests.end() || !original->second) {
      record(IconCacheStoreFailure(85, "A conditional icon cache rollback has incomplete proof."));
      continue;
    }
    std::optional<platform::Bytes> live;
    try {
      live = readBoundedIconCacheFile(entryFileName(uuid), storeDirectoryFd, kLiveEntryByteLimit, false);
    } catch (const IconCacheStoreFailure& failure) {
      record(failure);
      continue;
    }
    if (!live) {
      record(IconCacheStoreFailure(19, "A live icon cache entry disappeared before conditional rollback."));
      continue;
    }
    // With original O and written bytes W: a live O needs no write, a live W is replaced by O, and
    // any other content is kept and reported as a failure.
    if (*live == *original->second) continue;
    if (memoizedSHA256Hex(*live) != digest->second) {
      record(IconCacheStoreFailure(94,
                                   "A live icon cache entry acquired a newer owner after Quillet wrote it. "
                                   "Conditional rollback preserved the newer bytes."));
      continue;
    }
    try {
      // The entry must still exist, so one deleted since the read above is not recreated, and the
      // directory is synced after each replacement.
      replaceLiveEntry(*original->second, uuid, storeDirectoryFd, true, false);
    } catch (const IconCacheStoreFailure& failure) {
      record(failure);
    }
  }
  return first;
}

}  // namespace quillet::helper
