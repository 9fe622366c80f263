// Loading the registry for the launch work, the clean-ups after a confirmed rollback or a failed reapply, and the
// reapply of a saved icon or of resumed pending work (Finder-layer way, rendering way, install reply, one retry,
// safety quarantine).
#include <chrono>
#include <exception>
#include <utility>

#include "systemicons/restore/LaunchRecovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "library/DurableFiles.h"
#include "platform/FileURL.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/apply/InstallCommit.h"
#include "systemicons/helperclient/PrivilegedHelperOperations.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace SystemIconService {

namespace {

using Policy = PrivilegedHelperRegistrationPolicy;
using Entries = SystemIconCacheEntries;
using PreMaskCompletion = SystemIconFinderPreMaskCompletion<Entries>;
using PreMaskOutcome = SystemIconFinderPreMaskOutcome<Entries>;

// Has to be called inside a catch block, because it converts the exception currently being
// handled. The callers below use it so that store and bridge failures travel on as plain error
// values instead of unwinding through queue closures.
platform::Error caught() { return errorObject(std::current_exception()); }

// Wraps the store's own error kind in an exception pointer and sends it through errorObject, so a
// rejected identifier gets the same form as one the store had thrown and caught() had converted.
platform::Error invalidBundleIdentifierError() {
  return errorObject(std::make_exception_ptr(
      SystemIconOverrideStore::StoreError(SystemIconOverrideStore::StoreError::Kind::invalidBundleIdentifier)));
}

// No token means that the reapply works on an already committed record, so the absence is passed
// on rather than replaced by an empty token.
std::optional<SystemIconOverrideStagingToken> tokenOf(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return SystemIconOverrideStagingToken{*raw};
}

// The bundle operation ends before the completion runs, since the completion may schedule the next
// item at once and must not find this application still held.
void finishReapply(const LaunchRecoveryServices& services, const SavedOverrideReapply& reapply, bool result) {
  services.apply().endBundleOperation(reapply.bundleIdentifier);
  reapply.completion(result);
}

// The saved override (the pending override with its token, or the record in its expected state) and then the
// application generation, checked against the reapply's values; none when both still hold.
std::optional<platform::Error> checkSavedOverride(const LaunchRecoveryServices& services,
                                                  const SavedOverrideReapply& reapply) {
  // The store is asked first and the application second, so when both have changed the caller gets
  // the store's error. The reapply runs this check again after each wait or rendering, because the
  // override or the application can change while the system-icons queue is free for other work.
  const auto& apply = services.apply();
  try {
    if (!apply.overrideStore->verifyPendingRecoveryState(reapply.bundleIdentifier, reapply.applicationURL,
                                                         reapply.imageData, reapply.expectedGeneration,
                                                         tokenOf(reapply.stagingToken), reapply.expectedRecordState())) {
      return makeError(kSavedIconChangedBeforeRetryMessage);
    }
  } catch (...) {
    // A store that cannot be read counts as a failed check, so the reapply stops rather than
    // installing against an unknown state.
    return caught();
  }
  return verifyTargetGeneration(apply, reapply.applicationURL, reapply.bundleIdentifier, reapply.expectedGeneration);
}

// Builds the request from the state alone, so the first install, the retry and the install under
// the mask share this one path. The caller sets the entries, the mask flag and the retry count
// beforehand.
void enqueueSavedOverrideInstall(const LaunchRecoveryServicesPtr& services, SavedOverrideInstallState state) {
  const auto& apply = services->apply();
  PrivilegedHelperInstallGroupCommit::Request request;
  request.entries = state.entries;
  request.bundleIdentifier = state.reapply.bundleIdentifier;
  request.targetGenerationIdentifier = state.reapply.expectedGeneration;
  request.applicationPath = apply.helper->helperApplicationPath(state.reapply.applicationURL);
  request.registrationPolicy = Policy::requireEnabled;
  // The completion keeps its own copy of the state, image and entries included. That lets a plain
  // retry send the same entries again without another rendering, and tells the reply handler
  // whether a mask is in place and whether the retry is spent.
  request.completion = [services, state](std::optional<platform::Error> result) {
    finishSavedOverrideInstall(services, std::move(result), state);
  };
  if (apply.helper->enqueueInstall(std::move(request))) apply.helper->flushInstallGroupCommit();
}

// The Finder-layer abort of the reapply's mask; the continuation receives, on the system-icons queue, whether the
// rollback was confirmed.
void abortSavedOverrideMask(const LaunchRecoveryServicesPtr& services, const SavedOverrideReapply& reapply,
                            std::function<void(bool)> continuation) {
  const auto& apply = services->apply();
  // Reduces the abort's result to a yes or no: an error of whatever kind counts as an unconfirmed
  // rollback. The later steps then keep a pending override, which may still be needed to undo the
  // mask.
  auto finishRollback = [services, bundle = reapply.bundleIdentifier,
                         continuation = std::move(continuation)](std::optional<platform::Error> result) {
    // finishSavedOverrideFinderRollback
    if (result) {
      services->apply().iconsLog.error(
          "Preserving the pending saved override for {} because Finder rollback was not confirmed: {}",
          {platform::pub(bundle), platform::pub(result->description)});
    }
    continuation(!result.has_value());
  };
  // The helper's reply and the local refusal below both go through this hop, so the continuation
  // runs on the system-icons queue in either case and never inside the caller's own stack frame.
  auto onQueue = [services, finishRollback](std::optional<platform::Error> result) {
    services->apply().systemIconQueue->async([finishRollback, result] { finishRollback(result); });
  };
  // Without a helper path no abort can be sent. Reporting an error makes the rollback unconfirmed,
  // so the pending override is kept instead of being discarded with a mask possibly still in
  // place.
  if (apply.helper->helperApplicationPath(reapply.applicationURL).empty()) {
    onQueue(unsupportedApplicationLocationError());
    return;
  }
  apply.helper->performApplicationFinderLayerMutation(QuilletApplicationFinderLayerMutationKind::abort,
                                                      reapply.applicationURL, reapply.bundleIdentifier,
                                                      reapply.expectedGeneration, Policy::requireEnabled, onQueue);
}

// Abort of the mask, then the failure step with the error.
void abortMaskAndAbandon(const LaunchRecoveryServicesPtr& services, const SavedOverrideReapply& reapply,
                         platform::Error error) {
  // The abort comes first because its answer decides whether the pending override may be
  // discarded. The error passed on stays the one that stopped the reapply, not the abort's own,
  // which is logged separately.
  abortSavedOverrideMask(services, reapply, [services, reapply, error](bool confirmed) {
    abandonRolledBackSavedOverride(*services, confirmed, reapply.stagingToken, reapply.bundleIdentifier, error,
                                   reapply.completion);
  });
}

// A failed check before a retry: the abort when masked, else the failure step with the rollback confirmed.
void endFailedRetryCheck(const LaunchRecoveryServicesPtr& services, const SavedOverrideInstallState& state,
                         platform::Error error) {
  // With a mask in place the result of the abort has to be awaited before anything is discarded.
  if (state.finderMasked) {
    abortMaskAndAbandon(services, state.reapply, std::move(error));
    return;
  }
  // No mask was placed by this install, so there is nothing to roll back and the rollback counts
  // as confirmed. As a consequence a resumed pending override is discarded here, unlike after the
  // failed check that follows the first rendering.
  abandonRolledBackSavedOverride(*services, true, state.reapply.stagingToken, state.reapply.bundleIdentifier, error,
                                 state.reapply.completion);
}

// The plain retry, for failures that do not say that the entries are missing: after the delay the
// override is checked again and the same entries are sent once more.
void retrySavedOverrideInstall(const LaunchRecoveryServicesPtr& services, SavedOverrideInstallState state) {
  if (auto error = checkSavedOverride(*services, state.reapply)) return endFailedRetryCheck(services, state, *error);
  state.retryCount = 1;
  enqueueSavedOverrideInstall(services, std::move(state));
}

// The retry for missing entries, which renders afresh. Control goes from the main thread, where
// the icon is materialised again, through the delay to a check on the system-icons queue, then to
// the rendering on the bridge queue and back for the install. The bundle operation stays held
// throughout, and every failing step leaves through endFailedRetryCheck.
void regenerateSavedOverrideEntries(const LaunchRecoveryServicesPtr& services, SavedOverrideInstallState state) {
  const auto& apply = services->apply();
  apply.runOnMain([services, state] {
    services->rematerializeApplicationIcon(state.reapply.applicationURL);
    // The seconds become whole milliseconds and any remainder is cut off: 1.5 gives 1500, and
    // 0.0004 gives 0.
    const auto delay = std::chrono::milliseconds(static_cast<long long>(services->apply().retryDelaySeconds * 1000));
    services->apply().systemIconQueue->asyncAfter(delay, [services, state]() mutable {
      // Checked before the rendering so that an override replaced during the wait does not cost a
      // bridge call, and again after it because the rendering leaves this queue.
      if (auto error = checkSavedOverride(*services, state.reapply)) return endFailedRetryCheck(services, state, *error);
      services->apply().bridgeQueue->async([services, state]() mutable {
        const auto& reapply = state.reapply;
        // Starts out as an error, so that it holds entries only when the rendering has returned
        // them.
        std::variant<Entries, platform::Error> rendered = platform::Error{};
        const auto markerError = runInsidePreparationMarker(
            *services->apply().reapplyMarkerStore, reapply.bundleIdentifier, reapply.operatingSystemVersion, [&] {
              try {
                rendered = services->renderApplicationStoreUnits(reapply.imageData, reapply.applicationURL,
                                                                 reapply.bundleIdentifier);
              } catch (...) {
                // The exception is caught inside the closure and kept as a value, which keeps it
                // from passing through the marker handling around it.
                rendered = caught();
              }
            });
        // A marker failure outweighs the rendering: even entries that were produced are dropped,
        // and the retry ends as failed.
        if (markerError) rendered = *markerError;
        services->apply().systemIconQueue->async([services, state, rendered = std::move(rendered)]() mutable {
          if (auto* error = std::get_if<platform::Error>(&rendered)) return endFailedRetryCheck(services, state, *error);
          // This second check closes the gap left by the rendering. Entries made from an image
          // that is no longer the saved one must not be installed.
          if (auto error = checkSavedOverride(*services, state.reapply)) return endFailedRetryCheck(services, state, *error);
          state.entries = std::get<Entries>(std::move(rendered));
          state.retryCount = 1;
          enqueueSavedOverrideInstall(services, std::move(state));
        });
      });
    });
  });
}

// Decides what follows an install reply. Success finalises the stored state. A failure leads to
// one retry, to the change over to the Finder layer, to the abort of the mask or to a plain end,
// tested in that order. At most four install requests result: one and its retry without a mask,
// then one and its retry under it.
void handleSavedOverrideInstallReply(const LaunchRecoveryServicesPtr& services, std::optional<platform::Error> result,
                                     SavedOverrideInstallState state) {
  const auto& apply = services->apply();
  const auto& reapply = state.reapply;
  const std::string& bundle = reapply.bundleIdentifier;
  if (!result) {
    // The reply confirms an install for the expected generation, but the application may have been
    // updated meanwhile. In that case nothing is committed or reactivated and the ledger is left
    // alone, so the stored state remains for later work. The result is still true, which gives the
    // pass a refresh target.
    if (auto changed = verifyTargetGeneration(apply, reapply.applicationURL, bundle, reapply.expectedGeneration)) {
      services->nsLog("Quillet preserved the pending reapply for " + bundle +
                      " because the application changed before the Helper replied: " + changed->description);
      return finishReapply(*services, reapply, true);
    }
    std::optional<platform::Error> finalizeError;
    try {
      // A token marks resumed pending work, which is committed under that token, and this case
      // wins even when safety is set. Without a token a safety record is made active again. A
      // record that is already active needs no write and goes straight to the ledger.
      if (reapply.stagingToken) {
        if (!apply.overrideStore->commitOverride(bundle, SystemIconOverrideStagingToken{*reapply.stagingToken})) {
          finalizeError = makeError(kPendingSavedOverrideChangedBeforeCommitMessage);
        }
      } else if (reapply.safety) {
        if (!SystemIconOverrideStore::isValidBundleIdentifier(bundle)) {
          finalizeError = invalidBundleIdentifierError();
        } else if (!apply.overrideStore->reactivatePendingSafetyRestore(bundle)) {
          finalizeError = makeError(kSavedOverrideChangedBeforeSafeReapplyMessage);
        }
      }
    } catch (...) {
      finalizeError = caught();
    }
    if (!finalizeError) {
      recordVerifiedInstall(apply, bundle, reapply.expectedGeneration);
    } else {
      // The icon was installed but its stored state was not brought up to date, so the ledger is
      // given no generation for this bundle instead of the expected one.
      apply.verifiedInstallLedger->record(std::nullopt, bundle);
      services->storageLog.error("Failed to finalize saved reapply for {}: {}",
                                 {platform::pub(bundle), platform::pub(finalizeError->description)});
    }
    // True even after a failed finalisation, because the daemon did install the icon and the
    // application still has to be refreshed.
    return finishReapply(*services, reapply, true);
  }

  const platform::Error error = *result;
  const auto failureClass = cachePreparationFailureClass(error);
  // The count allows a single retry. A second retryable failure arrives with a count of 1, skips
  // this block and is handled as final by the cases below.
  if (state.retryCount == 0 && failureClass != SystemIconCachePreparationFailureClass::none) {
    if (auto checkError = checkSavedOverride(*services, reapply)) return endFailedRetryCheck(services, state, *checkError);
    // Set before either path is chosen, since both copy or move the state into closures that run
    // later.
    state.retryCount = 1;
    if (failureClass == SystemIconCachePreparationFailureClass::entriesMissing) {
      regenerateSavedOverrideEntries(services, std::move(state));
      return;
    }
    const auto delay = std::chrono::milliseconds(static_cast<long long>(apply.retryDelaySeconds * 1000));
    apply.systemIconQueue->asyncAfter(delay, [services, state]() mutable {
      retrySavedOverrideInstall(services, std::move(state));
    });
    return;
  }
  if (!state.finderMasked && SystemIconService::isFinderMaskNotConfirmed(error)) {
    // The daemon holds this application's Finder layer (an apply masked it and was interrupted before the mask was
    // confirmed, or its abort or restore is in flight), so the install needs the mask the application itself has
    // already cleared from its flag: the reapply goes through the Finder layer, which confirms or redoes the mask.
    // Nothing was installed; the Finder way installs under its own mask at most once.
    preMaskSavedOverride(services, reapply);
    return;
  }
  if (state.finderMasked) {
    // Every failure under the mask aborts it, not only the retryable ones: a committed record carries no staging
    // token, so nothing else would ever unmask the application's own Finder icon again.
    abortMaskAndAbandon(services, reapply, error);
    return;
  }
  // The final failure without a mask. A resumed pending override is not discarded here, so it
  // stays stored together with its token.
  apply.endBundleOperation(bundle);
  services->nsLog(launchLogLine("reapply", bundle, error.description));
  reapply.completion(false);
}

// Used when IconServices refuses the rendering of a safety-mode icon. The record is marked as
// safety restored, which ends the attempts of this reapply. The result is true whether or not the
// mark could be stored, so the pass refreshes the application either way.
void quarantineSavedOverride(const LaunchRecoveryServicesPtr& services, const SavedOverrideReapply& reapply) {
  const auto& apply = services->apply();
  const std::string& bundle = reapply.bundleIdentifier;
  std::optional<platform::Error> failure;
  try {
    if (!SystemIconOverrideStore::isValidBundleIdentifier(bundle)) {
      failure = invalidBundleIdentifierError();
    } else if (apply.overrideStore->markSafetyRestored(bundle)) {
      try {
        // Removing the marker is best effort: the quarantine is already stored, and a leftover
        // marker must not turn it into a failure.
        apply.reapplyMarkerStore->removeMarker(bundle);
      } catch (...) {
      }
      return finishReapply(*services, reapply, true);
    } else {
      failure = makeError(kSavedOverrideChangedBeforeQuarantineMessage);
    }
  } catch (...) {
    failure = caught();
  }
  services->storageLog.error("Failed to persist safety quarantine for {}: {}",
                             {platform::pub(bundle), platform::pub(failure->description)});
  finishReapply(*services, reapply, true);
}

}  // namespace

