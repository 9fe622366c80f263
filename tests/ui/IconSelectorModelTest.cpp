// The library panel's rules without widgets: initial state, the busy rule, the search trim, the intents, the
// pending local import, the reaction to theme feedback, the target flash, and the contextual highlight with its
// bounds (1 to 64 items), its kinds of override, and its dropping of results for an older key.
#include <gtest/gtest.h>

#include <deque>

#include <QCoreApplication>

#include "ui/LibraryPanelTestSupport.h"
#include "ui/TestApplication.h"
#include "ui/model/IconSelectorModel.h"

namespace quillet::ui {
namespace {

using testing::LibraryPanelWorld;
using Kind = app::AppModelIntent::Kind;
namespace fs = std::filesystem;

TEST(IconSelectorRules, BusyWhenAnyOfTheFiveConditionsHolds) {
  // Five flags give 32 combinations, one bit each; 0 is the only idle one. A failure prints the
  // number: 10, for example, means iconActionsBusy (2) and themePhaseRunning (8).
  for (int bits = 0; bits < 32; ++bits) {
    LibraryBusyInputs inputs;
    inputs.isImportingTheme = bits & 1;
    inputs.iconActionsBusy = bits & 2;
    inputs.installingRemoteIcons = bits & 4;
    inputs.themePhaseRunning = bits & 8;
    inputs.isRestoringAllIcons = bits & 16;
    EXPECT_EQ(isLibraryBusy(inputs), bits != 0) << bits;
  }
}

TEST(IconSelectorRules, SearchTextIsTrimmedOfWhiteSpaceAndLineBreaksAtBothEndsOnly) {
  // The last row is split into pieces because a hex escape in C++ takes all the hex digits that
  // follow, so the c, a and f of the word would join the escape before it. The bytes E3 80 80 are
  // the ideographic space, which shows that trimming goes beyond ASCII white space.
  const struct {
    const char* text;
    const char* trimmed;
  } cases[] = {{"", ""},
               {"   ", ""},
               {" \n\t\r ", ""},
               {"\xC2\xA0\xE2\x80\xA8", ""},  // no-break space, line separator
               {"  sun  ", "sun"},
               {"\nred sun\n", "red sun"},  // white space inside stays
               {"\xC2\xA0" "café" "\xE3\x80\x80", "café"}};
  for (const auto& c : cases) EXPECT_EQ(trimmedSearchText(c.text), c.trimmed) << c.text;
}

TEST(IconSelectorRules, DetailRoutesCompareTheirThemeAndTabsIgnoreIt) {
  EXPECT_EQ(LibraryRoute::localTheme(-3), LibraryRoute::localTheme(-3));
  EXPECT_NE(LibraryRoute::localTheme(-3), LibraryRoute::localTheme(-4));
  // The same id under another kind is another page: the kind is compared as well as the theme.
  EXPECT_NE(LibraryRoute::localTheme(5), LibraryRoute::collection(5));
  // The tab ignores the stray 9. The extra parentheses keep the comma inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ((LibraryRoute{LibraryRoute::Kind::recent, 9}), LibraryRoute::recent());
  EXPECT_NE(LibraryRoute::recent(), LibraryRoute::local());
}

// Runs the panel's model over the shared test objects without widgets. Work for the main thread
// goes to the world's executor and the flash timer becomes a list, so a test decides when a flash
// ends.
class IconSelectorModelTest : public LibraryPanelWorld {
 protected:
  void SetUp() override {
    testApplication();
    LibraryPanelWorld::SetUp();
  }
  void TearDown() override {
    // The model works on objects that belong to the world, so it has to go before they do.
    model_.reset();
    LibraryPanelWorld::TearDown();
  }
  // Fills in just the parts of the environment that the caller left empty, so a test can put its
  // own runOffMain beside these defaults. Each call replaces the model: a reference from an
  // earlier call is dead afterwards.
  IconSelectorModel& model(IconApplicationContext context = {}, IconSelectorModel::Environment environment = {}) {
    if (!environment.makeClassifier) environment.makeClassifier = [this] { return *classifier; };
    if (!environment.mainExecutor) environment.mainExecutor = main.get();
    if (!environment.schedule) {
      // Stores the delay and the work instead of starting a timer. Nothing ends a flash until the
      // test calls the stored function.
      environment.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
        flashResets.push_back({delay, std::move(work)});
      };
    }
    model_ = std::make_unique<IconSelectorModel>(IconSelectorInputs{std::move(context), "Pick something", {}},
                                                 objects(), std::move(environment));
    return *model_;
  }
  static IconApplicationContext items(const std::vector<fs::path>& paths) {
    IconApplicationContext context;
    context.value = IconApplicationContext::Items{std::set<fs::path>(paths.begin(), paths.end())};
    return context;
  }
  // Waits for the running highlight to settle.
  void settle() {
    ASSERT_TRUE(runUntil([this] { return !model_->isContextualHighlightRunning(); }));
  }

