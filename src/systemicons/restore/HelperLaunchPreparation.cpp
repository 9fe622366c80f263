/*
 * Decides at start-up whether the privileged helper is registered or only checked, and carries
 * that work over two threads. Control runs from a start-up entry through the once-per-build
 * decision to the bridge queue for the health check, then to the main thread for the preflight and
 * the approval step, and ends in one finishing function that reports the result. The environment
 * is held by shared pointer in the queued closures, so it outlives the call that started the work.
 * Overloads without an environment argument supply the live one and forward to those that take it.
 */
#include "systemicons/restore/HelperLaunchPreparation.h"

#include <utility>

#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/MainBundle.h"
#include "platform/PropertyList.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/restore/LaunchRecovery.h"
#include "systemicons/support/ProofProgress.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

namespace {

using EnvironmentPtr = std::shared_ptr<const HelperLaunchPreparationEnvironment>;

// An absent error matches nothing, so callers can pass a success result without testing it first.
bool hasDomainAndCode(const std::optional<platform::Error>& error, const char* domain, std::int64_t code) {
  return error && error->domain == domain && error->code == code;
}

// Step 6: the conflicting-daemon alert, then the caller's completion with the result (main thread).
void finishHelperPreparation(const EnvironmentPtr& environment, std::optional<platform::Error> result,
                             const HelperPreparationCompletion& completion) {
  if (hasDomainAndCode(result, kPrivilegedHelperErrorDomain, 10)) {
    // The closure takes its own copy of the error, because `result` is moved into the completion
    // below. The completion receives the conflict as well; the alert does not replace it.
    environment->application->runOnMain(
        [environment, error = *result] { environment->application->presentConflictingIconDaemonAlert(error); });
  }
  completion(std::move(result));
}

// Steps 3 to 5, on the main queue.
void runHelperPreflight(const EnvironmentPtr& environment, bool registrationAllowed,
                        HelperPreparationCompletion completion) {
  // A new UUID for each run gives the approval step a key that no other preflight shares, so two
  // requests are not taken for the same one.
  const std::string key = kHelperPreflightKeyPrefix + environment->application->makeUUID();
  // A request that may not register gives way to an approval cycle already under way: it ends with
  // the approval-in-progress error and never reaches the helper. A request that may register
  // passes this test even while a cycle is active.
  if (!registrationAllowed && environment->approvalActivity->isActive()) {
    environment->application->runOnMain([environment, completion] {
      finishHelperPreparation(environment, SystemIconService::makeError(kApprovalInProgressMessage), completion);
    });
    return;
  }
  const auto policy = registrationAllowed ? PrivilegedHelperRegistrationPolicy::registerIfNeeded
                                          : PrivilegedHelperRegistrationPolicy::requireEnabled;
  // The retry ignores the policy that the approval step hands it and repeats the preflight under
  // the one chosen above. A check-only request therefore stays check-only on a retry and cannot
  // turn into a registration.
  SystemIconService::ApprovalOperation retry = [environment, policy](PrivilegedHelperRegistrationPolicy,
                                                                     std::function<void(SystemIconService::ApprovalResult)> next) {
    environment->helper->preflight(policy, std::move(next));
  };
  // Success and failure alike pass through the approval entry, which decides the final result.
  // `registrationAllowed` serves there as the permission to ask for approval, so a check-only
  // request does not ask for it.
  environment->helper->preflight(policy, [environment, registrationAllowed, key, retry, completion](std::optional<platform::Error> result) {
    environment->approval->handleHelperApprovalRequired(std::move(result), registrationAllowed, key, retry,
                                              [environment, completion](SystemIconService::ApprovalResult final) {
                                                finishHelperPreparation(environment, std::move(final), completion);
                                              });
  });
}

// Steps 1 to 5 of the start-up preparation; `done` is called exactly once.
void startupPreparation(const EnvironmentPtr& environment, std::function<void()> done) {
  // Leaves before the build is recorded, so a start from another place does not use up this
  // build's one registration; a later start from the install location can still make it.
  if (!environment->helper->isApplicationAtInstallLocation()) return done();
  const std::string build = environment->application->build();
  // An enabled helper is only checked, hence the `false` below. The build is recorded here too: if
  // the helper is disabled afterwards, the next start of the same build finds its own value and
  // does not register it again.
  if (environment->helper->isHelperEnabled()) {
    environment->defaults->set(kStartupHelperInstallRequestedForBuildKey, build);
    SystemIconService::scheduleOnBridgeQueue(environment, false, [environment, done](std::optional<platform::Error> result) {
      SystemIconService::logStartupPreflightResult(*environment, result, done);
    });
    return;
  }
  // With "412" stored, a start of build 412 ends here, while build 413 stores "413" and goes on to
  // register. Only the last build is kept, so going back to 412 after that registers once more.
  if (environment->defaults->string(kStartupHelperInstallRequestedForBuildKey) == build) return done();
  // Must come before the scheduling below: if this write throws, no work is queued yet, and the
  // handler in startupPreparationLogged can call `done` without a queued closure calling it again.
  environment->defaults->set(kStartupHelperInstallRequestedForBuildKey, build);
  environment->appLog.notice("Registering the privileged helper at first launch of build {}", {platform::pub(build)});
  SystemIconService::scheduleOnBridgeQueue(environment, true, [environment, done](std::optional<platform::Error> result) {
    SystemIconService::logStartupRegistrationResult(*environment, result, done);
  });
}

// Turns an exception from the decision into a log entry and still calls `done`, so a caller that
// waits for the preparation is not left waiting.
void startupPreparationLogged(const EnvironmentPtr& environment, std::function<void()> done) {
  try {
    // `done` is copied here, not moved, because the handler below may still need it.
    startupPreparation(environment, done);
  } catch (const std::exception& error) {
    // The start-up entries report nothing to their caller; a defaults file that cannot be written is logged.
    environment->appLog.error("Could not remember the start-up helper preparation: {}",
                            {platform::pub(SystemIconService::errorObject(error).description)});
    done();
  }
}

// Reads the build from the bundle's Info.plist on disk. A missing bundle path, an unreadable or
// malformed file and an absent CFBundleVersion all give an empty string, so this lookup reports no
// error of its own. The same size bound limits both the read and the parse.
std::string mainBundleBuild() {
  const auto bundle = platform::MainBundle::info().bundlePath;
  if (!bundle) return std::string();
  const auto bytes =
      SystemIconService::readLaunchFile((*bundle / "Contents" / "Info.plist").string(), platform::MainBundle::kMaximumInfoPlistBytes);
  if (!bytes) return std::string();
  try {
    return platform::plist::parse(*bytes, platform::MainBundle::kMaximumInfoPlistBytes).string("CFBundleVersion").value_or("");
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

namespace {

// The process's one helper client, reached at each call.
class LiveHelperLaunchClient final : public HelperLaunchClient {
 public:
  bool isApplicationAtInstallLocation() override { return PrivilegedHelperManager::shared().isApplicationAtInstallLocation(); }
  bool isHelperEnabled() override { return PrivilegedHelperManager::shared().isHelperEnabled(); }
  void preflight(PrivilegedHelperRegistrationPolicy policy, HelperPreparationCompletion completion) override {
    PrivilegedHelperManager::shared().preflight(policy, std::move(completion));
  }
};

// The shared approval coordinator's entry, for an interactive request.
class LiveHelperApprovalEntry final : public HelperApprovalEntry {
 public:
  void handleHelperApprovalRequired(SystemIconService::ApprovalResult result, bool approvalAllowed,
                                    const std::string& key, SystemIconService::ApprovalOperation retry,
                                    std::function<void(SystemIconService::ApprovalResult)> completion) override {
    SystemIconService::handleHelperApprovalRequired(std::move(result), approvalAllowed, true, key, std::move(retry),
                                                    std::move(completion));
  }
};

// Main-thread work is posted to the main executor, and the build is read from the bundle anew at
// each call, with nothing cached here.
class LiveLaunchApplication final : public LaunchApplication {
 public:
  void runOnMain(std::function<void()> work) override { platform::MainExecutor::shared().post(std::move(work)); }
  void presentConflictingIconDaemonAlert(const platform::Error& error) override {
    SystemIconService::presentConflictingIconDaemonAlert(SystemIconService::liveOutcomeReportingEnvironment(), error);
  }
  std::string build() override { return mainBundleBuild(); }
  std::string makeUUID() override { return platform::makeUUIDString(); }
};

}  // namespace

std::shared_ptr<HelperLaunchClient> liveHelperLaunchClient() { return std::make_shared<LiveHelperLaunchClient>(); }
std::shared_ptr<HelperApprovalEntry> liveHelperApprovalEntry() { return std::make_shared<LiveHelperApprovalEntry>(); }
std::shared_ptr<LaunchApplication> liveLaunchApplication() { return std::make_shared<LiveLaunchApplication>(); }

// The bridge queue and the approval activity are stored as plain addresses of shared objects that
// the environment does not own. The defaults are those of the helper manager, so both work on the
// same stored values.
HelperLaunchPreparationEnvironment HelperLaunchPreparationEnvironment::live() {
  HelperLaunchPreparationEnvironment environment;
  environment.bridgeQueue = &SystemIconService::bridgeQueue();
  environment.application = liveLaunchApplication();
  environment.iconServicesHealth = sharedLiveRole(liveIconServicesHealthCheck());
  environment.approvalActivity = &SystemIconService::approvalActivity();
  environment.helper = liveHelperLaunchClient();
  environment.approval = liveHelperApprovalEntry();
  environment.defaults = PrivilegedHelperManager::shared().environment().defaults;
  environment.appLog = platform::Logger(platform::MainBundle::identifierOrFallback(), "app");
  return environment;
}

namespace SystemIconService {

void scheduleOnBridgeQueue(const EnvironmentPtr& environment, bool registrationAllowed,
                           HelperPreparationCompletion completion) {
  environment->bridgeQueue->async([environment, registrationAllowed, completion = std::move(completion)] {
    // Only `notRecovered` stops the request: the preflight is skipped and the completion gets the
    // cache message. Other outcomes go on. Both branches move to the main thread first, since this
    // closure runs on the bridge queue.
    if (environment->iconServicesHealth->checkIconServicesHealth() == IconServicesHealthOutcome::notRecovered) {
      environment->application->runOnMain([environment, completion] {
        finishHelperPreparation(environment, makeError(kIconCacheRepairedMessage), completion);
      });
      return;
    }
    environment->application->runOnMain([environment, registrationAllowed, completion] {
      runHelperPreflight(environment, registrationAllowed, completion);
    });
  });
}

void scheduleOnBridgeQueue(bool registrationAllowed, HelperPreparationCompletion completion) {
  // Built at the first call and kept for the life of the process. The start-up entries below build
  // a new environment at each call instead.
  static const EnvironmentPtr environment = std::make_shared<const HelperLaunchPreparationEnvironment>(
      HelperLaunchPreparationEnvironment::live());
  scheduleOnBridgeQueue(environment, registrationAllowed, std::move(completion));
}

void startHelperPreparation(const EnvironmentPtr& environment) { startupPreparationLogged(environment, [] {}); }

void startHelperPreparation() {
  startHelperPreparation(std::make_shared<const HelperLaunchPreparationEnvironment>(HelperLaunchPreparationEnvironment::live()));
}

void prepareHelperAtLaunch(const EnvironmentPtr& environment, std::function<void()> completion) {
  // startupPreparationLogged can call `done` from its handler as well, so the one-shot keeps the
  // completion to a single call even if an exception arrives after `done` has already run.
  auto once = std::make_shared<platform::OneShot<>>(std::move(completion));
  startupPreparationLogged(environment, [once] { (*once)(); });
}

void prepareHelperAtLaunch(std::function<void()> completion) {
  prepareHelperAtLaunch(std::make_shared<const HelperLaunchPreparationEnvironment>(HelperLaunchPreparationEnvironment::live()),
                        std::move(completion));
}

void logStartupPreflightResult(const HelperLaunchPreparationEnvironment& environment,
                               const std::optional<platform::Error>& result, const std::function<void()>& next) {
  // Code 10 stays out of the log because finishHelperPreparation has already raised the
  // daemon-conflict alert for it. `next` runs whatever the result, which lets start-up go on after
  // a failure.
  if (result && !hasDomainAndCode(result, kPrivilegedHelperErrorDomain, 10)) {
    environment.appLog.error("Startup helper preflight failed: {}", {platform::pub(result->description)});
  }
  next();
}

void logStartupRegistrationResult(const HelperLaunchPreparationEnvironment& environment,
                                  const std::optional<platform::Error>& result, const std::function<void()>& next) {
  // The silent case differs from the preflight adapter: here it is code 7 of the icon helper
  // domain, and a daemon conflict is logged in addition to its alert.
  if (result && !hasDomainAndCode(result, kIconHelperErrorDomain, 7)) {
    environment.appLog.error("Startup helper registration failed: {}", {platform::pub(result->description)});
  }
  next();
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
