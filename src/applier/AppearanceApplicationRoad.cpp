// The application half of the appearance icon applier: the attempts through the system-icon service with their
// bounded retries, the legacy-transaction recovery, the restore, and the applications applied ahead of a pass.
#include <chrono>

#include "library/IconStorage.h"
#include "library/LibraryRecords.h"
#include "finder/IconManager.h"
#include "platform/MainActor.h"
#include "applier/AppearanceIconApplier.h"
#include "applier/AppearanceIconApplierAwaiting.h"
#include "rules/AppearanceStoreAwaiting.h"
#include "systemicons/apply/LegacyCacheRecovery.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::rules {

using ApplyError = AppearanceIconApplier::ApplyError;
using Result = AppearanceIconApplier::Result;

namespace {

// Reports a closure that was not configured as an ordinary failure, since calling an empty
// std::function would throw std::bad_function_call.
platform::Error missingClosureError() {
  return platform::Error{"orvex.Quillet.IconManager", 1, nlohmann::json::object(),
                         "The icon could not be applied to this item."};
}

// The steady clock is unaffected by wall-clock changes; only the difference between two readings
// means anything.
std::int64_t uptimeNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- one attempt and the attempt sequence ----

QCoro::Task<Result> AppearanceIconApplier::attempt(std::string imageURL, std::string applicationURL,
                                                   bool allowsRegistration, std::string bundleIdentifier,
                                                   finder::SystemIconRefreshDisposition refresh) {
  // Turns the callback-style closure into something a coroutine can await. An empty result means
  // success and a held error means failure. The closure and its arguments are copied into the
  // lambda, so it needs nothing from the applier itself.
  ApplicationIconApply apply = configuration_.applicationIconApply;
  auto awaiter0 = awaiting::CompletionOnMainActor<Result>(
      mainExecutor(),
      [apply, imageURL, applicationURL, allowsRegistration, bundleIdentifier, refresh](ResultCompletion done) {
        if (!apply) {
          done(missingClosureError());
          return;
        }
        apply(imageURL, applicationURL, allowsRegistration, bundleIdentifier, refresh, std::move(done));
      },
      Result(missingClosureError()));
  co_return co_await awaiter0;
}

// Makes up to three attempts, returning as soon as one succeeds, and then passes the last error to
// the throw helpers or to the legacy recovery. The longest path is a first attempt that asks for
// an explicit apply, a second that reports identity drift, a third that ends in the legacy error,
// and a fourth made by the recovery.
QCoro::Task<void> AppearanceIconApplier::applyApplicationIcon(std::string imageURL, RuleTarget target,
                                                              std::string bundleIdentifier, std::string displayName,
                                                              finder::SystemIconRefreshDisposition refresh) {
  const std::int64_t start = uptimeNanoseconds();
  Result outcome = co_await attempt(imageURL, target.url, allowsPrivilegedHelperRegistration_, bundleIdentifier, refresh);
  // Only the first attempt is timed. A held error is what makes the outcome true, hence "failed"
  // on that branch, and the division drops fractions, so 1,999,999 ns is logged as 1 ms.
  timing_.debug("Apply attempt for {} {} in {}ms",
                {platform::pub(bundleIdentifier), platform::pub(std::string(outcome ? "failed" : "succeeded")),
                 platform::pub(std::to_string((uptimeNanoseconds() - start) / 1'000'000))});
  if (!outcome) co_return;
  platform::Error error = *outcome;
  // The explicit reapply needs all three conditions: registration was not allowed the first time,
  // the error asks for an explicit apply, and the helper is already enabled. The closure is tested
  // before the call because it may be empty.
  if (!allowsPrivilegedHelperRegistration_ &&
      systemicons::SystemIconService::isUpdatedApplicationRequiresExplicitApply(error) &&
      configuration_.isPrivilegedHelperEnabled && configuration_.isPrivilegedHelperEnabled()) {
    timing_.debug("Reapplying {} explicitly after an application update", {platform::pub(bundleIdentifier)});
    outcome = co_await attempt(imageURL, target.url, true, bundleIdentifier, refresh);
    if (!outcome) co_return;
    error = *outcome;
    // Drift after the explicit reapply earns one more attempt, still with registration allowed. A
    // second drift error is not retried.
    if (systemicons::SystemIconService::isIconServicesIdentityDrift(error)) {
      outcome = co_await attempt(imageURL, target.url, true, bundleIdentifier, refresh);
      if (!outcome) co_return;
      error = *outcome;
    }
  } else if (systemicons::SystemIconService::isIconServicesIdentityDrift(error)) {
    // This path retries once with the original registration setting; whatever error comes back
    // goes on to the checks below.
    outcome = co_await attempt(imageURL, target.url, allowsPrivilegedHelperRegistration_, bundleIdentifier, refresh);
    if (!outcome) co_return;
    error = *outcome;
  }
  // Known failures are thrown first, so only errors this helper lets through can reach the legacy
  // recovery.
  throwIfKnownApplicationFailure(error);
  // Domain and code must both match; code 85 from another domain is thrown like any other error.
  if (error.domain == kIconCacheStoreErrorDomain && error.code == 85) {
    co_await legacyRecovery(std::move(error), std::move(imageURL), std::move(target), std::move(bundleIdentifier),
                            std::move(displayName));
    co_return;
  }
  throwError(error);
}

// Clears the old transaction through the recovery closure and then applies the icon once more. If
// the recovery itself fails, a known recovery failure is thrown; otherwise the caller sees the
// original apply error, with the recovery error left in the log.
QCoro::Task<void> AppearanceIconApplier::legacyRecovery(platform::Error applyError, std::string imageURL,
                                                        RuleTarget target, std::string bundleIdentifier,
                                                        std::string displayName) {
  // The requested image comes first, followed by library icons that match it. Matches that are not
  // files are skipped because the recovery closure takes plain paths.
  std::vector<std::string> candidates{imageURL};
  if (configuration_.iconStorage) {
    for (const library::LibraryURL& match :
         configuration_.iconStorage->iconsMatchingImage(displayName, library::LibraryURL::file(imageURL))) {
      if (match.isFile) candidates.push_back(match.path);
    }
  }
  ApplicationIconLegacyRecovery recover = configuration_.applicationIconLegacyRecovery;
  const std::string applicationURL = target.url;
  auto awaiter1 = awaiting::CompletionOnMainActor<Result>(
      mainExecutor(),
      [recover, applicationURL, bundleIdentifier, candidates](ResultCompletion done) {
        if (!recover) {
          done(missingClosureError());
          return;
        }
        recover(applicationURL, bundleIdentifier, candidates, std::move(done));
      },
      Result(missingClosureError()));
  Result recovered = co_await awaiter1;
  if (recovered) {
    icons_.error("Could not safely recover the legacy icon transaction for {}: {}",
                 {platform::pub(bundleIdentifier), platform::pub(recovered->description)});
    throwIfKnownApplicationFailure(*recovered);
    throwError(applyError);
  }
  // The refresh disposition is read afresh, as it may have changed while the recovery was awaited.
  // A legacy error from this attempt is thrown and does not start another recovery, which keeps
  // the sequence finite.
  Result last = co_await attempt(imageURL, applicationURL, allowsPrivilegedHelperRegistration_, bundleIdentifier,
                                 currentRefreshDisposition());
  if (!last) co_return;
  throwIfKnownApplicationFailure(*last);
  throwError(*last);
}

// ---- apply and restore of an application ----

std::shared_ptr<AppearanceIconApplier::ApplicationAhead> AppearanceIconApplier::takeApplicationAhead(
    const RuleTargetIdentity& identity) {
  // A linear search is enough because applyAhead stops adding at three entries. The entry leaves
  // the list before it is returned, so its task is awaited by one owner only, either
  // applyApplication or drainApplicationsAhead.
  for (auto it = applicationsAhead_.begin(); it != applicationsAhead_.end(); ++it) {
    if (it->first == identity) {
      // The pointer is moved out before erase destroys its slot, and the loop ends at once because
      // erase invalidates the iterator.
      std::shared_ptr<ApplicationAhead> entry = std::move(it->second);
      applicationsAhead_.erase(it);
      return entry;
    }
  }
  return nullptr;
}

// Takes over the result of an apply started ahead when it still holds, and otherwise applies the
// icon now. The item is recorded as changed only after success, since a failure leaves by
// exception first.
QCoro::Task<void> AppearanceIconApplier::applyApplication(RuleIconReference icon, RuleTarget target) {
  // The target must be an application, because the pointer is dereferenced without a test.
  const RuleTargetKind::Application application = *target.kind.application();
  if (std::shared_ptr<ApplicationAhead> ahead = takeApplicationAhead(target.identity)) {
    // The early task is awaited even if its result is then discarded, so two applies for the same
    // target do not overlap here.
    AheadResult result = co_await std::move(ahead->task);
    const std::optional<std::string> epochNow = iconServicesIndexEpoch();
    // Icon and target must be unchanged, and the epochs read before the early apply, after it and
    // now must all exist and agree. Readings of 5, 5 and 5 are accepted; 5, 5 and 6 mean the index
    // moved on after the apply, so the icon is applied again.
    const bool takenOver = ahead->icon == icon && ahead->target == target && result.epochBefore &&
                           result.epochAfter && *result.epochBefore == *result.epochAfter && epochNow &&
                           *epochNow == *result.epochAfter;
    if (takenOver) {
      // A failure that is still current is rethrown to the caller without a new attempt; a stale
      // one is dropped and the icon is applied afresh below.
      if (result.outcome) std::rethrow_exception(result.outcome);
      recordChangedItem(target.url);
      co_return;
    }
  }
  const std::string image = imageURL(icon).string();
  co_await applyApplicationIcon(image, target, application.bundleIdentifier.str(), application.displayName.str(),
                                currentRefreshDisposition());
  recordChangedItem(target.url);
}

QCoro::Task<void> AppearanceIconApplier::restoreApplication(RuleTarget target) {
  const std::string bundleIdentifier = target.kind.application()->bundleIdentifier.str();
  ApplicationIconRestore restore = configuration_.applicationIconRestore;
  const std::string applicationURL = target.url;
  // Copied into a local so that the lambda captures values and not the applier.
  const bool allows = allowsPrivilegedHelperRegistration_;
  const finder::SystemIconRefreshDisposition refresh = currentRefreshDisposition();
  auto awaiter2 = awaiting::CompletionOnMainActor<Result>(
      mainExecutor(),
      [restore, applicationURL, bundleIdentifier, allows, refresh](ResultCompletion done) {
        if (!restore) {
          done(missingClosureError());
          return;
        }
        restore(applicationURL, bundleIdentifier, allows, refresh, std::move(done));
      },
      Result(missingClosureError()));
  Result restored = co_await awaiter2;
  // Recorded before the result is checked, so a failed restore also counts as a change, unlike a
  // failed apply.
  recordChangedItem(applicationURL);
  if (restored) {
    throwIfKnownApplicationFailure(*restored);
    throwError(*restored);
  }
}

// ---- applications ahead ----

void AppearanceIconApplier::prewarm(const RuleTarget& target) {
  // Targets that are not applications, and configurations without a prewarm closure, are passed
  // over silently.
  const RuleTargetKind::Application* application = target.kind.application();
  if (application && configuration_.schedulePrewarm)
    configuration_.schedulePrewarm(application->bundleIdentifier.str(), target.url);
}

// Starts upcoming applications early while a reconciliation batch is open. Outside a batch, or
// with the feature off, it only prewarms the first target.
void AppearanceIconApplier::applyAhead(std::vector<UpcomingIconApplication> upcoming) {
  if (reconciliationBatchDepth_ <= 0 || !configuration_.isApplyAheadEnabled) {
    if (!upcoming.empty()) prewarm(upcoming.front().target);
    return;
  }
  for (UpcomingIconApplication& next : upcoming) {
    // The list holds at most three entries. Given five new applications and an empty list, three
    // are started, the fourth is only prewarmed and the fifth is left alone.
    if (applicationsAhead_.size() >= 3) {
      prewarm(next.target);
      break;
    }
    if (!next.target.kind.application()) continue;
    // A second entry for the same identity would apply the icon twice, and takeApplicationAhead
    // would hand out only the first.
    if (isApplicationAhead(next.target.identity)) continue;
    // The icon and target are kept beside the task so that applyApplication can compare them
    // later. The task gets a weak pointer, so a task that has not yet resumed does not keep the
    // applier alive.
    auto entry = std::make_shared<ApplicationAhead>(ApplicationAhead{
        next.icon, next.target, runApplicationAhead(weak_from_this(), &mainExecutor(), next.icon, next.target)});
    applicationsAhead_.emplace_back(next.target.identity, std::move(entry));
  }
}

// The executor is passed separately because the yield happens before the weak pointer is locked.
// Failures are stored in the result and not thrown, which leaves the choice of rethrowing to
// whoever awaits the task.
QCoro::Task<AppearanceIconApplier::AheadResult> AppearanceIconApplier::runApplicationAhead(
    std::weak_ptr<AppearanceIconApplier> weak, platform::MainExecutor* main, RuleIconReference icon,
    RuleTarget target) {
  // Starts after the current main-actor work, as a task of its own.
  co_await awaiting::YieldToMainActor(*main);
  // From here the strong pointer keeps the applier alive across the awaits below. If it is already
  // gone, the result carries a failure and no epochs.
  std::shared_ptr<AppearanceIconApplier> self = weak.lock();
  if (!self) co_return AheadResult{std::make_exception_ptr(ApplyError(ApplyError::Kind::applyFailed)), {}, {}};
  AheadResult result;
  // Read before the apply and again after it, so a change of the index during the work can be
  // detected.
  result.epochBefore = self->iconServicesIndexEpoch();
  const RuleTargetKind::Application* application = target.kind.application();
  // Stays empty when the target is no application or the image lookup throws, in which case the
  // apply is skipped and the stored failure stands.
  std::optional<std::string> image;
  if (!application) {
    result.outcome = std::make_exception_ptr(ApplyError(ApplyError::Kind::applyFailed));
  } else {
    try {
      image = self->imageURL(icon).string();
    } catch (...) {
      result.outcome = std::current_exception();
    }
  }
  if (image) {
    try {
      co_await self->applyApplicationIcon(*image, target, application->bundleIdentifier.str(),
                                          application->displayName.str(), self->currentRefreshDisposition());
    } catch (...) {
      result.outcome = std::current_exception();
    }
  }
  result.epochAfter = self->iconServicesIndexEpoch();
  co_return result;
}

// Waits for the early applies that nobody took over. Swapping the list into a local first means
// that entries added during the awaits cannot disturb the loop.
QCoro::Task<void> AppearanceIconApplier::drainApplicationsAhead() {
  std::vector<std::pair<RuleTargetIdentity, std::shared_ptr<ApplicationAhead>>> taken;
  taken.swap(applicationsAhead_);
  for (auto& [identity, entry] : taken) {
    // The outcome is ignored, and the item is recorded as changed whether the early apply
    // succeeded or failed.
    co_await std::move(entry->task);
    recordChangedItem(entry->target.url);
  }
}

// ---- the closure bodies of the composition root ----

AppearanceIconApplier::ApplicationIconApply AppearanceIconApplier::applicationIconApplyBody(
    std::shared_ptr<finder::IconManager> iconManager) {
  // The closure shares ownership of the icon manager, so the manager lives at least as long as the
  // closure does. Errors are not shown by the manager and reach the applier through the
  // completion.
  return [iconManager = std::move(iconManager)](const std::string& imageURL, const std::string& applicationURL,
                                                bool allowsRegistration, const std::string& bundleIdentifier,
                                                finder::SystemIconRefreshDisposition refresh, ResultCompletion done) {
    iconManager->applyApplicationIcon(imageURL, applicationURL, bundleIdentifier, allowsRegistration, refresh,
                                      /*showsErrors=*/false, std::move(done));
  };
}

AppearanceIconApplier::ApplicationIconRestore AppearanceIconApplier::applicationIconRestoreBody(
    std::shared_ptr<finder::IconManager> iconManager) {
  return [iconManager = std::move(iconManager)](const std::string& applicationURL, const std::string& bundleIdentifier,
                                                bool allowsRegistration, finder::SystemIconRefreshDisposition refresh,
                                                ResultCompletion done) {
    // Restore passes on only the batch part of the refresh disposition, whereas apply passes the
    // whole value.
    iconManager->restoreIcon(applicationURL, /*showsErrors=*/false, allowsRegistration, bundleIdentifier,
                             /*confirmsUnverifiedLegacyRestore=*/false, refresh.batch,
                             finder::IconManager::ResultCompletion(std::move(done)));
  };
}

AppearanceIconApplier::ApplicationIconLegacyRecovery AppearanceIconApplier::applicationIconLegacyRecoveryBody() {
  return [](const std::string& applicationURL, const std::string& bundleIdentifier,
            const std::vector<std::string>& candidates, ResultCompletion done) {
    // The arguments arrive as references but the work is handed to a queue, so they are captured
    // by value. The lambda is mutable because the completion is moved out of it, which makes it
    // good for one call.
    systemicons::SystemIconService::performOnSystemIconQueue(
        [applicationURL, bundleIdentifier, candidates, done = std::move(done)]() mutable {
          systemicons::SystemIconService::recoverLegacyApplicationIcon(std::move(done), bundleIdentifier, candidates,
                                                                       applicationURL);
        });
  };
}

}  // namespace quillet::rules
