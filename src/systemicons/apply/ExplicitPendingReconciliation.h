#pragma once
// An apply that finds an older pending override of the application settles it first and then starts again from
// the top with the image bytes and generation that the explicit preparation verified. Settling takes one of
// three routes: a confirmed Finder rollback is cleaned up; an interrupted preparation on the running OS build at
// an unchanged generation is rolled back by a Finder-layer abort through the pending recovery pipeline; anything
// else is decided by the daemon's inspection of the application's transaction. Every error leaves the older
// override in the store.
//
// Every step runs on the system-icons queue except the daemon requests and the final report (main thread). The
// apply's bundle operation is held from the apply entry until the reconciliation ends, on every path.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/apply/PendingRecoveryPipeline.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

// kConfirmedPendingChangedBeforeCleanupMessage is the pending recovery's (PendingRecoveryPipeline.h).
inline constexpr const char* kPendingTargetUnavailableMessage =
    "The previous pending icon target is unavailable for safe recovery.";
inline constexpr const char* kApplicationChangedAfterPreparationMessage =
    "The application changed after its explicit pending reconciliation was prepared. Its recovery identity was "
    "preserved.";
inline constexpr const char* kNoVerifiedReconciliationProofMessage =
    "The older pending icon has no verified explicit reconciliation proof. Its recovery identity was preserved.";
inline constexpr const char* kVerifiedRequestConflictMessage =
    "The verified recursive icon request conflicts with the application generation or image captured before "
    "pending recovery. Apply the icon explicitly again.";

struct ExplicitPendingReconciliationEnvironment {
  PendingRecoveryServicesPtr recovery;
  // The roles (systemicons/apply/ApplyRoles.h), all required, not owned; they outlive every step of the reconciliation.
  SystemVersion* system = nullptr;
  ApplicationPaths* paths = nullptr;
  // A new apply, run on the system-icons queue.
  ApplyRestart* restart = nullptr;
  // The failure report on the main thread (no application URL).
  ApplicationOutcomeReporting* outcomes = nullptr;  // the failure reports (no application URL)

  static std::shared_ptr<const ExplicitPendingReconciliationEnvironment> live();
};
using ExplicitPendingReconciliationEnvironmentPtr = std::shared_ptr<const ExplicitPendingReconciliationEnvironment>;

namespace SystemIconService {

// The apply entry's hand-over (system-icons queue): refuses with its failure, prepares the explicit
// reconciliation, or reconciles without a preparation.
void reconcilePendingOverride(const ExplicitPendingReconciliationEnvironmentPtr& environment,
                              SystemIconPendingReconciliationHandOver handOver);

// The continuation of the preparation: a failed preparation is reported; otherwise the older override is
// settled and the apply resumed.
void continueExplicitPendingReconciliation(const ExplicitPendingReconciliationEnvironmentPtr& environment,
                                           std::optional<ExplicitPendingPreparationResult> preparation,
                                           SystemIconOverridePending captured, SystemIconApplyRequest request);

// Settles the captured older pending override; the completion runs once on the system-icons queue.
void reconcileOlderPendingOverride(const ExplicitPendingReconciliationEnvironmentPtr& environment,
                                   const SystemIconOverridePending& captured, const std::string& bundleIdentifier,
                                   const std::string& operatingSystemVersion, bool explicitWork,
                                   const std::optional<ExplicitPendingReconciliationPreparation>& preparation,
                                   PendingRecoveryCompletion completion);

// Ends the bundle operation, then reports the failure or starts the apply again with the verified values.
void resumeApplyAfterPendingReconciliation(const ExplicitPendingReconciliationEnvironmentPtr& environment,
                                           std::optional<platform::Error> error,
                                           const std::optional<ExplicitPendingReconciliationPreparation>& preparation,
                                           SystemIconApplyRequest request);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
