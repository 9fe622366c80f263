// A run stopped at any of its waits (the process gone, nothing more happens to it) leaves a state from which a
// new controller's run finishes everything: the plan is cleared, every store is empty and every item that had a
// changed icon has its original back. The stores are a small durable world that outlives the stopped run; the
// plan is the real store on disk. A kill at each write of the plan itself is swept in RestoreAllCrashTest.
#include <coroutine>

#include "ControllerTestSupport.h"

namespace quillet::restoreall::testing {
namespace {

// What outlives a stopped run: the item icons, the appearance document, the saved application icons, the category
// overrides and the helper's transactions.
struct DurableWorld {
  std::map<std::uint64_t, bool> changed;  // item inode -> still shows the changed icon
  std::set<std::string> savedApps;        // bundle identifiers of saved application icons
  std::set<std::string> categoryOverrides;
  std::vector<std::string> transactions;  // helper transactions by bundle identifier

  int waits = 0;  // asynchronous waits started so far in the current run
  int stopAt = 0;  // the wait that is not answered while the test looks (0: none)
  bool stopped = false;
  // How the unanswered wait would have gone on. The test answers it only after the next run has been checked,
  // so that nothing of the stopped run is left behind when the test ends.
  std::function<void()> abandoned;
  bool stops() {
    if (++waits != stopAt) return false;
    stopped = true;
    return true;
  }
  // Calls answer now, or keeps it as the stopped run's unanswered wait.
  void answerUnlessStopped(std::function<void()> answer) {
    if (stops()) {
      abandoned = std::move(answer);
    } else {
      answer();
    }
  }
};

// The stopped run's wait inside a coroutine: it suspends until the test answers it.
struct Unanswered {
  explicit Unanswered(DurableWorld& waitingWorld) : world(waitingWorld) {}
  DurableWorld& world;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiting) const { world.abandoned = [waiting] { waiting.resume(); }; }
  void await_resume() const noexcept {}
};

class InterruptedAppearance final : public RestoreAllAppearance {
 public:
  InterruptedAppearance(rules::AppearanceSnapshot& document, DurableWorld& world) : document_(document), world_(world) {}
  rules::AppearanceSnapshot snapshot() const override { return document_; }
  rules::UUID desiredStateMutationIdentity() const override { return identity_; }
  bool hasAppearanceChanged() const override {
    return !document_.itemOverrides.empty() || !restoreAllLedgerSet(document_.appliedLedger).empty();
  }
  void prepareRestoreAll(const rules::AppearanceDesiredStateToken&, rules::Date) override { document_.itemOverrides.clear(); }
  QCoro::Task<rules::AppearanceReconciliationReport> reconcileAll(bool) override {
    if (world_.stops()) co_await Unanswered(world_);
    rules::AppearanceReconciliationReport report;
    if (document_.itemOverrides.empty()) {
      for (const rules::AppliedTargetRecord& record : document_.appliedLedger) {
        world_.changed[std::get<rules::RuleTargetIdentity::FileSystem>(record.targetIdentity.value).inode] = false;
        ++report.restored;
      }
      document_.appliedLedger.clear();
    }
    co_return report;
  }

 private:
  rules::AppearanceSnapshot& document_;
  DurableWorld& world_;
  rules::UUID identity_ = rules::UUID::random();
};

class InterruptedCategories final : public RestoreAllCategories {
 public:
  explicit InterruptedCategories(DurableWorld& world) : world_(world) {}
  bool isBusy() const override { return false; }
  std::size_t overrideCount() const override { return world_.categoryOverrides.size(); }
  std::vector<std::string> markAllForRestore() override {
    return {world_.categoryOverrides.begin(), world_.categoryOverrides.end()};
  }
  QCoro::Task<categories::BulkRestoreReport> restoreAllPendingOverrides(bool, bool, bool, bool, bool) override {
    if (world_.stops()) co_await Unanswered(world_);
    categories::BulkRestoreReport report;
    report.attempted.assign(world_.categoryOverrides.begin(), world_.categoryOverrides.end());
    report.restored = report.attempted;
    world_.categoryOverrides.clear();
    co_return report;
  }
  std::size_t savedOverrideCount() override { return world_.categoryOverrides.size(); }

