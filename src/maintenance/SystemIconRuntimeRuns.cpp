/*
 * Carries one persisted State through the target's change and back, with each helper call made
 * through injected services. The smoke run gathers the baseline in a local State, saves it up to
 * phase applying, and only then touches the helper. restoreBaseline is the shared way back: the
 * smoke run uses it at its end and on its early failure path, and recovery uses it for phases
 * armed to restoring. Each ending goes through finish, which writes the report and moves the run
 * lock into the result, so the lock outlives the run function. endWith then prints and ends the
 * process.
 */
#include "maintenance/SystemIconRuntimeRuns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/Crypto.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {
namespace {

using contract::QuilletIconCacheTransactionState;
using Policy = RuntimeServices::Policy;

// An ErrorException keeps its domain and code, which exitStatusFor needs to recognise the helper's
// approval error. Other exceptions keep only their message text.
platform::Error errorOf(const std::exception& failure) {
  if (const auto* carried = dynamic_cast<const platform::ErrorException*>(&failure)) return carried->error();
  return runtimeError(failure.what());
}

// Validation comes first, so a state that breaks the phase rules throws before the stored one is
// replaced.
void saveState(const State& state, const Storage& storage) {
  validateState(state);
  writeState(state, storage.stateURL, storage.directoryURL);
}

// Writes the report (a failure is ignored) and gives the status and the printed text.
ModeOutput finish(const Report& report, int status, const RuntimeHost& host, std::unique_ptr<RuntimeLock>& lock) {
  const Storage storage = Storage::make(host.paths);
  // The printed text still carries the whole report when the file cannot be written, so the run's
  // status stays as it was decided.
  try {
    writeReport(report, storage.reportURL, storage.directoryURL);
  } catch (const std::exception&) {
  }
  // The lock may be null here, when the run failed before taking it. Otherwise ownership moves
  // into the output, and the shared pointer still destroys it as a RuntimeLock although the field
  // is typed void.
  return ModeOutput{status, encode(report) + "\n", std::shared_ptr<RuntimeLock>(std::move(lock))};
}

// Prints the report and ends the process, the run lock still held.
[[noreturn]] void endWith(const ModeOutput& output) {
  std::size_t written = 0;
  // A write to a pipe may take only part of the text. With 5000 bytes and 4096 accepted, the next
  // pass starts at offset 4096 with 904 left.
  while (written < output.standardOutput.size()) {
    const ssize_t n =
        ::write(STDOUT_FILENO, output.standardOutput.data() + written, output.standardOutput.size() - written);
    // An interrupted call has written nothing, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed print is ignored
    written += static_cast<std::size_t>(n);
  }
  // _Exit runs no destructors and no exit handlers, so the lock object is not released before the
  // process is gone. It need not flush stdio either, which is why the text goes out through write.
  std::_Exit(output.status);
}

}  // namespace

// Domain and code must both match: code 1 from another domain still gives 70.
int exitStatusFor(const platform::Error& error) {
  return error.domain == kPrivilegedHelperErrorDomain && error.code == 1 ? 75 : 70;
}

// Derived from the status, so the reported outcome and the exit status cannot disagree.
std::string outcomeFor(const platform::Error& error) {
  return exitStatusFor(error) == 75 ? "infrastructureBlocked" : "failure";
}

