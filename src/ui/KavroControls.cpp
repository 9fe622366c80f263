/*
 * Draws the small controls that panels and lists share, all painted by hand on Qt widgets. A press
 * button sets the opacity for its pressed state and then hands the painter to the subclass's
 * paintLabel, so the icon button, the heart and the section chevron draw only their own content.
 * Each input-driven control keeps a copy of its Inputs, derives its look from them plus its own
 * hover and focus state, and repaints. Fades and rotations run through QVariantAnimation, whose
 * value signal writes a plain member that the next paint reads. The symbols go through one helper
 * that renders them at the resolution of the device being painted.
 */
#include "ui/KavroControls.h"

#include <cstring>

#include <QEnterEvent>
#include <QFocusEvent>
#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include "ui/model/SystemSymbols.h"

namespace quillet::ui {

// The size is set in pixels, which Qt counts in device-independent units, so text does not depend
// on the screen's DPI as a point size would. Fractions round to the nearest whole, 11.5 to 12, and
// the floor of 1 keeps setPixelSize from getting a zero or negative value.
QFont systemFont(const QFont& base, double points, QFont::Weight weight) {
  QFont font = base;
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(points))));
  font.setWeight(weight);
  return font;
}

QPainterPath roundedRectPath(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

void drawSystemSymbol(QPainter& painter, const QRectF& rect, const std::string& name, double pointSize,
                      const QColor& color) {
  // The symbol is rendered at device resolution to stay sharp: at size 10 and ratio 1.25, 12.5 is
  // rounded up to 13 pixels, then drawn into a target 10 units wide. Rounding up means the image
  // is scaled down rather than up. A painter without a device counts as ratio 1.
  const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  const int pixels = std::max(1, static_cast<int>(std::ceil(pointSize * ratio)));
  QImage symbol = renderSystemSymbol(name, pixels, color);
  // A symbol that could not be rendered leaves the area as it was.
  if (symbol.isNull()) return;
  symbol.setDevicePixelRatio(ratio);
  const QRectF target(rect.center().x() - pointSize / 2, rect.center().y() - pointSize / 2, pointSize, pointSize);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, symbol);
  painter.restore();
}

// ---- KavroPressButton ------------------------------------------------------------------------------------------

KavroPressButton::KavroPressButton(QWidget* parent) : QAbstractButton(parent) {
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
}

void KavroPressButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The opacity is set before paintLabel, so a subclass that fades its content must multiply
  // painter.opacity() by its own value; setting it outright would lose the press feedback.
  painter.setOpacity(pressOpacity(isDown()));
  paintLabel(painter);
}

void KavroPressButton::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  // The flag changes before the callback runs, because listeners may ask isHovering(): the heart's
  // callback recomputes its look from it.
  isHovering_ = true;
  update();
  if (onHoverChanged) onHoverChanged(true);
}

void KavroPressButton::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  isHovering_ = false;
  update();
  if (onHoverChanged) onHoverChanged(false);
}

// ---- KavroDivider ----------------------------------------------------------------------------------------------

KavroDivider::KavroDivider(QWidget* parent) : QWidget(parent) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void KavroDivider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), KavroPalette::divider());
}

// ---- KavroIconButton -------------------------------------------------------------------------------------------

KavroIconButton::KavroIconButton(Inputs inputs, QWidget* parent) : KavroPressButton(parent) {
  // Connected once, and inputs_ is read at click time, so setInputs can replace the action without
  // reconnecting. An empty action makes the click do nothing.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (inputs_.action) inputs_.action();
  });
  setInputs(std::move(inputs));
}

void KavroIconButton::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  // The widget needs a whole number of units, so a fractional size is rounded here, while
  // paintLabel keeps using the exact value for its frame.
  const int side = static_cast<int>(std::lround(inputs_.size));
  setFixedSize(side, side);
  setEnabled(!inputs_.isDisabled);
  setToolTip(QString::fromStdString(inputs_.help));
  setAccessibleName(QString::fromStdString(inputs_.help));
  update();
}

IconButtonLook KavroIconButton::look() const { return iconButtonLook(inputs_.tone, inputs_.isDisabled, isHovering()); }

