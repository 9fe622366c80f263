/*
 * Turns a failed operation into at most one callback, picked by the error's domain and code, and
 * passes an approval request to the coordinator and then the setup guide. The callbacks sit in a
 * struct of functions, so the choice is separate from the effects; live() fills it with the
 * service's own. Alerts built here end in runAlert, which uses the presenter stored by
 * setAlertPresenter, or the log when none is stored. That presenter is process-wide state behind a
 * mutex.
 */
#include "systemicons/support/HelperApprovalSettings.h"

#include <mutex>

#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/SetupGuide.h"
#include "systemicons/support/SystemIconServiceState.h"

namespace quillet::systemicons {

namespace {

struct PresenterSlot {
  std::mutex lock;
  std::shared_ptr<finder::AlertPresenter> presenter;
};

// Created on first use and never deleted, so the mutex and presenter stay valid for code that
// still runs during process exit.
PresenterSlot& presenterSlot() {
  static PresenterSlot* slot = new PresenterSlot();
  return *slot;
}

void logUnshownAlert(const finder::AlertRequest& request) {
  platform::Logger(platform::MainBundle::identifierOrFallback(), "icons")
      .error("{}: {}", {platform::pub(request.messageText), platform::pub(request.informativeText)});
}

void runAlert(const finder::AlertRequest& request) {
  // The local shared_ptr keeps the presenter alive for the whole modal run, even if it is replaced
  // meanwhile. The slot's lock is already released here, so an open alert doesn't block the
  // accessors.
  if (auto presenter = SystemIconService::alertPresenter()) {
    presenter->runModal(request);
  } else {
    logUnshownAlert(request);
  }
}

}  // namespace

OperationFailurePresentation OperationFailurePresentation::live() {
  OperationFailurePresentation presentation;
  presentation.presentConflictingIconDaemonAlert = [](const platform::Error& error) {
    SystemIconService::presentConflictingIconDaemonAlert(SystemIconService::liveOutcomeReportingEnvironment(), error);
  };
  presentation.noteHelperApprovalPending = [] { SystemIconService::noteHelperApprovalPending(); };
  presentation.presentInformationalAlert = [](const finder::AlertRequest& request) { runAlert(request); };
  presentation.presentFailureAlert = [](const std::string& message) {
    runAlert(finder::AlertRequest{"Icon Application Failed", message, {"OK"}});
  };
  return presentation;
}

namespace SystemIconService {

void openHelperApprovalSettings(SystemIconApprovalCoordinator& coordinator, SetupGuideController& setupGuide) {
  // A presenting cycle now waits for the user to leave the application (with the coordinator's timer for the
  // cycle's generation); any other phase is left alone.
  coordinator.beginWaitingForResign();
  // Pending approval, the banner, Login Items and the poll chain of the newest generation.
  setupGuide.markHelperApprovalPending();
}

void openHelperApprovalSettings() { openHelperApprovalSettings(approvalCoordinator(), SetupGuideController::shared()); }

void presentOperationFailure(const OperationFailurePresentation& presentation, const platform::Error& error) {
  // Codes are only meaningful within their domain: the same number from another domain must skip
  // the switch and get the generic alert.
  if (error.domain == kPrivilegedHelperErrorDomain) {
    switch (error.code) {
      case static_cast<std::int64_t>(PrivilegedHelperFailure::Case::conflictingIconDaemons):
        // An unset callback is skipped, since calling an empty std::function throws. The return
        // still follows, so a recognized code never falls through to the generic alert.
        if (presentation.presentConflictingIconDaemonAlert) presentation.presentConflictingIconDaemonAlert(error);
        return;
      case static_cast<std::int64_t>(PrivilegedHelperFailure::Case::approvalRequired):
        if (presentation.noteHelperApprovalPending) presentation.noteHelperApprovalPending();
        return;
      case static_cast<std::int64_t>(PrivilegedHelperFailure::Case::systemRestartRequired):
        if (presentation.presentInformationalAlert) {
          presentation.presentInformationalAlert(finder::AlertRequest{kRestartToFinishSetupTitle, error.description, {"OK"}});
        }
        return;
      default:
        break;
    }
  }
  if (presentation.presentFailureAlert) presentation.presentFailureAlert(error.description);
}

void presentOperationFailure(const platform::Error& error) {
  presentOperationFailure(OperationFailurePresentation::live(), error);
}

void setAlertPresenter(std::shared_ptr<finder::AlertPresenter> presenter) {
  PresenterSlot& slot = presenterSlot();
  std::lock_guard guard(slot.lock);
  // Storing null brings back the log-only path.
  slot.presenter = std::move(presenter);
}

std::shared_ptr<finder::AlertPresenter> alertPresenter() {
  PresenterSlot& slot = presenterSlot();
  std::lock_guard guard(slot.lock);
  // The copy is made before the guard unlocks, so the caller gets its own reference.
  return slot.presenter;
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
