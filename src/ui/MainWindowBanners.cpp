/*
 * Turns plain banner values into a stack of 40-point rows, and click results back into a single
 * callback. MainWindowBanners::setRows rebuilds the stack when the values differ, and each
 * MainWindowBannerRow builds its widgets once from its own copy of a banner. A click on a row's
 * button passes that button's action to the callback the stack was given. SetupGuideBannerRow
 * stands apart from the stack: it shares the look and the helpers, but changes its message in
 * place and runs an action of its own.
 */
#include "ui/MainWindowBanners.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/AppLog.h"
#include "platform/Logger.h"
#include "ui/KavroControls.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {

namespace {

constexpr int kRowHeight = 40;
constexpr int kHorizontalPadding = 14;
constexpr int kSpacing = 10;
constexpr int kMinimumGap = 12;
constexpr int kProgressBarWidth = 92;
// QProgressBar counts in whole numbers, so fractions are shown in thousandths.
constexpr int kProgressSteps = 1000;

QString qText(const std::string& text) { return QString::fromStdString(text); }

QColor tertiaryInk() { return colorFromHex("#242428", 0.38); }

// Sets both text roles, as labels draw with WindowText and buttons with ButtonText; the rest of
// the widget's palette stays as it was.
void setTextColor(QWidget& widget, const QColor& color) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  widget.setPalette(palette);
}

// Draws its title in the same font that sizeHint measures, so a font change moves both together.
// The accessible name is taken from the title at construction and doesn't follow a later setText.
class BannerTextButton final : public KavroPressButton {
 public:
  BannerTextButton(const std::string& title, QWidget* parent) : KavroPressButton(parent) {
    setText(qText(title));
    setFont(systemFont(font(), 12, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(text());
  }
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 4, metrics.height() + 4};
  }

 protected:
  void paintLabel(QPainter& painter) override {
    painter.setFont(font());
    painter.setPen(KavroPalette::accentTint());
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
};

// A symbol tinted with its colour, 14 points in a 16-point square.
class BannerSymbol final : public QWidget {
 public:
  BannerSymbol(std::string name, QColor color, QWidget* parent)
      : QWidget(parent), name_(std::move(name)), color_(std::move(color)) {
    setFixedSize(16, 16);
    setAccessibleName(qText(name_));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawSystemSymbol(painter, rect(), name_, 14, color_);
  }

