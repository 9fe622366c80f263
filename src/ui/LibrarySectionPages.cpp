// The tab pages, the search results and the content row of the library panel. Every page is built anew from the
// model and the shared objects; actions capture copies and a guarded model pointer.
#include "ui/LibrarySectionPages.h"

#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "ui/KavroControls.h"
#include "ui/LibraryStatusViews.h"
#include "ui/ThemePages.h"
#include "ui/model/KavroPalette.h"
#include "ui/model/LibrarySearch.h"
#include "ui/model/ThemePageRules.h"

namespace quillet::ui {

namespace {

constexpr std::size_t kRecentPageLimit = 24;

// A vertical stack with leading alignment, the given spacing and margins.
QVBoxLayout* stack(QWidget* owner, int spacing, int margin) {
  auto* column = new QVBoxLayout(owner);
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(spacing);
  column->setAlignment(Qt::AlignTop);
  return column;
}

// An empty state with margin above it.
QWidget* emptyState(const char* symbol, const char* title, std::optional<std::string> actionTitle,
                    std::function<void()> action, int topMargin, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, topMargin, 0, 0);
  auto* state = new EmptyLibraryState(symbol, title, std::move(actionTitle), std::move(action));
  state->setAccessibleName(QString::fromUtf8(title));
  column->addWidget(state);
  column->addStretch(1);
  return holder;
}

std::function<void()> showImporterAction(IconSelectorModel* model) {
  QPointer<IconSelectorModel> guarded(model);
  return [guarded] {
    if (guarded) guarded->showIconImporter();
  };
}

// A section body in a vertical stack with leading alignment.
QWidget* sectionStack(QWidget* content, int spacing) {
  auto* holder = new QWidget;
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  column->addWidget(content);
  return holder;
}

}  // namespace

QWidget* makeRecentPage(const LibraryPageContext& context, QWidget* parent) {
  std::vector<library::Icon> recent = context.model->iconStorage().recentIcons();
  if (recent.size() > kRecentPageLimit) recent.resize(kRecentPageLimit);
  if (recent.empty()) {
    return emptyState("clock", "No recent icons", "Add Icon\u2026", showImporterAction(context.model), 44, parent);
  }
  auto* page = new QWidget(parent);
  stack(page, 0, 12)->addWidget(makeLocalIconGrid(context, recent));
  return page;
}

QWidget* makeFavoritesPage(const LibraryPageContext& context, QWidget* parent) {
  const library::IconStorage& storage = context.model->iconStorage();
  const std::vector<library::ThemeFavorite>& themeFavorites = storage.themeFavorites();
  const std::vector<library::Icon> favoriteItems = storage.favoriteItems();
  const bool hasThemes = !themeFavorites.empty();
  const bool hasItems = !favoriteItems.empty();
  const bool hasRemote = !favoriteRemoteIcons(*context.model).empty();
  if (!hasThemes && !hasItems && !hasRemote) {
    return emptyState("heart", "No favorites", std::nullopt, nullptr, 44, parent);
  }
  auto* page = new QWidget(parent);
  QVBoxLayout* column = stack(page, 18, 12);
  if (hasThemes) {
    auto* section = new QWidget;
    auto* inner = new QVBoxLayout(section);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(8);
    inner->addWidget(makeLibrarySectionTitle("Themes"), 0, Qt::AlignLeft);
    auto* grid = new ThemeCardGrid;
    for (const library::ThemeFavorite& favorite : themeFavorites) {
      if (QWidget* card = makeFavoriteThemeCard(context, favorite)) grid->addCard(card);
    }
    inner->addWidget(grid);
    column->addWidget(section);
  }
  if (hasItems || hasRemote) {
    auto* section = new QWidget;
    auto* inner = new QVBoxLayout(section);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(9);
    inner->addWidget(makeLibrarySectionTitle("Icons"), 0, Qt::AlignLeft);
    inner->addWidget(makeFavoritesGrid(context));
    column->addWidget(section);
  }
  return page;
}

