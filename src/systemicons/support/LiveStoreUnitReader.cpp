/*
 * Reads a bounded set of store units through descriptors, and decides from transaction states and
 * generation identifiers what a restore or recovery may conclude. readUnits opens the store
 * directory once, opens each unit relative to that descriptor and compares the file before and
 * after reading; the first refusal throws, so the caller gets all units or none. The functions
 * after it are pure and share only the entry limit with the reader. When their inputs do not
 * settle a case they answer with a cautious kind or false.
 */
#include "systemicons/support/LiveStoreUnitReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "library/DurableFiles.h"
#include "platform/Crypto.h"

namespace quillet::systemicons {

namespace {
using Reader = SystemIconLiveStoreUnitReader;
using Descriptor = library::DirectoryDescriptor;  // closes the descriptor it owns

[[noreturn]] void refuse(Reader::ReaderError error) { throw Reader::Failure(error); }

// The text becomes part of a file name, so lower-case letters are refused before the two UUID
// checks and one identifier has one spelling.
bool isCanonicalUpperUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return false;
  }
  return platform::isUUIDString(text) && contract::isCanonicalUUIDText(text);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
}  // namespace

SystemIconLiveStoreUnitReader::SystemIconLiveStoreUnitReader(platform::Paths paths,
                                                             std::shared_ptr<const platform::SystemIdentity> identity)
    : paths_(std::move(paths)), identity_(std::move(identity)) {}