std::optional<platform::Bytes> readLaunchFile(const std::string& pathOrFileURL, std::uint64_t maximumByteCount) {
  // Accepts both spellings, a path and a file URL. Text that yields no path ends as no file.
  const auto path = platform::filePathFromURLText(pathOrFileURL);
  if (!path) return std::nullopt;
  const std::filesystem::path file(*path);
  int fd = -1;
  // An open interrupted by a signal is tried again; other errors end the read. Links in the
  // folder's own path are followed here, as the flags do not forbid them. A bare name such as
  // icon.png has an empty parent path, so the open fails and the result is none.
  do {
    fd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  const library::DirectoryDescriptor directory(fd);
  try {
    auto read = library::readManagedFile(file.filename().string(), directory.get(),
                                         static_cast<std::int64_t>(maximumByteCount));
    // Any answer other than bytes, and any standard exception, ends as none, so the caller cannot
    // tell a missing file from an oversized one.
    if (auto* bytes = std::get_if<platform::Bytes>(&read)) return std::move(*bytes);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// With "safely pre-mask", "com.example.App" and "busy" the line reads: Quillet could not safely
// pre-mask com.example.App: busy.
std::string launchLogLine(const std::string& what, const std::string& bundleIdentifier, const std::string& description) {
  return "Quillet could not " + what + " " + bundleIdentifier + ": " + description;
}

// ---- Loading and clean-up ----

SavedOverrideRecords loadSavedOverrideRecords(const LaunchRecoveryServices& services) {
  // After a failure the caller sees an empty map, the same as for a registry without records, so
  // the log line is the only sign of the damage.
  try {
    return services.apply().overrideStore->loadSnapshot().first.records;
  } catch (...) {
    services.storageLog.error("Failed to load saved system icon overrides: {}", {platform::pub(caught().description)});
    return {};
  }
}

// Caught separately from the saved records, so a failure to read the pending overrides does not
// empty the records as well.
PendingOverridesByBundle loadPendingOverrides(const LaunchRecoveryServices& services) {
  try {
    return services.apply().overrideStore->allPendingOverrides();
  } catch (...) {
    services.storageLog.error("Failed to load pending system icon overrides: {}", {platform::pub(caught().description)});
    return {};
  }
}

void finalizeConfirmedPendingRollback(const LaunchRecoveryServices& services, const SystemIconOverridePending& pending,
                                      const std::string& bundleIdentifier, std::function<void(bool)> completion) {
  const auto& apply = services.apply();
  std::optional<platform::Error> failure;
  try {
    // The marker goes first. If its removal throws, the discard is skipped and the pending
    // override survives with its token.
    apply.reapplyMarkerStore->removeMarker(bundleIdentifier);
    if (!SystemIconOverrideStore::isValidBundleIdentifier(bundleIdentifier)) {
      failure = invalidBundleIdentifierError();
    } else if (!apply.overrideStore->discardPendingOverride(bundleIdentifier, pending.token)) {
      failure = makeError(kConfirmedPendingChangedBeforeCleanupMessage);
    }
  } catch (...) {
    failure = caught();
  }
  if (failure) {
    apply.iconsLog.error("Could not finalize confirmed pending rollback for {}: {}",
                         {platform::pub(bundleIdentifier), platform::pub(failure->description)});
  }
  apply.endBundleOperation(bundleIdentifier);
  // True only when the marker removal did not throw and the override with exactly this token was
  // discarded.
  completion(!failure.has_value());
}

void abandonRolledBackSavedOverride(const LaunchRecoveryServices& services, bool rollbackConfirmed,
                                    const std::optional<std::string>& stagingToken,
                                    const std::string& bundleIdentifier, const platform::Error& error,
                                    std::function<void(bool)> completion) {
  const auto& apply = services.apply();
  // Both conditions matter. After an unconfirmed rollback the pending override is still needed for
  // a later recovery, and without a token the reapply came from a committed record, which must not
  // be removed because its reapply failed.
  if (rollbackConfirmed && stagingToken) {
    std::optional<platform::Error> abandonError;
    try {
      if (!SystemIconOverrideStore::isValidBundleIdentifier(bundleIdentifier)) {
        abandonError = invalidBundleIdentifierError();
      } else if (!apply.overrideStore->discardPendingOverride(bundleIdentifier,
                                                              SystemIconOverrideStagingToken{*stagingToken})) {
        abandonError = makeError(kPendingSavedOverrideChangedBeforeAbandonMessage);
      }
    } catch (...) {
      abandonError = caught();
    }
    if (abandonError) {
      services.storageLog.error("Failed to abandon a rolled-back saved override for {}: {}",
                                {platform::pub(bundleIdentifier), platform::pub(abandonError->description)});
    }
  }
  // A failed discard has its own log entry above and does not replace the error that stopped the
  // reapply.
  services.nsLog(launchLogLine("reapply", bundleIdentifier, error.description));
  apply.endBundleOperation(bundleIdentifier);
  completion(false);
}

// ---- Reapply through the Finder layer ----

void preMaskSavedOverride(const LaunchRecoveryServicesPtr& services, SavedOverrideReapply reapply) {
  const auto& apply = services->apply();
  // Nothing has been masked yet, so a changed application ends the reapply without an abort, and a
  // resumed pending override is left as it is.
  if (verifyTargetGeneration(apply, reapply.applicationURL, reapply.bundleIdentifier, reapply.expectedGeneration)) {
    return finishReapply(*services, reapply, false);
  }
  // The single exit of the pre-mask: a mask failure, a rendering failure and ready entries all
  // arrive here as one outcome, which is why the completion is shared among the closures below.
  auto completion = std::make_shared<PreMaskCompletion>([services, reapply](PreMaskOutcome outcome) {
    continueSavedOverrideAfterFinderPreMask(services, std::move(outcome), reapply);
  });
  // Runs after a successful mask. The rendering is sent to the bridge queue, and its entries or
  // its error become the reply from which the completion forms the outcome.
  std::function<void(std::monostate, std::function<void(PreMaskReply<Entries>)>)> maskedOperation =
      [services, reapply](std::monostate, std::function<void(PreMaskReply<Entries>)> reply) {
        // prepareSavedOverrideEntriesUnderMask
        services->apply().bridgeQueue->async([services, reapply, reply = std::move(reply)] {
          // The callback refers to the reply by reference, so it has to be called before this
          // closure returns. Should the preparation ever answer later, the reply must be captured
          // by value.
          services->apply().prepareReapplyCacheEntries(
              reapply.applicationURL, reapply.bundleIdentifier, reapply.expectedGeneration,
              reapply.operatingSystemVersion, reapply.imageData, [&reply](CacheEntriesOrError result) {
                if (auto* entries = std::get_if<Entries>(&result)) return reply(PreMaskReply<Entries>(std::move(*entries)));
                reply(PreMaskReply<Entries>(std::get<platform::Error>(std::move(result))));
              });
        });
      };
  // abortSavedOverrideFinderPreMask: its completion is called directly.
  PreMaskRollbackStep abort = [services, reapply](std::function<void(std::optional<platform::Error>)> reply) {
    // The rollback step for a failure after the mask was requested. It names the same application,
    // bundle and generation as the mask, so that the helper undoes exactly that preparation.
    SystemIconApplyHelperClient& helper = *services->apply().helper;
    if (helper.helperApplicationPath(reapply.applicationURL).empty()) return reply(unsupportedApplicationLocationError());
    helper.performApplicationFinderLayerMutation(QuilletApplicationFinderLayerMutationKind::abort,
                                                 reapply.applicationURL, reapply.bundleIdentifier,
                                                 reapply.expectedGeneration, Policy::requireEnabled, std::move(reply));
  };
  // A mask error that itself states a confirmed rollback needs no further abort; after any other
  // error the mask may be in place and has to be undone.
  PreMaskNeedsRollback needsRollback = [](const platform::Error& error) { return !finderLayerRollbackConfirmed(error); };
  // Held by shared pointer so that every copy of the reply handler works with the same gate.
  auto gate = std::make_shared<SystemIconFinderPreMaskReplyGate>();
  auto onMaskReply = [gate, maskedOperation, completion, abort, needsRollback](std::optional<platform::Error> error) {
    // The helper reports success as the absence of an error; it is turned into an empty success
    // value here, which is what the masked operation takes as its input.
    PreMaskReply<std::monostate> reply =
        error ? PreMaskReply<std::monostate>(std::move(*error)) : PreMaskReply<std::monostate>(std::monostate{});
    PreMaskCompletion::handleHelperReply<std::monostate>(std::move(reply), gate, maskedOperation, completion, abort,
                                                         needsRollback);
  };
  if (apply.helper->helperApplicationPath(reapply.applicationURL).empty()) {
    // The refusal takes the same way as a failed mask reply, so the reapply still ends through the
    // completion and releases the bundle operation there.
    onMaskReply(unsupportedApplicationLocationError());
    return;
  }
  apply.helper->performApplicationFinderLayerMutation(QuilletApplicationFinderLayerMutationKind::mask,
                                                      reapply.applicationURL, reapply.bundleIdentifier,
                                                      reapply.expectedGeneration, Policy::requireEnabled, onMaskReply);
}

void continueSavedOverrideAfterFinderPreMask(const LaunchRecoveryServicesPtr& services, PreMaskOutcome outcome,
                                             SavedOverrideReapply reapply) {
  // The outcome may come from the bridge queue or from a helper reply, so it is moved here before
  // the store is touched.
  services->apply().systemIconQueue->async([services, outcome = std::move(outcome), reapply]() mutable {
    const auto& apply = services->apply();
    const std::string& bundle = reapply.bundleIdentifier;
    if (const auto* failure = outcome.failure()) {
      // The pending override is given up only once the Finder layer is known to be back as it was.
      // Otherwise it stays as the record of a preparation that may still have to be undone.
      if (failure->rollbackConfirmed && reapply.stagingToken) {
        std::optional<platform::Error> abandonError;
        try {
          if (!SystemIconOverrideStore::isValidBundleIdentifier(bundle)) {
            abandonError = invalidBundleIdentifierError();
          } else if (!apply.overrideStore->discardPendingOverride(bundle,
                                                                  SystemIconOverrideStagingToken{*reapply.stagingToken})) {
            abandonError = makeError(kPendingSavedOverrideChangedBeforeFinderAbandonMessage);
          }
        } catch (...) {
          abandonError = caught();
        }
        if (abandonError) {
          services->storageLog.error("Failed to abandon a rolled-back Finder preparation for {}: {}",
                                     {platform::pub(bundle), platform::pub(abandonError->description)});
        }
      }
      services->nsLog(launchLogLine("safely pre-mask", bundle, failure->error.description));
      return finishReapply(*services, reapply, false);
    }
    // The rendering under the mask took time, so the override is checked once more. From here on a
    // failure has to abort the mask, because the pre-mask has already reported success and will
    // not undo it.
    if (auto error = checkSavedOverride(*services, reapply)) return abortMaskAndAbandon(services, reapply, *error);
    SavedOverrideInstallState state;
    state.entries = outcome.readyValue()->value;
    // Marks the install as masked, which makes each final failure abort the mask and keeps the
    // reply handler from entering the Finder way a second time. The retry count starts again at 0,
    // so the masked install has its own single retry.
    state.finderMasked = true;
    state.retryCount = 0;
    state.reapply = std::move(reapply);
    enqueueSavedOverrideInstall(services, std::move(state));
  });
}

void finishSavedOverrideInstall(const LaunchRecoveryServicesPtr& services, std::optional<platform::Error> result,
                                SavedOverrideInstallState state) {
  services->apply().systemIconQueue->async([services, result = std::move(result), state = std::move(state)]() mutable {
    handleSavedOverrideInstallReply(services, std::move(result), std::move(state));
  });
}

// ---- Reapply by rendering ----

void rerenderSavedOverride(const LaunchRecoveryServicesPtr& services, SavedOverrideReapply reapply) {
  // Starts as an error so that an unfinished rendering cannot pass for an empty set of entries.
  CacheEntriesOrError result = platform::Error{};
  const auto markerError = runInsidePreparationMarker(
      *services->apply().reapplyMarkerStore, reapply.bundleIdentifier, reapply.operatingSystemVersion, [&] {
        try {
          result = services->renderApplicationStoreUnits(reapply.imageData, reapply.applicationURL,
                                                         reapply.bundleIdentifier);
        } catch (...) {
          result = caught();
        }
      });
  // As in the retry, a marker failure replaces whatever the rendering produced.
  if (markerError) result = *markerError;
  services->apply().systemIconQueue->async([services, result = std::move(result), reapply = std::move(reapply)]() mutable {
    finishSavedOverrideRerender(services, std::move(result), std::move(reapply));
  });
}

// Sorts the rendering's result. An error leads to the Finder way, to the quarantine or to a plain
// failure; entries lead to the install once the override has been checked again. The bundle
// operation is still held on entry and is passed on with the reapply.
void finishSavedOverrideRerender(const LaunchRecoveryServicesPtr& services, CacheEntriesOrError result,
                                 SavedOverrideReapply reapply) {
  const auto& apply = services->apply();
  const std::string& bundle = reapply.bundleIdentifier;
  if (auto* error = std::get_if<platform::Error>(&result)) {
    bool customIcon = false;
    try {
      // The flag is read anew, as it decides whether the Finder layer stands in the way. An
      // application whose Finder information cannot be read counts as having no custom icon.
      customIcon = apply.inspectFinderInfo(reapply.applicationURL).hasCustomIcon;
    } catch (...) {
      customIcon = false;
    }
    if (shouldRetryRestoreAfterBridgeError(*error, customIcon, reapply.stagingToken.has_value())) {
      preMaskSavedOverride(services, std::move(reapply));
      return;
    }
    // The quarantine is reserved for safety reapplies. The same refusal for an active record, if
    // it does not lead to the Finder way above, ends as an ordinary failure and leaves the record
    // active.
    if (reapply.safety && isFinderCustomIconCollision(*error)) {
      quarantineSavedOverride(services, reapply);
      return;
    }
    apply.endBundleOperation(bundle);
    services->nsLog(launchLogLine("regenerate", bundle, error->description));
    reapply.completion(false);
    return;
  }
  if (auto error = checkSavedOverride(*services, reapply)) {
    // Nothing of this reapply reached the daemon, so a resumed pending override keeps its recovery identity (its
    // daemon transaction and Finder journal may still name it): it is kept for the next launch, not discarded.
    abandonRolledBackSavedOverride(*services, false, reapply.stagingToken, bundle, *error,
                                   reapply.completion);
    return;
  }
  SavedOverrideInstallState state;
  state.entries = std::get<Entries>(std::move(result));
  state.finderMasked = false;
  state.retryCount = 0;
  // The name bundle refers into this reapply, so it must not be read after the move; hence the
  // move comes last before the install.
  state.reapply = std::move(reapply);
  enqueueSavedOverrideInstall(services, std::move(state));
}

}  // namespace SystemIconService

SystemIconRefreshTarget LaunchItemContinuation::makeTarget(const std::string& applicationURL) const {
  // The target takes its identifier from the item, not from the reapply, so it is stored under the
  // key the pass expects.
  return SystemIconRefreshTarget(bundleIdentifier, platform::filePathFromURLText(applicationURL));
}

std::function<void(bool)> LaunchItemContinuation::successAdaptor(const std::string& applicationURL) const {
  // The closure holds a copy of the whole continuation, because it runs after the item's own scope
  // may have ended. A failure still calls proceed, only without a target, so one failed
  // application does not stop the pass.
  auto self = *this;
  return [self, applicationURL](bool success) {
    if (success) return self.proceed(self.makeTarget(applicationURL));
    self.proceed(std::nullopt);
  };
}

}  // namespace quillet::systemicons
