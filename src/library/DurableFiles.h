#pragma once
// The durable file primitives every store of the application is built on: a private directory (mode 0700),
// bounded reads of managed files, atomic replacement through a synchronised temporary sibling, and durable
// removal. Stateless and synchronous; safe on any thread. Locking a store is the caller's business.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/FileSystemCalls.h"
#include "platform/KeepAside.h"
#include "platform/StoreLock.h"

namespace quillet::library {

// The application's display name: CFBundleDisplayName, else CFBundleName of the running bundle (trimmed, when
// not empty), else "Quillet". Set once at start by the application; tests may set it.
std::string appDisplayName();
void setAppDisplayName(std::string name);

namespace IconLibraryPersistence {

class PersistenceError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedSchema,
    staleRevision,
    unsafeManagedDirectory,
    invalidManagedFilename,
    invalidSnapshot,
    snapshotTooLarge,
  };

  static PersistenceError unsupportedSchema(std::int64_t schemaVersion);
  static PersistenceError staleRevision(std::uint64_t current, std::uint64_t attempted);
  static PersistenceError unsafeManagedDirectory(std::string path);
  static PersistenceError invalidManagedFilename(std::string name);
  static PersistenceError invalidSnapshot();
  static PersistenceError snapshotTooLarge();

  Kind kind() const { return kind_; }
  std::int64_t schemaVersion() const { return schemaVersion_; }
  std::uint64_t currentRevision() const { return current_; }
  std::uint64_t attemptedRevision() const { return attempted_; }
  // The path or file name of the two cases that carry one.
  const std::string& text() const { return text_; }
  // The user-facing description.
  std::string description() const { return what(); }

 private:
  PersistenceError(Kind kind, std::string description);
  Kind kind_;
  std::int64_t schemaVersion_ = 0;
  std::uint64_t current_ = 0;
  std::uint64_t attempted_ = 0;
  std::string text_;
};

}  // namespace IconLibraryPersistence

using IconLibraryPersistence::PersistenceError;

