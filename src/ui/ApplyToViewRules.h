#pragma once
// The decisions of the Apply To page, free of widgets: the adaptive grid, which cards show a restore button,
// the items of a card's context menu, whether a drop is taken, and what a dropped payload leads to.
#include <optional>
#include <string>
#include <vector>

namespace quillet::ui {

// One adaptive column layout: as many columns as fit the width, each 150 to 210 points, 16 apart.
struct ApplyToGrid {
  static constexpr double kMinimumColumnWidth = 150;
  static constexpr double kMaximumColumnWidth = 210;
  static constexpr double kSpacing = 16;
  int columns = 1;
  double columnWidth = kMinimumColumnWidth;
  // For the width offered to the grid (at least one column, even when it is narrower than the minimum).
  static ApplyToGrid forWidth(double width);
};

// The restore button sits on a card with a saved icon while the pointer or a drag is over it.
bool showsRestoreButton(bool hasOverride, bool isHovering, bool isTargeted);

struct CardMenuItem {
  std::string title;
  bool isEnabled = true;
  bool isDestructive = false;
  bool operator==(const CardMenuItem&) const = default;
};
// "Restore Original Icon" for a card with a saved icon (disabled while Restore All runs), then "Remove from
// List" for a custom card (destructive, never disabled).
std::vector<CardMenuItem> cardMenuItems(bool hasOverride, bool isCustom, bool isRestoringAllIcons);

// A drop target takes a drop only while Restore All is not running and the drop carries an icon drag item.
bool acceptsIconDrop(bool isRestoringAllIcons, bool carriesIconDragItem);

// What a decoded payload leads to on a card.
enum class DropOutcome {
  ignore,           // Restore All runs: nothing, not even the selection
  selectOnly,       // no known library icon and no catalog icon
  applyLibraryIcon, // the library holds the payload's icon
  installAndApply,  // the catalog icon is brought into the library first
};
DropOutcome dropOutcome(bool isRestoringAllIcons, bool libraryHoldsLocalIcon, bool carriesRemoteIcon);

// The message of a catalog install that brought back nothing: the library's own reason when it has one.
std::string catalogInstallFailureMessage(const std::optional<std::string>& libraryUnavailableReason,
                                         const std::string& iconName);

}  // namespace quillet::ui
