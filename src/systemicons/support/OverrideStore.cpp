// The override store's persistence: directories, the lock, loading (candidates, choice, repair, legacy import,
// normalisation, migration) and saving.
#include "systemicons/support/OverrideStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/FileIdentity.h"
#include "platform/FileSystemCalls.h"
#include "platform/Json.h"
#include "platform/FileURL.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/UserDefaults.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/helperclient/ApplicationIdentity.h"

namespace quillet::systemicons {

namespace fs = std::filesystem;
using Kind = SystemIconOverrideStoreError::Kind;

namespace {

const platform::Logger& iconsLog() {
  static const platform::Logger logger(platform::MainBundle::identifierOrFallback(), "icons");
  return logger;
}

// Records that no saved copy can take: kept aside and refused like a damaged manifest.
[[noreturn]] void refuseUnfollowedChanges(const SystemIconOverrideStore& store) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(store.directoryURL);
  auto kept = library::keepDamagedFileAside(kOverrideChangeLogFilename, directory.get(), "unfollowed");
  iconsLog().error("The system icon override changes in {} do not follow the saved copy; the file is kept as {}",
                   {platform::pub(store.changeLogURL.string()), platform::pub(kept.value_or("(not kept)"))});
  throw SystemIconOverrideStoreError::damagedSnapshot(store.changeLogURL.string(), kept, false);
}

std::uint64_t nextRevision(std::uint64_t revision) { return revision == UINT64_MAX ? revision : revision + 1; }

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

enum class BoundedRead { ok, absent, overLimit, unreadable, directory };

}  // namespace

// What a stored file was right after this process read or wrote it: absent, or the same object (device and
// inode) of the same size and modification and change times, ending in the same bytes. Every write of the store
// replaces a file (a new object) or appends to it (a new size and times), so a file whose mark is the one taken
// when it was read (from the descriptor it was read through) or right after a write (under the lock) still holds
// those bytes. The times are coarse: a rewrite in place of the same size within one clock tick keeps them, and
// the tail (where a document writes its revision and a record file its last record) catches such a rewrite
// unless it leaves the last kTailBytes as they were.
struct OverrideFileMark {
  static constexpr std::int64_t kTailBytes = 4096;
  bool present = false;
  platform::FileVersion version;
  platform::Bytes tail;
  bool operator==(const OverrideFileMark&) const = default;
};

namespace {

// The object, size and times of an open regular file (a directory when asked), no tail; nothing when they
// cannot be told.
std::optional<OverrideFileMark> identityMark(int fd, bool directory = false) {
  try {
    const platform::FileIdentity identity = platform::identityOfDescriptor(fd);
    if (!(directory ? identity.isDirectory() : identity.isRegularFile())) return std::nullopt;
    OverrideFileMark mark;
    mark.present = true;
    mark.version = platform::versionOf(identity);
    return mark;
  } catch (...) {
    return std::nullopt;
  }
}

// A directory's mark without its change time: opening the store directory sets its mode again, which moves the
// change time; an entry made, removed or renamed moves the modification time.
std::optional<OverrideFileMark> directoryMark(int fd) {
  std::optional<OverrideFileMark> mark = identityMark(fd, true);
  if (mark) mark->version.changed = platform::Timespec64{};
  return mark;
}

void takeTail(OverrideFileMark& mark, platform::ByteView bytes) {
  const std::size_t length = std::min<std::size_t>(bytes.size(), OverrideFileMark::kTailBytes);
  mark.tail.assign(bytes.end() - static_cast<std::ptrdiff_t>(length), bytes.end());
}

// The mark of the file at a name as it stands (absent: a mark without presence); nothing when it cannot be told
// (not a regular file, an error).
std::optional<OverrideFileMark> markAt(const fs::path& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return errno == ENOENT ? std::optional<OverrideFileMark>(OverrideFileMark{}) : std::nullopt;
  std::optional<OverrideFileMark> mark = identityMark(file.fd);
  if (!mark) return std::nullopt;
  const auto length = static_cast<std::size_t>(std::min<std::int64_t>(mark->version.size, OverrideFileMark::kTailBytes));
  mark->tail.assign(length, 0);
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n = ::pread(file.fd, mark->tail.data() + filled, length - filled,
                              static_cast<off_t>(mark->version.size - static_cast<std::int64_t>(length) +
                                                 static_cast<std::int64_t>(filled)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    filled += static_cast<std::size_t>(n);
  }
  return mark;
}

// Reads a regular file that is not a symbolic link, at most `limit` bytes. `mark`, when given, receives the
// file's mark when its identity stayed the same through the read (else nothing).
BoundedRead readBounded(const fs::path& path, std::int64_t limit, platform::Bytes& out,
                        std::optional<OverrideFileMark>* mark = nullptr) {
  if (mark) mark->reset();
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0 && errno == ENOENT && mark) *mark = OverrideFileMark{};
  if (file.fd < 0) return errno == ENOENT || errno == ENOTDIR ? BoundedRead::absent : BoundedRead::unreadable;
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return BoundedRead::unreadable;
  if (S_ISDIR(status.st_mode)) return BoundedRead::directory;
  if (!S_ISREG(status.st_mode)) return BoundedRead::unreadable;
  if (status.st_size > limit) return BoundedRead::overLimit;
  const std::optional<OverrideFileMark> before = mark ? identityMark(file.fd) : std::nullopt;
  out.assign(static_cast<std::size_t>(status.st_size), 0);
  std::size_t filled = 0;
  while (true) {
    if (filled == out.size()) {
      // The file may have grown since fstat: one more byte tells.
      if (static_cast<std::int64_t>(out.size()) >= limit + 1) return BoundedRead::overLimit;
      out.resize(std::min<std::size_t>(out.size() + 65536, static_cast<std::size_t>(limit) + 1));
    }
    const ssize_t n = ::read(file.fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return BoundedRead::unreadable;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  if (static_cast<std::int64_t>(filled) > limit) return BoundedRead::overLimit;
  if (before && before->version.size == static_cast<std::int64_t>(filled) && identityMark(file.fd) == before) {
    *mark = before;
    takeTail(**mark, out);
  }
  return BoundedRead::ok;
}

}  // namespace

// ---- What this process last read or wrote ----

struct SystemIconOverrideStore::CopyReading {
  CopyState state = CopyState::absent;
  // The file's mark when its bytes are known (read or written by this process), else nothing.
  std::optional<OverrideFileMark> mark;
  // The exact bytes, for an accepted or an undecodable copy.
  std::shared_ptr<const platform::Bytes> bytes;
  // The decoded snapshot of an accepted copy.
  std::shared_ptr<const Snapshot> snapshot;
};

// One record of the change log: what a change set, what it removed, and the revision it made.
struct ChangeRecord {
  SystemIconOverrideSnapshot set;  // the entries set, the whole deletion queue, the new revision
  std::vector<std::string> removedPendingOverrides;
  std::vector<std::string> removedRecords;
};

struct SystemIconOverrideStore::ChangeLogReading {
  bool exists = false;
  // The complete, intact records, in order (consecutive revisions), and the bytes they take from the start
  // (kept only when a torn record follows them: the next change writes them anew).
  std::vector<std::shared_ptr<const ChangeRecord>> records;
  std::size_t intactSize = 0;
  std::shared_ptr<const platform::Bytes> intactBytes;
  // The file's size: more than the intact bytes when a torn record ends it.
  std::size_t fileBytes = 0;
  // The file's mark as this process read or wrote it (absent included), else nothing.
  std::optional<OverrideFileMark> mark;
  std::uint64_t lastRevision() const { return records.empty() ? 0 : records.back()->set.revision; }
};

struct SystemIconOverrideStore::Working {
  Snapshot snapshot;
  bool indexed = false;
  std::unordered_map<std::string, std::size_t> assetUses, tokenUses;

  void index() {
    if (indexed) return;
    assetUses.clear();
    tokenUses.clear();
    assetUses.reserve(snapshot.records.size() + snapshot.pendingOverrides.size());
    tokenUses.reserve(snapshot.pendingOverrides.size());
    for (const auto& [key, record] : snapshot.records) ++assetUses[record.assetFilename];
    for (const auto& [key, record] : snapshot.pendingOverrides) {
      ++assetUses[record.assetFilename];
      ++tokenUses[record.token];
    }
    indexed = true;
  }
  static void count(std::unordered_map<std::string, std::size_t>& uses, const std::string& name, bool add) {
    if (add) {
      ++uses[name];
      return;
    }
    auto it = uses.find(name);
    if (it != uses.end() && --it->second == 0) uses.erase(it);
  }
  void counted(const SystemIconOverrideRecord& record, bool add) {
    if (indexed) count(assetUses, record.assetFilename, add);
  }
  void counted(const SystemIconOverridePendingRecord& record, bool add) {
    if (!indexed) return;
    count(assetUses, record.assetFilename, add);
    count(tokenUses, record.token, add);
  }
  std::size_t uses(const std::unordered_map<std::string, std::size_t>& of, const std::string& name) const {
    auto it = of.find(name);
    return it == of.end() ? 0 : it->second;
  }
};

struct SystemIconOverrideStore::BestState {
  std::shared_ptr<const Snapshot> state;
  Source source = Source::empty;
  // The working state the last hold left, when the state is it.
  std::shared_ptr<Working> working;
};

struct SystemIconOverrideStore::KnownCopies {
  // What the last hold of this process that returned left: the copies, the record file and the state, with the
  // defaults' generation. The next hold uses it when every file still bears the mark it had then and the
  // defaults did not change; otherwise it reads everything afresh. directory: the directory's mark at the end of
  // that hold, when its listing had been clean.
  struct Settled {
    CopyReading primary, backup;
    std::shared_ptr<ChangeLogReading> changeLog;
    std::uint64_t mirrorGeneration = 0;
    std::shared_ptr<const Snapshot> state;
    std::optional<OverrideFileMark> directory;
    // The working state whose snapshot is `state`, when it is one.
    std::shared_ptr<Working> working;
  };

  // A decoded, valid snapshot of the given bytes: met again, the bytes are compared instead of decoded.
  std::shared_ptr<const Snapshot> decode(platform::ByteView bytes) {
    {
      std::lock_guard guard(lock);
      for (const Decoded& entry : decoded) {
        if (entry.bytes->size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), entry.bytes->begin()))
          return entry.snapshot;
      }
    }
    std::optional<Snapshot> snapshot = SystemIconOverrideStore::decodeSnapshot(bytes);  // throws unsupportedSchema
    if (!snapshot) return nullptr;
    auto kept = std::make_shared<const Snapshot>(std::move(*snapshot));
    remember(std::make_shared<const platform::Bytes>(bytes.begin(), bytes.end()), kept);
    return kept;
  }
  // encodedSize: the bytes are the snapshot's own encoding.
  void remember(std::shared_ptr<const platform::Bytes> bytes, std::shared_ptr<const Snapshot> snapshot,
                bool encoded = false) {
    const std::optional<std::size_t> size = encoded ? std::optional(bytes->size()) : std::nullopt;
    std::lock_guard guard(lock);
    for (auto it = decoded.begin(); it != decoded.end(); ++it) {
      if (*it->bytes == *bytes) {
        decoded.erase(it);
        break;
      }
    }
    decoded.push_front(Decoded{std::move(bytes), std::move(snapshot), size});
    if (decoded.size() > kCapacity) decoded.pop_back();
  }

