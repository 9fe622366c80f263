#pragma once
// The daemon's descriptor-based file access: directories reached by a no-follow walk from "/" with type, owner
// and mode checks on every component; files named only relative to an open directory; bounded reads whose file
// identity is checked before opening, after opening and after reading; listings through a duplicate
// descriptor; and atomic publication through an exclusively created ".kavro-<UUID>.tmp" file. Every failure is
// an IconCacheStoreFailure; every descriptor opened by a failing call is closed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "helper/iconcache/DigestMemo.h"
#include "helper/iconcache/IconCacheStoreFailure.h"
#include "helper/records/UniqueFd.h"
#include "platform/Bytes.h"
#include "platform/KeepAside.h"

namespace quillet::helper {

// False for "", ".", "..", a name containing "/" or a NUL byte; otherwise true.
bool isSafeFilename(std::string_view name);

// Walks the absolute path from "/" one component at a time (O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC). Each component
// must be a directory owned by uid 0 (the last one by finalOwner) and not writable by others, except that a
// root-owned sticky component that is not the last may be. Codes 39 to 43.
UniqueFd openProtectedDirectory(std::string_view absolutePath, uid_t finalOwner);

// Reads name below directoryFd with a byte cap; absent when no such name exists. Codes 53 to 60, 75, 76.
std::optional<platform::Bytes> readBoundedIconCacheFile(std::string_view name, int directoryFd,
                                                        std::int64_t maximumByteCount, bool requireRootOwner);

// As readBoundedIconCacheFile, the bytes read into `buffer`, whose allocation is reused: a caller that reads many
// files one at a time and keeps none of them touches no new memory for files no larger than the last, and fills
// nothing before the read. False (the buffer emptied) when no such name exists; after a failure the buffer's
// content is unspecified.
bool readBoundedIconCacheFileInto(std::string_view name, int directoryFd, std::int64_t maximumByteCount,
                                  bool requireRootOwner, platform::Bytes& buffer);

// As readBoundedIconCacheFileInto, for a caller that needs the bytes once: a read the memo remembers still serves
// them, but these bytes are not added to the memo.
bool readBoundedIconCacheFileOnceInto(std::string_view name, int directoryFd, std::int64_t maximumByteCount,
                                      bool requireRootOwner, platform::Bytes& buffer);

// A bounded read's bytes with the identity of the file they were read from (device, inode, size, owner, mode,
// modification and change times, as checked by the read).
struct BoundedFileRead {
  platform::Bytes bytes;
  FileReadIdentity identity;
};

// As readBoundedIconCacheFile, for a caller that needs the bytes once: a read the memo remembers still serves
// them, but these bytes are not added to the memo.
std::optional<BoundedFileRead> readBoundedIconCacheFileOnce(std::string_view name, int directoryFd,
                                                            std::int64_t maximumByteCount, bool requireRootOwner);
// The same, judging the status the caller took of the name moments before (fstatat without following it, as an
// ownership scan's stamp) in place of inspecting the name again: the same refusals, and the file opened must still be
// the one that status describes (code 58 otherwise); a name gone since reads as absent.
std::optional<BoundedFileRead> readBoundedIconCacheFileOnce(std::string_view name, int directoryFd,
                                                            std::int64_t maximumByteCount, bool requireRootOwner,
                                                            const struct stat& inspected);

// False when the name does not exist; true for a regular file (owned by uid 0 when required). Codes 50, 51.
bool requireRegularOwnedFile(std::string_view name, int directoryFd, bool requireRootOwner);
// The same judgement of a status the caller took of the name moments before (fstatat without following the name),
// with the same refusal.
bool requireRegularOwnedFile(std::string_view name, int directoryFd, bool requireRootOwner, const struct stat& status);

// The names of the directory (without "." and ".."), in readdir order. Codes 70 to 74.
std::vector<std::string> listBackupDirectoryEntries(int directoryFd);

// Writes the whole buffer, retrying EINTR. Codes 63, 64.
void writeFully(platform::ByteView bytes, int fd);

// Publishes bytes under finalName in directoryFd: temporary ".kavro-<UUID>.tmp" created exclusively, written,
// owner, mode, fsync, rename (replacing, or exclusive through RENAME_NOREPLACE), directory fsync unless skipped.
// Codes 61 to 69; a failure before the rename removes the temporary file.
void publishIconCacheFileAtomically(platform::ByteView bytes, std::string_view finalName, int directoryFd,
                                    uid_t owner, gid_t group, mode_t mode, bool replaceExisting,
                                    bool skipDirectorySync);

// True for a name of the form ".kavro-" … ".tmp" (an unpublished temporary file of the sequence above).
bool isUnpublishedTemporaryName(std::string_view name);

// What makes the entry found (lstat) at one of the daemon's file names unusable as such a file (the stores' one
// wording, platform/KeepAside.h).
using platform::unusableEntryKind;

// "<folder>/<name>" as the daemon names one of its files in a log line or a reply (the stores' one form,
// platform/KeepAside.h).
using platform::entryPath;

// The sentence a refusal adds for an unusable entry at one of the daemon's names: "<path> is <kind>, not a regular
// file; it was left in place." ("<path> is a file with N links; …"; nothing at it was followed, opened or
// removed). The sentence is logged as well, so the log names what the reply names.
std::string reportUnusableEntryLeftInPlace(int directoryFd, std::string_view name, std::string_view kind);

// Moves the entry at name aside as "<name>.unsafe-<YYYYMMDDTHHMMSSZ>" and logs it (platform/KeepAside.h). Every
// state between the steps is one the callers recognise: the entry at its own name (found and moved again), or at
// its second name (which isSetAsideEntryName tells).
using platform::setUnusableEntryAside;

// Whether someone holds the entry at a name with flock, told before it is moved aside: a lock someone holds is never
// moved, or its holder would go on holding it while a new lock let a second holder in. Only a regular file or a
// directory is opened for this (read-only, unfollowed, without blocking; nothing of it changes); links, FIFOs,
// sockets and devices are never opened, and nothing of the daemon's locks them. `free` keeps the flock in `probe`
// until the caller has moved the entry; `changed`: the name no longer holds the entry looked at (`named`).
enum class EntryHold { free, held, changed };
EntryHold tryHoldEntry(std::string_view name, int directoryFd, const struct stat& named, UniqueFd& probe);

// True for a name setUnusableEntryAside gives: "<non-empty name>.unsafe-<YYYYMMDDTHHMMSSZ>" with an optional
// "-<number>".
bool isSetAsideEntryName(std::string_view name);

}  // namespace quillet::helper

namespace quillet::helper::testing {
// Points inside readBoundedIconCacheFile at which a test may change the file (another process's work, made
// deterministic). Production code never sets the hook.
enum class BoundedReadStage { afterInspection, afterOpen, afterFirstChunk };
using BoundedReadHook = void (*)(BoundedReadStage stage, void* context);
void setBoundedReadHook(BoundedReadHook hook, void* context);
}  // namespace quillet::helper::testing
