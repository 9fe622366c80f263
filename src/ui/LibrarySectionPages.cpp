// The tab pages, the search results and the content row of the library panel. A page is built once for its route
// and then updated in place from the model and the shared objects: its icon grids take the new lists (keeping the
// tiles of icons that stay), its sections show or hide, and a theme card section is made again only when what its
// cards show changed. Actions capture copies and a guarded model pointer.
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
#include "ui/model/LibraryIconFollower.h"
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

// ---- pages updated in place -------------------------------------------------------------------------------------

namespace {

// A slot in a page whose content is made again only when its signature changes; the old content goes once the
// current event is over (one of its cards may be what is running).
class SectionSlot final : public QWidget {
 public:
  explicit SectionSlot(QWidget* parent = nullptr) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
  }
  // Shows the content that make builds, unless the signature is the one shown; an absent signature hides it.
  void present(std::optional<std::string> signature, const std::function<QWidget*()>& make) {
    if (!signature) {
      setVisible(false);
      return;
    }
    if (signature != signature_ || content_ == nullptr) {
      if (content_ != nullptr) {
        content_->hide();
        content_->deleteLater();
      }
      content_ = make();
      layout()->addWidget(content_);
      signature_ = std::move(signature);
    }
    setVisible(true);
  }

 private:
  QWidget* content_ = nullptr;
  std::optional<std::string> signature_;
};