  // The copies as this thread last read or wrote them while it holds the lock (nobody else writes them then).
  void beginHold() {
    std::lock_guard guard(lock);
    holder = std::this_thread::get_id();
    reset();
    offered = std::move(settled);
    settled.reset();
  }
  // succeeded: the operation returned (no exception left it); directoryFd: the store directory.
  void endHold(bool succeeded, int directoryFd) {
    std::optional<OverrideFileMark> directory;
    if (succeeded && listingClean) directory = directoryMark(directoryFd);
    std::lock_guard guard(lock);
    holder = std::thread::id();
    offered.reset();
    // Only a state that a reading of the files would give again: the primary holds the copy the state was
    // loaded from or saved as, the backup a valid copy, the record file the records that follow it, each as
    // this hold read or wrote it.
    // After a write that failed the files are read again.
    if (succeeded && !failedWrite && primary && primary->state == CopyState::accepted && primary->mark && backup &&
        backup->state == CopyState::accepted && backup->mark && changeLog && changeLog->mark && validBase &&
        candidate && candidate == primary->snapshot && mirrorGeneration) {
      settled = Settled{*primary, *backup, changeLog, *mirrorGeneration, validBase, directory,
                        working && validBase.get() == &working->snapshot ? working : nullptr};
    }
    reset();
  }
  void reset() {
    primary.reset();
    backup.reset();
    validBase.reset();
    working.reset();
    lastUndo.reset();
    failedWrite = false;
    candidate.reset();
    changeLog.reset();
    mirrorGeneration.reset();
    listingClean = false;
    listingSkippable = false;
  }
  // The state the last hold left, when it still stands; nothing (and nothing left) otherwise.
  std::optional<Settled> takeOffered() {
    std::lock_guard guard(lock);
    std::optional<Settled> taken = std::move(offered);
    offered.reset();
    return taken;
  }
  bool holding() {
    std::lock_guard guard(lock);
    return holder == std::this_thread::get_id();
  }

  // The size of the snapshot's own encoding (which a copy written by someone else may not have), worked out
  // once per decoded copy.
  std::size_t encodedSize(const std::shared_ptr<const Snapshot>& snapshot) {
    {
      std::lock_guard guard(lock);
      for (const Decoded& entry : decoded) {
        if (entry.snapshot == snapshot && entry.encodedSize) return *entry.encodedSize;
      }
    }
    const std::size_t size = SystemIconOverrideStore::encodeSnapshot(*snapshot).size();
    std::lock_guard guard(lock);
    for (Decoded& entry : decoded) {
      if (entry.snapshot == snapshot) entry.encodedSize = size;
    }
    return size;
  }

  static constexpr std::size_t kCapacity = 3;
  struct Decoded {
    std::shared_ptr<const platform::Bytes> bytes;
    std::shared_ptr<const Snapshot> snapshot;
    std::optional<std::size_t> encodedSize;
  };
  std::mutex lock;
  std::deque<Decoded> decoded;
  std::thread::id holder;
  std::optional<CopyReading> primary, backup;
  // The last snapshot that passed the rules in this hold (loaded or saved): the working state's snapshot once it
  // is loaded, while that holds what the files hold.
  std::shared_ptr<const Snapshot> validBase;
  // The state the operations of this hold read and change in place.
  std::shared_ptr<Working> working;
  // What the last recorded change of this hold replaced (the state before it is what a fold gives the backup).
  std::shared_ptr<const ChangeUndo> lastUndo;
  // A write of this hold failed part way: the state it leaves is not taken by the next hold.
  bool failedWrite = false;
  // The copy this hold loaded the state from or saved it as: the state is it changed by the record file.
  std::shared_ptr<const Snapshot> candidate;
  // The record file as this hold last read or wrote it (a record appended is added in place).
  std::shared_ptr<ChangeLogReading> changeLog;
  // The defaults' generation when this hold read or wrote the mirror.
  std::optional<std::uint64_t> mirrorGeneration;
  // This hold's listing of the directory left nothing that a later listing could act on (every image named
  // in the snapshot or queued); listingSkippable: the directory is as the last such hold left it.
  bool listingClean = false;
  bool listingSkippable = false;

  std::optional<Settled> settled, offered;
};

// ---- Construction and directories ----

SystemIconOverrideStore::SystemIconOverrideStore(Configuration c)
    : directoryURL(c.directoryURL),
      legacyAssetsDirectoryURL(c.legacyAssetsDirectoryURL.value_or(c.directoryURL)),
      primaryURL(c.directoryURL / kOverrideManifestFilename),
      backupURL(c.directoryURL / kOverrideBackupFilename),
      changeLogURL(c.directoryURL / kOverrideChangeLogFilename),
      defaults(std::move(c.defaults)),
      applicationResolver(std::move(c.applicationResolver)),
      homeDirectory(rules::standardizedPath(c.homeDirectory)),
      paths(std::move(c.paths)),
      lockWaitBound(c.lockWaitBound),
      changeLogFoldBytes(c.changeLogFoldBytes),
      known_(std::make_shared<KnownCopies>()) {}

std::shared_ptr<SystemIconOverrideStore> SystemIconOverrideStore::standard(
    const platform::Paths& paths, std::shared_ptr<platform::UserDefaults> defaults,
    ApplicationResolver applicationResolver, const std::optional<std::string>& mainBundleIdentifier) {
  Configuration configuration{defaultDirectoryURL(mainBundleIdentifier, paths), defaultLegacyAssetsDirectoryURL(paths),
                              std::move(defaults), std::move(applicationResolver),
                              platform::Paths::home().string(), paths};
  return std::make_shared<SystemIconOverrideStore>(std::move(configuration));
}

int SystemIconOverrideStore::priority(Source source) {
  static constexpr int table[] = {4, 2, 3, 1, 0};
  return table[static_cast<int>(source)];
}

fs::path SystemIconOverrideStore::defaultDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                      const platform::Paths& paths) {
  const bool local = bundleIdentifier && bundleIdentifier->ends_with(".Local");
  return paths.userApplicationSupport() / (local ? "Quillet Local" : "Quillet") / "SystemIcons";
}

fs::path SystemIconOverrideStore::defaultLegacyAssetsDirectoryURL(const platform::Paths& paths) {
  return paths.userApplicationSupport() / "Kavro" / "SystemIcons";
}

void SystemIconOverrideStore::requirePrivateDirectory() const {
  try {
    library::openPrivateDirectory(directoryURL);
  } catch (...) {
    throw StoreError(Kind::unsafeManagedDirectory);
  }
}

