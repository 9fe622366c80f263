/*
 * Pure functions that turn sizes and flags into layout and behaviour for the Apply To page; they
 * keep no state, so the same input gives the same answer.
 */
#include "ui/ApplyToViewRules.h"

#include <algorithm>
#include <cmath>

namespace quillet::ui {

ApplyToGrid ApplyToGrid::forWidth(double width) {
  ApplyToGrid grid;
  const double available = std::max(0.0, width);
  // From n * 150 + (n - 1) * 16 <= width follows n <= (width + 16) / 166. A width of 500 gives 516
  // / 166 = 3.1, so 3 columns of (500 - 32) / 3 = 156.
  grid.columns = std::max(1, static_cast<int>(std::floor((available + kSpacing) / (kMinimumColumnWidth + kSpacing))));
  const double share = (available - kSpacing * (grid.columns - 1)) / grid.columns;
  // A width below the minimum still gets one column of the minimum width.
  grid.columnWidth = std::clamp(share, kMinimumColumnWidth, kMaximumColumnWidth);
  return grid;
}

bool showsRestoreButton(bool hasOverride, bool isHovering, bool isTargeted) {
  return hasOverride && (isHovering || isTargeted);
}

std::vector<CardMenuItem> cardMenuItems(bool hasOverride, bool isCustom, bool isRestoringAllIcons) {
  std::vector<CardMenuItem> items;
  if (hasOverride) items.push_back(CardMenuItem{"Restore Original Icon", !isRestoringAllIcons, false});
  if (isCustom) items.push_back(CardMenuItem{"Remove from List", true, true});
  return items;
}

bool acceptsIconDrop(bool isRestoringAllIcons, bool carriesIconDragItem) {
  return !isRestoringAllIcons && carriesIconDragItem;
}

DropOutcome dropOutcome(bool isRestoringAllIcons, bool libraryHoldsLocalIcon, bool carriesRemoteIcon) {
  // The order sets the priority: a running restore beats everything, and a library icon beats a
  // catalog icon, which avoids an install.
  if (isRestoringAllIcons) return DropOutcome::ignore;
  if (libraryHoldsLocalIcon) return DropOutcome::applyLibraryIcon;
  if (carriesRemoteIcon) return DropOutcome::installAndApply;
  return DropOutcome::selectOnly;
}

std::string catalogInstallFailureMessage(const std::optional<std::string>& libraryUnavailableReason,
                                         const std::string& iconName) {
  if (libraryUnavailableReason) return *libraryUnavailableReason;
  return "Couldn’t download “" + iconName + "”. Check your connection and try again.";
}

}  // namespace quillet::ui