// A titled icon grid kept for the life of its page: "Icons" above the grid, 9 apart.
struct IconSectionParts {
  QWidget* section = nullptr;
  LibraryIconGrid* grid = nullptr;
};
IconSectionParts iconSectionParts(const std::string& title) {
  IconSectionParts parts;
  parts.section = new QWidget;
  auto* column = new QVBoxLayout(parts.section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(9);
  column->addWidget(makeLibrarySectionTitle(title), 0, Qt::AlignLeft);
  parts.grid = new LibraryIconGrid;
  column->addWidget(parts.grid);
  // Height the title and the grid do not take stays below them. The section's own layout may run before its
  // page's, while the section still has the height of a longer list: the grid then keeps its place and its own
  // height instead of being stretched and moved down for that moment (which would set its tiles aside and show
  // them again).
  column->addStretch(1);
  return parts;
}

void appendField(std::string& signature, const std::string& field) {
  signature += std::to_string(field.size());
  signature += ':';
  signature += field;
}

std::string optionalField(const std::optional<std::string>& field) { return field ? "+" + *field : "-"; }

// What a local theme's card shows.
std::string localThemeCardSignature(const library::IconStorage& storage, const library::LocalIconTheme& theme) {
  std::string signature = "local";
  appendField(signature, std::to_string(theme.id));
  appendField(signature, theme.name);
  appendField(signature, std::to_string(theme.entries.size()));
  appendField(signature, storage.isThemeFavorite(theme.id) ? "1" : "0");
  for (const std::optional<ThemePreviewSource>& source : localThemePreview(storage, theme).sources) {
    if (!source) {
      appendField(signature, "-");
    } else if (const auto* local = std::get_if<LocalPreviewSource>(&*source)) {
      appendField(signature, "l" + local->path);
    } else {
      appendField(signature, "r" + std::get<RemotePreviewSource>(*source).address);
    }
  }
  return signature;
}

// What a catalog theme's card shows (and does: opening it from search results empties the search).
std::string collectionCardSignature(const library::IconStorage& storage, const library::RemoteTheme& theme,
                                    bool clearsSearch) {
  std::string signature = clearsSearch ? "catalog+" : "catalog-";
  appendField(signature, std::to_string(theme.id));
  appendField(signature, theme.name);
  appendField(signature, std::to_string(theme.iconCount));
  appendField(signature, optionalField(theme.description));
  appendField(signature, optionalField(theme.previewUrl));
  appendField(signature, theme.assignmentCount ? std::to_string(*theme.assignmentCount) : "-");
  appendField(signature, theme.assignmentVersion ? std::to_string(*theme.assignmentVersion) : "-");
  appendField(signature, optionalField(theme.assignmentManifestSHA256));
  if (theme.previewUrls) {
    for (const std::string& url : *theme.previewUrls) appendField(signature, url);
  } else {
    appendField(signature, "-");
  }
  appendField(signature, storage.isThemeFavorite(theme.id) ? "1" : "0");
  return signature;
}

std::string localThemesSignature(const library::IconStorage& storage,
                                 const std::vector<library::LocalIconTheme>& themes) {
  std::string signature;
  for (const library::LocalIconTheme& theme : themes) appendField(signature, localThemeCardSignature(storage, theme));
  return signature;
}

std::string collectionsSignature(const library::IconStorage& storage, const std::vector<library::RemoteTheme>& themes,
                                 bool clearsSearch) {
  std::string signature;
  for (const library::RemoteTheme& theme : themes) {
    appendField(signature, collectionCardSignature(storage, theme, clearsSearch));
  }
  return signature;
}

// The card a favourite theme shows, as makeFavoriteThemeCard builds it; "none" for a deleted local theme.
std::string favoriteThemeSignature(const LibraryPageContext& context, const library::ThemeFavorite& favorite) {
  const library::IconStorage& storage = context.model->iconStorage();
  if (favorite.id < 0) {
    for (const library::LocalIconTheme& theme : storage.localThemes()) {
      if (theme.id == favorite.id) return localThemeCardSignature(storage, theme);
    }
    return "none";
  }
  for (const library::RemoteTheme& theme : context.model->marketplace().collections()) {
    if (theme.id == favorite.id) return collectionCardSignature(storage, theme, false);
  }
  return collectionCardSignature(storage, favorite.catalogThemeSummary(), false);
}

// A page with a content stack and an empty state in its place when there is nothing to list.
class EmptyablePage : public LibraryPage {
 protected:
  EmptyablePage(const LibraryPageContext& context, int spacing, QWidget* parent)
      : LibraryPage(parent), context_(context) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->setAlignment(Qt::AlignTop);
    content_ = new QWidget(this);
    column_ = stack(content_, spacing, 12);
    outer->addWidget(content_);
  }
  // The page's empty state (made on first need), shown instead of the content.
  void showEmpty(bool empty, const std::function<QWidget*()>& makeEmpty) {
    if (empty && empty_ == nullptr) {
      empty_ = makeEmpty();
      layout()->addWidget(empty_);
    }
    if (empty_ != nullptr) empty_->setVisible(empty);
    content_->setVisible(!empty);
  }

  LibraryPageContext context_;
  QWidget* content_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QWidget* empty_ = nullptr;
};

class RecentPage final : public EmptyablePage {
 public:
  RecentPage(const LibraryPageContext& context, QWidget* parent) : EmptyablePage(context, 0, parent) {
    grid_ = new LibraryIconGrid;
    column_->addWidget(grid_);
    refresh();
  }
  void refresh() override {
    std::vector<library::Icon> recent = context_.model->iconStorage().recentIcons();
    if (recent.size() > kRecentPageLimit) recent.resize(kRecentPageLimit);
    showEmpty(recent.empty(), [this] {
      return emptyState("clock", "No recent icons", "Add Icon\u2026", showImporterAction(context_.model), 44, nullptr);
    });
    showLocalIcons(*grid_, context_, recent);
  }

 private:
  LibraryIconGrid* grid_ = nullptr;
};

