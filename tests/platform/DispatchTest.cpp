/*
 * Exercises the dispatch queues, the main-thread executors and the one-shot completion box with
 * real threads. Order between threads is forced with Gate and promises, while an empty sync serves
 * as a barrier that returns once the serial queue's earlier items are done. Waits on promises and
 * gates are bounded by kHangGuard, so a deadlock shows up as a failed check. Work items capture
 * test locals by reference, so the order in which locals are declared and waited for matters when
 * a test is changed. Thread counts are read from /proc, which ties those checks to Linux.
 */
#include "platform/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that only guard against a hang; never a speed expectation.
constexpr auto kHangGuard = 20s;

// A one-time gate between threads.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Notifying under the mutex means notify_all has finished before a waiter can return, since
    // wait has to take the same mutex again.
    changed_.notify_all();
  }
  // Returns true once the gate is open and false on timeout. The predicate makes a late wait
  // return at once, because open_ stays set, and it filters out spurious wakeups.
  bool wait(std::chrono::milliseconds timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts the entries of /proc/self/task, one per thread, leaving out "." and "..". The result is 0
// when the directory cannot be opened, so callers should check for a nonzero count first.
std::size_t threadCountOfProcess() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

TEST(DispatchQueueTest, SerialQueueRunsItemsOneAtATimeInOrderOffTheCallersThread) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<bool> ranOnCaller{false};
  const auto caller = std::this_thread::get_id();
  {
    DispatchQueue queue("com.example.serial");
    EXPECT_EQ(queue.label(), "com.example.serial");
    for (int i = 0; i < 200; ++i) {
      queue.async([&, i] {
        int now = ++running;
        int seen = maxRunning.load();
        // Raises maxRunning to now without losing a larger value stored by another thread. A
        // failed exchange reloads seen, so the loop ends once the stored maximum is at least now.
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        if (std::this_thread::get_id() == caller) ranOnCaller = true;
        // This push takes no lock: the vector relies on the queue running one item at a time,
        // which is the property under test.
        order.push_back(i);
        std::this_thread::yield();
        --running;
      });
    }
    // This sync is queued behind the 200 items, so its return means they have finished and order
    // can be read from this thread.
    queue.sync([] {});
    ASSERT_EQ(order.size(), 200u);
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_FALSE(ranOnCaller.load());
}

TEST(DispatchQueueTest, SyncRunsAfterEarlierWorkAndReturnsItsExceptions) {
  DispatchQueue queue("com.example.sync");
  Gate gate;
  std::atomic<bool> firstDone{false};
  queue.async([&] {
    gate.wait();
    firstDone = true;
  });
  // The gate is opened from a third thread because the test thread is about to block in sync
  // behind the item that waits on it.
  std::thread opener([&] { gate.open(); });
  bool sawFirst = false;
  queue.sync([&] { sawFirst = firstDone.load(); });
  opener.join();
  EXPECT_TRUE(sawFirst);

  // The exception is thrown inside the item but has to surface in the thread that called sync,
  // with its type intact.
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("inside"); }), std::runtime_error);
  // The queue still works after a failing sync item.
  int value = 0;
  queue.sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST(DispatchQueueTest, SyncOntoTheSerialQueueItIsRunningOnThrowsLogicError) {
  DispatchQueue queue("com.example.reentrant");
  DispatchQueue other("com.example.other");
  std::promise<std::string> direct;
  // The item reports through a promise, so a sync that deadlocked instead of throwing leaves the
  // future unready and the bounded wait below fails. The message must contain the queue's label,
  // so the error tells which queue was involved.
  queue.async([&] {
    try {
      queue.sync([] {});
      direct.set_value("no exception");
    } catch (const std::logic_error& error) {
      direct.set_value(error.what());
    }
  });
  auto directResult = direct.get_future();
  ASSERT_EQ(directResult.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_NE(directResult.get().find("com.example.reentrant"), std::string::npos);

  // queue -> other.sync -> queue.sync can never start either.
  bool nestedThrew = false;
  bool otherFromQueueWorked = false;
  // The test thread waits for queue, queue's item waits for other, and other's item asks for queue
  // again. That last sync could not start until the first item ended, so it has to throw. The
  // plain bools need no atomics because each sync blocks its caller until the item is done.
  queue.sync([&] {
    other.sync([&] {
      otherFromQueueWorked = true;
      try {
        queue.sync([] {});
      } catch (const std::logic_error&) {
        nestedThrew = true;
      }
    });
  });
  EXPECT_TRUE(otherFromQueueWorked);
  EXPECT_TRUE(nestedThrew);

  // Sync from the caller's thread, outside any queue, is fine again.
  EXPECT_NO_THROW(queue.sync([] {}));
}

TEST(DispatchQueueTest, IsCurrentOnlyInsideTheQueuesOwnWork) {
  DispatchQueue queue("com.example.a");
  DispatchQueue other("com.example.b");
  EXPECT_FALSE(queue.isCurrent());
  bool inside = false;
  bool otherInside = true;
  bool insideNestedSync = true;
  bool nestedOther = false;
  queue.sync([&] {
    inside = queue.isCurrent();
    otherInside = other.isCurrent();
    // Inside the nested item only other is current, although queue is still busy waiting for it.
    // isCurrent on the target therefore cannot reveal the indirect cycle that the previous test
    // expects to throw.
    other.sync([&] {
      insideNestedSync = queue.isCurrent();
      nestedOther = other.isCurrent();
    });
  });
  EXPECT_TRUE(inside);
  EXPECT_FALSE(otherInside);
  EXPECT_FALSE(insideNestedSync);
  EXPECT_TRUE(nestedOther);
  EXPECT_FALSE(queue.isCurrent());
}

// The expected total is 102: 100 counting items, one item posted from inside the work, and one
// delayed item. The destructor must wait for all three kinds, including the timer that may not be
// due yet when it starts.
TEST(DispatchQueueTest, DestructorDrainsQueuedWorkIncludingWorkItPosts) {
  std::atomic<int> count{0};
  // Declared before the queue's block, as are count and opener, so they are still alive while the
  // destructor runs the remaining items.
  Gate gate;
  std::thread opener;
  {
    DispatchQueue queue("com.example.drain");
    // Holds the serial queue at its first item, so the others are still pending while they are
    // being posted.
    queue.async([&] { gate.wait(); });
    for (int i = 0; i < 100; ++i) {
      queue.async([&] {
        ++count;
        if (count == 100) queue.async([&] { ++count; });
      });
    }
    queue.asyncAfter(30ms, [&] { ++count; });
    opener = std::thread([&] { gate.open(); });
  }
  opener.join();
  EXPECT_EQ(count.load(), 102);
}

TEST(DispatchQueueTest, AQueueMayBeReleasedByItsOwnWork) {
  auto* queue = new DispatchQueue("com.example.self-release");
  std::promise<void> done;
  std::atomic<bool> laterRan{false};
  Gate gate;
  // The pointer is captured by value and the delete happens on the queue's own thread, where a
  // destructor that joined its own thread could not finish. The gate holds the delete back until
  // the second item is posted; without it, the next async call could touch a destroyed queue.
  queue->async([queue, &gate] {
    gate.wait();
    delete queue;
  });
  // Work queued behind the deleting item still runs before the thread ends.
  queue->async([&] {
    laterRan = true;
    done.set_value();
  });
  gate.open();
  ASSERT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(laterRan.load());
}

TEST(DispatchQueueTest, AsyncAfterRunsNoEarlierThanItsDelayAndInDeadlineOrder) {
  DispatchQueue queue("com.example.after");
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(name));
  };
  std::promise<void> done;
  // Taken before anything is scheduled, so the measured time covers the whole delay and can be
  // compared with 80ms without a tolerance.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsedAtLate{};
  // The longest delay is posted first and must still run last, which shows that deadlines decide
  // the order rather than the order of the calls. The two 20ms items share a delay and must keep
  // their posting order.
  queue.asyncAfter(80ms, [&] {
    elapsedAtLate = std::chrono::steady_clock::now() - start;
    record("late");
    done.set_value();
  });
  queue.asyncAfter(20ms, [&] { record("early"); });
  queue.asyncAfter(20ms, [&] { record("early2"); });
  queue.asyncAfter(-5ms, [&] { record("negative"); });
  queue.async([&] { record("now"); });
  ASSERT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
  // done is fulfilled from inside the last item. This sync waits until that item has returned, so
  // order is read below without the mutex.
  queue.sync([] {});
  EXPECT_GE(elapsedAtLate, 80ms);
  ASSERT_EQ(order.size(), 5u);
  // Positions 0 and 1 belong to "negative" and "now". Both are due at once and their relative
  // order is deliberately not checked, only that they precede the delayed ones.
  EXPECT_EQ(order[2], "early");
  EXPECT_EQ(order[3], "early2");
  EXPECT_EQ(order[4], "late");
}

