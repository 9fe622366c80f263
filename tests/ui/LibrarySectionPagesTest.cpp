// The Recent, Local and Favorites pages, the search results and the content row over real shared objects
// (offscreen): what each page lists, its empty state and action, the theme import indicator, favourite themes
// that were deleted or left the catalog, the content row's choice between search results and the route, and pages
// updated a change at a time against the same pages made new.
#include <algorithm>
#include <functional>
#include <map>

#include <QAbstractButton>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include "ui/LibrarySectionFixture.h"
#include "ui/LibrarySectionPages.h"
#include "ui/LibraryStatusViews.h"
#include "ui/LibraryTiles.h"
#include "ui/ThemeViews.h"

namespace quillet::ui {
namespace {

using pagetest::named;
using pagetest::visible;

// Builds the panel's pages over a real library and reads them back through their widgets: label
// texts, tile names and accessible names. Some tests call a page maker, own the returned page and
// read it once, without showing it. Others keep one LibraryPageContent alive, change the model or
// the storage, drain, and compare widget pointers as well as names, so that a page or tile built
// again is told apart from one that was updated. The fixture holds the model, and pageContext
// hands out its pointer, so makeModel has to come first in any test that builds a page.
std::vector<std::string> titles(QWidget* root) {
  std::vector<std::string> out;
  for (QLabel* label : visible<QLabel>(root)) out.push_back(label->text().toStdString());
  return out;
}

// Names come in the order findChildren gives, not by position, so this works on a page that was
// never laid out or shown. Where the place in the grid matters, shownNames is used instead.
std::vector<std::string> tileNames(QWidget* root) {
  std::vector<std::string> out;
  for (IconTileShell* tile : visible<IconTileShell>(root)) out.push_back(tile->inputs().name);
  return out;
}

using pagetest::itemTarget;

// Gives these tests a suite name of their own. GoogleTest makes a new fixture object for each
// test, so icons, favourites and model state do not carry over between them.
class LibrarySectionPages : public pagetest::LibraryPanelPages {};

TEST_F(LibrarySectionPages, RecentPageListsRecentsOrOffersAddIconForTheCurrentTarget) {
  IconSelectorModel& model = makeModel(itemTarget("/tmp/target"));
  {
    // The inner scope destroys this page before the library changes. The page further down is
    // built anew over the changed library, so neither check depends on a page following changes.
    std::unique_ptr<QWidget> page(makeRecentPage(pageContext()));
    auto states = named<EmptyLibraryState>(page.get(), "No recent icons");
    ASSERT_EQ(states.size(), 1u);
    ASSERT_NE(states[0]->actionButton(), nullptr);
    EXPECT_EQ(states[0]->actionButton()->text(), QString("Add Icon\u2026"));
    states[0]->actionButton()->click();
    EXPECT_TRUE(model.state().showingImporter);
    EXPECT_EQ(model.state().importerContext, itemTarget("/tmp/target"));
  }
  const library::Icon first = addIcon("First");
  const library::Icon second = addIcon("Second");
  // Imported but never added to the recents: it would show up below if the page listed the whole
  // library.
  addIcon("Never applied");
  storage().addToRecents(first);
  storage().addToRecents(second);
  std::unique_ptr<QWidget> page(makeRecentPage(pageContext()));
  EXPECT_TRUE(named<EmptyLibraryState>(page.get(), "No recent icons").empty());
  // The last icon added to the recents leads, so adding First and then Second reads back as
  // Second, First.
  EXPECT_EQ(tileNames(page.get()), (std::vector<std::string>{"Second", "First"}));
}

TEST_F(LibrarySectionPages, LocalPageShowsThemesThenOwnIconsOrItsEmptyStateAndTheImportIndicator) {
  IconSelectorModel& model = makeModel();
  {
    // The flag is set before the page is built and nothing is drained, so the indicator has to be
    // there as soon as the page exists. It is cleared at the end of the scope because the next
    // page is expected to show none.
    model.setImportingTheme(true);
    std::unique_ptr<QWidget> page(makeLocalPage(pageContext()));
    EXPECT_EQ(named<EmptyLibraryState>(page.get(), "Your icons and themes live here").size(), 1u);
    EXPECT_EQ(named<QWidget>(page.get(), "Importing theme\u2026").size(), 1u) << "also on an empty page";
    model.setImportingTheme(false);
  }
  const library::LocalIconTheme theme = addLocalTheme("Pastel", 3);
  {
    std::unique_ptr<QWidget> page(makeLocalPage(pageContext()));
    // The three entries of the theme are icons in the library too, yet they must not bring up an
    // Icons section. The exact comparison also fails if a card shows a label of its own.
    EXPECT_EQ(titles(page.get()), (std::vector<std::string>{"Themes"})) << "themes only: no Icons section";
    auto cards = visible<ThemeCard>(page.get());
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]->accessibleName(), QString("Open Pastel, 3 icons"));
    EXPECT_TRUE(named<QWidget>(page.get(), "Importing theme\u2026").empty());
  }
  addIcon("Own");
  std::unique_ptr<QWidget> page(makeLocalPage(pageContext()));
  EXPECT_EQ(titles(page.get()), (std::vector<std::string>{"Themes", "Icons"}));
  EXPECT_EQ(tileNames(page.get()), (std::vector<std::string>{"Own"})) << "theme entries are not own icons";

