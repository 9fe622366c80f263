#pragma once
// The one way a store of this process takes its lock file. All takers of one lock file in this process pass
// through one gate: only one of them holds the lock file at a time, and the others wait for it (an in-process
// holder only does its short work under the lock). Only another process's hold is waited for within the
// store's bound, and not at all by a thread that must not wait (the main thread, inside a
// StoreLockNoWaitScope): it gets StoreInUse at once, with nothing taken. A thread inside a
// StoreLockCancelScope whose flag is raised stops waiting at once (LockWaitExpired), so that an owner that is
// going away never waits for another process's holder.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/UniqueFd.h"

namespace quillet::library {

// A store's lock is held by another process, and this thread does not wait for it. Retryable.
class StoreInUse final : public std::runtime_error {
 public:
  // storeName: what the user knows the store as, within a sentence ("the icon records").
  explicit StoreInUse(std::string storeName);
  const std::string& storeName() const { return storeName_; }

 private:
  std::string storeName_;
};

// While one lives, store locks taken on this thread are only tried: another process's hold throws StoreInUse.
// Nestable.
class StoreLockNoWaitScope final {
 public:
  StoreLockNoWaitScope();
  ~StoreLockNoWaitScope();
  StoreLockNoWaitScope(const StoreLockNoWaitScope&) = delete;
  StoreLockNoWaitScope& operator=(const StoreLockNoWaitScope&) = delete;

  // Whether the current thread is inside such a scope.
  static bool isActive();
};

// While one lives, a wait for a store lock on this thread ends (LockWaitExpired) as soon as *cancelled holds.
class StoreLockCancelScope final {
 public:
  explicit StoreLockCancelScope(const std::atomic<bool>* cancelled);
  ~StoreLockCancelScope();
  StoreLockCancelScope(const StoreLockCancelScope&) = delete;
  StoreLockCancelScope& operator=(const StoreLockCancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// A lock file's descriptor that one store keeps open from one of its holds to the next (its flock released in
// between, as after any hold). Closed when it goes away.
using KeptLockFile = platform::KeptDescriptor;

// Holds the exclusive flock on the lock file `name` in the directory (lockFileWithinBound's checks and repair
// apply), taken through the gate of lockPath. Waits at most `bound` in all (LockWaitExpired naming lockPath
// after it); in a no-wait scope another process's hold throws StoreInUse(storeName) at once. Releases the
// flock, closes the file and lets the next taker of this process in on destruction.
class StoreLockHold final {
 public:
  StoreLockHold(const std::string& name, int directoryFd, const std::string& lockPath, std::chrono::milliseconds bound,
                const std::string& storeName);
  // The same hold, first tried through the kept descriptor (when open): its flock is tried once, and the hold is
  // taken only when the name then still stands for that object as a regular single-link file of this user, so
  // that a lock file since moved aside or replaced is never held in its place; anything else closes it and takes
  // the ordinary road. On destruction the flock is released and the descriptor held is left in kept, open.
  StoreLockHold(const std::string& name, int directoryFd, const std::string& lockPath, std::chrono::milliseconds bound,
                const std::string& storeName, KeptLockFile& kept);
  ~StoreLockHold();
  StoreLockHold(const StoreLockHold&) = delete;
  StoreLockHold& operator=(const StoreLockHold&) = delete;

  int fd() const { return fd_; }

  struct Gate;

 private:
  StoreLockHold(const std::string& name, int directoryFd, const std::string& lockPath, std::chrono::milliseconds bound,
                const std::string& storeName, KeptLockFile* kept);

  Gate* gate_ = nullptr;
  int fd_ = -1;
  KeptLockFile* kept_ = nullptr;  // where the descriptor held is kept (it owns it), or none
};

}  // namespace quillet::library
