#include "restoreall/IconRestoreAllPlanStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <bit>
#include <deque>
#include <memory>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "library/DurableFiles.h"
#include "platform/FileIdentity.h"
#include "platform/Json.h"
#include "platform/LineJournal.h"
#include "restoreall/PlanRemovalJournal.h"

namespace quillet::restoreall {

namespace {

using StoreError = IconRestoreAllPlanStore::StoreError;
constexpr std::uint64_t kLastRevision = std::numeric_limits<std::uint64_t>::max();

// A plan read from one of the two files, with the file's exact bytes; canonical when those bytes are exactly
// what encodePlan writes for the plan (bytes this process wrote), so that they stand for its encoding.
struct Candidate {
  std::shared_ptr<const IconRestoreAllPlan> plan;
  std::shared_ptr<const platform::Bytes> data;
  bool isPrimary = false;
  bool canonical = false;
};

std::string joined(const std::filesystem::path& directory, const char* name) {
  std::string path = directory.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + "/" + name;
}

// The exclusive plan lock: the lock file (created 0600 if missing, never through a link; a lock file that is not
// a regular single-link file of the user is moved aside and made anew) held with an flock waited for at most
// the store's bound; unlocked and closed, then the directory closed, on every path.
class PlanLock final {
 public:
  PlanLock(const std::filesystem::path& directory, std::chrono::milliseconds bound) {
    const char* name = IconRestoreAllPlanStore::lockFilename;
    if (!library::isSafeManagedFilename(name)) throw library::PersistenceError::invalidManagedFilename(name);
    directory_ = library::openPrivateDirectory(directory);  // creates the directory (0700) if needed
    fd_ = library::lockFileWithinBound(name, directory_.get(), joined(directory, name), bound);
  }
  ~PlanLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  PlanLock(const PlanLock&) = delete;
  PlanLock& operator=(const PlanLock&) = delete;

  int directoryFd() const { return directory_.get(); }

 private:
  library::DirectoryDescriptor directory_;
  int fd_ = -1;
};

std::string_view asText(const platform::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The plans last decoded from stored or written bytes, shared by every store of the process: a run rewrites the
// plan once per restored target, and each write reads back both files that the previous one wrote. Decoding is
// a pure function of the bytes, so an entry is answered only for byte-identical input. An entry made from this
// process's own encoding says so: those bytes are the plan's encoding and need not be made again.
class DecodeMemo final {
 public:
  struct Known {
    std::shared_ptr<const IconRestoreAllPlan> plan;
    bool canonical = false;
  };
  std::optional<Known> find(std::string_view bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Entry& entry : entries_) {
      if (entry.bytes == bytes) return Known{entry.plan, entry.canonical};
    }
    return std::nullopt;
  }
  void remember(std::string bytes, std::shared_ptr<const IconRestoreAllPlan> plan, bool canonical) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->bytes == bytes) {
        canonical = canonical || it->canonical;
        entries_.erase(it);
        break;
      }
    }
    entries_.push_front(Entry{std::move(bytes), std::move(plan), canonical});
    if (entries_.size() > kCapacity) entries_.pop_back();
  }

 private:
  static constexpr std::size_t kCapacity = 4;
  struct Entry {
    std::string bytes;
    std::shared_ptr<const IconRestoreAllPlan> plan;
    bool canonical = false;
  };
  std::mutex lock_;
  std::deque<Entry> entries_;
};

DecodeMemo& decodeMemo() {
  static DecodeMemo memo;
  return memo;
}

// decodePlan through the memo.
std::optional<DecodeMemo::Known> decodeRemembered(std::string_view bytes) {
  if (std::optional<DecodeMemo::Known> known = decodeMemo().find(bytes)) return known;
  std::optional<IconRestoreAllPlan> plan = decodePlan(bytes);
  if (!plan) return std::nullopt;
  auto shared = std::make_shared<const IconRestoreAllPlan>(std::move(*plan));
  decodeMemo().remember(std::string(bytes), shared, false);
  return DecodeMemo::Known{std::move(shared), false};
}

// Both files, primary first. A file over the limit or of a newer schema ends the read at once; a file that does
// not decode or breaks a validity rule is kept aside and passed over; with no candidate but a file present the
// plan is damaged.
std::vector<Candidate> loadCandidates(int directoryFd) {
  std::vector<Candidate> candidates;
  bool anyFilePresent = false;
  for (const char* name : {IconRestoreAllPlanStore::primaryFilename, IconRestoreAllPlanStore::backupFilename}) {
    library::ManagedFileRead read;
    try {
      read = library::readManagedFile(name, directoryFd, IconRestoreAllPlanStore::maximumPlanBytes);
    } catch (const platform::ErrorException&) {
      // No regular file at the name: kept under a second name. A symbolic link is refused as the read said, every
      // time; anything else (a directory moved aside, a FIFO, a socket, a device) is passed over like a file that
      // does not decode, so that the other file still serves.
      struct stat status {};
      if (::fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(status.st_mode)) throw;
      library::keepDamagedFileAside(name, directoryFd);
      if (S_ISLNK(status.st_mode)) throw;
      anyFilePresent = anyFilePresent || !S_ISDIR(status.st_mode);
      continue;
    }
    if (std::holds_alternative<library::ManagedFileAbsent>(read)) continue;
    if (std::holds_alternative<library::ManagedFileOverLimit>(read)) {
      library::keepDamagedFileAside(name, directoryFd, "too-large");
      throw StoreError::planTooLarge();
    }
    anyFilePresent = true;
    auto bytes = std::make_shared<const platform::Bytes>(std::move(std::get<platform::Bytes>(read)));
    std::optional<DecodeMemo::Known> known = decodeMemo().find(asText(*bytes));
    // The probe reads the same key the full decoding does, so a remembered plan answers it too.
    const std::optional<std::int64_t> schema =
        known ? std::optional(known->plan->schemaVersion) : probePlanSchemaVersion(asText(*bytes));
    if (schema && *schema >= 2) {
      library::keepDamagedFileAside(name, directoryFd, "newer-schema");
      throw StoreError::unsupportedSchema(*schema);
    }
    if (!known) known = decodeRemembered(asText(*bytes));
    if (!known || !known->plan->isValid()) {
      // Kept under a second name before any write or clear can replace it.
      library::keepDamagedFileAside(name, directoryFd);
      continue;
    }
    candidates.push_back(Candidate{std::move(known->plan), std::move(bytes),
                                   name == IconRestoreAllPlanStore::primaryFilename, known->canonical});
  }
  if (candidates.empty() && anyFilePresent) throw StoreError::invalidPlan();
  return candidates;
}