  // Opening the card records the origin, ends a search and shows the theme.
  model.setRoute(LibraryRoute::local());
  // The page was made directly and not by a content row, so typing does not swap it for search
  // results and its card can still be clicked. The route was set to Local because the model starts
  // on allCollections, and the recorded origin could not be told from that start otherwise.
  model.setSearchText("past");
  visible<ThemeCard>(page.get())[0]->click();
  EXPECT_EQ(model.state().route, LibraryRoute::localTheme(theme.id));
  EXPECT_EQ(model.state().detailOrigin, LibraryRoute::local());
  EXPECT_EQ(model.state().searchText, "");
}

TEST_F(LibrarySectionPages, LocalThemePreviewKeepsEmptyCellsForMissingIcons) {
  makeModel();
  library::LocalIconTheme theme = addLocalTheme("Preview", 5);
  // Changes only the test's copy of the theme; the stored one keeps its entry. The preview is
  // built from the copy that is passed in.
  theme.entries[1].iconStringID = "missing";
  const ThemePreviewModel preview = localThemePreview(storage(), theme);
  // Five entries give four sources, so the preview stops at four. Entry 1 has no icon and leaves
  // source 1 empty, while entry 2 stays at source 2 instead of moving up.
  ASSERT_EQ(preview.sources.size(), 4u);
  EXPECT_TRUE(preview.sources[0].has_value());
  EXPECT_FALSE(preview.sources[1].has_value());
  EXPECT_TRUE(preview.sources[2].has_value());
  EXPECT_FALSE(preview.compositeURL.has_value());
  EXPECT_EQ(preview.spacing, 3);
}

TEST_F(LibrarySectionPages, FavoritesPageKeepsDeletedAndUncataloguedFavouriteThemesApart) {
  makeModel();
  {
    std::unique_ptr<QWidget> page(makeFavoritesPage(pageContext()));
    EXPECT_EQ(named<EmptyLibraryState>(page.get(), "No favorites").size(), 1u);
  }
  // A favourite local theme that was deleted: the favourite list is not empty, so the title stays, with no card.
  library::ThemeFavorite deleted;
  deleted.id = -99;
  deleted.name = "Gone";
  deleted.iconCount = 1;
  // A toggle adds the favourite only because it is not stored yet; a second call with the same id
  // would take it away. No local theme with the id -99 was ever stored here, which stands for a
  // deleted one.
  ASSERT_TRUE(storage().toggleThemeFavorite(deleted));
  {
    std::unique_ptr<QWidget> page(makeFavoritesPage(pageContext()));
    EXPECT_TRUE(named<EmptyLibraryState>(page.get(), "No favorites").empty());
    EXPECT_EQ(titles(page.get()), (std::vector<std::string>{"Themes"}));
    EXPECT_TRUE(visible<ThemeCard>(page.get()).empty());
  }
  const library::LocalIconTheme kept = addLocalTheme("Kept", 1);
  ASSERT_TRUE(storage().toggleLocalThemeFavorite(kept.id));
  // A catalog theme favourite the loaded catalog no longer lists still shows, from the stored favourite.
  ASSERT_TRUE(storage().toggleThemeFavorite(library::ThemeFavorite::make(pagetest::remoteTheme(41, "Retired", 7))));
  const library::Icon favourite = addIcon("Loved");
  // Despite its name, this call also marks an icon of the user's own library as favourite.
  storage().toggleRemoteFavoriteEntry(favourite);
  std::unique_ptr<QWidget> page(makeFavoritesPage(pageContext()));
  EXPECT_EQ(titles(page.get()), (std::vector<std::string>{"Themes", "Icons"}));
  std::vector<std::string> cards;
  for (ThemeCard* card : visible<ThemeCard>(page.get())) cards.push_back(card->accessibleName().toStdString());
  // In stored order (a new favourite goes first); the deleted one leaves no gap.
  EXPECT_EQ(cards, (std::vector<std::string>{"Open Retired, 7 icons", "Open Kept, 1 icons"}));
  EXPECT_EQ(tileNames(page.get()), (std::vector<std::string>{"Loved"}));
}