void KavroIconButton::paintLabel(QPainter& painter) {
  const IconButtonLook current = look();
  const QRectF frame(0, 0, inputs_.size, inputs_.size);
  // The fill goes down first so that the symbol lies on top of it.
  if (current.showsHoverFill) painter.fillPath(roundedRectPath(frame, 8), KavroPalette::hoverFill());
  drawSystemSymbol(painter, frame, inputs_.icon, inputs_.iconSize, current.symbol);
}

// ---- LibraryFavoriteButton -------------------------------------------------------------------------------------

LibraryFavoriteButton::LibraryFavoriteButton(Inputs inputs, QWidget* parent) : KavroPressButton(parent) {
  setFixedSize(28, 28);
  setFocusPolicy(Qt::StrongFocus);
  fade_.setDuration(120);
  fade_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    displayedOpacity_ = value.toDouble();
    update();
  });
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (inputs_.action) inputs_.action();
  });
  // The heart takes the base class's single hover callback for itself; assigning onHoverChanged
  // from outside would stop the heart from following the pointer. Outside listeners use
  // Inputs::onHoverChange, which is called after the heart has refreshed.
  onHoverChanged = [this](bool hovering) {
    refresh();
    if (inputs_.onHoverChange) inputs_.onHoverChange(hovering);
  };
  inputs_ = std::move(inputs);
  // Starting at the target opacity means a new heart appears in its final state instead of fading
  // in. The inputs must be stored first, since look() reads them.
  displayedOpacity_ = look().opacity;
  refresh();
}

void LibraryFavoriteButton::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

// Updates the texts and flags in place and leaves both callbacks untouched, so a tile can refresh
// its heart without building new closures.
void LibraryFavoriteButton::setState(const std::string& help, bool isFavorite, bool isContainerHovering, bool isBusy,
                                     bool isDisabled) {
  if (inputs_.help != help) inputs_.help = help;
  inputs_.isFavorite = isFavorite;
  inputs_.isContainerHovering = isContainerHovering;
  inputs_.isBusy = isBusy;
  inputs_.isDisabled = isDisabled;
  refresh();
}

FavoriteButtonLook LibraryFavoriteButton::look() const {
  // The values are passed by position, so their order must match the fields of the parameter type;
  // swapping two of these flags would still compile.
  return favoriteButtonLook({inputs_.isFavorite, inputs_.isContainerHovering, inputs_.isBusy, inputs_.isDisabled,
                             isHovering(), hasFocus()});
}

// Brings the widget in line with look(). Everything that feeds the look (inputs, hover, focus) has
// to end in a call here, or the enabled state, the texts and the opacity go stale.
void LibraryFavoriteButton::refresh() {
  const double shownBefore = displayedOpacity_;
  const FavoriteButtonLook current = look();
  // WA_ForceDisabled records only an explicit setEnabled(false) on this widget. isEnabled() would
  // also be false under a disabled parent, and then setEnabled(true) would be repeated on every
  // refresh.
  if (testAttribute(Qt::WA_ForceDisabled) == current.isEnabled) setEnabled(current.isEnabled);
  // An invisible heart takes no clicks; the pointer passes through to what lies beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents, !current.isVisible);
  // Each text is set only when it changes (every set is announced to accessibility and tool tips).
  if (inputs_.help != shownHelp_) {
    shownHelp_ = inputs_.help;
    const QString help = QString::fromStdString(shownHelp_);
    setToolTip(help);
    setAccessibleName(help);
  }
  // The texts are compared by content, not by address. Only the pointer is kept afterwards, so the
  // look must supply non-null text that outlives this button, such as a string literal.
  if (std::strcmp(current.accessibilityValue, shownValue_) != 0) {
    shownValue_ = current.accessibilityValue;
    setAccessibleDescription(QString::fromLatin1(shownValue_));
  }
  if (!isVisible()) {
    // Nothing on screen to animate yet: start at the target.
    fade_.stop();
    displayedOpacity_ = current.opacity;
  } else if (current.opacity != displayedOpacity_ && fade_.endValue().toDouble() != current.opacity) {
    // The fade starts from the opacity on screen, so a change of direction does not jump: a heart
    // at 0.4 on its way to 1 that must now hide runs from 0.4 to 0. A fade already heading for the
    // wanted opacity is not restarted, so repeated refreshes do not prolong it.
    fade_.stop();
    fade_.setStartValue(displayedOpacity_);
    fade_.setEndValue(current.opacity);
    fade_.start();
  } else if (fade_.state() != QAbstractAnimation::Running) {
    displayedOpacity_ = current.opacity;
  }
  // A heart that was not drawn and is not drawn now has nothing to repaint (a tile given another icon sets new
  // texts on it, which show nowhere on screen).
  if (shownBefore > 0 || displayedOpacity_ > 0 || fade_.state() == QAbstractAnimation::Running) update();
}