// The highest revision; the primary on a tie.
const Candidate* newestCandidate(const std::vector<Candidate>& candidates) {
  const Candidate* newest = nullptr;
  for (const Candidate& candidate : candidates) {
    if (newest == nullptr || candidate.plan->revision > newest->plan->revision ||
        (candidate.plan->revision == newest->plan->revision && candidate.isPrimary && !newest->isPrimary)) {
      newest = &candidate;
    }
  }
  return newest;
}

// A plan with its encoding, as it will be stored.
struct EncodedPlan {
  IconRestoreAllPlan plan;
  std::string bytes;
};

std::string boundedEncoding(const IconRestoreAllPlan& plan) {
  std::string encoded;
  try {
    encoded = encodePlan(plan);
  } catch (const platform::json::EncodeError&) {
    throw StoreError::invalidPlan();  // a path hint that is not UTF-8
  }
  if (encoded.size() > static_cast<std::size_t>(IconRestoreAllPlanStore::maximumPlanBytes)) {
    throw StoreError::planTooLarge();
  }
  return encoded;
}

// The plan as it will be stored: encoded within the size bound and decoded back into a valid plan.
EncodedPlan validatedPlan(const IconRestoreAllPlan& plan) {
  std::string encoded = boundedEncoding(plan);
  std::optional<IconRestoreAllPlan> decoded = decodePlan(encoded);
  if (!decoded || !decoded->isValid()) throw StoreError::invalidPlan();
  auto shared = std::make_shared<const IconRestoreAllPlan>(std::move(*decoded));
  decodeMemo().remember(encoded, shared, true);
  return EncodedPlan{*shared, std::move(encoded)};
}

bool sameBytes(const std::string& a, const std::string& b) { return a == b; }

// Exactly the same target (the same bytes of every text), not merely an equivalent one.
bool identicalTarget(const IconRestoreAllDirectTarget& a, const IconRestoreAllDirectTarget& b) {
  if (a.source != b.source || !sameBytes(a.pathHint, b.pathHint) || a.identity.value.index() != b.identity.value.index())
    return false;
  if (const auto* application = a.identity.application())
    return sameBytes(application->bundleIdentifier.str(), b.identity.application()->bundleIdentifier.str());
  return std::get<rules::RuleTargetIdentity::FileSystem>(a.identity.value) ==
         std::get<rules::RuleTargetIdentity::FileSystem>(b.identity.value);
}

// Whether the plan is made only of parts of a plan decoded from stored bytes: the same operation, creation time
// and schema, and targets that are the decoded plan's own targets, in their order, some left out (as a run
// saves its plan after each restored target). Such a plan is already normalised, keeps every validity rule but
// the size bound, and decodes back from its encoding into itself, so the round trip is not needed. Gives the
// positions in the decoded plan of the targets left out (ascending; each target of the plan matched to the first
// identical one not yet passed), and nothing when the plan is not made so. One pass over the targets; only the
// list of positions is allocated.
std::optional<std::vector<std::uint64_t>> keptDecodedParts(const IconRestoreAllPlan& plan,
                                                           const IconRestoreAllPlan& decoded) {
  if (plan.schemaVersion != decoded.schemaVersion || !(plan.operationID == decoded.operationID) ||
      std::bit_cast<std::uint64_t>(plan.createdAt.millisecondsSince1970) !=
          std::bit_cast<std::uint64_t>(decoded.createdAt.millisecondsSince1970))
    return std::nullopt;
  const std::vector<IconRestoreAllDirectTarget>& kept = plan.directTargets;
  const std::vector<IconRestoreAllDirectTarget>& from = decoded.directTargets;
  if (kept.size() > from.size()) return std::nullopt;
  std::vector<std::uint64_t> removed;
  removed.reserve(from.size() - kept.size());
  std::size_t next = 0;
  // The path hints live apart from the targets: the ones a few steps ahead are fetched while these are compared.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (i + kAhead < from.size()) __builtin_prefetch(from[i + kAhead].pathHint.data());
    if (next + kAhead < kept.size()) __builtin_prefetch(kept[next + kAhead].pathHint.data());
    if (next < kept.size() && identicalTarget(from[i], kept[next])) {
      ++next;
    } else {
      // Fewer targets of the decoded plan remain than of the plan still to match.
      if (removed.size() == from.size() - kept.size()) return std::nullopt;
      removed.push_back(i);
    }
  }
  return removed;
}