TEST(DispatchQueueTest, AsyncAfterStartsNoThreadPerCall) {
  DispatchQueue queue("com.example.timers");
  // Lets the queue run one item first, so a thread it needs for running work is already included
  // in the count taken next.
  queue.sync([] {});
  const std::size_t before = threadCountOfProcess();
  ASSERT_GT(before, 0u);
  std::atomic<int> fired{0};
  // The delays run from 0 to 19ms, so the 25ms item posted afterwards has the latest deadline.
  // When it opens the gate, the 200 timers must have fired.
  for (int i = 0; i < 200; ++i) queue.asyncAfter(std::chrono::milliseconds(i % 20), [&] { ++fired; });
  EXPECT_EQ(threadCountOfProcess(), before);
  Gate allFired;
  queue.asyncAfter(25ms, [&] { allFired.open(); });
  ASSERT_TRUE(allFired.wait());
  EXPECT_EQ(fired.load(), 200);
}

TEST(DispatchQueueTest, GlobalQueuesAreSharedPerQualityOfServiceAndRunWorkConcurrently) {
  DispatchQueue& utility = DispatchQueue::global(QualityOfService::utility);
  EXPECT_EQ(&utility, &DispatchQueue::global(QualityOfService::utility));
  EXPECT_NE(&utility, &DispatchQueue::global(QualityOfService::background));
  EXPECT_NE(&utility, &DispatchQueue::global(QualityOfService::userInitiated));

  // The first item can only finish while the second runs beside it.
  Gate second;
  std::promise<bool> firstResult;
  // The promise receives the result of the wait: true if the second item ran alongside this one,
  // false if the gate stayed shut until the timeout, as it would on a serial queue.
  utility.async([&] { firstResult.set_value(second.wait()); });
  utility.async([&] { second.open(); });
  auto result = firstResult.get_future();
  ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(result.get());

  bool current = false;
  bool nestedRan = false;
  utility.sync([&] {
    current = utility.isCurrent();
    utility.sync([&] { nestedRan = true; });  // a concurrent queue allows this
  });
  EXPECT_TRUE(current);
  EXPECT_TRUE(nestedRan);
}