 private:
  std::string name_;
  QColor color_;
};

QLabel* makeTextLabel(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(qText(text), parent);
  label->setFont(systemFont(label->font(), 12, QFont::Medium));
  setTextColor(*label, KavroPalette::inkSecondary());
  // Without this QLabel guesses the format, and a message holding tags would be rendered as rich
  // text.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

// Gives code outside the unnamed namespace this button without its type; the parent owns the
// result.
QAbstractButton* makeBannerTextButton(const std::string& title, QWidget* parent) {
  return new BannerTextButton(title, parent);
}

// ---- MainWindowBannerRow ---------------------------------------------------------------------------------------

MainWindowBannerRow::MainWindowBannerRow(WindowBanner row, std::function<void(WindowBannerAction)> onAction,
                                         QWidget* parent)
    : QWidget(parent), row_(std::move(row)) {
  setFixedHeight(kRowHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kHorizontalPadding, 0, kHorizontalPadding, 0);
  layout->setSpacing(kSpacing);

  // A new kind must set leading_ too, since it goes into the layout right after the switch.
  switch (row_.leading.kind) {
    case WindowBannerLeading::Kind::symbol:
      leading_ = new BannerSymbol(row_.leading.symbol, colorFromHex(row_.leading.colorHex), this);
      break;
    case WindowBannerLeading::Kind::spinner:
      leading_ = new ProgressSpinner(14, this);
      break;
    case WindowBannerLeading::Kind::progressBar: {
      bar_ = new QProgressBar(this);
      bar_->setFixedWidth(kProgressBarWidth);
      bar_->setFixedHeight(6);
      bar_->setTextVisible(false);
      bar_->setRange(0, kProgressSteps);
      // A maximum of zero or less counts as 1, which keeps the division defined. The clamp then
      // holds the bar in range: 3 of 8 gives 0.375 and step 375, while 12 of 8 gives 1.5, clamped
      // to step 1000.
      const double maximum = row_.leading.maximum > 0 ? row_.leading.maximum : 1;
      const double fraction = std::clamp(row_.leading.value / maximum, 0.0, 1.0);
      bar_->setValue(static_cast<int>(std::lround(fraction * kProgressSteps)));
      leading_ = bar_;
      break;
    }
  }
  layout->addWidget(leading_, 0, Qt::AlignVCenter);

  auto* texts = new QWidget(this);
  auto* textLayout = new QVBoxLayout(texts);
  textLayout->setContentsMargins(0, 0, 0, 0);
  textLayout->setSpacing(1);
  text_ = makeTextLabel(row_.text, texts);
  // Ignored takes the text's width out of the row's minimum, so a long message can't force the
  // window wider; the label gets what width is left.
  text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  if (row_.textLineLimit > 1) {
    text_->setWordWrap(true);
    // Measured in the font makeTextLabel has already set: with a line spacing of 15 and a limit of
    // 2, the label stops at 30.
    text_->setMaximumHeight(QFontMetrics(text_->font()).lineSpacing() * row_.textLineLimit);
  }
  textLayout->addWidget(text_);
  if (row_.secondaryLine) {
    secondary_ = new QLabel(qText(*row_.secondaryLine), texts);
    secondary_->setTextFormat(Qt::PlainText);
    secondary_->setFont(systemFont(secondary_->font(), 11, QFont::Normal));
    setTextColor(*secondary_, tertiaryInk());
    // The line can be cut off in a narrow window, so the tooltip carries the full text.
    secondary_->setToolTip(qText(*row_.secondaryLine));
    secondary_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    textLayout->addWidget(secondary_);
  }
  layout->addWidget(texts, 1, Qt::AlignVCenter);
  // The layout already puts 10 between the texts and the first button; this adds 2 to reach the
  // gap of 12. kMinimumGap must not drop below kSpacing, or the spacer turns negative.
  layout->addSpacing(kMinimumGap - kSpacing);

  for (const WindowBannerButton& button : row_.buttons) {
    QAbstractButton* widget = nullptr;
    if (button.style == WindowBannerButton::Style::text) {
      widget = makeBannerTextButton(button.title, this);
      if (!button.help.empty()) widget->setToolTip(qText(button.help));
    } else {
      widget = new KavroIconButton({"xmark", button.help, 24, 9, KavroIconButtonTone::standard, false, nullptr}, this);
    }
    const WindowBannerAction action = button.action;
    // Captures copies, because the constructor's parameter and the loop's variables are gone by
    // the time of a click.
    connect(widget, &QAbstractButton::clicked, this, [onAction, action] {
      if (onAction) onAction(action);
    });
    layout->addWidget(widget, 0, Qt::AlignVCenter);
    // Kept in the order of row_.buttons, which buttonFor relies on to match a widget to its action
    // by index.
    buttons_.push_back(widget);
  }
  setAccessibleName(text_->text());
}

// Returns the first button when several share the action, and null when none has it.
QAbstractButton* MainWindowBannerRow::buttonFor(WindowBannerAction action) const {
  for (std::size_t index = 0; index < buttons_.size() && index < row_.buttons.size(); ++index) {
    if (row_.buttons[index].action == action) return buttons_[index];
  }
  return nullptr;
}

void MainWindowBannerRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), KavroPalette::surface());
}

// ---- MainWindowBanners -----------------------------------------------------------------------------------------

MainWindowBanners::MainWindowBanners(std::function<void(WindowBannerAction)> onAction, QWidget* parent)
    : QWidget(parent), onAction_(std::move(onAction)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setVisible(false);
}

