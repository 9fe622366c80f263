#pragma once
// The middle of an application icon apply: from the prepared replacement cache entries (or the preparation's
// failure) to the privileged daemon's install reply. The requested icon is staged as a pending override before
// anything is sent, the application generation is verified (twice on the entries road), and the entries join the
// helper client's install group commit. An application whose bundle carries Finder's custom-icon flag is first
// masked through a daemon ticket that the application applies itself; every failure while the mask may be on
// rolls it back with an "abort" mutation or says that the rollback could not be confirmed, and the pending override
// is then kept for the pending Finder-preparation recovery.
//
// Every step runs on the system-icons queue unless its comment says otherwise; replies of the helper client arrive
// on its own queues and are moved onto the system-icons queue before anything is decided. Every step carries the
// apply request, and the request carries the services the steps reach, so tests drive the same steps with a
// scripted helper client and their own stores.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "contract/HelperWireRecords.h"
#include "finder/FinderIconMetadata.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/support/DesktopRefresh.h"
#include "systemicons/support/OperationLease.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/support/PendingOverrides.h"
#include "systemicons/apply/PreMaskReplyGate.h"
#include "systemicons/helperclient/PrivilegedHelperInstallGroupCommit.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "systemicons/apply/SystemIconService.h"
#include "systemicons/support/VerifiedInstallLedger.h"

namespace quillet::systemicons {

using HelperCompletion = std::function<void(std::optional<platform::Error>)>;

inline constexpr const char* kTargetApplicationChangedPrefix =
    "The target application changed while its icon cache entries were being prepared. ";
inline constexpr const char* kTargetApplicationChangedSuffix = " preserved the request for a safe retry.";
inline constexpr const char* kPendingChangedBeforeFinderAbandonMessage =
    "The pending icon changed before its failed Finder preparation could be abandoned.";
inline constexpr const char* kPendingChangedBeforeCommitMessage =
    "The pending icon changed before the successful Helper request could be committed.";
inline constexpr double kInstallRetryDelaySeconds = 0.25;

struct SystemIconApplyStepRequest;
struct InstallReplyContext;

// The prepared entries and the PNG bytes they were rendered from.
struct PreparedCacheEntries {
  SystemIconCacheEntries entries;
  platform::Bytes imageData;
};

// Cache entry preparation's answer when IconServices reported (bridge code 6) that the application's own custom
// icon owns the entries.
struct FinderPreMaskCandidate {
  platform::Bytes persistenceData;
  platform::Error collisionError;
};

using CacheEntryPreparationResult = std::variant<PreparedCacheEntries, FinderPreMaskCandidate, platform::Error>;
using CacheEntriesOrError = std::variant<SystemIconCacheEntries, platform::Error>;

// The inputs of the abandon after an aborted Finder preparation.
struct FinderPreparationAbandon {
  platform::Error primaryError;
  std::optional<platform::Error> abortError;
  bool abortFailed = false;
  std::string bundleIdentifier;
  SystemIconOverrideStagingToken stagingToken;
  std::shared_ptr<SystemIconBoolCompletion> completion;
};

// Everything the apply steps reach outside themselves. The service's shared state builds the live form; tests
// build their own.
struct SystemIconApplyServices {
  platform::DispatchQueue* systemIconQueue = nullptr;
  platform::DispatchQueue* bridgeQueue = nullptr;
  std::shared_ptr<const SystemIconOverrideStore> overrideStore;
  std::shared_ptr<const SystemIconReapplyMarkerStore> reapplyMarkerStore;
  std::shared_ptr<const SystemIconVerifiedInstallLedger> verifiedInstallLedger;
  // The helper client (liveApplyHelperClient() in the running application).
  std::shared_ptr<SystemIconApplyHelperClient> helper;

  // The current target generation identifier (the current user's home directory); throws platform::ErrorException.
  std::function<std::string(const std::string& applicationURL, const std::string& bundleIdentifier)>
      targetGenerationIdentifier;
  // FinderInfo inspection of the bundle; throws.
  std::function<finder::FinderInspection(const std::string& applicationURL)> inspectFinderInfo;
  // Main thread: the PNG data of an image file; throws platform::ErrorException.
  std::function<platform::Bytes(const std::string& imageURL)> loadOverridePNGData;
  // Posts work to the main thread (an unstructured main-actor task).
  std::function<void(std::function<void()>)> runOnMain;

