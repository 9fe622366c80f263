// The main window's lifecycle without widgets: the appear steps and tasks in their order (and what a unit-test
// run or a maintenance run leaves out), each guard of the automatic reconciliation, the activation handling with
// its deferral until "DesktopIconRefreshDidFinish", the sidebar notification, and change handlers that never
// run for the value the window was shown with.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/QuilletStartupReconciliationCoordinator.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "rules/AppearanceRootMonitor.h"
#include "ui/model/MainWindowLifecycle.h"
#include "ui/model/WindowNotifications.h"

namespace quillet::ui {
namespace {

// Drives a MainWindowLifecycle against recorded services and checks what it calls, in which order,
// and what it leaves out. World keeps the services' state in plain fields and hands out callbacks
// that read those fields or append a name to one shared list. A test arranges the fields, builds
// the lifecycle, triggers it by onAppear, a notification or evaluateChangeHandlers, then compares
// the list. Queued work waits in a manual executor until runPending, so a test can look between
// queueing and running. The callbacks point back into World, which therefore has to outlive the
// lifecycle. The last test uses a real AppearanceRootMonitor on a temporary directory.
QCoro::Task<void> recordTask(std::vector<std::string>* calls, std::string name) {
  calls->push_back(std::move(name));
  co_return;
}

// The window and its services as recordings; every call lands in `calls` by name, in order.
struct World {
  // environment() copies this flag, the arguments and the maintenance count, so they must be set
  // before make(). The other flags are read through callbacks and may change while the lifecycle
  // lives.
  bool unitTests = false;
  std::vector<std::string> arguments = {"Quillet"};
  int maintenanceFlags = 0;
  bool restoring = false;
  // Answers the direct hasPendingPlan question; values.hasPendingPlan is a separate field that
  // feeds the change handlers. A test that needs both views to agree has to set both.
  bool pendingPlan = false;
  bool restoreAllActive = false;
  bool approvalActive = false;
  bool deferActivation = false;
  bool catalogFailed = false;
  // Handed out as a copy on each read, so changing a field here goes unnoticed until the lifecycle
  // reads the values again.
  MainWindowWatchedValues values;
  // Read when the lifecycle asks for the paths to monitor. It is independent of
  // values.monitoredRootPaths, whose change is what the handlers notice.
  std::vector<std::string> rootPaths = {"/Users/me/Projects"};

  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> monitoredPaths;
  // The callback last given to updateRootMonitor, kept so that a test can play a change under the
  // roots. It stays empty when the monitor was never updated, as under unit tests.
  std::function<void()> monitorChangeAction;
  // One token for each start of the top bar task. The tokens outlast the task, so a test can still
  // see a stop request after the recorded coroutine has finished.
  std::vector<std::stop_token> topBarTokens;
  std::vector<bool> restoringChanges;
  std::vector<bool> deferredChanges;

  // Nothing queued here runs by itself; runPending or runUntil has to be called, which makes the
  // moment a task starts part of the test.
  platform::ManualMainExecutor main;
  platform::NotificationCenter center;

  // The lifecycle is gone by now; the resumptions it queued still run, find it gone and end their tasks.
  ~World() { main.runPending(); }

