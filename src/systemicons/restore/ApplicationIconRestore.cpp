/*
 * Restores one application's own icon through the daemon and then settles the registry record, the
 * lease, the desktop refresh and the caller's completion. restoreApplicationIcon checks and takes
 * the lease, records the pending restore and asks the daemon; the reply comes back to
 * finishApplicationIconRestore, which ends the lease and reports. Two detours leave this path: a
 * backup of an earlier generation is restored first and the daemon asked again, and an
 * approval-required failure is handed over and replayed. A shared RestoreContext carries the
 * values through the asynchronous steps. Throughout, an empty RestoreResult means success.
 */
#include "systemicons/restore/ApplicationIconRestore.h"

#include <exception>

#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/apply/FinderPreMaskInstall.h"
#include "systemicons/support/HelperApprovalSettings.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace {

using Environment = ApplicationIconRestoreEnvironment;

platform::Logger iconsLog() { return platform::Logger(platform::MainBundle::identifierOrFallback(), "icons"); }

// The values carried from the start of one restore to its finishing step.
struct RestoreContext {
  // A copy, so the shared roles stay alive until the last callback drops the context. The service
  // queue inside it is a raw pointer and must outlive the restore.
  Environment environment;
  bool allowsPrivilegedHelperRegistration = false;
  std::shared_ptr<SystemIconBoolCompletion> completion;
  std::string bundleIdentifier;
  std::string applicationURL;
  bool handlesHelperApproval = false;
  SystemIconRefreshDisposition refreshDisposition;
  // Read once at the start and used for the daemon request and for the later comparisons, so a
  // replacement of the application during the restore can be noticed.
  std::string targetGenerationIdentifier;
  // The earlier generation's transaction was restored: the daemon's answer to the second request is final.
  bool restoredEarlierGeneration = false;
};

PrivilegedHelperRegistrationPolicy policyOf(bool allowsPrivilegedHelperRegistration) {
  return allowsPrivilegedHelperRegistration ? PrivilegedHelperRegistrationPolicy::registerIfNeeded
                                            : PrivilegedHelperRegistrationPolicy::requireEnabled;
}

// The generation of the application now, compared with the one the restore started with: none when unchanged.
RestoreResult generationChange(const RestoreContext& context) {
  try {
    if (context.environment.generations->generationIdentifier(context.applicationURL, context.bundleIdentifier) !=
        context.targetGenerationIdentifier) {
      return SystemIconService::targetApplicationChangedError(context.environment.applicationDisplayName);
    }
  } catch (const std::exception& error) {
    // An application that can no longer be resolved counts as a failure too, with the lookup's own
    // error instead of the changed-application one.
    return SystemIconService::errorObject(error);
  }
  return std::nullopt;
}

void handOverForApproval(std::shared_ptr<RestoreContext> context, const platform::Error& error) {
  const Environment& env = context->environment;
  auto relay = std::make_shared<ApprovalResultRelay>(error);
  // The lease ends before the round trip because the replay enters through restoreApplicationIcon,
  // which acquires it again; a lease still held here would have the replay refused as an operation
  // in progress.
  env.leases->end(context->bundleIdentifier);
  // The caller's completion learns the final outcome: success after a successful replay, else the replay's error
  // or, without one, the error that asked for approval.
  auto completeRestoreApproval = [context, relay](bool succeeded) {
    if (succeeded) {
      context->completion->complete(SystemIconBoolCompletion::Result());
    } else {
      context->completion->complete(SystemIconBoolCompletion::Result(relay->resolvedError()));
    }
  };
  auto retryRestoreAfterApproval = [context, relay](std::function<void(bool)> answer) {
    // The replay gets its own completion, which passes its result to the relay. The caller's
    // completion is left to completeRestoreApproval, so it is not completed by the replay as well.
    auto replayCompletion = std::make_shared<SystemIconBoolCompletion>(
        [relay, answer](SystemIconBoolCompletion::Result result) { relay->record(result, answer); },
        context->completion->showsErrors(), context->completion->operationDescription());
    context->environment.serviceQueue->async([context, replayCompletion] {
      // The arguments true and false allow registration but switch off approval handling, so a
      // second approval-required failure ends as an ordinary error instead of starting another
      // round trip.
      SystemIconService::restoreApplicationIcon(context->environment, true, replayCompletion, context->bundleIdentifier,
                                                context->applicationURL, false, context->refreshDisposition);
    });
  };
  env.approvalHandOff->verifiedHelperFingerprint([context, completeRestoreApproval, retryRestoreAfterApproval](
                                                     std::optional<std::string> fingerprint) {
    context->environment.approvalHandOff->runOnMain([context, completeRestoreApproval, retryRestoreAfterApproval,
                                                     fingerprint] {
      HelperApprovalHandOff& handOff = *context->environment.approvalHandOff;
      // Without a fingerprint nothing is submitted and no replay runs, so the caller receives the
      // error that asked for approval.
      if (!fingerprint) {
        completeRestoreApproval(false);
        return;
      }
      // The answer is true only when a new approval cycle began, so joining a running cycle does
      // not open the settings again.
      if (handOff.submitPendingOperation(SystemIconService::applicationApprovalKey(context->bundleIdentifier),
                                         *fingerprint, retryRestoreAfterApproval, completeRestoreApproval)) {
        handOff.openHelperApprovalSettings();
      }
    });
  });
}

