#pragma once
// The work the main window starts and keeps alive while it is shown, without its widgets: the steps run when the
// window appears, the start-up and top-bar tasks, the automatic-reconciliation requests with their guards, the
// handling of an application activation (deferred while the application's own desktop refresh runs, resumed by
// "DesktopIconRefreshDidFinish"), the window notifications it observes and the change handlers of the values it
// watches, which never run for the value the window was shown with. Updating the root monitor returns at once:
// its trees are walked off the main thread, and the window hears when they are watched.
//
// MainWindowLifecycle reaches everything through closures (MainWindowLifecycleEnvironment for the services,
// MainWindowLifecycleWindowSteps for the window's own navigation and panel steps), so every guard is tested
// headless; MainWindowLifecycleEnvironment::live binds the closures to the running application. Main thread
// only; notifications are expected on the main thread, as their posters send them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "rulemodel/RuleModel.h"

namespace quillet::categories {
class CategoryIconController;
}
namespace quillet::catalog {
class MarketplaceStore;
}
namespace quillet::library {
class IconStorage;
}
namespace quillet::mutations {
class IconActionController;
class ThemeApplicationController;
}  // namespace quillet::mutations
namespace quillet::platform {
class MainExecutor;
class NotificationCenter;
}  // namespace quillet::platform
namespace quillet::restoreall {
class IconRestoreAllController;
}
namespace quillet::rules {
class AppearanceRootMonitor;
class AppearanceStore;
}  // namespace quillet::rules

namespace quillet::ui {

inline constexpr const char* kCleanLegacyFinderIconsArgument = "--clean-legacy-finder-icons";

// Runs an action when a watched value changes after the window was shown: the value at start() is the initial
// one and never runs the action; before start() nothing runs. The action receives the new value.
template <class T>
class ChangeWatcher final {
 public:
  explicit ChangeWatcher(std::function<void(const T&)> action) : action_(std::move(action)) {}
  void start(T initial) { last_ = std::move(initial); }
  // Until the next start() nothing runs.
  void stop() { last_.reset(); }
  bool isStarted() const { return last_.has_value(); }
  // Returns true when the action ran.
  bool observe(const T& value) {
    if (!last_ || *last_ == value) return false;
    last_ = value;
    if (action_) action_(value);
    return true;
  }

 private:
  std::function<void(const T&)> action_;
  std::optional<T> last_;
};

// The values whose changes the lifecycle handles, read at once.
struct MainWindowWatchedValues {
  // The id of ThemeApplicationController.feedback (none without feedback), and whether that feedback's
  // recovery action opens the App Management settings.
  std::optional<rules::UUID> themeFeedbackID;
  bool themeFeedbackOpensAppManagement = false;
  int itemModificationVersion = 0;
  bool isIconMutationBusy = false;
  bool hasPendingPlan = false;
  bool isLoadingPlan = false;
  bool hasIndexedStoreWork = false;
  bool isRestoring = false;
  std::vector<std::string> monitoredRootPaths;
};

// The services the lifecycle reaches. Closures left empty do nothing (a false answer for the Bool ones).
struct MainWindowLifecycleEnvironment {
  bool isRunningUnitTests = false;
  std::vector<std::string> arguments;  // the process arguments
  int maintenanceModeFlagCount = 0;    // of the arguments

  std::function<MainWindowWatchedValues()> readWatchedValues;

  // Restore All
  std::function<bool()> isRestoring;
  std::function<bool()> hasPendingPlan;
  // The controller is still reading the saved plan at start (hasPendingPlan holds meanwhile).
  std::function<bool()> isLoadingPlan;
  std::function<bool()> isRestoreAllActive;  // IconMutationCoordinator.isRestoreAllActive
  std::function<QCoro::Task<void>()> refreshIndexedStoreWork;
  // Queues reconcileActiveThemeAutomatically on the shared start-up reconciliation coordinator, owned by the
  // appearance store (a waiting request of that owner is replaced).
  std::function<void()> enqueueReconciliation;

  // Activation
  std::function<bool()> isApprovalActive;           // SystemIconApprovalActivity
  std::function<bool()> shouldDeferActivationWork;  // SystemIconDesktopRefreshCoordinator
  std::function<bool()> catalogRefreshFailed;       // MarketplaceStore
  std::function<void()> retryCatalogNow;

  // Setup guide
  std::function<void()> refreshSetupBanner;
  std::function<void()> reportAppManagementDenied;

  // Start-up side effects
  std::function<void()> linkItemActionsAndMigrate;  // iconActions.appearanceStore, migrateLegacyManualOverrides
  std::function<void()> startHelperPreparation;
  std::function<void()> reapplyCategoryIcons;       // CategoryIconController.reapplyIfNeeded

  // The rule-root monitor
  std::function<std::vector<std::string>()> monitoredRootPaths;
  std::function<void(std::vector<std::string> paths, std::function<void()> onChange)> updateRootMonitor;
  std::function<void()> stopRootMonitor;
  // Installs the observer told, on the main thread, whenever the monitor's trees become watched (its stream's
  // walk, which runs off the main thread, ended) or stop being watched; an empty observer removes it.
  std::function<void(std::function<void(bool watched)> observer)> observeRootMonitorReadiness;

  // The top-bar task: the automated theme apply, ended early through the token.
  std::function<QCoro::Task<void>(std::stop_token cancellation)> automatedThemeApply;

  // Where the window's notifications are observed; absent: the default centre.
  platform::NotificationCenter* notificationCenter = nullptr;
  // Where the tasks start, after the work already queued there; absent: the shared main executor.
  platform::MainExecutor* mainExecutor = nullptr;

