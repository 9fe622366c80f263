// What the Restore All crash drivers share: the controller's dependencies their worlds leave empty (no saved
// system icons, no helper transactions, no appearance or category work), and one run to its end.
#pragma once

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "restoreall/IconRestoreAllController.h"

namespace quillet::restoreall::crashdriver {

// Fills a set of controller dependencies with stubs that answer inside the call with empty
// results, then drives one restore by pumping the main executor on the calling thread until the
// controller stops restoring. A driver sets its stores, coordinator and executor, calls the stub
// filler, adds its own classification and icon restore, and moves the whole set into the run. The
// filler overwrites the fields it names, so a driver that needs its own version of one must assign
// it afterwards.
inline void leaveTheRestEmpty(IconRestoreAllController::Dependencies& d) {
  d.logSubsystem = "orvex.Quillet";
  d.prepareRestoreAllSavedIcons = []() -> QCoro::Task<systemicons::SystemIconOverrideRestoreInventory> { co_return {}; };
  d.restorePreparedSavedIcons = [](const systemicons::SystemIconOverrideRestoreInventory& inventory, bool, bool,
                                   const finder::SystemIconRefreshDisposition&)
      -> QCoro::Task<systemicons::SystemIconRestoreAllResult> {
    // Hands the prepared inventory back with the other two fields empty.
    co_return systemicons::SystemIconRestoreAllResult{inventory, {}, {}};
  };
  d.savedRestoreInventory = []() -> QCoro::Task<systemicons::SystemIconOverrideRestoreInventory> { co_return {}; };
  d.makeRefreshBatch = [] {
    return finder::SystemIconRefreshBatch::make(
        [](auto, std::shared_ptr<systemicons::SystemIconRefreshCompletion> done) { done->finish(); });
  };
  // An empty optional is the no-error answer, the same one the drivers give after a restored icon.
  d.prepareHelper = [](bool, IconRestoreAllController::HelperCompletion completion) { completion(std::nullopt); };
  d.inventoryTransactions = [](auto, std::function<void(HelperInventoryResult)> completion) {
    // An empty list is a successful inventory with nothing in it, not a failed one.
    completion(std::vector<contract::QuilletHelperTransactionInventoryItem>{});
  };
  d.loadSavedAppearance = [] { return rules::AppearanceSnapshot{}; };
}

// One Restore All run with no appearance or category work; 0 when it succeeded, 4 when it did not end within
// the bound, 5 when it ended otherwise.
inline int runToItsEnd(IconRestoreAllController::Dependencies d, platform::ManualMainExecutor& main,
                       std::chrono::seconds bound) {
  class NoAppearance final : public RestoreAllAppearance {
   public:
    rules::AppearanceSnapshot snapshot() const override { return {}; }
    rules::UUID desiredStateMutationIdentity() const override { return id; }
    bool hasAppearanceChanged() const override { return false; }
    void prepareRestoreAll(const rules::AppearanceDesiredStateToken&, rules::Date) override {}
    QCoro::Task<rules::AppearanceReconciliationReport> reconcileAll(bool) override { co_return {}; }
    // Kept in the object rather than made on each call, so the identity stays the same throughout
    // the run.
    rules::UUID id;
  };
  class NoCategories final : public RestoreAllCategories {
   public:
    bool isBusy() const override { return false; }
    std::size_t overrideCount() const override { return 0; }
    std::vector<std::string> markAllForRestore() override { return {}; }
    QCoro::Task<categories::BulkRestoreReport> restoreAllPendingOverrides(bool, bool, bool, bool, bool) override {
      co_return {};
    }
    std::size_t savedOverrideCount() override { return 0; }
  };

  auto controller = IconRestoreAllController::make(std::move(d));
  controller->beginRestoreAll(std::make_shared<NoAppearance>(), std::make_shared<NoCategories>(), false);
  // A run that never started also leaves this wait at once; the status check below then turns the
  // missing status into 5.
  if (!main.runUntil([&] { return !controller->isRestoring(); }, bound)) {
    std::cerr << "the run did not end\n";
    return 4;
  }
  const auto& status = controller->status();
  if (!status || status->kind != IconRestoreAllStatus::Kind::succeeded) {
    std::cerr << "the run did not succeed: " << (status ? status->message : std::string("no status")) << "\n";
    return 5;
  }
  return 0;
}

}  // namespace quillet::restoreall::crashdriver
