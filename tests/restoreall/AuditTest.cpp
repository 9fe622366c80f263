// The ownership audit after Restore All: its messages, their order, the singular and plural forms, and that a
// store that cannot be read never hides the others.
#include "ControllerTestSupport.h"

namespace quillet::restoreall::testing {
namespace {

// Runs the audit on its own, without a restore before it, and checks the exact list of messages it
// returns. A test arranges the fakes in the fixture's world, the live appearance and category
// fakes, and the real defaults and backup folder, then hands the audit a plan. The controller
// copies its store pointers when it is made, so a test that replaces a store must call
// makeController again. Messages are compared as a whole vector in most places, so wording, order
// and the absence of extra lines are tested together.
class AuditTest : public ControllerFixture {
 protected:
  std::vector<std::string> audit(const IconRestoreAllPlan& plan) {
    return await(controller->auditRemainingOwnership(plan, appearance, categories));
  }
  // The flag alone is enough to produce the pending Helper message, so it is turned off here to
  // leave a plan that contributes no line of its own.
  IconRestoreAllPlan cleanPlan() {
    IconRestoreAllPlan plan;
    plan.requiresHelperInventoryAudit = false;
    return plan;
  }
};

TEST_F(AuditTest, NothingLeftGivesNoMessageAndCreatesTheBackupFolderAndLock) {
  makeController();
  // Making the controller must not create the folder yet; this check makes the audit below the
  // step that does it.
  EXPECT_FALSE(fs::exists(backupStore->directoryURL));
  EXPECT_TRUE(audit(cleanPlan()).empty());
  EXPECT_TRUE(fs::is_directory(backupStore->directoryURL));
  // The mask drops bits outside the nine access bits before comparing, so the folder must be
  // exactly 0700 and, further down, the lock file exactly 0600.
  EXPECT_EQ(fs::status(backupStore->directoryURL).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path lock = backupStore->directoryURL / backupStore->lockFilename;
  ASSERT_TRUE(fs::is_regular_file(lock));
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AuditTest, EveryStoreThatStillOwnsSomethingSpeaksInTheFixedOrder) {
  makeController();
  IconRestoreAllPlan plan;
  plan.requiresHelperInventoryAudit = true;
  // Two targets still listed in the plan give the line "2 Finder items".
  plan.directTargets = {fileTarget(1, "/Users/a/A"), fileTarget(2, "/Users/a/B")};
  appearance->addLedger(fileIdentity(3), rules::AppliedTargetStatus::active());
  appearance->addLedger(fileIdentity(4), rules::AppliedTargetStatus::quarantined("held"));
  // Three records are added but the expected count is 2: active and quarantined records still own
  // an icon, while a failed one does not.
  appearance->addLedger(fileIdentity(5), rules::AppliedTargetStatus::failed("no"));
  categories->held = 2;
  categories->saved = 3;
  // The two lists are counted separately: the one inventory item gives "1 system application
  // icons", and the two identifiers in the second list give "2 saved system applications".
  world.savedInventory = {{{"com.example.a", "/Applications/A.app", {}}}, {"com.example.x", "com.example.y"}};
  setStrings(kModifiedAppsKey, {"/Applications/Old.app", "/Applications/Older.app", "/Applications/Oldest.app"});
  EXPECT_EQ(audit(plan), (std::vector<std::string>{
                             "The Helper ownership audit is still pending.",
                             "2 Finder items remain pending.",
                             "2 appearance records remain pending.",
                             "2 category icons remain pending.",
                             "3 saved category icons remain pending.",
                             "1 system application icons remain pending.",
                             "2 saved system applications remain unresolved.",
                             "3 legacy icon records has no verified backup and needs manual review.",
                         }));
}

TEST_F(AuditTest, FailuresBecomeTheirStoresMessageAndTheAuditGoesOn) {
  makeController();
  world.savedAppearanceError = testError("The appearance document is damaged.");
  categories->savedError = testError("The category icon state is unavailable.");
  world.savedInventoryError = testError("The saved icons are damaged.");
  // The temporary stream is closed at the end of this statement, so the file exists on disk before
  // the store below is pointed at it. A regular file in the folder's place makes the store fail to
  // open.
  std::ofstream(dir / "NotADirectory") << "x";
  backupStore = std::make_shared<finder::FinderIconBackupStore>(dir / "NotADirectory");
  // The first controller still holds the old backup store, so a new one is needed for the failing
  // store to take effect.
  makeController();
  setStrings(kModifiedFoldersKey, {"/Users/a/Old"});
  const std::vector<std::string> messages = audit(cleanPlan());
  // A fatal check, because the lines below index the vector up to 4.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], "Saved appearance ownership could not be verified: The appearance document is damaged.");
  EXPECT_EQ(messages[1], "Saved category icon ownership could not be verified: The category icon state is unavailable.");
  EXPECT_EQ(messages[2], "Saved system icon ownership could not be verified: The saved icons are damaged.");
  // Only the beginning is compared, since the rest is the error text of the file system and not
  // one the test scripts.
  EXPECT_EQ(messages[3].rfind("Saved Finder icon ownership could not be verified: ", 0), 0u);
  // The single legacy path gives the singular "record", where three paths in the test above give
  // "records". It also shows that four failures in a row do not stop the last step.
  EXPECT_EQ(messages[4], "1 legacy icon record has no verified backup and needs manual review.");
}

TEST_F(AuditTest, AppearanceIsJudgedLiveFirstThenBySavedDocument) {
  struct Case {
    const char* name;
    std::function<void(AuditTest&)> arrange;
    std::vector<std::string> expected;
  };
  // Expected lists hold both outcomes: a count when ledger records are restorable, and the general
  // ownership line when only a theme or an override remains.
  const std::vector<Case> cases = {
      {"saved theme, clean live store",
       [](AuditTest& t) { t.world.savedAppearance.activeTheme = rules::ActiveIconTheme{}; },
       {"Appearance icon ownership remains pending."}},
      {"saved override, clean live store",
       [](AuditTest& t) { t.world.savedAppearance.itemOverrides.push_back(rules::ItemIconOverride{}); },
       {"Appearance icon ownership remains pending."}},
      {"unreadable saved document, clean live store",
       [](AuditTest& t) { t.world.savedAppearanceError = testError("damaged"); },
       {"Saved appearance ownership could not be verified: damaged"}},
      {"unreadable saved document, live store restorable",
       [](AuditTest& t) {
         // Both facts are reported, with the failed read of the saved document placed before the
         // live count. A pendingApply record counts as restorable, hence 1.
         t.world.savedAppearanceError = testError("damaged");
         t.appearance->addLedger(fileIdentity(1), rules::AppliedTargetStatus::pendingApply());
       },
       {"Saved appearance ownership could not be verified: damaged", "1 appearance records remain pending."}},
      {"live override without a pending record",
       [](AuditTest& t) { t.appearance->current.itemOverrides.push_back(rules::ItemIconOverride{}); },
       {"Appearance icon ownership remains pending."}},
      {"only failed and unavailable records",
       [](AuditTest& t) {
         t.appearance->addLedger(fileIdentity(1), rules::AppliedTargetStatus::failed("x"));
         t.appearance->addLedger(fileIdentity(2), rules::AppliedTargetStatus::unavailable("y"));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The world is replaced before makeController because the controller takes the world's probe
    // pointer when it is made. Categories stay as they are, since no case changes them.
    world = FakeWorld{};
    appearance = std::make_shared<FakeAppearance>();
    makeController();
    c.arrange(*this);
    EXPECT_EQ(audit(cleanPlan()), c.expected);
  }
}

}  // namespace
}  // namespace quillet::restoreall::testing