// Items that block (here on a gate, as on a slow read) outnumber any fixed pool: unrelated work submitted after
// them still runs, on the private concurrent queues and on the global ones. Far more blocked items than the
// bound never start more threads than the bound, and all of them finish once released.
TEST(DispatchQueueTest, BlockedWorkDoesNotStarveUnrelatedWorkAndThePoolStaysBounded) {
  // 12 items stay below the bound of 64, so the pool must grow to make room for other work. 100
  // items exceed it, so growth must stop at the bound with 36 items still queued.
  for (const int blockedItems : {12, 100}) {
    for (const bool global : {false, true}) {
      SCOPED_TRACE(std::string(global ? "global queue, " : "private concurrent queue, ") +
                   std::to_string(blockedItems) + " blocked items");
      std::unique_ptr<DispatchQueue> owned;
      if (!global) owned = std::make_unique<DispatchQueue>("com.example.blocking", DispatchQueue::Kind::concurrent);
      DispatchQueue& queue = global ? DispatchQueue::global(QualityOfService::defaultQoS) : *owned;
      Gate release;
      std::mutex mutex;
      std::set<std::thread::id> threads;
      std::atomic<int> running{0};
      std::atomic<int> maxRunning{0};
      std::atomic<int> finished{0};
      std::promise<void> allFinished;
      for (int i = 0; i < blockedItems; ++i) {
        queue.async([&] {
          {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
          }
          // Counted before blocking on the gate, so running equals the number of threads currently
          // held by blocked items.
          const int now = ++running;
          int seen = maxRunning.load();
          while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
          }
          release.wait();
          --running;
          // The atomic increment gives each item a different value, so exactly one sees the total.
          // A second set_value on the same promise would throw.
          if (++finished == blockedItems) allFinished.set_value();
        });
      }
      // Unrelated work is tried only in the 12-item round. With 100 blocked items all 64 threads
      // are held, and nothing queued behind them could run before the release.
      if (blockedItems < 64) {
        std::promise<void> unrelated;
        queue.async([&] { unrelated.set_value(); });
        EXPECT_EQ(unrelated.get_future().wait_for(kHangGuard), std::future_status::ready);
        // A sync call from outside is served too.
        bool synced = false;
        queue.sync([&] { synced = true; });
        EXPECT_TRUE(synced);
        // Every blocked item has started (a thread may take an item a moment before it counts itself).
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (running.load() < blockedItems && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(running.load(), blockedItems);
      } else {
        // Wait until the pool has grown to its bound.
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (running.load() < 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(running.load(), 64);
      }
      release.open();
      ASSERT_EQ(allFinished.get_future().wait_for(kHangGuard), std::future_status::ready);
      EXPECT_LE(maxRunning.load(), 64);
      // The ids are gathered over the whole round, so this also bounds the threads used by items
      // that started after the release, not just those running together.
      std::lock_guard lock(mutex);
      EXPECT_LE(threads.size(), 64u);
    }
  }
}

// The destructor of a grown queue waits for its blocked work and ends every thread it started.
TEST(DispatchQueueTest, AGrownQueueDrainsAndEndsAllItsThreads) {
  // The threads of this queue, by the name they carry (the end of the label).
  const auto queueThreads = [] {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // A thread can end between readdir and this open. The name then stays empty and the thread
        // is not counted.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread name, and "example.grown.q" is exactly the
        // last 15 of the label. A changed label needs a matching change here, or the later check
        // for 0 would pass without proving anything.
        if (name == "example.grown.q") ++count;
      }
      ::closedir(dir);
    }
    return count;
  };
  std::atomic<int> count{0};
  Gate release;  // outlives the queue, whose destructor waits for the items that wait on it
  {
    std::promise<void> last;
    DispatchQueue queue("com.example.grown.q", DispatchQueue::Kind::concurrent);
    for (int i = 0; i < 12; ++i) queue.async([&] { release.wait(); ++count; });
    // This item comes after 12 that hold their threads on the gate, so reaching it takes a pool
    // that has grown.
    queue.async([&] { last.set_value(); });
    ASSERT_EQ(last.get_future().wait_for(kHangGuard), std::future_status::ready);
    EXPECT_GT(queueThreads(), 5u);  // more than the base pool and its monitor
    release.open();
  }
  EXPECT_EQ(count.load(), 12);
  EXPECT_EQ(queueThreads(), 0u);
}