// The targets of a plan kept by a view, packed one after another into one buffer, each with the position of the
// same target in the plan's own list: a save compares the given targets with these (the same fields, byte for
// byte, as identicalTarget) by reading the buffer in order, instead of every target of the plan and the path hint
// each holds apart. A removal takes its entry out of `live` only; the plan's list follows when it is next read
// whole (PlanView::settle).
struct TargetIndex {
  // Per target: variant index (1), source (1), path hint length (2), bundle identifier length (4), then the
  // file-system identity (36 bytes) or the bundle identifier, then the path hint.
  std::string packed;
  struct Live {
    std::uint32_t offset;    // of the target's entry in `packed`
    std::uint32_t position;  // of the target in the plan's list
  };
  // The live targets in order: slots from `first` on. A target taken out closes the gap from the nearer end, so
  // that a run taking its targets out first to last moves nothing.
  class LiveTargets {
   public:
    std::size_t size() const { return slots_.size() - first_; }
    Live& operator[](std::size_t i) { return slots_[first_ + i]; }
    const Live& operator[](std::size_t i) const { return slots_[first_ + i]; }
    void reserve(std::size_t count) { slots_.reserve(count); }
    void push_back(Live live) { slots_.push_back(live); }
    void erase(std::size_t position) noexcept {
      const auto at = slots_.begin() + static_cast<std::ptrdiff_t>(first_ + position);
      if (position < size() / 2) {
        std::move_backward(slots_.begin() + static_cast<std::ptrdiff_t>(first_), at, at + 1);
        ++first_;
      } else {
        std::move(at + 1, slots_.end(), at);
        slots_.pop_back();
      }
    }
    // Takes out the targets at `removed` (ascending positions), keeping the others in their order.
    void erase(const std::vector<std::uint64_t>& removed) noexcept {
      if (removed.empty()) return;
      if (removed.size() == 1) return erase(static_cast<std::size_t>(removed.front()));
      std::size_t out = static_cast<std::size_t>(removed.front());
      std::size_t skip = 0;
      for (std::size_t i = out; i < size(); ++i) {
        if (skip < removed.size() && removed[skip] == i) {
          ++skip;
          continue;
        }
        (*this)[out++] = (*this)[i];
      }
      slots_.resize(first_ + out);
    }

   private:
    std::vector<Live> slots_;
    std::size_t first_ = 0;
  };
  LiveTargets live;
};

constexpr std::size_t kIndexHeaderBytes = 8;
constexpr std::size_t kFileSystemIdentityBytes = 36;
static_assert(kMaximumPathBytes <= 0xFFFF, "a valid path hint's length fits the index entry's two bytes");

void packFileSystem(char* out, const rules::RuleTargetIdentity::FileSystem& identity) {
  std::memcpy(out, &identity.deviceID, 8);
  std::memcpy(out + 8, &identity.inode, 8);
  std::memcpy(out + 16, &identity.birthTimeSeconds, 8);
  std::memcpy(out + 24, &identity.birthTimeNanoseconds, 8);
  std::memcpy(out + 32, &identity.fileType, 4);
}

// The index of a plan's targets, every one live at its own position. Paths and bundle identifiers are within the
// plan's bounds (a plan the store keeps is valid), so their lengths fit the header.
TargetIndex indexOf(const std::vector<IconRestoreAllDirectTarget>& targets) {
  TargetIndex index;
  std::size_t bytes = 0;
  for (const IconRestoreAllDirectTarget& target : targets) {
    const auto* application = target.identity.application();
    bytes += kIndexHeaderBytes + target.pathHint.size() +
             (application != nullptr ? application->bundleIdentifier.size() : kFileSystemIdentityBytes);
  }
  index.packed.resize(bytes);
  index.live.reserve(targets.size());
  char* out = index.packed.data();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const IconRestoreAllDirectTarget& target = targets[i];
    index.live.push_back({static_cast<std::uint32_t>(out - index.packed.data()), static_cast<std::uint32_t>(i)});
    const auto* application = target.identity.application();
    const std::uint16_t pathBytes = static_cast<std::uint16_t>(target.pathHint.size());
    const std::uint32_t identifierBytes = application != nullptr ? static_cast<std::uint32_t>(application->bundleIdentifier.size()) : 0;
    out[0] = static_cast<char>(target.identity.value.index());
    out[1] = static_cast<char>(target.source);
    std::memcpy(out + 2, &pathBytes, 2);
    std::memcpy(out + 4, &identifierBytes, 4);
    out += kIndexHeaderBytes;
    if (application != nullptr) {
      std::memcpy(out, application->bundleIdentifier.str().data(), identifierBytes);
      out += identifierBytes;
    } else {
      packFileSystem(out, std::get<rules::RuleTargetIdentity::FileSystem>(target.identity.value));
      out += kFileSystemIdentityBytes;
    }
    std::memcpy(out, target.pathHint.data(), pathBytes);
    out += pathBytes;
  }
  return index;
}

