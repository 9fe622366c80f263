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

// Holds the exclusive flock on the lock file `name` in the directory (lockFileWithinBound's checks and repair
// apply), taken through the gate of lockPath. Waits at most `bound` in all (LockWaitExpired naming lockPath
// after it); in a no-wait scope another process's hold throws StoreInUse(storeName) at once. Releases the
// flock, closes the file and lets the next taker of this process in on destruction.
class StoreLockHold final {
 public:
  StoreLockHold(const std::string& name, int directoryFd, const std::string& lockPath, std::chrono::milliseconds bound,
                const std::string& storeName);
  ~StoreLockHold();
  StoreLockHold(const StoreLockHold&) = delete;
  StoreLockHold& operator=(const StoreLockHold&) = delete;

  int fd() const { return fd_; }

  struct Gate;

 private:
  Gate* gate_ = nullptr;
  int fd_ = -1;
};

}  // namespace quillet::library
