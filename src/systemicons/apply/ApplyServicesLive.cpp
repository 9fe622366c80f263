// The running application's services of the apply steps: the service's shared state, the process's helper
// client and the other steps of the apply. Kept apart from the steps so that code which builds its own services
// (tests, drivers) does not pull in the whole live service.
#include <exception>
#include <memory>
#include <mutex>

#include "finder/FinderIconMetadata.h"
#include "platform/Dispatch.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/support/HelperApprovalSettings.h"
#include "systemicons/support/IndexEpoch.h"
#include "systemicons/support/OverrideImages.h"
#include "systemicons/apply/PreparationRetry.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

namespace {

// Wraps an object in a shared_ptr whose deleter does nothing, so the services can hold it like an
// owned one. The object must outlive every copy of the pointer. Never pass a temporary: the const
// reference would bind to it and the pointer would dangle as soon as the statement ends.
template <class T>
std::shared_ptr<const T> unowned(const T& object) {
  return std::shared_ptr<const T>(&object, [](const T*) {});
}

// Fills the table through which the apply steps reach the service and each other. Most entries are
// closures that look up their target when called, while the queues, stores, approval environment
// and display name are fixed here, once for the process.
std::shared_ptr<const SystemIconApplyServices> makeLive() {
  auto services = std::make_shared<SystemIconApplyServices>();
  services->systemIconQueue = &SystemIconService::systemIconQueue();
  services->bridgeQueue = &SystemIconService::bridgeQueue();
  // Can throw while the user's Library is unknown. The half-filled table is then dropped during
  // unwinding and the exception travels through live() to liveServicesOrReport.
  services->overrideStore = unowned(SystemIconService::overrideStore());
  services->reapplyMarkerStore = unowned(SystemIconService::reapplyMarkerStore());
  services->verifiedInstallLedger = unowned(SystemIconService::verifiedInstallLedger());
  services->helper = sharedLiveRole(liveApplyHelperClient());
  // The home directory is read when the closure runs, not when the table is built.
  services->targetGenerationIdentifier = [](const std::string& applicationURL, const std::string& bundleIdentifier) {
    return SystemIconService::targetGenerationIdentifier(applicationURL, bundleIdentifier, platform::Paths::home());
  };
  services->inspectFinderInfo = [](const std::string& applicationURL) {
    return finder::FinderIconMetadata::inspect(applicationURL);
  };
  services->loadOverridePNGData = [](const std::string& imageURL) {
    return SystemIconService::loadOverridePNGData(imageURL);
  };
  // The closure is moved into the main executor, so whatever the work captures must stay valid
  // until it has run there.
  services->runOnMain = [](std::function<void()> work) { platform::MainExecutor::shared().post(std::move(work)); };
  services->endBundleOperation = [](const std::string& bundleIdentifier) {
    SystemIconService::endBundleOperation(bundleIdentifier);
  };
  // The epoch registered for a bundle's operation and the current epoch are separate entries,
  // which lets a step compare the two. Both are read at call time; caching either in the table
  // would freeze it for the life of the process.
  services->operationIndexEpoch = [](const std::string& bundleIdentifier) {
    return SystemIconService::operationRegistry().indexEpoch(bundleIdentifier);
  };
  services->currentIndexEpoch = [] { return iconServicesIndexEpoch(); };
  services->reportOutcome = [](const std::optional<std::string>& applicationURL,
                               const std::optional<platform::Error>& result,
                               const std::shared_ptr<SystemIconBoolCompletion>& completion) {
    SystemIconService::reportOutcomeOnMainActor(applicationURL, result, completion);
  };
  services->enqueueDesktopRefresh = [](std::vector<SystemIconRefreshTarget> targets,
                                       std::shared_ptr<SystemIconRefreshCompletion> completion) {
    SystemIconService::enqueueDesktopRefresh(std::move(targets), std::move(completion));
  };
  // The whole environment has to be assigned first. Moving this line below the next two would
  // overwrite the coordinator and the settings opener set there.
  services->approval = SystemIconService::ApprovalEntryEnvironment::live();
  services->approval.coordinator = &SystemIconService::approvalCoordinator();
  services->approval.openHelperApprovalSettings = [] { SystemIconService::openHelperApprovalSettings(); };
  services->applicationDisplayName = platform::MainBundle::displayName();

  // The entries from here on lead from one apply step to another. Because steps go through the
  // table and not straight to the service, code that builds its own table can replace a single
  // step.
  services->applyApplicationIcon = [](SystemIconApplyRequest request) {
    SystemIconService::applyApplicationIcon(std::move(request));
  };
  services->prepareReapplyCacheEntries = [](const std::string& applicationURL, const std::string& bundleIdentifier,
                                            const std::string& expectedTargetGenerationIdentifier,
                                            const std::string& operatingSystemVersion, const platform::Bytes& imageData,
                                            std::function<void(CacheEntriesOrError)> completion) {
    SystemIconService::prepareReapplyCacheEntries(applicationURL, bundleIdentifier, expectedTargetGenerationIdentifier,
                                                  operatingSystemVersion, imageData, completion);
  };
  // The services arrive as the owner argument. Capturing the local pointer in this closure instead
  // would make the table hold a reference to itself, and it could never be released.
  services->abandonFailedFinderPreparation = [](FinderPreparationAbandon abandon,
                                                std::shared_ptr<const SystemIconApplyServices> owner) {
    SystemIconService::abandonFailedFinderPreparation(std::move(abandon), std::move(owner));
  };
  services->validatePendingForRetry = [](const InstallReplyContext& context) {
    return SystemIconService::validatePendingForRetry(context);
  };
  services->retryApplicationInstall = [](InstallReplyContext context) {
    SystemIconService::retryApplicationInstall(std::move(context));
  };
  services->regenerateApplicationEntries = [](InstallReplyContext context) {
    SystemIconService::regenerateApplicationEntries(std::move(context));
  };
  services->abandonFailedCachePreparation = [](platform::Error error, InstallReplyContext context) {
    SystemIconService::abandonFailedCachePreparation(std::move(error), std::move(context));
  };
  services->abandonAfterFinderLayerAbort = [](platform::Error error, InstallReplyContext context) {
    SystemIconService::abandonAfterFinderLayerAbort(std::move(error), std::move(context));
  };
  // Context and entries are both moved on, so the resend works with the entries it is given and
  // the closure keeps no copy.
  services->resendApplicationInstall = [](InstallReplyContext context, SystemIconCacheEntries entries) {
    SystemIconService::resendApplicationInstall(std::move(context), std::move(entries));
  };
  return services;
}

// The running application's services; when they cannot be built (the user's Library is unknown) the apply ends
// here with that error.
std::shared_ptr<const SystemIconApplyServices> liveServicesOrReport(const SystemIconApplyHandOver& handOver) {
  // Returns null only after the failure has been fully dealt with, so a caller that gets null must
  // simply stop. Ending the operation or reporting again would do both twice.
  try {
    return SystemIconApplyServices::live();
  } catch (...) {
    // The operation is ended before the outcome is reported, so the bundle is not still held by
    // this apply when the completion hears of the error.
    SystemIconService::endBundleOperation(handOver.request.bundleIdentifier);
    // No application URL is passed because nothing was applied. current_exception() has to be read
    // inside this handler, since outside it there would be no exception to convert.
    SystemIconService::reportOutcomeOnMainActor(std::nullopt, SystemIconService::errorObject(std::current_exception()), handOver.request.completion);
    return nullptr;
  }
}

}  // namespace

