// One Restore All run over fakes: its steps, the progress numbers, each failure step, the final status, and the
// mended release rule (a target leaves the plan after the reconciliation only when its ledger record is gone).
#include "ControllerTestSupport.h"

namespace quillet::restoreall::testing {
namespace {

// Runs the controller over the fixture's fakes and checks three records afterwards: the sequence
// of statuses, the plan left on disk and the calls the fakes received. A failure while the plan is
// read or the preparations are made ends the run as failed, and a preflight failure ends it as
// partial before any icon is restored. Later failures are collected while the remaining phases go
// on, and the first one collected supplies the final message. The plan is cleared only by a run
// that succeeds, so its presence on disk is what marks work as pending.
class RunTest : public ControllerFixture {
 protected:
  // Keeps the order in which the statuses were recorded, so front() is the first progress report
  // and back() the last. Empty statuses and the final result are left out.
  std::vector<Status> restoringStatuses() const {
    std::vector<Status> out;
    for (const std::optional<Status>& status : statuses)
      if (status && status->kind == Status::Kind::restoring) out.push_back(*status);
    return out;
  }
};

TEST_F(RunTest, NothingToRestoreWritesAnEmptyPlanClearsItAndSucceeds) {
  makeController();
  std::vector<std::uint64_t> revisionsSeen;
  // The plan has to be examined from inside the run, because a successful run has cleared it by
  // the time runToEnd returns. A failed ASSERT_TRUE leaves only this lambda; revisionsSeen then
  // stays empty and the comparison after the run fails too.
  world.onSavedInventory = [&] {
    const std::optional<IconRestoreAllPlan> plan = planStore->loadPlan();
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->directTargets.empty());
    EXPECT_FALSE(plan->requiresHelperInventoryAudit);  // saved once more without the audit flag
    revisionsSeen.push_back(plan->revision);
  };
  world.probe->answer = true;
  await(controller->refreshIndexedStoreWork());
  ASSERT_TRUE(controller->hasIndexedStoreWork());
  std::vector<bool> indexedWork;
  // Connected after the first probe has already set the flag, so indexedWork records only the
  // changes made by the run and by the probe that follows it.
  QObject::connect(controller.get(), &IconRestoreAllController::hasIndexedStoreWorkChanged,
                   [&] { indexedWork.push_back(controller->hasIndexedStoreWork()); });
  runToEnd();
  EXPECT_EQ(world.waitedForReplay, 1);
  // With nothing to restore the progress total is 1 and not 0, although the final status counts 0
  // restored items.
  EXPECT_EQ(restoringStatuses().front(), Status::restoring(0, 1));
  EXPECT_EQ(*controller->status(), Status::succeeded(0));
  // The plan is saved once when the run creates it and once more without the audit flag, which
  // gives revision 2. The single entry also shows that the inventory was asked for once.
  EXPECT_EQ(revisionsSeen, (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(planStore->loadPlan().has_value());
  EXPECT_FALSE(controller->hasPendingPlan());
  EXPECT_EQ(world.preflightRegistration, (std::vector<bool>{true}));
  EXPECT_TRUE(world.posted.empty());
  // The success cleared the indexed-store flag at once; the fresh probe sets it again.
  ASSERT_TRUE(main->runUntil([&] { return world.probe->calls == 2 && indexedWork.size() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(indexedWork, (std::vector<bool>{false, true}));
}

// The call counts in the table pin the order of the preparations: categories are marked first,
// then the saved icons are prepared, then the appearance. A failure in the saved icons therefore
// has markCalls 1 and prepareCalls 0.
TEST_F(RunTest, PreparationFailuresEndTheRunFailedWithThePlanKept) {
  struct Case {
    const char* name;
    std::function<void(RunTest&)> arrange;
    const char* message;
    int markCalls;
    int prepareCalls;
  };
  const std::vector<Case> cases = {
      {"categories", [](RunTest& t) { t.categories->markError = testError("Wait for the current category icon change to finish before restoring all category icons."); },
       "Wait for the current category icon change to finish before restoring all category icons.", 1, 0},
      {"saved icons", [](RunTest& t) { t.world.prepareSavedError = testError("The saved icons are damaged."); },
       "The saved icons are damaged.", 1, 0},
      {"appearance", [](RunTest& t) { t.appearance->prepareError = testError("The appearance changed."); },
       "The appearance changed.", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so call counts start at 0 again and an error set by the case before
    // does not carry over. The reset must come before arrange, which sets its error on the new
    // objects.
    appearance = std::make_shared<FakeAppearance>();
    categories = std::make_shared<FakeCategories>();
    world = FakeWorld{};
    // Each case ends with its plan kept; without this the next one would start by resuming that
    // plan.
    planStore->clearPlan();
    c.arrange(*this);
    makeController();
    runToEnd();
    EXPECT_EQ(*controller->status(), Status::failure(c.message));
    EXPECT_EQ(categories->markCalls, c.markCalls);
    EXPECT_EQ(appearance->prepareCalls, c.prepareCalls);
    // The helper preflight comes after all three preparations, so none of these failures may reach
    // it.
    EXPECT_TRUE(world.preflightRegistration.empty());
    const std::optional<IconRestoreAllPlan> plan = planStore->loadPlan();
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->requiresHelperInventoryAudit);
    EXPECT_TRUE(controller->hasPendingPlan());
  }
}

TEST_F(RunTest, UnreadablePendingPlanFailsAtThePlanStepAndStaysUntouched) {
  // The folder is made by hand because nothing has saved a plan yet, and the stream below does not
  // create missing folders.
  fs::create_directories(planStore->directoryURL);
  const fs::path primary = planStore->directoryURL / IconRestoreAllPlanStore::primaryFilename;
  // The temporary stream is closed at the end of this statement, so the damaged text is on disk
  // before the controller looks for a plan.
  std::ofstream(primary) << "{damaged";
  makeController();
  runToEnd();
  EXPECT_EQ(*controller->status(), Status::failure("The saved Restore All recovery plan is damaged."));
  // Without a readable plan the run must stop before it marks anything, since it could not record
  // what it is about to change.
  EXPECT_EQ(categories->markCalls, 0);
  std::ifstream in(primary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{damaged");
  // A plan file that cannot be read still counts as pending.
  EXPECT_TRUE(controller->hasPendingPlan());
}

TEST_F(RunTest, PreflightFailureEndsPartialAfterThePreparationsWithEverythingCounted) {
  // One call adds two units to the total: the ledger record itself and the direct target made from
  // its path.
  appearance->addLedger(fileIdentity(1), rules::AppliedTargetStatus::active(), "/Users/a/One");
  categories->marked = {"public.png"};
  world.prepared.candidates.push_back({"com.example.a", "/Applications/A.app", {}});
  world.preflightError = testError("Quillet Helper is not enabled.");
  makeController();
  runToEnd();
  // total = 1 target + 1 ledger record + 1 candidate + 1 category
  EXPECT_EQ(*controller->status(), Status::partial(0, 4, "Quillet Helper is not enabled."));
  // The preparations have already run when the preflight fails, but the reconciliation has not, so
  // 0 items are restored.
  EXPECT_EQ(appearance->prepareCalls, 1);
  EXPECT_EQ(appearance->reconcileCalls, 0);
  EXPECT_TRUE(planStore->loadPlan().has_value());
  EXPECT_TRUE(controller->hasPendingPlan());
}

TEST_F(RunTest, ProgressCountsEveryPhaseAndCapsAtTotal) {
  // Two ledger records (one with an override target), one saved application with its plan target, one
  // unresolved saved application, one direct-only target (a carried-over Finder backup), two categories.
  const IconRestoreAllDirectTarget viaLedger = fileTarget(1, "/Users/a/One");
  appearance->addLedger(fileIdentity(1), rules::AppliedTargetStatus::active(), "/Users/a/One");
  // Added without a path, this record counts as a ledger record but gives no direct target, which
  // is why the total has 3 targets and not 4.
  appearance->addLedger(fileIdentity(2), rules::AppliedTargetStatus::pendingApply());
  const IconRestoreAllDirectTarget app{rules::RuleTargetIdentity::application("com.example.a"), "/Applications/A.app",
                                       Source::finderBackup};
  const IconRestoreAllDirectTarget folder = fileTarget(3, "/Users/a/Folder", Source::finderBackup);
  // Stands for the plan of an earlier run. Its two targets are joined by the one from the ledger:
  // application, folder and One.
  planStore->createPlan({app, folder});
  world.prepared = {{{"com.example.a", "/Applications/A.app", {}}}, {"com.example.gone"}};
  // Reports the application as restored, so its target leaves the plan before the direct phase and
  // its icon is not restored twice.
  world.savedResult = {world.prepared, {"com.example.a"}, {}};
  world.savedInventory = {};
  categories->marked = {"public.jpeg", "public.png"};
  categories->report = {{"public.jpeg", "public.png"}, {"public.jpeg", "public.png"}, {}};
  appearance->report.restored = 2;
  setStrings(kModifiedFoldersKey, {"/Users/a/One", "/Users/a/Folder"});
  makeController();
  runToEnd();

  // The sum is 9 because one item may be counted in more than one phase: One is a target and a
  // ledger record, the application a target and a candidate. Targets released early are not added
  // to the completed count, so progress stops at 6 of 9.
  const std::int64_t total = 3 /*targets*/ + 2 /*ledger*/ + 1 /*candidate*/ + 1 /*unresolved*/ + 2 /*categories*/;
  std::vector<Status> progress = restoringStatuses();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), Status::restoring(0, total));
  // Progress may repeat a number but must not go back.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].completed, progress[i - 1].completed);
  // 2 ledger + 1 candidate + 1 direct target (the other two left the plan earlier) + 2 categories
  EXPECT_EQ(progress.back(), Status::restoring(6, total));
  // The unresolved application is reported; nothing else is left.
  EXPECT_EQ(*controller->status(),
            Status::partial(2 + 1 + 1 + 2, 1, "com.example.gone could not be found in a supported Applications folder."));
  // Of the three targets only the folder gets this far; One left with its ledger record and the
  // application with its saved icon.
  EXPECT_EQ(world.restoredIcons, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                     {"/Users/a/Folder", std::nullopt}}));
  EXPECT_EQ(world.invalidated, (std::vector<std::string>{"/Users/a/Folder"}));
  EXPECT_EQ(world.posted, (std::vector<std::vector<std::string>>{{"/Users/a/Folder"}}));
  EXPECT_FALSE(strings(kModifiedFoldersKey).has_value());  // both paths forgotten, the key removed
  const std::optional<IconRestoreAllPlan> plan = planStore->loadPlan();
  // The unresolved application makes the run partial, and a partial run keeps its plan even when
  // no target and no audit flag are left in it.
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->directTargets.empty());
  EXPECT_FALSE(plan->requiresHelperInventoryAudit);
  EXPECT_EQ(world.refreshed.size(), 2u);  // the two restored content types
  (void)viaLedger;
}

TEST_F(RunTest, ATargetWhoseRestoreFailedDuringTheReconciliationStaysInThePlan) {
  // Before: both records active. The reconciliation removes one record and turns the other to failed.
  fileTarget(1, "/Users/a/Released");
  fileTarget(2, "/Users/a/Failed");
  appearance->addLedger(fileIdentity(1), rules::AppliedTargetStatus::active(), "/Users/a/Released");
  appearance->addLedger(fileIdentity(2), rules::AppliedTargetStatus::active(), "/Users/a/Failed");
  // The first record is erased before the second is changed, so front() on the next line is the
  // record for inode 2, the failed item.
  appearance->reconcileEffect = [](rules::AppearanceSnapshot& snapshot) {
    snapshot.appliedLedger.erase(snapshot.appliedLedger.begin());
    snapshot.appliedLedger.front().status = rules::AppliedTargetStatus::failed("The icon could not be restored.");
  };
  appearance->report.failures.push_back({fileIdentity(2), "/Users/a/Failed",
                                         rules::AppearanceReconciliationFailure::Operation::restore,
                                         "The icon could not be restored."});
  // The wording differs from the reconciliation's failure on purpose for the check below: the
  // final message must be the text collected first, not this later one.
  world.restoreIconResults["/Users/a/Failed"] = testError("Failed’s original icon could not be restored.");
  setStrings(kModifiedFoldersKey, {"/Users/a/Released", "/Users/a/Failed"});
  makeController();
  runToEnd();

  // The released target is not tried again; the failed one goes through the direct phase and stays.
  EXPECT_EQ(world.restoredIcons, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                     {"/Users/a/Failed", std::nullopt}}));
  const std::optional<IconRestoreAllPlan> plan = planStore->loadPlan();
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->directTargets.size(), 1u);
  EXPECT_EQ(plan->directTargets.front().identity, fileIdentity(2));
  // Only the path that was really released is forgotten; the failed one stays under the key, so a
  // later run can still find it.
  EXPECT_EQ(strings(kModifiedFoldersKey), (std::vector<std::string>{"/Users/a/Failed"}));
  ASSERT_EQ(controller->status()->kind, Status::Kind::partial);
  EXPECT_EQ(controller->status()->message, "The icon could not be restored.");
  // the reconciliation, the direct restore, the audit's Finder count and its legacy path
  EXPECT_EQ(controller->status()->failed, 4);
  EXPECT_TRUE(controller->hasPendingPlan());
}

