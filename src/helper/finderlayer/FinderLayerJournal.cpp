/*
 * Keeps the on-disk journal of the Finder layer: finds and secures its folders, takes its lock,
 * and reads, publishes and removes one JSON record and one mutation receipt per bundle identifier.
 * FinderLayerJournalFrame opens the support path, then the product folder, then the journal
 * folder, takes the exclusive lock and clears leftover temporary files; record and receipt calls
 * then work relative to the journal descriptor it holds. Writes go through a temporary file that
 * is renamed over the final name. The functions do not check that the lock is held, so callers
 * need a live frame around them. Failures surface as ApplicationFinderLayerFailure.
 */
#include "helper/finderlayer/FinderLayerJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "helper/records/SafeFileAccess.h"
#include "platform/Crypto.h"
#include "platform/LowercaseHex.h"
#include "platform/Unicode.h"

namespace quillet::helper {
namespace {

constexpr const char* kUnsafeJournal = "The application Finder icon journal has unsafe ownership or permissions.";
constexpr const char* kUnsafeLock = "The application Finder icon lock has unsafe ownership or permissions.";
constexpr const char* kReceiptSuffix = ".mutation-receipt";

bool isASCIIAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The name must be exactly 64 lowercase hex digits plus the suffix: with ".json" that is 64 + 5 =
// 69 characters. The length test comes first, so a longer name that merely ends correctly does not
// match.
bool isDigestNamed(std::string_view name, std::string_view suffix) {
  return name.size() == 64 + suffix.size() && endsWith(name, suffix) &&
         platform::isLowercaseHexDigest(name.substr(0, 64));
}

// The checks run on the open descriptor, so they describe the folder that is used afterwards even
// if its name is changed meanwhile. The frame passes anyGroup as true for the product folder and
// false for the journal inside it, which must belong to group 0.
bool isSafeJournalDirectory(int fd, bool anyGroup) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == 0 && (anyGroup || info.st_gid == 0) && (info.st_mode & 0777) == 0700;
}

// One link is required because a second name would let the same lock file be reached, and locked,
// from elsewhere.
bool isSafeLock(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_uid == 0 && info.st_gid == 0 && info.st_nlink == 1 &&
         (info.st_mode & 0777) == 0600;
}

// Leaves errno as openat set it, because callers branch on ENOENT, EEXIST and similar values right
// after a failed open. The mode matters only together with O_CREAT.
int openRetrying(int directoryFd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(directoryFd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The shared temporary-file publication of state files and receipts; the texts name the failing step.
struct PublishTexts {
  const char* create;
  const char* secure;
  const char* synchronizeFile;  // nullptr: a failed file fsync reports publishText
  const char* publish;
  const char* synchronizeDirectory;
};

// Writes to a temporary name, syncs the file, renames it and syncs the folder, in that order. A
// reader opening the final name finds either the old contents or the complete new ones, and
// syncing before the rename keeps a crash from leaving the final name on unwritten data.
void publishAtomically(platform::ByteView bytes, const std::string& temporaryName, const std::string& finalName,
                       int journalFd, const PublishTexts& texts) {
  // O_EXCL refuses a name that already exists, so bytes are never written into a file someone else
  // placed there.
  UniqueFd file(openRetrying(journalFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
  if (!file) throw ApplicationFinderLayerFailure::posixFailure(111, texts.create);
  // The failure is passed in already built, so the close and unlink here cannot overwrite the
  // errno it reports.
  auto failAndRemove = [&](ApplicationFinderLayerFailure failure) {
    file.reset();
    ::unlinkat(journalFd, temporaryName.c_str(), 0);
    throw failure;
  };
  // The mode given at creation is reduced by the umask and the group may come from the folder, so
  // both are set explicitly before any content is written.
  if (::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), 0600) != 0) {
    failAndRemove(ApplicationFinderLayerFailure::posixFailure(111, texts.secure));
  }
  try {
    writeFinderLayerFileFully(bytes, file.get());
  } catch (const ApplicationFinderLayerFailure& failure) {
    failAndRemove(failure);
  }
  if (::fsync(file.get()) != 0) {
    failAndRemove(ApplicationFinderLayerFailure::posixFailure(
        111, texts.synchronizeFile != nullptr ? texts.synchronizeFile : texts.publish));
  }
  if (::renameat(journalFd, temporaryName.c_str(), journalFd, finalName.c_str()) != 0) {
    failAndRemove(ApplicationFinderLayerFailure::posixFailure(111, texts.publish));
  }
  // This failure comes after the rename, so the new contents are already visible. A caller that
  // gets it must not assume that the previous file is still in place; what is uncertain is only
  // whether the rename survives a crash.
  if (::fsync(journalFd) != 0) throw ApplicationFinderLayerFailure::posixFailure(111, texts.synchronizeDirectory);
}

}  // namespace

// Accepts at most 255 bytes in two or more pieces separated by dots. Each piece starts and ends
// with an ASCII letter or digit and may hold '-' and '_' in between. "com.example-app" passes with
// two pieces, "com" fails the final count, and "com..app" or a trailing dot fails on an empty
// piece.
void validateApplicationBundleIdentifier(std::string_view identifier) {
  const ApplicationFinderLayerFailure invalid(101, "The application bundle identifier is invalid.");
  if (identifier.size() > 255) throw invalid;
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    // When no dot is left the piece runs to the end of the text. After a trailing dot, start
    // equals the size, which substr allows, and the resulting empty piece is refused below.
    const std::size_t dot = identifier.find('.', start);
    const std::string_view piece =
        identifier.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++pieces;
    if (piece.empty() || !isASCIIAlphanumeric(piece.front()) || !isASCIIAlphanumeric(piece.back())) throw invalid;
    for (char c : piece) {
      if (!isASCIIAlphanumeric(c) && c != '-' && c != '_') throw invalid;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces < 2) throw invalid;
}

void validateApplicationGenerationIdentifier(std::string_view identifier) {
  if (!platform::isLowercaseHexDigest(identifier)) {
    throw ApplicationFinderLayerFailure(101, "The application generation identifier is invalid.");
  }
}

// The file name is the SHA-256 of the identifier, which gives a fixed length and only characters
// that isDigestNamed accepts. The identifier cannot be recovered from the name, so it has to be
// stored in the record itself.
std::string finderLayerRecordFileName(std::string_view bundleIdentifier) {
  return platform::sha256Hex(bundleIdentifier) + ".json";
}

// Uses the same digest as the record, so the two files of one bundle differ only in their suffix.
std::string finderMutationReceiptFileName(std::string_view bundleIdentifier) {
  return platform::sha256Hex(bundleIdentifier) + kReceiptSuffix;
}

// Splits an absolute path and reports every invalid one as an empty list. "/Library/Application
// Support" gives "Library" and "Application Support"; "/" alone, a doubled slash and a trailing
// slash all produce an empty piece and are refused.
std::vector<std::string> absolutePathComponents(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > 1024) return {};
  std::vector<std::string> components;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "." and ".." are refused so that each step goes down by one real folder, and an embedded
    // zero byte because c_str() would cut the name short at that point.
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) return {};
    components.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

// Walks down from the root one component at a time, because O_NOFOLLOW guards only the last
// component of a path. Opening the whole path in one call would follow symbolic links in the
// middle of it.
UniqueFd openApplicationSupportDirectory(std::string_view path) {
  const auto components = absolutePathComponents(path);
  if (components.empty()) throw ApplicationFinderLayerFailure(110, "The application support path is invalid.");
  UniqueFd current(openRetrying(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) throw ApplicationFinderLayerFailure::posixFailure(110, "open the filesystem root");
  for (const auto& component : components) {
    UniqueFd next(openRetrying(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      throw ApplicationFinderLayerFailure::posixFailure(
          110, "open the application support path without following symbolic links");
    }
    current = std::move(next);
  }
  return current;
}

namespace {

// A folder of root's that nobody else may even read, but not of the journal's mode, is one this daemon made and was
// stopped from securing (a umask may have left it without the owner's write bit; nothing is put into it before it
// is secured): it is secured now, as a new one is. Anything else that is not the journal's folder stays refused.
void secureUnfinishedFinderLayerDirectory(int fd) {
  struct stat found {};
  // Returning quietly is not an approval: the callers run isSafeJournalDirectory next. Mode 0500
  // has no group or other bits and is not 0700, so it is secured; mode 0750 has group bits, so it
  // is left alone and then refused.
  if (::fstat(fd, &found) != 0 || !S_ISDIR(found.st_mode) || found.st_uid != 0 || (found.st_mode & 077) != 0 ||
      (found.st_mode & 0777) == 0700)
    return;
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0 || ::fsync(fd) != 0)
    throw ApplicationFinderLayerFailure::posixFailure(110, "secure the application Finder icon journal");
}

}  // namespace

// Gives std::nullopt only when the name does not exist. A symbolic link or a plain file at that
// name makes the open fail with another error and is thrown, so it cannot pass for a journal that
// was never made.
std::optional<UniqueFd> openExistingFinderLayerDirectory(int parentFd, const char* name, bool anyGroup) {
  UniqueFd fd(openRetrying(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw ApplicationFinderLayerFailure::posixFailure(110, "open the application Finder icon journal");
  }
  secureUnfinishedFinderLayerDirectory(fd.get());
  if (!isSafeJournalDirectory(fd.get(), anyGroup)) throw ApplicationFinderLayerFailure(110, kUnsafeJournal);
  return fd;
}

// Tries to create first and treats EEXIST as an existing folder, which leaves no gap between a
// check and the creation. Either way the folder is then opened without following links and checked
// through its descriptor.
UniqueFd openOrCreateFinderLayerDirectory(int parentFd, const char* name, bool anyGroup) {
  bool created = false;
  if (::mkdirat(parentFd, name, 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    throw ApplicationFinderLayerFailure::posixFailure(110, "create the application Finder icon journal");
  }
  UniqueFd fd(openRetrying(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw ApplicationFinderLayerFailure::posixFailure(110, "open the application Finder icon journal");
  // The folder itself is synced for its owner and mode, and the parent for the new name; without
  // the second sync a crash could lose the folder although records had been published in it.
  if (created && (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), 0700) != 0 || ::fsync(fd.get()) != 0 ||
                  ::fsync(parentFd) != 0)) {
    throw ApplicationFinderLayerFailure::posixFailure(110, "secure the application Finder icon journal");
  }
  if (!created) secureUnfinishedFinderLayerDirectory(fd.get());
  if (!isSafeJournalDirectory(fd.get(), anyGroup)) throw ApplicationFinderLayerFailure(110, kUnsafeJournal);
  return fd;
}

namespace {

// What is wrong with a regular file at the lock's name that isSafeLock refuses.
std::string unsafeLockKind(const struct stat& info) {
  // Reports only the first mismatch, in the order links, owner, mode. A root-owned single-link
  // file of mode 0644 gives "a file of mode 0644".
  if (info.st_nlink != 1) return "a file with " + std::to_string(info.st_nlink) + " links";
  if (info.st_uid != 0 || info.st_gid != 0)
    return "a file owned by user " + std::to_string(info.st_uid) + " and group " + std::to_string(info.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return std::string("a file of mode ") + mode;
}

// Success is judged by the error value alone; the returned value is dropped on purpose.
void setLockEntryAside(int journalFd, const std::string& kind) {
  int error = 0;
  (void)setUnusableEntryAside(kFinderLayerLockName, journalFd, kind, error);
  if (error != 0) {
    throw ApplicationFinderLayerFailure::posixFailure(
        110, "move aside " + entryPath(journalFd, kFinderLayerLockName) + " (" + kind + ")", error);
  }
}

// A moved-aside lock beside a free lock name is the trace of a repair that stopped halfway, and it
// is what lets openFinderLayerLock make a lock even when its caller did not ask for one.
bool hasSetAsideLock(int journalFd) {
  const std::string prefix = std::string(kFinderLayerLockName) + ".unsafe-";
  for (const std::string& name : listFinderLayerDirectory(journalFd)) {
    if (name.starts_with(prefix) && isSetAsideEntryName(name)) return true;
  }
  return false;
}

// The lock at its name, with what cannot be the lock moved aside first: an entry that is not a regular file, and a
// regular file of another owner, mode or link count, each only while nobody holds it (this process holds it
// meanwhile where it can be held, so no one takes it between the check and the move). An entry someone holds is
// never moved or replaced: the call is refused as busy. With `create`, or once something was moved aside, the lock
// is made anew when its name is free; without, a missing lock is refused as before.
UniqueFd openFinderLayerLock(int journalFd, bool create) {
  const char* openText = create ? "open the application Finder icon lock" : "open the application Finder icon journal lock";
  bool repaired = false;
  // Moves the entry looked at (`named`, of this kind) aside unless someone holds it; false when it changed meanwhile.
  auto repair = [&](const struct stat& named, const std::string& kind) {
    UniqueFd probe;
    const EntryHold hold = tryHoldEntry(kFinderLayerLockName, journalFd, named, probe);
    if (hold == EntryHold::changed) return false;
    if (hold == EntryHold::held) {
      throw ApplicationFinderLayerFailure(110,
                                          entryPath(journalFd, kFinderLayerLockName) + " is " + kind +
                                              " and another process holds it; it was left in place. Try again once "
                                              "it lets go.",
                                          EWOULDBLOCK);
    }
    setLockEntryAside(journalFd, kind);
    repaired = true;
    return true;  // the probe lets go only now that the entry no longer has the lock's name
  };
  // Each race with another process restarts the round from the top instead of trusting what was
  // seen before. After 16 rounds the call gives up with EWOULDBLOCK rather than looping forever.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (create || repaired) {
      // With O_EXCL only one process can create the lock. The loser gets EEXIST and falls through
      // to inspect and open the winner's file, so both end up on the same one.
      UniqueFd made(openRetrying(journalFd, kFinderLayerLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (made) {
        if (::fchown(made.get(), 0, 0) != 0 || ::fchmod(made.get(), 0600) != 0 || ::fsync(made.get()) != 0 ||
            ::fsync(journalFd) != 0) {
          throw ApplicationFinderLayerFailure::posixFailure(110, "secure the application Finder icon lock");
        }
        if (!isSafeLock(made.get())) throw ApplicationFinderLayerFailure(110, kUnsafeLock);
        return made;
      }
      if (errno != EEXIST) throw ApplicationFinderLayerFailure::posixFailure(110, openText);
    }
    struct stat found {};
    if (::fstatat(journalFd, kFinderLayerLockName, &found, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      // The name was taken when creation was tried and is free now, so the next round tries to
      // create it again.
      if (error == ENOENT && (create || repaired)) continue;
      // A repair cut short after the move aside (and before the new lock) left the lock's name free beside what
      // it moved: the lock is made anew, as the repair would have.
      if (error == ENOENT && hasSetAsideLock(journalFd)) {
        repaired = true;
        continue;
      }
      throw ApplicationFinderLayerFailure::posixFailure(110, openText, error);
    }
    if (const std::string kind = unusableEntryKind(found, false); !kind.empty()) {
      repair(found, kind);
      continue;
    }
    // O_NOFOLLOW and O_NONBLOCK cover an entry swapped in after the check above: a link is
    // refused, and a special file cannot make the open wait.
    UniqueFd fd(openRetrying(journalFd, kFinderLayerLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;  // changed since
      throw ApplicationFinderLayerFailure::posixFailure(110, openText);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throw ApplicationFinderLayerFailure::posixFailure(110, openText);
    if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) continue;  // replaced meanwhile
    if (isSafeLock(fd.get())) return fd;
    fd.reset();
    // The result is not needed here or in the call above. Whether the entry was moved aside or had
    // changed, the next round looks at the name afresh.
    repair(opened, unsafeLockKind(opened));
  }
  throw ApplicationFinderLayerFailure(110, "The application Finder icon lock kept changing; try again.", EWOULDBLOCK);
}

// Whether the locked descriptor is still the file at the lock's name (a repair elsewhere may have moved the file
// it had opened aside before it got the lock).
bool lockIsAtItsName(int journalFd, int lockFd) {
  struct stat held {};
  struct stat named {};
  // A failed stat, such as for a name that is gone, counts as not being there, and the caller then
  // opens the lock again.
  return ::fstat(lockFd, &held) == 0 && ::fstatat(journalFd, kFinderLayerLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

UniqueFd openOrCreateFinderLayerLock(int journalFd) { return openFinderLayerLock(journalFd, true); }

// Does not create a lock in a journal that never had one: a missing lock is thrown, unless one had
// to be moved aside or an earlier repair left its name free.
UniqueFd openExistingFinderLayerLock(int journalFd) { return openFinderLayerLock(journalFd, false); }

// Opening and locking are separate steps, and a repair elsewhere can move the file aside between
// them. Two processes would then hold locks on two different files and both believe they were
// alone, so the name is compared again once the lock is held.
UniqueFd openAndLockFinderLayerJournal(int journalFd, bool create, int operation, std::chrono::milliseconds waitBound,
                                       std::string_view operationText) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    UniqueFd lock = openFinderLayerLock(journalFd, create);
    // The wait bound starts anew on each attempt, so the total wait can exceed it when the lock
    // file is replaced repeatedly.
    lockFinderLayerJournal(lock.get(), operation, waitBound, operationText);
    if (lockIsAtItsName(journalFd, lock.get())) return lock;
    ::flock(lock.get(), LOCK_UN);
  }
  throw ApplicationFinderLayerFailure(110, "The application Finder icon lock kept changing; try again.", EWOULDBLOCK);
}

// flock has no timeout, so the lock is polled without blocking until a deadline on the steady
// clock, which changes of the system time do not move. A bound of zero still makes one attempt.
void lockFinderLayerJournal(int lockFd, int operation, std::chrono::milliseconds waitBound,
                            std::string_view operationText) {
  const auto deadline = std::chrono::steady_clock::now() + waitBound;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (::flock(lockFd, operation | LOCK_NB) == 0) return;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) throw ApplicationFinderLayerFailure::posixFailure(110, operationText, error);
    const auto now = std::chrono::steady_clock::now();
    // Running out of time is reported as EWOULDBLOCK, which sets a busy journal apart from a real
    // locking error.
    if (now >= deadline) throw ApplicationFinderLayerFailure::posixFailure(110, operationText, EWOULDBLOCK);
    // The sleep is cut to the time left, so the last attempt falls at the deadline. The pauses
    // grow as 1, 2, 4, 8, 16, 32 and then stay at 50 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Returns the names without "." and "..", in whatever order the filesystem gives them. One
// unreadable name fails the whole listing instead of being skipped.
std::vector<std::string> listFinderLayerDirectory(int journalFd) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate and the
  // caller's stays open. The two share one read position, which is why the stream is rewound; a
  // second listing would otherwise start where the first one ended.
  const int duplicate = ::fcntl(journalFd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    throw ApplicationFinderLayerFailure::posixFailure(111, "duplicate the application Finder icon journal descriptor");
  }
  DIR* stream = ::fdopendir(duplicate);
  if (stream == nullptr) {
    // errno is saved because close may change it. The stream owns the duplicate only if fdopendir
    // succeeded, so here it has to be closed by hand.
    const int error = errno;
    ::close(duplicate);
    throw ApplicationFinderLayerFailure::posixFailure(111, "enumerate the application Finder icon journal", error);
  }
  struct StreamCloser {
    DIR* stream;
    ~StreamCloser() { ::closedir(stream); }
  } closer{stream};
  ::rewinddir(stream);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) throw ApplicationFinderLayerFailure::posixFailure(111, "enumerate the application Finder icon journal");
      break;
    }
    // Reading at most 256 bytes keeps a name without a terminator from running on; 255 bytes is
    // the longest name accepted.
    const std::size_t length = ::strnlen(entry->d_name, 256);
    if (length == 256) throw ApplicationFinderLayerFailure(111, "An application Finder icon journal filename is not valid UTF-8.");
    std::string name(entry->d_name, length);
    if (!platform::unicode::isValidUTF8(name)) {
      throw ApplicationFinderLayerFailure(111, "An application Finder icon journal filename is not valid UTF-8.");
    }
    if (name == "." || name == "..") continue;
    if (name.empty() || name.find('/') != std::string::npos) {
      throw ApplicationFinderLayerFailure(111, "An unsafe application Finder icon journal filename was rejected.");
    }
    names.push_back(std::move(name));
  }
  return names;
}

// Works as a list of permitted names: the lock, records and receipts. Temporary names are not on
// it, so leftovers need clearing before a listing is checked.
void validateFinderLayerDirectoryEntries(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // What the journal moved aside is kept for whoever looks into it, and read by nothing.
    if (isSetAsideEntryName(name)) continue;
    if (name != kFinderLayerLockName && !isDigestNamed(name, ".json") && !isDigestNamed(name, kReceiptSuffix)) {
      throw ApplicationFinderLayerFailure(111, "The application Finder icon journal contains an unexpected entry.");
    }
  }
}

bool isFinderLayerTemporaryName(std::string_view name) {
  // "." + "<digest>.json" + "." + UUID + ".tmp", or ".receipt." + UUID + ".tmp".
  if (!endsWith(name, ".tmp")) return false;
  const std::string_view withoutSuffix = name.substr(0, name.size() - 4);
  // 37 is the 36-character UUID plus at least one character of prefix, and the test keeps the
  // subtractions below from wrapping around.
  if (withoutSuffix.size() < 37) return false;
  const std::string_view uuid = withoutSuffix.substr(withoutSuffix.size() - 36);
  const std::string_view prefix = withoutSuffix.substr(0, withoutSuffix.size() - 36);
  if (!platform::isUUIDString(uuid)) return false;
  if (prefix == ".receipt.") return true;
  // A record's prefix is a dot, the 69-character record name and another dot, 71 in all. The name
  // built in publishFinderLayerRecord must keep this shape, or files left by a crash would no
  // longer be recognised.
  return prefix.size() == 71 && prefix.front() == '.' && prefix.back() == '.' &&
         isDigestNamed(prefix.substr(1, 69), ".json");
}

// Must run under the exclusive lock, since otherwise it could delete the temporary file of a
// publication still in progress. The count covers only deleted files, not entries moved aside.
std::size_t removeFinderLayerTemporaryFiles(int journalFd) {
  std::size_t removed = 0;
  for (const auto& name : listFinderLayerDirectory(journalFd)) {
    if (!isFinderLayerTemporaryName(name)) continue;
    // What a publication cut short left is a regular file; anything else at such a name is moved aside, never
    // removed, so that it cannot block the journal for good.
    struct stat found {};
    if (::fstatat(journalFd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw ApplicationFinderLayerFailure::posixFailure(111, "inspect the application Finder icon journal");
    }
    if (const std::string kind = unusableEntryKind(found, false); !kind.empty()) {
      int error = 0;
      (void)setUnusableEntryAside(name, journalFd, kind, error);
      if (error != 0) {
        throw ApplicationFinderLayerFailure::posixFailure(
            111, "move aside " + entryPath(journalFd, name) + " (" + kind + ")", error);
      }
      continue;
    }
    if (::unlinkat(journalFd, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      throw ApplicationFinderLayerFailure::posixFailure(111, "remove the application Finder icon state");
    }
    ++removed;
  }
  // One sync after the loop covers all the deletions, and it is skipped when nothing was deleted.
  if (removed != 0 && ::fsync(journalFd) != 0) {
    throw ApplicationFinderLayerFailure::posixFailure(111, "synchronize the application Finder icon journal");
  }
  return removed;
}

// Takes the size from the open file and reads exactly that many bytes. Bytes appended after the
// fstat are ignored, a file that shrinks is an error, and an empty file gives an empty result.
platform::Bytes readBoundedMetadataFile(int fd, std::size_t maximumBytes, std::string_view operationText) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw ApplicationFinderLayerFailure::posixFailure(111, operationText);
  // The size is checked before the buffer is allocated, so an oversized file costs no memory. The
  // test for a negative size has to precede the cast, which would turn it into a huge number.
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > maximumBytes) {
    throw ApplicationFinderLayerFailure(111, "The requested application metadata file is invalid.");
  }
  platform::Bytes buffer(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t count = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (count > 0) {
      filled += static_cast<std::size_t>(count);
    } else if (count == 0) {
      throw ApplicationFinderLayerFailure(111, "The requested application metadata file was truncated.");
    } else if (errno != EINTR) {
      throw ApplicationFinderLayerFailure::posixFailure(111, operationText);
    }
  }
  return buffer;
}

// write may accept only part of the data, so the loop continues from the count reached so far. On
// failure the file may hold a partial text; publishAtomically then removes it.
void writeFinderLayerFileFully(platform::ByteView bytes, int fd) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns 0 sets no errno, so EIO is supplied to give the failure a cause.
      // Treating it as an error also keeps the loop from spinning without progress.
      if (count == 0) errno = EIO;
      throw ApplicationFinderLayerFailure::posixFailure(111, "write the application Finder icon state");
    }
  }
}

