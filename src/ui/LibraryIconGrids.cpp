// The grids of the library panel. Tiles and cards capture copies of their records and the model's address, never
// references into the lists they were built from: an action may replace those lists.
#include "ui/LibraryIconGrids.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string_view>
#include <variant>

#include <QResizeEvent>
#include <QVBoxLayout>

#include "catalog/MarketplaceStore.h"
#include "library/IconStorage.h"
#include "mutations/IconActionController.h"
#include "ui/LibraryTiles.h"
#include "ui/model/KavroPalette.h"
#include "ui/model/ThemePageRules.h"

namespace quillet::ui {

LibraryPageContext LibraryPageContext::resolved() const {
  LibraryPageContext copy = *this;
  if (!copy.applyHost) copy.applyHost = makeModelIconApplyHost(*model);
  if (!copy.installService) copy.installService = makeModelRemoteIconInstallService(*model);
  return copy;
}

QLabel* makeLibrarySectionTitle(const std::string& title, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(title), parent);
  label->setFont(systemFont(label->font(), 12, QFont::DemiBold));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, KavroPalette::ink());
  label->setPalette(palette);
  label->setAccessibleName(QString::fromStdString(title));
  return label;
}

namespace {

IconsMatchingDownload matchingIn(const library::IconStorage& storage) {
  return [&storage](const std::string& url) { return storage.iconsMatchingDownload(url); };
}

// Whether an icon, given as the library holds it now under an id no other icon carries, is a favourite: marked
// so, or installed from the download of a catalog favourite (IconStorage::isRemoteFavoriteEntry, which first
// looks the record up by its id among all the library's icons).
bool isFavoriteLibraryRecord(const library::IconStorage& storage, const library::Icon& icon) {
  if (icon.isFavorite) return true;
  if (!icon.originalDownloadURL) return false;
  const std::string trimmed = library::trimmedText(*icon.originalDownloadURL);
  if (trimmed.empty()) return false;
  return std::any_of(storage.remoteFavorites().begin(), storage.remoteFavorites().end(),
                     [&](const library::RemoteIconFavorite& favorite) { return favorite.downloadURL == trimmed; });
}

// A library tile's flags. currentRecord: the icon is the library's own record of it now, and its id is the only
// one of its kind.
LocalIconTileFlags localTileFlags(const LibraryPageContext& context, const library::Icon& icon, bool currentRecord) {
  IconSelectorModel* model = context.model;
  const library::IconStorage& storage = model->iconStorage();
  LocalIconTileFlags flags;
  flags.isFavorite = currentRecord ? isFavoriteLibraryRecord(storage, icon) : storage.isRemoteFavoriteEntry(icon);
  flags.isSelected = isContextuallySelected(*model, icon);
  flags.isApplying = model->iconActions().applyingIconIDs().count(icon.id) != 0;
  flags.isDisabled = model->isLibraryBusy();
  return flags;
}

// The actions of a grid's library tiles: applying the record a tile shows, and toggling it as a favourite.
std::shared_ptr<const LocalIconTileActions> localTileActions(const LibraryPageContext& context) {
  if (context.model == nullptr) return nullptr;
  std::shared_ptr<IconApplyHost> host = context.applyHost ? context.applyHost : makeModelIconApplyHost(*context.model);
  QPointer<library::IconStorage> guarded(&context.model->iconStorage());
  LocalIconTileActions actions;
  actions.apply = [host](const library::Icon& icon) { applyLibraryIcon(icon, *host); };
  actions.toggleFavorite = [guarded](const library::Icon& icon) {
    if (guarded) guarded->toggleRemoteFavoriteEntry(icon);
  };
  return std::make_shared<const LocalIconTileActions>(std::move(actions));
}

LocalIconTile* makeLocalTile(const LibraryPageContext& context, const std::shared_ptr<const LocalIconTileActions>& actions,
                             const library::Icon& icon, bool currentRecord) {
  return new LocalIconTile(icon, localTileFlags(context, icon, currentRecord), actions, context.images.cachedImage);
}

// Brings a library tile up to date; one that shows the record and flags already is left as it is.
void refreshLocalTile(const LibraryPageContext& context, const std::shared_ptr<const LocalIconTileActions>& actions,
                      const library::Icon& icon, bool currentRecord, LocalIconTile& tile) {
  const LocalIconTileFlags flags = localTileFlags(context, icon, currentRecord);
  if (tile.shows(icon, flags)) return;
  tile.rebind(icon, flags, actions);
}

RemoteIconTileInputs remoteIconTileInputs(const LibraryPageContext& context, const library::RemoteIcon& icon) {
  IconSelectorModel* model = context.model;
  library::IconStorage& storage = model->iconStorage();
  const std::optional<library::Icon> copy = remoteIconLibraryCopy(icon, matchingIn(storage));
  RemoteIconTileInputs inputs;
  inputs.icon = icon;
  inputs.isFavorite = storage.isRemoteIconFavorite(icon);
  inputs.isSelected = copy && isContextuallySelected(*model, *copy);
  inputs.isInstalling = model->state().installingRemoteIconIDs.count(icon.id) != 0;
  inputs.isDisabled = model->isLibraryBusy();
  std::shared_ptr<IconApplyHost> host = context.applyHost ? context.applyHost : makeModelIconApplyHost(*model);
  std::shared_ptr<RemoteIconInstallService> service =
      context.installService ? context.installService : makeModelRemoteIconInstallService(*model);
  inputs.onApply = [host, service, icon] { applyRemoteIcon(icon, host, service); };
  QPointer<library::IconStorage> guarded(&storage);
  inputs.onToggleFavorite = [guarded, icon] {
    if (guarded) guarded->toggleRemoteIconFavorite(icon);
  };
  return inputs;
}

// The cells of a grid: library icons (identified by their id) and catalog icons (by their catalog id), in the
// order given. A tile's flags and actions are worked out when it is made or shown again, never for cells out of
// view.
class IconCells final : public LibraryIconGrid::Cells {
 public:
  using Entry = std::variant<library::Icon, library::RemoteIcon>;
  IconCells(const LibraryPageContext& context, std::deque<Entry> entries)
      : context_(context.model != nullptr ? context.resolved() : context),
        localActions_(localTileActions(context_)),
        entries_(std::move(entries)) {}