// The two Finder items still in the plan are one failure in the audit, not two, so the sum is 2 +
// 1 + 1 + 1 + 1 = 6.
TEST_F(RunTest, TwoFailuresAndOneHelperTransactionLeftEndPartialWithTheFirstText) {
  fileTarget(1, "/Users/a/One", Source::finderBackup);
  fileTarget(2, "/Users/a/Two", Source::finderBackup);
  planStore->createPlan({fileTarget(1, "/Users/a/One", Source::finderBackup),
                         fileTarget(2, "/Users/a/Two", Source::finderBackup)});
  world.restoreIconResults["/Users/a/One"] = testError("One failed.");
  world.restoreIconResults["/Users/a/Two"] = testError("Two failed.");
  const Item legacy = Item::make("com.example.l", State::legacy, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt).value();
  // The single inventory has to serve both the retirement and the check after it, as each of them
  // adds a failure for the same transaction.
  world.inventories = {HelperInventoryResult(std::vector<Item>{legacy})};
  makeController();
  runToEnd();
  ASSERT_EQ(controller->status()->kind, Status::Kind::partial);
  EXPECT_EQ(controller->status()->message, "One failed.");
  // two restores, the legacy transaction, "still owns 1 icon transaction.", the pending audit, 2 Finder items
  EXPECT_EQ(controller->status()->failed, 6);
  const std::optional<IconRestoreAllPlan> plan = planStore->loadPlan();
  ASSERT_TRUE(plan);
  // The flag may be dropped only when the helper has nothing left, so here it must still be set
  // for the next run.
  EXPECT_TRUE(plan->requiresHelperInventoryAudit);
  EXPECT_EQ(plan->directTargets.size(), 2u);
}