void LibraryFavoriteButton::paintEvent(QPaintEvent* event) {
  // An invisible heart skips the whole paint, including the symbol rendering.
  if (displayedOpacity_ <= 0) return;
  KavroPressButton::paintEvent(event);
}

void LibraryFavoriteButton::paintLabel(QPainter& painter) {
  const FavoriteButtonLook current = look();
  // Multiplies with the press opacity already set: a heart faded to 0.5 while pressed draws at
  // 0.62 × 0.5 = 0.31.
  painter.setOpacity(painter.opacity() * displayedOpacity_);
  // The half-unit inset centres the 1-wide border on the path, so it covers 0 to 1 and 27 to 28
  // and is not cut off by the 28-wide widget.
  const QRectF frame(0.5, 0.5, 27, 27);
  const QPainterPath shape = roundedRectPath(frame, 6);
  painter.fillPath(shape, current.background);
  painter.setPen(QPen(current.border, 1));
  painter.drawPath(shape);
  drawSystemSymbol(painter, QRectF(0, 0, 28, 28), current.symbol, 10, current.symbolColor);
}

void LibraryFavoriteButton::focusInEvent(QFocusEvent* event) {
  // Qt has already updated hasFocus() when this event arrives, so the refresh sees the new focus
  // state and can reveal the heart to keyboard users.
  KavroPressButton::focusInEvent(event);
  refresh();
}

void LibraryFavoriteButton::focusOutEvent(QFocusEvent* event) {
  KavroPressButton::focusOutEvent(event);
  refresh();
}

// ---- SidebarSectionHeader --------------------------------------------------------------------------------------

class SidebarSectionHeader::Chevron final : public KavroPressButton {
 public:
  explicit Chevron(QWidget* parent) : KavroPressButton(parent) {
    setFixedSize(28, 28);
    rotation_.setDuration(140);
    rotation_.setEasingCurve(QEasingCurve::InOutCubic);
    connect(&rotation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      angle_ = v.toDouble();
      update();
    });
    fade_.setDuration(100);
    fade_.setEasingCurve(QEasingCurve::OutCubic);
    connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      opacity_ = v.toDouble();
      update();
    });
  }
  // The symbol points right at 0 degrees; QPainter rotates clockwise for positive angles, so 90
  // turns it down.
  void setExpanded(bool expanded, bool animated) { animateTo(rotation_, angle_, expanded ? 90.0 : 0.0, animated); }
  void setShown(bool shown) { animateTo(fade_, opacity_, shown ? 1.0 : 0.0, true); }
  double shownOpacity() const { return opacity_; }

 protected:
  void paintLabel(QPainter& painter) override {
    if (opacity_ <= 0) return;
    painter.setOpacity(painter.opacity() * opacity_);
    // Moves the origin to the centre of the 28 × 28 button, rotates, and moves back, so the
    // chevron turns in place instead of swinging around the top-left corner.
    painter.translate(14, 14);
    painter.rotate(angle_);
    painter.translate(-14, -14);
    drawSystemSymbol(painter, QRectF(0, 0, 28, 28), "chevron.right", 10, KavroPalette::inkSecondary());
  }

 private:
  // `current` must be the member that this animation's valueChanged handler writes: angle_ for
  // rotation_, opacity_ for fade_. Starting from it lets a toggle in mid-turn continue from the
  // angle shown. The stop comes first so that a running animation cannot overwrite a value set
  // directly.
  void animateTo(QVariantAnimation& animation, double& current, double target, bool animated) {
    animation.stop();
    if (!animated) {
      current = target;
      update();
      return;
    }
    animation.setStartValue(current);
    animation.setEndValue(target);
    animation.start();
  }
  QVariantAnimation rotation_;
  QVariantAnimation fade_;
  double angle_ = 0;
  double opacity_ = 0;
};

