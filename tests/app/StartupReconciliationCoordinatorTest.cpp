// The start-up reconciliation coordinator on a manual main executor and a manual clock: the one replay after the
// delay, owners collapsing to one queued operation, one runner, the Restore All lease, waits from the fresh,
// busy and idle states, the activation prewarm, the replay's own steps and the automatic reconciliation.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/QuilletStartupReconciliationCoordinator.h"
#include "support/FlockHolder.h"
#include "app/TempDirectory.h"
#include "library/IconStorage.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "restoreall/IconRestoreAllPlan.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/AppearanceStoreAwaiting.h"
#include "rules/LocalIconTargetScanner.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Coordinator = QuilletStartupReconciliationCoordinator;

// Time passes only when the test says so.
class ManualClock final : public rules::MainActorClock {
 public:
  // Delays in the order they were asked for, so a test can tell a delay of the right length from
  // no call to the clock at all.
  std::vector<std::chrono::nanoseconds> requested;
  // Work is only stored with its due time, now_ + delay. Even a delay of zero would not run here
  // but at the next advance().
  std::shared_ptr<rules::ScheduledMainActorWork> schedule(std::chrono::nanoseconds delay,
                                                          std::function<void()> work) override {
    requested.push_back(delay);
    auto handle = std::make_shared<rules::ScheduledMainActorWork>();
    entries_.push_back({now_ + delay, handle, std::move(work)});
    return handle;
  }
  // An entry is due when its time is at or before the new now_. With one due at 500ms,
  // advance(499ms) leaves it queued and a further advance(1ms) brings now_ to exactly 500ms and
  // runs it.
  void advance(std::chrono::nanoseconds by) {
    now_ += by;
    // Due entries leave entries_ before any work runs, because work may call schedule() and grow
    // that vector, which would invalidate the iterators of the loop. Work scheduled that way waits
    // for the next advance(), even if it is due already.
    std::vector<Entry> due;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->due <= now_) {
        due.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // Due work runs in the order it was scheduled, not by due time. Cancellation is checked just
    // before each call, so an entry can still cancel a later one of the same batch. A cancelled
    // entry is dropped once due.
    for (Entry& entry : due)
      if (!entry.handle->isCancelled()) entry.work();
  }

 private:
  struct Entry {
    std::chrono::nanoseconds due;
    std::shared_ptr<rules::ScheduledMainActorWork> handle;
    std::function<void()> work;
  };
  std::chrono::nanoseconds now_{0};
  std::vector<Entry> entries_;
};

// An operation that records its start and end and can be held open until released.
struct Gate {
  std::shared_ptr<rules::awaiting::MainActorContinuation<bool>> continuation;
};