TEST_F(LibrarySectionPages, SearchResultsShowMatchingSectionsInOrderOrNoResults) {
  // The scripted list has to be filled before loadCatalog, which fetches it once and drains.
  // Desert is there to be left out by the search for blue.
  catalog_->themes = {pagetest::remoteTheme(1, "Ocean Blue"), pagetest::remoteTheme(2, "Desert")};
  loadCatalog();
  IconSelectorModel& model = makeModel();
  addLocalTheme("Blue Local", 2);
  const library::Icon blue = addIcon("Bluebird");
  storage().addToRecents(blue);

  model.setSearchText("zzz");
  {
    std::unique_ptr<QWidget> page(makeSearchResults(pageContext()));
    EXPECT_EQ(named<EmptyLibraryState>(page.get(), "No results").size(), 1u);
    EXPECT_TRUE(titles(page.get()).empty());
  }
  // The query is trimmed and case is ignored, so it finds Ocean Blue, Blue Local and Bluebird.
  model.setSearchText(" BLUE ");
  {
    std::unique_ptr<QWidget> page(makeSearchResults(pageContext()));
    EXPECT_EQ(titles(page.get()), (std::vector<std::string>{"Icons", "Themes", "Themes"}));
    std::vector<std::string> cards;
    for (ThemeCard* card : visible<ThemeCard>(page.get())) cards.push_back(card->accessibleName().toStdString());
    // Catalog themes come before local ones. Both sections carry the title Themes, so only the
    // cards tell which is which.
    EXPECT_EQ(cards, (std::vector<std::string>{"Open Ocean Blue, 4 icons", "Open Blue Local, 2 icons"}));
    // Opening a catalog theme from the results ends the search first.
    visible<ThemeCard>(page.get())[0]->click();
    EXPECT_EQ(model.state().searchText, "");
    EXPECT_EQ(model.state().route, LibraryRoute::collection(1));
    // No route was set before the click, so the origin is the route the model started on.
    EXPECT_EQ(model.state().detailOrigin, LibraryRoute::allCollections());
  }
  // The click above left the route on the catalog theme. It is set to Favorites so that the next
  // click has a different origin to record. The text "local" occurs only in Blue Local, so the
  // Icons section and the catalog's Themes section have to vanish together with their titles.
  model.setRoute(LibraryRoute::favorites());
  model.setSearchText("local");
  std::unique_ptr<QWidget> page(makeSearchResults(pageContext()));
  EXPECT_EQ(titles(page.get()), (std::vector<std::string>{"Themes"})) << "only local themes match";
  visible<ThemeCard>(page.get())[0]->click();
  EXPECT_EQ(model.state().detailOrigin, LibraryRoute::favorites()) << "search typed on the Favorites page";
  EXPECT_EQ(model.state().searchText, "");
}

TEST_F(LibrarySectionPages, ContentRowShowsSearchResultsOnlyForNonBlankTextAndScrollsTabPages) {
  IconSelectorModel& model = makeModel();
  model.setRoute(LibraryRoute::recent());
  // This row is never shown. The named helper only asks whether a widget would be visible if the
  // row were, so the checks work all the same; shownTiles and shownNames would find nothing here.
  LibraryPageContent content(pageContext());
  content.resize(320, 600);
  drain();
  ASSERT_NE(content.scrollArea(), nullptr);
  EXPECT_EQ(named<EmptyLibraryState>(&content, "No recent icons").size(), 1u);

  // Spaces and a line break are trimmed to an empty query, which is not a search for the content
  // row, although the tab bar already unselects its tabs for such text.
  model.setSearchText(" \n ");
  drain();
  EXPECT_EQ(named<EmptyLibraryState>(&content, "No recent icons").size(), 1u) << "blank text keeps the page";
  model.setSearchText("x");
  drain();
  EXPECT_EQ(named<EmptyLibraryState>(&content, "No results").size(), 1u);
  ASSERT_NE(content.scrollArea(), nullptr);

  // A detail page is shown directly, without a scroll view around it.
  model.setSearchText("");
  // The library holds no theme with this id, so the detail page falls back to its unavailable
  // state. What matters for the row is that scrollArea is null on such a route, so callers have to
  // check it.
  model.setRoute(LibraryRoute::localTheme(-5));
  drain();
  EXPECT_EQ(content.scrollArea(), nullptr);
  EXPECT_EQ(named<EmptyLibraryState>(&content, "Theme unavailable").size(), 1u);
}

