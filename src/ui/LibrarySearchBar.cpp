/*
 * Keeps the search field and the tab bar in step with the panel's model in both directions. User
 * input goes to the model, its stateChanged comes back, and each widget's refresh() writes the new
 * state into its controls. Comparisons with what is already shown, and the flags
 * updatingFromModel_ and refreshQueued_, keep this round trip from looping or repeating work. Both
 * hold the model through a guarded pointer and check it before use, since it may go first.
 */
#include "ui/LibrarySearchBar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "ui/DesktopConventions.h"
#include "ui/model/KavroPalette.h"
#include "ui/model/LibrarySearch.h"

namespace quillet::ui {

namespace {

// The magnifier at 12 points, medium weight, inkSecondary.
class SearchGlyph final : public QWidget {
 public:
  explicit SearchGlyph(QWidget* parent) : QWidget(parent) {
    setFixedSize(14, 14);
    // Clicks on the glyph pass through to the field behind it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawSystemSymbol(painter, rect(), "magnifyingglass", 12, KavroPalette::inkSecondary());
  }
};

}  // namespace

LibrarySearchField::LibrarySearchField(IconSelectorModel& model, QWidget* parent)
    : QWidget(parent), model_(&model), edit_(new QLineEdit(this)) {
  setFixedHeight(30);
  setAttribute(Qt::WA_Hover);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 0, 4, 0);
  row->setSpacing(8);
  row->addWidget(new SearchGlyph(this), 0, Qt::AlignVCenter);

  edit_->setFrame(false);
  edit_->setPlaceholderText("Search library");
  edit_->setFont(systemFont(edit_->font(), 12, QFont::Normal));
  edit_->setAccessibleName("Search library");
  QPalette palette = edit_->palette();
  // The editor has no background of its own, so the well drawn by paintEvent shows through.
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Text, KavroPalette::ink());
  palette.setColor(QPalette::PlaceholderText, KavroPalette::inkSecondary());
  edit_->setPalette(palette);
  // The native focus ring is off because paintEvent outlines the whole row instead.
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  edit_->installEventFilter(this);
  row->addWidget(edit_, 1, Qt::AlignVCenter);

  clear_ = new KavroIconButton({"xmark", "Clear search", 24, 8, KavroIconButton::Tone::standard, false,
                                [this] {
                                  // Only the model is changed; the editor is emptied when
                                  // stateChanged brings refresh() around.
                                  if (model_) model_->setSearchText(std::string());
                                }},
                               this);
  clear_->setFocusPolicy(Qt::NoFocus);  // clearing keeps the keyboard focus where it is
  row->addWidget(clear_, 0, Qt::AlignVCenter);

  auto* hint = new QLabel(menuShortcutHint(app::AppModelIntent::Kind::focusIconLibrary), this);
  QFont hintFont = systemFont(hint->font(), 10, QFont::Medium);
  hintFont.setStyleHint(QFont::SansSerif);
  hint->setFont(hintFont);
  QPalette hintPalette = hint->palette();
  hintPalette.setColor(QPalette::WindowText, withOpacity(KavroPalette::inkSecondary(), 0.65));
  hint->setPalette(hintPalette);
  hint_ = hint;
  row->addWidget(hint_, 0, Qt::AlignVCenter);

  // textEdited reports typing but not setText, so text written by refresh() is not sent back; the
  // flag guards the same path a second time.
  connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (!updatingFromModel_ && model_) model_->setSearchText(text.toStdString());
  });
  connect(model_, &IconSelectorModel::stateChanged, this, &LibrarySearchField::refresh);
  refresh();
}

// Asks for the hint's own hidden flag, not isVisible(), so the answer holds even while the panel
// is off screen.
bool LibrarySearchField::showsShortcutHint() const { return !hint_->isHidden(); }