QWidget* makeFavoriteThemeCard(const LibraryPageContext& context, const library::ThemeFavorite& favorite,
                               QWidget* parent) {
  if (favorite.id < 0) {
    for (const library::LocalIconTheme& theme : context.model->iconStorage().localThemes()) {
      if (theme.id == favorite.id) return makeLocalThemeCard(context, theme, parent);
    }
    return nullptr;  // a deleted local theme shows no card
  }
  for (const library::RemoteTheme& theme : context.model->marketplace().collections()) {
    if (theme.id == favorite.id) return makeCollectionCardFor(context, theme, false, parent);
  }
  return makeCollectionCardFor(context, favorite.catalogThemeSummary(), false, parent);
}

QWidget* makeLocalPage(const LibraryPageContext& context, QWidget* parent) {
  const library::IconStorage& storage = context.model->iconStorage();
  const std::vector<library::LocalIconTheme>& themes = storage.localThemes();
  const std::vector<library::Icon> own = storage.standaloneIcons();
  auto* page = new QWidget(parent);
  QVBoxLayout* column = stack(page, 18, 12);
  if (!themes.empty()) column->addWidget(sectionStack(makeLocalThemesSection(context, themes), 8));
  if (!own.empty()) column->addWidget(sectionStack(makeIconSection(context, "Icons", own), 9));
  if (themes.empty() && own.empty()) {
    column->addWidget(emptyState("square.stack.3d.up", "Your icons and themes live here", "Add Icon\u2026",
                                 showImporterAction(context.model), 24, nullptr));
  }
  if (context.model->state().isImportingTheme) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(new ProgressSpinner(12));
    auto* label = new QLabel("Importing theme\u2026");
    label->setFont(systemFont(label->font(), 11, QFont::Normal));
    line->addWidget(label);
    line->addStretch(1);
    row->setAccessibleName("Importing theme\u2026");
    column->addWidget(row);
  }
  return page;
}

QWidget* makeLocalThemesSection(const LibraryPageContext& context, const std::vector<library::LocalIconTheme>& themes,
                                QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(makeLibrarySectionTitle("Themes"), 0, Qt::AlignLeft);
  auto* grid = new ThemeCardGrid;
  for (const library::LocalIconTheme& theme : themes) grid->addCard(makeLocalThemeCard(context, theme));
  column->addWidget(grid);
  return section;
}

ThemePreviewModel localThemePreview(const library::IconStorage& storage, const library::LocalIconTheme& theme) {
  ThemePreviewModel preview;
  preview.spacing = 3;
  for (std::size_t i = 0; i < theme.entries.size() && i < 4; ++i) {
    std::optional<ThemePreviewSource> source;
    if (const std::optional<library::Icon> icon = storage.iconForStringID(theme.entries[i].iconStringID)) {
      if (const std::optional<library::LibraryURL> url = icon->localImageURL(); url && url->isFile) {
        source = LocalPreviewSource{url->path};
      }
    }
    preview.sources.push_back(source);
  }
  return preview;
}

ThemeCard* makeLocalThemeCard(const LibraryPageContext& context, const library::LocalIconTheme& theme,
                              QWidget* parent) {
  library::IconStorage& storage = context.model->iconStorage();
  QPointer<IconSelectorModel> model(context.model);
  QPointer<library::IconStorage> guarded(&storage);
  const std::int64_t id = theme.id;
  const ThemePreviewModel preview = localThemePreview(storage, theme);
  const ImageSources images = context.images;
  ThemeCard::Inputs inputs{theme.name, static_cast<std::int64_t>(theme.entries.size()), storage.isThemeFavorite(id),
                           [guarded, id] {
                             if (guarded) guarded->toggleLocalThemeFavorite(id);
                           },
                           [model, theme] {
                             if (model) openLocalTheme(*model, theme);
                           }};
  return new ThemeCard(std::move(inputs),
                       [preview, images](QWidget* owner) { return new ThemePreview(preview, images, owner); }, parent);
}

