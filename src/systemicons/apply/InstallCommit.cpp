/*
 * Turns the daemon's answer to an install request into the end of the apply. A reply without an
 * error is committed and finished with a refresh. An error on attempt 0 may lead to restoring an
 * older generation's transaction and reinstalling, or to one delayed or regenerated retry; a
 * retryable error on a later attempt abandons the apply. The remaining errors go to the approval
 * wait or are reported. The InstallReplyContext is moved from step to step and carries the attempt
 * number, staging token and entries, so code that still needs its services or identifiers copies
 * them out before the move.
 */
#include "systemicons/apply/InstallCommit.h"

#include <chrono>
#include <exception>
#include <utility>

#include "systemicons/helperclient/PrivilegedHelperFailure.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons::SystemIconService {

namespace {

using FailureClass = SystemIconCachePreparationFailureClass;

// The domain is compared as well as the code, because the same number may mean something else in
// another error domain.
bool isApprovalRequiredError(const platform::Error& error) {
  return error.domain == kPrivilegedHelperErrorDomain &&
         error.code == static_cast<std::int64_t>(PrivilegedHelperFailure::Case::approvalRequired);
}

// Both flags of the request must be set. The replay after an approval runs with approval recovery
// not allowed, so a second approval error is reported instead of starting another wait.
bool mayWaitForApproval(const SystemIconApplyStepRequest& request, const platform::Error& error) {
  return request.allowsPrivilegedHelperRegistration && request.approvalRecoveryAllowed && isApprovalRequiredError(error);
}

// Abandons the apply: through the Finder-layer abort when the mask was applied, else by discarding the pending
// override.
void abandon(platform::Error error, InstallReplyContext context) {
  // The services outlive the move of the context only through the shared pointer inside it, which
  // the called step then holds.
  const SystemIconApplyServices& services = context.services();
  if (context.finderPreMaskApplied) {
    services.abandonAfterFinderLayerAbort(std::move(error), std::move(context));
  } else {
    services.abandonFailedCachePreparation(std::move(error), std::move(context));
  }
}

// The commit of a successful install; answers the outcome.
std::optional<platform::Error> commit(const InstallReplyContext& context) {
  const SystemIconApplyServices& services = context.services();
  const SystemIconApplyStepRequest& request = context.request;
  // The application may have been replaced while the daemon was working, so its generation is
  // compared once more. On a mismatch the pending override stays uncommitted and the ledger is not
  // touched.
  if (auto failure = verifyTargetGeneration(services, request.applicationURL, request.bundleIdentifier,
                                            request.expectedTargetGenerationIdentifier)) {
    return failure;
  }
  try {
    // False means that the pending override could not be committed under this token and becomes
    // the pending-changed error. A throw also becomes an outcome, so the caller still reaches
    // finishApplyWithRefresh and the bundle operation ends.
    if (!services.overrideStore->commitOverride(request.bundleIdentifier, context.stagingToken)) {
      return makeError(kPendingChangedBeforeCommitMessage);
    }
  } catch (...) {
    return errorObject(std::current_exception());
  }
  // Comes after the commit because it looks up the saved record and accepts it only in the active
  // state.
  recordVerifiedInstall(services, request.bundleIdentifier, request.expectedTargetGenerationIdentifier);
  return std::nullopt;
}

// The previous-generation path: inspect, restore an older generation's transaction, then reinstall.
void restorePreviousGenerationAndReinstall(InstallReplyContext context) {
  // These copies are taken before the context moves into the closure below; reading them from the
  // context afterwards would find moved-from values.
  const auto services = context.request.services;
  const std::string bundleIdentifier = context.request.bundleIdentifier;
  const std::string generation = context.request.expectedTargetGenerationIdentifier;
  services->helper->inspectTransaction(
      bundleIdentifier, PrivilegedHelperRegistrationPolicy::requireEnabled,
      [services, bundleIdentifier, generation, context = std::move(context)](
          std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
          std::optional<platform::Error> error) mutable {
        restorePreviousGenerationBeforeReinstall(
            services, std::move(inspection), std::move(error), bundleIdentifier, generation,
            [context = std::move(context)](bool restored) mutable {
              continueAfterPriorGenerationRestore(restored, std::move(context));
            });
      });
}

}  // namespace

