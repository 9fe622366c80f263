#pragma once
// Keeping an unusable store file aside: the one way every store that reads a durable file of its own (the user
// defaults, the IconServices state, the library's stores and all above them) makes sure that what it could not
// use survives whatever replaces the name later. Stateless and synchronous; safe on any thread. Its link, rename
// and directory sync go through the replaceable file-system calls (platform/FileSystemCalls.h).
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::platform {

// A managed file name is not empty, not "." or "..", is well-formed UTF-8, holds no "/" or ":" and no control
// character (Cc, Cf, NUL included), and is its own last path component.
bool isSafeManagedFilename(const std::string& name);

// The current UTC time as the stores write it into the names of what they move or keep aside: YYYYMMDDTHHMMSSZ.
std::string utcFileNameStamp();

// What the keep-aside does with a directory standing at the name.
enum class DirectoryAtName {
  // Left where it is (nothing is kept, nothing returned): only for a name whose directory the caller itself
  // removes or reports.
  leave,
  // Moved aside under the same second name as any other object (a rename that never replaces what has the second
  // name, the directory then synced), so that no store is blocked for good by a directory at one of its names. A
  // directory can have no second name, so the name is free afterwards and the directory is never moved twice.
  moveAside,
};

// Keeps the object at `name` under a second name beside it, "<name>.<why>-<UTC time as YYYYMMDDTHHMMSSZ>" (a "-2",
// "-3"... suffix when taken), so that what could not be read survives whatever replaces the name later. For
// anything but a directory (a regular file, a FIFO, a socket, a symbolic link itself) the second name is a hard
// link: the exact object, nothing copied, nothing followed, nothing of it changed (a mode set on the second name
// would be the first name's too). A directory is moved aside (or left, as `directories` says). The directory holding
// the names is synced; the keep-aside is logged. An object already kept under such a name is not kept twice (the
// existing second name is returned, the directory synced again in case the first keep was cut short). Returns the
// second name, or nothing when the name is absent or a directory that is left. Throws a file error (ErrorException)
// on failure, EINVAL for an unsafe name or reason.
std::optional<std::string> keepDamagedFileAside(const std::string& name, int directoryFd, const std::string& why,
                                                DirectoryAtName directories = DirectoryAtName::moveAside);
// The same with the reason read from the object: "unreadable" for anything but a regular file, else "damaged".
std::optional<std::string> keepDamagedFileAside(const std::string& name, int directoryFd);

// "<folder>/<name>" as a log line or a message names an entry below an open folder (the folder as its descriptor
// reaches it, or the name alone when that cannot be told).
std::string entryPath(int directoryFd, std::string_view name);

// What makes the entry found (lstat) at one of a store's names unusable as the store's file: "a directory", "a
// FIFO", "a socket", "a device", "a symbolic link", "another kind of entry", or "a file with N links" when
// singleLink is asked for; empty for a regular file (of one link when asked for).
std::string unusableEntryKind(const struct stat& status, bool singleLink);

// "<path> is <kind>, not a regular file" ("<path> is a file with N links" for a second link).
std::string unusableEntryDescription(std::string_view path, std::string_view kind);

// Moves the entry at name (never followed, opened or removed) to "<name>.unsafe-<YYYYMMDDTHHMMSSZ>" ("-2", "-3"…
// when taken) in the same directory, with a rename that never replaces anything, then syncs the directory, and
// logs "<path> is <kind>, not a regular file; it was moved aside as <second name>". Returns the second name; absent
// when nothing was at the name (then nothing was done). Until the directory is synced a power cut may bring the
// entry back at its own name, where its store finds and moves it again. Returns the errno of a failed step in
// `error` (and nothing); EINVAL for a name that is no plain file name. A log sink setting aside one of its own
// names passes `log` false and writes the sentence itself (the log would call back into it).
std::optional<std::string> setUnusableEntryAside(std::string_view name, int directoryFd, std::string_view kind,
                                                 int& error, bool log = true);

// For a store whose file a fresh one can replace with nothing lost: whatever unusable stands at `name` (anything
// unusableEntryKind names) is moved aside as above, so that the store goes on with a file of its own. Returns the
// sentence logged, "<path> is <kind>, not a regular file; it was moved aside as <second name>", or nothing when the
// name is free or holds a usable file. Throws a file error (ErrorException naming the path) when it cannot be moved.
std::optional<std::string> moveUnusableEntryAside(int directoryFd, const std::string& name, bool singleLink);

// Frees the name of a store's record that is being removed, the way every store removes one: a regular file (of any
// number of links: its other names keep their bytes) is unlinked; anything else at the name (a directory, a FIFO, a
// socket, a device, a symbolic link) holds no record and is moved aside as setUnusableEntryAside moves it (logged
// with its sentence), never followed, opened or removed, unless it already lies under a second name beside the name
// (kept there by an earlier read of the record: then only this name goes, so it is never kept twice). The directory
// is synced after a move aside but not after an unlink (the caller syncs once for all it removed). Returns the
// sentence of an entry moved aside; the errno of a failed step in `error` (nothing removed or moved then).
std::optional<std::string> removeRecordEntry(int directoryFd, const std::string& name, int& error);

// Makes the name of a Unix socket of `type` (SOCK_STREAM, SOCK_DGRAM) about to be bound at `path` free for it;
// `directoryFd` is the open folder holding the name (the last component of `path`). A socket another process
// serves there (it takes a connection, or it is bound as another type) is theirs and left alone: the answer is
// "<path> is a socket another process serves; it was left in place". A socket nobody serves is a leftover and
// removed. Anything else at the name (a directory, a FIFO, a device, a symbolic link, a regular file of any number
// of links) is moved aside as setUnusableEntryAside moves it, never followed, opened or removed, and `movedAside`
// gets "<path> is <kind>, not a socket; it was moved aside as <second name>" (not logged here: the caller writes it
// to its own log, once). When it cannot be moved: "<path> is <kind>, not a socket, and cannot be moved aside:
// <cause>". Nothing is answered when the name is free for bind(2).
std::optional<std::string> clearSocketName(int directoryFd, const std::filesystem::path& path, int type,
                                           std::optional<std::string>& movedAside);

}  // namespace quillet::platform