// The checks before the phase change throw with the state untouched. After it, a failure leaves
// phase restoring both on disk and in the caller's object, and a later recovery run starts this
// routine again from there.
void restoreBaseline(State& state, const Storage& storage, const RuntimeHost& host, const RuntimeServices& services) {
  validateState(state);
  if (runtimeToken(host) != state.runtimeTokenIdentifier)
    throwRuntimeError("The recovery state belongs to a different one-shot runtime token.");
  services.preflight(Policy::requireEnabled);
  // The saved baseline digest describes the generation it was rendered from, so it proves nothing
  // about a target that has since changed.
  if (services.targetGenerationIdentifier() != state.targetGenerationIdentifier)
    throwRuntimeError("Activity Monitor changed generations before runtime recovery.");
  // A state that was already clean carries its restored digest, which no state in phase restoring may hold; it
  // is proven afresh below.
  state.phase = Phase::restoring;
  state.restoredRenderSHA256.reset();
  // Saved before the helper is asked for anything that changes the target, so an interruption
  // during the restore is still found as phase restoring.
  saveState(state, storage);

  const auto inspection = helperInspection(services);
  // Taken from the inspection made before the restore call, because the receipt proof below needs
  // to know what had been committed by then.
  const bool committed = committedReplacementFlag(state, inspection.state);
  const auto inventory = helperInventory(services);
  checkNoUninspectableTransaction(inventory);
  for (const InventoryItem& item : inventory)
    if (item.operationIdentifier != kTargetBundleIdentifier)
      throwRuntimeError("An unrelated Helper transaction appeared during recovery.");
  for (const InventoryItem& item : inventory)
    if (item.finderLayerApplicationPath) throwRuntimeError("A Finder-layer journal survived in the runtime VM.");

  switch (inspection.state) {
    case QuilletIconCacheTransactionState::legacy:
      throwRuntimeError("Runtime recovery found a legacy Helper transaction.");
    case QuilletIconCacheTransactionState::obsoleteManifested:
      throwRuntimeError("Runtime recovery found a Helper transaction from an older macOS cache generation.");
    // A transaction already reported as restored takes the same path as the two manifested ones:
    // the restore call is made again and its receipt proven.
    case QuilletIconCacheTransactionState::restored:
    case QuilletIconCacheTransactionState::manifestedPreSafetyPolicy:
    case QuilletIconCacheTransactionState::manifested:
      services.restoreReplacement();
      proveRestoreReceipt(state, committed, host, services);
      break;
    // With no transaction there is nothing for the helper to undo, so a fresh render must already
    // match the baseline before the saved override is removed.
    case QuilletIconCacheTransactionState::none: {
      const RenderedImage now = services.freshRenderProbe();
      if (now.rgbaSHA256 != state.baselineRenderSHA256)
        throwRuntimeError(
            "The Helper has no cache transaction, but Activity Monitor does not render its baseline icon.");
      services.removeSavedOverride();
      proveRestoreReceipt(state, committed, host, services);
      break;
    }
  }
  // Both surviving branches meet here: the receipt alone is not enough, the rendered icon must
  // also be back at the baseline.
  const RenderedImage restored = baselineReturnProof(state.baselineRenderSHA256, services);
  writeImageEvidence(restored.pngData, storage.restoredImageURL, storage.directoryURL);
  state.restoredRenderSHA256 = restored.rgbaSHA256;
  // Set only after the proof and its image are written, so a saved clean phase implies both
  // succeeded.
  state.phase = Phase::clean;
  saveState(state, storage);
}

