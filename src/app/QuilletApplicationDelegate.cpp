/*
 * Turns the application's lifecycle events into calls on replaceable hooks. At launch the number
 * of maintenance flags decides: none leaves a normal start, one queues its work on the main
 * executor or a global queue, more end in a usage error. In normal runs the activation and
 * termination events drive the approval coordinator; maintenance runs leave it alone. Queued work
 * holds a plain pointer to the delegate, which must therefore outlive it.
 */
#include "app/QuilletApplicationDelegate.h"

#include <algorithm>

#include "app/LaunchModes.h"
#include "app/ProcessControl.h"
#include "app/QuilletStartupReconciliationCoordinator.h"
#include "maintenance/LegacyCleanupModes.h"
#include "maintenance/SystemIconRuntimeEntry.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace quillet::app {

QuilletApplicationDelegate::Hooks QuilletApplicationDelegate::Hooks::live() {
  Hooks hooks;
  // The function itself is stored, so each use asks for the arguments anew.
  hooks.arguments = processArguments;
  // Empty bodies, not unset hooks: the launch step calls them unchecked, and calling an empty
  // std::function throws.
  hooks.disableAutomaticWindowTabbing = [] {};
  hooks.useLightAppearance = [] {};
  hooks.prohibitActivation = [] {};
  // Qualified, since the plain name would find this struct's own member first.
  hooks.writeStandardError = [](std::string_view text) { app::writeStandardError(text); };
  hooks.exitProcess = [](int status) { endProcess(status); };
  hooks.startMainActorTask = [](std::function<void()> work) { platform::MainExecutor::shared().post(std::move(work)); };
  hooks.runOnUserInitiatedQueue = [](std::function<void()> work) {
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async(std::move(work));
  };
  hooks.approvalCoordinator = &systemicons::SystemIconApprovalCoordinator::shared();
  hooks.runSystemIconRuntimeMode = [](maintenance::QuilletSystemIconRuntime::Mode mode) {
    maintenance::QuilletSystemIconRuntime::runSystemIconRuntimeMode(mode);
  };
  hooks.runLegacyFinderItemCleanupMode = [](QuilletApplicationDelegate&) {
    // The cleanup's result becomes the exit status, so the process ends inside the queued work.
    endProcess(maintenance::runLegacyFinderItemCleanupMode(maintenance::ModeEnvironment::live(processArguments())));
  };
  hooks.runLegacyFinderCleanupMode = [](QuilletApplicationDelegate&) {
    endProcess(maintenance::runLegacyFinderCleanupMode(maintenance::ModeEnvironment::live(processArguments())));
  };
  return hooks;
}

QuilletApplicationDelegate::QuilletApplicationDelegate(Hooks hooks) : hooks_(std::move(hooks)) {}

bool QuilletApplicationDelegate::isMaintenanceRun() const {
  return maintenanceModeFlagCount(hooks_.arguments()) > 0;
}

void QuilletApplicationDelegate::applicationDidFinishLaunching() {
  hooks_.disableAutomaticWindowTabbing();
  hooks_.useLightAppearance();
  if (maintenanceModeFlagCount(hooks_.arguments()) == 0) return;

  hooks_.prohibitActivation();
  const std::vector<std::string> arguments = hooks_.arguments();
  // Two flags give a count of 2 and end with status 64.
  if (maintenanceModeFlagCount(arguments) != 1) {
    hooks_.writeStandardError(kOneMaintenanceModeMessage);
    hooks_.exitProcess(kMaintenanceUsageStatus);
    return;
  }
  const auto mode = maintenance::QuilletSystemIconRuntime::requestedMode(arguments);
  const bool itemCleanup =
      std::find(arguments.begin(), arguments.end(), "--clean-legacy-finder-items") != arguments.end();
  if (mode) {
    // The mode is copied into the task, which may run after this function's locals are gone.
    hooks_.startMainActorTask([this, mode = *mode] { hooks_.runSystemIconRuntimeMode(mode); });
  } else if (itemCleanup) {
    hooks_.startMainActorTask([this] { hooks_.runLegacyFinderItemCleanupMode(*this); });
  } else {
    // The count is exactly one and neither test above matched, so the flag left is the other
    // cleanup's; this one runs on the global queue, not the main executor.
    hooks_.runOnUserInitiatedQueue([this] { hooks_.runLegacyFinderCleanupMode(*this); });
  }
}

void QuilletApplicationDelegate::applicationDidResignActive() {
  if (isMaintenanceRun()) return;
  // A cycle waiting for the user to leave now waits for the return.
  hooks_.approvalCoordinator->noteApplicationDidResignActive();
}

void QuilletApplicationDelegate::applicationDidBecomeActive() {
  // The application's own notice, observed by the start-up reconciliation coordinator.
  platform::NotificationCenter::defaultCenter().post(kApplicationDidBecomeActiveNotification);
  // Tested after the post, so observers get the notice in a maintenance run too.
  if (isMaintenanceRun()) return;
  // On the return the cycle polls the approval state (first attempt).
  hooks_.approvalCoordinator->noteApplicationDidBecomeActive();
}

void QuilletApplicationDelegate::applicationWillTerminate() {
  if (isMaintenanceRun()) return;
  hooks_.approvalCoordinator->cancelPendingOperations();
}

}  // namespace quillet::app
