// The "Themes" tab and the two theme detail pages. The action state comes from model/ThemePageRules.h; the
// buttons' actions capture a guarded model pointer and copies of the theme records. The detail pages update in
// place while their route stays.
#include "ui/ThemePages.h"

#include <QPointer>
#include <QVBoxLayout>

#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "rules/AppearanceStore.h"
#include "ui/LibrarySectionPages.h"
#include "ui/LibraryStatusViews.h"
#include "ui/model/ThemePageRules.h"

namespace quillet::ui {

namespace {

// Sets the accessible name and returns the same pointer in its own type, so a status view can be
// named inside the padded() call that wraps it.
template <class View>
View* named(View* view, const char* name) {
  view->setAccessibleName(QString::fromUtf8(name));
  return view;
}

// Wraps content in a plain holder whose trailing stretch takes the spare height, so a short status
// row stays at the top instead of being spread over the page. A null content gives an empty holder
// with the same margins. With a null parent the holder belongs to nobody until the caller puts it
// into a layout.
QWidget* padded(QWidget* content, QMargins margins, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(margins);
  column->setSpacing(0);
  column->setAlignment(Qt::AlignTop);
  if (content) column->addWidget(content);
  column->addStretch(1);
  return holder;
}

// With no active theme the answer is false for every id.
bool isActiveTheme(const IconSelectorModel& model, std::int64_t themeID) {
  const auto& active = model.appearanceStore().snapshot().activeTheme;
  return active && active->id == themeID;
}

bool originIsFavorites(const IconSelectorModel& model) {
  return model.state().detailOrigin.kind == LibraryRoute::Kind::favorites;
}

}  // namespace

// Themes already held win over the catalog's state: the status is looked at only when the
// collection list is empty, so a state such as loading or failed does not replace a filled grid.
QWidget* makeCollectionsPage(const LibraryPageContext& context, QWidget* parent) {
  catalog::MarketplaceStore& marketplace = context.model->marketplace();
  const QMargins margins(12, 12, 12, 12);
  if (!marketplace.collections().empty()) {
    return padded(makeCollectionGrid(context, marketplace.collections(), false), margins, parent);
  }
  const std::optional<CatalogStatusPresentation> status = catalogStatusPresentation(marketplace.catalogState());
  if (!status) return padded(nullptr, margins, parent);
  std::function<void()> retry;
  // Without a retryHelp the handler stays an empty function, so the row gets nothing to call.
  if (status->retryHelp) {
    // The row may outlive the store, and a click would then reach a dead object; the guarded
    // pointer turns it into no action.
    QPointer<catalog::MarketplaceStore> guarded(&marketplace);
    retry = [guarded] {
      if (guarded) guarded->retryCatalogNow();
    };
  }
  auto* row = new InlineLibraryStatus(status->symbol, status->title, status->showsProgress, status->retryHelp,
                                      std::move(retry));
  row->setAccessibleName(QString::fromStdString(status->title));
  return padded(row, margins, parent);
}

namespace {

// The page of a local theme, kept while its route stays: a refresh brings the header's state up to date and shows
// the theme's icons in the same grid, keeping the tiles of icons that stay.
class LocalThemePage final : public LibraryPage {
 public:
  // column_ has to exist before refresh() runs, because refresh() adds the widgets it makes to it.
  // The class is final, so the call from the constructor reaches this refresh().
  LocalThemePage(const LibraryPageContext& context, std::int64_t themeID, QWidget* parent)
      : LibraryPage(parent), context_(context), themeID_(themeID) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    refresh();
  }

