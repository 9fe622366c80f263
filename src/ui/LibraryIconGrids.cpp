#include "ui/LibraryIconGrids.h"

namespace quillet::ui {

LibraryPageContext LibraryPageContext::resolved() const {
  LibraryPageContext copy = *this;
  if (!copy.applyHost) copy.applyHost = makeModelIconApplyHost(*model);
  if (!copy.installService) copy.installService = makeModelRemoteIconInstallService(*model);
  return copy;
}

QLabel* makeLibrarySectionTitle(const std::string& title, QWidget* parent) {
  return new QLabel(QString::fromStdString(title), parent);
}

LibraryIconGrid* makeLocalIconGrid(const LibraryPageContext&, const std::vector<library::Icon>&, QWidget* parent) {
  return new LibraryIconGrid(parent);
}

LibraryIconGrid* makeRemoteIconGrid(const LibraryPageContext&, const std::vector<library::RemoteIcon>&,
                                    QWidget* parent) {
  return new LibraryIconGrid(parent);
}

LibraryIconGrid* makeFavoritesGrid(const LibraryPageContext&, QWidget* parent) { return new LibraryIconGrid(parent); }

std::vector<library::RemoteIcon> favoriteRemoteIcons(const IconSelectorModel&) { return {}; }

ThemeCardGrid::ThemeCardGrid(QWidget* parent) : QWidget(parent) {}
void ThemeCardGrid::addCard(QWidget* card) { cards_.push_back(card); }
int ThemeCardGrid::heightForWidth(int) const { return 0; }
QSize ThemeCardGrid::sizeHint() const { return {}; }
QSize ThemeCardGrid::minimumSizeHint() const { return {}; }
void ThemeCardGrid::resizeEvent(QResizeEvent*) {}
void ThemeCardGrid::layoutCards() {}

ThemeCard* makeCollectionCardFor(const LibraryPageContext&, const library::RemoteTheme& theme, bool, QWidget* parent) {
  return new ThemeCard({theme.name, theme.iconCount, false, {}, {}}, nullptr, parent);
}

ThemeCardGrid* makeCollectionGrid(const LibraryPageContext&, const std::vector<library::RemoteTheme>&, bool,
                                  QWidget* parent) {
  return new ThemeCardGrid(parent);
}

QWidget* makeIconSection(const LibraryPageContext&, const std::string&, const std::vector<library::Icon>&,
                         QWidget* parent) {
  return new QWidget(parent);
}

QWidget* makeCollectionSection(const LibraryPageContext&, const std::string&, const std::vector<library::RemoteTheme>&,
                               QWidget* parent) {
  return new QWidget(parent);
}

}  // namespace quillet::ui
