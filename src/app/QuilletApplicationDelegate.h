#pragma once
// The application delegate: launch settings, the maintenance-mode dispatch, the activation changes that drive
// the helper-approval cycle, and the cancellation of pending approval work at termination. Its collaborators
// are hooks, so that the window layer can supply the platform settings and tests can watch every effect.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/MaintenanceArguments.h"
#include "systemicons/support/ApprovalCoordinator.h"

namespace quillet::app {

inline constexpr int kMaintenanceUsageStatus = 64;
inline constexpr std::string_view kOneMaintenanceModeMessage =
    "Quillet accepts exactly one maintenance mode per run.\n";

class QuilletApplicationDelegate final {
 public:
  struct Hooks {
    std::function<std::vector<std::string>()> arguments;           // the live process arguments
    std::function<void()> disableAutomaticWindowTabbing;          // process-wide window setting
    std::function<void()> useLightAppearance;                     // light appearance, whatever the system says
    std::function<void()> prohibitActivation;                     // background process: no window, no menu
    std::function<void(std::string_view)> writeStandardError;     // failures ignored
    std::function<void(int)> exitProcess;                         // ends the process (returns only in tests)
    std::function<void(std::function<void()>)> startMainActorTask;
    std::function<void(std::function<void()>)> runOnUserInitiatedQueue;
    systemicons::SystemIconApprovalCoordinator* approvalCoordinator = nullptr;
    std::function<void(maintenance::QuilletSystemIconRuntime::Mode)> runSystemIconRuntimeMode;
    std::function<void(QuilletApplicationDelegate&)> runLegacyFinderItemCleanupMode;
    std::function<void(QuilletApplicationDelegate&)> runLegacyFinderCleanupMode;

    // The process's own: live arguments, standard error, the main executor, the global queue, the shared
    // approval coordinator and the maintenance mode entries; the three settings do nothing until the window
    // layer sets them.
    static Hooks live();
  };

  explicit QuilletApplicationDelegate(Hooks hooks);

  Hooks& hooks() { return hooks_; }

  void applicationDidFinishLaunching();
  void applicationDidResignActive();
  void applicationDidBecomeActive();
  void applicationWillTerminate();

 private:
  bool isMaintenanceRun() const;

  Hooks hooks_;
};

}  // namespace quillet::app