// An owned directory descriptor (closed on destruction).
class DirectoryDescriptor final {
 public:
  DirectoryDescriptor() = default;
  explicit DirectoryDescriptor(int fd) : fd_(fd) {}
  ~DirectoryDescriptor();
  DirectoryDescriptor(DirectoryDescriptor&& other) noexcept : fd_(other.release()) {}
  DirectoryDescriptor& operator=(DirectoryDescriptor&& other) noexcept;
  DirectoryDescriptor(const DirectoryDescriptor&) = delete;
  DirectoryDescriptor& operator=(const DirectoryDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The outcome of a bounded read.
struct ManagedFileAbsent {};
struct ManagedFileOverLimit {};
using ManagedFileRead = std::variant<platform::Bytes, ManagedFileAbsent, ManagedFileOverLimit>;

// What readStoreFile finds at a name that holds no regular file (a symbolic link, a FIFO, a directory, a socket,
// a device): nothing was opened through it.
struct ManagedFileNotRegular {};
using StoreFileRead = std::variant<platform::Bytes, ManagedFileAbsent, ManagedFileOverLimit, ManagedFileNotRegular>;

// A managed file name is not empty, not "." or "..", is well-formed UTF-8, holds no "/" or ":" and no control
// character (Cc, Cf, NUL included), and is its own last path component (platform/KeepAside.h).
using platform::isSafeManagedFilename;

// The POSIX file error (errno + path).
platform::Error posixFileError(const std::string& path, int code);

// The text of a failure for a log or a message: a file error names its path ("<path>: <description>"), any
// other error is its own description.
std::string failureDescription(const std::exception& error);

// Lexical standardisation of an absolute path: "." and ".." resolved, duplicate and trailing "/" removed.
std::string standardizedPath(std::string_view path);

// Why a write of a store failed, in the terms the user is told: another holder kept the store's lock past the
// wait's bound, another window or process changed the store first, something that is no usable file or folder
// stands at one of the store's names (named by its last path component), the disk is full, or another cause.
struct SaveFailureCause {
  enum class Kind { other, diskFull, lockBusy, changedElsewhere, unusableEntry };
  Kind kind = Kind::other;
  std::string name;
  bool operator==(const SaveFailureCause&) const = default;
};
SaveFailureCause saveFailureCause(const std::exception& error);

// Creates the directory (and missing parents), refuses the root directory and anything but a real directory
// (symbolic links included), opens it no-follow and forces its mode to 0700. Throws PersistenceError or ErrorException.
DirectoryDescriptor openPrivateDirectory(const std::filesystem::path& directory);

// Reads one regular file relative to the directory descriptor, never following a link at the name. A size
// above maximumByteCount gives ManagedFileOverLimit without reading; never more than maximumByteCount bytes
// are returned even if the file grows during the read.
ManagedFileRead readManagedFile(const std::string& name, int directoryFd, std::int64_t maximumByteCount);

// readManagedFile for a store's own files, which the store keeps aside when it cannot use them: an object at the
// name that is no regular file gives ManagedFileNotRegular instead of an error.
StoreFileRead readStoreFile(const std::string& name, int directoryFd, std::int64_t maximumByteCount);

// Removes the temporaries "." + finalName + "." + UUID + ".tmp" that an interrupted write of finalName left in
// the directory (syncing the directory when it removed any); the caller holds the store's lock, so no write of
// the same name is under way. Returns how many it removed. Never throws: a leftover it cannot remove stays for
// the next write.
std::size_t removeInterruptedTemporaries(const std::string& finalName, int directoryFd);
// The same for the temporaries of several final names, in one listing of the directory.
std::size_t removeInterruptedTemporaries(const std::vector<std::string>& finalNames, int directoryFd);

// Writes data into a new temporary sibling "." + finalName + "." + UUID + ".tmp" (mode 0600), fsyncs it and
// returns its name. On failure nothing is left behind. Throws invalidManagedFilename for an unsafe final name.
std::string writeTemporaryFile(platform::ByteView data, const std::string& finalName, int directoryFd);
// The same with the file's bytes given as pieces, written one after the other.
std::string writeTemporaryFile(std::span<const platform::ByteView> pieces, const std::string& finalName,
                               int directoryFd);

// Durably replaces (or creates) name in the directory: temporary sibling, rename, directory fsync. Whatever stands
// at the name and is no regular file (a directory, a FIFO, a socket, a device, a symbolic link) is kept aside first
// (keepAsideUnusableEntry), so that the rename neither fails for good nor destroys it.
void writeFileAtomically(platform::ByteView data, const std::string& name, int directoryFd);

// A regular file as stat shows it: device, inode, size, modification and change times.
struct WrittenFileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0, changedNanoseconds = 0;
  bool operator==(const WrittenFileStamp&) const = default;
};
// The stamp of the regular file at the name (a link at the name not followed), if one stands there.
std::optional<WrittenFileStamp> fileStampAt(const std::string& name, int directoryFd);
// writeFileAtomically, returning the stamp of the file it put at the name. Before the rename the file's
// modification time is set one nanosecond before the one its write gave it, a time no later write into the file
// can give it (however soon after, even where file times are only as fine as the clock's tick): while the stamp
// at the name is still this one, the file holds the bytes written. Nothing when the file at the name, once
// renamed, is not the one written with that time (something replaced or changed it at once), or the time could
// not be set; the write itself stands either way.
std::optional<WrittenFileStamp> writeFileAtomicallyStamped(platform::ByteView data, const std::string& name,
                                                           int directoryFd);
// The same with the file's bytes given as pieces, written one after the other (a text kept in parts is written
// without being joined first).
std::optional<WrittenFileStamp> writeFileAtomicallyStamped(std::span<const platform::ByteView> pieces,
                                                           const std::string& name, int directoryFd);

// Durably makes `name` a second name of the regular file `existing` in the same directory (a hard link made under a
// temporary sibling, renamed over the name, directory fsync): the same bytes as writing the file's bytes again,
// with none written. Whatever stands at the name and is no regular file is kept aside first. False (nothing
// changed) when the file system takes no second name; throws a file error otherwise.
bool linkFileAtomically(const std::string& existing, const std::string& name, int directoryFd);

// Keeps whatever stands at the name and is no regular file aside as "<name>.unreadable-<UTC time>" (a directory
// moved, anything else given a second name), so that a rename can replace the name; a regular file or nothing
// at the name is left alone. Returns the second name, if one was made. Throws a file error naming the file.
std::optional<std::string> keepAsideUnusableEntry(const std::string& name, int directoryFd);

// Durably removes a store's record from the open directory: a regular file at the name is unlinked; whatever else
// stands there (a directory, a FIFO, a socket, a device, a symbolic link) holds no record and is moved aside as
// "<name>.unsafe-<UTC time>" (platform::removeRecordEntry: logged, never followed, opened or deleted), so the
// record is absent all the same; then the directory is synced. An absent name is no error. Returns the sentence of
// an entry moved aside. Throws invalidManagedFilename for an unsafe name, else a file error naming the file.
std::optional<std::string> removeRecordDurably(const std::string& name, int directoryFd);
// The same for a directory given by path (created if missing).
void removeFileDurably(const std::string& name, const std::filesystem::path& directory);
// Removes each name from the directory as removeRecordDurably does (an absent file counts as removed, an entry moved
// aside too), then syncs the directory once; returns the names not durably removed (an unsafe name, an unlink or a
// move aside that failed, or every one when the sync failed), in the order given.
std::vector<std::string> removeFilesDurably(const std::vector<std::string>& names,
                                            const std::filesystem::path& directory);
// The same in a directory already open (and checked) at directoryFd.
std::vector<std::string> removeFilesDurably(const std::vector<std::string>& names, int directoryFd);

// ---- Damaged files and lock files ----

// The shared keep-aside of an unusable store file (platform/KeepAside.h): a second name beside it,
// "<name>.<why>-<UTC time as YYYYMMDDTHHMMSSZ>", a hard link to the exact object, the directory synced, never kept
// twice; a directory at the name is moved aside (or left when asked).
using platform::DirectoryAtName;
using platform::keepDamagedFileAside;

// The stores' one lock (platform/StoreLock.h): the lock file held with an exclusive flock, waited for within the
// bound (LockWaitExpired naming the lock after it), a name that is no regular single-link file of the effective
// user moved aside as "<name>.unsafe-<UTC time>" and made anew, all under a short flock on the directory itself.
using platform::kStoreLockWaitBound;
using platform::LockWaitExpired;
using platform::lockFileWithinBound;

// The shared digest text and control-character check.
std::string sha256HexString(platform::ByteView data);
bool containsControlCharacter(const std::string& text);

namespace testing {
// Replaces the write(2) call used by writeTemporaryFile (nullptr restores it); returns the previous one.
using WriteFunction = long (*)(int fd, const void* buffer, unsigned long count);
WriteFunction setWriteFunction(WriteFunction function);

// The other system calls through which the primitives (and the keep-aside) change or open files, for
// fault-injection tests: one set shared with the platform's stores (platform/FileSystemCalls.h).
using platform::filecalls::testing::FileSystemCalls;
using platform::filecalls::testing::setFileSystemCalls;
using platform::filecalls::testing::systemFileSystemCalls;
}  // namespace testing

}  // namespace quillet::library