  // From index on, `removed` cells give way to library icons.
  void splice(std::size_t index, std::size_t removed, const std::vector<library::Icon>& inserted) {
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(index);
    entries_.erase(first, first + static_cast<std::ptrdiff_t>(removed));
    // (A deque given an empty range in its middle moves its elements onto themselves: not asked to.)
    if (!inserted.empty()) {
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index), inserted.begin(), inserted.end());
    }
  }

  // The library icons of the cells are the library's own records as of the page's last update, under ids no
  // other icon of the library carries: their flags are then read off the records themselves.
  void setCurrentRecords(bool current) { currentRecords_ = current; }

  std::size_t count() const override { return entries_.size(); }
  std::string key(std::size_t index) const override {
    if (const auto* icon = std::get_if<library::Icon>(&entries_[index])) return "icon:" + icon->id;
    return "remote:" + std::to_string(std::get<library::RemoteIcon>(entries_[index]).id);
  }
  QWidget* makeTile(std::size_t index) override {
    if (const auto* icon = std::get_if<library::Icon>(&entries_[index])) {
      return makeLocalTile(context_, localActions_, *icon, currentRecords_);
    }
    return new RemoteIconTile(remoteIconTileInputs(context_, std::get<library::RemoteIcon>(entries_[index])),
                              context_.images.catalogImages);
  }
  void refreshTile(std::size_t index, QWidget* tile) override {
    if (const auto* icon = std::get_if<library::Icon>(&entries_[index])) {
      refreshLocalTile(context_, localActions_, *icon, currentRecords_, *static_cast<LocalIconTile*>(tile));
    } else {
      static_cast<RemoteIconTile*>(tile)->setTileInputs(
          remoteIconTileInputs(context_, std::get<library::RemoteIcon>(entries_[index])));
    }
  }

 private:
  LibraryPageContext context_;
  std::shared_ptr<const LocalIconTileActions> localActions_;
  std::deque<Entry> entries_;
  bool currentRecords_ = false;
};