  // Looks the theme up again by id each time, so the page follows the library: a theme that is
  // deleted turns it into the unavailable state, and one that comes back shows its details again.
  // Both widgets are kept once made, and one of them is shown while the other is hidden.
  void refresh() override {
    IconSelectorModel& model = *context_.model;
    library::IconStorage& storage = model.iconStorage();
    std::optional<library::LocalIconTheme> found;
    // The record is copied out, since the handlers made below need it after this call has ended.
    for (const library::LocalIconTheme& theme : storage.localThemes()) {
      if (theme.id == themeID_) found = theme;
    }
    QPointer<IconSelectorModel> guarded(&model);
    if (!found) {
      // Made the first time the theme is missing and reused after that. It is built without a
      // parent, and column_ takes it over.
      if (!unavailable_) {
        auto* state = new EmptyLibraryState("square.stack.3d.up", "Theme unavailable", std::string("Back to Local"),
                                            [guarded] {
                                              if (guarded) guarded->setRoute(LibraryRoute::local());
                                            });
        state->setAccessibleName("Theme unavailable");
        unavailable_ = padded(state, QMargins(0, 44, 0, 0), nullptr);
        column_->addWidget(unavailable_);
      }
      unavailable_->show();
      // detail_ is still null when the theme was already missing as the page opened.
      if (detail_) detail_->hide();
      return;
    }
    if (unavailable_) unavailable_->hide();
    const library::LocalIconTheme theme = *found;
    const mutations::CollectionThemeActionState state = localThemeActionState(model, theme);

    std::vector<library::Icon> icons;
    // An entry whose icon the storage cannot supply gets no tile. The header's count is taken from
    // the entries instead: 10 entries with 2 icons absent read as 10 in the header and show 8
    // tiles.
    for (const library::LocalIconTheme::Entry& entry : theme.entries) {
      if (std::optional<library::Icon> icon = storage.iconForStringID(entry.iconStringID)) icons.push_back(*icon);
    }

    QPointer<library::IconStorage> guardedStorage(&storage);
    ThemeDetailView::Inputs inputs;
    inputs.name = theme.name;
    inputs.iconCount = static_cast<std::int64_t>(theme.entries.size());
    inputs.backHelp = localThemeBackHelp(originIsFavorites(model));
    inputs.actionState = state;
    inputs.isActive = isActiveTheme(model, theme.id);
    inputs.isInteractionDisabled = model.isLibraryBusy();
    inputs.onBack = [guarded] {
      if (guarded) closeLocalThemePage(*guarded);
    };
    // The click acts on the record and state captured at this refresh, the same state the button
    // shows. Each refresh hands over new handlers, so a change in the library must lead to a
    // refresh before the button can act on it.
    inputs.onPrimaryAction = [guarded, theme, state] {
      if (guarded) performLocalThemeAction(*guarded, theme, state);
    };
    // Removes nothing by itself: it raises the model's flag that asks for the confirmation.
    inputs.onRemove = [guarded] {
      if (guarded) guarded->setShowsRemoveThemeConfirmation(true);
    };
    inputs.isFavorite = storage.isThemeFavorite(theme.id);
    const std::int64_t id = theme.id;
    inputs.onToggleFavorite = [guardedStorage, id] {
      if (guardedStorage) guardedStorage->toggleLocalThemeFavorite(id);
    };
    // The grid and the detail view are made together, the first time the theme is found. Later
    // refreshes replace only the inputs, so the scroll area inside the detail view and the tiles
    // are not rebuilt.
    if (!detail_) {
      auto* content = new QWidget;
      auto* column = new QVBoxLayout(content);
      column->setContentsMargins(12, 12, 12, 12);
      grid_ = new LibraryIconGrid;
      column->addWidget(grid_);
      column->addStretch(1);
      detail_ = new ThemeDetailView(std::move(inputs), content);
      column_->addWidget(detail_);
    } else {
      detail_->setInputs(std::move(inputs));
    }
    // grid_ is set here on both paths, because it is made in the same branch as detail_.
    showLocalIcons(*grid_, context_, icons);
    detail_->show();
  }

