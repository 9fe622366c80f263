// The "Themes" tab and the theme pages over real shared objects (offscreen): the catalog's status rows, the
// local and catalog theme pages with their action button, back navigation and favourites, and the catalog
// page's content while its icons load, fail, arrive or are empty.
#include "ui/LibraryStatusViews.h"
#include "ui/LibrarySectionFixture.h"
#include "ui/LibrarySectionPages.h"
#include "ui/LibraryTiles.h"
#include "ui/ThemePages.h"
#include "ui/model/ThemePageRules.h"

namespace quillet::ui {
namespace {

using pagetest::named;
using pagetest::visible;
using State = mutations::CollectionThemeActionState;

// Each test scripts the catalog through the fields of catalog_, lets the fixture's store and model
// react, then clicks the real buttons and checks the route, the saved favourites and the widgets
// on screen. The first three tests build single pages with the make…Page functions, so each state
// they check gets a page of its own. The last three hold a LibraryPageContent, which follows the
// model's route and changes once drain() has run the pending work. Those tests compare widget
// pointers to tell a page updated in place from a rebuilt one.
class ThemePagesWidget : public pagetest::LibraryPanelPages {};

ThemeDetailView* detailView(QWidget* page) { return page->findChild<ThemeDetailView*>(); }

// The tiles the content row shows, by name.
std::map<std::string, IconTileShell*> shownTiles(QWidget* root) {
  // The values are pointers, so two of these maps are equal only when the names match and each
  // name still has the very same tile object. Two tiles with one name would collapse into a single
  // entry, so the tests give the icons of a theme distinct names.
  std::map<std::string, IconTileShell*> tiles;
  for (IconTileShell* tile : visible<IconTileShell>(root)) {
    // isVisible() is true only when the widget and all its ancestors are shown, so a caller has to
    // show the content before it counts tiles here.
    if (tile->isVisible()) tiles[tile->inputs().name] = tile;
  }
  return tiles;
}

// Both URLs are derived from the id, so icons with different ids never share an image: 501 gives
// /icons/501.png and /thumbs/501.png.
library::RemoteIcon catalogIcon(std::int64_t id, std::int64_t themeID, const std::string& name) {
  library::RemoteIcon icon;
  icon.id = id;
  icon.themeId = themeID;
  icon.name = name;
  icon.downloadUrl = "/icons/" + std::to_string(id) + ".png";
  icon.thumbnailUrl = "/thumbs/" + std::to_string(id) + ".png";
  return icon;
}

TEST_F(ThemePagesWidget, ThemesTabShowsCatalogGridOrItsStatus) {
  IconSelectorModel& model = makeModel();
  // Set before loadCatalog(), so that the themes request stays unanswered and the page is built
  // while it is pending.
  catalog_->themesHang = true;
  loadCatalog();
  {
    std::unique_ptr<QWidget> page(makeCollectionsPage(pageContext()));
    auto rows = named<InlineLibraryStatus>(page.get(), "Loading themes");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0]->showsSpinner());
    EXPECT_EQ(rows[0]->retryButton(), nullptr);
  }
  catalog_->themesHang = false;
  catalog_->themesFail = true;
  // A fresh store replaces the one whose request hangs, so the failure is the first answer this
  // store gets. The model is made after the swap because it works on a store of its own choosing
  // at creation, reachable as model.marketplace().
  marketplace_ = std::make_unique<catalog::MarketplaceStore>(catalog_, std::vector<double>{}, false, nullptr,
                                                              executor_.get());
  IconSelectorModel& failing = makeModel();
  loadCatalog();
  {
    std::unique_ptr<QWidget> page(makeCollectionsPage(pageContext()));
    auto rows = named<InlineLibraryStatus>(page.get(), "Can\u2019t load themes");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_NE(rows[0]->retryButton(), nullptr);
    // The catalog is put right before the click, so the request that the retry sends finds two
    // themes instead of the failure.
    catalog_->themesFail = false;
    catalog_->themes = {pagetest::remoteTheme(3, "Aurora"), pagetest::remoteTheme(4, "Mono")};
    rows[0]->retryButton()->click();
    drain();
  }
  // The retried page was destroyed with its block. This one is built from what the store now
  // holds, which shows that the retry's result was kept there and not just in the old row.
  std::unique_ptr<QWidget> page(makeCollectionsPage(pageContext()));
  auto cards = visible<ThemeCard>(page.get());
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]->accessibleName(), QString("Open Aurora, 4 icons"));
  // Opening from the Themes tab keeps the search and records allCollections as the origin.
  failing.setSearchText("");
  // The second card is Mono, id 4, because the cards keep the order of the catalog's answer; the
  // route below therefore ends at collection(4).
  cards[1]->click();
  EXPECT_EQ(failing.state().route, LibraryRoute::collection(4));
  EXPECT_EQ(failing.state().detailOrigin, LibraryRoute::allCollections());
  (void)model;

  // The list is emptied and the store replaced once more, since the current store already holds
  // Aurora and Mono.
  catalog_->themes.clear();
  marketplace_ = std::make_unique<catalog::MarketplaceStore>(catalog_, std::vector<double>{}, false, nullptr,
                                                              executor_.get());
  makeModel();
  loadCatalog();
  std::unique_ptr<QWidget> empty(makeCollectionsPage(pageContext()));
  auto rows = named<InlineLibraryStatus>(empty.get(), "No themes");
  ASSERT_EQ(rows.size(), 1u) << "the catalog answered an empty list";
  // An empty answer is a success: it must look neither pending, with a spinner, nor failed, with a
  // retry button.
  EXPECT_FALSE(rows[0]->showsSpinner());
  EXPECT_EQ(rows[0]->retryButton(), nullptr);
}

