// The privileged helper's part of Restore All: the preflight before any application icon is touched, and the
// retirement of every transaction the helper still holds (its inventory is authoritative): each one is either
// retired safely, by aborting its Finder-layer mutation or restoring its cache entries, or reported with the
// reason it was left alone. Everything after the preflight uses requireEnabled and never registers the helper.
#include <exception>
#include <filesystem>
#include <utility>

#include "restoreall/IconRestoreAllController.h"
#include "platform/CompletionOnMainActor.h"
#include "systemicons/helperclient/PrivilegedHelperFailure.h"

namespace quillet::restoreall {

using contract::QuilletIconCacheTransactionState;

// Passes true for registrationAllowed. A HelperResult holds an error on failure and is empty on
// success, so a held error is thrown here and reaches the awaiting caller as an exception.
QCoro::Task<void> IconRestoreAllController::preflightHelper() {
  const std::shared_ptr<IconRestoreAllController> self = shared_from_this();
  platform::CompletionOnMainActor<HelperResult> prepared(
      *mainExecutor_, [prepare = d_.prepareHelper](std::function<void(HelperResult)> deliver) {
        prepare(true, std::move(deliver));
      });
  const HelperResult result = co_await prepared;
  if (result) throw platform::ErrorException(*result);
}

// Works through the items one after another, awaiting each restore before looking at the next. A
// failed item adds one message and the loop goes on; a failed inventory ends the run with that
// single message and nothing restored.
QCoro::Task<OrphanRetirementOutcome> IconRestoreAllController::restoreAuthoritativeHelperOrphans() {
  // Keeps the controller alive while the coroutine is suspended, since d_ and mainExecutor_ are
  // used after each await.
  const std::shared_ptr<IconRestoreAllController> self = shared_from_this();
  OrphanRetirementOutcome outcome;
  HelperInventoryResult inventory = co_await helperInventory(RegistrationPolicy::requireEnabled);
  if (const platform::Error* error = std::get_if<platform::Error>(&inventory)) {
    outcome.failures.push_back(error->description);
    co_return outcome;
  }
  for (const contract::QuilletHelperTransactionInventoryItem& item :
       std::get<std::vector<contract::QuilletHelperTransactionInventoryItem>>(inventory)) {
    const std::string& op = item.operationIdentifier();
    // The checks run from the least usable item to the most usable: an item that could not be
    // inspected is dropped before its state is looked at, and the generation is dereferenced
    // further down only because a missing one is dropped here too.
    if (item.uninspectableReason()) {
      outcome.failures.push_back(op + " could not be inspected: " + *item.uninspectableReason());
      continue;
    }
    if (item.state() == QuilletIconCacheTransactionState::legacy) {
      outcome.failures.push_back("The legacy Helper transaction for " + op +
                                 " needs its original client artwork before it can be restored safely.");
      continue;
    }
    if (item.state() == QuilletIconCacheTransactionState::obsoleteManifested) {
      outcome.failures.push_back("The Helper transaction for " + op +
                                 " belongs to an older macOS cache generation. Apply that icon explicitly to retire "
                                 "the preserved transaction safely.");
      continue;
    }
    if (!item.targetGenerationIdentifier()) {
      outcome.failures.push_back("The Helper transaction for " + op + " has no safe restore generation.");
      continue;
    }
    // Stays empty for an item without a recorded Finder-layer path. Such an item skips the
    // application checks and goes to the restore with its recorded generation alone.
    std::optional<std::filesystem::path> applicationURL;
    if (const std::optional<std::string>& recordedPath = item.finderLayerApplicationPath()) {
      const std::optional<rules::RuleTarget> resolved = d_.resolveInstalledApplicationTarget(*recordedPath, op);
      if (!resolved) {
        outcome.failures.push_back(op + " is no longer at the application generation recorded by the Helper.");
        continue;
      }
      std::string current;
      // A failure to read the generation is kept as text, so it costs this item only and the loop
      // continues after the handler.
      std::optional<std::string> generationError;
      try {
        current = d_.targetGenerationIdentifier(resolved->url, op);
      } catch (const std::exception& failure) {
        generationError = failure.what();
      }
      if (generationError) {
        outcome.failures.push_back(*generationError);
        continue;
      }
      // The generation read now must equal the one the helper recorded. If the item says G1 and
      // the application now gives G2, the item is reported and its transaction is left as it is.
      if (current != *item.targetGenerationIdentifier()) {
        outcome.failures.push_back(op + " changed after its Helper backup was created.");
        continue;
      }
      applicationURL = resolved->url;
    }
    const HelperResult result = co_await restoreHelperTransaction(item, applicationURL, *item.targetGenerationIdentifier());
    if (result) {
      outcome.failures.push_back(result->description);
      continue;
    }
    outcome.restoredCount += 1;
    // The path is empty when the item named no application, so the refresh then has only the
    // identifier to go by.
    outcome.refreshTargets.emplace_back(
        op, applicationURL ? std::optional<std::string>(applicationURL->string()) : std::nullopt);
  }
  co_return outcome;
}

// Chooses between two helper calls. State none together with an application means that only the
// Finder-layer mutation is left, so it is aborted; every other combination, including state none
// without an application, goes to the transaction restore. Failures reported by the helper come
// back as a value, which the caller turns into a message.
QCoro::Task<HelperResult> IconRestoreAllController::restoreHelperTransaction(
    const contract::QuilletHelperTransactionInventoryItem& item, const std::optional<std::filesystem::path>& applicationURL,
    const std::string& targetGenerationIdentifier) {
  const std::shared_ptr<IconRestoreAllController> self = shared_from_this();
  const std::string op = item.operationIdentifier();
  if (item.state() == QuilletIconCacheTransactionState::none && applicationURL) {
    // An empty path means that the helper does not accept this location, so the error is returned
    // before any abort is requested.
    if (d_.helperApplicationPath(applicationURL).empty()) {
      co_return systemicons::privilegedHelperNSError(systemicons::PrivilegedHelperFailure::cannotUpdateApplication(
          "The Finder icon target is outside a supported Applications folder."));
    }
    // The lambda owns copies of the callback, URL and identifiers, so it does not depend on the
    // references passed to this coroutine.
    platform::CompletionOnMainActor<HelperResult> aborted(
        *mainExecutor_, [abort = d_.abortFinderLayerMutation, url = *applicationURL, op,
                         targetGenerationIdentifier](std::function<void(HelperResult)> deliver) {
          abort(url, op, targetGenerationIdentifier, RegistrationPolicy::requireEnabled, std::move(deliver));
        });
    const HelperResult result = co_await aborted;
    co_return result;
  }
  platform::CompletionOnMainActor<HelperResult> restored(
      *mainExecutor_, [restore = d_.restoreTransaction, applicationURL, op,
                       targetGenerationIdentifier](std::function<void(HelperResult)> deliver) {
        restore(op, targetGenerationIdentifier, applicationURL, RegistrationPolicy::requireEnabled, std::move(deliver));
      });
  const HelperResult result = co_await restored;
  co_return result;
}

}  // namespace quillet::restoreall
