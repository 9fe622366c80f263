/*
 * Checks that work posted to a QtMainExecutor runs later, in order and on the main thread,
 * wherever it was posted from. The fixture gives each of its tests a QCoreApplication on the test
 * thread; posted work then waits until processEventsUntil turns that thread's event loop. The
 * executors are locals of the tests, so they go before TearDown destroys the application.
 */
#include "platform/qt/QtMainExecutor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quillet::platform {
namespace {

// Guards waits against a hang only; never a speed expectation.
constexpr int kHangGuardMs = 20000;

// Runs the Qt event loop of this (main) thread until predicate holds or the guard passes.
bool processEventsUntil(const std::function<bool()>& predicate) {
  QDeadlineTimer deadline(kHangGuardMs);
  while (!predicate()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

class QtMainExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    application_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

  // QCoreApplication keeps a reference to argc and uses argv for its whole life, so both are
  // members declared before application_ and destroyed after it.
  int argc_ = 1;
  char name_[16] = "platform_qt";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> application_;
};

TEST(QtMainExecutorWithoutApplication, ConstructionNeedsAnApplication) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_THROW(QtMainExecutor executor, std::logic_error);
}

TEST_F(QtMainExecutorTest, PostedWorkRunsLaterOnTheMainThreadInOrder) {
  QtMainExecutor executor;
  EXPECT_TRUE(executor.isMainThread());
  std::vector<int> order;
  // Work 1 posts 3 while 2 is already queued, so 3 goes last. Running the nested post inline would
  // give 1, 3, 2.
  executor.post([&] {
    order.push_back(1);
    executor.post([&] { order.push_back(3); });
  });
  executor.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty()) << "post never runs work inline";
  ASSERT_TRUE(processEventsUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(QtMainExecutorTest, WorkPostedFromABackgroundQueueArrivesOnTheMainThread) {
  QtMainExecutor executor;
  DispatchQueue queue("com.example.background");
  // Starts true, so the final check fails if the block never stores its answer.
  bool backgroundIsMain = true;
  std::atomic<int> delivered{0};
  std::atomic<bool> allOnMain{true};
  queue.async([&] {
    backgroundIsMain = executor.isMainThread();
    for (int i = 0; i < 50; ++i) {
      executor.post([&] {
        if (!executor.isMainThread() || QThread::currentThread() != QCoreApplication::instance()->thread()) {
          allOnMain = false;
        }
        ++delivered;
      });
    }
  });
  ASSERT_TRUE(processEventsUntil([&] { return delivered.load() == 50; }));
  // The fiftieth delivery can arrive before the posting block has returned, so the queue is
  // drained before its result is read.
  queue.sync([] {});
  EXPECT_FALSE(backgroundIsMain);
  EXPECT_TRUE(allOnMain.load());
}

TEST_F(QtMainExecutorTest, ExecutorMadeOnAnotherThreadStillDeliversToTheMainThread) {
  std::unique_ptr<QtMainExecutor> executor;
  DispatchQueue queue("com.example.maker");
  queue.sync([&] { executor = std::make_unique<QtMainExecutor>(); });
  bool ranOnMain = false;
  bool ran = false;
  queue.sync([&] {
    executor->post([&] {
      ranOnMain = executor->isMainThread();
      ran = true;
    });
  });
  ASSERT_TRUE(processEventsUntil([&] { return ran; }));
  EXPECT_TRUE(ranOnMain);
}

TEST_F(QtMainExecutorTest, DestroyingTheExecutorDropsWorkThatHasNotRun) {
  bool ran = false;
  {
    // The scope ends before the event loop has turned, so the work is still queued when its
    // executor dies.
    QtMainExecutor executor;
    executor.post([&] { ran = true; });
  }
  // A sentinel posted afterwards proves the event queue was processed past the dropped work.
  QtMainExecutor sentinel;
  bool sentinelRan = false;
  sentinel.post([&] { sentinelRan = true; });
  ASSERT_TRUE(processEventsUntil([&] { return sentinelRan; }));
  EXPECT_FALSE(ran);
}

TEST_F(QtMainExecutorTest, CanBeTheSharedMainExecutor) {
  auto executor = std::make_shared<QtMainExecutor>();
  MainExecutor::setShared(executor);
  bool ran = false;
  MainExecutor::shared().post([&] { ran = true; });
  ASSERT_TRUE(processEventsUntil([&] { return ran; }));
  // Empties the shared slot while the application still exists, so later tests cannot reach this
  // executor.
  MainExecutor::setShared(nullptr);
}

}  // namespace
}  // namespace quillet::platform