void LibrarySearchField::refresh() {
  if (!model_) return;
  const IconSelectorLocalState& state = model_->state();
  const QString text = QString::fromStdString(state.searchText);
  // Equal text is left alone: setText would move the cursor to the end and drop the selection and
  // undo history on every key typed.
  if (edit_->text() != text) {
    updatingFromModel_ = true;
    edit_->setText(text);
    updatingFromModel_ = false;
  }
  const bool hasText = !state.searchText.empty();
  // The clear button and the hint take turns: exactly one of them is set to show.
  clear_->setVisible(hasText);
  hint_->setVisible(!hasText);
  // Focus is only given here, never taken away: a false state leaves the editor's focus as it is.
  // The resulting FocusIn reports true again through eventFilter.
  if (state.isSearchFocused && !edit_->hasFocus()) edit_->setFocus(Qt::OtherFocusReason);
  // The field's own drawing (its well and the ring of the focus) changes with the focus only.
  if (paintedFocus_ != state.isSearchFocused) {
    // Noted before the repaint happens, so further state changes with the same focus do not ask
    // for another.
    paintedFocus_ = state.isSearchFocused;
    update();
  }
}

void LibrarySearchField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QPainterPath shape = roundedRectPath(bounds, 8);
  painter.fillPath(shape, KavroPalette::well());
  // Without a model the editor's real focus decides the outline. The value drawn is recorded for
  // refresh() to compare with.
  const bool focused = model_ ? model_->state().isSearchFocused : edit_->hasFocus();
  paintedFocus_ = focused;
  painter.setPen(QPen(focused ? KavroPalette::accentRing() : KavroPalette::divider(), 1));
  painter.drawPath(shape);
}

// Reports the editor's focus changes to the model and passes the event on, so the editor still
// handles it itself.
bool LibrarySearchField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && model_) {
    if (event->type() == QEvent::FocusIn) model_->setSearchFocused(true);
    if (event->type() == QEvent::FocusOut) model_->setSearchFocused(false);
  }
  return QWidget::eventFilter(watched, event);
}

// Makes one tab per definition in the same order; the later code relies on tabs_[i] belonging to
// definitions[i].
LibraryTabBar::LibraryTabBar(IconSelectorModel& model, QWidget* parent) : QWidget(parent), model_(&model) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  for (const LibraryTabDefinition& definition : libraryTabDefinitions()) {
    const LibraryRoute route = definition.route;
    auto* tab = new LibraryTab(definition.title, false, [this, route] {
      if (model_) selectTab(*model_, route);
    }, this);
    tab->setAccessibleName(definition.title);
    tabs_.push_back(tab);
    row->addWidget(tab, 1, Qt::AlignVCenter);
  }
  // A tab's own action changes the state, and refreshing replaces the tabs' actions: a refresh waits for the event
  // loop. A change that leaves every tab's selection as shown (as every search key does) asks for none.
  connect(model_, &IconSelectorModel::stateChanged, this, [this] {
    // One waiting refresh covers all changes until it runs, because it reads the state at that
    // time.
    if (refreshQueued_ || !model_) return;
    const std::vector<LibraryTabDefinition>& definitions = libraryTabDefinitions();
    bool changed = false;
    // Stops at the first tab that differs. Going from the first tab to the second already differs
    // at i = 0, and that is enough to ask for a refresh.
    for (std::size_t i = 0; i < tabs_.size() && !changed; ++i) {
      changed = tabs_[i]->isSelectedTab() != isLibraryTabSelected(definitions[i].kind, model_->state());
    }
    if (!changed) return;
    refreshQueued_ = true;
    QMetaObject::invokeMethod(this, &LibraryTabBar::refresh, Qt::QueuedConnection);
  });
  refresh();
}

void LibraryTabBar::refresh() {
  // Cleared first, so a change made from here on can queue the next refresh, and an early return
  // does not leave the flag set.
  refreshQueued_ = false;
  if (!model_) return;
  const std::vector<LibraryTabDefinition>& definitions = libraryTabDefinitions();
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    const LibraryTabDefinition& definition = definitions[i];
    const LibraryRoute route = definition.route;
    tabs_[i]->setInputs(definition.title, isLibraryTabSelected(definition.kind, model_->state()), [this, route] {
      if (model_) selectTab(*model_, route);
    });
  }
}

}  // namespace quillet::ui
