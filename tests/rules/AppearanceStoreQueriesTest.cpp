// The store's read-only questions: which folders to watch, which icon one item would get, and whether Restore
// All has anything to undo.
#include <gtest/gtest.h>

#include "rules/AppearanceStore.h"
#include "AppearanceStoreTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;

// The tests build a document, hand it to a store through an in-memory persistence and check the
// store's answers, without changing the store afterwards. The document must be complete before
// this call, because later edits to the test's copy do not reach the store. The questions about
// watched folders and restorable state use made-up paths. The resolution tests use real
// directories in a temporary folder, since there the place of the target's path relative to the
// roots decides the result.
std::unique_ptr<AppearanceStore> storeWith(AppearanceSnapshot document) {
  auto persistence = std::make_shared<MemoryPersistence>();
  persistence->stored = std::move(document);
  return makeStore(persistence);
}

IconRule enabled(const char* id, RuleMatcher matcher, const char* icon = "x") { return rule(id, std::move(matcher), icon); }

// Neither having a root nor having a rule or theme is enough: both matchers here name
// applications, so no folder needs watching.
TEST(MonitoredRoots, ApplicationOnlyStateWatchesNothing) {
  AppearanceSnapshot s;
  s.roots = {root("11111111-1111-1111-1111-111111111111", "/r")};
  s.userRules = {enabled("aaaaaaaa-0000-0000-0000-000000000001", RuleMatcher::application("com.example.a"))};
  s.activeTheme = theme(1, "T", {assignment("a", RuleMatcher::application("com.example.b"))});
  EXPECT_TRUE(storeWith(s)->monitoredRootPaths().empty());
}

// The result is sorted by path, not in list order: /zeta is the first root but comes last. Two
// roots with different ids share /alpha, which is listed once, and the rule's own location /middle
// is merged in.
TEST(MonitoredRoots, OneFolderRuleWatchesEveryRootAndLocationOnceInOrder) {
  AppearanceSnapshot s;
  s.roots = {root("22222222-2222-2222-2222-222222222222", "/zeta"), root("11111111-1111-1111-1111-111111111111", "/alpha"),
             root("33333333-3333-3333-3333-333333333333", "/alpha")};
  IconRule folders = enabled("aaaaaaaa-0000-0000-0000-000000000001", RuleMatcher::folderName("docs"));
  folders.locations = std::vector<RuleRoot>{root("44444444-4444-4444-4444-444444444444", "/middle")};
  s.userRules = {folders};
  EXPECT_EQ(storeWith(s)->monitoredRootPaths(), (std::vector<std::string>{"/alpha", "/middle", "/zeta"}));
}

// The tests change the document first and then make their store from it.
class ResolvedAssignmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "root" / "sub");
    fs::create_directories(dir.path() / "outside");
    // Immediate traversal covers only the direct children of the root, so a file in root/sub is
    // out of reach.
    document.roots = {root("11111111-1111-1111-1111-111111111111", (dir.path() / "root").string(), RuleTraversal::immediate)};
    document.userRules = {enabled("aaaaaaaa-0000-0000-0000-000000000001", RuleMatcher::contentType("public.plain-text", Text("txt")), "rule"),
                          enabled("aaaaaaaa-0000-0000-0000-000000000002", RuleMatcher::application("com.example.notes"), "app")};
  }
  // The scope id given here belongs to no root of the document, so a rule limited to the root's id
  // can match only if the store works out the scope itself. The path need not exist as a file;
  // only the directories are created.
  RuleTarget file(const std::string& relative) const {
    RuleTarget t = fileTarget(7, std::string("public.plain-text"), "txt", {uuid("99999999-9999-9999-9999-999999999999")});
    t.url = (dir.path() / relative).string();
    return t;
  }
  TemporaryDirectory dir;
  AppearanceSnapshot document;
};

// One rule and three places: outside the root, two levels below it and directly in it. Only the
// last gets the rule's icon.
TEST_F(ResolvedAssignmentTest, AFileOutsideEveryRootWithoutOverrideResolvesToNothing) {
  auto store = storeWith(document);
  EXPECT_EQ(store->resolvedAssignment(file("outside/a.txt")), std::nullopt);
  EXPECT_EQ(store->resolvedAssignment(file("root/sub/a.txt")), std::nullopt);  // immediate root: grandchild
  const auto inside = store->resolvedAssignment(file("root/a.txt"));
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->icon, RuleIconReference::libraryIcon("rule"));
}

