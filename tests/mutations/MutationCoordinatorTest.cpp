// The mutation coordinator's leases, its first-in, first-out token and the refusals of perform, driven on a
// manual main executor: every step happens when the test drains the executor, so orders are exact.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mutations/IconMutationCoordinator.h"

namespace quillet::mutations {
namespace {

using Lease = IconMutationCoordinator::Lease;

struct Outcome {
  bool done = false;
  bool result = false;
};

// Holds an operation (and so the token) until the test opens it; the operation continues from the executor.
struct Gate {
  platform::MainExecutor* main = nullptr;
  bool isOpen = false;
  std::coroutine_handle<> waiting;
  // The awaiter refers to the gate: coroutine machinery may copy what is awaited.
  struct Awaiter {
    Gate* gate;
    bool await_ready() const noexcept { return gate->isOpen; }
    void await_suspend(std::coroutine_handle<> h) const { gate->waiting = h; }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{this}; }
  void open() {
    isOpen = true;
    if (auto h = std::exchange(waiting, nullptr)) main->post([h] { h.resume(); });
  }
};

QCoro::Task<void> into(QCoro::Task<bool> task, std::shared_ptr<Outcome> outcome) {
  outcome->result = co_await std::move(task);
  outcome->done = true;
}

class MutationCoordinatorTest : public ::testing::Test {
 public:
  platform::ManualMainExecutor main;
  std::shared_ptr<IconMutationCoordinator> coordinator = IconMutationCoordinator::make(main);
  std::vector<std::string> ran;

  std::shared_ptr<Outcome> start(QCoro::Task<bool> task) {
    auto outcome = std::make_shared<Outcome>();
    [[maybe_unused]] auto runner = into(std::move(task), outcome);
    return outcome;
  }
  // An operation that records its name when it starts and, with a gate, holds the token until it opens.
  IconMutationCoordinator::Operation operation(std::string name, std::shared_ptr<Gate> gate = nullptr) {
    return [this, name = std::move(name), gate]() -> QCoro::Task<void> {
      ran.push_back(name);
      if (gate) co_await gate->wait();
    };
  }
  std::shared_ptr<Gate> makeGate() {
    auto g = std::make_shared<Gate>();
    g->main = &main;
    return g;
  }
  void drain() { main.runPending(); }
  // The coordinator goes first; the waiters it leaves are woken with false and end here.
  void TearDown() override {
    coordinator.reset();
    drain();
  }
  // A gave up without running, B ran after H, and the token is free again.
  void expectSkippedAndTokenPassedOn(const Outcome& a, const Outcome& b) {
    EXPECT_TRUE(a.done);
    EXPECT_FALSE(a.result);
    EXPECT_TRUE(b.result);
    EXPECT_EQ(ran, (std::vector<std::string>{"H", "B"}));
    EXPECT_FALSE(coordinator->isRunning());
  }
  Lease ordinary() {
    std::optional<Lease> lease = coordinator->beginLease();
    EXPECT_TRUE(lease.has_value());
    return *lease;
  }
};

TEST_F(MutationCoordinatorTest, OrdinaryLeasesAreDistinctAndGrantedWhileTheTokenIsTakenAndWaitersQueue) {
  Lease first = ordinary();
  Lease second = ordinary();
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.kind, Lease::Kind::ordinary);
  EXPECT_NE(std::hash<Lease>{}(first), std::hash<Lease>{}(second));

