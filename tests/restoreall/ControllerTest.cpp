// The controller's own behaviour: launch state from the plan on disk, refusals, the start, the cancelled start,
// the success dismissal, what counts as restorable work, the legacy path lists and the store probe.
#include <fstream>

#include "ControllerTestSupport.h"

namespace quillet::restoreall::testing {
namespace {

// Drives the controller through its public calls and reads back its status, lease, plan file and
// log. Since the main executor and the clock are manual, a test can look at the state between
// beginRestoreAll and the first step of the run, then let the run go on with runUntil or runToEnd.
// State that must exist at launch is written to disk before makeController, because the pending
// plan is looked up when the controller is made. The store probe is tested twice: through a
// refresh with a scripted answer, and directly as a static function with its own services.
class ControllerTest : public ControllerFixture {};

TEST_F(ControllerTest, MissingPlanAtLaunchIsNotPendingAndLogsNothing) {
  makeController();
  EXPECT_FALSE(controller->hasPendingPlan());
  EXPECT_FALSE(controller->isRestoring());
  EXPECT_FALSE(controller->status().has_value());
  EXPECT_FALSE(sink->contains("Restore All recovery plan"));
}

TEST_F(ControllerTest, UnreadablePlanAtLaunchKeepsRestoreAllArmedWithOneLogLine) {
  fs::create_directories(planStore->directoryURL);
  // Text that is not valid JSON makes the load fail instead of reporting a missing plan. The
  // folder has to be created by hand above, since neither the fixture nor the store's constructor
  // has been relied on to make it.
  std::ofstream(planStore->directoryURL / IconRestoreAllPlanStore::primaryFilename) << "{not json";
  makeController();
  EXPECT_TRUE(controller->hasPendingPlan());
  int lines = 0;
  for (const platform::LogRecord& record : sink->records()) {
    // Comparing with 0 demands that the message starts with this text, and counting instead of
    // searching catches a second line for the same failure.
    if (record.message.find("Restore All recovery plan is unreadable; keeping Restore All armed: ") == 0) ++lines;
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(ControllerTest, PlanOnDiskAtLaunchIsPendingAndMakesWorkRestorable) {
  // Even a plan with no content counts: the presence of the file makes the controller pending, and
  // that alone makes work restorable while the stores are empty.
  planStore->createPlan({});
  makeController();
  EXPECT_TRUE(controller->hasPendingPlan());
  EXPECT_TRUE(controller->hasRestorableWork(*appearance, *categories));  // every store empty
}

TEST_F(ControllerTest, BusyNeighboursRefuseTheStartWithoutTouchingAnythingElse) {
  struct Case {
    const char* name;
    bool otherBusy;
    bool categoriesBusy;
    bool ordinaryLease;
  };
  // Each case sets exactly one of the three reasons, so a refusal can only come from that one.
  for (const Case& c : {Case{"item actions or theme busy", true, false, false},
                        Case{"category content type busy", false, true, false},
                        Case{"ordinary lease held", false, false, true}}) {
    SCOPED_TRACE(c.name);
    makeController();
    statuses.clear();
    categories->busy = c.categoriesBusy;
    std::optional<mutations::IconMutationCoordinator::Lease> lease;
    // An ordinary lease held by somebody else must block the start, just like the two busy flags.
    if (c.ordinaryLease) lease = coordinator->beginLease();
    controller->beginRestoreAll(appearance, categories, c.otherBusy);
    ASSERT_TRUE(controller->status());
    EXPECT_EQ(*controller->status(), Status::failure(kBusyRefusalMessage));
    EXPECT_FALSE(controller->isRestoring());
    // The refusal must leave no Restore All lease behind, or later icon changes would stay
    // blocked.
    EXPECT_FALSE(coordinator->restoreAllLeaseID().has_value());
    // Gives a run that was started by mistake the chance to execute, so that the zero mark calls
    // and the missing plan below mean something.
    main->runPending();
    EXPECT_EQ(categories->markCalls, 0);
    EXPECT_FALSE(planStore->loadPlan().has_value());
    // The coordinator is shared by all rounds of the loop, so the lease is given back before the
    // next case.
    if (lease) coordinator->endLease(*lease);
    categories->busy = false;
  }
}

TEST_F(ControllerTest, StartSetsPreparingBeforeAnySuspensionAndASecondStartChangesNothing) {
  makeController();
  controller->dismissStatus();
  controller->beginRestoreAll(appearance, categories, false);
  ASSERT_TRUE(controller->status());
  // The executor has not been turned since the start, so this status must have been set inside the
  // call itself.
  EXPECT_EQ(*controller->status(), Status::preparing());
  EXPECT_TRUE(controller->isRestoring());
  const std::size_t changes = statuses.size();
  // The busy flag would turn the status into a failure if it were read. An unchanged number of
  // status signals shows that the running check comes first.
  controller->beginRestoreAll(appearance, categories, true);  // would be refused if it were looked at
  EXPECT_EQ(statuses.size(), changes);
  EXPECT_EQ(*controller->status(), Status::preparing());
  controller->dismissStatus();  // nothing while a run goes on
  EXPECT_TRUE(controller->status().has_value());
  ASSERT_TRUE(main->runUntil([&] { return !controller->isRestoring(); }, std::chrono::seconds(20)));
  // With every store empty the run still succeeds, with a count of 0, and the lease is released at
  // its end.
  EXPECT_EQ(*controller->status(), Status::succeeded(0));
  EXPECT_FALSE(coordinator->restoreAllLeaseID().has_value());
}

TEST_F(ControllerTest, LeaseEndedBeforeTheRunTaskStartsReportsACancelledStart) {
  makeController();
  controller->beginRestoreAll(appearance, categories, false);
  const std::optional<rules::UUID> id = coordinator->restoreAllLeaseID();
  ASSERT_TRUE(id);
  // The lease is rebuilt from the published identifier and ended before the executor runs
  // anything, so the run finds its lease gone when its turn comes.
  coordinator->endLease({*id, mutations::IconMutationCoordinator::Lease::Kind::restoreAll});
  ASSERT_TRUE(main->runUntil([&] { return !controller->isRestoring(); }, std::chrono::seconds(20)));
  EXPECT_EQ(*controller->status(), Status::failure(kCancelledBeforeStartMessage));
  // Zero waits for the startup replay, together with no plan on disk, shows that the run stopped
  // before its first outside step.
  EXPECT_EQ(world.waitedForReplay, 0);
  EXPECT_FALSE(planStore->loadPlan().has_value());
}

TEST_F(ControllerTest, SuccessStatusIsClearedFourSecondsLaterUnlessANewRunStarts) {
  makeController();
  runToEnd();
  ASSERT_EQ(*controller->status(), Status::succeeded(0));
  // The limit is tested from both sides: at 3999 ms the status still stands, and one more
  // millisecond makes 4000 and clears it. Advancing the clock is not enough by itself; the
  // executor must be turned for the waiting code to continue.
  clock->advance(std::chrono::milliseconds(3999));
  main->runPending();
  EXPECT_TRUE(controller->status().has_value());
  clock->advance(std::chrono::milliseconds(1));
  main->runPending();
  EXPECT_FALSE(controller->status().has_value());

  // A new start within the four seconds cancels the dismissal; its preparing status is not cleared by it.
  runToEnd();
  ASSERT_EQ(*controller->status(), Status::succeeded(0));
  clock->advance(std::chrono::seconds(2));
  // The failing preflight makes this second run end as partial, so its final status cannot be
  // mistaken for the success left by the first run.
  world.preflightError = testError("The Helper is not ready.");
  controller->beginRestoreAll(appearance, categories, false);
  EXPECT_EQ(*controller->status(), Status::preparing());
  // 2 s plus 3 s is 5 s after the first success, past the 4 s mark, so a dismissal that had
  // survived the new start would have fired here.
  clock->advance(std::chrono::seconds(3));
  main->runPending();
  ASSERT_TRUE(main->runUntil([&] { return !controller->isRestoring(); }, std::chrono::seconds(20)));
  EXPECT_EQ(controller->status()->kind, Status::Kind::partial);
}

TEST_F(ControllerTest, DismissStatusCancelsThePendingDismissalAndClearsTheStatus) {
  makeController();
  runToEnd();
  EXPECT_TRUE(controller->hasPendingSuccessDismissal());
  controller->dismissStatus();
  EXPECT_FALSE(controller->status().has_value());
  // Clearing the status is not enough; the waiting dismissal must go too, or it could later clear
  // the status of something newer.
  EXPECT_FALSE(controller->hasPendingSuccessDismissal());
}

TEST_F(ControllerTest, RestorableWorkComesFromMemoryAndDefaultsOnly) {
  makeController();
  // The scripted probe would answer true, so false here shows that the probe has not been asked
  // and nothing was read from the indexed stores.
  EXPECT_FALSE(controller->hasRestorableWork(*appearance, *categories));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"legacy path only", [&] { setStrings(kModifiedAppsKey, {"/Applications/Old.app"}); },
       [&] { defaults->remove(kModifiedAppsKey); }},
      {"category override in memory", [&] { categories->held = 1; }, [&] { categories->held = 0; }},
      {"active ledger record", [&] { appearance->addLedger(fileIdentity(7), rules::AppliedTargetStatus::active()); },
       [&] { appearance->current.appliedLedger.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_TRUE(controller->hasRestorableWork(*appearance, *categories));
    c.undo();
    // Checking for false after each undo proves that the case just tested was the sole source of
    // work and does not leak into the next.
    EXPECT_FALSE(controller->hasRestorableWork(*appearance, *categories));
  }
  // A failed ledger record carries no changed icon.
  appearance->addLedger(fileIdentity(8), rules::AppliedTargetStatus::failed("no"));
  EXPECT_FALSE(controller->hasRestorableWork(*appearance, *categories));
}

TEST_F(ControllerTest, LegacyPathsAreAbsoluteUniqueAndInFirstSeenOrder) {
  makeController();
  // "/" and the relative path are dropped, and so is the second Docs. X.app is kept from this
  // list, so its repeat in the applications list is skipped and only Y.app is added; the empty
  // string there is dropped as well.
  setStrings(kModifiedFoldersKey, {"/Users/a/Docs", "/", "relative/path", "/Users/a/Docs", "/Applications/X.app"});
  setStrings(kModifiedAppsKey, {"/Applications/X.app", "/Applications/Y.app", ""});
  EXPECT_EQ(controller->legacyModifiedPaths(),
            (std::vector<std::string>{"/Users/a/Docs", "/Applications/X.app", "/Applications/Y.app"}));
  // A list that is not all strings reads as empty.
  platform::plist::Array mixed{platform::plist::Value(std::string("/Users/a/B")), platform::plist::Value(std::int64_t{3})};
  // The one number makes the whole folder list unusable, including its valid path. X.app now comes
  // from the applications list, which is still intact.
  defaults->set(kModifiedFoldersKey, platform::plist::Value(mixed));
  EXPECT_EQ(controller->legacyModifiedPaths(), (std::vector<std::string>{"/Applications/X.app", "/Applications/Y.app"}));
}

TEST_F(ControllerTest, RefreshPublishesTheProbeAnswerFromTheUtilityQueue) {
  makeController();
  world.probe->answer = true;
  // await turns the main executor until the probe's answer has come back from the other queue and
  // has been published.
  await(controller->refreshIndexedStoreWork());
  EXPECT_TRUE(controller->hasIndexedStoreWork());
  EXPECT_TRUE(controller->hasRestorableWork(*appearance, *categories));
  world.probe->answer = false;
  await(controller->refreshIndexedStoreWork());
  EXPECT_FALSE(controller->hasIndexedStoreWork());
  // Two refreshes give two calls, so making the controller does not probe by itself.
  EXPECT_EQ(world.probe->calls, 2);
}

TEST_F(ControllerTest, ProbeCountsEveryFailureAsWork) {
  // This baseline reports no work. Every case below alters one service of a copy, so a true answer
  // is due to that change alone.
  IconRestoreAllController::ProbeServices services;
  services.finderBackupStore = backupStore;
  services.restoreInventory = [] { return systemicons::SystemIconOverrideRestoreInventory{}; };
  services.isHelperEnabled = [] { return false; };
  services.inventoryTransactions = [](auto, auto completion) { completion(HelperInventoryResult(std::vector<Item>{})); };
  EXPECT_FALSE(IconRestoreAllController::probeIndexedStoreWork(services));  // the helper not enabled, stores empty

  struct Case {
    const char* name;
    std::function<void(IconRestoreAllController::ProbeServices&)> arrange;
  };
  const std::vector<Case> cases = {
      {"damaged override store",
       [](auto& s) { s.restoreInventory = []() -> systemicons::SystemIconOverrideRestoreInventory {
                       throw platform::ErrorException(testError("The saved icons are damaged."));
                     }; }},
      {"an unresolved saved application",
       [](auto& s) { s.restoreInventory = [] {
                       return systemicons::SystemIconOverrideRestoreInventory{{}, {"com.example.gone"}};
                     }; }},
      {"backup lock cannot be taken",
       [this](auto& s) {
         std::ofstream(dir / "NotADirectory") << "x";
         s.finderBackupStore = std::make_shared<finder::FinderIconBackupStore>(dir / "NotADirectory");
       }},
      {"helper enabled, inventory fails",
       [](auto& s) {
         s.isHelperEnabled = [] { return true; };
         s.inventoryTransactions = [](auto, auto completion) { completion(HelperInventoryResult(testError("down"))); };
       }},
      {"helper enabled, inventory never answers",
       [](auto& s) {
         s.isHelperEnabled = [] { return true; };
         // The completion is never called, so the probe has to give up by its timeout; 1 ms keeps
         // the test short.
         s.inventoryTimeout = std::chrono::milliseconds(1);
         s.inventoryTransactions = [](auto, auto) {};
       }},
      {"helper enabled, one transaction left",
       [](auto& s) {
         s.isHelperEnabled = [] { return true; };
         s.inventoryTransactions = [](auto, auto completion) {
           completion(HelperInventoryResult(
               std::vector<Item>{Item::make("com.example.a", State::manifested, std::string(64, 'a'), 1,
                                            std::nullopt, std::nullopt, std::nullopt).value()}));
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that a broken store or an enabled helper does not carry over. The
    // check after the loop depends on the baseline being unchanged.
    IconRestoreAllController::ProbeServices changed = services;
    c.arrange(changed);
    EXPECT_TRUE(IconRestoreAllController::probeIndexedStoreWork(changed));
  }
  // Helper enabled with an empty inventory: no work.
  services.isHelperEnabled = [] { return true; };
  EXPECT_FALSE(IconRestoreAllController::probeIndexedStoreWork(services));
}

}  // namespace
}  // namespace quillet::restoreall::testing
