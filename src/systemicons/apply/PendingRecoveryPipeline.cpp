/*
 * Recovers a pending icon override by settling it with the daemon and then clearing its local
 * record. startPendingRecovery sends one attempt, either a direct daemon request or a proof built
 * from the daemon's transaction inventory, passes the reply through a shared gate that may send
 * the operation again, and on success runs the store steps in a fixed order. The shared state is
 * the pending record, found by its token, and replies move onto the system-icons queue before they
 * are acted on. The remaining functions gather and verify what an explicit request needs before
 * the pending record is resolved against a daemon inspection.
 */
#include "systemicons/apply/PendingRecoveryPipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "systemicons/helperclient/ApplicationPathText.h"
#include "systemicons/support/LiveStoreUnitReader.h"
#include "systemicons/apply/PendingResolution.h"
#include "systemicons/apply/PreMaskReplyGate.h"
#include "systemicons/helperclient/SystemIconErrors.h"
#include "platform/UniqueFd.h"

namespace quillet::systemicons {

namespace {

// The recovery's daemon requests through the process's helper client.
class LivePendingRecoveryDaemon final : public PendingRecoveryDaemon {
 public:
  void restoreWithApplication(const std::string& bundleIdentifier, const std::string& generation,
                              const std::string& applicationURL, PrivilegedHelperRegistrationPolicy policy,
                              HelperCompletion completion) override {
    PrivilegedHelperManager::shared().restore(bundleIdentifier, generation, std::filesystem::path(applicationURL),
                                              policy, std::move(completion));
  }
  void inventoryTransactions(
      PrivilegedHelperRegistrationPolicy policy,
      std::function<void(std::optional<HelperInventoryItems>, std::optional<platform::Error>)> completion) override {
    PrivilegedHelperManager::shared().inventoryTransactions(policy, std::move(completion));
  }
};

}  // namespace

PendingRecoveryDaemon& livePendingRecoveryDaemon() { return keptForever<LivePendingRecoveryDaemon>(); }

namespace SystemIconService {

namespace {

using Unit = std::monostate;
using Reply = PreMaskReply<Unit>;
using Policy = PrivilegedHelperRegistrationPolicy;
using Kind = PendingRecoveryOperation::Kind;
using InventoryReply = std::function<void(std::optional<HelperInventoryItems>, std::optional<platform::Error>)>;

// The gate works on a reply that holds either a value or an error, so the absence of an error has
// to become an explicit Unit value here.
Reply toReply(const std::optional<platform::Error>& error) { return error ? Reply{*error} : Reply{Unit{}}; }

// A completion moved onto the system-icons queue, never run on the caller's stack.
PendingRecoveryCompletion onServiceQueue(const PendingRecoveryServicesPtr& services, PendingRecoveryCompletion next) {
  return [services, next = std::move(next)](std::optional<platform::Error> result) {
    services->applyServices().systemIconQueue->async([next, result = std::move(result)] { next(result); });
  };
}

// Repeats the hop of onServiceQueue for a reply with two parts, which that helper cannot carry.
// Both parts can be empty at once, so a handler has to test the error and the items before it
// reads the items.
void requestInventory(const PendingRecoveryServicesPtr& services, InventoryReply next) {
  services->daemon->inventoryTransactions(
      Policy::requireEnabled,
      [services, next = std::move(next)](std::optional<HelperInventoryItems> items, std::optional<platform::Error> error) {
        services->applyServices().systemIconQueue->async(
            [next, items = std::move(items), error = std::move(error)]() mutable { next(std::move(items), std::move(error)); });
      });
}

void finderMutation(const PendingRecoveryServicesPtr& services, QuilletApplicationFinderLayerMutationKind kind,
                    const SystemIconOverridePending& pending, const std::string& bundleIdentifier,
                    const std::string& generation, PendingRecoveryCompletion handler) {
  const auto& apply = services->applyServices();
  // An empty helper path means the application lies where the helper does not act, so nothing is
  // sent. The refusal still goes through the queue, which gives the handler the same calling
  // convention as a real reply.
  if (apply.helper->helperApplicationPath(pending.applicationURL).empty()) {
    onServiceQueue(services, std::move(handler))(unsupportedApplicationLocationError());
    return;
  }
  apply.helper->performApplicationFinderLayerMutation(kind, pending.applicationURL, bundleIdentifier, generation,
                                                      Policy::requireEnabled, onServiceQueue(services, std::move(handler)));
}

// The error of the check after a replaced application: none when the daemon no longer lists the application.
void checkReplacedApplication(const PendingRecoveryServicesPtr& services, const platform::Error& trigger,
                              const std::string& bundleIdentifier, PendingRecoveryCompletion handler) {
  requestInventory(services, [trigger, bundleIdentifier, handler](std::optional<HelperInventoryItems> items,
                                                                  std::optional<platform::Error> error) {
    // A failed inventory replaces the error that led here, since without the list nobody can tell
    // whether a transaction is left.
    if (error || !items) return handler(error ? *error : makeError(kInventoryUnprovenMessage));
    // When the daemon no longer tracks the application there is nothing left to undo, so the
    // replacement error turns into success.
    if (isFinderLayerReplacementUntracked(trigger, *items, bundleIdentifier)) return handler(std::nullopt);
    handler(makeError(kReplacedApplicationStillListedMessage));
  });
}

// Returns a copy of the first item whose operation identifier equals the bundle identifier; later
// duplicates are not looked at.
std::optional<contract::QuilletHelperTransactionInventoryItem> itemFor(const HelperInventoryItems& items,
                                                                       const std::string& bundleIdentifier) {
  for (const auto& item : items) {
    if (item.operationIdentifier() == bundleIdentifier) return item;
  }
  return std::nullopt;
}

// Steps 2 to 5 of the inventory-proof recovery for one attempt: the cache-only restore of T when given, the
// expected Finder path, the inventory and its proof with one convergence allowed.
void inventoryProofAttempt(const PendingRecoveryServicesPtr& services, const PendingRecoverySettings& settings,
                           PendingRecoveryCompletion handler) {
  // Everything is captured by value because after a cache-only restore this runs from the daemon's
  // reply, when the enclosing function has long returned.
  auto prove = [services, settings, handler] {
    const std::string expectedPath =
        services->applyServices().helper->helperApplicationPath(settings.pending.applicationURL);
    // Without an expected path no inventory item could be compared with the application, so the
    // attempt ends before the daemon is asked.
    if (expectedPath.empty()) return handler(makeError(kPendingApplicationOutsideRootsMessage));
    requestInventory(services, [services, settings, expectedPath, handler](std::optional<HelperInventoryItems> items,
                                                                           std::optional<platform::Error> error) {
      // The true allows one convergence. The round that follows a mask passes false, which bounds
      // the recursion.
      provePendingRecoveryFromInventory(services, std::move(items), std::move(error), settings.bundleIdentifier,
                                        expectedPath, settings.expectedGeneration, true, settings.pending, handler);
    });
  };
  if (settings.operation.kind != Kind::cacheOnlyRestore) {
    prove();
    return;
  }
  // A failed restore ends the attempt here. A successful reply is not taken as the proof; the
  // inventory still has to show the state.
  services->applyServices().helper->restoreCacheEntries(
      settings.bundleIdentifier, settings.operation.generation, Policy::requireEnabled,
      onServiceQueue(services, [prove, handler](std::optional<platform::Error> error) {
        if (error) return handler(error);
        prove();
      }));
}

// One attempt of the settings' operation; its result arrives on the system-icons queue.
void sendAttempt(const PendingRecoveryServicesPtr& services, const PendingRecoverySettings& settings,
                 PendingRecoveryCompletion handler) {
  // For an abort or a full restore the daemon's own reply is the result. The other two kinds
  // succeed only when the inventory proves it, and they differ just in whether a cache restore
  // goes first.
  switch (settings.operation.kind) {
    case Kind::finderAbort:
    case Kind::fullRestore:
      repeatPendingRecoveryOperation(services, settings.operation.kind == Kind::fullRestore, settings.pending,
                                     settings.bundleIdentifier, settings.operation.generation, std::move(handler));
      return;
    case Kind::cacheOnlyRestore:
    case Kind::none:
      inventoryProofAttempt(services, settings, std::move(handler));
      return;
  }
}

platform::Error caught() { return errorObject(std::current_exception()); }

// Throws instead of returning an error, so the callers' catch blocks handle a bad identifier in
// the same way as a failure of the store.
void requireValidIdentifier(const std::string& bundleIdentifier) {
  if (!SystemIconOverrideStore::isValidBundleIdentifier(bundleIdentifier)) {
    throw SystemIconOverrideStore::StoreError(SystemIconOverrideStore::StoreError::Kind::invalidBundleIdentifier);
  }
}

}  // namespace

// Sends the request anew with the same pending record and generation at each call, which is what
// lets a retry use it unchanged. The reply reaches the handler on the system-icons queue for both
// operations.
void repeatPendingRecoveryOperation(const PendingRecoveryServicesPtr& services, bool fullRestore,
                                    const SystemIconOverridePending& pending, const std::string& bundleIdentifier,
                                    const std::string& generation, PendingRecoveryCompletion handler) {
  if (fullRestore) {
    services->daemon->restoreWithApplication(bundleIdentifier, generation, pending.applicationURL,
                                             Policy::requireEnabled, onServiceQueue(services, std::move(handler)));
    return;
  }
  finderMutation(services, QuilletApplicationFinderLayerMutationKind::abort, pending, bundleIdentifier, generation,
                 std::move(handler));
}

// Confirms the rollback in the store, removes the reapply marker where required, and discards the
// pending override last. The first failure stops the sequence, so the discard is not attempted
// while an earlier step is unfinished and the record is not dropped too early. The token ties both
// store calls to the pending override this recovery started with. Runs synchronously and returns
// none only when all required steps succeeded.
std::optional<platform::Error> runPendingRecoverySuccessSteps(const PendingRecoveryServices& services,
                                                               const PendingRecoverySettings& settings) {
  const auto& apply = services.applyServices();
  const auto& store = *apply.overrideStore;
  const std::string& bundle = settings.bundleIdentifier;
  const auto& token = settings.pending.token;
  const bool proof = settings.successSteps == PendingRecoverySettings::SuccessSteps::inventoryProof;
  try {
    bool recorded = false;
    // An inventory proof confirms without naming a generation, while the direct operations hand
    // over the recorded one.
    if (proof) {
      requireValidIdentifier(bundle);
      recorded = store.markPendingFinderRollbackConfirmed(bundle, token, std::nullopt);
    } else {
      recorded = store.confirmPendingFinderRollback(bundle, token, settings.recordedGeneration);
    }
    // The store can refuse by returning false as well as by throwing. The code tells the steps
    // apart: 2 for a confirmation that was not recorded, 1 below for a discard that did not
    // happen.
    if (!recorded) return pendingRecoveryError(2);
  } catch (...) {
    return caught();
  }
  // The inventory proof removes the marker whatever the flag says; the direct operations do so
  // only when their settings ask for it.
  if (proof || settings.removesReapplyMarker) {
    try {
      apply.reapplyMarkerStore->removeMarker(bundle);
    } catch (...) {
      return caught();
    }
  }
  try {
    // On the direct path this is the first identifier check in this function; the proof path
    // already made it before confirming.
    requireValidIdentifier(bundle);
    if (!store.discardPendingOverride(bundle, token)) return pendingRecoveryError(1);
  } catch (...) {
    return caught();
  }
  return std::nullopt;
}

// Runs the recovery described by the settings and reports to end. The settings are copied into the
// callbacks, so the caller need not keep them alive. Failure and success share one holder of end,
// and the result is either the attempt's error or the outcome of the success steps.
void startPendingRecovery(const PendingRecoveryServicesPtr& services, PendingRecoverySettings settings,
                          PendingRecoveryCompletion end) {
  auto once = std::make_shared<platform::OneShot<std::optional<platform::Error>>>(std::move(end));
  // Kept as a callable rather than run inline because the reply handler receives it too and can
  // send the same operation a second time.
  std::function<void(std::function<void(Reply)>)> operation = [services, settings](std::function<void(Reply)> onReply) {
    sendAttempt(services, settings, [onReply](std::optional<platform::Error> error) { onReply(toReply(error)); });
  };
  std::function<bool(const platform::Error&)> retryable = [](const platform::Error& error) {
    return isApplicationReplacedDuringFinderTransaction(error);
  };
  // With retries turned off the predicate rejects every error, in agreement with the retryAllowed
  // flag passed below.
  if (!settings.retryOnApplicationReplaced) retryable = [](const platform::Error&) { return false; };
  std::function<void(platform::Error)> onFailure = [once](platform::Error error) { (*once)(std::move(error)); };
  // An error in the local steps is reported as a failed recovery even though the daemon's part has
  // already succeeded.
  std::function<void(Unit)> onSuccess = [services, settings, once](Unit) {
    (*once)(runPendingRecoverySuccessSteps(*services, settings));
  };
  // One gate serves the whole recovery, so the first reply and that of a retry are judged against
  // the same state.
  auto gate = std::make_shared<SystemIconFinderPreMaskReplyGate>();
  const bool retryAllowed = settings.retryOnApplicationReplaced;
  operation([gate, retryAllowed, retryable, operation, onFailure, onSuccess](Reply reply) {
    handleConfirmationReply<Unit>(std::move(reply), gate, retryAllowed, retryable, operation, onFailure, onSuccess);
  });
}

void finishPendingFinderPreparationRecovery(const PendingRecoveryServices& services,
                                            const std::optional<platform::Error>& error,
                                            const std::string& bundleIdentifier, std::function<void(bool)> completion) {
  const auto& apply = services.applyServices();
  if (error) {
    apply.iconsLog.error("Could not safely recover pending Finder preparation for {}: {}",
                         {platform::pub(bundleIdentifier), platform::pub(error->description)});
  } else {
    apply.iconsLog.notice("Recovered pending Finder preparation for {} without entering IconServices",
                          {platform::pub(bundleIdentifier)});
  }
  // The operation is ended on success and failure alike, and before the completion runs, so work
  // the completion starts for the same application does not find this operation still open.
  apply.endBundleOperation(bundleIdentifier);
  completion(!error.has_value());
}

// Two generations are in play: restoreGeneration, when given, is the one the cache entries are
// restored at first, while expectedGeneration is the one the inventory item must match afterwards.
// Without restoreGeneration the operation carries an empty generation, which the proof path does
// not read.
void recoverPendingThroughInventoryProof(const PendingRecoveryServicesPtr& services,
                                         const SystemIconOverridePending& pending, const std::string& bundleIdentifier,
                                         const std::string& expectedGeneration,
                                         const std::optional<std::string>& restoreGeneration,
                                         PendingRecoveryCompletion completion) {
  PendingRecoverySettings settings;
  settings.bundleIdentifier = bundleIdentifier;
  settings.pending = pending;
  settings.operation = restoreGeneration ? PendingRecoveryOperation{Kind::cacheOnlyRestore, *restoreGeneration}
                                         : PendingRecoveryOperation{Kind::none, std::string()};
  // No outer retry is needed, because the proof handles an application replaced during its mask or
  // restore by asking the inventory again.
  settings.retryOnApplicationReplaced = false;
  settings.successSteps = PendingRecoverySettings::SuccessSteps::inventoryProof;
  settings.expectedGeneration = expectedGeneration;
  startPendingRecovery(services, std::move(settings), std::move(completion));
}

// Turns one inventory into success, failure or one more daemon step. Say the item stands at
// generation g1 and g2 is expected: the layer is masked at g2 and a second inventory is requested;
// if that shows g2, the layer is restored and a third inventory must no longer list the
// application. An item already at g2 skips the mask, and an absent item succeeds at once. The
// handler gets none only when an inventory shows that nothing is left for the application.
void provePendingRecoveryFromInventory(const PendingRecoveryServicesPtr& services,
                                       std::optional<HelperInventoryItems> items, std::optional<platform::Error> error,
                                       const std::string& bundleIdentifier, const std::string& expectedFinderPath,
                                       const std::string& expectedGeneration, bool convergenceAllowed,
                                       const SystemIconOverridePending& pending, PendingRecoveryCompletion handler) {
  if (error) return handler(*error);
  if (!items) return handler(makeError(kInventoryUnprovenMessage));
  using Match = InventoryItemMatch::Kind;
  const auto verdict = inventoryItemMatching(itemFor(*items, bundleIdentifier), bundleIdentifier, expectedFinderPath,
                                             expectedGeneration);
  switch (verdict.kind) {
    case Match::absent:
      return handler(std::nullopt);
    case Match::unproven:
      return handler(makeError(kInventoryUnprovenMessage));
    case Match::restoredAtOtherGeneration: {
      // A second round that still shows another generation ends here; otherwise masking and asking
      // could repeat without end.
      if (!convergenceAllowed) return handler(makeError(kJournalNotConvergedMessage));
      const auto& apply = services->applyServices();
      try {
        // The mask is sent under the expected generation, so the installed application must still
        // have it. A mismatch ends the recovery before the Finder layer is touched.
        if (apply.targetGenerationIdentifier(pending.applicationURL, bundleIdentifier) != expectedGeneration) {
          return handler(targetApplicationChangedError(apply.applicationDisplayName));
        }
      } catch (...) {
        return handler(caught());
      }
      finderMutation(
          services, QuilletApplicationFinderLayerMutationKind::mask, pending, bundleIdentifier, expectedGeneration,
          [services, bundleIdentifier, expectedGeneration, pending, handler](std::optional<platform::Error> maskError) {
            if (maskError) {
              // If the application was replaced while the mask ran, its error alone does not
              // settle the outcome; the daemon's list decides whether anything is left.
              if (isApplicationReplacedDuringFinderTransaction(*maskError)) {
                return checkReplacedApplication(services, *maskError, bundleIdentifier, handler);
              }
              return handler(maskError);
            }
            // The path is worked out again instead of being carried over, so the second round
            // compares against the location as it is after the mask.
            const std::string path = services->applyServices().helper->helperApplicationPath(pending.applicationURL);
            if (path.empty()) return handler(makeError(kPendingApplicationOutsideRootsMessage));
            requestInventory(services, [services, bundleIdentifier, path, expectedGeneration, pending, handler](
                                           std::optional<HelperInventoryItems> next, std::optional<platform::Error> e) {
              provePendingRecoveryFromInventory(services, std::move(next), std::move(e), bundleIdentifier, path,
                                                expectedGeneration, false, pending, handler);
            });
          });
      return;
    }
    case Match::restoredAtExpectedGeneration:
      finderMutation(
          services, QuilletApplicationFinderLayerMutationKind::restore, pending, bundleIdentifier, expectedGeneration,
          [services, bundleIdentifier, handler](std::optional<platform::Error> restoreError) {
            if (restoreError) {
              if (isApplicationReplacedDuringFinderTransaction(*restoreError)) {
                return checkReplacedApplication(services, *restoreError, bundleIdentifier, handler);
              }
              return handler(restoreError);
            }
            requestInventory(services, [bundleIdentifier, handler](std::optional<HelperInventoryItems> after,
                                                                    std::optional<platform::Error> e) {
              if (e) return handler(e);
              // A missing inventory counts the same as an item that is still listed: without a
              // list the removal is not shown.
              if (!after || itemFor(*after, bundleIdentifier)) return handler(makeError(kStateLeftAfterRestorationMessage));
              handler(std::nullopt);
            });
          });
      return;
  }
}

// A pure decision over two questions. Equal generations give sameGenerationPendingRecovery for the
// same bytes and sameGenerationNewIntent for others. With g1 pending and g2 current, the same
// bytes give sameIntentMigration and different bytes give differentIntentObsoleteSupersession.
ExplicitPendingReconciliationPurpose classifyExplicitPendingPurpose(const std::string& pendingGeneration,
                                                                    const std::string& currentGeneration,
                                                                    bool sameBytes) {
  using Purpose = ExplicitPendingReconciliationPurpose;
  if (pendingGeneration == currentGeneration) {
    return sameBytes ? Purpose::sameGenerationPendingRecovery : Purpose::sameGenerationNewIntent;
  }
  return sameBytes ? Purpose::sameIntentMigration : Purpose::differentIntentObsoleteSupersession;
}

namespace {

// The older override's image: a regular file, not followed through a link, read only when its size is exactly
// the recorded byte count (nothing is allocated from a size it does not have). None when the size differs.
std::optional<platform::Bytes> readPendingAsset(const std::string& path, std::int64_t expectedCount) {
  int raw;
  do {
    // O_NONBLOCK matters before the file type is known: opening a FIFO for reading would otherwise
    // wait for a writer and hold up the calling queue.
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) platform::throwPosixFileError(path, errno);
  const platform::UniqueFd file(raw);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) platform::throwPosixFileError(path, errno);
  // fstat succeeded, so errno says nothing about this case and EINVAL is supplied by hand.
  if (!S_ISREG(status.st_mode)) platform::throwPosixFileError(path, EINVAL);
  // A recorded count of zero or less yields none even for an empty file, so a returned image has
  // at least one byte. With 1000 recorded, a file of 1001 bytes is refused before any read.
  if (expectedCount <= 0 || status.st_size != expectedCount) return std::nullopt;
  platform::Bytes bytes(static_cast<std::size_t>(expectedCount));
  std::size_t done = 0;
  // read may return less than asked: for 5000 bytes it can deliver 4096, and the next pass asks
  // for the remaining 904 at offset 4096. Bytes appended after fstat are not read, because the
  // buffer ends at the recorded count.
  while (done < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) platform::throwPosixFileError(path, errno);
    if (got == 0) return std::nullopt;  // shrank while read
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Checks that the pending record, the installed application, its path and the stored image are
// still what the inputs describe, and only then classifies the request. Each path calls next
// exactly once and stops at the first mismatch. Runs on the system-icons queue, where
// prepareExplicitPendingReconciliation puts it.
void verifyPreparation(const PendingRecoveryServicesPtr& services, const ExplicitPendingReconciliationInputs& inputs,
                       platform::Bytes requested, const std::function<void(ExplicitPendingPreparationResult)>& next) {
  const auto& apply = services->applyServices();
  std::optional<SystemIconOverridePending> refreshed;
  try {
    refreshed = apply.overrideStore->refreshPendingOverride(inputs.bundleIdentifier, inputs.capturedPending.token);
  } catch (...) {
    return next(caught());
  }
  const auto& expected = inputs.refreshedPending;
  // The record is read again by its token and compared with the earlier refresh. A changed state
  // or generation means the decision would rest on a record that has since moved on.
  if (!refreshed || refreshed->token != expected.token || refreshed->state != expected.state ||
      refreshed->targetGenerationIdentifier != expected.targetGenerationIdentifier) {
    return next(makeError(kPreviousPendingChangedDuringVerificationMessage));
  }
  try {
    if (apply.targetGenerationIdentifier(inputs.applicationURL, inputs.bundleIdentifier) !=
        inputs.currentGenerationIdentifier) {
      return next(targetApplicationChangedError(apply.applicationDisplayName));
    }
  } catch (...) {
    return next(caught());
  }
  // Both the stored path and the requested one are compared in resolved form, so a pending
  // override made for another location of the application is refused.
  const std::string resolved = standardizedPath(resolvedStandardizedPath(standardizedPath(refreshed->applicationURL)));
  if (resolved != inputs.resolvedApplicationPath) return next(makeError(kPreviousPendingMovedMessage));
  std::optional<platform::Bytes> pendingData;
  try {
    pendingData = readPendingAsset(refreshed->imageURL, refreshed->assetByteCount);
  } catch (...) {
    return next(caught());
  }
  // An equal size does not prove equal content, so the digest is checked as well before the stored
  // bytes are used for the comparison below.
  if (!pendingData || !dataMatchesDigest(platform::ByteView(*pendingData), refreshed->assetSHA256,
                                         refreshed->assetByteCount)) {
    return next(makeError(kOlderPendingAssetMismatchMessage));
  }
  // The comparison is on encoded bytes, not on the picture: the same image saved again with other
  // PNG settings counts as different.
  const bool sameBytes = static_cast<std::int64_t>(requested.size()) == refreshed->assetByteCount &&
                         requested == *pendingData;
  ExplicitPendingReconciliationPreparation preparation;
  // A pending record without a generation enters as an empty text and so counts as a different
  // generation from any non-empty current one.
  preparation.purpose = classifyExplicitPendingPurpose(refreshed->targetGenerationIdentifier.value_or(std::string()),
                                                       inputs.currentGenerationIdentifier, sameBytes);
  // Both buffers are moved only now, after sameBytes was computed; moving them earlier would
  // compare emptied data.
  preparation.verifiedPendingData = std::move(*pendingData);
  preparation.verifiedRequestedData = std::move(requested);
  preparation.currentGenerationIdentifier = inputs.currentGenerationIdentifier;
  preparation.applicationPath = inputs.resolvedApplicationPath;
  next(std::move(preparation));
}

}  // namespace

// Loads the requested image on the main thread, then moves to the system-icons queue for the
// verification. The continuation runs on that queue for a loading failure as well as for a
// verified result.
void prepareExplicitPendingReconciliation(const PendingRecoveryServicesPtr& services,
                                          ExplicitPendingReconciliationInputs inputs,
                                          std::function<void(ExplicitPendingPreparationResult)> continuation) {
  const auto& apply = services->applyServices();
  apply.runOnMain([services, inputs = std::move(inputs), continuation = std::move(continuation)]() mutable {
    std::variant<platform::Bytes, platform::Error> loaded = platform::Bytes();
    // Bytes supplied by the caller are used as they are, and the image URL is then not read.
    if (inputs.requestedPNGData) {
      loaded = *inputs.requestedPNGData;
    } else {
      try {
        loaded = services->applyServices().loadOverridePNGData(inputs.imageURL);
      } catch (...) {
        // The exception is kept as a value because it cannot travel from the main thread to the
        // queue by unwinding.
        loaded = caught();
      }
    }
    services->applyServices().systemIconQueue->async(
        [services, inputs = std::move(inputs), continuation = std::move(continuation),
         loaded = std::move(loaded)]() mutable {
          if (auto* failure = std::get_if<platform::Error>(&loaded)) return continuation(*failure);
          verifyPreparation(services, inputs, std::move(std::get<platform::Bytes>(loaded)), continuation);
        });
  });
}

// Carries the daemon's inspection and everything needed to act on it onto the system-icons queue
// by value, since the reply's own stack is gone when the block runs.
void deliverInspectionToPendingResolution(const PendingRecoveryServicesPtr& services,
                                          std::optional<contract::QuilletIconCacheTransactionInspection> inspection,
                                          std::optional<platform::Error> error, SystemIconOverridePending pending,
                                          std::string bundleIdentifier, std::string operatingSystemVersion,
                                          bool explicitWork,
                                          std::optional<ExplicitPendingReconciliationPreparation> preparation,
                                          PendingRecoveryCompletion completion) {
  services->applyServices().systemIconQueue->async([services, inspection = std::move(inspection),
                                                    error = std::move(error), pending = std::move(pending),
                                                    bundleIdentifier = std::move(bundleIdentifier),
                                                    operatingSystemVersion = std::move(operatingSystemVersion),
                                                    explicitWork, preparation = std::move(preparation),
                                                    completion = std::move(completion)]() mutable {
    // A reply with neither an inspection nor an error is reported as a transaction mismatch, so
    // the resolution below can rely on having an inspection.
    if (error || !inspection) return completion(error ? *error : makeError(kTransactionMismatchMessage));
    PendingResolutionInputs inputs;
    inputs.pending = std::move(pending);
    inputs.bundleIdentifier = std::move(bundleIdentifier);
    inputs.inspection = std::move(*inspection);
    inputs.operatingSystemVersion = std::move(operatingSystemVersion);
    inputs.explicitWork = explicitWork;
    inputs.preparation = std::move(preparation);
    resolvePendingAgainstInspection(services, std::move(inputs), std::move(completion));
  });
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
