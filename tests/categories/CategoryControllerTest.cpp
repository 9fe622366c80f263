// The category icon controller with scripted render, install and restore: construction and the blocked state,
// the apply with every way it can end, restore (with the authorization a proofless transaction needs), the
// Restore All support, the crash-marker take-over, the automatic reapply, and the custom categories.
#include <gtest/gtest.h>

#include "CategoryTestSupport.h"
#include "platform/PropertyList.h"

namespace quillet::categories {
namespace {

using namespace testing;

// Tests drive the controller through the fixture's scripted system: a request for an install or a
// restore is recorded in a list and stays open until the test answers it by its index. Those
// indexes run on through the whole test, so an apply added early in a test shifts the numbers used
// further down. The helpers below cover the three ways to move on: pump the main executor,
// complete an apply in one call, or drive a coroutine to its end.
class CategoryController : public CategoryFixture {
 protected:
  // Runs the main executor until the condition holds; a failure when it does not in time.
  void runUntil(const std::function<bool()>& condition) {
    // A fatal assertion leaves only this helper, not the test that called it. After a timeout the
    // test goes on with the failure recorded, so code that indexes a list after runUntil still
    // needs a check of its own.
    ASSERT_TRUE(main_.runUntil(condition, std::chrono::seconds(20)));
  }
  // Applies and answers the install; the content type ends idle with an active record.
  void applyConfirmed(const std::string& contentType, const library::Icon& icon) {
    // The count before the apply is the index the new install will get. With two installs already
    // recorded, the apply adds number 2 and the answer goes to 2.
    const std::size_t before = system.installs.size();
    controller_->applyIcon(icon, category(contentType));
    // The install is expected straight after applyIcon, without pumping the executor. The check is
    // fatal because answering an index that was never recorded would read past the list.
    ASSERT_EQ(system.installs.size(), before + 1);
    system.answerInstall(before, std::nullopt);
    ASSERT_EQ(controller_->overrides().at(contentType).state, Override::State::active);
  }
  // Starts the task through a small wrapper coroutine and pumps the main executor until the
  // wrapper reports its end. A platform::ErrorException gives an empty result and, if asked for,
  // the error in failure. An exception of another type skips the finished flag, so it shows up as
  // a timeout.
  template <class T>
  std::optional<T> await(QCoro::Task<T> task, std::optional<platform::Error>* failure = nullptr) {
    auto result = std::make_shared<std::optional<T>>();
    auto done = std::make_shared<bool>(false);
    auto error = std::make_shared<std::optional<platform::Error>>();
    // The wrapper captures nothing and takes everything by value, because parameters are copied
    // into the coroutine's frame. If the wait gives up while the task is still suspended, the
    // frame then holds its own shared pointers and no reference to a local of await.
    auto runner = [](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> out, std::shared_ptr<bool> finished,
                     std::shared_ptr<std::optional<platform::Error>> thrown) -> QCoro::Task<void> {
      try {
        *out = co_await std::move(inner);
      } catch (const platform::ErrorException& exception) {
        *thrown = exception.error();
      }
      *finished = true;
    };
    // QCoro tasks start at once, so this call already runs the task up to its first suspension.
    // The handle is kept in a variable while the executor is pumped; nothing awaits it.
    [[maybe_unused]] QCoro::Task<void> running = runner(std::move(task), result, done, error);
    // This has to be a non-fatal check, since the fatal ones can be used only in functions that
    // return void. On a timeout the caller gets an empty optional and must check it before use.
    EXPECT_TRUE(main_.runUntil([&] { return *done; }, std::chrono::seconds(20)));
    if (failure) *failure = *error;
    return *result;
  }
};

// ---- construction ----

TEST_F(CategoryController, WithoutADirectoryEveryChangeIsRefusedWithTheDirectoryMessage) {
  CategoryIconController& controller = build(dependencies(/*withDirectory=*/false));
  EXPECT_EQ(controller.errorMessage(), std::optional<std::string>("The category icon directory is unavailable."));
  EXPECT_EQ(controller.overridePersistence(), nullptr);
  controller.restore("public.png", true, true, true);
  EXPECT_EQ(controller.errorMessage(), std::optional<std::string>("The category icon directory is unavailable."));
  // These two report by exception instead of through errorMessage. They return a list and a count,
  // and an empty list or a zero would read as "nothing left to restore".
  EXPECT_THROW(controller.markAllForRestore(false), platform::ErrorException);
  EXPECT_THROW(controller.savedOverrideCount(), platform::ErrorException);
  // The icon has real artwork, so the missing-artwork refusal cannot be what stops this apply
  // before the render.
  controller.applyIcon(iconWithImage("a", qRgb(255, 0, 0)), category("public.png"));
  EXPECT_TRUE(system.renders.empty());
  EXPECT_TRUE(controller.busy().empty());
}

// With neither copy readable the controller must not start from an empty map: the next save would
// then overwrite the only trace of icons that are still installed system-wide.
TEST_F(CategoryController, ADamagedStoreBlocksEveryChangeAndIsLeftAsItIs) {
  fs::create_directories(iconsDirectory());
  // Both texts are JSON cut off after the first character, so the backup cannot stand in for the
  // primary. They differ on purpose: had one been copied over the other, the comparison at the end
  // would show it.
  writeText(iconsDirectory() / kPrimaryFilename, "{");
  writeText(iconsDirectory() / kBackupFilename, "[");
  CategoryIconController& controller = build();
  const std::string damaged =
      "The saved category icon state is damaged. Quillet kept it blocked so a system-wide override is not forgotten.";
  EXPECT_EQ(controller.errorMessage(), std::optional<std::string>(damaged));
  EXPECT_TRUE(controller.overrides().empty());
  controller.applyIcon(iconWithImage("a", qRgb(255, 0, 0)), category("public.png"));
  EXPECT_EQ(controller.errorMessage(), std::optional<std::string>(damaged));
  EXPECT_TRUE(system.renders.empty());
  // The automatic pass is a second way to reach the store, one that no user action starts. It runs
  // before the files are compared so that a write from it would be caught too.
  controller.reapplyIfNeeded();
  EXPECT_EQ(readText(iconsDirectory() / kPrimaryFilename), "{");
  EXPECT_EQ(readText(iconsDirectory() / kBackupFilename), "[");
}

// ---- apply ----

TEST_F(CategoryController, AConfirmedApplyRecordsPendingThenActiveAndReleasesEverything) {
  CategoryIconController& controller = build();
  // Counts the completion callback, which may run only after the install has been answered and the
  // active state saved. A second call would show as 2.
  int successes = 0;
  std::vector<std::string> busyWhenInstalling;
  controller.applyIcon(iconWithImage("red", qRgb(255, 0, 0)), category("public.png"), [&] { ++successes; });
  ASSERT_EQ(system.installs.size(), 1u);
  // Before the install answers: pendingApply on disk with its PNG, busy and the lease held.
  EXPECT_EQ(onDisk().overrides.at("public.png").state, Override::State::pendingApply);
  EXPECT_EQ(onDisk().overrides.at("public.png").iconStringID, std::optional<std::string>("red"));
  // The helper knows the icon by an identifier derived from the content type. The restore must
  // later name the same one, which the restore tests check against the same function.
  EXPECT_EQ(system.installs[0].helperIdentifier, helperIdentifier("public.png"));
  // An apply asked for by the user may register the helper and begins one approval transaction.
  // The automatic reapply does neither, as its own test further down checks.
  EXPECT_TRUE(system.installs[0].allowsRegistration);
  EXPECT_EQ(system.approvalTransactions, 1);
  EXPECT_EQ(system.prewarms, std::vector<std::string>{"public.png"});
  EXPECT_EQ(controller.busy().count("public.png"), 1u);
  EXPECT_EQ(coordinator().ordinaryLeases().size(), 1u);
  // Compares the whole directory listing with the one name in the record, so neither a leftover
  // temporary PNG nor a record that names a missing file would pass.
  EXPECT_EQ(pngFiles(), std::vector<std::string>{controller.overrides().at("public.png").pngFilename});
  // The marker covers the render alone. Here the render is over and the install still open, so the
  // file must be gone although the content type is busy.
  EXPECT_FALSE(fs::exists(markerDirectory() / systemicons::SystemIconReapplyMarkerStore::markerFilename("category.public.png")));

  system.answerInstall(0, std::nullopt);
  EXPECT_EQ(onDisk().overrides.at("public.png").state, Override::State::active);
  EXPECT_EQ(successes, 1);
  expectIdle("public.png");
  EXPECT_TRUE(controller.cachedIcon("public.png").has_value());
  // The loop only sleeps and never pumps the main executor, so the refresh has to arrive from
  // another thread. 20000 turns of one millisecond give it at least 20 seconds; after that the
  // loop ends and the next check fails.
  for (int i = 0; i < 20000 && system.refreshes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(system.refreshes.load(), 1);
}

// The cases stop the apply at successive points: in the render, at the staging save, at the
// install and at the confirming save. What stays on disk depends on that point. Before the pending
// record is saved nothing may remain; after it the record and its PNG must stay, because the
// helper may already have been asked to change the system.
TEST_F(CategoryController, EveryFailedApplyReleasesBusyAndLeaseAndKeepsWhatWasRecorded) {
  const struct {
    std::string label;
    std::function<void(CategoryController&)> arrange;
    // Two levels of optional are in play. A plain std::nullopt in the table leaves the outer one
    // empty, while Result(std::nullopt) is an answer without an error, which is a successful
    // install.
    std::optional<Result> installAnswer;  // none: the install is never reached
    // Compared as a prefix only, since the confirmation message goes on with the text of the
    // underlying save error.
    std::string message;
    // None means that the disk must hold no record and no PNG after the failure.
    std::optional<Override::State> recorded;
  } cases[] = {
      {"render throws",
       [](CategoryController& t) { t.system.renderError = helperError("orvex.Quillet.IconServices", 4, "Render failed."); },
       std::nullopt, "Render failed.", std::nullopt},
      {"render gives nothing", [](CategoryController& t) { t.system.renderResult.clear(); }, std::nullopt,
       "macOS produced no icon data for this type.", std::nullopt},
      {"staging cannot save", [](CategoryController& t) { t.writeFailures = {kBackupFilename}; }, std::nullopt,
       strerror(ENOSPC), std::nullopt},
      {"install fails", [](CategoryController&) {}, Result(helperError("orvex.Quillet.PrivilegedHelper", 1, "Turn it on.")),
       "Turn it on.", Override::State::pendingApply},
      {"confirmation cannot save",
       [](CategoryController& t) { t.system.duringRender = nullptr; },
       Result(std::nullopt),
       "The category icon changed, but confirmation could not be saved. Its pending apply record was kept for a safe "
       "retry. ",
       Override::State::pendingApply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous controller is destroyed before its directory is deleted, so no live object
    // works on files that vanish under it. The scripted system and the write failures are reset as
    // well, which makes install index 0 right again for each case.
    controller_.reset();
    fs::remove_all(root_.path() / "Support");
    defaults()->remove(kOverridesDefaultsKey);  // else the mirror rebuilds the previous case's record
    system.reset();
    writeFailures.clear();
    CategoryIconController& controller = build();
    // Arranged after the controller is built, so that the failure hits the apply and not the load
    // in the constructor.
    c.arrange(*this);
    int successes = 0;
    controller.applyIcon(iconWithImage("red", qRgb(255, 0, 0)), category("public.png"), [&] { ++successes; });
    if (c.installAnswer) {
      ASSERT_EQ(system.installs.size(), 1u);
      // The staging save writes the same backup file. Set before the apply, this failure would
      // stop the staging and the install would never be reached; set here, between the request and
      // its answer, it hits the confirming save alone.
      if (c.label == "confirmation cannot save") writeFailures = {kBackupFilename};
      system.answerInstall(0, *c.installAnswer);
    } else {
      EXPECT_TRUE(system.installs.empty());
    }
    ASSERT_TRUE(controller.errorMessage().has_value());
    // rfind with position 0 can match only at the start of the string, so a result of 0 means
    // "begins with".
    EXPECT_EQ(controller.errorMessage()->rfind(c.message, 0), 0u) << *controller.errorMessage();
    EXPECT_EQ(successes, 0);
    expectIdle("public.png");
    // The crash marker never outlives the render.
    EXPECT_FALSE(controller.reapplyMarkerStore().readMarker("category.public.png").has_value());
    // Lifted so that the follow-up apply below can save. It would otherwise fail for the old
    // reason and say nothing about whether the content type was released.
    writeFailures.clear();
    const OverrideSnapshot disk = onDisk();
    if (c.recorded) {
      EXPECT_EQ(disk.overrides.at("public.png").state, *c.recorded);
      EXPECT_EQ(pngFiles().size(), 1u);
    } else {
      EXPECT_TRUE(disk.overrides.empty());
      EXPECT_TRUE(pngFiles().empty()) << "the staged PNG of a refused record is removed: " << ::testing::PrintToString(pngFiles());
    }
    // A new apply can start at once.
    system.renderError.reset();
    // One case emptied the scripted entries, and an apply without entries stops before the
    // install.
    system.renderResult = ScriptedSystem::defaultEntries();
    // The index depends on the case: 0 where the first apply never reached the install, 1 where
    // its install was answered.
    const std::size_t installs = system.installs.size();
    controller.applyIcon(iconWithImage("blue", qRgb(0, 0, 255)), category("public.png"));
    EXPECT_EQ(system.installs.size(), installs + 1);
    system.answerInstall(installs, std::nullopt);
    expectIdle("public.png");
  }
}

// The three icons are a local file that was deleted, a web address and no address at all. They
// share one message, and for each the check comes before the busy mark, the lease and the render.
TEST_F(CategoryController, MissingArtworkIsReportedFirstAndAWebAddressIsNeverFetched) {
  CategoryIconController& controller = build();
  library::Icon deleted = iconWithImage("gone", qRgb(1, 1, 1));
  fs::remove(imagesDirectory() / "gone.png");
  library::Icon web = deleted;
  web.localImageURLString = "https://127.0.0.1:9/icon.png";
  library::Icon none = deleted;
  none.localImageURLString.reset();
  // All three run on the same controller, so a busy mark or a lease left behind by one would also
  // show in the next.
  for (const library::Icon& icon : {deleted, web, none}) {
    controller.applyIcon(icon, category("public.png"));
    EXPECT_EQ(controller.errorMessage(), std::optional<std::string>(kArtworkMissingMessage));
    EXPECT_TRUE(controller.busy().empty());
    EXPECT_TRUE(controller.mutationLeases().empty());
    EXPECT_TRUE(system.renders.empty());
  }
  // The artwork check comes before the in-flight check.
  controller.applyIcon(iconWithImage("red", qRgb(255, 0, 0)), category("public.png"));
  ASSERT_EQ(system.installs.size(), 1u);
  // The first apply is still open, so this one breaks two rules at once. An in-flight refusal is
  // silent; the message therefore proves that the artwork was looked at first.
  controller.applyIcon(deleted, category("public.png"));
  EXPECT_EQ(controller.errorMessage(), std::optional<std::string>(kArtworkMissingMessage));
}

TEST_F(CategoryController, RefusalsLeaveNoTrace) {
  CategoryIconController& controller = build();
  const library::Icon icon = iconWithImage("red", qRgb(255, 0, 0));
  // A second apply of a content type in flight: nothing, no message.
  controller.applyIcon(icon, category("public.png"));
  // Left unanswered on purpose, which keeps public.png in flight for the second apply.
  ASSERT_EQ(system.installs.size(), 1u);
  controller.applyIcon(icon, category("public.png"));
  EXPECT_EQ(system.installs.size(), 1u);
  EXPECT_FALSE(controller.errorMessage().has_value());
  system.answerInstall(0, std::nullopt);

  // The two dots leave an empty part in the identifier. This refusal does set a message, and the
  // check under the Restore All lease below relies on that text still being there.
  controller.applyIcon(icon, category("public..png"));
  EXPECT_EQ(controller.errorMessage(),
            std::optional<std::string>("“public..png” isn't a type identifier Quillet can target."));

  // While Restore All holds its lease: stops after the identifier check without a message of its own.
  const auto restoreAll = coordinator().beginRestoreAllLease();
  ASSERT_TRUE(restoreAll.has_value());
  // The identifier is valid and the artwork exists, so only the lease can stop this apply.
  controller.applyIcon(icon, category("public.jpeg"));
  // This is the text left by the earlier refusal. An apply turned away by the lease must neither
  // replace nor clear it.
  EXPECT_EQ(controller.errorMessage(),
            std::optional<std::string>("“public..png” isn't a type identifier Quillet can target."));
  EXPECT_EQ(system.installs.size(), 1u);
  EXPECT_TRUE(controller.busy().empty());
  // public.png has an active record from the install answered above, so without the lease this
  // restore would reach the helper.
  controller.restore("public.png", true, true, true);
  EXPECT_TRUE(system.restores.empty());
  coordinator().endLease(*restoreAll);
}

// A user the daemon does not serve is told so before the render: nothing is rendered, recorded or installed,
// and the change is over.
TEST_F(CategoryController, AUserTheDaemonDoesNotServeIsToldSoBeforeTheRender) {
  // The description is expected to reach the user unchanged, so the helper's own wording is what
  // errorMessage shows.
  const platform::Error refused = helperError("orvex.Quillet.PrivilegedHelper", 4,
                                              "Quillet Helper did not complete the request: This user is not "
                                              "authorised to use Quillet Helper.");
  int checks = 0;
  CategoryIconController::Dependencies d = dependencies();
  // Reports its refusal by throwing. The controller has to catch it and still give back whatever
  // it took for this change, which expectIdle checks at the end.
  d.checkHelperAuthorisation = [&] {
    ++checks;
    throw platform::ErrorException(refused);
  };
  CategoryIconController& controller = build(std::move(d));
  controller.applyIcon(iconWithImage("red", qRgb(255, 0, 0)), category("public.png"));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(controller.errorMessage(), std::optional<std::string>(refused.description));
  EXPECT_TRUE(system.renders.empty());
  // The prewarm is checked apart from the install, because a successful apply asks for both and a
  // refused user must cause neither.
  EXPECT_TRUE(system.prewarms.empty());
  EXPECT_TRUE(system.installs.empty());
  EXPECT_TRUE(controller.overrides().empty());
  EXPECT_TRUE(pngFiles().empty());
  expectIdle("public.png");
  // Missing artwork is still told first, without asking.
  library::Icon remote;
  remote.stringId = "web";
  remote.localImageURLString = "https://127.0.0.1:9/icon.png";
  controller.applyIcon(remote, category("public.png"));
  // Still 1 after the second apply: an icon without a local file is turned away before the helper
  // is asked.
  EXPECT_EQ(checks, 1);
}

// Undoing a refused apply removes the PNG that was staged for it. That is right only if the
// earlier record does not name the same file, so the test tries both the same image and a
// different one.
TEST_F(CategoryController, ReapplyingTheSameImageKeepsItsFileAndANewImageReplacesTheOldFile) {
  CategoryIconController& controller = build();
  const library::Icon red = iconWithImage("red", qRgb(255, 0, 0));
  applyConfirmed("public.png", red);
  const std::string redFile = controller.overrides().at("public.png").pngFilename;

  // Same image, save refused: the file that the previous record names stays.
  writeFailures = {kBackupFilename};
  // Applying the same image arrives at the file already in use. If the undo removed it as "the
  // staged file", the active record would lose its source image.
  controller.applyIcon(red, category("public.png"));
  EXPECT_EQ(pngFiles(), std::vector<std::string>{redFile});
  writeFailures.clear();

  // A different image, save refused: the new file goes, the old stays.
  writeFailures = {kBackupFilename};
  // Here the staged PNG is a new file that no saved record names, so the refused save must take it
  // away again and leave the red one.
  controller.applyIcon(iconWithImage("blue", qRgb(0, 0, 255)), category("public.png"));
  EXPECT_EQ(pngFiles(), std::vector<std::string>{redFile});
  writeFailures.clear();

  // Saved: the old file is removed, the helper identifier of the record is reused.
  Override withoutHelper = controller.overrides().at("public.png");
  applyConfirmed("public.png", iconWithImage("green", qRgb(0, 255, 0)));
  EXPECT_EQ(pngFiles(), std::vector<std::string>{controller.overrides().at("public.png").pngFilename});
  // The record was copied before the new apply, so this compares the identifier sent for the green
  // icon with the one the red icon used. A different one would leave the helper's earlier
  // transaction behind under its old name.
  EXPECT_EQ(system.installs.back().helperIdentifier, withoutHelper.effectiveHelperIdentifier());
}

// Another window saved between two changes: the refused change reports it, and the next one works on the
// state that window left instead of failing the same way until a restart.
TEST_F(CategoryController, AfterAStaleRevisionRefusalTheSavedStateIsReloaded) {
  // Each save names the revision it started from. The controller's number falls behind once
  // another instance has saved, and the save is then refused so that the other window's records
  // are not overwritten.
  CategoryIconController& controller = build();
  applyConfirmed("public.png", iconWithImage("red", qRgb(255, 0, 0)));
  // The other window adds a JPEG record.
  OverridePersistence other(iconsDirectory(), nullptr, kOverridesDefaultsKey,
                            OverridePersistence::defaultWriteManagedAsset, "orvex.Quillet");
  OverrideSnapshot theirs = other.load();
  theirs.overrides.emplace("public.jpeg", makeOverride("public.jpeg"));
  // Saves on top of the revision just read, which raises the number on disk by one. If both
  // started at R, the disk is now at R + 1 while the controller still expects R.
  other.save(theirs.overrides, theirs.revision);

  controller.applyIcon(iconWithImage("blue", qRgb(0, 0, 255)), category("public.rtf"));
  ASSERT_TRUE(controller.errorMessage().has_value());
  // Searched for anywhere in the message, so the words around this phrase may change without
  // breaking the test.
  EXPECT_NE(controller.errorMessage()->find("changed in another window or process"), std::string::npos);
  expectIdle("public.rtf");
  EXPECT_TRUE(controller.hasOverride("public.jpeg"));
  // The reload has taken over the other window's number. With the old one kept, the next apply
  // would be refused in the same way.
  EXPECT_EQ(controller.overrideRevision(), theirs.revision + 1);

  applyConfirmed("public.rtf", iconWithImage("blue", qRgb(0, 0, 255)));
  // The PNG record, the JPEG record of the other window and the RTF record: nothing was lost in
  // the merge.
  EXPECT_EQ(onDisk().overrides.size(), 3u);
  // This controller never applied the JPEG icon and knows it only from the reload, yet it can
  // restore it like its own.
  controller.restore("public.jpeg", true, true, true);
  ASSERT_EQ(system.restores.size(), 1u);
  system.answerRestore(0, std::nullopt);
  EXPECT_FALSE(onDisk().overrides.count("public.jpeg"));
}

// ---- restore ----

TEST_F(CategoryController, ARestoreRecordsPendingRestoreThenForgetsTheRecordItsFileAndItsImage) {
  CategoryIconController& controller = build();
  // Both records come from the same image, so forgetting one of them must leave the file that the
  // other needs.
  applyConfirmed("public.png", iconWithImage("red", qRgb(255, 0, 0)));
  applyConfirmed("public.jpeg", iconWithImage("red", qRgb(255, 0, 0)));
  ASSERT_TRUE(controller.cachedIcon("public.png").has_value());
  // Waits until both applies have refreshed before taking the count. A late refresh of an apply
  // would otherwise be taken for the restore's.
  const int refreshesBefore = [&] {
    for (int i = 0; i < 20000 && system.refreshes.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return system.refreshes.load();
  }();

  controller.restore("public.png", true, true, true);
  ASSERT_EQ(system.restores.size(), 1u);
  EXPECT_EQ(system.restores[0].helperIdentifier, helperIdentifier("public.png"));
  EXPECT_EQ(onDisk().overrides.at("public.png").state, Override::State::pendingRestore);
  // Read after pendingRestore was saved, so the difference of one checked below is the removal of
  // the record alone.
  const std::uint64_t revision = controller.overrideRevision();
  // A second restore while it runs does nothing.
  controller.restore("public.png", true, true, true);
  EXPECT_EQ(system.restores.size(), 1u);

  system.answerRestore(0, std::nullopt);
  EXPECT_FALSE(controller.hasOverride("public.png"));
  EXPECT_FALSE(controller.cachedIcon("public.png").has_value());
  // One save removes the record. A difference of two would mean that the state was written twice
  // for a single answer.
  EXPECT_EQ(controller.overrideRevision(), revision + 1);
  EXPECT_EQ(pngFiles().size(), 1u);  // the JPEG record's file only
  expectIdle("public.png");
  for (int i = 0; i < 20000 && system.refreshes.load() == refreshesBefore; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(system.refreshes.load(), refreshesBefore + 1);

  // A failure keeps pendingRestore; a restore of it again does not save before asking.
  controller.restore("public.jpeg", true, true, true);
  system.answerRestore(1, helperError("orvex.Quillet.PrivilegedHelper", 9, "Restart required."));
  EXPECT_EQ(controller.errorMessage(), std::optional<std::string>("Restart required."));
  EXPECT_EQ(onDisk().overrides.at("public.jpeg").state, Override::State::pendingRestore);
  expectIdle("public.jpeg");
  const std::uint64_t kept = controller.overrideRevision();
  controller.restore("public.jpeg", true, true, true);
  // The record is already pendingRestore on disk, so there is nothing new to save; the helper is
  // asked again all the same.
  EXPECT_EQ(controller.overrideRevision(), kept);
  EXPECT_EQ(system.restores.size(), 3u);
  // Nothing saved for a content type without a record.
  controller.restore("public.rtf", true, true, true);
  EXPECT_EQ(system.restores.size(), 3u);
}

// A restore can be refused because the helper's transaction has no proof. The controller then
// installs the saved icon once more, to get an authorized transaction, and repeats the restore. It
// does this once for each restore, as a helper that keeps giving that answer would otherwise hold
// it in a loop.
TEST_F(CategoryController, AProoflessTransactionIsAuthorizedWithTheSavedIconOnce) {
  CategoryIconController& controller = build();
  applyConfirmed("public.png", iconWithImage("red", qRgb(255, 0, 0)));
  const platform::Error proofless = helperError(kIconCacheStoreErrorDomain, kProoflessTransactionCode, "No proof.");

  controller.restore("public.png", true, true, true);
  system.answerRestore(0, proofless);
  // Re-rendered from the saved PNG and installed again, then restored again.
  EXPECT_EQ(system.renders.size(), 2u);
  // Index 0 was the apply, so the authorizing install is number 1. It must carry the same
  // identifier, or the second restore would still meet the old transaction.
  ASSERT_EQ(system.installs.size(), 2u);
  EXPECT_EQ(system.installs[1].helperIdentifier, helperIdentifier("public.png"));
  system.answerInstall(1, std::nullopt);
  ASSERT_EQ(system.restores.size(), 2u);
  system.answerRestore(1, std::nullopt);
  EXPECT_FALSE(controller.hasOverride("public.png"));
  expectIdle("public.png");

  // A second proofless answer after the authorization is reported, without another attempt.
  applyConfirmed("public.png", iconWithImage("red", qRgb(255, 0, 0)));
  controller.restore("public.png", true, true, true);
  system.answerRestore(2, proofless);
  // Install 2 was the fresh apply just above, which makes the authorizing one number 3. The
  // restores run 2 and 3 for the same reason.
  system.answerInstall(3, std::nullopt);
  system.answerRestore(3, proofless);
  // Four in all, two for each round. A fifth would be another attempt after the second refusal.
  EXPECT_EQ(system.restores.size(), 4u);
  EXPECT_EQ(controller.errorMessage(), std::optional<std::string>("No proof."));
  EXPECT_EQ(onDisk().overrides.at("public.png").state, Override::State::pendingRestore);
  expectIdle("public.png");

  // An interrupted render on this build: refused without rendering unless an explicit retry is permitted.
  markerStore().writeMarker("category.public.png", systemVersion, 2);
  const std::size_t renders = system.renders.size();
  // The restore itself is still sent and answered as number 4. Only the render that the
  // authorization needs is held back by the marker, so the helper's refusal cannot be worked
  // around here.
  controller.restore("public.png", false, true, false);
  system.answerRestore(4, proofless);
  EXPECT_EQ(controller.errorMessage(),
            std::optional<std::string>("Quillet skipped this automatic legacy restore because its previous "
                                       "IconServices render was interrupted on this macOS build. Restore it manually "
                                       "to retry."));
  EXPECT_EQ(system.renders.size(), renders);
  controller.restore("public.png", true, true, true);
  system.answerRestore(5, proofless);
  // Exactly one more render: the explicit restore goes past the same marker that stopped the
  // automatic one.
  EXPECT_EQ(system.renders.size(), renders + 1);

  // Without its saved image the record is preserved.
  system.answerInstall(system.installs.size() - 1, std::nullopt);
  system.answerRestore(6, proofless);  // second proofless: reported
  // The authorization renders from the saved PNG. With the file gone there is nothing to install,
  // so the record has to stay for a later attempt.
  for (const auto& name : pngFiles()) fs::remove(iconsDirectory() / name);
  controller.restore("public.png", true, true, true);
  system.answerRestore(7, proofless);
  EXPECT_EQ(controller.errorMessage(),
            std::optional<std::string>("Quillet preserved this pending restore because its saved category icon "
                                       "source is unavailable."));
  expectIdle("public.png");
}

// ---- Restore All ----

TEST_F(CategoryController, RestoreAllMarksEverythingThenRestoresInAscendingOrderOneAtATime) {
  CategoryIconController& controller = build();
  // Applied in an order that is not sorted, so the ascending order expected below cannot come from
  // the order of the applies.
  for (const char* type : {"public.rtf", "com.adobe.pdf", "public.png"}) {
    applyConfirmed(type, iconWithImage(type, qRgb(9, 9, 9)));
  }
  // Busy content types refuse the preparation.
  controller.applyIcon(iconWithImage("x", qRgb(1, 2, 3)), category("public.jpeg"));
  try {
    // The JPEG install is still open. Marking it now would let its late answer write active over
    // pendingRestore.
    controller.markAllForRestore(false);
    ADD_FAILURE();
  } catch (const platform::ErrorException& error) {
    EXPECT_EQ(error.error().description,
              "Wait for the current category icon change to finish before restoring all category icons.");
  }
  system.answerInstall(system.installs.size() - 1, helperError("d", 1, "Failed."));  // stays pendingApply

  const std::vector<std::string> marked = controller.markAllForRestore(false);
  // Sorted by plain string comparison: "com." comes before "public.", then jpeg, png and rtf. The
  // JPEG is included although its install failed, because a pendingApply record may stand for a
  // change that did reach the system.
  EXPECT_EQ(marked, (std::vector<std::string>{"com.adobe.pdf", "public.jpeg", "public.png", "public.rtf"}));
  for (const auto& [type, value] : onDisk().overrides) EXPECT_EQ(value.state, Override::State::pendingRestore) << type;
  EXPECT_FALSE(controller.errorMessage().has_value());
  // Already all pending: nothing saved.
  const std::uint64_t revision = controller.overrideRevision();
  controller.markAllForRestore(false);
  EXPECT_EQ(controller.overrideRevision(), revision);

  // The helper answers one restore at a time; the JPEG fails.
  std::vector<std::string> order;
  auto restores = std::make_shared<std::size_t>(0);
  controller_->dependencies();  // the scripted restore answers from the main executor, in call order
  // The answers are used up in call order. The calls go pdf, jpeg, png, rtf, so the second answer
  // belongs to the JPEG.
  system.automaticRestoreAnswers = {std::nullopt, helperError("d", 2, "JPEG failed."), std::nullopt, std::nullopt};
  const std::optional<BulkRestoreReport> report =
      await(controller.restoreAllPendingOverrides(true, false, true, false, false));
  ASSERT_TRUE(report.has_value());
  for (const auto& call : system.restores) order.push_back(call.helperIdentifier);
  EXPECT_EQ(report->attempted, marked);
  // PNG and RTF come after the JPEG in the order, so their presence shows that one failure does
  // not end the pass.
  EXPECT_EQ(report->restored, (std::vector<std::string>{"com.adobe.pdf", "public.png", "public.rtf"}));
  EXPECT_EQ(report->failed, (std::vector<BulkRestoreReport::Failure>{{"public.jpeg", "JPEG failed."}}));
  EXPECT_EQ(order, (std::vector<std::string>{helperIdentifier("com.adobe.pdf"), helperIdentifier("public.jpeg"),
                                             helperIdentifier("public.png"), helperIdentifier("public.rtf")}));
  EXPECT_TRUE(controller.busy().empty());
  EXPECT_EQ(system.approvalTransactions, 4);  // the four applies only: the bulk restore was told not to begin one
  // Only the failed JPEG is still saved, ready for another attempt.
  EXPECT_EQ(controller.savedOverrideCount(), 1u);
  EXPECT_TRUE(logs_->contains("Could not reapply category icon public.jpeg: JPEG failed."));
}

// Restore All and a choice whose install failed before the helper wrote anything: the helper refuses the restore
// for want of original entries (code 23). Only when it then answers that it holds no record at all of that
// identifier is the choice cleared as restored; a transaction in any other state, an unanswered question, another
// refusal and a single restore keep the choice pending.
TEST_F(CategoryController, RestoreAllClearsAChoiceThatNeverReachedTheIconCacheAndKeepsEveryOther) {
  using State = contract::QuilletIconCacheTransactionState;
  using Inspection = CategoryIconController::Dependencies::TransactionInspection;
  const platform::Error noOriginal = helperError(
      kIconCacheStoreErrorDomain, 23, "No original icon cache backup or completed-restore receipt is available.");
  const platform::Error askFailed = helperError("orvex.Quillet.Helper", 4, "The helper is not reachable.");
  struct Case {
    const char* name;
    platform::Error refusal;
    std::optional<Inspection> inspection;  // none: the helper is not asked
    bool cleared;
  };
  // Both the domain and the code decide whether the helper is asked, so the last two rows change
  // one of them each. In the rows where it is asked, only State::none clears the choice; each of
  // the other states means that the helper knows something about this identifier.
  const std::vector<Case> cases = {
      {"nothing recorded", noOriginal, Inspection(State::none), true},
      {"an original is held", noOriginal, Inspection(State::manifested), false},
      {"a legacy original is held", noOriginal, Inspection(State::legacy), false},
      {"a restore receipt", noOriginal, Inspection(State::restored), false},
      {"an obsolete transaction", noOriginal, Inspection(State::obsoleteManifested), false},
      {"the question fails", noOriginal, Inspection(askFailed), false},
      {"another refusal", helperError(kIconCacheStoreErrorDomain, 92, "Could not verify."), std::nullopt, false},
      {"code 23 of another domain", helperError("orvex.Quillet.Helper", 23, "Other."), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.reset();
    fs::remove_all(iconsDirectory());
    defaults()->remove(kOverridesDefaultsKey);
    system.reset();
    std::vector<std::string> asked;
    CategoryIconController::Dependencies d = dependencies();
    // Records who was asked about. A question in a row that expects none fails here and is never
    // completed, so the wait for the report would then run into its timeout as well.
    d.inspectTransaction = [&](const std::string& helper, std::function<void(Inspection)> completion) {
      asked.push_back(helper);
      ASSERT_TRUE(c.inspection.has_value()) << "the helper was asked";
      // Answered later through the main executor, so the controller has to cope with a reply that
      // comes after inspectTransaction has returned. The answer is copied into the posted
      // function.
      main_.post([completion, answer = *c.inspection] { completion(answer); });
    };
    CategoryIconController& controller = build(std::move(d));
    // The apply fails at the helper (nothing written): the choice stays saved as pending.
    controller.applyIcon(iconWithImage("text", qRgb(7, 7, 7)), category("public.plain-text"));
    ASSERT_EQ(system.installs.size(), 1u);
    // The failed install leaves the record as pendingApply with its PNG. The controller cannot
    // tell from this alone whether the helper changed anything.
    system.answerInstall(0, helperError(kIconCacheStoreErrorDomain, 19,
                                        "macOS has not cached all required icon representations (10 missing). No icon "
                                        "cache entries were changed; the request may be retried after the app icon is "
                                        "materialized."));
    ASSERT_EQ(controller.overrides().at("public.plain-text").state, Override::State::pendingApply);
    ASSERT_EQ(pngFiles().size(), 1u);

    ASSERT_EQ(controller.markAllForRestore(false), std::vector<std::string>{"public.plain-text"});
    system.automaticRestoreAnswers = {c.refusal};
    const std::optional<BulkRestoreReport> report =
        await(controller.restoreAllPendingOverrides(true, false, true, false, false));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->attempted, std::vector<std::string>{"public.plain-text"});
    // Exactly one question, with the helper's identifier and not the content type, or none at all.
    EXPECT_EQ(asked, c.inspection ? std::vector<std::string>{helperIdentifier("public.plain-text")}
                                  : std::vector<std::string>{});
    expectIdle("public.plain-text");
    if (c.cleared) {
      EXPECT_EQ(report->restored, std::vector<std::string>{"public.plain-text"});
      EXPECT_TRUE(report->failed.empty());
      EXPECT_TRUE(controller.overrides().empty());
      EXPECT_TRUE(onDisk().overrides.empty());
      EXPECT_EQ(controller.savedOverrideCount(), 0u);
      EXPECT_TRUE(pngFiles().empty()) << "the choice's image goes with it";
      EXPECT_TRUE(logs_->contains("Category icon public.plain-text never reached the icon cache"));
    } else {
      EXPECT_TRUE(report->restored.empty());
      // The report carries the refusal of the restore even in the row where the question itself
      // failed, so the user reads why the icon could not be restored and not that a follow-up
      // question went wrong.
      EXPECT_EQ(report->failed,
                (std::vector<BulkRestoreReport::Failure>{{"public.plain-text", c.refusal.description}}));
      EXPECT_EQ(onDisk().overrides.at("public.plain-text").state, Override::State::pendingRestore);
      EXPECT_EQ(pngFiles().size(), 1u);
    }
    // The one install is the failed apply. Unlike a transaction without proof, a missing original
    // must not lead to the saved icon being installed.
    EXPECT_EQ(system.installs.size(), 1u) << "nothing is installed again";
  }

  // A single restore (the Apply To page's) keeps its refusal: the helper is not asked.
  controller_.reset();
  // The storage is not wiped this time. The last row of the table keeps its record, and the part
  // below restores that one; a clearing row moved to the end would leave it without a record.
  system.reset();
  int asked = 0;
  CategoryIconController::Dependencies d = dependencies();
  d.inspectTransaction = [&](const std::string&, std::function<void(Inspection)> completion) {
    ++asked;
    // Gives the very answer that clears the choice during Restore All. If the single restore did
    // ask, the record would disappear and the last check would fail too.
    completion(Inspection(State::none));
  };
  CategoryIconController& controller = build(std::move(d));
  ASSERT_TRUE(controller.hasOverride("public.plain-text"));
  system.automaticRestoreAnswers = {noOriginal};
  controller.restore("public.plain-text", true, true, true);
  // Lets the scripted refusal arrive before the checks; without it they would look at a restore
  // that is still open.
  main_.runPending();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(controller.errorMessage(), noOriginal.description);
  EXPECT_TRUE(controller.hasOverride("public.plain-text"));
}

TEST_F(CategoryController, TheBulkRestoreWaitsForEachAnswerBeforeAskingForTheNext) {
  CategoryIconController& controller = build();
  applyConfirmed("public.png", iconWithImage("a", qRgb(1, 0, 0)));
  applyConfirmed("public.rtf", iconWithImage("b", qRgb(2, 0, 0)));
  controller.markAllForRestore(false);
  auto done = std::make_shared<std::optional<BulkRestoreReport>>();
  auto runner = [](QCoro::Task<BulkRestoreReport> task,
                   std::shared_ptr<std::optional<BulkRestoreReport>> out) -> QCoro::Task<void> {
    *out = co_await std::move(task);
  };
  // Started by hand and not through await, because the test has to look at the state between the
  // two answers while the pass is suspended.
  [[maybe_unused]] QCoro::Task<void> running =
      runner(controller.restoreAllPendingOverrides(false, false, true, true, true), done);
  main_.runPending();
  ASSERT_EQ(system.restores.size(), 1u);
  EXPECT_FALSE(system.restores[0].allowsRegistration);
  // The content types of the whole pass are busy from the start, though only the first has been
  // sent. An apply to public.rtf can therefore not slip in before its turn.
  EXPECT_EQ(controller.busy(), (std::set<std::string>{"public.png", "public.rtf"}));
  system.answerRestore(0, std::nullopt);
  // The next request is made when the suspended pass resumes, which takes a turn of the main
  // executor.
  runUntil([&] { return system.restores.size() == 2; });
  EXPECT_FALSE(done->has_value());
  system.answerRestore(1, std::nullopt);
  runUntil([&] { return done->has_value(); });
  EXPECT_EQ((*done)->restored.size(), 2u);
  EXPECT_TRUE(controller.busy().empty());
  EXPECT_EQ(controller.savedOverrideCount(), 0u);
}

// The controller's own map holds one record while another instance has saved a second. Counting
// from memory would give 1 and could let Restore All look finished with an icon still in place.
TEST_F(CategoryController, SavedOverrideCountReadsTheDisk) {
  CategoryIconController& controller = build();
  applyConfirmed("public.png", iconWithImage("a", qRgb(1, 0, 0)));
  OverridePersistence other(iconsDirectory(), nullptr, kOverridesDefaultsKey,
                            OverridePersistence::defaultWriteManagedAsset, "orvex.Quillet");
  const OverrideSnapshot current = other.load();
  OverrideMap more = current.overrides;
  more.emplace("public.rtf", makeOverride("public.rtf"));
  other.save(more, current.revision);
  EXPECT_EQ(controller.overrides().size(), 1u);
  EXPECT_EQ(controller.savedOverrideCount(), 2u);
}

// ---- markers ----

TEST_F(CategoryController, LegacyRenderGuardsMoveIntoMarkerFilesOrBlockEverythingWhenUnreadable) {
  markerStore().writeMarker("category.public.png", "Version 1 (Build A)", 1);
  defaults()->set(kLegacyRenderGuardsKey,
                  platform::plist::Value(platform::plist::Dictionary{{"public.png", "Version 1 (Build A)"},
                                                                     {"public.rtf", "Version 0"}}));
  {
    // The move happens while the controller is being built, so the guards in the defaults must be
    // set before this.
    CategoryIconController& controller = build();
    EXPECT_FALSE(controller.legacyReapplyMarkers().has_value());
    EXPECT_FALSE(defaults()->object(kLegacyRenderGuardsKey).has_value());
    // The file already counted one attempt for this build, and the guard of the same build adds
    // one: 1 + 1 = 2. public.rtf had no file and starts at 1.
    EXPECT_EQ(markerStore().readMarker("category.public.png")->interruptedAttempts, std::optional<std::int64_t>(2));
    EXPECT_EQ(markerStore().readMarker("category.public.rtf")->interruptedAttempts, std::optional<std::int64_t>(1));
    EXPECT_EQ(controller.legacyReapplyMarker("public.png"), std::optional<std::string>("Version 1 (Build A)"));
    // The mark of public.rtf names "Version 0", not the running build, and counts a single
    // attempt, so it holds nothing back.
    EXPECT_FALSE(controller.legacyReapplyMarker("public.rtf").has_value());
  }
  const platform::plist::Dictionary tooMany = [] {
    platform::plist::Dictionary d;
    for (int i = 0; i < 257; ++i) d.emplace("com.example.t" + std::to_string(i), "V");
    return d;
  }();
  // One row for each way the stored guards can be unusable: too many entries, an overlong version,
  // an empty version, a type identifier without a dot, and a value that is not a string.
  const platform::plist::Dictionary unreadable[] = {
      tooMany,
      {{"public.png", std::string(513, 'v')}},
      {{"public.png", ""}},
      {{"png", "V"}},
      {{"public.png", std::int64_t{3}}},
  };
  for (const auto& guards : unreadable) {
    defaults()->set(kLegacyRenderGuardsKey, platform::plist::Value(guards));
    CategoryIconController& controller = build();
    EXPECT_TRUE(controller.legacyReapplyMarkersUnreadable());
    EXPECT_EQ(controller.legacyReapplyMarker("public.png"),
              std::optional<std::string>("<unreadable-durable-system-icon-marker>"));
    // The guards do not name this type, yet it is held back as well. An unreadable entry could
    // stand for any type, so the block covers them all.
    EXPECT_EQ(controller.legacyReapplyMarker("com.example.other"),
              std::optional<std::string>("<unreadable-durable-system-icon-marker>"));
    // Left exactly as found. Removing the value would lift the block at the next start without
    // anyone knowing which render had crashed.
    EXPECT_EQ(defaults()->object(kLegacyRenderGuardsKey), std::optional<platform::plist::Value>(guards));
  }
}

TEST_F(CategoryController, TheRenderRunsUnderAMarkerWithOneMoreAttempt) {
  CategoryIconController& controller = build();
  std::optional<std::int64_t> attemptsDuringRender;
  // Looks at the marker from inside the render, the only stretch in which it has to exist. Without
  // a marker the variable stays empty and the comparison below fails.
  system.duringRender = [&](const std::string&) {
    const auto marker = markerStore().readMarker("category.public.png");
    if (marker) attemptsDuringRender = marker->interruptedAttempts;
  };
  // An earlier version's defaults marker is moved into a file first, so this attempt counts on top of it.
  defaults()->set(std::string(kMarkerLegacyKeyPrefix) + "category.public.png", platform::plist::Value(systemVersion));
  controller.applyIcon(iconWithImage("red", qRgb(255, 0, 0)), category("public.png"));
  // The defaults value holds only a build and no count. It is taken over as two attempts, and this
  // render makes it 2 + 1 = 3. The user's apply still runs at that count.
  EXPECT_EQ(attemptsDuringRender, std::optional<std::int64_t>(3));
  EXPECT_FALSE(markerStore().readMarker("category.public.png").has_value());
  EXPECT_FALSE(defaults()->object(std::string(kMarkerLegacyKeyPrefix) + "category.public.png").has_value());
}

// ---- reapply ----

TEST_F(CategoryController, ReapplyStartsOnlyWhenSomethingNeedsItAndTheHelperMayRun) {
  CategoryIconController& controller = build();
  applyConfirmed("public.png", iconWithImage("red", qRgb(255, 0, 0)));
  // The record is active and was made on the running build, so there is nothing to reapply.
  controller.reapplyIfNeeded();
  EXPECT_FALSE(controller.isReapplying());

  // The controller is not rebuilt, so the new build must be noticed at the next call. From here on
  // the record is out of date, and the two conditions about the helper are tried one at a time.
  systemVersion = "Version 2 (Build B)";
  helperEnabled = false;
  controller.reapplyIfNeeded();
  EXPECT_FALSE(controller.isReapplying());
  helperEnabled = true;
  approvalRecoveryActive = true;
  controller.reapplyIfNeeded();
  EXPECT_FALSE(controller.isReapplying());
  approvalRecoveryActive = false;

  const std::size_t renders = system.renders.size();
  controller.reapplyIfNeeded();
  EXPECT_TRUE(controller.isReapplying());
  controller.reapplyIfNeeded();  // a second call during the pass starts nothing
  // The pass works through the main executor, so its install shows up only after pumping, unlike
  // that of applyIcon. The index is 1 because the first apply was number 0.
  runUntil([&] { return system.installs.size() == 2; });
  EXPECT_FALSE(system.installs[1].allowsRegistration);
  EXPECT_EQ(system.renders.size(), renders + 1);
  EXPECT_EQ(system.approvalTransactions, 1);  // the reapply begins no approval transaction
  system.answerInstall(1, std::nullopt);
  runUntil([&] { return !controller.isReapplying(); });
  // The new build is written with the confirmed install. Writing it earlier would make an
  // interrupted reapply look finished at the next start.
  EXPECT_EQ(onDisk().overrides.at("public.png").osBuild, "Version 2 (Build B)");
  EXPECT_EQ(onDisk().overrides.at("public.png").state, Override::State::active);
  expectIdle("public.png");
}

TEST_F(CategoryController, ReapplyRestoresPendingRestoreSilentlyAndSkipsMarkedOrImagelessTypes) {
  CategoryIconController& controller = build();
  applyConfirmed("public.png", iconWithImage("a", qRgb(1, 0, 0)));
  applyConfirmed("public.rtf", iconWithImage("b", qRgb(2, 0, 0)));
  applyConfirmed("com.adobe.pdf", iconWithImage("c", qRgb(3, 0, 0)));
  controller.restore("public.png", true, true, true);
  system.answerRestore(0, helperError("d", 1, "Restore failed."));  // stays pendingRestore
  systemVersion = "Version 2 (Build B)";
  // Written for the new build, set just above. A marker for the old build would not hold the
  // render back, and the count of renders below would change.
  markerStore().writeMarker("category.public.rtf", systemVersion, 2);
  fs::remove(iconsDirectory() / controller.overrides().at("com.adobe.pdf").pngFilename);
  const std::size_t renders = system.renders.size();

  system.automaticRestoreAnswers = {helperError("d", 1, "Still failing.")};
  controller.reapplyIfNeeded();
  runUntil([&] { return !controller.isReapplying(); });
  // The first is the user's failed restore, the second comes from the pass, which finishes what
  // was asked for and does not put the icon back.
  ASSERT_EQ(system.restores.size(), 2u);
  EXPECT_FALSE(system.restores[1].allowsRegistration);
  EXPECT_EQ(system.renders.size(), renders);  // rtf marked twice on this build, pdf without its image
  EXPECT_FALSE(controller.errorMessage().has_value());  // failures of the pass are logged, not shown
  EXPECT_TRUE(logs_->contains("Could not reapply category icon public.png: Still failing."));
  EXPECT_TRUE(logs_->contains("Could not retry category icon com.adobe.pdf: its saved source image is unavailable."));
  // The old build stays in the record of a skipped type, so it still counts as out of date.
  EXPECT_EQ(onDisk().overrides.at("public.rtf").osBuild, "Version 1 (Build A)");
  EXPECT_TRUE(controller.busy().empty());
}

// ---- custom categories ----

TEST_F(CategoryController, SampleFilesAddEachNewTypeOnceAndRefuseUnregisteredOnes) {
  CategoryIconController& controller = build();
  const fs::path samples = root_.path() / "Samples";
  fs::create_directories(samples);
  // The contents are no real images, so the type has to come from the file name. The four names
  // stand for a built-in type, a new type twice and an extension that is not registered.
  for (const char* name : {"a.png", "b.heic", "c.heic", "d.qqq"}) writeText(samples / name, "x");
  controller.addCustomCategory(samples / "a.png");
  // PNG is among the built-in categories already, so the sample adds nothing and is no error
  // either.
  EXPECT_TRUE(controller.customCategories().empty());
  EXPECT_FALSE(controller.errorMessage().has_value());
  controller.addCustomCategory(samples / "b.heic");
  controller.addCustomCategory(samples / "c.heic");
  ASSERT_EQ(controller.customCategories().size(), 1u);
  EXPECT_EQ(controller.customCategories()[0], (IconCategory{"public.heic", "Heic Image", "photo.fill", true}));
  // The list is saved with each addition, not when the controller is destroyed.
  EXPECT_EQ(loadCustomCategories(kCustomCategoriesDefaultsKey, *defaults()), controller.customCategories());
  controller.addCustomCategory(samples / "d.qqq");
  EXPECT_EQ(controller.errorMessage(),
            std::optional<std::string>("That file's type isn't registered with macOS, so it can't be targeted."));
  // The file system gives nothing for a missing file; the extension's registered type is used.
  controller.addCustomCategory(samples / "missing.json");
  EXPECT_EQ(controller.customCategories().back().id, "public.json");
}

TEST_F(CategoryController, AvailableCategoriesListEachTypeOnceBuiltInsThenCustomThenSavedIcons) {
  // Written to the defaults before the controller loads them, since addCustomCategory would refuse
  // both the duplicate HEIC and the built-in PNG.
  saveCustomCategories({IconCategory::forContentType("public.heic", true), IconCategory::forContentType("public.png", true),
                        IconCategory::forContentType("public.heic", true)},
                       kCustomCategoriesDefaultsKey, *defaults());
  CategoryIconController& controller = build();
  applyConfirmed("public.tar-archive", iconWithImage("a", qRgb(1, 0, 0)));
  applyConfirmed("com.example.zeta", iconWithImage("b", qRgb(2, 0, 0)));
  applyConfirmed("com.adobe.pdf", iconWithImage("c", qRgb(3, 0, 0)));
  std::vector<std::string> ids;
  for (const IconCategory& c : controller.availableCategories()) ids.push_back(c.id);
  // Nine built-in types, then public.heic once, then the saved icons that neither list holds, in
  // ascending order and not in the order of the applies. The PDF has a saved icon too but keeps
  // its built-in place.
  EXPECT_EQ(ids, (std::vector<std::string>{"public.folder", "public.png", "public.jpeg", "com.adobe.pdf",
                                           "public.plain-text", "public.rtf", "public.zip-archive", "public.movie",
                                           "public.audio", "public.heic", "com.example.zeta", "public.tar-archive"}));
  EXPECT_TRUE(controller.availableCategories().back().isCustom);
  EXPECT_EQ(controller.customCategories().size(), 3u);  // the stored list is not changed
}

TEST_F(CategoryController, RemovingACustomCategoryRestoresItsIconFirst) {
  CategoryIconController& controller = build();
  const fs::path samples = root_.path() / "Samples";
  fs::create_directories(samples);
  writeText(samples / "a.heic", "x");
  writeText(samples / "b.json", "x");
  controller.addCustomCategory(samples / "a.heic");
  controller.addCustomCategory(samples / "b.json");
  controller.removeCustomCategory("public.json");  // no saved icon: removed at once
  EXPECT_EQ(controller.customCategories().size(), 1u);
  EXPECT_EQ(loadCustomCategories(kCustomCategoriesDefaultsKey, *defaults()).size(), 1u);

  applyConfirmed("public.heic", iconWithImage("a", qRgb(1, 0, 0)));
  // The category goes only after the restore has succeeded. Taken off the list first, a failed
  // restore would leave the icon installed with its category gone.
  controller.removeCustomCategory("public.heic");
  system.answerRestore(0, helperError("d", 1, "No."));
  EXPECT_EQ(controller.customCategories().size(), 1u);  // kept when the restore fails
  controller.removeCustomCategory("public.heic");
  system.answerRestore(1, std::nullopt);
  EXPECT_TRUE(controller.customCategories().empty());
  EXPECT_TRUE(loadCustomCategories(kCustomCategoriesDefaultsKey, *defaults()).empty());
}

TEST_F(CategoryController, CachedIconTriesAgainUntilTheFileIsBack) {
  build();
  applyConfirmed("public.png", iconWithImage("a", qRgb(1, 0, 0)));
  // The apply has filled the cache of the first controller, so a new one is needed to make the
  // lookup read the file.
  build();  // a fresh controller: nothing cached
  const std::string file = controller_->overrides().at("public.png").pngFilename;
  fs::rename(iconsDirectory() / file, root_.path() / "aside.png");
  EXPECT_FALSE(controller_->cachedIcon("public.png").has_value());
  // Asked twice so that the second call meets whatever the first one remembered. A stored miss
  // would hide the icon even after the file is back.
  EXPECT_FALSE(controller_->cachedIcon("public.png").has_value());
  fs::rename(root_.path() / "aside.png", iconsDirectory() / file);
  EXPECT_TRUE(controller_->cachedIcon("public.png").has_value());
  EXPECT_FALSE(controller_->cachedIcon("public.rtf").has_value());
}

}  // namespace
}  // namespace quillet::categories

namespace quillet::categories {
namespace {

using namespace testing;

// A render that never returns ends the process inside it and leaves its marker. The reapply renders such a
// content type again once; after a second crash on the same build it skips it silently, while the user's own
// apply still renders (a third attempt) and clears the marker. A new build starts the count over.
class CategoryRenderCrash : public CategoryFixture {};

TEST_F(CategoryRenderCrash, CrashedRendersAreCountedAcrossRunsAndStopTheReapplyAfterTwo) {
  build();
  controller_->applyIcon(iconWithImage("red", qRgb(255, 0, 0)), category("public.png"));
  ASSERT_EQ(system.installs.size(), 1u);  // never answered: the record stays pendingApply
  // The driver processes work on the same directory, so this controller must be gone before the
  // first one starts.
  controller_.reset();
  const Override pending = onDisk().overrides.at("public.png");
  ASSERT_EQ(pending.state, Override::State::pendingApply);

  const std::string driver = std::string(QUILLET_CATEGORIES_DRIVER_DIR) + "/category_render_driver '" +
                             root_.path().string() + "' ";
  // A marker without a count stands for one interrupted attempt; no marker at all gives an empty
  // result, which keeps "never interrupted" apart from it.
  const auto attempts = [&]() -> std::optional<std::int64_t> {
    const auto marker = markerStore().readMarker("category.public.png");
    if (!marker) return std::nullopt;
    return marker->interruptedAttempts.value_or(1);
  };
  for (std::int64_t crash = 1; crash <= 2; ++crash) {
    const auto [status, output] =
        testsupport::runShellCommand("QUILLET_TEST_RENDER_CRASH=1 " + driver + "'" + systemVersion + "'");
    // A normal exit with code 9 shows that the process ended inside the scripted render. A driver
    // that could not be started would give another code, and the shell's output is printed with
    // it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status << output;
    EXPECT_EQ(attempts(), std::optional<std::int64_t>(crash));
  }
  // Run without the crash setting, so a render would succeed here. "renders=0" therefore means
  // that the marker stopped it, and the exit code 0 that this is no error.
  const auto [skipped, skippedOutput] = testsupport::runShellCommand(driver + "'" + systemVersion + "'");
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(skippedOutput, "renders=0\n");
  // The whole record is compared, so the skip may change neither its state nor its build.
  EXPECT_EQ(onDisk().overrides.at("public.png"), pending);
  EXPECT_EQ(attempts(), std::optional<std::int64_t>(2));

  // The user's explicit apply renders anyway, on top of the two interrupted attempts.
  build();
  std::optional<std::int64_t> during;
  system.duringRender = [&](const std::string&) { during = attempts(); };
  controller_->applyIcon(iconWithImage("blue", qRgb(0, 0, 255)), category("public.png"));
  EXPECT_EQ(during, std::optional<std::int64_t>(3));
  EXPECT_FALSE(attempts().has_value());
  controller_.reset();

  // After a system update an interrupted render counts from one again and the reapply renders.
  ASSERT_EQ(testsupport::runShellCommand("QUILLET_TEST_RENDER_CRASH=1 " + driver + "'Version 1 (Build A)'").first >> 8, 9);
  // The shell's wait status holds the exit code in its high byte, so 9 arrives as 2304 and 2304 >>
  // 8 is 9. This second crash brings the count back to two, since the user's apply had cleared the
  // marker.
  ASSERT_EQ(testsupport::runShellCommand("QUILLET_TEST_RENDER_CRASH=1 " + driver + "'Version 1 (Build A)'").first >> 8, 9);
  EXPECT_EQ(attempts(), std::optional<std::int64_t>(2));
  // The marker still holds two attempts, which stopped the pass on the old build. They do not
  // count on this one, so the render runs and its success removes the marker.
  const auto [updated, updatedOutput] = testsupport::runShellCommand(driver + "'Version 2 (Build B)'");
  EXPECT_EQ(updatedOutput, "renders=1\n");
  EXPECT_FALSE(attempts().has_value());
  EXPECT_EQ(onDisk().overrides.at("public.png").state, Override::State::active);
  EXPECT_EQ(onDisk().overrides.at("public.png").osBuild, "Version 2 (Build B)");
}

}  // namespace
}  // namespace quillet::categories