  // The operation registry (system-icons queue).
  std::function<void(const std::string& bundleIdentifier)> endBundleOperation;
  std::function<std::optional<std::string>(const std::string& bundleIdentifier)> operationIndexEpoch;
  std::function<std::optional<std::string>()> currentIndexEpoch;

  // Main thread: logs a failure, shows it when asked, empties the icon caches on success, completes.
  std::function<void(const std::optional<std::string>& applicationURL, const std::optional<platform::Error>& result,
                     const std::shared_ptr<SystemIconBoolCompletion>& completion)>
      reportOutcome;
  // The shared desktop refresh coordinator's enqueue.
  RefreshAction enqueueDesktopRefresh;
  // The approval hand-off (coordinator, settings, main thread); its verifiedHelperFingerprint is the helper's.
  SystemIconService::ApprovalEntryEnvironment approval;

  std::string applicationDisplayName = "Quillet";
  platform::Logger iconsLog{"orvex.Quillet", "icons"};
  double retryDelaySeconds = kInstallRetryDelaySeconds;

  // ---- The other steps of the apply, wired by the service ----
  // The apply entry, run on the system-icons queue (the replay after an approval).
  std::function<void(SystemIconApplyRequest request)> applyApplicationIcon;
  // Bridge queue, synchronous: generation check, marker, render, marker removal.
  std::function<void(const std::string& applicationURL, const std::string& bundleIdentifier,
                     const std::string& expectedTargetGenerationIdentifier, const std::string& operatingSystemVersion,
                     const platform::Bytes& imageData, std::function<void(CacheEntriesOrError)> completion)>
      prepareReapplyCacheEntries;
  // System-icons queue: ends the bundle operation and reports.
  std::function<void(FinderPreparationAbandon abandon, std::shared_ptr<const SystemIconApplyServices> services)>
      abandonFailedFinderPreparation;
  // The retry after a failed install (system-icons queue unless stated): the pending override and application
  // checked again (none: may go on).
  std::function<std::optional<platform::Error>(const InstallReplyContext& context)> validatePendingForRetry;
  // Class 1: re-send the same entries (scheduled after the retry delay).
  std::function<void(InstallReplyContext context)> retryApplicationInstall;
  // Class 2: re-materialise, re-render from the verified bytes, re-send (started on the main thread).
  std::function<void(InstallReplyContext context)> regenerateApplicationEntries;
  // Discard the pending override, end the operation, report the error.
  std::function<void(platform::Error error, InstallReplyContext context)> abandonFailedCachePreparation;
  // The Finder-layer abort first, then the abandon (under a pre-mask).
  std::function<void(platform::Error error, InstallReplyContext context)> abandonAfterFinderLayerAbort;
  // Generation check, then one install request for the given entries.
  std::function<void(InstallReplyContext context, SystemIconCacheEntries entries)> resendApplicationInstall;

  // The running application's: the service's shared state, the process's helper client, the other steps.
  static std::shared_ptr<const SystemIconApplyServices> live();
};

// The apply request as every step after the entry carries it: the entry's arguments with the generation C it
// computed (the expected generation from here on), the operating-system version it read and the services.
struct SystemIconApplyStepRequest {
  std::string bundleIdentifier;
  bool allowsPrivilegedHelperRegistration = false;
  std::shared_ptr<SystemIconBoolCompletion> completion;
  std::string imageURL;
  std::optional<platform::Bytes> imageData;
  // C, 64 lower-case hexadecimal characters.
  std::string expectedTargetGenerationIdentifier;
  std::string applicationURL;
  SystemIconRefreshDisposition refreshDisposition;
  bool approvalRecoveryAllowed = false;
  std::string operatingSystemVersion;
  std::shared_ptr<const SystemIconApplyServices> services;

  PrivilegedHelperRegistrationPolicy registrationPolicy() const;
  std::shared_ptr<SystemIconRefreshBatch> refreshBatch() const;