// The finishing step, on the service queue.
void finishApplicationIconRestore(std::shared_ptr<RestoreContext> context, RestoreResult result) {
  const Environment& env = context->environment;
  // The hand-over needs both flags: the caller must want approval handled and must have allowed
  // registration. Otherwise an approval-required error is treated below like any other failure.
  if (result && context->handlesHelperApproval && context->allowsPrivilegedHelperRegistration &&
      SystemIconService::isApprovalRequired(*result)) {
    handOverForApproval(context, *result);
    return;
  }
  bool refreshes = false;
  if (!result) {
    // The daemon restored the entries: whatever follows, the desktop shows something new.
    refreshes = true;
    // The application may have been replaced while the daemon worked. In that case the registry
    // record is kept, still marked pending restore, and the restore is reported as failed although
    // the desktop is refreshed.
    result = generationChange(*context);
    if (!result) {
      try {
        // The override goes first. If its removal throws, the marker is left alone and the error
        // becomes the result; a failure to remove the marker does not change the result.
        env.overrides->overrideStore().removeOverride(context->bundleIdentifier);
        try {
          env.markerStore->removeMarker(context->bundleIdentifier);
        } catch (const std::exception&) {
          // A marker left behind only makes a later automatic attempt on this build wait for an explicit one.
        }
      } catch (const std::exception& error) {
        result = SystemIconService::errorObject(error);
      }
    }
  }
  // Ends the lease on success and failure alike; the approval path above returned earlier and
  // ended it itself.
  env.leases->end(context->bundleIdentifier);

  // A batched disposition without a batch counts as immediate. This also guarantees that the batch
  // pointer used further down is not null.
  const bool immediate = context->refreshDisposition.kind != SystemIconRefreshDisposition::Kind::batched ||
                         !context->refreshDisposition.batch;
  // The application's URL goes to the report only for a failure after the daemon had restored the entries, with
  // the refresh of this restore alone.
  std::optional<std::string> reportedURL;
  if (result && refreshes && immediate) reportedURL = context->applicationURL;
  auto deliverRestoreOutcome = std::make_shared<SystemIconRefreshCompletion>([context, reportedURL, result] {
    context->environment.outcomes->reportOutcome(reportedURL, result, context->completion);
  });
  // Nothing was restored, so the failure is reported at once without a refresh.
  if (!refreshes) {
    deliverRestoreOutcome->finish();
    return;
  }
  const SystemIconRefreshTarget target(context->bundleIdentifier, context->applicationURL);
  if (!immediate) {
    // The target joins the batch and the outcome is delivered now, without waiting for the batch's
    // refresh. In the immediate case the outcome is handed to the refresh request as its
    // completion.
    context->refreshDisposition.batch->add(target);
    deliverRestoreOutcome->finish();
  } else {
    env.desktopRefresh->enqueueDesktopRefresh({target}, deliverRestoreOutcome);
  }
}

