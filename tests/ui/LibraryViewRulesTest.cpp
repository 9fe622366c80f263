// The browser views' decisions by tables: tile wells and texts, the theme header per action state, card texts,
// the icon grid's columns, and which preview a collection shows.
#include <gtest/gtest.h>

#include "ui/model/KavroPalette.h"
#include "ui/model/LibraryViewRules.h"

namespace quillet::ui {
namespace {

using State = mutations::CollectionThemeActionState;

// In the TileHoverState lists below, the third flag stands for the pointer on the heart and the
// fourth for keyboard focus. The first two are set together whenever the pointer is on the tile.
TEST(LibraryTile, WellStyleAndHighlightFollowSelectionFocusHoverAndDisabling) {
  // Focus and plain hover share this fill and are told apart by the border: an accent ring for
  // focus, a divider for hover.
  const QColor hover = withOpacity(KavroPalette::hoverFill(), 0.58);
  struct Case {
    const char* what;
    bool selected;
    TileHoverState hover;
    bool disabled;
    QColor fill, border;
  };
  // The rows fix the precedence. Selection wins even with hover and focus set, while pointing at
  // the heart or disabling the tile drops a hovered one back to the resting fill and border.
  const Case cases[] = {
      {"selected beats hover and focus", true, {true, true, false, true}, false, KavroPalette::accentSoft(), KavroPalette::accentRing()},
      {"focused without pointer", false, {false, false, false, true}, false, hover, KavroPalette::accentRing()},
      {"hovered", false, {true, true, false, false}, false, hover, KavroPalette::divider()},
      {"hovering the heart removes the highlight", false, {true, true, true, false}, false, KavroPalette::surface(), KavroPalette::hairline()},
      {"disabled shows no hover", false, {true, true, false, false}, true, KavroPalette::surface(), KavroPalette::hairline()},
      {"resting", false, {}, false, KavroPalette::surface(), KavroPalette::hairline()},
  };
  for (const Case& c : cases) {
    const FillAndBorder style = tileWellStyle(c.selected, c.hover, c.disabled);
    EXPECT_EQ(style.fill, c.fill) << c.what;
    EXPECT_EQ(style.border, c.border) << c.what;
  }
  EXPECT_TRUE(isApplyHighlighted({false, false, false, true}, true));  // focus highlights even when disabled
  // Either flag alone is enough to make the tile inert.
  EXPECT_FALSE(tileIsInteractive(true, false));
  EXPECT_FALSE(tileIsInteractive(false, true));
  EXPECT_TRUE(tileIsInteractive(false, false));
}

TEST(LibraryTile, TextsPutTheNameBetweenTypographicQuotes) {
  // The quotes are the curly pair U+201C and U+201D, so straight quotes in the text would fail
  // these comparisons.
  EXPECT_EQ(tileFavoriteHelp("Folder", false), "Add \u201CFolder\u201D to Favorites");
  EXPECT_EQ(tileFavoriteHelp("Folder", true), "Remove \u201CFolder\u201D from Favorites");
  EXPECT_EQ(localTileApplyHelp("Folder"), "Apply \u201CFolder\u201D");
  EXPECT_EQ(remoteTileApplyHelp("Folder"), "Download and apply \u201CFolder\u201D");
  EXPECT_EQ(themeFavoriteHelp("Aurora", true), "Remove \u201CAurora\u201D theme from Favorites");
  EXPECT_EQ(themeFavoriteHelp("Aurora", false), "Add \u201CAurora\u201D theme to Favorites");
  // The card and remove texts carry the theme name bare, unlike the favorite and apply texts
  // above.
  EXPECT_EQ(themeCardHelp("Aurora"), "Open Aurora");
  EXPECT_EQ(themeCardAccessibilityLabel("Aurora", 1), "Open Aurora, 1 icons");
  // The number is joined to a fixed word, so 1 gives "1 icons" just as 0 gives "0 icons".
  EXPECT_EQ(iconCountText(0), "0 icons");
  EXPECT_EQ(iconCountText(1), "1 icons");
  EXPECT_EQ(themeRemoveHelp("Aurora"), "Remove the Aurora theme");
}

TEST(ThemeDetailView, EachActionStateHasItsTitleHelpAndLabel) {
  struct Case {
    State state;
    // Empty for the three states in which work is running. The loop below expects progress to be
    // shown exactly in those rows.
    std::optional<std::string> symbol;
    std::string title, help, label;
  };
  // retry and retryRestore share symbol and title, so only the help and the label tell the user
  // which operation is repeated. A new state needs its own row here.
  const Case cases[] = {
      {State::use, "paintbrush.fill", "Use Theme", "Apply all matching icons from Nova", "Use Nova theme"},
      {State::update, "arrow.down.circle.fill", "Update", "Apply the latest Nova theme", "Update Nova theme"},
      {State::reapply, "paintbrush.fill", "Reapply", "Reapply all matching icons from Nova", "Reapply Nova theme"},
      {State::retry, "arrow.clockwise", "Retry", "Retry applying Nova", "Retry Nova theme"},
      {State::retryRestore, "arrow.clockwise", "Retry", "Retry restoring icons changed by Nova", "Retry restoring Nova theme icons"},
      {State::preparing, std::nullopt, "Preparing", "Preparing Nova theme", "Preparing Nova theme"},
      {State::applying, std::nullopt, "Applying", "Applying Nova theme", "Applying Nova theme"},
      {State::restoring, std::nullopt, "Removing", "Removing Nova theme", "Removing Nova theme"},
      {State::restore, "arrow.counterclockwise", "Remove Theme", "Remove the Nova theme", "Remove Nova theme"},
  };
  for (const Case& c : cases) {
    const ThemeActionPresentation p = themeActionPresentation(c.state, "Nova");
    EXPECT_EQ(p.symbol, c.symbol) << c.title;
    // The flag is derived from the row's symbol, so a header with both a symbol and progress, or
    // with neither, fails.
    EXPECT_EQ(p.showsProgress, !c.symbol.has_value()) << c.title;
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.help, c.help);
    EXPECT_EQ(p.accessibilityLabel, c.label);
  }
}

TEST(ThemeDetailView, ButtonsExistAndEnableByStateActivityAndBusyPanel) {
  // The first three fields are the input and the last three the expected buttons. An empty state
  // means there is no theme action to offer.
  struct Case {
    std::optional<State> state;
    bool active, busy;
    bool primary, primaryEnabled, remove;
  };
  // Primary shows whenever there is a state, and is enabled unless that state is preparing,
  // applying or restoring or the panel is busy. Remove shows only for an active theme whose state
  // is not retryRestore, restoring or restore. So an active, busy use row shows both buttons with
  // primary disabled.
  const Case cases[] = {
      {std::nullopt, true, false, false, false, false},
      {State::use, true, false, true, true, true},
      {State::update, true, false, true, true, true},
      {State::reapply, true, false, true, true, true},
      {State::retry, true, false, true, true, true},
      {State::preparing, true, false, true, false, true},
      {State::applying, true, false, true, false, true},
      {State::retryRestore, true, false, true, true, false},
      {State::restoring, true, false, true, false, false},
      {State::restore, true, false, true, true, false},
      {State::use, false, false, true, true, false},
      {State::use, true, true, true, false, true},
      {State::restore, false, true, true, false, false},
  };
  // The row has to be bound by reference: the index below is its distance from the start of the
  // array, which a copy would not have.
  for (const Case& c : cases) {
    const ThemeHeaderButtons b = themeHeaderButtons(c.state, c.active, c.busy, false);
    // Rows have no text of their own, so a failure prints this zero-based position; 0 is the row
    // without a state.
    const int index = static_cast<int>(&c - cases);
    EXPECT_EQ(b.showsPrimary, c.primary) << index;
    EXPECT_EQ(b.primaryEnabled, c.primaryEnabled) << index;
    EXPECT_EQ(b.showsRemove, c.remove) << index;
    // Depends on the busy flag alone and is checked even in rows where the remove button is not
    // shown.
    EXPECT_EQ(b.removeEnabled, !c.busy) << index;
    EXPECT_FALSE(b.showsFavorite);
  }
  // The favorite button follows the last argument by itself: it shows here without a state and for
  // an inactive theme.
  EXPECT_TRUE(themeHeaderButtons(std::nullopt, false, false, true).showsFavorite);
}

// The first argument is hover and the second focus. Unlike a tile, a focused card keeps its
// resting fill, and a hovered card keeps its resting outline.
TEST(ThemeCard, HoverChangesTheFillAndFocusOnlyTheOutline) {
  EXPECT_EQ(themeCardStyle(false, false).fill, KavroPalette::surface());
  EXPECT_EQ(themeCardStyle(false, false).border, KavroPalette::hairline());
  EXPECT_EQ(themeCardStyle(true, false).fill, withOpacity(KavroPalette::hoverFill(), 0.58));
  EXPECT_EQ(themeCardStyle(true, false).border, KavroPalette::hairline());
  EXPECT_EQ(themeCardStyle(false, true).fill, KavroPalette::surface());
  EXPECT_EQ(themeCardStyle(false, true).border, KavroPalette::accentRing());
}

// The numbers imply a gap of 9 between columns: two columns need 72 + 9 + 72 = 153, so 152 still
// gives one. There is at least one column, and its width is held between 72 and 84.
TEST(LibraryIconGrid, FitsAsManyColumnsOf72To84AsTheWidthAllows) {
  struct Case {
    double width;
    int columns;
    double columnWidth;
  };
  // At 300, four columns would need 4 * 72 + 27 = 315, so three are used; (300 - 18) / 3 = 94 is
  // then cut to 84. At 324, four fit with (324 - 27) / 4 = 74.25 each. A width of 40 keeps one
  // column at 72, wider than the space given.
  for (const Case c : {Case{40, 1, 72}, Case{72, 1, 72}, Case{152, 1, 84}, Case{153, 2, 72}, Case{171, 2, 81},
                       Case{300, 3, 84}, Case{324, 4, 74.25}}) {
    const IconGridMetrics metrics = iconGridMetrics(c.width);
    EXPECT_EQ(metrics.columns, c.columns) << c.width;
    EXPECT_DOUBLE_EQ(metrics.columnWidth, c.columnWidth) << c.width;
  }
}

TEST(ThemePreview, CollectionsChooseCompositeOrGridFromTheirAddresses) {
  // An empty optional stands for an address the catalog does not give at all, as distinct from an
  // empty list or a blank string.
  const auto collection = [](std::optional<std::vector<std::string>> urls, std::optional<std::string> composite) {
    library::RemoteTheme theme;
    theme.previewUrls = std::move(urls);
    theme.previewUrl = std::move(composite);
    return theme;
  };
  // Wrapped in an optional so that it compares directly with a grid cell, which may be empty.
  const auto remote = [](const char* address) { return std::optional<ThemePreviewSource>(RemotePreviewSource{address}); };
  struct Case {
    const char* what;
    library::RemoteTheme theme;
    bool composite;
    // Always four entries. They are expected to be filled even when the composite is shown in
    // place of the grid.
    std::vector<std::optional<ThemePreviewSource>> cells;
  };
  // Addresses are trimmed, blanks dropped and repeats removed, keeping first-seen order and at
  // most four. The composite is chosen only when it is not blank and fewer than four remain. In
  // the repeats row, four entries shrink to /a and /b, so the composite shows; in the white space
  // row three remain, but the composite is blank, so the grid stays.
  const Case cases[] = {
      {"two and a composite", collection(std::vector<std::string>{"/a", "/b"}, "/all.png"), true,
       {remote("/a"), remote("/b"), std::nullopt, std::nullopt}},
      {"four and a composite", collection(std::vector<std::string>{"/a", "/b", "/c", "/d"}, "/all.png"), false,
       {remote("/a"), remote("/b"), remote("/c"), remote("/d")}},
      {"nothing", collection(std::nullopt, std::nullopt), false, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"six distinct", collection(std::vector<std::string>{"/1", "/2", "/3", "/4", "/5", "/6"}, std::nullopt), false,
       {remote("/1"), remote("/2"), remote("/3"), remote("/4")}},
      {"white space and repeats", collection(std::vector<std::string>{" /a\n", "/a", "  ", "\t/b", "", "/c"}, "   "), false,
       {remote("/a"), remote("/b"), remote("/c"), std::nullopt}},
      {"repeats leave fewer than four", collection(std::vector<std::string>{"/a", " /a", "/a ", "/b"}, " /all.png "), true,
       {remote("/a"), remote("/b"), std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    const ThemePreviewModel model = collectionPreview(c.theme);
    EXPECT_EQ(previewShowsComposite(model), c.composite) << c.what;
    EXPECT_EQ(previewGridCells(model), c.cells) << c.what;
    EXPECT_EQ(model.spacing, 3);
  }
  // The composite address is trimmed like the others and does not depend on there being any
  // preview addresses.
  EXPECT_EQ(collectionCompositePreviewURL(collection(std::nullopt, " /all.png ")), "/all.png");
  // White space alone counts as no address, so the result is empty.
  EXPECT_FALSE(collectionCompositePreviewURL(collection(std::nullopt, " \n ")));

  // A local theme's preview keeps an empty slot in its place and never shows a composite.
  ThemePreviewModel local;
  // The gap in the middle must survive: /c.png stays in cell 2 and does not move up to cell 1,
  // whereas a collection closes up its blank entries.
  local.sources = {LocalPreviewSource{"/a.png"}, std::nullopt, LocalPreviewSource{"/c.png"}};
  EXPECT_FALSE(previewShowsComposite(local));
  EXPECT_EQ(previewGridCells(local)[1], std::nullopt);
  EXPECT_EQ(previewGridCells(local)[2], std::optional<ThemePreviewSource>(LocalPreviewSource{"/c.png"}));
  // The side follows the available size up to a cap of 116: 90 passes unchanged, 300 is cut.
  EXPECT_EQ(previewSquareSide(90), 90);
  EXPECT_EQ(previewSquareSide(300), 116);
}

}  // namespace
}  // namespace quillet::ui