TEST_F(RunTest, HelperCleanupMessagesCountTransactionsInTheSingularAndPlural) {
  const Item a = Item::make("com.example.a", State::legacy, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt).value();
  const Item b = Item::make("com.example.b", State::legacy, std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt).value();
  struct Case {
    std::vector<Item> items;
    const char* text;
  };
  for (const Case& c : {Case{{a}, "The Helper still owns 1 icon transaction."},
                        Case{{a, b}, "The Helper still owns 2 icon transactions."}}) {
    SCOPED_TRACE(c.text);
    // The retirement sees an empty inventory; the check after it finds the transactions.
    world = FakeWorld{};
    world.inventories = {HelperInventoryResult(std::vector<Item>{}), HelperInventoryResult(c.items)};
    // The plan is not cleared between the cases. The second run resumes the plan its predecessor
    // kept, but that plan has no targets, so the counts are the same for both.
    makeController();
    runToEnd();
    EXPECT_EQ(*controller->status(), Status::partial(0, 2, c.text));  // and the audit's pending helper message
  }
  // The check's own text, through an inventory that fails only at the check.
  world = FakeWorld{};
  // The answers are used in order: the retirement gets the empty list and succeeds, and the check
  // after it gets the error, whose text is appended to the message.
  world.inventories = {HelperInventoryResult(std::vector<Item>{}), HelperInventoryResult(testError("gone"))};
  makeController();
  runToEnd();
  EXPECT_EQ(controller->status()->message, "The Helper cleanup could not be verified: gone");
}