QWidget* makeSearchResults(const LibraryPageContext& context, QWidget* parent) {
  IconSelectorModel& model = *context.model;
  const std::string& text = model.state().searchText;
  const LibrarySearchResults results =
      librarySearchResults(text, model.iconStorage().searchableIcons(), model.marketplace().collections(),
                           model.iconStorage().localThemes());
  auto* page = new QWidget(parent);
  QVBoxLayout* column = stack(page, 18, 12);
  if (results.isEmpty()) {
    column->addWidget(emptyState("magnifyingglass", "No results", std::nullopt, nullptr, 42, nullptr));
    return page;
  }
  if (!results.icons.empty()) column->addWidget(sectionStack(makeIconSection(context, "Icons", results.icons), 9));
  if (!results.collections.empty()) {
    column->addWidget(sectionStack(makeCollectionSection(context, "Themes", results.collections), 8));
  }
  if (!results.localThemes.empty()) {
    column->addWidget(sectionStack(makeLocalThemesSection(context, results.localThemes), 8));
  }
  return page;
}

// ---- LibraryPageContent ----------------------------------------------------------------------------------------

LibraryPageContent::LibraryPageContent(LibraryPageContext context, QWidget* parent)
    : QWidget(parent), context_(context.resolved()), model_(context_.model) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Rebuilds wait for the event loop: the action that changed the state may run inside a widget of the page.
  const auto queue = [this] {
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    QTimer::singleShot(0, this, [this] {
      rebuildQueued_ = false;
      rebuild();
    });
  };
  connect(context_.model, &IconSelectorModel::stateChanged, this, queue);
  connect(context_.model, &IconSelectorModel::sharedStateChanged, this, queue);
  connect(&context_.model->marketplace(), &catalog::MarketplaceStore::objectWillChange, this, queue);
  rebuild();
}

void LibraryPageContent::rebuild() {
  if (!model_) return;
  IconSelectorModel& model = *model_;
  const bool searching = model.showsSearchResults();
  const LibraryRoute route = model.state().route;
  const bool samePage = shownRoute_ && *shownRoute_ == route && shownSearch_ == searching;
  const int keptScroll = samePage && scroll_ ? scroll_->verticalScrollBar()->value() : 0;

  // A catalog theme page asks for its icons each time it comes on screen (not on every rebuild: a failed
  // request would otherwise be repeated by its own state change).
  const bool arrivesOnCollection = !searching && route.kind == LibraryRoute::Kind::collection && !samePage;

  if (scroll_) {
    scroll_->deleteLater();
    scroll_->hide();
    scroll_ = nullptr;
  }
  if (page_) {
    page_->deleteLater();
    page_->hide();
    page_ = nullptr;
  }
  if (searching) {
    page_ = makeSearchResults(context_);
  } else {
    switch (route.kind) {
      case LibraryRoute::Kind::localTheme: page_ = makeLocalThemePage(context_, route.themeID); break;
      case LibraryRoute::Kind::collection: page_ = makeCollectionPage(context_, route.themeID); break;
      case LibraryRoute::Kind::recent: page_ = makeRecentPage(context_); break;
      case LibraryRoute::Kind::local: page_ = makeLocalPage(context_); break;
      case LibraryRoute::Kind::favorites: page_ = makeFavoritesPage(context_); break;
      case LibraryRoute::Kind::allCollections: page_ = makeCollectionsPage(context_); break;
    }
  }
  const bool scrolls = searching || !route.isDetailPage();
  if (scrolls) {
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidget(page_);
    scroll_->viewport()->setAutoFillBackground(false);
    page_->setAutoFillBackground(false);
    layout()->addWidget(scroll_);
    scroll_->verticalScrollBar()->setValue(keptScroll);
  } else {
    page_->setParent(this);
    layout()->addWidget(page_);
  }
  shownRoute_ = route;
  shownSearch_ = searching;
  if (arrivesOnCollection) model.marketplace().loadIcons(route.themeID, false);
}

}  // namespace quillet::ui
