// Undo of the last theme change (only while the appearance state is exactly what that change left behind) and
// the removal of a theme's icons from the applications that still carry them.
#include "library/IconStorage.h"
#include "mutations/ThemeApplicationController.h"
#include "mutations/ThemeControllerSupport.h"
#include "rules/AppearanceReconciliationFunctions.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::mutations {

namespace {

// Both parts must agree: an equal desired state under another mutation identity does not match,
// nor does the same identity with a different state.
bool tokenMatches(const rules::AppearanceDesiredStateToken& current, const rules::AppearanceDesiredStateToken& expected) {
  return current.mutationIdentity == expected.mutationIdentity && current.desiredState == expected.desiredState;
}

}  // namespace

// ---- undo -----------------------------------------------------------------------------------------------------

bool ThemeApplicationController::canUndoLastChange(const rules::AppearanceStore& store) const {
  // Undo is refused while a phase is set, as in undoLastChange. The token is computed from the
  // store on each call, so the answer can change while the feedback stays the same.
  if (phase_ || !feedback_ || !feedback_->undoTarget) return false;
  return tokenMatches(currentDesiredStateToken(store), feedback_->undoTarget->expectedPostActionDesiredState);
}

void ThemeApplicationController::undoLastChange(rules::AppearanceStore& store, library::IconStorage& storage) {
  if (phase_) return;
  if (!feedback_ || !feedback_->undoTarget) return;
  // A copy: clearing the banner below destroys the published one.
  Feedback::UndoTarget target = *feedback_->undoTarget;
  // Checked again here because the store may have changed since canUndoLastChange last answered.
  if (!tokenMatches(currentDesiredStateToken(store), target.expectedPostActionDesiredState)) {
    setFeedback(errorFeedback(ThemeApplicationError(ThemeApplicationError::Case::staleUndoState)));
    return;
  }
  // A target without a theme goes back to no theme and has no assets to verify. This check and the
  // one above come before the lease, so an early return leaves no lease or phase behind.
  if (target.theme && !storage.verifyThemeAssetProvenance(*target.theme)) {
    setFeedback(errorFeedback(ThemeApplicationError(ThemeApplicationError::Case::unverifiedUndoTheme)));
    return;
  }
  // Without a lease the call ends silently with the banner still in place, so its undo target is
  // kept for another try.
  const std::optional<Lease> lease = coordinator_->beginLease();
  if (!lease) return;
  setFeedback(std::nullopt);
  setPhase(ThemeApplicationPhase::restoring(target.theme ? std::optional<std::int64_t>(target.theme->id)
                                                         : std::nullopt));
  // self keeps the controller alive for the task, but the store is held by reference and must
  // outlive it.
  startMainActorTask([self = shared_from_this(), lease = *lease, target = std::move(target), &store]() {
    return self->runUndo(lease, store, target);
  });
}

QCoro::Task<void> ThemeApplicationController::runUndo(Lease lease, rules::AppearanceStore& store,
                                                      Feedback::UndoTarget target) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  // Not a coroutine itself: the closure copies the arguments while they are still the caller's.
  return host(lease, [self, target = std::move(target), &store]() {
    // The coroutine is a lambda without captures that takes everything as parameters: parameters
    // are copied into the coroutine frame, whereas captures would live in a closure that may be
    // gone after the first suspension.
    return [](std::shared_ptr<ThemeApplicationController> self, Feedback::UndoTarget target,
              rules::AppearanceStore& store) -> QCoro::Task<void> {
      // A copy, because restoreTheme below replaces the active theme while the reconciliation
      // still needs the earlier one.
      const std::optional<rules::ActiveIconTheme> current = store.snapshot().activeTheme;
      // The union of what the present theme covers, what the target theme covers and what the
      // overrides name: {A, B}, {B, C} and {D} give {A, B, C, D}. Leaving out the first set would
      // miss applications that only the theme being undone covers.
      std::set<std::string> affected = themeApplicationBundleIdentifiers(current);
      affected.merge(themeApplicationBundleIdentifiers(target.theme));
      affected.merge(overrideApplicationBundleIdentifiers(target.itemOverrides));

      // The preflight comes before the store is written, so when it fails the desired state stays
      // as it was.
      std::exception_ptr error = (co_await self->helperPreflightError(affected, store)).error;
      if (!error) {
        try {
          // The expected token is passed along because the store may have changed during the
          // co_await above, after undoLastChange compared it. An exception takes the same way out
          // as a preflight error.
          store.restoreTheme(target.theme, target.itemOverrides, target.expectedPostActionDesiredState, affected);
        } catch (...) {
          error = std::current_exception();
        }
      }
      if (error) co_return self->endRun(errorFeedback(error));
      self->beginApprovalTransaction_();
      std::vector<std::optional<rules::ActiveIconTheme>> themes{current, target.theme};
      const rules::AppearanceReconciliationReport report =
          co_await self->reconcileThemeTargets(store, affected, std::move(themes));
      // Read after the reconciliation instead of taken from target, so the recorded id is that of
      // the theme active now. With two failures and theme 7 active it is 7; with no failure or no
      // active theme the mark is cleared.
      const std::optional<rules::ActiveIconTheme>& now = store.snapshot().activeTheme;
      self->setFailedReconciliationCollectionID(report.failed >= 1 && now ? std::optional<std::int64_t>(now->id)
                                                                          : std::nullopt);
      self->setFailedRestoreCollectionID(std::nullopt);
      self->endRun(outcomeFeedback(report, std::nullopt));
    }(self, target, store);
  });
}