// Equal rows return early, so spinners and a button being pressed are left alone. Any difference
// replaces all the rows, not just the changed one.
void MainWindowBanners::setRows(std::vector<WindowBanner> rows) {
  if (rows == rows_) return;
  rows_ = std::move(rows);
  while (QLayoutItem* item = layout_->takeAt(0)) {
    // takeAt hands over the layout item but not its widget, so the two are released separately.
    // The old row stays a child until the event loop deletes it, but rowWidgets reads the layout
    // and no longer finds it.
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  for (const WindowBanner& row : rows_) {
    // A divider goes above each row, the first included, so two rows make four layout items.
    auto* divider = new KavroDivider(this);
    // Old rows go with deleteLater: a button may remove its own row while it is being clicked.
    auto* widget = new MainWindowBannerRow(row, onAction_, this);
    layout_->addWidget(divider);
    layout_->addWidget(widget);
    // Shown at once, not on a later turn of the event loop, so the next paint already shows the new rows.
    if (isVisible()) {
      divider->show();
      widget->show();
    }
  }
  // Showing a hidden stack also shows the children just added; with no rows it hides and takes up
  // no room.
  setVisible(!rows_.empty());
  // What the window now shows, in the debug log of a run.
  std::string shown;
  // Rows "Saving" and "Offline", the latter with the second line "Retrying", log as "Saving |
  // Offline - Retrying".
  for (const WindowBanner& row : rows_) {
    shown += (shown.empty() ? "" : " | ") + row.text + (row.secondaryLine ? " - " + *row.secondaryLine : "");
  }
  platform::Logger(app::AppLog::subsystem(), "window")
      .debug("Window banners: {}", {platform::pub(shown.empty() ? std::string("none") : shown)});
}

// Lists the rows from top to bottom; the cast yields null for dividers, which drops them. The
// pointers hold only until setRows next gets different rows.
std::vector<MainWindowBannerRow*> MainWindowBanners::rowWidgets() const {
  std::vector<MainWindowBannerRow*> result;
  for (int index = 0; index < layout_->count(); ++index) {
    if (auto* row = qobject_cast<MainWindowBannerRow*>(layout_->itemAt(index)->widget())) result.push_back(row);
  }
  return result;
}

// The first row of the kind, or null; the pointer lasts no longer than those of rowWidgets.
MainWindowBannerRow* MainWindowBanners::rowWidget(WindowBannerKind kind) const {
  for (MainWindowBannerRow* row : rowWidgets()) {
    if (row->row().kind == kind) return row;
  }
  return nullptr;
}

// ---- SetupGuideBannerRow ---------------------------------------------------------------------------------------

SetupGuideBannerRow::SetupGuideBannerRow(Reason reason, std::string displayName, std::function<void()> action,
                                         QWidget* parent)
    : QWidget(parent), reason_(reason), displayName_(std::move(displayName)), action_(std::move(action)) {
  setFixedHeight(kRowHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kHorizontalPadding, 0, kHorizontalPadding, 0);
  layout->setSpacing(kSpacing);
  layout->addWidget(new ProgressSpinner(14, this), 0, Qt::AlignVCenter);
  // message() reads reason_ and displayName_, both already set by the initialiser list.
  message_ = makeTextLabel(message(), this);
  message_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(message_, 1, Qt::AlignVCenter);
  layout->addSpacing(kMinimumGap - kSpacing);
  button_ = makeBannerTextButton(kOpenSystemSettingsTitle, this);
  connect(button_, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
  layout->addWidget(button_, 0, Qt::AlignVCenter);
  // Assistive technologies read the message and the button together.
  setAccessibleName(message_->text() + QStringLiteral(", ") + button_->text());
}

// Changes the text in place, so the spinner and button live on. reason_ must be stored before
// message() is called, and the accessible name is rebuilt because it contains the message.
void SetupGuideBannerRow::setReason(Reason reason) {
  if (reason == reason_) return;
  reason_ = reason;
  message_->setText(qText(message()));
  setAccessibleName(message_->text() + QStringLiteral(", ") + button_->text());
}

std::string SetupGuideBannerRow::message() const { return setupGuideBannerMessage(reason_, displayName_); }

void SetupGuideBannerRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), KavroPalette::surface());
}

}  // namespace quillet::ui
