// Applying a library icon to chosen items: the sequential run over real files, the durable checkpoint in the
// user defaults, manual overrides in the real appearance store, recents, cache invalidation, the refresh
// notification, feedback texts and their dismissal on a manual clock, and the silent refusals.
#include <sys/stat.h>

#include "MutationsTestSupport.h"
#include "finder/FinderIconMetadata.h"

namespace quillet::mutations {
namespace {

using namespace std::chrono_literals;
using testing::ItemActionsFixture;
namespace fs = std::filesystem;
using Kind = IconActionController::Feedback::Kind;

// Adds two readers to the shared fixture: one shows whether the defaults file was replaced on
// disk, the other lists the stored overrides in an order that a test can compare.
class IconApplyTest : public ItemActionsFixture {
 public:
  // Identifies the defaults file by its inode. A save that writes a new file and renames it over
  // the old one gives the path another number, because the old file still exists while its
  // replacement is created. Equal numbers before and after a call therefore mean that no such save
  // took place.
  ino_t defaultsInode() const {
    struct stat st {};
    EXPECT_EQ(::stat(defaults->filePath().c_str(), &st), 0);
    return st.st_ino;
  }
  // Sorted by path text, so the comparison does not depend on the order in which the store keeps
  // its overrides. Expected lists have to be written in sorted order too.
  std::vector<std::string> overridePathHints() const {
    std::vector<std::string> hints;
    for (const rules::ItemIconOverride& o : store->snapshot().itemOverrides) hints.push_back(o.pathHint);
    std::sort(hints.begin(), hints.end());
    return hints;
  }
};

// A failure in the middle must not stop the run or spoil the bookkeeping of its neighbours. With
// three items and a refusal for the second, the applier is still called three times, while the
// banner, overrides, cache, refresh and records speak of the first and third alone.
TEST_F(IconApplyTest, ThreeItemsWithTheSecondFailingRecordOnlyTheTwoSuccesses) {
  const fs::path first = makeImageFile("first.png"), second = makeImageFile("second.png"),
                 third = makeImageFile("third.png");
  // The cache is filled for all three items beforehand; otherwise the later checks that the first
  // and third have no cached image would hold without any invalidation.
  for (const fs::path& item : {first, second, third}) iconManager->cachedImage(item.string(), 32);
  // With a store present the successes end up as manual overrides. Without one their paths would
  // stay in the defaults lists, as the next test shows.
  makeStore();
  IconActionController& actions = makeController();
  scripted.answers[second.string()] = false;
  const library::Icon icon = libraryIcon();

  apply(icon, {first, second, third});

  EXPECT_EQ(scripted.calls, (std::vector<std::string>{first.string(), second.string(), third.string()}));
  EXPECT_EQ(scripted.images.front(), (dir / "icon-1.png").string());
  ASSERT_TRUE(actions.feedback().has_value());
  // A partly failed run is still reported as applied: the text counts the successes, 2 of 3, and
  // the second item's failure gets no banner of its own.
  EXPECT_EQ(actions.feedback()->kind, Kind::applied);
  EXPECT_EQ(actions.feedback()->message, "Applied to 2 items");
  EXPECT_EQ(actions.feedback()->targets, (std::vector<fs::path>{first, third}));
  // An applied banner schedules no dismissal, so the manual clock has nothing waiting.
  EXPECT_FALSE(actions.hasPendingFeedbackDismissal());
  EXPECT_EQ(clock->pendingCount(), 0u);

  // Recorded as manual overrides with the library icon, undoable as one "Change Icon" each.
  EXPECT_EQ(overridePathHints(), (std::vector<std::string>{first.string(), third.string()}));
  for (const rules::ItemIconOverride& o : store->snapshot().itemOverrides)
    EXPECT_EQ(o.icon, rules::RuleIconReference::libraryIcon("icon-1"));
  EXPECT_EQ(store->undoLabel(), std::optional<std::string>("Change Icon"));
  // Their checkpoints were dropped once the overrides were stored.
  EXPECT_EQ(listOnDisk(kModifiedFoldersKey), std::nullopt);
  EXPECT_EQ(listOnDisk(kModifiedAppsKey), std::nullopt);

  // Invalidation follows success: the second item's icon did not change, so its cached image is
  // still right and stays.
  EXPECT_FALSE(iconManager->hasCachedImage(first.string(), 32));
  EXPECT_TRUE(iconManager->hasCachedImage(second.string(), 32));
  EXPECT_FALSE(iconManager->hasCachedImage(third.string(), 32));
  EXPECT_EQ(iconStorage->recentStringIds().front(), "icon-1");
  // Counted once per run and not per item; likewise one refresh notification carries both changed
  // items.
  EXPECT_EQ(actions.modificationVersion(), 1);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(changedItems(refreshes[0]), (std::vector<std::string>{url(first), url(third)}));

  // The end of the run also gives back what it held: the icon's applying mark, the busy state and
  // the lease in the coordinator. A lease left behind would keep Restore All out.
  EXPECT_TRUE(actions.applyingIconIDs().empty());
  EXPECT_FALSE(actions.isBusy());
  EXPECT_TRUE(coordinator->ordinaryLeases().empty());
  EXPECT_EQ(approvalCycleAllowances, 1);
}

// Uses the icon manager's real roads instead of the scripted applier, so the results are read from
// the files themselves. The folder named Tool.APP contains nothing that makes it an application,
// and its refusal shows up as an alert while the other two items succeed.
TEST_F(IconApplyTest, DefaultApplierSetsRealCustomIconsAndSendsApplicationsToTheApplicationRoad) {
  const fs::path file = makeFile("note.txt"), folder = makeFolder("Projects"), bundle = makeFolder("Tool.APP");
  IconActionController& actions = makeController(/*realIconManagerRoads=*/true);

  apply(libraryIcon(), {file, folder, bundle});
  main.runPending();

  EXPECT_TRUE(finder::FinderIconMetadata::inspect(file.string()).hasCustomIcon);
  EXPECT_TRUE(finder::FinderIconMetadata::inspect(folder.string()).hasCustomIcon);
  // The capitalised bundle went to the application road, which refuses what does not classify as one.
  EXPECT_FALSE(finder::FinderIconMetadata::inspect(bundle.string()).hasCustomIcon);
  EXPECT_EQ(alerts->texts, (std::vector<std::string>{"The selected item is not a valid application bundle."}));
  ASSERT_TRUE(actions.feedback().has_value());
  EXPECT_EQ(actions.feedback()->message, "Applied to 2 items");
  // No appearance store yet: the direct changes stay recorded, on disk.
  EXPECT_EQ(listOnDisk(kModifiedFoldersKey), (std::vector<std::string>{file.string(), folder.string()}));
  // The refused bundle leaves no record, because its icon was not changed.
  EXPECT_EQ(listOnDisk(kModifiedAppsKey), std::nullopt);
}

// The list is chosen by the path's extension, compared without regard to case: Tool.APP and
// Other.app go to the application list, while the folder Apps, which has no extension, goes to the
// other. No store is made here, so the records stay on disk where they can be read.
TEST_F(IconApplyTest, ApplicationBundlesAreCheckpointedInTheApplicationListWhateverTheExtensionsCase) {
  const fs::path upper = makeFolder("Tool.APP"), lower = makeFolder("Other.app"), plain = makeFolder("Apps");
  makeController();
  apply(libraryIcon(), {upper, lower, plain});
  EXPECT_EQ(listOnDisk(kModifiedAppsKey), (std::vector<std::string>{upper.string(), lower.string()}));
  EXPECT_EQ(listOnDisk(kModifiedFoldersKey), (std::vector<std::string>{plain.string()}));
  // The key comes from the path's text; these two paths are not created by the test. The extension
  // has to match as a whole, so ".apps" does not count as ".app".
  EXPECT_STREQ(IconActionController::legacyListKey("/x/Tool.App"), kModifiedAppsKey);
  EXPECT_STREQ(IconActionController::legacyListKey("/x/Tool.apps"), kModifiedFoldersKey);
}

// When no target succeeds, the run leaves nothing behind but a banner, worded for one or for
// several targets, which goes away after 4 seconds of the manual clock.
TEST_F(IconApplyTest, WhenEveryTargetFailsTheFailureBannerAppearsAndDismissesItselfAfterFourSeconds) {
  struct Case {
    std::size_t targets;
    const char* message;
  };
  for (const Case& c : {Case{1, "Couldn\u2019t apply icon"}, Case{2, "Couldn\u2019t apply icons"}}) {
    SCOPED_TRACE(c.message);
    // The fixture lives through both rounds, so notifications of the first are dropped here. The
    // file names carry the case's target count (failing-1-0, then failing-2-0 and failing-2-1) and
    // do not collide.
    refreshes.clear();
    std::vector<fs::path> targets;
    for (std::size_t i = 0; i < c.targets; ++i) {
      targets.push_back(makeFile("failing-" + std::to_string(c.targets) + "-" + std::to_string(i)));
      scripted.answers[targets.back().string()] = false;
    }
    // A new controller for each round starts with version 0 and no banner, which the checks below
    // rely on.
    IconActionController& actions = makeController();
    apply(libraryIcon(), targets);

    ASSERT_TRUE(actions.feedback().has_value());
    EXPECT_EQ(actions.feedback()->kind, Kind::failed);
    EXPECT_EQ(actions.feedback()->message, c.message);
    EXPECT_TRUE(actions.feedback()->targets.empty());
    EXPECT_EQ(actions.modificationVersion(), 0);
    EXPECT_TRUE(refreshes.empty());
    EXPECT_EQ(listOnDisk(kModifiedFoldersKey), std::nullopt);
    EXPECT_TRUE(iconStorage->recentStringIds().empty());
    EXPECT_TRUE(actions.applyingIconIDs().empty());
    EXPECT_TRUE(coordinator->ordinaryLeases().empty());

    // The two steps pin the limit: at 3999 ms the banner is still there, at 4000 ms it is gone.
    // The queue is run after each step because the dismissal reaches the controller through the
    // main executor.
    clock->advance(3999ms);
    main.runPending();
    EXPECT_TRUE(actions.feedback().has_value());
    clock->advance(1ms);
    main.runPending();
    EXPECT_FALSE(actions.feedback().has_value());
    EXPECT_FALSE(actions.hasPendingFeedbackDismissal());
  }
}

// An apply that cannot start must be silent: no applier call, banner, notification, record or
// additional lease, and no new approval cycle.
TEST_F(IconApplyTest, RefusedAppliesChangeNothingAndShowNothing) {
  const fs::path item = makeFile("item.txt");
  // The icon and the preparation are functions of the fixture, so they run inside the loop,
  // against the coordinator made for that round and not the one present when the table was built.
  struct Case {
    const char* name;
    std::function<library::Icon(IconApplyTest&)> icon;
    std::vector<fs::path> targets;
    std::function<void(IconApplyTest&)> before;
  };
  const auto noop = [](IconApplyTest&) {};
  const std::vector<Case> cases = {
      {"an icon without an image",
       [](IconApplyTest& t) {
         library::Icon icon = t.libraryIcon();
         icon.localImageURLString.reset();
         return icon;
       },
       {item}, noop},
      {"an icon whose image is a web address",
       [](IconApplyTest& t) {
         library::Icon icon = t.libraryIcon();
         icon.localImageURLString = "https://icons.example/icon-1.png";
         return icon;
       },
       {item}, noop},
      {"no targets", [](IconApplyTest& t) { return t.libraryIcon(); }, {}, noop},
      {"the Restore All lease is held", [](IconApplyTest& t) { return t.libraryIcon(); }, {item},
       [](IconApplyTest& t) { ASSERT_TRUE(t.coordinator->beginRestoreAllLease().has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh coordinator keeps a Restore All lease of one case from reaching another. It is made
    // before the controller so that the controller works with it.
    coordinator = IconMutationCoordinator::make(main);
    scripted.calls.clear();
    IconActionController& actions = makeController();
    c.before(*this);
    // Taken after the case's preparation, so whatever that step changed is part of the starting
    // point and just the effect of applyIcon is measured.
    const std::size_t leases = coordinator->ordinaryLeases().size();
    const int allowances = approvalCycleAllowances;

    actions.applyIcon(c.icon(*this), c.targets, *iconStorage);
    // Checked before the queue runs: the refusal is decided within the call itself, without a
    // moment in which the controller looks busy.
    EXPECT_FALSE(actions.isBusy());
    main.runPending();

    EXPECT_TRUE(scripted.calls.empty());
    EXPECT_FALSE(actions.feedback().has_value());
    EXPECT_EQ(coordinator->ordinaryLeases().size(), leases);
    EXPECT_EQ(approvalCycleAllowances, allowances);
    EXPECT_TRUE(refreshes.empty());
    EXPECT_EQ(listOnDisk(kModifiedFoldersKey), std::nullopt);
  }
}

// One run at a time: an apply made while another is open is dropped, not queued. The held applier
// keeps the first run open so that its state can be looked at from outside.
TEST_F(IconApplyTest, SecondApplyWhileOneRunsIsRefusedUntilTheFirstEnds) {
  const fs::path first = makeFile("first"), second = makeFile("second");
  scripted.hold = true;
  IconActionController& actions = makeController();
  const library::Icon running = libraryIcon("running");
  actions.applyIcon(running, {first}, *iconStorage);
  main.runPending();
  // The rest of the test needs a run that is really waiting in the applier, hence the assertion
  // that stops here.
  ASSERT_EQ(scripted.heldCount(), 1u);
  EXPECT_TRUE(actions.isBusy());
  EXPECT_EQ(actions.applyingIconIDs(), (std::set<std::string>{running.id}));
  EXPECT_EQ(coordinator->ordinaryLeases().size(), 1u);
  // The run's lease keeps Restore All out.
  EXPECT_FALSE(coordinator->beginRestoreAllLease().has_value());

  actions.applyIcon(libraryIcon("other", 2), {second}, *iconStorage);
  main.runPending();
  // Even after the queue has run, the applier has seen just the first item.
  EXPECT_EQ(scripted.calls, (std::vector<std::string>{first.string()}));

  scripted.releaseOne();
  main.runPending();
  EXPECT_FALSE(actions.isBusy());
  EXPECT_EQ(actions.feedback()->message, "Icon applied");
  EXPECT_TRUE(coordinator->ordinaryLeases().empty());
  EXPECT_TRUE(coordinator->beginRestoreAllLease().has_value());
}

// Looks at the checkpoint alone, without an apply around it: a new path is appended and written to
// disk at once, and a path already in the list causes no write.
TEST_F(IconApplyTest, CheckpointWritesAPathOnceAndSkipsTheWriteWhenAlreadyListed) {
  const fs::path item = makeFolder("listed");
  IconActionController& actions = makeController();
  actions.checkpointDirectChange(item);
  EXPECT_EQ(listOnDisk(kModifiedFoldersKey), (std::vector<std::string>{item.string()}));
  const ino_t written = defaultsInode();

  actions.checkpointDirectChange(item);
  EXPECT_EQ(defaultsInode(), written);  // the file was not replaced
  EXPECT_EQ(listOnDisk(kModifiedFoldersKey), (std::vector<std::string>{item.string()}));

  const fs::path other = makeFolder("other");
  actions.checkpointDirectChange(other);
  // A second path does need a write, so the file is replaced, and the new entry goes behind the
  // old one.
  EXPECT_NE(defaultsInode(), written);
  EXPECT_EQ(listOnDisk(kModifiedFoldersKey), (std::vector<std::string>{item.string(), other.string()}));
}

// The folder is already on record when the apply starts. Once its override is stored, its path is
// taken out, and since the list is then empty the key itself goes: the reader finds no value, not
// an empty array. The application list names another item and is left as it was.
TEST_F(IconApplyTest, StoredOverridesClearTheirRecordsAndAnEmptiedListDisappears) {
  const fs::path folder = makeFolder("Shots");
  // Records of other items stay as they are.
  defaults->set(kModifiedAppsKey, platform::plist::Value(platform::plist::Array{platform::plist::Value("/elsewhere/Other.app")}));
  defaults->set(kModifiedFoldersKey, platform::plist::Value(platform::plist::Array{platform::plist::Value(folder.string())}));
  // Puts the prepared records on disk before the run, where listOnDisk looks for them.
  ASSERT_TRUE(defaults->synchronize());
  makeStore();
  makeController();
  apply(libraryIcon(), {folder});
  EXPECT_EQ(listOnDisk(kModifiedFoldersKey), std::nullopt);
  EXPECT_EQ(listOnDisk(kModifiedAppsKey), (std::vector<std::string>{"/elsewhere/Other.app"}));
  EXPECT_EQ(overridePathHints(), (std::vector<std::string>{folder.string()}));
}

// The record in the defaults is the fallback for an override that could not be saved. If it were
// dropped regardless, the icon would stay changed with nothing left to say that this application
// had changed it.
TEST_F(IconApplyTest, CheckpointSurvivesAnOverrideThatCannotBeRecorded) {
  const fs::path saved = makeFile("unsaved.txt");
  const fs::path real = makeFile("real.txt");
  // The link checks that the record keeps the path that was chosen, link.txt, and not the real.txt
  // it leads to.
  const fs::path link = dir / "items" / "link.txt";
  fs::create_symlink(real, link);
  makeStore();
  persistence->failsEverySave = true;
  IconActionController& actions = makeController();

  apply(libraryIcon(), {saved, link});

  // The icon changes stand: the banner reports them.
  ASSERT_TRUE(actions.feedback().has_value());
  EXPECT_EQ(actions.feedback()->message, "Applied to 2 items");
  EXPECT_TRUE(store->snapshot().itemOverrides.empty());
  // Both stay recorded in the defaults file, as a fresh reader finds it.
  EXPECT_EQ(listOnDisk(kModifiedFoldersKey), (std::vector<std::string>{saved.string(), link.string()}));
  EXPECT_TRUE(sink->contains("Could not persist manual override for <private>: "));
  // The check above would be met by a single line, so the lines are counted: two items, two
  // errors, each in the "icons" category.
  std::size_t lines = 0;
  for (const platform::LogRecord& record : sink->records())
    if (record.message.starts_with("Could not persist manual override")) {
      ++lines;
      EXPECT_EQ(record.category, "icons");
      EXPECT_EQ(record.level, platform::LogLevel::error);
    }
  EXPECT_EQ(lines, 2u);

  // Once saving works again, a later apply records the override and drops the record.
  persistence->failsEverySave = false;
  // The path is still listed from the failed attempt. This time its override is saved, so its
  // record goes, while the link, which is not part of this run, keeps its own.
  apply(libraryIcon("icon-2", 2), {saved});
  EXPECT_EQ(listOnDisk(kModifiedFoldersKey), (std::vector<std::string>{link.string()}));
}

// Follows the dismissal timer through three situations: replaced by a newer banner, cancelled by
// hand, and outliving its controller.
TEST_F(IconApplyTest, NewerBannerCancelsTheOlderDismissalAndAnAppliedBannerStays) {
  IconActionController& actions = makeController();
  using Feedback = IconActionController::Feedback;
  actions.showFeedback(Feedback{rules::UUID::random(), Kind::failed, "Couldn\u2019t apply icon", {}});
  clock->advance(2s);
  main.runPending();
  const Feedback applied{rules::UUID::random(), Kind::applied, "Icon applied", {"/x"}};
  actions.showFeedback(applied);
  // The first banner would have been due 2 seconds from here. A timer left over from it would take
  // down the newer banner within these 10 seconds.
  clock->advance(10s);
  main.runPending();
  EXPECT_EQ(actions.feedback(), std::optional<Feedback>(applied));

  // A reverted banner dismissed by the user leaves no dismissal behind.
  actions.showFeedback(Feedback{rules::UUID::random(), Kind::reverted, "Icon change removed", {}});
  EXPECT_TRUE(actions.hasPendingFeedbackDismissal());
  actions.dismissFeedback();
  EXPECT_FALSE(actions.feedback().has_value());
  EXPECT_FALSE(actions.hasPendingFeedbackDismissal());

  // The dismissal does not keep a controller alive, nor reach one that is gone.
  actions.showFeedback(Feedback{rules::UUID::random(), Kind::failed, "Couldn\u2019t apply icons", {}});
  // The fixture's pointer should be the last owner. A timer holding the controller strongly would
  // keep the weak pointer from expiring. The reference "actions" must not be used after the reset.
  std::weak_ptr<IconActionController> weak = controller;
  controller.reset();
  EXPECT_TRUE(weak.expired());
  // Five seconds is past the 4-second limit, so a dismissal still scheduled would come due now,
  // with its controller gone.
  clock->advance(5s);
  EXPECT_NO_THROW(main.runPending());
}

TEST_F(IconApplyTest, FeedbackChangesAreAnnouncedToObservers) {
  IconActionController& actions = makeController();
  int feedbackSignals = 0, versionSignals = 0, applyingSignals = 0;
  QObject::connect(&actions, &IconActionController::feedbackChanged, [&] { ++feedbackSignals; });
  QObject::connect(&actions, &IconActionController::modificationVersionChanged, [&] { ++versionSignals; });
  QObject::connect(&actions, &IconActionController::applyingIconIDsChanged, [&] { ++applyingSignals; });
  apply(libraryIcon(), {makeFile("one")});
  EXPECT_EQ(feedbackSignals, 1);
  EXPECT_EQ(versionSignals, 1);
  // The user interface is told of both changes to the set: the icon enters it when the run starts
  // and leaves it when the run ends.
  EXPECT_EQ(applyingSignals, 2);  // inserted, then removed
}

// The title is worked out from the context's value alone: a single item gives its last path
// component, extension included, several give their count, a category its display name. An empty
// item list reads the same as no context.
TEST(IconApplicationContextTest, DisplayTitleNamesTheSelection) {
  using Context = IconApplicationContext;
  struct Case {
    Context context;
    const char* title;
  };
  const std::vector<Case> cases = {
      {Context{Context::Items{{"/a/one.png", "/b/two"}}}, "2 items"},
      {Context{Context::Items{{"/a/Report final.pdf"}}}, "Report final.pdf"},
      {Context{Context::Items{{"/Applications/Mail.app"}}}, "Mail.app"},
      {Context{Context::Items{}}, "Select an item"},
      {Context{Context::None{}}, "Select an item"},
      {Context{Context::Category{"public.png", "PNG Images", std::nullopt}}, "PNG Images"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.context.displayTitle(), c.title);
  // Equality takes in the category's last field as well: "x" and "y" there make two contexts that
  // share a title differ.
  EXPECT_EQ((Context{Context::Category{"public.png", "PNG", "x"}}), (Context{Context::Category{"public.png", "PNG", "x"}}));
  EXPECT_NE((Context{Context::Category{"public.png", "PNG", "x"}}), (Context{Context::Category{"public.png", "PNG", "y"}}));
}

}  // namespace
}  // namespace quillet::mutations