template <typename T>
T loadAt(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// identicalTarget of `target` and the indexed target whose entry begins at `entry`.
inline bool identicalToEntry(const IconRestoreAllDirectTarget& target, const char* entry) {
  std::uint16_t pathBytes = 0;
  std::uint32_t identifierBytes = 0;
  std::memcpy(&pathBytes, entry + 2, 2);
  std::memcpy(&identifierBytes, entry + 4, 4);
  if (static_cast<std::size_t>(static_cast<unsigned char>(entry[0])) != target.identity.value.index() ||
      entry[1] != static_cast<char>(target.source) || pathBytes != target.pathHint.size())
    return false;
  const char* at = entry + kIndexHeaderBytes;
  if (const auto* application = target.identity.application()) {
    const std::string& identifier = application->bundleIdentifier.str();
    if (identifier.size() != identifierBytes || std::memcmp(identifier.data(), at, identifierBytes) != 0) return false;
    at += identifierBytes;
  } else {
    const auto& identity = *std::get_if<rules::RuleTargetIdentity::FileSystem>(&target.identity.value);
    if (((loadAt<std::uint64_t>(at) ^ identity.deviceID) | (loadAt<std::uint64_t>(at + 8) ^ identity.inode) |
         (loadAt<std::int64_t>(at + 16) ^ identity.birthTimeSeconds) |
         (loadAt<std::int64_t>(at + 24) ^ identity.birthTimeNanoseconds) |
         (loadAt<std::uint32_t>(at + 32) ^ identity.fileType)) != 0)
      return false;
    at += kFileSystemIdentityBytes;
  }
  return std::memcmp(target.pathHint.data(), at, pathBytes) == 0;
}

// keptDecodedParts of `plan` against the plan `decoded` whose live targets `index` holds (the operation, creation
// time and schema read from `decoded`, the targets from the index).
std::optional<std::vector<std::uint64_t>> keptIndexedParts(const IconRestoreAllPlan& plan,
                                                           const IconRestoreAllPlan& decoded, const TargetIndex& index) {
  if (plan.schemaVersion != decoded.schemaVersion || !(plan.operationID == decoded.operationID) ||
      std::bit_cast<std::uint64_t>(plan.createdAt.millisecondsSince1970) !=
          std::bit_cast<std::uint64_t>(decoded.createdAt.millisecondsSince1970))
    return std::nullopt;
  const std::vector<IconRestoreAllDirectTarget>& kept = plan.directTargets;
  const std::size_t count = index.live.size();
  if (kept.size() > count) return std::nullopt;
  std::vector<std::uint64_t> removed;
  removed.reserve(count - kept.size());
  const char* packed = index.packed.data();
  std::size_t next = 0;
  // The given plan's path hints live apart from its targets: the ones a few steps ahead are fetched while these
  // are compared (the index is read in order).
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < count; ++i) {
    if (next + kAhead < kept.size()) __builtin_prefetch(kept[next + kAhead].pathHint.data());
    if (next < kept.size() && identicalToEntry(kept[next], packed + index.live[i].offset)) {
      ++next;
    } else {
      if (removed.size() == count - kept.size()) return std::nullopt;
      removed.push_back(i);
    }
  }
  return removed;
}

// The current plan's encoding: its file's bytes when they are what this process wrote for it.
std::string encodingOf(const Candidate& current) {
  if (current.canonical) return std::string(asText(*current.data));
  return encodePlan(*current.plan);
}

// The previous plan (or the new one when there is none) to the backup, then the new plan to the primary.
// Returns what the backup now holds.
std::string writePlan(int directoryFd, const std::string& next, const Candidate* current) {
  std::string previous = current != nullptr ? encodingOf(*current) : next;
  library::writeFileAtomically(platform::byteView(previous), IconRestoreAllPlanStore::backupFilename, directoryFd);
  library::writeFileAtomically(platform::byteView(next), IconRestoreAllPlanStore::primaryFilename, directoryFd);
  library::removeInterruptedTemporaries(IconRestoreAllPlanStore::backupFilename, directoryFd);
  library::removeInterruptedTemporaries(IconRestoreAllPlanStore::primaryFilename, directoryFd);
  return previous;
}

bool entryExists(int directoryFd, const char* name) {
  struct stat info {};
  return ::fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// ---- The removal journal (PlanRemovalJournal.h) ----

constexpr std::size_t kJournalFloorBytes = 64 * 1024;

// The journal beside the plan files as the current plan reads with it.
struct JournalState {
  bool present = false;
  bool appendable = false;  // bound to the current plan's primary, nothing after its last whole line
  std::size_t length = 0;
};

// The last replay of this process (a run applies the same journal, one line longer, at every save).
class ReplayMemo final {
 public:
  std::optional<planjournal::Replay> continued(std::string_view primary, std::string_view journal) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!last_ || primary_ != primary || journal.size() < last_->validLength ||
        journal.substr(0, last_->validLength) != std::string_view(journal_).substr(0, last_->validLength))
      return std::nullopt;
    planjournal::Replay state = *last_;
    planjournal::continueReplay(journal, state);
    return state;
  }
  void remember(std::string_view primary, std::string_view journal, const planjournal::Replay& state) {
    std::lock_guard<std::mutex> guard(lock_);
    primary_.assign(primary);
    journal_.assign(journal.substr(0, state.validLength));
    last_ = state;
  }

 private:
  std::mutex lock_;
  std::string primary_;
  std::string journal_;
  std::optional<planjournal::Replay> last_;
};

ReplayMemo& replayMemo() {
  static ReplayMemo memo;
  return memo;
}

