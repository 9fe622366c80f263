/*
 * Small widgets for the library panel that paint their own text and symbols instead of using
 * labels and layouts. Constructors store the inputs and create any child spinner or button;
 * resizeEvent then places those children by hand, and paintEvent draws the rest around them. The
 * two share fixed offsets (16 for a symbol or spinner, 9 for the gap below or beside it), so a
 * number changed in one has to change in the other. Only the tab takes new inputs after
 * construction; the status row and the two blocks keep what they were built with. Clicks run the
 * callbacks handed in, and child widgets belong to their Qt parent.
 */
#include "ui/LibraryStatusViews.h"

#include <QPainter>
#include <QPainterPath>

namespace quillet::ui {
namespace {

// A plain text button drawn as a link: semibold 11-point text in accentTint.
class LinkButton final : public KavroPressButton {
 public:
  LinkButton(const std::string& title, QWidget* parent) : KavroPressButton(parent) {
    setText(QString::fromStdString(title));
    setAccessibleName(text());
    setFont(systemFont(font(), 11, QFont::DemiBold));
    // Measured after setText and setFont, since the size comes from both. A title 60 wide in a
    // font 14 high gives a button of 64 by 16.
    setFixedSize(fontMetrics().horizontalAdvance(text()) + 4, fontMetrics().height() + 2);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintLabel(QPainter& painter) override {
    painter.setFont(font());
    painter.setPen(KavroPalette::accentTint());
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
};

}  // namespace

// ---- LibraryTab ------------------------------------------------------------------------------------------------

LibraryTab::LibraryTab(std::string title, bool isSelected, std::function<void()> action, QWidget* parent)
    : KavroPressButton(parent) {
  setFixedHeight(28);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The connection is made once and reads action_ at the moment of the click, so setInputs can
  // swap the action without reconnecting. An empty action makes the click do nothing.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
  title_ = std::move(title);
  isSelected_ = isSelected;
  action_ = std::move(action);
  setAccessibleName(QString::fromStdString(title_));
  setAccessibleDescription(isSelected_ ? QStringLiteral("selected") : QString());
}

void LibraryTab::setInputs(std::string title, bool isSelected, std::function<void()> action) {
  // Taken before the early return below: two std::function values can't be compared, and the new
  // one may capture different state even when title and selection are the same.
  action_ = std::move(action);
  // The same title and selection again (the panel's state changed elsewhere, as with every search key): nothing
  // to announce or repaint.
  if (title == title_ && isSelected == isSelected_) return;
  if (title != title_) {
    title_ = std::move(title);
    setAccessibleName(QString::fromStdString(title_));
  }
  if (isSelected != isSelected_) {
    isSelected_ = isSelected;
    setAccessibleDescription(isSelected_ ? QStringLiteral("selected") : QString());
  }
  update();
}

bool LibraryTab::hitButton(const QPoint& position) const {
  // Same shape and radius as the selected fill in paintLabel, so a click in the cut-off corners
  // misses the tab.
  return roundedRectPath(QRectF(rect()), 8).contains(QPointF(position));
}

void LibraryTab::paintLabel(QPainter& painter) {
  if (isSelected_) painter.fillPath(roundedRectPath(QRectF(rect()), 8), KavroPalette::hoverFill());
  painter.setFont(systemFont(font(), 11, isSelected_ ? QFont::DemiBold : QFont::Medium));
  painter.setPen(isSelected_ ? KavroPalette::ink() : KavroPalette::inkSecondary());
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine,
                   painter.fontMetrics().elidedText(QString::fromStdString(title_), Qt::ElideRight, width()));
}

// ---- InlineLibraryStatus ---------------------------------------------------------------------------------------

InlineLibraryStatus::InlineLibraryStatus(std::optional<std::string> symbol, std::string title, bool showsProgress,
                                         std::optional<std::string> actionHelp, std::function<void()> action,
                                         QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), title_(std::move(title)), showsProgress_(showsProgress) {
  setMinimumHeight(40);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // Whether the spinner exists is fixed here; showsSpinner and the placing in resizeEvent test the
  // pointer, while painting tests the flag.
  if (showsProgress_) spinner_ = new ProgressSpinner(16, this);
  if (actionHelp && action) {
    retry_ = new KavroIconButton({"arrow.clockwise", *actionHelp, 24, 10, KavroIconButton::Tone::standard, false,
                                  std::move(action)},
                                 this);
  }
}

bool InlineLibraryStatus::showsSpinner() const { return spinner_ != nullptr; }

void InlineLibraryStatus::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Takes the slot paintEvent leaves free at the left: x 10, 16 wide. In a row 40 high it sits at
  // y 12.
  if (spinner_ != nullptr) spinner_->move(10, (height() - 16) / 2);
  if (retry_ != nullptr) retry_->move(width() - 6 - retry_->width(), (height() - retry_->height()) / 2);
}

void InlineLibraryStatus::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Inset by half a unit so that the border, 1 wide and centred on the path, stays inside the
  // widget instead of being cut at its edges.
  const QPainterPath shape = roundedRectPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8);
  painter.fillPath(shape, KavroPalette::well());
  painter.setPen(QPen(KavroPalette::hairline(), 1));
  painter.drawPath(shape);
  double x = 10;
  if (showsProgress_) {
    x += 16 + 9;
  } else if (symbol_) {
    drawSystemSymbol(painter, QRectF(x, (height() - 16) / 2.0, 16, 16), *symbol_, 12, KavroPalette::inkSecondary());
    x += 16 + 9;
  }
  // Space kept at the right for the button placed in resizeEvent. With a button 24 wide it is 6 +
  // 24 + 8 = 38, without one 14; in a row 200 wide with a symbol and that button the title gets
  // 200 - 35 - 38 = 127.
  const double trailing = 6 + (retry_ != nullptr ? retry_->width() + 8 : 8);
  painter.setFont(systemFont(font(), 11, QFont::Medium));
  painter.setPen(KavroPalette::inkSecondary());
  const QRectF titleRect(x, 0, std::max(0.0, width() - x - trailing), height());
  painter.drawText(titleRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   painter.fontMetrics().elidedText(QString::fromStdString(title_), Qt::ElideRight,
                                                    static_cast<int>(titleRect.width())));
}