// ---- restore --------------------------------------------------------------------------------------------------

std::set<std::string> ThemeApplicationController::restorableApplicationTargets(
    const std::vector<rules::AppliedTargetRecord>& ledger, std::int64_t collectionID,
    const rules::IconTargetClassifier& classifier) {
  // Works from the ledger of applied targets, not from the active theme, so icons of a theme that
  // is no longer active are found as well.
  std::set<std::string> identifiers;
  for (const rules::AppliedTargetRecord& record : ledger) {
    const auto* source = std::get_if<rules::ResolvedRuleSource::Theme>(&record.source.value);
    if (!source || source->themeID != collectionID) continue;
    if (!rules::isLiveLedgerStatus(record.status)) continue;
    const rules::RuleTargetIdentity::Application* application = record.targetIdentity.application();
    if (!application) continue;
    const std::string& bundleIdentifier = application->bundleIdentifier.str();
    // Several records may name one application; once it is accepted, the installation lookup is
    // not repeated for it.
    if (identifiers.contains(bundleIdentifier)) continue;
    // Applications that are not user facing count too, since they can carry a theme's icon; those
    // no longer installed are left out.
    if (isInstalled(classifier, bundleIdentifier, /*includesNonUserFacing=*/true)) identifiers.insert(bundleIdentifier);
  }
  return identifiers;
}

std::set<std::string> ThemeApplicationController::restorableApplicationTargets(
    const std::vector<rules::AppliedTargetRecord>& ledger, std::int64_t collectionID) const {
  return restorableApplicationTargets(ledger, collectionID, makeClassifier_(/*withSpotlightFallback=*/true));
}

void ThemeApplicationController::restoreTheme(std::int64_t collectionID, rules::AppearanceStore& store) {
  if (phase_) return;
  std::set<std::string> targets = restorableApplicationTargets(store.snapshot().appliedLedger, collectionID);
  // Having nothing to restore is a warning, not an error; it also clears the mark of an earlier
  // failed restore and takes no lease.
  if (targets.empty()) {
    setFailedRestoreCollectionID(std::nullopt);
    setFeedback(Feedback{rules::UUID::random(), Feedback::Kind::warning, kNothingToRestoreMessage, std::nullopt,
                         std::nullopt});
    return;
  }
  // As in undoLastChange, the lease comes first, so a refused one leaves the banner and the phase
  // untouched.
  const std::optional<Lease> lease = coordinator_->beginLease();
  if (!lease) return;
  setFeedback(std::nullopt);
  setPhase(ThemeApplicationPhase::restoring(collectionID));
  startMainActorTask([self = shared_from_this(), lease = *lease, targets = std::move(targets), &store, collectionID]() {
    return self->runRestore(lease, targets, store, collectionID);
  });
}

QCoro::Task<void> ThemeApplicationController::runRestore(Lease lease, std::set<std::string> bundleIdentifiers,
                                                         rules::AppearanceStore& store, std::int64_t collectionID) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  // Not a coroutine itself: the closure copies the arguments while they are still the caller's.
  return host(lease, [self, bundleIdentifiers = std::move(bundleIdentifiers), &store, collectionID]() {
    // Parameters instead of captures, for the same reason as in runUndo: they must survive each
    // suspension.
    return [](std::shared_ptr<ThemeApplicationController> self, std::set<std::string> bundleIdentifiers,
              rules::AppearanceStore& store, std::int64_t collectionID) -> QCoro::Task<void> {
      if (const std::exception_ptr error = (co_await self->helperPreflightError(bundleIdentifiers, store)).error) {
        self->presentHelperPreflightFailure(error);
        co_return;
      }
      self->beginApprovalTransaction_();
      // Unlike runUndo, no earlier theme is written back to the store first; the reconciliation is
      // given just the targets found in the ledger.
      const rules::AppearanceReconciliationReport report =
          co_await self->reconcile_(store, std::move(bundleIdentifiers), true);
      // One failure is enough to keep the collection marked; a run without failures clears an
      // older mark.
      self->setFailedRestoreCollectionID(report.failed >= 1 ? std::optional<std::int64_t>(collectionID)
                                                            : std::nullopt);
      self->setFailedReconciliationCollectionID(std::nullopt);
      self->endRun(outcomeFeedback(report, std::nullopt));
    }(self, bundleIdentifiers, store, collectionID);
  });
}

}  // namespace quillet::mutations
