/*
 * Builds the panel's top row once, then brings it up to date in place. The constructor makes the
 * widgets, ties their actions to the model and ends with refresh(), which derives the title, the
 * status and the Add button's state from the model and its icon actions. User actions only call
 * the model, and their effect shows at the next refresh(). The row connects to no model signal
 * here, so refresh() has to be called after a change. What was shown last is kept in shownFlash_,
 * so the title's colour animates only on a real change.
 */
#include "ui/LibraryPanelHeader.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVariantAnimation>

#include "mutations/IconActionController.h"
#include "ui/KavroControls.h"
#include "ui/LibraryStatusViews.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {

namespace {

inline constexpr int kHeaderHeight = 44;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The Add menu's label: "plus" and "Add" at 11 points semibold on a rounded well (radius 8) with a divider
// stroke, 8 points of padding on each side, 24 high; the whole shape takes the clicks.
class AddMenuButton final : public QToolButton {
 public:
  explicit AddMenuButton(QWidget* parent) : QToolButton(parent) {
    // The menu opens on the press itself, with no click action of its own. Focus comes by Tab
    // only, so a click leaves the keyboard focus where it is.
    setPopupMode(QToolButton::InstantPopup);
    setFixedHeight(24);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);
  }
  // Measures with the same font paintEvent draws with; the two must change together or the label
  // is cut off. A text 22 wide gives 8 + 11 + 4 + 22 + 8 = 53.
  QSize sizeHint() const override {
    const QFont font = systemFont(this->font(), 11, QFont::DemiBold);
    const int text = QFontMetrics(font).horizontalAdvance(QStringLiteral("Add"));
    return {8 + 11 + 4 + text + 8, 24};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1-wide outline on whole pixels, so it stays sharp and
    // inside the widget.
    const QPainterPath shape = roundedRectPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8);
    painter.fillPath(shape, KavroPalette::well());
    painter.setPen(QPen(KavroPalette::divider(), 1));
    painter.drawPath(shape);
    const QColor ink = isEnabled() ? KavroPalette::inkSecondary() : KavroPalette::inkDisabled();
    // Set after the well and outline are drawn, so a press dims only the symbol and the text.
    if (isDown()) painter.setOpacity(0.62);
    drawSystemSymbol(painter, QRectF(8, 0, 11, height()), "plus", 11, ink);
    painter.setFont(systemFont(font(), 11, QFont::DemiBold));
    painter.setPen(ink);
    painter.drawText(QRectF(8 + 11 + 4, 0, width() - 8 - 11 - 4 - 8, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     QStringLiteral("Add"));
  }
  // Clicks in the cut-off corners outside the rounded shape do not count as hits.
  bool hitButton(const QPoint& position) const override {
    return roundedRectPath(QRectF(rect()), 8).contains(QPointF(position));
  }
};

// The texts a widget shows and announces, set only when they change: setting the same one again would announce
// it again to assistive technologies (and queue a tool tip change) on every rebuild of the panel.
void setAccessibleNameIfChanged(QWidget& widget, const QString& name) {
  if (widget.accessibleName() != name) widget.setAccessibleName(name);
}
void setToolTipIfChanged(QWidget& widget, const QString& toolTip) {
  if (widget.toolTip() != toolTip) widget.setToolTip(toolTip);
}

// Changes one role in a copy of the label's palette. The palette thus holds the colour now on
// screen, even midway through an animation, and refresh() reads it back as a starting point.
void setTitleColour(QLabel& title, const QColor& colour) {
  QPalette palette = title.palette();
  palette.setColor(QPalette::WindowText, colour);
  title.setPalette(palette);
}

}  // namespace

