#pragma once
// The system-icon service's process-wide state: created lazily, once, by the first caller that needs it, and kept
// for the life of the process (the serial queues, the shared support objects, the operation registry), the small
// dispatch helpers that move work between the system-icons queue, the bridge queue and the main thread, and the
// outcome report. The apply request and the apply entry are in apply/SystemIconService.h.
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

}  // namespace SystemIconService

}  // namespace quillet::systemicons