ModeOutput smokeTest(const RuntimeHost& host, const RunDependencies& dependencies) {
  const RuntimeServices& services = dependencies.services;
  const std::string startedAt = timestamp();
  const Storage storage = Storage::make(host.paths);
  std::unique_ptr<RuntimeLock> lock;  // held until the process ends
  std::optional<State> working;
  std::optional<platform::Error> primary;

  // Steps 2 to 18; a failure takes the early failure path.
  try {
    secureEvidenceDirectory(storage);
    lock = std::make_unique<RuntimeLock>(storage.lockURL);
    dependencies.preconditions(host);
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link at the state path counts as
    // existing state.
    if (::lstat(storage.stateURL.c_str(), &st) == 0)
      throwRuntimeError("This one-shot runtime clone already has test state and cannot run another smoke test.");
    services.preflight(Policy::registerIfNeeded);
    const auto baselineInventory = helperInventory(services);
    checkNoUninspectableTransaction(baselineInventory);
    if (!baselineInventory.empty()) throwRuntimeError("The runtime VM has an existing active Helper transaction.");
    const auto inspection = helperInspection(services);
    if (inspection.state != QuilletIconCacheTransactionState::none &&
        inspection.state != QuilletIconCacheTransactionState::restored)
      throwRuntimeError("Activity Monitor already has an active Helper transaction.");
    checkNoSavedOverrideIntent(services);
    const std::string generation = services.targetGenerationIdentifier();
    const FinderBaseline finder = finderBaseline(host);
    if (finder.hasCustomIcon) throwRuntimeError("Activity Monitor already has a Finder custom-icon layer.");
    const RenderedImage baseline = stableBaselineRender(services);
    writeImageEvidence(baseline.pngData, storage.baselineImageURL, storage.directoryURL);
    const std::string runIdentifier = dependencies.makeRunIdentifier();
    const PreparedReplacement prepared = prepareMarker(runIdentifier, storage, host, dependencies.markerBridge);
    const std::string token = runtimeToken(host);

    State state;
    state.format = kStateFormat;
    state.schemaVersion = 1;
    state.runIdentifier = runIdentifier;
    state.runtimeTokenIdentifier = token;
    state.phase = Phase::prepared;
    state.startedAt = startedAt;
    state.targetPath = kTargetPath;
    state.bundleIdentifier = kTargetBundleIdentifier;
    state.targetGenerationIdentifier = generation;
    state.baselineFinder = finder;
    // The check above let only these two inspection states through, so "none" here is exact.
    state.baselineHelperInspectionState =
        inspection.state == QuilletIconCacheTransactionState::restored ? "restored" : "none";
    state.baselineInventory = baselineInventory;
    state.baselineRenderSHA256 = baseline.rgbaSHA256;
    state.baselineSignature = baseline.colorSignature;
    state.markerRenderSHA256 = prepared.markerRender.rgbaSHA256;
    state.markerSignature = prepared.markerRender.colorSignature;
    state.expectedEntryUUIDs = prepared.expectedEntryUUIDs;
    // Each phase is saved in turn, and applying is on disk before the helper is called. A run cut
    // off at prepared needs only a proof that nothing changed, while one cut off from armed
    // onwards gets the full restore.
    for (Phase phase : {Phase::prepared, Phase::armed, Phase::applying}) {
      state.phase = phase;
      saveState(state, storage);
    }
    working = std::move(state);
  } catch (const std::exception& failure) {
    const platform::Error early = errorOf(failure);
    std::optional<State> loaded;
    std::optional<State> restoredState;
    std::optional<platform::Error> restoreError;
    if (lock) {  // never act on the target while another self-test process holds the lock
      try {
        // A missing or unreadable state is no further error here: loaded stays empty and the
        // report carries no state.
        loaded = loadState(storage);
      } catch (const std::exception&) {
      }
      // This also covers the one-shot refusal above. If an earlier run left a state in phase
      // applied, this run restores the target from it and still reports the refusal as its error.
      if (loaded && loaded->phase != Phase::prepared) {
        // Works on a copy, so that if the restore fails the report shows the state as it was
        // loaded.
        State changing = *loaded;
        try {
          restoreBaseline(changing, storage, host, services);
          restoredState = changing;
        } catch (const std::exception& restoreFailure) {
          restoreError = errorOf(restoreFailure);
        }
      } else {
        loaded.reset();
      }
    }
    const State* reportState = restoredState ? &*restoredState : loaded ? &*loaded : nullptr;
    return finish(makeRunReport(host, "smoke", startedAt, reportState, outcomeFor(early), early, restoreError,
                                restoredState.has_value()),
                  exitStatusFor(early), host, lock);
  }

  // Steps 19 to 25; a failure becomes the primary error and the restore still runs.
  State& state = *working;
  try {
    services.applyReplacement(storage.markerImageURL);
    // If the process ends between the apply call and this save, the disk still says applying,
    // which recovery handles just like applied.
    state.phase = Phase::applied;
    saveState(state, storage);
    checkCommittedEntriesAttested(helperInspection(services), state);
    checkCommittedInventory(helperInventory(services), state);
    checkPersistedOverride(services);
    const RenderedImage applied =
        stableMarkerRender(state.baselineRenderSHA256, state.baselineSignature, state.markerSignature, services);
    writeImageEvidence(applied.pngData, storage.appliedImageURL, storage.directoryURL);
    state.appliedRenderSHA256 = applied.rgbaSHA256;
    saveState(state, storage);
  } catch (const std::exception& failure) {
    primary = errorOf(failure);
  }

  // restoreBaseline changes its argument even when it throws, so the failure report uses this copy
  // of the state as it was handed over.
  const State handed = state;
  try {
    restoreBaseline(state, storage, host, services);
  } catch (const std::exception& failure) {
    const platform::Error restoreError = errorOf(failure);
    // The first error decides. A primary approval error gives 75 even if the restore then fails
    // otherwise, while a restore failure after a good apply gives 70 whatever its own code.
    const std::string outcome = primary ? outcomeFor(*primary) : "failure";
    const int status = primary ? exitStatusFor(*primary) : 70;
    return finish(makeRunReport(host, "smoke", startedAt, &handed, outcome, primary, restoreError, false), status, host,
                  lock);
  }
  if (!primary) return finish(makeRunReport(host, "smoke", startedAt, &state, "success", {}, {}, true), 0, host, lock);
  // The target is proven back at its baseline, yet the run still counts as failed because of the
  // primary error.
  return finish(makeRunReport(host, "smoke", startedAt, &state, outcomeFor(*primary), primary, {}, true),
                exitStatusFor(*primary), host, lock);
}