TEST_F(LibrarySectionPages, LibraryTilesApplyToTheTargetOrFlashWithout) {
  IconSelectorModel& model = makeModel();
  const library::Icon icon = addIcon("Applied");
  storage().addToRecents(icon);
  model.setRoute(LibraryRoute::recent());
  {
    std::unique_ptr<QWidget> page(makeRecentPage(pageContext()));
    auto tiles = visible<IconTileShell>(page.get());
    ASSERT_EQ(tiles.size(), 1u);
    tiles[0]->applyButton()->click();
    EXPECT_TRUE(chosen.empty());
    // The fixture only stores scheduled work in a list and this test never runs it, so nothing
    // scheduled can reset the flag before it is read.
    EXPECT_TRUE(model.state().needsTargetFlash);
  }
  // setInputs replaces all the inputs, so the current callback is passed back in; without it,
  // choices would no longer reach the chosen list.
  model.setInputs({itemTarget("/tmp/item"), "Select an item", model.onChooseIcon()});
  std::unique_ptr<QWidget> page(makeRecentPage(pageContext()));
  visible<IconTileShell>(page.get())[0]->applyButton()->click();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].first.id, icon.id);
  EXPECT_EQ(chosen[0].second, itemTarget("/tmp/item"));
}


// The tiles the content row shows, by name, with their widgets.
std::map<std::string, IconTileShell*> shownTiles(QWidget* root) {
  std::map<std::string, IconTileShell*> tiles;
  for (IconTileShell* tile : visible<IconTileShell>(root)) {
    // The visible helper also accepts tiles of a root that is not on screen; isVisible requires
    // the root itself to be shown, so call show and drain first. The map is keyed by name: of two
    // tiles with the same name only the last is kept, so tests using it need distinct names.
    if (tile->isVisible()) tiles[tile->inputs().name] = tile;
  }
  return tiles;
}

std::vector<std::string> shownNames(QWidget* root) {
  // In grid order: by row, then by column.
  std::vector<IconTileShell*> tiles;
  for (IconTileShell* tile : visible<IconTileShell>(root)) {
    if (tile->isVisible()) tiles.push_back(tile);
  }
  // A reused tile may sit anywhere among its parent's children, so the order is taken from the
  // geometry. Comparing y before x reads row by row: tiles at (100, 0), (0, 80) and (0, 0) come
  // out as (0, 0), (100, 0), (0, 80). The layout has to be up to date, hence a drain before each
  // call.
  std::sort(tiles.begin(), tiles.end(), [root](IconTileShell* a, IconTileShell* b) {
    const QPoint pa = a->mapTo(root, QPoint(0, 0)), pb = b->mapTo(root, QPoint(0, 0));
    return std::make_pair(pa.y(), pa.x()) < std::make_pair(pb.y(), pb.x());
  });
  std::vector<std::string> names;
  for (IconTileShell* tile : tiles) names.push_back(tile->inputs().name);
  return names;
}

