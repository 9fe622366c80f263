#include "ui/LibrarySearchBar.h"

namespace quillet::ui {

LibrarySearchField::LibrarySearchField(IconSelectorModel& model, QWidget* parent)
    : QWidget(parent), model_(model), edit_(new QLineEdit(this)) {}
bool LibrarySearchField::showsShortcutHint() const { return clear_ == nullptr; }
void LibrarySearchField::refresh() {}
void LibrarySearchField::paintEvent(QPaintEvent*) {}
bool LibrarySearchField::eventFilter(QObject* watched, QEvent* event) { return QWidget::eventFilter(watched, event); }

LibraryTabBar::LibraryTabBar(IconSelectorModel& model, QWidget* parent) : QWidget(parent), model_(model) {}
void LibraryTabBar::refresh() {}

}  // namespace quillet::ui
