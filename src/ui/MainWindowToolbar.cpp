/*
 * Builds the window's top bar and redraws it from a state that it does not own. Clicks, typing,
 * Escape and focus changes leave through the Actions callbacks, and the resulting state comes back
 * through update(), which pushes it into the widgets. The flag updating_ separates the two
 * directions: while update() runs, the text and focus changes that its own calls cause are not
 * reported as the user's. The constructor creates and wires the children first and ends with one
 * update() from an initial state, so the bar has its size and look before its owner calls in.
 */
#include "ui/MainWindowToolbar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/KavroControls.h"
#include "ui/model/KavroPalette.h"

namespace quillet::ui {

namespace {

constexpr int kFieldWidth = 184;
constexpr int kFieldHeight = 28;
constexpr int kTrailingPadding = 12;
// A fixed spacer of this width comes before the row's stretch, so the title keeps its distance
// from the controls on the right even when the stretch has shrunk to zero.
constexpr int kMinimumTitleGap = 12;

QString qText(const std::string& text) { return QString::fromStdString(text); }

// A member of Actions may be left empty. Invoking an empty std::function throws
// std::bad_function_call, so an unset action simply makes its button do nothing.
void call(const std::function<void()>& action) {
  if (action) action();
}

// A symbol drawn at a fixed size in a fixed frame.
class MagnifierSymbol final : public QWidget {
 public:
  explicit MagnifierSymbol(QWidget* parent) : QWidget(parent) { setFixedSize(20, kFieldHeight); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawSystemSymbol(painter, rect(), "magnifyingglass", 11, colorFromHex("#242428", 0.38));
  }
};

}  // namespace

// ---- FilterLineEdit --------------------------------------------------------------------------------------------

FilterLineEdit::FilterLineEdit(QWidget* parent) : QLineEdit(parent) {
  // Frame, focus ring and base colour are switched off because FilterField paints the rounded
  // background and the border itself; an opaque base would cover part of that background.
  setFrame(false);
  setPlaceholderText(QString::fromUtf8(kFilterPlaceholder));
  setFont(systemFont(font(), 12, QFont::Normal));
  setAttribute(Qt::WA_MacShowFocusRect, false);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Text, KavroPalette::ink());
  setPalette(palette);
}

void FilterLineEdit::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // Escape stops here: it is accepted and not handed to QLineEdit, so it does not travel on to a
    // parent widget.
    event->accept();
    if (onEscape) onEscape();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void FilterLineEdit::focusInEvent(QFocusEvent* event) {
  // The base class handles the event first, so the callback finds the line edit's own focus
  // handling done. focusOutEvent() keeps the same order.
  QLineEdit::focusInEvent(event);
  if (onFocusChanged) onFocusChanged(true);
}

void FilterLineEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (onFocusChanged) onFocusChanged(false);
}

// ---- FilterField -----------------------------------------------------------------------------------------------

FilterField::FilterField(QWidget* parent) : QWidget(parent) {
  setFixedSize(kFieldWidth, kFieldHeight);
  auto* layout = new QHBoxLayout(this);
  // The text field starts 28 from the left edge: a margin of 4, the magnifier's 20 and a spacing
  // of 4.
  layout->setContentsMargins(4, 0, 3, 0);
  layout->setSpacing(4);
  layout->addWidget(new MagnifierSymbol(this), 0, Qt::AlignVCenter);
  edit_ = new FilterLineEdit(this);
  layout->addWidget(edit_, 1, Qt::AlignVCenter);
  // Made without an action. The toolbar adds one through setInputs() once it has its Actions.
  clear_ = new KavroIconButton({"xmark", "Close filter", 24, 8, KavroIconButtonTone::standard, false, nullptr}, this);
  layout->addWidget(clear_, 0, Qt::AlignVCenter);
}

void FilterField::setFocusedLook(bool focused) {
  // Every toolbar update calls this, so an unchanged look must not cost a repaint. The update()
  // below is QWidget's repaint request, not the toolbar's method of that name.
  if (focused == focusedLook_) return;
  focusedLook_ = focused;
  update();
}

QColor FilterField::borderColor() const {
  return focusedLook_ ? KavroPalette::accentRing() : KavroPalette::divider();
}

void FilterField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A pen of width 1 is centred on its path, so the inset of one half keeps the whole stroke
  // inside the widget: at 184 × 28 the path runs from 0.5 to 183.5 across and from 0.5 to 27.5
  // down.
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QPainterPath shape = roundedRectPath(frame, 8);
  painter.fillPath(shape, KavroPalette::surface());
  painter.setPen(QPen(borderColor(), 1));
  painter.drawPath(shape);
}

// ---- MainWindowToolbar -----------------------------------------------------------------------------------------

