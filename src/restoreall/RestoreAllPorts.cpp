/*
 * Lets a Restore All run drive the real appearance store and category icon controller through the
 * two abstract interfaces it is written against. Each adapter holds one shared pointer and
 * forwards every call to it, adding no state, locking or error handling, so results and exceptions
 * reach the run unchanged. The adapter classes are local to this file, and callers obtain them
 * through the two factory functions at the end.
 */
#include "restoreall/RestoreAllPorts.h"

#include <utility>

#include "categories/CategoryIconController.h"
#include "rules/AppearanceReconciliationScope.h"
#include "rules/AppearanceStore.h"

namespace quillet::restoreall {

namespace {

class AppearanceStorePort final : public RestoreAllAppearance {
 public:
  // The pointer is not checked here and every method dereferences it, so the store must not be
  // null.
  explicit AppearanceStorePort(std::shared_ptr<rules::AppearanceStore> store) : store_(std::move(store)) {}
  rules::AppearanceSnapshot snapshot() const override { return store_->snapshot(); }
  rules::UUID desiredStateMutationIdentity() const override { return store_->desiredStateMutationIdentity(); }
  bool hasAppearanceChanged() const override { return store_->hasRestorableState(); }
  void prepareRestoreAll(const rules::AppearanceDesiredStateToken& expected, rules::Date time) override {
    store_->prepareRestoreAll(expected, time);
  }
  QCoro::Task<rules::AppearanceReconciliationReport> reconcileAll(bool allowsPrivilegedHelperRegistration) override {
    // Not a coroutine of its own: the run holds this port, and so the store, until the task has finished.
    return store_->reconcile(rules::AppearanceReconciliationScope::all(), allowsPrivilegedHelperRegistration);
  }

 private:
  std::shared_ptr<rules::AppearanceStore> store_;
};

class CategoryControllerPort final : public RestoreAllCategories {
 public:
  explicit CategoryControllerPort(std::shared_ptr<categories::CategoryIconController> controller)
      : controller_(std::move(controller)) {}
  bool isBusy() const override { return !controller_->busy().empty(); }
  std::size_t overrideCount() const override { return controller_->overrides().size(); }
  // The controller's argument is fixed to false here; the interface gives the run no say in it.
  std::vector<std::string> markAllForRestore() override { return controller_->markAllForRestore(false); }
  QCoro::Task<categories::BulkRestoreReport> restoreAllPendingOverrides(bool allowsPrivilegedHelperRegistration,
                                                                        bool showsErrors, bool permitsExplicitBridgeRetry,
                                                                        bool beginsApprovalTransaction,
                                                                        bool requestsRefresh) override {
    // The controller's own task is handed back, as in reconcileAll, so no coroutine frame here
    // keeps controller_ alive: the caller holds the port until the task has finished. All five
    // arguments are bool, so a swapped pair would still compile; keep them in the interface's
    // order.
    return controller_->restoreAllPendingOverrides(allowsPrivilegedHelperRegistration, showsErrors,
                                                              permitsExplicitBridgeRetry, beginsApprovalTransaction,
                                                              requestsRefresh);
  }
  std::size_t savedOverrideCount() override { return controller_->savedOverrideCount(); }

 private:
  std::shared_ptr<categories::CategoryIconController> controller_;
};

}  // namespace

std::shared_ptr<RestoreAllAppearance> appearancePort(std::shared_ptr<rules::AppearanceStore> store) {
  return std::make_shared<AppearanceStorePort>(std::move(store));
}

std::shared_ptr<RestoreAllCategories> categoriesPort(std::shared_ptr<categories::CategoryIconController> controller) {
  return std::make_shared<CategoryControllerPort>(std::move(controller));
}

}  // namespace quillet::restoreall
