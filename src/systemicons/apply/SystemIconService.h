#pragma once
// The system-icon service: a namespace of free functions over process-wide state that is created lazily, once,
// by the first caller that needs it, and kept for the life of the process. This header gathers that state (the
// five serial queues, the shared support objects, the operation registry), the small dispatch helpers that
// move work between the system-icons queue, the bridge queue and the main thread, the apply request that every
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

// ---- Queues (serial, created once; systemIconQueue, bridgeQueue and prewarmQueue are declared with the
// bridge wrappers) ----
// "orvex.Quillet.system-icons.ownership-prewarm".
platform::DispatchQueue& ownershipPrewarmQueue();

// ---- Shared objects (created once, never destroyed) ----
const SystemIconReapplyMarkerStore& reapplyMarkerStore();
const SystemIconVerifiedInstallLedger& verifiedInstallLedger();
// The override store of the running application (default directory for the main bundle's identifier, the
// standard user defaults, the workspace's application resolver, the user's home). Throws the location error
// when the user's Library cannot be known; the first successful call creates it.
SystemIconOverrideStore& overrideStore();
// systemIconQueue() only.
BundleOperationRegistry& operationRegistry();
SystemIconApprovalActivity& approvalActivity();
SystemIconApprovalCoordinator& approvalCoordinator();
SystemIconDesktopRefreshCoordinator& desktopRefreshCoordinator();

// ---- Dispatch helpers ----
// Queues the work on systemIconQueue() and returns at once.
void performOnSystemIconQueue(std::function<void()> work);

// Runs the body on the main thread and hands back its result; its exception is rethrown to the caller. On the
// main thread the body runs at once; elsewhere the caller blocks until the main executor ran it. Never call
// these from a queue that the main thread waits on.
void syncOnMain(const std::function<void()>& body);
platform::Bytes syncOnMainReturningData(const std::function<platform::Bytes()>& body);
template <class T>
T syncOnMainReturningObject(const std::function<T()>& body) {
  std::optional<T> value;
  syncOnMain([&] { value.emplace(body()); });
  return std::move(*value);
}

// Calls the body at once, on the caller's thread, with the shared override store (a failure to create the store
// is the body's failure), then delivers its result to the completion from a task on the main thread.
void withOverrideStoreOnMainActor(const std::function<void(SystemIconOverrideStore&)>& body,
                                  std::function<void(std::optional<platform::Error>)> completion);

// Tells the workspace that the file system changed at the URL's path.
void noteFileSystemChanged(const std::string& fileURL);

// The saved-icon inventory for Restore All, read on the system-icons queue; the awaiting coroutine resumes on
// the main thread. Throws platform::ErrorException with the store's error.
QCoro::Task<SystemIconOverrideRestoreInventory> savedRestoreInventory();

// ---- Outcome ----
// The item icon manager's image cache, which the outcome report invalidates (set by the composition root).
void setOutcomeImageCache(std::function<void(const std::string& fileURL)> invalidate, std::function<void()> removeAll);
// The outcome report's environment of the running application.
OutcomeReportingEnvironment liveOutcomeReportingEnvironment();
// From any thread: a main-thread task ends the operation with the outcome report (with an application URL:
// invalidates its cached image and posts "RefreshFolderIcons"; a failure is logged and, when the completion
// shows errors, presented by presentOperationFailure).
void reportOutcomeOnMainActor(const std::optional<std::string>& applicationURL, std::optional<platform::Error> result,
                              std::shared_ptr<SystemIconBoolCompletion> completion);

// ---- The apply entry ----
// Everything the entry reaches outside itself, one role each (systemicons/ApplyRoles.h). The roles are not owned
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