  auto holder = start(coordinator->acquire());
  ASSERT_TRUE(holder->done && holder->result);
  auto waiter = start(coordinator->acquire());
  EXPECT_FALSE(waiter->done);
  EXPECT_EQ(coordinator->waiterCount(), 1u);
  EXPECT_TRUE(coordinator->beginLease().has_value());
  EXPECT_EQ(coordinator->ordinaryLeases().size(), 3u);
}

TEST_F(MutationCoordinatorTest, RestoreAllLeaseIsRefusedAgainstEveryKindOfActivity) {
  struct Case {
    const char* activity;
    std::function<void(MutationCoordinatorTest&)> setUp;
  };
  const std::vector<Case> cases = {
      {"an ordinary lease is held", [](MutationCoordinatorTest& t) { t.ordinary(); }},
      {"the token is taken without a lease", [](MutationCoordinatorTest& t) { t.start(t.coordinator->acquire()); }},
      {"a waiter is queued",
       [](MutationCoordinatorTest& t) {
         t.start(t.coordinator->acquire());
         t.start(t.coordinator->acquire());
         ASSERT_EQ(t.coordinator->waiterCount(), 1u);
       }},
      {"a Restore All lease is held",
       [](MutationCoordinatorTest& t) { ASSERT_TRUE(t.coordinator->beginRestoreAllLease().has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.activity);
    coordinator = IconMutationCoordinator::make(main);
    c.setUp(*this);
    const std::optional<rules::UUID> before = coordinator->restoreAllLeaseID();
    EXPECT_FALSE(coordinator->beginRestoreAllLease().has_value());
    EXPECT_EQ(coordinator->restoreAllLeaseID(), before);
  }
  // Idle: granted, and it shuts out ordinary leases until it ends.
  coordinator = IconMutationCoordinator::make(main);
  std::optional<Lease> restoreAll = coordinator->beginRestoreAllLease();
  ASSERT_TRUE(restoreAll.has_value());
  EXPECT_EQ(restoreAll->kind, Lease::Kind::restoreAll);
  EXPECT_TRUE(coordinator->isRestoreAllActive());
  EXPECT_FALSE(coordinator->beginLease().has_value());
  coordinator->endLease(*restoreAll);
  EXPECT_FALSE(coordinator->isRestoreAllActive());
  EXPECT_TRUE(coordinator->beginLease().has_value());
}

TEST_F(MutationCoordinatorTest, EndingAForeignOrEndedLeaseChangesNothing) {
  std::optional<Lease> held = coordinator->beginRestoreAllLease();
  ASSERT_TRUE(held.has_value());
  coordinator->endLease(Lease{rules::UUID::random(), Lease::Kind::restoreAll});
  coordinator->endLease(Lease{held->id, Lease::Kind::ordinary});
  EXPECT_EQ(coordinator->restoreAllLeaseID(), held->id);
  coordinator->endLease(*held);
  coordinator->endLease(*held);
  EXPECT_FALSE(coordinator->isRestoreAllActive());

  Lease a = ordinary();
  Lease b = ordinary();
  coordinator->endLease(a);
  coordinator->endLease(a);
  EXPECT_EQ(coordinator->ordinaryLeases(), (std::set<rules::UUID>{b.id}));
}

TEST_F(MutationCoordinatorTest, WaitersGetTheTokenFirstInFirstOutAndNewcomersQueueBehind) {
  auto gateH = makeGate(), gateA = makeGate(), gateB = makeGate();
  auto h = start(coordinator->perform(ordinary(), operation("H", gateH)));
  auto a = start(coordinator->perform(ordinary(), operation("A", gateA)));
  auto b = start(coordinator->perform(ordinary(), operation("B", gateB)));
  auto c = start(coordinator->perform(ordinary(), operation("C")));
  drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"H"}));
  EXPECT_EQ(coordinator->waiterCount(), 3u);

  gateH->open();
  drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"H", "A"}));
  gateA->open();
  drain();
  ASSERT_EQ(ran, (std::vector<std::string>{"H", "A", "B"}));
  // B holds the token, C waits: a newcomer queues behind C although B is about to finish.
  auto n = start(coordinator->perform(ordinary(), operation("N")));
  gateB->open();
  drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"H", "A", "B", "C", "N"}));
  for (const auto& outcome : {h, a, b, c, n}) EXPECT_TRUE(outcome->done && outcome->result);
  EXPECT_FALSE(coordinator->isRunning());
  EXPECT_EQ(coordinator->waiterCount(), 0u);
}

TEST_F(MutationCoordinatorTest, CancelledMiddleWaiterIsResumedWithFalseAndNeverReleases) {
  struct Case {
    const char* name;
    bool fromAnotherThread;
  };
  for (const Case& c : {Case{"main thread", false}, Case{"another thread", true}}) {
    SCOPED_TRACE(c.name);
    coordinator = IconMutationCoordinator::make(main);
    ran.clear();
    auto gate = makeGate();
    std::stop_source cancelB;
    auto h = start(coordinator->perform(ordinary(), operation("H", gate)));
    auto a = start(coordinator->perform(ordinary(), operation("A")));
    auto b = start(coordinator->perform(ordinary(), operation("B"), cancelB.get_token()));
    auto cc = start(coordinator->perform(ordinary(), operation("C")));
    ASSERT_EQ(coordinator->waiterCount(), 3u);
    if (c.fromAnotherThread) {
      std::thread([&] { cancelB.request_stop(); }).join();
    } else {
      cancelB.request_stop();
    }
    main.runPending();
    EXPECT_TRUE(b->done);
    EXPECT_FALSE(b->result);
    EXPECT_EQ(coordinator->waiterCount(), 2u);
    EXPECT_TRUE(coordinator->isRunning());
    gate->open();
    drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"H", "A", "C"}));
    EXPECT_TRUE(a->result && cc->result);
    // Had B released without holding the token, the count of holders would be off and the token left free
    // while C ran, or taken after everyone finished.
    EXPECT_FALSE(coordinator->isRunning());
    auto after = start(coordinator->acquire());
    EXPECT_TRUE(after->done && after->result);
    coordinator->release();
  }
}

