#pragma once
// How the appearance store has icons applied and restored: an applier opened in nested batches by the
// reconciliation. Every operation is called on the main actor; the asynchronous ones are coroutines whose
// failures are the exceptions they throw when awaited.
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "rulemodel/RuleModel.h"

namespace quillet::rules {

class IconRuleApplying {
 public:
  virtual ~IconRuleApplying() = default;

  // Opens a batch or nests one; the flag says whether the privileged helper may be registered meanwhile.
  virtual void beginReconciliationBatch(bool allowsPrivilegedHelperRegistration) = 0;
  // The IconServices index epoch now, or absent when none is known.
  virtual std::optional<std::string> iconServicesIndexEpoch() const = 0;
  // Gives the target the icon; completes when it is in place, throws when that failed.
  virtual QCoro::Task<void> apply(RuleIconReference icon, RuleTarget target) = 0;
  // Gives the target back its original icon; throws when that failed.
  virtual QCoro::Task<void> restore(RuleTarget target) = 0;
  // Closes one level of batch; the outermost level finishes the batch's deferred work first. Never throws.
  virtual QCoro::Task<void> endReconciliationBatch() = 0;
  // A hint of the icons the pass applies next; the applier may start that work early.
  virtual void applyAhead(std::vector<UpcomingIconApplication> upcoming) = 0;
};

}  // namespace quillet::rules