namespace {

// A state file or receipt is the only record of what it holds: an entry of another kind at its name is refused
// with the file named, left where it is and never opened.
void refuseUnusableJournalEntry(const std::string& name, int journalFd, const char* what) {
  struct stat found {};
  if (::fstatat(journalFd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return;  // the open reports it
  const std::string kind = unusableEntryKind(found, true);
  if (kind.empty()) return;
  throw ApplicationFinderLayerFailure(111, std::string("The ") + what + " is unusable: " +
                                               reportUnusableEntryLeftInPlace(journalFd, name, kind));
}

}  // namespace

// Only a missing file means that there is no record; other open failures throw, so an unreadable
// record is not mistaken for an application without a journal. prepare and commit return false on
// that empty result.
std::optional<ApplicationFinderLayerRecord> readFinderLayerRecord(const std::string& name, int journalFd) {
  refuseUnusableJournalEntry(name, journalFd, "application Finder icon state");
  // The entry could change after the check above, so the open itself still refuses links and does
  // not wait on a special file.
  UniqueFd fd(openRetrying(journalFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw ApplicationFinderLayerFailure::posixFailure(111, "open the application Finder icon state");
  }
  const auto bytes = readBoundedMetadataFile(fd.get(), kFinderLayerFileMaximumBytes,
                                             "read the application Finder icon state");
  return decodeFinderLayerRecord(bytes);
}

void publishFinderLayerRecord(const ApplicationFinderLayerRecord& record, const std::string& name, int journalFd) {
  const auto bytes = encodeFinderLayerRecord(record);
  // This is the limit that readFinderLayerRecord applies, so a record too large to be read back is
  // refused before it can replace a readable one.
  if (bytes.size() > kFinderLayerFileMaximumBytes) {
    throw ApplicationFinderLayerFailure(111, "The application Finder icon state is too large.");
  }
  // The UUID gives each publication its own name, and the temporary file lies in the journal
  // folder because a rename is atomic only within one filesystem.
  const std::string temporaryName = "." + name + "." + platform::makeUUIDString() + ".tmp";
  publishAtomically(bytes, temporaryName, name, journalFd,
                    {"create the application Finder icon state", "secure the application Finder icon state",
                     "synchronize the application Finder icon state", "publish the application Finder icon state",
                     "synchronize the application Finder icon journal"});
}

// A record that is already gone counts as removed, so the call can be repeated. The folder is
// synced after a deletion so that the record does not come back after a crash.
void removeFinderLayerRecord(const std::string& name, int journalFd) {
  if (::unlinkat(journalFd, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return;
    throw ApplicationFinderLayerFailure::posixFailure(111, "remove the application Finder icon state");
  }
  if (::fsync(journalFd) != 0) {
    throw ApplicationFinderLayerFailure::posixFailure(111, "synchronize the application Finder icon journal");
  }
}

std::optional<ApplicationFinderLayerMutationTicketPayload> readFinderMutationReceipt(std::string_view bundleIdentifier,
                                                                                     int journalFd) {
  const std::string name = finderMutationReceiptFileName(bundleIdentifier);
  refuseUnusableJournalEntry(name, journalFd, "Finder mutation receipt");
  UniqueFd fd(openRetrying(journalFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw ApplicationFinderLayerFailure::posixFailure(111, "open the Finder mutation receipt");
  }
  const auto bytes = readBoundedMetadataFile(fd.get(), kFinderLayerFileMaximumBytes, "read the Finder mutation receipt");
  return decodeFinderMutationReceipt(bytes);
}

// The file name comes from the bundle identifier inside the payload, so a bundle has one receipt
// at a time and a new one replaces the last.
void publishFinderMutationReceipt(const ApplicationFinderLayerMutationTicketPayload& payload, int journalFd) {
  const auto bytes = encodeFinderMutationReceipt(payload);
  if (bytes.size() > kFinderLayerFileMaximumBytes) {
    throw ApplicationFinderLayerFailure(111, "The Finder mutation receipt is too large.");
  }
  const std::string temporaryName = ".receipt." + platform::makeUUIDString() + ".tmp";
  publishAtomically(bytes, temporaryName, finderMutationReceiptFileName(payload.bundleIdentifier), journalFd,
                    {"create the Finder mutation receipt", "secure the Finder mutation receipt", nullptr,
                     "publish the Finder mutation receipt", "synchronize the Finder mutation receipt"});
}

// Each folder is opened relative to the one before, and the journal is touched only once the lock
// is held. Missing folders and a missing lock are created, so even a request that finds no record
// leaves an empty journal behind. If a step throws, the destructor body does not run, and closing
// the descriptors opened so far releases the lock.
FinderLayerJournalFrame::FinderLayerJournalFrame(std::string_view applicationSupportPath,
                                                 std::chrono::milliseconds lockWaitBound) {
  support_ = openApplicationSupportDirectory(applicationSupportPath);
  product_ = openOrCreateFinderLayerDirectory(support_.get(), kFinderLayerProductDirectoryName, true);
  journal_ = openOrCreateFinderLayerDirectory(product_.get(), kFinderLayerJournalDirectoryName, false);
  lock_ = openAndLockFinderLayerJournal(journal_.get(), true, LOCK_EX, lockWaitBound,
                                       "lock the application Finder icon journal");
  // Under the exclusive lock no publication is running: a temporary file is what a crash left behind.
  removeFinderLayerTemporaryFiles(journal_.get());
}

FinderLayerJournalFrame::~FinderLayerJournalFrame() {
  // A flock belongs to the open file, not to one descriptor, so unlocking explicitly releases it
  // even if a duplicate of the descriptor is still open somewhere.
  if (lock_) ::flock(lock_.get(), LOCK_UN);
}

}  // namespace quillet::helper