TEST(ManualMainExecutorTest, RunsPostedWorkOnlyWhenDrainedInOrder) {
  // The executor is bound to the thread that constructs it, here the test thread, as the check
  // from a second thread confirms.
  ManualMainExecutor executor;
  EXPECT_TRUE(executor.isMainThread());
  bool otherThreadIsMain = true;
  std::thread([&] { otherThreadIsMain = executor.isMainThread(); }).join();
  EXPECT_FALSE(otherThreadIsMain);

  std::vector<int> order;
  // Work posted from inside running work goes to the back, after the item that appends 2, yet the
  // same runPending call still runs it. Hence the returned count is 3, the order is 1, 2, 3, and
  // the next call finds nothing.
  executor.post([&] {
    order.push_back(1);
    executor.post([&] { order.push_back(3); });
  });
  executor.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(executor.runPending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(executor.runPending(), 0u);
}

TEST(ManualMainExecutorTest, RunUntilRunsWorkPostedFromOtherThreads) {
  ManualMainExecutor executor;
  DispatchQueue queue("com.example.worker");
  bool delivered = false;
  bool deliveredOnMain = false;
  // The worker only posts. The inner function runs on the test thread inside runUntil, which is
  // why the two flags can be plain bools.
  queue.asyncAfter(10ms, [&] {
    executor.post([&] {
      delivered = true;
      deliveredOnMain = executor.isMainThread();
    });
  });
  EXPECT_TRUE(executor.runUntil([&] { return delivered; }, std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard)));
  EXPECT_TRUE(deliveredOnMain);

  // The first call must give up with false after its timeout. The second has no time at all and
  // must still return true, so the condition has to be tested before the timeout is applied.
  EXPECT_FALSE(executor.runUntil([] { return false; }, 20ms));
  EXPECT_TRUE(executor.runUntil([] { return true; }, 0ms));
}