MainWindowToolbar::MainWindowToolbar(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
  // Only the width is left to the layout; update() fixes the height from the title-bar metrics.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* band = new QVBoxLayout(this);
  band->setContentsMargins(0, 0, 0, 0);
  band->setSpacing(0);
  row_ = new QWidget(this);
  band->addWidget(row_);
  band->addStretch(1);
  rowLayout_ = new QHBoxLayout(row_);
  rowLayout_->setSpacing(4);

  using Tone = KavroIconButtonTone;
  back_ = new KavroIconButton(
      {"chevron.left", kBackHelp, 28, 12, Tone::standard, false, [this] { call(actions_.goBack); }}, row_);
  forward_ = new KavroIconButton(
      {"chevron.right", kForwardHelp, 28, 12, Tone::standard, false, [this] { call(actions_.goForward); }}, row_);
  title_ = new QLabel(row_);
  title_->setFont(systemFont(title_->font(), 13, QFont::DemiBold));
  // With QLabel's automatic format, a title that looks like HTML would be rendered as markup.
  title_->setTextFormat(Qt::PlainText);
  title_->setContentsMargins(6, 0, 0, 0);
  QPalette palette = title_->palette();
  palette.setColor(QPalette::WindowText, KavroPalette::ink());
  title_->setPalette(palette);
  title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  title_->setMinimumWidth(0);

  field_ = new FilterField(row_);
  field_->setVisible(false);
  filterButton_ = new KavroIconButton(
      {"magnifyingglass", kFilterButtonHelp, 28, 12, Tone::standard, false, [this] { call(actions_.focusSearch); }},
      row_);
  restoreAll_ = new KavroIconButton({"arrow.uturn.backward.circle", "No changed icons to restore", 28, 12,
                                     Tone::destructive, true, [this] { call(actions_.openRestoreAllConfirmation); }},
                                    row_);
  libraryToggle_ = new KavroIconButton({"sidebar.right", "Hide icon library", 28, 12, Tone::standard, false,
                                        [this] { call(actions_.toggleIconLibrary); }},
                                       row_);

  rowLayout_->addWidget(back_);
  rowLayout_->addWidget(forward_);
  rowLayout_->addWidget(title_);
  rowLayout_->addSpacing(kMinimumTitleGap);
  rowLayout_->addStretch(1);
  rowLayout_->addWidget(field_);
  rowLayout_->addWidget(filterButton_);
  rowLayout_->addWidget(restoreAll_);
  rowLayout_->addWidget(libraryToggle_);

  FilterLineEdit* edit = field_->lineEdit();
  // textEdited is emitted for the user's edits and not for setText(), so text that update() writes
  // does not come back as typing.
  connect(edit, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (!updating_ && actions_.setSearchText) actions_.setSearchText(text.toStdString());
  });
  edit->onEscape = [this] { call(actions_.resetSearch); };
  // update() moves the focus itself to match the state, and hiding a focused field moves it too.
  // The flag keeps such moves from being reported as the user's.
  edit->onFocusChanged = [this](bool focused) {
    if (!updating_ && actions_.setSearchFocused) actions_.setSearchFocused(focused);
  };
  // Read, changed and written back as a whole, so the symbol, help and sizes that FilterField
  // chose stay as they are.
  KavroIconButton::Inputs clear = field_->clearButton()->inputs();
  clear.action = [this] { call(actions_.clearOrCloseFilter); };
  field_->clearButton()->setInputs(clear);

  const MainWindowState initial = MainWindowState::initial("/");
  update(initial, toolbarLook(initial, {}), {});
}

void MainWindowToolbar::update(const MainWindowState& state, const ToolbarLook& look,
                               const RestoreAllButton& restoreAll) {
  updating_ = true;
  const WindowTitlebarMetrics& metrics = state.titlebar;
  // The controls row sits at the top of the title-bar band, controlsBandHeight high.
  setFixedHeight(static_cast<int>(metrics.height));
  rowLayout_->setContentsMargins(static_cast<int>(metrics.leadingInset), 0, kTrailingPadding, 0);
  row_->setFixedHeight(static_cast<int>(metrics.controlsBandHeight));

  auto inputs = [](KavroIconButton* button) { return button->inputs(); };
  KavroIconButton::Inputs back = inputs(back_);
  back.isDisabled = look.isBackDisabled;
  back_->setInputs(back);
  KavroIconButton::Inputs forward = inputs(forward_);
  forward.isDisabled = look.isForwardDisabled;
  forward_->setInputs(forward);
  title_->setText(qText(look.title));

  field_->setVisible(look.showsFilterField);
  filterButton_->setVisible(look.showsFilterButton);
  FilterLineEdit* edit = field_->lineEdit();
  // setText() puts the cursor at the end. When the user types in the middle of the text, the state
  // already holds the same string by the time it comes back, and this comparison leaves the cursor
  // where it is.
  if (edit->text().toStdString() != state.searchText) edit->setText(qText(state.searchText));
  KavroIconButton::Inputs clear = inputs(field_->clearButton());
  clear.help = look.filterClearHelp;
  field_->clearButton()->setInputs(clear);
  field_->setFocusedLook(look.showsFilterField && state.isSearchFocused);
  // Comes after setVisible(), because a field that is still hidden cannot take the focus at once.
  // The hasFocus() checks here and below leave a focus alone that already matches the state.
  if (look.showsFilterField && state.isSearchFocused && !edit->hasFocus()) edit->setFocus(Qt::OtherFocusReason);
  if (!state.isSearchFocused && edit->hasFocus()) edit->clearFocus();

  KavroIconButton::Inputs restore = inputs(restoreAll_);
  restore.isDisabled = !restoreAll.isAvailable;
  restore.help = restoreAll.help;
  restoreAll_->setInputs(restore);
  KavroIconButton::Inputs toggle = inputs(libraryToggle_);
  toggle.help = look.libraryToggleHelp;
  libraryToggle_->setInputs(toggle);
  // Cleared last: setFocus() and clearFocus() deliver their focus events before they return, so
  // those events still find the flag set.
  updating_ = false;
}

void MainWindowToolbar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), KavroPalette::well());
}

}  // namespace quillet::ui
