#pragma once
// Start-up preparation of the privileged daemon: IconServices is checked (and repaired) on the bridge queue, then
// the helper client's preflight runs, registering the daemon only when the caller allows it. The two start-up
// entries decide, once per build of the application, whether that preparation registers the daemon or only
// checks it; they never report an error to their caller, they log it.
//
// The build for which start-up preparation last ran is remembered in the standard user defaults under
// "startupHelperInstallRequestedForBuild", written before the preparation starts and never cleared here, so a
// failed registration at the first launch of a build is not repeated at a later start-up of the same build.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/restore/RestoreRoles.h"
#include "systemicons/support/IconServicesHealth.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::systemicons {

inline constexpr const char* kStartupHelperInstallRequestedForBuildKey = "startupHelperInstallRequestedForBuild";
inline constexpr const char* kHelperPreflightKeyPrefix = "helper-preflight-";

using HelperPreparationCompletion = std::function<void(std::optional<platform::Error>)>;

// Everything the preparation reaches outside itself (the roles of RestoreRoles.h); live() is the running
// application's. Every member is required.
struct HelperLaunchPreparationEnvironment {
  platform::DispatchQueue* bridgeQueue = nullptr;
  std::shared_ptr<LaunchApplication> application;
  // Bridge queue only.
  std::shared_ptr<IconServicesHealthCheck> iconServicesHealth;
  // The approval cycle's activity flag.
  const SystemIconApprovalActivity* approvalActivity = nullptr;
  std::shared_ptr<HelperLaunchClient> helper;
  std::shared_ptr<HelperApprovalEntry> approval;
  std::shared_ptr<platform::UserDefaults> defaults;
  platform::Logger appLog{"orvex.Quillet", "app"};

  static HelperLaunchPreparationEnvironment live();
};

namespace SystemIconService {

// Health check on the bridge queue, then the preflight from the main thread. Returns at once; the completion is
// called exactly once, on the main thread.
void scheduleOnBridgeQueue(const std::shared_ptr<const HelperLaunchPreparationEnvironment>& environment,
                           bool registrationAllowed, HelperPreparationCompletion completion);
void scheduleOnBridgeQueue(bool registrationAllowed, HelperPreparationCompletion completion);

// Start-up preparation without completion (main thread).
void startHelperPreparation(const std::shared_ptr<const HelperLaunchPreparationEnvironment>& environment);
void startHelperPreparation();

// The same decisions; the completion is called exactly once: at once when nothing is to be done, otherwise
// after the preparation's result was logged (main thread).
void prepareHelperAtLaunch(const std::shared_ptr<const HelperLaunchPreparationEnvironment>& environment,
                           std::function<void()> completion);
void prepareHelperAtLaunch(std::function<void()> completion);

// Completion adapters: log a failure (see the source for which ones stay silent), then call next.
void logStartupPreflightResult(const HelperLaunchPreparationEnvironment& environment,
                               const std::optional<platform::Error>& result, const std::function<void()>& next);
void logStartupRegistrationResult(const HelperLaunchPreparationEnvironment& environment,
                                  const std::optional<platform::Error>& result, const std::function<void()>& next);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
