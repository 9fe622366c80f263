#include "platform/KeepAside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/Error.h"
#include "platform/FileSystemCalls.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/Unicode.h"

namespace quillet::platform {

bool isSafeManagedFilename(const std::string& name) {
  if (name.empty()) return false;
  if (name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos) return false;
  if (name.find(':') != std::string::npos) return false;
  // NUL and every other control or format character would make the name mean something else to the system
  // calls (NUL ends it early) or hide what it is from the user.
  if (name.find('\0') != std::string::npos) return false;
  if (unicode::containsControlCharacter(name)) return false;
  // Every name ends up in a document as text; bytes that are no UTF-8 text could never be written there.
  if (!unicode::isValidUTF8(name)) return false;
  return std::filesystem::path(name).filename().string() == name;
}

std::string utcFileNameStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

namespace {

const Logger& storesLog() {
  static const Logger logger(MainBundle::identifierOrFallback(), "stores");
  return logger;
}

// The name under which the object (dev, ino) already lies beside `name` with the given prefix, if any.
std::optional<std::string> existingSecondName(int directoryFd, const std::string& prefix, const struct stat& object) {
  const int fd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (dirent* entry = ::readdir(listing)) {
    const std::string entryName = entry->d_name;
    if (!entryName.starts_with(prefix)) continue;
    struct stat status {};
    if (::fstatat(directoryFd, entryName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_dev == object.st_dev && status.st_ino == object.st_ino) {
      found = entryName;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

}  // namespace

std::optional<std::string> keepDamagedFileAside(const std::string& name, int directoryFd, const std::string& why,
                                                DirectoryAtName directories) {
  if (!isSafeManagedFilename(name) || !isSafeManagedFilename(why)) throwPosixFileError(name, EINVAL);
  struct stat object {};
  if (::fstatat(directoryFd, name.c_str(), &object, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throwPosixFileError(entryPath(directoryFd, name), errno);
  }
  const bool directory = S_ISDIR(object.st_mode);
  if (directory && directories == DirectoryAtName::leave) return std::nullopt;
  const std::string prefix = name + "." + why + "-";
  std::optional<std::string> already;
  // A directory's link count says nothing of second names, and a moved directory no longer stands at the name.
  // An object kept before for another reason is not kept again either.
  if (!directory && object.st_nlink > 1) already = existingSecondName(directoryFd, name + ".", object);
  std::string aside;
  if (already) {
    // Kept before (perhaps by an operation cut short before the directory was made durable).
    aside = *already;
  } else {
    const std::string base = prefix + utcFileNameStamp();
    aside = base;
    // A directory is renamed, never over anything that has the second name; anything else gets a hard link.
    auto keep = [&] {
      return directory ? filecalls::renameat2(directoryFd, name.c_str(), directoryFd, aside.c_str(), RENAME_NOREPLACE)
                       : filecalls::linkat(directoryFd, name.c_str(), directoryFd, aside.c_str(), 0);
    };
    for (int attempt = 2; keep() != 0; ++attempt) {
      if (errno != EEXIST || attempt > 1000) throwPosixFileError(entryPath(directoryFd, name), errno);
      aside = base + "-" + std::to_string(attempt);
    }
  }
  // The second name is the same object: nothing of it (its mode included) is changed here.
  if (filecalls::fsync(directoryFd) != 0) throwPosixFileError(entryPath(directoryFd, "."), errno);
  if (already) return aside;
  storesLog().error(directory ? "{} could not be read ({}); the directory at its name was moved aside as {}"
                              : "{} could not be read ({}); it is kept as {} before anything replaces it",
                    {pub(entryPath(directoryFd, name)), pub(why), pub(aside)});
  return aside;
}

std::string entryPath(int directoryFd, std::string_view name) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", directoryFd);
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::read_symlink(link, error);
  return error ? std::string(name) : (directory / std::string(name)).string();
}

std::string unusableEntryKind(const struct stat& status, bool singleLink) {
  if (S_ISREG(status.st_mode)) {
    if (singleLink && status.st_nlink != 1) return "a file with " + std::to_string(status.st_nlink) + " links";
    return {};
  }
  if (S_ISDIR(status.st_mode)) return "a directory";
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "a device";
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  return "another kind of entry";
}

std::string unusableEntryDescription(std::string_view path, std::string_view kind) {
  std::string text = std::string(path) + " is " + std::string(kind);
  if (!kind.starts_with("a file ")) text += ", not a regular file";
  return text;
}

std::optional<std::string> setUnusableEntryAside(std::string_view name, int directoryFd, std::string_view kind,
                                                 int& error, bool log) {
  error = 0;
  const std::string from(name);
  if (from.empty() || from == "." || from == ".." || from.find('/') != std::string::npos ||
      from.find('\0') != std::string::npos) {
    error = EINVAL;
    return std::nullopt;
  }
  const std::string base = from + ".unsafe-" + utcFileNameStamp();
  std::string aside = base;
  for (int attempt = 2;; ++attempt) {
    if (filecalls::renameat2(directoryFd, from.c_str(), directoryFd, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == ENOENT) return std::nullopt;
    if (errno != EEXIST || attempt > 1000) {
      error = errno;
      return std::nullopt;
    }
    aside = base + "-" + std::to_string(attempt);
  }
  if (filecalls::fsync(directoryFd) != 0) {
    error = errno;
    return std::nullopt;
  }
  if (log) {
    storesLog().error("{}; it was moved aside as {}",
                      {pub(unusableEntryDescription(entryPath(directoryFd, from), kind)), pub(aside)});
  }
  return aside;
}

std::optional<std::string> moveUnusableEntryAside(int directoryFd, const std::string& name, bool singleLink) {
  struct stat status {};
  if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throwPosixFileError(entryPath(directoryFd, name), errno);
  }
  const std::string kind = unusableEntryKind(status, singleLink);
  if (kind.empty()) return std::nullopt;
  int error = 0;
  const std::optional<std::string> aside = setUnusableEntryAside(name, directoryFd, kind, error);
  if (error != 0) throwPosixFileError(entryPath(directoryFd, name), error);
  if (!aside) return std::nullopt;  // gone meanwhile
  return unusableEntryDescription(entryPath(directoryFd, name), kind) + "; it was moved aside as " + *aside;
}

std::optional<std::string> removeRecordEntry(int directoryFd, const std::string& name, int& error) {
  error = 0;
  struct stat status {};
  if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) error = errno;
    return std::nullopt;
  }
  const std::string kind = unusableEntryKind(status, false);
  // A regular file is the record itself; an entry kept under a second name by an earlier read loses this name only.
  if (kind.empty() || (!S_ISDIR(status.st_mode) && status.st_nlink > 1 &&
                       existingSecondName(directoryFd, name + ".", status))) {
    if (filecalls::unlinkat(directoryFd, name.c_str(), 0) != 0 && errno != ENOENT) error = errno;
    return std::nullopt;
  }
  const std::optional<std::string> aside = setUnusableEntryAside(name, directoryFd, kind, error);
  if (!aside) return std::nullopt;
  return unusableEntryDescription(entryPath(directoryFd, name), kind) + "; it was moved aside as " + *aside;
}

namespace {

// Whether a process listens on (or has bound) the socket at `address`: a connection is taken, or the socket is
// of another type than `type` (bound by someone, so not a leftover). A connection refused is a socket nobody serves.
bool socketServed(const sockaddr_un& address, int type) {
  const int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return true;  // cannot tell: left alone
  const bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      (errno == ECONNREFUSED || errno == ENOENT);
  ::close(probe);
  return !refused;
}

}  // namespace

std::optional<std::string> clearSocketName(int directoryFd, const std::filesystem::path& path, int type,
                                           std::optional<std::string>& movedAside) {
  movedAside.reset();
  const std::string text = path.string();
  const std::string name = path.filename().string();
  struct stat status {};
  if (::fstatat(directoryFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "cannot look at " + text + ": " + std::strerror(errno);
  }
  if (S_ISSOCK(status.st_mode)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (text.size() >= sizeof address.sun_path) return "the socket path " + text + " is too long";
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    // A socket someone serves is theirs: never removed. One nobody listens on is a leftover, replaced.
    if (socketServed(address, type)) return text + " is a socket another process serves; it was left in place";
    if (::unlinkat(directoryFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return "cannot remove the leftover socket " + text + ": " + std::strerror(errno);
    }
    return std::nullopt;
  }
  // Anything else at the name is moved aside as the very object, never followed or removed: a regular file too
  // (whatever its links), which holds nothing of a socket.
  const std::string kind = S_ISREG(status.st_mode) ? std::string("a regular file") : unusableEntryKind(status, false);
  int error = 0;
  const std::optional<std::string> aside = setUnusableEntryAside(name, directoryFd, kind, error, false);
  if (error != 0) return text + " is " + kind + ", not a socket, and cannot be moved aside: " + std::strerror(error);
  if (aside) movedAside = text + " is " + kind + ", not a socket; it was moved aside as " + *aside;
  return std::nullopt;
}

std::optional<std::string> keepDamagedFileAside(const std::string& name, int directoryFd) {
  struct stat object {};
  if (::fstatat(directoryFd, name.c_str(), &object, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throwPosixFileError(entryPath(directoryFd, name), errno);
  }
  return keepDamagedFileAside(name, directoryFd, S_ISREG(object.st_mode) ? "damaged" : "unreadable");
}

}  // namespace quillet::platform
