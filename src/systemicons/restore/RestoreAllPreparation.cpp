/*
 * Carries Restore All across two threads as a chain of callbacks. The preparation hands its
 * inventory back to the caller, and a walk can then be started with it. The walk keeps its inputs
 * and tallies in one shared object: restoreCandidate queues a restore whose completion records the
 * outcome and calls restoreCandidate again, until finishWalk delivers the tallies.
 */
#include "systemicons/restore/RestoreAllPreparation.h"

#include <exception>

#include "systemicons/support/OverrideStore.h"
#include "systemicons/helperclient/SystemIconErrors.h"

namespace quillet::systemicons {

namespace {

// The walk over the candidates: one restore at a time, the next dispatched only after the previous one has
// reported. The state travels with the steps; only the main thread touches it.
struct RestoreWalk {
  RestoreAllEnvironment environment;
  SystemIconOverrideRestoreInventory inventory;
  bool showsErrors = false;
  bool allowsPrivilegedHelperRegistration = false;
  SystemIconRefreshDisposition refreshDisposition;
  std::function<void(SystemIconRestoreAllResult)> finish;
  std::size_t index = 0;
  std::vector<std::string> restored;
  std::vector<SystemIconSavedRestoreFailure> failures;
};

void finishWalk(const std::shared_ptr<RestoreWalk>& walk) {
  walk->environment.runOnMain([walk] {
    SystemIconRestoreAllResult result{walk->inventory, walk->restored, walk->failures};
    walk->finish(std::move(result));
  });
}

// Needs index to be below candidates.size(), as the element is read unchecked. Empty inventories
// are turned away before the first call, and the completion tests the index before each later one.
void restoreCandidate(std::shared_ptr<RestoreWalk> walk) {
  // A copy, so the completion still names this candidate after index has moved on.
  const SystemIconOverrideRestoreCandidate candidate = walk->inventory.candidates[walk->index];
  auto completion = std::make_shared<SystemIconBoolCompletion>(
      [walk, candidate](SystemIconBoolCompletion::Result result) {
        // A result that holds a value is the error; an empty one means success.
        if (result) {
          walk->failures.push_back({candidate.bundleIdentifier, result->description});
        } else {
          walk->restored.push_back(candidate.bundleIdentifier);
        }
        // With three candidates of which the second fails, index goes 0, 1, 2, 3; restored then
        // holds the first and third, failures the second, and 3 >= 3 ends the walk.
        walk->index += 1;
        if (walk->index >= walk->inventory.candidates.size()) {
          finishWalk(walk);
        } else {
          restoreCandidate(walk);
        }
      },
      walk->showsErrors, "Restore " + candidate.bundleIdentifier);
  walk->environment.serviceQueue->async([walk, completion, candidate] {
    walk->environment.restoreApplicationIcon(walk->allowsPrivilegedHelperRegistration, completion,
                                             candidate.bundleIdentifier, candidate.applicationURL, true,
                                             walk->refreshDisposition);
  });
}

}  // namespace


namespace SystemIconService {

void prepareRestoreAllSavedIcons(const RestoreAllEnvironment& environment,
                                 std::function<void(PreparedInventory)> completion) {
  // The environment is copied into the task because the caller's may be a temporary that is gone
  // when the queue gets here.
  environment.serviceQueue->async([environment, completion = std::move(completion)] {
    // The variant needs some value to start with; the try or the catch replaces it before
    // delivery.
    PreparedInventory prepared = platform::Error();
    try {
      prepared = environment.overrideStore().prepareRestoreAll();
    } catch (const std::exception& error) {
      prepared = errorObject(error);
    }
    environment.runOnMain([completion, prepared = std::move(prepared)] { completion(prepared); });
  });
}


void restorePreparedSavedIcons(const RestoreAllEnvironment& environment, SystemIconOverrideRestoreInventory inventory,
                               bool showsErrors, bool allowsPrivilegedHelperRegistration,
                               SystemIconRefreshDisposition refreshDisposition,
                               std::function<void(SystemIconRestoreAllResult)> completion) {
  auto walk = std::make_shared<RestoreWalk>();
  walk->environment = environment;
  walk->inventory = std::move(inventory);
  walk->showsErrors = showsErrors;
  walk->allowsPrivilegedHelperRegistration = allowsPrivilegedHelperRegistration;
  walk->refreshDisposition = std::move(refreshDisposition);
  walk->finish = std::move(completion);
  // Without this exit restoreCandidate would read candidates[0] of an empty list; the caller still
  // gets its result, with both lists empty.
  if (walk->inventory.candidates.empty()) {
    finishWalk(walk);
    return;
  }
  restoreCandidate(walk);
}



}  // namespace SystemIconService

}  // namespace quillet::systemicons
