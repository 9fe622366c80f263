// An application icon apply as the application runs it, for the tests against the real daemon and the
// kill-at-every-point sweep: this program is the signed application's executable, so the daemon serves it. It
// takes the application's bundle operation, reads the application's FinderInfo, and then runs the install steps
// with the process's helper client, override store, marker store and ledger. The rendering is not this program's
// business: the entries are the "<UUID>.isdata" files of a directory, checked against the expected generation
// just as the rendering under a mask checks it.
//
//   apply:<bundle>:<application path>:<entries directory>:<image file>[:automatic]
//   record:<bundle>     prints "record <state> <asset>" or "record none", and "pending yes|no"
//   inspect:<bundle>    prints the daemon's transaction state for the bundle
//   preflight           registers and starts the daemon
//
// Each helper request of an apply is printed as "call <kind> <policy>" before it is sent; the apply ends with
// "apply ok" or "apply error <domain> <code> <description>".
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "finder/FinderIconMetadata.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "systemicons/ApplicationIdentity.h"
#include "systemicons/FinderPreMaskInstall.h"
#include "systemicons/GuardedBridgeCalls.h"
#include "systemicons/IndexEpoch.h"
#include "systemicons/OperationLease.h"

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using quillet::platform::Error;

namespace {

std::mutex printLock;
void line(const std::string& text) {
  std::lock_guard guard(printLock);
  std::cout << text << std::endl;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

const char* policyText(si::PrivilegedHelperRegistrationPolicy policy) {
  return policy == si::PrivilegedHelperRegistrationPolicy::registerIfNeeded ? "registerIfNeeded" : "requireEnabled";
}

std::string errorText(const Error& error) {
  return error.domain + " " + std::to_string(error.code) + " " + error.description;
}

si::SystemIconCacheEntries readEntries(const std::string& directory) {
  si::SystemIconCacheEntries entries;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::ifstream file(entry.path(), std::ios::binary);
    entries[entry.path().stem().string()] =
        quillet::platform::Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return entries;
}

std::shared_ptr<si::SystemIconOverrideStore> overrideStore() {
  static auto store = si::SystemIconOverrideStore::standard(
      quillet::platform::Paths::fromEnvironment(),
      std::make_shared<quillet::platform::UserDefaults>("orvex.Quillet",
                                                        quillet::platform::Paths::fromEnvironment().userPreferences()),
      [](const std::string& identifier) { return si::SystemIconService::defaultApplicationResolver(identifier); },
      std::string("orvex.Quillet"));
  return store;
}

std::shared_ptr<const si::SystemIconApplyServices> services(const std::string& entriesDirectory) {
  auto s = std::make_shared<si::SystemIconApplyServices>();
  s->systemIconQueue = &si::SystemIconService::systemIconQueue();
  s->bridgeQueue = &si::SystemIconService::bridgeQueue();
  s->overrideStore = overrideStore();
  s->reapplyMarkerStore = std::shared_ptr<const si::SystemIconReapplyMarkerStore>(
      &si::SystemIconService::sharedReapplyMarkerStore(), [](const si::SystemIconReapplyMarkerStore*) {});
  s->verifiedInstallLedger = std::shared_ptr<const si::SystemIconVerifiedInstallLedger>(
      &si::SystemIconService::sharedVerifiedInstallLedger(), [](const si::SystemIconVerifiedInstallLedger*) {});
  auto live = si::SystemIconApplyHelperClient::live(si::PrivilegedHelperManager::shared());
  s->helper = live;
  s->helper.performApplicationFinderLayerMutation = [live](si::QuilletApplicationFinderLayerMutationKind kind,
                                                           const std::string& applicationURL,
                                                           const std::string& bundleIdentifier,
                                                           const std::string& generation,
                                                           si::PrivilegedHelperRegistrationPolicy policy,
                                                           si::HelperCompletion completion) {
    line("call " + si::rawText(kind) + " " + policyText(policy));
    live.performApplicationFinderLayerMutation(kind, applicationURL, bundleIdentifier, generation, policy,
                                               std::move(completion));
  };
  s->helper.enqueueInstall = [live](si::PrivilegedHelperInstallGroupCommit::Request request) {
    line(std::string("call install ") + policyText(request.registrationPolicy));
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
  s->enqueueDesktopRefresh = [](std::vector<si::SystemIconRefreshTarget> targets,
                                std::shared_ptr<si::SystemIconRefreshCompletion> completion) {
    line("refresh " + std::to_string(targets.size()));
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

// The apply: bundle operation, generation C, FinderInfo, then the pre-mask-first road or the entries road.
void runApply(const std::vector<std::string>& parts, std::function<void(std::optional<Error>)> done) {
  const std::string bundle = parts[1], application = parts[2], entries = parts[3], image = parts[4];
  const bool automatic = parts.size() > 5 && parts[5] == "automatic";
  auto completion = std::make_shared<si::SystemIconBoolCompletion>(std::move(done), false, "Apply icon");
  si::SystemIconService::systemIconQueue().async([=] {
    if (!si::SystemIconService::acquireOperationLease(bundle)) {
      return completion->complete(si::SystemIconService::makeError("An icon update for this application is already in progress."));
    }
    si::SystemIconApplyStepRequest request;
    request.bundleIdentifier = bundle;
    request.allowsPrivilegedHelperRegistration = !automatic;
    request.completion = completion;
    request.imageURL = image;
    request.applicationURL = application;
    request.approvalRecoveryAllowed = false;
    request.operatingSystemVersion = si::SystemIconService::operatingSystemVersionString();
    request.services = services(entries);
    try {
      request.expectedTargetGenerationIdentifier = request.services->targetGenerationIdentifier(application, bundle);
      const bool flagged = request.services->inspectFinderInfo(application).hasCustomIcon;
      if (flagged) return si::SystemIconService::beginFinderPreMaskedApply(std::move(request));
    } catch (const std::exception& error) {
      return si::SystemIconService::reportApplyFailure(request, si::SystemIconService::errorObject(error));
    }
    std::ifstream file(image, std::ios::binary);
    quillet::platform::Bytes png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    si::SystemIconService::continueAfterCacheEntryPreparation(si::PreparedCacheEntries{readEntries(entries), png},
                                                              std::move(request));
  });
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  auto main = std::make_shared<quillet::platform::ManualMainExecutor>();
  quillet::platform::MainExecutor::setShared(main);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const auto parts = split(command, ':');
    auto done = std::make_shared<bool>(false);
    auto finish = [done, command, &status](std::optional<Error> error, const std::string& detail) {
      quillet::platform::MainExecutor::shared().post([done, command, error, detail, &status] {
        if (error) {
          line(command.substr(0, command.find(':')) + " error " + errorText(*error));
          status = 1;
        } else {
          line(command.substr(0, command.find(':')) + " ok" + (detail.empty() ? "" : " " + detail));
        }
        *done = true;
      });
    };
    if (parts[0] == "apply" && parts.size() >= 5) {
      runApply(parts, [finish](std::optional<Error> error) { finish(error, ""); });
    } else if (parts[0] == "record" && parts.size() == 2) {
      try {
        const auto snapshot = overrideStore()->loadSnapshot().first;
        const auto found = snapshot.records.find(parts[1]);
        line(found == snapshot.records.end()
                 ? std::string("record none")
                 : "record " + std::string(si::stateText(found->second.state)) + " " + found->second.assetFilename);
        line(std::string("pending ") + (snapshot.pendingOverrides.count(parts[1]) ? "yes" : "no"));
        const auto entry = si::SystemIconService::sharedVerifiedInstallLedger().entry(parts[1]);
        line("ledger " + (entry ? entry->assetFilename + " " + entry->targetGenerationIdentifier : std::string("none")));
      } catch (const std::exception& error) {
        line(std::string("record error ") + error.what());
        status = 1;
      }
      continue;
    } else if (parts[0] == "inspect" && parts.size() == 2) {
      si::PrivilegedHelperManager::shared().inspectTransaction(
          parts[1], si::PrivilegedHelperRegistrationPolicy::requireEnabled,
          [finish](std::optional<quillet::contract::QuilletIconCacheTransactionInspection> inspection,
                   std::optional<Error> error) {
            finish(error, inspection ? std::string(quillet::contract::rawText(inspection->state)) + " " +
                                           std::to_string(inspection->entryUUIDs.size())
                                     : std::string());
          });
    } else if (parts[0] == "preflight") {
      si::PrivilegedHelperManager::shared().preflight(si::PrivilegedHelperRegistrationPolicy::registerIfNeeded,
                                                      [finish](std::optional<Error> error) { finish(error, ""); });
    } else {
      line(command + " error unknown command");
      return 2;
    }
    if (!main->runUntil([done] { return *done; }, std::chrono::seconds(200))) {
      line(command + " error timeout");
      return 3;
    }
  }
  return status;
}