void handleApplicationInstallReply(InstallReplyContext context) {
  if (!context.reply) {
    // The commit reads the operation's epoch, so it has to run before finishApplyWithRefresh ends
    // the operation. A failed commit takes the same road, refresh included, since the daemon has
    // already installed the entries.
    const auto outcome = commit(context);
    finishApplyWithRefresh(context.request, outcome);
    return;
  }
  const platform::Error error = *context.reply;
  const SystemIconApplyServices& services = context.services();
  if (context.attemptNumber == 0) {
    // Taken on the first reply only and never under a pre-mask. The reinstall is sent with attempt
    // number 1, so a second conflict cannot lead back here.
    if (!context.finderPreMaskApplied && isPriorGenerationBaselineConflict(error)) {
      bool customIcon = true;
      try {
        customIcon = services.inspectFinderInfo(context.request.applicationURL).hasCustomIcon;
      } catch (...) {
        customIcon = true;  // a failed inspection goes on as the retry classes decide
      }
      if (!customIcon) {
        restorePreviousGenerationAndReinstall(std::move(context));
        return;
      }
    }
    const FailureClass failureClass = cachePreparationFailureClass(error);
    if (failureClass != FailureClass::none) {
      if (auto invalid = services.validatePendingForRetry(context)) {
        abandon(*invalid, std::move(context));
        return;
      }
      // Set before the context moves into either closure. A reply that comes back with 1 skips
      // both the restore and the retry, which is what ends the loop.
      context.attemptNumber = 1;
      if (failureClass == FailureClass::globalCacheBusy) {
        // The delay is cut to whole milliseconds: the default 0.25 s becomes 250 ms, and anything
        // below 0.001 s becomes 0.
        const auto delay = std::chrono::milliseconds(static_cast<long long>(services.retryDelaySeconds * 1000.0));
        services.systemIconQueue->asyncAfter(delay, [context = std::move(context)]() mutable {
          // Holds the services on their own, because the context that owns them is moved away in
          // the very call that goes through them.
          const auto services = context.request.services;
          services->retryApplicationInstall(std::move(context));
        });
      } else {
        services.runOnMain([context = std::move(context)]() mutable {
          const auto services = context.request.services;
          services->regenerateApplicationEntries(std::move(context));
        });
      }
      return;
    }
  } else if (cachePreparationFailureClass(error) != FailureClass::none) {
    // A retryable failure of the one retry (or of the reinstall) is not retried again.
    abandon(error, std::move(context));
    return;
  }
  if (mayWaitForApproval(context.request, error)) {
    handOffForHelperApproval(context.request);
    return;
  }
  // The pending override and the Finder layer stay as they are for the pending reconciliation and recovery.
  reportApplyFailure(context.request, error);
}

void recordVerifiedInstall(const SystemIconApplyServices& services, const std::string& bundleIdentifier,
                           const std::string& targetGenerationIdentifier) {
  const auto operationEpoch = services.operationIndexEpoch(bundleIdentifier);
  const auto currentEpoch = services.currentIndexEpoch();
  // Both epochs must be present: two empty optionals would compare equal and pass for an unchanged
  // index. With epoch A at the start and B now, or with either one missing, control falls to the
  // last line, which removes the ledger entry.
  if (operationEpoch && currentEpoch && *operationEpoch == *currentEpoch) {
    std::optional<SystemIconOverrideRecord> record;
    try {
      const auto snapshot = services.overrideStore->loadSnapshot().first;
      if (auto found = snapshot.records.find(bundleIdentifier); found != snapshot.records.end()) {
        record = found->second;
      }
    } catch (...) {
      // An unreadable registry counts as no record.
    }
    if (record && record->state == SystemIconOverrideRecord::State::active) {
      services.verifiedInstallLedger->record(
          SystemIconVerifiedInstallLedger::Entry{record->assetFilename, targetGenerationIdentifier, *operationEpoch},
          bundleIdentifier);
      return;
    }
  }
  services.verifiedInstallLedger->record(std::nullopt, bundleIdentifier);
}

void finishApplyWithRefresh(const SystemIconApplyStepRequest& request, std::optional<platform::Error> outcome) {
  const auto services = request.services;
  // Ended before the completion can run, so that the completion may start another operation on the
  // same application.
  services->endBundleOperation(request.bundleIdentifier);
  auto refreshCompletion = std::make_shared<SystemIconRefreshCompletion>(
      [services, outcome = std::move(outcome), completion = request.completion] {
        deliverApplyOutcome(*services, outcome, completion);
      });
  if (request.bundleIdentifier.empty()) {
    refreshCompletion->finish();
    return;
  }
  SystemIconRefreshTarget target(request.bundleIdentifier, request.applicationURL);
  // With a batch the target is only added and the completion runs at once, without waiting for a
  // refresh. Without one, the coordinator receives the completion together with the target.
  if (auto batch = request.refreshBatch()) {
    batch->add(target);
    refreshCompletion->finish();
    return;
  }
  services->enqueueDesktopRefresh({target}, refreshCompletion);
}

void continueAfterPriorGenerationRestore(bool restored, InstallReplyContext context) {
  platform::DispatchQueue* queue = context.services().systemIconQueue;
  queue->async([restored, context = std::move(context)]() mutable {
    const SystemIconApplyServices& services = context.services();
    const SystemIconApplyStepRequest& request = context.request;
    if (restored) {
      if (auto failure = verifyTargetGeneration(services, request.applicationURL, request.bundleIdentifier,
                                                request.expectedTargetGenerationIdentifier)) {
        // The staged icon was meant for the generation that has just gone, so the pending override
        // is dropped here, unlike in the plain failure report of the reply handler, which keeps
        // it.
        discardPendingOverrideBestEffort(services, request.bundleIdentifier, context.stagingToken);
        reportApplyFailure(request, *failure);
        return;
      }
      context.attemptNumber = 1;
      context.finderPreMaskApplied = false;
      // The old reply is the conflict that led here and must not travel on as if it answered the
      // reinstall.
      context.reply.reset();
      SystemIconCacheEntries entries = context.entries;
      const auto owner = context.request.services;
      owner->resendApplicationInstall(std::move(context), std::move(entries));
      return;
    }
    // The restore hands over only a bool, so the error reported here is the one from the original
    // install reply, not the reason why the restore did not happen.
    const platform::Error error = context.reply.value_or(platform::Error{});
    if (mayWaitForApproval(request, error)) {
      handOffForHelperApproval(request);
      return;
    }
    finishApplyWithRefresh(request, error);
  });
}

}  // namespace quillet::systemicons::SystemIconService
