#pragma once
// The install steps' services as a process of the application builds them, for the programs that run applies
// against the real daemon (the apply driver and the apply benchmark): the process's helper client (each request
// announced to a trace), override store, marker store and ledger, the operation registry and the real generation
// and FinderInfo checks. The rendering is not theirs: the entries come from the caller.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "finder/FinderIconMetadata.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "systemicons/ApplicationIdentity.h"
#include "systemicons/FinderPreMaskInstall.h"
#include "systemicons/GuardedBridgeCalls.h"
#include "systemicons/IndexEpoch.h"
#include "systemicons/OperationLease.h"

namespace quillet::systemicons::testing {

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using quillet::platform::Error;
using Trace = std::function<void(const std::string&)>;

inline const char* policyText(si::PrivilegedHelperRegistrationPolicy policy) {
  return policy == si::PrivilegedHelperRegistrationPolicy::registerIfNeeded ? "registerIfNeeded" : "requireEnabled";
}

inline std::string errorText(const Error& error) {
  return error.domain + " " + std::to_string(error.code) + " " + error.description;
}

inline si::SystemIconCacheEntries readEntries(const std::string& directory) {
  si::SystemIconCacheEntries entries;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::ifstream file(entry.path(), std::ios::binary);
    entries[entry.path().stem().string()] =
        quillet::platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return entries;
}

inline std::shared_ptr<si::SystemIconOverrideStore> processOverrideStore() {
  static auto store = si::SystemIconOverrideStore::standard(
      quillet::platform::Paths::fromEnvironment(),
      std::make_shared<quillet::platform::UserDefaults>("orvex.Quillet",
                                                        quillet::platform::Paths::fromEnvironment().userPreferences()),
      [](const std::string& identifier) { return si::SystemIconService::defaultApplicationResolver(identifier); },
      std::string("orvex.Quillet"));
  return store;
}

inline std::shared_ptr<const si::SystemIconApplyServices> applyProcessServices(const std::string& entriesDirectory,
                                                                               Trace trace) {
  auto s = std::make_shared<si::SystemIconApplyServices>();
  s->systemIconQueue = &si::SystemIconService::systemIconQueue();
  s->bridgeQueue = &si::SystemIconService::bridgeQueue();
  s->overrideStore = processOverrideStore();
  s->reapplyMarkerStore = std::shared_ptr<const si::SystemIconReapplyMarkerStore>(
      &si::SystemIconService::sharedReapplyMarkerStore(), [](const si::SystemIconReapplyMarkerStore*) {});
  s->verifiedInstallLedger = std::shared_ptr<const si::SystemIconVerifiedInstallLedger>(
      &si::SystemIconService::sharedVerifiedInstallLedger(), [](const si::SystemIconVerifiedInstallLedger*) {});
  auto live = si::SystemIconApplyHelperClient::live(si::PrivilegedHelperManager::shared());
  s->helper = live;
  s->helper.performApplicationFinderLayerMutation = [live, trace](si::QuilletApplicationFinderLayerMutationKind kind,
                                                           const std::string& applicationURL,
                                                           const std::string& bundleIdentifier,
                                                           const std::string& generation,
                                                           si::PrivilegedHelperRegistrationPolicy policy,
                                                           si::HelperCompletion completion) {
    trace("call " + si::rawText(kind) + " " + policyText(policy));
    live.performApplicationFinderLayerMutation(kind, applicationURL, bundleIdentifier, generation, policy,
                                               std::move(completion));
  };
  s->helper.enqueueInstall = [live, trace](si::PrivilegedHelperInstallGroupCommit::Request request) {
    trace(std::string("call install ") + policyText(request.registrationPolicy));
    return live.enqueueInstall(std::move(request));
  };
  s->targetGenerationIdentifier = [](const std::string& applicationURL, const std::string& bundleIdentifier) {
    return si::SystemIconService::targetGenerationIdentifier(applicationURL, bundleIdentifier,
                                                             quillet::platform::Paths::home().string());
  };
  s->inspectFinderInfo = [](const std::string& applicationURL) {
    return quillet::finder::FinderIconMetadata::inspect(applicationURL);
  };
  s->loadOverridePNGData = [](const std::string& imageURL) {
    std::ifstream file(imageURL, std::ios::binary);
    return quillet::platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  s->runOnMain = [](std::function<void()> work) { quillet::platform::MainExecutor::shared().post(std::move(work)); };
  s->endBundleOperation = [](const std::string& bundleIdentifier) {
    si::SystemIconService::endBundleOperation(bundleIdentifier);
  };
  s->operationIndexEpoch = [](const std::string& bundleIdentifier) {
    return si::BundleOperationRegistry::shared().indexEpoch(bundleIdentifier);
  };
  s->currentIndexEpoch = [] { return si::iconServicesIndexEpoch(); };
  s->reportOutcome = [](const std::optional<std::string>&, const std::optional<Error>& result,
                        const std::shared_ptr<si::SystemIconBoolCompletion>& completion) { completion->complete(result); };
  s->enqueueDesktopRefresh = [trace](std::vector<si::SystemIconRefreshTarget> targets,
                                std::shared_ptr<si::SystemIconRefreshCompletion> completion) {
    trace("refresh " + std::to_string(targets.size()));
    completion->finish();
  };
  // The rendering under the mask: the generation proved again, then the entries of the directory.
  s->prepareReapplyCacheEntries = [entriesDirectory](const std::string& applicationURL,
                                                     const std::string& bundleIdentifier,
                                                     const std::string& expected, const std::string&,
                                                     const quillet::platform::Bytes&,
                                                     std::function<void(si::CacheEntriesOrError)> completion) {
    auto services = std::make_shared<si::SystemIconApplyServices>();
    services->targetGenerationIdentifier = [](const std::string& url, const std::string& identifier) {
      return si::SystemIconService::targetGenerationIdentifier(url, identifier, quillet::platform::Paths::home().string());
    };
    if (auto failure = si::SystemIconService::verifyTargetGeneration(*services, applicationURL, bundleIdentifier, expected)) {
      return completion(*failure);
    }
    completion(readEntries(entriesDirectory));
  };
  // The steps after a failed install end the apply plainly here; the sweep never reaches them.
  s->abandonFailedFinderPreparation = [](si::FinderPreparationAbandon abandon,
                                         std::shared_ptr<const si::SystemIconApplyServices> owner) {
    owner->endBundleOperation(abandon.bundleIdentifier);
    si::SystemIconService::deliverApplyOutcome(*owner, abandon.primaryError, abandon.completion);
  };
  s->validatePendingForRetry = [](const si::InstallReplyContext&) -> std::optional<Error> { return std::nullopt; };
  s->retryApplicationInstall = [](si::InstallReplyContext context) {
    si::SystemIconService::enqueueApplicationInstall(std::move(context));
  };
  s->regenerateApplicationEntries = s->retryApplicationInstall;
  s->abandonFailedCachePreparation = [](Error error, si::InstallReplyContext context) {
    si::SystemIconService::reportApplyFailure(context.request, std::move(error));
  };
  s->abandonAfterFinderLayerAbort = s->abandonFailedCachePreparation;
  s->resendApplicationInstall = [](si::InstallReplyContext context, si::SystemIconCacheEntries entries) {
    context.entries = std::move(entries);
    si::SystemIconService::enqueueApplicationInstall(std::move(context));
  };
  s->applyApplicationIcon = [](si::SystemIconApplyRequest request) {
    request.completion->complete(Error{"orvex.Quillet.Driver", 1, {}, "no replay here"});
  };
  return s;
}

}  // namespace quillet::systemicons::testing
