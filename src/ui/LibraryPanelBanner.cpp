/*
 * Draws a feedback strip at the bottom of its parent: a symbol, a message, action buttons and a
 * close button. setContent takes the content and the callbacks together, rebuilds the buttons from
 * bannerActions and shows or hides the widget. relayout then picks a one-row or a stacked form
 * from the current width and sets the widget's height itself, and resizeEvent runs it again.
 * Clicks reach the callbacks through actions_, and paintEvent draws only the box behind the child
 * widgets.
 */
#include "ui/LibraryPanelBanner.h"

#include <algorithm>

#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QTextLayout>

#include "ui/KavroControls.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The outer margins lie outside the painted box and the inner ones between box and contents, so
// the contents get the widget's width less 48. There is no outer margin at the top.
inline constexpr int kOuterHorizontal = 12;
inline constexpr int kOuterBottom = 12;
inline constexpr int kInnerHorizontal = 12;
inline constexpr int kInnerVertical = 7;
inline constexpr int kSymbolSide = 13;
inline constexpr int kRowSpacing = 9;
inline constexpr int kActionSpacing = 10;
inline constexpr int kButtonHeight = 24;

// text broken into at most two lines of width points in font; what does not fit ends the second line with "…".
QString twoLines(const QString& text, const QFont& font, int width) {
  const QFontMetrics metrics(font);
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList lines;
  int consumed = 0;
  while (lines.size() < 2) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The line has no length until it is given a width, so this must come before textStart and
    // textLength are used.
    line.setLineWidth(width);
    consumed = line.textStart() + line.textLength();
    lines << text.mid(line.textStart(), line.textLength()).trimmed();
    if (lines.size() == 2 && consumed < text.size()) {
      // Elides everything from the start of the second line, not just that line's own words, so
      // the cut falls as late as the width allows.
      lines.back() = metrics.elidedText(text.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
    }
  }
  layout.endLayout();
  return lines.join(QLatin1Char('\n'));
}

// A banner action: the symbol and title at 11 points semibold in accentTint, 24 high, its whole rectangle
// clickable.
class BannerActionButton final : public KavroPressButton {
 public:
  BannerActionButton(const BannerAction& action, QWidget* parent) : KavroPressButton(parent), action_(action) {
    setToolTip(qs(action.help));
    setAccessibleName(qs(action.title));
    setText(qs(action.title));
    // sizeHint reads action_, which the initializer list has already filled. The width is fixed
    // here once, and relayout relies on it.
    setFixedSize(sizeHint());
  }
  QSize sizeHint() const override {
    const QFont font = systemFont(this->font(), 11, QFont::DemiBold);
    return {11 + 4 + QFontMetrics(font).horizontalAdvance(qs(action_.title)), kButtonHeight};
  }

 protected:
  void paintLabel(QPainter& painter) override {
    painter.setRenderHint(QPainter::Antialiasing);
    drawSystemSymbol(painter, QRectF(0, 0, 11, height()), action_.symbol, 11, KavroPalette::accentTint());
    painter.setFont(systemFont(font(), 11, QFont::DemiBold));
    painter.setPen(KavroPalette::accentTint());
    // The 15 is the symbol's 11 plus the gap of 4 counted in sizeHint; change them together or the
    // title is clipped.
    painter.drawText(QRectF(15, 0, width() - 15, height()), Qt::AlignVCenter | Qt::AlignLeft, qs(action_.title));
  }

 private:
  BannerAction action_;
};

// The close button: "xmark" at 8 points semibold in inkDisabled, in a 24 × 24 frame.
class DismissButton final : public KavroPressButton {
 public:
  explicit DismissButton(QWidget* parent) : KavroPressButton(parent) {
    setFixedSize(kButtonHeight, kButtonHeight);
    setToolTip(QString::fromUtf8(kDismissFeedbackHelp));
    setAccessibleName(QString::fromUtf8(kDismissFeedbackAccessibilityLabel));
  }

 protected:
  void paintLabel(QPainter& painter) override {
    painter.setRenderHint(QPainter::Antialiasing);
    drawSystemSymbol(painter, QRectF(rect()), "xmark", 8, KavroPalette::inkDisabled());
  }
};

}  // namespace

