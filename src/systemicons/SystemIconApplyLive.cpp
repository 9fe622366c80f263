// The apply's wiring in the running application: the entry's environment and the services every later step
// carries, bound to the process's shared state, the helper client and the other steps of the apply. Kept apart
// from the entry so that tests of the entry link only what they drive.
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
#include "systemicons/HelperApprovalSettings.h"
#include "systemicons/IndexEpoch.h"
#include "systemicons/InstallCommit.h"
#include "systemicons/OverrideImages.h"
#include "systemicons/PreparationRetry.h"
#include "systemicons/SystemIconService.h"

namespace quillet::systemicons::SystemIconService {

namespace {

template <class T>
std::shared_ptr<const T> unowned(const T& object) {
  return std::shared_ptr<const T>(&object, [](const T*) {});
}

// Until pending recovery exists, an apply that finds an older pending override of its application refuses and
// keeps that override (and with it the recovery identity) exactly as it is.
void refusePendingReconciliation(SystemIconPendingReconciliationHandOver handOver) {
  const std::string bundleIdentifier = handOver.arguments.bundleIdentifier;
  platform::Error error = handOver.failure
                              ? *handOver.failure
                              : makeError(kPendingRecoveryUnavailableMessage);
  endBundleOperation(bundleIdentifier);
  reportOutcomeOnMainActor(std::nullopt, std::move(error), handOver.arguments.completion);
}

std::shared_ptr<const SystemIconApplyServices> buildLiveApplyServices() {
  auto services = std::make_shared<SystemIconApplyServices>();
  services->systemIconQueue = &systemIconQueue();
  services->bridgeQueue = &bridgeQueue();
  services->overrideStore = unowned(overrideStore());
  services->reapplyMarkerStore = unowned(reapplyMarkerStore());
  services->verifiedInstallLedger = unowned(verifiedInstallLedger());
  services->helper = SystemIconApplyHelperClient::live(PrivilegedHelperManager::shared());
  services->targetGenerationIdentifier = [](const std::string& applicationURL, const std::string& bundleIdentifier) {
    return targetGenerationIdentifier(applicationURL, bundleIdentifier, platform::Paths::home().string());
  };
  services->inspectFinderInfo = [](const std::string& applicationURL) {
    return finder::FinderIconMetadata::inspect(applicationURL);
  };
  services->loadOverridePNGData = [](const std::string& imageURL) { return loadOverridePNGData(imageURL); };
  services->runOnMain = [](std::function<void()> work) { platform::MainExecutor::shared().post(std::move(work)); };
  services->endBundleOperation = [](const std::string& bundleIdentifier) { endBundleOperation(bundleIdentifier); };
  services->operationIndexEpoch = [](const std::string& bundleIdentifier) {
    return operationRegistry().indexEpoch(bundleIdentifier);
  };
  services->currentIndexEpoch = [] { return iconServicesIndexEpoch(); };
  services->reportOutcome = [](const std::optional<std::string>& applicationURL,
                               const std::optional<platform::Error>& result,
                               const std::shared_ptr<SystemIconBoolCompletion>& completion) {
    reportOutcomeOnMainThread(liveOutcomeReportingEnvironment(), applicationURL, result, completion);
  };
  services->enqueueDesktopRefresh = [](std::vector<SystemIconRefreshTarget> targets,
                                       std::shared_ptr<SystemIconRefreshCompletion> completion) {
    enqueueDesktopRefresh(std::move(targets), std::move(completion));
  };
  services->approval = ApprovalEntryEnvironment::live();
  services->approval.openHelperApprovalSettings = [] { openHelperApprovalSettings(); };
  services->applicationDisplayName = platform::MainBundle::displayName();
  services->iconsLog = platform::Logger(platform::MainBundle::identifierOrFallback(), "icons");

  services->applyApplicationIcon = [](SystemIconApplyRequest request) { applyApplicationIcon(request); };
  services->prepareReapplyCacheEntries =
      [](const std::string& applicationURL, const std::string& bundleIdentifier,
         const std::string& expectedTargetGenerationIdentifier, const std::string& operatingSystemVersion,
         const platform::Bytes& imageData, std::function<void(CacheEntriesOrError)> completion) {
        prepareReapplyCacheEntries(applicationURL, bundleIdentifier, expectedTargetGenerationIdentifier,
                                   operatingSystemVersion, imageData, completion);
      };
  services->abandonFailedFinderPreparation = [](FinderPreparationAbandon abandon,
                                                std::shared_ptr<const SystemIconApplyServices> shared) {
    abandonFailedFinderPreparation(std::move(abandon), std::move(shared));
  };
  services->validatePendingForRetry = [](const InstallReplyContext& context) { return validatePendingForRetry(context); };
  services->retryApplicationInstall = [](InstallReplyContext context) { retryApplicationInstall(std::move(context)); };
  services->regenerateApplicationEntries = [](InstallReplyContext context) {
    regenerateApplicationEntries(std::move(context));
  };
  services->abandonFailedCachePreparation = [](platform::Error error, InstallReplyContext context) {
    abandonFailedCachePreparation(std::move(error), std::move(context));
  };
  services->abandonAfterFinderLayerAbort = [](platform::Error error, InstallReplyContext context) {
    abandonAfterFinderLayerAbort(std::move(error), std::move(context));
  };
  services->resendApplicationInstall = [](InstallReplyContext context, SystemIconCacheEntries entries) {
    resendApplicationInstall(std::move(context), std::move(entries));
  };
  return services;
}

}  // namespace

std::shared_ptr<const SystemIconApplyServices> liveApplyServices() {
  static std::mutex lock;
  static std::shared_ptr<const SystemIconApplyServices>* services = nullptr;
  std::lock_guard guard(lock);
  // A failure (no user Library for the override store) builds nothing; a later call tries again.
  if (!services) services = new std::shared_ptr<const SystemIconApplyServices>(buildLiveApplyServices());
  return *services;
}

ApplyEntryEnvironment ApplyEntryEnvironment::live() {
  ApplyEntryEnvironment environment;
  environment.approvalActive = [] { return approvalActivity().isActive(); };
  environment.validateInstallation = [] { PrivilegedHelperManager::shared().validateInstallation(); };
  try {
    environment.services = liveApplyServices();
  } catch (const std::exception& error) {
    // Without the services nothing may start: the installation gate refuses with the reason.
    const platform::Error reason = errorObject(error);
    environment.validateInstallation = [reason] { throw platform::ErrorException(reason); };
  }
  environment.acquireOperationLease = [](const std::string& bundleIdentifier) {
    return systemicons::SystemIconService::acquireOperationLease(bundleIdentifier);
  };
  environment.endBundleOperation = [](const std::string& bundleIdentifier) { systemicons::SystemIconService::endBundleOperation(bundleIdentifier); };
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
  environment.hasFinderCustomIcon = [](const std::string& applicationURL) {
    return finder::FinderIconMetadata::inspect(applicationURL).hasCustomIcon;
  };
  environment.applicationDisplayName = platform::MainBundle::displayName();
  environment.prepareApplicationCacheEntries = [](SystemIconApplyRequest request) {
    request.services->bridgeQueue->async([request]() mutable {
      CacheEntryPreparationRequest preparation{request.imageData, request.bundleIdentifier,
                                               request.operatingSystemVersion, request.applicationURL,
                                               request.imageURL};
      systemicons::SystemIconService::prepareApplicationCacheEntries(std::move(preparation), [request](CacheEntryPreparationResult result) {
        continueAfterCacheEntryPreparation(std::move(result), request);
      });
    });
  };
  environment.beginFinderPreMaskedApply = [](SystemIconApplyRequest request) {
    systemicons::SystemIconService::beginFinderPreMaskedApply(std::move(request));
  };
  environment.reconcilePendingOverride = refusePendingReconciliation;
  environment.reportFailure = [](platform::Error error, std::shared_ptr<SystemIconBoolCompletion> completion) {
    reportOutcomeOnMainActor(std::nullopt, std::move(error), std::move(completion));
  };
  return environment;
}

void applyApplicationIcon(SystemIconApplyArguments arguments) {
  applyApplicationIcon(ApplyEntryEnvironment::live(), std::move(arguments));
}

void applyApplicationIcon(const std::string& bundleIdentifier, bool allowsPrivilegedHelperRegistration,
                          std::shared_ptr<SystemIconBoolCompletion> completion, const std::string& imageURL,
                          std::optional<platform::Bytes> imageData,
                          std::optional<std::string> expectedTargetGenerationIdentifier,
                          const std::string& applicationURL, SystemIconRefreshDisposition refreshDisposition,
                          bool approvalRecoveryAllowed) {
  applyApplicationIcon(SystemIconApplyArguments{bundleIdentifier, allowsPrivilegedHelperRegistration,
                                                std::move(completion), imageURL, std::move(imageData),
                                                std::move(expectedTargetGenerationIdentifier), applicationURL,
                                                std::move(refreshDisposition), approvalRecoveryAllowed});
}

void applyApplicationIcon(const SystemIconApplyRequest& request) { applyApplicationIcon(applyArguments(request)); }

}  // namespace quillet::systemicons::SystemIconService