 private:
  DurableWorld& world_;
};

class RunInterruptionTest : public ControllerFixture {
 protected:
  // Items 1 and 2 carry applied item overrides; item 3 has a Finder icon backup carried in a pending plan from an
  // earlier, interrupted run; one saved application icon, one category icon and one helper transaction.
  void arrangeWorld() {
    durable = DurableWorld{};
    document = rules::AppearanceSnapshot{};
    durable.changed = {{1, true}, {2, true}, {3, true}};
    durable.savedApps = {"com.example.saved"};
    durable.categoryOverrides = {"public.png"};
    durable.transactions = {"com.example.orphan"};
    for (std::uint64_t inode : {1u, 2u}) {
      rules::AppliedTargetRecord record;
      record.targetIdentity = fileIdentity(inode);
      record.status = rules::AppliedTargetStatus::active();
      document.appliedLedger.push_back(record);
      rules::ItemIconOverride value;
      value.targetIdentity = fileIdentity(inode);
      value.pathHint = "/Users/a/Item" + std::to_string(inode);
      document.itemOverrides.push_back(value);
      fileTarget(inode, value.pathHint);
    }
    planStore->clearPlan();
    planStore->createPlan({fileTarget(3, "/Users/a/Item3", Source::finderBackup)});
  }

  IconRestoreAllController::Dependencies durableDependencies(mutations::IconMutationCoordinator& coordinatorToUse) {
    IconRestoreAllController::Dependencies d = dependencies();
    d.coordinator = &coordinatorToUse;
    DurableWorld* w = &durable;
    d.waitForStartupReapply = [w]() -> QCoro::Task<void> {
      if (w->stops()) co_await Unanswered(*w);
    };
    d.prepareRestoreAllSavedIcons = [w]() -> QCoro::Task<systemicons::SystemIconOverrideRestoreInventory> {
      if (w->stops()) co_await Unanswered(*w);
      systemicons::SystemIconOverrideRestoreInventory inventory;
      for (const std::string& id : w->savedApps) inventory.candidates.push_back({id, "/Applications/" + id + ".app", {}});
      co_return inventory;
    };
    d.restorePreparedSavedIcons = [w](const systemicons::SystemIconOverrideRestoreInventory& inventory, bool, bool,
                                      const finder::SystemIconRefreshDisposition&)
        -> QCoro::Task<systemicons::SystemIconRestoreAllResult> {
      systemicons::SystemIconRestoreAllResult result{inventory, {}, {}};
      if (w->stops()) co_await Unanswered(*w);
      for (const auto& candidate : inventory.candidates) {
        w->savedApps.erase(candidate.bundleIdentifier);
        result.restoredBundleIdentifiers.push_back(candidate.bundleIdentifier);
      }
      co_return result;
    };
    d.savedRestoreInventory = [w]() -> QCoro::Task<systemicons::SystemIconOverrideRestoreInventory> {
      if (w->stops()) co_await Unanswered(*w);
      systemicons::SystemIconOverrideRestoreInventory inventory;
      for (const std::string& id : w->savedApps) inventory.candidates.push_back({id, "/Applications/" + id + ".app", {}});
      co_return inventory;
    };
    d.makeRefreshBatch = [w] {
      return finder::SystemIconRefreshBatch::make([w](auto, std::shared_ptr<systemicons::SystemIconRefreshCompletion> done) {
        w->answerUnlessStopped([done] { done->finish(); });
      });
    };
    d.prepareHelper = [w](bool, IconRestoreAllController::HelperCompletion completion) {
      w->answerUnlessStopped([completion] { completion(std::nullopt); });
    };
    d.inventoryTransactions = [w](auto, std::function<void(HelperInventoryResult)> completion) {
      w->answerUnlessStopped([w, completion] {
        std::vector<Item> items;
        for (const std::string& id : w->transactions) {
          items.push_back(Item::make(id, State::manifested, std::string(64, 'c'), 1, std::nullopt, std::nullopt, std::nullopt).value());
        }
        completion(std::move(items));
      });
    };
    d.restoreTransaction = [w](const std::string& op, const std::string&, const auto&, auto,
                               IconRestoreAllController::HelperCompletion completion) {
      w->answerUnlessStopped([w, op, completion] {
        std::erase(w->transactions, op);
        completion(std::nullopt);
      });
    };
    d.restoreIcon = [w](const std::string& path, const std::optional<std::string>&, finder::SystemIconRefreshDisposition,
                        IconRestoreAllController::HelperCompletion completion) {
      w->answerUnlessStopped([w, path, completion] {
        w->changed[std::stoull(path.substr(path.size() - 1))] = false;
        completion(std::nullopt);
      });
    };
    d.loadSavedAppearance = [this] { return document; };
    return d;
  }

