// The rule-root monitor over real inotify events from a shell, with a manual clock for the debounce, and the
// file event stream under it.
#include <cstdlib>

#include <atomic>

#include <gtest/gtest.h>

#include "platform/FileEventStream.h"
#include "rules/AppearanceRootMonitor.h"
#include "ReconciliationTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class RootMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "root";
    fs::create_directories(root / "sub");
    writeFile(root / "sub" / "a.txt", "a");
  }
  // A factory over the real stream that counts the streams it makes.
  AppearanceRootMonitor::StreamFactory countingFactory() {
    return [this](const std::vector<std::string>& paths, std::function<void()> deliver) {
      ++streamsMade;
      madePaths.push_back(paths);
      return platform::FileEventStream::create(paths, {AppearanceRootMonitor::kLatency, AppearanceRootMonitor::kQueueLabel},
                                               std::move(deliver));
    };
  }
  std::unique_ptr<AppearanceRootMonitor> makeMonitor() {
    return std::make_unique<AppearanceRootMonitor>(clock, &main, countingFactory());
  }
  // Runs main-actor work until a debounced change is pending (a delivery arrived), at most 60 s.
  bool awaitDelivery() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      main.runUntil([&] { return clock->pending() > 0; }, 5ms);
      if (clock->pending() > 0) return true;
    }
    return false;
  }
  // Lets the stream's deliveries in flight arrive, then lets the debounce run out.
  int settle() {
    main.runUntil([] { return false; }, AppearanceRootMonitor::kLatency + 500ms);
    return clock->advance(AppearanceRootMonitor::kDebounce);
  }

  TemporaryDirectory dir;
  fs::path root;
  platform::ManualMainExecutor main;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  int streamsMade = 0;
  std::vector<std::vector<std::string>> madePaths;
  int changes = 0;
};

TEST_F(RootMonitorTest, PathsAreNormalisedAndTheSameSetKeepsTheStreamButTakesTheNewCallback) {
  auto monitor = makeMonitor();
  monitor->update({"/", "relative/path", "", "./x"}, [] {});
  EXPECT_EQ(streamsMade, 0);
  EXPECT_TRUE(monitor->watchedPaths().empty());
  EXPECT_FALSE(monitor->isWatching());

  fs::path other = dir.path() / "other";
  fs::create_directories(other);
  monitor->update({other.string(), root.string(), other.string()}, [this] { changes += 100; });
  EXPECT_EQ(streamsMade, 1);
  EXPECT_EQ(madePaths.back(), (std::vector<std::string>{other.string(), root.string()}));
  monitor->update({root.string(), other.string()}, [this] { ++changes; });
  EXPECT_EQ(streamsMade, 1);
  EXPECT_TRUE(monitor->isWatching());

  shell("touch " + shellQuote((root / "sub" / "a.txt").string()));
  ASSERT_TRUE(awaitDelivery());
  settle();
  EXPECT_EQ(changes, 1);
}

