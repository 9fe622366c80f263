/*
 * Decides when the main window's start-up, activation and change-driven work runs, and leaves the
 * work itself to the injected environment and step closures. onAppear starts the watchers, runs
 * the appear steps and queues the start-up task and the automated theme task; onDisappear stops
 * the root monitor, the watchers and that theme task. Notifications, monitor reports and changed
 * values lead to handlers, several of which end in requestAutomaticReconciliation, the one place
 * here that enqueues a reconciliation. Posted work and callbacks handed to the environment hold a
 * weak reference to alive_ and do nothing once the object is gone. Flags remember work held back
 * by a plan still being read or by a deferred activation.
 */
#include "ui/model/MainWindowLifecycle.h"

#include <algorithm>
#include <utility>

#include "app/QuilletStartupReconciliationCoordinator.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "rules/AppearanceStoreAwaiting.h"
#include "ui/model/WindowNotifications.h"

namespace quillet::ui {

namespace {

// An unset question counts as "no", so a guard the environment leaves out blocks nothing.
bool ask(const std::function<bool()>& question) { return question && question(); }
void run(const std::function<void()>& action) {
  if (action) action();
}

// The closure is taken by value because the coroutine outlives the call that started it; main is a
// reference and must outlive the wait. The window may be destroyed during the yield, hence the
// check after it.
QCoro::Task<void> awaitAfterQueuedWork(platform::MainExecutor& main, std::function<QCoro::Task<void>()> work,
                                       std::weak_ptr<bool> alive) {
  co_await rules::awaiting::YieldToMainActor(main);
  if (alive.expired() || !work) co_return;
  co_await work();
}

// The token is checked again after the yield, so a window that disappears before its turn does not
// start the work at all. Once started, the work has to watch the token itself.
QCoro::Task<void> startAfterQueuedWork(platform::MainExecutor& main,
                                       std::function<QCoro::Task<void>(std::stop_token)> work, std::stop_token token,
                                       std::weak_ptr<bool> alive) {
  co_await rules::awaiting::YieldToMainActor(main);
  if (alive.expired() || !work || token.stop_requested()) co_return;
  co_await work(token);
}

}  // namespace

// Builds the watchers and registers the observers, but the watchers get no values before onAppear.
// Their callbacks capture this directly, so the object must stay at its address.
MainWindowLifecycle::MainWindowLifecycle(MainWindowLifecycleEnvironment environment,
                                         MainWindowLifecycleWindowSteps steps)
    : environment_(std::move(environment)),
      steps_(std::move(steps)),
      alive_(std::make_shared<bool>(true)),
      themeFeedbackWatcher_([this](const std::optional<rules::UUID>& id) {
        // The feedback's kind is read from the member, not from the watched id, so it must be
        // updated before the watcher observes. A feedback that was cleared reports nothing.
        if (id && lastFeedbackOpensAppManagement_) run(environment_.reportAppManagementDenied);
      }),
      modificationVersionWatcher_([this](const int&) { run(steps_.publishRestoreAllCommandState); }),
      iconMutationBusyWatcher_([this](const bool&) { run(steps_.publishRestoreAllCommandState); }),
      pendingPlanWatcher_([this](const bool&) { run(steps_.publishRestoreAllCommandState); }),
      planLoadingWatcher_([this](const bool& loading) {
        // Each flag is cleared before its work runs, because that work may set it again if the
        // plan is once more being read. If the read did find a plan, the methods called here stop
        // at their own pending-plan check.
        if (loading) return;
        // What the saved plan's read held back runs once the read found none.
        if (std::exchange(startupTaskAwaitsPlan_, false)) runStartupTask();
        if (std::exchange(reconciliationAwaitsPlan_, false)) requestAutomaticReconciliation();
      }),
      indexedStoreWorkWatcher_([this](const bool&) { run(steps_.publishRestoreAllCommandState); }),
      restoringWatcher_([this](const bool& isRestoring) {
        if (steps_.restoringChanged) steps_.restoringChanged(isRestoring);
      }),
      rootPathsWatcher_([this](const std::vector<std::string>&) {
        if (!environment_.isRunningUnitTests) updateRootMonitor();
      }) {
  platform::NotificationCenter& notifications = center();
  observerTokens_.push_back(notifications.addObserver(app::kApplicationDidBecomeActiveNotification,
                                                      [this](const nlohmann::json&) { handleApplicationDidBecomeActive(); }));
  observerTokens_.push_back(notifications.addObserver(kSidebarFoldersChangedNotification,
                                                      [this](const nlohmann::json&) { handleSidebarFoldersChanged(); }));
  observerTokens_.push_back(notifications.addObserver(kDesktopIconRefreshDidFinishNotification,
                                                      [this](const nlohmann::json&) { handleDesktopIconRefreshDidFinish(); }));
  if (environment_.observeRootMonitorReadiness) {
    environment_.observeRootMonitorReadiness([this, alive = std::weak_ptr<bool>(alive_)](bool watched) {
      // The weak reference is tested first, so a late report does not touch members of a destroyed
      // object. A repeated state is not passed on.
      if (alive.expired() || areRuleRootsWatched_ == watched) return;
      areRuleRootsWatched_ = watched;
      if (steps_.rootWatchingChanged) steps_.rootWatchingChanged(watched);
    });
  }
}

// Observers are removed first, so no new notification arrives during teardown. alive_ is the only
// strong reference; dropping it here makes posted work see it expired before any member is
// destroyed.
MainWindowLifecycle::~MainWindowLifecycle() {
  platform::NotificationCenter& notifications = center();
  for (std::uint64_t token : observerTokens_) notifications.removeObserver(token);
  if (environment_.observeRootMonitorReadiness) environment_.observeRootMonitorReadiness(nullptr);
  if (topBarStop_) topBarStop_->request_stop();
  alive_.reset();
}

platform::NotificationCenter& MainWindowLifecycle::center() const {
  return environment_.notificationCenter ? *environment_.notificationCenter
                                         : platform::NotificationCenter::defaultCenter();
}

platform::MainExecutor& MainWindowLifecycle::mainExecutor() const {
  return environment_.mainExecutor ? *environment_.mainExecutor : platform::MainExecutor::shared();
}

// Wraps the work so that it is dropped if the object is destroyed before the main executor gets to
// it.
void MainWindowLifecycle::later(std::function<void()> work) {
  mainExecutor().post([alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
    if (!alive.expired()) work();
  });
}

// ---- appearance ----

void MainWindowLifecycle::onAppear() {
  // The handlers start from the values the window is shown with; what the steps below change is a change.
  if (environment_.readWatchedValues) startWatchers(environment_.readWatchedValues());
  // Set before the steps run, because evaluateChangeHandlers and restoreAllInputsChanged return
  // early while it is false and would lose a change that a step causes.
  isShown_ = true;
  runAppearSteps();
  later([this] { runStartupTask(); });
  // A stop request cannot be withdrawn, so each appearance gets a new stop source. One left from
  // an appearance without a disappearance in between is stopped first, which keeps its task from
  // running on beside the new one.
  if (topBarStop_) topBarStop_->request_stop();
  topBarStop_.emplace();
  // Letting the task object go at the end of the method does not cancel the coroutine; the stop
  // token is what ends it.
  [[maybe_unused]] QCoro::Task<void> topBar =
      startAfterQueuedWork(mainExecutor(), environment_.automatedThemeApply, topBarStop_->get_token(), alive_);
}

// The notification observers stay registered until destruction; their handlers return at once
// while isShown_ is false. A deferred activation is also kept and can still run after the window
// appears again.
void MainWindowLifecycle::onDisappear() {
  if (topBarStop_) {
    topBarStop_->request_stop();
    topBarStop_.reset();
  }
  run(environment_.stopRootMonitor);
  isShown_ = false;
  themeFeedbackWatcher_.stop();
  modificationVersionWatcher_.stop();
  iconMutationBusyWatcher_.stop();
  pendingPlanWatcher_.stop();
  planLoadingWatcher_.stop();
  indexedStoreWorkWatcher_.stop();
  restoringWatcher_.stop();
  rootPathsWatcher_.stop();
}

// The rule locations are synced before the root monitor reads its paths, and the command state is
// published last. The indexed-store refresh is only started here, not waited for.
void MainWindowLifecycle::runAppearSteps() {
  run(steps_.seedNavigationHistory);
  run(steps_.updateNavigationAvailability);
  run(environment_.linkItemActionsAndMigrate);
  run(steps_.syncRuleLocationsWithFavorites);
  if (!environment_.isRunningUnitTests) updateRootMonitor();
  // Any maintenance mode flag, not one in particular, keeps the helper from being prepared.
  if (!environment_.isRunningUnitTests && environment_.maintenanceModeFlagCount == 0)
    run(environment_.startHelperPreparation);
  requestAutomaticReconciliation();
  [[maybe_unused]] QCoro::Task<void> refresh =
      awaitAfterQueuedWork(mainExecutor(), environment_.refreshIndexedStoreWork, alive_);
  run(steps_.publishIconPanelState);
  run(steps_.publishRestoreAllCommandState);
}

// A pending plan takes precedence over reapplying the category icons. The task is held back while
// that plan is still being read and dropped once it is known to exist.
void MainWindowLifecycle::runStartupTask() {
  if (environment_.isRunningUnitTests) return;
  if (ask(environment_.hasPendingPlan)) {
    // Assigned rather than just set, so a plan that was found also clears an earlier hold.
    startupTaskAwaitsPlan_ = ask(environment_.isLoadingPlan);
    return;
  }
  run(environment_.reapplyCategoryIcons);
}

// Unit tests are kept out by the callers, not here. Without a source of paths the monitor is given
// an empty list, and the callback handed over turns its reports into reconciliation requests.
void MainWindowLifecycle::updateRootMonitor() {
  if (!environment_.updateRootMonitor) return;
  std::vector<std::string> paths = environment_.monitoredRootPaths ? environment_.monitoredRootPaths()
                                                                   : std::vector<std::string>();
  environment_.updateRootMonitor(std::move(paths), [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) requestAutomaticReconciliation();
  });
}