std::map<std::string, platform::Bytes> SystemIconLiveStoreUnitReader::readUnits(
    const std::map<std::string, platform::Bytes>& expected, const std::optional<std::string>& storeDirectoryPath) const {
  // Compared with the constant before it is mapped onto this machine, so a caller cannot point the
  // read at another directory.
  if (!storeDirectoryPath || *storeDirectoryPath != kIconServicesStoreDirectory) refuse(ReaderError::invalidStore);
  if (expected.empty() || expected.size() > kMaximumEntries) refuse(ReaderError::invalidStore);
  const std::optional<uid_t> owner = identity_ ? identity_->iconServicesUserID() : std::nullopt;
  if (!owner) refuse(ReaderError::invalidStore);

  const std::string directoryPath = paths_.resolve(*storeDirectoryPath).string();
  int raw;
  do {
    // O_PATH needs no read permission on the directory and still serves fstat and openat.
    // O_DIRECTORY makes a link fail here, since O_PATH with O_NOFOLLOW alone would return a
    // descriptor of the link itself.
    raw = ::open(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  Descriptor directory(raw);
  if (!directory) refuse(ReaderError::invalidStore);
  struct stat directoryInfo {};
  // 022 covers the write bits of group and others: mode 0755 passes and 0775 is refused, because
  // other accounts could then exchange units.
  if (::fstat(directory.get(), &directoryInfo) != 0 || !S_ISDIR(directoryInfo.st_mode) ||
      directoryInfo.st_uid != *owner || (directoryInfo.st_mode & 022) != 0) {
    refuse(ReaderError::invalidStore);
  }

  std::map<std::string, platform::Bytes> result;
  std::int64_t total = 0;
  // std::map iterates in ascending order of the UUID texts.
  for (const auto& [uuid, bytes] : expected) {
    if (!isCanonicalUpperUUID(uuid)) refuse(ReaderError::invalidEntry);
    const auto expectedSize = static_cast<std::int64_t>(bytes.size());
    if (expectedSize < kMinimumUnitBytes || expectedSize > kMaximumUnitBytes) refuse(ReaderError::invalidEntry);
    const std::string name = uuid + ".isdata";
    do {
      // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the fstat below
      // then refuses it.
      raw = ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    Descriptor file(raw);
    if (!file) refuse(ReaderError::invalidEntry);
    struct stat before {};
    // A link count other than 1 means the file has another name, or none any more. The running
    // total is checked before the buffer is allocated: after 120 MiB a unit of 8 MiB just fits,
    // after 121 MiB it is refused. The entry limit alone would allow 64 x 8 = 512 MiB.
    if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != directoryInfo.st_uid ||
        before.st_nlink != 1 || (before.st_mode & 022) != 0 || before.st_size != expectedSize ||
        before.st_size < kMinimumUnitBytes || before.st_size > kMaximumUnitBytes ||
        total + before.st_size > kMaximumTotalBytes) {
      refuse(ReaderError::invalidEntry);
    }
    platform::Bytes buffer(static_cast<std::size_t>(before.st_size));
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t count = ::read(file.get(), buffer.data() + done, buffer.size() - done);
      if (count < 0) {
        if (errno == EINTR) continue;
        refuse(ReaderError::invalidEntry);
      }
      // The end of the file came before the size fstat gave, so the buffer cannot be filled.
      if (count == 0) refuse(ReaderError::invalidEntry);
      done += static_cast<std::size_t>(count);
    }
    unsigned char extra;
    ssize_t beyond;
    // Asks for one byte past the expected end: 0 means the file still ends there, 1 means it grew.
    // A read error also counts as changed.
    do {
      beyond = ::read(file.get(), &extra, 1);
    } while (beyond < 0 && errno == EINTR);
    if (beyond != 0) refuse(ReaderError::changedEntry);
    struct stat after {};
    // A rewrite of the same length leaves the size equal but moves the times. The change time is
    // compared too, because a program can set the modification time back but not the change time.
    if (::fstat(file.get(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        after.st_size != before.st_size || !sameTime(after.st_mtim, before.st_mtim) ||
        !sameTime(after.st_ctim, before.st_ctim)) {
      refuse(ReaderError::changedEntry);
    }
    total += before.st_size;
    result.emplace(uuid, std::move(buffer));
  }
  if (result.size() != expected.size()) refuse(ReaderError::invalidEntry);
  return result;
}

namespace SystemIconService {

using State = QuilletIconCacheTransactionState;

bool dataMatchesDigest(platform::ByteView bytes, const std::string& digest, std::int64_t count) {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
  if (count < 1 || static_cast<std::uint64_t>(count) != bytes.size()) return false;
  return platform::sha256Hex(bytes) == digest;
}

// Weighs the transaction's generation t against the expected e and the other known o. For a
// manifested state with e "A" and o "B", t "A" is current, "C" is obsolete and "B" is
// inconclusive; without o, "C" is inconclusive as well.
ObsoleteTransactionClassification classifyObsoleteTransaction(State state, const std::optional<std::string>& t,
                                                              const std::optional<std::string>& e,
                                                              const std::optional<std::string>& o) {
  using Kind = ObsoleteTransactionClassification::Kind;
  // Stands before the switch, so without an expected generation even State::none is inconclusive.
  if (!e) return {Kind::inconclusive, std::nullopt};
  switch (state) {
    case State::none:
      return {Kind::noTransaction, std::nullopt};
    case State::restored:
      return {t ? Kind::inconclusive : Kind::restoredWithoutGeneration, std::nullopt};
    case State::legacy:
      return {Kind::inconclusive, std::nullopt};
    case State::manifestedPreSafetyPolicy:
    case State::manifested:
      if (!t) return {Kind::inconclusive, std::nullopt};
      if (*t == *e) return {Kind::current, *e};
      if (o && *t != *o) return {Kind::obsolete, *t};
      return {Kind::inconclusive, std::nullopt};
    case State::obsoleteManifested:
      return {t ? Kind::alreadyObsolete : Kind::inconclusive, std::nullopt};
  }
  return {Kind::inconclusive, std::nullopt};
}

// The found generation is compared with the expected one only after the other checks hold. If "A"
// is expected, an item with "B" in both generation fields is restored at another generation, while
// one with "A" and "B" is unproven.
InventoryItemMatch inventoryItemMatching(const std::optional<contract::QuilletHelperTransactionInventoryItem>& item,
                                         const std::string& operationIdentifier, const std::string& applicationPath,
                                         const std::string& expectedGeneration) {
  using Kind = InventoryItemMatch::Kind;
  if (!item) return {Kind::absent, std::nullopt};
  if (item->operationIdentifier() != operationIdentifier || item->uninspectableReason()) {
    return {Kind::unproven, std::nullopt};
  }
  const auto& finderGeneration = item->finderLayerGenerationIdentifier();
  if (item->state() != State::restored || item->cacheEntryCount() != 0 || !item->finderLayerApplicationPath() ||
      *item->finderLayerApplicationPath() != applicationPath || !finderGeneration ||
      !item->targetGenerationIdentifier() || *finderGeneration != *item->targetGenerationIdentifier()) {
    return {Kind::unproven, std::nullopt};
  }
  // Both restored kinds carry the generation actually found in the journals.
  if (*finderGeneration == expectedGeneration) return {Kind::restoredAtExpectedGeneration, *finderGeneration};
  return {Kind::restoredAtOtherGeneration, *finderGeneration};
}

// Manifested states use the transaction's generation t, none and restored the current one c: with
// t "A" and c "B", manifested selects "A" and restored "B". If the one needed is missing, the
// other does not replace it and the default kind, unavailable, is returned.
RestoreGenerationSelection restoreGenerationSelection(State state, const std::optional<std::string>& t,
                                                      const std::optional<std::string>& c) {
  using Kind = RestoreGenerationSelection::Kind;
  switch (state) {
    case State::none:
      return c ? RestoreGenerationSelection{Kind::noTransaction, c} : RestoreGenerationSelection{};
    case State::restored:
      return c ? RestoreGenerationSelection{Kind::existingTransaction, c} : RestoreGenerationSelection{};
    case State::manifestedPreSafetyPolicy:
    case State::manifested:
      return t ? RestoreGenerationSelection{Kind::existingTransaction, t} : RestoreGenerationSelection{};
    case State::legacy:
    case State::obsoleteManifested:
      return {};
  }
  return {};
}

// True only if no current UUID is among the expected ones: expected A, B with current C passes,
// with current B, C it fails. Empty sets are refused because they would be disjoint from anything
// and prove nothing. Texts are compared exactly, so both sides need the same letter case.
bool isDisjointRetirementCandidate(State state, const std::vector<std::string>& expected,
                                   const std::set<std::string>& current) {
  if (state != State::obsoleteManifested && state != State::legacy) return false;
  if (expected.empty()) return false;
  if (current.empty() || current.size() > SystemIconLiveStoreUnitReader::kMaximumEntries) return false;
  return std::none_of(current.begin(), current.end(), [&](const std::string& uuid) {
    return std::find(expected.begin(), expected.end(), uuid) != expected.end();
  });
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
