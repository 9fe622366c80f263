#pragma once
// The shared controls of the library browser, the main window and the category list: the press feedback of every
// custom button, a one-point divider, the square symbol button with three tones, the favourite heart of tiles and
// cards, and the collapsible sidebar section header. Their decisions live in model/ControlRules.h; these widgets
// draw them and keep only their hover and focus state. Main thread only.
#include <functional>
#include <string>

#include <QAbstractButton>
#include <QVariantAnimation>
#include <QPainterPath>
#include <QWidget>

#include "ui/model/ControlRules.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {

// A button that draws its label through paintLabel at opacity 0.62 while pressed and 1 otherwise
// (KavroPressButtonStyle). Hover tracking is on; isHovering follows the pointer.
class KavroPressButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit KavroPressButton(QWidget* parent = nullptr);
  bool isHovering() const { return isHovering_; }
  // Called when the pointer enters (true) or leaves (false), after isHovering changed.
  std::function<void(bool)> onHoverChanged;

 protected:
  virtual void paintLabel(QPainter& painter) = 0;
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool isHovering_ = false;
};

// KavroDivider: a rectangle filled with divider, one point high, as wide as offered.
class KavroDivider final : public QWidget {
  Q_OBJECT
 public:
  explicit KavroDivider(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// KavroIconButton: the symbol `icon` at iconSize (semibold) centred in a size × size rounded square (radius 8),
// hoverFill behind it while hovered and enabled; tooltip and accessible name `help`.
class KavroIconButton final : public KavroPressButton {
  Q_OBJECT
 public:
  using Tone = KavroIconButtonTone;
  struct Inputs {
    std::string icon;
    std::string help;
    double size = 28;
    double iconSize = 12;
    Tone tone = Tone::standard;
    bool isDisabled = false;
    std::function<void()> action;
  };
  explicit KavroIconButton(Inputs inputs, QWidget* parent = nullptr);
  void setInputs(Inputs inputs);
  const Inputs& inputs() const { return inputs_; }
  IconButtonLook look() const;

 protected:
  void paintLabel(QPainter& painter) override;

 private:
  Inputs inputs_;
};

// LibraryFavoriteButton: the heart toggle (28 × 28, radius 6). Visible when a favourite, or when not busy and
// the container is hovered or the button has keyboard focus; at opacity 0.45 when disabled; invisible ones take
// no clicks. Visibility changes ease out over 0.12 s.
class LibraryFavoriteButton final : public KavroPressButton {
  Q_OBJECT
 public:
  struct Inputs {
    std::string help;
    bool isFavorite = false;
    bool isContainerHovering = false;
    bool isBusy = false;
    bool isDisabled = false;
    std::function<void(bool)> onHoverChange;
    std::function<void()> action;
  };
  explicit LibraryFavoriteButton(Inputs inputs, QWidget* parent = nullptr);
  void setInputs(Inputs inputs);
  // New help and flags with the same two actions: only what differs is set again.
  void setState(const std::string& help, bool isFavorite, bool isContainerHovering, bool isBusy, bool isDisabled);
  const Inputs& inputs() const { return inputs_; }
  FavoriteButtonLook look() const;
  // The opacity drawn at this moment (follows look().opacity through the animation).
  double displayedOpacity() const { return displayedOpacity_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void paintLabel(QPainter& painter) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void refresh();
  Inputs inputs_;
  // The help and accessibility value last set on the button (its tool tip, accessible name and description).
  std::string shownHelp_;
  const char* shownValue_ = "";
  double displayedOpacity_ = 0;
  QVariantAnimation fade_;
};

// SidebarSectionHeader: the upper-cased title (11 pt semibold, tracking 0.35) and a chevron toggle that shows
// only while the pointer is over the row and points down while expanded; 44 points high, 12 points inset.
class SidebarSectionHeader final : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    std::string title;
    bool isExpanded = false;
    std::function<void()> onToggle;
  };
  explicit SidebarSectionHeader(Inputs inputs, QWidget* parent = nullptr);
  void setInputs(Inputs inputs);
  bool isHovering() const { return isHovering_; }
  QAbstractButton* toggleButton() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  class Chevron;
  Inputs inputs_;
  bool isHovering_ = false;
  Chevron* chevron_ = nullptr;
};

// Draws a symbol tinted with color, at pointSize points, centred in rect (device pixel ratio of the painter).
void drawSystemSymbol(QPainter& painter, const QRectF& rect, const std::string& name, double pointSize,
                      const QColor& color);
// The system font at a size in points as the views count them (one point per device-independent pixel) and a
// weight.
QFont systemFont(const QFont& base, double points, QFont::Weight weight);
// A rounded rectangle path (continuous corners are drawn as circular ones).
QPainterPath roundedRectPath(const QRectF& rect, double radius);

}  // namespace quillet::ui

namespace quillet::ui {

// A small indeterminate progress spinner (the platform's default form), drawn in inkSecondary.
class ProgressSpinner final : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressSpinner(int side = 16, QWidget* parent = nullptr);
  void setColor(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVariantAnimation turn_;
  double angle_ = 0;
  QColor color_;
};

}  // namespace quillet::ui
