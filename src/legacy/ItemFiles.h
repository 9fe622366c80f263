#pragma once
// The clean-up's file work on user items: reading every "user." extended attribute within bounds, the item
// snapshot, the Icon carriage file capture, its removal, and the restore of attributes and carriage files.
// Every path is examined without following a symbolic link; every change goes through a descriptor whose
// identity was checked against the last capture. Errors are CleanupError values (or, for a carriage file's
// read, the platform's file error).
//
// The system calls that read attributes or change anything go through EngineCalls, so that tests can fail or
// interrupt each one; the default set is the real calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "legacy/CapturedItem.h"

namespace quillet::legacy {

inline constexpr std::size_t kMaximumXattrNames = 256;
inline constexpr std::int64_t kMaximumXattrValueBytes = 16'777'216;
inline constexpr std::int64_t kMaximumXattrTotalBytes = 134'217'728;
inline constexpr std::int64_t kMaximumIconCarrierBytes = 1'048'576;

// Each member has the contract of the system call it stands for (result -1 with errno on failure). Attribute
// names passed are the kernel's names ("user.com.apple.FinderInfo").
struct EngineCalls {
  std::function<ssize_t(const char* path, char* list, size_t size)> listxattr;  // llistxattr
  std::function<ssize_t(const char* path, const char* name, void* value, size_t size)> getxattr;  // lgetxattr
  std::function<ssize_t(int fd, char* list, size_t size)> flistxattr;
  std::function<ssize_t(int fd, const char* name, void* value, size_t size)> fgetxattr;
  std::function<int(int fd, const char* name, const void* value, size_t size)> fsetxattr;
  std::function<int(int fd, const char* name)> fremovexattr;
  std::function<int(int directoryFd, const char* path, int flags, mode_t mode)> openat;
  std::function<ssize_t(int fd, const void* buffer, size_t count)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd, off_t length)> ftruncate;
  std::function<int(int directoryFd, const char* path, int flags)> unlinkat;
  std::function<int(int fd, mode_t mode)> fchmod;
  std::function<int(int fd, uid_t owner, gid_t group)> fchown;
  std::function<int(int fd, std::uint32_t flags)> setFileFlags;  // FS_IOC_SETFLAGS
};
EngineCalls systemEngineCalls();
const EngineCalls& engineCalls();
// Installs a set (a missing member stands for the real call) and returns the previous one. Not thread-safe:
// install before the engine runs.
EngineCalls setEngineCalls(const EngineCalls& calls);

// A listing or value up to this size is read in one call; a larger one is sized first, then read.
inline constexpr std::size_t kSingleReadAttributeBytes = 4096;

// Every "user." attribute of the item itself (names without "user.", sorted), never through a link. At most
// 256 names (more: unsupportedItem), 16 MiB per value (more: filesystem "getxattr" with E2BIG), 128 MiB in all
// (more: unsupportedItem); a list or value sized first that changes before it is read is changedExternally;
// names that are not UTF-8 are dropped.
std::vector<CapturedXattr> captureExtendedAttributes(const std::string& path);
// The same read through a descriptor of the item (errors name path): each read is of the object opened, with
// no lookup of the path per name.
std::vector<CapturedXattr> captureExtendedAttributes(int fd, const std::string& path);
// The same, each value first read with a buffer of the size it has in `expected` (the attributes the caller
// expects to find): the result is the item's, whatever `expected` holds; only the reads are sized by it.
std::vector<CapturedXattr> captureExtendedAttributes(int fd, const std::string& path,
                                                     const std::vector<CapturedXattr>& expected);

// The file flags of the item at path (0 where the file system has none or the item cannot be opened).
std::uint32_t fileFlagsAtPath(const std::string& path);

// The folder's Icon carriage file, or nothing when there is none.
std::optional<CapturedIconFile> captureIconFile(const std::string& folder, std::uint32_t effectiveUserID);

struct FinderItemSnapshotter {
  std::uint32_t effectiveUserID = 0;
  // The item at the standardised path: missing, filesystem "lstat", unsupportedItem, changedExternally, or
  // the errors of the attribute and carriage-file captures. The flags and attributes are read through one
  // no-follow descriptor of the item (by path where it cannot be opened), between two examinations of the path.
  CapturedItem capture(const std::string& path) const;
  // The same capture, its reads sized by the state the caller expects to find (an earlier capture of the item):
  // the result is the item's as it is, equal to capture(path)'s.
  CapturedItem capture(const std::string& path, const CapturedItem& expected) const;

 private:
  CapturedItem capture(const std::string& path, const CapturedItem* expected) const;
};

// Makes the attributes of the open item equal to desired (current: what the last capture saw). Removals
// first (an attribute already gone is fine), then writes of what is missing or different.
void reconcileExtendedAttributes(const std::vector<CapturedXattr>& desired, const std::vector<CapturedXattr>& current,
                                 int fd, const std::string& path);
// Opens the item (no-follow), checks through the descriptor that it is still the object of expected (device,
// inode, birth time, file type; otherwise changedExternally and nothing is written), reconciles and syncs.
void restoreExtendedAttributes(const std::vector<CapturedXattr>& desired, const std::vector<CapturedXattr>& current,
                               const std::string& path, const CapturedIdentity& expected);
// Brings the folder's carriage file from current to desired (rewrite, recreate or remove), through a
// descriptor of the folder whose identity matches folderIdentity; syncs what it changed and the folder.
void restoreIconCarriageFile(const std::optional<CapturedIconFile>& desired,
                             const std::optional<CapturedIconFile>& current, const std::string& folder,
                             const CapturedIdentity& folderIdentity);
// Removes a legacy carriage file left in the folder, only when it is still exactly the captured one and the
// folder is still the expected one.
void removeIconCarrier(const std::string& folder, const CapturedIdentity& expectedFolder,
                       const CapturedIconFile& captured, std::uint32_t effectiveUserID);
// Puts the item back to its preimage from the postimage expected on disk: the carriage file, then the
// attributes. A snapshot that is not exactly the expected postimage is changedExternally, and nothing changes.
void restoreItemInPlace(const CapturedItem& preimage, const CapturedItem& expectedPostimage,
                        std::uint32_t effectiveUserID);

}  // namespace quillet::legacy
