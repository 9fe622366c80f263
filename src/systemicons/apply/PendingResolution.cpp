/*
 * Chooses how an older pending override is settled from a daemon transaction inspection, then
 * starts that choice. The decision compares the pending generation P, the transaction's generation
 * T and the current generation C with the inspected state, and yields one of three actions: run
 * the recovery pipeline, retire an obsolete or legacy transaction, or refuse. Deciding sends
 * nothing to the daemon; resolvePendingAgainstInspection carries out the action and passes the
 * completion on to whoever finishes the work. A refusal only reports its error, so the pending
 * override stays as it was.
 */
#include "systemicons/apply/PendingResolution.h"

#include <utility>

#include "systemicons/support/LiveStoreUnitReader.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons::SystemIconService {

namespace {

using State = contract::QuilletIconCacheTransactionState;
using Purpose = ExplicitPendingReconciliationPurpose;
using OperationKind = PendingRecoveryOperation::Kind;
using Decision = PendingResolutionDecision;
using Classification = ObsoleteTransactionClassification::Kind;

// Lives for a single decision. It works on copies of P and T, while C is computed only on the
// branches that need it, so a failing generation computation cannot block the others.
class Resolver {
 public:
  Resolver(const PendingResolutionInputs& inputs, const std::function<std::string()>& currentGeneration,
           const std::string& applicationDisplayName)
      : in_(inputs),
        currentGeneration_(currentGeneration),
        displayName_(applicationDisplayName),
        p_(inputs.pending.targetGenerationIdentifier),
        t_(inputs.inspection.targetGenerationIdentifier),
        state_(inputs.inspection.state) {}

  // The supersession purpose is looked at first, because its classification also weighs the
  // generation captured during preparation. Without it, obsoleteManifested is taken out before the
  // split on P, so overrides with and without a generation meet the same retirement checks.
  Decision decide() {
    const auto& preparation = in_.preparation;
    if (preparation && preparation->purpose == Purpose::differentIntentObsoleteSupersession) {
      const auto classification = classifyObsoleteTransaction(state_, t_, p_, preparation->currentGenerationIdentifier);
      switch (classification.kind) {
        case Classification::current:
          return settle(OperationKind::fullRestore, *p_, true, std::nullopt);  // S1
        case Classification::obsolete:
          // Two generations are in play: the restore names the obsolete transaction's own
          // generation, whereas the inventory must afterwards prove P.
          return proof(OperationKind::cacheOnlyRestore, *classification.generation, *p_);  // S2
        case Classification::restoredWithoutGeneration:
          // No generation came with this transaction, so the application itself is checked again:
          // C must still equal the one seen during preparation before that value becomes the
          // expected generation of the proof.
          if (auto refusal = currentMatchesPrepared()) return *refusal;
          return proof(OperationKind::none, std::string(), preparation->currentGenerationIdentifier);
        case Classification::noTransaction:
          if (auto refusal = currentMatchesPrepared()) return *refusal;
          return settle(OperationKind::finderAbort, *p_, true, std::nullopt);  // S3
        case Classification::inconclusive:
          return refuse(kSupersessionUnsupportedMessage);
        case Classification::alreadyObsolete:
          return obsoleteManifested();
      }
    }
    if (state_ == State::obsoleteManifested) return obsoleteManifested();
    if (!p_) return withoutPendingGeneration();
    return withPendingGeneration();
  }

 private:
  static Decision refuse(platform::Error error) { return {Decision::Refuse{std::move(error)}}; }
  static Decision refuse(const char* message) { return refuse(makeError(message)); }

  // The recorded generation is passed only for overrides that carry no P; with a P, callers pass
  // none.
  Decision settle(OperationKind kind, const std::string& generation, bool retry,
                  std::optional<std::string> recorded) const {
    PendingRecoverySettings settings = base();
    settings.operation = {kind, generation};
    settings.retryOnApplicationReplaced = retry;
    settings.successSteps = PendingRecoverySettings::SuccessSteps::confirmAndDiscard;
    settings.recordedGeneration = std::move(recorded);
    settings.removesReapplyMarker = true;
    return {Decision::Settle{std::move(settings)}};
  }

  // The restore generation is empty when the kind is none. No retry is allowed on this path, and
  // success depends on the inventory showing the expected generation.
  Decision proof(OperationKind kind, const std::string& restoreGeneration, const std::string& expected) const {
    PendingRecoverySettings settings = base();
    settings.operation = {kind, restoreGeneration};
    settings.retryOnApplicationReplaced = false;
    settings.successSteps = PendingRecoverySettings::SuccessSteps::inventoryProof;
    settings.removesReapplyMarker = true;
    settings.expectedGeneration = expected;
    return {Decision::Settle{std::move(settings)}};
  }