TEST_F(LibrarySectionPages, SearchKeystrokesUpdateTheResultsInPlaceKeepingTheTilesOfIconsThatStillMatch) {
  IconSelectorModel& model = makeModel();
  model.setRoute(LibraryRoute::local());
  addIcon("Blue Sky");
  addIcon("Bold Red");
  addIcon("Blueberry");
  LibraryPageContent content(pageContext());
  content.resize(320, 600);
  content.show();
  drain();
  // Kept to prove later that the page was only hidden during the search. Comparing it with the
  // page shown afterwards means something only if the row does not delete it meanwhile.
  QWidget* localPage = content.page();

  model.setSearchText("b");
  drain();
  QWidget* results = content.page();
  // These pointers are dereferenced after their icons stop matching, so the results page must keep
  // a dropped tile alive and hidden instead of deleting it.
  std::map<std::string, IconTileShell*> before = shownTiles(&content);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(shownNames(&content), (std::vector<std::string>{"Blueberry", "Bold Red", "Blue Sky"}))
      << "own icons come newest first";

  // Of the three names only Bold Red lacks "bl", so one tile goes and the two others must be the
  // same widgets as before.
  model.setSearchText("bl");
  drain();
  EXPECT_EQ(content.page(), results) << "a keystroke updates the results page, it does not make a new one";
  std::map<std::string, IconTileShell*> after = shownTiles(&content);
  EXPECT_EQ(shownNames(&content), (std::vector<std::string>{"Blueberry", "Blue Sky"}));
  EXPECT_EQ(after["Blue Sky"], before["Blue Sky"]);
  EXPECT_EQ(after["Blueberry"], before["Blueberry"]);
  EXPECT_FALSE(before["Bold Red"]->isVisible());

  model.setSearchText("blx");
  drain();
  EXPECT_TRUE(shownNames(&content).empty());
  EXPECT_EQ(named<EmptyLibraryState>(&content, "No results").size(), 1u);
  // Going from "blx" back to "b" widens the query: the icons have to be looked up in the whole
  // library again, as the previous result was empty.
  model.setSearchText("b");
  drain();
  EXPECT_TRUE(named<EmptyLibraryState>(&content, "No results").empty());
  EXPECT_EQ(shownTiles(&content)["Bold Red"], before["Bold Red"]) << "a tile set aside comes back";

  // Clearing the search shows the Local page again, newest first, the very page shown before the search.
  model.setSearchText("");
  drain();
  EXPECT_EQ(content.page(), localPage);
  EXPECT_EQ(shownNames(&content), (std::vector<std::string>{"Blueberry", "Bold Red", "Blue Sky"}));
  EXPECT_EQ(titles(&content), (std::vector<std::string>{"Icons"}));
  EXPECT_FALSE(results->isVisible()) << "the results are set aside, not shown";

  // The next search shows the results page again, updated to the new text and to a library changed meanwhile.
  addIcon("Blue Moon");
  // The Local page is on screen and the results page is hidden when this icon arrives. Both have
  // to take it up: the results when the next search shows them, the Local page with the new icon
  // first.
  drain();
  model.setSearchText("moon");
  drain();
  EXPECT_EQ(content.page(), results);
  EXPECT_TRUE(results->isVisible());
  EXPECT_EQ(shownNames(&content), (std::vector<std::string>{"Blue Moon"}));
  EXPECT_EQ(content.scrollArea()->verticalScrollBar()->value(), 0);
  model.setSearchText("");
  drain();
  EXPECT_EQ(content.page(), localPage);
  EXPECT_EQ(shownNames(&content), (std::vector<std::string>{"Blue Moon", "Blueberry", "Bold Red", "Blue Sky"}));

  // Search results ending on another route than the one they covered are set aside as well; the route's page is
  // made new, and the next search still finds them.
  model.setSearchText("red");
  drain();
  // Text and route change without a drain between them, so the row goes from the results straight
  // to Recent and does not pass through the Local page the search had covered.
  model.setSearchText("");
  model.setRoute(LibraryRoute::recent());
  drain();
  EXPECT_FALSE(results->isVisible());
  EXPECT_NE(content.page(), results);
  model.setSearchText("red");
  drain();
  EXPECT_EQ(content.page(), results);
  EXPECT_EQ(shownNames(&content), (std::vector<std::string>{"Bold Red"}));
}

