/*
 * Walks the saved and pending icon overrides one application at a time and picks a recovery path
 * for each. reapplySavedOverrides freezes the work list in a LaunchPass;
 * reapplySavedOverrideWorkItem takes an operation lease, chooses the pending or the record branch,
 * and moves to the next index once the item's proceed is called. Refresh targets travel from step
 * to step as an argument until endPass hands them on. A branch that gives up has to release the
 * lease before it proceeds, or pass both duties to a later step. LaunchRecoveryServices::live
 * supplies the process-wide hooks these steps call.
 */
#include "systemicons/restore/LaunchReapplyPass.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "library/DurableFiles.h"
#include "platform/Dispatch.h"
#include "platform/FileURL.h"
#include "platform/Paths.h"
#include "platform/qt/Workspace.h"
#include "systemicons/restore/ApplicationIconRestore.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/support/IconServicesHealth.h"
#include "systemicons/restore/LaunchRecovery.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

namespace {

using RecordState = SystemIconOverrideRecord::State;
using Targets = std::map<std::string, SystemIconRefreshTarget>;
using InspectionReply =
    std::function<void(std::optional<contract::QuilletIconCacheTransactionInspection>, std::optional<platform::Error>)>;

// One application's share of the pass, as it stood when the list was built. Both optionals may be
// set at once. The branches read the store again before acting: the record here merely selects
// recordBranch, and of the pending entry just the token is compared.
struct SavedOverrideWorkItem {
  std::string bundleIdentifier;
  std::optional<SystemIconOverrideRecord> record;
  std::optional<SystemIconOverridePending> pending;
};

// Filled in by reapplySavedOverrides and then shared as const, so the asynchronous steps can read
// it without copying or locking. What changes from item to item, the index and the targets, is
// passed along as arguments instead.
struct LaunchPass {
  std::vector<SavedOverrideWorkItem> items;
  std::string operatingSystemVersion;
  std::shared_ptr<SystemIconRefreshCompletion> completion;
};
using LaunchPassPtr = std::shared_ptr<const LaunchPass>;

void reapplySavedOverrideWorkItem(const LaunchRecoveryServicesPtr& services, const LaunchPassPtr& pass,
                                  std::size_t index, Targets targets);

// The daemon's inspection, moved onto the system-icons queue.
void inspectTransaction(const LaunchRecoveryServicesPtr& services, const std::string& bundleIdentifier,
                        std::function<void(TransactionInspectionResult)> next) {
  services->apply().helper->inspectTransaction(
      bundleIdentifier, PrivilegedHelperRegistrationPolicy::requireEnabled,
      [services, next = std::move(next)](std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
                                         std::optional<platform::Error> error) {
        // An inspection wins over an error if both arrive, and a reply with neither becomes an
        // error, so next receives exactly one of the two alternatives.
        TransactionInspectionResult result =
            inspection ? TransactionInspectionResult(std::move(*inspection))
                       : TransactionInspectionResult(error ? std::move(*error) : SystemIconService::makeError("No inspection."));
        services->apply().systemIconQueue->async([next, result = std::move(result)]() mutable { next(std::move(result)); });
      });
}

void endPass(const LaunchRecoveryServicesPtr& services, const LaunchPassPtr& pass, const Targets& targets) {
  if (targets.empty()) {
    pass->completion->finish();
    return;
  }
  std::vector<SystemIconRefreshTarget> sorted;
  sorted.reserve(targets.size());
  for (const auto& [bundle, target] : targets) sorted.push_back(target);  // the map keeps them by bundle identifier
  // This second completion keeps the pass alive until the refresh is over. The caller's completion
  // is finished from inside it, after the folder-icon refresh that startMainActorStep performs
  // first.
  auto refreshed = std::make_shared<SystemIconRefreshCompletion>([services, pass] {
    SystemIconService::startMainActorStep(*services, [pass] { pass->completion->finish(); });
  });
  services->apply().enqueueDesktopRefresh(std::move(sorted), std::move(refreshed));
}

// ---- Record branch ----

void finishRestoreBranch(const LaunchRecoveryServicesPtr& services, const LaunchItemContinuation& item,
                         const std::function<void()>& skip) {
  const auto& apply = services->apply();
  const std::string& bundle = item.bundleIdentifier;
  std::optional<std::string> applicationURL;
  try {
    applicationURL = apply.overrideStore->savedApplicationURL(bundle);
  } catch (...) {
  }
  if (!applicationURL) return skip();
  std::string expected;
  // The whole restore is tied to the generation read here: it is passed to the restore call and
  // checked again by finishInterruptedRestore once the reply is in.
  try {
    expected = apply.targetGenerationIdentifier(*applicationURL, bundle);
  } catch (...) {
    return skip();
  }
  std::optional<platform::Error> changed;
  // The identifier is computed a second time just before the restore is requested. If it differs
  // from expected or cannot be computed, the restore is not requested.
  try {
    if (apply.targetGenerationIdentifier(*applicationURL, bundle) != expected) {
      changed = SystemIconService::targetApplicationChangedError(apply.applicationDisplayName);
    }
  } catch (...) {
    changed = SystemIconService::errorObject(std::current_exception());
  }
  if (changed) {
    // The error goes through the same finishing step as a restore reply, which logs it, releases
    // the lease and keeps the saved record, so the pendingRestore state is still there for a later
    // launch.
    apply.systemIconQueue->async([services, changed, url = *applicationURL, expected, item] {
      SystemIconService::finishInterruptedRestore(services, changed, url, item.bundleIdentifier, expected, item);
    });
    return;
  }
  services->restoreInterruptedApplication(
      bundle, expected, *applicationURL, [services, url = *applicationURL, expected, item](RestoreResult result) {
        SystemIconService::finishInterruptedRestore(services, std::move(result), url, item.bundleIdentifier, expected, item);
      });
}

void reapplySavedBranch(const LaunchRecoveryServicesPtr& services, const LaunchPassPtr& pass, RecordState state,
                        const LaunchItemContinuation& item, const std::function<void()>& skip) {
  const auto& apply = services->apply();
  const std::string& bundle = item.bundleIdentifier;
  std::optional<std::string> applicationURL;
  std::optional<std::filesystem::path> imageURL;
  try {
    applicationURL = apply.overrideStore->savedApplicationURL(bundle);
    if (applicationURL) imageURL = apply.overrideStore->savedOverrideImageURL(bundle);
  } catch (...) {
    return skip();
  }
  if (!applicationURL || !imageURL) return skip();
  auto imageData = SystemIconService::readLaunchFile(imageURL->string(), kMaximumLaunchImageBytes);
  if (!imageData) return skip();
  std::string generation;
  // This becomes expectedGeneration for the later steps. It is taken before the daemon is asked,
  // so an application replaced during the inspection no longer matches it and can be noticed by
  // the checks that follow.
  try {
    generation = apply.targetGenerationIdentifier(*applicationURL, bundle);
  } catch (...) {
    return skip();
  }
  const auto marker = apply.reapplyMarkerStore->markedOperatingSystemVersion(bundle);
  // A marker left by an attempt that did not finish blocks another try on the same system version,
  // so a failing preparation is not repeated at each launch. With a marker for version A the item
  // is passed over while A is running and tried again once the system reports B.
  if (SystemIconService::reapplyMarkerMatchesSystemVersion(marker, pass->operatingSystemVersion)) {
    apply.endBundleOperation(bundle);
    apply.iconsLog.error("Skipping auto-reapply of {}; its previous attempt was interrupted on this macOS build",
                         {platform::pub(bundle)});
    return item.proceed(std::nullopt);
  }
  SavedRecordReconciliation values;
  values.recordState = state;
  values.expectedGeneration = generation;
  values.bundleIdentifier = bundle;
  values.applicationURL = *applicationURL;
  values.imageData = std::move(*imageData);
  values.operatingSystemVersion = pass->operatingSystemVersion;
  values.item = item;
  inspectTransaction(services, bundle, [services, values](TransactionInspectionResult result) {
    SystemIconService::reconcileSavedTransaction(
        services, std::move(result), values, [services, values](SavedTransactionReconciliationOutcome outcome) {
          SystemIconService::continueSavedOverrideReconciliation(services, std::move(outcome), values);
        });
  });
}

void recordBranch(const LaunchRecoveryServicesPtr& services, const LaunchPassPtr& pass,
                  const LaunchItemContinuation& item, const std::function<void()>& skip) {
  // The record is loaded afresh because it may have changed while earlier items were handled. One
  // removed since the list was built is skipped, and the state used below is the current one.
  std::optional<SystemIconOverrideRecord> record;
  try {
    const auto snapshot = services->apply().overrideStore->loadSnapshot().first;
    if (auto found = snapshot.records.find(item.bundleIdentifier); found != snapshot.records.end()) record = found->second;
  } catch (...) {
    return skip();
  }
  if (!record) return skip();
  switch (record->state) {
    case RecordState::safetyRestored:
      return skip();
    case RecordState::pendingRestore:
      return finishRestoreBranch(services, item, skip);
    case RecordState::active:
    // An unfinished safety restore takes the same road as an active record; the state is passed on
    // so that reconcileSavedTransaction can tell the two apart.
    case RecordState::pendingSafetyRestore:
      return reapplySavedBranch(services, pass, record->state, item, skip);
  }
}

// ---- Pending branch ----

bool imageMatchesPending(const SystemIconOverridePending& pending, const std::optional<platform::Bytes>& bytes) {
  // The size is compared first, so a file of another length is rejected without hashing: with 1000
  // bytes recorded and 999 read, no digest is computed. Missing data counts as no match.
  return bytes && static_cast<std::int64_t>(bytes->size()) == pending.assetByteCount &&
         library::sha256HexString(*bytes) == pending.assetSHA256;
}

void pendingBranch(const LaunchRecoveryServicesPtr& services, const LaunchPassPtr& pass,
                   const SystemIconOverridePending& loaded, const LaunchItemContinuation& item,
                   const std::function<void()>& skip) {
  const auto& apply = services->apply();
  const std::string& bundle = item.bundleIdentifier;
  std::optional<SystemIconOverridePending> current;
  try {
    current = apply.overrideStore->pendingOverride(bundle);
  } catch (...) {
  }
  if (!current) return skip();                             // P1
  // A different token means that other work has been staged for this application since the list
  // was built, and it is not this item's to recover.
  if (current->token != loaded.token) return skip();       // P2
  auto adaptor = item.successAdaptor(current->applicationURL);
  // A confirmed rollback just needs finalising, so it is handled before the refresh and without
  // any generation, marker or image.
  if (current->state == SystemIconOverridePending::State::finderRollbackConfirmed) {  // P3
    return SystemIconService::finalizeConfirmedPendingRollback(*services, *current, bundle, adaptor);
  }
  std::optional<SystemIconOverridePending> refreshed;
  try {
    refreshed = apply.overrideStore->refreshPendingOverride(bundle, current->token);
  } catch (...) {
  }
  if (!refreshed) return skip();  // P4
  // P5
  std::optional<std::string> currentGeneration;
  // A failure is remembered rather than acted on here: P7 and P8 can go on without the current
  // generation, and P9 is the first step to need it.
  try {
    currentGeneration = apply.targetGenerationIdentifier(refreshed->applicationURL, bundle);
  } catch (...) {
  }
  const std::optional<std::string> storedGeneration = refreshed->targetGenerationIdentifier;
  const auto marker = apply.reapplyMarkerStore->markedOperatingSystemVersion(bundle);
  // Bound again because the refreshed entry may name a different application path from the one
  // read first.
  adaptor = item.successAdaptor(refreshed->applicationURL);

  // Captures by reference and is therefore to be called before this function returns; the reply
  // callback inside it copies what it uses, since the locals are gone by then.
  auto inspect = [&](std::optional<std::string> generation) {
    inspectTransaction(services, bundle,
                       [services, bundle, adaptor, generation, pending = *refreshed](TransactionInspectionResult result) {
                         SystemIconService::recoverPendingOverrideAfterInspection(services, std::move(result), bundle,
                                                                                  adaptor, generation, pending);
                       });
  };
  // The same test as P3, repeated on the refreshed entry because its state may have moved between
  // the two reads.
  if (refreshed->state == SystemIconOverridePending::State::finderRollbackConfirmed) {  // P6
    return SystemIconService::finalizeConfirmedPendingRollback(*services, *refreshed, bundle, adaptor);
  }
  // Has to come before P8 and P10, which dereference the stored generation. With none recorded,
  // the inspection has to decide without one.
  if (!storedGeneration) return inspect(std::nullopt);  // P7
  // A saved record is merely passed over on a matching marker, but interrupted pending work is
  // aborted at its stored generation. The settings also ask for the marker to be removed in that
  // recovery, which keeps it from blocking a later reapply on this system version.
  if (SystemIconService::reapplyMarkerMatchesSystemVersion(marker, pass->operatingSystemVersion)) {  // P8
    PendingRecoverySettings settings;
    settings.bundleIdentifier = bundle;
    settings.pending = *refreshed;
    settings.operation = {PendingRecoveryOperation::Kind::finderAbort, *storedGeneration};
    settings.retryOnApplicationReplaced = false;
    settings.successSteps = PendingRecoverySettings::SuccessSteps::confirmAndDiscard;
    settings.recordedGeneration = std::nullopt;
    settings.removesReapplyMarker = true;
    SystemIconService::startPendingRecovery(services->recovery, std::move(settings),
                                            [services, bundle, adaptor](std::optional<platform::Error> error) {
                                              SystemIconService::finishPendingFinderPreparationRecovery(
                                                  *services->recovery, error, bundle, adaptor);
                                            });
    return;
  }
  // Guards the dereference in P10. Without a current generation there is nothing to compare, so
  // the entry stays in the store and just the lease is released.
  if (!currentGeneration) {  // P9
    apply.endBundleOperation(bundle);
    apply.iconsLog.error(
        "Preserving pending startup icon work for {} because its exact application generation cannot be recovered "
        "safely",
        {platform::pub(bundle)});
    return item.proceed(std::nullopt);
  }
  // If the work was staged for generation G1 and the application is now at G2, the staged image
  // must not be resumed as if nothing had changed, so the transaction is inspected with G1.
  if (*currentGeneration != *storedGeneration) return inspect(storedGeneration);  // P10
  auto imageData = SystemIconService::readLaunchFile(refreshed->imageURL, kMaximumLaunchImageBytes);
  if (!imageMatchesPending(*refreshed, imageData)) return inspect(storedGeneration);  // P11
  bool customIcon = false;
  try {
    // Whether the Finder layer holds a custom icon decides between P13 and P14. When it cannot be
    // read, the item ends here with its pending entry kept rather than on a guess.
    customIcon = apply.inspectFinderInfo(refreshed->applicationURL).hasCustomIcon;
  } catch (...) {  // P12
    apply.endBundleOperation(bundle);
    services->nsLog(SystemIconService::launchLogLine("inspect the Finder layer for", bundle,
                                                     SystemIconService::errorObject(std::current_exception()).description));
    return item.proceed(std::nullopt);
  }
  SavedOverrideReapply reapply;
  reapply.imageData = std::move(*imageData);
  reapply.applicationURL = refreshed->applicationURL;
  reapply.bundleIdentifier = bundle;
  reapply.expectedGeneration = *storedGeneration;
  reapply.operatingSystemVersion = pass->operatingSystemVersion;
  reapply.safety = false;
  reapply.stagingToken = refreshed->token.rawValue;
  reapply.completion = adaptor;
  // Both paths move reapply away, so nothing after this choice may read it.
  if (customIcon) return SystemIconService::preMaskSavedOverride(services, std::move(reapply));  // P13
  apply.bridgeQueue->async([services, reapply = std::move(reapply)]() mutable {                  // P14
    SystemIconService::rerenderSavedOverride(services, std::move(reapply));
  });
}

// Handles one item and returns; the rest of the pass hangs on item.proceed. A branch that dropped
// the continuation without calling it would stop the pass, and the caller's completion would not
// run. With two items the index goes 0, 1, 2, and 2 equals the size and ends the pass.
void reapplySavedOverrideWorkItem(const LaunchRecoveryServicesPtr& services, const LaunchPassPtr& pass,
                                  std::size_t index, Targets targets) {
  if (index >= pass->items.size()) return endPass(services, pass, targets);
  const SavedOverrideWorkItem& work = pass->items[index];
  LaunchItemContinuation item;
  item.bundleIdentifier = work.bundleIdentifier;
  // The next item starts only through this continuation, exactly once, by an asynchronous submission.
  auto once = std::make_shared<platform::OneShot<std::optional<SystemIconRefreshTarget>>>(
      [services, pass, index, targets, bundle = work.bundleIdentifier](std::optional<SystemIconRefreshTarget> target) {
        Targets next = targets;
        if (target) next.insert_or_assign(bundle, *target);
        // Submitting instead of calling keeps the stack flat: a long run of skipped items would
        // otherwise nest one call inside the next.
        services->apply().systemIconQueue->async([services, pass, index, next = std::move(next)]() mutable {
          reapplySavedOverrideWorkItem(services, pass, index + 1, std::move(next));
        });
      });
  item.proceed = [once](std::optional<SystemIconRefreshTarget> target) { (*once)(std::move(target)); };

  // Without the lease the item must not touch the application. The skip closure below would be
  // wrong here, since it releases a lease that was not obtained.
  if (!services->acquireOperationLease(work.bundleIdentifier)) return item.proceed(std::nullopt);
  const auto& apply = services->apply();
  // Holds apply by reference, which works because the branches call skip before they return and do
  // not store it. The lease ends first, so the application is free before the next item is queued.
  auto skip = [&apply, item] {
    apply.endBundleOperation(item.bundleIdentifier);
    item.proceed(std::nullopt);
  };
  // Pending work goes first: when an application has both, its saved record is not examined in
  // this pass.
  if (work.pending) return pendingBranch(services, pass, *work.pending, item, skip);
  if (work.record) return recordBranch(services, pass, item, skip);
  skip();
}

void reapplySavedOverrides(const LaunchRecoveryServicesPtr& services, std::shared_ptr<SystemIconRefreshCompletion> completion) {
  if (!services->isHelperEnabled()) {
    completion->finish();
    return;
  }
  auto pass = std::make_shared<LaunchPass>();
  pass->operatingSystemVersion = services->operatingSystemVersion();
  pass->completion = std::move(completion);
  const auto records = SystemIconService::loadSavedOverrideRecords(*services);
  const auto pendings = SystemIconService::loadPendingOverrides(*services);
  // An application present in both lists appears once here, and the set's order becomes the
  // visiting order. Records a and c with pendings b and c give the items a, b, c, where c carries
  // both.
  std::set<std::string> keys;
  for (const auto& [bundle, record] : records) keys.insert(bundle);
  for (const auto& [bundle, pending] : pendings) keys.insert(bundle);
  for (const auto& bundle : keys) {
    SavedOverrideWorkItem work;
    work.bundleIdentifier = bundle;
    if (auto found = records.find(bundle); found != records.end()) work.record = found->second;
    if (auto found = pendings.find(bundle); found != pendings.end()) work.pending = found->second;
    pass->items.push_back(std::move(work));
  }
  reapplySavedOverrideWorkItem(services, pass, 0, {});
}

// The daemon restore of an interrupted restore through the process's helper client, then the reply step. When the
// daemon keeps the original icon at an earlier generation of the application, that generation's transaction is
// restored first and the restore asked once more.
void restoreInterruptedThroughHelper(const std::string& bundleIdentifier, const std::string& generation,
                                     const std::string& applicationURL,
                                     std::function<void(RestoreResult)> continuation, bool restoredEarlierGeneration) {
  PrivilegedHelperManager::shared().restore(
      bundleIdentifier, generation, std::filesystem::path(applicationURL),
      PrivilegedHelperRegistrationPolicy::requireEnabled,
      [bundleIdentifier, generation, applicationURL, continuation,
       restoredEarlierGeneration](std::optional<platform::Error> reply) {
        SystemIconService::handleHelperRestoreReply(
            std::move(reply),
            [bundleIdentifier, generation, applicationURL, continuation,
             restoredEarlierGeneration](RestoreResult result) {
              // The flag limits this to one extra round. If the first reply reports a backup of
              // another generation, the flag is still false, so that generation is restored and
              // the call repeats with true; whatever the second reply says then goes to the
              // continuation.
              if (restoredEarlierGeneration || !SystemIconService::isOtherApplicationGenerationBackup(result)) {
                continuation(std::move(result));
                return;
              }
              // The reported error is dereferenced in this call, so the test above must hold
              // solely for a reply that carries one.
              SystemIconService::restoreEarlierGenerationBeforeRestoring(
                  liveApplyHelperClient(), SystemIconService::systemIconQueue(), bundleIdentifier, generation,
                  *result,
                  [bundleIdentifier, generation, applicationURL, continuation] {
                    restoreInterruptedThroughHelper(bundleIdentifier, generation, applicationURL, continuation, true);
                  },
                  continuation);
            },
            bundleIdentifier, false, applicationURL, generation, PrivilegedHelperRegistrationPolicy::requireEnabled);
      });
}

}  // namespace

