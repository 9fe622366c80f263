#include "library/StoreLockGate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "library/DurableFiles.h"
#include "platform/StoreLock.h"

namespace quillet::library {

struct StoreLockHold::Gate {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
};

namespace {

thread_local int noWaitDepth = 0;
thread_local const std::atomic<bool>* cancelFlag = nullptr;

bool isCancelled() { return cancelFlag != nullptr && cancelFlag->load(); }

// One gate per lock file path for the life of the process (a process has a handful of stores).
StoreLockHold::Gate& gateFor(const std::string& lockPath) {
  static std::mutex registryMutex;
  static std::map<std::string, std::unique_ptr<StoreLockHold::Gate>> gates;
  std::lock_guard guard(registryMutex);
  std::unique_ptr<StoreLockHold::Gate>& gate = gates[lockPath];
  if (!gate) gate = std::make_unique<StoreLockHold::Gate>();
  return *gate;
}

// Takes the flock of the kept lock file once, without waiting, and keeps it only when the name still stands for
// that object as a regular single-link file of this user (what the ordinary road checks after its flock): a lock
// file moved aside or replaced since, by a repair or by anything else, is let go at once. A repair moves a lock
// file only while it holds that file's flock itself, so once this flock is held and the name still shows the
// object, nobody moves it until it is released.
bool holdsKeptLockFile(const std::string& name, int directoryFd, KeptLockFile& kept) {
  for (;;) {
    if (::flock(kept.fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    return false;  // held elsewhere (or no flock at all): the ordinary road decides
  }
  struct stat named {};
  if (::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && platform::isSafeLockFile(named) &&
      static_cast<std::uint64_t>(named.st_dev) == kept.device && static_cast<std::uint64_t>(named.st_ino) == kept.inode)
    return true;
  ::flock(kept.fd.get(), LOCK_UN);
  return false;
}

// The longest single sleep of a wait, so that a raised cancel flag is seen soon.
constexpr std::chrono::milliseconds kLongestPause{50};

}  // namespace

StoreInUse::StoreInUse(std::string storeName)
    : std::runtime_error("Another " + appDisplayName() + " process is using " + storeName + ". Try again in a moment."),
      storeName_(std::move(storeName)) {}

StoreLockNoWaitScope::StoreLockNoWaitScope() { ++noWaitDepth; }
StoreLockNoWaitScope::~StoreLockNoWaitScope() { --noWaitDepth; }
bool StoreLockNoWaitScope::isActive() { return noWaitDepth > 0; }

StoreLockCancelScope::StoreLockCancelScope(const std::atomic<bool>* cancelled) : previous_(cancelFlag) {
  cancelFlag = cancelled;
}
StoreLockCancelScope::~StoreLockCancelScope() { cancelFlag = previous_; }

StoreLockHold::StoreLockHold(const std::string& name, int directoryFd, const std::string& lockPath,
                             std::chrono::milliseconds bound, const std::string& storeName)
    : StoreLockHold(name, directoryFd, lockPath, bound, storeName, nullptr) {}

StoreLockHold::StoreLockHold(const std::string& name, int directoryFd, const std::string& lockPath,
                             std::chrono::milliseconds bound, const std::string& storeName, KeptLockFile& kept)
    : StoreLockHold(name, directoryFd, lockPath, bound, storeName, &kept) {}

StoreLockHold::StoreLockHold(const std::string& name, int directoryFd, const std::string& lockPath,
                             std::chrono::milliseconds bound, const std::string& storeName, KeptLockFile* kept)
    : kept_(kept) {
  Gate& gate = gateFor(lockPath);
  const bool waits = !StoreLockNoWaitScope::isActive();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  // Another process's taker holds the folder guard of the lock for a few system calls only: a thread that does
  // not wait tries a few times at once before it calls the store in use.
  int immediateTries = 3;
  std::unique_lock lock(gate.mutex);
  for (;;) {
    // A holder of this process works under the lock and lets go soon; it is waited for in slices, so that a
    // cancel is seen, and never past the bound.
    while (gate.held) {
      if (isCancelled()) throw LockWaitExpired(lockPath);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) throw LockWaitExpired(lockPath);
      gate.released.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kLongestPause, deadline - now));
    }
    // The kept descriptor first, with the gate's mutex held (no other taker of this process is inside).
    if (kept_ && kept_->fd) {
      if (holdsKeptLockFile(name, directoryFd, *kept_)) {
        fd_ = kept_->fd.get();
        gate.held = true;
        gate_ = &gate;
        return;
      }
      *kept_ = KeptLockFile{};
    }
    // One try, with the gate's mutex held: no other taker of this process is inside, so a busy lock file is held
    // by another process.
    try {
      fd_ = lockFileWithinBound(name, directoryFd, lockPath, std::chrono::milliseconds(0));
      if (kept_) {
        struct stat status {};
        if (::fstat(fd_, &status) == 0) {
          kept_->fd.reset(fd_);
          kept_->device = static_cast<std::uint64_t>(status.st_dev);
          kept_->inode = static_cast<std::uint64_t>(status.st_ino);
        } else {
          kept_ = nullptr;  // not kept: closed on destruction
        }
      }
      gate.held = true;
      gate_ = &gate;
      return;
    } catch (const LockWaitExpired&) {
    }
    if (!waits) {
      if (--immediateTries > 0) continue;
      throw StoreInUse(storeName);
    }
    if (isCancelled()) throw LockWaitExpired(lockPath);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw LockWaitExpired(lockPath);
    lock.unlock();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
    lock.lock();
  }
}

StoreLockHold::~StoreLockHold() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    // A kept descriptor stays open in kept_ (which owns it).
    if (!kept_) ::close(fd_);
  }
  if (gate_) {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->held = false;
    }
    gate_->released.notify_all();
  }
}

}  // namespace quillet::library