// When the current plan is the primary and the journal is bound to it, `journaled` becomes the plan with the
// journal's lines applied and current points at it.
JournalState applyJournal(int directoryFd, std::optional<Candidate>& journaled, const Candidate*& current) {
  JournalState state;
  library::StoreFileRead read = library::readStoreFile(
      planjournal::kFilename, directoryFd, 2 * IconRestoreAllPlanStore::maximumPlanBytes + kJournalFloorBytes);
  if (std::holds_alternative<library::ManagedFileAbsent>(read)) return state;
  if (std::holds_alternative<library::ManagedFileNotRegular>(read)) {
    // Whatever stands at the journal's name and is no regular file holds no removals: it is moved aside (named in
    // the log with its kind) and the plan reads from its files as if no journal were there.
    platform::moveUnusableEntryAside(directoryFd, planjournal::kFilename, false);
    return state;
  }
  state.present = true;
  // A journal larger than any save writes is not applied, and kept under a second name before a write removes it.
  if (std::holds_alternative<library::ManagedFileOverLimit>(read))
    library::keepDamagedFileAside(planjournal::kFilename, directoryFd, "too-large");
  if (!std::holds_alternative<platform::Bytes>(read) || current == nullptr || !current->isPrimary) return state;
  const platform::Bytes& bytes = std::get<platform::Bytes>(read);
  const std::string_view journal = asText(bytes);
  const std::string_view primary = asText(*current->data);
  std::optional<planjournal::Replay> replay = replayMemo().continued(primary, journal);
  if (!replay) replay = planjournal::replay(journal, primary, *current->plan);
  if (!replay->bound) return state;
  replayMemo().remember(primary, journal, *replay);
  state.length = bytes.size();
  state.appendable = replay->validLength == bytes.size();
  if (replay->lines == 0) return state;
  if (!replay->plan.isValid()) {
    state.appendable = false;
    return state;
  }
  // Made mutable: the view holding it alone may take targets out of it in place (removeDirectTarget).
  journaled = Candidate{std::make_shared<IconRestoreAllPlan>(std::move(replay->plan)), current->data, true, false};
  current = &*journaled;
  return state;
}

void removeJournal(const std::filesystem::path& directory) { library::removeFileDurably(planjournal::kFilename, directory); }

// ---- The files as this process last wrote them ----

// A directory entry as it stands: absent, or a regular file's version. Every write of the store replaces the
// file or appends to it, so an entry whose version is the one recorded after this process's own write still
// holds the bytes that write left. Nothing when the entry cannot be told (not a regular file, or fstatat
// failed): the files are then read.
std::optional<platform::EntryVersion> versionAt(int directoryFd, const char* name) {
  struct stat status {};
  if (::fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return platform::EntryVersion{};
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  return platform::EntryVersion{true, platform::versionOf(status)};
}

// The directory and the three files of the plan.
struct StoredFiles {
  std::uint64_t directoryDevice = 0, directoryInode = 0;
  platform::EntryVersion primary, backup, journal;
  bool operator==(const StoredFiles&) const = default;
};

std::optional<StoredFiles> storedFiles(int directoryFd) {
  struct stat directory {};
  if (::fstat(directoryFd, &directory) != 0) return std::nullopt;
  const std::optional<platform::EntryVersion> primary = versionAt(directoryFd, IconRestoreAllPlanStore::primaryFilename);
  const std::optional<platform::EntryVersion> backup = versionAt(directoryFd, IconRestoreAllPlanStore::backupFilename);
  const std::optional<platform::EntryVersion> journal = versionAt(directoryFd, planjournal::kFilename);
  if (!primary || !backup || !journal) return std::nullopt;
  return StoredFiles{static_cast<std::uint64_t>(directory.st_dev), static_cast<std::uint64_t>(directory.st_ino),
                     *primary, *backup, *journal};
}

// What an operation reads from the directory: both plan files and the plan with the journal applied. The
// journaled plan is always made as a mutable object, so that the view, while it holds it alone, may change it
// in place.
struct PlanView {
  std::vector<Candidate> candidates;
  std::optional<Candidate> journaled;
  JournalState journal;
  // With `journaled` only (and for its plan alone): its targets, with the removals since the plan's list was last
  // brought up to date taken out. The operations that remove a target compare and follow this; everything else
  // reads the plan after settle().
  std::optional<TargetIndex> index;
  const Candidate* current() const { return journaled ? &*journaled : newestCandidate(candidates); }
  // The journaled plan's list of targets made what the index holds (one pass, moves only; nothing here throws).
  void settle() noexcept {
    if (!journaled || !index) return;
    auto& targets = std::const_pointer_cast<IconRestoreAllPlan>(journaled->plan)->directTargets;
    if (index->live.size() == targets.size()) return;  // positions only ever go, so none has
    for (std::size_t i = 0; i < index->live.size(); ++i) {
      if (index->live[i].position != i) targets[i] = std::move(targets[index->live[i].position]);
      index->live[i].position = static_cast<std::uint32_t>(i);
    }
    targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(index->live.size()), targets.end());
  }
};

// The views this process left behind by its own writes, by directory, with the files' identities recorded right
// after the write (under the lock). A run saves its plan once per restored target; while no one else wrote in
// between, the next save starts from the view instead of reading and comparing both plan files and the journal.
class WrittenViews final {
 public:
  // The view left in the directory when its files still are what the write left (and nothing otherwise); the
  // entry is taken out either way, so an operation that fails leaves none behind.
  std::optional<PlanView> take(const std::optional<StoredFiles>& files) {
    if (!files) return std::nullopt;
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->files.directoryDevice != files->directoryDevice || it->files.directoryInode != files->directoryInode)
        continue;
      std::optional<PlanView> view;
      if (it->files == *files) view = std::move(it->view);
      entries_.erase(it);
      return view;
    }
    return std::nullopt;
  }
  void remember(int directoryFd, PlanView view) {
    const std::optional<StoredFiles> files = storedFiles(directoryFd);
    if (!files) return;
    remember(*files, std::move(view));
  }
  // After an append to the journal alone: the directory and plan files as the operation found them (under the
  // same lock), the journal as it stands now.
  void rememberAppended(int directoryFd, StoredFiles files, PlanView view) {
    const std::optional<platform::EntryVersion> journal = versionAt(directoryFd, planjournal::kFilename);
    if (!journal) return;
    files.journal = *journal;
    remember(files, std::move(view));
  }

 private:
  void remember(const StoredFiles& files_, PlanView view) {
    const StoredFiles* files = &files_;
    std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(entries_, [&](const Entry& entry) {
      return entry.files.directoryDevice == files->directoryDevice && entry.files.directoryInode == files->directoryInode;
    });
    entries_.push_front(Entry{*files, std::move(view)});
    if (entries_.size() > kCapacity) entries_.pop_back();
  }

  static constexpr std::size_t kCapacity = 4;
  struct Entry {
    StoredFiles files;
    PlanView view;
  };
  std::mutex lock_;
  std::deque<Entry> entries_;
};

