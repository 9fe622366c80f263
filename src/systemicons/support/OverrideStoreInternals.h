#pragma once
// What the override store's three source files share: the file marks and bounded reads of its copies and change
// log, and the state this process last read or wrote (OverrideStore.cpp: construction, the lock and loading;
// OverrideStoreChangeLog.cpp: the change log; OverrideStoreSaving.cpp: saving and changes in place). Included by
// those files only.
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
#include "platform/KeepAside.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/UserDefaults.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/helperclient/ApplicationIdentity.h"


namespace quillet::systemicons {

namespace fs = std::filesystem;
using Kind = SystemIconOverrideStoreError::Kind;

namespace overridestore {

inline const platform::Logger& iconsLog() {
  static const platform::Logger logger(platform::MainBundle::identifierOrFallback(), "icons");
  return logger;
}

// Records that no saved copy can take: kept aside and refused like a damaged manifest.
[[noreturn]] inline void refuseUnfollowedChanges(const SystemIconOverrideStore& store) {
  library::DirectoryDescriptor directory = library::openPrivateDirectory(store.directoryURL);
  auto kept = library::keepDamagedFileAside(kOverrideChangeLogFilename, directory.get(), "unfollowed");
  iconsLog().error("The system icon override changes in {} do not follow the saved copy; the file is kept as {}",
                   {platform::pub(store.changeLogURL.string()), platform::pub(kept.value_or("(not kept)"))});
  throw SystemIconOverrideStoreError::damagedSnapshot(store.changeLogURL.string(), kept, false);
}

inline std::uint64_t nextRevision(std::uint64_t revision) { return revision == UINT64_MAX ? revision : revision + 1; }

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

enum class BoundedRead { ok, absent, overLimit, unreadable, directory };

}  // namespace overridestore

using namespace overridestore;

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

namespace overridestore {

// The object, size and times of an open regular file (a directory when asked), no tail; nothing when they
// cannot be told.
inline std::optional<OverrideFileMark> identityMark(int fd, bool directory = false) {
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
inline std::optional<OverrideFileMark> directoryMark(int fd) {
  std::optional<OverrideFileMark> mark = identityMark(fd, true);
  if (mark) mark->version.changed = platform::Timespec64{};
  return mark;
}

inline void takeTail(OverrideFileMark& mark, platform::ByteView bytes) {
  const std::size_t length = std::min<std::size_t>(bytes.size(), OverrideFileMark::kTailBytes);
  mark.tail.assign(bytes.end() - static_cast<std::ptrdiff_t>(length), bytes.end());
}

// The mark of the file at a name as it stands (absent: a mark without presence); nothing when it cannot be told
// (not a regular file, an error).
// directoryFd: the directory the path names the file in, when it is open (the file opened relative to it).
inline std::optional<OverrideFileMark> markAt(const fs::path& path, int directoryFd = -1) {
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  FileDescriptor file{directoryFd >= 0 ? ::openat(directoryFd, path.filename().c_str(), flags)
                                       : ::open(path.c_str(), flags)};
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
inline BoundedRead readBounded(const fs::path& path, std::int64_t limit, platform::Bytes& out,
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

}  // namespace overridestore

using namespace overridestore;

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

// The first line of a change record's body: the keys it removed, as one compact object of two sorted lists
// ({"pendingOverrides":[...],"records":[...]}), written and read from one field list (OverrideStoreChangeLog.cpp).
// Reading refuses (false) a line that is no such object or names a key that is no valid bundle identifier.
std::string encodeChangeRemovals(const ChangeRecord& change);
bool decodeChangeRemovals(std::string_view line, ChangeRecord& change);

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
  // The bytes the entries of each map take in the snapshot's document (encodedEntrySize summed), kept in step
  // with the counts.
  std::size_t pendingEntryBytes = 0, recordEntryBytes = 0;

  void index() {
    if (indexed) return;
    assetUses.clear();
    tokenUses.clear();
    pendingEntryBytes = 0;
    recordEntryBytes = 0;
    assetUses.reserve(snapshot.records.size() + snapshot.pendingOverrides.size());
    tokenUses.reserve(snapshot.pendingOverrides.size());
    for (const auto& [key, record] : snapshot.records) {
      ++assetUses[record.assetFilename];
      recordEntryBytes += SystemIconOverrideStore::encodedEntrySize(key, record);
    }
    for (const auto& [key, record] : snapshot.pendingOverrides) {
      ++assetUses[record.assetFilename];
      ++tokenUses[record.token];
      pendingEntryBytes += SystemIconOverrideStore::encodedEntrySize(key, record);
    }
    indexed = true;
  }
  // The size of encodeSnapshot(snapshot), without encoding the entries.
  std::size_t encodedSize() {
    index();
    return SystemIconOverrideStore::encodedSize(snapshot, pendingEntryBytes, recordEntryBytes);
  }
  static void count(std::unordered_map<std::string, std::size_t>& uses, const std::string& name, bool add) {
    if (add) {
      ++uses[name];
      return;
    }
    auto it = uses.find(name);
    if (it != uses.end() && --it->second == 0) uses.erase(it);
  }
  static void size(std::size_t& bytes, std::size_t entry, bool add) {
    if (add) bytes += entry;
    else bytes -= entry;
  }
  // The entry of `key` enters (add) or leaves the snapshot.
  void counted(const std::string& key, const SystemIconOverrideRecord& record, bool add) {
    if (!indexed) return;
    count(assetUses, record.assetFilename, add);
    size(recordEntryBytes, SystemIconOverrideStore::encodedEntrySize(key, record), add);
  }
  void counted(const std::string& key, const SystemIconOverridePendingRecord& record, bool add) {
    if (!indexed) return;
    count(assetUses, record.assetFilename, add);
    count(tokenUses, record.token, add);
    size(pendingEntryBytes, SystemIconOverrideStore::encodedEntrySize(key, record), add);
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
  void remember(std::shared_ptr<const platform::Bytes> bytes, std::shared_ptr<const Snapshot> snapshot) {
    std::lock_guard guard(lock);
    for (auto it = decoded.begin(); it != decoded.end(); ++it) {
      if (*it->bytes == *bytes) {
        decoded.erase(it);
        break;
      }
    }
    decoded.push_front(Decoded{std::move(bytes), std::move(snapshot)});
    if (decoded.size() > kCapacity) decoded.pop_back();
  }

  // The copies as this thread last read or wrote them while it holds the lock (nobody else writes them then).
  // directoryFd: the store directory as the lock checked and opened it, open until the hold ends.
  void beginHold(int directoryFd) {
    std::lock_guard guard(lock);
    holder = std::this_thread::get_id();
    heldDirectory = directoryFd;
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
    heldDirectory = -1;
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
  // The store directory the lock of this thread's hold checked and keeps open; -1 outside a hold.
  int directoryOfHold() {
    std::lock_guard guard(lock);
    return holder == std::this_thread::get_id() ? heldDirectory : -1;
  }

  // The digests of the last images this process checked with isValidOverrideImage and found valid (a staged
  // image, before it was written): the same bytes pass again.
  void rememberValidImage(const std::string& digest) {
    std::lock_guard guard(lock);
    if (std::find(validImages.begin(), validImages.end(), digest) != validImages.end()) return;
    validImages.push_front(digest);
    if (validImages.size() > kValidImageCapacity) validImages.pop_back();
  }
  bool isKnownValidImage(const std::string& digest) {
    std::lock_guard guard(lock);
    return std::find(validImages.begin(), validImages.end(), digest) != validImages.end();
  }

  static constexpr std::size_t kCapacity = 3;
  static constexpr std::size_t kValidImageCapacity = 16;
  std::deque<std::string> validImages;
  struct Decoded {
    std::shared_ptr<const platform::Bytes> bytes;
    std::shared_ptr<const Snapshot> snapshot;
  };
  std::mutex lock;
  std::deque<Decoded> decoded;
  std::thread::id holder;
  int heldDirectory = -1;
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

}  // namespace quillet::systemicons