// Drives the coordinator without real time or threads: main runs queued work when a test pumps it,
// clock moves only by advance(), and every replay or operation leaves its mark in events.
// Operations and the replay can be held at a continuation, which lets a test look at the states in
// between.
class StartupCoordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<platform::CapturingLogSink>();
    previousSink = platform::Logger::setSink(sink);
    clock = std::make_shared<ManualClock>();
  }
  void TearDown() override {
    // The order matters. The coordinator goes first, then the work it left on the executor is
    // drained while events and gates still exist, and only then is the earlier sink put back, so
    // lines logged during the drain still land in the captured one.
    coordinator.reset();
    main.runPending();
    platform::Logger::setSink(previousSink);
  }

  // The callbacks read the fixture's members at the time of the call, so a test can flip leaseHeld
  // after make() and the coordinator sees the new value. The executor and the notification center
  // are passed as plain addresses and must outlive the coordinator.
  Coordinator::Environment environment(bool testRun = false) {
    Coordinator::Environment e;
    e.mainExecutor = &main;
    e.clock = clock;
    e.isTestRunOrMaintenance = testRun;
    e.isRestoreAllLeaseHeld = [this] { return leaseHeld; };
    e.schedulePrewarmIfHelperEnabled = [this] { ++prewarms; };
    e.notificationCenter = &center;
    return e;
  }
  // The delay is in nanoseconds: the default 500'000'000 is the 500ms that the clock is asked for.
  // The returned reference holds until the next make() or a reset of coordinator.
  Coordinator& make(std::uint64_t delay = 500'000'000, bool testRun = false) {
    coordinator = Coordinator::make(delay, [this]() -> QCoro::Task<void> { return replay(); }, environment(testRun));
    return *coordinator;
  }
  // Stands in for the launch pass. holdReplay is read when the replay begins, so it must be set
  // before the executor runs it.
  QCoro::Task<void> replay() {
    events.push_back("replay");
    // replayGate is null until the replay gets here. A test must pump main and see the "replay"
    // event before it calls resume on the gate.
    if (holdReplay) co_await *(replayGate = std::make_shared<rules::awaiting::MainActorContinuation<bool>>(main));
  }
  // The returned closure is no coroutine itself; it hands copies of name and hold to run(), whose
  // frame owns them. If the closure awaited directly, its captures would be gone once the closure
  // was destroyed while suspended.
  Coordinator::Operation operation(std::string name, bool hold = false) {
    return [this, name, hold]() -> QCoro::Task<void> { return run(name, hold); };
  }
  // An operation held open shows as a "start" without its "end", which is how the tests prove that
  // nothing else ran in between.
  QCoro::Task<void> run(std::string name, bool hold) {
    events.push_back("start " + name);
    if (hold) {
      auto gate = std::make_shared<rules::awaiting::MainActorContinuation<bool>>(main);
      // Only held operations add a gate, when they start. The index for release() therefore counts
      // held operations in start order, not all operations in the order they were queued.
      gates.push_back(gate);
      co_await *gate;
    }
    events.push_back("end " + name);
  }
  // Shared between the test and the waiting coroutine, so either may outlive the other.
  struct Waited {
    bool done = false;
  };
  // Both parameters are taken by value and so live in the coroutine's frame after the caller has
  // returned. If the task throws, done stays false.
  static QCoro::Task<void> waitInto(QCoro::Task<void> task, std::shared_ptr<Waited> out) {
    co_await std::move(task);
    out->done = true;
  }
  // A QCoro task starts running at once, and destroying its Task object does not cancel it, so the
  // wait goes on after runner leaves scope. If the coordinator has nothing to wait for, done is
  // already true on return.
  std::shared_ptr<Waited> startWait() {
    auto out = std::make_shared<Waited>();
    [[maybe_unused]] auto runner = waitInto(coordinator->waitForStartupReapply(), out);
    return out;
  }
  // at() throws if the held operation has not started yet. The tests pump main afterwards to let
  // the rest of the operation run.
  void release(std::size_t index) { gates.at(index)->resume(true); }

  // Declared before coordinator, as is center: members are destroyed in reverse order, so what the
  // coordinator points to goes after it.
  platform::ManualMainExecutor main;
  platform::NotificationCenter center;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previousSink;
  std::shared_ptr<Coordinator> coordinator;
  std::vector<std::string> events;
  std::vector<std::shared_ptr<rules::awaiting::MainActorContinuation<bool>>> gates;
  std::shared_ptr<rules::awaiting::MainActorContinuation<bool>> replayGate;
  bool holdReplay = false;
  bool leaseHeld = false;
  int prewarms = 0;
  // Owners are told apart by address, not by value: ownerA and ownerB both hold 0 but are two
  // objects, hence two owners.
  const int ownerA = 0;
  const int ownerB = 0;
};

TEST_F(StartupCoordinator, WaitOnAFreshCoordinatorRunsTheReplayAfterTheDelayAndOnlyThenReturns) {
  make();
  EXPECT_FALSE(coordinator->hasRunner()) << "nothing starts the runner at creation";
  auto waited = startWait();
  main.runPending();
  EXPECT_TRUE(events.empty());
  // One request of the full delay, and it is made only after the wait was started and main was
  // pumped.
  EXPECT_EQ(clock->requested, std::vector<std::chrono::nanoseconds>{500ms});
  clock->advance(499ms);
  main.runPending();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(waited->done);
  clock->advance(1ms);
  main.runPending();
  EXPECT_EQ(events, std::vector<std::string>{"replay"});
  EXPECT_TRUE(waited->done);
  EXPECT_TRUE(coordinator->didCompleteStartupReapply());
  EXPECT_FALSE(coordinator->hasRunner());
  EXPECT_EQ(prewarms, 1) << "the replay's end asks for a prewarm";
  // Idle: a second wait returns at once, without running anything.
  auto again = startWait();
  // Checked before main is pumped again, so an idle wait must finish inside startWait() itself.
  EXPECT_TRUE(again->done);
  main.runPending();
  EXPECT_EQ(events, std::vector<std::string>{"replay"});
}