ModeOutput recovery(const RuntimeHost& host, const RunDependencies& dependencies) {
  const RuntimeServices& services = dependencies.services;
  const std::string startedAt = timestamp();
  const Storage storage = Storage::make(host.paths);
  std::unique_ptr<RuntimeLock> lock;
  State loaded;
  try {
    secureEvidenceDirectory(storage);
    lock = std::make_unique<RuntimeLock>(storage.lockURL);
    dependencies.preconditions(host);
    loaded = loadState(storage);
    if (runtimeToken(host) != loaded.runtimeTokenIdentifier)
      throwRuntimeError("The recovery state belongs to a different one-shot runtime token.");
  } catch (const std::exception& failure) {
    // The report gets no state here, even when one was loaded but belongs to another token.
    const platform::Error error = errorOf(failure);
    return finish(makeRunReport(host, "recover", startedAt, nullptr, outcomeFor(error), error, {}, false),
                  exitStatusFor(error), host, lock);
  }

  State state = loaded;
  try {
    // Expects the phase to be clean already, since saveState validates it together with the
    // digest. The image is written before the state that relies on it.
    const auto finishClean = [&](const RenderedImage& proof) {
      state.restoredRenderSHA256 = proof.rgbaSHA256;
      writeImageEvidence(proof.pngData, storage.restoredImageURL, storage.directoryURL);
      saveState(state, storage);
    };
    switch (state.phase) {
      case Phase::prepared: {
        provePreparedStateUnchanged(state, host, services);
        // Changed in memory only: if the render proof throws, the disk still says prepared and
        // recovery can be repeated.
        state.phase = Phase::clean;
        finishClean(baselineReturnProof(state.baselineRenderSHA256, services));
        break;
      }
      case Phase::armed:
      case Phase::applying:
      case Phase::applied:
      case Phase::restoring:
        services.preflight(Policy::requireEnabled);
        restoreBaseline(state, storage, host, services);
        break;
      case Phase::clean:
        // Nothing is restored again; the receipt and the render are proven afresh, and the new
        // digest replaces the saved one.
        proveRestoreReceipt(state, false, host, services);
        finishClean(baselineReturnProof(state.baselineRenderSHA256, services));
        break;
    }
  } catch (const std::exception& failure) {
    const platform::Error error = errorOf(failure);
    return finish(makeRunReport(host, "recover", startedAt, &loaded, outcomeFor(error), error, {}, false),
                  exitStatusFor(error), host, lock);
  }
  return finish(makeRunReport(host, "recover", startedAt, &state, "success", {}, {}, true), 0, host, lock);
}

void runSmokeTest(const RuntimeHost& host, const RunDependencies& dependencies) {
  endWith(smokeTest(host, dependencies));
}
void runRecovery(const RuntimeHost& host, const RunDependencies& dependencies) {
  endWith(recovery(host, dependencies));
}

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