  PendingRecoverySettings base() const {
    PendingRecoverySettings settings;
    settings.bundleIdentifier = in_.bundleIdentifier;
    settings.pending = in_.pending;
    return settings;
  }

  // C, computed once; the error of the computation when it throws.
  std::optional<platform::Error> computeCurrent() {
    // Only a success is cached. Callers dereference c_ after this returns no error, so an error
    // must end the decision.
    if (c_) return std::nullopt;
    try {
      c_ = currentGeneration_();
    } catch (...) {
      return errorObject(std::current_exception());
    }
    return std::nullopt;
  }

  // An empty result means "go on". If preparation saw g1 and the application is now g2, the result
  // is a refusal with the target-changed error.
  std::optional<Decision> currentMatchesPrepared() {
    if (auto error = computeCurrent()) return refuse(*error);
    if (*c_ != in_.preparation->currentGenerationIdentifier) return refuse(targetApplicationChangedError(displayName_));
    return std::nullopt;
  }

  // Needs c_ to be set already, so every caller runs computeCurrent first.
  Decision retire(PendingRetirementRequest::Finish finish) const {
    PendingRetirementRequest request;
    request.finish = finish;
    request.pending = in_.pending;
    request.bundleIdentifier = in_.bundleIdentifier;
    request.operatingSystemVersion = in_.operatingSystemVersion;
    request.inspection = in_.inspection;
    request.currentGenerationIdentifier = *c_;
    // A legacy retirement carries neither the verified image data nor the preparation, and its
    // generation-differs flag stays false.
    if (finish == PendingRetirementRequest::Finish::obsolete) {
      if (in_.preparation) {
        request.verifiedPendingData = in_.preparation->verifiedPendingData;
        request.verifiedRequestedData = in_.preparation->verifiedRequestedData;
      }
      // Can be true only with a preparation: without one, obsoleteManifested has already refused a
      // P that differs from C.
      request.pendingGenerationDiffersFromCurrent = p_ && *p_ != *c_;
      request.preparation = in_.preparation;
    }
    return {Decision::Retire{std::move(request)}};
  }

  // Retirement needs explicit work, a known T and an application that has not moved on. With a
  // preparation, C is compared with the prepared generation and P may differ; without one, a P
  // that is present must equal C. For example, P = g1 and C = g2 passes only if a preparation
  // captured g2.
  Decision obsoleteManifested() {
    if (!in_.explicitWork) return refuse(kObsoleteNeedsExplicitApplyMessage);
    if (!t_) return refuse(kObsoleteWithoutGenerationMessage);
    if (auto error = computeCurrent()) return refuse(*error);
    if (in_.preparation) {
      if (in_.preparation->currentGenerationIdentifier != *c_) {
        return refuse(kApplicationChangedAfterObsoletePreparationMessage);
      }
    } else if (p_ && *p_ != *c_) {
      return refuse(kPendingOtherGenerationUnverifiedMessage);
    }
    return retire(PendingRetirementRequest::Finish::obsolete);
  }

  // A pending override written before generations were stored.
  Decision withoutPendingGeneration() {
    switch (state_) {
      case State::none:
        if (auto error = computeCurrent()) return refuse(*error);
        // With no P to name, C serves both as the generation to abort and as the one recorded with
        // the confirmed rollback.
        return settle(OperationKind::finderAbort, *c_, false, *c_);  // S4
      case State::restored:
        // The computation's own error is dropped here in favour of the message about the unbound
        // restored transaction.
        if (computeCurrent()) return refuse(kRestoredUnboundMessage);
        return settle(OperationKind::fullRestore, *c_, false, *c_);  // S5
      case State::legacy:
        if (auto error = computeCurrent()) return refuse(*error);
        return retire(PendingRetirementRequest::Finish::legacy);
      case State::manifestedPreSafetyPolicy:
      case State::manifested:
        if (!t_) return refuse(kLegacyPendingWithoutGenerationMessage);
        // The transaction names its own generation, so T is restored and recorded without
        // computing C.
        return settle(OperationKind::fullRestore, *t_, false, *t_);  // S6
      case State::obsoleteManifested:
        break;
    }
    return obsoleteManifested();
  }