// The lock is held while the table is built, so two first callers cannot build two tables. It is
// not recursive: nothing that makeLive() runs directly may call live() again. If building throws,
// the guard releases the lock and the pointer stays empty.
std::shared_ptr<const SystemIconApplyServices> SystemIconApplyServices::live() {
  // Created once; overrideStore() throws while the user's Library is unknown, so a failed first try is retried.
  static std::mutex lock;
  static std::shared_ptr<const SystemIconApplyServices> shared;
  std::lock_guard guard(lock);
  if (!shared) shared = makeLive();
  return shared;
}

namespace SystemIconService {

// Adds the live services to a hand-over and passes it to the overload that takes a step request,
// so the inner call is not recursion. The hand-over is only read while the services are fetched
// and is moved afterwards, which keeps its bundle identifier and completion available for the
// error report.
void continueAfterCacheEntryPreparation(CacheEntryPreparationResult result, SystemIconApplyHandOver handOver) {
  if (auto services = liveServicesOrReport(handOver)) {
    continueAfterCacheEntryPreparation(std::move(result),
                                       SystemIconApplyStepRequest::from(std::move(handOver), std::move(services)));
  }
}

// Follows the same pattern for the Finder route: with no services the apply has already been ended
// and reported, and the hand-over is just dropped.
void beginFinderPreMaskedApply(SystemIconApplyHandOver handOver) {
  if (auto services = liveServicesOrReport(handOver)) {
    beginFinderPreMaskedApply(SystemIconApplyStepRequest::from(std::move(handOver), std::move(services)));
  }
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
