/*
 * Checks which effects the application delegate causes at launch, on activation changes and at
 * termination, without touching the real process. The fixture swaps each outside action for a hook
 * that appends to a list, so a test compares whole sequences and catches extra or misordered
 * effects. Work meant for an executor is held back until a test runs it, which separates choosing
 * an executor from running a mode. The approval coordinator is a real one with stubbed
 * surroundings, so its phase shows whether the delegate forwarded an event.
 */
#include <gtest/gtest.h>

#include "app/QuilletApplicationDelegate.h"

namespace quillet::app {
namespace {

using Phase = systemicons::SystemIconApprovalCoordinator::Phase;

// Records every effect of the delegate.
class Delegate : public ::testing::Test {
 protected:
  // The hooks capture the fixture, so the returned delegate must not outlive it. Arguments are
  // read from the fixture at call time, so a second call also changes what an earlier delegate
  // would see.
  QuilletApplicationDelegate make(std::vector<std::string> arguments) {
    arguments_ = std::move(arguments);
    QuilletApplicationDelegate::Hooks hooks;
    hooks.arguments = [this] { return arguments_; };
    hooks.disableAutomaticWindowTabbing = [this] { effects_.push_back("tabbing off"); };
    hooks.useLightAppearance = [this] { effects_.push_back("light"); };
    hooks.prohibitActivation = [this] { effects_.push_back("background"); };
    hooks.writeStandardError = [this](std::string_view text) { stderr_ += text; };
    hooks.exitProcess = [this](int status) { effects_.push_back("exit " + std::to_string(status)); };
    // Both executor hooks store the work under a distinct label instead of running it; the label
    // is how a test tells which executor was picked.
    hooks.startMainActorTask = [this](std::function<void()> work) {
      effects_.push_back("main-actor task");
      queued_.push_back(std::move(work));
    };
    hooks.runOnUserInitiatedQueue = [this](std::function<void()> work) {
      effects_.push_back("user-initiated queue");
      queued_.push_back(std::move(work));
    };
    hooks.approvalCoordinator = coordinator_.get();
    hooks.runSystemIconRuntimeMode = [this](maintenance::QuilletSystemIconRuntime::Mode mode) {
      // The mode is recorded as its enumerator's number, so reordering the enumerators breaks the
      // expected "runtime 0" to "runtime 2" strings.
      effects_.push_back("runtime " + std::to_string(static_cast<int>(mode)));
    };
    hooks.runLegacyFinderItemCleanupMode = [this](QuilletApplicationDelegate&) { effects_.push_back("items"); };
    hooks.runLegacyFinderCleanupMode = [this](QuilletApplicationDelegate&) { effects_.push_back("icons"); };
    return QuilletApplicationDelegate(std::move(hooks));
  }
  // Takes the list out before running it, so work that queues more work appends to a fresh list
  // instead of invalidating this loop. Such additions wait for the next call.
  void runQueued() {
    auto work = std::move(queued_);
    queued_.clear();
    for (auto& item : work) item();
  }

  std::vector<std::string> arguments_;
  std::vector<std::string> effects_;
  std::vector<std::function<void()>> queued_;
  std::string stderr_;
  // A real approval coordinator whose state questions and timers are recorded, not answered.
  std::vector<std::string> stateQuestions_;
  std::vector<bool> cancelledOutcomes_;
  // Declared after the vectors its callbacks write to, so the fixture drops its reference before
  // those vectors are destroyed.
  std::shared_ptr<systemicons::SystemIconApprovalCoordinator> coordinator_ = [this] {
    systemicons::SystemIconApprovalCoordinator::Environment environment;
    environment.stateProvider = [this](const std::string& token,
                                       std::function<void(systemicons::PrivilegedHelperApprovalState)>) {
      stateQuestions_.push_back(token);
    };
    // Drops the timer block, so no phase changes through a timeout during a test.
    environment.scheduler = [](double, std::function<void()>) {};
    // Runs the block inline, so its effects are visible to the very next expectation.
    environment.runOnMain = [](std::function<void()> block) { block(); };
    environment.cycleStateChanged = [](bool) {};
    return systemicons::SystemIconApprovalCoordinator::make(std::move(environment));
  }();

