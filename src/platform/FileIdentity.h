#pragma once
// File identity through statx: device, inode, file type, owner, mode, link count, size, times and birth time.
//
// Device numbers: Linux's 64-bit dev_t is reported everywhere as makedev(major, minor) from statx
// (stx_dev_major/minor) converted by deviceNumber(); that one value is what records store.
// Birth time: statx's btime where the file system reports it (STATX_BTIME in stx_mask); otherwise the fallback
// is the inode change time (ctime), and hasBirthTime is false.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace quillet::platform {

struct Timespec64 {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const Timespec64&) const = default;
  auto operator<=>(const Timespec64&) const = default;
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  mode_t mode = 0;  // type and permission bits
  uid_t owner = 0;
  gid_t group = 0;
  std::uint64_t linkCount = 0;
  std::int64_t size = 0;
  Timespec64 modificationTime;
  Timespec64 changeTime;
  Timespec64 birthTime;
  bool hasBirthTime = false;

  bool isRegularFile() const;
  bool isDirectory() const;
  bool isSymbolicLink() const;
  // Same device, inode and birth time (and both with, or both without, a real birth time).
  bool sameObject(const FileIdentity& other) const;
};

// What tells one state of a file from another where the file only ever changes by being replaced (a new object)
// or appended to (a new size and times): the object, its size and its modification and change times. Two equal
// versions of one name hold the same bytes, unless the file was rewritten in place at the same size within one
// clock tick; a store that must notice even that compares the file's last bytes too.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  Timespec64 modified;
  Timespec64 changed;
  bool operator==(const FileVersion&) const = default;
};
FileVersion versionOf(const FileIdentity& identity);
FileVersion versionOf(const struct stat& status);

// A directory entry as a store last saw it: absent, or present with its file's version.
struct EntryVersion {
  bool present = false;
  FileVersion version;
  bool operator==(const EntryVersion&) const = default;
};

std::uint64_t deviceNumber(unsigned int major, unsigned int minor);

// Never follows a symbolic link at the last component. Throws ErrorException (POSIX file error with path).
FileIdentity identityAtPath(const std::string& path);
// Relative to a directory descriptor, no-follow; errors carry name as NSFilePath.
FileIdentity identityAt(int directoryFd, const std::string& name);
// Errors carry "fd <n>" as NSFilePath.
FileIdentity identityOfDescriptor(int fd);
// As identityAtPath, but std::nullopt for ENOENT.
std::optional<FileIdentity> identityAtPathIfPresent(const std::string& path);

}  // namespace quillet::platform
