// What a removed item falls back to, whether it settled after the reconciliation, and its retry.
#include "mutations/RemovalFallback.h"

#include <algorithm>
#include <exception>

#include "mutations/IconActionController.h"
#include "rules/AppearanceReconciliationFunctions.h"
#include "rules/AppearanceStore.h"
#include "rules/IconResolver.h"

namespace quillet::mutations {

using rules::AppearanceSnapshot;
using rules::ItemIconOverride;
using rules::ResolvedIconAssignment;
using rules::RuleTarget;
using rules::RuleTargetIdentity;

// Roots may nest: an item below two recursive roots, one inside the other, collects both ids.
// Locations are worked out through the bookmark resolver on each call, not remembered between
// calls.
rules::UUIDSet containingRuleRootIDs(const std::string& url, const AppearanceSnapshot& snapshot,
                                     const rules::LocalIconTargetScanner::BookmarkResolver& bookmarkResolver) {
  rules::UUIDSet ids;
  for (const rules::RuleRoot& root : rules::activeRuleRoots(snapshot)) {
    const rules::RuleRootLocation location = rules::rootLocation(root, bookmarkResolver);
    if (rules::isURLWithinRoot(url, location.url, location.traversal)) ids.insert(root.id);
  }
  return ids;
}

// Works on copies and leaves the snapshot alone, so it gives the answer even while the document
// still holds the override.
std::optional<ResolvedIconAssignment> removalFallbackAssignment(
    const RuleTarget& target, const ItemIconOverride& removedOverride, const AppearanceSnapshot& snapshot,
    const rules::LocalIconTargetScanner::BookmarkResolver& bookmarkResolver) {
  RuleTarget scoped = target;
  // Filled only for files and folders; for an application the resolver receives nullopt together
  // with the target's unchanged scope.
  std::optional<rules::UUIDSet> legacyLocationRoots;
  if (!target.kind.application()) {
    rules::UUIDSet containing = containingRuleRootIDs(target.url, snapshot, bookmarkResolver);
    // Under no active rule root nothing but an override could apply, and the override is going away.
    if (containing.empty()) return std::nullopt;
    scoped.scopeIDs = std::move(containing);
    legacyLocationRoots = rules::globalRootIDs(snapshot);
  }
  std::vector<ItemIconOverride> remaining;
  remaining.reserve(snapshot.itemOverrides.size());
  // Filters by target identity, not by comparing whole overrides, so a second override for the
  // same item cannot come back as the fallback.
  for (const ItemIconOverride& override : snapshot.itemOverrides)
    if (!(override.targetIdentity == removedOverride.targetIdentity)) remaining.push_back(override);
  return rules::resolveIconAssignment(scoped, remaining, snapshot.userRules, snapshot.activeTheme,
                                      legacyLocationRoots);
}

bool isRemovalSettledState(const std::optional<ResolvedIconAssignment>& resolved, const RuleTargetIdentity& identity,
                           const std::vector<rules::AppliedTargetRecord>& ledger) {
  // Stops at the first record with this identity; a later duplicate has no influence on the
  // result.
  const auto record = std::find_if(ledger.begin(), ledger.end(), [&identity](const rules::AppliedTargetRecord& r) {
    return r.targetIdentity == identity;
  });
  if (resolved) {
    // The source is compared as well as the icon: if the removed override and a rule use the same
    // image, a record still crediting the override does not count as settled. A matching record
    // that is not active does not count either.
    return record != ledger.end() && record->source == resolved->source && record->icon == resolved->icon &&
           record->status.isActive();
  }
  if (record == ledger.end()) return true;
  using Status = rules::AppliedTargetStatus;
  // With nothing left to show, a record passes only in these two states; one in another state,
  // such as active, means the removal has not settled.
  return std::holds_alternative<Status::Failed>(record->status.value) ||
         std::holds_alternative<Status::Unavailable>(record->status.value);
}

// Appends to removed and failed without clearing them, so entries the caller collected earlier
// stay. The settled check is injected, which keeps this function free of the store.
void countRemovalOutcome(const rules::AppearanceReconciliationReport& report, const RemovalItems& ruleFallbacks,
                         const RemovalItems& retries, const std::function<bool(const RuleTarget&)>& isSettled,
                         std::vector<std::filesystem::path>& removed, std::vector<std::filesystem::path>& failed) {
  const auto reportedFailed = [&report](const RuleTargetIdentity& identity) {
    return std::any_of(report.failures.begin(), report.failures.end(),
                       [&identity](const rules::AppearanceReconciliationFailure& failure) {
                         return failure.targetIdentity == identity;
                       });
  };
  // The report lists unavailable applications by bundle identifier, not by target identity, so
  // files and folders can give no match here. The plain string is turned into rules::Text to be
  // compared in the identity's own type.
  const auto reportedUnavailable = [&report](const RuleTargetIdentity& identity) {
    const RuleTargetIdentity::Application* application = identity.application();
    if (!application) return false;
    const auto& unavailable = report.unavailableApplicationBundleIdentifiers;
    return std::any_of(unavailable.begin(), unavailable.end(), [application](const std::string& bundleIdentifier) {
      return rules::Text(bundleIdentifier) == application->bundleIdentifier;
    });
  };
  for (const auto& [url, target] : ruleFallbacks) {
    // The report is asked first; isSettled runs only for items it does not name. An item missing
    // from the report can therefore still fail because its ledger record does not match.
    if (reportedUnavailable(target.identity) || reportedFailed(target.identity) || !isSettled(target)) {
      failed.push_back(url);
    } else {
      removed.push_back(url);
    }
  }
  // The unavailable list is not consulted for retries. When an override resolves, the settled
  // check still demands an active record with its source and icon.
  for (const auto& [url, target] : retries)
    if (reportedFailed(target.identity) || !isSettled(target)) failed.push_back(url);
}

// ---- the controller's side ----

std::optional<ResolvedIconAssignment> IconActionController::fallbackAssignment(const RuleTarget& target,
                                                                               const ItemIconOverride& removedOverride,
                                                                               rules::AppearanceStore& store) const {
  // Snapshot and bookmark resolver come from the same store, so roots are located with the
  // resolver that store was configured with.
  return removalFallbackAssignment(target, removedOverride, store.snapshot(), store.options().bookmarkResolver);
}

bool IconActionController::markForRetry(const RuleTarget& target, rules::AppearanceStore& store) {
  try {
    // False can mean that the store declined or that saving failed; only the second case is
    // logged, and the exception stops here.
    return store.markTargetForRetry(target);
  } catch (const std::exception& error) {
    icons_.error("Could not persist the retry for {}: {}", {platform::priv(target.url), platform::pub(error.what())});
    return false;
  }
}

bool IconActionController::isRemovalSettled(const RuleTarget& target, rules::AppearanceStore& store) const {
  // Reads the store as it is now, so the answer is meaningful only after the reconciliation has
  // updated the ledger.
  return isRemovalSettledState(store.resolvedAssignment(target), target.identity, store.snapshot().appliedLedger);
}

void IconActionController::checkRemovalOutcome(const rules::AppearanceReconciliationReport& report,
                                               rules::AppearanceStore& store, const RemovalItems& ruleFallbacks,
                                               const RemovalItems& retries, std::vector<std::filesystem::path>& removed,
                                               std::vector<std::filesystem::path>& failed) const {
  countRemovalOutcome(report, ruleFallbacks, retries,
                      [this, &store](const RuleTarget& target) { return isRemovalSettled(target, store); }, removed,
                      failed);
}

}  // namespace quillet::mutations
