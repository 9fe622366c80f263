// The reconciliation of saved records at launch: finishing an interrupted restore, the decision against the
// daemon's inspection of the application's transaction (verified install, reapply, safety restore, cancelled
// safety restore), acting on that decision, and the main-thread step with which the launch pass ends.
#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "systemicons/restore/LaunchRecovery.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace SystemIconService {

namespace {

using TxState = contract::QuilletIconCacheTransactionState;
using Outcome = SavedTransactionReconciliationOutcome;
using Handler = std::function<void(Outcome)>;
using RecordState = SystemIconOverrideRecord::State;

// Meant for use inside a catch block, since outside one std::current_exception returns a null
// pointer and there is no error to describe.
platform::Error caught() { return errorObject(std::current_exception()); }

// Wraps the store's own error in an exception pointer so that it passes through the same
// conversion as one that was really thrown.
platform::Error invalidBundleIdentifierError() {
  return errorObject(std::make_exception_ptr(
      SystemIconOverrideStore::StoreError(SystemIconOverrideStore::StoreError::Kind::invalidBundleIdentifier)));
}

std::string uppercased(std::string text) {
  // The unsigned char parameter matters: std::toupper is undefined for the negative values a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Callers get here after the store has already recorded the restore or the reactivation, so a
// marker that cannot be removed must not turn that result into a failure.
void removeMarkerIgnoringErrors(const SystemIconApplyServices& apply, const std::string& bundleIdentifier) {
  try {
    apply.reapplyMarkerStore->removeMarker(bundleIdentifier);
  } catch (...) {
  }
}

// Whether the verified install of an active record is still intact (every unreadable input only prevents it).
bool installIsVerified(const LaunchRecoveryServices& services, const contract::QuilletIconCacheTransactionInspection& inspection,
                       const SavedRecordReconciliation& values) {
  // The inputs are gathered first and judged afterwards. A false result is not an error:
  // reconcileSavedTransaction answers it with a plain reapply.
  const auto& apply = services.apply();
  std::optional<SystemIconOverrideRecord> record;
  try {
    const auto snapshot = apply.overrideStore->loadSnapshot().first;
    if (auto found = snapshot.records.find(values.bundleIdentifier); found != snapshot.records.end()) record = found->second;
  } catch (...) {
  }
  if (!record) return false;
  bool customIcon = false;
  try {
    customIcon = apply.inspectFinderInfo(values.applicationURL).hasCustomIcon;
  } catch (...) {
    return false;
  }
  const auto entry = apply.verifiedInstallLedger->entry(values.bundleIdentifier);
  const auto epoch = apply.currentIndexEpoch();
  std::optional<std::set<std::string>> served;
  // Waits until the bridge queue has run the query, which is why served can be captured by
  // reference.
  apply.bridgeQueue->sync([&] { served = services.servedStoreUnitUUIDs(values.bundleIdentifier, values.applicationURL); });

  if (!entry || !epoch) return false;
  if (record->state != RecordState::active || customIcon) return false;
  if (!inspection.targetGenerationIdentifier || *inspection.targetGenerationIdentifier != values.expectedGeneration) {
    return false;
  }
  // An empty set is refused explicitly, because compared with an inspection that lists no entries
  // it would be equal and pass as verified.
  if (!served || served->empty()) return false;
  // Comparing sets makes order and duplicates irrelevant, and the daemon's identifiers are folded
  // to upper case: ab-1 and AB-1 become the single AB-1. The served identifiers are not folded, so
  // they have to arrive in upper case.
  std::set<std::string> inspected;
  for (const auto& uuid : inspection.entryUUIDs) inspected.insert(uppercased(uuid));
  if (inspected != *served) return false;
  // The ledger entry must agree on asset, generation and index epoch together. If the index was
  // reset after the install, its epoch differs from the recorded one and the icon is reapplied
  // even though the rest matches.
  return entry->assetFilename == record->assetFilename && entry->targetGenerationIdentifier == values.expectedGeneration &&
         entry->iconServicesIndexEpoch == *epoch;
}

void finishPendingSafetyRestore(const LaunchRecoveryServicesPtr& services, RestoreResult reply, Handler handler) {
  services->apply().systemIconQueue->async([reply = std::move(reply), handler = std::move(handler)] {
    // An empty reply means success. The original entries are back at that point, so the saved icon
    // still has to be applied again, now with the safety flag set.
    handler(reply ? Outcome::failed(*reply) : Outcome::reapply(true));
  });
}

void restoreLegacySafetyEntries(const LaunchRecoveryServicesPtr& services, std::variant<StoreUnitEntries, platform::Error> prepared,
                                const SavedRecordReconciliation& values, Handler handler) {
  if (auto* error = std::get_if<platform::Error>(&prepared)) return handler(Outcome::failed(*error));
  // Checked again because the preparation ran asynchronously on the bridge queue, and the
  // application may have been replaced in the meantime.
  if (auto error = verifyTargetGeneration(services->apply(), values.applicationURL, values.bundleIdentifier,
                                          values.expectedGeneration)) {
    return handler(Outcome::failed(*error));
  }
  services->restoreExpectedEntries(values.bundleIdentifier, values.expectedGeneration,
                                   std::get<StoreUnitEntries>(prepared),
                                   [services, handler](RestoreResult reply) {
                                     finishPendingSafetyRestore(services, std::move(reply), handler);
                                   });
}

void startSafetyRestore(const LaunchRecoveryServicesPtr& services,
                        const contract::QuilletIconCacheTransactionInspection& inspection,
                        const SavedRecordReconciliation& values, Handler handler) {
  const auto& apply = services->apply();
  const std::string& bundle = values.bundleIdentifier;
  // The intent is stored before any entry is restored. If the process ends midway, the next launch
  // finds pendingSafetyRestore and comes back through reconcileSavedTransaction. A record already
  // in that state is not marked twice.
  if (values.recordState != RecordState::pendingSafetyRestore) {
    if (!SystemIconOverrideStore::isValidBundleIdentifier(bundle)) return handler(Outcome::failed(invalidBundleIdentifierError()));
    try {
      if (!apply.overrideStore->markPendingSafetyRestore(bundle)) {
        return handler(Outcome::failed(makeError(kSavedOverrideChangedBeforeSafetyRecoveryMessage)));
      }
    } catch (...) {
      return handler(Outcome::failed(caught()));
    }
  }
  // This restore uses the generation stored in the transaction, not values.expectedGeneration, so
  // it can also undo an install made for another generation of the application. Without a stored
  // one there is nothing to address, and the item fails.
  if (inspection.state == TxState::manifestedPreSafetyPolicy) {
    if (!inspection.targetGenerationIdentifier) {
      return handler(Outcome::failed(makeError(kTransactionWithoutRestoreGenerationMessage)));
    }
    services->recovery->daemon->restoreWithApplication(
        bundle, *inspection.targetGenerationIdentifier, values.applicationURL,
        PrivilegedHelperRegistrationPolicy::requireEnabled,
        [services, handler](std::optional<platform::Error> reply) { finishPendingSafetyRestore(services, std::move(reply), handler); });
    return;
  }
  // legacy: prepareLegacySafetyRestore on the bridge queue.
  apply.bridgeQueue->async([services, unitSlots = inspection.storeUnitSlots, values, handler] {
    std::variant<StoreUnitEntries, platform::Error> prepared = platform::Error{};
    // Exceptions are turned into a value inside the closure, so they do not pass through
    // runInsidePreparationMarker. A marker error replaces whatever was prepared, even a usable
    // result.
    const auto markerError = runInsidePreparationMarker(
        *services->apply().reapplyMarkerStore, values.bundleIdentifier, values.operatingSystemVersion, [&] {
          try {
            prepared = services->authorizeLegacyRestoreSlots(values.imageData, values.bundleIdentifier, unitSlots);
          } catch (...) {
            prepared = caught();
          }
        });
    if (markerError) prepared = *markerError;
    services->apply().systemIconQueue->async([services, prepared = std::move(prepared), values, handler]() mutable {
      restoreLegacySafetyEntries(services, std::move(prepared), values, handler);
    });
  });
}

void cancelSafetyRestore(const LaunchRecoveryServices& services,
                         const contract::QuilletIconCacheTransactionInspection& inspection,
                         const SavedRecordReconciliation& values, const Handler& handler) {
  const auto& apply = services.apply();
  // A transaction for another generation, or for none, does not cover the present application, so
  // the safety restore is not cancelled and the icon is reapplied with the safety flag kept.
  if (!inspection.targetGenerationIdentifier || *inspection.targetGenerationIdentifier != values.expectedGeneration) {
    return handler(Outcome::reapply(true));
  }
  if (auto error = verifyTargetGeneration(apply, values.applicationURL, values.bundleIdentifier, values.expectedGeneration)) {
    return handler(Outcome::failed(*error));
  }
  if (!SystemIconOverrideStore::isValidBundleIdentifier(values.bundleIdentifier)) {
    return handler(Outcome::failed(invalidBundleIdentifierError()));
  }
  try {
    if (!apply.overrideStore->reactivatePendingSafetyRestore(values.bundleIdentifier)) {
      return handler(Outcome::failed(makeError(kSavedOverrideChangedBeforeSafeTransactionMessage)));
    }
  } catch (...) {
    return handler(Outcome::failed(caught()));
  }
  // Follows the reactivation, so the marker stays in place whenever the store refuses or fails to
  // change the record.
  removeMarkerIgnoringErrors(apply, values.bundleIdentifier);
  handler(Outcome::reactivated());
}

}  // namespace

void finishInterruptedRestore(const LaunchRecoveryServicesPtr& services, RestoreResult result,
                              const std::string& applicationURL, const std::string& bundleIdentifier,
                              const std::string& expectedGeneration, LaunchItemContinuation item) {
  const auto& apply = services->apply();
  // The restored flag tells whether the original icon was already put back. If so, the target is
  // still reported, because the desktop has to be redrawn even though the saved record is kept.
  auto fail = [&](const platform::Error& error, bool restored) {
    apply.endBundleOperation(bundleIdentifier);
    services->nsLog(launchLogLine("finish restoring", bundleIdentifier, error.description));
    if (restored) return item.proceed(item.makeTarget(applicationURL));
    item.proceed(std::nullopt);
  };
  if (result) return fail(*result, false);
  if (auto error = verifyTargetGeneration(apply, applicationURL, bundleIdentifier, expectedGeneration)) {
    return fail(*error, true);
  }
  try {
    // The record is removed after both the reply and the generation check have succeeded. If the
    // removal fails, the record stays for a later launch, and the target is reported since the
    // icon itself has changed.
    apply.overrideStore->removeOverride(bundleIdentifier);
  } catch (...) {
    apply.endBundleOperation(bundleIdentifier);
    services->storageLog.error("Failed to finish restoring {}: {}",
                               {platform::pub(bundleIdentifier), platform::pub(caught().description)});
    return item.proceed(item.makeTarget(applicationURL));
  }
  removeMarkerIgnoringErrors(apply, bundleIdentifier);
  apply.endBundleOperation(bundleIdentifier);
  item.proceed(item.makeTarget(applicationURL));
}

void reconcileSavedTransaction(const LaunchRecoveryServicesPtr& services, TransactionInspectionResult inspectionResult,
                               const SavedRecordReconciliation& values, Handler handler) {
  if (auto* error = std::get_if<platform::Error>(&inspectionResult)) return handler(Outcome::failed(*error));
  const auto& inspection = std::get<contract::QuilletIconCacheTransactionInspection>(inspectionResult);
  const bool safety = values.recordState == RecordState::pendingSafetyRestore;
  // Combines the daemon's state with the record's own. An active record with a manifested
  // transaction at G1 is verified while the application is at G1; after an update to G2 the
  // expected generation differs, installIsVerified returns false and the outcome is
  // reapply(false). The handler may run before this function returns or later from a queue.
  switch (inspection.state) {
    case TxState::none:
      if (safety) return handler(Outcome::failed(makeError(kSafetyRestoreWithoutTransactionMessage)));
      return handler(Outcome::reapply(false));
    case TxState::restored:
      return handler(Outcome::reapply(safety));
    case TxState::obsoleteManifested:
      return handler(Outcome::failed(makeError(kOlderCacheGenerationMessage)));
    case TxState::manifested:
      if (safety) return cancelSafetyRestore(*services, inspection, values, handler);
      return handler(installIsVerified(*services, inspection, values) ? Outcome::verified() : Outcome::reapply(false));
    case TxState::legacy:
    case TxState::manifestedPreSafetyPolicy:
      return startSafetyRestore(services, inspection, values, std::move(handler));
  }
}

void continueSavedOverrideReconciliation(const LaunchRecoveryServicesPtr& services, Outcome outcome,
                                         const SavedRecordReconciliation& values) {
  const auto& apply = services->apply();
  const auto& item = values.item;
  const std::string& bundle = values.bundleIdentifier;
  // The first three kinds end the item here and release the lease. A reactivated record reports a
  // target while a verified one does not. For reapply the lease stays held, and the item goes on
  // with the completion set below.
  switch (outcome.kind) {
    case Outcome::Kind::failed:
      apply.endBundleOperation(bundle);
      services->nsLog(launchLogLine("reconcile the saved transaction for", bundle, outcome.error->description));
      return item.proceed(std::nullopt);
    case Outcome::Kind::reactivated:
      apply.endBundleOperation(bundle);
      return item.proceed(item.makeTarget(values.applicationURL));
    case Outcome::Kind::verified:
      apply.endBundleOperation(bundle);
      return item.proceed(std::nullopt);
    case Outcome::Kind::reapply:
      break;
  }
  bool customIcon = false;
  try {
    customIcon = apply.inspectFinderInfo(values.applicationURL).hasCustomIcon;
  } catch (...) {
    apply.endBundleOperation(bundle);
    services->nsLog(launchLogLine("inspect the Finder layer for", bundle, caught().description));
    return item.proceed(std::nullopt);
  }
  SavedOverrideReapply reapply;
  reapply.imageData = values.imageData;
  reapply.applicationURL = values.applicationURL;
  reapply.bundleIdentifier = bundle;
  reapply.expectedGeneration = values.expectedGeneration;
  reapply.operatingSystemVersion = values.operatingSystemVersion;
  // Taken from the outcome and not from the record's state at the start: an active record with a
  // legacy transaction goes through startSafetyRestore and arrives here with safety set to true.
  reapply.safety = outcome.safety;
  reapply.completion = item.successAdaptor(values.applicationURL);
  if (customIcon) return preMaskSavedOverride(services, std::move(reapply));
  apply.bridgeQueue->async([services, reapply = std::move(reapply)]() mutable {
    rerenderSavedOverride(services, std::move(reapply));
  });
}

void startMainActorStep(const LaunchRecoveryServices& services, std::function<void()> closure) {
  // The hook is copied into the closure because services is just a reference and may be gone when
  // the main thread gets to it. The folder refresh runs before the closure that ends the pass.
  services.apply().runOnMain([refresh = services.refreshFolderIcons, closure = std::move(closure)] {
    if (refresh) refresh();
    closure();
  });
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
