// The browser's widgets on Qt's offscreen platform: what a tile's drag carries (and that a disabled or busy tile
// carries nothing), that a drop from outside the process is refused, the tiles' clicks and accessibility action,
// the status views' optional buttons, the theme header's buttons per state and the card's heart.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QDropEvent>
#include <QEnterEvent>
#include <QMimeData>
#include <QApplication>
#include <QMouseEvent>

#include "platform/Dispatch.h"
#include "ui/AsyncImageView.h"
#include "ui/BrowserTestCatalog.h"
#include "ui/LibraryStatusViews.h"
#include "ui/LibraryTiles.h"
#include "ui/TestApplication.h"
#include "ui/ThemeViews.h"
#include "ui/model/IconDragPayload.h"
#include "ui/model/ImageProvider.h"

namespace quillet::ui {
namespace {

using State = mutations::CollectionThemeActionState;

// A left click at a point of the widget, delivered as the window system would.
void click(QWidget* widget, QPoint point) {
  // Qt mouse events carry the position twice, relative to the widget and to the screen, so the
  // screen point is derived from the widget's own place.
  const QPointF local(point);
  const QPointF global = widget->mapToGlobal(local);
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // Sent straight to the given widget, with no hit test and no event queue. The handlers have run
  // when the call returns, so a test can check the outcome on its next line.
  QApplication::sendEvent(widget, &press);
  // The release names the left button as its cause but lists no button as held, because Qt reports
  // the held buttons as they are after the event.
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

library::Icon libraryIcon(std::string stringId = "0F8FAD5B-D9CB-469F-A165-70867728950E") {
  library::Icon icon;
  // The copy has to come before the move below, which leaves the parameter's content unspecified.
  // Both identifiers then hold the same text.
  icon.id = stringId;
  icon.stringId = std::move(stringId);
  icon.name = "Blue Folder";
  return icon;
}

// The two locations differ on purpose of the checks: the drag test looks for the full download
// address in the payload, the thumbnail test for the relative path in the loader.
library::RemoteIcon catalogIcon() {
  library::RemoteIcon icon;
  icon.id = 9;
  icon.name = "Nova";
  icon.downloadUrl = "https://catalog.example/9.png";
  icon.thumbnailUrl = "/icons/9/thumbnail";
  icon.themeId = 3;
  return icon;
}

// The loaders get plain pointers to the catalog and the decoder. Both are members of the fixture,
// so they outlive the widgets that a test body creates as locals.
class LibraryWidgets : public ::testing::Test {
 protected:
  // Qt needs an application object before the first widget is constructed, so this runs ahead of
  // each test body.
  void SetUp() override { testApplication(); }
  // Catalog images never reach the network here: every download fails at once as an invalid address.
  AsyncImageLoader::Options images() { return {&catalog_, &decoder_, [] { return 2.0; }}; }
  // Counts the downloads asked of it, which lets a test check that showing a tile led to exactly
  // one.
  testing::FailingCatalog catalog_;
  ThumbnailImageDecoder decoder_;
};

TEST_F(LibraryWidgets, ATileDragCarriesAPayloadThatDecodesOnlyInThisProcess) {
  LocalIconTile local({libraryIcon(), false, false, false, false, {}, {}}, {});
  RemoteIconTile remote({catalogIcon(), false, false, false, false, {}, {}}, images());
  // Stands for the widget a drag started from. Any non-null source marks the drop as coming from
  // this process, so an empty object is enough.
  QObject source;
  const std::unique_ptr<QMimeData> localData = local.dragData();
  ASSERT_TRUE(localData->hasFormat(IconDragPayload::kMimeType));
  EXPECT_EQ(IconDragPayload::fromDrop(localData.get(), &source)->localStringID, libraryIcon().stringId);
  // A remote tile has no library identifier to send. Its payload carries the catalog icon itself,
  // and the local identifier stays empty, as the last check of this part shows.
  const std::unique_ptr<QMimeData> remoteData = remote.dragData();
  const auto decoded = IconDragPayload::fromDrop(remoteData.get(), &source);
  ASSERT_TRUE(decoded && decoded->remoteIcon);
  EXPECT_EQ(decoded->remoteIcon->downloadUrl, "https://catalog.example/9.png");
  EXPECT_FALSE(decoded->localStringID);

  // The same bytes dropped from outside the process: a drop event that Qt gives no source.
  QDropEvent outside(QPointF(5, 5), Qt::CopyAction, localData.get(), Qt::LeftButton, Qt::NoModifier);
  // Checks the premise of the refusal below: no drag is running in this process, so Qt reports no
  // source. The data is the very object that was accepted above, which leaves the source as the
  // one difference.
  ASSERT_EQ(outside.source(), nullptr);
  EXPECT_FALSE(IconDragPayload::fromDrop(outside.mimeData(), outside.source()));

  // A library icon whose identifier is not a UUID drags nothing.
  LocalIconTile broken({libraryIcon("icon-42"), false, false, false, false, {}, {}}, {});
  // The tile still returns a data object, not null, so a caller recognises a refused drag by the
  // empty list of formats.
  EXPECT_TRUE(broken.dragData()->formats().isEmpty());
}

TEST_F(LibraryWidgets, DisabledOrBusyTilesNeitherDragNorApplyNorToggleThroughAccessibility) {
  // One pair of counters serves all three blocked cases and the ready tile after them. A single
  // call from a blocked tile would show up in the zeros checked after the loop.
  int applied = 0, toggled = 0;
  struct Case {
    bool busy, disabled;
  };
  // Busy and disabled are tried alone and together, so neither flag can depend on the other to
  // block the tile.
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    // The first flag after the icon makes it a favourite. That matters for the heart, which is
    // checked to be still visible although the tile is blocked.
    LocalIconTile tile({libraryIcon(), true, false, c.busy, c.disabled, [&] { ++applied; }, [&] { ++toggled; }}, {});
    tile.resize(80, 84);
    tile.show();
    EXPECT_TRUE(tile.dragData()->formats().isEmpty());
    click(tile.applyButton(), QPoint(40, 30));
    // This goes through the tile and not through a click on the heart, so the zero for toggles
    // also covers the accessibility route, apart from the heart's disabled state.
    tile.performFavoriteAccessibilityAction();
    // The heart still receives isBusy and decides for itself: a favourite stays visible but cannot be clicked.
    EXPECT_TRUE(tile.favoriteButton()->look().isVisible);
    EXPECT_FALSE(tile.favoriteButton()->isEnabled());
  }
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(toggled, 0);

  // The counterpart with both flags off: the same click and the same accessibility call now count
  // once each, which shows that the zeros above come from the flags and not from a click that
  // misses.
  LocalIconTile ready({libraryIcon(), false, false, false, false, [&] { ++applied; }, [&] { ++toggled; }}, {});
  ready.resize(80, 84);
  ready.show();
  click(ready.applyButton(), QPoint(40, 30));
  ready.performFavoriteAccessibilityAction();
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(toggled, 1);
  EXPECT_EQ(ready.applyButton()->toolTip().toStdString(), "Apply \u201CBlue Folder\u201D");
  EXPECT_EQ(ready.favoriteHelp(), "Add \u201CBlue Folder\u201D to Favorites");
  EXPECT_EQ(ready.favoriteButton()->toolTip().toStdString(), ready.favoriteHelp());
  // A copy, because auto drops a reference. Changing it has no effect on the tile until setInputs
  // hands it back.
  auto inputs = ready.inputs();
  inputs.isFavorite = true;
  ready.setInputs(inputs);
  EXPECT_EQ(ready.favoriteButton()->toolTip().toStdString(), "Remove \u201CBlue Folder\u201D from Favorites");
}

// A library tile of a grid keeps its actions and artwork widget when it is given another record: each action acts
// on the record shown when it runs, and keeps acting on that one when it gives the tile yet another record before
// it returns; the texts, the drag and the artwork follow the new record.
TEST_F(LibraryWidgets, ATileGivenAnotherRecordActsOnTheRecordShownWhenTheActionRuns) {
  library::Icon first = libraryIcon();
  first.localImageURLString = "file:///tmp/quillet-tile/first.png";
  library::Icon second = libraryIcon("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  second.name = "Red Folder";
  second.localImageURLString = "file:///tmp/quillet-tile/second.png";
  std::vector<std::string> asked;
  // Answers at once with a small image and notes the URL. The length of the list is therefore the
  // number of times the tile asked for artwork.
  const CachedImageProvider cached = [&asked](const std::string& url, double) {
    asked.push_back(url);
    return QImage(4, 4, QImage::Format_ARGB32_Premultiplied);
  };
  struct Case {
    const char* action;
    bool applies;  // else toggles the favourite
  };
  for (const Case c : {Case{"apply", true}, Case{"toggle", false}}) {
    SCOPED_TRACE(c.action);
    // The provider is shared by both rounds and keeps appending to this list. Without the
    // clearing, the second round would count four requests where two are expected.
    asked.clear();
    std::vector<std::string> actedOn;
    // The action has to exist before the tile is constructed, yet it must call the tile. It
    // captures this pointer by reference, so the value set after construction is the one it sees.
    LocalIconTile* self = nullptr;
    auto actions = std::make_shared<LocalIconTileActions>();
    // In the first run nothing is recorded yet, so the tile is switched to Red Folder while the
    // Blue Folder action is still running. In the second run the list has an entry, and the action
    // just records Red Folder.
    const auto act = [&](const library::Icon& icon) {
      // A copy of the name, taken before the rebind. Comparing with the reference itself would not
      // notice the record being replaced underneath it.
      const std::string before = icon.name;
      // The first run gives the tile the other record before it returns.
      if (actedOn.empty()) self->rebind(second, {}, actions);
      // The rebind must not change or destroy the record that the running action was given, so the
      // reference still has to read as the old one here.
      EXPECT_EQ(icon.name, before);
      actedOn.push_back(icon.name + " " + icon.stringId);
    };
    (c.applies ? actions->apply : actions->toggleFavorite) = act;
    LocalIconTile tile(first, {}, actions, cached);
    self = &tile;
    tile.resize(80, 84);
    tile.show();
    // Remembered so that a later check can tell whether the rebind kept the artwork widget or
    // built another.
    QWidget* artwork = tile.artworkWidget();
    const auto run = [&] {
      if (c.applies) click(tile.applyButton(), QPoint(40, 30));
      else tile.performFavoriteAccessibilityAction();
    };
    // The first run acts on Blue Folder and rebinds from inside. The second uses the same closure
    // and must reach Red Folder.
    run();
    run();
    EXPECT_EQ(actedOn, (std::vector<std::string>{first.name + " " + first.stringId, second.name + " " + second.stringId}));
    EXPECT_EQ(tile.iconID(), second.id);
    EXPECT_EQ(tile.inputs().name, "Red Folder");
    EXPECT_EQ(tile.applyButton()->accessibleName().toStdString(), "Red Folder");
    EXPECT_EQ(tile.applyButton()->toolTip().toStdString(), "Apply \u201CRed Folder\u201D");
    EXPECT_EQ(tile.favoriteButton()->toolTip().toStdString(), "Add \u201CRed Folder\u201D to Favorites");
    EXPECT_EQ(tile.favoriteButton()->accessibleName(), tile.favoriteButton()->toolTip());
    QObject source;
    const std::unique_ptr<QMimeData> data = tile.dragData();
    const auto decoded = IconDragPayload::fromDrop(data.get(), &source);
    ASSERT_TRUE(decoded && decoded->localStringID);
    EXPECT_EQ(*decoded->localStringID, second.stringId);
    // The same artwork widget draws the second image, asked for once.
    EXPECT_EQ(tile.artworkWidget(), artwork);
    // Must stop the test on failure, because the next lines index both entries.
    ASSERT_EQ(asked.size(), 2u);
    // Only the file name is looked for, which leaves open the exact form in which the URL reaches
    // the provider.
    EXPECT_NE(asked[0].find("first.png"), std::string::npos);
    EXPECT_NE(asked[1].find("second.png"), std::string::npos);
    // The same record and flags again change nothing; a flag alone is shown.
    EXPECT_TRUE(tile.shows(second, {}));
    tile.rebind(second, {true, true, false, false}, actions);
    EXPECT_EQ(tile.favoriteButton()->toolTip().toStdString(), "Remove \u201CRed Folder\u201D from Favorites");
    EXPECT_EQ(tile.applyButton()->accessibleDescription().toStdString(), "selected");
    // Still two requests: changing the favourite and selected flags updates the texts but does not
    // fetch the artwork again.
    EXPECT_EQ(asked.size(), 2u);
  }
}

TEST_F(LibraryWidgets, ARemoteTileShowsItsThumbnailThroughTheCatalogAt52Points) {
  RemoteIconTile remote({catalogIcon(), false, false, true, false, {}, {}}, images());
  EXPECT_EQ(remote.applyButton()->toolTip().toStdString(), "Download and apply \u201CNova\u201D");
  // The tile hands out its artwork as a general widget. The cast proves that it is the loading
  // kind and gives access to its loader.
  auto* view = dynamic_cast<AsyncImageView*>(remote.artworkWidget());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->frameSize(), QSizeF(52, 52));
  remote.resize(80, 84);
  remote.show();
  // Showing the tile starts the download. The failing catalog ends it at once, so the error
  // checked below is present without running an event loop.
  EXPECT_EQ(catalog_.downloads, 1);
  EXPECT_EQ(view->loader().urlPath(), "/icons/9/thumbnail");
  EXPECT_EQ(view->loader().errorType(), ImageLoadError::other);
}

TEST_F(LibraryWidgets, StatusViewsShowTheirButtonOnlyWithBothTextAndAction) {
  struct Case {
    std::optional<std::string> help;
    bool action;
    bool button;
  };
  // Text and action together give a button; either one missing gives none, and the accessor then
  // returns null. Both view classes are held to the same rule.
  for (const Case& c : {Case{"Retry", true, true}, Case{"Retry", false, false}, Case{std::nullopt, true, false}}) {
    InlineLibraryStatus status("exclamationmark.triangle", "Failed", false, c.help,
                               c.action ? std::function<void()>([] {}) : nullptr);
    EXPECT_EQ(status.retryButton() != nullptr, c.button);
    EmptyLibraryState empty("heart", "No favorites", c.help, c.action ? std::function<void()>([] {}) : nullptr);
    EXPECT_EQ(empty.actionButton() != nullptr, c.button);
  }
  // A symbol is supplied along with the spinner flag, so this checks which one wins: the spinner
  // takes the symbol's place.
  InlineLibraryStatus both("photo", "Loading", true, std::nullopt, nullptr);
  EXPECT_TRUE(both.showsSpinner());
  EXPECT_FALSE(both.showsSymbol());
  int retried = 0;
  InlineLibraryStatus retry(std::nullopt, "Failed", false, "Try again", [&] { ++retried; });
  EXPECT_EQ(retry.retryButton()->inputs().icon, "arrow.clockwise");
  EXPECT_EQ(retry.retryButton()->size(), QSize(24, 24));
  retry.retryButton()->click();
  EXPECT_EQ(retried, 1);

  int tabbed = 0;
  LibraryTab tab("Library", false, [&] { ++tabbed; });
  tab.resize(100, 28);
  tab.show();
  // The middle of the tab, which was sized to 100 by 28 above.
  click(&tab, QPoint(50, 14));
  EXPECT_EQ(tabbed, 1);
  EXPECT_EQ(tab.accessibleName(), "Library");
  // The factory returns a plain pointer, and the button gets no parent here that would delete it,
  // so the test takes ownership.
  std::unique_ptr<KavroIconButton> revert(makeRevertIconButton([] {}));
  EXPECT_EQ(revert->toolTip(), "Remove manual icon changes from the selected items");
  EXPECT_EQ(revert->size(), QSize(28, 28));
}

TEST_F(LibraryWidgets, TheThemeHeaderShowsItsButtonsByState) {
  // One set of inputs is edited and handed over again for each state. Whatever a step does not
  // touch carries over: the favourite action added in the second step, for example, is still there
  // in the third.
  ThemeDetailView::Inputs inputs{"Nova", 12, "Back to all themes", State::use, true, false, {}, {}, {}, false, {}};
  ThemeDetailView view(inputs, new QWidget);
  view.resize(360, 300);
  view.show();
  ASSERT_NE(view.primaryButton(), nullptr);
  EXPECT_EQ(view.primaryButton()->toolTip(), "Apply all matching icons from Nova");
  EXPECT_EQ(view.primaryButton()->accessibleName(), "Use Nova theme");
  ASSERT_NE(view.removeButton(), nullptr);
  EXPECT_EQ(view.removeButton()->toolTip(), "Remove the Nova theme");
  // The inputs hold no toggle action yet, so there is no heart at all. It appears below once
  // onToggleFavorite is set.
  EXPECT_EQ(view.favoriteButton(), nullptr);
  EXPECT_EQ(view.backButton()->toolTip(), "Back to all themes");

  // Preparing disables the primary button by itself, while isInteractionDisabled is still false.
  // The button stays in place and its tooltip tells what is going on.
  inputs.actionState = State::preparing;
  inputs.onToggleFavorite = [] {};
  view.setInputs(inputs);
  EXPECT_FALSE(view.primaryButton()->isEnabled());
  EXPECT_EQ(view.primaryButton()->toolTip(), "Preparing Nova theme");
  ASSERT_NE(view.favoriteButton(), nullptr);
  EXPECT_EQ(view.favoriteButton()->toolTip().toStdString(), "Add \u201CNova\u201D theme to Favorites");

  inputs.actionState = State::restore;
  // Blocks the primary button but not the way back, so the user can still leave the theme while
  // its actions are unavailable.
  inputs.isInteractionDisabled = true;
  view.setInputs(inputs);
  EXPECT_EQ(view.removeButton(), nullptr);
  EXPECT_FALSE(view.primaryButton()->isEnabled());
  EXPECT_TRUE(view.backButton()->isEnabled());

  // Having no state differs from having a disabled one: the primary button is absent, not greyed
  // out. Buttons are asked of the view anew after each change because a step can remove them.
  inputs.actionState.reset();
  view.setInputs(inputs);
  EXPECT_EQ(view.primaryButton(), nullptr);
  EXPECT_EQ(view.removeButton(), nullptr);
}

TEST_F(LibraryWidgets, ACardsHeartTogglesWithoutOpeningAndIsAbsentWithoutItsAction) {
  int opened = 0, toggled = 0;
  library::RemoteTheme theme;
  theme.name = "Aurora";
  theme.iconCount = 1;
  std::unique_ptr<ThemeCard> card(makeCollectionCard(theme, true, [&] { ++toggled; }, [&] { ++opened; }, {{}, images()}));
  // The width is fixed and the height comes from the card's own hint, so the click further down is
  // measured from the bottom edge and not from a fixed height.
  card->resize(150, card->sizeHint().height());
  card->show();
  EXPECT_EQ(card->accessibleName(), "Open Aurora, 1 icons");
  EXPECT_EQ(card->toolTip(), "Open Aurora");
  ASSERT_TRUE(card->favoriteButton()->isVisible());
  EXPECT_EQ(card->favoriteButton()->toolTip().toStdString(), "Remove \u201CAurora\u201D theme from Favorites");
  // Qt passes a mouse event that a widget ignores on to its parent. The count of opens staying at
  // 0 shows that the heart keeps the click from reaching the card.
  click(card->favoriteButton(), QPoint(14, 14));
  EXPECT_EQ(toggled, 1);
  EXPECT_EQ(opened, 0);
  click(card.get(), QPoint(20, card->height() - 10));
  EXPECT_EQ(opened, 1);
  auto* preview = card->preview();
  ASSERT_NE(dynamic_cast<ThemePreview*>(preview), nullptr);
  EXPECT_FALSE(static_cast<ThemePreview*>(preview)->showsComposite());
  // The preview has four cells even though this theme was given nothing but a name and a count.
  EXPECT_EQ(static_cast<ThemePreview*>(preview)->cells().size(), 4u);

  ThemeCard plain({"Plain", 3, true, {}, [] {}}, nullptr);
  // This card was not shown, so isVisible would be false for any child. isVisibleTo asks whether
  // the heart would appear if the card did.
  EXPECT_FALSE(plain.favoriteButton()->isVisibleTo(&plain));
}

TEST_F(LibraryWidgets, ThePreviewSquareShrinksInANarrowCardAndStays116InAWideOne) {
  ThemePreview narrow(ThemePreviewModel{}, {{}, images()});
  // The side is the smaller of the width and 116: at 90 wide the square is 90 by 90, starts at x 0
  // and leaves 26 free below it.
  narrow.resize(90, 116);
  EXPECT_EQ(narrow.squareRect(), QRectF(0, 0, 90, 90));
  ThemePreview wide(ThemePreviewModel{}, {{}, images()});
  // The side stops at 116 and the rest is split evenly: (200 - 116) / 2 = 42 on the left. The
  // square stays at the top.
  wide.resize(200, 116);
  EXPECT_EQ(wide.squareRect(), QRectF(42, 0, 116, 116));
}

}  // namespace
}  // namespace quillet::ui

