/*
 * Turns one statx answer into a FileIdentity, and reduces that, or a plain struct stat, to the
 * FileVersion used to notice changes. The lookups differ in what they name (a path, a name under a
 * directory descriptor, or an open descriptor) and in how they treat failure, but each runs
 * statxAt and then identityOf. Nothing is cached, so two lookups of one path can describe
 * different files.
 */
#include "platform/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/Error.h"

namespace quillet::platform {

namespace {

// This is only a request: a file system without birth times still lets statx succeed, so
// identityOf has to look at the returned stx_mask.
constexpr unsigned int kWanted = STATX_BASIC_STATS | STATX_BTIME;

Timespec64 timespecOf(const struct statx_timestamp& stamp) {
  return Timespec64{static_cast<std::int64_t>(stamp.tv_sec), static_cast<std::int64_t>(stamp.tv_nsec)};
}

FileIdentity identityOf(const struct statx& info) {
  FileIdentity identity;
  identity.device = deviceNumber(info.stx_dev_major, info.stx_dev_minor);
  identity.inode = info.stx_ino;
  identity.mode = info.stx_mode;
  identity.owner = info.stx_uid;
  identity.group = info.stx_gid;
  identity.linkCount = info.stx_nlink;
  identity.size = static_cast<std::int64_t>(info.stx_size);
  identity.modificationTime = timespecOf(info.stx_mtime);
  identity.changeTime = timespecOf(info.stx_ctime);
  // The returned mask decides, not kWanted. With the ctime fallback, birthTime moves whenever the
  // inode changes, for example on chmod.
  identity.hasBirthTime = (info.stx_mask & STATX_BTIME) != 0;
  identity.birthTime = identity.hasBirthTime ? timespecOf(info.stx_btime) : identity.changeTime;
  return identity;
}

// statx at (directoryFd, name); returns errno or 0.
int statxAt(int directoryFd, const char* name, int flags, struct statx& info) {
  // errno is read only after a failure, because a successful call does not reset it.
  return statx(directoryFd, name, flags | AT_STATX_SYNC_AS_STAT, kWanted, &info) == 0 ? 0 : errno;
}

}  // namespace

bool FileIdentity::isRegularFile() const { return S_ISREG(mode); }
bool FileIdentity::isDirectory() const { return S_ISDIR(mode); }
bool FileIdentity::isSymbolicLink() const { return S_ISLNK(mode); }

// Inode numbers are reused after deletion, so the birth time tells a new file from the old one.
// Under the ctime fallback, equality also needs an unchanged ctime.
bool FileIdentity::sameObject(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && hasBirthTime == other.hasBirthTime &&
         birthTime == other.birthTime;
}

FileVersion versionOf(const FileIdentity& identity) {
  return FileVersion{identity.device, identity.inode, identity.size, identity.modificationTime, identity.changeTime};
}

// st_dev already holds the combined number that deviceNumber builds from major and minor, so
// versions from either overload can be compared.
FileVersion versionOf(const struct stat& status) {
  return FileVersion{static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::int64_t>(status.st_size),
                     {static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec)},
                     {static_cast<std::int64_t>(status.st_ctim.tv_sec), static_cast<std::int64_t>(status.st_ctim.tv_nsec)}};
}

std::uint64_t deviceNumber(unsigned int major, unsigned int minor) {
  return static_cast<std::uint64_t>(makedev(major, minor));
}

FileIdentity identityAtPath(const std::string& path) {
  struct statx info {};
  if (const int error = statxAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, info)) throwPosixFileError(path, error);
  return identityOf(info);
}

FileIdentity identityAt(int directoryFd, const std::string& name) {
  struct statx info {};
  if (const int error = statxAt(directoryFd, name.c_str(), AT_SYMLINK_NOFOLLOW, info)) throwPosixFileError(name, error);
  return identityOf(info);
}

FileIdentity identityOfDescriptor(int fd) {
  struct statx info {};
  // AT_EMPTY_PATH lets statx describe the open file itself, so a rename after the open does not
  // change which file is examined.
  if (const int error = statxAt(fd, "", AT_EMPTY_PATH, info)) throwPosixFileError("fd " + std::to_string(fd), error);
  return identityOf(info);
}

std::optional<FileIdentity> identityAtPathIfPresent(const std::string& path) {
  struct statx info {};
  if (const int error = statxAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, info)) {
    // Only a missing entry counts as absent. ENOTDIR or EACCES still throws, and a dangling
    // symbolic link is present because it is not followed.
    if (error == ENOENT) return std::nullopt;
    throwPosixFileError(path, error);
  }
  return identityOf(info);
}

}  // namespace quillet::platform
