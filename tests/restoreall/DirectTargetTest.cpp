// Restoring one direct target, taking a restored target out of the plan, and forgetting legacy paths.
#include "ControllerTestSupport.h"

namespace quillet::restoreall::testing {
namespace {

// Drives one controller against a scripted world, a real plan store and the saved defaults, and
// checks both the outcome and what is left behind. restore() waits for the asynchronous result and
// returns a variant: the restored path on success, a platform::Error on failure, so refusals are
// read as values. Removal instead changes the caller's plan in place and throws when the store has
// moved on. The tests begin with makeController() and then fill world, planStore or defaults
// before the call under test.
class DirectTargetTest : public ControllerFixture {
 protected:
  DirectTargetRestoreResult restore(const IconRestoreAllDirectTarget& target) {
    return await(controller->restoreDirectTarget(target, finder::SystemIconRefreshDisposition::immediate()));
  }
};

TEST_F(DirectTargetTest, ItemsKeptForReviewFailWithTheirCodeAndNameAndAreNotTouched) {
  makeController();
  // A legacy target fails even though the item exists with a custom icon; nothing is classified.
  const IconRestoreAllDirectTarget legacy = fileTarget(1, "/Users/a/Old Folder/", Source::legacyModifiedPath);
  // Acts as a tripwire: classification errors come back unchanged, as the deleted item below
  // shows, so classifying this path would yield this error instead of code 3.
  world.classifyErrors["/Users/a/Old Folder/"] = testError("must not be classified");
  DirectTargetRestoreResult result = restore(legacy);
  ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
  const platform::Error& code3 = std::get<platform::Error>(result);
  EXPECT_EQ(code3.domain, "orvex.Quillet.RestoreAll");
  EXPECT_EQ(code3.code, 3);
  EXPECT_EQ(code3.description,
            "Old Folder came from an older Quillet version without a verified original-icon backup. Its current icon "
            "was preserved for manual review.");
  EXPECT_EQ(code3.userInfo, nlohmann::json({{"NSLocalizedDescription", code3.description}}));

  // The path now names another file (same path, another inode): code 2.
  const IconRestoreAllDirectTarget moved{fileIdentity(2), "/Users/a/Report.pdf", Source::finderBackup};
  // Called for its effect on the world: the path now holds inode 3 while moved still expects inode
  // 2, and the returned target is dropped.
  fileTarget(3, "/Users/a/Report.pdf");
  result = restore(moved);
  ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
  EXPECT_EQ(std::get<platform::Error>(result).code, 2);
  EXPECT_EQ(std::get<platform::Error>(result).description,
            "Report.pdf changed identity, so its saved icon was preserved for review.");

  // A deleted item: the classification's error, unchanged.
  const IconRestoreAllDirectTarget gone{fileIdentity(4), "/Users/a/Gone", Source::finderBackup};
  world.classifyErrors["/Users/a/Gone"] = platform::posixFileError("/Users/a/Gone", ENOENT);
  result = restore(gone);
  ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
  EXPECT_EQ(std::get<platform::Error>(result), platform::posixFileError("/Users/a/Gone", ENOENT));
  // Checked once at the end, so it covers all three refusals: none reached the icon restore.
  EXPECT_TRUE(world.restoredIcons.empty());
}

TEST_F(DirectTargetTest, TheFinderRestoreGetsTheBundleIdentifierOnlyForApplications) {
  makeController();
  rules::RuleTarget app;
  app.identity = rules::RuleTargetIdentity::application("com.example.editor");
  app.url = "/Applications/Editor.app";
  // The key ends in a slash but app.url does not, so the later checks can tell the classified path
  // from the target's own path hint.
  world.classified["/Applications/Editor.app/"] = app;
  const IconRestoreAllDirectTarget appTarget{app.identity, "/Applications/Editor.app/", Source::finderBackup};
  const IconRestoreAllDirectTarget fileTargetValue = fileTarget(5, "/Users/a/Notes.txt", Source::finderBackup);
  world.restoreIconResults["/Users/a/Notes.txt"] = testError("The backup is damaged.");

  DirectTargetRestoreResult result = restore(appTarget);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "/Applications/Editor.app");  // the classified, standardised path
  result = restore(fileTargetValue);
  ASSERT_TRUE(std::holds_alternative<platform::Error>(result));
  EXPECT_EQ(std::get<platform::Error>(result).description, "The backup is damaged.");
  // The failed restore is listed too, which shows the call was made; the file entry has no bundle
  // identifier.
  EXPECT_EQ(world.restoredIcons, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                     {"/Applications/Editor.app", "com.example.editor"},
                                     {"/Users/a/Notes.txt", std::nullopt}}));
}

