// The removal of item icon changes: overrides restored directly or handed to a rule, items known only from
// the legacy lists, the retry of an override that had to stay, the run's single reconciliation, its feedback,
// and the items the run must leave alone.
#include <algorithm>
#include <cstdlib>

#include <QImage>

#include "RemovalTestSupport.h"
#include "finder/AlertPresenter.h"
#include "library/IconStorage.h"
#include "library/LibraryRecords.h"
#include "finder/FinderIconMetadata.h"
#include "finder/IconManager.h"
#include "finder/FakeSystemIconService.h"
#include "platform/Paths.h"
#include "platform/qt/Workspace.h"

namespace quillet::mutations::testing {
namespace {

// Fixed identifiers, so that a test can name the rule it expects as the source of a resolved icon.
const char* kRootA = "0000000A-0000-0000-0000-000000000000";
const char* kRule = "00000001-0000-0000-0000-000000000000";
using Kind = IconActionController::Feedback::Kind;

// Runs removals against a scripted remover and applier. Files come in two kinds: those under the
// rule root, which a rule can take over once an override goes, and those in a separate folder that
// no seeded rule reaches and whose original icon has to be restored.
class RemovalTest : public ItemActionFixture {
 protected:
  // The base fixture goes first because the folder is made under its temporary directory.
  void SetUp() override {
    ItemActionFixture::SetUp();
    items = dir->path() / "items";
    fs::create_directories(items);
  }
  // A name with a dot is placed in the rule root, a name without one in the folder outside it:
  // item("a.txt") gives a file the text rule can cover. For a dotted name outside the root use
  // outside().
  fs::path item(const std::string& name) {
    const fs::path path = (name.find('.') == std::string::npos ? items : root) / name;
    writeFile(path, name);
    return path;
  }
  // Puts the file where no rule root reaches, whatever its name, so its removal has no rule to
  // fall back on.
  fs::path outside(const std::string& name) {
    const fs::path path = items / name;
    writeFile(path, name);
    return path;
  }
  // Overrides of the given items, and the text rule over the rule root when withRule.
  void seedOverrides(const std::vector<fs::path>& paths, bool withRule) {
    // The tests seed before they call makeSharedStore(), so that the store starts out with this
    // state.
    std::vector<ItemIconOverride> overrides;
    for (const fs::path& p : paths) overrides.push_back(overrideOf(p));
    seed([&](AppearanceSnapshot& s) {
      s.itemOverrides = overrides;
      // The root and the rule are seeded together, since a rule takes over no file that lies
      // outside the active roots.
      if (withRule) {
        s.roots = {ruleRoot(kRootA, root)};
        s.userRules = {textRule(kRule, "rule-icon")};
      }
    });
  }
  std::vector<std::string> paths(const std::vector<fs::path>& list) {
    std::vector<std::string> out;
    for (const fs::path& p : list) out.push_back(p.string());
    return out;
  }
  // The "changedItems" of a refresh notification: the items' file URLs.
  std::vector<std::vector<std::string>> refreshOf(const std::vector<fs::path>& list) {
    // The result holds one inner list, because a run is expected to send a single notification
    // naming its items in the order they were handled.
    std::vector<std::string> out;
    for (const fs::path& p : list) out.push_back(library::fileURLString(p.string()));
    return {out};
  }
  // Checks that the run let go of what it held. A lease left in the coordinator would block
  // Restore All long after the removal.
  void expectRunEnded() {
    EXPECT_FALSE(controller->isReverting());
    EXPECT_FALSE(controller->isBusy());
    EXPECT_TRUE(coordinator->ordinaryLeases().empty());
  }
  // Removal banners name no targets, unlike the banner of an apply. The assertion leaves this
  // helper but not the calling test, whose later checks still run.
  void expectFeedback(Kind kind, const std::string& message) {
    ASSERT_TRUE(controller->feedback());
    EXPECT_EQ(controller->feedback()->kind, kind);
    EXPECT_EQ(controller->feedback()->message, message);
    EXPECT_TRUE(controller->feedback()->targets.empty());
  }

