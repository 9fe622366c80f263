/*
 * Guards and stores the evidence of one runtime operation at a time. Every location comes from one
 * Storage value. A run secures the directory first, then takes the RuntimeLock inside it, and then
 * reads or writes evidence. JSON and image writers check a size bound and end in one shared atomic
 * writer, while loadState accepts the saved state only from a private, singly linked regular file.
 * Failures leave as exceptions, and descriptors are closed before the throw.
 */
#include "maintenance/SystemIconRuntimeStorage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Crypto.h"
#include "platform/DurableDirectories.h"
#include "platform/Paths.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsafeDirectoryMessage = "The runtime evidence directory has unsafe ownership or type.";
constexpr const char* kUnsafeLockMessage = "The runtime lock has unsafe ownership or type.";
constexpr const char* kLockHeldMessage = "Another system-icon runtime operation is active.";
constexpr const char* kUnsafeStateMessage = "Runtime recovery state has unsafe ownership, mode, type, or size.";
constexpr const char* kJSONBoundMessage = "Runtime JSON evidence exceeded its size bound.";
constexpr const char* kImageBoundMessage = "Runtime icon evidence exceeded its size bound.";

// A close can set errno itself, so the value from the earlier failure is put back afterwards.
void closeKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// The bound is checked before any file is created, so oversized JSON leaves the old evidence
// untouched. Exactly 1048576 bytes still pass; 1048577 are refused.
void writeJSONEvidence(const std::string& encoded, const fs::path& destination, const fs::path& directory) {
  if (encoded.size() > kMaximumJSONEvidenceBytes) throwRuntimeError(kJSONBoundMessage);
  writeEvidenceAtomically(platform::byteView(encoded), destination, directory);
}

}  // namespace

Storage Storage::under(const fs::path& applicationSupport) {
  Storage storage;
  storage.directoryURL = applicationSupport / "Quillet" / "RuntimeSystemIconSmoke";
  storage.stateURL = storage.directoryURL / "state.json";
  storage.reportURL = storage.directoryURL / "report.json";
  storage.baselineImageURL = storage.directoryURL / "baseline.png";
  storage.markerImageURL = storage.directoryURL / "marker.png";
  storage.appliedImageURL = storage.directoryURL / "applied.png";
  storage.restoredImageURL = storage.directoryURL / "restored.png";
  storage.lockURL = storage.directoryURL / "runtime.lock";
  return storage;
}

Storage Storage::make(const platform::Paths& paths) { return under(paths.userApplicationSupport()); }