// The cells of a follower's results, read in place from its list (which it changes only in its update, after
// which the grid is told at once). The identities are the icons' ids, as for IconCells. The follower's copy of
// the library is the library's list as of the panel's last update, so its records stand for the library's own.
class FollowedIconCells final : public LibraryIconGrid::Cells {
 public:
  FollowedIconCells(const LibraryPageContext& context, std::shared_ptr<const FollowedIcons> icons)
      : context_(context.model != nullptr ? context.resolved() : context),
        localActions_(localTileActions(context_)),
        icons_(std::move(icons)) {}

  const FollowedIcons* list() const { return icons_.get(); }
  std::size_t count() const override { return icons_->size(); }
  std::string key(std::size_t index) const override { return "icon:" + (*icons_)[index].id; }
  bool hasKey(std::size_t index, const std::string& key) const override {
    const std::string_view prefix = "icon:";
    const std::string& id = (*icons_)[index].id;
    return key.size() == prefix.size() + id.size() && key.compare(0, prefix.size(), prefix) == 0 &&
           key.compare(prefix.size(), std::string::npos, id) == 0;
  }
  bool keysAreDistinct() const override { return icons_->distinctIDs; }
  // Every cell is a library icon: any of its tiles can show another.
  bool canShowInTile(std::size_t, QWidget* tile) const override { return qobject_cast<LocalIconTile*>(tile) != nullptr; }
  QWidget* makeTile(std::size_t index) override {
    return makeLocalTile(context_, localActions_, (*icons_)[index], icons_->distinctIDs);
  }
  void refreshTile(std::size_t index, QWidget* tile) override {
    refreshLocalTile(context_, localActions_, (*icons_)[index], icons_->distinctIDs, *static_cast<LocalIconTile*>(tile));
  }

 private:
  LibraryPageContext context_;
  std::shared_ptr<const LocalIconTileActions> localActions_;
  std::shared_ptr<const FollowedIcons> icons_;
};

template <class List>
std::deque<IconCells::Entry> entriesOf(const List& list) {
  std::deque<IconCells::Entry> entries;
  for (const auto& item : list) entries.emplace_back(item);
  return entries;
}

}  // namespace

LibraryIconGrid* makeLocalIconGrid(const LibraryPageContext& context, const std::vector<library::Icon>& icons,
                                   QWidget* parent) {
  auto* grid = new LibraryIconGrid(parent);
  showLocalIcons(*grid, context, icons);
  return grid;
}

void showLocalIcons(LibraryIconGrid& grid, const LibraryPageContext& context, const std::vector<library::Icon>& icons) {
  grid.setCells(std::make_unique<IconCells>(context, entriesOf(icons)));
}

void showLocalIconUpdate(LibraryIconGrid& grid, const LibraryPageContext& context,
                         const std::deque<library::Icon>& icons, const IconListUpdate& update, bool currentRecords) {
  auto* cells = dynamic_cast<IconCells*>(grid.cells());
  // A grid that shows another list than the follower's before this update takes the whole list.
  const bool follows = cells != nullptr && cells->count() + (update.splice ? update.splice->inserted.size() : 0) ==
                                               icons.size() + (update.splice ? update.splice->removed : 0);
  if (update.whole || !follows) {
    auto fresh = std::make_unique<IconCells>(context, entriesOf(icons));
    fresh->setCurrentRecords(currentRecords);
    grid.setCells(std::move(fresh));
    return;
  }
  cells->setCurrentRecords(currentRecords);
  if (update.splice) {
    cells->splice(update.splice->index, update.splice->removed, update.splice->inserted);
    grid.cellsSpliced(update.splice->index, update.splice->removed, update.splice->inserted.size());
  } else {
    grid.refreshTiles();
  }
}