// ---- EmptyLibraryState -----------------------------------------------------------------------------------------

EmptyLibraryState::EmptyLibraryState(std::string symbol, std::string title, std::optional<std::string> actionTitle,
                                     std::function<void()> action, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), title_(std::move(title)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // Adds up the parts paintEvent stacks, so the title font has to match the one used there. With a
  // title 15 high this is 50; a button 16 high adds 27, giving 77.
  int height = 26 + 9 + QFontMetrics(systemFont(font(), 12, QFont::DemiBold)).height();
  if (actionTitle && action) {
    button_ = new LinkButton(*actionTitle, this);
    connect(button_, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
    height += 9 + 2 + button_->height();
  }
  setMinimumHeight(height);
}

void EmptyLibraryState::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Held to the bottom edge while symbol and title stay at the top, so extra height widens the gap
  // above the button. At the minimum height that gap is 11.
  if (button_ != nullptr) button_->move((width() - button_->width()) / 2, height() - button_->height());
}

void EmptyLibraryState::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  drawSystemSymbol(painter, QRectF(0, 0, width(), 26), symbol_, 26, withOpacity(KavroPalette::inkSecondary(), 0.55));
  painter.setFont(systemFont(font(), 12, QFont::DemiBold));
  painter.setPen(KavroPalette::ink());
  const QRectF titleRect(18, 26 + 9, std::max(0, width() - 36), painter.fontMetrics().height());
  painter.drawText(titleRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, QString::fromStdString(title_));
}

// ---- LoadingLibraryState ---------------------------------------------------------------------------------------

LoadingLibraryState::LoadingLibraryState(std::string message, QWidget* parent)
    : QWidget(parent), message_(std::move(message)), spinner_(new ProgressSpinner(16, this)) {
  setMinimumHeight(90);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

void LoadingLibraryState::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int block = 16 + 9 + fontMetrics().height();
  spinner_->move((width() - 16) / 2, (height() - block) / 2);
}

void LoadingLibraryState::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(systemFont(font(), 11, QFont::Normal));
  painter.setPen(KavroPalette::inkSecondary());
  const int block = 16 + 9 + painter.fontMetrics().height();
  const QRect text(0, (height() - block) / 2 + 16 + 9, width(), painter.fontMetrics().height());
  painter.drawText(text, Qt::AlignHCenter | Qt::AlignTop, QString::fromStdString(message_));
}

KavroIconButton* makeRevertIconButton(std::function<void()> action, QWidget* parent) {
  return new KavroIconButton({"arrow.uturn.backward", "Remove manual icon changes from the selected items", 28, 12,
                              KavroIconButton::Tone::standard, false, std::move(action)},
                             parent);
}

}  // namespace quillet::ui