TEST_F(RunTest, APlanRewrittenElsewhereTurnsTheFinalClearIntoPartial) {
  makeController();
  // Set after makeController, which works because the hook is looked up in the world when the
  // inventory is asked for.
  world.onSavedInventory = [&] {
    // Another window saves the plan while the audit runs.
    const IconRestoreAllPlanStore other(planStore->directoryURL);
    const IconRestoreAllPlan current = *other.loadPlan();
    // Passing the revision just read lets this save through and raises it from 2 to 3. The
    // controller still holds 2, so its final clear is refused.
    other.savePlan(current, current.revision);
  };
  runToEnd();
  ASSERT_EQ(controller->status()->kind, Status::Kind::partial);
  EXPECT_EQ(controller->status()->failed, 1);
  EXPECT_EQ(controller->status()->message, "Restore All changed in another window (current 3, expected 2).");
  // The refused clear must leave the other window's plan on disk, although this run itself had
  // nothing left to do.
  EXPECT_TRUE(planStore->loadPlan().has_value());
  EXPECT_TRUE(controller->hasPendingPlan());
}

TEST_F(RunTest, PhaseErrorsAreCollectedAndTheRunGoesOn) {
  world.prepared.candidates.push_back({"com.example.a", "/Applications/A.app", {}});
  world.savedRestoreError = testError("The saved icons could not be restored.");
  categories->marked = {"public.png"};
  categories->restoreError = testError("The category icons could not be restored.");
  // An application that is not installed counts as a failure of the reconciliation. That phase
  // comes before the saved icons and the categories, so its text becomes the final message.
  appearance->report.unavailableApplicationBundleIdentifiers = {"com.example.missing"};
  makeController();
  runToEnd();
  ASSERT_EQ(controller->status()->kind, Status::Kind::partial);
  EXPECT_EQ(controller->status()->message,
            "com.example.missing is not currently installed in a supported Applications folder.");
  // One failure from each of the three phases: the missing application, the saved icons and the
  // categories.
  EXPECT_EQ(controller->status()->failed, 3);
  // completed never counted the failed phases: 0 ledger records, no candidates, no categories attempted.
  EXPECT_EQ(restoringStatuses().back(), Status::restoring(0, 2));
}

}  // namespace
}  // namespace quillet::restoreall::testing