TEST_F(StartupCoordinator, ADelayOfZeroRunsTheReplayWithoutSleeping) {
  make(0);
  auto waited = startWait();
  main.runPending();
  EXPECT_TRUE(clock->requested.empty());
  EXPECT_TRUE(waited->done);
  EXPECT_EQ(events, std::vector<std::string>{"replay"});
}

TEST_F(StartupCoordinator, OwnersCollapseToTheirLatestOperationAndRunOneAtATime) {
  make(0);
  coordinator->enqueueReconciliation(&ownerA, operation("a1"));
  coordinator->enqueueReconciliation(&ownerA, operation("a2", /*hold=*/true));
  coordinator->enqueueReconciliation(&ownerB, operation("b"));
  // Three enqueues leave two entries: a2 took the place of a1 under ownerA, and b stands under
  // ownerB. a1 never shows up in events.
  EXPECT_EQ(coordinator->pendingReconciliationCount(), 2u);
  main.runPending();
  EXPECT_EQ(events, (std::vector<std::string>{"replay", "start a2"})) << "b waits for a2 to end";
  // The same owner enqueues while its operation runs: a new run after the current pass.
  coordinator->enqueueReconciliation(&ownerA, operation("a3"));
  auto waited = startWait();
  main.runPending();
  EXPECT_FALSE(waited->done) << "a wait from the busy state lasts until the queue is empty";
  // a2 is the only operation held, so its gate is number 0.
  release(0);
  main.runPending();
  EXPECT_EQ(events, (std::vector<std::string>{"replay", "start a2", "end a2", "start b", "end b", "start a3", "end a3"}));
  EXPECT_TRUE(waited->done);
  EXPECT_FALSE(coordinator->hasRunner());
  // From idle, an enqueue starts a new runner with no delay and no second replay.
  coordinator->enqueueReconciliation(&ownerB, operation("b2"));
  main.runPending();
  EXPECT_EQ(events.back(), "end b2");
  EXPECT_EQ(std::count(events.begin(), events.end(), "replay"), 1);
}

TEST_F(StartupCoordinator, OperationsQueuedDuringTheReplayWaitForIt) {
  holdReplay = true;
  make(0);
  auto waited = startWait();
  // Brings the replay to its gate first, so that the enqueue below meets a replay in progress and
  // replayGate exists for the resume.
  main.runPending();
  coordinator->enqueueReconciliation(&ownerA, operation("a"));
  main.runPending();
  EXPECT_EQ(events, std::vector<std::string>{"replay"});
  EXPECT_FALSE(coordinator->didCompleteStartupReapply());
  replayGate->resume(true);
  main.runPending();
  EXPECT_EQ(events, (std::vector<std::string>{"replay", "start a", "end a"}));
  EXPECT_TRUE(waited->done);
}

TEST_F(StartupCoordinator, TheRestoreAllLeaseRefusesEnqueuesSilentlyAndDropsQueuedOperationsWithALogLine) {
  // The lease is tested at both points where it counts: held at the enqueue, the operation is
  // never queued and no runner starts; taken between the enqueue and the run, the queued
  // operations are dropped instead of started.
  make(0);
  leaseHeld = true;
  coordinator->enqueueReconciliation(&ownerA, operation("refused"));
  EXPECT_EQ(coordinator->pendingReconciliationCount(), 0u);
  EXPECT_FALSE(coordinator->hasRunner());
  main.runPending();
  EXPECT_TRUE(sink->records().empty());
  leaseHeld = false;
  coordinator->enqueueReconciliation(&ownerA, operation("dropped"));
  coordinator->enqueueReconciliation(&ownerB, operation("also dropped"));
  leaseHeld = true;
  main.runPending();
  // The lease stops the queued operations but not the replay callback, which the coordinator still
  // runs. The check against a pending Restore All belongs to the replay's own steps.
  EXPECT_EQ(events, std::vector<std::string>{"replay"});
  std::size_t dropped = 0;
  for (const platform::LogRecord& record : sink->records())
    if (record.message == "Dropped queued appearance reconciliation because Restore All is active") ++dropped;
  EXPECT_EQ(dropped, 2u);
  EXPECT_FALSE(coordinator->hasRunner());
}

