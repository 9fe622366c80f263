// The apply entry's environment in the running application: the process's shared state, the helper client and
// the roads of the apply. Kept apart from the entry so that tests of the entry link only what they drive.
#include <exception>
#include <memory>
#include <mutex>

#include "finder/FinderIconMetadata.h"
#include "platform/FileURL.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "systemicons/ApplicationIdentity.h"
#include "systemicons/CacheEntryPreparation.h"
#include "systemicons/ExplicitPendingReconciliation.h"
#include "systemicons/HelperApprovalSettings.h"
#include "systemicons/IndexEpoch.h"
#include "systemicons/InstallCommit.h"
#include "systemicons/OverrideImages.h"
#include "systemicons/PreparationRetry.h"
#include "systemicons/PrivilegedHelperFailure.h"
#include "systemicons/SystemIconService.h"

namespace quillet::systemicons::SystemIconService {

// Wires the apply entry to the process's shared stores, the helper client and the roads that carry
// on after it. The callbacks capture nothing and look up their shared object when called, so each
// sees the state of that moment; only the display name is read here. The entry takes the bundle
// operation through this environment, reads the pending override and then picks one road, which
// receives the operation with the hand-over. The two overloads below build a fresh environment for
// each apply.
ApplyEntryEnvironment ApplyEntryEnvironment::live() {
  ApplyEntryEnvironment environment;
  environment.approvalActive = [] { return approvalActivity().isActive(); };
  environment.validateInstallation = [] { PrivilegedHelperManager::shared().validateInstallation(); };
  environment.checkHelperAuthorisation = [] { checkHelperUserAuthorisation(); };
  // The qualified call is needed: inside this member function the bare name would find the
  // environment's own field instead of the service function. The same holds for the other
  // qualified calls below.
  environment.acquireOperationLease = [](const std::string& bundleIdentifier) {
    return systemicons::SystemIconService::acquireOperationLease(bundleIdentifier);
  };
  // The entry calls this only when it refuses after acquiring and before a hand-over; after that
  // the receiving road ends the operation.
  environment.endBundleOperation = [](const std::string& bundleIdentifier) { systemicons::SystemIconService::endBundleOperation(bundleIdentifier); };
  // A store error passes through. On the entry's first read it counts as no pending override, on
  // the second it goes to the settlement as the failure.
  environment.pendingOverride = [](const std::string& bundleIdentifier) {
    return overrideStore().pendingOverride(bundleIdentifier);
  };
  environment.refreshPendingOverride = [](const std::string& bundleIdentifier,
                                          const SystemIconOverrideStagingToken& token) {
    return overrideStore().refreshPendingOverride(bundleIdentifier, token);
  };
  environment.targetGenerationIdentifier = [](const std::string& applicationURL, const std::string& bundleIdentifier) {
    return systemicons::SystemIconService::targetGenerationIdentifier(applicationURL, bundleIdentifier, platform::Paths::home().string());
  };
  environment.operatingSystemVersion = [] { return operatingSystemVersionString(); };
  environment.markedOperatingSystemVersion = [](const std::string& bundleIdentifier) {
    return reapplyMarkerStore().markedOperatingSystemVersion(bundleIdentifier);
  };
  // The answer picks the road: true leads to the Finder pre-mask, false to the cache entries. An
  // error ends the apply before either starts.
  environment.hasFinderCustomIcon = [](const std::string& applicationURL) {
    return finder::FinderIconMetadata::inspect(applicationURL).hasCustomIcon;
  };
  environment.applicationDisplayName = platform::MainBundle::displayName();
  environment.prepareApplicationCacheEntries = [](SystemIconApplyHandOver handOver) {
    // The block runs after this callback has returned, so it holds its own copy of the hand-over.
    // The inner callback copies it again, because the continuation needs the request after this
    // block is gone.
    bridgeQueue().async([handOver]() mutable {
      CacheEntryPreparationRequest preparation{handOver.request.imageData, handOver.request.bundleIdentifier,
                                               handOver.operatingSystemVersion, handOver.request.applicationURL,
                                               handOver.request.imageURL};
      systemicons::SystemIconService::prepareApplicationCacheEntries(
          std::move(preparation), [handOver](CacheEntryPreparationResult result) {
            // The result is passed on unexamined, so a failed preparation must be dealt with in
            // the continuation, which also holds the bundle operation by then.
            continueAfterCacheEntryPreparation(std::move(result), handOver);
          });
    });
  };
  environment.beginFinderPreMaskedApply = [](SystemIconApplyHandOver handOver) {
    systemicons::SystemIconService::beginFinderPreMaskedApply(std::move(handOver));
  };
  environment.reconcilePendingOverride = [](SystemIconPendingReconciliationHandOver handOver) {
    ::quillet::systemicons::SystemIconService::reconcilePendingOverride(
        ExplicitPendingReconciliationEnvironment::live(), std::move(handOver));
  };
  // No application URL is given, so a refusal neither invalidates a cached image nor posts a
  // folder-icon refresh.
  environment.reportFailure = [](platform::Error error, std::shared_ptr<SystemIconBoolCompletion> completion) {
    reportOutcomeOnMainActor(std::nullopt, std::move(error), std::move(completion));
  };
  return environment;
}

void applyApplicationIcon(SystemIconApplyRequest request) {
  applyApplicationIcon(ApplyEntryEnvironment::live(), std::move(request));
}

void applyApplicationIcon(const std::string& bundleIdentifier, bool allowsPrivilegedHelperRegistration,
                          std::shared_ptr<SystemIconBoolCompletion> completion, const std::string& imageURL,
                          std::optional<platform::Bytes> imageData,
                          std::optional<std::string> expectedTargetGenerationIdentifier,
                          const std::string& applicationURL, SystemIconRefreshDisposition refreshDisposition,
                          bool approvalRecoveryAllowed) {
  // The values are matched by position, so their order must follow the request's fields. Swapping
  // the image and application URLs would still compile, as both are strings.
  applyApplicationIcon(SystemIconApplyRequest{bundleIdentifier, allowsPrivilegedHelperRegistration,
                                              std::move(completion), imageURL, std::move(imageData),
                                              std::move(expectedTargetGenerationIdentifier), applicationURL,
                                              std::move(refreshDisposition), approvalRecoveryAllowed});
}

}  // namespace quillet::systemicons::SystemIconService