TEST_F(LibrarySectionPages, AnImportShowsTheNewIconFirstOnTheLocalPageKeepingTheOtherTiles) {
  IconSelectorModel& model = makeModel();
  model.setRoute(LibraryRoute::local());
  LibraryPageContent content(pageContext());
  content.resize(320, 600);
  content.show();
  drain();
  EXPECT_EQ(named<EmptyLibraryState>(&content, "Your icons and themes live here").size(), 1u);
  // The page is remembered while it still shows its empty state, so the first import has to turn
  // that same page into a grid.
  QWidget* page = content.page();

  addIcon("First");
  drain();
  EXPECT_EQ(content.page(), page);
  EXPECT_TRUE(named<EmptyLibraryState>(&content, "Your icons and themes live here").empty());
  EXPECT_EQ(shownNames(&content), (std::vector<std::string>{"First"}));
  IconTileShell* first = shownTiles(&content)["First"];

  addIcon("Second");
  drain();
  EXPECT_EQ(content.page(), page) << "an import updates the page in place";
  EXPECT_EQ(shownNames(&content), (std::vector<std::string>{"Second", "First"}));
  // The new icon takes the first cell and the old tile moves to the second. The same widget has to
  // move, with its name and its action still those of its own icon.
  EXPECT_EQ(shownTiles(&content)["First"], first);
  EXPECT_EQ(first->applyButton()->accessibleName(), QString("First"));

  // The kept tile still applies its own icon; without a target it flashes the hint.
  first->applyButton()->click();
  EXPECT_TRUE(model.state().needsTargetFlash);
  EXPECT_TRUE(chosen.empty());
}

// A keystroke that changes the results leaves a kept tile as it is only while nothing else it shows changed: a
// change of its flags told together with the new text (the library turning busy, then idle) still reaches it.
TEST_F(LibrarySectionPages, AKeptTileFollowsAFlagChangedTogetherWithTheSearchText) {
  IconSelectorModel& model = makeModel();
  model.setRoute(LibraryRoute::local());
  addIcon("Blue Sky");
  addIcon("Bold Red");
  addIcon("Blueberry");
  LibraryPageContent content(pageContext());
  content.resize(320, 600);
  content.show();
  model.setSearchText("b");
  drain();
  IconTileShell* kept = shownTiles(&content)["Blue Sky"];
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(kept->inputs().isDisabled);
  const struct {
    const char* text;
    bool importing;
    std::vector<std::string> names;
  } steps[] = {
      {"bl", true, {"Blueberry", "Blue Sky"}},
      {"blu", true, {"Blueberry", "Blue Sky"}},
      {"b", false, {"Blueberry", "Bold Red", "Blue Sky"}},
      {"blue", false, {"Blueberry", "Blue Sky"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    // Both changes are made before one drain, so the row can meet them in a single update. An
    // update that skips a tile because its icon still matches would miss the new flag. In the
    // first step Blue Sky stays for "bl" while it has to become disabled.
    model.setSearchText(step.text);
    model.setImportingTheme(step.importing);
    drain();
    EXPECT_EQ(shownNames(&content), step.names);
    EXPECT_EQ(shownTiles(&content)["Blue Sky"], kept);
    // Covers tiles that return as well: Bold Red is set aside in the first step, and when "b"
    // brings it back in the third it has to be enabled like the others.
    for (const auto& [name, tile] : shownTiles(&content)) EXPECT_EQ(tile->inputs().isDisabled, step.importing) << name;
  }
}

TEST_F(LibrarySectionPages, AKeptTileFollowsItsFavouriteAndStillAppliesItsIcon) {
  IconSelectorModel& model = makeModel(itemTarget("/tmp/target"));
  model.setRoute(LibraryRoute::local());
  const library::Icon icon = addIcon("Marked");
  LibraryPageContent content(pageContext());
  content.resize(320, 600);
  content.show();
  drain();
  IconTileShell* tile = shownTiles(&content)["Marked"];
  ASSERT_NE(tile, nullptr);
  EXPECT_FALSE(tile->inputs().isFavorite);
  // The click changes the library, and the tile learns of it only through the page's update. The
  // same widget must therefore show the new flag after the drain.
  tile->favoriteButton()->click();
  drain();
  EXPECT_EQ(shownTiles(&content)["Marked"], tile);
  EXPECT_TRUE(tile->inputs().isFavorite);
  EXPECT_EQ(tile->applyButton()->accessibleName(), QString("Marked"));

  // The kept tile applies its icon to the target.
  tile->applyButton()->click();
  // Exactly one choice also shows that the click on the favourite button did not apply the icon.
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].first.id, icon.id);
}

}  // namespace
}  // namespace quillet::ui