void askDaemonToRestore(std::shared_ptr<RestoreContext> context);

// The daemon restore of the application's generation with its URL; the reply reaches the finishing step.
void askDaemonToRestore(std::shared_ptr<RestoreContext> context) {
  // The same policy goes to the request and to the reply step, so both work under the registration
  // permission the restore started with.
  const PrivilegedHelperRegistrationPolicy policy = policyOf(context->allowsPrivilegedHelperRegistration);
  context->environment.daemon->restoreWithApplication(
      context->bundleIdentifier, context->targetGenerationIdentifier, context->applicationURL, policy,
      [context, policy](RestoreResult reply) {
        SystemIconService::handleHelperRestoreReply(
            context->environment.replyEnvironment, std::move(reply),
            [context](RestoreResult result) {
              // The detour is taken at most once. For example, a first refusal with code 90
              // restores the earlier generation and asks again; a second code 90 finds the flag
              // set and goes to the finishing step as the final error.
              if (SystemIconService::isOtherApplicationGenerationBackup(result) && context->environment.helper &&
                  !context->restoredEarlierGeneration) {
                // Set before the detour starts, because the repeated request runs through this
                // same callback with the same context.
                context->restoredEarlierGeneration = true;
                SystemIconService::restoreEarlierGenerationBeforeRestoring(
                    *context->environment.helper, *context->environment.serviceQueue, context->bundleIdentifier,
                    context->targetGenerationIdentifier, *result, [context] { askDaemonToRestore(context); },
                    [context](RestoreResult final) { finishApplicationIconRestore(context, final); });
                return;
              }
              // The reply may arrive on any queue, while the finishing step belongs on the service
              // queue.
              context->environment.serviceQueue->async(
                  [context, result] { finishApplicationIconRestore(context, result); });
            },
            context->bundleIdentifier, context->allowsPrivilegedHelperRegistration, context->applicationURL,
            context->targetGenerationIdentifier, policy);
      });
}

}  // namespace