SidebarSectionHeader::SidebarSectionHeader(Inputs inputs, QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_Hover);
  setFixedHeight(44);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  chevron_ = new Chevron(this);
  connect(chevron_, &QAbstractButton::clicked, this, [this] {
    if (inputs_.onToggle) inputs_.onToggle();
  });
  // Sets the initial angle without animation. The setInputs call that follows compares with the
  // default collapsed state, so a header created expanded only runs a turn from 90 to 90, which
  // shows no movement.
  chevron_->setExpanded(inputs.isExpanded, false);
  setInputs(std::move(inputs));
}

void SidebarSectionHeader::setInputs(Inputs inputs) {
  // Compared before the move, which overwrites the old state. Only a real change turns the
  // chevron; a new title or callback alone leaves it still.
  const bool changed = inputs.isExpanded != inputs_.isExpanded;
  inputs_ = std::move(inputs);
  if (changed) chevron_->setExpanded(inputs_.isExpanded, true);
  const QString help = QString::fromStdString(sidebarToggleHelp(inputs_.title, inputs_.isExpanded));
  chevron_->setToolTip(help);
  chevron_->setAccessibleName(help);
  update();
}

QAbstractButton* SidebarSectionHeader::toggleButton() const { return chevron_; }

void SidebarSectionHeader::paintEvent(QPaintEvent*) {
  // The chevron is placed from the current size at each paint. In a row 240 wide it sits at x =
  // 200 and y = 8, and the title gets 240 - 24 - 8 - 28 = 180 units from x = 12, ending 8 before
  // the chevron.
  chevron_->move(width() - 12 - chevron_->width(), (height() - chevron_->height()) / 2);
  QPainter painter(this);
  QFont font = systemFont(this->font(), 11, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.35);
  painter.setFont(font);
  painter.setPen(KavroPalette::inkSecondary());
  const QRectF textRect(12, 0, width() - 24 - 8 - chevron_->width(), height());
  // The title is upper-cased before it is elided, since capitals are usually wider, and measured
  // with the painter's font so that the letter spacing counts.
  painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   painter.fontMetrics().elidedText(QString::fromStdString(inputs_.title).toUpper(), Qt::ElideRight,
                                                    static_cast<int>(textRect.width())));
}

void SidebarSectionHeader::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  isHovering_ = true;
  chevron_->setShown(true);
}

void SidebarSectionHeader::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  isHovering_ = false;
  chevron_->setShown(false);
}

}  // namespace quillet::ui

namespace quillet::ui {

ProgressSpinner::ProgressSpinner(int side, QWidget* parent) : QWidget(parent), color_(KavroPalette::inkSecondary()) {
  setFixedSize(side, side);
  // Clicks pass through to whatever the spinner covers.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // 0 and 360 degrees are the same position, so the endless loop (count -1) has no visible seam;
  // one turn takes 0.9 seconds.
  turn_.setStartValue(0.0);
  turn_.setEndValue(360.0);
  turn_.setDuration(900);
  turn_.setLoopCount(-1);
  connect(&turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    angle_ = value.toDouble();
    update();
  });
  turn_.start();
}

void ProgressSpinner::setColor(const QColor& color) {
  color_ = color;
  update();
}

void ProgressSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  // A side of 16 gives a line of 2, and a side of 8 is raised from 1 to 1.5 so that the ring stays
  // visible. The ring is inset by half the line, since the pen is centred on it and would
  // otherwise be clipped.
  const double line = std::max(1.5, side / 8);
  const QRectF ring(line / 2 + (width() - side) / 2, line / 2 + (height() - side) / 2, side - line, side - line);
  QColor track = color_;
  // The track keeps the colour at a quarter of its own alpha, so a translucent colour of 0.8 gives
  // a track of 0.2.
  track.setAlphaF(color_.alphaF() * 0.25f);
  painter.setPen(QPen(track, line));
  painter.drawEllipse(ring);
  painter.setPen(QPen(color_, line, Qt::SolidLine, Qt::RoundCap));
  // Qt measures arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
  // negated angle therefore makes the 100-degree arc run clockwise: at 90 the start is -1440,
  // which is six o'clock.
  painter.drawArc(ring, static_cast<int>(-angle_ * 16), 100 * 16);
}

}  // namespace quillet::ui
