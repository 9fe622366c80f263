#pragma once
// Moving a file or folder into another folder without ever replacing or losing anything.
//
// On one file system the item is renamed with renameat2(RENAME_NOREPLACE), so an item of the same name in the
// destination is never replaced (EEXIST instead). Across file systems (EXDEV) the item is copied under a hidden
// temporary name in the destination (contents, mode, times, extended attributes — custom icons live there —,
// symbolic links as links), every file and folder synced, then published under its own name with
// renameat2(RENAME_NOREPLACE) and the destination synced; only then is the source removed. A process killed at
// any point leaves the source complete, or the published copy complete (possibly beside what is left of the
// source), plus at most a hidden ".quillet-move-…" leftover; never a half-written item under the real name.
// Items other than regular files, folders and symbolic links (devices, FIFOs, sockets) are refused before
// anything is written. Blocking; any thread; never throws.
#include <string>

#include "platform/Error.h"

namespace quillet::platform {

struct SafeMoveOutcome {
  enum class Status { moved, alreadyExists, failed };
  Status status = Status::failed;
  std::string target;  // destination folder + "/" + the item's name
  // failed: the POSIX error of the step that failed (its path in the user info); alreadyExists: EEXIST.
  Error error;
};

struct SafeMoveOptions {
  // Take the copying road even on one file system (tests of the copy on machines with one file system).
  bool forceCopy = false;
};

// The prefix of the temporary names of the copying road.
inline constexpr const char* kSafeMoveTemporaryPrefix = ".quillet-move-";

SafeMoveOutcome moveItemWithoutReplacing(const std::string& source, const std::string& destinationFolder,
                                         SafeMoveOptions options = {});

}  // namespace quillet::platform