namespace SystemIconService {

std::string applicationApprovalKey(const std::string& bundleIdentifier) { return "application:" + bundleIdentifier; }

bool isOtherApplicationGenerationBackup(const RestoreResult& result) {
  // An empty result is a success and answers no. The domain is compared as well, since code 90 of
  // another store would mean something else.
  return result && result->domain == kIconCacheStoreErrorDomain && result->code == 90;
}

void restoreEarlierGenerationBeforeRestoring(SystemIconApplyHelperClient& helper, platform::DispatchQueue& queue,
                                             const std::string& bundleIdentifier,
                                             const std::string& targetGenerationIdentifier, platform::Error refusal,
                                             std::function<void()> again,
                                             std::function<void(RestoreResult)> done) {
  using State = contract::QuilletIconCacheTransactionState;
  // Helper callbacks may run elsewhere, so each outcome is moved to the queue before done sees it.
  auto finish = [&queue, done](RestoreResult result) { queue.async([done, result] { done(result); }); };
  helper.inspectTransaction(
      bundleIdentifier, PrivilegedHelperRegistrationPolicy::requireEnabled,
      [&helper, &queue, bundleIdentifier, targetGenerationIdentifier, refusal, again, finish](
          std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
          std::optional<platform::Error> inspectionError) {
        // Only a manifested transaction with a known, different generation qualifies. With the
        // transaction at generation A and the application now at B, A is restored first; with both
        // at B, or with a failed inspection, the original refusal stands and the inspection's own
        // error is dropped.
        if (inspectionError || !inspection ||
            (inspection->state != State::manifestedPreSafetyPolicy && inspection->state != State::manifested) ||
            !inspection->targetGenerationIdentifier ||
            *inspection->targetGenerationIdentifier == targetGenerationIdentifier) {
          finish(refusal);
          return;
        }
        iconsLog().notice("Restoring the previous generation's icon transaction for {} before restoring its own icon",
                          {platform::pub(bundleIdentifier)});
        // The generation passed is the transaction's own, not the application's current one, which
        // the daemon has just refused.
        helper.restoreCacheEntries(
            bundleIdentifier, *inspection->targetGenerationIdentifier,
            PrivilegedHelperRegistrationPolicy::requireEnabled,
            [&queue, bundleIdentifier, again, finish](std::optional<platform::Error> error) {
              if (error) {
                iconsLog().error("Could not restore the previous generation's icon transaction for {}: {}",
                                 {platform::pub(bundleIdentifier), platform::pub(error->description)});
                // The error of this restore replaces the original refusal, and the request is not
                // repeated.
                finish(error);
                return;
              }
              queue.async(again);
            });
      });
}

// Checks run from cheapest to binding: approval state, identifier, lease, generation, registry. Up
// to the lease a refusal only reports; after it, every exit must also end the lease, here or in a
// later step.
void restoreApplicationIcon(const ApplicationIconRestoreEnvironment& environment,
                            bool allowsPrivilegedHelperRegistration,
                            std::shared_ptr<SystemIconBoolCompletion> completion, const std::string& bundleIdentifier,
                            const std::string& applicationURL, bool handlesHelperApproval,
                            const SystemIconRefreshDisposition& refreshDisposition) {
  const auto refuse = [&](const platform::Error& error) {
    environment.outcomes->reportOutcome(std::nullopt, error, completion);
  };
  // Only a restore without registration permission is held back by an active approval cycle; the
  // replay after approval passes true and gets through.
  if (!allowsPrivilegedHelperRegistration && environment.approval->approvalActive()) {
    refuse(makeError(kApprovalInProgressMessage));
    return;
  }
  if (bundleIdentifier.empty()) {
    refuse(makeError(kNoBundleIdentifierMessage));
    return;
  }
  // A second operation on the same bundle is refused, not queued. The lease belongs to the other
  // operation, so this refusal must not end it.
  if (!environment.leases->acquire(bundleIdentifier)) {
    refuse(makeError(kOperationInProgressMessage));
    return;
  }
  auto context = std::make_shared<RestoreContext>();
  context->environment = environment;
  context->allowsPrivilegedHelperRegistration = allowsPrivilegedHelperRegistration;
  context->completion = std::move(completion);
  context->bundleIdentifier = bundleIdentifier;
  context->applicationURL = applicationURL;
  context->handlesHelperApproval = handlesHelperApproval;
  context->refreshDisposition = refreshDisposition;
  // Uses the completion in the context because the parameter was moved from above; calling refuse
  // from here on would report to a null completion.
  const auto endAndRefuse = [&](const platform::Error& error) {
    environment.leases->end(bundleIdentifier);
    environment.outcomes->reportOutcome(std::nullopt, error, context->completion);
  };
  try {
    context->targetGenerationIdentifier =
        environment.generations->generationIdentifier(applicationURL, bundleIdentifier);
  } catch (const std::exception& error) {
    endAndRefuse(errorObject(error));
    return;
  }
  // The registry learns that this application's saved icon is being restored before the daemon is asked; a
  // pending override is folded into the record.
  try {
    // Checked before the registry is touched, so an invalid identifier is turned into a store
    // error and leaves no record.
    if (!SystemIconOverrideStore::isValidBundleIdentifier(bundleIdentifier)) {
      throw SystemIconOverrideStore::StoreError(SystemIconOverrideStore::StoreError::Kind::invalidBundleIdentifier);
    }
    environment.overrides->overrideStore().markPendingRestore(bundleIdentifier);
  } catch (const std::exception& error) {
    endAndRefuse(errorObject(error));
    return;
  }
  // Resolving and marking take time, so the generation is compared again just before the daemon is
  // asked. On a change the finishing step ends the lease and reports without a refresh, and the
  // pending mark stays in the registry.
  if (RestoreResult changed = generationChange(*context)) {
    environment.serviceQueue->async([context, changed] { finishApplicationIconRestore(context, changed); });
    return;
  }
  askDaemonToRestore(context);
}


}  // namespace SystemIconService

}  // namespace quillet::systemicons
