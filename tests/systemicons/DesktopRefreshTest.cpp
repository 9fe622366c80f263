/*
 * Checks how icon refreshes are gathered, timed and reported, on clocks that move only when a test
 * or a simulated sleep moves them. Coordinator tests enqueue targets, advance the queue and watch
 * the performer receive one merged list, whose completion then answers the waiting requests. Batch
 * tests cover targets that pile up until a close sends them. The target tests cover path clean-up
 * and sort order, and the last group runs the Dock restart against simulated processes and
 * temporary cache folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Logger.h"
#include "platform/SystemProcesses.h"
#include "support/TempDir.h"
#include "systemicons/support/DesktopRefresh.h"

namespace quillet::systemicons::testing {
namespace {

namespace fs = std::filesystem;
using Target = SystemIconRefreshTarget;

// A manual clock with the refresh queue's delayed work: advance() runs what falls due, in order of time.
class ManualQueue {
 public:
  double now = 100.0;
  // The key pairs the due time with a running number, so work due at the same moment runs in the
  // order it was scheduled and never collides in the map.
  void schedule(double delay, std::function<void()> work) {
    items_.emplace(std::make_pair(now + delay, sequence_++), std::move(work));
  }
  // Sets now to each item's due time before running it: advance(0.02) from 100.59 runs an item due
  // at 100.6 with now at 100.6, then ends at 100.61. The first item is looked up afresh each
  // round, so work scheduled by other work also runs if it falls within the span. The 1e-9 absorbs
  // rounding in summed delays.
  void advance(double seconds) {
    const double end = now + seconds;
    while (!items_.empty() && items_.begin()->first.first <= end + 1e-9) {
      auto item = items_.begin();
      now = item->first.first;
      // Taken out and erased before the call, because the work may schedule more and change the
      // map.
      auto work = std::move(item->second);
      items_.erase(item);
      work();
    }
    now = end;
  }
  std::size_t waiting() const { return items_.size(); }

 private:
  std::map<std::pair<double, int>, std::function<void()>> items_;
  int sequence_ = 0;
};

// Records what the performer gets and when. The environment's lambdas hold this, so a Harness has
// to stay where it was built and not be copied or moved.
struct Harness {
  ManualQueue queue;
  std::vector<std::vector<Target>> refreshes;
  std::vector<double> refreshTimes;
  std::shared_ptr<SystemIconRefreshCompletion> running;  // the performer's completion while "refreshing"
  bool finishAtOnce = true;
  int didFinishPosts = 0;
  std::shared_ptr<SystemIconDesktopRefreshCoordinator> coordinator;

  Harness() {
    DesktopRefreshEnvironment environment;
    environment.uptime = [this] { return queue.now; };
    environment.schedule = [this](double delay, std::function<void()> work) { queue.schedule(delay, std::move(work)); };
    environment.performer = [this](std::vector<Target> targets, std::shared_ptr<SystemIconRefreshCompletion> done) {
      refreshes.push_back(std::move(targets));
      refreshTimes.push_back(queue.now);
      if (finishAtOnce) {
        done->finish();
      } else {
        running = std::move(done);
      }
    };
    environment.postDidFinish = [this] { ++didFinishPosts; };
    coordinator = SystemIconDesktopRefreshCoordinator::make(std::move(environment));
  }
  std::shared_ptr<SystemIconRefreshCompletion> completion(int& counter) {
    return std::make_shared<SystemIconRefreshCompletion>([&counter] { ++counter; });
  }
};

TEST(DesktopRefreshCoordinator, TwoRequestsPointThreeSecondsApartGetOneRefreshAfterTheQuietDelay) {
  Harness h;
  int first = 0, second = 0;
  h.coordinator->enqueue({Target("com.example.B", std::nullopt)}, h.completion(first));
  h.queue.advance(0.3);
  // Joins the pending refresh without moving it: the first request at 100.0 set it for 100.6,
  // while a delay restarted here would give 100.9.
  h.coordinator->enqueue({Target("com.example.A", std::nullopt)}, h.completion(second));
  h.queue.advance(0.29);
  EXPECT_TRUE(h.refreshes.empty()) << "still within the quiet period of the first request";
  EXPECT_TRUE(h.coordinator->isSuppressingActivation());
  h.queue.advance(0.02);
  ASSERT_EQ(h.refreshes.size(), 1u);
  EXPECT_DOUBLE_EQ(h.refreshTimes[0], 100.6);
  ASSERT_EQ(h.refreshes[0].size(), 2u);
  EXPECT_EQ(h.refreshes[0][0].bundleIdentifier, "com.example.A") << "refresh order";
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  h.queue.advance(5);
  EXPECT_EQ(h.refreshes.size(), 1u) << "no further refresh";
}

TEST(DesktopRefreshCoordinator, EmptyRequestsFinishAtOnceAndLeaveItIdle) {
  Harness h;
  int finished = 0;
  h.coordinator->enqueue({}, h.completion(finished));
  // A target without an identifier counts as none, even with a path, so this request also finishes
  // without scheduling anything.
  h.coordinator->enqueue({Target("", std::string("/Applications/X.app"))}, h.completion(finished));
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(h.coordinator->state(), SystemIconDesktopRefreshCoordinator::State::idle);
  EXPECT_EQ(h.queue.waiting(), 0u);
  EXPECT_FALSE(h.coordinator->isSuppressingActivation());
}

TEST(DesktopRefreshCoordinator, ARequestDuringARefreshGetsExactlyOneMoreRefreshAfterIt) {
  Harness h;
  h.finishAtOnce = false;
  int first = 0, second = 0, third = 0;
  h.coordinator->enqueue({Target("a", std::nullopt)}, h.completion(first));
  h.queue.advance(0.6);
  ASSERT_EQ(h.refreshes.size(), 1u);
  EXPECT_EQ(h.coordinator->state(), SystemIconDesktopRefreshCoordinator::State::running);
  h.coordinator->enqueue({Target("b", std::nullopt)}, h.completion(second));
  h.coordinator->enqueue({Target("c", std::nullopt)}, h.completion(third));
  h.queue.advance(2.0);  // the refresh runs long
  EXPECT_EQ(h.refreshes.size(), 1u);
  // The clock stands at 102.6. Only the request behind this refresh is answered; b and c came
  // after its targets were handed over and wait for the next one, due 0.6 seconds after this
  // finish, at 103.2.
  h.running->finish();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "not served by the first refresh";
  const double finishedAt = h.queue.now;
  h.queue.advance(0.59);
  EXPECT_EQ(h.refreshes.size(), 1u);
  h.queue.advance(0.02);
  ASSERT_EQ(h.refreshes.size(), 2u);
  EXPECT_DOUBLE_EQ(h.refreshTimes[1], finishedAt + 0.6);
  EXPECT_EQ(h.refreshes[1].size(), 2u);
  h.running->finish();
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 1);
}

TEST(DesktopRefreshCoordinator, SuppressesActivationForOneSecondAndPostsTheEndOnce) {
  Harness h;
  int finished = 0;
  h.coordinator->enqueue({Target("a", std::nullopt)}, h.completion(finished));
  h.queue.advance(0.6);
  ASSERT_EQ(h.refreshes.size(), 1u);
  EXPECT_TRUE(h.coordinator->isSuppressingActivation());
  // The refresh ran at 100.6, so its second ends at 101.6: this stops at 101.59, still suppressed,
  // and the next step goes past it.
  h.queue.advance(0.99);
  EXPECT_TRUE(h.coordinator->isSuppressingActivation());
  EXPECT_EQ(h.didFinishPosts, 0);
  h.queue.advance(0.02);
  EXPECT_FALSE(h.coordinator->isSuppressingActivation());
  EXPECT_EQ(h.didFinishPosts, 1);
  h.queue.advance(10);
  EXPECT_EQ(h.didFinishPosts, 1);
}

TEST(DesktopRefreshCoordinator, ALaterRefreshMovesTheEndNotification) {
  Harness h;
  int finished = 0;
  h.coordinator->enqueue({Target("a", std::nullopt)}, h.completion(finished));
  h.queue.advance(0.6);  // refresh 1 at 100.6, check due at 101.6
  h.queue.advance(0.5);
  h.coordinator->enqueue({Target("b", std::nullopt)}, h.completion(finished));  // refresh 2 at 101.7
  // Reaches 101.65, after the first check but before the second refresh at 101.7.
  h.queue.advance(0.55);
  EXPECT_EQ(h.didFinishPosts, 0) << "the first check finds the second refresh scheduled";
  // Reaches 102.85, past the end of the second refresh's own second at 102.7, so one post stands
  // for both refreshes.
  h.queue.advance(1.2);
  EXPECT_EQ(h.refreshes.size(), 2u);
  EXPECT_EQ(h.didFinishPosts, 1);
}

TEST(RefreshBatch, CollectsUntilCloseAndFinishesEveryCloseOnce) {
  std::vector<std::vector<Target>> requests;
  std::vector<std::shared_ptr<SystemIconRefreshCompletion>> inFlight;
  auto batch = SystemIconRefreshBatch::make([&](std::vector<Target> targets,
                                                std::shared_ptr<SystemIconRefreshCompletion> done) {
    requests.push_back(std::move(targets));
    inFlight.push_back(std::move(done));
  });
  batch->add(Target("b", std::nullopt));
  batch->add(Target("a", std::nullopt));
  // The empty identifier is dropped and the repeated a counts once, so four adds leave two
  // targets, sorted.
  batch->add(Target("", std::nullopt));
  batch->add(Target("a", std::nullopt));
  EXPECT_TRUE(requests.empty());
  int first = 0, second = 0, late = 0;
  batch->closeWithCompletion([&] { ++first; });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].size(), 2u);
  EXPECT_EQ(requests[0][0].bundleIdentifier, "a");
  // Sends no new request; this close waits on the one in flight.
  batch->closeWithCompletion([&] { ++second; });  // while flushing
  batch->add(Target("c", std::nullopt));          // after close: alone, at once
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], std::vector<Target>{Target("c", std::nullopt)});
  EXPECT_EQ(first + second, 0);
  // The request for c is never finished in this test, so the flushed request alone ends the batch.
  inFlight[0]->finish();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(batch->state(), SystemIconRefreshBatch::State::finished);
  batch->closeWithCompletion([&] { ++late; });
  EXPECT_EQ(late, 1) << "a finished batch finishes at once";
  // A second finish must do nothing, or the first close would be answered twice.
  inFlight[0]->finish();
  EXPECT_EQ(first, 1);
}

TEST(RefreshBatch, ClosingAnEmptyBatchFinishesAtOnce) {
  int requests = 0, finished = 0;
  auto batch = SystemIconRefreshBatch::make([&](auto, auto) { ++requests; });
  batch->closeWithCompletion([&] { ++finished; });
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(batch->state(), SystemIconRefreshBatch::State::finished);
}

TEST(RefreshTarget, KeepsOnlyAbsolutePathsAndTheResolvedPathWhenItDiffers) {
  testsupport::ScopedTempDir root("quillet-target");
  fs::create_directories(root.path() / "real" / "Mail.app");
  // The resolved path is expected under the unchanged root, which holds only if the temporary root
  // itself contains no symlink.
  fs::create_directory_symlink(root.path() / "real", root.path() / "link");
  const Target relative("com.example.Mail", std::string("Applications/Mail.app"));
  EXPECT_FALSE(relative.applicationPath);
  EXPECT_FALSE(relative.resolvedApplicationPath);
  EXPECT_FALSE(Target("m", std::string("")).applicationPath);
  // The trailing slash is removed, and since resolving gives the same path, no second copy is
  // kept.
  const Target direct("m", (root.path() / "real" / "Mail.app/").string());
  EXPECT_EQ(direct.applicationPath, (root.path() / "real" / "Mail.app").string());
  EXPECT_FALSE(direct.resolvedApplicationPath);
  // The dot goes but the link stays in applicationPath; resolving leads to real, a different path,
  // so both are kept.
  const Target linked("m", (root.path() / "link" / "." / "Mail.app").string());
  EXPECT_EQ(linked.applicationPath, (root.path() / "link" / "Mail.app").string());
  EXPECT_EQ(linked.resolvedApplicationPath, (root.path() / "real" / "Mail.app").string());
}

TEST(RefreshTarget, OrdersByIdentifierThenPathWithNoPathFirst) {
  std::set<Target> targets{
      Target::withPaths("b", std::string("/Z.app"), std::nullopt),
      Target::withPaths("b", std::string("/A.app"), std::nullopt),
      Target::withPaths("b", std::nullopt, std::nullopt),
      Target::withPaths("a", std::string("/Q.app"), std::nullopt),
      // "é" written decomposed and precomposed are the same text after NFC: ordered by the path then.
      Target::withPaths("caf\xc3\xa9", std::string("/2.app"), std::nullopt),
      Target::withPaths("cafe\xcc\x81", std::string("/1.app"), std::nullopt),
  };
  const auto ordered = inRefreshOrder(targets);
  std::vector<std::string> seen;
  for (const auto& target : ordered) seen.push_back(target.bundleIdentifier + target.applicationPath.value_or("-"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a/Q.app", "b-", "b/A.app", "b/Z.app", "cafe\xcc\x81/1.app",
                                            "caf\xc3\xa9/2.app"}));
}

// ---- The Dock refresh against the simulated system processes ----

struct DockHarness {
  // Must stay ahead of processes, which is initialised from root.path(); members are built in the
  // order they are declared.
  testsupport::ScopedTempDir root{"quillet-dock"};
  platform::SimulatedSystemProcesses processes{root.path() / "killall.log"};
  double clock = 0;
  std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
  DockRefreshEnvironment environment() {
    DockRefreshEnvironment e;
    e.dockProcessIdentifiers = [this] { return processes.processIdentifiers("com.apple.dock"); };
    e.cacheDirectories = {root.path() / "Caches", root.path() / "C"};
    e.runKillall = [this](const std::string& name) { processes.killall(name); };
    e.uptime = [this] { return clock; };
    // Sleeping only moves the clock that uptime reads, so a wait takes no real time and its length
    // can be checked.
    e.sleep = [this](double seconds) { clock += seconds; };
    return e;
  }
};

TEST(DockRefresh, DeletesTheIconCacheRestartsTheThreeAndEndsWhenANewDockRuns) {
  DockHarness h;
  for (const char* folder : {"Caches", "C"}) {
    // The inner folder makes the cache non-empty, so a removal that is not recursive would leave
    // it behind.
    fs::create_directories(h.root.path() / folder / "com.apple.dock.iconcache" / "inner");
  }
  const auto oldDock = h.processes.processIdentifiers("com.apple.dock");
  // The sink is set for the whole Logger, so the earlier one is put back before the checks run.
  auto previous = platform::Logger::setSink(h.sink);
  SystemIconDesktopRefreshCoordinator::refreshDock(h.environment());
  platform::Logger::setSink(previous);
  EXPECT_EQ(h.processes.recordedRuns(),
            (std::vector<std::string>{"killall iconservicesagent", "killall Dock", "killall Finder"}));
  EXPECT_FALSE(fs::exists(h.root.path() / "Caches" / "com.apple.dock.iconcache"));
  EXPECT_FALSE(fs::exists(h.root.path() / "C" / "com.apple.dock.iconcache"));
  EXPECT_NE(h.processes.processIdentifiers("com.apple.dock"), oldDock);
  EXPECT_EQ(h.clock, 0) << "no wait once a new Dock runs";
  EXPECT_FALSE(h.sink->contains("before Dock reported"));
  std::ifstream record(h.root.path() / "killall.log");
  std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "/usr/bin/killall iconservicesagent\n/usr/bin/killall Dock\n/usr/bin/killall Finder\n");
}

TEST(DockRefresh, WaitsEightSecondsForADockThatNeverComesBack) {
  DockHarness h;
  h.processes.setRestartsAfterKill(false);
  auto previous = platform::Logger::setSink(h.sink);
  SystemIconDesktopRefreshCoordinator::refreshDock(h.environment());
  platform::Logger::setSink(previous);
  // No Dock returns, so the wait runs to its limit; the upper bound of 8.2 leaves room for a last
  // polling step past 8 seconds.
  EXPECT_GE(h.clock, 8.0);
  EXPECT_LT(h.clock, 8.2);
  EXPECT_TRUE(h.sink->contains("Quillet finished the icon update before Dock reported a completed restart."));
}

TEST(DockRefresh, WithoutADockBeforeTheFirstDockSeenEndsTheWait) {
  DockHarness h;
  h.processes.setRestartsAfterKill(false);
  h.processes.killall("Dock");
  auto environment = h.environment();
  environment.runKillall = [&](const std::string& name) {
    h.processes.killall(name);
    // Launched at the last of the three kills, because a Dock started before killall Dock would be
    // ended by it. With no Dock running at the start there is no old process to differ from, so
    // this one ends the wait without a sleep.
    if (name == "Finder") h.processes.launch("Dock", "com.apple.dock");
  };
  SystemIconDesktopRefreshCoordinator::refreshDock(environment);
  EXPECT_EQ(h.clock, 0);
}

}  // namespace
}  // namespace quillet::systemicons::testing
