// The rule-root monitor over real inotify events from a shell, with a manual clock for the debounce, and the
// file event stream under it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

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
    return [this](const std::vector<std::string>& paths, std::function<void()> deliver,
                  platform::FileEventStream::ReadyCallback ready) {
      ++streamsMade;
      madePaths.push_back(paths);
      return platform::FileEventStream::create(
          paths, {AppearanceRootMonitor::kLatency, AppearanceRootMonitor::kQueueLabel, std::move(ready), {}},
          std::move(deliver));
    };
  }
  // Runs main-actor work until the monitor's stream watches its trees, at most 60 s.
  bool awaitReady(AppearanceRootMonitor& monitor) {
    return main.runUntil([&] { return monitor.isReady(); }, 60s);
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
  ASSERT_TRUE(awaitReady(*monitor));

  shell("touch " + shellQuote((root / "sub" / "a.txt").string()));
  ASSERT_TRUE(awaitDelivery());
  settle();
  EXPECT_EQ(changes, 1);
}

TEST_F(RootMonitorTest, ChangesFromTheShellAreSeenAcrossTheTreeAndDebouncedIntoOneCall) {
  auto monitor = makeMonitor();
  monitor->update({root.string()}, [this] { ++changes; });
  ASSERT_TRUE(awaitReady(*monitor));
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
  ASSERT_TRUE(awaitReady(*monitor));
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
  ASSERT_TRUE(awaitReady(*monitor));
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
  ASSERT_TRUE(awaitReady(*monitor));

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
  ASSERT_TRUE(awaitReady(*monitor));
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
      clock, &main,
      [&](const std::vector<std::string>&, std::function<void()>,
          platform::FileEventStream::ReadyCallback) -> std::unique_ptr<platform::FileEventStream> {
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

// A stream over real inotify events, started, with what it reported so far.
struct StreamUnderTest {
  std::atomic<int> deliveries{0};
  std::atomic<int> readyReports{0};
  std::unique_ptr<platform::FileEventStream> stream;

  explicit StreamUnderTest(const std::vector<std::string>& paths, std::function<void()> willRead = {}) {
    platform::FileEventStream::Options options{750ms, "orvex.Quillet.test-stream",
                                               [this](std::optional<platform::Error> failure) {
                                                 EXPECT_FALSE(failure.has_value());
                                                 ++readyReports;
                                               },
                                               std::move(willRead)};
    stream = platform::FileEventStream::create(paths, std::move(options), [this] { ++deliveries; });
    stream->start();
  }
  // Waits (at most 60 s) until the condition holds.
  static bool await(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool awaitReady() { return await([&] { return readyReports.load() == 1 && stream->isReady(); }); }
  bool awaitWatchCount(std::size_t count) { return await([&] { return stream->watchCount() == count; }); }
  // A change in a watched folder, and its delivery.
  bool awaitDeliveryAfter(const std::string& command) {
    const int before = deliveries.load();
    shell(command);
    return await([&] { return deliveries.load() > before; });
  }
};

TEST(FileEventStream, CoalescesABurstAndWatchesFoldersMadeLater) {
  TemporaryDirectory dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  StreamUnderTest s({root.string()});
  ASSERT_TRUE(s.awaitReady());
  const std::size_t initialWatches = s.stream->watchCount();
  EXPECT_EQ(initialWatches, 2u);  // the root and the folder that holds it
  shell("for i in $(seq 1 40); do touch " + shellQuote(root.string()) + "/f$i; done; mkdir -p " +
        shellQuote(root.string()) + "/a/b/c");
  EXPECT_TRUE(StreamUnderTest::await([&] { return s.deliveries.load() > 0; }));
  EXPECT_TRUE(s.awaitWatchCount(initialWatches + 3));
  s.stream.reset();  // a delivery already queued runs before this returns
  EXPECT_GE(s.deliveries.load(), 1);
  EXPECT_LT(s.deliveries.load(), 43);  // one window of the latency holds many events
  EXPECT_EQ(s.readyReports.load(), 1);
}

TEST(FileEventStream, ARootThatDoesNotExistYetIsWatchedThroughItsParent) {
  TemporaryDirectory dir;
  const fs::path root = dir.path() / "later";
  StreamUnderTest s({root.string()});
  ASSERT_TRUE(s.awaitReady());
  EXPECT_EQ(s.stream->watchCount(), 1u);
  ASSERT_TRUE(s.awaitDeliveryAfter("mkdir " + shellQuote(root.string()) + " && touch " + shellQuote(root.string()) + "/x"));
  EXPECT_TRUE(s.awaitWatchCount(2));
}

// root/{a,b,c}/x/y: 1 + 9 folders, and the folder that holds the root.
fs::path makeThreeSubtrees(const fs::path& parent) {
  const fs::path root = parent / "root";
  for (const char* name : {"a", "b", "c"}) fs::create_directories(root / name / "x" / "y");
  return root;
}

TEST(FileEventStream, ASubtreeMovedOutOfTheRootIsNoLongerWatchedAndOneMovedInIs) {
  TemporaryDirectory dir;
  const fs::path root = makeThreeSubtrees(dir.path());
  StreamUnderTest s({root.string()});
  ASSERT_TRUE(s.awaitReady());
  EXPECT_EQ(s.stream->watchCount(), 11u);
  const std::string r = shellQuote(root.string());
  const std::string outside = shellQuote((dir.path() / "outside").string());

  ASSERT_TRUE(s.awaitDeliveryAfter("mv " + r + "/a " + outside));
  EXPECT_TRUE(s.awaitWatchCount(8));  // a, a/x and a/x/y are dropped
  // Inside the folder moved out nothing is watched any more: a change there is followed by none.
  shell("touch " + outside + "/x/y/f && mkdir " + outside + "/x/y/z");
  ASSERT_TRUE(s.awaitDeliveryAfter("touch " + r + "/b/marker"));
  EXPECT_EQ(s.stream->watchCount(), 8u);

  // Moved within the root: watched under its new path; moved back in from outside: watched again.
  ASSERT_TRUE(s.awaitDeliveryAfter("mv " + r + "/b " + r + "/c/b2"));
  EXPECT_TRUE(s.awaitWatchCount(8));
  ASSERT_TRUE(s.awaitDeliveryAfter("mv " + outside + " " + r + "/c/b2/a"));
  EXPECT_TRUE(s.awaitWatchCount(12));  // a, x, y and the new z
  ASSERT_TRUE(s.awaitDeliveryAfter("touch " + r + "/c/b2/a/x/y/z/deep"));
}

TEST(FileEventStream, ARootRenamedAwayLeavesOnlyItsFolderWatchedUntilItComesBack) {
  TemporaryDirectory dir;
  const fs::path root = makeThreeSubtrees(dir.path());
  StreamUnderTest s({root.string()});
  ASSERT_TRUE(s.awaitReady());
  const std::string r = shellQuote(root.string());
  const std::string away = shellQuote((dir.path() / "away").string());

  ASSERT_TRUE(s.awaitDeliveryAfter("mv " + r + " " + away));
  EXPECT_TRUE(s.awaitWatchCount(1));  // the folder that holds the root
  shell("touch " + away + "/a/x/y/f");
  ASSERT_TRUE(s.awaitDeliveryAfter("mkdir " + r));  // a root made anew at its path
  EXPECT_TRUE(s.awaitWatchCount(2));
  ASSERT_TRUE(s.awaitDeliveryAfter("rmdir " + r + " && mv " + away + " " + r));
  EXPECT_TRUE(s.awaitWatchCount(11));
}

TEST(FileEventStream, FoldersMadeWhileEventsWereLostAreWatchedAfterTheRescan) {
  TemporaryDirectory dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "moved-out" / "inner");
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  std::size_t limit = 0;
  if (!(limitFile >> limit) || limit > 1'000'000) GTEST_SKIP() << "the kernel's inotify queue is too long to fill";

  // The reader is held while the kernel's queue fills up.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::atomic<bool> held{false};
  StreamUnderTest s({root.string()}, [&] {
    if (!holding.load()) return;
    held = true;
    released.wait();
  });
  ASSERT_TRUE(s.awaitReady());
  EXPECT_EQ(s.stream->watchCount(), 4u);
  holding = true;
  writeFile(root / "a", "");
  writeFile(root / "b", "");
  ASSERT_TRUE(StreamUnderTest::await([&] { return held.load(); }));
  // Alternating names, so that the kernel merges no two events in a row.
  const std::string names[2] = {(root / "a").string(), (root / "b").string()};
  for (std::size_t i = 0; i < limit + 16; ++i) ASSERT_EQ(::utimensat(AT_FDCWD, names[i % 2].c_str(), nullptr, 0), 0);
  fs::create_directories(root / "made" / "during" / "overflow");
  fs::rename(root / "moved-out", dir.path() / "moved-out");
  holding = false;
  release.set_value();

  EXPECT_TRUE(StreamUnderTest::await([&] { return s.stream->rescanCount() >= 1; }));
  EXPECT_TRUE(s.awaitWatchCount(5));  // root, made, during, overflow and the folder holding the root
  EXPECT_TRUE(StreamUnderTest::await([&] { return s.deliveries.load() >= 1; }));
  ASSERT_TRUE(s.awaitDeliveryAfter("touch " + shellQuote((root / "made" / "during" / "overflow" / "f").string())));
}

TEST(FileEventStream, StoppingDuringTheFirstWalkEndsIt) {
  TemporaryDirectory dir;
  const fs::path root = dir.path() / "root";
  for (int i = 0; i < 200; ++i) fs::create_directories(root / ("d" + std::to_string(i)) / "e");
  StreamUnderTest s({root.string()});
  s.stream->stop();
  EXPECT_LE(s.readyReports.load(), 1);
  s.stream.reset();
}

}  // namespace
}  // namespace quillet::rules