TEST_F(ThemePagesWidget, LocalThemePageOffersUseGoesBackToItsOriginAndTogglesTheFavourite) {
  IconSelectorModel& model = makeModel();
  {
    // No theme is stored under -77, so the page has nothing to show but its unavailable state.
    model.setRoute(LibraryRoute::localTheme(-77));
    std::unique_ptr<QWidget> page(makeLocalThemePage(pageContext(), -77));
    auto states = named<EmptyLibraryState>(page.get(), "Theme unavailable");
    ASSERT_EQ(states.size(), 1u);
    ASSERT_NE(states[0]->actionButton(), nullptr);
    EXPECT_EQ(states[0]->actionButton()->text(), QString("Back to Local"));
    // Favorites is set as the origin just before the click, so a button that followed the origin
    // would end at favorites() and fail the check on local().
    model.setDetailOrigin(LibraryRoute::favorites());
    states[0]->actionButton()->click();
    EXPECT_EQ(model.state().route, LibraryRoute::local()) << "whatever the origin";
  }
  const library::LocalIconTheme theme = addLocalTheme("Harbor", 3);
  struct Case {
    LibraryRoute origin;
    std::string backHelp;
    LibraryRoute back;
  };
  const Case cases[] = {{LibraryRoute::favorites(), "Back to Favorites", LibraryRoute::favorites()},
                        {LibraryRoute::local(), "Back to Local", LibraryRoute::local()}};
  for (const Case& c : cases) {
    // The origin is set before the page is built, because the back button's help text is checked
    // on the finished page and has to name that origin.
    model.setDetailOrigin(c.origin);
    model.setRoute(LibraryRoute::localTheme(theme.id));
    std::unique_ptr<QWidget> page(makeLocalThemePage(pageContext(), theme.id));
    auto* view = detailView(page.get());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->backButton()->inputs().help, c.backHelp);
    ASSERT_NE(view->primaryButton(), nullptr);
    // The expected label comes from the same presentation rule as the button's, in its use state,
    // so a change of wording does not break this test while a wrong state does.
    EXPECT_EQ(view->primaryButton()->accessibleName().toStdString(),
              themeActionPresentation(State::use, "Harbor").accessibilityLabel);
    EXPECT_EQ(visible<IconTileShell>(page.get()).size(), 3u) << "every entry's library icon";
    view->backButton()->click();
    EXPECT_EQ(model.state().route, c.back);
  }
  // The loop's last case went back to local(), so the theme's route has to be set again before its
  // page is built.
  model.setRoute(LibraryRoute::localTheme(theme.id));
  std::unique_ptr<QWidget> page(makeLocalThemePage(pageContext(), theme.id));
  auto* view = detailView(page.get());
  ASSERT_NE(view->favoriteButton(), nullptr);
  view->favoriteButton()->click();
  EXPECT_TRUE(storage().isThemeFavorite(theme.id));

  // While the panel is busy the primary action does nothing (no theme phase starts).
  model.setImportingTheme(true);
  view->primaryButton()->click();
  // phase() is an optional that stays empty until a theme action starts, so an empty value proves
  // the click was ignored.
  EXPECT_FALSE(normal().themeActions->phase().has_value());
}