// ---- reconciliation requests ----

void MainWindowLifecycle::requestAutomaticReconciliation() {
  if (environment_.isRunningUnitTests) return;
  const auto& arguments = environment_.arguments;
  // The argument switches off automatic reconciliation for the whole run, wherever it stands in
  // the command line.
  if (std::find(arguments.begin(), arguments.end(), kCleanLegacyFinderIconsArgument) != arguments.end()) return;
  // A request during a restore is dropped, not remembered, unlike one that meets a plan still
  // being read.
  if (ask(environment_.isRestoring)) return;
  if (ask(environment_.hasPendingPlan)) {
    // While the plan is still being read this request is only held back: the start-up replay starts with it.
    if (ask(environment_.isLoadingPlan)) reconciliationAwaitsPlan_ = true;
    return;
  }
  if (ask(environment_.isRestoreAllActive)) return;
  run(environment_.enqueueReconciliation);
}

void MainWindowLifecycle::handleApplicationDidBecomeActive() {
  if (!isShown_) return;
  // The banner is refreshed before the activation work is considered, so it is up to date even
  // when that work is deferred.
  if (!environment_.isRunningUnitTests) run(environment_.refreshSetupBanner);
  runActivationReconciliation();
}

void MainWindowLifecycle::runActivationReconciliation() {
  if (environment_.isRunningUnitTests) return;
  // Returns without touching the deferred flag, so a deferral noted earlier outlasts the approval.
  if (ask(environment_.isApprovalActive)) return;
  if (ask(environment_.shouldDeferActivationWork)) {
    setDeferredActivation(true);
    return;
  }
  // Cleared before the work starts, so the next finished icon refresh does not run the same
  // activation a second time.
  setDeferredActivation(false);
  if (ask(environment_.catalogRefreshFailed)) run(environment_.retryCatalogNow);
  requestAutomaticReconciliation();
}

