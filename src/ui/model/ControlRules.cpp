/*
 * Maps control states to fixed looks, where the order of the tests decides which state wins when
 * several hold at once. Disabled outranks tone and hover for the icon button's symbol, and focus
 * outranks hover for the favourite button's border.
 */
#include "ui/model/ControlRules.h"

#include "ui/model/KavroPalette.h"

namespace quillet::ui {

IconButtonLook iconButtonLook(KavroIconButtonTone tone, bool isDisabled, bool isHovering) {
  IconButtonLook look;
  look.showsHoverFill = isHovering && !isDisabled;
  if (isDisabled) {
    look.symbol = KavroPalette::inkDisabled();
  } else if (tone == KavroIconButtonTone::accent) {
    look.symbol = KavroPalette::accentTint();
  } else if (tone == KavroIconButtonTone::destructive && isHovering) {
    // Without the pointer over it, a destructive button falls to the last branch and looks like a
    // standard one.
    look.symbol = KavroPalette::destructiveTint();
  } else if (tone == KavroIconButtonTone::standard && isHovering) {
    look.symbol = KavroPalette::ink();
  } else {
    look.symbol = KavroPalette::inkSecondary();
  }
  return look;
}

FavoriteButtonLook favoriteButtonLook(const FavoriteButtonState& state) {
  FavoriteButtonLook look;
  // Being busy hides only a button that is not a favourite. A busy favourite stays visible at
  // opacity 1.0 but is not enabled.
  look.isVisible = state.isFavorite || (!state.isBusy && (state.isContainerHovering || state.isFocused));
  // Invisible is tested first, so a hidden disabled button gets 0.0 and not 0.45.
  look.opacity = !look.isVisible ? 0.0 : state.isDisabled ? 0.45 : 1.0;
  look.isEnabled = !state.isDisabled && !state.isBusy;
  look.symbol = state.isFavorite ? "heart.fill" : "heart";
  look.symbolColor = (state.isFavorite || state.isHovering || state.isFocused) ? KavroPalette::accentTint()
                                                                                : KavroPalette::inkSecondary();
  look.background = (state.isHovering || state.isFocused) ? KavroPalette::hoverFill()
                                                          : withOpacity(KavroPalette::surface(), 0.94);
  look.border = state.isFocused    ? KavroPalette::accentRing()
                : state.isHovering ? KavroPalette::divider()
                                   : KavroPalette::hairline();
  look.accessibilityValue = state.isFavorite ? "Favorite" : "Not favorite";
  return look;
}

std::string sidebarToggleHelp(const std::string& title, bool isExpanded) {
  return (isExpanded ? "Collapse " : "Expand ") + title;
}

}  // namespace quillet::ui