WrittenViews& writtenViews() {
  static WrittenViews views;
  return views;
}

// The view after an append to the journal, with `files` as the operation found them (none: read now).
void rememberAppended(int directoryFd, const std::optional<StoredFiles>& files, PlanView view) {
  if (files)
    writtenViews().rememberAppended(directoryFd, *files, std::move(view));
  else
    writtenViews().remember(directoryFd, std::move(view));
}

// The directory's plan: the view this process's last write left when the files are unchanged since, else the
// files read afresh. `known` says which.
PlanView readView(int directoryFd, bool& known, std::optional<StoredFiles>* found = nullptr) {
  std::optional<StoredFiles> files = storedFiles(directoryFd);
  if (found != nullptr) *found = files;
  if (std::optional<PlanView> view = writtenViews().take(files)) {
    known = true;
    return std::move(*view);
  }
  known = false;
  PlanView view;
  view.candidates = loadCandidates(directoryFd);
  const Candidate* current = newestCandidate(view.candidates);
  view.journal = applyJournal(directoryFd, view.journaled, current);
  return view;
}

// The view after writePlan wrote `next` (with `nextPlan` its plan) to the primary and `previous` to the backup,
// with `current` the plan before it (none: the backup holds the new plan too), and the journal removed.
PlanView viewAfterWholeWrite(std::shared_ptr<const IconRestoreAllPlan> nextPlan, std::string next,
                             std::string previous, const Candidate* current) {
  auto bytesOf = [](std::string text) {
    return std::make_shared<const platform::Bytes>(text.begin(), text.end());
  };
  PlanView view;
  std::shared_ptr<const IconRestoreAllPlan> previousPlan = current != nullptr ? current->plan : nextPlan;
  view.candidates.push_back(Candidate{std::move(nextPlan), bytesOf(std::move(next)), true, true});
  view.candidates.push_back(Candidate{std::move(previousPlan), bytesOf(std::move(previous)), false, true});
  return view;
}

}  // namespace

IconRestoreAllPlanStore::StoreError::StoreError(Kind kind, std::string description)
    : platform::ErrorException(platform::Error{kPlanStoreErrorDomain, static_cast<std::int64_t>(kind),
                                               nlohmann::json::object(), std::move(description)}),
      kind_(kind) {}

StoreError IconRestoreAllPlanStore::StoreError::unsupportedSchema(std::int64_t schemaVersion) {
  StoreError error(Kind::unsupportedSchema,
                   "The saved Restore All recovery plan uses unsupported schema " + std::to_string(schemaVersion) + ".");
  error.schemaVersion_ = schemaVersion;
  return error;
}

StoreError IconRestoreAllPlanStore::StoreError::staleRevision(std::uint64_t current, std::uint64_t expected) {
  StoreError error(Kind::staleRevision, "Restore All changed in another window (current " + std::to_string(current) +
                                            ", expected " + std::to_string(expected) + ").");
  error.current_ = current;
  error.expected_ = expected;
  return error;
}

StoreError IconRestoreAllPlanStore::StoreError::invalidPlan() {
  return StoreError(Kind::invalidPlan, "The saved Restore All recovery plan is damaged.");
}

StoreError IconRestoreAllPlanStore::StoreError::planTooLarge() {
  return StoreError(Kind::planTooLarge, "The saved Restore All recovery plan exceeds its safety limit.");
}

StoreError IconRestoreAllPlanStore::StoreError::revisionExhausted() {
  return StoreError(Kind::revisionExhausted, "The saved Restore All revision is exhausted.");
}

IconRestoreAllPlanStore::IconRestoreAllPlanStore(std::filesystem::path directory, std::chrono::milliseconds lockWaitBound)
    : directoryURL(std::move(directory)), lockWaitBound(lockWaitBound) {}

std::optional<IconRestoreAllPlan> IconRestoreAllPlanStore::loadPlan() const {
  PlanLock lock(directoryURL, lockWaitBound);
  bool known = false;
  PlanView view = readView(lock.directoryFd(), known);
  view.settle();
  const Candidate* current = view.current();
  if (current == nullptr) {
    if (known) writtenViews().remember(lock.directoryFd(), std::move(view));
    return std::nullopt;
  }
  if (!current->isPrimary) {
    library::writeFileAtomically(*current->data, primaryFilename, lock.directoryFd());
    return *current->plan;
  }
  IconRestoreAllPlan plan = *current->plan;
  if (known) writtenViews().remember(lock.directoryFd(), std::move(view));
  return plan;
}

