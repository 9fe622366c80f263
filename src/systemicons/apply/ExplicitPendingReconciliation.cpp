/*
 * Settles an older pending icon override of an application so that a new apply for the same bundle
 * can start over. The hand-over either fails, goes straight to reconciliation or first has a
 * preparation verified. The reconciliation then discards a confirmed rollback, aborts the Finder
 * transaction or has the daemon's transaction inspected. Its result returns to the system-icons
 * queue, where the apply is restarted or its error reported. The caller's bundle operation stays
 * held throughout and is ended once, either by failureReport or by
 * resumeApplyAfterPendingReconciliation.
 */
#include "systemicons/apply/ExplicitPendingReconciliation.h"

#include <utility>

#include "systemicons/helperclient/ApplicationPathText.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/apply/PendingResolution.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/support/ReapplyMarkers.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/apply/TransactionRetirement.h"

namespace quillet::systemicons {

namespace {

using Environment = ExplicitPendingReconciliationEnvironmentPtr;
using SystemIconService::errorObject;
using SystemIconService::makeError;

// Completes on the system-icons queue, never within the caller's frame.
void completeLater(const Environment& env, const PendingRecoveryCompletion& completion,
                   std::optional<platform::Error> error) {
  env->recovery->applyServices().systemIconQueue->async(
      [completion, error = std::move(error)] { completion(error); });
}

// Turns a throwing step into an error value, so that the callers can test and return in one line.
// None means the step ran to its end. An exception not derived from std::exception still passes
// through.
template <typename Step>
std::optional<platform::Error> attempt(Step step) {
  try {
    step();
  } catch (const std::exception& error) {
    return errorObject(error);
  }
  return std::nullopt;
}

// Hops to the system-icons queue before resuming, whichever queue the recovery completed on. The
// lambda is mutable so that the error and the request can be moved out of it.
void finish(const Environment& env, std::optional<ExplicitPendingReconciliationPreparation> preparation,
            SystemIconApplyRequest request, std::optional<platform::Error> error) {
  env->recovery->applyServices().systemIconQueue->async(
      [env, preparation = std::move(preparation), request = std::move(request), error = std::move(error)]() mutable {
        SystemIconService::resumeApplyAfterPendingReconciliation(env, std::move(error), preparation,
                                                                std::move(request));
      });
}

// The retirement of the process's recovery services (which it reaches without owning them).
class LiveObsoleteTransactionRetirement final : public ObsoleteTransactionRetirement {
 public:
  explicit LiveObsoleteTransactionRetirement(const PendingRecoveryServices* services) : services_(services) {}
  void retireObsoleteTransaction(PendingRetirementRequest request, PendingRecoveryCompletion completion) override {
    // The aliasing constructor with an empty owner yields a shared pointer that carries the
    // address but owns nothing. It is valid only while the services exist, which holds for the
    // services built in live().
    SystemIconService::retireForPendingResolution(
        TransactionRetirementEnvironment::live(PendingRecoveryServicesPtr(PendingRecoveryServicesPtr{}, services_)),
        std::move(request), std::move(completion));
  }