namespace quillet::ui {
namespace {

// Delivers the enter or leave event directly, so hovering does not depend on where a real pointer
// is. Entering needs its own event class with positions; leaving is a plain event.
void hover(QWidget* widget, bool entering) {
  if (entering) {
    QEnterEvent enter(QPointF(1, 1), widget->mapToGlobal(QPointF(1, 1)), widget->mapToGlobal(QPointF(1, 1)));
    QApplication::sendEvent(widget, &enter);
  } else {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(widget, &leave);
  }
}

TEST(SharedControls, HoverDrivesTheIconButtonTheHeartAndTheSidebarChevron) {
  // These tests use no fixture, so the application object has to be requested here before the
  // first widget.
  testApplication();
  KavroIconButton button({"xmark", "Close", 24, 10, KavroIconButton::Tone::destructive, false, [] {}});
  hover(&button, true);
  EXPECT_TRUE(button.isHovering());
  // The destructive colour shows only under the pointer. After leaving, the symbol returns to the
  // ordinary secondary ink.
  EXPECT_EQ(button.look().symbol, KavroPalette::destructiveTint());
  hover(&button, false);
  EXPECT_EQ(button.look().symbol, KavroPalette::inkSecondary());
  EXPECT_EQ(button.accessibleName(), "Close");

  std::vector<bool> reported;
  LibraryFavoriteButton heart({"Add", false, true, false, false, [&](bool h) { reported.push_back(h); }, [] {}});
  hover(&heart, true);
  hover(&heart, false);
  EXPECT_EQ(reported, (std::vector<bool>{true, false}));
  EXPECT_TRUE(heart.look().isVisible);
  // The third value is what kept the heart visible without hovering. With it off, the heart is
  // drawn invisible and lets mouse events through, so it cannot swallow clicks meant for what lies
  // beneath.
  heart.setInputs({"Add", false, false, false, false, {}, [] {}});
  EXPECT_FALSE(heart.look().isVisible);
  EXPECT_TRUE(heart.testAttribute(Qt::WA_TransparentForMouseEvents));

  int toggled = 0;
  SidebarSectionHeader header({"Folders", true, [&] { ++toggled; }});
  EXPECT_EQ(header.toggleButton()->toolTip(), "Collapse Folders");
  // The flag tells whether the section is expanded, and the tooltip names the opposite, that is,
  // what a click would do. The action is replaced as well and counts in the same variable.
  header.setInputs({"Folders", false, [&] { ++toggled; }});
  EXPECT_EQ(header.toggleButton()->toolTip(), "Expand Folders");
  EXPECT_FALSE(header.isHovering());
  hover(&header, true);
  EXPECT_TRUE(header.isHovering());
  header.toggleButton()->click();
  EXPECT_EQ(toggled, 1);
}

}  // namespace
}  // namespace quillet::ui