LibraryFeedbackBanner::LibraryFeedbackBanner(QWidget* parent) : QWidget(parent) {
  symbol_ = new QLabel(this);
  symbol_->setFixedSize(kSymbolSide, kSymbolSide);
  message_ = new QLabel(this);
  message_->setTextFormat(Qt::PlainText);
  message_->setFont(systemFont(font(), 11, QFont::Medium));
  QPalette palette = message_->palette();
  palette.setColor(QPalette::WindowText, KavroPalette::ink());
  message_->setPalette(palette);
  auto* dismiss = new DismissButton(this);
  // The callback is looked up at click time, so setContent can swap actions_ without connecting
  // again. An empty callback makes the click do nothing.
  connect(dismiss, &QAbstractButton::clicked, this, [this] {
    if (actions_.dismiss) actions_.dismiss();
  });
  dismiss_ = dismiss;
  setAccessibleName(QStringLiteral("Feedback"));
  hide();
}

void LibraryFeedbackBanner::setContent(std::optional<FeedbackBannerContent> content, Actions actions) {
  const bool same = content == content_;
  // Taken over even when the content is equal, since callbacks may change while the message stays;
  // the existing buttons then call the new ones.
  actions_ = std::move(actions);
  // Equal content is skipped only if visibility already agrees with it: content and shown, or no
  // content and hidden. If the two disagree, for example after an outside hide(), the banner is
  // built again.
  if (same && content_.has_value() != isHidden()) return;
  content_ = std::move(content);
  // A button may be the sender of the click that led here: hide it now, delete it later.
  for (QAbstractButton* button : buttons_) {
    // A hidden button also stops answering its shortcut, so an old undo button does not compete
    // with a new one for Ctrl+Z before it is deleted.
    button->hide();
    button->deleteLater();
  }
  buttons_.clear();
  if (!content_) {
    hide();
    return;
  }
  const QColor tint = content_->tint == FeedbackBannerContent::Tint::warning ? KavroPalette::warning()
                                                                             : KavroPalette::destructiveTint();
  // Drawn at 26 × 26 pixels and marked below as ratio 2, so it fills the 13 × 13 label and stays
  // sharp on high-density screens.
  QPixmap symbol(kSymbolSide * 2, kSymbolSide * 2);
  symbol.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is given its ratio and handed to the
    // label; the drawing therefore uses plain pixel coordinates.
    QPainter painter(&symbol);
    painter.setRenderHint(QPainter::Antialiasing);
    drawSystemSymbol(painter, QRectF(0, 0, kSymbolSide * 2, kSymbolSide * 2), content_->symbol, kSymbolSide * 2, tint);
  }
  symbol.setDevicePixelRatio(2);
  symbol_->setPixmap(symbol);
  symbol_->setAccessibleName(QString());
  message_->setText(qs(content_->message));
  message_->setToolTip(qs(content_->message));
  for (const BannerAction& action : bannerActions(*content_)) {
    auto* button = new BannerActionButton(action, this);
    switch (action.kind) {
      case BannerAction::Kind::loginItems:
        connect(button, &QAbstractButton::clicked, this, [this] {
          if (actions_.openLoginItems) actions_.openLoginItems();
        });
        break;
      case BannerAction::Kind::undo:
        // Must follow the constructor: QAbstractButton::setText resets the shortcut. Qt maps CTRL
        // to the Command key on macOS.
        button->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
        connect(button, &QAbstractButton::clicked, this, [this] {
          if (actions_.undo) actions_.undo();
        });
        break;
      case BannerAction::Kind::privacySecurity:
        connect(button, &QAbstractButton::clicked, this, [this] {
          if (actions_.openPrivacySecurity) actions_.openPrivacySecurity();
        });
        break;
    }
    // A child created under a parent that is already visible stays hidden until shown explicitly.
    button->show();
    buttons_.push_back(button);
  }
  show();
  // Needed even after show(), because new content at an unchanged size brings no resize event.
  relayout();
}

void LibraryFeedbackBanner::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

