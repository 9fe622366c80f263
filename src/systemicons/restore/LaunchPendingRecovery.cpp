// The launch recovery of a pending override after the daemon's inspection of its application's transaction: the
// transaction either belongs to the pending work (undone through the pending recovery pipeline, by a Finder-layer
// abort or a restore of cache entries and Finder layer together) or it does not, and then the pending override
// is preserved untouched. A pending override written without a generation is planned from the inspection.
#include <exception>
#include <utility>

#include "systemicons/restore/LaunchRecovery.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace SystemIconService {

namespace {

using TxState = contract::QuilletIconCacheTransactionState;
using Kind = PendingRecoveryOperation::Kind;

// Common last step of both recovery roads, with stored and with planned generation. They differ
// only in the operation, the recorded generation and the marker flag; a replaced application is
// not retried on either. The outcome goes through finishPendingFinderPreparationRecovery, which is
// also handed the completion.
void startLaunchPendingRecovery(const LaunchRecoveryServicesPtr& services, const SystemIconOverridePending& pending,
                                const std::string& bundleIdentifier, PendingRecoveryOperation operation,
                                std::optional<std::string> recordedGeneration, bool removesReapplyMarker,
                                std::function<void(bool)> completion) {
  PendingRecoverySettings settings;
  settings.bundleIdentifier = bundleIdentifier;
  settings.pending = pending;
  settings.operation = std::move(operation);
  settings.retryOnApplicationReplaced = false;
  settings.successSteps = PendingRecoverySettings::SuccessSteps::confirmAndDiscard;
  settings.recordedGeneration = std::move(recordedGeneration);
  settings.removesReapplyMarker = removesReapplyMarker;
  startPendingRecovery(services->recovery, std::move(settings),
                       [services, bundleIdentifier, completion = std::move(completion)](std::optional<platform::Error> error) {
                         finishPendingFinderPreparationRecovery(*services->recovery, error, bundleIdentifier, completion);
                       });
}

}  // namespace

// Chooses the action and the generation it applies to. With transaction generation "g1" and
// current generation "g2", `none` gives an abort for "g2", `restored` a restore for "g2" and
// `manifested` a restore for "g1".
LegacyPendingRecoveryPlan legacyPendingRecoveryPlan(TxState state, const std::optional<std::string>& transactionGeneration,
                                                    const std::optional<std::string>& currentGeneration) {
  LegacyPendingRecoveryPlan plan;
  switch (state) {
    case TxState::none:
      // Without a transaction there is no recorded generation to rely on, so the application as it
      // stands now supplies it.
      plan = {currentGeneration, LegacyPendingRecoveryAction::abort};
      break;
    case TxState::restored:
      plan = {currentGeneration, LegacyPendingRecoveryAction::restore};
      break;
    case TxState::manifestedPreSafetyPolicy:
    case TxState::manifested:
      // The transaction names the generation it was made for, and that one is used even when the
      // application has changed since.
      plan = {transactionGeneration, LegacyPendingRecoveryAction::restore};
      break;
    case TxState::legacy:
    case TxState::obsoleteManifested:
      plan = {std::nullopt, LegacyPendingRecoveryAction::preserve};
      break;
  }
  // An abort or restore without a generation becomes a preserve, for example state `none` when the
  // current generation could not be read. Callers may therefore dereference `generation` whenever
  // the action is not preserve.
  if (!plan.generation) plan = {std::nullopt, LegacyPendingRecoveryAction::preserve};
  return plan;
}

void recoverLegacyPendingOverride(const LaunchRecoveryServicesPtr& services, const SystemIconOverridePending& pending,
                                  const std::string& bundleIdentifier, TxState state,
                                  const std::optional<std::string>& transactionGeneration,
                                  std::function<void(bool)> completion) {
  const auto& apply = services->apply();
  std::optional<std::string> current;
  try {
    current = apply.targetGenerationIdentifier(pending.applicationURL, bundleIdentifier);
  } catch (...) {
  }
  const auto plan = legacyPendingRecoveryPlan(state, transactionGeneration, current);
  if (plan.action == LegacyPendingRecoveryAction::preserve) {
    apply.iconsLog.error(
        "Preserving legacy pending recovery for {} because its Helper transaction has no exact generation identity",
        {platform::pub(bundleIdentifier)});
    // The bundle operation is ended before the completion runs, so the completion already finds it
    // closed. The pending override is left as it is.
    apply.endBundleOperation(bundleIdentifier);
    completion(false);
    return;
  }
  const Kind kind = plan.action == LegacyPendingRecoveryAction::abort ? Kind::finderAbort : Kind::fullRestore;
  // The planned generation is passed twice: as the target of the operation and as the generation
  // to record, since this pending override has none of its own. Only this road asks for the
  // reapply marker to be removed.
  startLaunchPendingRecovery(services, pending, bundleIdentifier, {kind, *plan.generation}, plan.generation, true,
                             std::move(completion));
}

void recoverPendingOverrideAfterInspection(const LaunchRecoveryServicesPtr& services,
                                           TransactionInspectionResult inspectionResult,
                                           const std::string& bundleIdentifier, std::function<void(bool)> completion,
                                           const std::optional<std::string>& storedGeneration,
                                           const SystemIconOverridePending& pending) {
  const auto& apply = services->apply();
  // A failed inspection says nothing about the transaction, so neither an abort nor a restore can
  // be chosen and the override is kept.
  if (auto* error = std::get_if<platform::Error>(&inspectionResult)) {
    apply.iconsLog.error("Preserving pending recovery for {} because Helper inspection was inconclusive: {}",
                         {platform::pub(bundleIdentifier), platform::pub(error->description)});
    apply.endBundleOperation(bundleIdentifier);
    completion(false);
    return;
  }
  const auto& inspection = std::get<contract::QuilletIconCacheTransactionInspection>(inspectionResult);
  // From here on `storedGeneration` holds a value; the comparison and the dereference below depend
  // on this exit.
  if (!storedGeneration) {
    recoverLegacyPendingOverride(services, pending, bundleIdentifier, inspection.state,
                                 inspection.targetGenerationIdentifier, std::move(completion));
    return;
  }
  // Stays empty unless the transaction's state, and where needed its generation, fits the pending
  // work; empty means preserve.
  std::optional<Kind> kind;
  switch (inspection.state) {
    case TxState::none:
      kind = Kind::finderAbort;
      break;
    case TxState::restored:
      kind = Kind::fullRestore;
      break;
    case TxState::manifestedPreSafetyPolicy:
    case TxState::manifested:
      // With "g1" stored, a transaction for "g1" is restored, while one for "g2" or one without a
      // generation compares unequal and leaves `kind` empty. The states `none` and `restored`
      // above need no such match.
      if (inspection.targetGenerationIdentifier == storedGeneration) kind = Kind::fullRestore;
      break;
    case TxState::legacy:
    case TxState::obsoleteManifested:
      break;
  }
  if (!kind) {
    apply.iconsLog.error(
        "Preserving pending recovery for {} because the Helper transaction does not match its durable generation",
        {platform::pub(bundleIdentifier)});
    apply.endBundleOperation(bundleIdentifier);
    completion(false);
    return;
  }
  // The override already carries its generation, so there is none to record, and the reapply
  // marker is not marked for removal.
  startLaunchPendingRecovery(services, pending, bundleIdentifier, {*kind, *storedGeneration}, std::nullopt, false,
                             std::move(completion));
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
