// The store lock gate on real lock files: another process's hold (flock(1)) is only tried inside a no-wait scope and
// waited for within the bound elsewhere; this process's own takers are serialised and never see the store in use;
// a raised cancel flag ends a wait that the bound would let go on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "library/DurableFiles.h"
#include "library/StoreLockGate.h"
#include "support/FlockHolder.h"
#include "support/TempDir.h"

namespace quillet::library {
namespace {

namespace fs = std::filesystem;

class StoreLockGate : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = openPrivateDirectory(directory()); }
  fs::path directory() const { return root_.path() / "store"; }
  std::string lockPath() const { return (directory() / "store.lock").string(); }
  StoreLockHold take(std::chrono::milliseconds bound) {
    return StoreLockHold("store.lock", folder_.get(), lockPath(), bound, "the test records");
  }

  ::quillet::testsupport::ScopedTempDir root_;
  DirectoryDescriptor folder_;
};

TEST_F(StoreLockGate, AnotherProcessHoldIsOnlyTriedInANoWaitScopeAndWaitedForWithinTheBoundElsewhere) {
  ::quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take(lockPath()));
  {
    StoreLockNoWaitScope mainThread;
    try {
      // A bound the test would never outlast: a no-wait taker must not use it.
      take(std::chrono::hours(1));
      ADD_FAILURE() << "the lock was taken while another process held it";
    } catch (const StoreInUse& error) {
      EXPECT_EQ(error.storeName(), "the test records");
      EXPECT_EQ(std::string(error.what()),
                "Another " + appDisplayName() + " process is using the test records. Try again in a moment.");
    }
  }
  EXPECT_FALSE(StoreLockNoWaitScope::isActive()) << "the scope ends with its object";
  try {
    take(std::chrono::milliseconds(50));
    ADD_FAILURE() << "the lock was taken while another process held it";
  } catch (const LockWaitExpired& error) {
    EXPECT_EQ(error.path(), lockPath());
  }

  holder.release();
  StoreLockNoWaitScope mainThread;
  StoreLockHold hold = take(std::chrono::hours(1));
  EXPECT_GE(hold.fd(), 0);
  const int peer = ::open(lockPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(peer, 0);
  EXPECT_NE(::flock(peer, LOCK_EX | LOCK_NB), 0) << "the hold has the lock file's flock";
  ::close(peer);
}

// Takers of this process, half of them in no-wait scopes, each with its own folder descriptor (the folder guard
// and the lock file's flock conflict between them as between processes): one inside at a time, and none is told
// that another process holds the store.
TEST_F(StoreLockGate, TakersOfThisProcessAreSerialisedAndNeverSeeTheStoreInUse) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::atomic<int> inside{0};
  std::atomic<int> twoInside{0};
  std::atomic<int> inUse{0};
  std::atomic<int> otherFailures{0};
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&, index] {
      std::optional<StoreLockNoWaitScope> mainThread;
      if (index % 2 == 0) mainThread.emplace();
      const int folder = ::open(directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (int round = 0; round < kRounds; ++round) {
        try {
          StoreLockHold hold("store.lock", folder, lockPath(), std::chrono::seconds(60), "the test records");
          if (inside.fetch_add(1) != 0) ++twoInside;
          std::this_thread::yield();
          inside.fetch_sub(1);
        } catch (const StoreInUse&) {
          ++inUse;
        } catch (...) {
          ++otherFailures;
        }
      }
      ::close(folder);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(twoInside.load(), 0);
  EXPECT_EQ(inUse.load(), 0);
  EXPECT_EQ(otherFailures.load(), 0);
}

// A wait for another process's holder, and a wait for a holder of this process, both with a bound the test would
// never outlast: each ends once its cancel flag is raised.
TEST_F(StoreLockGate, ARaisedCancelFlagEndsTheWait) {
  for (const bool holderIsAnotherProcess : {true, false}) {
    SCOPED_TRACE(holderIsAnotherProcess ? "another process holds the lock" : "this process holds the lock");
    ::quillet::testsupport::FlockHolder other;
    std::optional<StoreLockHold> own;
    if (holderIsAnotherProcess) {
      ASSERT_TRUE(other.take(lockPath()));
    } else {
      own.emplace("store.lock", folder_.get(), lockPath(), std::chrono::seconds(5), "the test records");
    }
    std::atomic<bool> cancelled{false};
    std::atomic<bool> started{false};
    auto waiter = std::async(std::launch::async, [&]() -> std::string {
      StoreLockCancelScope cancellable(&cancelled);
      const int folder = ::open(directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      started = true;
      try {
        StoreLockHold hold("store.lock", folder, lockPath(), std::chrono::hours(1), "the test records");
        ::close(folder);
        return "taken";
      } catch (const LockWaitExpired&) {
        ::close(folder);
        return "expired";
      }
    });
    while (!started) std::this_thread::yield();
    cancelled = true;
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the wait did not end";
    EXPECT_EQ(waiter.get(), "expired");
  }
}

}  // namespace
}  // namespace quillet::library