namespace quillet::ui {
namespace {

// The Local page and the search results, kept up to date a change at a time, against the same pages made new over
// the same library after every change of a table: the same tiles in the same order (and the library's own list
// of own icons on the Local page), with the tiles of the icons that stay kept.
TEST_F(LibrarySectionPages, PagesUpdatedAChangeAtATimeShowWhatPagesMadeNewShow) {
  IconSelectorModel& model = makeModel();
  model.setRoute(LibraryRoute::local());
  for (const char* name : {"Blue Anchor", "Red Bell", "Blue Cloud", "Red Drum", "Blue Easel"}) addIcon(name);
  LibraryPageContent content(pageContext());
  // The fresh row further down gets the same size, so both break their grids into the same columns
  // and shownNames can be compared directly.
  content.resize(320, 2000);
  content.show();
  drain();
  // Looks the icon up when a step runs, since icons imported by earlier steps do not exist yet
  // when the table is built. An unknown name fails the test but does not stop it: the step goes on
  // with an empty icon.
  const auto iconNamed = [this](const std::string& name) {
    for (const library::Icon& icon : storage().allIcons()) {
      if (icon.name == name) return icon;
    }
    ADD_FAILURE() << "no icon " << name;
    return library::Icon{};
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // Each step works on what the steps before it left, so they cannot be reordered freely. Removals
  // take the first, last and a middle tile. When the search starts, Blue Easel, Red Drum and Red
  // Bell are left, and only Blue Easel matches. Blue Glass joins the results and Red Harp does
  // not; "blue g" leaves Blue Glass alone. Once Blue Easel is removed and the search ends, the
  // Local page holds Red Harp, Blue Glass, Red Drum and Red Bell.
  const std::vector<Step> steps{
      {"an import", [&] { addIcon("Blue Fern"); }},
      {"the newest removed", [&] { storage().removeIcons(iconNamed("Blue Fern")); }},
      {"the oldest removed", [&] { storage().removeIcons(iconNamed("Blue Anchor")); }},
      {"one in the middle removed", [&] { storage().removeIcons(iconNamed("Blue Cloud")); }},
      {"made favourite", [&] { storage().toggleRemoteFavoriteEntry(iconNamed("Red Drum")); }},
      {"a local theme with its own icons", [&] { addLocalTheme("Blue Local", 2); }},
      {"a search for blue", [&] { model.setSearchText("blue"); }},
      {"an import that matches the search", [&] { addIcon("Blue Glass"); }},
      {"an import that does not", [&] { addIcon("Red Harp"); }},
      {"a match made favourite while searching", [&] { storage().toggleRemoteFavoriteEntry(iconNamed("Blue Glass")); }},
      {"the search narrowed", [&] { model.setSearchText("blue g"); }},
      {"the search widened again", [&] { model.setSearchText("blue"); }},
      {"a match removed while searching", [&] { storage().removeIcons(iconNamed("Blue Easel")); }},
      {"the search ended", [&] { model.setSearchText(""); }},
      {"an import after the search", [&] { addIcon("Blue Kite"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Taken before the change. These pointers are only compared and never dereferenced, because
    // the tile of a removed icon may be gone after the step.
    const std::map<std::string, IconTileShell*> before = shownTiles(&content);
    QWidget* pageBefore = content.page();
    step.change();
    drain();
    // Built only after the change has been drained into the kept row, so it has no earlier state
    // to update from and serves as the reference. It lives for one step, and the second drain lays
    // it out before its positions are read.
    LibraryPageContent fresh(pageContext());
    fresh.resize(320, 2000);
    fresh.show();
    drain();
    EXPECT_EQ(shownNames(&content), shownNames(&fresh));
    EXPECT_EQ(titles(&content), titles(&fresh));
    // Two rows could agree and both be wrong, so without a search the order is also checked
    // against the library's own list, which leaves out the icons of Blue Local.
    if (model.state().searchText.empty()) {
      std::vector<std::string> own;
      for (const library::Icon& icon : storage().standaloneIcons()) own.push_back(icon.name);
      EXPECT_EQ(shownNames(&content), own);
    }
    for (const auto& [name, tile] : shownTiles(&content)) {
      const auto kept = before.find(name);
      // Tiles are comparable only within one page. When a step starts or ends the search, the row
      // shows another page with tiles of its own, and a name seen before rightly has a different
      // widget.
      if (kept != before.end() && content.page() == pageBefore) {
        EXPECT_EQ(tile, kept->second) << name << " keeps its tile";
      }
      // Checked for every shown tile, not just the toggled one, so a flag left over from another
      // icon or lost in a reused tile is caught too.
      EXPECT_EQ(tile->inputs().isFavorite, storage().isRemoteFavoriteEntry(iconNamed(name))) << name;
    }
  }
}

}  // namespace
}  // namespace quillet::ui