// Reports real changes only, so repeated activations during one deferral notify the window once.
void MainWindowLifecycle::setDeferredActivation(bool deferred) {
  if (hasDeferredActivationReconciliation_ == deferred) return;
  hasDeferredActivationReconciliation_ = deferred;
  if (steps_.deferredActivationChanged) steps_.deferredActivationChanged(deferred);
}

void MainWindowLifecycle::handleDesktopIconRefreshDidFinish() {
  if (!isShown_) return;
  // The activation is judged afresh here: if it must still be deferred, the flag stays set and the
  // next finished refresh tries again.
  if (hasDeferredActivationReconciliation_) runActivationReconciliation();
}

void MainWindowLifecycle::handleSidebarFoldersChanged() {
  if (!isShown_) return;
  run(steps_.syncRuleLocationsWithFavorites);
  // Comes after the sync and before the request, so the monitor is given its paths anew before a
  // reconciliation is asked for.
  if (!environment_.isRunningUnitTests) updateRootMonitor();
  requestAutomaticReconciliation();
}

// ---- change handlers ----

void MainWindowLifecycle::startWatchers(const MainWindowWatchedValues& values) {
  lastFeedbackOpensAppManagement_ = values.themeFeedbackOpensAppManagement;
  themeFeedbackWatcher_.start(values.themeFeedbackID);
  modificationVersionWatcher_.start(values.itemModificationVersion);
  iconMutationBusyWatcher_.start(values.isIconMutationBusy);
  pendingPlanWatcher_.start(values.hasPendingPlan);
  planLoadingWatcher_.start(values.isLoadingPlan);
  indexedStoreWorkWatcher_.start(values.hasIndexedStoreWork);
  restoringWatcher_.start(values.isRestoring);
  rootPathsWatcher_.start(values.monitoredRootPaths);
}

// Takes one snapshot and offers it to every watcher, so all of them compare against the same
// moment. Handlers that ask the environment further questions get its current answers, not the
// snapshot's.
void MainWindowLifecycle::evaluateChangeHandlers() {
  if (!isShown_ || !environment_.readWatchedValues) return;
  const MainWindowWatchedValues values = environment_.readWatchedValues();
  // Must precede the feedback watcher: its handler reads this member and would otherwise judge the
  // new feedback by the previous one's flag.
  lastFeedbackOpensAppManagement_ = values.themeFeedbackOpensAppManagement;
  themeFeedbackWatcher_.observe(values.themeFeedbackID);
  modificationVersionWatcher_.observe(values.itemModificationVersion);
  iconMutationBusyWatcher_.observe(values.isIconMutationBusy);
  pendingPlanWatcher_.observe(values.hasPendingPlan);
  planLoadingWatcher_.observe(values.isLoadingPlan);
  indexedStoreWorkWatcher_.observe(values.hasIndexedStoreWork);
  restoringWatcher_.observe(values.isRestoring);
  rootPathsWatcher_.observe(values.monitoredRootPaths);
}

// Publishes without comparing values, for inputs of the Restore All command that the watchers do
// not cover.
void MainWindowLifecycle::restoreAllInputsChanged() {
  if (!isShown_) return;
  run(steps_.publishRestoreAllCommandState);
}

}  // namespace quillet::ui