TEST_F(StartupCoordinator, ActivationRequestsAPrewarmOnlyAfterTheReplay) {
  holdReplay = true;
  make(0);
  EXPECT_TRUE(coordinator->hasActivationObserver());
  // The count is read right after post() with no pump of main, so a prewarm request made by the
  // observer would show at once.
  center.post(kApplicationDidBecomeActiveNotification);
  EXPECT_EQ(prewarms, 0) << "fresh";
  // The returned flag is not needed; the waiting coroutine keeps its own share of it.
  startWait();
  main.runPending();
  center.post(kApplicationDidBecomeActiveNotification);
  EXPECT_EQ(prewarms, 0) << "replaying";
  replayGate->resume(true);
  main.runPending();
  // This one comes from the end of the replay. The two activations posted earlier are not made up
  // for, or the count would be 3.
  EXPECT_EQ(prewarms, 1);
  center.post(kApplicationDidBecomeActiveNotification);
  EXPECT_EQ(prewarms, 2) << "idle";
}

// The replay's end is a debug line of its own, written once the replay ended and not before (those who watch the
// program from outside wait for it); a test run has no replay and writes none.
TEST_F(StartupCoordinator, TheEndOfTheReplayIsLoggedOnceWhenItEnds) {
  // Matches level as well as text, so the same sentence logged at another level would not count.
  // Each comparison adds 0 or 1.
  const auto endLines = [this] {
    std::size_t count = 0;
    for (const platform::LogRecord& record : sink->records())
      count += record.message == "Saved-icon startup replay ended" && record.level == platform::LogLevel::debug;
    return count;
  };
  holdReplay = true;
  make(0);
  auto waited = startWait();
  main.runPending();
  // Fatal on purpose: without a started replay, replayGate would be null at the resume below.
  ASSERT_EQ(events, std::vector<std::string>{"replay"});
  EXPECT_EQ(endLines(), 0u) << "replaying";
  replayGate->resume(true);
  main.runPending();
  EXPECT_TRUE(waited->done);
  EXPECT_EQ(endLines(), 1u) << "ended";
  coordinator->enqueueReconciliation(&ownerA, operation("later"));
  main.runPending();
  EXPECT_EQ(events, (std::vector<std::string>{"replay", "start later", "end later"}));
  EXPECT_EQ(endLines(), 1u) << "a later reconciliation is no replay";

  // The first coordinator goes before the sink is cleared, so the count for the test run starts
  // from zero with nothing of the first one left to log.
  coordinator.reset();
  sink->clear();
  holdReplay = false;
  make(0, /*testRun=*/true);
  auto testRun = startWait();
  main.runPending();
  EXPECT_TRUE(testRun->done);
  EXPECT_EQ(endLines(), 0u) << "test run";
}

TEST_F(StartupCoordinator, ATestRunRegistersNoObserverAndRequestsNoPrewarm) {
  make(0, /*testRun=*/true);
  EXPECT_FALSE(coordinator->hasActivationObserver());
  auto waited = startWait();
  main.runPending();
  EXPECT_TRUE(waited->done);
  center.post(kApplicationDidBecomeActiveNotification);
  EXPECT_EQ(prewarms, 0);
}

// ---- the replay's own steps ----