class FavoritesPage final : public EmptyablePage {
 public:
  FavoritesPage(const LibraryPageContext& context, QWidget* parent) : EmptyablePage(context, 18, parent) {
    themes_ = new SectionSlot;
    column_->addWidget(themes_);
    icons_ = iconSectionParts("Icons");
    column_->addWidget(icons_.section);
    refresh();
  }
  void refresh() override {
    const library::IconStorage& storage = context_.model->iconStorage();
    const std::vector<library::ThemeFavorite>& themeFavorites = storage.themeFavorites();
    const bool hasThemes = !themeFavorites.empty();
    const bool hasItems = !storage.favoriteItems().empty();
    const bool hasRemote = !favoriteRemoteIcons(*context_.model).empty();
    showEmpty(!hasThemes && !hasItems && !hasRemote,
              [] { return emptyState("heart", "No favorites", std::nullopt, nullptr, 44, nullptr); });
    std::optional<std::string> signature;
    if (hasThemes) {
      signature.emplace();
      for (const library::ThemeFavorite& favorite : themeFavorites) {
        appendField(*signature, favoriteThemeSignature(context_, favorite));
      }
    }
    themes_->present(signature, [this] { return makeFavoriteThemesSection(); });
    icons_.section->setVisible(hasItems || hasRemote);
    showFavorites(*icons_.grid, context_);
  }

 private:
  QWidget* makeFavoriteThemesSection() {
    auto* section = new QWidget;
    auto* inner = new QVBoxLayout(section);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(8);
    inner->addWidget(makeLibrarySectionTitle("Themes"), 0, Qt::AlignLeft);
    auto* grid = new ThemeCardGrid;
    for (const library::ThemeFavorite& favorite : context_.model->iconStorage().themeFavorites()) {
      if (QWidget* card = makeFavoriteThemeCard(context_, favorite)) grid->addCard(card);
    }
    inner->addWidget(grid);
    return section;
  }

  SectionSlot* themes_ = nullptr;
  IconSectionParts icons_;
};

// How many icons at the start of the library's list are those a follower saw at the library's count of changes
// `seen` (none: it saw none), and `seen` moved on to the count now.
std::size_t keptSinceSeen(const library::IconStorage& storage, std::optional<std::uint64_t>& seen) {
  const std::size_t kept = seen ? storage.iconsKeptSince(*seen) : 0;
  seen = storage.allIconsChangeCount();
  return kept;
}