std::shared_ptr<const LaunchRecoveryServices> LaunchRecoveryServices::live() {
  // Built on the first call, under the lock. shared is assigned at the very end, so if a step
  // throws on the way, nothing half-built is kept and the next call starts again.
  static std::mutex lock;
  static std::shared_ptr<const LaunchRecoveryServices> shared;
  std::lock_guard guard(lock);
  if (shared) return shared;
  auto services = std::make_shared<LaunchRecoveryServices>();
  auto recovery = std::make_shared<PendingRecoveryServices>();
  recovery->apply = SystemIconApplyServices::live();
  recovery->daemon = &livePendingRecoveryDaemon();
  services->recovery = recovery;
  services->isHelperEnabled = [] { return PrivilegedHelperManager::shared().isHelperEnabled(); };
  services->acquireOperationLease = [](const std::string& bundleIdentifier) {
    return SystemIconService::acquireOperationLease(bundleIdentifier);
  };
  services->operatingSystemVersion = [] { return SystemIconService::operatingSystemVersionString(); };
  services->restoreInterruptedApplication = [](const std::string& bundleIdentifier, const std::string& generation,
                                               const std::string& applicationURL,
                                               std::function<void(RestoreResult)> continuation) {
    restoreInterruptedThroughHelper(bundleIdentifier, generation, applicationURL, std::move(continuation), false);
  };
  services->restoreExpectedEntries = [](const std::string& bundleIdentifier, const std::string& generation,
                                        const StoreUnitEntries& entries, std::function<void(RestoreResult)> completion) {
    PrivilegedHelperManager::shared().restore(bundleIdentifier, generation, entries,
                                              PrivilegedHelperRegistrationPolicy::requireEnabled, std::move(completion));
  };
  services->renderApplicationStoreUnits = [](const platform::Bytes& image, const std::string& applicationURL,
                                             const std::string& bundleIdentifier) {
    return SystemIconService::renderApplicationStoreUnits(image, applicationURL, bundleIdentifier);
  };
  services->authorizeLegacyRestoreSlots = [](const platform::Bytes& image, const std::string& bundleIdentifier,
                                             const std::vector<contract::QuilletIconCacheStoreUnitSlot>& unitSlots) {
    static const BridgeCalls bridge = BridgeCalls::live();
    return SystemIconService::authorizeLegacyRestoreSlots(bridge, image, bundleIdentifier, unitSlots, false);
  };
  services->servedStoreUnitUUIDs = [](const std::string& bundleIdentifier, const std::string& applicationURL) {
    return SystemIconService::servedStoreUnitUUIDsWithCrashMarker(bundleIdentifier, applicationURL);
  };
  services->rematerializeApplicationIcon = [](const std::string& applicationURL) {
    const std::string path = platform::filePathFromURLText(applicationURL).value_or(applicationURL);
    SystemIconService::noteFileSystemChanged(path);
    try {
      platform::Workspace workspace(platform::Paths::fromEnvironment());
      (void)workspace.iconForFile(path, 512);
    } catch (const std::exception&) {
      // Without a user Library there is no workspace to ask; the rendering that follows goes on regardless.
    }
  };
  services->refreshFolderIcons = [] {
    const auto environment = SystemIconService::liveOutcomeReportingEnvironment();
    // Either hook may be unset, so each is tested on its own. The cached images are dropped before
    // the notification, so that listeners that redraw at once do not pick up old ones.
    if (environment.removeAllCachedImages) environment.removeAllCachedImages();
    if (environment.postNotification) environment.postNotification(kRefreshFolderIconsNotification, nlohmann::json());
  };
  services->nsLog = [](const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    // A call may accept just part of the text: if 60 of 100 bytes are taken, the next round sends
    // the 40 from offset 60. An interrupted call is repeated; any other failure, or a count of
    // zero, drops the rest so that logging cannot loop forever.
    while (done < text.size()) {
      const ssize_t n = ::write(2, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  };
  shared = services;
  return shared;
}

namespace SystemIconService {

void reapplySavedOverridesAtLaunch(const std::shared_ptr<const LaunchRecoveryServices>& services,
                                   std::function<void()> completion) {
  auto pass = std::make_shared<SystemIconRefreshCompletion>(std::move(completion));
  services->apply().systemIconQueue->async([services, pass] { reapplySavedOverrides(services, pass); });
}

void reapplySavedOverridesAtLaunch(std::function<void()> completion) {
  std::shared_ptr<const LaunchRecoveryServices> services;
  try {
    services = LaunchRecoveryServices::live();
  } catch (const std::exception& error) {
    // Without the user's Library there is no registry to visit.
    platform::Logger("orvex.Quillet", "icons").error("Skipping the launch reapply pass: {}", {platform::pub(error.what())});
    // No services exist on this path, so the queue comes from the free function. The completion is
    // submitted rather than called, which keeps it from running inside the caller's own call.
    systemIconQueue().async([completion = std::move(completion)] { completion(); });
    return;
  }
  reapplySavedOverridesAtLaunch(services, std::move(completion));
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