void secureEvidenceDirectory(const Storage& storage) {
  // Made durably: the evidence synced into it must not be lost with a folder its parent never recorded.
  platform::createDirectoriesDurably(storage.directoryURL, 0777);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link standing in for the directory fails the
  // S_ISDIR test instead of being judged by its target.
  if (::lstat(storage.directoryURL.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throwRuntimeError(kUnsafeDirectoryMessage);
  // Narrows access to the owner whatever mode the directory was created or found with. This comes
  // after the ownership check, so a foreign directory is never changed.
  if (::chmod(storage.directoryURL.c_str(), 0700) != 0)
    throwPosixError("secure the runtime evidence directory", storage.directoryURL.string(), errno);
}

// fd_ is set only once the lock is held. A throwing constructor runs no destructor, so each
// failure path after the open closes the descriptor itself.
RuntimeLock::RuntimeLock(const fs::path& lockURL) {
  int fd;
  do {
    // O_NOFOLLOW makes a symbolic link fail the open. O_CLOEXEC matters because a program started
    // by exec would otherwise inherit the descriptor and could keep the flock alive after this
    // object is gone.
    fd = ::open(lockURL.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwPosixError("open the runtime lock", lockURL.string(), errno);
  struct stat st {};
  // Checked on the open descriptor, so the answer concerns the very file that gets locked. A link
  // count other than 1 means the file also has another name, or none at all.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    throwRuntimeError(kUnsafeLockMessage);
  }
  int locked;
  do {
    // An flock belongs to the open file, not to the process, so a second RuntimeLock on the same
    // path is refused even within one process.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    throwRuntimeError(kLockHeldMessage);
  }
  fd_ = fd;
}

RuntimeLock::~RuntimeLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

State loadState(const Storage& storage) {
  // The metadata check, then the read through a descriptor that is proven to be the same regular file (a
  // swap between the two steps is refused like an unsafe file).
  struct stat st {};
  // Sizes from 1 to 1048576 bytes pass. The mask 0077 covers group and other: mode 0600 gives 0
  // and passes, 0640 gives 0040 and is refused.
  const auto safe = [](const struct stat& s) {
    return S_ISREG(s.st_mode) && s.st_uid == ::geteuid() && s.st_nlink == 1 && s.st_size >= 1 &&
           static_cast<std::size_t>(s.st_size) <= kMaximumStateBytes && (s.st_mode & 0077) == 0;
  };
  if (::lstat(storage.stateURL.c_str(), &st) != 0 || !safe(st)) throwRuntimeError(kUnsafeStateMessage);
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the file's place since the lstat.
    fd = ::open(storage.stateURL.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) platform::throwPosixFileError(storage.stateURL.string(), errno);
  struct stat opened {};
  // Device and inode together identify a file, and the rules are applied again because size or
  // mode may have changed since the first look.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !safe(opened)) {
    ::close(fd);
    throwRuntimeError(kUnsafeStateMessage);
  }
  // The buffer takes the size that was just checked, so a file that grows afterwards cannot push
  // the read past the bound.
  std::string text(static_cast<std::size_t>(opened.st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      platform::throwPosixFileError(storage.stateURL.string(), code);
    }
    // The file became shorter than its checked size; the resize below drops the unread zero bytes.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(filled);
  State state = decodeState(text);
  validateState(state);
  return state;
}

void writeState(const State& state, const fs::path& destination, const fs::path& directory) {
  writeJSONEvidence(encode(state), destination, directory);
}

void writeReport(const Report& report, const fs::path& destination, const fs::path& directory) {
  writeJSONEvidence(encode(report), destination, directory);
}

// Both an empty image and one above 8388608 bytes give the same bound message.
void writeImageEvidence(platform::ByteView png, const fs::path& destination, const fs::path& directory) {
  if (png.empty() || png.size() > kMaximumImageEvidenceBytes) throwRuntimeError(kImageBoundMessage);
  writeEvidenceAtomically(png, destination, directory);
}

// A write may accept only part of the data: if 60 of 100 bytes go out, the next call starts at
// offset 60 with 40 left. An empty view succeeds without a call.
bool writeAll(int fd, platform::ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;  // an interrupted call wrote nothing: try again
    if (n <= 0) {
      // A zero-length result sets no errno, so EIO gives the caller a definite code to report.
      if (n == 0) errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Readers of the destination see either the old content or the complete new one, because the bytes
// are written under a temporary name and renamed. The destination must lie in the given directory:
// that is where the temporary file is made and which directory is synced.
void writeEvidenceAtomically(platform::ByteView bytes, const fs::path& destination, const fs::path& directory) {
  std::string name = ".";
  name.append(destination.filename().string()).append(".").append(platform::makeUUIDString()).append(".tmp");
  const fs::path temporary = directory / name;
  int fd;
  do {
    // O_EXCL refuses an existing name, so the writer never reuses or truncates another file.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwPosixError("create runtime evidence", temporary.string(), errno);
  if (!writeAll(fd, bytes)) {
    const int code = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    throwPosixError("write runtime evidence", temporary.string(), code);
  }
  int synced;
  do {
    // The content must reach the disk before the rename; otherwise a crash could leave the final
    // name on incomplete data.
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  // The chain stops at the first failure, so errno belongs to that step. fchmod sets exactly 0600,
  // since the umask may have reduced the mode given at creation.
  if (synced != 0 || ::fchmod(fd, 0600) != 0 || ::rename(temporary.c_str(), destination.c_str()) != 0) {
    const int code = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    throwPosixError("commit runtime evidence", destination.string(), code);
  }
  int directoryFd;
  do {
    // From here on the rename has happened, so failures no longer unlink anything: the new content
    // is already in place, and an exception only means that its directory entry may not survive a
    // crash.
    directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (directoryFd < 0 && errno == EINTR);
  if (directoryFd < 0) {
    const int code = errno;
    ::close(fd);
    throwPosixError("open the runtime evidence directory", directory.string(), code);
  }
  do {
    synced = ::fsync(directoryFd);
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) {
    const int code = errno;
    closeKeepingErrno(directoryFd);
    ::close(fd);
    throwPosixError("synchronize runtime evidence", directory.string(), code);
  }
  ::close(directoryFd);
  ::close(fd);
}

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