TEST_F(RootMonitorTest, ChangesFromTheShellAreSeenAcrossTheTreeAndDebouncedIntoOneCall) {
  auto monitor = makeMonitor();
  monitor->update({root.string()}, [this] { ++changes; });
  struct Case {
    const char* name;
    std::string command;
  };
  const std::string r = shellQuote(root.string());
  const std::vector<Case> cases{
      {"touch", "touch " + r + "/sub/a.txt"},
      {"new file", "echo x > " + r + "/new.txt"},
      {"mkdir -p", "mkdir -p " + r + "/d1/d2/d3"},
      {"file in a new folder", "touch " + r + "/d1/d2/d3/deep.txt"},
      {"mv", "mv " + r + "/new.txt " + r + "/d1/moved.txt"},
      {"rm -r", "rm -r " + r + "/d1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    changes = 0;
    shell(c.command);
    ASSERT_TRUE(awaitDelivery());
    settle();
    EXPECT_EQ(changes, 1);
  }

  // Several bursts before the debounce runs out end in one call.
  changes = 0;
  shell("touch " + r + "/one");
  ASSERT_TRUE(awaitDelivery());
  clock->advance(1s);
  main.runUntil([] { return false; }, AppearanceRootMonitor::kLatency + 500ms);
  const std::size_t scheduled = clock->requestedDelays.size();
  shell("touch " + r + "/two");
  ASSERT_TRUE(main.runUntil([&] { return clock->requestedDelays.size() > scheduled; }, 60s));
  EXPECT_EQ(clock->pending(), 1u);
  clock->advance(1s);  // 2 s after the first delivery, but not 1.2 s after the last
  EXPECT_EQ(changes, 0);
  settle();
  EXPECT_EQ(changes, 1);
}

TEST_F(RootMonitorTest, ARootRenamedRemovedOrMadeAnewIsSeen) {
  auto monitor = makeMonitor();
  monitor->update({root.string()}, [this] { ++changes; });
  const std::string r = shellQuote(root.string());
  const std::string away = shellQuote((dir.path() / "away").string());
  for (const std::string& command : {"mv " + r + " " + away, "mkdir " + r, "touch " + r + "/inside-new-root",
                                     "rm -r " + r, "mv " + away + " " + r, "touch " + r + "/sub/a.txt"}) {
    SCOPED_TRACE(command);
    changes = 0;
    shell(command);
    ASSERT_TRUE(awaitDelivery());
    settle();
    EXPECT_EQ(changes, 1);
  }
  EXPECT_EQ(streamsMade, 1);
}

TEST_F(RootMonitorTest, StopAndReleaseCancelAPendingChange) {
  auto monitor = makeMonitor();
  monitor->update({root.string()}, [this] { ++changes; });
  shell("touch " + shellQuote((root / "x").string()));
  ASSERT_TRUE(awaitDelivery());
  monitor->stop();
  EXPECT_FALSE(monitor->isWatching());
  EXPECT_TRUE(monitor->watchedPaths().empty());
  settle();
  EXPECT_EQ(changes, 0);
  // The same paths again make a new stream, because stop forgot them.
  monitor->update({root.string()}, [this] { ++changes; });
  EXPECT_EQ(streamsMade, 2);

  shell("touch " + shellQuote((root / "y").string()));
  ASSERT_TRUE(awaitDelivery());
  monitor.reset();
  settle();
  EXPECT_EQ(changes, 0);
}

TEST_F(RootMonitorTest, AnUpdateDuringAPendingChangeKeepsItAndItCallsTheLatestCallback) {
  auto monitor = makeMonitor();
  int first = 0;
  int latest = 0;
  monitor->update({root.string()}, [&] { ++first; });
  shell("touch " + shellQuote((root / "x").string()));
  ASSERT_TRUE(awaitDelivery());
  monitor->update({root.string()}, [&] { ++latest; });
  EXPECT_EQ(clock->pending(), 1u);
  settle();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(latest, 1);
}

TEST_F(RootMonitorTest, AStreamThatCannotBeMadeLeavesTheMonitorStaleForThatSetOfPaths) {
  int attempts = 0;
  auto monitor = std::make_unique<AppearanceRootMonitor>(
      clock, &main, [&](const std::vector<std::string>&, std::function<void()>) -> std::unique_ptr<platform::FileEventStream> {
        ++attempts;
        throw platform::ErrorException(platform::posixFileError("inotify", ENOSPC));
      });
  monitor->update({root.string()}, [] {});
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(monitor->isWatching());
  EXPECT_EQ(monitor->watchedPaths(), std::vector<std::string>{root.string()});
  monitor->update({root.string()}, [] {});
  EXPECT_EQ(attempts, 1);
  monitor->update({root.string(), (dir.path() / "other").string()}, [] {});
  EXPECT_EQ(attempts, 2);
}

TEST(FileEventStream, CoalescesABurstAndWatchesFoldersMadeLater) {
  TemporaryDirectory dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  std::atomic<int> deliveries{0};
  auto stream = platform::FileEventStream::create({root.string()}, {750ms, "orvex.Quillet.test-stream"},
                                                  [&] { ++deliveries; });
  const std::size_t initialWatches = stream->watchCount();
  EXPECT_EQ(initialWatches, 2u);  // the root and the folder that holds it
  stream->start();
  shell("for i in $(seq 1 40); do touch " + shellQuote(root.string()) + "/f$i; done; mkdir -p " +
        shellQuote(root.string()) + "/a/b/c");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (deliveries.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  while (stream->watchCount() < initialWatches + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  stream.reset();  // a delivery already queued runs before this returns
  EXPECT_GE(deliveries.load(), 1);
  EXPECT_LT(deliveries.load(), 43);  // one window of the latency holds many events
}

TEST(FileEventStream, ARootThatDoesNotExistYetIsWatchedThroughItsParent) {
  TemporaryDirectory dir;
  const fs::path root = dir.path() / "later";
  std::atomic<int> deliveries{0};
  auto stream = platform::FileEventStream::create({root.string()}, {750ms, "orvex.Quillet.test-stream"},
                                                  [&] { ++deliveries; });
  EXPECT_EQ(stream->watchCount(), 1u);
  stream->start();
  shell("mkdir " + shellQuote(root.string()) + " && touch " + shellQuote(root.string()) + "/x");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((deliveries.load() == 0 || stream->watchCount() < 2) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(deliveries.load(), 1);
  EXPECT_EQ(stream->watchCount(), 2u);
}

}  // namespace
}  // namespace quillet::rules
