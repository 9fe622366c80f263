#pragma once
// The theme views of the library panel: the favourite heart of a theme, the theme card and the catalog
// collection's card, the adaptive grid of icon tiles, the theme preview (a composite image or a 2 × 2 grid) and
// the theme page frame with its header. Decisions come from model/LibraryViewRules.h. Main thread only.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QImage>
#include <QPointer>
#include <QScrollBar>
#include <QScrollArea>
#include <QWidget>

#include "library/CatalogTypes.h"
#include "mutations/ThemeApplicationTypes.h"
#include "ui/KavroControls.h"
#include "ui/model/AsyncImageLoader.h"
#include "ui/model/LibraryViewRules.h"

namespace quillet::ui {

class ProgressSpinner;

// How previews and tiles reach images: the library's cached images and the catalog loader's options.
struct ImageSources {
  std::function<QImage(const std::string& fileURL, double pointSize)> cachedImage;
  AsyncImageLoader::Options catalogImages;
};

// The heart of a theme: a LibraryFavoriteButton with the theme's help text, never busy or disabled.
LibraryFavoriteButton::Inputs themeFavoriteButtonInputs(const std::string& name, bool isFavorite,
                                                        bool isContainerHovering, std::function<void()> action);

// One cell of a preview grid: a local image, a catalog image (64-pixel budget) or an empty (clear) cell.
class ThemePreviewCell final : public QWidget {
  Q_OBJECT
 public:
  ThemePreviewCell(std::optional<ThemePreviewSource> source, const ImageSources& images, QWidget* parent = nullptr);
  const std::optional<ThemePreviewSource>& source() const { return source_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::optional<ThemePreviewSource> source_;
  std::optional<QImage> localImage_;
  QWidget* remote_ = nullptr;
};

// The square picture at the top of a card: 116 points high, the square as wide as offered up to 116, centred,
// radius 6 on the well colour; the composite image when fewer than four sources and a composite exist, else the
// grid. Decoration only (hidden from accessibility).
class ThemePreview final : public QWidget {
  Q_OBJECT
 public:
  ThemePreview(ThemePreviewModel model, const ImageSources& images, QWidget* parent = nullptr);
  bool showsComposite() const { return composite_ != nullptr; }
  const std::vector<ThemePreviewCell*>& cells() const { return cells_; }
  QRectF squareRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  ThemePreviewModel model_;
  QWidget* composite_ = nullptr;
  std::vector<ThemePreviewCell*> cells_;
};

// A theme card: the preview, the name and the count line; the whole card opens the theme; a heart (when
// onToggleFavorite is given) in the top-right corner, inset by 5, toggles the favourite without opening.
class ThemeCard final : public KavroPressButton {
  Q_OBJECT
 public:
  struct Inputs {
    std::string name;
    std::int64_t iconCount = 0;
    bool isFavorite = false;
    std::function<void()> onToggleFavorite;
    std::function<void()> action;
  };
  // preview: made once, owned by the card.
  ThemeCard(Inputs inputs, std::function<QWidget*(QWidget* parent)> preview, QWidget* parent = nullptr);
  void setInputs(Inputs inputs);
  LibraryFavoriteButton* favoriteButton() const { return favorite_; }
  QWidget* preview() const { return preview_; }
  FillAndBorder style() const { return themeCardStyle(isHovering(), hasFocus()); }
  QSize sizeHint() const override;