TEST_F(MutationCoordinatorTest, AcquireFromACancelledTaskAnswersFalseAndLeavesTheTokenAlone) {
  std::stop_source cancelled;
  cancelled.request_stop();
  auto refused = start(coordinator->acquire(cancelled.get_token()));
  EXPECT_TRUE(refused->done);
  EXPECT_FALSE(refused->result);
  EXPECT_FALSE(coordinator->isRunning());

  auto holder = start(coordinator->acquire());
  ASSERT_TRUE(holder->result);
  auto refusedWhileTaken = start(coordinator->acquire(cancelled.get_token()));
  EXPECT_TRUE(refusedWhileTaken->done);
  EXPECT_FALSE(refusedWhileTaken->result);
  EXPECT_TRUE(coordinator->isRunning());
  EXPECT_EQ(coordinator->waiterCount(), 0u);

  coordinator->release();
  EXPECT_FALSE(coordinator->isRunning());
  auto again = start(coordinator->acquire());
  EXPECT_TRUE(again->done && again->result);  // at once, without draining the executor
}

TEST_F(MutationCoordinatorTest, PerformRefusesWrongOrEndedLeasesWithoutWaiting) {
  auto holder = start(coordinator->acquire());  // a queue would make a waiting call visible
  ASSERT_TRUE(holder->result);
  Lease ended = ordinary();
  coordinator->endLease(ended);
  Lease live = ordinary();
  struct Case {
    const char* name;
    std::function<QCoro::Task<bool>()> call;
  };
  const std::vector<Case> cases = {
      {"perform with a Restore All lease",
       [&] { return coordinator->perform(Lease{live.id, Lease::Kind::restoreAll}, operation("x")); }},
      {"perform with an ended lease", [&] { return coordinator->perform(ended, operation("x")); }},
      {"performExclusively with an ordinary lease", [&] { return coordinator->performExclusively(live, operation("x")); }},
      {"performExclusively with a lease that is not held",
       [&] { return coordinator->performExclusively(Lease{rules::UUID::random(), Lease::Kind::restoreAll}, operation("x")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = start(c.call());
    EXPECT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->result);
    EXPECT_EQ(coordinator->waiterCount(), 0u);
  }
  EXPECT_TRUE(ran.empty());
}

TEST_F(MutationCoordinatorTest, PerformExclusivelyWithTheHeldRestoreAllLeaseRunsAtOnce) {
  // An ordinary lease taken (and ended, so that Restore All may begin) before the Restore All lease.
  const Lease before = ordinary();
  coordinator->endLease(before);
  std::optional<Lease> restoreAll = coordinator->beginRestoreAllLease();
  ASSERT_TRUE(restoreAll.has_value());
  auto outcome = start(coordinator->performExclusively(*restoreAll, operation("restore all")));
  EXPECT_TRUE(outcome->done && outcome->result);
  EXPECT_EQ(ran, (std::vector<std::string>{"restore all"}));
  EXPECT_FALSE(coordinator->isRunning());

  // Ordinary performers are refused while it is held, even with a lease taken before: no new lease is granted,
  // and a perform with the earlier lease (or with the Restore All lease's id as an ordinary lease) runs nothing.
  EXPECT_FALSE(coordinator->beginLease().has_value());
  for (const Lease& lease : {before, Lease{restoreAll->id, Lease::Kind::ordinary}}) {
    auto refused = start(coordinator->perform(lease, operation("ordinary")));
    drain();
    EXPECT_TRUE(refused->done);
    EXPECT_FALSE(refused->result);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"restore all"}));
  EXPECT_FALSE(coordinator->isRunning());
  EXPECT_EQ(coordinator->waiterCount(), 0u);

  // Once it ends, ordinary work is granted and runs again.
  coordinator->endLease(*restoreAll);
  EXPECT_FALSE(coordinator->isRestoreAllActive());
  auto after = start(coordinator->perform(ordinary(), operation("after")));
  drain();
  EXPECT_TRUE(after->done && after->result);
  EXPECT_EQ(ran, (std::vector<std::string>{"restore all", "after"}));
}

