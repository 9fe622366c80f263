// The operations that record what the user did to single items and to the rule roots: manual overrides,
// their removal, retries and the roots. One commit each.
#include <algorithm>

#include "rules/AppearanceStore.h"

namespace quillet::rules {

namespace {

// Gives an iterator into the caller's own list, so a match can be changed in place. With no match
// it is the list's end, which callers must test before they dereference it.
template <class List, class Predicate>
auto firstWhere(List& list, Predicate predicate) {
  return std::find_if(list.begin(), list.end(), predicate);
}

// The predicate keeps a reference to the identity, so it must not outlive it. It fits overrides
// and ledger records alike, as both carry targetIdentity.
auto hasIdentity(const RuleTargetIdentity& identity) {
  return [&identity](const auto& element) { return element.targetIdentity == identity; };
}

}  // namespace

// Saves the override, replacing one of the same identity at its place in the list. No icon is
// applied here; if the commit throws, no follow-up is requested either.
AppearanceSnapshot AppearanceStore::setItemOverride(ItemIconOverride override) {
  AppearanceSnapshot saved = commit("Change Icon", [&override](AppearanceSnapshot& snapshot) {
    auto existing = firstWhere(snapshot.itemOverrides, hasIdentity(override.targetIdentity));
    if (existing != snapshot.itemOverrides.end()) {
      *existing = override;
    } else {
      snapshot.itemOverrides.push_back(override);
    }
    // Only an active record is brought into line with the override; a pending or failed one stays
    // as it is, and a missing one is not created. A pass compares the record's icon with the
    // resolved one, so a stale icon here would mark the target pending again.
    auto record = firstWhere(snapshot.appliedLedger, [&](const AppliedTargetRecord& r) {
      return r.targetIdentity == override.targetIdentity && r.status.isActive();
    });
    if (record != snapshot.appliedLedger.end()) {
      record->pathHint = override.pathHint;
      record->source = ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}};
      record->icon = override.icon;
      record->status = AppliedTargetStatus::active();
      record->updatedAt = override.modifiedAt;
    }
  });
  // The commit moved the published revision under the running pass, so another pass is asked for.
  // An application gets a narrow scope only while an applications pass runs. A folder changed
  // during such a pass asks for everything.
  if (isReconciling_) {
    const RuleTargetIdentity::Application* application = override.targetIdentity.application();
    if (application && activeScope_ && activeScope_->applications()) {
      requestFollowUpReconciliation(AppearanceReconciliationScope::applications({application->bundleIdentifier.str()}));
    } else {
      requestFollowUpReconciliation(AppearanceReconciliationScope::all());
    }
  }
  return saved;
}

// Returns false, without saving, unless the published override still equals the expected one.
bool AppearanceStore::removeItemOverride(RuleTargetIdentity identity, ItemIconOverride expected) {
  if (!(identity == expected.targetIdentity)) return false;
  auto current = firstWhere(snapshot_.itemOverrides, hasIdentity(identity));
  // A newer override has replaced the one the caller acted on: it stays.
  if (current == snapshot_.itemOverrides.end() || !(*current == expected)) return false;
  commit("Remove Icon", [&](AppearanceSnapshot& snapshot) {
    std::erase(snapshot.itemOverrides, expected);
    // With its record gone, a later pass has nothing to restore for this item. Records that came
    // from another source stay.
    std::erase_if(snapshot.appliedLedger, [&](const AppliedTargetRecord& r) {
      return r.targetIdentity == identity && r.source.isItemOverride();
    });
  });
  return true;
}

// Unlike removeItemOverride, this leaves the ledger alone: a pass that finds the record but no
// icon for the target restores it.
AppearanceSnapshot AppearanceStore::clearItemOverride(std::optional<std::string> undoLabel, RuleTargetIdentity identity) {
  return commit(undoLabel, [&identity](AppearanceSnapshot& snapshot) {
    std::erase_if(snapshot.itemOverrides, hasIdentity(identity));
  });
}

bool AppearanceStore::markTargetForRetry(RuleTarget target) {
  auto found = firstWhere(snapshot_.itemOverrides, hasIdentity(target.identity));
  if (found == snapshot_.itemOverrides.end()) return false;
  // Copied because the iterator points into the published snapshot, which the commit replaces.
  const ItemIconOverride override = *found;
  std::optional<std::uint64_t> satisfied;
  if (auto record = firstWhere(snapshot_.appliedLedger, hasIdentity(target.identity));
      record != snapshot_.appliedLedger.end())
    satisfied = record->satisfiedApplicationReapplyRequestGeneration;
  commit(std::nullopt, [&](AppearanceSnapshot& snapshot) {
    if (std::find(snapshot.itemOverrides.begin(), snapshot.itemOverrides.end(), override) == snapshot.itemOverrides.end())
      return;
    // Pending is not active, so the next pass applies the icon again even when it matches. The
    // satisfied reapply generation is carried over from the old record.
    AppliedTargetRecord retry{target.identity,
                              override.pathHint,
                              target.kind,
                              ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}},
                              override.icon,
                              AppliedTargetStatus::pendingApply(),
                              Date::now(),
                              target.applicationGenerationFingerprint,
                              satisfied,
                              std::nullopt};
    auto existing = firstWhere(snapshot.appliedLedger, hasIdentity(target.identity));
    if (existing != snapshot.appliedLedger.end()) {
      *existing = std::move(retry);
    } else {
      snapshot.appliedLedger.push_back(std::move(retry));
    }
  });
  return true;
}

AppearanceSnapshot AppearanceStore::updateRuleLocations(std::optional<std::string> undoLabel,
                                                        std::vector<RuleRoot> roots) {
  return commit(undoLabel, [&roots](AppearanceSnapshot& snapshot) {
    UUIDSet ids;
    // Collected before the roots are moved away below. With roots A and B, a rule scoped to A and
    // C keeps only A.
    for (const RuleRoot& root : roots) ids.insert(root.id);
    snapshot.roots = std::move(roots);
    for (IconRule& rule : snapshot.userRules)
      std::erase_if(rule.scopeIDs, [&ids](const UUID& id) { return !ids.contains(id); });
  });
}

}  // namespace quillet::rules