std::optional<platform::Bytes> SystemIconOverrideStore::readValidatedImage(const fs::path& fileURL) {
  platform::Bytes bytes;
  if (readBounded(fileURL, kMaximumOverrideImageBytes, bytes) != BoundedRead::ok || !isValidOverrideImage(bytes))
    return std::nullopt;
  return bytes;
}

// ---- Lock ----

SystemIconOverrideStore::ManifestLock::ManifestLock(const SystemIconOverrideStore& store) {
  store.requirePrivateDirectory();
  const std::string directory = rules::standardizedPath(store.directoryURL.string());
  FileDescriptor directoryFd{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (directoryFd.fd < 0) throw StoreError(Kind::unsafeManagedDirectory);
  const std::string lockPath = (fs::path(directory) / store.lockFilename).string();
  FileDescriptor lockFd;
  try {
    lockFd.fd = library::lockFileWithinBound(store.lockFilename, directoryFd.fd, lockPath, store.lockWaitBound);
  } catch (const library::LockWaitExpired&) {
    throw StoreError::lockBusy(lockPath);
  } catch (...) {
    throw StoreError(Kind::unsafeManagedDirectory);
  }
  directoryFd_ = std::exchange(directoryFd.fd, -1);
  lockFd_ = std::exchange(lockFd.fd, -1);
  known_ = store.known_;
  exceptions_ = std::uncaught_exceptions();
  known_->beginHold();
}

SystemIconOverrideStore::ManifestLock::~ManifestLock() {
  known_->endHold(std::uncaught_exceptions() == exceptions_, directoryFd_);
  ::flock(lockFd_, LOCK_UN);
  ::close(lockFd_);
  ::close(directoryFd_);
}

// ---- Loading ----

SystemIconOverrideStore::CopyReading SystemIconOverrideStore::readCopy(const fs::path& fileURL) const {
  CopyReading reading;
  auto bytes = std::make_shared<platform::Bytes>();
  const BoundedRead read = readBounded(fileURL, maximumSnapshotBytes, *bytes, &reading.mark);
  // Only an accepted copy is taken on trust later; anything else is read again.
  if (read != BoundedRead::ok) reading.mark.reset();
  switch (read) {
    case BoundedRead::absent:
      reading.state = CopyState::absent;
      return reading;
    case BoundedRead::unreadable:
      reading.state = CopyState::unreadable;
      return reading;
    case BoundedRead::directory:
      reading.state = CopyState::directory;
      return reading;
    case BoundedRead::overLimit:
      reading.state = CopyState::tooLarge;
      return reading;
    case BoundedRead::ok:
      break;
  }
  try {
    reading.snapshot = known_->decode(*bytes);
  } catch (const StoreError& error) {
    // Written by a newer version: refused, and kept under a second name before anything can replace it.
    if (error.kind() == Kind::unsupportedSchema) {
      library::DirectoryDescriptor directory = library::openPrivateDirectory(fileURL.parent_path());
      library::keepDamagedFileAside(fileURL.filename().string(), directory.get(), "newer-schema");
    }
    throw;
  }
  reading.state = reading.snapshot ? CopyState::accepted : CopyState::undecodable;
  reading.bytes = std::move(bytes);
  return reading;
}

std::optional<SystemIconOverrideStore::Candidate> SystemIconOverrideStore::readCandidate(const fs::path& fileURL,
                                                                                         Source source, bool& tooLarge,
                                                                                         CopyState* state) const {
  CopyReading reading = readCopy(fileURL);
  if (state) *state = reading.state;
  if (reading.state == CopyState::tooLarge) tooLarge = true;
  if (reading.state != CopyState::accepted) return std::nullopt;
  return Candidate{*reading.snapshot, source, *reading.bytes};
}

std::optional<std::string> SystemIconOverrideStore::keepCopyAside(const fs::path& fileURL, CopyState state) const {
  const char* why = nullptr;
  switch (state) {
    case CopyState::absent:
    case CopyState::accepted:
      return std::nullopt;
    case CopyState::directory:
      // Moved aside whole, so that the name is free for the next document.
      why = "unreadable";
      break;
    case CopyState::unreadable:
      why = "unreadable";
      break;
    case CopyState::tooLarge:
      why = "too-large";
      break;
    case CopyState::undecodable:
      why = "damaged";
      break;
  }
  library::DirectoryDescriptor directory = library::openPrivateDirectory(fileURL.parent_path());
  return library::keepDamagedFileAside(fileURL.filename().string(), directory.get(), why);
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadBestCandidate() const {
  bool damagedCopySeen = false;
  return loadBestCandidate(damagedCopySeen);
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadBestCandidate(
    bool& damagedCopySeen) const {
  BestState best = loadBestState(damagedCopySeen);
  return {*best.state, best.source};
}

SystemIconOverrideStore::BestState SystemIconOverrideStore::loadBestState(bool& damagedCopySeen) const {
  requirePrivateDirectory();
  const bool holding = known_->holding();
  if (holding) {
    // The state the last operation of this process left, while no file changed since and the defaults hold the
    // mirror as it was then: what reading them all again would give.
    if (std::optional<KnownCopies::Settled> settled = known_->takeOffered()) {
      const auto same = [](const std::optional<OverrideFileMark>& known, const fs::path& url) {
        return known && markAt(url) == known;
      };
      if (defaults->generation() == settled->mirrorGeneration && same(settled->primary.mark, primaryURL) &&
          same(settled->backup.mark, backupURL) && same(settled->changeLog->mark, changeLogURL)) {
        bool directoryAsLeft = false;
        if (settled->directory) {
          FileDescriptor directory{
              ::open(directoryURL.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)};
          directoryAsLeft = directory.fd >= 0 && directoryMark(directory.fd) == settled->directory;
        }
        std::lock_guard guard(known_->lock);
        known_->primary = settled->primary;
        known_->backup = settled->backup;
        known_->changeLog = settled->changeLog;
        known_->validBase = settled->state;
        known_->candidate = settled->primary.snapshot;
        known_->mirrorGeneration = settled->mirrorGeneration;
        known_->listingSkippable = directoryAsLeft;
        return BestState{settled->state, Source::primary, settled->working};
      }
    }
  }
  CopyReading primary = readCopy(primaryURL);
  CopyReading backup = readCopy(backupURL);
  bool tooLarge = primary.state == CopyState::tooLarge || backup.state == CopyState::tooLarge;
  // A copy that exists but was not accepted is kept before any repair or save can replace it. A directory at
  // either name holds no copy at all: it is moved aside whole and stands in nobody's way.
  std::optional<std::string> primaryKeptAs;
  for (CopyReading* copy : {&primary, &backup}) {
    const fs::path& url = copy == &primary ? primaryURL : backupURL;
    if (copy->state == CopyState::absent || copy->state == CopyState::accepted) continue;
    if (copy->state == CopyState::directory) {
      keepCopyAside(url, copy->state);
      *copy = CopyReading{};
      continue;
    }
    damagedCopySeen = true;
    auto kept = keepCopyAside(url, copy->state);
    if (copy == &primary) primaryKeptAs = std::move(kept);
  }
  struct Choice {
    std::shared_ptr<const Snapshot> snapshot;
    Source source;
    std::shared_ptr<const platform::Bytes> bytes;
  };
  std::vector<Choice> candidates;
  if (primary.state == CopyState::accepted) candidates.push_back({primary.snapshot, Source::primary, primary.bytes});
  if (backup.state == CopyState::accepted) candidates.push_back({backup.snapshot, Source::backup, backup.bytes});
  // Taken before the mirror is read: a change in between reads as a change next time.
  const std::uint64_t mirrorGeneration = defaults->generation();
  if (auto mirror = defaults->data(snapshotDefaultsKey)) {
    if (static_cast<std::int64_t>(mirror->size()) > maximumSnapshotBytes) {
      tooLarge = true;
    } else if (auto snapshot = known_->decode(*mirror)) {
      candidates.push_back({std::move(snapshot), Source::defaultsSnapshot,
                            std::make_shared<const platform::Bytes>(std::move(*mirror))});
    }
  }
  // Read before anything is repaired: a record file that cannot be read changes nothing.
  auto changeLog = std::make_shared<ChangeLogReading>(readChangeLog());
  std::shared_ptr<const Snapshot> candidate;
  const auto remember = [&](std::shared_ptr<const Snapshot> base) {
    if (!holding) return;
    std::lock_guard guard(known_->lock);
    known_->mirrorGeneration = mirrorGeneration;
    known_->primary = primary;
    known_->backup = backup;
    known_->validBase = std::move(base);
    known_->changeLog = changeLog;
    known_->candidate = candidate;
  };
  if (!candidates.empty()) {
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const auto& a = *candidates[i].snapshot;
      const auto& b = *candidates[chosen].snapshot;
      if (a.revision > b.revision ||
          (a.revision == b.revision && priority(candidates[i].source) > priority(candidates[chosen].source)))
        chosen = i;
    }
    const Choice& best = candidates[chosen];
    candidate = best.snapshot;
    std::shared_ptr<const Snapshot> state = best.snapshot;
    if (!changeLog->records.empty() && changeLog->lastRevision() > state->revision) {
      state = std::make_shared<const Snapshot>(replayChanges(*state, *changeLog));
    }
    if (best.source != Source::primary && primary.state != CopyState::directory) {
      try {
        writeManagedFile(*best.bytes, primaryURL);
        primary = CopyReading{CopyState::accepted, markAt(primaryURL), best.bytes, best.snapshot};
      } catch (...) {
        // The copy that was chosen is still returned; the next save writes the primary.
      }
    }
    remember(state);
    return BestState{std::move(state), best.source, nullptr};
  }
  if (tooLarge) throw StoreError(Kind::snapshotTooLarge);
  if (damagedCopySeen) {
    const bool primaryDamaged = primary.state != CopyState::absent;
    throw StoreError::damagedSnapshot((primaryDamaged ? primaryURL : backupURL).string(),
                                      primaryDamaged ? primaryKeptAs : std::nullopt,
                                      (primaryDamaged ? primary.state : backup.state) == CopyState::directory);
  }
  // Records without any copy they could follow.
  if (!changeLog->records.empty()) refuseUnfollowedChanges(*this);
  remember(nullptr);
  Snapshot legacy = loadLegacySnapshot();
  if (!legacy.records.empty())
    return BestState{std::make_shared<const Snapshot>(std::move(legacy)), Source::legacyDefaults, nullptr};
  return BestState{std::make_shared<const Snapshot>(), Source::empty, nullptr};
}

SystemIconOverrideSnapshot SystemIconOverrideStore::loadLegacySnapshot() const {
  Snapshot snapshot;
  auto dictionary = defaults->dictionary(legacyOverridesKey);
  if (!dictionary) return snapshot;
  for (const auto& [key, value] : *dictionary) {
    if (!value.as<std::string>()) return snapshot;
  }
  for (const auto& [identifier, value] : *dictionary) {  // std::map: ascending identifiers
    if (!isValidBundleIdentifier(identifier)) continue;
    const std::string path = rules::standardizedPath(*value.as<std::string>());
    if (!path.starts_with("/")) continue;
    auto target = resolveInstalledApplicationTarget(path, identifier, homeDirectory, paths);
    if (!target && applicationResolver) {
      if (auto url = applicationResolver(identifier)) target = resolveInstalledApplicationTarget(*url, identifier, homeDirectory, paths);
    }
    if (!target) continue;
    const std::string name = identifier + kManagedAssetSuffix;
    if (!library::isSafeManagedFilename(name)) throw StoreError(Kind::invalidBundleIdentifier);
    const fs::path inStore = directoryURL / name;
    const fs::path inLegacy = legacyAssetsDirectoryURL / name;
    bool fromLegacy = false;
    auto image = readValidatedImage(inStore);
    if (!image) {
      image = readValidatedImage(inLegacy);
      fromLegacy = true;
    }
    if (!image) continue;
    if (fromLegacy && rules::standardizedPath(inStore.string()) != rules::standardizedPath(inLegacy.string()))
      writeManagedFile(*image, inStore);
    snapshot.records[identifier] = SystemIconOverrideRecord{target->url, name, SystemIconOverrideRecord::State::active};
  }
  return snapshot;
}

std::vector<std::string> SystemIconOverrideStore::pendingDeletionsAfterDeleting(const Snapshot& snapshot) const {
  std::vector<std::string> kept;
  if (snapshot.pendingDeletionFilenames.empty()) return kept;
  std::set<std::string> distinct(snapshot.pendingDeletionFilenames.begin(), snapshot.pendingDeletionFilenames.end());
  // The working state counts the names its entries use; otherwise a short queue (the usual one) looks each name
  // up among the entries instead of indexing them all.
  std::shared_ptr<Working> working;
  if (known_->holding()) {
    std::lock_guard guard(known_->lock);
    if (known_->working && &known_->working->snapshot == &snapshot) working = known_->working;
  }
  if (working) working->index();
  std::set<std::string_view> index;
  if (!working && distinct.size() > 16) {
    for (const auto& [key, record] : snapshot.records) index.insert(record.assetFilename);
    for (const auto& [key, record] : snapshot.pendingOverrides) index.insert(record.assetFilename);
  }
  const auto referenced = [&](const std::string& name) {
    if (working) return working->uses(working->assetUses, name) > 0;
    if (distinct.size() > 16) return index.count(name) > 0;
    for (const auto& [key, record] : snapshot.records)
      if (record.assetFilename == name) return true;
    for (const auto& [key, record] : snapshot.pendingOverrides)
      if (record.assetFilename == name) return true;
    return false;
  };
  for (const std::string& name : distinct) {
    if (!library::isSafeManagedFilename(name) || referenced(name)) continue;
    try {
      library::removeFileDurably(name, directoryURL);
    } catch (...) {
      kept.push_back(name);
    }
  }
  return kept;
}

bool SystemIconOverrideStore::normalizeSnapshot(Snapshot& snapshot, bool deletesFiles) const {
  requirePrivateDirectory();
  bool changed = false;
  std::vector<std::string> kept =
      deletesFiles ? pendingDeletionsAfterDeleting(snapshot) : snapshot.pendingDeletionFilenames;
  if (kept != snapshot.pendingDeletionFilenames) {
    snapshot.pendingDeletionFilenames = std::move(kept);
    changed = true;
  }

  // The directory as the last operation of this process left it, when that one's listing (or the one it relied
  // on) left nothing to act on: a listing now finds the same. Every change queues the images it stops naming,
  // and only a stage adds one (named in the snapshot).
  const bool holding = known_->holding();
  if (holding && deletesFiles) {
    std::lock_guard guard(known_->lock);
    if (known_->listingSkippable) {
      known_->listingClean = true;
      return changed;
    }
  }
  std::set<std::string> referenced;
  for (const auto& [key, record] : snapshot.records) referenced.insert(record.assetFilename);
  for (const auto& [key, record] : snapshot.pendingOverrides) referenced.insert(record.assetFilename);
  const std::set<std::string> queued(snapshot.pendingDeletionFilenames.begin(), snapshot.pendingDeletionFilenames.end());
  // Whether every image left in the directory is named in the snapshot or queued.
  bool clean = true;

  std::vector<std::string> names;
  {
    const std::string directory = rules::standardizedPath(directoryURL.string());
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) platform::throwPosixFileError(directory, errno);
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      const int code = errno;
      ::close(fd);
      platform::throwPosixFileError(directory, code);
    }
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0) platform::throwPosixFileError(directory, code);
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (platform::lowercasedPathExtension(name) != "png") continue;
    if (referenced.count(name) || queued.count(name)) continue;
    if (isManagedAssetFilename(name)) {
      // After a damaged copy the chosen snapshot may be older than what the user saved: keep every asset.
      if (!deletesFiles) {
        clean = false;
        continue;
      }
      try {
        library::removeFileDurably(name, directoryURL);
      } catch (...) {
        snapshot.pendingDeletionFilenames.push_back(name);
      }
      changed = true;
      continue;
    }
    if (!name.ends_with(kManagedAssetSuffix)) continue;
    // A stray image not adopted now may be adopted by a later listing (another snapshot or resolver answer).
    clean = false;
    const std::string stem = name.substr(0, name.size() - 4);
    // A stray "<identifier>.png" is adopted only for an application without a saved record: a record already
    // names its own asset and state (a restored icon must not come back as active).
    if (!isValidBundleIdentifier(stem) || snapshot.pendingOverrides.count(stem) || snapshot.records.count(stem)) continue;
    if (!readValidatedImage(directoryURL / name) || !applicationResolver) continue;
    auto url = applicationResolver(stem);
    if (!url) continue;
    auto target = resolveInstalledApplicationTarget(*url, stem, homeDirectory, paths);
    if (!target) continue;
    snapshot.records[stem] =
        SystemIconOverrideRecord{rules::standardizedPath(target->url), name, SystemIconOverrideRecord::State::active};
    changed = true;
  }
  if (holding && clean && deletesFiles) {
    std::lock_guard guard(known_->lock);
    known_->listingClean = true;
  }
  return changed;
}