class StartupReplay : public StartupCoordinator {
 public:
  // Services that record their call in events. That vector has no lock, so the order seen there
  // relies on the replay starting each step only after the one before it has completed.
  Coordinator::StartupReapplyServices services(bool testRun = false) {
    Coordinator::StartupReapplyServices s;
    s.isTestRunOrMaintenance = testRun;
    s.mainExecutor = &main;
    // The daemon preparation and the launch pass complete later, from another thread.
    s.prepareHelperAtLaunch = [this](std::function<void()> completion) {
      events.push_back("prepare");
      // The completion arrives on a foreign thread, so the replay has to find its way back to the
      // main executor by itself; a version that counted on a synchronous completion would not
      // pass.
      std::thread(completion).detach();
    };
    s.reapplySavedOverridesAtLaunch = [this](std::function<void()> completion) {
      events.push_back("reapply");
      std::thread(completion).detach();
    };
    // The live plan check (the real plan store on the plan directory) under a temporary user Library.
    s.loadRestoreAllPlan = [this, live = Coordinator::StartupReapplyServices::live(kBundle, paths()).loadRestoreAllPlan] {
      events.push_back("plan");
      return live();
    };
    return s;
  }
  // Real threads take part, so main is pumped until the replay ends, for at most 20 seconds,
  // instead of once. A timeout fails the test but returns only from this helper.
  void runReplay(Coordinator::StartupReapplyServices s) {
    auto out = std::make_shared<Waited>();
    [[maybe_unused]] auto runner = waitInto(Coordinator::performStartupReapply(std::move(s)), out);
    ASSERT_TRUE(main.runUntil([&] { return out->done; }, 20s));
  }
  void writePlan(const std::string& name, const std::string& text) {
    fs::create_directories(planDirectory());
    // The stream is a temporary: it is flushed and closed at the end of this statement, before any
    // replay can read the file.
    std::ofstream(planDirectory() / name) << text;
  }
  platform::Paths paths() const { return platform::Paths(dir.path() / "system", dir.path() / "Library"); }
  fs::path planDirectory() const { return Coordinator::restoreAllPlanDirectoryURL(kBundle, paths()); }
  // A valid recovery plan of one target, as the plan store writes it.
  static std::string validPlan() {
    restoreall::IconRestoreAllPlan plan;
    plan.revision = 1;
    plan.operationID = rules::UUID::random();
    plan.directTargets = {{rules::RuleTargetIdentity::application(rules::Text("com.example.Editor")),
                           "/Applications/Editor.app", restoreall::IconRestoreAllDirectTarget::Source::finderBackup}};
    return restoreall::encodePlan(plan);
  }

  static constexpr const char* kBundle = "orvex.Quillet";
  quillet::testing::TempDirectory dir;
};

TEST_F(StartupReplay, PreparesTheDaemonChecksThePlanThenRunsTheLaunchPass) {
  runReplay(services());
  EXPECT_EQ(events, (std::vector<std::string>{"prepare", "plan", "reapply"}));
  // Checking for a plan takes the lock even when no plan exists, so the directory and the lock
  // file are there afterwards.
  EXPECT_TRUE(fs::is_regular_file(planDirectory() / "restore-all-v1.lock"));
  struct stat status {};
  ASSERT_EQ(::stat(planDirectory().c_str(), &status), 0);
  // The mask drops the file type bits; what remains must be access for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(StartupReplay, APlanLockHeldByAnotherProcessNeverHoldsUpTheMainThread) {
  // flock(1) holds the plan's lock until its standard input closes.
  fs::create_directories(planDirectory());
  const std::string lock = (planDirectory() / "restore-all-v1.lock").string();
  testsupport::FlockHolder peer;
  ASSERT_TRUE(peer.take(lock));

  Coordinator::StartupReapplyServices s = services();
  auto started = std::make_shared<std::atomic<bool>>(false);
  // The capture copies the recording check before the assignment replaces it, so the wrapper calls
  // the earlier function and not itself. "plan" is still recorded, and started is set before the
  // read can block.
  s.loadRestoreAllPlan = [started, live = s.loadRestoreAllPlan] {
    started->store(true);
    return live();
  };
  auto out = std::make_shared<Waited>();
  [[maybe_unused]] auto runner = waitInto(Coordinator::performStartupReapply(std::move(s)), out);
  ASSERT_TRUE(main.runUntil([&] { return started->load(); }, 20s));
  // The plan read waits for the lock; the main thread goes on with its other work meanwhile.
  // The main thread's next task runs while the read still waits (it records whether the replay had ended by then).
  bool ran = false;
  // Starts as true, so the check below passes only if the posted task really ran and found the
  // replay unfinished.
  bool doneWhenRan = true;
  main.post([&] {
    ran = true;
    doneWhenRan = out->done;
  });
  ASSERT_TRUE(main.runUntil([&] { return ran; }, 20s));
  EXPECT_FALSE(doneWhenRan) << "the plan was read on the main thread, or without waiting for the lock";
  peer.release();  // the peer ends and its lock goes with it
  ASSERT_TRUE(main.runUntil([&] { return out->done; }, 20s));
  EXPECT_EQ(events, (std::vector<std::string>{"prepare", "plan", "reapply"}));
}

