#pragma once
// The two main-thread steps of the system-icon service that speak to the user: opening the helper approval
// settings when a new approval cycle begins, and presenting the failure of an operation whose completion asks
// for errors to be shown (the conflicting-helper alert, the quiet approval path, the restart alert or the
// generic "Icon Application Failed" alert, chosen by the helper client's error code).
#include <functional>
#include <memory>

#include "finder/AlertPresenter.h"
#include "platform/Error.h"

namespace quillet::systemicons {

class SystemIconApprovalCoordinator;
class SetupGuideController;

inline constexpr const char* kRestartToFinishSetupTitle = "Restart Your Mac to Finish Setup";

// What the failure presenter reaches outside itself.
struct OperationFailurePresentation {
  std::function<void(const platform::Error&)> presentConflictingIconDaemonAlert;
  // Marks approval as pending in the setup guide (a main-thread task).
  std::function<void()> noteHelperApprovalPending;
  // The restart alert (informational style, one "OK").
  std::function<void(const finder::AlertRequest&)> presentInformationalAlert;
  // The item icon manager's "Icon Application Failed" alert.
  std::function<void(const std::string& message)> presentFailureAlert;

  // The shared ones: the outcome report's conflicting-helper alert and the alerts presenter that the user
  // interface handed in (setAlertPresenter); without a presenter, alerts are only logged.
  static OperationFailurePresentation live();
};

namespace SystemIconService {

// Main thread. Moves a presenting approval cycle to waiting-for-resign (with its 10-second timer), marks
// approval as pending in the setup guide and, when the approval banner shows, opens Login Items.
void openHelperApprovalSettings(SystemIconApprovalCoordinator& coordinator, SetupGuideController& setupGuide);
void openHelperApprovalSettings();

// Main thread; blocks in a modal alert when it shows one.
void presentOperationFailure(const OperationFailurePresentation& presentation, const platform::Error& error);
void presentOperationFailure(const platform::Error& error);

// The presenter of the service's modal alerts, handed in by the user interface before the first operation.
void setAlertPresenter(std::shared_ptr<finder::AlertPresenter> presenter);
std::shared_ptr<finder::AlertPresenter> alertPresenter();

}  // namespace SystemIconService

}  // namespace quillet::systemicons