  // The running application over the window's objects (held strongly by the closures), the shared
  // coordinators, the shared catalog and setup guide, the process arguments and environment. The top-bar task is
  // left to the caller (liveAutomatedThemeApply).
  static MainWindowLifecycleEnvironment live(std::shared_ptr<restoreall::IconRestoreAllController> restoreAllController,
                                             std::shared_ptr<rules::AppearanceStore> appearanceStore,
                                             std::shared_ptr<library::IconStorage> iconStorage,
                                             std::shared_ptr<mutations::IconActionController> iconActions,
                                             std::shared_ptr<mutations::ThemeApplicationController> themeActions,
                                             std::shared_ptr<categories::CategoryIconController> categoryController,
                                             std::shared_ptr<rules::AppearanceRootMonitor> appearanceRootMonitor,
                                             std::function<bool()> isIconMutationBusy);
};

// The window's own steps (navigation, panel and command state) that the lifecycle runs at its moments.
struct MainWindowLifecycleWindowSteps {
  std::function<void()> seedNavigationHistory;          // an empty history becomes the current folder
  std::function<void()> updateNavigationAvailability;
  std::function<void()> syncRuleLocationsWithFavorites;
  std::function<void()> publishIconPanelState;
  std::function<void()> publishRestoreAllCommandState;
  // The run flag changed: AppModel.isRestoringAllIcons first, then the command state.
  std::function<void(bool isRestoring)> restoringChanged;
  // hasDeferredActivationReconciliation changed (the window keeps a copy in its state).
  std::function<void(bool deferred)> deferredActivationChanged;
  // The rule roots became watched (true) or stopped being watched (false).
  std::function<void(bool watched)> rootWatchingChanged;
};

class MainWindowLifecycle final {
 public:
  // Installs the observers of the application's activation, "SidebarFoldersChanged" and
  // "DesktopIconRefreshDidFinish"; the destructor removes them and cancels the tasks.
  MainWindowLifecycle(MainWindowLifecycleEnvironment environment, MainWindowLifecycleWindowSteps steps);
  ~MainWindowLifecycle();
  MainWindowLifecycle(const MainWindowLifecycle&) = delete;
  MainWindowLifecycle& operator=(const MainWindowLifecycle&) = delete;

  // The window's content is shown: the appear steps in their order, then the start-up and top-bar tasks, and
  // the change handlers start from the values read now.
  void onAppear();
  // The content went away: the tasks are cancelled, the root monitor stops, the change handlers pause until the
  // next appearance.
  void onDisappear();

  // The appear steps alone, in order (seed history, navigation availability, item actions' link and migration,
  // rule locations, root monitor, daemon preparation, reconciliation request, indexed-store refresh, panel and
  // command state).
  void runAppearSteps();
  // Reapplies the saved category icons unless under unit tests or while a Restore All plan is pending; while the
  // plan is still being read, once the read found none.
  void runStartupTask();

  // Asks for a reconciliation of the active theme unless under unit tests, started with
  // "--clean-legacy-finder-icons", while Restore All runs, while its plan is pending or while its lease is held.
  void requestAutomaticReconciliation();

  // The application became active: the setup banner's refresh, then the activation reconciliation.
  void handleApplicationDidBecomeActive();
  // The activation reconciliation: nothing under unit tests or during an approval; deferred while the desktop
  // refresh asks for it; otherwise clears the deferral, retries a failed catalog and requests a reconciliation.
  void runActivationReconciliation();
  // "DesktopIconRefreshDidFinish": resumes a deferred activation reconciliation.
  void handleDesktopIconRefreshDidFinish();
  // "SidebarFoldersChanged": rule locations, the root monitor (not under unit tests), a reconciliation request.
  void handleSidebarFoldersChanged();

  // Re-reads the watched values and runs the handler of each that changed, in the window's order.
  void evaluateChangeHandlers();
  // The appearance snapshot or the category overrides changed (after the window was shown): republishes the
  // command state.
  void restoreAllInputsChanged();

  bool hasDeferredActivationReconciliation() const { return hasDeferredActivationReconciliation_; }
  bool isShown() const { return isShown_; }
  bool hasRunningTopBarTask() const { return topBarStop_.has_value(); }
  // True while the root monitor watches every rule root (its stream is ready).
  bool areRuleRootsWatched() const { return areRuleRootsWatched_; }

 private:
  platform::NotificationCenter& center() const;
  platform::MainExecutor& mainExecutor() const;
  // Runs work on the main executor's queue unless this lifecycle is gone by then.
  void later(std::function<void()> work);
  void updateRootMonitor();
  void startWatchers(const MainWindowWatchedValues& values);
  void setDeferredActivation(bool deferred);

  MainWindowLifecycleEnvironment environment_;
  MainWindowLifecycleWindowSteps steps_;
  std::vector<std::uint64_t> observerTokens_;
  bool hasDeferredActivationReconciliation_ = false;
  bool isShown_ = false;
  bool areRuleRootsWatched_ = false;
  std::optional<std::stop_source> topBarStop_;
  std::shared_ptr<bool> alive_;

  ChangeWatcher<std::optional<rules::UUID>> themeFeedbackWatcher_;
  ChangeWatcher<int> modificationVersionWatcher_;
  ChangeWatcher<bool> iconMutationBusyWatcher_;
  ChangeWatcher<bool> pendingPlanWatcher_;
  ChangeWatcher<bool> planLoadingWatcher_;
  bool startupTaskAwaitsPlan_ = false;
  bool reconciliationAwaitsPlan_ = false;
  ChangeWatcher<bool> indexedStoreWorkWatcher_;
  ChangeWatcher<bool> restoringWatcher_;
  ChangeWatcher<std::vector<std::string>> rootPathsWatcher_;
  bool lastFeedbackOpensAppManagement_ = false;
};

}  // namespace quillet::ui
