#pragma once
// The decisions of the library browser's tiles, theme page header, cards and previews, apart from their drawing:
// texts, help and accessibility labels, which buttons exist and are enabled, fills and borders by state, and
// which preview sources are shown. Pure functions (no QtWidgets), tested by tables.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QColor>

#include "library/CatalogTypes.h"
#include "mutations/ThemeApplicationTypes.h"

namespace quillet::ui {

// ---- tiles -----------------------------------------------------------------------------------------------------

struct TileHoverState {
  bool isTileHovering = false;
  bool isApplyHovering = false;
  bool isFavoriteHovering = false;
  bool isApplyFocused = false;
};

// (apply hovered and not favourite hovered and not disabled) or focused.
bool isApplyHighlighted(const TileHoverState& state, bool isDisabled);
// "Add “name” to Favorites" / "Remove “name” from Favorites".
std::string tileFavoriteHelp(const std::string& name, bool isFavorite);
// "Apply “name”" (library icon) / "Download and apply “name”" (catalog icon).
std::string localTileApplyHelp(const std::string& name);
std::string remoteTileApplyHelp(const std::string& name);

struct FillAndBorder {
  QColor fill;
  QColor border;
};
// The artwork well, first match wins: selected → accentSoft / accentRing; focused → hoverFill at 58 % /
// accentRing; highlighted → hoverFill at 58 % / divider; otherwise surface / hairline.
FillAndBorder tileWellStyle(bool isSelected, const TileHoverState& state, bool isDisabled);
// A tile drags (and applies, and offers its favourite action) only when neither disabled nor busy.
inline bool tileIsInteractive(bool isDisabled, bool isBusy) { return !isDisabled && !isBusy; }

// ---- theme page header -----------------------------------------------------------------------------------------

struct ThemeActionPresentation {
  std::optional<std::string> symbol;  // none for the running states: a spinner takes its place
  std::string title;
  std::string help;
  std::string accessibilityLabel;
  bool showsProgress = false;
};
ThemeActionPresentation themeActionPresentation(mutations::CollectionThemeActionState state, const std::string& name);

struct ThemeHeaderButtons {
  bool showsPrimary = false;
  bool primaryEnabled = false;
  bool showsRemove = false;
  bool removeEnabled = false;
  bool showsFavorite = false;
};
ThemeHeaderButtons themeHeaderButtons(std::optional<mutations::CollectionThemeActionState> state, bool isActive,
                                      bool isInteractionDisabled, bool hasFavoriteAction);
// "Remove the " + name + " theme".
std::string themeRemoveHelp(const std::string& name);
// The count line: the count followed by " icons" (the same form for one icon).
std::string iconCountText(std::int64_t count);

// ---- cards -----------------------------------------------------------------------------------------------------

// "Remove “name” theme from Favorites" / "Add “name” theme to Favorites".
std::string themeFavoriteHelp(const std::string& name, bool isFavorite);
// "Open " + name.
std::string themeCardHelp(const std::string& name);
// "Open " + name + ", " + count + " icons".
std::string themeCardAccessibilityLabel(const std::string& name, std::int64_t iconCount);
// hoverFill at 0.58 while hovered, else surface; the outline accentRing while focused, else hairline.
FillAndBorder themeCardStyle(bool isHovering, bool isFocused);

// The adaptive grid of icon tiles: as many columns of 72 to 84 points as fit, 9 apart; rows 12 apart.
struct IconGridMetrics {
  int columns = 1;
  double columnWidth = 72;
};
inline constexpr double kIconGridMinimumColumn = 72;
inline constexpr double kIconGridMaximumColumn = 84;
inline constexpr double kIconGridSpacing = 9;
inline constexpr double kIconGridRowSpacing = 12;
IconGridMetrics iconGridMetrics(double availableWidth);

// ---- previews --------------------------------------------------------------------------------------------------

struct LocalPreviewSource {
  std::string path;  // a file on disk
  bool operator==(const LocalPreviewSource&) const = default;
};
struct RemotePreviewSource {
  std::string address;  // a catalog address, absolute or relative to the catalog base URL
  bool operator==(const RemotePreviewSource&) const = default;
};
using ThemePreviewSource = std::variant<LocalPreviewSource, RemotePreviewSource>;

struct ThemePreviewModel {
  std::vector<std::optional<ThemePreviewSource>> sources;
  std::optional<std::string> compositeURL;
  double spacing = 3;
};

// The composite image when fewer than 4 sources and a composite exists; otherwise the 2 × 2 grid.
bool previewShowsComposite(const ThemePreviewModel& model);
// The four grid cells in reading order (absent: an empty cell); sources past the fourth are not shown.
std::vector<std::optional<ThemePreviewSource>> previewGridCells(const ThemePreviewModel& model);
// The side of the preview square: the offered width, at most 116 points.
double previewSquareSide(double offeredWidth);

// The grid sources of a catalog collection: previewUrls trimmed, empty ones and repeats dropped, at most four.
std::vector<std::string> collectionPreviewURLs(const library::RemoteTheme& collection);
// previewUrl trimmed; none when missing or empty after trimming.
std::optional<std::string> collectionCompositePreviewURL(const library::RemoteTheme& collection);
// The preview of a catalog collection: its preview URLs as remote sources, its composite, spacing 3.
ThemePreviewModel collectionPreview(const library::RemoteTheme& collection);

}  // namespace quillet::ui
