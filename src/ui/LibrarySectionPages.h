#pragma once
// The pages of the "Recent", "Local" and "Favorites" tabs with their empty states, the local theme cards and
// previews, the search results, and LibraryPageContent: the panel's content row, which shows the search results
// or the page of the route and rebuilds itself when the panel's state or shared objects change.
// Main thread only.
#include <optional>
#include <vector>

#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include "library/LibraryRecords.h"
#include "ui/LibraryIconGrids.h"
#include "ui/ThemeViews.h"

namespace quillet::library {
class IconStorage;
}

namespace quillet::ui {

// A page that updates itself in place from the panel's model and shared objects (the tab pages and the search
// results): refresh keeps its widgets and the tiles of icons that stay.
class LibraryPage : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  virtual void refresh() = 0;
};

// Most recent first, at most 24; "No recent icons" with "Add Icon…" when empty.
QWidget* makeRecentPage(const LibraryPageContext& context, QWidget* parent = nullptr);
// Favourite themes ("Themes") and favourite icons ("Icons"); "No favorites" when all three lists are empty.
QWidget* makeFavoritesPage(const LibraryPageContext& context, QWidget* parent = nullptr);
// Local themes and the user's own icons; "Your icons and themes live here" with "Add Icon…" when both are
// empty; "Importing theme…" below while a theme import runs.
QWidget* makeLocalPage(const LibraryPageContext& context, QWidget* parent = nullptr);
// "Icons", the catalog's "Themes" and the local "Themes" matching the search text; "No results" when none.
QWidget* makeSearchResults(const LibraryPageContext& context, QWidget* parent = nullptr);

// "Themes" and one card per local theme, in order.
QWidget* makeLocalThemesSection(const LibraryPageContext& context, const std::vector<library::LocalIconTheme>& themes,
                                QWidget* parent = nullptr);
ThemeCard* makeLocalThemeCard(const LibraryPageContext& context, const library::LocalIconTheme& theme,
                              QWidget* parent = nullptr);
// The first four entries' library images (an empty cell where the icon or its file is missing), spacing 3.
ThemePreviewModel localThemePreview(const library::IconStorage& storage, const library::LocalIconTheme& theme);
// The card of one favourite theme: a local theme's card (none when it was deleted) or a catalog theme's card
// (from the catalog, else from the stored favourite).
QWidget* makeFavoriteThemeCard(const LibraryPageContext& context, const library::ThemeFavorite& favorite,
                               QWidget* parent = nullptr);

// The content row of the panel: the search results (scrolling) while the trimmed search text is not empty,
// else the page of the route — the tab pages scrolling, the detail pages directly. Follows the model's
// stateChanged and sharedStateChanged: the page shown updates in place while it stays (a LibraryPage), and
// another page is made when the route or the search changes it; a catalog theme page asks for its icons each
// time it comes on screen.
class LibraryPageContent final : public QWidget {
  Q_OBJECT
 public:
  explicit LibraryPageContent(LibraryPageContext context, QWidget* parent = nullptr);
  // The page now shown (inside the scroll area for scrolling pages).
  QWidget* page() const { return page_; }
  QScrollArea* scrollArea() const { return scroll_; }
  void rebuild();

 private:
  LibraryPageContext context_;
  // The panel may destroy its model first; then nothing is rebuilt.
  QPointer<IconSelectorModel> model_;
  QWidget* page_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  void dropKeptPage();
  // The tab page set aside while search results are shown.
  struct KeptPage {
    QWidget* page = nullptr;
    QScrollArea* scroll = nullptr;
    LibraryRoute route;
  };
  std::optional<KeptPage> kept_;
  // The search results set aside, hidden, when a search ends, and shown again by the next one: taking down their
  // tiles would stall the window the moment the search is cleared.
  struct KeptResults {
    QWidget* page = nullptr;
    QScrollArea* scroll = nullptr;
  };
  std::optional<KeptResults> keptResults_;
  // Hides the results shown now and keeps them for the next search.
  void setResultsAside();
  std::optional<LibraryRoute> shownRoute_;
  bool shownSearch_ = false;
  bool rebuildQueued_ = false;
};

}  // namespace quillet::ui