TEST_F(StartupReplay, APendingPlanSkipsTheLaunchPassAfterTheDaemonPreparation) {
  for (const char* name : {"restore-all-v1.json", "restore-all-v1.backup.json"}) {
    SCOPED_TRACE(name);
    events.clear();
    // Each name has to be enough by itself. Without this, the primary of the first round would
    // still be there when the backup is tried alone.
    fs::remove_all(planDirectory());
    writePlan(name, validPlan());
    runReplay(services());
    EXPECT_EQ(events, (std::vector<std::string>{"prepare", "plan"}));
    EXPECT_TRUE(sink->contains("Skipped saved-icon startup replay because Restore All is pending"));
  }
}

TEST_F(StartupReplay, AnUnreadablePlanIsLoggedAndSkipsTheLaunchPass) {
  struct Case {
    const char* name;
    std::function<void(StartupReplay&)> arrange;
    std::string reason;  // the end of the log line; empty: any reason
  };
  // The oversized plan is 2'097'153 spaces, one byte more than 2 MiB (2 × 1024 × 1024 =
  // 2'097'152). It is not JSON either, so the expected message also shows that the size is judged
  // before the content. The newer schema stands at the backup name with no primary beside it.
  const std::vector<Case> cases = {
      {"not JSON", [](StartupReplay& t) { t.writePlan("restore-all-v1.json", "{broken"); },
       "The saved Restore All recovery plan is damaged."},
      {"over the limit", [](StartupReplay& t) { t.writePlan("restore-all-v1.json", std::string(2'097'153, ' ')); },
       "The saved Restore All recovery plan exceeds its safety limit."},
      {"a newer schema", [](StartupReplay& t) { t.writePlan("restore-all-v1.backup.json", R"({"schemaVersion":2})"); },
       "The saved Restore All recovery plan uses unsupported schema 2."},
      {"a directory", [](StartupReplay& t) { fs::create_directories(t.planDirectory() / "restore-all-v1.json"); }, ""},
      {"plan directory is a link",
       [](StartupReplay& t) {
         fs::create_directories(t.dir.path() / "elsewhere");
         // Makes only the parent: the plan directory's own name must stay free for the link.
         fs::create_directories(t.planDirectory().parent_path());
         fs::create_directory_symlink(t.dir.path() / "elsewhere", t.planDirectory());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    sink->clear();
    // Also undoes the linked directory: remove_all deletes a symbolic link itself and does not
    // enter its target.
    fs::remove_all(planDirectory());
    c.arrange(*this);
    runReplay(services());
    EXPECT_EQ(events, (std::vector<std::string>{"prepare", "plan"}));
    bool logged = false;
    const std::string prefix = "Skipped saved-icon startup replay because the Restore All recovery plan could not be read: ";
    // A case without a reason needs only the prefix at error level; the others must match the
    // whole line, so a wrong cause does not pass.
    for (const platform::LogRecord& record : sink->records())
      logged = logged || (record.level == platform::LogLevel::error && record.message.starts_with(prefix) &&
                          (c.reason.empty() || record.message == prefix + c.reason));
    EXPECT_TRUE(logged);
  }

  // A link at the lock name does not make the plan unreadable: the store moves it aside, makes its lock anew,
  // and the launch pass runs.
  events.clear();
  sink->clear();
  fs::remove_all(planDirectory());
  // The link case left this folder behind. With it gone, the lock link below points at nothing,
  // and opening the lock through the link could create the target, which the last check would
  // notice.
  fs::remove_all(dir.path() / "elsewhere");
  fs::create_directories(planDirectory());
  fs::create_symlink(dir.path() / "elsewhere", planDirectory() / "restore-all-v1.lock");
  runReplay(services());
  EXPECT_EQ(events, (std::vector<std::string>{"prepare", "plan", "reapply"}));
  // symlink_status looks at the name itself, so a link to a regular file would not pass.
  EXPECT_EQ(fs::symlink_status(planDirectory() / "restore-all-v1.lock").type(), fs::file_type::regular);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST_F(StartupReplay, ATestRunDoesNothing) {
  runReplay(services(/*testRun=*/true));
  EXPECT_TRUE(events.empty());
}

TEST_F(StartupReplay, ThePlanDirectoryIsTheAppearanceDirectorysRestoreAll) {
  const platform::Paths paths = platform::Paths::fromEnvironment();
  EXPECT_EQ(Coordinator::restoreAllPlanDirectoryURL("orvex.Quillet", paths),
            rules::AppearancePersistence::defaultDirectoryURL("orvex.Quillet", paths) / "RestoreAll");
  // Two steps up from RestoreAll, past the appearance directory, lies the application's own
  // folder. Its name follows from the bundle identifier, here with the ".Local" ending.
  EXPECT_EQ(Coordinator::restoreAllPlanDirectoryURL("orvex.Quillet.Local", paths).parent_path().parent_path().filename(),
            "Quillet Local");
}

// ---- the automatic reconciliation ----

TEST_F(StartupReplay, AutomaticReconciliationRunsWithoutAThemeAndSkipsWhenItCannot) {
  auto persistence = std::make_shared<rules::AppearancePersistence>(dir.path() / "Appearance");
  auto scanner = std::make_shared<rules::LocalIconTargetScanner>();
  rules::AppearanceStore::Options options;
  options.mainExecutor = &main;
  options.ownershipSearchRoots = std::vector<std::string>{};
  auto store = std::make_shared<rules::AppearanceStore>(persistence, scanner, nullptr, options);
  platform::UserDefaults defaults("orvex.Quillet", dir.path() / "Preferences");
  library::IconStorage::Options libraryOptions;
  // The library's folders, its home included, are placed under the temporary directory and
  // background maintenance is off, so only this test works on them.
  libraryOptions.customIconsDirectory = dir.path() / "IconAssets";
  libraryOptions.libraryDirectory = dir.path() / "IconLibrary";
  libraryOptions.legacyAssetDirectories = std::vector<fs::path>{};
  libraryOptions.startsBackgroundMaintenance = false;
  libraryOptions.applicationSupportDirectory = dir.path() / "Support";
  libraryOptions.homeDirectory = dir.path() / "home";
  auto library = std::make_shared<library::IconStorage>(libraryOptions, defaults);

  // Store and library are passed weakly. The test's own shared pointers keep them alive across the
  // runs, and an empty weak pointer plays a store that is already gone.
  auto runAutomatic = [&](std::weak_ptr<rules::AppearanceStore> s, std::weak_ptr<library::IconStorage> l, bool lease) {
    auto out = std::make_shared<Waited>();
    [[maybe_unused]] auto runner =
        waitInto(Coordinator::reconcileActiveThemeAutomatically(s, l, [lease] { return lease; }), out);
    EXPECT_TRUE(main.runUntil([&] { return out->done; }, 20s));
  };
  // The two skipped runs come first because lastReport() is the evidence: once the successful run
  // has set it, a skipped run could no longer be told from one that did its work.
  runAutomatic(store, library, /*lease=*/true);
  EXPECT_FALSE(store->lastReport().has_value());
  EXPECT_TRUE(sink->contains("Skipped queued appearance reconciliation because Restore All is active"));
  runAutomatic(std::weak_ptr<rules::AppearanceStore>(), library, false);
  EXPECT_FALSE(store->lastReport().has_value());
  runAutomatic(store, library, false);
  EXPECT_TRUE(store->lastReport().has_value()) << "no active theme: the reconciliation of everything runs";
}

}  // namespace
}  // namespace quillet::app