class LocalPage final : public LibraryPage {
 public:
  LocalPage(const LibraryPageContext& context, QWidget* parent) : LibraryPage(parent), context_(context) {
    QVBoxLayout* column = stack(this, 18, 12);
    themes_ = new SectionSlot;
    column->addWidget(themes_);
    icons_ = iconSectionParts("Icons");
    column->addWidget(icons_.section);
    empty_ = emptyState("square.stack.3d.up", "Your icons and themes live here", "Add Icon\u2026",
                        showImporterAction(context_.model), 24, nullptr);
    column->addWidget(empty_);
    importing_ = new QWidget;
    auto* line = new QHBoxLayout(importing_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(new ProgressSpinner(12));
    auto* label = new QLabel("Importing theme\u2026");
    label->setFont(systemFont(label->font(), 11, QFont::Normal));
    line->addWidget(label);
    line->addStretch(1);
    importing_->setAccessibleName("Importing theme\u2026");
    column->addWidget(importing_);
    refresh();
  }
  void refresh() override {
    const library::IconStorage& storage = context_.model->iconStorage();
    const std::vector<library::LocalIconTheme>& themes = storage.localThemes();
    // The own icons follow the library's list: an import adds one tile, it does not list every icon again.
    const IconListUpdate update = own_.update(storage.allIcons(), themes, context_.model->libraryIconsGeneration(),
                                              keptSinceSeen(storage, seenChanges_));
    const std::deque<library::Icon>& own = own_.icons();
    themes_->present(themes.empty() ? std::nullopt : std::optional<std::string>(localThemesSignature(storage, themes)),
                  [this] {
                    return sectionStack(makeLocalThemesSection(context_, context_.model->iconStorage().localThemes()),
                                        8);
                  });
    icons_.section->setVisible(!own.empty());
    showLocalIconUpdate(*icons_.grid, context_, own, update, own_.distinctIDs());
    empty_->setVisible(themes.empty() && own.empty());
    importing_->setVisible(context_.model->state().isImportingTheme);
  }

 private:
  LibraryPageContext context_;
  SectionSlot* themes_ = nullptr;
  IconSectionParts icons_;
  StandaloneIconsFollower own_;
  // The library's count of changes of its icons when the follower last saw them.
  std::optional<std::uint64_t> seenChanges_;
  QWidget* empty_ = nullptr;
  QWidget* importing_ = nullptr;
};

class SearchResultsPage final : public LibraryPage {
 public:
  SearchResultsPage(const LibraryPageContext& context, QWidget* parent) : LibraryPage(parent), context_(context) {
    QVBoxLayout* column = stack(this, 18, 12);
    noResults_ = emptyState("magnifyingglass", "No results", std::nullopt, nullptr, 42, nullptr);
    column->addWidget(noResults_);
    icons_ = iconSectionParts("Icons");
    column->addWidget(icons_.section);
    collections_ = new SectionSlot;
    column->addWidget(collections_);
    localThemes_ = new SectionSlot;
    column->addWidget(localThemes_);
    refresh();
  }
  void refresh() override {
    IconSelectorModel& model = *context_.model;
    const library::IconStorage& storage = model.iconStorage();
    const std::string& text = model.state().searchText;
    // The icons found follow the library's list: an import is tested alone, not the whole library again.
    const IconListUpdate update =
        found_.update({text, storage.allIcons(), storage.recentStringIds(), storage.remoteFavorites(),
                       model.libraryIconsGeneration(), keptSinceSeen(storage, seenChanges_)});
    LibrarySearchResults results;
    results.collections = matchingCollections(text, model.marketplace().collections());
    results.localThemes = matchingLocalThemes(text, storage.localThemes());
    const FollowedIcons& icons = found_.icons();
    noResults_->setVisible(icons.empty() && results.isEmpty());
    icons_.section->setVisible(!icons.empty());
    // A tile that shows the same record with the same flags is left as it is: a new search text alone only moves
    // icons between the tiles.
    const bool sameRecords = iconsGeneration_ && *iconsGeneration_ == model.libraryIconsGeneration();
    iconsGeneration_ = model.libraryIconsGeneration();
    const bool tilesCurrent = localTileInputsUnchanged(context_, tileInputs_) && sameRecords;
    showFollowedIcons(*icons_.grid, context_, found_.sharedIcons(), update, tilesCurrent);

    collections_->present(results.collections.empty() ? std::nullopt
                                                   : std::optional<std::string>(
                                                         collectionsSignature(storage, results.collections, true)),
                       [this, &results] {
                         return sectionStack(makeCollectionSection(context_, "Themes", results.collections), 8);
                       });
    localThemes_->present(results.localThemes.empty()
                           ? std::nullopt
                           : std::optional<std::string>(localThemesSignature(storage, results.localThemes)),
                       [this, &results] { return sectionStack(makeLocalThemesSection(context_, results.localThemes), 8); });
  }

 private:
  LibraryPageContext context_;
  QWidget* noResults_ = nullptr;
  IconSectionParts icons_;
  SearchIconsFollower found_;
  // As LocalPage's.
  std::optional<std::uint64_t> seenChanges_;
  // The library's icons generation and the tiles' inputs as the grid last showed them.
  std::optional<std::uint64_t> iconsGeneration_;
  std::optional<LocalTileInputsSeen> tileInputs_;
  SectionSlot* collections_ = nullptr;
  SectionSlot* localThemes_ = nullptr;
};

}  // namespace

QWidget* makeRecentPage(const LibraryPageContext& context, QWidget* parent) { return new RecentPage(context, parent); }

QWidget* makeFavoritesPage(const LibraryPageContext& context, QWidget* parent) {
  return new FavoritesPage(context, parent);
}

