/*
 * Computes what the library browser's tiles, theme header, cards and previews should show, from
 * plain values and without keeping any state between calls. Help texts wrap names in curly quotes
 * or fixed phrases, while styles pair a palette fill with a palette border. For a theme action,
 * one function turns the state into texts and a symbol or spinner, and another turns the same
 * state into button visibility. For a catalog collection, the preview addresses are cleaned first
 * and gathered into a model, which the composite and grid functions then read.
 */
#include "ui/model/LibraryViewRules.h"

#include <algorithm>
#include <cmath>

#include "platform/Unicode.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {

using mutations::CollectionThemeActionState;

namespace {
constexpr const char* kOpenQuote = "\u201C";
constexpr const char* kCloseQuote = "\u201D";
}  // namespace

// Hovering the favorite control suppresses the apply hover, so the two never light up together.
// Focus stands outside that condition and highlights even a disabled tile.
bool isApplyHighlighted(const TileHoverState& state, bool isDisabled) {
  return (state.isApplyHovering && !state.isFavoriteHovering && !isDisabled) || state.isApplyFocused;
}

std::string tileFavoriteHelp(const std::string& name, bool isFavorite) {
  return isFavorite ? "Remove " + std::string(kOpenQuote) + name + kCloseQuote + " from Favorites"
                    : "Add " + std::string(kOpenQuote) + name + kCloseQuote + " to Favorites";
}

std::string localTileApplyHelp(const std::string& name) { return "Apply " + std::string(kOpenQuote) + name + kCloseQuote; }

std::string remoteTileApplyHelp(const std::string& name) {
  return "Download and apply " + std::string(kOpenQuote) + name + kCloseQuote;
}

// The order of the tests matters: isApplyHighlighted is also true for a focused tile, so focus has
// to be tested first or it would get the divider border instead of the accent ring. At the third
// test only the hover case is left.
FillAndBorder tileWellStyle(bool isSelected, const TileHoverState& state, bool isDisabled) {
  if (isSelected) return {KavroPalette::accentSoft(), KavroPalette::accentRing()};
  if (state.isApplyFocused) return {withOpacity(KavroPalette::hoverFill(), 0.58), KavroPalette::accentRing()};
  if (isApplyHighlighted(state, isDisabled)) return {withOpacity(KavroPalette::hoverFill(), 0.58), KavroPalette::divider()};
  return {KavroPalette::surface(), KavroPalette::hairline()};
}

ThemeActionPresentation themeActionPresentation(CollectionThemeActionState state, const std::string& name) {
  // Only symbol may be null. The other fields are turned into std::string below, which requires a
  // real C string, so an unused prefix or suffix is "" instead.
  struct Row {
    const char* symbol;  // null: progress
    const char* title;
    const char* helpPrefix;
    const char* helpSuffix;
    const char* labelPrefix;
    const char* labelSuffix;
  };
  const auto row = [&]() -> Row {
    // With no default label, a compiler that warns about unhandled enumerators can point out a
    // state added without a row.
    switch (state) {
      case CollectionThemeActionState::use:
        return {"paintbrush.fill", "Use Theme", "Apply all matching icons from ", "", "Use ", " theme"};
      case CollectionThemeActionState::update:
        return {"arrow.down.circle.fill", "Update", "Apply the latest ", " theme", "Update ", " theme"};
      case CollectionThemeActionState::reapply:
        return {"paintbrush.fill", "Reapply", "Reapply all matching icons from ", "", "Reapply ", " theme"};
      case CollectionThemeActionState::retry:
        return {"arrow.clockwise", "Retry", "Retry applying ", "", "Retry ", " theme"};
      case CollectionThemeActionState::retryRestore:
        return {"arrow.clockwise", "Retry", "Retry restoring icons changed by ", "", "Retry restoring ", " theme icons"};
      case CollectionThemeActionState::preparing:
        return {nullptr, "Preparing", "Preparing ", " theme", "Preparing ", " theme"};
      case CollectionThemeActionState::applying:
        return {nullptr, "Applying", "Applying ", " theme", "Applying ", " theme"};
      case CollectionThemeActionState::restoring:
        return {nullptr, "Removing", "Removing ", " theme", "Removing ", " theme"};
      case CollectionThemeActionState::restore:
        return {"arrow.counterclockwise", "Remove Theme", "Remove the ", " theme", "Remove ", " theme"};
    }
    // Reached only by a value that matches no case; it gives empty texts around the name and shows
    // progress.
    return {nullptr, "", "", "", "", ""};
  }();
  ThemeActionPresentation presentation;
  // The null test keeps the optional empty for the running states; assigning a null pointer to a
  // string would be undefined.
  if (row.symbol != nullptr) presentation.symbol = row.symbol;
  presentation.showsProgress = row.symbol == nullptr;
  presentation.title = row.title;
  presentation.help = std::string(row.helpPrefix) + name + row.helpSuffix;
  presentation.accessibilityLabel = std::string(row.labelPrefix) + name + row.labelSuffix;
  return presentation;
}

