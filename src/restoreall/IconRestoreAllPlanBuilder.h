#pragma once
// Builds the recovery plan that a Restore All run writes before it changes anything: the direct targets that a
// pending plan still hands on, the item overrides of the appearance state (applied ones, and those whose icon
// is an asset left by an earlier version), and every item with an active Finder icon backup.
#include <unordered_set>
#include <vector>

#include "finder/FinderIconBackupStore.h"
#include "restoreall/IconRestoreAllPlan.h"
#include "restoreall/IconRestoreAllPlanStore.h"
#include "rules/AppearanceSnapshot.h"

namespace quillet::restoreall {

using RuleTargetIdentitySet = std::unordered_set<rules::RuleTargetIdentity, rules::RuleTargetIdentityHash>;

// The restore-all ledger set: identities of ledger records that are quarantined, active or pendingApply.
RuleTargetIdentitySet restoreAllLedgerSet(const std::vector<rules::AppliedTargetRecord>& appliedLedger);

// A managed asset named "legacy-" + 20 lower-case hex digits + ".png" whose SHA-256 (64 hex digits, either
// case) begins with those digits.
bool isLegacyManagedAsset(const rules::RuleIconReference& icon);

// The targets of a pending plan that still stand for work: finderBackup and legacyModifiedPath always,
// appearanceOverride only while its identity is in the ledger set; plan order kept.
std::vector<IconRestoreAllDirectTarget> carriedOverTargets(const IconRestoreAllPlan& pendingPlan,
                                                           const RuleTargetIdentitySet& ledgerSet);

// The direct target of one Finder icon backup candidate: the application identity of its application context
// when it has one, else its file-system identity; source finderBackup.
IconRestoreAllDirectTarget finderBackupTarget(const finder::FinderIconActiveBackupCandidate& candidate);

// Reads the pending plan, gathers the targets and writes a new plan with planStore.createPlan; returns the plan
// as written. Takes the Finder backup store's lock only around its enumeration and never holds it together with
// the plan lock. Throws the plan store's errors (an unreadable pending plan included), the Finder backup store's
// lock and enumeration errors (nothing is written then) and createPlan's errors.
IconRestoreAllPlan makeRecoveryPlan(const rules::AppearanceSnapshot& snapshot, const IconRestoreAllPlanStore& planStore,
                                    const finder::FinderIconBackupStore& finderBackupStore);

}  // namespace quillet::restoreall
