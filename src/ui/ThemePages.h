#pragma once
// The theme pages of the library panel: the "Themes" tab (the catalog's theme grid or its status row), the
// page of a local theme and the page of a catalog theme, both through ThemeDetailView with the action state of
// their primary button (model/ThemePageRules.h). Main thread only. The detail pages are LibraryPages: they
// update in place (header state, body, the tiles of icons that stay) while their route stays.
#include <cstdint>

#include <QWidget>

#include "ui/LibraryIconGrids.h"

namespace quillet::ui {

// The catalog grid when the catalog holds themes; otherwise the status row (loading, empty, failed; nothing
// once loaded).
QWidget* makeCollectionsPage(const LibraryPageContext& context, QWidget* parent = nullptr);
// "Theme unavailable" with "Back to Local" when the library has no such theme; else its detail page with the
// theme's icons (a ThemeDetailView inside the page).
QWidget* makeLocalThemePage(const LibraryPageContext& context, std::int64_t themeID, QWidget* parent = nullptr);
// The catalog theme's detail page ("Theme" with no action when neither the catalog nor the favourites know
// it), with the catalog's icons, their loading, failure or empty state (a ThemeDetailView inside the page).
QWidget* makeCollectionPage(const LibraryPageContext& context, std::int64_t themeID, QWidget* parent = nullptr);

}  // namespace quillet::ui