  std::unique_ptr<IconSelectorModel> model_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> flashResets;
};

TEST_F(IconSelectorModelTest, AFreshPanelShowsTheThemesTabWithAnEmptySearchAndNoHighlight) {
  IconSelectorModel& panel = model();
  EXPECT_EQ(panel.state(), IconSelectorLocalState{});
  EXPECT_EQ(panel.state().route, LibraryRoute::allCollections());
  EXPECT_EQ(panel.state().detailOrigin, LibraryRoute::allCollections());
  EXPECT_FALSE(panel.showsSearchResults());
  EXPECT_FALSE(panel.isLibraryBusy());
}

TEST_F(IconSelectorModelTest, OnlyAReallyNonBlankSearchReplacesThePage) {
  IconSelectorModel& panel = model();
  panel.setSearchText(" \n ");
  EXPECT_FALSE(panel.showsSearchResults());
  panel.setSearchText(" a ");
  EXPECT_TRUE(panel.showsSearchResults());
}

TEST_F(IconSelectorModelTest, BusyFollowsItsOwnStateAndTheSharedObjects) {
  IconSelectorModel& panel = model();
  // Each condition is raised and lowered on its own, here first the one that lives in the shared
  // application model. A flag that stayed up would fail the last expectation.
  appModel.setRestoringAllIcons(true);
  EXPECT_TRUE(panel.isLibraryBusy()) << "Restore All alone keeps the panel busy";
  appModel.setRestoringAllIcons(false);
  panel.insertInstallingRemoteIconID(7);
  EXPECT_TRUE(panel.isLibraryBusy());
  panel.removeInstallingRemoteIconID(7);
  panel.setImportingTheme(true);
  EXPECT_TRUE(panel.isLibraryBusy());
  panel.setImportingTheme(false);
  EXPECT_FALSE(panel.isLibraryBusy());
}

TEST_F(IconSelectorModelTest, IntentsChangeTheStateAsTheirTableSays) {
  fs::path item = makeItem("a.txt");
  const struct {
    app::AppModelIntent intent;
    // Edits a copy of the state from before the intent into the one expected after it. A field
    // that the function leaves alone must therefore keep its value, and an empty function says
    // that the intent changes nothing in the panel's state.
    std::function<void(IconSelectorLocalState&)> expect;
  } cases[] = {
      {app::AppModelIntent::showLocalLibrary(-4),
       [](IconSelectorLocalState& s) {
         // A theme page opened this way has the Local tab as its origin, although the panel stood
         // on the favourites before.
         s.detailOrigin = LibraryRoute::local();
         s.searchText.clear();
         s.route = LibraryRoute::localTheme(-4);
       }},
      {app::AppModelIntent::showLocalLibrary(std::nullopt),
       [](IconSelectorLocalState& s) {
         s.detailOrigin = LibraryRoute::local();
         s.searchText.clear();
         s.route = LibraryRoute::local();
       }},
      {app::AppModelIntent::of(Kind::focusIconLibrary),
       [](IconSelectorLocalState& s) {
         // Unlike in the two local-library rows, detailOrigin keeps its value here.
         s.searchText.clear();
         s.route = LibraryRoute::recent();
         s.isSearchFocused = true;
       }},
      {app::AppModelIntent::of(Kind::importIcon),
       [&item](IconSelectorLocalState& s) {
         // The target is stored when the intent arrives, so the import has its own and does not
         // depend on the panel's later one.
         s.importerContext = items({item});
         s.showingImporter = true;
       }},
      {app::AppModelIntent::of(Kind::importTheme), [](IconSelectorLocalState& s) { s.showingThemeImporter = true; }},
      {app::AppModelIntent::of(Kind::connectCodex), [](IconSelectorLocalState& s) { s.showingCodexSetup = true; }},
      {app::AppModelIntent::of(Kind::goBack), [](IconSelectorLocalState&) {}},
      {app::AppModelIntent::of(Kind::goForward), [](IconSelectorLocalState&) {}},
      {app::AppModelIntent::of(Kind::toggleIconPanel), [](IconSelectorLocalState&) {}},
      {app::AppModelIntent::of(Kind::focusSearch), [](IconSelectorLocalState&) {}},
      {app::AppModelIntent::of(Kind::addFolderToSidebar), [](IconSelectorLocalState&) {}},
      {app::AppModelIntent::of(Kind::restoreAllOriginalIcons), [](IconSelectorLocalState&) {}},
  };
  for (const auto& c : cases) {
    IconSelectorModel& panel = model(items({item}));
    // The highlight is part of the compared state. Its run has to end before the state is copied,
    // or a late result could change a field that the intent never touched.
    settle();
    // A route and a search that differ from a fresh panel's, so that a row which moves the route
    // or clears the text shows a real change.
    panel.setRoute(LibraryRoute::favorites());
    panel.setSearchText("sun");
    IconSelectorLocalState expected = panel.state();
    c.expect(expected);
    // The application model delivers the intent to the panel.
    appModel.send(c.intent);
    EXPECT_EQ(panel.state(), expected) << static_cast<int>(c.intent.kind);
  }
}

TEST_F(IconSelectorModelTest, ThePendingLocalImportOpensItsPageEachTimeThePanelIsShown) {
  // Sent before the panel exists, so it reaches the panel only through what the application model
  // remembers in lastLocalImport.
  appModel.send(app::AppModelIntent::showLocalLibrary(-9));
  IconSelectorModel& panel = model();
  panel.setRoute(LibraryRoute::recent());
  panel.setSearchText("kept");
  panel.applyPendingLocalImport();
  EXPECT_EQ(panel.state().route, LibraryRoute::localTheme(-9));
  EXPECT_EQ(panel.state().detailOrigin, LibraryRoute::local());
  EXPECT_EQ(panel.state().searchText, "kept") << "the search is not changed";
  // Shown again after the user moved on: the same page again.
  panel.setRoute(LibraryRoute::favorites());
  panel.applyPendingLocalImport();
  EXPECT_EQ(panel.state().route, LibraryRoute::localTheme(-9));
  EXPECT_TRUE(appModel.lastLocalImport().has_value()) << "the panel never clears it";
}

TEST_F(IconSelectorModelTest, WithoutAPendingImportShowingThePanelChangesNothing) {
  appModel.send(app::AppModelIntent::of(Kind::goBack));
  IconSelectorModel& panel = model();
  panel.setRoute(LibraryRoute::recent());
  panel.applyPendingLocalImport();
  EXPECT_EQ(panel.state().route, LibraryRoute::recent());
}

TEST_F(IconSelectorModelTest, ANewThemeFeedbackClearsItemFeedbackAndRaisesTheRestartPromptOnlyForARestart) {
  IconSelectorModel& panel = model();
  publishItemFailure("Couldn’t change that icon.");
  ASSERT_TRUE(iconActions->feedback().has_value());

  publishThemeError();
  EXPECT_FALSE(iconActions->feedback().has_value()) << "a new theme feedback clears the item feedback";
  EXPECT_FALSE(panel.state().showsHelperRestartRequired);

  publishRestartRequired();
  EXPECT_TRUE(panel.state().showsHelperRestartRequired);

  // A warning is feedback too, but not a restart, so it closes a prompt that is already up.
  publishLoginItemsWarning();
  EXPECT_FALSE(panel.state().showsHelperRestartRequired);

  publishRestartRequired();
  ASSERT_TRUE(panel.state().showsHelperRestartRequired);
  themeActions->dismissFeedback();
  EXPECT_FALSE(panel.state().showsHelperRestartRequired) << "a cleared feedback closes the prompt";
}

TEST_F(IconSelectorModelTest, TheTargetFlashLastsItsDurationAndEveryCallSchedulesItsOwnReset) {
  IconSelectorModel& panel = model();
  panel.flashTarget();
  panel.flashTarget();
  EXPECT_TRUE(panel.state().needsTargetFlash);
  ASSERT_EQ(flashResets.size(), 2u);
  EXPECT_EQ(flashResets[0].first, std::chrono::milliseconds(1400));
  // The first reset ends the flash although the second call's is still waiting: a repeated flash
  // is not prolonged. The second reset then finds the flash off and leaves it so.
  flashResets[0].second();
  EXPECT_FALSE(panel.state().needsTargetFlash);
  flashResets[1].second();
  EXPECT_FALSE(panel.state().needsTargetFlash);
}

TEST_F(IconSelectorModelTest, FreshCatalogListsRefreshTheStoredFavouriteThemesAndIcons) {
  // The stored favourites and the catalog's lists below share their ids (theme 7, icon 5) and
  // differ only in the name, so a new name in the storage can only have come from the lists.
  storage->toggleThemeFavorite(library::ThemeFavorite{7, "Old theme", 3, std::nullopt, {}});
  library::RemoteIcon icon;
  icon.id = 5;
  icon.catalogKey = "k5";
  icon.name = "Old icon";
  icon.downloadUrl = "https://catalog.test/icons/5";
  icon.thumbnailUrl = "https://catalog.test/icons/5/thumb";
  icon.themeId = 7;
  storage->toggleRemoteIconFavorite(icon);
  ASSERT_EQ(storage->remoteFavorites().size(), 1u);

  library::RemoteTheme theme;
  theme.id = 7;
  theme.name = "New theme";
  theme.iconCount = 3;
  catalogService->themes = std::vector<library::RemoteTheme>{theme};
  icon.name = "New icon";
  catalogService->icons[7] = {icon};
  // The panel is built for its reaction to arriving lists; the results are read from the storage,
  // not from it.
  model();
  const auto pumpUntil = [this](const std::function<bool()>& done) {
    return runUntil([&done] {
      QCoreApplication::processEvents();
      return done();
    });
  };
  marketplace->retryCatalogNow();
  EXPECT_TRUE(pumpUntil([this] { return storage->themeFavorites()[0].name == "New theme"; }));
  marketplace->loadIcons(7, false);
  EXPECT_TRUE(pumpUntil([this] { return storage->remoteFavorites()[0].name == "New icon"; }));
}

// ---- contextual highlight ----

TEST_F(IconSelectorModelTest, AHighlightNeedsOneToSixtyFourItemsThatAllCarryTheSameLibraryIcon) {
  const library::Icon icon = addIcon("Sun");
  std::vector<fs::path> paths;
  for (int i = 0; i < 65; ++i) {
    paths.push_back(makeItem("item-" + std::to_string(i)));
    // All 65 items carry the same icon, so the number of items is the only thing that separates
    // the two halves of the test.
    overrideItem(paths.back(), rules::RuleIconReference::libraryIcon(icon.stringId));
  }
  IconSelectorModel& panel = model(items({paths.begin(), paths.begin() + 64}));
  settle();
  EXPECT_EQ(panel.state().contextualSelectedIconID, icon.id) << "64 items";

  panel.setInputs({items(paths), "Pick something", {}});
  settle();
  EXPECT_EQ(panel.state().contextualSelectedIconID, std::nullopt) << "65 items";
}

TEST_F(IconSelectorModelTest, ItemsWithoutACommonLibraryIconHighlightNothing) {
  const library::Icon sun = addIcon("Sun", 1);
  const library::Icon moon = addIcon("Moon", 2);
  const fs::path a = makeItem("a");
  const fs::path b = makeItem("b");
  const fs::path bare = makeItem("bare");
  const fs::path managed1 = makeItem("m1");
  const fs::path managed2 = makeItem("m2");
  overrideItem(a, rules::RuleIconReference::libraryIcon(sun.stringId));
  overrideItem(b, rules::RuleIconReference::libraryIcon(moon.stringId));
  // Both items share this asset, so they do agree on an icon; it is refused for its kind, as a
  // highlight can point only to an icon of the library.
  const auto asset = rules::RuleIconReference::managedAsset("x.png", std::string(64, 'a'));
  overrideItem(managed1, asset);
  overrideItem(managed2, asset);
  const struct {
    std::vector<fs::path> items;
    std::optional<std::string> expected;
    const char* why;
  } cases[] = {{{a}, sun.id, "one item"},
               {{a, b}, std::nullopt, "different icons"},
               {{a, bare}, std::nullopt, "one item without override"},
               {{managed1, managed2}, std::nullopt, "a common managed asset is not a library icon"},
               {{dir / "home" / "missing"}, std::nullopt, "an item that cannot be classified"}};
  for (const auto& c : cases) {
    // A new panel for each row, so a highlight from the row before cannot pass for this row's
    // answer.
    IconSelectorModel& panel = model(items(c.items));
    settle();
    EXPECT_EQ(panel.state().contextualSelectedIconID, c.expected) << c.why;
  }
}

TEST_F(IconSelectorModelTest, ACategoryHighlightsItsAppliedIconWhileTheLibraryHoldsIt) {
  const library::Icon icon = addIcon("Sun");
  IconApplicationContext category;
  category.value = IconApplicationContext::Category{"public.png", "PNG image", icon.stringId};
  IconSelectorModel& panel = model(category);
  // No settle is needed: for a category the applied icon is looked up at once. The category names
  // the icon by stringId, while the highlight holds the library's id.
  EXPECT_EQ(panel.state().contextualSelectedIconID, icon.id);
  category.value = IconApplicationContext::Category{"public.png", "PNG image", std::string("gone")};
  panel.setInputs({category, "Pick something", {}});
  EXPECT_EQ(panel.state().contextualSelectedIconID, std::nullopt);
  category.value = IconApplicationContext::Category{"public.png", "PNG image", std::nullopt};
  panel.setInputs({category, "Pick something", {}});
  EXPECT_EQ(panel.state().contextualSelectedIconID, std::nullopt);
}

TEST_F(IconSelectorModelTest, AnAppearanceChangeOrANewLibraryIconRecomputesTheHighlight) {
  const library::Icon icon = addIcon("Sun");
  const fs::path a = makeItem("a");
  const fs::path b = makeItem("b");
  overrideItem(a, rules::RuleIconReference::libraryIcon(icon.stringId));
  IconSelectorModel& panel = model(items({a, b}));
  settle();
  EXPECT_EQ(panel.state().contextualSelectedIconID, std::nullopt);
  // A new revision of the appearance state.
  overrideItem(b, rules::RuleIconReference::libraryIcon(icon.stringId));
  // The inputs stay as they were; the panel starts the new run by itself when the override
  // appears.
  settle();
  EXPECT_EQ(panel.state().contextualSelectedIconID, icon.id);
  // Removing the icon from the library changes the count and the answer.
  storage->removeIcons(icon);
  settle();
  EXPECT_EQ(panel.state().contextualSelectedIconID, std::nullopt);
}

TEST_F(IconSelectorModelTest, AResultForAnOlderTargetIsDroppedWhicheverFinishesFirst) {
  const library::Icon sun = addIcon("Sun", 1);
  const library::Icon moon = addIcon("Moon", 2);
  const fs::path a = makeItem("a");
  const fs::path b = makeItem("b");
  overrideItem(a, rules::RuleIconReference::libraryIcon(sun.stringId));
  overrideItem(b, rules::RuleIconReference::libraryIcon(moon.stringId));
  std::deque<std::function<void()>> offMain;
  IconSelectorModel::Environment environment;
  // Background work is queued instead of run, so the test can finish the runs in either order. A
  // result also needs the main executor's turn before it reaches the state.
  environment.runOffMain = [&offMain](std::function<void()> work) { offMain.push_back(std::move(work)); };
  IconSelectorModel& panel = model(items({a}), environment);
  panel.setInputs({items({b}), "Pick something", {}});
  ASSERT_EQ(offMain.size(), 2u);
  // The newer run finishes first, the older one afterwards.
  offMain[1]();
  main->runPending();
  EXPECT_EQ(panel.state().contextualSelectedIconID, moon.id);
  // Its answer would be the sun icon; it no longer fits the current target, so it is thrown away.
  offMain[0]();
  main->runPending();
  EXPECT_EQ(panel.state().contextualSelectedIconID, moon.id) << "the older key's result changed the highlight";

  // And the other order: the older run's late result after the newer one is applied changes nothing either.
  offMain.clear();
  panel.setInputs({items({a}), "Pick something", {}});
  // The moon was highlighted a moment ago: setting another set of items clears the highlight at
  // once, before any result.
  EXPECT_EQ(panel.state().contextualSelectedIconID, std::nullopt) << "items start without a highlight";
  panel.setInputs({items({b}), "Pick something", {}});
  ASSERT_EQ(offMain.size(), 2u);
  offMain[0]();
  main->runPending();
  EXPECT_EQ(panel.state().contextualSelectedIconID, std::nullopt);
  offMain[1]();
  main->runPending();
  EXPECT_EQ(panel.state().contextualSelectedIconID, moon.id);
}

TEST_F(IconSelectorModelTest, TheMatchingItselfStopsWhenCancelledAndReadsOnlyItsCopies) {
  const library::Icon icon = addIcon("Sun");
  const fs::path a = makeItem("a");
  overrideItem(a, rules::RuleIconReference::libraryIcon(icon.stringId));
  std::stop_source stop;
  EXPECT_EQ(commonManualOverrideIcon({a}, store->snapshot().itemOverrides, *classifier, stop.get_token()),
            rules::RuleIconReference::libraryIcon(icon.stringId));
  // The same call with the same items now gives nothing. This is also the answer for items without
  // a common icon, so a caller that may have been cancelled has to look at its token as well.
  stop.request_stop();
  EXPECT_EQ(commonManualOverrideIcon({a}, store->snapshot().itemOverrides, *classifier, stop.get_token()),
            std::nullopt);
}

}  // namespace
}  // namespace quillet::ui