 protected:
  void paintLabel(QPainter& painter) override;
  void resizeEvent(QResizeEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void refresh();
  Inputs inputs_;
  QWidget* preview_ = nullptr;
  LibraryFavoriteButton* favorite_ = nullptr;
};

// The card of a catalog collection: its name and count, and its preview from the catalog record.
ThemeCard* makeCollectionCard(const library::RemoteTheme& collection, bool isFavorite,
                              std::function<void()> onToggleFavorite, std::function<void()> action,
                              const ImageSources& images, QWidget* parent = nullptr);

// The grid of icon tiles: as many columns of 72 to 84 points as fit, 9 apart, rows 12 apart, centred.
// Two ways to fill it: addItem places a ready tile (every one laid out), and setCells gives cells with an
// identity each, of which only those in view (with a margin) get a tile. A new list of cells keeps the tile of
// every identity still present, brought up to date, and makes tiles only for new identities that come into view;
// tiles that leave are kept aside for a while and reused when their identity comes back (or, for cells that allow
// it, given to a cell coming into view that has no tile of its own). In view means inside the
// viewport of the nearest scroll view around the grid (and a row more above and below while the keyboard focus is
// in the grid: the tiles it moves to next); a grid in no scroll view is in view as a whole when shown, and for its
// first 2,000 points while hidden.
// A list that changes a little at a time is given as a splice of the cells shown (cellsSpliced): the grid then
// works only on the cells that changed and on those in view, never on the whole list. Cells that vouch for the
// identities being distinct (keysAreDistinct) are asked for the identities of the cells in view only, so a new
// list of them (cellsChanged) costs the grid only the cells in view, however long the list.
class LibraryIconGrid final : public QWidget {
  Q_OBJECT
 public:
  // What the cells are: their number, the identity of each (unique), a new tile for one, and how a kept tile is
  // brought up to date for the cell it now shows. Tiles all have the height of IconTileShell.
  class Cells {
   public:
    virtual ~Cells() = default;
    virtual std::size_t count() const = 0;
    virtual std::string key(std::size_t index) const = 0;
    virtual QWidget* makeTile(std::size_t index) = 0;
    virtual void refreshTile(std::size_t index, QWidget* tile) = 0;
    // True when no two cells share a key now; asked whenever the grid is told of a change.
    virtual bool keysAreDistinct() const { return false; }
    // Whether refreshTile can make a tile made for another cell show this one (then a tile whose cell leaves the
    // band may be given to a cell that comes into it, instead of being set aside).
    virtual bool canShowInTile(std::size_t index, QWidget* tile) const {
      (void)index;
      (void)tile;
      return false;
    }
    // Whether a cell's key is this one (cells whose keys are made on demand may tell without making it).
    virtual bool hasKey(std::size_t index, const std::string& key) const { return this->key(index) == key; }
  };

