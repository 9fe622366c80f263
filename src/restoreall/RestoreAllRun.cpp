// One Restore All run: writes the recovery plan before anything changes, prepares every store, restores the
// appearance state, the saved application icons, the plan's direct targets, the category icons and the helper's
// left-over transactions, audits what is still owned, and removes the plan only when nothing is left. Every
// outcome is told through status, hasPendingPlan and hasIndexedStoreWork; nothing is thrown.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "restoreall/IconRestoreAllController.h"
#include "platform/CompletionOnMainActor.h"
#include "rules/AppearanceDesiredState.h"

namespace quillet::restoreall {

namespace {

// Progress as shown: completed capped at total.
IconRestoreAllStatus progress(std::int64_t completed, std::int64_t total) {
  return IconRestoreAllStatus::restoring(std::min(completed, total), total);
}

// The identities that still have a record in the ledger, whatever its status.
RuleTargetIdentitySet ledgerIdentities(const rules::AppearanceSnapshot& snapshot) {
  RuleTargetIdentitySet identities;
  for (const rules::AppliedTargetRecord& record : snapshot.appliedLedger) identities.insert(record.targetIdentity);
  return identities;
}

}  // namespace

QCoro::Task<void> IconRestoreAllController::performRestoreAll(const std::shared_ptr<RestoreAllAppearance>& appearance,
                                                              const std::shared_ptr<RestoreAllCategories>& categories) {
  const std::shared_ptr<IconRestoreAllController> self = shared_from_this();
  // A preparation step's error ends the run failed. Nothing is co_returned from inside a handler: the text is
  // kept and the run returns after it.
  std::optional<std::string> stepError;
  const auto failed = [&] {
    if (!stepError) return false;
    setStatus(Status::failure(*stepError));
    return true;
  };

  // 1. The start-up replay of saved icons has run.
  if (d_.waitForStartupReapply) co_await d_.waitForStartupReapply();

  // 2. The starting point of the appearance state.
  const rules::AppearanceSnapshot before = appearance->snapshot();
  const RuleTargetIdentitySet ledgerBefore = restoreAllLedgerSet(before.appliedLedger);
  const rules::AppearanceDesiredStateToken undoToken{appearance->desiredStateMutationIdentity(),
                                                     rules::AppearanceDesiredState::of(before)};

  // 3-4. The recovery plan, before anything changes.
  IconRestoreAllPlan plan;
  try {
    plan = makeRecoveryPlan(before, *d_.planStore, *d_.finderBackupStore);
  } catch (const std::exception& failure) {
    stepError = failure.what();
  }
  if (failed()) co_return;
  setPendingPlan(true);

  // 5-7. Preparations.
  std::vector<std::string> markedCategories;
  try {
    markedCategories = categories->markAllForRestore();
  } catch (const std::exception& failure) {
    stepError = failure.what();
  }
  if (failed()) co_return;
  systemicons::SystemIconOverrideRestoreInventory inventory;
  try {
    inventory = co_await d_.prepareRestoreAllSavedIcons();
  } catch (const std::exception& failure) {
    stepError = failure.what();
  }
  if (failed()) co_return;
  try {
    appearance->prepareRestoreAll(undoToken, rules::Date::now());
  } catch (const std::exception& failure) {
    stepError = failure.what();
  }
  if (failed()) co_return;

  // 8. The helper, and the total.
  const std::int64_t total = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(plan.directTargets.size() + ledgerBefore.size() + inventory.candidates.size() +
                                   inventory.unresolvedBundleIdentifiers.size() + markedCategories.size()));
  if (d_.allowNewApprovalCycle) d_.allowNewApprovalCycle();
  std::optional<std::string> preflightError;
  try {
    co_await preflightHelper();
  } catch (const std::exception& failure) {
    preflightError = failure.what();
  }
  if (preflightError) {
    setStatus(Status::partial(0, total, *preflightError));
    co_return;
  }
  std::vector<std::string> messages;
  std::int64_t completed = 0;
  std::int64_t restored = 0;
  std::vector<std::string> changedItems;
  setStatus(progress(0, total));

  // Takes a restored target out of the plan and forgets its legacy path; false when the plan could not be saved.
  const auto release = [&](const IconRestoreAllDirectTarget& target) {
    const IconRestoreAllDirectTarget copy = target;  // the target may be an entry of the plan being replaced
    try {
      removeDirectTarget(copy, plan);
    } catch (const std::exception& failure) {
      messages.push_back(failure.what());
      return false;
    }
    forgetLegacyModifiedPath(copy.pathHint);
    return true;
  };

  // 9. The appearance reconciliation.
  {
    const rules::AppearanceReconciliationReport report = co_await appearance->reconcileAll(true);
    restored = report.restored;
    for (const rules::AppearanceReconciliationFailure& failure : report.failures) messages.push_back(failure.message);
    for (const std::string& identifier : report.unavailableApplicationBundleIdentifiers) {
      messages.push_back(identifier + " is not currently installed in a supported Applications folder.");
    }
    // A target counts as released only when its ledger record is gone: a record that turned failed or
    // unavailable left the ledger set without its icon being restored, so its target stays for the direct phase
    // and the audit.
    const RuleTargetIdentitySet stillRecorded = ledgerIdentities(appearance->snapshot());
    const std::vector<IconRestoreAllDirectTarget> targets = plan.directTargets;
    for (const IconRestoreAllDirectTarget& target : targets) {
      if (ledgerBefore.count(target.identity) > 0 && stillRecorded.count(target.identity) == 0) release(target);
    }
    completed = static_cast<std::int64_t>(ledgerBefore.size());
    setStatus(progress(completed, total));
  }