 private:
  LibraryPageContext context_;
  std::int64_t themeID_;
  QVBoxLayout* column_ = nullptr;
  QWidget* unavailable_ = nullptr;
  ThemeDetailView* detail_ = nullptr;
  LibraryIconGrid* grid_ = nullptr;
};

// The page of a catalog theme, kept while its route stays: a refresh brings the header's state up to date and
// replaces the body only when its kind changes (loading, failed, icons, …); the icons stay in the same grid,
// keeping the tiles of icons that stay.
class CollectionPage final : public LibraryPage {
 public:
  // The order matters: ThemeDetailView takes its content at construction, so body_ comes first,
  // and body_ needs its layout before showContent() adds the first content to it.
  CollectionPage(const LibraryPageContext& context, std::int64_t themeID, QWidget* parent)
      : LibraryPage(parent), context_(context), themeID_(themeID) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    body_ = new QWidget;
    auto* stack = new QVBoxLayout(body_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    const Found found = find();
    detail_ = new ThemeDetailView(inputs(found), body_);
    column->addWidget(detail_);
    showContent(found.theme.has_value());
  }

  void refresh() override {
    const Found found = find();
    detail_->setInputs(inputs(found));
    showContent(found.theme.has_value());
  }

 private:
  // One lookup's result, shared by the header and the body so that both describe the same moment.
  struct Found {
    std::optional<library::RemoteTheme> theme;
    std::optional<mutations::CollectionThemeActionState> state;
  };

  // A theme can be known without being in the catalog. Its name and icon count then still reach
  // the header, but the action state is worked out from an empty catalog theme, so the primary
  // action does not treat it as a catalog entry.
  Found find() const {
    IconSelectorModel& model = *context_.model;
    const std::optional<CollectionPageTheme> found = collectionPageTheme(model, themeID_);
    Found result;
    if (found) result.theme = found->theme;
    const std::optional<library::RemoteTheme> catalogTheme =
        found && found->isInCatalog ? result.theme : std::optional<library::RemoteTheme>();
    result.state = collectionPageActionState(themeActionContext(model), catalogTheme,
                                             model.marketplace().failedAssignmentCollectionIDs());
    return result;
  }

  ThemeDetailView::Inputs inputs(const Found& found) const {
    IconSelectorModel& model = *context_.model;
    const std::optional<library::RemoteTheme>& theme = found.theme;
    const std::optional<mutations::CollectionThemeActionState> state = found.state;
    const std::int64_t themeID = themeID_;
    QPointer<IconSelectorModel> guarded(&model);
    ThemeDetailView::Inputs inputs;
    inputs.name = theme ? theme->name : std::string("Theme");
    // No count rather than zero for an unknown theme: the header then leaves out its second line
    // and centres the name alone.
    inputs.iconCount = theme ? std::optional<std::int64_t>(theme->iconCount) : std::nullopt;
    inputs.backHelp = collectionBackHelp(originIsFavorites(model));
    inputs.actionState = state;
    inputs.isActive = isActiveTheme(model, themeID);
    inputs.isInteractionDisabled = model.isLibraryBusy();
    inputs.onBack = [guarded] {
      if (guarded) closeCollectionPage(*guarded);
    };
    // theme is a reference into the caller's Found, but the capture copies the optional, so the
    // handler does not depend on that local.
    inputs.onPrimaryAction = [guarded, theme, state, themeID] {
      if (guarded) performCollectionAction(*guarded, theme, state, themeID);
    };
    inputs.onRemove = [guarded] {
      if (guarded) guarded->setShowsRemoveThemeConfirmation(true);
    };
    inputs.isFavorite = model.iconStorage().isThemeFavorite(themeID);
    // For an unknown theme the handler stays empty, since there is no record to store;
    // ThemeDetailView passes on whether a handler is set when it decides which buttons to show.
    if (theme) {
      const library::RemoteTheme copy = *theme;
      inputs.onToggleFavorite = [guarded, copy] {
        if (guarded) toggleCollectionFavorite(*guarded, copy);
      };
    }
    return inputs;
  }

