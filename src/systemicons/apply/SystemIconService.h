#pragma once
// The system-icon service: a namespace of free functions over process-wide state that is created lazily, once,
// by the first caller that needs it, and kept for the life of the process. This header gathers that state (through
// support/SystemIconServiceState.h: the five serial queues, the shared support objects, the operation registry,
// the dispatch helpers), the apply request that every
// step of an application-icon apply carries, and the apply entry.
//
// Threads: everything that decides something, touches the override store or the operation registry, or acts on
// a daemon reply runs on systemIconQueue(); all IconServices rendering runs on bridgeQueue(); image loading,
// alerts and every completion run on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/support/SystemIconServiceState.h"
#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/support/DesktopRefresh.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/support/OperationLease.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/support/PendingOverrides.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/support/ProofProgress.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/support/VerifiedInstallLedger.h"

namespace quillet::systemicons {

inline constexpr const char* kOperationInProgressMessage = "An icon update for this application is already in progress.";
inline constexpr const char* kApprovalInProgressMessage = "A system icon approval is already in progress.";
inline constexpr const char* kNoBundleIdentifierMessage = "The target application has no bundle identifier.";
inline constexpr const char* kExpectedGenerationChangedMessage =
    "The target application changed after its older pending icon was recovered. Apply the same icon explicitly again.";
inline constexpr const char* kInterruptedPreparationSkippedSuffix =
    " skipped this automatic icon update because its previous IconServices preparation was interrupted on this "
    "macOS build. Apply it explicitly to retry.";
inline constexpr const char* kPreviousPendingChangedMessage = "The previous pending icon changed before recovery.";
inline constexpr const char* kPreviousPendingUnverifiedMessage =
    "The previous pending icon changed before its application generation could be verified.";
inline constexpr const char* kExplicitRequestCapturedChangedMessage =
    "The target application changed after the explicit icon request was captured. Apply the icon explicitly again.";
// The refusal of a settlement whose recovery step is not available to it (services without the retirement); the
// pending override is kept as it is.
inline constexpr const char* kPendingRecoveryUnavailableMessage =
    "An earlier icon update of this application is still pending recovery. The pending recovery identity was "
    "preserved.";
inline constexpr const char* kExplicitApplicationMismatchMessage =
    "The explicit application does not match the older pending icon target. The pending recovery identity was "
    "preserved.";

// The nine arguments of an application-icon apply, as its callers give them.
struct SystemIconApplyRequest {
  std::string bundleIdentifier;
  // True for an explicit apply (a user action, an approval replay): daemon requests may register the daemon.
  bool allowsPrivilegedHelperRegistration = false;
  std::shared_ptr<SystemIconBoolCompletion> completion;
  std::string imageURL;                                     // the chosen image file (path or file URL)
  std::optional<platform::Bytes> imageData;                 // verified PNG bytes, when the caller has them
  std::optional<std::string> expectedTargetGenerationIdentifier;
  std::string applicationURL;                               // the application bundle (path or file URL)
  SystemIconRefreshDisposition refreshDisposition;
  // A helper-approval error may start the approval round trip; the replay after an approval passes false.
  bool approvalRecoveryAllowed = false;

  // registerIfNeeded for an explicit apply, requireEnabled for an automatic one.
  PrivilegedHelperRegistrationPolicy registrationPolicy() const {
    return allowsPrivilegedHelperRegistration ? PrivilegedHelperRegistrationPolicy::registerIfNeeded
                                              : PrivilegedHelperRegistrationPolicy::requireEnabled;
  }
};

// What the entry hands to the preparation road and to the Finder pre-mask road once it holds the bundle
// operation: the request, the generation C that it computed (the expected generation of every later step) and
// the operating-system version string it read.
struct SystemIconApplyHandOver {
  SystemIconApplyRequest request;
  std::string targetGenerationIdentifier;
  std::string operatingSystemVersion;
};

// What the entry hands to the settlement of an older pending override of the application (the captured pending
// override; the bundle operation stays held and belongs to the receiver).
struct SystemIconPendingReconciliationHandOver {
  enum class Road {
    // Reconcile at once: with `failure` set, fail (ending the operation); otherwise clean up without a
    // preparation, then apply again.
    reconcile,
    // An explicit apply of the same application: prepare the explicit reconciliation (PNG data on the main
    // thread when the request carries none), then continue it.
    prepareExplicitReconciliation,
  };
  Road road = Road::reconcile;
  std::optional<platform::Error> failure;
  SystemIconOverridePending capturedPendingOverride;
  std::optional<SystemIconOverridePending> refreshedPendingOverride;
  std::optional<std::string> targetGenerationIdentifier;  // C, when it was computed
  SystemIconApplyRequest request;
};

namespace SystemIconService {

// ---- The apply entry ----
// Everything the entry reaches outside itself, one role each (systemicons/apply/ApplyRoles.h). The roles are not owned
// and outlive the entry's call; every one is required except the authorisation. live() is the running application's.
struct ApplyEntryEnvironment {
  HelperApprovalState* approval = nullptr;
  HelperInstallation* installation = nullptr;
  // Absent: the user's authorisation is not checked.
  HelperAuthorisation* authorisation = nullptr;
  OperationLeases* leases = nullptr;
  PendingOverrideLookup* pendingOverrides = nullptr;
  TargetGenerations* generations = nullptr;
  FinderInfoInspection* finderInfo = nullptr;
  SystemVersion* system = nullptr;
  ReapplyMarks* reapplyMarks = nullptr;
  // The three roads: rendering on the bridge queue, the Finder pre-mask (which moves to the main thread itself),
  // the settlement of an older pending override. Each receives the bundle operation.
  ApplyRoads* roads = nullptr;
  // The failure report (no application URL).
  ApplicationOutcomeReporting* outcomes = nullptr;  // the failure reports (no application URL)
  std::string applicationDisplayName = "Quillet";

  static ApplyEntryEnvironment live();
};

// The entry of an application-icon apply; runs on systemIconQueue(). Refuses what must not start, takes the
// application's bundle operation and chooses one of the three roads; the outcome reaches the caller only
// through the completion, always on the main thread. Nothing is written before a hand-over.
void applyApplicationIcon(const ApplyEntryEnvironment& environment, SystemIconApplyRequest request);
void applyApplicationIcon(SystemIconApplyRequest request);
void applyApplicationIcon(const std::string& bundleIdentifier, bool allowsPrivilegedHelperRegistration,
                          std::shared_ptr<SystemIconBoolCompletion> completion, const std::string& imageURL,
                          std::optional<platform::Bytes> imageData,
                          std::optional<std::string> expectedTargetGenerationIdentifier,
                          const std::string& applicationURL, SystemIconRefreshDisposition refreshDisposition,
                          bool approvalRecoveryAllowed);
}  // namespace SystemIconService

}  // namespace quillet::systemicons