  // 10. Saved application icons.
  const std::shared_ptr<finder::SystemIconRefreshBatch> batch =
      d_.makeRefreshBatch ? d_.makeRefreshBatch() : finder::SystemIconRefreshBatch::make();
  const finder::SystemIconRefreshDisposition batched = {finder::SystemIconRefreshDisposition::Kind::batched, batch};
  try {
    const systemicons::SystemIconRestoreAllResult result =
        co_await d_.restorePreparedSavedIcons(inventory, false, true, batched);
    for (const systemicons::SystemIconSavedRestoreFailure& failure : result.failures) messages.push_back(failure.message);
    for (const std::string& identifier : result.inventory.unresolvedBundleIdentifiers) {
      messages.push_back(identifier + " could not be found in a supported Applications folder.");
    }
    for (const std::string& identifier : result.restoredBundleIdentifiers) {
      const rules::RuleTargetIdentity identity = rules::RuleTargetIdentity::application(identifier);
      const auto found = std::find_if(plan.directTargets.begin(), plan.directTargets.end(),
                                      [&](const IconRestoreAllDirectTarget& target) { return target.identity == identity; });
      if (found != plan.directTargets.end()) release(*found);
    }
    completed = static_cast<std::int64_t>(ledgerBefore.size() + inventory.candidates.size());
    restored += static_cast<std::int64_t>(result.restoredBundleIdentifiers.size());
  } catch (const std::exception& failure) {
    messages.push_back(failure.what());
    completed = static_cast<std::int64_t>(ledgerBefore.size());
  }
  setStatus(progress(completed, total));

  // 11. Direct targets, in plan order; the list is taken once.
  const std::vector<IconRestoreAllDirectTarget> directTargets = plan.directTargets;
  for (const IconRestoreAllDirectTarget& target : directTargets) {
    const DirectTargetRestoreResult result = co_await restoreDirectTarget(target, batched);
    if (const platform::Error* error = std::get_if<platform::Error>(&result)) {
      messages.push_back(error->description);
    } else if (release(target)) {
      changedItems.push_back(std::get<std::string>(result));
      restored += 1;
    }
    completed += 1;
    setStatus(progress(completed, total));
  }

  // 12. Category icons.
  try {
    const categories::BulkRestoreReport report =
        co_await categories->restoreAllPendingOverrides(true, false, true, false, false);
    completed += static_cast<std::int64_t>(report.attempted.size());
    restored += static_cast<std::int64_t>(report.restored.size());
    for (const std::string& contentType : report.restored) batch->add(systemicons::SystemIconRefreshTarget(contentType, std::nullopt));
    for (const categories::BulkRestoreReport::Failure& failure : report.failed) messages.push_back(failure.message);
  } catch (const std::exception& failure) {
    messages.push_back(failure.what());
  }
  setStatus(progress(completed, total));

  // 13. The helper's left-over transactions, then the check that none is left.
  if (plan.requiresHelperInventoryAudit) {
    const OrphanRetirementOutcome outcome = co_await restoreAuthoritativeHelperOrphans();
    restored += outcome.restoredCount;
    for (const systemicons::SystemIconRefreshTarget& target : outcome.refreshTargets) batch->add(target);
    for (const std::string& failure : outcome.failures) messages.push_back(failure);

    const HelperInventoryResult check = co_await helperInventory(RegistrationPolicy::requireEnabled);
    if (const platform::Error* error = std::get_if<platform::Error>(&check)) {
      messages.push_back("The Helper cleanup could not be verified: " + error->description);
    } else if (const std::size_t left = std::get<0>(check).size(); left > 0) {
      messages.push_back("The Helper still owns " + std::to_string(left) + " icon transaction" + (left == 1 ? "" : "s") +
                         ".");
    } else {
      IconRestoreAllPlan audited = plan;
      audited.requiresHelperInventoryAudit = false;
      try {
        plan = d_.planStore->savePlan(std::move(audited), plan.revision);
      } catch (const std::exception& failure) {
        messages.push_back(failure.what());
      }
    }
  }

  // 14. Refresh and notify.
  platform::CompletionOnMainActor<bool> refreshed(*mainExecutor_, [batch](std::function<void(bool)> deliver) {
    batch->closeWithCompletion([deliver = std::move(deliver)] { deliver(true); });
  });
  co_await refreshed;
  if (!changedItems.empty()) {
    if (d_.invalidateCachedImages) {
      for (const std::string& item : changedItems) d_.invalidateCachedImages(item);
    }
    if (d_.postRefreshFolderIcons) d_.postRefreshFolderIcons(changedItems);
  }

  // 15. What is still owned.
  std::vector<std::string> audit = co_await auditRemainingOwnership(plan, appearance, categories);
  for (std::string& message : audit) messages.push_back(std::move(message));

  // 16. The outcome.
  if (!messages.empty()) {
    setPendingPlan(true);
    setStatus(Status::partial(restored, static_cast<std::int64_t>(messages.size()), messages.front()));
    co_return;
  }
  std::optional<std::string> clearError;
  try {
    d_.planStore->clearPlan(plan.revision);
  } catch (const std::exception& failure) {
    clearError = failure.what();
  }
  if (clearError) {
    setPendingPlan(true);
    setStatus(Status::partial(restored, 1, *clearError));
    co_return;
  }
  setPendingPlan(false);
  setIndexedStoreWork(false);
  setStatus(Status::succeeded(restored));
  scheduleSuccessDismissal();
  scheduleIndexedStoreRefresh();
}

}  // namespace quillet::restoreall