TEST_F(DirectTargetTest, RemovingATargetSavesThePlanOnlyWhenItsIdentityIsThere) {
  makeController();
  const IconRestoreAllDirectTarget a = fileTarget(1, "/Users/a/A");
  const IconRestoreAllDirectTarget b = fileTarget(2, "/Users/a/B");
  IconRestoreAllPlan plan = planStore->createPlan({a, b});
  ASSERT_EQ(plan.revision, 1u);

  // Not in the plan: nothing saved, the revision unchanged.
  controller->removeDirectTarget(fileTarget(9, "/Users/a/Z"), plan);
  EXPECT_EQ(plan.revision, 1u);
  EXPECT_EQ(planStore->loadPlan()->revision, 1u);

  // Matched by identity alone (another path hint and source).
  controller->removeDirectTarget(IconRestoreAllDirectTarget{fileIdentity(1), "/elsewhere", Source::legacyModifiedPath}, plan);
  // One removal is one save: the revision goes from 1 to 2 in the caller's plan, and the stored
  // copy matches it.
  EXPECT_EQ(plan.revision, 2u);
  ASSERT_EQ(plan.directTargets.size(), 1u);
  EXPECT_EQ(plan.directTargets.front().identity, fileIdentity(2));
  EXPECT_EQ(*planStore->loadPlan(), plan);

  // An entry of the plan itself as the argument.
  controller->removeDirectTarget(plan.directTargets.front(), plan);
  // Removing the last target keeps an empty plan at revision 3. The argument came from the vector
  // being shrunk, so its identity must not be read after the element is erased.
  EXPECT_TRUE(plan.directTargets.empty());
  EXPECT_EQ(plan.revision, 3u);
}

TEST_F(DirectTargetTest, RemovingAfterAnotherWindowSavedFailsStaleAndKeepsThePlan) {
  makeController();
  IconRestoreAllPlan plan = planStore->createPlan({fileTarget(1, "/Users/a/A")});
  const IconRestoreAllPlanStore other(planStore->directoryURL);
  // Moves the stored plan past revision 1 while the local plan still holds 1, so the next save
  // through the controller is based on an outdated revision.
  other.savePlan(plan, plan.revision);
  const IconRestoreAllPlan before = plan;
  try {
    controller->removeDirectTarget(plan.directTargets.front(), plan);
    FAIL() << "expected the stale-revision error";
  } catch (const IconRestoreAllPlanStore::StoreError& error) {
    EXPECT_EQ(error.kind(), IconRestoreAllPlanStore::StoreError::Kind::staleRevision);
  }
  // The throw must leave the caller's plan whole: the target may not vanish from memory when the
  // save did not happen.
  EXPECT_EQ(plan, before);
}

TEST_F(DirectTargetTest, ForgettingALegacyPathRewritesBothListsAndRemovesEmptyOnes) {
  makeController();
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> apps;
    std::string path;
    // nullopt means the key is gone from defaults, which differs from a key holding an empty list.
    std::optional<std::vector<std::string>> foldersAfter;
    std::optional<std::vector<std::string>> appsAfter;
  };
  const std::vector<Case> cases = {
      {"last entry of modifiedApps", {"/Users/a/F"}, {"/Applications/X.app"}, "/Applications/X.app",
       std::vector<std::string>{"/Users/a/F"}, std::nullopt},
      {"listed twice", {"/Users/a/F", "/Users/a/G", "/Users/a/F"}, {"/Users/a/F", "/Applications/Y.app"}, "/Users/a/F",
       std::vector<std::string>{"/Users/a/G"}, std::vector<std::string>{"/Applications/Y.app"}},
      {"not listed", {"/Users/a/F"}, {"/Applications/Y.app"}, "/Users/a/Other",
       std::vector<std::string>{"/Users/a/F"}, std::vector<std::string>{"/Applications/Y.app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are written anew for each case, so nothing carries over from the one before.
    setStrings(kModifiedFoldersKey, c.folders);
    setStrings(kModifiedAppsKey, c.apps);
    controller->forgetLegacyModifiedPath(c.path);
    EXPECT_EQ(strings(kModifiedFoldersKey), c.foldersAfter);
    EXPECT_EQ(strings(kModifiedAppsKey), c.appsAfter);
  }
  // An argument that is itself an entry of the list being rewritten.
  setStrings(kModifiedFoldersKey, {"/Users/a/H"});
  defaults->remove(kModifiedAppsKey);
  const std::vector<std::string> listed = *strings(kModifiedFoldersKey);
  controller->forgetLegacyModifiedPath(listed.front());
  EXPECT_FALSE(strings(kModifiedFoldersKey).has_value());
}

}  // namespace
}  // namespace quillet::restoreall::testing