  // The body, tested in order; made again only when its kind changes.
  void showContent(bool themeKnown) {
    catalog::MarketplaceStore& marketplace = context_.model->marketplace();
    const std::int64_t themeID = themeID_;
    const auto held = marketplace.iconsByCollection().find(themeID);
    // Null means that no icons are held for the theme, which is different from a held but empty
    // list.
    const std::vector<library::RemoteIcon>* icons =
        held == marketplace.iconsByCollection().end() ? nullptr : &held->second;
    const CollectionContentKind kind =
        collectionContentKind(themeKnown, marketplace.loadingCollectionIDs().count(themeID) != 0,
                              marketplace.failedCollectionIDs().count(themeID) != 0, icons);
    // Only the icons need an update within the same kind; the other bodies show fixed text, so
    // they stand as they are. The test on content_ lets the first call through even when its kind
    // equals the initial value of kind_.
    if (content_ && kind == kind_) {
      if (kind == CollectionContentKind::icons) showRemoteIcons(*grid_, context_, *icons);
      return;
    }
    // Hidden at once so that the old and new bodies are not seen together, but deleted later: the
    // click that led here may come from a button inside the old body.
    if (content_) {
      content_->hide();
      content_->deleteLater();
    }
    // The old grid goes with the old body, so the pointer is dropped here and set again only for
    // the icons kind.
    grid_ = nullptr;
    QPointer<catalog::MarketplaceStore> guardedMarketplace(&marketplace);
    switch (kind) {
      case CollectionContentKind::themeUnavailable:
        content_ = padded(named(new InlineLibraryStatus("exclamationmark.circle", "Theme unavailable", false,
                                                        std::string("Reload themes"),
                                                        [guardedMarketplace] {
                                                          if (guardedMarketplace) guardedMarketplace->retryCatalogNow();
                                                        }),
                                "Theme unavailable"),
                          QMargins(12, 12, 12, 12), nullptr);
        break;
      case CollectionContentKind::loading:
        content_ = padded(named(new LoadingLibraryState("Loading icons\u2026"), "Loading icons\u2026"),
                          QMargins(0, 44, 0, 0), nullptr);
        break;
      case CollectionContentKind::failed:
        content_ = padded(named(new InlineLibraryStatus("exclamationmark.circle", "Can\u2019t load icons", false,
                                                        std::string("Retry"),
                                                        [guardedMarketplace, themeID] {
                                                          if (guardedMarketplace) guardedMarketplace->loadIcons(themeID, true);
                                                        }),
                                "Can\u2019t load icons"),
                          QMargins(12, 12, 12, 12), nullptr);
        break;
      // Relies on collectionContentKind() answering icons only when the list is not null, as it is
      // dereferenced here and in the same-kind branch above.
      case CollectionContentKind::icons:
        grid_ = makeRemoteIconGrid(context_, *icons);
        content_ = padded(grid_, QMargins(12, 12, 12, 12), nullptr);
        break;
      case CollectionContentKind::noIcons:
        content_ = padded(named(new EmptyLibraryState("square.stack.3d.up.slash", "No icons", std::nullopt, nullptr),
                                "No icons"),
                          QMargins(0, 36, 0, 0), nullptr);
        break;
      case CollectionContentKind::nothing: content_ = padded(nullptr, QMargins(), nullptr); break;
    }
    // Recorded together with content_, since the next refresh compares against the pair.
    kind_ = kind;
    body_->layout()->addWidget(content_);
  }

  LibraryPageContext context_;
  std::int64_t themeID_;
  ThemeDetailView* detail_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* content_ = nullptr;
  // Means nothing until content_ is set.
  CollectionContentKind kind_ = CollectionContentKind::nothing;
  LibraryIconGrid* grid_ = nullptr;
};

}  // namespace

// The constructor already runs the first refresh, so the page comes back filled and its owner is
// parent.
QWidget* makeLocalThemePage(const LibraryPageContext& context, std::int64_t themeID, QWidget* parent) {
  return new LocalThemePage(context, themeID, parent);
}

QWidget* makeCollectionPage(const LibraryPageContext& context, std::int64_t themeID, QWidget* parent) {
  return new CollectionPage(context, themeID, parent);
}

}  // namespace quillet::ui
