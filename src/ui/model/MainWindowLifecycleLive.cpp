// The main window's lifecycle over the running application: the window's objects, the shared coordinators, the
// shared catalog and setup guide, and the process's arguments and environment.
#include <utility>

#include "app/LaunchModes.h"
#include "app/QuilletStartupReconciliationCoordinator.h"
#include "catalog/MarketplaceStore.h"
#include "categories/CategoryIconController.h"
#include "library/IconStorage.h"
#include "mutations/IconActionController.h"
#include "mutations/IconMutationCoordinator.h"
#include "mutations/ThemeApplicationController.h"
#include "restoreall/IconRestoreAllController.h"
#include "rules/AppearanceRootMonitor.h"
#include "rules/AppearanceStore.h"
#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/support/DesktopRefresh.h"
#include "systemicons/restore/HelperLaunchPreparation.h"
#include "systemicons/helperclient/SetupGuide.h"
#include "ui/model/MainWindowLifecycle.h"

namespace quillet::ui {

// Each closure captures the shared pointers it needs by value, so copying the environment copies
// that shared ownership. The process-wide services are not captured: their closures call shared()
// at the moment of use, so nothing is asked of them while the environment is being built.
MainWindowLifecycleEnvironment MainWindowLifecycleEnvironment::live(
    std::shared_ptr<restoreall::IconRestoreAllController> restoreAllController,
    std::shared_ptr<rules::AppearanceStore> appearanceStore, std::shared_ptr<library::IconStorage> iconStorage,
    std::shared_ptr<mutations::IconActionController> iconActions,
    std::shared_ptr<mutations::ThemeApplicationController> themeActions,
    std::shared_ptr<categories::CategoryIconController> categoryController,
    std::shared_ptr<rules::AppearanceRootMonitor> appearanceRootMonitor, std::function<bool()> isIconMutationBusy) {
  using RecoveryAction = mutations::ThemeApplicationController::Feedback::RecoveryAction;
  MainWindowLifecycleEnvironment e;
  e.isRunningUnitTests = app::isRunningUnitTests();
  e.arguments = app::processArguments();
  // Counted from the list stored just above, so the arguments have to be assigned first.
  e.maintenanceModeFlagCount = app::maintenanceModeFlagCount(e.arguments);

  // Every call asks the objects again and caches nothing. Comparing one result with the next is
  // left to the change watchers.
  e.readWatchedValues = [restoreAllController, appearanceStore, iconActions, themeActions, isIconMutationBusy] {
    MainWindowWatchedValues values;
    // Without feedback both fields keep their defaults, no id and false, so a dismissed feedback
    // reads as a change from some id to none.
    if (const auto& feedback = themeActions->feedback()) {
      values.themeFeedbackID = feedback->id;
      values.themeFeedbackOpensAppManagement = feedback->recoveryAction == RecoveryAction::openAppManagementSettings;
    }
    values.itemModificationVersion = iconActions->modificationVersion();
    // An empty closure counts as not busy. Calling it unchecked would throw
    // std::bad_function_call.
    values.isIconMutationBusy = isIconMutationBusy && isIconMutationBusy();
    values.hasPendingPlan = restoreAllController->hasPendingPlan();
    values.isLoadingPlan = restoreAllController->isLoadingPlan();
    values.hasIndexedStoreWork = restoreAllController->hasIndexedStoreWork();
    values.isRestoring = restoreAllController->isRestoring();
    values.monitoredRootPaths = appearanceStore->monitoredRootPaths();
    return values;
  };

  e.isRestoring = [restoreAllController] { return restoreAllController->isRestoring(); };
  e.hasPendingPlan = [restoreAllController] { return restoreAllController->hasPendingPlan(); };
  e.isLoadingPlan = [restoreAllController] { return restoreAllController->isLoadingPlan(); };
  // The lease is read from the shared coordinator and the run flag above from this window's
  // controller, so the two answers are separate facts and a guard has to ask both.
  e.isRestoreAllActive = [] { return mutations::IconMutationCoordinator::shared().isRestoreAllActive(); };
  // Only forwards the controller's task. Nothing is awaited here, so its completion reaches
  // whoever awaits the returned task.
  e.refreshIndexedStoreWork = [restoreAllController] { return restoreAllController->refreshIndexedStoreWork(); };
  // The queued operation holds the store and the library weakly; the owner is the store's identity.
  e.enqueueReconciliation = [weakStore = std::weak_ptr<rules::AppearanceStore>(appearanceStore),
                             weakLibrary = std::weak_ptr<library::IconStorage>(iconStorage),
                             owner = static_cast<const void*>(appearanceStore.get())] {
    // The inner lambda copies both weak pointers, so a queued request doesn't depend on this
    // environment still existing when it runs. The owner address is computed once, when the
    // closure is made, and is passed on purely as an identity: every request from this environment
    // carries the same one, while an environment built over another live store carries a different
    // one.
    app::QuilletStartupReconciliationCoordinator::shared().enqueueReconciliation(owner, [weakStore, weakLibrary] {
      return app::QuilletStartupReconciliationCoordinator::reconcileActiveThemeAutomatically(weakStore, weakLibrary);
    });
  };

  e.isApprovalActive = [] { return systemicons::SystemIconApprovalActivity::shared().isActive(); };
  e.shouldDeferActivationWork = [] {
    return systemicons::SystemIconDesktopRefreshCoordinator::shared().isSuppressingActivation();
  };
  // Asking and retrying are separate closures, so the caller decides whether a retry is due;
  // retryCatalogNow itself doesn't look at the failure flag here.
  e.catalogRefreshFailed = [] { return catalog::MarketplaceStore::shared().catalogRefreshFailed(); };
  e.retryCatalogNow = [] { catalog::MarketplaceStore::shared().retryCatalogNow(); };

  e.refreshSetupBanner = [] { systemicons::SetupGuideController::shared().refreshBanner(); };
  e.reportAppManagementDenied = [] { systemicons::SetupGuideController::shared().reportAppManagementDenied(); };

  // The store is linked before the migration starts. The migration takes no arguments, so the link
  // is how this closure makes the store available to it.
  e.linkItemActionsAndMigrate = [iconActions, appearanceStore] {
    iconActions->setAppearanceStore(appearanceStore);
    iconActions->migrateLegacyManualOverrides();
  };
  e.startHelperPreparation = [] { systemicons::SystemIconService::startHelperPreparation(); };
  e.reapplyCategoryIcons = [categoryController] { categoryController->reapplyIfNeeded(); };

  e.monitoredRootPaths = [appearanceStore] { return appearanceStore->monitoredRootPaths(); };
  e.updateRootMonitor = [appearanceRootMonitor](std::vector<std::string> paths, std::function<void()> onChange) {
    appearanceRootMonitor->update(std::move(paths), std::move(onChange));
  };
  e.stopRootMonitor = [appearanceRootMonitor] { appearanceRootMonitor->stop(); };
  // The observer is passed on unchanged, an empty one included, because that is how a caller
  // removes the one installed earlier.
  e.observeRootMonitorReadiness = [appearanceRootMonitor](std::function<void(bool)> observer) {
    appearanceRootMonitor->setReadinessObserver(std::move(observer));
  };
  // The notification centre and the main executor are still null here, which selects the defaults
  // described at their declarations.
  return e;
}

}  // namespace quillet::ui
