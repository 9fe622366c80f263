#include "restoreall/IconRestoreAllPlanBuilder.h"

#include <stdexcept>

namespace quillet::restoreall {

namespace {
[[noreturn]] void notBuilt() { throw std::logic_error("the recovery plan builder is not built yet"); }
}  // namespace

RuleTargetIdentitySet restoreAllLedgerSet(const std::vector<rules::AppliedTargetRecord>&) { notBuilt(); }
bool isLegacyManagedAsset(const rules::RuleIconReference&) { notBuilt(); }
std::vector<IconRestoreAllDirectTarget> carriedOverTargets(const IconRestoreAllPlan&, const RuleTargetIdentitySet&) {
  notBuilt();
}
IconRestoreAllDirectTarget finderBackupTarget(const finder::FinderIconActiveBackupCandidate&) { notBuilt(); }
IconRestoreAllPlan makeRecoveryPlan(const rules::AppearanceSnapshot&, const IconRestoreAllPlanStore&,
                                    const finder::FinderIconBackupStore&) {
  notBuilt();
}

}  // namespace quillet::restoreall
