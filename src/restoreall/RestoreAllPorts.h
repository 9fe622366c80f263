#pragma once
// What a Restore All run needs of the appearance store and of the category icons, as two small interfaces:
// the run and the audit are written against them, the application hands in the real objects through
// appearancePort and categoriesPort, and tests hand in fakes that fail at any step.
//
// Main actor only, like the objects behind them.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "categories/CategoryModel.h"
#include "rules/AppearanceDesiredState.h"
#include "rules/AppearanceReconciliationReport.h"
#include "rules/AppearanceSnapshot.h"
#include "rulemodel/RuleModel.h"

namespace quillet::rules {
class AppearanceStore;
}
namespace quillet::categories {
class CategoryIconController;
}

namespace quillet::restoreall {

class RestoreAllAppearance {
 public:
  virtual ~RestoreAllAppearance() = default;
  // The published snapshot.
  virtual rules::AppearanceSnapshot snapshot() const = 0;
  virtual rules::UUID desiredStateMutationIdentity() const = 0;
  // A theme, an enabled user rule, an item override or a ledger record that still carries a changed icon.
  virtual bool hasAppearanceChanged() const = 0;
  // Throws desiredStateChanged when the state moved on since the token, or the save's error.
  virtual void prepareRestoreAll(const rules::AppearanceDesiredStateToken& expected, rules::Date time) = 0;
  // The reconciliation of every target, helper registration as asked. Never throws.
  virtual QCoro::Task<rules::AppearanceReconciliationReport> reconcileAll(bool allowsPrivilegedHelperRegistration) = 0;
};

class RestoreAllCategories {
 public:
  virtual ~RestoreAllCategories() = default;
  // Content types being changed right now.
  virtual bool isBusy() const = 0;
  // The overrides held in memory.
  virtual std::size_t overrideCount() const = 0;
  // Moves every saved override to pending restore; the marked content types, sorted. Throws.
  virtual std::vector<std::string> markAllForRestore() = 0;
  // Throws.
  virtual QCoro::Task<categories::BulkRestoreReport> restoreAllPendingOverrides(bool allowsPrivilegedHelperRegistration,
                                                                                bool showsErrors,
                                                                                bool permitsExplicitBridgeRetry,
                                                                                bool beginsApprovalTransaction,
                                                                                bool requestsRefresh) = 0;
  // The overrides of the saved snapshot. Throws when that state is unavailable.
  virtual std::size_t savedOverrideCount() = 0;
};

// The ports over the application's objects; each holds its object strongly.
std::shared_ptr<RestoreAllAppearance> appearancePort(std::shared_ptr<rules::AppearanceStore> store);
std::shared_ptr<RestoreAllCategories> categoriesPort(std::shared_ptr<categories::CategoryIconController> controller);

}  // namespace quillet::restoreall
