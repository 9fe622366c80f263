#pragma once
// The restore of one application's own icon: the daemon puts back the icon-cache entries that the system
// installed for the application together with its Finder layer, then the saved icon is forgotten in the
// override registry, the bundle operation ends and the Dock and Finder are refreshed. The registry record is
// marked pending restore (a pending override folded into it) before the daemon is asked, and is removed only
// after a confirmed restore of an unchanged application, so an interrupted restore is finished at the next
// launch. An approval-required failure of an explicit restore goes through the approval round trip and is
// replayed once. When the daemon keeps the original icon in a transaction of an earlier generation of the
// application (updated, or removed and installed again, after its icon was installed, without the icon moving on
// to the new generation), that transaction's cache entries are put back at their own generation first, as an apply
// does before it reinstalls, and the restore is asked once more.
//
// restoreApplicationIcon runs on the system-icons queue (every caller dispatches it there); its steps and the
// finishing step run there too. The completion's body runs exactly once, on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/support/DesktopRefresh.h"
#include "systemicons/restore/HelperRestoreReply.h"
#include "systemicons/restore/RestoreRoles.h"
#include "systemicons/support/OperationLease.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

// What the restore reaches outside itself (the roles of RestoreRoles.h and those below it); live() wires the shared
// objects of the running application. Every role is required, the approval hand-off only by a restore that
// handles the helper approval.
struct ApplicationIconRestoreEnvironment {
  platform::DispatchQueue* serviceQueue = nullptr;
  // Whether an approval cycle holds automatic restores back.
  std::shared_ptr<HelperApprovalState> approval;
  // The application's bundle operation.
  std::shared_ptr<OperationLeases> leases;
  // The shared registry; throws when it cannot be created.
  std::shared_ptr<OverrideRegistryAccess> overrides;
  std::shared_ptr<const SystemIconReapplyMarkerStore> markerStore;
  // Throws platform::ErrorException when the application cannot be resolved.
  std::shared_ptr<TargetGenerations> generations;
  // The daemon restore with the application URL (cache entries and the Finder-layer "restore" together), through
  // its restoreWithApplication; the completion may run on any queue.
  std::shared_ptr<PendingRecoveryDaemon> daemon;
  // The daemon's inspection of the bundle's transaction and its restore of the cache entries at another generation
  // (no application URL): for a restore whose original icon the daemon keeps at an earlier generation of the
  // application.
  std::shared_ptr<SystemIconApplyHelperClient> helper;
  // The reply step (automatic legacy restore).
  HelperRestoreReplyEnvironment replyEnvironment;
  // The approval round trip: the helper client's verified fingerprint (any queue), then, on the main thread,
  // the coordinator's enqueue (true when a new cycle began) and the settings step of a new cycle.
  std::shared_ptr<HelperApprovalHandOff> approvalHandOff;
  // The shared desktop refresh coordinator.
  std::shared_ptr<DesktopRefreshRequests> desktopRefresh;
  // From any thread: a main-thread task ends the operation (invalidates and posts "RefreshFolderIcons" for a
  // given URL, logs and shows a failure, completes the completion).
  std::shared_ptr<ApplicationOutcomeReporting> outcomes;
  std::string applicationDisplayName = "Quillet";

  static ApplicationIconRestoreEnvironment live();
};

namespace SystemIconService {

// The approval operation key of an application: "application:" + bundle identifier.
std::string applicationApprovalKey(const std::string& bundleIdentifier);

// The daemon's refusal of a restore whose backup belongs to another generation of the application (code 90 of the
// icon-cache store; the same code for another macOS build shows an obsolete transaction in the inspection).
bool isOtherApplicationGenerationBackup(const std::optional<platform::Error>& result);

// After that refusal: inspects the bundle's transaction; when it is a manifested one of another generation of the
// application (updated, or removed and installed again, after its icon was installed, and the icon could not move
// on to the new generation), its cache entries are restored at their own generation (no application URL) and
// `again` runs, which asks the restore once more (the completed restore lets it through, with the Finder layer of
// the application as it is now). Otherwise `done` gets the refusal, or the error of that restore. Both run on the
// queue; the helper and the queue outlive the call.
void restoreEarlierGenerationBeforeRestoring(SystemIconApplyHelperClient& helper, platform::DispatchQueue& queue,
                                             const std::string& bundleIdentifier,
                                             const std::string& targetGenerationIdentifier, platform::Error refusal,
                                             std::function<void()> again,
                                             std::function<void(std::optional<platform::Error>)> done);

// See the header comment. Call on the environment's service queue.
void restoreApplicationIcon(const ApplicationIconRestoreEnvironment& environment,
                            bool allowsPrivilegedHelperRegistration,
                            std::shared_ptr<SystemIconBoolCompletion> completion, const std::string& bundleIdentifier,
                            const std::string& applicationURL, bool handlesHelperApproval,
                            const SystemIconRefreshDisposition& refreshDisposition);
void restoreApplicationIcon(bool allowsPrivilegedHelperRegistration,
                            std::shared_ptr<SystemIconBoolCompletion> completion, const std::string& bundleIdentifier,
                            const std::string& applicationURL, bool handlesHelperApproval,
                            const SystemIconRefreshDisposition& refreshDisposition);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
