#pragma once
// The second chance of an application icon install, and the abandon of an apply whose preparation failed.
//
// When the daemon refuses the first install because its global icon-cache lock was busy (class 1), the same
// entries are sent again; when IconServices removed the requested entries (class 2), the application's icon is
// materialised again through the workspace and the entries are rendered again from the verified image bytes. Each
// retry first reads the staged pending override back and proves the application generation again, so a retry never
// installs an icon that was meanwhile replaced, for an application that was meanwhile replaced. One retry per apply.
//
// An abandon discards the apply's pending override (only while it still carries the apply's staging token), ends
// the bundle operation and reports the failure. When the application's Finder layer was masked, the mask is rolled
// back first with an "abort" mutation; when that abort fails the pending override is kept (the Finder layer may
// still be masked) for the pending Finder-preparation recovery, and the error names both failures.
//
// Every step runs on the system-icons queue except the materialisation (main actor) and the rendering (bridge
// queue); each hand-over is an asynchronous dispatch. The delays go through an injectable scheduler.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "systemicons/apply/ApplyRoles.h"
#include "systemicons/apply/FinderPreMaskInstall.h"

namespace quillet::systemicons {

inline constexpr const char* kPendingChangedBeforeRetryMessage =
    "The pending icon changed before its cache preparation retry.";
inline constexpr const char* kPendingAssetChangedBeforeRetryMessage =
    "The pending icon asset changed before its cache preparation retry.";
inline constexpr const char* kPendingChangedBeforeCacheAbandonMessage =
    "The pending icon changed before its failed cache preparation retry could be abandoned.";
inline constexpr std::int64_t kCachePreparationRollbackUnconfirmedCode = 3;
inline constexpr std::int64_t kFinderPreparationRollbackUnconfirmedCode = 2;

// What the retry reaches beyond the apply's services, one role each (systemicons/apply/ApplyRoles.h); the roles are not
// owned and outlive every retry that carries them. live() renders through the live bridge and schedules on the real
// queues; tests give a manual clock and a scripted renderer.
struct PreparationRetryServices {
  StoreUnitRendering* rendering = nullptr;
  // Absent: the icon is not materialised again before the rendering.
  IconMaterialisation* materialisation = nullptr;
  DelayedWork* scheduler = nullptr;
  PendingImageReading* pendingImages = nullptr;
  // Absent: the running system's version string.
  SystemVersion* system = nullptr;

  static PreparationRetryServices live();
};

namespace SystemIconService {

// ---- Abandon after a Finder preparation that failed under the mask (abort reply already in) ----
// Keeps the pending override when the abort failed (code-2 error naming both failures), else discards it; then
// ends the bundle operation and reports. System-icons queue.
void abandonFailedFinderPreparation(FinderPreparationAbandon abandon,
                                    std::shared_ptr<const SystemIconApplyServices> services);
// The code-2 error of the pre-mask domain: the application changed after Finder preparation and its rollback could
// not be confirmed.
platform::Error finderPreparationRollbackUnconfirmedError(const platform::Error& primaryError,
                                                          const platform::Error& abortError);

// ---- Retry after a retryable install failure ----
// The pending override still the apply's own (token, state, generation) and the application still the expected
// generation: none, or the error to abandon with.
std::optional<platform::Error> validatePendingForRetry(const InstallReplyContext& context);

// Class 1: checks again, then sends the same entries once more (the delay was waited by the caller).
void retryApplicationInstall(const PreparationRetryServices& retry, InstallReplyContext context);
void retryApplicationInstall(InstallReplyContext context);

// Class 2, started on the main actor: materialise, wait, check the pending override and its image bytes, render on
// the bridge queue between the marker's write and removal, then send the new entries.
void regenerateApplicationEntries(const PreparationRetryServices& retry, InstallReplyContext context);
void regenerateApplicationEntries(InstallReplyContext context);

// The generation proved once more, then one install request for the entries (they replace the context's).
void resendApplicationInstall(InstallReplyContext context, SystemIconCacheEntries entries);

// Without a mask: discards the pending override (invalid identifier: not touched, the store's error), ends the
// bundle operation and reports.
void abandonFailedCachePreparation(platform::Error error, InstallReplyContext context);
// Under a mask: the Finder-layer abort (requireEnabled) first; its reply goes to abandonAfterFinderRollback on the
// system-icons queue.
void abandonAfterFinderLayerAbort(platform::Error error, InstallReplyContext context);
// Through the abort when the mask was applied, else abandonFailedCachePreparation.
void abandonCachePreparation(platform::Error error, InstallReplyContext context);
// The abort's reply: failed -> bundle operation ended, pending override kept, code-3 error; succeeded -> as
// abandonFailedCachePreparation.
void abandonAfterFinderRollback(std::optional<platform::Error> abortResult, platform::Error error,
                                InstallReplyContext context);
// The code-3 error of the pre-mask domain (the cache preparation error under NSUnderlyingError).
platform::Error cachePreparationRollbackUnconfirmedError(const platform::Error& error,
                                                         const platform::Error& abortError);

}  // namespace SystemIconService

}  // namespace quillet::systemicons
