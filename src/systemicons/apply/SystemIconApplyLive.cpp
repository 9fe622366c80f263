// The apply entry's environment in the running application: the process's shared state, the helper client and
// the roads of the apply. Kept apart from the entry so that tests of the entry link only what they drive.
#include <exception>
#include <memory>
#include <mutex>

#include "platform/FileURL.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/apply/ExplicitPendingReconciliation.h"
#include "systemicons/support/HelperApprovalSettings.h"
#include "systemicons/support/IndexEpoch.h"
#include "systemicons/apply/InstallCommit.h"
#include "systemicons/support/OverrideImages.h"
#include "systemicons/apply/PreparationRetry.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons::SystemIconService {

namespace {

// The roads of the running application: the service's own steps with the live services.
class LiveApplyRoads final : public ApplyRoads {
 public:
  // Moves to the bridge queue, where IconServices rendering runs, and returns to the entry at
  // once. The block keeps its own copy of the hand-over, since the entry's request is gone by the
  // time it runs; the bundle operation stays held meanwhile.
  void prepareApplicationCacheEntries(SystemIconApplyHandOver handOver) override {
    bridgeQueue().async([handOver]() mutable {
      // Copied, not moved, out of the hand-over: the callback below captures it again and needs
      // the request complete. The values are positional and mostly strings, so their order has to
      // follow the struct's fields.
      CacheEntryPreparationRequest preparation{handOver.request.imageData, handOver.request.bundleIdentifier,
                                               handOver.operatingSystemVersion, handOver.request.applicationURL,
                                               handOver.request.imageURL};
      // Qualified because the member of the same name hides the free function inside this class.
      systemicons::SystemIconService::prepareApplicationCacheEntries(
          std::move(preparation), [handOver](CacheEntryPreparationResult result) {
            continueAfterCacheEntryPreparation(std::move(result), handOver);
          });
    });
  }
  void beginFinderPreMaskedApply(SystemIconApplyHandOver handOver) override {
    // The qualification matters more here: the member takes the same single argument, so an
    // unqualified call would compile and call itself without end.
    systemicons::SystemIconService::beginFinderPreMaskedApply(std::move(handOver));
  }
  // Makes no queue change of its own, so the settlement starts on the queue the entry was running
  // on.
  void reconcilePendingOverride(SystemIconPendingReconciliationHandOver handOver) override {
    ::quillet::systemicons::SystemIconService::reconcilePendingOverride(
        ExplicitPendingReconciliationEnvironment::live(), std::move(handOver));
  }
};

}  // namespace

// Gathers pointers to shared roles, so building one for each apply is cheap and copies no state.
// The authorisation is set here, which turns on the entry's optional user check.
ApplyEntryEnvironment ApplyEntryEnvironment::live() {
  return ApplyEntryEnvironment{.approval = &liveHelperApprovalState(),
                               .installation = &liveHelperInstallation(),
                               .authorisation = &liveHelperAuthorisation(),
                               .leases = &liveOperationLeases(),
                               .pendingOverrides = &livePendingOverrideLookup(),
                               .generations = &liveTargetGenerations(),
                               .finderInfo = &liveFinderInfoInspection(),
                               .system = &liveSystemVersion(),
                               .reapplyMarks = &liveReapplyMarks(),
                               .roads = &liveApplyRoads(),
                               .outcomes = &liveApplicationOutcomeReporting(),
                               .applicationDisplayName = platform::MainBundle::displayName()};
}

void applyApplicationIcon(SystemIconApplyRequest request) {
  // The temporary environment lives until the entry returns, which is long enough because the
  // entry is synchronous; a block queued by a road must not keep a reference to it.
  applyApplicationIcon(ApplyEntryEnvironment::live(), std::move(request));
}

void applyApplicationIcon(const std::string& bundleIdentifier, bool allowsPrivilegedHelperRegistration,
                          std::shared_ptr<SystemIconBoolCompletion> completion, const std::string& imageURL,
                          std::optional<platform::Bytes> imageData,
                          std::optional<std::string> expectedTargetGenerationIdentifier,
                          const std::string& applicationURL, SystemIconRefreshDisposition refreshDisposition,
                          bool approvalRecoveryAllowed) {
  // Positional, in the field order of the request: the two flags, or the image and application
  // strings, could be swapped without a compile error.
  applyApplicationIcon(SystemIconApplyRequest{bundleIdentifier, allowsPrivilegedHelperRegistration,
                                              std::move(completion), imageURL, std::move(imageData),
                                              std::move(expectedTargetGenerationIdentifier), applicationURL,
                                              std::move(refreshDisposition), approvalRecoveryAllowed});
}

}  // namespace quillet::systemicons::SystemIconService

namespace quillet::systemicons {

// Made once and kept for the life of the process, like the other live roles.
ApplyRoads& liveApplyRoads() {
  // Held through a pointer that is never deleted, so no destructor runs at exit while a queued
  // block may still use the roads.
  static ApplyRoads* const roads = new SystemIconService::LiveApplyRoads();
  return *roads;
}

}  // namespace quillet::systemicons