// Runs posted work immediately on the calling thread and counts it, so a test can tell that a post
// reached this executor. The counter is a plain int, so posts must not come from several threads
// at once.
class CountingExecutor final : public MainExecutor {
 public:
  void post(std::function<void()> work) override {
    ++posted;
    work();
  }
  bool isMainThread() const override { return true; }
  int posted = 0;
};

TEST(MainExecutorTest, SharedIsAManualExecutorUntilOneIsSet) {
  // Clearing the shared executor makes the next shared() call create a fresh ManualMainExecutor,
  // so the test does not depend on what ran earlier in the process.
  MainExecutor::setShared(nullptr);
  MainExecutor& initial = MainExecutor::shared();
  EXPECT_EQ(&initial, &MainExecutor::shared());
  ASSERT_NE(dynamic_cast<ManualMainExecutor*>(&initial), nullptr);
  EXPECT_TRUE(initial.isMainThread());

  auto counting = std::make_shared<CountingExecutor>();
  MainExecutor::setShared(counting);
  EXPECT_EQ(&MainExecutor::shared(), counting.get());
  MainExecutor::shared().post([] {});
  EXPECT_EQ(counting->posted, 1);
  // The replaced executor stays usable for whoever still holds it.
  initial.post([] {});
  EXPECT_EQ(dynamic_cast<ManualMainExecutor&>(initial).runPending(), 1u);

  MainExecutor::setShared(nullptr);
  bool boundToOtherThread = true;
  // After the reset, this thread makes the first shared() call and so becomes the executor's main
  // thread. The test thread then finds itself on the wrong one.
  std::thread([&] { boundToOtherThread = MainExecutor::shared().isMainThread(); }).join();
  EXPECT_TRUE(boundToOtherThread) << "a fresh executor binds to the first caller's thread";
  EXPECT_FALSE(MainExecutor::shared().isMainThread());
  // Drops the executor bound to a thread that has already ended, so later tests in this process
  // get a new one.
  MainExecutor::setShared(nullptr);
}

TEST(OneShotTest, CallsThroughExactlyOnceAcrossThreads) {
  std::atomic<int> calls{0};
  std::atomic<int> winners{0};
  BoolCompletionBox box([&](bool value) {
    EXPECT_TRUE(value);
    ++calls;
  });
  EXPECT_FALSE(box.hasFired());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The call returns true for the one caller that fired the completion and false for the rest,
      // so of the eight racing threads exactly one may count itself as winner.
      if (box(true)) ++winners;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(box.hasFired());
  EXPECT_FALSE(box(true));
}

}  // namespace
}  // namespace quillet::platform