// The override is found by identity 7, which file() also uses. Its path hint /x differs from the
// target's path and does not matter.
TEST_F(ResolvedAssignmentTest, AManualOverrideWinsOutsideEveryRoot) {
  document.itemOverrides = {itemOverride(fsIdentity(7), "/x", "manual")};
  auto store = storeWith(document);
  const auto resolved = store->resolvedAssignment(file("outside/a.txt"));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(resolved->source.isItemOverride());
  EXPECT_EQ(resolved->icon, RuleIconReference::libraryIcon("manual"));
}

TEST_F(ResolvedAssignmentTest, ScopesAreRecomputedForFilesButKeptForApplications) {
  // A rule limited to the root's id matches a file inside only because the store recomputes its scope.
  document.userRules[0].scopeIDs = {uuid("11111111-1111-1111-1111-111111111111")};
  IconRule scopedApp = document.userRules[1];
  // No root has this id, so working out the application's scope from the roots could not supply
  // it.
  scopedApp.scopeIDs = {uuid("88888888-8888-8888-8888-888888888888")};
  document.userRules[1] = scopedApp;
  auto store = storeWith(document);
  EXPECT_EQ(store->resolvedAssignment(file("root/a.txt"))->icon, RuleIconReference::libraryIcon("rule"));

  // An application lies under no root and needs none: it is resolved as it came.
  RuleTarget app = appTarget("com.example.notes");
  app.url = (dir.path() / "outside" / "Notes.app").string();
  EXPECT_EQ(store->resolvedAssignment(app)->icon, RuleIconReference::libraryIcon("app"));
  // The file's own stale scope is not used: outside the root, the scoped rule does not reach it.
  RuleTarget stale = file("outside/a.txt");
  // The target claims the root's own id while its path lies outside. The path decides, so the
  // claim is dropped.
  stale.scopeIDs = {uuid("11111111-1111-1111-1111-111111111111")};
  EXPECT_EQ(store->resolvedAssignment(stale), std::nullopt);
}

// The starting state has a disabled rule, a root, a failed record and an unavailable one. Together
// they must still give false, or the cases below would prove nothing.
TEST(RestorableState, CountsThemeEnabledRulesOverridesAndLiveRecordsOnly) {
  AppearanceSnapshot s;
  IconRule off = rule("aaaaaaaa-0000-0000-0000-000000000001", RuleMatcher::allFolders(), "x");
  off.isEnabled = false;
  s.userRules = {off};
  s.roots = {root("11111111-1111-1111-1111-111111111111", "/r")};
  s.appliedLedger = {fileRecord(1, "/f", AppliedTargetStatus::failed("f")),
                     appRecord("com.example.a", AppliedTargetStatus::unavailable("u"))};
  EXPECT_FALSE(storeWith(s)->hasRestorableState());

  // Each function adds a single thing to the starting state. Among record statuses, active,
  // pending and quarantined count as restorable.
  std::vector<std::function<void(AppearanceSnapshot&)>> each = {
      [](AppearanceSnapshot& x) { x.activeTheme = theme(1, "T", {assignment("a", RuleMatcher::application("com.example.a"))}); },
      [](AppearanceSnapshot& x) { x.userRules[0].isEnabled = true; },
      [](AppearanceSnapshot& x) { x.itemOverrides = {itemOverride(fsIdentity(1), "/f", "o")}; },
      [](AppearanceSnapshot& x) { x.appliedLedger.push_back(fileRecord(2, "/g", AppliedTargetStatus::active())); },
      [](AppearanceSnapshot& x) { x.appliedLedger.push_back(fileRecord(2, "/g", AppliedTargetStatus::pendingApply())); },
      [](AppearanceSnapshot& x) { x.appliedLedger.push_back(fileRecord(2, "/g", AppliedTargetStatus::quarantined("q"))); },
  };
  for (std::size_t i = 0; i < each.size(); ++i) {
    // A fresh copy for each case keeps the additions apart, so each has to suffice alone. The
    // index in the message tells which one failed.
    AppearanceSnapshot changed = s;
    each[i](changed);
    EXPECT_TRUE(storeWith(changed)->hasRestorableState()) << i;
  }
}

}  // namespace
}  // namespace quillet::rules