// The model is held by reference and must outlive this row.
LibraryPanelHeader::LibraryPanelHeader(IconSelectorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setFixedHeight(kHeaderHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 0, 12, 0);
  row->setSpacing(8);

  title_ = new QLabel(this);
  title_->setFont(systemFont(font(), 13, QFont::DemiBold));
  title_->setTextFormat(Qt::PlainText);
  title_->setWordWrap(false);
  // The title's own width is ignored and it takes the space left over, so a long title cannot push
  // the buttons out of the row.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(title_, 1);
  titleAnimation_ = new QVariantAnimation(this);
  titleAnimation_->setEasingCurve(QEasingCurve::OutCubic);
  connect(titleAnimation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { setTitleColour(*title_, value.value<QColor>()); });
  row->addSpacing(4);

  spinner_ = new ProgressSpinner(16, this);
  row->addWidget(spinner_);
  revert_ = makeRevertIconButton(
      [this] {
        // The context is read at the click, not when the button is made, so the revert applies to
        // the items selected then. Any other kind of context does nothing.
        if (const auto* items = std::get_if<IconApplicationContext::Items>(&model_.applicationContext().value)) {
          // The set's order is its iteration order.
          model_.iconActions().revertIcons(std::vector<std::filesystem::path>(items->urls.begin(), items->urls.end()));
        }
      },
      this);
  row->addWidget(revert_);

  addButton_ = new AddMenuButton(this);
  addButton_->setToolTip(QString::fromUtf8(kAddMenuHelp));
  addButton_->setAccessibleName(QString::fromUtf8(kAddMenuAccessibilityLabel));
  menu_ = new QMenu(addButton_);
  // Entry 2 is passed over where the separator goes. The entries are indexed unchecked, so the
  // list needs at least four, in this order.
  const std::vector<std::string> titles = addMenuEntryTitles();
  menu_->addAction(qs(titles[0]), this, [this] { model_.showIconImporter(); });
  menu_->addAction(qs(titles[1]), this, [this] { model_.setShowingThemeImporter(true); });
  menu_->addSeparator();
  menu_->addAction(qs(titles[3]), this, [this] { model_.setShowingCodexSetup(true); });
  addButton_->setMenu(menu_);
  row->addWidget(addButton_);

  refresh();
}

void LibraryPanelHeader::refresh() {
  const IconSelectorLocalState& state = model_.state();
  const std::string title = headerTitle(model_.applicationContext(), model_.emptyContextTitle(), state.needsTargetFlash);
  const QString titleText = qs(title);
  title_->setText(titleText);  // (unchanged: nothing done)
  setAccessibleNameIfChanged(*title_, titleText);
  const QColor colour = state.needsTargetFlash ? KavroPalette::destructiveTint() : KavroPalette::ink();
  // The first refresh sets the colour at once; later ones animate only when the flash state flips,
  // so a repeated refresh leaves a running animation alone.
  if (!shownFlash_) {
    setTitleColour(*title_, colour);
  } else if (*shownFlash_ != state.needsTargetFlash) {
    titleAnimation_->stop();
    // Starting from the colour on screen lets a flash that ends early turn back without a jump.
    titleAnimation_->setStartValue(title_->palette().color(QPalette::WindowText));
    titleAnimation_->setEndValue(colour);
    titleAnimation_->setDuration(state.needsTargetFlash ? 120 : 150);
    titleAnimation_->start();
  }
  shownFlash_ = state.needsTargetFlash;

  mutations::IconActionController& actions = model_.iconActions();
  status_ = headerStatus(actions.isBusy(), actions.isReverting(), model_.applicationContext(),
                         [&actions](const std::filesystem::path& url) { return actions.hasRevertibleIconChange(url); });
  // The status has a single kind, so the spinner and the revert button are never both shown; any
  // other kind hides both.
  spinner_->setVisible(status_.kind == HeaderStatus::Kind::spinner);
  const QString spinnerHelp = qs(status_.spinnerHelp);
  setToolTipIfChanged(*spinner_, spinnerHelp);
  setAccessibleNameIfChanged(*spinner_, spinnerHelp);
  revert_->setVisible(status_.kind == HeaderStatus::Kind::revertButton);

  // Enabling or disabling repaints the button; an unchanged state leaves it as it is.
  addButton_->setEnabled(!model_.isLibraryBusy());
}

}  // namespace quillet::ui