  // From the entry's hand-over.
  static SystemIconApplyStepRequest from(SystemIconApplyHandOver handOver,
                                         std::shared_ptr<const SystemIconApplyServices> services);
  // The entry's arguments again (C as the caller's expected generation).
  SystemIconApplyRequest entryRequest() const;
};

// What travels with an install request to its reply.
struct InstallReplyContext {
  std::optional<platform::Error> reply;  // none: installed
  int attemptNumber = 0;
  bool finderPreMaskApplied = false;
  SystemIconApplyStepRequest request;
  // The verified image bytes the entries were rendered from.
  platform::Bytes imageData;
  SystemIconOverrideStagingToken stagingToken;
  SystemIconCacheEntries entries;

  const SystemIconApplyServices& services() const { return *request.services; }
};

namespace SystemIconService {

// "The target application changed while its icon cache entries were being prepared. " + name + " preserved the
// request for a safe retry." (domain "orvex.Quillet.SystemIcons", code 1).
platform::Error targetApplicationChangedError(const std::string& applicationDisplayName);
// The current generation against the expected one: none when equal, else the generation's own error or the
// changed-application error.
std::optional<platform::Error> verifyTargetGeneration(const SystemIconApplyServices& services,
                                                      const std::string& applicationURL,
                                                      const std::string& bundleIdentifier,
                                                      const std::string& expectedTargetGenerationIdentifier);
// The helper error of code 7 for an application outside the supported Applications folders.
platform::Error unsupportedApplicationLocationError();

// Failure report: ends the bundle operation, then reports the failure on the main thread (no application URL).
void reportApplyFailure(const SystemIconApplyStepRequest& request, platform::Error error);
// Reports the outcome on the main thread (no application URL); the bundle operation is the caller's.
void deliverApplyOutcome(const SystemIconApplyServices& services, std::optional<platform::Error> outcome,
                         std::shared_ptr<SystemIconBoolCompletion> completion);
// Best effort: discards the pending override that carries the token (only for a valid identifier), ignoring
// the result and any error.
void discardPendingOverrideBestEffort(const SystemIconApplyServices& services, const std::string& bundleIdentifier,
                                      const SystemIconOverrideStagingToken& token);

// The continuation of cache entry preparation (prepared entries, a Finder pre-mask candidate or a failure).
void continueAfterCacheEntryPreparation(CacheEntryPreparationResult result, SystemIconApplyStepRequest request);
// The same with the running application's services.
void continueAfterCacheEntryPreparation(CacheEntryPreparationResult result, SystemIconApplyHandOver handOver);

// The pre-mask-first road: to the main thread for the PNG data, then staging and the mask.
void beginFinderPreMaskedApply(SystemIconApplyStepRequest request);
// The same with the running application's services.
void beginFinderPreMaskedApply(SystemIconApplyHandOver handOver);
// Main thread.
void loadImageForFinderPreMaskedApply(SystemIconApplyStepRequest request);
void stageAndPreMaskApplication(std::variant<platform::Bytes, platform::Error> imageData, SystemIconApplyStepRequest request);
void continueAfterFinderPreMask(SystemIconFinderPreMaskOutcome<SystemIconCacheEntries> outcome,
                                SystemIconOverrideStagingToken stagingToken, platform::Bytes imageData,
                                SystemIconApplyStepRequest request);

// Builds the install request of the context's entries (reply closure deliverInstallReply carrying the context)
// and puts it on the group commit; flushes when no drain was in flight.
void enqueueApplicationInstall(InstallReplyContext context);
// From any thread: moves the reply with its context onto the system-icons queue, to the install commit.
void deliverInstallReply(InstallReplyContext context);

// The Finder-layer "abort" of the application (always requireEnabled); the reply arrives on the helper's queue.
void abortFinderLayer(const SystemIconApplyStepRequest& request, HelperCompletion completion);

// Restores the transaction of an older application generation before a reinstall: true only when it did.
void restorePreviousGenerationBeforeReinstall(
    std::shared_ptr<const SystemIconApplyServices> services,
    std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
    std::optional<platform::Error> inspectionError, const std::string& bundleIdentifier,
    const std::string& targetGenerationIdentifier, std::function<void(bool restored)> continuation);

// The approval hand-off: ends the bundle operation, then waits for approval under "application:" + identifier
// and replays the apply once (approval recovery not allowed); the completion receives the final outcome.
void handOffForHelperApproval(const SystemIconApplyStepRequest& request);
// The replay: a new completion reporting to the coordinator's callback, the entry dispatched again.
void replayApplyAfterApproval(const SystemIconApplyStepRequest& request, std::function<void(bool)> callback);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