  // One run on a controller of its own; true when it ended.
  bool run(mutations::IconMutationCoordinator& coordinatorToUse) {
    durable.waits = 0;
    durable.stopped = false;
    auto runController = IconRestoreAllController::make(durableDependencies(coordinatorToUse));
    controllers.push_back(runController);  // a stopped run keeps its controller, as a dead process keeps nothing
    runController->beginRestoreAll(std::make_shared<InterruptedAppearance>(document, durable),
                                   std::make_shared<InterruptedCategories>(durable), false);
    EXPECT_TRUE(main->runUntil([&] { return !runController->isRestoring() || durable.stopped; },
                               std::chrono::seconds(20)));
    main->runPending();
    last = runController;
    return !runController->isRestoring();
  }

  // Answers the stopped run's wait and lets that run go to its end, so that no part of it (its coroutine frames,
  // the controller they hold, a store refresh it schedules) outlives the test. Its outcome is not looked at.
  void releaseStoppedRun(const IconRestoreAllController& stoppedController) {
    ASSERT_TRUE(durable.abandoned);
    const std::function<void()> answer = std::exchange(durable.abandoned, nullptr);
    answer();
    settle(stoppedController);
  }

  DurableWorld durable;
  rules::AppearanceSnapshot document;
  std::vector<std::shared_ptr<IconRestoreAllController>> controllers;
  std::shared_ptr<IconRestoreAllController> last;
};

TEST_F(RunInterruptionTest, ARunStoppedAtAnyWaitIsFinishedByTheNextOne) {
  // The uninterrupted run tells how many waits there are.
  arrangeWorld();
  ASSERT_TRUE(run(*coordinator));
  ASSERT_EQ(*last->status(), Status::succeeded(3 + 1 + 1 + 1)) << last->status()->message;
  settle(*last);
  const int waits = durable.waits;
  ASSERT_GE(waits, 12);  // replay, 2 preparations, reconciliation, saved icons, 3 items, categories, 2 helper
                         // inventories and a retirement, the refresh, the audit

  for (int stopAt = 1; stopAt <= waits; ++stopAt) {
    SCOPED_TRACE("stopped at wait " + std::to_string(stopAt));
    arrangeWorld();
    durable.stopAt = stopAt;
    auto stopped = mutations::IconMutationCoordinator::make(*main);  // its lease dies with the stopped run
    EXPECT_FALSE(run(*stopped));
    const std::shared_ptr<IconRestoreAllController> stoppedController = last;
    // A plan is on disk whenever anything may have changed; the original icons are there or still owed by a store.
    const std::optional<IconRestoreAllPlan> pending = planStore->loadPlan();
    ASSERT_TRUE(pending);

    durable.stopAt = 0;
    auto next = mutations::IconMutationCoordinator::make(*main);
    auto relaunched = IconRestoreAllController::make(durableDependencies(*next));
    EXPECT_TRUE(relaunched->hasPendingPlan());
    ASSERT_TRUE(run(*next));
    ASSERT_TRUE(last->status());
    EXPECT_EQ(last->status()->kind, Status::Kind::succeeded) << last->status()->message;
    EXPECT_FALSE(planStore->loadPlan().has_value());
    for (const auto& [inode, stillChanged] : durable.changed) EXPECT_FALSE(stillChanged) << "item " << inode;
    EXPECT_TRUE(durable.savedApps.empty());
    EXPECT_TRUE(durable.categoryOverrides.empty());
    EXPECT_TRUE(durable.transactions.empty());
    EXPECT_TRUE(document.appliedLedger.empty());
    settle(*last);
    releaseStoppedRun(*stoppedController);
  }
}

}  // namespace
}  // namespace quillet::restoreall::testing