IconRestoreAllPlan IconRestoreAllPlanStore::createPlan(std::vector<IconRestoreAllDirectTarget> directTargets) const {
  PlanLock lock(directoryURL, lockWaitBound);
  bool known = false;
  PlanView view = readView(lock.directoryFd(), known);
  view.settle();
  const Candidate* current = view.current();
  const std::uint64_t revision = current != nullptr ? current->plan->revision : 0;
  if (revision == kLastRevision) throw StoreError::revisionExhausted();
  IconRestoreAllPlan plan;
  plan.schemaVersion = kCurrentPlanSchemaVersion;
  plan.revision = revision + 1;
  plan.operationID = rules::UUID::random();
  plan.createdAt = rules::Date::now();
  plan.directTargets = IconRestoreAllPlan::normalizedDirectTargets(std::move(directTargets));
  plan.requiresHelperInventoryAudit = true;
  EncodedPlan validated = validatedPlan(plan);
  std::string previous = writePlan(lock.directoryFd(), validated.bytes, current);
  if (view.journal.present) removeJournal(directoryURL);
  auto written = std::make_shared<const IconRestoreAllPlan>(std::move(validated.plan));
  writtenViews().remember(lock.directoryFd(),
                          viewAfterWholeWrite(written, std::move(validated.bytes), std::move(previous), current));
  return *written;
}

IconRestoreAllPlan IconRestoreAllPlanStore::savePlan(IconRestoreAllPlan next, std::uint64_t expectedRevision) const {
  // `next` is the caller's own copy (or what it moved in), made before the store's state changes: the plan it
  // was made from may be what a concurrent reader replaces.
  PlanLock lock(directoryURL, lockWaitBound);
  bool known = false;
  std::optional<StoredFiles> files;
  PlanView view = readView(lock.directoryFd(), known, &files);
  const Candidate* current = view.current();
  const JournalState& journal = view.journal;
  const std::uint64_t revision = current != nullptr ? current->plan->revision : 0;
  if (revision != expectedRevision) throw StoreError::staleRevision(revision, expectedRevision);
  next.schemaVersion = kCurrentPlanSchemaVersion;
  if (expectedRevision == kLastRevision) throw StoreError::revisionExhausted();
  next.revision = expectedRevision + 1;
  std::optional<std::vector<std::uint64_t>> removed;
  if (current != nullptr)
    removed = view.index ? keptIndexedParts(next, *current->plan, *view.index) : keptDecodedParts(next, *current->plan);
  if (removed) {
    // The current plan with targets taken out (as a run saves it after each restored target): one line appended
    // to the journal, while the journal stays within twice the primary's size.
    if (current->isPrimary && (!journal.present || journal.appendable)) {
      std::string line = planjournal::removalLineOf(*removed, next.requiresHelperInventoryAudit, next.revision);
      const std::string header = journal.present
                                     ? std::string()
                                     : platform::linejournal::headerLine(current->plan->revision, asText(*current->data));
      const std::size_t length = (journal.present ? journal.length : header.size()) + line.size();
      if (length <= std::max<std::size_t>(2 * current->data->size(), kJournalFloorBytes)) {
        // Everything that may fail comes before the append. The plan the view holds alone (mutable, as the view's
        // journaled plan always is) follows in place; otherwise (the first save after a whole write) the view
        // keeps a copy of the new plan.
        std::shared_ptr<IconRestoreAllPlan> stored;
        const bool inPlace = view.journaled && view.journaled->plan.use_count() == 1;
        if (inPlace) {
          stored = std::const_pointer_cast<IconRestoreAllPlan>(view.journaled->plan);
          if (!view.index) view.index = indexOf(stored->directTargets);
        } else {
          stored = std::make_shared<IconRestoreAllPlan>(next);
          view.index = indexOf(stored->directTargets);
        }
        std::shared_ptr<const platform::Bytes> primary = current->data;
        platform::linejournal::append(lock.directoryFd(), planjournal::kFilename, journal.present ? line : header + line,
                                      journal.present ? std::optional<std::size_t>(journal.length) : std::nullopt);
        // Written. The targets left are the stored plan's own, identical to the given plan's (nothing below throws):
        // the index follows now, the plan's list when it is next read whole.
        if (inPlace) {
          view.index->live.erase(*removed);
          stored->schemaVersion = next.schemaVersion;
          stored->revision = next.revision;
          stored->requiresHelperInventoryAudit = next.requiresHelperInventoryAudit;
        }
        // The primary stays; the plan now reads from it with the journal one line longer.
        view.journaled = Candidate{std::move(stored), std::move(primary), true, false};
        view.journal = JournalState{true, true, length};
        rememberAppended(lock.directoryFd(), files, std::move(view));
        return next;
      }
    }
    // Otherwise encoded once, nothing normalised, decoded or checked again.
    view.settle();
    std::string encoded = boundedEncoding(next);
    std::string previous = writePlan(lock.directoryFd(), encoded, current);
    if (journal.present) removeJournal(directoryURL);
    auto shared = std::make_shared<const IconRestoreAllPlan>(std::move(next));
    decodeMemo().remember(encoded, shared, true);
    writtenViews().remember(lock.directoryFd(),
                            viewAfterWholeWrite(shared, std::move(encoded), std::move(previous), current));
    return *shared;
  }
  view.settle();
  next.directTargets = IconRestoreAllPlan::normalizedDirectTargets(std::move(next.directTargets));
  EncodedPlan validated = validatedPlan(next);
  std::string previous = writePlan(lock.directoryFd(), validated.bytes, current);
  if (journal.present) removeJournal(directoryURL);
  auto written = std::make_shared<const IconRestoreAllPlan>(std::move(validated.plan));
  writtenViews().remember(lock.directoryFd(),
                          viewAfterWholeWrite(written, std::move(validated.bytes), std::move(previous), current));
  return *written;
}