TEST_F(MutationCoordinatorTest, LeaseEndedWhileWaitingReleasesTheTokenToTheNextWaiter) {
  auto gate = makeGate();
  Lease waiting = ordinary();
  auto h = start(coordinator->perform(ordinary(), operation("H", gate)));
  auto a = start(coordinator->perform(waiting, operation("A")));
  auto b = start(coordinator->perform(ordinary(), operation("B")));
  coordinator->endLease(waiting);
  gate->open();
  drain();
  expectSkippedAndTokenPassedOn(*a, *b);
}

TEST_F(MutationCoordinatorTest, WaiterCancelledJustAfterBeingHandedTheTokenPassesItOn) {
  auto gate = makeGate();
  std::stop_source cancelA;
  auto h = start(coordinator->perform(ordinary(), operation("H", gate)));
  auto a = start(coordinator->perform(ordinary(), operation("A"), cancelA.get_token()));
  auto b = start(coordinator->perform(ordinary(), operation("B")));
  gate->open();
  // Run until H releases: A is handed the token (its resumption is posted) but has not run yet.
  ASSERT_TRUE(main.runUntil([&] { return h->done; }, std::chrono::seconds(10)));
  EXPECT_EQ(coordinator->waiterCount(), 1u);
  cancelA.request_stop();
  drain();
  expectSkippedAndTokenPassedOn(*a, *b);
}

TEST_F(MutationCoordinatorTest, CancellationWhileTheOperationRunsDoesNotInterruptIt) {
  auto gate = makeGate();
  std::stop_source cancel;
  auto h = start(coordinator->perform(ordinary(), operation("H", gate), cancel.get_token()));
  cancel.request_stop();
  gate->open();
  drain();
  EXPECT_TRUE(h->done && h->result);
  EXPECT_FALSE(coordinator->isRunning());
}

TEST_F(MutationCoordinatorTest, NewcomerCannotTakeTheTokenBetweenReleaseAndTheWaitersResumption) {
  auto gate = makeGate();
  auto h = start(coordinator->perform(ordinary(), operation("H", gate)));
  auto a = start(coordinator->perform(ordinary(), operation("A")));
  gate->open();
  ASSERT_TRUE(main.runUntil([&] { return h->done; }, std::chrono::seconds(10)));
  ASSERT_TRUE(ran == std::vector<std::string>{"H"});  // A was handed the token but has not run yet
  auto newcomer = start(coordinator->acquire());
  EXPECT_FALSE(newcomer->done);
  drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"H", "A"}));
  EXPECT_TRUE(newcomer->done && newcomer->result);
  coordinator->release();
  EXPECT_FALSE(coordinator->isRunning());
}

// Takes the token, records its turn, gives it back and queues again until the budget is spent.
QCoro::Task<void> contend(IconMutationCoordinator& coordinator, int name, int& remaining, std::vector<int>& turns) {
  while (remaining > 0) {
    const bool acquired = co_await coordinator.acquire();
    if (!acquired) co_return;
    if (remaining > 0) {
      --remaining;
      turns.push_back(name);
    }
    coordinator.release();
  }
}

TEST_F(MutationCoordinatorTest, CallersThatQueueAgainAfterReleasingTakeTurnsRoundRobin) {
  int remaining = 7;
  std::vector<int> turns;
  auto holder = start(coordinator->acquire());
  std::vector<QCoro::Task<void>> tasks;
  for (int name = 0; name < 3; ++name) tasks.push_back(contend(*coordinator, name, remaining, turns));
  ASSERT_EQ(coordinator->waiterCount(), 3u);
  coordinator->release();
  drain();
  EXPECT_EQ(turns, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
  EXPECT_FALSE(coordinator->isRunning());
  EXPECT_EQ(coordinator->waiterCount(), 0u);
}

TEST_F(MutationCoordinatorTest, SharedCoordinatorIsOneInstance) {
  EXPECT_EQ(&IconMutationCoordinator::shared(), &IconMutationCoordinator::shared());
}

}  // namespace
}  // namespace quillet::mutations