  fs::path items;
};

// The plain road: no rule covers the item, so its original icon is restored first, then the
// override is removed as one undoable step, and then its legacy record is dropped. The applier
// stays unused because nothing has to be shown in the override's place.
TEST_F(RemovalTest, OverrideWithoutFallbackIsRestoredThenRemovedAndItsRecordCleared) {
  const fs::path a = outside("a.png");
  seedOverrides({a}, false);
  makeSharedStore();
  makeController();
  setList(kModifiedFoldersKey, {a.string()});

  revert({a});

  EXPECT_EQ(remover->calls, paths({a}));
  EXPECT_TRUE(storedOverrides().empty());
  EXPECT_EQ(sharedStore->undoLabel(), std::optional<std::string>("Remove Icon"));
  EXPECT_EQ(storedList(kModifiedFoldersKey), std::nullopt);
  expectFeedback(Kind::reverted, "Icon change removed");
  EXPECT_EQ(controller->modificationVersion(), 1);
  EXPECT_EQ(refreshes, refreshOf({a}));
  EXPECT_EQ(approvalCycleLifts, 1);
  EXPECT_TRUE(applier->calls.empty()) << "no reconciliation without a fallback or retry";
  expectRunEnded();
  // The banner of a removal goes away by itself after 4 s.
  clock->advance(std::chrono::milliseconds(3999));
  // At 3999 ms the banner stands; the last millisecond makes the dismissal due, and running the
  // queue delivers it.
  EXPECT_TRUE(controller->feedback());
  clock->advance(std::chrono::milliseconds(1));
  main.runPending();
  EXPECT_FALSE(controller->feedback());
}

// An item needs no override to be removable: a path in the legacy list is enough. Three listed
// items are restored and lose their entries, while the fourth path, which was not asked for, stays
// in the list.
TEST_F(RemovalTest, ItemsKnownOnlyFromTheLegacyListsAreRestoredAndCounted) {
  const fs::path a = outside("a.png"), b = outside("b.png"), c = outside("c.png");
  makeSharedStore();
  makeController();
  setList(kModifiedFoldersKey, {a.string(), b.string(), c.string(), "/elsewhere/kept.png"});

  revert({a, b, c});

  EXPECT_EQ(remover->calls, paths({a, b, c}));
  expectFeedback(Kind::reverted, "Removed icon changes from 3 items");
  EXPECT_EQ(storedList(kModifiedFoldersKey), (std::vector<std::string>{"/elsewhere/kept.png"}));
  EXPECT_EQ(refreshes, refreshOf({a, b, c}));
  expectRunEnded();
}

TEST_F(RemovalTest, ItemNeverChangedByThisApplicationIsLeftUntouched) {
  // A custom icon that the application never set is not ours to remove: no override, no legacy record.
  const fs::path listed = outside("listed.png"), foreign = outside("foreign.png");
  // A name ending in .app sends the lookup to the application list, which is empty here, so this
  // item is as unknown as the foreign file.
  const fs::path appLike = items / "Other.app";
  fs::create_directories(appLike);
  makeSharedStore();
  makeController();
  setList(kModifiedFoldersKey, {listed.string()});

  revert({foreign, listed, appLike});

  // Of the three items, just the listed one reaches the remover, and the banner is worded for one
  // item, not three.
  EXPECT_EQ(remover->calls, paths({listed}));
  expectFeedback(Kind::reverted, "Icon change removed");
  EXPECT_EQ(refreshes, refreshOf({listed}));

  // Alone, such an item makes a run that changes nothing at all.
  refreshes.clear();
  controller->dismissFeedback();
  revert({foreign});
  // Still the single call of the first run; the version checked below is likewise the 1 which that
  // run left.
  EXPECT_EQ(remover->calls, paths({listed}));
  EXPECT_FALSE(controller->feedback());
  EXPECT_TRUE(refreshes.empty());
  EXPECT_EQ(controller->modificationVersion(), 1);
  expectRunEnded();
}

// When a rule covers the item, clearing the override is enough: the original icon is not restored,
// since the rule's icon would replace it at once. The reconciliation at the end of the run applies
// the rule's icon.
TEST_F(RemovalTest, OverrideCoveredByARuleIsClearedAndTheRuleAppliedByOneReconciliation) {
  const fs::path a = item("a.txt");
  seedOverrides({a}, true);
  makeSharedStore();
  makeController();
  setList(kModifiedFoldersKey, {a.string()});

  revert({a});

  EXPECT_TRUE(remover->calls.empty()) << "the rule takes the item over; the original is not restored";
  EXPECT_TRUE(storedOverrides().empty());
  EXPECT_EQ(sharedStore->undoLabel(), std::optional<std::string>("Remove Icon"));
  // A single "begin:" entry shows that the run reconciled once.
  EXPECT_EQ(applier->callsStartingWith("begin:"), (std::vector<std::string>{"begin:1"}));
  EXPECT_EQ(applier->callsStartingWith("apply:"), (std::vector<std::string>{"apply:a.txt"}));
  expectFeedback(Kind::reverted, "Using appearance rule");
  // The legacy record stays: the item still shows an icon of ours.
  EXPECT_EQ(storedList(kModifiedFoldersKey), (std::vector<std::string>{a.string()}));
  EXPECT_EQ(controller->modificationVersion(), 1);
  expectRunEnded();
}

// Mixes both roads in one run. One item is restored and the other goes to its rule. The banner
// speaks of rules as soon as one item went that way, in the plural because the run changed two
// items.
TEST_F(RemovalTest, DirectRestoreBesideARuleFallbackIsWordedForRules) {
  const fs::path ruled = item("a.txt");
  const fs::path direct = outside("b.png");
  seedOverrides({ruled, direct}, true);
  makeSharedStore();
  makeController();

  revert({direct, ruled});

  EXPECT_EQ(remover->calls, paths({direct}));
  expectFeedback(Kind::reverted, "Using appearance rules");
  // The notification covers both roads and keeps the order in which the items were given.
  EXPECT_EQ(refreshes, refreshOf({direct, ruled}));
  expectRunEnded();
}

// Handing an item to a rule counts as done only once the reconciliation has applied the rule's
// icon. Both rule items fail there, and that decides the banner even though the third item was
// restored.
TEST_F(RemovalTest, RuleFallbacksThatFailInTheReconciliationFailTheRun) {
  const fs::path a = item("a.txt"), b = item("b.txt");
  const fs::path direct = outside("c.png");
  seedOverrides({a, b, direct}, true);
  makeSharedStore();
  makeController();
  applier->script("a.txt", failWith(helperError(1)));
  applier->script("b.txt", failWith(helperError(1)));

  revert({a, b, direct});

  expectFeedback(Kind::failed, "Couldn\u2019t finish updating some icons");
  // The version still goes up, because overrides were cleared and one icon was restored.
  EXPECT_EQ(controller->modificationVersion(), 1);
  expectRunEnded();
}

// A restore that fails changes nothing: the override of the first item and the legacy record of
// the second stay, so both can be removed later. There is no failure banner, no notification and
// no new version.
TEST_F(RemovalTest, EveryRestoreFailingShowsNothingAndEndsTheRun) {
  const fs::path a = outside("a.png"), b = outside("b.png");
  seedOverrides({a}, false);
  makeSharedStore();
  makeController();
  setList(kModifiedFoldersKey, {b.string()});
  remover->answers[a.string()] = {false};
  remover->answers[b.string()] = {false};
  // Put up beforehand to show that a removal which starts takes down the earlier banner, even when
  // it ends without one of its own.
  IconActionController::Feedback older{UUID::random(), Kind::applied, "Icon applied", {a}};
  controller->showFeedback(older);

  revert({a, b});

  EXPECT_EQ(remover->calls, paths({a, b}));
  EXPECT_FALSE(controller->feedback()) << "the older banner goes as the removal starts";
  EXPECT_TRUE(refreshes.empty());
  EXPECT_EQ(controller->modificationVersion(), 0);
  EXPECT_EQ(storedOverrides().size(), 1u);
  EXPECT_EQ(storedList(kModifiedFoldersKey), (std::vector<std::string>{b.string()}));
  expectRunEnded();
}

// The store can change while the remover works. The run has to notice that the override is no
// longer the one it started from and keep the user's newer choice. Since the restore has meanwhile
// taken the icon off the file, the kept override is applied again.
TEST_F(RemovalTest, NewerOverrideMadeDuringTheRestoreIsKeptAndShownAgain) {
  const fs::path a = outside("a.png");
  seedOverrides({a}, false);
  makeSharedStore();
  makeController();
  const ItemIconOverride newer = overrideOf(a, "newer", 2000);
  // Runs in the middle of the item's restore, after the run has read the old override and before
  // it removes it.
  remover->during[a.string()] = [&] { sharedStore->setItemOverride(newer); };

  revert({a});

  EXPECT_TRUE(logged("Preserved a newer manual override after restoring <private>"));
  EXPECT_EQ(storedOverrides(), (std::vector<ItemIconOverride>{newer}));
  EXPECT_EQ(applier->callsStartingWith("apply:"), (std::vector<std::string>{"apply:a.png"}));
  EXPECT_FALSE(controller->feedback()) << "the item was re-applied and never counted as removed";
  EXPECT_EQ(controller->modificationVersion(), 1);
  // The icon on the file was touched twice, so viewers are told to refresh although no banner is
  // shown.
  EXPECT_EQ(refreshes, refreshOf({a}));
  expectRunEnded();
}

// The counterpart of the test before: the override is gone when the restore ends, not replaced.
// The same message is logged, but there is no override left to show again, so nothing is
// reconciled and the item is reported as failed.
TEST_F(RemovalTest, OverrideRemovedDuringTheRestoreCannotBeRetriedAndFails) {
  const fs::path a = outside("a.png");
  seedOverrides({a}, false);
  makeSharedStore();
  makeController();
  // Taken before the run, so the callback can clear the override by identity without classifying
  // the file again.
  const RuleTargetIdentity identity = targetOf(a).identity;
  remover->during[a.string()] = [&] { sharedStore->clearItemOverride(std::nullopt, identity); };

  revert({a});

  EXPECT_TRUE(logged("Preserved a newer manual override after restoring <private>"));
  EXPECT_TRUE(applier->calls.empty());
  expectFeedback(Kind::failed, "Couldn\u2019t finish updating the icon");
  expectRunEnded();
}

// Two saves fail in a row: the one that would remove the override and the one that would note that
// it has to be applied again. The icon is then restored while the override still stands, a
// mismatch the run cannot settle, so it reports a failure.
TEST_F(RemovalTest, UnsavableRemovalWithUnsavableRetryFailsTheItem) {
  const fs::path a = outside("a.png");
  seedOverrides({a}, false);
  makeSharedStore();
  makeController();
  setList(kModifiedFoldersKey, {a.string()});
  // Saves are counted from the current number, so those made while the test was set up do not
  // matter. If 3 were already made, numbers 4 and 5 would fail.
  persistence->failingSaves = {persistence->saves + 1, persistence->saves + 2};

  revert({a});

  EXPECT_TRUE(logged("Restored <private>, but preserved its manual override because persistence failed: "));
  EXPECT_TRUE(logged("Could not persist the retry for <private>: "));
  EXPECT_EQ(storedOverrides().size(), 1u);
  EXPECT_EQ(storedList(kModifiedFoldersKey), (std::vector<std::string>{a.string()}))
      << "the legacy record stays while the override does";
  expectFeedback(Kind::failed, "Couldn\u2019t finish updating the icon");
  // The original icon did come back on the file, so the item is in the notification despite the
  // failure.
  EXPECT_EQ(refreshes, refreshOf({a}));
  expectRunEnded();
}

// Here just the removal's save fails and the retry is recorded. The override is applied again,
// which brings the file back in line with the store. The item is neither removed nor failed, so
// there is no banner, but its icon was touched and the version goes up.
TEST_F(RemovalTest, UnsavableRemovalWithARecordedRetryShowsTheOverrideAgain) {
  const fs::path a = outside("a.png");
  seedOverrides({a}, false);
  makeSharedStore();
  makeController();
  persistence->failingSaves = {persistence->saves + 1};

  revert({a});

  EXPECT_TRUE(logged("Restored <private>, but preserved its manual override because persistence failed: "));
  EXPECT_EQ(applier->callsStartingWith("apply:"), (std::vector<std::string>{"apply:a.png"}));
  EXPECT_FALSE(controller->feedback());
  EXPECT_EQ(controller->modificationVersion(), 1);
  expectRunEnded();
}

// On the road to a rule nothing happens to the file before the override is cleared. When that save
// fails, the item is exactly as it was: no restore, no reconciliation, no new version and no
// banner, just the log line.
TEST_F(RemovalTest, OverrideThatCannotBeClearedForARuleIsCountedNowhere) {
  const fs::path a = item("a.txt");
  seedOverrides({a}, true);
  makeSharedStore();
  makeController();
  persistence->failingSaves = {persistence->saves + 1};

  revert({a});

  EXPECT_TRUE(logged("Could not clear manual override for <private>: "));
  EXPECT_EQ(storedOverrides().size(), 1u);
  EXPECT_TRUE(remover->calls.empty());
  EXPECT_TRUE(applier->calls.empty());
  EXPECT_FALSE(controller->feedback());
  EXPECT_EQ(controller->modificationVersion(), 0);
  expectRunEnded();
}

// The first item's override is cleared in favour of its rule, but the store goes away before the
// reconciliation that should apply the rule's icon. That item is counted as failed; the second,
// known from the legacy list, is restored as usual.
TEST_F(RemovalTest, StoreGoneBeforeTheReconciliationFailsTheRuleFallbacks) {
  const fs::path ruled = item("a.txt");
  const fs::path direct = outside("b.png");
  seedOverrides({ruled}, true);
  makeSharedStore();
  makeController();
  setList(kModifiedFoldersKey, {direct.string()});
  // The window's store goes away while the last item restores; the run keeps the item's store until then.
  remover->during[direct.string()] = [&] { sharedStore.reset(); };

  // The order matters: the rule item has to be handled while the store still exists, because the
  // second item's restore is what lets it go.
  revert({ruled, direct});

  // The controller does not keep the store alive: once the test drops it, none is found here.
  EXPECT_FALSE(controller->appearanceStore());
  expectFeedback(Kind::failed, "Couldn\u2019t finish updating the icon");
  EXPECT_EQ(refreshes, refreshOf({ruled, direct}));
  expectRunEnded();
}

// An applier that stays open until the test answers through the gate.
QCoro::Task<bool> gatedApply(std::shared_ptr<awaiting::MainActorContinuation<bool>> gate) { co_return co_await *gate; }

// A removal that may not start leaves the state as it finds it, including the banner on screen.
// The cases are an empty list, a Restore All in progress, a running apply and a running removal.
TEST_F(RemovalTest, RefusedRemovalsChangeNothingAndKeepTheBanner) {
  const fs::path a = outside("a.png");
  makeSharedStore();
  // Shared between the applier and the table below, so the third case can leave an apply open and
  // its clean-up can answer it.
  auto applyGate = std::make_shared<awaiting::MainActorContinuation<bool>>(main);
  IconActionController::Dependencies deps = dependencies();
  deps.directIconApplier = [applyGate](std::filesystem::path, std::filesystem::path) { return gatedApply(applyGate); };
  makeController(std::move(deps));
  // The library gets defaults and folders of its own inside the temporary directory, and
  // background maintenance is switched off so that nothing else works beside the test.
  platform::UserDefaults libraryDefaults("orvex.Quillet.library-tests", dir->path() / "Preferences");
  library::IconStorage::Options libraryOptions;
  libraryOptions.customIconsDirectory = dir->path() / "Library" / "CustomIcons";
  libraryOptions.libraryDirectory = dir->path() / "Library" / "IconLibrary";
  libraryOptions.legacyAssetDirectories = std::vector<std::filesystem::path>{};
  libraryOptions.startsBackgroundMaintenance = false;
  libraryOptions.applicationSupportDirectory = dir->path() / "Library" / "Application Support";
  libraryOptions.homeDirectory = dir->path() / "home";
  library::IconStorage library(libraryOptions, libraryDefaults);
  library::Icon icon;
  icon.id = UUID::random().string();
  icon.stringId = "library-icon";
  icon.localImageURLString = (dir->path() / "icon.png").string();
  setList(kModifiedFoldersKey, {a.string()});
  // One value with one identifier is used for all rounds, so comparing it with the current banner
  // also reveals a banner that was replaced by an equal text.
  const IconActionController::Feedback banner{UUID::random(), Kind::applied, "Icon applied", {a}};

  // All cases share one controller and one coordinator. Whatever a case starts in "arrange" has to
  // be ended in its "cleanUp", or the next round would be refused for the wrong reason.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<fs::path> items;
    std::function<void()> cleanUp;
  };
  // Kept outside the table because one function of the case takes the lease and another has to end
  // it.
  std::optional<IconMutationCoordinator::Lease> restoreAll;
  const std::vector<Case> cases = {
      {"empty list", [] {}, {}, [] {}},
      {"Restore All holds its lease", [&] { restoreAll = coordinator->beginRestoreAllLease(); }, {a},
       [&] { coordinator->endLease(*restoreAll); }},
      {"an apply runs",
       [&] {
         controller->applyIcon(icon, {a}, library);
         main.runPending();
         ASSERT_FALSE(controller->applyingIconIDs().empty());
       },
       {a},
       [&] {
         // Answering false ends the apply without a success, so the version is still 0 when the
         // next round checks it.
         applyGate->resume(false);
         EXPECT_TRUE(pumpUntil([&] { return !controller->isBusy(); }));
       }},
      {"another removal runs",
       [&] {
         remover->holdNext = true;
         controller->revertIcons({a});
         main.runPending();
         controller->showFeedback(banner);
       },
       {a},
       [&] {
         // The held restore ends as a failure, which leaves the legacy record in place and lets
         // the removal finish.
         remover->release(false);
         EXPECT_TRUE(pumpUntil([&] { return !controller->isReverting(); }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Put up after the preparation, because a removal started there takes the earlier banner down.
    controller->showFeedback(banner);
    const std::size_t callsBefore = remover->calls.size();
    // True in the last case alone, where another removal is running; the refused call must not
    // alter that state either.
    const bool wasReverting = controller->isReverting();
    const int liftsBefore = approvalCycleLifts;
    controller->revertIcons(c.items);
    main.runPending();
    EXPECT_EQ(controller->feedback(), banner);
    EXPECT_EQ(controller->modificationVersion(), 0);
    EXPECT_EQ(controller->isReverting(), wasReverting);
    EXPECT_EQ(remover->calls.size(), callsBefore);
    EXPECT_EQ(approvalCycleLifts, liftsBefore);
    c.cleanUp();
  }
  EXPECT_TRUE(coordinator->ordinaryLeases().empty());
  EXPECT_FALSE(coordinator->isRestoreAllActive());
}

// The lease works in both directions: while a removal is held open, Restore All cannot get its
// own, and as soon as the removal has ended it can.
TEST_F(RemovalTest, RestoreAllWaitsUntilARunningRemovalEndedItsLease) {
  const fs::path a = outside("a.png");
  makeSharedStore();
  makeController();
  setList(kModifiedFoldersKey, {a.string()});
  remover->holdNext = true;

  controller->revertIcons({a});
  main.runPending();
  ASSERT_TRUE(remover->isHolding());
  EXPECT_TRUE(controller->isBusy());
  EXPECT_FALSE(coordinator->beginRestoreAllLease());

  // Answering the held restore lets the run go on. Its end comes through the main executor, so the
  // queue is pumped until the controller reports it.
  remover->release(true);
  EXPECT_TRUE(pumpUntil([&] { return !controller->isReverting(); }));
  std::optional<IconMutationCoordinator::Lease> lease = coordinator->beginRestoreAllLease();
  EXPECT_TRUE(lease);
  if (lease) coordinator->endLease(*lease);
}

// An item is offered for removal if the store holds an override for it or if either legacy list
// holds its path. The table tries each source alone, then an unknown file, two other spellings of
// listed paths and a file that does not exist.
TEST_F(RemovalTest, RevertibleChangeIsAnOverrideOrAnExactLegacyPath) {
  const fs::path overridden = outside("o.png");
  const fs::path appOnly = items / "Only.app";
  fs::create_directories(appOnly);
  const fs::path folderOnly = outside("f.png");
  const fs::path untouched = outside("u.png");
  seedOverrides({overridden}, false);
  makeSharedStore();
  makeController();
  setList(kModifiedAppsKey, {appOnly.string()});
  setList(kModifiedFoldersKey, {folderOnly.string()});

  const struct {
    fs::path item;
    bool expected;
  } cases[] = {
      {overridden, true},
      {appOnly, true},
      {folderOnly, true},
      {untouched, false},
      // Another text of the same path is not the recorded one: the lists compare paths exactly.
      {fs::path(items.string() + "//f.png"), false},
      {fs::path(items.string() + "/./Only.app"), false},
      {items / "missing.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(controller->hasRevertibleIconChange(c.item), c.expected) << c.item;

  // Without the store only the lists count.
  sharedStore.reset();
  // This item was known through its override alone, so it is no longer offered once the store is
  // gone. The next one has a record in the defaults and still is.
  EXPECT_FALSE(controller->hasRevertibleIconChange(overridden));
  EXPECT_TRUE(controller->hasRevertibleIconChange(folderOnly));
}

// ---- real files: the default remover over the Finder icon manager and the workspace stand-in ----

class Alerts final : public finder::AlertPresenter {
 public:
  // Notes the text and answers at once, so an alert raised by the icon manager cannot hold up a
  // run.
  int runModal(const finder::AlertRequest& request) override {
    shown.push_back(request.informativeText);
    return 0;
  }
  std::vector<std::string> shown;
};

// Goes through the default remover and real files. Both files carry a custom icon, but one was set
// by the icon manager and is on record, while the other was set behind its back. The removal is
// asked for both and may touch the first alone.
TEST_F(RemovalTest, DefaultRemoverRestoresARecordedItemAndLeavesAForeignCustomIconAlone) {
  if (!supportsUserXattrs(items)) GTEST_SKIP() << "no user extended attributes on " << items;
  auto workspace = std::make_shared<platform::Workspace>(dir->path() / "side-store");
  finder::IconManager::Dependencies managerDeps;
  managerDeps.workspace = workspace;
  managerDeps.alerts = std::make_shared<Alerts>();
  managerDeps.systemIcons =
      std::make_shared<finder::testing::FakeSystemIconService>();
  managerDeps.backupDirectory = dir->path() / "Library" / "FinderIconBackups";
  managerDeps.mainBundlePath = (dir->path() / "Quillet.app").string();
  managerDeps.mainExecutor = &main;
  managerDeps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
    return std::optional<std::string>();
  };
  std::shared_ptr<finder::IconManager> manager = finder::IconManager::make(managerDeps);

  QImage image(64, 64, QImage::Format_ARGB32);
  image.fill(QColor(200, 40, 40));
  const fs::path png = dir->path() / "icon.png";
  ASSERT_TRUE(image.save(QString::fromStdString(png.string()), "PNG"));
  const fs::path ours = outside("ours.txt");
  const fs::path foreign = outside("foreign.txt");
  bool applied = false;
  // The result arrives through a callback on the main executor, hence the pumping. The flag turns
  // true on success only, so a failed apply ends in the assertion below.
  manager->applyIcon(png.string(), ours.string(), false, [&](bool ok) { applied = ok; });
  ASSERT_TRUE(pumpUntil([&] { return applied; }));
  // Set through the workspace directly, past the icon manager, and never entered in a list: an
  // icon from somewhere else.
  ASSERT_TRUE(workspace->setIcon(image, foreign.string()));
  // Both icons must be present before the removal; otherwise the final checks could hold without
  // it having done anything.
  ASSERT_TRUE(finder::FinderIconMetadata::inspect(ours.string()).hasCustomIcon);
  ASSERT_TRUE(finder::FinderIconMetadata::inspect(foreign.string()).hasCustomIcon);

  makeSharedStore();
  IconActionController::Dependencies deps = dependencies();
  deps.directIconRemover = IconActionController::defaultDirectIconRemover(manager, &main);
  deps.iconManager = manager;
  makeController(std::move(deps));
  setList(kModifiedFoldersKey, {ours.string()});

  revert({ours, foreign});

  EXPECT_FALSE(finder::FinderIconMetadata::inspect(ours.string()).hasCustomIcon);
  EXPECT_TRUE(finder::FinderIconMetadata::inspect(foreign.string()).hasCustomIcon);
  expectFeedback(Kind::reverted, "Icon change removed");
  EXPECT_EQ(storedList(kModifiedFoldersKey), std::nullopt);
  expectRunEnded();
}

// ---- the fallback, the settled state and the outcome count, on values ----

class RemovalFallbackTest : public ::testing::Test {
 protected:
  // The layout serves the containment cases: Pic and Pictures share the beginning of their names,
  // Pic has two levels below it, and PicLink leads to Pic.
  void SetUp() override {
    base = rules::testing::fs::path(dir.path());
    fs::create_directories(base / "Pic" / "inner" / "deeper");
    fs::create_directories(base / "Pictures");
    writeFile(base / "Pic" / "top.txt", "t");
    writeFile(base / "Pic" / "inner" / "child.txt", "c");
    writeFile(base / "Pictures" / "sibling.txt", "s");
    fs::create_directory_symlink(base / "Pic", base / "PicLink");
  }
  // The path is that of a real file, while the identity comes from the inode number passed in.
  // Tests can thus choose identities that are equal or different without regard to the disk.
  static RuleTarget fileAt(const fs::path& path, std::uint64_t inode) {
    RuleTarget target = fileTarget(inode, std::string("public.plain-text"), "txt");
    target.url = path.string();
    return target;
  }
  // Builds a state with one root and one text rule. Whether the rule's icon comes back then
  // depends on the root's path, traversal and bookmark, which the callers vary.
  AppearanceSnapshot snapshotWithRoot(const fs::path& rootPath, std::optional<RuleTraversal> traversal,
                                      std::optional<platform::Bytes> bookmark = std::nullopt) const {
    AppearanceSnapshot s;
    s.roots = {RuleRoot{uuid(kRootA), "Root", rootPath.string(), bookmark, false, traversal}};
    s.userRules = {textRule(kRule, "rule-icon")};
    return s;
  }
  static ItemIconOverride overrideFor(const RuleTarget& target) {
    return ItemIconOverride{target.identity, target.url, RuleIconReference::libraryIcon("manual"), Date{1}};
  }
  TemporaryDirectory dir;
  fs::path base;
};

// Before a rule may take over a file, the file must lie within one of its roots. An immediate root
// reaches itself and its direct children; a recursive one, or one without a traversal, reaches any
// depth. Pictures/sibling.txt is not inside Pic although the text of the path begins the same, and
// links are followed on both sides.
TEST_F(RemovalFallbackTest, RootContainmentDecidesWhetherARuleTakesAFileOver) {
  const ResolvedIconAssignment ruleIcon{ResolvedRuleSource{ResolvedRuleSource::UserRule{uuid(kRule)}},
                                        RuleIconReference::libraryIcon("rule-icon")};
  // A bookmark that the resolver reports as stale, pointing at a folder that contains nothing here.
  const LocalIconTargetScanner::BookmarkResolver staleResolver = [this](const platform::Bytes&) {
    return std::pair<std::string, bool>((base / "Pictures").string(), true);
  };
  const LocalIconTargetScanner::BookmarkResolver freshResolver = [this](const platform::Bytes&) {
    // Not stale, so this location replaces the stored path: the root is then Pictures, and
    // Pic/top.txt falls outside it.
    return std::pair<std::string, bool>((base / "Pictures").string(), false);
  };
  const struct {
    const char* name;
    fs::path root;
    std::optional<RuleTraversal> traversal;
    fs::path item;
    LocalIconTargetScanner::BookmarkResolver resolver;
    bool contained;
  } cases[] = {
      {"direct child, immediate", base / "Pic", RuleTraversal::immediate, base / "Pic" / "top.txt", {}, true},
      {"two levels below, immediate", base / "Pic", RuleTraversal::immediate, base / "Pic" / "inner" / "child.txt", {}, false},
      {"two levels below, recursive", base / "Pic", RuleTraversal::recursive, base / "Pic" / "inner" / "child.txt", {}, true},
      {"two levels below, traversal absent", base / "Pic", std::nullopt, base / "Pic" / "inner" / "child.txt", {}, true},
      {"the root itself, immediate", base / "Pic", RuleTraversal::immediate, base / "Pic", {}, true},
      {"the root itself, recursive", base / "Pic", RuleTraversal::recursive, base / "Pic", {}, true},
      {"root at /, recursive", "/", RuleTraversal::recursive, base / "Pic" / "inner" / "child.txt", {}, true},
      {"root at /, traversal absent", "/", std::nullopt, base / "Pictures" / "sibling.txt", {}, true},
      {"sibling folder sharing the prefix", base / "Pic", RuleTraversal::recursive, base / "Pictures" / "sibling.txt", {}, false},
      {"root given through a link", base / "PicLink", RuleTraversal::immediate, base / "Pic" / "top.txt", {}, true},
      {"item given through a link", base / "Pic", RuleTraversal::recursive, base / "PicLink" / "inner" / "child.txt", {}, true},
      {"stale bookmark: the stored path decides", base / "Pic", RuleTraversal::recursive, base / "Pic" / "top.txt", staleResolver, true},
      {"fresh bookmark: its location decides", base / "Pic", RuleTraversal::recursive, base / "Pic" / "top.txt", freshResolver, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleTarget target = fileAt(c.item, 7);
    // A bookmark is stored just for the cases that bring a resolver. Its content does not matter,
    // because both resolvers ignore the bytes.
    const AppearanceSnapshot s =
        snapshotWithRoot(c.root, c.traversal, c.resolver ? std::optional<platform::Bytes>(platform::Bytes{1}) : std::nullopt);
    const auto fallback = removalFallbackAssignment(target, overrideFor(target), s, c.resolver);
    EXPECT_EQ(fallback, c.contained ? std::optional<ResolvedIconAssignment>(ruleIcon) : std::nullopt);
  }
}

// Asks what an item would show without its override when a theme, nothing at all or another item's
// override is there to answer.
TEST_F(RemovalFallbackTest, ThemeAndOverridesAsFallbacks) {
  const std::string bundle = "com.example.Editor";
  ActiveIconTheme theme;
  theme.id = 42;
  theme.name = "Theme";
  theme.version = "3";
  theme.assignments = {ThemeAssignment{"as-1", RuleMatcher::application(bundle), RuleIconReference::libraryIcon("themed"), 1}};
  const RuleTarget application = appTarget(bundle);

  AppearanceSnapshot s;
  s.activeTheme = theme;
  // Two overrides of the same identity: if just one were left out, the other would answer and the
  // item would seem to be overridden still.
  s.itemOverrides = {overrideFor(application), overrideFor(application)};
  // Both overrides of the identity are left out, so the theme answers.
  const auto fromTheme = removalFallbackAssignment(application, overrideFor(application), s, {});
  ASSERT_TRUE(fromTheme);
  EXPECT_EQ(fromTheme->source, (ResolvedRuleSource{ResolvedRuleSource::Theme{42, "3", "as-1"}}));

  AppearanceSnapshot bare;
  bare.itemOverrides = {overrideFor(application)};
  // Without a theme or a rule nothing is left once the override is ignored, so the removal has to
  // restore the original.
  EXPECT_FALSE(removalFallbackAssignment(application, overrideFor(application), bare, {}));

  // A file outside every active root gets nothing, even with a rule that would match and a theme.
  AppearanceSnapshot elsewhere = snapshotWithRoot(base / "Pictures", RuleTraversal::recursive);
  elsewhere.activeTheme = theme;
  const RuleTarget file = fileAt(base / "Pic" / "top.txt", 9);
  EXPECT_FALSE(removalFallbackAssignment(file, overrideFor(file), elsewhere, {}));

  // Another item's override does not leave the resolution.
  AppearanceSnapshot other = snapshotWithRoot(base / "Pic", RuleTraversal::recursive);
  const RuleTarget self = fileAt(base / "Pic" / "top.txt", 10);
  other.itemOverrides = {overrideFor(self)};
  const RuleTarget removedOne = fileAt(base / "Pic" / "inner" / "child.txt", 11);
  // The override left out belongs to child.txt, while the question is about top.txt. Its own
  // override stays in the resolution and wins over the rule that also covers it.
  const auto stillOverridden = removalFallbackAssignment(self, overrideFor(removedOne), other, {});
  ASSERT_TRUE(stillOverridden);
  EXPECT_TRUE(stillOverridden->source.isItemOverride());
}

// Compares the ledger with what resolves now. If nothing resolves, an item is settled unless its
// record says that an icon is active, pending or quarantined. If something resolves, the record
// has to be active and agree with it; a missing record is not enough.
TEST(RemovalSettledState, LedgerRecordAgainstWhatResolves) {
  const RuleTargetIdentity identity = fsIdentity(5);
  const ResolvedIconAssignment resolved{ResolvedRuleSource{ResolvedRuleSource::UserRule{uuid(kRule)}},
                                        RuleIconReference::libraryIcon("rule-icon")};
  // Builds a ledger of one record with the resolved source, so a case differs from the resolved
  // state just in the status or icon it names.
  const auto record = [&](AppliedTargetStatus status, const char* icon = "rule-icon") {
    AppliedTargetRecord r;
    r.targetIdentity = identity;
    r.source = resolved.source;
    r.icon = RuleIconReference::libraryIcon(icon);
    r.status = std::move(status);
    return std::vector<AppliedTargetRecord>{r};
  };
  const struct {
    const char* name;
    bool hasResolved;
    std::vector<AppliedTargetRecord> ledger;
    bool settled;
  } cases[] = {
      {"nothing resolved, no record", false, {}, true},
      {"nothing resolved, failed", false, record(AppliedTargetStatus::failed("x")), true},
      {"nothing resolved, unavailable", false, record(AppliedTargetStatus::unavailable("x")), true},
      {"nothing resolved, active", false, record(AppliedTargetStatus::active()), false},
      {"nothing resolved, pending", false, record(AppliedTargetStatus::pendingApply()), false},
      {"nothing resolved, quarantined", false, record(AppliedTargetStatus::quarantined("x")), false},
      {"resolved, active and equal", true, record(AppliedTargetStatus::active()), true},
      {"resolved, active with another icon", true, record(AppliedTargetStatus::active(), "other"), false},
      {"resolved, pending", true, record(AppliedTargetStatus::pendingApply()), false},
      {"resolved, no record", true, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRemovalSettledState(c.hasResolved ? std::optional(resolved) : std::nullopt, identity, c.ledger), c.settled)
        << c.name;
  }
}

// Sorts the items that waited for the reconciliation. A rule fallback counts as removed if it did
// not fail, is not unavailable and is settled, and as failed otherwise. A retry can add to the
// failures but is never a removal, since its override is still in force.
TEST(RemovalOutcomeCount, ReportAndSettledStateSortTheWaitingItems) {
  const RuleTarget app = appTarget("com.example.Gone");
  const RuleTarget failedFile = fileTarget(1, std::string("public.plain-text"), "txt");
  const RuleTarget settledFile = fileTarget(2, std::string("public.plain-text"), "txt");
  const RuleTarget unsettledFile = fileTarget(3, std::string("public.plain-text"), "txt");
  const RuleTarget retryOk = fileTarget(4, std::string("public.plain-text"), "txt");
  const RuleTarget retryFailed = fileTarget(5, std::string("public.plain-text"), "txt");
  // The same bundle identifier as the first target, so one unavailable application is seen once as
  // a fallback and once as a retry.
  const RuleTarget retryUnavailableApp = appTarget("com.example.Gone");

  AppearanceReconciliationReport report;
  report.unavailableApplicationBundleIdentifiers = {"com.example.Gone"};
  AppearanceReconciliationFailure failure;
  failure.targetIdentity = failedFile.identity;
  AppearanceReconciliationFailure retryFailure;
  retryFailure.targetIdentity = retryFailed.identity;
  report.failures = {failure, retryFailure};

  const RemovalItems fallbacks = {{"/app", app}, {"/failed", failedFile}, {"/settled", settledFile}, {"/unsettled", unsettledFile}};
  const RemovalItems retries = {{"/retry-ok", retryOk}, {"/retry-failed", retryFailed}, {"/retry-app", retryUnavailableApp}};
  // Starts with an entry from the direct restores, to show that the function appends to the lists
  // instead of replacing them.
  std::vector<fs::path> removed{"/earlier"}, failed;
  // Just one file is reported as unsettled. Of the four fallbacks, /settled is then removed and
  // three fail; of the three retries, /retry-failed alone is added to the failures, and /retry-ok
  // and /retry-app appear in neither list.
  countRemovalOutcome(report, fallbacks, retries, [&](const RuleTarget& t) { return !(t == unsettledFile); }, removed, failed);

  EXPECT_EQ(removed, (std::vector<fs::path>{"/earlier", "/settled"}));
  // An unavailable application fails a rule fallback but not a retry.
  EXPECT_EQ(failed, (std::vector<fs::path>{"/app", "/failed", "/unsettled", "/retry-failed"}));
}

// ---- kill at every durable step of a removal ----
//
// The sweep runs this test program as its driver: QUILLET_REMOVAL_DRIVER=<mode>:<folder> makes it do one step
// instead of its tests. setup: a file whose custom icon was set through the icon manager, recorded as a manual
// override and in "modifiedFolders". action: one removal. verify: the file either still has a change that a
// removal finds, or it shows its original icon with nothing left recorded; and a further removal, when one is
// still offered, ends with the original icon and nothing recorded.

struct RemovalWorld {
  // Puts together the real controller, store, persistence and icon manager over one folder. Each
  // driver step is a process of its own and builds this again, so whatever passes from one step to
  // the next has to come from the files below that folder.
  explicit RemovalWorld(const fs::path& base)
      : base(base),
        item(base / "items" / "note.txt"),
        defaults(std::make_shared<platform::UserDefaults>("orvex.Quillet.tests", base / "Preferences")) {
    // Home and application folders are placed inside the world, so the applications installed on
    // the machine running the test play no part.
    classifier = std::make_shared<IconTargetClassifier>();
    classifier->homeDirectory = (base / "home").string();
    classifier->installedApplicationSearchRoots = {(base / "Applications").string()};
    finder::IconManager::Dependencies managerDeps;
    managerDeps.workspace = std::make_shared<platform::Workspace>(base / "side-store");
    managerDeps.alerts = std::make_shared<Alerts>();
    managerDeps.systemIcons =
        std::make_shared<finder::testing::FakeSystemIconService>();
    managerDeps.backupDirectory = base / "Library" / "FinderIconBackups";
    managerDeps.mainBundlePath = (base / "Quillet.app").string();
    managerDeps.mainExecutor = &main;
    managerDeps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
      return std::optional<std::string>();
    };
    manager = finder::IconManager::make(managerDeps);
    AppearanceStore::Options options;
    options.ownershipSearchRoots = std::vector<std::string>{(base / "Applications").string()};
    options.classifier = classifier;
    options.logSubsystem = "orvex.Quillet";
    options.mainExecutor = &main;
    store = std::make_shared<AppearanceStore>(std::make_shared<AppearancePersistence>(base / "Support" / "Appearance"),
                                              std::make_shared<LocalIconTargetScanner>(), nullptr, std::move(options));
    coordinator = IconMutationCoordinator::make(main);
    IconActionController::Dependencies deps;
    deps.defaults = defaults;
    deps.legacyAssetDirectory = base / "Support" / "Appearance" / "Assets";
    deps.directIconRemover = IconActionController::defaultDirectIconRemover(manager, &main);
    deps.iconManager = manager;
    deps.makeClassifier = [c = classifier] { return *c; };
    deps.allowNewApprovalCycles = [] {};
    deps.coordinator = coordinator.get();
    deps.mainExecutor = &main;
    // Nobody advances this clock, so the timed dismissal of a banner never comes due in a driver
    // step.
    deps.clock = std::make_shared<ManualClock>();
    deps.notificationCenter = &notifications;
    deps.logSubsystem = "orvex.Quillet";
    controller = IconActionController::make(std::move(deps));
    controller->setAppearanceStore(store);
  }
  // Runs before the members are destroyed, so work still queued finds the objects it refers to.
  ~RemovalWorld() { main.runPending(); }

  // Waits at most a minute and does not report how the run ended; the verify step judges by what
  // is on disk. A removal that is refused returns at once, because the controller is not
  // reverting.
  void revert() {
    controller->revertIcons({item});
    main.runUntil([&] { return !controller->isReverting(); }, std::chrono::seconds(60));
  }
  bool flagged() const { return finder::FinderIconMetadata::inspect(item.string()).hasCustomIcon; }
  // Looks in the store directly, by the identity of the file and not by its path, and so checks
  // the override independently of the controller's own answer.
  bool recorded() {
    const RuleTarget target = classifier->classify(item.string(), {}, true);
    for (const ItemIconOverride& o : store->snapshot().itemOverrides)
      if (o.targetIdentity == target.identity) return true;
    return false;
  }

  fs::path base;
  fs::path item;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<IconTargetClassifier> classifier;
  // Declared before the manager, the store and the controller, which were given its address.
  // Members are destroyed in reverse order, so the executor outlives them; the same holds for the
  // notification center and the controller.
  platform::ManualMainExecutor main;
  platform::NotificationCenter notifications;
  std::shared_ptr<finder::IconManager> manager;
  std::shared_ptr<AppearanceStore> store;
  std::shared_ptr<IconMutationCoordinator> coordinator;
  std::shared_ptr<IconActionController> controller;
};

// Carries out one step and returns the process's exit code: 0 for success, 1 when verify finds a
// problem, 2 for an unknown mode or an exception, 3 and 4 when setup cannot write its image or set
// the icon.
int runRemovalDriver(const std::string& mode, const fs::path& base) {
  try {
    if (mode == "setup") {
      // Each setup begins with an empty folder, so what an earlier, killed attempt left behind
      // does not influence the next one.
      fs::remove_all(base);
      for (const char* folder : {"items", "home", "Applications"}) fs::create_directories(base / folder);
      writeFile(base / "items" / "note.txt", "note");
      QImage image(32, 32, QImage::Format_ARGB32);
      image.fill(QColor(20, 160, 90));
      const fs::path png = base / "icon.png";
      if (!image.save(QString::fromStdString(png.string()), "PNG")) return 3;
      RemovalWorld world(base);
      bool applied = false;
      world.manager->applyIcon(png.string(), world.item.string(), false, [&](bool ok) { applied = ok; });
      world.main.runUntil([&] { return applied; }, std::chrono::seconds(60));
      if (!applied) return 4;
      const RuleTarget target = world.classifier->classify(world.item.string(), {}, true);
      // The change is put on record twice, as an override here and as a legacy path just below.
      // The removal therefore has two records to clear, and a kill can fall between them.
      world.store->setItemOverride(
          ItemIconOverride{target.identity, target.url, RuleIconReference::libraryIcon("library-icon"), Date{1000}});
      world.controller->checkpointDirectChange(world.item);
      return 0;
    }
    // Built anew from the files, as after a restart of the application: verify sees what the
    // killed process had made durable and nothing that was only in its memory.
    RemovalWorld world(base);
    if (mode == "action") {
      world.revert();
      return 0;
    }
    if (mode == "verify") {
      std::string problem;
      // Two outcomes are acceptable after a kill. If no change is offered any more, the custom
      // icon must be gone too; if one is offered, a further removal must take away both the icon
      // and the records. An icon without a record would be lost to the user's control.
      if (!world.controller->hasRevertibleIconChange(world.item)) {
        if (world.flagged()) problem = "the change is no longer offered for removal but the custom icon stays";
      } else {
        world.revert();
        if (world.flagged()) problem = "a further removal left the custom icon";
        else if (world.controller->hasRevertibleIconChange(world.item)) problem = "a further removal left a record";
      }
      // A last look at the store, skipped when a problem was already found so that the first
      // message is the one printed.
      if (problem.empty() && world.recorded()) problem = "the override outlived the removal";
      if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
      return problem.empty() ? 0 : 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "driver failed: %s\n", error.what());
  }
  return 2;
}

// GoogleTest sets up global environments before the first test, so a process started as a driver
// does its step here and ends without running a test.
class RemovalDriverEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* request = std::getenv("QUILLET_REMOVAL_DRIVER");
    if (!request) return;
    const std::string text(request);
    // Split at the first colon, so a folder may contain further ones: "action:/tmp/x/world" gives
    // the mode "action" and the folder "/tmp/x/world". Text without a colon ends with code 2.
    const std::size_t colon = text.find(':');
    // Ends the process at once with the step's result, without returning to GoogleTest. The world
    // of the step is already destroyed by then, as its function has returned.
    std::_Exit(colon == std::string::npos ? 2 : runRemovalDriver(text.substr(0, colon), text.substr(colon + 1)));
  }
};
// Registered while static objects are initialised, which is before the tests are run. GoogleTest
// takes ownership of the environment, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const removalDriver =
    ::testing::AddGlobalTestEnvironment(new RemovalDriverEnvironment);

// Starts this same program again and again as its own driver, killing the removal at each of the
// listed system calls and verifying afterwards. Deletions and extended-attribute calls are listed
// beside writes and renames, because a removal changes the file's attributes as well as the stored
// records.
TEST(IconRemovalCrash, KillAtEveryDurableStepLeavesTheChangeRemovable) {
  TemporaryDirectory scratch;
  if (!supportsUserXattrs(scratch.path())) GTEST_SKIP() << "no user extended attributes on " << scratch.path();
  const auto [status, output] = runDriverSweep("QUILLET_REMOVAL_DRIVER", (fs::path(scratch.path()) / "world").string(),
                                               "write,fsync,rename,renameat,renameat2,unlink,unlinkat,fsetxattr,"
                                               "setxattr,lsetxattr,fremovexattr,removexattr,lremovexattr");
  EXPECT_EQ(status, 0) << output;
  // A sweep that met none of the listed calls would have nothing to fail on, so the status alone
  // does not prove that a kill took place.
  EXPECT_EQ(output.find("crash points: 0,"), std::string::npos) << "the sweep found no durable step: " << output;
}

}  // namespace
}  // namespace quillet::mutations::testing
