// Applying a local theme and removing the active theme: two short runs over the shared steps of the apply
// pipeline. Neither downloads anything nor creates or removes library icons.
#include "library/IconStorage.h"
#include "mutations/ThemeApplicationController.h"
#include "mutations/ThemeControllerSupport.h"
#include "rules/AppearanceStore.h"

namespace quillet::mutations {

// Does nothing while a phase is set or when the coordinator grants no lease. The phase is set
// before the task starts, so a second call already stops at the first test. The theme is copied
// into the task, but store and storage are held by reference and must outlive the run.
void ThemeApplicationController::applyLocalTheme(const library::LocalIconTheme& theme, rules::AppearanceStore& store,
                                                 library::IconStorage& storage) {
  if (phase_) return;
  const std::optional<Lease> lease = coordinator_->beginLease();
  if (!lease) return;
  setFeedback(std::nullopt);
  setPhase(ThemeApplicationPhase::preparing(theme.id));
  startMainActorTask([self = shared_from_this(), lease = *lease, theme, &store, &storage]() {
    return self->runLocalThemeApplication(lease, theme, store, storage);
  });
}

// Three steps, each reached only if the one before succeeded: resolve the theme's assets, run the
// helper preflight, activate. A failure in any of them ends the run with a plain error banner.
QCoro::Task<void> ThemeApplicationController::runLocalThemeApplication(Lease lease, library::LocalIconTheme theme,
                                                                       rules::AppearanceStore& store,
                                                                       library::IconStorage& storage) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  // Not a coroutine itself: the closure copies the arguments while they are still the caller's.
  return host(lease, [self, theme = std::move(theme), &store, &storage]() -> QCoro::Task<void> {
    // The coroutine is a lambda without captures that takes everything as parameters, because
    // parameters are copied into the coroutine frame, while captures live in the closure object
    // and would dangle if it were destroyed during a suspension.
    return [](std::shared_ptr<ThemeApplicationController> self, library::LocalIconTheme theme,
              rules::AppearanceStore& store, library::IconStorage& storage) -> QCoro::Task<void> {
      std::optional<rules::ActiveIconTheme> newTheme;
      std::exception_ptr error;
      try {
        newTheme = storage.localThemeAssets(theme);
      } catch (...) {
        error = std::current_exception();
      }
      if (error) co_return self->endRun(plainErrorFeedback(error));
      std::set<std::string> affected = themeApplicationBundleIdentifiers(newTheme);
      // Applications of the outgoing theme count too: if the new theme covers A and B and the
      // active one B and C, the preflight is asked about A, B and C.
      affected.merge(themeApplicationBundleIdentifiers(store.snapshot().activeTheme));
      error = (co_await self->helperPreflightError(std::move(affected), store)).error;
      if (error) co_return self->endRun(plainErrorFeedback(error));
      try {
        co_await self->activatePreparedTheme(std::move(*newTheme), store, storage);
      } catch (...) {
        error = std::current_exception();
      }
      // On success the run passes no feedback of its own to endRun.
      self->endRun(error ? std::optional<Feedback>(plainErrorFeedback(error)) : std::nullopt);
    }(self, theme, store, storage);
  });
}

void ThemeApplicationController::removeActiveTheme(rules::AppearanceStore& store, library::IconStorage& storage) {
  if (phase_) return;
  if (!store.snapshot().activeTheme) return;
  const std::optional<Lease> lease = coordinator_->beginLease();
  if (!lease) return;
  // Token and theme are read in the same call with no suspension between them, so they describe
  // the same state. The run hands the token to removeTheme only after waiting for the preflight,
  // when the store may have moved on.
  rules::AppearanceDesiredStateToken expected = currentDesiredStateToken(store);
  rules::ActiveIconTheme theme = *store.snapshot().activeTheme;
  setFeedback(std::nullopt);
  setPhase(ThemeApplicationPhase::restoring(theme.id));
  startMainActorTask([self = shared_from_this(), lease = *lease, theme = std::move(theme),
                      expected = std::move(expected), &store, &storage]() {
    return self->runActiveThemeRemoval(lease, theme, store, storage, expected);
  });
}

// Removes the theme from the store first and then reconciles the applications it covered. An error
// in the preflight or the removal ends the run before any reconciliation.
QCoro::Task<void> ThemeApplicationController::runActiveThemeRemoval(Lease lease, rules::ActiveIconTheme theme,
                                                                    rules::AppearanceStore& store,
                                                                    library::IconStorage& storage,
                                                                    rules::AppearanceDesiredStateToken expected) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  // Not a coroutine itself: the closure copies the arguments while they are still the caller's.
  return host(lease, [self, theme = std::move(theme), expected = std::move(expected), &store, &storage]() {
    return [](std::shared_ptr<ThemeApplicationController> self, rules::ActiveIconTheme theme,
              rules::AppearanceDesiredStateToken expected, rules::AppearanceStore& store,
              library::IconStorage& storage) -> QCoro::Task<void> {
      const std::set<std::string> affected = themeApplicationBundleIdentifiers(theme);
      std::exception_ptr error = (co_await self->helperPreflightError(affected, store)).error;
      std::optional<rules::ActiveIconTheme> undoTheme;
      // A theme whose assets fail this test is still removed; the feedback then simply carries no
      // undo target.
      if (!error && storage.verifyThemeAssetProvenance(theme)) undoTheme = theme;
      if (!error) {
        try {
          store.removeTheme(expected);
        } catch (...) {
          error = std::current_exception();
        }
      }
      if (error) co_return self->endRun(errorFeedback(error));
      // Read after the removal and before the next suspension, so the undo target carries the
      // state this removal left behind, not one changed during reconciliation.
      rules::AppearanceDesiredStateToken token = currentDesiredStateToken(store);
      self->beginApprovalTransaction_();
      // The store no longer holds the theme, so its applications and the theme itself are passed
      // in from the copies made earlier; the vector has exactly one element.
      const rules::AppearanceReconciliationReport report =
          co_await self->reconcileThemeTargets(store, affected, std::vector<std::optional<rules::ActiveIconTheme>>(1, theme));
      // One failed target is enough to record this theme's id as a failed restore; with none, an
      // id left by an earlier run is cleared.
      self->setFailedRestoreCollectionID(report.failed >= 1 ? std::optional<std::int64_t>(theme.id) : std::nullopt);
      self->setFailedReconciliationCollectionID(std::nullopt);
      std::optional<Feedback::UndoTarget> undoTarget;
      if (undoTheme) undoTarget = Feedback::UndoTarget{std::move(undoTheme), {}, std::move(token)};
      self->endRun(outcomeFeedback(report, std::move(undoTarget)));
    }(self, theme, expected, store, storage);
  });
}

}  // namespace quillet::mutations
