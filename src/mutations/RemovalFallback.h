#pragma once
// The decisions of an item removal that rest only on the appearance document: which active rule roots
// contain an item, what the item shows once its manual override is gone (a user rule or the active theme),
// whether an item reached the state the document now expects after the reconciliation, and how the items
// that depended on that reconciliation are counted. Pure functions over values; they never fail (a bookmark
// that cannot be resolved, or is stale, counts as its root's stored path).
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "rules/AppearanceReconciliationReport.h"
#include "rules/AppearanceSnapshot.h"
#include "rules/LocalIconTargetScanner.h"
#include "rulemodel/RuleModel.h"

namespace quillet::mutations {

// The ids of the active rule roots whose location contains the item at url: the root folder itself, any
// descendant for a recursive (or unspecified) traversal, direct children only for an immediate one. Paths are
// compared standardized and with symbolic links resolved.
rules::UUIDSet containingRuleRootIDs(const std::string& url, const rules::AppearanceSnapshot& snapshot,
                                     const rules::LocalIconTargetScanner::BookmarkResolver& bookmarkResolver);

// What applies to target once every override with the removed override's identity is left out. A file or
// folder is scoped by the roots that contain it, and gets nothing when none does; an application keeps its
// classified scope.
std::optional<rules::ResolvedIconAssignment> removalFallbackAssignment(
    const rules::RuleTarget& target, const rules::ItemIconOverride& removedOverride,
    const rules::AppearanceSnapshot& snapshot, const rules::LocalIconTargetScanner::BookmarkResolver& bookmarkResolver);

// Settled with something resolved: the item's first ledger record is active with the resolved source and
// icon. Settled with nothing resolved: no record, or one that failed or is unavailable.
bool isRemovalSettledState(const std::optional<rules::ResolvedIconAssignment>& resolved,
                           const rules::RuleTargetIdentity& identity,
                           const std::vector<rules::AppliedTargetRecord>& ledger);

using RemovalItems = std::vector<std::pair<std::filesystem::path, rules::RuleTarget>>;

// Counts the items that waited for the run's reconciliation. A rule-fallback item fails when the report
// names its identity, names its application as unavailable, or it is not settled; otherwise it was removed.
// A retry item fails when the report names it or it is not settled; otherwise it shows its override again
// and goes to no list.
void countRemovalOutcome(const rules::AppearanceReconciliationReport& report, const RemovalItems& ruleFallbacks,
                         const RemovalItems& retries, const std::function<bool(const rules::RuleTarget&)>& isSettled,
                         std::vector<std::filesystem::path>& removed, std::vector<std::filesystem::path>& failed);

}  // namespace quillet::mutations