 private:
  const PendingRecoveryServices* services_;
};

// Used on the paths that end before the reconciliation starts. The hold on the bundle is ended
// before the outcome is reported, so a completion run by the report no longer finds this operation
// in progress.
void failureReport(const Environment& env, platform::Error error, const SystemIconApplyRequest& request) {
  env->recovery->applyServices().endBundleOperation(request.bundleIdentifier);
  env->outcomes->reportOutcome(std::nullopt, std::move(error), request.completion);
}

}  // namespace

namespace SystemIconService {

void reconcilePendingOverride(const Environment& environment, SystemIconPendingReconciliationHandOver handOver) {
  // A failure takes precedence over the road, so the other fields of the hand-over are not looked
  // at when it is set.
  if (handOver.failure) {
    failureReport(environment, *handOver.failure, handOver.request);
    return;
  }
  // This road carries no preparation, so a pending override whose generation differs from the
  // current one will be refused later for lack of proof.
  if (handOver.road == SystemIconPendingReconciliationHandOver::Road::reconcile) {
    continueExplicitPendingReconciliation(environment, std::nullopt, handOver.capturedPendingOverride,
                                          std::move(handOver.request));
    return;
  }
  // The preparation road needs both values, and they are dereferenced just below.
  if (!handOver.refreshedPendingOverride || !handOver.targetGenerationIdentifier) {
    failureReport(environment, makeError(kPendingTargetUnavailableMessage), handOver.request);
    return;
  }
  ExplicitPendingReconciliationInputs inputs;
  inputs.requestedPNGData = handOver.request.imageData;
  inputs.imageURL = handOver.request.imageURL;
  inputs.bundleIdentifier = handOver.request.bundleIdentifier;
  inputs.capturedPending = handOver.capturedPendingOverride;
  inputs.refreshedPending = *handOver.refreshedPendingOverride;
  inputs.applicationURL = handOver.request.applicationURL;
  inputs.currentGenerationIdentifier = *handOver.targetGenerationIdentifier;
  // The path is resolved from the refreshed override's URL, not from the request's.
  // reconcileOlderPendingOverride derives it the same way, so the two can be compared as text.
  inputs.resolvedApplicationPath =
      environment->paths->resolvedApplicationPath(handOver.refreshedPendingOverride->applicationURL);
  prepareExplicitPendingReconciliation(
      environment->recovery, std::move(inputs),
      [environment, captured = handOver.capturedPendingOverride,
       request = handOver.request](ExplicitPendingPreparationResult result) {
        continueExplicitPendingReconciliation(environment, std::move(result), captured, request);
      });
}

// The optional has three cases: absent means no preparation was made, an error ends the apply
// here, and a preparation is carried on as proof for the reconciliation and as input for the
// restarted apply.
void continueExplicitPendingReconciliation(const Environment& environment,
                                           std::optional<ExplicitPendingPreparationResult> preparation,
                                           SystemIconOverridePending captured, SystemIconApplyRequest request) {
  environment->recovery->applyServices().systemIconQueue->async([environment, preparation = std::move(preparation),
                                                                 captured = std::move(captured),
                                                                 request = std::move(request)]() mutable {
    std::optional<ExplicitPendingReconciliationPreparation> verified;
    if (preparation) {
      if (auto* error = std::get_if<platform::Error>(&*preparation)) {
        failureReport(environment, *error, request);
        return;
      }
      verified = std::get<ExplicitPendingReconciliationPreparation>(*preparation);
    }
    const std::string version = environment->system->operatingSystemVersion();
    // The verified preparation is passed for the checks and also captured for the resumption, so
    // it is copied rather than moved. The same holds for the request, whose fields are still read
    // as arguments of this call.
    reconcileOlderPendingOverride(environment, captured, request.bundleIdentifier, version,
                                  request.allowsPrivilegedHelperRegistration, verified,
                                  [environment, verified, request](std::optional<platform::Error> error) {
                                    finish(environment, verified, request, std::move(error));
                                  });
  });
}

// Chooses one way to settle the older override from its state, its generation and the reapply
// marker. Until the recovery or the inspection takes over, each early end goes through
// completeLater, so the completion does not run inside this call.
void reconcileOlderPendingOverride(const Environment& environment, const SystemIconOverridePending& captured,
                                   const std::string& bundleIdentifier, const std::string& operatingSystemVersion,
                                   bool explicitWork,
                                   const std::optional<ExplicitPendingReconciliationPreparation>& preparation,
                                   PendingRecoveryCompletion completion) {
  const SystemIconApplyServices& apply = environment->recovery->applyServices();
  const SystemIconOverrideStore& store = *apply.overrideStore;
  // Captures by reference, so it may be called only within this frame. It is not used after the
  // completion has been moved into the recovery below.
  auto fail = [&](platform::Error error) { completeLater(environment, completion, std::move(error)); };

  std::optional<SystemIconOverridePending> stored;
  try {
    stored = store.pendingOverride(bundleIdentifier);
  } catch (const std::exception&) {
    stored.reset();
  }
  // A record that cannot be read counts as absent. The token ties the work to the override
  // captured earlier: if another override has since been stored under the same bundle identifier,
  // its token differs and it is left untouched.
  if (!stored || stored->token != captured.token) return fail(makeError(kPreviousPendingChangedMessage));

  if (stored->state == SystemIconOverridePending::State::finderRollbackConfirmed) {
    // The marker goes first and the record last. If the marker's removal fails, the confirmed
    // record is still stored, so a later attempt can take this same branch again.
    if (auto error = attempt([&] { apply.reapplyMarkerStore->removeMarker(bundleIdentifier); })) return fail(*error);
    if (!SystemIconOverrideStore::isValidBundleIdentifier(bundleIdentifier)) {
      return fail(errorObject(std::make_exception_ptr(
          SystemIconOverrideStore::StoreError(SystemIconOverrideStore::StoreError::Kind::invalidBundleIdentifier))));
    }
    bool discarded = false;
    if (auto error = attempt([&] { discarded = store.discardPendingOverride(bundleIdentifier, captured.token); })) {
      return fail(*error);
    }
    // The discard names the captured token, and false means that the record was not discarded
    // under it, which is reported instead of being taken for success.
    if (!discarded) return fail(makeError(kConfirmedPendingChangedBeforeCleanupMessage));
    return completeLater(environment, completion, std::nullopt);
  }

  std::optional<SystemIconOverridePending> refreshed;
  try {
    refreshed = store.refreshPendingOverride(bundleIdentifier, captured.token);
  } catch (const std::exception&) {
    refreshed.reset();
  }
  // A refresh that throws and one that gives nothing end alike: without a refreshed record there
  // is no application URL to go on with.
  if (!refreshed) return fail(makeError(kPendingTargetUnavailableMessage));

  std::string current;
  if (auto error = attempt([&] { current = apply.targetGenerationIdentifier(refreshed->applicationURL, bundleIdentifier); })) {
    return fail(*error);
  }
  const std::optional<std::string>& pendingGeneration = refreshed->targetGenerationIdentifier;
  // The two flags part only when the record has no generation. Pending G1 with current G2 sets
  // both, G1 with G1 sets neither, and no generation leaves generationDiffers false but
  // needsInspection true.
  const bool generationDiffers = pendingGeneration && *pendingGeneration != current;
  const bool needsInspection = !pendingGeneration || *pendingGeneration != current;
  const std::string resolvedPath = environment->paths->resolvedApplicationPath(refreshed->applicationURL);

  bool inspect = false;
  if (preparation) {
    // The preparation proves something only about the generation and path it was made for. Both
    // are computed afresh here, because the application may have changed or moved in the meantime.
    if (preparation->currentGenerationIdentifier != current || preparation->applicationPath != resolvedPath) {
      return fail(makeError(kApplicationChangedAfterPreparationMessage));
    }
    inspect = needsInspection;
  } else {
    // Without a preparation a differing generation is refused outright, while a missing one can
    // still be settled by inspection.
    if (generationDiffers) return fail(makeError(kNoVerifiedReconciliationProofMessage));
    inspect = !pendingGeneration;
  }
  // Reached with equal generations only. The abort is chosen if the marker names the running
  // system version or is unreadable; otherwise the transaction is inspected. With the system at
  // 14.2, a marker of 14.2 leads to the abort, while a marker of 14.1 or none leads to inspection.
  if (!inspect) {
    std::optional<std::string> marked;
    try {
      marked = apply.reapplyMarkerStore->markedOperatingSystemVersion(bundleIdentifier);
    } catch (const std::exception&) {
      marked = std::string(SystemIconReapplyMarkerStore::kUnreadableMarkerPlaceholder);
    }
    inspect = !(marked && (*marked == operatingSystemVersion || *marked == SystemIconReapplyMarkerStore::kUnreadableMarkerPlaceholder));
  }

  if (!inspect) {
    // The Finder abort at P, which equals C here; no retry; the rollback confirmed without a generation.
    PendingRecoverySettings settings;
    settings.bundleIdentifier = bundleIdentifier;
    settings.pending = *refreshed;
    // The dereference holds because inspect can be false only when the record has a generation and
    // it equals the current one, with or without a preparation.
    settings.operation = PendingRecoveryOperation{PendingRecoveryOperation::Kind::finderAbort, *pendingGeneration};
    settings.retryOnApplicationReplaced = false;
    settings.successSteps = PendingRecoverySettings::SuccessSteps::confirmAndDiscard;
    settings.recordedGeneration = std::nullopt;
    settings.removesReapplyMarker = true;
    startPendingRecovery(environment->recovery, std::move(settings), std::move(completion));
    return;
  }

  const PendingRecoveryServicesPtr services = environment->recovery;
  // The inspection uses requireEnabled even for explicit work; explicitWork itself is only passed
  // on to the resolution. The callback owns copies of all it needs, since this frame is gone when
  // the answer comes.
  apply.helper->inspectTransaction(
      bundleIdentifier, PrivilegedHelperRegistrationPolicy::requireEnabled,
      [services, pending = *refreshed, bundleIdentifier, operatingSystemVersion, explicitWork, preparation,
       completion](std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
                   std::optional<platform::Error> error) {
        deliverInspectionToPendingResolution(services, std::move(inspection), std::move(error), pending,
                                             bundleIdentifier, operatingSystemVersion, explicitWork, preparation,
                                             completion);
      });
}

void resumeApplyAfterPendingReconciliation(const Environment& environment, std::optional<platform::Error> error,
                                           const std::optional<ExplicitPendingReconciliationPreparation>& preparation,
                                           SystemIconApplyRequest request) {
  // The hold is ended first, on success as on failure, so the restarted apply does not run into
  // the operation that this one still held.
  environment->recovery->applyServices().endBundleOperation(request.bundleIdentifier);
  if (error) {
    environment->outcomes->reportOutcome(std::nullopt, std::move(*error), request.completion);
    return;
  }
  if (preparation) {
    // An absent value in the request conflicts with nothing; a value that is present must equal
    // the verified one. A request expecting G1 is refused when the preparation verified G2, even
    // if its image bytes match.
    if ((request.imageData && *request.imageData != preparation->verifiedRequestedData) ||
        (request.expectedTargetGenerationIdentifier &&
         *request.expectedTargetGenerationIdentifier != preparation->currentGenerationIdentifier)) {
      environment->outcomes->reportOutcome(std::nullopt, makeError(kVerifiedRequestConflictMessage),
                                           request.completion);
      return;
    }
    // Pins the restarted apply to what was verified: it uses these bytes rather than the image
    // file, and it expects this generation, so a later change of the application can be noticed.
    request.imageData = preparation->verifiedRequestedData;
    request.expectedTargetGenerationIdentifier = preparation->currentGenerationIdentifier;
  }
  // The restart is queued rather than called here, so the apply begins in a fresh queue item after
  // this step has returned.
  environment->recovery->applyServices().systemIconQueue->async(
      [environment, request = std::move(request)]() mutable {
        environment->restart->applyApplicationIcon(std::move(request));
      });
}

}  // namespace SystemIconService

std::shared_ptr<const ExplicitPendingReconciliationEnvironment> ExplicitPendingReconciliationEnvironment::live() {
  // Built once, on the first call. The services are created before their retirement because the
  // retirement needs their address, and the static pointer to the environment then keeps them
  // alive. The remaining members are plain addresses of the process's live objects and are not
  // owned.
  static const std::shared_ptr<const ExplicitPendingReconciliationEnvironment> environment = [] {
    auto services = std::make_shared<PendingRecoveryServices>();
    services->apply = SystemIconApplyServices::live();
    services->daemon = &livePendingRecoveryDaemon();
    // The services live as long as the process, and so does their retirement (made once, never destroyed), which
    // reaches them through a pointer.
    static ObsoleteTransactionRetirement* const retirement = new LiveObsoleteTransactionRetirement(services.get());
    services->retirement = retirement;
    auto env = std::make_shared<ExplicitPendingReconciliationEnvironment>();
    env->recovery = services;
    env->system = &liveSystemVersion();
    env->paths = &liveApplicationPaths();
    env->restart = &liveApplyRestart();
    env->outcomes = &liveApplicationOutcomeReporting();
    return std::shared_ptr<const ExplicitPendingReconciliationEnvironment>(std::move(env));
  }();
  return environment;
}

}  // namespace quillet::systemicons