void showFollowedIcons(LibraryIconGrid& grid, const LibraryPageContext& context,
                       std::shared_ptr<const FollowedIcons> icons, const IconListUpdate& update, bool tilesCurrent) {
  auto* cells = dynamic_cast<FollowedIconCells*>(grid.cells());
  if (cells == nullptr || cells->list() != icons.get()) {
    grid.setCells(std::make_unique<FollowedIconCells>(context, std::move(icons)));
  } else if (update.whole) {
    if (tilesCurrent) grid.cellsMoved();
    else grid.cellsChanged();
  } else if (update.splice) {
    grid.cellsSpliced(update.splice->index, update.splice->removed, update.splice->inserted.size());
  } else if (!tilesCurrent) {
    grid.refreshTiles();
  }
}

bool localTileInputsUnchanged(const LibraryPageContext& context, std::optional<LocalTileInputsSeen>& seen) {
  const IconSelectorModel& model = *context.model;
  const library::IconStorage& storage = model.iconStorage();
  const std::optional<std::string>& selected = model.state().contextualSelectedIconID;
  const std::set<std::string>& applying = model.iconActions().applyingIconIDs();
  const bool busy = model.isLibraryBusy();
  if (seen && seen->isLibraryBusy == busy && seen->contextualSelectedIconID == selected &&
      seen->applyingIconIDs == applying && seen->remoteFavorites == storage.remoteFavorites()) {
    return true;
  }
  seen = LocalTileInputsSeen{storage.remoteFavorites(), selected, applying, busy};
  return false;
}

LibraryIconGrid* makeRemoteIconGrid(const LibraryPageContext& context, const std::vector<library::RemoteIcon>& icons,
                                    QWidget* parent) {
  auto* grid = new LibraryIconGrid(parent);
  showRemoteIcons(*grid, context, icons);
  return grid;
}

void showRemoteIcons(LibraryIconGrid& grid, const LibraryPageContext& context,
                     const std::vector<library::RemoteIcon>& icons) {
  grid.setCells(std::make_unique<IconCells>(context, entriesOf(icons)));
}

std::vector<library::RemoteIcon> favoriteRemoteIcons(const IconSelectorModel& model) {
  const library::IconStorage& storage = model.iconStorage();
  return favoriteRemoteIcons(storage.favoriteItems(), storage.remoteFavoriteIcons(), matchingIn(storage));
}

LibraryIconGrid* makeFavoritesGrid(const LibraryPageContext& context, QWidget* parent) {
  auto* grid = new LibraryIconGrid(parent);
  showFavorites(*grid, context);
  return grid;
}

void showFavorites(LibraryIconGrid& grid, const LibraryPageContext& context) {
  std::deque<IconCells::Entry> entries = entriesOf(context.model->iconStorage().favoriteItems());
  for (library::RemoteIcon& icon : favoriteRemoteIcons(*context.model)) entries.emplace_back(std::move(icon));
  grid.setCells(std::make_unique<IconCells>(context, std::move(entries)));
}

// ---- ThemeCardGrid ---------------------------------------------------------------------------------------------

namespace {
constexpr int kCardColumns = 2;
constexpr int kCardMinimumColumn = 120;
constexpr int kCardColumnSpacing = 10;
constexpr int kCardRowSpacing = 12;

int columnWidthFor(int width) {
  return std::max(kCardMinimumColumn, (width - kCardColumnSpacing * (kCardColumns - 1)) / kCardColumns);
}
}  // namespace