  // Starts a cycle (presenting) and, when asked, moves it on to waiting for the user to leave.
  void startCycle(bool waitForResign) {
    // The presentation callback ignores the completion it is given, so the cycle stays in
    // presenting until the test moves it on.
    coordinator_->enqueue("application:com.example.Editor", "token", [](std::function<void(bool)>) {},
                          [this](bool success) { cancelledOutcomes_.push_back(success); });
    if (waitForResign) coordinator_->beginWaitingForResign();
  }
};

// The upper-case flag shows that matching is case-sensitive: it counts as no maintenance mode at
// all.
TEST_F(Delegate, ANormalLaunchOnlySetsTheWindowSettings) {
  auto delegate = make({"Quillet", "--CLEAN-LEGACY-FINDER-ICONS"});
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(effects_, (std::vector<std::string>{"tabbing off", "light"}));
  EXPECT_TRUE(queued_.empty());
  EXPECT_EQ(stderr_, "");
}

// The exit hook returns here, unlike a real exit, so the empty queue proves that the delegate
// itself stops after asking to exit.
TEST_F(Delegate, TwoDifferentFlagsEndWithStatus64AndRunNoMode) {
  auto delegate = make({"Quillet", "--clean-legacy-finder-icons", "--runtime-system-icon-smoke"});
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(effects_, (std::vector<std::string>{"tabbing off", "light", "background", "exit 64"}));
  EXPECT_EQ(stderr_, "Quillet accepts exactly one maintenance mode per run.\n");
  EXPECT_TRUE(queued_.empty());
}

TEST_F(Delegate, OneFlagStartsExactlyItsModeOnTheRightExecutor) {
  struct Case {
    std::vector<std::string> arguments;
    std::string channel;
    std::string mode;
  };
  // The third case repeats one flag and still counts as a single mode. In the fourth, the target
  // option and its value do not count as a second mode.
  const std::vector<Case> cases = {
      {{"Quillet", "--runtime-system-icon-smoke"}, "main-actor task", "runtime 0"},
      {{"Quillet", "--runtime-system-icon-recover"}, "main-actor task", "runtime 1"},
      {{"Quillet", "--runtime-icon-render-probe", "--runtime-icon-render-probe"}, "main-actor task", "runtime 2"},
      {{"Quillet", "--clean-legacy-finder-items", "--legacy-finder-cleanup-target", "/x"}, "main-actor task", "items"},
      {{"Quillet", "--clean-legacy-finder-icons"}, "user-initiated queue", "icons"},
  };
  for (const Case& c : cases) {
    // The fixture is shared by all cases, so effects from the previous one must go. The error text
    // is left to accumulate, since every case expects it to stay empty.
    effects_.clear();
    auto delegate = make(c.arguments);
    delegate.applicationDidFinishLaunching();
    // The mode's own entry must be missing at this point; it may appear only once the queued work
    // runs.
    EXPECT_EQ(effects_, (std::vector<std::string>{"tabbing off", "light", "background", c.channel}));
    runQueued();
    EXPECT_EQ(effects_.back(), c.mode);
    EXPECT_EQ(stderr_, "");
  }
}

TEST_F(Delegate, ActivationChangesDriveTheApprovalCycleOnlyFromTheirPhase) {
  auto delegate = make({"Quillet"});
  // Idle and presenting: neither change moves the cycle.
  delegate.applicationDidResignActive();
  delegate.applicationDidBecomeActive();
  EXPECT_EQ(coordinator_->phase(), Phase::idle);
  startCycle(false);
  delegate.applicationDidResignActive();
  delegate.applicationDidBecomeActive();
  EXPECT_EQ(coordinator_->phase(), Phase::presenting);
  EXPECT_TRUE(stateQuestions_.empty());

  // Waiting for the user to leave: becoming active first changes nothing; leaving, then returning, polls once.
  coordinator_->beginWaitingForResign();
  delegate.applicationDidBecomeActive();
  EXPECT_EQ(coordinator_->phase(), Phase::waitingForResign);
  delegate.applicationDidResignActive();
  EXPECT_EQ(coordinator_->phase(), Phase::waitingForReturn);
  delegate.applicationDidResignActive();
  EXPECT_EQ(coordinator_->phase(), Phase::waitingForReturn);
  delegate.applicationDidBecomeActive();
  EXPECT_EQ(coordinator_->phase(), Phase::polling);
  // One entry means a single poll, although the delegate became active four times in this test.
  EXPECT_EQ(stateQuestions_, std::vector<std::string>{"token"});

  // Termination cancels the waiting operation.
  delegate.applicationWillTerminate();
  EXPECT_EQ(coordinator_->phase(), Phase::idle);
  EXPECT_EQ(cancelledOutcomes_, std::vector<bool>{false});
}

// Launch is never signalled here, so the delegate has to recognise the maintenance flag from its
// arguments alone.
TEST_F(Delegate, AMaintenanceRunLeavesTheApprovalCoordinatorAlone) {
  auto delegate = make({"Quillet", "--clean-legacy-finder-items"});
  // Starts in the phase where resigning would normally advance the cycle and termination would
  // report false; from idle, an unchanged phase would prove nothing.
  startCycle(true);
  delegate.applicationDidResignActive();
  EXPECT_EQ(coordinator_->phase(), Phase::waitingForResign);
  delegate.applicationDidBecomeActive();
  delegate.applicationWillTerminate();
  EXPECT_EQ(coordinator_->phase(), Phase::waitingForResign);
  EXPECT_TRUE(stateQuestions_.empty());
  EXPECT_TRUE(cancelledOutcomes_.empty());
}

}  // namespace
}  // namespace quillet::app