QWidget* makeLocalPage(const LibraryPageContext& context, QWidget* parent) { return new LocalPage(context, parent); }

QWidget* makeSearchResults(const LibraryPageContext& context, QWidget* parent) {
  return new SearchResultsPage(context, parent);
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

void LibraryPageContent::dropKeptPage() {
  if (!kept_) return;
  kept_->scroll->deleteLater();
  kept_.reset();
}

void LibraryPageContent::setResultsAside() {
  if (keptResults_) keptResults_->scroll->deleteLater();
  scroll_->hide();
  keptResults_ = KeptResults{page_, scroll_};
  page_ = nullptr;
  scroll_ = nullptr;
}

void LibraryPageContent::rebuild() {
  if (!model_) return;
  IconSelectorModel& model = *model_;
  const bool searching = model.showsSearchResults();
  const LibraryRoute route = model.state().route;
  const bool samePage = shownRoute_ && shownSearch_ == searching && (searching || *shownRoute_ == route);

  // The page shown stays and updates itself when it can: the search results while searching, a tab page while its
  // route stays.
  if (samePage) {
    if (auto* live = dynamic_cast<LibraryPage*>(page_)) {
      shownRoute_ = route;
      live->refresh();
      return;
    }
  }
  // A search over a tab page keeps that page aside, hidden, and shows it again when the search ends on the same
  // route (scrolled to its top, as a new page would be).
  // Search results that end are set aside the same way, and come back (scrolled to their top, refreshed) when the
  // next search starts.
  const bool endsSearch =
      !searching && shownSearch_ && scroll_ != nullptr && dynamic_cast<LibraryPage*>(page_) != nullptr;
  if (searching && !shownSearch_ && scroll_ != nullptr && dynamic_cast<LibraryPage*>(page_) != nullptr) {
    dropKeptPage();
    scroll_->hide();
    kept_ = {page_, scroll_, *shownRoute_};
    page_ = nullptr;
    scroll_ = nullptr;
  } else if (!searching && kept_ && kept_->route == route) {
    if (endsSearch) {
      setResultsAside();
    } else if (scroll_) {
      scroll_->deleteLater();
      scroll_->hide();
    }
    page_ = kept_->page;
    scroll_ = kept_->scroll;
    kept_.reset();
    scroll_->verticalScrollBar()->setValue(0);
    scroll_->show();
    shownRoute_ = route;
    shownSearch_ = false;
    static_cast<LibraryPage*>(page_)->refresh();
    return;
  }
  if (!searching) dropKeptPage();
  if (endsSearch) setResultsAside();
  const int keptScroll = samePage && scroll_ ? scroll_->verticalScrollBar()->value() : 0;

  // A catalog theme page asks for its icons each time it comes on screen (not on every rebuild: a failed
  // request would otherwise be repeated by its own state change).
  const bool arrivesOnCollection = !searching && route.kind == LibraryRoute::Kind::collection && !samePage;

  if (scroll_) {
    scroll_->deleteLater();
    scroll_->hide();
    scroll_ = nullptr;
    page_ = nullptr;  // inside the scroll view
  }
  if (page_) {
    page_->deleteLater();
    page_->hide();
    page_ = nullptr;
  }
  if (searching && keptResults_) {
    page_ = keptResults_->page;
    scroll_ = keptResults_->scroll;
    keptResults_.reset();
    scroll_->verticalScrollBar()->setValue(0);
    scroll_->show();
    shownRoute_ = route;
    shownSearch_ = true;
    static_cast<LibraryPage*>(page_)->refresh();
    return;
  }
  const bool scrolls = searching || !route.isDetailPage();
  if (scrolls) {
    // The scroll view comes first, so that the page's grids make tiles only for what it shows.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->resize(size());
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
  if (scrolls) {
    scroll_->setWidget(page_);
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