  explicit LibraryIconGrid(QWidget* parent = nullptr);
  ~LibraryIconGrid() override;
  void addItem(QWidget* item);
  void setCells(std::unique_ptr<Cells> cells);
  // The cells given by setCells now hold, from index on, `inserted` new cells in place of `removed` old ones
  // (the cells after them moved by the difference). The same as setCells with the new list, without going over
  // it. Every tile is brought up to date before it is shown again, as after setCells.
  void cellsSpliced(std::size_t index, std::size_t removed, std::size_t inserted);
  // The cells given by setCells now hold another list (any cell may have changed): the same as setCells with
  // the same cells.
  void cellsChanged();
  // The cells stay but what their tiles show may have changed: every tile is brought up to date before it is
  // shown again (those in view now).
  void refreshTiles();
  // The cells given by setCells now hold another list of the same identities' contents: what the tile of each
  // identity shows is unchanged (only which identities are where changed). Tiles kept for their identity are not
  // brought up to date again; a tile given to another identity is.
  void cellsMoved();
  // The cells given by setCells (null without).
  Cells* cells() const { return cells_.get(); }
  // Number of cells (or items).
  std::size_t count() const;
  // The tile shown now for a cell identity; null when that cell has no tile (out of view or absent).
  QWidget* tileFor(const std::string& key) const;
  // The tiles shown now, in cell order.
  std::vector<QWidget*> tiles() const;
  IconGridMetrics metrics() const { return iconGridMetrics(width()); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutItems();
  int rowHeight() const;
  void watchScrollView();
  // The band of the grid (its own coordinates, top and bottom) whose cells get tiles; focusInGrid: the keyboard
  // focus is on a tile (or inside one).
  std::pair<int, int> band(bool focusInGrid) const;
  // Makes, keeps, moves and sets aside tiles for the cells in the band.
  void placeTiles();
  void placeTilesSoon();
  QRect cellRect(std::size_t index, const IconGridMetrics& metrics, double left) const;

  // keys_ and keySet_ from the cells: each cell's key, a repeat made unique by a suffix (the first keeps it plain).
  // Cells whose keys are distinct keep none: their keys are asked for as needed (lazyKeys_).
  void deriveKeys();
  // The key of a cell.
  std::string keyAt(std::size_t index) const;
  // The index of the cell with this key, looked for from a likely index first; none when no cell has it.
  std::optional<std::size_t> indexOfKey(const std::string& key, std::size_t likely) const;
  // Every tile, in view or set aside, is brought up to date before it is shown again.
  void markTilesStale();

  std::vector<QWidget*> items_;
  std::unique_ptr<Cells> cells_;
  std::deque<std::string> keys_;
  std::unordered_set<std::string> keySet_;
  // Whether a cell's key was made unique with a suffix (the splice then derives every key again).
  bool repeatedKeys_ = false;
  // The cells' keys are distinct and asked for as needed; lazyCount_ is the number of cells the grid was last
  // told of.
  bool lazyKeys_ = false;
  std::size_t lazyCount_ = 0;
  // The tiles of cells in the band, by identity, and the tiles set aside (hidden), by identity, oldest first.
  std::unordered_map<std::string, QWidget*> live_;
  std::unordered_map<std::string, QWidget*> spare_;
  std::deque<std::string> spareOrder_;
  // Tiles that must be brought up to date before they are shown again (the cells changed since).
  std::unordered_set<QWidget*> stale_;
  // The cell each tile was last placed for (0 for a tile never placed).
  std::unordered_map<QWidget*, std::size_t> cellIndex_;
  std::size_t cellIndexOf(QWidget* tile) const;
  QPointer<QWidget> watchedViewport_;
  QPointer<QScrollBar> watchedScrollBar_;
  // The application's focus changes, followed while the grid is whole (QWidget's destructor moves the focus on
  // after this class's part is gone).
  QMetaObject::Connection focusWatch_;
  bool placeQueued_ = false;
  bool placing_ = false;
  int tileHeight_ = 83;
  // What the last placement of the tiles was made for: the band, the width, the tile height, the number of
  // cells, the keyboard focus and the viewport. Placing again for the same, with no change of the cells since,
  // would change nothing (the layout that follows a change of the grid's height asks for it again).
  struct Placement {
    int top = 0;
    int bottom = 0;
    int width = 0;
    int tileHeight = 0;
    std::size_t count = 0;
    QWidget* focused = nullptr;
    QWidget* viewport = nullptr;
    bool operator==(const Placement&) const = default;
  };
  std::optional<Placement> placed_;
  // The width and tile height the tiles shown were last placed at (their cells' rectangles follow from them).
  std::optional<std::pair<int, int>> tilesPlacedAt_;
  // Whether the tiles shown are those of the cells [first, last), each placed at its own, up to date and at the
  // width and tile height of now: placing them again would change nothing.
  bool tilesStandAsPlaced(std::size_t first, std::size_t last) const;
};

// The theme page: a 48-point header (back button, name and count, heart, primary action and remove buttons), a
// divider, and a scrolling body holding the content.
class ThemeDetailView final : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    std::string name;
    std::optional<std::int64_t> iconCount;
    std::string backHelp;
    std::optional<mutations::CollectionThemeActionState> actionState;
    bool isActive = false;
    bool isInteractionDisabled = false;
    std::function<void()> onBack;
    std::function<void()> onPrimaryAction;
    std::function<void()> onRemove;
    bool isFavorite = false;
    std::function<void()> onToggleFavorite;  // empty: no heart
  };
  // content: the page body, made once and owned by the view.
  ThemeDetailView(Inputs inputs, QWidget* content, QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

  KavroIconButton* backButton() const { return back_; }
  QAbstractButton* primaryButton() const;  // null when not shown
  KavroIconButton* removeButton() const;   // null when not shown
  LibraryFavoriteButton* favoriteButton() const;  // null when not shown
  bool isHeaderHovering() const { return isHeaderHovering_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Header;
  class PrimaryButton;
  void refresh();
  Inputs inputs_;
  Header* header_ = nullptr;
  KavroIconButton* back_ = nullptr;
  PrimaryButton* primary_ = nullptr;
  KavroIconButton* remove_ = nullptr;
  LibraryFavoriteButton* favorite_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  bool isHeaderHovering_ = false;
};

}  // namespace quillet::ui