  MainWindowLifecycleEnvironment environment() {
    MainWindowLifecycleEnvironment e;
    e.isRunningUnitTests = unitTests;
    e.arguments = arguments;
    e.maintenanceModeFlagCount = maintenanceFlags;
    e.readWatchedValues = [this] { return values; };
    e.isRestoring = [this] { return restoring; };
    e.hasPendingPlan = [this] { return pendingPlan; };
    // Reads the same field the change handlers watch, so one assignment moves both views of the
    // loading state.
    e.isLoadingPlan = [this] { return values.isLoadingPlan; };
    e.isRestoreAllActive = [this] { return restoreAllActive; };
    e.refreshIndexedStoreWork = [this] { return recordTask(&calls, "refreshIndexedStoreWork"); };
    e.enqueueReconciliation = [this] { calls.push_back("enqueueReconciliation"); };
    e.isApprovalActive = [this] { return approvalActive; };
    e.shouldDeferActivationWork = [this] { return deferActivation; };
    e.catalogRefreshFailed = [this] { return catalogFailed; };
    e.retryCatalogNow = [this] { calls.push_back("retryCatalogNow"); };
    e.refreshSetupBanner = [this] { calls.push_back("refreshSetupBanner"); };
    e.reportAppManagementDenied = [this] { calls.push_back("reportAppManagementDenied"); };
    e.linkItemActionsAndMigrate = [this] { calls.push_back("linkItemActionsAndMigrate"); };
    e.startHelperPreparation = [this] { calls.push_back("startHelperPreparation"); };
    e.reapplyCategoryIcons = [this] { calls.push_back("reapplyCategoryIcons"); };
    e.monitoredRootPaths = [this] { return rootPaths; };
    // Keeps the paths and the callback next to the recorded name, so tests can check what is
    // watched and fire the callback later.
    e.updateRootMonitor = [this](std::vector<std::string> paths, std::function<void()> onChange) {
      calls.push_back("updateRootMonitor");
      monitoredPaths.push_back(std::move(paths));
      monitorChangeAction = std::move(onChange);
    };
    e.stopRootMonitor = [this] { calls.push_back("stopRootMonitor"); };
    e.automatedThemeApply = [this](std::stop_token token) {
      topBarTokens.push_back(token);
      return recordTask(&calls, "automatedThemeApply");
    };
    e.notificationCenter = &center;
    e.mainExecutor = &main;
    return e;
  }
  MainWindowLifecycleWindowSteps steps() {
    MainWindowLifecycleWindowSteps s;
    s.seedNavigationHistory = [this] { calls.push_back("seedNavigationHistory"); };
    s.updateNavigationAvailability = [this] { calls.push_back("updateNavigationAvailability"); };
    s.syncRuleLocationsWithFavorites = [this] { calls.push_back("syncRuleLocationsWithFavorites"); };
    s.publishIconPanelState = [this] { calls.push_back("publishIconPanelState"); };
    s.publishRestoreAllCommandState = [this] { calls.push_back("publishRestoreAllCommandState"); };
    s.restoringChanged = [this](bool value) {
      calls.push_back("restoringChanged");
      restoringChanges.push_back(value);
    };
    // Goes to its own list and not into calls, so the exact call lists in the activation tests do
    // not have to mention it.
    s.deferredActivationChanged = [this](bool value) { deferredChanges.push_back(value); };
    return s;
  }
  // Each call builds a fresh environment from the fields as they are now, with callbacks into this
  // same World.
  std::unique_ptr<MainWindowLifecycle> make() { return std::make_unique<MainWindowLifecycle>(environment(), steps()); }
  // Shows the window and lets its tasks start; forgets what that did.
  std::unique_ptr<MainWindowLifecycle> shown() {
    // Clears calls alone: monitoredPaths, topBarTokens and deferredChanges keep what the
    // appearance added. That is why a test finds one token right after shown(), and reads the
    // newest paths with back().
    auto lifecycle = make();
    lifecycle->onAppear();
    main.runPending();
    calls.clear();
    return lifecycle;
  }
  int count(const std::string& name) const { return static_cast<int>(std::count(calls.begin(), calls.end(), name)); }
  void activate() { center.post(app::kApplicationDidBecomeActiveNotification); }
};

TEST(MainWindowLifecycle, AppearRunsItsStepsInOrderThenTheTasks) {
  World world;
  auto lifecycle = world.make();
  lifecycle->onAppear();
  // These nine are recorded before runPending, so onAppear makes the calls itself and does not
  // queue them.
  EXPECT_EQ(world.calls, (std::vector<std::string>{
                             "seedNavigationHistory", "updateNavigationAvailability", "linkItemActionsAndMigrate",
                             "syncRuleLocationsWithFavorites", "updateRootMonitor", "startHelperPreparation",
                             "enqueueReconciliation", "publishIconPanelState", "publishRestoreAllCommandState"}));
  EXPECT_EQ(world.monitoredPaths, std::vector<std::vector<std::string>>{world.rootPaths});
  world.calls.clear();
  // The three tasks show up only now. The list was cleared just before, so a task that had started
  // early would be missing here.
  world.main.runPending();
  EXPECT_EQ(world.calls,
            (std::vector<std::string>{"refreshIndexedStoreWork", "reapplyCategoryIcons", "automatedThemeApply"}));
  EXPECT_TRUE(lifecycle->isShown());
}

// A unit-test run drops the root monitor, the helper preparation, the reconciliation and the
// category icons. A maintenance flag drops the helper preparation alone. The expected lists are
// complete, so a step added to the lifecycle has to be entered here for both kinds of run.
TEST(MainWindowLifecycle, UnitTestAndMaintenanceRunsLeaveOutTheirSideEffects) {
  struct Case {
    const char* name;
    bool unitTests;
    int maintenanceFlags;
    std::vector<std::string> onAppear;
    std::vector<std::string> tasks;
  };
  const std::vector<Case> cases = {
      {"under unit tests", true, 0,
       {"seedNavigationHistory", "updateNavigationAvailability", "linkItemActionsAndMigrate",
        "syncRuleLocationsWithFavorites", "publishIconPanelState", "publishRestoreAllCommandState"},
       {"refreshIndexedStoreWork", "automatedThemeApply"}},
      {"with a maintenance flag", false, 1,
       {"seedNavigationHistory", "updateNavigationAvailability", "linkItemActionsAndMigrate",
        "syncRuleLocationsWithFavorites", "updateRootMonitor", "enqueueReconciliation", "publishIconPanelState",
        "publishRestoreAllCommandState"},
       {"refreshIndexedStoreWork", "reapplyCategoryIcons", "automatedThemeApply"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.unitTests = c.unitTests;
    world.maintenanceFlags = c.maintenanceFlags;
    auto lifecycle = world.make();
    lifecycle->onAppear();
    EXPECT_EQ(world.calls, c.onAppear);
    world.calls.clear();
    world.main.runPending();
    EXPECT_EQ(world.calls, c.tasks);
  }
}

TEST(MainWindowLifecycle, EachReconciliationGuardDropsTheRequest) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; they get the World
    // to change as their argument.
    void (*arrange)(World&);
    bool queued;
  };
  const std::vector<Case> cases = {
      {"nothing in the way", [](World&) {}, true},
      {"under unit tests", [](World& w) { w.unitTests = true; }, false},
      {"cleaning legacy Finder icons",
       [](World& w) { w.arguments.push_back("--clean-legacy-finder-icons"); }, false},
      {"a similar argument is no flag", [](World& w) { w.arguments.push_back("--clean-legacy-finder-icons=1"); }, true},
      {"Restore All runs", [](World& w) { w.restoring = true; }, false},
      {"a Restore All plan is pending", [](World& w) { w.pendingPlan = true; }, false},
      {"the Restore All lease is held", [](World& w) { w.restoreAllActive = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    // Has to come before make(), since the unit-test flag and the arguments are copied into the
    // environment there.
    c.arrange(world);
    auto lifecycle = world.make();
    // Asked before the window is shown: the request depends on the guards and not on the window
    // being visible, and it is passed on at once without runPending.
    lifecycle->requestAutomaticReconciliation();
    EXPECT_EQ(world.count("enqueueReconciliation"), c.queued ? 1 : 0);
    // The same guards hold on every road to a request: appearance, activation, sidebar, rule-root changes.
    world.calls.clear();
    lifecycle->onAppear();
    world.activate();
    world.center.post(kSidebarFoldersChangedNotification);
    // Under unit tests no monitor was set up, and calling an empty std::function would throw.
    if (world.monitorChangeAction) world.monitorChangeAction();
    // Four is one request for each road: onAppear, the activation, the sidebar notification and
    // the monitor's callback. Nothing merges them, because enqueueReconciliation is a bare
    // recording here.
    EXPECT_EQ(world.count("enqueueReconciliation"), c.queued ? (world.unitTests ? 0 : 4) : 0);
  }
}

TEST(MainWindowLifecycle, APendingPlanAtStartKeepsCategoryIconsAsTheyAre) {
  World world;
  // values.isLoadingPlan stays false, so this is a plan already known and not one still being
  // read. The work is dropped, not held back for later.
  world.pendingPlan = true;
  auto lifecycle = world.make();
  lifecycle->onAppear();
  world.main.runPending();
  EXPECT_EQ(world.count("reapplyCategoryIcons"), 0);
  EXPECT_EQ(world.count("enqueueReconciliation"), 0);

  world.pendingPlan = false;
  // Called directly, the start-up task reads the pending plan anew and reapplies the icons within
  // the call. The result is checked without another runPending.
  lifecycle->runStartupTask();
  EXPECT_EQ(world.count("reapplyCategoryIcons"), 1);
}

// The saved plan is read on a worker; until the read ends the controller counts a plan as pending. A window shown
// meanwhile holds back the category icons and the reconciliation (whose first run is the start-up replay) and runs
// both once the read found no plan, or neither when it found one.
TEST(MainWindowLifecycle, AWindowShownWhileThePlanIsReadRunsItsStartOnceTheReadEnds) {
  for (const bool planFound : {false, true}) {
    SCOPED_TRACE(planFound ? "a plan was found" : "no plan");
    World world;
    // The direct answer and the watched values are set alike, as the guards use the first and the
    // change handlers compare the second.
    world.pendingPlan = true;
    world.values.hasPendingPlan = true;
    world.values.isLoadingPlan = true;
    auto lifecycle = world.make();
    lifecycle->onAppear();
    world.main.runPending();
    // A second start while the read is still going must not add a second held run: without a plan
    // the count below ends at 1, although the start was asked for twice.
    lifecycle->runStartupTask();
    EXPECT_EQ(world.count("reapplyCategoryIcons"), 0);
    EXPECT_EQ(world.count("enqueueReconciliation"), 0);

    world.pendingPlan = planFound;
    world.values.hasPendingPlan = planFound;
    world.values.isLoadingPlan = false;
    // The step of isLoadingPlan from true to false is the change that releases the held work. By
    // now pendingPlan has its final value, so with a plan found the guards still refuse and both
    // counts stay 0.
    lifecycle->evaluateChangeHandlers();
    world.main.runPending();
    EXPECT_EQ(world.count("reapplyCategoryIcons"), planFound ? 0 : 1);
    EXPECT_EQ(world.count("enqueueReconciliation"), planFound ? 0 : 1);

    // Held back once, run once.
    lifecycle->evaluateChangeHandlers();
    world.main.runPending();
    EXPECT_EQ(world.count("reapplyCategoryIcons"), planFound ? 0 : 1);
    EXPECT_EQ(world.count("enqueueReconciliation"), planFound ? 0 : 1);
  }
}

TEST(MainWindowLifecycle, ActivationDuringTheDesktopRefreshWaitsForItsEnd) {
  World world;
  auto lifecycle = world.shown();
  // Set after shown(), so the appearance was not affected and the activation is the first to meet
  // the deferral.
  world.deferActivation = true;
  world.activate();
  // The setup banner is refreshed even when the reconciliation has to wait.
  EXPECT_EQ(world.calls, std::vector<std::string>{"refreshSetupBanner"});
  EXPECT_TRUE(lifecycle->hasDeferredActivationReconciliation());

  // The refresh ends while the coordinator still asks to wait: the flag stays for the next one.
  world.center.post(kDesktopIconRefreshDidFinishNotification);
  EXPECT_EQ(world.count("enqueueReconciliation"), 0);
  EXPECT_TRUE(lifecycle->hasDeferredActivationReconciliation());

  world.deferActivation = false;
  world.center.post(kDesktopIconRefreshDidFinishNotification);
  EXPECT_EQ(world.count("enqueueReconciliation"), 1);
  EXPECT_FALSE(lifecycle->hasDeferredActivationReconciliation());
  // Two entries for three steps: the flag went up at the activation, stayed up without a new
  // report when the first refresh ended, and dropped when the second one did.
  EXPECT_EQ(world.deferredChanges, (std::vector<bool>{true, false}));

  // Without a deferral the end of a refresh does nothing.
  world.center.post(kDesktopIconRefreshDidFinishNotification);
  EXPECT_EQ(world.count("enqueueReconciliation"), 1);
}

TEST(MainWindowLifecycle, AnApprovalInProgressLeavesEverythingAsItWas) {
  World world;
  auto lifecycle = world.shown();
  world.deferActivation = true;
  world.activate();
  ASSERT_TRUE(lifecycle->hasDeferredActivationReconciliation());
  world.calls.clear();

  world.approvalActive = true;
  // With the deferral lifted and a failed catalog waiting, the approval is the one thing left that
  // can hold back the retry and the request.
  world.deferActivation = false;
  world.catalogFailed = true;
  world.activate();
  world.center.post(kDesktopIconRefreshDidFinishNotification);
  // The single entry comes from the activation; the end of the refresh adds nothing. The deferred
  // flag survives, so the postponed reconciliation is not lost to the approval.
  EXPECT_EQ(world.calls, std::vector<std::string>{"refreshSetupBanner"});
  EXPECT_TRUE(lifecycle->hasDeferredActivationReconciliation());
  EXPECT_EQ(world.deferredChanges, std::vector<bool>{true});
}

TEST(MainWindowLifecycle, ActivationRetriesAFailedCatalogBeforeAskingForAReconciliation) {
  World world;
  auto lifecycle = world.shown();
  world.catalogFailed = true;
  world.activate();
  // The order matters to this check: the retry has to be asked for before the reconciliation is
  // queued.
  EXPECT_EQ(world.calls,
            (std::vector<std::string>{"refreshSetupBanner", "retryCatalogNow", "enqueueReconciliation"}));

  // While Restore All runs the catalog is still retried, but nothing is queued.
  world.calls.clear();
  world.restoring = true;
  world.activate();
  EXPECT_EQ(world.calls, (std::vector<std::string>{"refreshSetupBanner", "retryCatalogNow"}));
}

TEST(MainWindowLifecycle, UnderUnitTestsActivationTouchesNothing) {
  World world;
  world.unitTests = true;
  // Outside a unit-test run these two settings would raise the deferred flag and retry the
  // catalog, so an empty list shows that the unit-test check comes before both.
  world.deferActivation = true;
  world.catalogFailed = true;
  auto lifecycle = world.shown();
  world.activate();
  world.center.post(kDesktopIconRefreshDidFinishNotification);
  EXPECT_TRUE(world.calls.empty());
  EXPECT_FALSE(lifecycle->hasDeferredActivationReconciliation());
}

TEST(MainWindowLifecycle, ANewFavouriteFolderMovesTheWatchedRootsAndQueuesOneReconciliation) {
  World world;
  auto lifecycle = world.shown();
  // Changed before the notification is posted, because the handler asks for the paths while it
  // runs. values.monitoredRootPaths is left alone, so the update below comes from the notification
  // and not from a change handler.
  world.rootPaths = {"/Users/me/Projects", "/Users/me/Music"};
  postSidebarFoldersChanged(world.center, {"/Users/me/Music"});
  // The favourites are synced into the rule locations first, then the monitor gets its paths and
  // the reconciliation comes last.
  EXPECT_EQ(world.calls, (std::vector<std::string>{"syncRuleLocationsWithFavorites", "updateRootMonitor",
                                                   "enqueueReconciliation"}));
  EXPECT_EQ(world.monitoredPaths.back(), world.rootPaths);

  World testRun;
  testRun.unitTests = true;
  auto other = testRun.shown();
  postSidebarFoldersChanged(testRun.center, {"/Users/me/Music"});
  // The rule locations follow the favourites in a unit-test run too; the monitor and the
  // reconciliation are what it leaves out.
  EXPECT_EQ(testRun.calls, std::vector<std::string>{"syncRuleLocationsWithFavorites"});
}

TEST(MainWindowLifecycle, ChangeHandlersNeverRunForTheInitialValue) {
  World world;
  // Each of these would set off a handler if the first reading were compared with default values;
  // the feedback would even report a denied App Management.
  world.values.isRestoring = true;
  world.values.hasPendingPlan = true;
  world.values.themeFeedbackID = rules::UUID::random();
  world.values.themeFeedbackOpensAppManagement = true;
  auto lifecycle = world.make();
  // Before the window is shown nothing runs.
  world.values.isIconMutationBusy = true;
  lifecycle->evaluateChangeHandlers();
  lifecycle->restoreAllInputsChanged();
  EXPECT_TRUE(world.calls.empty());

  lifecycle->onAppear();
  world.main.runPending();
  world.calls.clear();
  // Re-reading the values the window was shown with runs nothing.
  lifecycle->evaluateChangeHandlers();
  EXPECT_TRUE(world.calls.empty());

  struct Step {
    const char* name;
    void (*change)(MainWindowWatchedValues&);
    std::vector<std::string> calls;
  };
  // The steps build on each other: each changes the values the previous one left, so their order
  // is part of the test.
  const std::vector<Step> steps = {
      {"the item actions' modification version", [](MainWindowWatchedValues& v) { v.itemModificationVersion = 3; },
       {"publishRestoreAllCommandState"}},
      {"icon mutations no longer busy", [](MainWindowWatchedValues& v) { v.isIconMutationBusy = false; },
       {"publishRestoreAllCommandState"}},
      {"the plan is gone", [](MainWindowWatchedValues& v) { v.hasPendingPlan = false; },
       {"publishRestoreAllCommandState"}},
      {"indexed-store work found", [](MainWindowWatchedValues& v) { v.hasIndexedStoreWork = true; },
       {"publishRestoreAllCommandState"}},
      {"the run ended", [](MainWindowWatchedValues& v) { v.isRestoring = false; }, {"restoringChanged"}},
      {"another rule root", [](MainWindowWatchedValues& v) { v.monitoredRootPaths = {"/Volumes/Data"}; },
       {"updateRootMonitor"}},
      {"a theme feedback asking for App Management", [](MainWindowWatchedValues& v) {
         // The flag was already true at the start. The new ID is what makes this a new feedback,
         // and it is reported once.
         v.themeFeedbackID = rules::UUID::random();
         v.themeFeedbackOpensAppManagement = true;
       }, {"reportAppManagementDenied"}},
      {"another theme feedback", [](MainWindowWatchedValues& v) {
         // A new ID alone is not enough: without the App Management flag nothing is reported.
         v.themeFeedbackID = rules::UUID::random();
         v.themeFeedbackOpensAppManagement = false;
       }, {}},
      {"the feedback dismissed", [](MainWindowWatchedValues& v) {
         v.themeFeedbackID.reset();
         v.themeFeedbackOpensAppManagement = false;
       }, {}},
      {"nothing changed", [](MainWindowWatchedValues&) {}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(world.values);
    world.calls.clear();
    lifecycle->evaluateChangeHandlers();
    // The second evaluation sees no difference. If the first had not stored the new values, each
    // expected call would appear twice.
    lifecycle->evaluateChangeHandlers();
    EXPECT_EQ(world.calls, step.calls);
  }
  // One entry for the whole run of steps, false from the ended run; the initial true was never
  // reported.
  EXPECT_EQ(world.restoringChanges, std::vector<bool>{false});

  // Snapshot and category overrides changes republish the command state while shown.
  world.calls.clear();
  // The same call did nothing before the window was shown.
  lifecycle->restoreAllInputsChanged();
  EXPECT_EQ(world.calls, std::vector<std::string>{"publishRestoreAllCommandState"});
}

TEST(MainWindowLifecycle, ValuesChangedByTheAppearStepsAreChanges) {
  World world;
  auto lifecycle = world.make();
  // The item actions' migration bumps the modification version during the appear steps.
  MainWindowLifecycleEnvironment environment = world.environment();
  // Replaces the recording with one that changes a watched value in the middle of onAppear. The
  // values to compare with must therefore be read before the appear steps; read after them, the
  // new version would count as the initial one and its handler would never run.
  environment.linkItemActionsAndMigrate = [&world] { world.values.itemModificationVersion = 1; };
  lifecycle = std::make_unique<MainWindowLifecycle>(std::move(environment), world.steps());
  lifecycle->onAppear();
  // onAppear publishes the command state itself, so that entry has to go before the handler's own
  // one can be told apart.
  world.calls.clear();
  lifecycle->evaluateChangeHandlers();
  EXPECT_EQ(world.calls, std::vector<std::string>{"publishRestoreAllCommandState"});
}

TEST(MainWindowLifecycle, RootPathChangesUnderUnitTestsLeaveTheMonitorAlone) {
  World world;
  world.unitTests = true;
  auto lifecycle = world.shown();
  // In a normal run this same change calls updateRootMonitor; here the handler has to respect the
  // unit-test flag as onAppear does.
  world.values.monitoredRootPaths = {"/Volumes/Data"};
  lifecycle->evaluateChangeHandlers();
  EXPECT_TRUE(world.calls.empty());
}

TEST(MainWindowLifecycle, DisappearingStopsTheMonitorCancelsTheTopBarTaskAndPausesTheHandlers) {
  World world;
  auto lifecycle = world.shown();
  ASSERT_EQ(world.topBarTokens.size(), 1u);
  EXPECT_FALSE(world.topBarTokens[0].stop_requested());
  lifecycle->onDisappear();
  EXPECT_EQ(world.calls, std::vector<std::string>{"stopRootMonitor"});
  EXPECT_TRUE(world.topBarTokens[0].stop_requested());
  EXPECT_FALSE(lifecycle->hasRunningTopBarTask());

  world.calls.clear();
  // Changed while the window is hidden, and never reported: the next onAppear takes true as its
  // starting value.
  world.values.isRestoring = true;
  lifecycle->evaluateChangeHandlers();
  world.activate();
  world.center.post(kSidebarFoldersChangedNotification);
  EXPECT_TRUE(world.calls.empty());

  // Shown again: the handlers start from the values of that moment.
  lifecycle->onAppear();
  world.main.runPending();
  world.calls.clear();
  lifecycle->evaluateChangeHandlers();
  EXPECT_TRUE(world.calls.empty());
  // The second appearance starts a new task with a token of its own, since a stop request cannot
  // be taken back.
  ASSERT_EQ(world.topBarTokens.size(), 2u);
  EXPECT_FALSE(world.topBarTokens[1].stop_requested());
}

TEST(MainWindowLifecycle, AGoneWindowHearsNothingAndItsQueuedTasksDoNotRun) {
  World world;
  auto lifecycle = world.make();
  lifecycle->onAppear();
  // A copy held outside the lifecycle, as a monitor might hold it. Calling it after the window is
  // gone must neither touch the destroyed object nor queue anything.
  std::function<void()> monitorAction = world.monitorChangeAction;
  // The tasks queued by onAppear have not started yet, so runPending below meets them with their
  // lifecycle already destroyed.
  lifecycle.reset();
  world.calls.clear();
  world.main.runPending();
  world.activate();
  world.center.post(kSidebarFoldersChangedNotification);
  world.center.post(kDesktopIconRefreshDidFinishNotification);
  ASSERT_TRUE(static_cast<bool>(monitorAction));
  monitorAction();
  EXPECT_TRUE(world.calls.empty());
}

TEST(MainWindowLifecycle, TheRuleRootsShowAsWatchedOnceTheMonitorWalkedThemOffTheMainThread) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "quillet-lifecycle-XXXXXX").string();
  // mkdtemp writes the created name over the six X characters in place, so pattern holds the real
  // path afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path directory = pattern;
  const fs::path root = directory / "root";
  // Makes 20 directories with 20 children each, 420 below the root, so the monitor has a real tree
  // to walk.
  for (int a = 0; a < 20; ++a)
    for (int b = 0; b < 20; ++b) fs::create_directories(root / std::to_string(a) / std::to_string(b));

  World world;
  world.rootPaths = {root.string()};
  // Shares the manual executor, so its report of readiness waits until the test runs it. The
  // callbacks below hold copies of this pointer and keep the monitor alive as long as the
  // lifecycle has them.
  auto monitor = std::make_shared<rules::AppearanceRootMonitor>(nullptr, &world.main);
  MainWindowLifecycleEnvironment environment = world.environment();
  environment.updateRootMonitor = [monitor](std::vector<std::string> paths, std::function<void()> onChange) {
    monitor->update(std::move(paths), std::move(onChange));
  };
  environment.stopRootMonitor = [monitor] { monitor->stop(); };
  environment.observeRootMonitorReadiness = [monitor](std::function<void(bool)> observer) {
    monitor->setReadinessObserver(std::move(observer));
  };
  std::vector<bool> watching;
  MainWindowLifecycleWindowSteps steps = world.steps();
  steps.rootWatchingChanged = [&](bool watched) { watching.push_back(watched); };
  auto lifecycle = std::make_unique<MainWindowLifecycle>(std::move(environment), std::move(steps));

  lifecycle->onAppear();
  // The walk's end reaches the window through the main thread only, so nothing is shown as watched yet.
  EXPECT_TRUE(monitor->isWatching());
  EXPECT_FALSE(lifecycle->areRuleRootsWatched());
  // Runs the queued main-thread work until the condition holds; the 60 seconds are a limit for a
  // slow machine, not a waiting time.
  ASSERT_TRUE(world.main.runUntil([&] { return lifecycle->areRuleRootsWatched(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(monitor->isReady());
  EXPECT_EQ(watching, std::vector<bool>{true});

  lifecycle->onDisappear();
  // Hiding the window takes effect at once, without running the executor, and is reported to the
  // window as a second change.
  EXPECT_FALSE(lifecycle->areRuleRootsWatched());
  EXPECT_EQ(watching, (std::vector<bool>{true, false}));
  // Lets go of the lifecycle and of the test's own reference to the monitor before the watched
  // directory is deleted.
  lifecycle.reset();
  monitor.reset();
  fs::remove_all(directory);
}

}  // namespace
}  // namespace quillet::ui