void IconRestoreAllPlanStore::removeDirectTarget(IconRestoreAllPlan& plan, std::size_t position) const {
  if (position >= plan.directTargets.size()) throw std::out_of_range("no direct target at that position");
  {
    PlanLock lock(directoryURL, lockWaitBound);
    bool known = false;
    std::optional<StoredFiles> files;
    PlanView view = readView(lock.directoryFd(), known, &files);
    const Candidate* current = view.current();
    const std::uint64_t revision = current != nullptr ? current->plan->revision : 0;
    if (revision != plan.revision) throw StoreError::staleRevision(revision, plan.revision);
    if (revision == kLastRevision) throw StoreError::revisionExhausted();
    const JournalState journal = view.journal;
    // The stored plan's target at the position, from the index while there is one.
    auto storedCount = [&] { return view.index ? view.index->live.size() : current->plan->directTargets.size(); };
    auto identicalToStored = [&](const IconRestoreAllDirectTarget& target) {
      return view.index ? identicalToEntry(target, view.index->packed.data() + view.index->live[position].offset)
                        : identicalTarget(target, current->plan->directTargets[position]);
    };
    // The stored plan is the caller's (same revision, same operation, same count, the same target at the
    // position): one line appended to the journal takes the target out, as savePlan's removal would.
    if (current != nullptr && current->isPrimary && (!journal.present || journal.appendable) &&
        plan.schemaVersion == current->plan->schemaVersion && plan.operationID == current->plan->operationID &&
        std::bit_cast<std::uint64_t>(plan.createdAt.millisecondsSince1970) ==
            std::bit_cast<std::uint64_t>(current->plan->createdAt.millisecondsSince1970) &&
        plan.directTargets.size() == storedCount() && identicalToStored(plan.directTargets[position])) {
      const std::string line = planjournal::removalLineAt(position, plan.requiresHelperInventoryAudit, revision + 1);
      const std::string header =
          journal.present ? std::string()
                          : platform::linejournal::headerLine(current->plan->revision, asText(*current->data));
      const std::size_t length = (journal.present ? journal.length : header.size()) + line.size();
      if (length <= std::max<std::size_t>(2 * current->data->size(), kJournalFloorBytes)) {
        // Everything that may fail comes before the append: the plan the view holds alone is changed in place;
        // otherwise (the first removal after a whole write) the stored plan is copied and indexed once.
        std::shared_ptr<IconRestoreAllPlan> stored;
        if (view.journaled && view.journaled->plan.use_count() == 1) {
          stored = std::const_pointer_cast<IconRestoreAllPlan>(view.journaled->plan);
          if (!view.index) view.index = indexOf(stored->directTargets);
        } else {
          stored = std::make_shared<IconRestoreAllPlan>(*current->plan);
          view.index = indexOf(stored->directTargets);
        }
        std::shared_ptr<const platform::Bytes> primary = current->data;
        platform::linejournal::append(lock.directoryFd(), planjournal::kFilename, journal.present ? line : header + line,
                                      journal.present ? std::optional<std::size_t>(journal.length) : std::nullopt);
        // Written: the caller's plan and the stored one (its index now, its list when next read whole) follow, in
        // place (nothing below throws).
        plan.directTargets.erase(plan.directTargets.begin() + static_cast<std::ptrdiff_t>(position));
        view.index->live.erase(position);
        for (IconRestoreAllPlan* changed : {stored.get(), &plan}) {
          changed->schemaVersion = kCurrentPlanSchemaVersion;
          changed->revision = revision + 1;
          changed->requiresHelperInventoryAudit = plan.requiresHelperInventoryAudit;
        }
        view.journaled = Candidate{std::move(stored), std::move(primary), true, false};
        view.journal = JournalState{true, true, length};
        rememberAppended(lock.directoryFd(), files, std::move(view));
        return;
      }
    }
    if (known) writtenViews().remember(lock.directoryFd(), std::move(view));
  }
  // Otherwise the ordinary save of the plan without the target decides.
  IconRestoreAllPlan next = plan;
  next.directTargets.erase(next.directTargets.begin() + static_cast<std::ptrdiff_t>(position));
  const std::uint64_t expectedRevision = plan.revision;
  plan = savePlan(std::move(next), expectedRevision);
}

void IconRestoreAllPlanStore::clearPlan(std::optional<std::uint64_t> expectedRevision) const {
  PlanLock lock(directoryURL, lockWaitBound);
  bool known = false;
  const PlanView view = readView(lock.directoryFd(), known);
  const Candidate* current = view.current();
  const std::uint64_t revision = current != nullptr ? current->plan->revision : 0;
  if (expectedRevision && *expectedRevision != revision) throw StoreError::staleRevision(revision, *expectedRevision);
  // The file that holds the current plan goes last: the backup usually holds the plan from before the last
  // write, so a clear cut short after the primary went would bring back an older plan (with items that were
  // already restored). Cut short now, the directory shows the current plan, pending again, or no plan.
  const bool backupIsCurrent = current != nullptr && !current->isPrimary;
  const char* first = backupIsCurrent ? primaryFilename : backupFilename;
  const char* last = backupIsCurrent ? backupFilename : primaryFilename;
  for (const char* name : {first, last}) {
    if (entryExists(lock.directoryFd(), name)) library::removeFileDurably(name, directoryURL);
  }
  // The journal last: without its primary it is bound to nothing.
  if (view.journal.present) removeJournal(directoryURL);
  writtenViews().remember(lock.directoryFd(), PlanView{});
}

}  // namespace quillet::restoreall
