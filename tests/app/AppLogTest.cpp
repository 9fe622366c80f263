/*
 * Tests three process-level services: the loggers, the library's display name and the hand-over of
 * a result to the main thread. Bundle information, log sink and display name are shared by the
 * whole process, so the tests either put them back or, for the bundle identifier, run in a child
 * process. The delivery test uses a manually run executor, which makes the moment of execution
 * visible.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/AppLog.h"
#include "app/MainActorDelivery.h"
#include "app/QuilletApp.h"
#include "app/TempDirectory.h"
#include "library/DurableFiles.h"
#include "library/LibraryLog.h"
#include "platform/MainBundle.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;

TEST(AppLog, SixCategoriesShareOneSubsystemWhichFallsBackWithoutABundle) {
  // The test program lies outside any bundle.
  EXPECT_FALSE(platform::MainBundle::identifier().has_value());
  const platform::Logger& network = AppLog::network();  // read first on purpose
  const std::vector<std::pair<const platform::Logger*, std::string>> loggers = {
      {&AppLog::app(), "app"},       {&AppLog::icons(), "icons"},   {&AppLog::storage(), "storage"},
      {&network, "network"},         {&AppLog::themes(), "themes"}, {&AppLog::timing(), "timing"},
  };
  for (const auto& [logger, category] : loggers) {
    EXPECT_EQ(logger->subsystem(), "orvex.Quillet");
    EXPECT_EQ(logger->category(), category);
  }
  // The accessor hands out one lasting object; the table of pointers above depends on that.
  EXPECT_EQ(&AppLog::app(), &AppLog::app());
  EXPECT_EQ(AppLog::subsystemFor(std::string("orvex.Quillet.Local")), "orvex.Quillet.Local");
  EXPECT_EQ(AppLog::subsystemFor(std::nullopt), "orvex.Quillet");
  EXPECT_EQ(library::storageLog().subsystem(), "orvex.Quillet");
}

// Runs in a fresh copy of the test program, so that the loggers are first made under the installed bundle.
TEST(AppLogDeathTest, TheApplicationAndLibraryLoggersTakeTheBundleIdentifierOfTheRunningBundle) {
  // The fast style only forks, and the child would inherit whatever loggers earlier tests had
  // already made in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An expectation that fails in the child would not be counted in the parent, so the four
  // comparisons are folded into the exit code: 0 when all hold, 1 otherwise.
  EXPECT_EXIT(
      {
        platform::MainBundleInfo bundle;
        bundle.identifier = "orvex.Quillet.Local";
        platform::MainBundle::setInfoForTesting(bundle);
        const bool same = AppLog::timing().subsystem() == "orvex.Quillet.Local" &&
                          AppLog::app().subsystem() == "orvex.Quillet.Local" &&
                          library::storageLog().subsystem() == "orvex.Quillet.Local" &&
                          library::storageLog().category() == "storage";
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AppDisplayName, TheApplicationFixesTheLibraryDisplayNameFromItsBundleAtStart) {
  quillet::testing::TempDirectory root;
  const platform::Paths paths(root.path() / "system", root.path() / "Library");
  // A test run: no launch migration touches anything.
  const EnvironmentLookup testRun = [](const std::string& key) -> std::optional<std::string> {
    // Other keys are answered as unset instead of being looked up, so the machine's own
    // environment does not reach the app through this function.
    if (key == "XCTestBundlePath") return std::string();
    return std::nullopt;
  };
  struct Case {
    std::optional<std::string> displayName;
    std::optional<std::string> name;
    std::string expected;
  };
  // The display name is trimmed and wins over the name; a blank one counts as missing and gives
  // way to the name; with neither, the result is the built-in "Quillet".
  const std::vector<Case> cases = {
      {" Quillet Beta\n", "Quillet", "Quillet Beta"},
      {"  ", "Quillet Local", "Quillet Local"},
      {std::nullopt, std::nullopt, "Quillet"},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a constructor that left the name alone fails here instead of
    // passing on the previous round's result.
    library::setAppDisplayName("Something Else");
    platform::MainBundleInfo bundle;
    bundle.identifier = "orvex.Quillet";
    bundle.displayName = c.displayName;
    bundle.name = c.name;
    QuilletApp app(QuilletApp::Context{{"Quillet"}, testRun, bundle, paths});
    EXPECT_EQ(library::appDisplayName(), c.expected);
  }
  // The name outlives the loop, so it is set back for tests that run later in the same process.
  library::setAppDisplayName("Quillet");
  EXPECT_TRUE(quillet::testing::treeBelow(root.path()).empty());
}

TEST(AppLog, WritesThroughTheProcessSink) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  auto previous = platform::Logger::setSink(sink);
  AppLog::themes().notice("loaded {} themes from {}", {platform::pub(3), platform::priv("/Users/me/x")});
  // The sink is put back before the assertions, because a failing ASSERT_EQ leaves the function at
  // once and would keep the capturing sink installed.
  platform::Logger::setSink(previous);
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "themes");
  // Arguments fill the braces in order: the public 3 appears as text, while the private path is
  // replaced by a marker.
  EXPECT_EQ(records[0].message, "loaded 3 themes from <private>");
}

TEST(MainActorDelivery, RunsTheActionOnTheMainThreadAfterTheCompletionReturned) {
  platform::ManualMainExecutor executor;
  const std::thread::id mainThread = std::this_thread::get_id();
  std::optional<std::thread::id> ranOn;
  std::string delivered;
  auto box = std::make_shared<MainActorDelivery<std::string>>([&](std::string value) {
    ranOn = std::this_thread::get_id();
    delivered = value;
  });
  // Taken before box is moved into the thread, so the test can watch the box's lifetime without
  // prolonging it.
  std::weak_ptr<MainActorDelivery<std::string>> weakBox = box;
  bool completionReturned = false;
  std::thread completion([box = std::move(box), &executor, &completionReturned]() mutable {
    deliverOnMainActor(std::move(box), std::string("/tmp/dropped.png"), executor);
    completionReturned = true;
  });
  // Joining first makes the thread's writes visible here without a lock. The action must still be
  // waiting at this point, since nothing has run the executor.
  completion.join();
  EXPECT_TRUE(completionReturned);
  EXPECT_FALSE(ranOn.has_value());
  EXPECT_EQ(executor.runPending(), 1u);
  EXPECT_EQ(ranOn, mainThread);
  EXPECT_EQ(delivered, "/tmp/dropped.png");
  // Once the action has run, neither the executor nor the finished thread may still hold the box,
  // or whatever the action captured would stay alive with it.
  EXPECT_TRUE(weakBox.expired());
}

}  // namespace
}  // namespace quillet::app
