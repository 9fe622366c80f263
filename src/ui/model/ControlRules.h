#pragma once
// The decisions of the shared controls, apart from their drawing: which colour, fill, border and opacity each
// state shows. Pure functions of their inputs (no QtWidgets), so they are tested by tables.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <QColor>

namespace quillet::ui {

enum class KavroIconButtonTone { standard, accent, destructive };

// KavroPressButtonStyle: a pressed label is drawn at this opacity (1 otherwise); no scale, background or motion.
inline constexpr double kPressedOpacity = 0.62;
inline double pressOpacity(bool isPressed) { return isPressed ? kPressedOpacity : 1.0; }

struct IconButtonLook {
  QColor symbol;
  bool showsHoverFill = false;  // hoverFill behind the symbol, else clear
};
// First match wins: disabled → inkDisabled; accent → accentTint; destructive and hovered → destructiveTint;
// standard and hovered → ink; otherwise inkSecondary. The hover fill only when hovered and enabled.
IconButtonLook iconButtonLook(KavroIconButtonTone tone, bool isDisabled, bool isHovering);

struct FavoriteButtonState {
  bool isFavorite = false;
  bool isContainerHovering = false;
  bool isBusy = false;
  bool isDisabled = false;
  bool isHovering = false;
  bool isFocused = false;
};
struct FavoriteButtonLook {
  bool isVisible = false;
  double opacity = 0;        // 0 when invisible (and no hit tests), 0.45 when disabled, else 1
  bool isEnabled = false;    // clickable: neither disabled nor busy
  const char* symbol = "";   // "heart.fill" or "heart"
  QColor symbolColor;
  QColor background;
  QColor border;
  const char* accessibilityValue = "";  // "Favorite" / "Not favorite"
};
// LibraryFavoriteButton: visible when a favourite, or when not busy and the container is hovered or the button
// has focus.
FavoriteButtonLook favoriteButtonLook(const FavoriteButtonState& state);

// SidebarSectionHeader's chevron button help: "Collapse " / "Expand " followed by the title.
std::string sidebarToggleHelp(const std::string& title, bool isExpanded);

// compatibleOnChange: a change observer that stays silent for the value it starts with, calls action(old, new)
// once per change, and nothing for a re-evaluation with an unchanged value.
template <class T>
class ChangeObserver {
 public:
  ChangeObserver(T initial, std::function<void(const T&, const T&)> action)
      : previous_(std::move(initial)), action_(std::move(action)) {}
  // Delivers the value of the moment; returns true when the action ran.
  bool deliver(const T& value) {
    if (value == previous_) return false;
    T old = std::exchange(previous_, value);
    if (action_) action_(old, previous_);
    return true;
  }
  const T& value() const { return previous_; }

 private:
  T previous_;
  std::function<void(const T&, const T&)> action_;
};

}  // namespace quillet::ui