// Places the children for the current width and derives the height from them. The result does not
// depend on the present height, so the nested call that setFixedHeight can cause through
// resizeEvent arrives at the same height and stops there.
void LibraryFeedbackBanner::relayout() {
  if (!content_) return;
  const int inner = width() - 2 * kOuterHorizontal - 2 * kInnerHorizontal;
  const QFontMetrics metrics(message_->font());
  const QString full = qs(content_->message);
  // An earlier stacked pass may have left broken or elided text in the label, so the full message
  // is put back first.
  message_->setText(full);
  const int messageWidth = metrics.horizontalAdvance(full);
  int actionsWidth = 0;
  // The gap is added only from the second button on: widths 60 and 80 give 60 + 80 + 10 = 150.
  for (QAbstractButton* button : buttons_) actionsWidth += button->width() + (actionsWidth > 0 ? kActionSpacing : 0);
  // Without buttons this is the message plus 61, so at width 360, where inner is 312, a message up
  // to 251 wide stays on one row. A button 60 wide takes 69 more and lowers that to 182.
  const int oneLine = kSymbolSide + kRowSpacing + messageWidth + kRowSpacing + 6 +
                      (buttons_.empty() ? 0 : actionsWidth + kRowSpacing) + kButtonHeight;
  stacked_ = oneLine > inner;
  const int left = kOuterHorizontal + kInnerHorizontal;
  const int right = width() - kOuterHorizontal - kInnerHorizontal;
  const int lineHeight = metrics.lineSpacing();
  int bannerHeight;
  if (!stacked_) {
    const int rowHeight = kButtonHeight;
    const int top = kInnerVertical;
    symbol_->move(left, top + (rowHeight - kSymbolSide) / 2);
    message_->setWordWrap(false);
    message_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    message_->setGeometry(left + kSymbolSide + kRowSpacing, top, messageWidth + 2, rowHeight);
    dismiss_->move(right - kButtonHeight, top);
    int x = right - kButtonHeight - kRowSpacing;
    // Placed from the right edge backwards, so the buttons still read left to right in the order
    // of buttons_.
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) {
      x -= (*it)->width();
      (*it)->move(x, top);
      x -= kActionSpacing;
    }
    bannerHeight = kInnerVertical * 2 + rowHeight;
  } else {
    const int top = kInnerVertical;
    // Centres the symbol on the first text line, not on the whole message, and one lower.
    symbol_->move(left, top + 1 + (lineHeight - kSymbolSide) / 2);
    const int messageLeft = left + kSymbolSide + kRowSpacing;
    const int messageRight = right - kButtonHeight - 4;
    const int messageWidthAvailable = std::max(20, messageRight - messageLeft);
    // The lines are broken here, not by the label, so that the label's height holds exactly what it draws.
    message_->setWordWrap(false);
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message_->setText(twoLines(full, message_->font(), messageWidthAvailable));
    const int messageHeight = message_->sizeHint().height();
    message_->setGeometry(messageLeft, top, messageWidthAvailable, messageHeight);
    dismiss_->move(right - kButtonHeight, top);
    // The first row is never lower than the close button, even for a single short line of text.
    int firstRow = std::max(messageHeight, kButtonHeight);
    bannerHeight = kInnerVertical * 2 + firstRow;
    if (!buttons_.empty()) {
      const int y = top + firstRow + 6;
      int x = right;
      for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) {
        x -= (*it)->width();
        (*it)->move(x, y);
        x -= kActionSpacing;
      }
      bannerHeight += 6 + kButtonHeight;
    }
  }
  const int oldHeight = height();
  // One row gives 7 + 24 + 7 = 38 for the box and 50 with the bottom margin.
  setFixedHeight(bannerHeight + kOuterBottom);
  // The banner sits on the bottom edge of the panel: a new height keeps it there.
  if (height() != oldHeight && parentWidget() != nullptr) move(x(), parentWidget()->height() - height());
  update();
}

void LibraryFeedbackBanner::paintEvent(QPaintEvent*) {
  if (!content_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the 1-wide outline on whole pixels: at height 50 the box runs from
  // 0.5 to 37.5 and its stroke covers 0 to 38.
  const QRectF box(kOuterHorizontal + 0.5, 0.5, width() - 2 * kOuterHorizontal - 1, height() - kOuterBottom - 1);
  const QPainterPath shape = roundedRectPath(box, 12);
  painter.fillPath(shape, KavroPalette::surface());
  painter.setPen(QPen(KavroPalette::divider(), 1));
  painter.drawPath(shape);
}

}  // namespace quillet::ui