TEST_F(ThemePagesWidget, CatalogThemePageContentFollowsTheIconRequests) {
  // The four themes each stand for one outcome of the icons request: 5 answers with an icon, 6
  // fails, 7 answers with an empty list, and 8 has neither an entry nor a failure, which leaves it
  // pending.
  catalog_->themes = {pagetest::remoteTheme(5, "Aurora", 2), pagetest::remoteTheme(6, "Failing"),
                      pagetest::remoteTheme(7, "Empty"), pagetest::remoteTheme(8, "Pending")};
  library::RemoteIcon icon;
  icon.id = 501;
  icon.themeId = 5;
  icon.name = "Aurora Folder";
  icon.downloadUrl = "/icons/501.png";
  icon.thumbnailUrl = "/thumbs/501.png";
  catalog_->failing = {6};
  catalog_->icons[7] = {};
  catalog_->icons[5] = {icon};
  loadCatalog();
  IconSelectorModel& model = makeModel();

  // Unknown to the catalog and the favourites: "Theme", no action, no heart, "Theme unavailable".
  {
    std::unique_ptr<QWidget> page(makeCollectionPage(pageContext(), 99));
    auto* view = detailView(page.get());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->primaryButton(), nullptr);
    EXPECT_EQ(view->favoriteButton(), nullptr);
    EXPECT_EQ(view->backButton()->inputs().help, "Back to all themes");
    EXPECT_EQ(named<InlineLibraryStatus>(page.get(), "Theme unavailable").size(), 1u);
  }
  // Opened from the Themes tab; its icons have not answered yet.
  model.setRoute(LibraryRoute::allCollections());
  openCollection(model, 8);
  drain();
  {
    std::unique_ptr<QWidget> page(makeCollectionPage(pageContext(), 8));
    EXPECT_EQ(named<QWidget>(page.get(), "Loading icons\u2026").size(), 1u);
    auto* view = detailView(page.get());
    ASSERT_NE(view->primaryButton(), nullptr);
    EXPECT_EQ(view->primaryButton()->accessibleName().toStdString(),
              themeActionPresentation(State::use, "Pending").accessibilityLabel);
  }
  // The failed request offers a forced retry.
  openCollection(model, 6);
  drain();
  {
    std::unique_ptr<QWidget> page(makeCollectionPage(pageContext(), 6));
    auto rows = named<InlineLibraryStatus>(page.get(), "Can\u2019t load icons");
    ASSERT_EQ(rows.size(), 1u);
    // The count is read right before the click and checked without a drain, so the retry has to
    // send its request at once, even though a failed result for theme 6 is already known.
    const int before = catalog_->iconRequests;
    rows[0]->retryButton()->click();
    EXPECT_EQ(catalog_->iconRequests, before + 1);
  }
  openCollection(model, 7);
  drain();
  {
    std::unique_ptr<QWidget> page(makeCollectionPage(pageContext(), 7));
    EXPECT_EQ(named<EmptyLibraryState>(page.get(), "No icons").size(), 1u);
  }
  // The route goes back to the Themes tab first, because the previous step left it on theme 7's
  // page and the back button checked below must return to allCollections().
  model.setRoute(LibraryRoute::allCollections());
  openCollection(model, 5);
  drain();
  std::unique_ptr<QWidget> page(makeCollectionPage(pageContext(), 5));
  auto tiles = visible<IconTileShell>(page.get());
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0]->inputs().name, "Aurora Folder");
  auto* view = detailView(page.get());
  view->backButton()->click();
  EXPECT_EQ(model.state().route, LibraryRoute::allCollections());
  // The back click changed only the model's route. The test owns this page, so the view is still
  // alive and its heart can be clicked afterwards.
  ASSERT_NE(view->favoriteButton(), nullptr);
  view->favoriteButton()->click();
  EXPECT_TRUE(storage().isThemeFavorite(5));
}

