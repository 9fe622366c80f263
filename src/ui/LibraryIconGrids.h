#pragma once
// The library panel's grids: library icon tiles, catalog icon tiles, the Favorites grid that mixes both, the
// two-column theme card grid and the catalog theme grid built on it, and the section builders (a title above a
// grid). Every tile and card gets its flags and actions here, from the panel's model and shared objects.
// Main thread only; the pages update their grids in place.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QLabel>
#include <QWidget>

#include "library/CatalogTypes.h"
#include "library/LibraryRecords.h"
#include "ui/ThemeViews.h"
#include "ui/model/IconSelectorModel.h"
#include "ui/model/LibraryIconFollower.h"
#include "ui/model/LibraryGridRules.h"

namespace quillet::ui {

class LibraryTab;

// What every page builder needs: the panel's model (state, shared objects, busy rule), how images are reached,
// and the apply host and install service of the grids (empty: the model's own, see LibraryGridRules.h).
struct LibraryPageContext {
  IconSelectorModel* model = nullptr;
  ImageSources images;
  std::shared_ptr<IconApplyHost> applyHost;
  std::shared_ptr<RemoteIconInstallService> installService;

  // A copy with the empty members filled from the model (the builders fill them on their own too).
  LibraryPageContext resolved() const;
};

// A section title: 12 points, semibold, ink.
QLabel* makeLibrarySectionTitle(const std::string& title, QWidget* parent = nullptr);

// One LocalIconTile per icon, in order, with its favourite, selection, applying and disabled flags. Tiles are
// made only for the icons in view; see LibraryIconGrid.
LibraryIconGrid* makeLocalIconGrid(const LibraryPageContext& context, const std::vector<library::Icon>& icons,
                                   QWidget* parent = nullptr);
// The same grid showing new icons in place: the tile of every icon that stays is kept and brought up to date.
void showLocalIcons(LibraryIconGrid& grid, const LibraryPageContext& context, const std::vector<library::Icon>& icons);
// The grid showing a follower's list (LibraryIconFollower.h) after its update: only the one splice, or the whole
// list when it was derived whole (or the grid shows another list); with no change, its tiles brought up to date.
// currentRecords: the icons are the library's own records as of this update, each under an id no other icon of
// the library carries (StandaloneIconsFollower::distinctIDs), so a tile's flags are read off its record instead
// of looking the record up in the library.
void showLocalIconUpdate(LibraryIconGrid& grid, const LibraryPageContext& context,
                         const std::deque<library::Icon>& icons, const IconListUpdate& update,
                         bool currentRecords = false);
// The grid showing a search follower's results (LibraryIconFollower.h) after its update, read in place from the
// follower's list: the cells are not copied, and their identities are asked for only for the cells in view.
// tilesCurrent: nothing a tile shows for an icon changed since the last call (the library's records and every
// flag of the tiles are as they were); the grid then brings only tiles given to another icon up to date.
void showFollowedIcons(LibraryIconGrid& grid, const LibraryPageContext& context,
                       std::shared_ptr<const FollowedIcons> icons, const IconListUpdate& update,
                       bool tilesCurrent = false);

// What the flags and actions of a library tile are made of, beside its record: compared from one update of a grid
// to the next, it tells whether a tile that shows the same record would show anything else.
struct LocalTileInputsSeen {
  std::vector<library::RemoteIconFavorite> remoteFavorites;
  std::optional<std::string> contextualSelectedIconID;
  std::set<std::string> applyingIconIDs;
  bool isLibraryBusy = false;
  bool operator==(const LocalTileInputsSeen&) const = default;
};
// Whether the tiles' inputs are still those seen (kept up to date in seen), read without copying when they are.
bool localTileInputsUnchanged(const LibraryPageContext& context, std::optional<LocalTileInputsSeen>& seen);
// One RemoteIconTile per catalog icon; selected when its last library copy is the target's icon.
LibraryIconGrid* makeRemoteIconGrid(const LibraryPageContext& context, const std::vector<library::RemoteIcon>& icons,
                                    QWidget* parent = nullptr);
// The same grid showing new catalog icons in place, keeping the tile of every icon that stays.
void showRemoteIcons(LibraryIconGrid& grid, const LibraryPageContext& context,
                     const std::vector<library::RemoteIcon>& icons);
// The favourite library icons, then the favourite catalog icons not already shown (favoriteRemoteIcons).
LibraryIconGrid* makeFavoritesGrid(const LibraryPageContext& context, QWidget* parent = nullptr);
void showFavorites(LibraryIconGrid& grid, const LibraryPageContext& context);
// The favourite catalog icons the Favorites page adds after the favourite library icons.
std::vector<library::RemoteIcon> favoriteRemoteIcons(const IconSelectorModel& model);

// Two flexible columns (at least 120 wide) 10 apart, rows 12 apart, cards centred in their cells, in order.
class ThemeCardGrid final : public QWidget {
  Q_OBJECT
 public:
  explicit ThemeCardGrid(QWidget* parent = nullptr);
  void addCard(QWidget* card);
  const std::vector<QWidget*>& cards() const { return cards_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutCards();
  std::vector<QWidget*> cards_;
};

// The card of a catalog theme: favourite from the library, the heart toggles it, the card opens the theme
// (emptying the search first when clearsSearch).
ThemeCard* makeCollectionCardFor(const LibraryPageContext& context, const library::RemoteTheme& theme,
                                 bool clearsSearch, QWidget* parent = nullptr);
ThemeCardGrid* makeCollectionGrid(const LibraryPageContext& context, const std::vector<library::RemoteTheme>& themes,
                                  bool clearsSearch, QWidget* parent = nullptr);

// Title above the library icon grid (the caller's stack spaces them 9 apart).
QWidget* makeIconSection(const LibraryPageContext& context, const std::string& title,
                         const std::vector<library::Icon>& icons, QWidget* parent = nullptr);
// Title above the catalog theme grid, opened from search results (clearsSearch true).
QWidget* makeCollectionSection(const LibraryPageContext& context, const std::string& title,
                               const std::vector<library::RemoteTheme>& themes, QWidget* parent = nullptr);

}  // namespace quillet::ui
