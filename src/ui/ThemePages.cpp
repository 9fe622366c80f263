#include "ui/ThemePages.h"

namespace quillet::ui {

QWidget* makeCollectionsPage(const LibraryPageContext&, QWidget* parent) { return new QWidget(parent); }
QWidget* makeLocalThemePage(const LibraryPageContext&, std::int64_t, QWidget* parent) { return new QWidget(parent); }
QWidget* makeCollectionPage(const LibraryPageContext&, std::int64_t, QWidget* parent) { return new QWidget(parent); }

}  // namespace quillet::ui