TEST_F(ThemePagesWidget, ContentRowAsksForACatalogThemesIconsEachTimeItsPageComesOnScreen) {
  catalog_->themes = {pagetest::remoteTheme(6, "Failing")};
  catalog_->failing = {6};
  loadCatalog();
  IconSelectorModel& model = makeModel();
  LibraryPageContent content(pageContext());
  // Settles whatever the first page asks for, so that start does not include it.
  drain();
  const int start = catalog_->iconRequests;
  model.setRoute(LibraryRoute::collection(6));
  drain();
  EXPECT_EQ(catalog_->iconRequests, start + 1);
  // Its own failure rebuilds the page without asking again.
  drain();
  EXPECT_EQ(catalog_->iconRequests, start + 1);
  EXPECT_EQ(named<InlineLibraryStatus>(&content, "Can\u2019t load icons").size(), 1u);
  model.setRoute(LibraryRoute::allCollections());
  // Drained between the two route changes, so that the content really leaves the theme's page and
  // the return counts as a new appearance.
  drain();
  model.setRoute(LibraryRoute::collection(6));
  drain();
  EXPECT_EQ(catalog_->iconRequests, start + 2);
}

TEST_F(ThemePagesWidget, ALocalThemePageUpdatesInPlaceKeepingItsTiles) {
  IconSelectorModel& model = makeModel();
  const library::LocalIconTheme theme = addLocalTheme("Harbor", 3);
  model.setRoute(LibraryRoute::localTheme(theme.id));
  LibraryPageContent content(pageContext());
  content.resize(320, 600);
  // shownTiles() counts only tiles that are on screen, so the content must be shown before the
  // first snapshot.
  content.show();
  drain();
  // The page and view pointers are kept as identities: as long as content.page() equals page, the
  // view found in it can still be used.
  QWidget* page = content.page();
  ThemeDetailView* view = detailView(page);
  ASSERT_NE(view, nullptr);
  const std::map<std::string, IconTileShell*> before = shownTiles(&content);
  ASSERT_EQ(before.size(), 3u);

  // The theme's heart: the same page, header and tiles, the heart now filled.
  ASSERT_NE(view->favoriteButton(), nullptr);
  view->favoriteButton()->click();
  drain();
  EXPECT_TRUE(storage().isThemeFavorite(theme.id));
  EXPECT_EQ(content.page(), page) << "a change updates the page, it does not make a new one";
  EXPECT_EQ(detailView(page), view);
  EXPECT_EQ(shownTiles(&content), before) << "every tile is kept";
  // Read through the view found before the click, so it is the old header that took the new state.
  EXPECT_TRUE(view->favoriteButton()->inputs().isFavorite);

  // A busy panel disables the kept tiles; when it is free again they are enabled.
  model.setImportingTheme(true);
  drain();
  EXPECT_EQ(content.page(), page);
  EXPECT_EQ(shownTiles(&content), before);
  // This loop would pass on an empty map; the comparison just above has already established that
  // the three tiles are there.
  for (const auto& [name, tile] : shownTiles(&content)) EXPECT_TRUE(tile->inputs().isDisabled) << name;
  model.setImportingTheme(false);
  drain();
  for (const auto& [name, tile] : shownTiles(&content)) EXPECT_FALSE(tile->inputs().isDisabled) << name;

  // Another theme's page is a new page.
  const library::LocalIconTheme other = addLocalTheme("Meadow", 2);
  model.setRoute(LibraryRoute::localTheme(other.id));
  drain();
  EXPECT_NE(content.page(), page);
  EXPECT_EQ(shownTiles(&content).size(), 2u);
}

