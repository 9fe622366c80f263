#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <qcoro/qcorotask.h>

#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A manual main executor bound to the test's thread, installed as the process's executor.
class MainThreadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::make_shared<platform::ManualMainExecutor>();
    platform::MainExecutor::setShared(main_);
  }
  std::shared_ptr<platform::ManualMainExecutor> main_;
};

using ServiceState = MainThreadFixture;

TEST_F(ServiceState, SyncOnMainRunsInlineOnTheMainThread) {
  std::thread::id ranOn;
  const platform::Bytes data = SystemIconService::syncOnMainReturningData([&] {
    ranOn = std::this_thread::get_id();
    return platform::Bytes{1, 2, 3};
  });
  EXPECT_EQ(data, (platform::Bytes{1, 2, 3}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(main_->runPending(), 0u) << "nothing was posted";
}

TEST_F(ServiceState, SyncOnMainFromTheBridgeQueueBlocksUntilTheMainThreadRanTheBody) {
  std::atomic<bool> returned{false};
  std::optional<platform::Bytes> result;
  std::thread::id ranOn;
  SystemIconService::bridgeQueue().async([&] {
    result = SystemIconService::syncOnMainReturningData([&] {
      ranOn = std::this_thread::get_id();
      return platform::Bytes{7};
    });
    returned = true;
    main_->post([] {});  // wakes the waiting main thread
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "the bridge queue waits for the main thread";
  ASSERT_TRUE(main_->runUntil([&] { return returned.load(); }, 10s));
  EXPECT_EQ(result, platform::Bytes{7});
  EXPECT_EQ(ranOn, std::this_thread::get_id()) << "the body ran on the main thread";
}

TEST_F(ServiceState, SyncOnMainRethrowsTheBodysErrorToTheWaitingCaller) {
  std::optional<std::string> caught;
  std::atomic<bool> done{false};
  SystemIconService::systemIconQueue().async([&] {
    try {
      SystemIconService::syncOnMain([] { throw platform::ErrorException(SystemIconService::makeError("no image")); });
    } catch (const platform::ErrorException& error) {
      caught = error.error().description;
    }
    done = true;
    main_->post([] {});
  });
  ASSERT_TRUE(main_->runUntil([&] { return done.load(); }, 10s));
  EXPECT_EQ(caught, "no image");
  const auto object = SystemIconService::syncOnMainReturningObject<std::string>([] { return std::string("object"); });
  EXPECT_EQ(object, "object");
}

TEST_F(ServiceState, TheQueuesAreSerialAndLabelled) {
  EXPECT_EQ(SystemIconService::systemIconQueue().label(), "orvex.Quillet.system-icons");
  EXPECT_EQ(SystemIconService::bridgeQueue().label(), "orvex.Quillet.system-icons.bridge");
  EXPECT_EQ(SystemIconService::prewarmQueue().label(), "orvex.Quillet.system-icons.prewarm");
  EXPECT_EQ(SystemIconService::ownershipPrewarmQueue().label(), "orvex.Quillet.system-icons.ownership-prewarm");
  EXPECT_EQ(&SystemIconService::ownershipPrewarmQueue(), &SystemIconService::ownershipPrewarmQueue());
  std::atomic<bool> onQueue{false};
  SystemIconService::performOnSystemIconQueue([&] { onQueue = SystemIconService::systemIconQueue().isCurrent(); });
  SystemIconService::systemIconQueue().sync([] {});
  EXPECT_TRUE(onQueue);
}

TEST_F(ServiceState, TheApprovalActivityIsTheFlagTheCoordinatorSets) {
  EXPECT_EQ(&SystemIconService::approvalActivity(), &SystemIconApprovalActivity::shared());
  SystemIconService::approvalActivity().setActive(true);
  EXPECT_TRUE(SystemIconApprovalActivity::shared().isActive());
  SystemIconService::approvalActivity().setActive(false);
}

// The awaiting side of the saved inventory, run as a coroutine of the test.
QCoro::Task<void> awaitInventory(std::optional<SystemIconOverrideRestoreInventory>& inventory,
                                 std::optional<platform::Error>& error, bool& finished) {
  try {
    inventory = co_await SystemIconService::savedRestoreInventory();
  } catch (const platform::ErrorException& thrown) {
    error = thrown.error();
  }
  finished = true;
}

// The case's body: the saved inventory read from a store built at the locations it sets.
void checkTheSavedRestoreInventory(platform::ManualMainExecutor& main) {
  testsupport::ScopedTempDir temp("quillet-state");
  // The shared store is created once per process, from the locations set here.
  testsupport::ScopedEnvironment root("QUILLET_PLATFORM_ROOT", (temp.path() / "root").string());
  testsupport::ScopedEnvironment library("QUILLET_USER_LIBRARY", (temp.path() / "Library").string());
  const fs::path directory = SystemIconService::overrideStore().directoryURL;
  ASSERT_TRUE(directory.string().starts_with(temp.path().string())) << directory;

  {
    std::optional<SystemIconOverrideRestoreInventory> inventory;
    std::optional<platform::Error> error;
    bool finished = false;
    auto task = awaitInventory(inventory, error, finished);
    EXPECT_FALSE(finished) << "the store is read on the system-icons queue";
    ASSERT_TRUE(main.runUntil([&] { return finished; }, 10s));
    ASSERT_TRUE(inventory) << (error ? error->description : "");
    EXPECT_TRUE(inventory->candidates.empty());
    EXPECT_TRUE(inventory->unresolvedBundleIdentifiers.empty());
  }
  {
    // A file where the store's directory must be: the store cannot be locked.
    fs::remove_all(directory);
    fs::create_directories(directory.parent_path());
    std::ofstream(directory) << "not a directory";
    std::optional<SystemIconOverrideRestoreInventory> inventory;
    std::optional<platform::Error> error;
    bool finished = false;
    auto task = awaitInventory(inventory, error, finished);
    ASSERT_TRUE(main.runUntil([&] { return finished; }, 10s));
    EXPECT_FALSE(inventory);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->description.empty());
  }
  {
    std::optional<platform::Error> delivered;
    bool called = false;
    SystemIconService::withOverrideStoreOnMainActor(
        [](SystemIconOverrideStore& store) { store.restoreInventory(); },
        [&](std::optional<platform::Error> error) {
          called = true;
          delivered = std::move(error);
        });
    EXPECT_FALSE(called) << "the completion runs as a main-thread task";
    main.runPending();
    EXPECT_TRUE(called);
    EXPECT_TRUE(delivered);
  }
  fs::remove(directory);
}

// The shared store is built once per process, at the locations set when it is first asked for, so the case runs
// in a process of its own whichever cases ran before it (GoogleTest's threadsafe death-test style starts this
// program afresh for the body); the process ends with the body's result.
TEST_F(ServiceState, TheSavedRestoreInventoryComesFromTheSharedStoreOrThrowsItsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        checkTheSavedRestoreInventory(*main_);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillet::systemicons::testing
