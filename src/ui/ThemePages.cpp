// The "Themes" tab and the two theme detail pages. The action state comes from model/ThemePageRules.h; the
// buttons' actions capture a guarded model pointer and copies of the theme records.
#include "ui/ThemePages.h"

#include <QPointer>
#include <QVBoxLayout>

#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "rules/AppearanceStore.h"
#include "ui/LibraryStatusViews.h"
#include "ui/model/ThemePageRules.h"

namespace quillet::ui {

namespace {

template <class View>
View* named(View* view, const char* name) {
  view->setAccessibleName(QString::fromUtf8(name));
  return view;
}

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

bool isActiveTheme(const IconSelectorModel& model, std::int64_t themeID) {
  const auto& active = model.appearanceStore().snapshot().activeTheme;
  return active && active->id == themeID;
}

bool originIsFavorites(const IconSelectorModel& model) {
  return model.state().detailOrigin.kind == LibraryRoute::Kind::favorites;
}

}  // namespace

QWidget* makeCollectionsPage(const LibraryPageContext& context, QWidget* parent) {
  catalog::MarketplaceStore& marketplace = context.model->marketplace();
  const QMargins margins(12, 12, 12, 12);
  if (!marketplace.collections().empty()) {
    return padded(makeCollectionGrid(context, marketplace.collections(), false), margins, parent);
  }
  const std::optional<CatalogStatusPresentation> status = catalogStatusPresentation(marketplace.catalogState());
  if (!status) return padded(nullptr, margins, parent);
  std::function<void()> retry;
  if (status->retryHelp) {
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

QWidget* makeLocalThemePage(const LibraryPageContext& context, std::int64_t themeID, QWidget* parent) {
  IconSelectorModel& model = *context.model;
  library::IconStorage& storage = model.iconStorage();
  std::optional<library::LocalIconTheme> found;
  for (const library::LocalIconTheme& theme : storage.localThemes()) {
    if (theme.id == themeID) found = theme;
  }
  QPointer<IconSelectorModel> guarded(&model);
  if (!found) {
    auto* state = new EmptyLibraryState("square.stack.3d.up", "Theme unavailable", std::string("Back to Local"),
                                        [guarded] {
                                          if (guarded) guarded->setRoute(LibraryRoute::local());
                                        });
    state->setAccessibleName("Theme unavailable");
    return padded(state, QMargins(0, 44, 0, 0), parent);
  }
  const library::LocalIconTheme theme = *found;
  const mutations::CollectionThemeActionState state = localThemeActionState(model, theme);

  std::vector<library::Icon> icons;
  for (const library::LocalIconTheme::Entry& entry : theme.entries) {
    if (std::optional<library::Icon> icon = storage.iconForStringID(entry.iconStringID)) icons.push_back(*icon);
  }
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(12, 12, 12, 12);
  column->addWidget(makeLocalIconGrid(context, icons));
  column->addStretch(1);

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
  inputs.onPrimaryAction = [guarded, theme, state] {
    if (guarded) performLocalThemeAction(*guarded, theme, state);
  };
  inputs.onRemove = [guarded] {
    if (guarded) guarded->setShowsRemoveThemeConfirmation(true);
  };
  inputs.isFavorite = storage.isThemeFavorite(theme.id);
  const std::int64_t id = theme.id;
  inputs.onToggleFavorite = [guardedStorage, id] {
    if (guardedStorage) guardedStorage->toggleLocalThemeFavorite(id);
  };
  return new ThemeDetailView(std::move(inputs), content, parent);
}

QWidget* makeCollectionPage(const LibraryPageContext& context, std::int64_t themeID, QWidget* parent) {
  IconSelectorModel& model = *context.model;
  catalog::MarketplaceStore& marketplace = model.marketplace();
  const std::optional<CollectionPageTheme> found = collectionPageTheme(model, themeID);
  const std::optional<library::RemoteTheme> theme =
      found ? std::optional<library::RemoteTheme>(found->theme) : std::nullopt;
  const std::optional<library::RemoteTheme> catalogTheme =
      found && found->isInCatalog ? theme : std::optional<library::RemoteTheme>();
  const std::optional<mutations::CollectionThemeActionState> state =
      collectionPageActionState(themeActionContext(model), catalogTheme, marketplace.failedAssignmentCollectionIDs());

  // The content, tested in order.
  QPointer<catalog::MarketplaceStore> guardedMarketplace(&marketplace);
  const auto held = marketplace.iconsByCollection().find(themeID);
  const std::vector<library::RemoteIcon>* icons =
      held == marketplace.iconsByCollection().end() ? nullptr : &held->second;
  QWidget* content = nullptr;
  switch (collectionContentKind(theme.has_value(), marketplace.loadingCollectionIDs().count(themeID) != 0,
                                marketplace.failedCollectionIDs().count(themeID) != 0, icons)) {
    case CollectionContentKind::themeUnavailable:
      content = padded(named(new InlineLibraryStatus("exclamationmark.circle", "Theme unavailable", false,
                                                     std::string("Reload themes"),
                                                     [guardedMarketplace] {
                                                       if (guardedMarketplace) guardedMarketplace->retryCatalogNow();
                                                     }),
                             "Theme unavailable"),
                       QMargins(12, 12, 12, 12), nullptr);
      break;
    case CollectionContentKind::loading:
      content = padded(named(new LoadingLibraryState("Loading icons\u2026"), "Loading icons\u2026"),
                       QMargins(0, 44, 0, 0), nullptr);
      break;
    case CollectionContentKind::failed:
      content = padded(named(new InlineLibraryStatus("exclamationmark.circle", "Can\u2019t load icons", false,
                                                     std::string("Retry"),
                                                     [guardedMarketplace, themeID] {
                                                       if (guardedMarketplace) guardedMarketplace->loadIcons(themeID, true);
                                                     }),
                             "Can\u2019t load icons"),
                       QMargins(12, 12, 12, 12), nullptr);
      break;
    case CollectionContentKind::icons:
      content = padded(makeRemoteIconGrid(context, *icons), QMargins(12, 12, 12, 12), nullptr);
      break;
    case CollectionContentKind::noIcons:
      content = padded(named(new EmptyLibraryState("square.stack.3d.up.slash", "No icons", std::nullopt, nullptr),
                             "No icons"),
                       QMargins(0, 36, 0, 0), nullptr);
      break;
    case CollectionContentKind::nothing: content = padded(nullptr, QMargins(), nullptr); break;
  }

  QPointer<IconSelectorModel> guarded(&model);
  ThemeDetailView::Inputs inputs;
  inputs.name = theme ? theme->name : std::string("Theme");
  inputs.iconCount = theme ? std::optional<std::int64_t>(theme->iconCount) : std::nullopt;
  inputs.backHelp = collectionBackHelp(originIsFavorites(model));
  inputs.actionState = state;
  inputs.isActive = isActiveTheme(model, themeID);
  inputs.isInteractionDisabled = model.isLibraryBusy();
  inputs.onBack = [guarded] {
    if (guarded) closeCollectionPage(*guarded);
  };
  inputs.onPrimaryAction = [guarded, theme, state, themeID] {
    if (guarded) performCollectionAction(*guarded, theme, state, themeID);
  };
  inputs.onRemove = [guarded] {
    if (guarded) guarded->setShowsRemoveThemeConfirmation(true);
  };
  inputs.isFavorite = model.iconStorage().isThemeFavorite(themeID);
  if (theme) {
    const library::RemoteTheme copy = *theme;
    inputs.onToggleFavorite = [guarded, copy] {
      if (guarded) toggleCollectionFavorite(*guarded, copy);
    };
  }
  return new ThemeDetailView(std::move(inputs), content, parent);
}

}  // namespace quillet::ui