// Without a state the primary and remove buttons stay hidden, but the favorite flag and
// removeEnabled are already filled in. The running states disable only the primary button;
// removeEnabled follows isInteractionDisabled alone.
ThemeHeaderButtons themeHeaderButtons(std::optional<CollectionThemeActionState> state, bool isActive,
                                      bool isInteractionDisabled, bool hasFavoriteAction) {
  ThemeHeaderButtons buttons;
  buttons.showsFavorite = hasFavoriteAction;
  buttons.removeEnabled = !isInteractionDisabled;
  if (!state) return buttons;
  const bool running = *state == CollectionThemeActionState::preparing ||
                       *state == CollectionThemeActionState::applying || *state == CollectionThemeActionState::restoring;
  buttons.showsPrimary = true;
  buttons.primaryEnabled = !running && !isInteractionDisabled;
  // In the three excluded states the primary button itself stands for the removal, so a second
  // remove button would duplicate it.
  buttons.showsRemove = isActive && *state != CollectionThemeActionState::retryRestore &&
                        *state != CollectionThemeActionState::restoring && *state != CollectionThemeActionState::restore;
  return buttons;
}

std::string themeRemoveHelp(const std::string& name) { return "Remove the " + name + " theme"; }

std::string iconCountText(std::int64_t count) { return std::to_string(count) + " icons"; }

std::string themeFavoriteHelp(const std::string& name, bool isFavorite) {
  return isFavorite ? "Remove " + std::string(kOpenQuote) + name + kCloseQuote + " theme from Favorites"
                    : "Add " + std::string(kOpenQuote) + name + kCloseQuote + " theme to Favorites";
}

std::string themeCardHelp(const std::string& name) { return "Open " + name; }

std::string themeCardAccessibilityLabel(const std::string& name, std::int64_t iconCount) {
  return "Open " + name + ", " + std::to_string(iconCount) + " icons";
}

// Fill and border are chosen independently, so a card both hovered and focused shows both effects,
// unlike a tile, where the first match decides the pair.
FillAndBorder themeCardStyle(bool isHovering, bool isFocused) {
  return {isHovering ? withOpacity(KavroPalette::hoverFill(), 0.58) : KavroPalette::surface(),
          isFocused ? KavroPalette::accentRing() : KavroPalette::hairline()};
}

IconGridMetrics iconGridMetrics(double availableWidth) {
  // As many minimum-width columns as fit, then each widened to share the rest, up to the maximum width.
  const double width = std::max(availableWidth, kIconGridMinimumColumn);
  // n columns have n - 1 gaps, so adding one spacing to the width lets each column count as 72 + 9
  // = 81. A width of 400 gives 409 / 81 = 5.05, so 5 columns.
  const int columns = std::max(1, static_cast<int>(std::floor((width + kIconGridSpacing) /
                                                              (kIconGridMinimumColumn + kIconGridSpacing))));
  // For 400 the share is (400 - 36) / 5 = 72.8. With few columns the share can pass the maximum: a
  // width of 150 fits one column, whose 150 is cut to 84, leaving the rest of the row unused.
  const double share = (width - kIconGridSpacing * (columns - 1)) / columns;
  return {columns, std::clamp(share, kIconGridMinimumColumn, kIconGridMaximumColumn)};
}

// Three sources with a composite show the composite; three without one show the grid with an empty
// cell.
bool previewShowsComposite(const ThemePreviewModel& model) {
  return model.sources.size() < 4 && model.compositeURL.has_value();
}

std::vector<std::optional<ThemePreviewSource>> previewGridCells(const ThemePreviewModel& model) {
  std::vector<std::optional<ThemePreviewSource>> cells(4);
  // Bounded by both sizes, so a short source list leaves the remaining cells empty. A source that
  // is itself absent keeps its position as an empty cell.
  for (std::size_t i = 0; i < 4 && i < model.sources.size(); ++i) cells[i] = model.sources[i];
  return cells;
}

// A negative offer becomes 0.
double previewSquareSide(double offeredWidth) { return std::clamp(offeredWidth, 0.0, 116.0); }

std::vector<std::string> collectionPreviewURLs(const library::RemoteTheme& collection) {
  std::vector<std::string> kept;
  if (!collection.previewUrls) return kept;
  for (const std::string& entry : *collection.previewUrls) {
    std::string trimmed = platform::unicode::trimmed(entry);
    // The comparison uses the trimmed text, so entries that differ only in surrounding whitespace
    // count as repeats: " a", "a", "" and "b" give "a" and "b". A linear search is enough for at
    // most four kept entries.
    if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    kept.push_back(std::move(trimmed));
    if (kept.size() == 4) break;
  }
  return kept;
}

std::optional<std::string> collectionCompositePreviewURL(const library::RemoteTheme& collection) {
  if (!collection.previewUrl) return std::nullopt;
  std::string trimmed = platform::unicode::trimmed(*collection.previewUrl);
  // Blank text becomes nullopt because previewShowsComposite only asks whether a value exists.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

ThemePreviewModel collectionPreview(const library::RemoteTheme& collection) {
  ThemePreviewModel model;
  // The returned vector is a temporary that the loop keeps alive until it ends.
  for (std::string& address : collectionPreviewURLs(collection)) model.sources.emplace_back(RemotePreviewSource{address});
  model.compositeURL = collectionCompositePreviewURL(collection);
  model.spacing = 3;
  return model;
}

}  // namespace quillet::ui