TEST_F(ThemePagesWidget, ACatalogThemePageUpdatesInPlaceKeepingItsTilesWhileItShowsIcons) {
  catalog_->themes = {pagetest::remoteTheme(5, "Aurora", 2)};
  catalog_->icons[5] = {catalogIcon(501, 5, "Aurora Folder"), catalogIcon(502, 5, "Aurora Mail")};
  // Theme 5 has icons ready and is also marked as failing. The failure wins, so the first request
  // fails, and clearing the mark is enough for the retry to succeed.
  catalog_->failing = {5};
  loadCatalog();
  IconSelectorModel& model = makeModel();
  model.setRoute(LibraryRoute::allCollections());
  LibraryPageContent content(pageContext());
  content.resize(320, 600);
  content.show();
  drain();
  openCollection(model, 5);
  drain();
  QWidget* page = content.page();
  ThemeDetailView* view = detailView(page);
  ASSERT_NE(view, nullptr);

  // The failed request's retry brings the icons into the same page.
  auto failed = named<InlineLibraryStatus>(&content, "Can\u2019t load icons");
  ASSERT_EQ(failed.size(), 1u);
  catalog_->failing.clear();
  failed[0]->retryButton()->click();
  drain();
  EXPECT_EQ(content.page(), page);
  EXPECT_EQ(detailView(page), view);
  EXPECT_TRUE(named<InlineLibraryStatus>(&content, "Can\u2019t load icons").empty());
  const std::map<std::string, IconTileShell*> before = shownTiles(&content);
  ASSERT_EQ(before.size(), 2u);

  // The theme's heart and an icon's heart: the same page and tiles, each heart filled.
  ASSERT_NE(view->favoriteButton(), nullptr);
  view->favoriteButton()->click();
  drain();
  EXPECT_TRUE(storage().isThemeFavorite(5));
  // at() throws if the name is missing. The tile comes from the earlier snapshot, so the click
  // also needs the first heart's change to have left that tile alive.
  before.at("Aurora Mail")->favoriteButton()->click();
  drain();
  EXPECT_EQ(content.page(), page);
  EXPECT_EQ(detailView(page), view);
  EXPECT_EQ(shownTiles(&content), before) << "every tile is kept";
  EXPECT_TRUE(view->favoriteButton()->inputs().isFavorite);
  EXPECT_TRUE(before.at("Aurora Mail")->inputs().isFavorite);
  // The other icon's heart stays empty, so neither the theme's favourite nor the neighbouring
  // icon's spills over to it.
  EXPECT_FALSE(before.at("Aurora Folder")->inputs().isFavorite);

  // A reload with a longer list shows it in the same page.
  catalog_->icons[5].push_back(catalogIcon(503, 5, "Aurora Notes"));
  // The icons of theme 5 are already loaded, so the reload is forced with true; otherwise the
  // third icon might not be fetched.
  model.marketplace().loadIcons(5, true);
  drain();
  EXPECT_EQ(content.page(), page);
  EXPECT_EQ(shownTiles(&content).size(), 3u);
}

}  // namespace
}  // namespace quillet::ui
