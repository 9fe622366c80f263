#include "ui/LibrarySectionPages.h"

namespace quillet::ui {

QWidget* makeRecentPage(const LibraryPageContext&, QWidget* parent) { return new QWidget(parent); }
QWidget* makeFavoritesPage(const LibraryPageContext&, QWidget* parent) { return new QWidget(parent); }
QWidget* makeLocalPage(const LibraryPageContext&, QWidget* parent) { return new QWidget(parent); }
QWidget* makeSearchResults(const LibraryPageContext&, QWidget* parent) { return new QWidget(parent); }
QWidget* makeLocalThemesSection(const LibraryPageContext&, const std::vector<library::LocalIconTheme>&,
                                QWidget* parent) {
  return new QWidget(parent);
}
ThemeCard* makeLocalThemeCard(const LibraryPageContext&, const library::LocalIconTheme& theme, QWidget* parent) {
  return new ThemeCard({theme.name, 0, false, {}, {}}, nullptr, parent);
}
ThemePreviewModel localThemePreview(const library::IconStorage&, const library::LocalIconTheme&) { return {}; }
QWidget* makeFavoriteThemeCard(const LibraryPageContext&, const library::ThemeFavorite&, QWidget* parent) {
  return new QWidget(parent);
}

LibraryPageContent::LibraryPageContent(LibraryPageContext context, QWidget* parent)
    : QWidget(parent), context_(context.resolved()) {}
void LibraryPageContent::rebuild() {}

}  // namespace quillet::ui