ThemeCardGrid::ThemeCardGrid(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void ThemeCardGrid::addCard(QWidget* card) {
  card->setParent(this);
  cards_.push_back(card);
  card->show();
  layoutCards();
  updateGeometry();
}

int ThemeCardGrid::heightForWidth(int width) const {
  if (cards_.empty()) return 0;
  const int columnWidth = columnWidthFor(width);
  int height = 0;
  for (std::size_t row = 0; row * kCardColumns < cards_.size(); ++row) {
    int rowHeight = 0;
    for (std::size_t i = row * kCardColumns; i < std::min(cards_.size(), (row + 1) * kCardColumns); ++i) {
      QWidget* card = cards_[i];
      rowHeight = std::max(rowHeight, card->hasHeightForWidth() ? card->heightForWidth(columnWidth)
                                                                : card->sizeHint().height());
    }
    height += rowHeight + (row > 0 ? kCardRowSpacing : 0);
  }
  return height;
}

QSize ThemeCardGrid::sizeHint() const { return {300, heightForWidth(300)}; }

QSize ThemeCardGrid::minimumSizeHint() const {
  return {kCardMinimumColumn * kCardColumns + kCardColumnSpacing, heightForWidth(kCardMinimumColumn * kCardColumns)};
}

void ThemeCardGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutCards();
}

void ThemeCardGrid::layoutCards() {
  const int columnWidth = columnWidthFor(width());
  int top = 0;
  for (std::size_t row = 0; row * kCardColumns < cards_.size(); ++row) {
    const std::size_t end = std::min(cards_.size(), (row + 1) * kCardColumns);
    int rowHeight = 0;
    for (std::size_t i = row * kCardColumns; i < end; ++i) rowHeight = std::max(rowHeight, cards_[i]->sizeHint().height());
    for (std::size_t i = row * kCardColumns; i < end; ++i) {
      QWidget* card = cards_[i];
      const int cardWidth = columnWidth;  // flexible columns: the card fills its cell's width
      const int column = static_cast<int>(i % kCardColumns);
      const int cellLeft = column * (columnWidth + kCardColumnSpacing);
      const int cardHeight = card->sizeHint().height();
      card->setGeometry(cellLeft + (columnWidth - cardWidth) / 2, top + (rowHeight - cardHeight) / 2, cardWidth,
                        cardHeight);
    }
    top += rowHeight + kCardRowSpacing;
  }
}

// ---- cards and sections ----------------------------------------------------------------------------------------

ThemeCard* makeCollectionCardFor(const LibraryPageContext& context, const library::RemoteTheme& theme,
                                 bool clearsSearch, QWidget* parent) {
  QPointer<IconSelectorModel> model(context.model);
  const bool isFavorite = context.model->iconStorage().isThemeFavorite(theme.id);
  return makeCollectionCard(
      theme, isFavorite,
      [model, theme] {
        if (model) toggleCollectionFavorite(*model, theme);
      },
      [model, theme, clearsSearch] {
        if (model) openCollectionCard(*model, theme, clearsSearch);
      },
      context.images, parent);
}

ThemeCardGrid* makeCollectionGrid(const LibraryPageContext& context, const std::vector<library::RemoteTheme>& themes,
                                  bool clearsSearch, QWidget* parent) {
  auto* grid = new ThemeCardGrid(parent);
  for (const library::RemoteTheme& theme : themes) grid->addCard(makeCollectionCardFor(context, theme, clearsSearch));
  return grid;
}

namespace {
QWidget* titledSection(const std::string& title, QWidget* body, int spacing, QWidget* parent) {
  auto* section = new QWidget(parent);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  column->addWidget(makeLibrarySectionTitle(title), 0, Qt::AlignLeft);
  column->addWidget(body);
  return section;
}
}  // namespace

QWidget* makeIconSection(const LibraryPageContext& context, const std::string& title,
                         const std::vector<library::Icon>& icons, QWidget* parent) {
  return titledSection(title, makeLocalIconGrid(context, icons), 9, parent);
}

QWidget* makeCollectionSection(const LibraryPageContext& context, const std::string& title,
                               const std::vector<library::RemoteTheme>& themes, QWidget* parent) {
  return titledSection(title, makeCollectionGrid(context, themes, true), 8, parent);
}

}  // namespace quillet::ui
