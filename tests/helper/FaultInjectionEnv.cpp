// The interposed calls and the crash model of FaultInjectionEnv.h. The real calls go straight to the kernel
// through syscall(2), so nothing here recurses into itself.
#undef _FORTIFY_SOURCE
#include "FaultInjectionEnv.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace quillet::helper::test::faults {
namespace {

using DirectoryKey = std::pair<dev_t, ino_t>;

// One directory change that can be undone. Names are relative to directory descriptors that the
// record owns, and toDirectory stays -1 for create, mkdir and unlink, which touch a single
// directory.
struct Operation {
  enum class Kind { create, mkdir, rename, exchange, unlink } kind;
  int fromDirectory = -1;
  std::string fromName{};
  int toDirectory = -1;
  std::string toName{};
  std::string stashName{};  // replaced target (rename) or removed file (unlink)
  // Directories changed by this operation and not fsynced since. A rename inside one directory
  // holds one key, a rename between two holds two; once the set is empty the change counts as
  // durable and the record is dropped.
  std::set<DirectoryKey> pendingDirectories{};
};

// A file created while tracking whose data has not been fsynced. The descriptor is a duplicate, so
// the file can still be truncated after the caller has closed or renamed it.
struct UnsyncedFile {
  DirectoryKey identity;
  int fd = -1;
};

struct State {
  bool tracking = false;
  bool crashed = false;
  std::int64_t count = 0;
  // Zero never fires, because count is incremented before it is compared.
  std::int64_t armedPoint = 0;
  Action armedAction = Action::none;
  int stashFd = -1;
  std::int64_t stashCounter = 0;
  std::vector<Point> points;
  std::vector<Operation> operations;
  std::vector<UnsyncedFile> unsynced;
  std::function<void(std::int64_t, const Point&)> observer;
};

// A function-local static is built on first use, so an interposed call made during static
// initialisation already finds a valid state with tracking off.
State& state() {
  static State instance;
  return instance;
}

long realOpenat(int directory, const char* path, int flags, mode_t mode) {
  return ::syscall(SYS_openat, directory, path, flags, mode);
}
long realRenameat2(int from, const char* fromName, int to, const char* toName, unsigned flags) {
  return ::syscall(SYS_renameat2, from, fromName, to, toName, flags);
}
long realUnlinkat(int directory, const char* name, int flags) { return ::syscall(SYS_unlinkat, directory, name, flags); }
long realMkdirat(int directory, const char* name, mode_t mode) { return ::syscall(SYS_mkdirat, directory, name, mode); }
long realFsync(int fd) { return ::syscall(SYS_fsync, fd); }

// Device and inode identify a file whichever descriptor refers to it, so an fsync through a newly
// opened descriptor still matches the earlier record.
std::optional<DirectoryKey> keyOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return DirectoryKey{status.st_dev, status.st_ino};
}