  // The purpose must agree with the bytes: a new intent requires the pending and requested images
  // to differ, the other two accepted purposes require them to be identical. A mismatch does not
  // refuse by itself; the decision falls back to the general rules.
  bool preparationApplies() const {
    if (!in_.preparation) return false;
    const bool same = in_.preparation->verifiedPendingData == in_.preparation->verifiedRequestedData;
    switch (in_.preparation->purpose) {
      case Purpose::sameGenerationNewIntent:
        return !same;
      case Purpose::sameIntentMigration:
      case Purpose::sameGenerationPendingRecovery:
        return same;
      case Purpose::differentIntentObsoleteSupersession:
        return false;
    }
    return false;
  }

  Decision withPendingGeneration() {
    // Cases that break out of this switch continue with the general one below. A restored
    // transaction that has a T, for instance, ends there as a full restore of P.
    if (preparationApplies() && in_.explicitWork) {
      const std::string& cp = in_.preparation->currentGenerationIdentifier;
      switch (state_) {
        case State::restored:
          if (!t_) return proof(OperationKind::none, std::string(), cp);
          break;
        case State::legacy:
          return refuse(kTransactionMismatchMessage);
        case State::manifestedPreSafetyPolicy:
        case State::manifested:
          // With P = g1, T = g2 and prepared generation g3, the cache of g2 is restored and the
          // inventory must then prove g3.
          if (t_ && *t_ != *p_) return proof(OperationKind::cacheOnlyRestore, *t_, cp);  // S7
          break;
        default:
          break;
      }
    }
    // The mere presence of a preparation allows the retry, even one that preparationApplies turned
    // down.
    const bool retry = in_.preparation.has_value();
    switch (state_) {
      case State::none:
        return settle(OperationKind::finderAbort, *p_, retry, std::nullopt);  // S8
      case State::restored:
        return settle(OperationKind::fullRestore, *p_, retry, std::nullopt);  // S9
      case State::legacy:
        return refuse(kTransactionMismatchMessage);
      case State::manifestedPreSafetyPolicy:
      case State::manifested:
        if (t_ && *t_ == *p_) return settle(OperationKind::fullRestore, *p_, retry, std::nullopt);  // S9
        // T differs from P here. Work that is not explicit gets the error asking for an explicit
        // apply; explicit work, or a missing T, gets the mismatch.
        if (t_ && !in_.explicitWork) return refuse(updatedApplicationRequiresExplicitApplyError());
        return refuse(kTransactionMismatchMessage);
      case State::obsoleteManifested:
        break;
    }
    return obsoleteManifested();
  }

  // Borrowed from the caller, so the resolver must not outlive the call that built it.
  const PendingResolutionInputs& in_;
  const std::function<std::string()>& currentGeneration_;
  const std::string& displayName_;
  std::optional<std::string> p_;
  std::optional<std::string> t_;
  State state_;
  std::optional<std::string> c_;
};

}  // namespace

// Calls currentGeneration at most once, on the caller's stack, and turns an exception from it into
// a refusal. The returned decision owns its data and holds no reference to the inputs.
PendingResolutionDecision decidePendingResolution(const PendingResolutionInputs& inputs,
                                                  const std::function<std::string()>& currentGeneration,
                                                  const std::string& applicationDisplayName) {
  return Resolver(inputs, currentGeneration, applicationDisplayName).decide();
}

void resolvePendingAgainstInspection(const PendingRecoveryServicesPtr& services, PendingResolutionInputs inputs,
                                     PendingRecoveryCompletion completion) {
  const auto& apply = services->applyServices();
  // Capturing by reference is enough because the decision is made before this function returns;
  // the callable must not be stored for later.
  const std::function<std::string()> current = [&apply, &inputs] {
    return apply.targetGenerationIdentifier(inputs.pending.applicationURL, inputs.bundleIdentifier);
  };
  auto decision = decidePendingResolution(inputs, current, apply.applicationDisplayName);
  // A refusal completes on the system-icons queue, never on the caller's stack.
  auto later = [&apply, &completion](platform::Error error) {
    // Moves the completion out, so this may run only once; both uses are the last act on their
    // path.
    apply.systemIconQueue->async([completion = std::move(completion), error = std::move(error)] { completion(error); });
  };
  if (auto* settle = std::get_if<Decision::Settle>(&decision.action)) {
    startPendingRecovery(services, std::move(settle->settings), std::move(completion));
    return;
  }
  if (auto* retirement = std::get_if<Decision::Retire>(&decision.action)) {
    if (!services->retirement) {
      later(makeError(kPendingRecoveryUnavailableMessage));
      return;
    }
    services->retirement->retireObsoleteTransaction(std::move(retirement->request), std::move(completion));
    return;
  }
  later(std::get<Decision::Refuse>(decision.action).error);
}

}  // namespace quillet::systemicons::SystemIconService
