/*
 * Reads, replaces, links and removes files in private directories so that a name holds its old or
 * its new content, not a partly written one. Callers open a directory with openPrivateDirectory
 * and pass its descriptor on with bare names. New content goes to a synced temporary sibling, is
 * renamed over the final name, and the directory is synced last; removals end with the same sync.
 * Thrown failures are turned into text or a cause by failureDescription and saveFailureCause. The
 * display name and the write function are process-wide, behind a mutex and an atomic.
 */
#include "library/DurableFiles.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/Crypto.h"
#include "platform/DurableDirectories.h"
#include "platform/Unicode.h"

namespace quillet::library {

namespace {

std::mutex displayNameMutex;
// A function-local static is built at first use, so the name is ready even when another file's
// static initializer asks for it.
std::string& displayNameStorage() {
  static std::string name = "Quillet";
  return name;
}

long systemWrite(int fd, const void* buffer, unsigned long count) { return ::write(fd, buffer, count); }
// Loaded once for each temporary file, so a replacement made during a write takes effect from the
// next file on.
std::atomic<testing::WriteFunction> writeFunction{&systemWrite};

// The remaining system calls go through the shared, replaceable set (platform/FileSystemCalls.h).
int callOpenat(int directoryFd, const char* path, int flags, unsigned int mode) {
  return platform::filecalls::openat(directoryFd, path, flags, mode);
}
int callFsync(int fd) { return platform::filecalls::fsync(fd); }
int callRenameat(int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to) {
  return platform::filecalls::renameat(fromDirectoryFd, from, toDirectoryFd, to);
}
int callUnlinkat(int directoryFd, const char* path, int flags) {
  return platform::filecalls::unlinkat(directoryFd, path, flags);
}
int callMkdir(const char* path, unsigned int mode) { return platform::filecalls::mkdir(path, mode); }

// A negative descriptor means none is held, which lets the destructor and the move assignment call
// this unconditionally.
void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

// The copy is made under the lock, so a later setAppDisplayName cannot change the string a caller
// holds.
std::string appDisplayName() {
  std::lock_guard lock(displayNameMutex);
  return displayNameStorage();
}

// A name that is empty after trimming falls back to "Quillet", so the error messages built from it
// keep their subject.
void setAppDisplayName(std::string name) {
  std::string trimmed = platform::unicode::trimmed(name);
  std::lock_guard lock(displayNameMutex);
  displayNameStorage() = trimmed.empty() ? std::string("Quillet") : trimmed;
}

namespace IconLibraryPersistence {

// The message is fixed at construction, so the factories below build the whole text first and fill
// in the typed details afterwards.
PersistenceError::PersistenceError(Kind kind, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind) {}

PersistenceError PersistenceError::unsupportedSchema(std::int64_t schemaVersion) {
  PersistenceError error(Kind::unsupportedSchema, "The icon library was created by a newer " + appDisplayName() +
                                                      " version (schema " + std::to_string(schemaVersion) + ").");
  error.schemaVersion_ = schemaVersion;
  return error;
}

PersistenceError PersistenceError::staleRevision(std::uint64_t current, std::uint64_t attempted) {
  PersistenceError error(Kind::staleRevision, "The icon library changed in another window or process (current revision " +
                                                  std::to_string(current) + ", attempted revision " +
                                                  std::to_string(attempted) + ").");
  error.current_ = current;
  error.attempted_ = attempted;
  return error;
}

// The message copies the path before the path is moved into text_; the other order would leave the
// message without it. saveFailureCause reads the path back through text().
PersistenceError PersistenceError::unsafeManagedDirectory(std::string path) {
  PersistenceError error(Kind::unsafeManagedDirectory,
                         appDisplayName() + " refused to use an unsafe managed directory: " + path);
  error.text_ = std::move(path);
  return error;
}

PersistenceError PersistenceError::invalidManagedFilename(std::string name) {
  PersistenceError error(Kind::invalidManagedFilename, appDisplayName() + " refused an invalid managed filename: " + name);
  error.text_ = std::move(name);
  return error;
}

// This kind and snapshotTooLarge have no case of their own in saveFailureCause, so both give its
// default cause.
PersistenceError PersistenceError::invalidSnapshot() {
  return PersistenceError(Kind::invalidSnapshot, "The icon library metadata is damaged. " + appDisplayName() +
                                                     " kept it blocked so the saved library is not overwritten.");
}

PersistenceError PersistenceError::snapshotTooLarge() {
  return PersistenceError(Kind::snapshotTooLarge, "The icon library metadata exceeds the safety limit.");
}

}  // namespace IconLibraryPersistence

DirectoryDescriptor::~DirectoryDescriptor() { closeQuietly(fd_); }

// The held descriptor is closed before the other one is taken over. The self check keeps a
// self-move from closing the descriptor it is about to keep.
DirectoryDescriptor& DirectoryDescriptor::operator=(DirectoryDescriptor&& other) noexcept {
  if (this != &other) {
    closeQuietly(fd_);
    fd_ = other.release();
  }
  return *this;
}

platform::Error posixFileError(const std::string& path, int code) { return platform::posixFileError(path, code); }

// Puts the file's path in front of the description when the error carries one as a string; other
// exceptions give their plain what() text.
std::string failureDescription(const std::exception& error) {
  if (const auto* fileError = dynamic_cast<const platform::ErrorException*>(&error)) {
    const auto& userInfo = fileError->error().userInfo;
    if (userInfo.is_object()) {
      const auto path = userInfo.find(platform::kFilePathErrorKey);
      if (path != userInfo.end() && path->is_string()) {
        return path->get<std::string>() + ": " + fileError->error().description;
      }
    }
  }
  return error.what();
}

// Sorts an exception into a cause by its dynamic type; whatever matches no case gives the default
// cause. The lock wait is tested first, so it is reported as lockBusy whatever base classes it
// shares with the later tests.
SaveFailureCause saveFailureCause(const std::exception& error) {
  using Kind = SaveFailureCause::Kind;
  // "/data/store//" is cut to "/data/store" and gives "store"; "/" stays "/", since the loop stops
  // at one character.
  auto lastComponent = [](const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos || trimmed.size() == 1 ? trimmed : trimmed.substr(slash + 1);
  };
  if (const auto* expired = dynamic_cast<const platform::LockWaitExpired*>(&error)) {
    return {Kind::lockBusy, lastComponent(expired->path())};
  }
  if (const auto* persistence = dynamic_cast<const PersistenceError*>(&error)) {
    switch (persistence->kind()) {
      case PersistenceError::Kind::staleRevision:
        return {Kind::changedElsewhere, {}};
      case PersistenceError::Kind::unsafeManagedDirectory:
        return {Kind::unusableEntry, lastComponent(persistence->text())};
      default:
        return {};
    }
  }
  if (const auto* fileError = dynamic_cast<const platform::ErrorException*>(&error)) {
    const platform::Error& value = fileError->error();
    // The codes below are errno values, so the same number from another domain must not be matched
    // against them.
    if (value.domain != platform::kPosixErrorDomain) return {};
    switch (value.code) {
      case ENOSPC:
      case EDQUOT:
        return {Kind::diskFull, {}};
      // What stands at the name is no regular file, or no folder where one is needed.
      case EISDIR:
      case ENOTDIR:
      case ELOOP:
      case ENXIO:
      case ENOTEMPTY:
      case EMLINK: {
        std::string path;
        if (value.userInfo.is_object()) {
          const auto found = value.userInfo.find(platform::kFilePathErrorKey);
          if (found != value.userInfo.end() && found->is_string()) path = found->get<std::string>();
        }
        // Without a path there is no entry to name, so the cause stays the default one.
        if (path.empty()) return {};
        return {Kind::unusableEntry, lastComponent(path)};
      }
      default:
        return {};
    }
  }
  return {};
}

// Works on the text alone and resolves no symbolic links: "/a/./b/../c/" becomes "/a/c/" and then
// "/a/c". Dropping the last slash matters to openPrivateDirectory: with it, O_NOFOLLOW would not
// stop at a link, and parent_path would return the directory itself.
std::string standardizedPath(std::string_view path) {
  if (path.empty()) return std::string();
  std::string normal = std::filesystem::path(std::string(path)).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// Returns an owned descriptor for a directory of mode 0700, creating it and its parents when
// absent. A relative path is refused, since it would depend on the working directory. Only the
// last component must not be a symbolic link; links among the parents are followed.
DirectoryDescriptor openPrivateDirectory(const std::filesystem::path& directory) {
  if (directory.empty() || !directory.is_absolute()) {
    throw PersistenceError::unsafeManagedDirectory(directory.string());
  }
  // Normalized before the root test, so that a spelling such as "/x/.." is recognized as "/".
  const std::string path = standardizedPath(directory.string());
  const std::filesystem::path standardized = path;
  // The root directory is never a store: forcing its mode to 0700 would lock every other user out of the system.
  if (path == "/") throw PersistenceError::unsafeManagedDirectory(directory.string());

  // A directory already there (the usual case): opened no-follow, its mode forced only when it is not 0700 already,
  // without creating (or looking at) its parents.
  {
    DirectoryDescriptor existing(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (existing) {
      struct stat info {};
      if (::fstat(existing.get(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw PersistenceError::unsafeManagedDirectory(path);
      // The mask takes in the setuid, setgid and sticky bits, so a mode of 02700 is also brought
      // back to 0700.
      if ((info.st_mode & 07777) != 0700 && ::fchmod(existing.get(), 0700) != 0) {
        const int code = errno;
        platform::throwPosixFileError(path, code);
      }
      return existing;
    }
    // Anything else (absent, a symbolic link, no directory) takes the full road below.
  }

  // Every directory this call creates is made durable in its parent, so a power cut cannot take a new store
  // directory away together with its first acknowledged save.
  const std::filesystem::path parent = standardized.parent_path();
  if (!parent.empty()) platform::createDirectoriesDurably(parent, 0777);
  bool created = false;
  // EEXIST is no failure yet: another process may have made the directory since the first open, or
  // something else stands there, which the lstat below decides.
  if (callMkdir(path.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    platform::throwPosixFileError(path, errno);
  }
  struct stat info {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a directory.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw PersistenceError::unsafeManagedDirectory(path);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw PersistenceError::unsafeManagedDirectory(path);
  DirectoryDescriptor descriptor(fd);
  // The umask may have narrowed the mode given to mkdir, and a directory that already existed kept
  // its own, so the mode is set on the open descriptor.
  if (::fchmod(fd, 0700) != 0) {
    int code = errno;
    platform::throwPosixFileError(path, code);
  }
  // The new directory's entry is stored in its parent, and createDirectoriesDurably was asked only
  // for the parent's own path, so the parent is synced here.
  if (created) {
    const std::string container = parent.string();
    DirectoryDescriptor containerFd(::open(container.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!containerFd) platform::throwPosixFileError(container, errno);
    if (callFsync(containerFd.get()) != 0) platform::throwPosixFileError(container, errno);
  }
  return descriptor;
}

// Returns the bytes, "absent" or "over limit", and throws for everything else. A file of exactly
// the limit is returned whole; a negative limit puts every regular file over it.
ManagedFileRead readManagedFile(const std::string& name, int directoryFd, std::int64_t maximumByteCount) {
  if (!isSafeManagedFilename(name)) throw PersistenceError::invalidManagedFilename(name);
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the caller; regular files ignore it.
  int fd = callOpenat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    if (errno == ENOENT) return ManagedFileAbsent{};
    platform::throwPosixFileError(name, errno);
  }
  DirectoryDescriptor file(fd);  // owns and closes the descriptor
  struct stat info {};
  if (::fstat(fd, &info) != 0) platform::throwPosixFileError(name, errno);
  // The type is checked on the open descriptor, so it belongs to the very file that is read. A
  // directory can be opened read-only and is turned away here with EINVAL.
  if (!S_ISREG(info.st_mode) || info.st_size < 0) platform::throwPosixFileError(name, EINVAL);
  if (maximumByteCount < 0 || info.st_size > maximumByteCount) return ManagedFileOverLimit{};

  // Read at most the limit; a file that grew past it while being read is over the limit, never returned cut.
  const auto limit = static_cast<std::size_t>(maximumByteCount);
  // An empty file gives an empty buffer, which counts as full at once, so the first read is the
  // one-byte probe.
  platform::Bytes data(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == data.size()) {
      // The buffer is full: one byte more tells the end (the usual case: the size fstat gave) from a file that grew.
      std::uint8_t probe = 0;
      ssize_t extra;
      do {
        extra = ::read(fd, &probe, 1);
      } while (extra < 0 && errno == EINTR);
      if (extra < 0) platform::throwPosixFileError(name, errno);
      if (extra == 0) break;
      if (data.size() >= limit) return ManagedFileOverLimit{};
      // With a limit of 10000, a 100-byte file found to have grown gets a buffer of 4096, then
      // 8192, then 10000 bytes; one more byte after that is over the limit. The probed byte is
      // already consumed from the file, so it must be stored.
      data.resize(std::min(limit, std::max<std::size_t>(data.size() * 2, 4096)));
      data[filled++] = probe;
      continue;
    }
    ssize_t count = ::read(fd, data.data() + filled, data.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      platform::throwPosixFileError(name, errno);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  // A file that shrank after fstat ends early, and the unfilled tail of the buffer is cut off.
  data.resize(filled);
  return data;
}

// Adds a "not regular" outcome to readManagedFile's three, so a caller can tell a link or folder
// at the name from a failed read. An invalid name still throws, because PersistenceError is not
// caught here.
StoreFileRead readStoreFile(const std::string& name, int directoryFd, std::int64_t maximumByteCount) {
  try {
    ManagedFileRead read = readManagedFile(name, directoryFd, maximumByteCount);
    if (auto* bytes = std::get_if<platform::Bytes>(&read)) return std::move(*bytes);
    if (std::holds_alternative<ManagedFileOverLimit>(read)) return ManagedFileOverLimit{};
    return ManagedFileAbsent{};
  } catch (const platform::ErrorException&) {
    struct stat status {};
    // Looked at only after a failure: a symbolic link or a directory is reported as such, while an
    // error on a regular file, or on an entry that can no longer be examined, is rethrown
    // unchanged.
    if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode))
      return ManagedFileNotRegular{};
    throw;
  }
}

namespace {

// "." + finalName + "." + a UUID in its text form + ".tmp": the name writeTemporaryFile gives its temporaries.
bool isTemporaryOf(const std::string& entry, const std::string& finalName) {
  static constexpr std::size_t kUUIDLength = 36;
  const std::string head = "." + finalName + ".";
  // For "a.json" the head ".a.json." has 8 characters, so only entries of 8 + 36 + 4 = 48
  // characters pass. The exact length also keeps the index in the loop below within the entry.
  if (entry.size() != head.size() + kUUIDLength + 4 || !entry.starts_with(head) || !entry.ends_with(".tmp"))
    return false;
  for (std::size_t i = 0; i < kUUIDLength; ++i) {
    const char c = entry[head.size() + i];
    // The dashes part the text into groups of 8, 4, 4, 4 and 12 hex digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::size_t removeInterruptedTemporaries(const std::string& finalName, int directoryFd) {
  return removeInterruptedTemporaries(std::vector<std::string>{finalName}, directoryFd);
}

// Returns how many files were removed; a directory that cannot be opened or listed gives 0, and
// names that are not valid are passed over. Matching goes by name and file type alone, so a
// temporary still being written matches too: call this only while no write to these names is under
// way.
std::size_t removeInterruptedTemporaries(const std::vector<std::string>& finalNames, int directoryFd) {
  std::vector<std::string> names;
  for (const std::string& name : finalNames)
    if (isSafeManagedFilename(name)) names.push_back(name);
  if (names.empty()) return 0;
  // A fresh descriptor is opened because closedir closes the one it was given, and a duplicate
  // would share its read position with the caller's.
  const int fd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return 0;
  }
  // Names are collected first and removed after the listing is closed, so the directory does not
  // change while it is being walked.
  std::vector<std::string> leftovers;
  while (dirent* entry = ::readdir(listing)) {
    for (const std::string& name : names) {
      if (!isTemporaryOf(entry->d_name, name)) continue;
      leftovers.emplace_back(entry->d_name);
      // One match is enough; without the break, a final name given twice would list the entry
      // twice.
      break;
    }
  }
  ::closedir(listing);
  std::size_t removed = 0;
  for (const std::string& leftover : leftovers) {
    // Only a regular file is a temporary; anything else at such a name was not made here.
    struct stat status {};
    if (::fstatat(directoryFd, leftover.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      continue;
    if (callUnlinkat(directoryFd, leftover.c_str(), 0) == 0) ++removed;
  }
  // The result is not checked: a removal lost in a power cut only brings the leftover back for the
  // next call.
  if (removed > 0) callFsync(directoryFd);
  return removed;
}

std::string writeTemporaryFile(platform::ByteView data, const std::string& finalName, int directoryFd) {
  return writeTemporaryFile(std::span<const platform::ByteView>(&data, 1), finalName, directoryFd);
}

// Writes the pieces one after another into a new file, syncs it and returns its name; the rename
// is left to the caller. On failure the temporary is unlinked and the first error is thrown.
std::string writeTemporaryFile(std::span<const platform::ByteView> pieces, const std::string& finalName,
                               int directoryFd) {
  // The temporary name is built from the final one: a name holding "/" or ".." would place it elsewhere.
  if (!isSafeManagedFilename(finalName)) throw PersistenceError::invalidManagedFilename(finalName);
  const std::string temporaryName = "." + finalName + "." + platform::makeUUIDString() + ".tmp";
  // O_EXCL makes the call fail on a name already taken instead of writing into that entry. The
  // 0600 mode stays with the file through the later rename.
  int fd = callOpenat(directoryFd, temporaryName.c_str(), O_WRONLY | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) platform::throwPosixFileError(temporaryName, errno);

  int failure = 0;
  auto write = writeFunction.load();
  for (const platform::ByteView data : pieces) {
    std::size_t written = 0;
    while (failure == 0 && written < data.size()) {
      // A write may take fewer bytes than asked: if 4 of 10 are written, the next round starts at
      // offset 4 with 6 left.
      long count = write(fd, data.data() + written, data.size() - written);
      if (count < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      // No progress and no error would repeat forever, so it is treated as an I/O error.
      if (count == 0) {
        failure = EIO;
        break;
      }
      written += static_cast<std::size_t>(count);
    }
    if (failure != 0) break;
  }
  // The content must reach the disk before the rename does; otherwise a power cut could leave the
  // final name on an empty or partial file.
  if (failure == 0 && callFsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure != 0) {
    callUnlinkat(directoryFd, temporaryName.c_str(), 0);
    platform::throwPosixFileError(temporaryName, failure);
  }
  return temporaryName;
}

// Makes room for a file at a name held by something that is not a regular file. An absent entry or
// a regular file is left alone and gives nullopt. Links are not followed, so a symbolic link is
// moved aside even when its target is a regular file.
std::optional<std::string> keepAsideUnusableEntry(const std::string& name, int directoryFd) {
  struct stat status {};
  if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    platform::throwPosixFileError(name, errno);
  }
  if (S_ISREG(status.st_mode)) return std::nullopt;
  return keepDamagedFileAside(name, directoryFd, "unreadable", DirectoryAtName::moveAside);
}

namespace {

std::optional<WrittenFileStamp> stampAt(const char* name, int directoryFd) {
  struct stat status {};
  if (::fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // The change time is kept as well because utimensat cannot set it to a chosen value: an edit
  // that puts the modification time back still shows.
  return WrittenFileStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                          static_cast<std::int64_t>(status.st_size), status.st_mtim.tv_sec, status.st_mtim.tv_nsec,
                          status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

// The temporary, written and synced, is given to beforeRename (its name) and then renamed over the name.
template <class BeforeRename>
void replaceAtomically(std::span<const platform::ByteView> pieces, const std::string& name, int directoryFd,
                       BeforeRename&& beforeRename) {
  if (!isSafeManagedFilename(name)) throw PersistenceError::invalidManagedFilename(name);
  // Done before anything is written, since a rename cannot put a file over a directory.
  keepAsideUnusableEntry(name, directoryFd);
  const std::string temporaryName = writeTemporaryFile(pieces, name, directoryFd);
  beforeRename(temporaryName);
  if (callRenameat(directoryFd, temporaryName.c_str(), directoryFd, name.c_str()) != 0) {
    // The code is saved before the unlink can overwrite errno. After a failed rename the earlier
    // file still stands at the name.
    int code = errno;
    callUnlinkat(directoryFd, temporaryName.c_str(), 0);
    platform::throwPosixFileError(name, code);
  }
  // When this sync fails the new file already stands at the name, so an exception does not mean
  // that the old content is still there.
  if (callFsync(directoryFd) != 0) platform::throwPosixFileError(name, errno);
}

}  // namespace

// Gives the same kind of stamp as writeFileAtomicallyStamped, so the two can be compared to see
// whether the file was replaced or changed.
std::optional<WrittenFileStamp> fileStampAt(const std::string& name, int directoryFd) {
  return stampAt(name.c_str(), directoryFd);
}

void writeFileAtomically(platform::ByteView data, const std::string& name, int directoryFd) {
  replaceAtomically(std::span<const platform::ByteView>(&data, 1), name, directoryFd, [](const std::string&) {});
}

std::optional<WrittenFileStamp> writeFileAtomicallyStamped(platform::ByteView data, const std::string& name,
                                                           int directoryFd) {
  return writeFileAtomicallyStamped(std::span<const platform::ByteView>(&data, 1), name, directoryFd);
}

// A failed write throws; nullopt means that the file was written but no stamp can be vouched for,
// so a caller must not take it for a failed save.
std::optional<WrittenFileStamp> writeFileAtomicallyStamped(std::span<const platform::ByteView> pieces,
                                                           const std::string& name, int directoryFd) {
  std::optional<WrittenFileStamp> written;
  replaceAtomically(pieces, name, directoryFd, [&](const std::string& temporaryName) {
    // Taken under the temporary's unique name, before other writers can replace the file by its
    // final name.
    written = stampAt(temporaryName.c_str(), directoryFd);
    if (!written) return;
    // One nanosecond before the time the write gave the file: a time no later write can give it.
    timespec times[2] = {{0, UTIME_OMIT}, {written->modifiedSeconds, written->modifiedNanoseconds}};
    // 5 s and 200 ns becomes 5 s and 199 ns; 5 s and 0 ns has to borrow and becomes 4 s and
    // 999999999 ns.
    if (times[1].tv_nsec > 0) {
      --times[1].tv_nsec;
    } else {
      --times[1].tv_sec;
      times[1].tv_nsec = 999999999;
    }
    if (::utimensat(directoryFd, temporaryName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only the stamp is given up here; the rename still follows.
      written.reset();
      return;
    }
    // The record must carry the time just set, or the comparison after the rename would fail.
    written->modifiedSeconds = times[1].tv_sec;
    written->modifiedNanoseconds = times[1].tv_nsec;
  });
  if (!written) return std::nullopt;
  // The file at the name must be the one written, with the time set, or something replaced or changed it at once.
  std::optional<WrittenFileStamp> standing = stampAt(name.c_str(), directoryFd);
  // The change time is left out of the comparison, because setting the time moves it after the
  // first stamp was taken. The returned stamp holds the current one.
  if (!standing || standing->device != written->device || standing->inode != written->inode ||
      standing->size != written->size || standing->modifiedSeconds != written->modifiedSeconds ||
      standing->modifiedNanoseconds != written->modifiedNanoseconds)
    return std::nullopt;
  return standing;
}

// Gives an existing file a second name without copying its bytes. Both names then share one file,
// so a change made in place shows under both, while an atomic replacement of one leaves the other
// as it was. False means no link could be made here, and the caller has to store the content
// another way.
bool linkFileAtomically(const std::string& existing, const std::string& name, int directoryFd) {
  if (!isSafeManagedFilename(existing)) throw PersistenceError::invalidManagedFilename(existing);
  if (!isSafeManagedFilename(name)) throw PersistenceError::invalidManagedFilename(name);
  keepAsideUnusableEntry(name, directoryFd);
  // The temporary sibling is named as writeTemporaryFile names them, so that removeInterruptedTemporaries
  // clears one that a kill left behind.
  const std::string temporaryName = "." + name + "." + platform::makeUUIDString() + ".tmp";
  // linkat fails on a name already taken, so the link is first made under a fresh name.
  if (platform::filecalls::linkat(directoryFd, existing.c_str(), directoryFd, temporaryName.c_str(), 0) != 0) {
    const int code = errno;
    if (code == EPERM || code == EXDEV || code == EMLINK || code == ENOTSUP || code == EOPNOTSUPP) return false;
    platform::throwPosixFileError(existing, code);
  }
  if (callRenameat(directoryFd, temporaryName.c_str(), directoryFd, name.c_str()) != 0) {
    const int code = errno;
    callUnlinkat(directoryFd, temporaryName.c_str(), 0);
    platform::throwPosixFileError(name, code);
  }
  if (callFsync(directoryFd) != 0) platform::throwPosixFileError(name, errno);
  return true;
}

// Returns what removeRecordEntry reports as moved aside. That call hands its error back through
// the last argument, which is why errno is read only for the sync.
std::optional<std::string> removeRecordDurably(const std::string& name, int directoryFd) {
  if (!isSafeManagedFilename(name)) throw PersistenceError::invalidManagedFilename(name);
  int error = 0;
  std::optional<std::string> movedAside = platform::removeRecordEntry(directoryFd, name, error);
  if (error != 0) platform::throwPosixFileError(platform::entryPath(directoryFd, name), error);
  if (callFsync(directoryFd) != 0) platform::throwPosixFileError(platform::entryPath(directoryFd, "."), errno);
  return movedAside;
}

// Opens the directory through openPrivateDirectory, so a missing one is created and an existing
// one gets mode 0700 even though this call only removes.
void removeFileDurably(const std::string& name, const std::filesystem::path& directory) {
  if (!isSafeManagedFilename(name)) throw PersistenceError::invalidManagedFilename(name);
  DirectoryDescriptor descriptor = openPrivateDirectory(directory);
  const std::string directoryPath = standardizedPath(directory.string());
  int error = 0;
  platform::removeRecordEntry(descriptor.get(), name, error);
  if (error != 0) platform::throwPosixFileError(directoryPath + "/" + name, error);
  if (callFsync(descriptor.get()) != 0) platform::throwPosixFileError(directoryPath, errno);
}

// Returns the names whose removal is not confirmed. When the directory cannot be opened, that is
// the whole list, and nothing is thrown for it.
std::vector<std::string> removeFilesDurably(const std::vector<std::string>& names,
                                            const std::filesystem::path& directory) {
  if (names.empty()) return {};
  DirectoryDescriptor descriptor;
  try {
    descriptor = openPrivateDirectory(directory);
  } catch (...) {
    return names;
  }
  return removeFilesDurably(names, descriptor.get());
}

// One failure does not stop the others. Invalid names are not touched and come back in the result,
// which keeps the order of the input.
std::vector<std::string> removeFilesDurably(const std::vector<std::string>& names, int directoryFd) {
  if (names.empty()) return {};
  std::vector<bool> removed(names.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!isSafeManagedFilename(names[i])) continue;
    int error = 0;
    platform::removeRecordEntry(directoryFd, names[i], error);
    removed[i] = error == 0;
    any = any || removed[i];
  }
  // One sync makes every removal durable; until it has returned none of them is reported done.
  const bool synced = any && callFsync(directoryFd) == 0;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // If the second of three removals fails, only that name is returned once the sync succeeds; if
    // the sync fails, all three are.
    if (!removed[i] || !synced) kept.push_back(names[i]);
  }
  return kept;
}

namespace testing {
// Returns the previous function so that a test can put it back. Null selects systemWrite, so the
// stored pointer is never null.
WriteFunction setWriteFunction(WriteFunction function) {
  return writeFunction.exchange(function ? function : &systemWrite);
}

}  // namespace testing

}  // namespace quillet::library