// The record must outlive the caller's descriptor, hence a duplicate; close-on-exec keeps it out
// of programs the test starts.
int keep(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

std::string nextStashName() { return "s" + std::to_string(++state().stashCounter); }

// Counts the point; true when the call must be refused (the armed failure, or any call after a crash).
bool refuse(PointKind kind, const char* name) {
  // With arm(3, fail), calls 1 and 2 proceed, call 3 is refused and call 4 proceeds. With arm(3,
  // crash), call 3 sets crashed and call 4 is refused as well. Refused calls are still counted,
  // listed and shown to the observer.
  State& s = state();
  ++s.count;
  Point point{kind, name ? name : ""};
  s.points.push_back(point);
  // Tracking is still on here, so an interposed durable call made by the observer becomes a point
  // of its own and runs the observer again.
  if (s.observer) s.observer(s.count, point);
  if (s.crashed) return true;
  if (s.count == s.armedPoint) {
    if (s.armedAction == Action::crash) s.crashed = true;
    if (s.armedAction != Action::none) return true;
  }
  return false;
}

void closeOperation(Operation& operation) {
  if (operation.fromDirectory >= 0) ::close(operation.fromDirectory);
  if (operation.toDirectory >= 0 && operation.toDirectory != operation.fromDirectory) ::close(operation.toDirectory);
  operation.fromDirectory = operation.toDirectory = -1;
}

// Takes ownership of the descriptors in the operation. Callers record only after the kernel call
// has succeeded, so the list holds changes that really happened, oldest first.
void record(Operation operation) {
  auto from = keyOf(operation.fromDirectory);
  if (from) operation.pendingDirectories.insert(*from);
  if (operation.toDirectory >= 0) {
    if (auto to = keyOf(operation.toDirectory)) operation.pendingDirectories.insert(*to);
  }
  state().operations.push_back(std::move(operation));
}

// An fsynced directory settles its part of every earlier change. After a rename from A to B,
// syncing B leaves A pending and the rename would still be reverted; syncing A as well removes the
// record.
void noteDirectorySynced(const DirectoryKey& key) {
  auto& operations = state().operations;
  for (auto& operation : operations) operation.pendingDirectories.erase(key);
  for (auto it = operations.begin(); it != operations.end();) {
    if (it->pendingDirectories.empty()) {
      closeOperation(*it);
      it = operations.erase(it);
    } else {
      ++it;
    }
  }
}

void noteFileSynced(const DirectoryKey& key) {
  auto& unsynced = state().unsynced;
  for (auto it = unsynced.begin(); it != unsynced.end();) {
    if (it->identity == key) {
      ::close(it->fd);
      it = unsynced.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

const char* pointKindName(PointKind kind) {
  switch (kind) {
    case PointKind::publish: return "publish";
    case PointKind::rename: return "rename";
    case PointKind::unlink: return "unlink";
    case PointKind::fsync: return "fsync";
    case PointKind::mkdir: return "mkdir";
  }
  return "?";
}

void beginTracking(const std::string& stashDirectory) {
  // Resets count, armed point and observer along with the rest, so arm() and setObserver() have to
  // come after beginTracking().
  endTracking();
  State& s = state();
  ::mkdir(stashDirectory.c_str(), 0700);
  s.stashFd = static_cast<int>(realOpenat(AT_FDCWD, stashDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  // Set last, so that preparing the stash is not itself counted as a point.
  s.tracking = true;
}

// The number counts from beginTracking(), not from this call; a point already passed does not
// fire.
void arm(std::int64_t point, Action action) {
  state().armedPoint = point;
  state().armedAction = action;
}

void setObserver(std::function<void(std::int64_t, const Point&)> observer) { state().observer = std::move(observer); }
bool crashed() { return state().crashed; }
std::int64_t pointCount() { return state().count; }
const std::vector<Point>& points() { return state().points; }

// Works through the real calls, which are neither refused after the crash nor recorded again. The
// crashed and tracking flags stay set, so durable calls keep failing until endTracking().
void dropUnsyncedState() {
  State& s = state();
  for (const UnsyncedFile& file : s.unsynced) {
    if (::ftruncate(file.fd, 0) != 0) {
      // The file may be gone already; nothing to drop then.
    }
  }
  // Newest first matters when changes build on each other: after creating a.tmp and renaming it to
  // a, the undo first renames a back to a.tmp and only then moves a.tmp away.
  for (auto it = s.operations.rbegin(); it != s.operations.rend(); ++it) {
    Operation& op = *it;
    switch (op.kind) {
      case Operation::Kind::create:
      case Operation::Kind::mkdir:
        // Moving the new entry into the stash works alike for files and for directories that have
        // contents. A rename cannot cross filesystems, which is why the stash must share one with
        // the tested files.
        realRenameat2(op.fromDirectory, op.fromName.c_str(), s.stashFd, nextStashName().c_str(), 0);
        break;
      case Operation::Kind::rename:
        // The moved file has to leave toName first; restoring the stashed target before that would
        // overwrite it.
        realRenameat2(op.toDirectory, op.toName.c_str(), op.fromDirectory, op.fromName.c_str(), 0);
        if (!op.stashName.empty())
          realRenameat2(s.stashFd, op.stashName.c_str(), op.toDirectory, op.toName.c_str(), 0);
        break;
      case Operation::Kind::exchange:
        // Swapping the same two names again is its own inverse, so no stash is needed.
        realRenameat2(op.toDirectory, op.toName.c_str(), op.fromDirectory, op.fromName.c_str(), RENAME_EXCHANGE);
        break;
      case Operation::Kind::unlink:
        realRenameat2(s.stashFd, op.stashName.c_str(), op.fromDirectory, op.fromName.c_str(), 0);
        break;
    }
  }
  // The descriptors are closed only now because the undo above works through them.
  for (auto& op : s.operations) closeOperation(op);
  s.operations.clear();
  for (const UnsyncedFile& file : s.unsynced) ::close(file.fd);
  s.unsynced.clear();
}

void endTracking() {
  State& s = state();
  for (auto& op : s.operations) closeOperation(op);
  for (const UnsyncedFile& file : s.unsynced) ::close(file.fd);
  if (s.stashFd >= 0) ::close(s.stashFd);
  // A fresh State sets stashFd back to -1 and empties the lists, so a repeated call closes nothing
  // twice.
  s = State{};
}

}  // namespace quillet::helper::test::faults

using namespace quillet::helper::test::faults;

extern "C" {

int openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  // The mode argument exists only for these flags, and reading it otherwise is undefined.
  // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a nonzero test would
  // also match plain directory opens.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned int));
    va_end(arguments);
  }
  State& s = state();
  if (!s.tracking || (flags & O_CREAT) == 0) return static_cast<int>(realOpenat(directory, path, flags, mode));
  if (refuse(PointKind::publish, path)) {
    errno = EIO;
    return -1;
  }
  struct stat before {};
  // Without O_EXCL a successful openat does not tell whether it created the file, so this is
  // checked beforehand. Opening an existing file counts as a point but leaves nothing to undo.
  const bool existed = ::fstatat(directory, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = static_cast<int>(realOpenat(directory, path, flags, mode));
  if (fd < 0 || existed) return fd;
  const int savedErrno = errno;
  Operation operation{Operation::Kind::create};
  operation.fromDirectory = keep(directory);
  operation.fromName = path;
  record(std::move(operation));
  // Data and name are tracked apart: syncing only the file still loses its directory entry, and
  // syncing only the directory leaves an empty file.
  if (auto key = keyOf(fd)) s.unsynced.push_back({*key, keep(fd)});
  errno = savedErrno;
  return fd;
}

int renameat2(int from, const char* fromName, int to, const char* toName, unsigned int flags) {
  State& s = state();
  if (!s.tracking) return static_cast<int>(realRenameat2(from, fromName, to, toName, flags));
  if (refuse(PointKind::rename, toName)) {
    errno = EIO;
    return -1;
  }
  Operation operation{(flags & RENAME_EXCHANGE) != 0 ? Operation::Kind::exchange : Operation::Kind::rename};
  // Only a plain rename can destroy its target: RENAME_NOREPLACE fails if one exists, and an
  // exchange keeps both files. Directories are left out because they cannot be hard-linked.
  if (operation.kind == Operation::Kind::rename && (flags & RENAME_NOREPLACE) == 0) {
    struct stat target {};
    if (::fstatat(to, toName, &target, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(target.st_mode)) {
      std::string stash = nextStashName();
      // The hard link must be made before the rename, while the old file still has a name. It
      // preserves the contents without disturbing the atomic replacement.
      if (::linkat(to, toName, s.stashFd, stash.c_str(), 0) == 0) operation.stashName = stash;
    }
  }
  const long result = realRenameat2(from, fromName, to, toName, flags);
  if (result != 0) {
    const int savedErrno = errno;
    // The target is still in place after a failed rename, so the extra link is removed and the
    // caller sees the rename's errno.
    if (!operation.stashName.empty()) realUnlinkat(s.stashFd, operation.stashName.c_str(), 0);
    errno = savedErrno;
    return -1;
  }
  operation.fromDirectory = keep(from);
  operation.fromName = fromName;
  operation.toDirectory = keep(to);
  operation.toName = toName;
  record(std::move(operation));
  return 0;
}

int renameat(int from, const char* fromName, int to, const char* toName) {
  // Goes through the interposed renameat2, so the call is counted exactly once.
  return renameat2(from, fromName, to, toName, 0);
}

int unlinkat(int directory, const char* name, int flags) {
  State& s = state();
  if (!s.tracking) return static_cast<int>(realUnlinkat(directory, name, flags));
  if (refuse(PointKind::unlink, name)) {
    errno = EIO;
    return -1;
  }
  // Removing a directory is a point that can be refused, but it is not recorded and so is not
  // reverted.
  if ((flags & AT_REMOVEDIR) != 0) return static_cast<int>(realUnlinkat(directory, name, flags));
  std::string stash = nextStashName();
  // When no link can be made, for instance because the name is missing, the real call decides the
  // result and errno, and nothing is recorded.
  if (::linkat(directory, name, s.stashFd, stash.c_str(), 0) != 0)
    return static_cast<int>(realUnlinkat(directory, name, flags));
  if (realUnlinkat(directory, name, flags) != 0) {
    const int savedErrno = errno;
    realUnlinkat(s.stashFd, stash.c_str(), 0);
    errno = savedErrno;
    return -1;
  }
  Operation operation{Operation::Kind::unlink};
  operation.fromDirectory = keep(directory);
  operation.fromName = name;
  operation.stashName = stash;
  record(std::move(operation));
  return 0;
}

int mkdirat(int directory, const char* name, mode_t mode) {
  State& s = state();
  if (!s.tracking) return static_cast<int>(realMkdirat(directory, name, mode));
  if (refuse(PointKind::mkdir, name)) {
    errno = EIO;
    return -1;
  }
  if (realMkdirat(directory, name, mode) != 0) return -1;
  Operation operation{Operation::Kind::mkdir};
  operation.fromDirectory = keep(directory);
  operation.fromName = name;
  record(std::move(operation));
  return 0;
}

int fsync(int fd) {
  State& s = state();
  if (!s.tracking) return static_cast<int>(realFsync(fd));
  // Refusal comes before the real fsync, so the pending records stay and a later undo still covers
  // them.
  if (refuse(PointKind::fsync, nullptr)) {
    errno = EIO;
    return -1;
  }
  if (realFsync(fd) != 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) == 0) {
    const DirectoryKey key{status.st_dev, status.st_ino};
    if (S_ISDIR(status.st_mode))
      noteDirectorySynced(key);
    else
      noteFileSynced(key);
  }
  return 0;
}

}  // extern "C"