// A loaded state made sound (normalizeSnapshot) and brought to the current schema; saved at a new revision when
// either changed it or it came from the legacy defaults. normalized runs, before the save, when the normalisation
// changed an entry.
void SystemIconOverrideStore::settleLoadedSnapshot(Snapshot& snapshot, bool damagedCopySeen, Source source,
                                                   const std::function<void()>& normalized) const {
  const bool changed = normalizeSnapshot(snapshot, !damagedCopySeen);
  if (changed && normalized) normalized();
  bool save = changed || source == Source::legacyDefaults;
  if (snapshot.schemaVersion < kCurrentOverrideSchemaVersion) {
    snapshot.schemaVersion = kCurrentOverrideSchemaVersion;
    save = true;
  }
  if (save) {
    snapshot.revision = nextRevision(snapshot.revision);
    saveSnapshot(snapshot);
  }
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadNormalizedSnapshot()
    const {
  if (!known_->holding()) {
    // Not under this store's lock: nothing is kept for later.
    bool damagedCopySeen = false;
    auto [snapshot, source] = loadBestCandidate(damagedCopySeen);
    settleLoadedSnapshot(snapshot, damagedCopySeen, source);
    return {std::move(snapshot), source};
  }
  const Source source = loadWorkingState();
  return {workingState()->snapshot, source};
}

SystemIconOverrideStore::Source SystemIconOverrideStore::loadWorkingState() const {
  if (!known_->holding()) throw std::logic_error("the override store's state is loaded under its lock");
  bool damagedCopySeen = false;
  BestState best = loadBestState(damagedCopySeen);
  // The state the last hold left is changed in place; a state read from the files is copied once (a decoded
  // copy is shared with what this process knows of the files' bytes).
  std::shared_ptr<Working> working = best.working;
  if (!working || &working->snapshot != best.state.get()) {
    working = std::make_shared<Working>();
    working->snapshot = *best.state;
  }
  {
    std::lock_guard guard(known_->lock);
    known_->working = working;
    // The valid state loaded is the working state's snapshot (the same values).
    if (known_->validBase) known_->validBase = std::shared_ptr<const Snapshot>(working, &working->snapshot);
  }
  Snapshot& snapshot = working->snapshot;
  try {
    settleLoadedSnapshot(snapshot, damagedCopySeen, best.source, [&] { working->indexed = false; });
  } catch (...) {
    // The state may have changed in memory only: nothing of it is kept.
    std::lock_guard guard(known_->lock);
    known_->working.reset();
    known_->validBase.reset();
    known_->failedWrite = true;
    throw;
  }
  return best.source;
}

const SystemIconOverrideSnapshot& SystemIconOverrideStore::workingSnapshot() const { return workingState()->snapshot; }

std::shared_ptr<SystemIconOverrideStore::Working> SystemIconOverrideStore::workingState() const {
  std::shared_ptr<Working> working;
  if (known_->holding()) {
    std::lock_guard guard(known_->lock);
    working = known_->working;
  }
  if (!working) throw std::logic_error("the override store's state is changed after it is loaded under its lock");
  return working;
}

std::pair<SystemIconOverrideSnapshot, SystemIconOverrideStore::Source> SystemIconOverrideStore::loadSnapshot() const {
  return withManifestLock([&] { return loadNormalizedSnapshot(); });
}

// ---- The change log ----

namespace {

// "R <body bytes> <SHA-256 of the body>\n" <body> "\n"; the body is the removals (one JSON object of two sorted
// identifier arrays), "\n", and the change as a snapshot document of the entries it set.
constexpr std::size_t kChangeHeaderLimit = 96;

// The keys the change touched that `after` lacks (and had before), and the entries of `after` it set to other
// values than before: one look-up per touched key.
template <class Map, class Before>
void changedEntries(const Before& before, const Map& after, std::vector<std::string>& removed, Map& set) {
  for (const auto& [key, value] : before) {
    auto now = after.find(key);
    if (now == after.end()) {
      if (value) removed.push_back(key);
    } else if (!value || !(*value == now->second)) {
      set.emplace_hint(set.end(), *now);
    }
  }
}

ChangeRecord makeChange(const SystemIconOverrideStore::ChangeUndo& undo, const SystemIconOverrideSnapshot& after) {
  ChangeRecord change;
  change.set.revision = after.revision;
  change.set.schemaVersion = after.schemaVersion;
  change.set.pendingDeletionFilenames = after.pendingDeletionFilenames;
  changedEntries(undo.pendingOverrides, after.pendingOverrides, change.removedPendingOverrides,
                 change.set.pendingOverrides);
  changedEntries(undo.records, after.records, change.removedRecords, change.set.records);
  return change;
}

}  // namespace

// isValidSnapshotChange for the working state, made from a valid snapshot by `change` (makeChange's): only the
// entries it sets are checked, and each of their images and tokens is counted among all entries (an entry that
// did not change cannot collide with another that did not: the valid snapshot held both).
static bool isValidChange(const ChangeRecord& change, SystemIconOverrideStore::Working& working) {
  using Store = SystemIconOverrideStore;
  const SystemIconOverrideSnapshot& after = working.snapshot;
  working.index();
  for (const std::string& name : after.pendingDeletionFilenames) {
    if (!library::isSafeManagedFilename(name)) return false;
  }
  if (after.schemaVersion <= 2 ? !after.pendingOverrides.empty()
                               : after.pendingOverrides.size() > kMaximumPendingOverrides)
    return false;
  for (const auto& [key, record] : change.set.records) {
    if (!Store::isValidBundleIdentifier(key)) return false;
    if (record.assetFilename != key + kManagedAssetSuffix && !Store::isManagedAssetFilename(record.assetFilename))
      return false;
    if (!record.applicationPath.starts_with("/")) return false;
  }
  for (const auto& [key, record] : change.set.pendingOverrides) {
    if (!Store::isValidPendingRecord(key, record)) return false;
  }
  for (const auto& [key, record] : change.set.records) {
    if (working.uses(working.assetUses, record.assetFilename) != 1) return false;
  }
  for (const auto& [key, record] : change.set.pendingOverrides) {
    if (working.uses(working.assetUses, record.assetFilename) != 1) return false;
    if (working.uses(working.tokenUses, record.token) != 1) return false;
  }
  return true;
}

namespace {

std::string encodeChangeBody(const ChangeRecord& change) {
  platform::json::TextWriter removals;
  removals.beginObject();
  removals.key("pendingOverrides");
  removals.beginArray();
  for (const std::string& key : change.removedPendingOverrides) removals.string(key);
  removals.endArray();
  removals.key("records");
  removals.beginArray();
  for (const std::string& key : change.removedRecords) removals.string(key);
  removals.endArray();
  removals.endObject();
  return removals.take() + "\n" + SystemIconOverrideStore::encodeSnapshot(change.set);
}

std::string frameChange(const std::string& body) {
  return "R " + std::to_string(body.size()) + " " + platform::sha256Hex(std::string_view(body)) + "\n" + body + "\n";
}

bool identifierList(const nlohmann::json& object, const char* key, std::vector<std::string>& out) {
  const nlohmann::json* list = platform::json::member(object, key);
  if (!list || !list->is_array()) return false;
  for (const auto& item : *list) {
    if (!item.is_string() || !SystemIconOverrideStore::isValidBundleIdentifier(item.get<std::string>())) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// A record's body, or nothing when it is not one; throws unsupportedSchema for a change of a newer schema.
std::optional<ChangeRecord> decodeChangeBody(std::string_view body) {
  const auto newline = body.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  ChangeRecord change;
  try {
    const nlohmann::json removals = platform::json::parse(body.substr(0, newline));
    if (!removals.is_object() || !identifierList(removals, "pendingOverrides", change.removedPendingOverrides) ||
        !identifierList(removals, "records", change.removedRecords))
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string_view document = body.substr(newline + 1);
  auto set = SystemIconOverrideStore::decodeSnapshot(
      platform::ByteView(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
  if (!set || set->schemaVersion != kCurrentOverrideSchemaVersion) return std::nullopt;
  change.set = std::move(*set);
  return change;
}

bool parseHeader(std::string_view header, std::size_t& length, std::string& digest) {
  if (!header.starts_with("R ")) return false;
  header.remove_prefix(2);
  const auto space = header.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 10) return false;
  const std::string_view number = header.substr(0, space);
  if (number.size() > 1 && number[0] == '0') return false;
  length = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  digest = std::string(header.substr(space + 1));
  return SystemIconOverrideStore::isLowercaseHexDigest(digest);
}

}  // namespace

SystemIconOverrideStore::ChangeLogReading SystemIconOverrideStore::readChangeLog() const {
  ChangeLogReading log;
  platform::Bytes bytes;
  const auto refuse = [&](const char* why) -> ChangeLogReading {
    library::DirectoryDescriptor directory = library::openPrivateDirectory(directoryURL);
    auto kept = library::keepDamagedFileAside(kOverrideChangeLogFilename, directory.get(), why);
    iconsLog().error("The system icon override changes in {} cannot be read; the file is kept as {}",
                     {platform::pub(changeLogURL.string()), platform::pub(kept.value_or("(not kept)"))});
    throw StoreError::damagedSnapshot(changeLogURL.string(), kept, false);
  };
  switch (readBounded(changeLogURL, 2 * maximumSnapshotBytes, bytes, &log.mark)) {
    case BoundedRead::absent:
      return log;
    case BoundedRead::directory:
      throw StoreError::damagedSnapshot(changeLogURL.string(), std::nullopt, true);
    case BoundedRead::unreadable:
      return refuse("unreadable");
    case BoundedRead::overLimit:
      return refuse("too-large");
    case BoundedRead::ok:
      break;
  }
  log.exists = true;
  log.fileBytes = bytes.size();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    const auto newline = rest.substr(0, kChangeHeaderLimit).find('\n');
    // Something that is no record: the end of a write cut short when no record starts after it.
    const auto last = [&] { return rest.find("\nR ") == std::string_view::npos; };
    std::size_t length = 0;
    std::string digest;
    if (newline == std::string_view::npos || !parseHeader(rest.substr(0, newline), length, digest)) {
      if (last()) break;
      return refuse("damaged");
    }
    const std::size_t end = newline + 1 + length + 1;
    if (end > rest.size()) {
      if (last()) break;  // the last record, cut short
      return refuse("damaged");
    }
    const std::string_view body = rest.substr(newline + 1, length);
    if (rest[end - 1] != '\n' || platform::sha256Hex(body) != digest) {
      if (end == rest.size()) break;
      return refuse("damaged");
    }
    std::optional<ChangeRecord> change;
    try {
      change = decodeChangeBody(body);
    } catch (const StoreError& error) {
      if (error.kind() == Kind::unsupportedSchema) {
        library::DirectoryDescriptor directory = library::openPrivateDirectory(directoryURL);
        library::keepDamagedFileAside(kOverrideChangeLogFilename, directory.get(), "newer-schema");
      }
      throw;
    }
    if (!change) return refuse("damaged");
    if (!log.records.empty() && change->set.revision != log.lastRevision() + 1) return refuse("damaged");
    log.records.push_back(std::make_shared<const ChangeRecord>(std::move(*change)));
    at += end;
  }
  log.intactSize = at;
  if (at < bytes.size()) {
    bytes.resize(at);
    log.intactBytes = std::make_shared<const platform::Bytes>(std::move(bytes));
  }
  return log;
}

SystemIconOverrideSnapshot SystemIconOverrideStore::replayChanges(const Snapshot& validBase,
                                                                  const ChangeLogReading& log) const {
  const auto refuse = [&] { refuseUnfollowedChanges(*this); };
  Snapshot snapshot = validBase;
  bool applied = false;
  for (const auto& record : log.records) {
    const ChangeRecord& change = *record;
    // Records the copy already holds (it was written after them) are skipped by revision.
    if (change.set.revision <= snapshot.revision) continue;
    if (change.set.revision != snapshot.revision + 1) refuse();
    for (const std::string& key : change.removedPendingOverrides) snapshot.pendingOverrides.erase(key);
    for (const std::string& key : change.removedRecords) snapshot.records.erase(key);
    for (const auto& [key, record] : change.set.pendingOverrides) snapshot.pendingOverrides[key] = record;
    for (const auto& [key, record] : change.set.records) snapshot.records[key] = record;
    snapshot.pendingDeletionFilenames = change.set.pendingDeletionFilenames;
    snapshot.revision = change.set.revision;
    applied = true;
  }
  if (applied &&
      (snapshot.schemaVersion != kCurrentOverrideSchemaVersion || !isValidSnapshotChange(snapshot, validBase)))
    refuse();
  return snapshot;
}

bool SystemIconOverrideStore::recordChange(Change& changed) const {
  if (changeLogFoldBytes && *changeLogFoldBytes <= 0) return false;
  if (!known_->holding()) return false;
  const Snapshot& snapshot = changed.working_->snapshot;
  std::shared_ptr<const Snapshot> base, candidate;
  std::shared_ptr<ChangeLogReading> log;
  std::optional<CopyReading> primary, backup;
  {
    std::lock_guard guard(known_->lock);
    base = known_->validBase;
    candidate = known_->candidate;
    log = known_->changeLog;
    primary = known_->primary;
    backup = known_->backup;
  }
  // Only a change of the valid state this hold loaded (the working state, changed in place), by one revision,
  // while the primary and the backup both hold valid copies of the same schema (a store with a damaged or
  // blocked copy saves whole, which repairs it).
  if (!base || base.get() != &snapshot || !candidate || !log || !primary || primary->state != CopyState::accepted ||
      !backup || backup->state != CopyState::accepted)
    return false;
  const std::uint64_t baseRevision = changed.undo_.revision;
  if (snapshot.schemaVersion != kCurrentOverrideSchemaVersion || snapshot.revision != baseRevision + 1) return false;
  ChangeRecord change = makeChange(changed.undo_, snapshot);
  if (!isValidChange(change, *changed.working_)) throw StoreError(Kind::invalidBundleIdentifier);
  requirePrivateDirectory();
  const std::string frame = frameChange(encodeChangeBody(change));
  // The document the records stand for must stay writable. It is the copy the state was loaded from or saved
  // as, changed by the records of the file; a record's body holds every entry it sets and the whole queue, so
  // each grows the document by less than its body and a separator per entry. Encoded whole only when that
  // bound comes near the limit.
  const std::size_t bound = known_->encodedSize(candidate) + 2 * (log->intactSize + frame.size()) +
                            64 * (log->records.size() + 1);
  if (static_cast<std::int64_t>(bound) > maximumSnapshotBytes &&
      static_cast<std::int64_t>(encodeSnapshot(snapshot).size()) > maximumSnapshotBytes)
    throw StoreError(Kind::snapshotTooLarge);
  library::DirectoryDescriptor directory = library::openPrivateDirectory(directoryURL);
  std::shared_ptr<ChangeLogReading> next;
  const bool follows = log->exists && !log->records.empty() && log->lastRevision() == baseRevision;
  if (follows && log->fileBytes == log->intactSize) {
    // Appended and synced: the change is durable once fsync returns.
    FileDescriptor file{::openat(directory.get(), kOverrideChangeLogFilename,
                                 O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) platform::throwPosixFileError(changeLogURL.string(), errno);
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) platform::throwPosixFileError(changeLogURL.string(), errno);
    if (!S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) != log->fileBytes)
      throw StoreError::damagedSnapshot(changeLogURL.string(), std::nullopt, false);
    // A change that fails is not left to a later load: the file is cut back to its records before it.
    const auto fail = [&](int code) {
      if (::ftruncate(file.fd, static_cast<off_t>(log->fileBytes)) == 0) ::fsync(file.fd);
      platform::throwPosixFileError(changeLogURL.string(), code);
    };
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t count = ::write(file.fd, frame.data() + done, frame.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) fail(count < 0 ? errno : EIO);
      done += static_cast<std::size_t>(count);
    }
    if (platform::filecalls::fsync(file.fd) != 0) fail(errno);
    // The reading of the file grows in place (nothing else holds it while this hold runs).
    next = log;
    next->intactSize = log->intactSize + frame.size();
  } else {
    // A new file (or one whose records the copies already hold, or that a torn record ends): written whole,
    // the intact records that still count kept before the new one.
    platform::Bytes bytes;
    next = std::make_shared<ChangeLogReading>();
    if (follows) {
      if (log->intactBytes) bytes = *log->intactBytes;
      if (bytes.size() != log->intactSize)
        throw StoreError::damagedSnapshot(changeLogURL.string(), std::nullopt, false);
      next->records = log->records;
    }
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    library::writeFileAtomically(bytes, kOverrideChangeLogFilename, directory.get());
    library::removeInterruptedTemporaries(kOverrideChangeLogFilename, directory.get());
    next->intactSize = bytes.size();
  }
  // Durable: the change stays, and what it replaced is what a fold needs for the backup.
  changed.kept_ = true;
  next->exists = true;
  next->fileBytes = next->intactSize;
  next->intactBytes.reset();
  next->mark = markAt(changeLogURL);
  next->records.push_back(std::make_shared<const ChangeRecord>(std::move(change)));
  {
    std::lock_guard guard(known_->lock);
    known_->changeLog = std::move(next);
    known_->lastUndo = std::make_shared<const ChangeUndo>(std::move(changed.undo_));
  }
  return true;
}

void SystemIconOverrideStore::saveChange(Change& change) const {
  if (recordChange(change)) return;
  saveSnapshot(change.working_->snapshot);
  change.kept_ = true;
}

void SystemIconOverrideStore::foldChangesIfDue() const {
  if (!known_->holding()) return;
  std::shared_ptr<const Snapshot> current;
  std::shared_ptr<const ChangeUndo> undo;
  std::shared_ptr<ChangeLogReading> log;
  std::optional<CopyReading> primary;
  {
    std::lock_guard guard(known_->lock);
    current = known_->validBase;
    undo = known_->lastUndo;
    log = known_->changeLog;
    primary = known_->primary;
  }
  if (!current || !log || !log->exists || log->records.empty() || log->lastRevision() != current->revision) return;
  std::int64_t bound = 0;
  if (changeLogFoldBytes) {
    bound = *changeLogFoldBytes;
  } else {
    // A fold writes the backup, the primary and the defaults file; folding once the records outweigh a third
    // of that keeps what a change costs within four times its record.
    std::error_code ignored;
    const auto defaultsBytes = static_cast<std::int64_t>(fs::file_size(defaults->filePath(), ignored));
    const std::int64_t documentBytes =
        primary && primary->bytes ? static_cast<std::int64_t>(primary->bytes->size()) : 0;
    bound = std::clamp<std::int64_t>((2 * documentBytes + (ignored ? 0 : defaultsBytes)) / 3,
                                     kOverrideChangeLogMinimumFoldBytes, maximumSnapshotBytes);
  }
  if (static_cast<std::int64_t>(log->fileBytes) <= bound) return;
  try {
    // The state before the last change: the current one with what that change replaced put back.
    std::shared_ptr<const Snapshot> previous;
    if (undo) {
      auto before = std::make_shared<Snapshot>(*current);
      for (const auto& [key, value] : undo->pendingOverrides) {
        if (value) before->pendingOverrides.insert_or_assign(key, *value);
        else before->pendingOverrides.erase(key);
      }
      for (const auto& [key, value] : undo->records) {
        if (value) before->records.insert_or_assign(key, *value);
        else before->records.erase(key);
      }
      if (undo->pendingDeletionFilenames) before->pendingDeletionFilenames = *undo->pendingDeletionFilenames;
      before->revision = undo->revision;
      previous = std::move(before);
    }
    writeWholeSnapshot(*current, previous);
  } catch (const std::exception& error) {
    // The changes are durable as records; the next change tries the fold again.
    iconsLog().error("Could not fold the system icon override changes into the manifest: {}",
                     {platform::pub(library::failureDescription(error))});
  }
}

void SystemIconOverrideStore::removeChangeLog() const {
  std::shared_ptr<const ChangeLogReading> log;
  const bool holding = known_->holding();
  if (holding) {
    std::lock_guard guard(known_->lock);
    log = known_->changeLog;
  }
  struct stat status {};
  if (log ? log->exists : ::lstat(changeLogURL.c_str(), &status) == 0) {
    try {
      library::removeFileDurably(kOverrideChangeLogFilename, directoryURL);
    } catch (const std::exception& error) {
      // Its records are all older than the documents now: the next load skips them.
      iconsLog().error("Could not remove the folded system icon override changes: {}",
                       {platform::pub(library::failureDescription(error))});
      if (holding) {
        std::lock_guard guard(known_->lock);
        known_->changeLog.reset();
      }
      return;
    }
  }
  if (holding) {
    auto removed = std::make_shared<ChangeLogReading>();
    if (std::optional<OverrideFileMark> mark = markAt(changeLogURL); mark && !mark->present) removed->mark = mark;
    std::lock_guard guard(known_->lock);
    known_->changeLog = std::move(removed);
    known_->lastUndo.reset();
  }
}

// ---- Saving ----

void SystemIconOverrideStore::saveSnapshot(const Snapshot& snapshot) const { writeWholeSnapshot(snapshot, nullptr); }

void SystemIconOverrideStore::writeWholeSnapshot(const Snapshot& snapshot,
                                                 std::shared_ptr<const Snapshot> previous) const {
  if (snapshot.schemaVersion != kCurrentOverrideSchemaVersion) throw StoreError::unsupportedSchema(snapshot.schemaVersion);
  const bool holding = known_->holding();
  std::shared_ptr<const Snapshot> base;
  std::shared_ptr<const ChangeLogReading> knownLog;
  std::optional<CopyReading> knownPrimary, knownBackup;
  std::shared_ptr<Working> working;
  if (holding) {
    std::lock_guard guard(known_->lock);
    base = known_->validBase;
    knownPrimary = known_->primary;
    knownBackup = known_->backup;
    knownLog = known_->changeLog;
    working = known_->working;
  }
  // The working state itself, changed in place: it is its own base, so it is checked whole.
  const bool ofWorkingState = working && &snapshot == &working->snapshot;
  if (base && base.get() == &snapshot) base.reset();
  // What this operation loaded passed the rules: only what it changed is checked again.
  const bool valid = base ? isValidSnapshotChange(snapshot, *base)
                          : isValidSnapshot(snapshot.schemaVersion, snapshot.records, snapshot.pendingOverrides,
                                            snapshot.pendingDeletionFilenames);
  if (!valid) throw StoreError(Kind::invalidBundleIdentifier);
  const std::string encoded = encodeSnapshot(snapshot);
  if (static_cast<std::int64_t>(encoded.size()) > maximumSnapshotBytes) throw StoreError(Kind::snapshotTooLarge);
  requirePrivateDirectory();

  // Within one hold the copies are as this operation last read or wrote them; otherwise they are read.
  CopyReading primary = knownPrimary ? *knownPrimary : readCopy(primaryURL);
  CopyReading backup = knownBackup ? *knownBackup : readCopy(backupURL);
  bool tooLarge = primary.state == CopyState::tooLarge || backup.state == CopyState::tooLarge;
  // Nothing unreadable is replaced before it is kept (a second name already given is not given again).
  keepCopyAside(primaryURL, primary.state);
  keepCopyAside(backupURL, backup.state);
  // A directory was moved aside whole: its name is free.
  for (CopyReading* copy : {&primary, &backup}) {
    if (copy->state == CopyState::directory) *copy = CopyReading{};
  }
  const bool primaryIsDirectory = primary.state == CopyState::directory;
  const bool backupIsDirectory = backup.state == CopyState::directory;
  if (primaryIsDirectory && backupIsDirectory)
    throw StoreError::damagedSnapshot(primaryURL.string(), std::nullopt, true);
  // The state before this save is the primary's unless records follow it: then the state they make.
  if (!previous && primary.state == CopyState::accepted) {
    const auto log = knownLog ? knownLog : std::make_shared<const ChangeLogReading>(readChangeLog());
    if (!log->records.empty() && log->lastRevision() > primary.snapshot->revision) {
      if (base && base->revision == log->lastRevision()) {
        previous = base;
      } else {
        previous = std::make_shared<const Snapshot>(replayChanges(*primary.snapshot, *log));
      }
    }
  }
  // Nothing kept of this save refers to the working state, which changes in place.
  if (previous && working && previous.get() == &working->snapshot) previous = std::make_shared<const Snapshot>(*previous);
  CopyReading before = primary;
  if (previous && primary.state == CopyState::accepted && !(*primary.snapshot == *previous)) {
    const std::string encodedBefore = encodeSnapshot(*previous);
    before = CopyReading{CopyState::accepted, std::nullopt,
                         std::make_shared<const platform::Bytes>(encodedBefore.begin(), encodedBefore.end()), previous};
  }
  bool mirrorValid = false;
  if (auto mirror = defaults->data(snapshotDefaultsKey)) {
    if (static_cast<std::int64_t>(mirror->size()) > maximumSnapshotBytes) tooLarge = true;
    else mirrorValid = known_->decode(*mirror) != nullptr;
  }

  const auto newBytes = std::make_shared<const platform::Bytes>(encoded.begin(), encoded.end());
  const auto newSnapshot = std::make_shared<const Snapshot>(snapshot);
  const CopyReading written{CopyState::accepted, std::nullopt, newBytes, newSnapshot};
  const auto writeCopy = [&](const CopyReading& copy, const fs::path& url, CopyReading& at) {
    writeManagedFile(*copy.bytes, url);
    at = copy;
    at.mark = markAt(url);
    if (holding) {
      std::lock_guard guard(known_->lock);
      (&at == &primary ? known_->primary : known_->backup) = at;
    }
  };
  if (primary.state == CopyState::accepted) {
    // The previous snapshot becomes the backup, unless the backup already holds exactly those bytes.
    const bool same = backup.state == CopyState::accepted && *backup.bytes == *before.bytes;
    if (!same && !backupIsDirectory) writeCopy(before, backupURL, backup);
  } else if (primaryIsDirectory) {
    // The primary's name cannot be written: the change goes to the backup (and the mirror below).
    iconsLog().error("{} is a directory; the system icon overrides are saved to {} and the user defaults only",
                     {platform::pub(primaryURL.string()), platform::pub(backupURL.string())});
    writeCopy(written, backupURL, backup);
  } else if (backup.state != CopyState::accepted) {
    if (tooLarge && !mirrorValid) throw StoreError(Kind::snapshotTooLarge);
    if (!backupIsDirectory) writeCopy(written, backupURL, backup);
  }
  if (!primaryIsDirectory) writeCopy(written, primaryURL, primary);

  platform::plist::Dictionary legacy;
  for (const auto& [key, path] : legacyOverridesDictionary(snapshot.records)) legacy[key] = path;
  platform::plist::Dictionary changes;
  changes[snapshotDefaultsKey] = *newBytes;
  changes[legacyOverridesKey] = std::move(legacy);
  const std::uint64_t mirrorGeneration = defaults->setValues(std::move(changes));
  known_->remember(newBytes, newSnapshot, true);
  if (holding) {
    std::lock_guard guard(known_->lock);
    known_->mirrorGeneration = mirrorGeneration;
    known_->candidate = newSnapshot;
    if (ofWorkingState) {
      known_->validBase = std::shared_ptr<const Snapshot>(working, &working->snapshot);
    } else {
      // Saved from a copy: the working state is behind it and is loaded again when needed.
      known_->validBase = newSnapshot;
      known_->working.reset();
    }
  }
  // Every record is older than the documents now.
  removeChangeLog();
}

void SystemIconOverrideStore::writeBackupSnapshot(const Snapshot& snapshot) const {
  const bool holding = known_->holding();
  std::optional<CopyReading> knownPrimary, knownBackup;
  if (holding) {
    std::lock_guard guard(known_->lock);
    knownPrimary = known_->primary;
    knownBackup = known_->backup;
  }
  // The snapshot just saved is not encoded a second time, and a backup that holds its bytes is not rewritten.
  std::shared_ptr<const platform::Bytes> bytes;
  if (knownPrimary && knownPrimary->state == CopyState::accepted && *knownPrimary->snapshot == snapshot) {
    bytes = knownPrimary->bytes;
  } else {
    const std::string encoded = encodeSnapshot(snapshot);
    bytes = std::make_shared<const platform::Bytes>(encoded.begin(), encoded.end());
  }
  if (static_cast<std::int64_t>(bytes->size()) > maximumSnapshotBytes) throw StoreError(Kind::snapshotTooLarge);
  if (knownBackup && knownBackup->state == CopyState::accepted && *knownBackup->bytes == *bytes) return;
  writeManagedFile(*bytes, backupURL);
  if (holding) {
    std::optional<OverrideFileMark> mark = markAt(backupURL);
    std::lock_guard guard(known_->lock);
    if (knownPrimary && knownPrimary->bytes == bytes) {
      known_->backup = *knownPrimary;
      known_->backup->mark = std::move(mark);
    } else {
      known_->backup.reset();  // read again when needed
    }
  }
}

void SystemIconOverrideStore::processPendingDeletions(Snapshot& snapshot) const {
  std::vector<std::string> kept = pendingDeletionsAfterDeleting(snapshot);
  if (kept == snapshot.pendingDeletionFilenames) return;
  snapshot.pendingDeletionFilenames = std::move(kept);
  snapshot.revision = nextRevision(snapshot.revision);
  saveSnapshot(snapshot);
}

void SystemIconOverrideStore::processWorkingDeletions() const {
  const std::shared_ptr<Working> working = workingState();
  std::vector<std::string> kept = pendingDeletionsAfterDeleting(working->snapshot);
  if (kept == working->snapshot.pendingDeletionFilenames) return;
  Change change(*this);
  change.replaceDeletions(std::move(kept));
  change.advanceRevision();
  change.attempted_ = true;
  saveChange(change);
}

void SystemIconOverrideStore::saveWholeChange(Change& change) const {
  change.advanceRevision();
  change.attempted_ = true;
  saveSnapshot(change.working_->snapshot);
  change.kept_ = true;
}

void SystemIconOverrideStore::saveDurableChange(Change& change, bool writesBackup) const {
  change.advanceRevision();
  change.attempted_ = true;
  if (recordChange(change)) {
    // The backup is written when the records are folded.
    try {
      processWorkingDeletions();
    } catch (const std::exception& error) {
      iconsLog().error("Saved the system icon overrides but could not record the deleted assets: {}",
                       {platform::pub(library::failureDescription(error))});
    }
    foldChangesIfDue();
    return;
  }
  const Snapshot& snapshot = change.working_->snapshot;
  saveSnapshot(snapshot);
  change.kept_ = true;
  if (writesBackup) {
    try {
      writeBackupSnapshot(snapshot);
    } catch (...) {
    }
  }
  try {
    processWorkingDeletions();
  } catch (const std::exception& error) {
    // The change itself is saved; the names stay queued and the next load deletes them.
    iconsLog().error("Saved the system icon overrides but could not record the deleted assets: {}",
                     {platform::pub(library::failureDescription(error))});
  }
}

// ---- Changes in place ----

namespace {

// One entry of a map of the working snapshot changed in place: the entry's state before the change's first touch
// is kept in undo (nullopt: it was not there), and the working state's counts follow the entry.
template <typename Working, typename Map, typename Undo>
void setEntry(Working& working, Map& entries, Undo& undo, std::string key, typename Map::mapped_type value) {
  auto it = entries.find(key);
  if (!undo.count(key)) undo.emplace(key, it == entries.end() ? std::nullopt : std::optional(it->second));
  if (it != entries.end()) {
    working.counted(it->second, false);
    it->second = std::move(value);
  } else {
    it = entries.emplace(std::move(key), std::move(value)).first;
  }
  working.counted(it->second, true);
}

template <typename Working, typename Map, typename Undo>
void eraseEntry(Working& working, Map& entries, Undo& undo, const std::string& key) {
  auto it = entries.find(key);
  if (it == entries.end()) return;
  if (!undo.count(key)) undo.emplace(key, it->second);
  working.counted(it->second, false);
  entries.erase(it);
}

// Every entry undo kept put back as it was before the change.
template <typename Working, typename Map, typename Undo>
void undoEntries(Working& working, Map& entries, Undo& undo) {
  for (auto& [key, value] : undo) {
    auto it = entries.find(key);
    if (it != entries.end()) {
      working.counted(it->second, false);
      if (!value) {
        entries.erase(it);
        continue;
      }
      it->second = std::move(*value);
      working.counted(it->second, true);
    } else if (value) {
      working.counted(entries.emplace(key, std::move(*value)).first->second, true);
    }
  }
}

}  // namespace


SystemIconOverrideStore::Change::Change(const SystemIconOverrideStore& store)
    : store_(store), working_(store.workingState()) {
  undo_.revision = working_->snapshot.revision;
}

SystemIconOverrideStore::Change::~Change() {
  if (kept_) return;
  // Not saved: every entry back as it was.
  Snapshot& snapshot = working_->snapshot;
  undoEntries(*working_, snapshot.pendingOverrides, undo_.pendingOverrides);
  undoEntries(*working_, snapshot.records, undo_.records);
  if (undo_.pendingDeletionFilenames) snapshot.pendingDeletionFilenames = std::move(*undo_.pendingDeletionFilenames);
  snapshot.revision = undo_.revision;
  if (attempted_) {
    // A write that failed part way may have left the files ahead of this state: the next hold reads them.
    std::lock_guard guard(store_.known_->lock);
    store_.known_->failedWrite = true;
  }
}

const SystemIconOverrideSnapshot& SystemIconOverrideStore::Change::snapshot() const { return working_->snapshot; }

void SystemIconOverrideStore::Change::setPending(std::string key, SystemIconOverridePendingRecord record) {
  setEntry(*working_, working_->snapshot.pendingOverrides, undo_.pendingOverrides, std::move(key), std::move(record));
}

void SystemIconOverrideStore::Change::erasePending(std::string key) {
  eraseEntry(*working_, working_->snapshot.pendingOverrides, undo_.pendingOverrides, key);
}

void SystemIconOverrideStore::Change::setRecord(std::string key, SystemIconOverrideRecord record) {
  setEntry(*working_, working_->snapshot.records, undo_.records, std::move(key), std::move(record));
}

void SystemIconOverrideStore::Change::eraseRecord(std::string key) {
  eraseEntry(*working_, working_->snapshot.records, undo_.records, key);
}

void SystemIconOverrideStore::Change::saveDeletions() {
  if (!undo_.pendingDeletionFilenames) undo_.pendingDeletionFilenames = working_->snapshot.pendingDeletionFilenames;
}

void SystemIconOverrideStore::Change::queueDeletion(std::string name) {
  auto& names = working_->snapshot.pendingDeletionFilenames;
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  saveDeletions();
  names.push_back(std::move(name));
}

void SystemIconOverrideStore::Change::unqueueDeletion(std::string name) {
  auto& names = working_->snapshot.pendingDeletionFilenames;
  if (std::find(names.begin(), names.end(), name) == names.end()) return;
  saveDeletions();
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

void SystemIconOverrideStore::Change::replaceDeletions(std::vector<std::string> names) {
  saveDeletions();
  working_->snapshot.pendingDeletionFilenames = std::move(names);
}

void SystemIconOverrideStore::Change::advanceRevision() {
  working_->snapshot.revision = nextRevision(working_->snapshot.revision);
}

void SystemIconOverrideStore::writeManagedFile(platform::ByteView bytes, const fs::path& fileURL, bool freshName) const {
  requirePrivateDirectory();
  library::DirectoryDescriptor parent = library::openPrivateDirectory(fileURL.parent_path());
  library::writeFileAtomically(bytes, fileURL.filename().string(), parent.get());
  if (!freshName) library::removeInterruptedTemporaries(fileURL.filename().string(), parent.get());
}

}  // namespace quillet::systemicons
