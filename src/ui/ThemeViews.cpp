/*
 * Paints the theme cards with their previews, the detail page with its header, and lays out a grid
 * of icon tiles that makes widgets only for the rows near the view. The cards and the detail page
 * keep one Inputs value: setInputs replaces it, refresh() passes it on to the child controls, and
 * painting and clicks read it from there. The grid takes its cells from a Cells object and names
 * them by key. A change to the cells updates the keys, discards the remembered placement and ends
 * in placeTiles(), which works out the visible band and matches keys to tiles, reusing shown and
 * spare tiles before making new ones. Whoever changes the cells must report it afterwards, or the
 * grid goes on with old keys and an old count.
 */
#include "ui/ThemeViews.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QApplication>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "ui/AsyncImageView.h"

namespace quillet::ui {
namespace {

// The card's size hint, its child geometry and its painted text all build on these two values, so
// the text stays below the preview only while the three use them alike.
constexpr int kPreviewHeight = 116;
constexpr int kCardPadding = 7;

}  // namespace

// The cards and the detail header both build their favourite button's inputs here, so the same
// theme gets the same help text in either place.
LibraryFavoriteButton::Inputs themeFavoriteButtonInputs(const std::string& name, bool isFavorite,
                                                        bool isContainerHovering, std::function<void()> action) {
  return {themeFavoriteHelp(name, isFavorite), isFavorite, isContainerHovering, false, false, [](bool) {},
          std::move(action)};
}

// ---- ThemePreviewCell ------------------------------------------------------------------------------------------

ThemePreviewCell::ThemePreviewCell(std::optional<ThemePreviewSource> source, const ImageSources& images,
                                   QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
  // Clicks and hovering go through to the widget below, so the preview does not take them from the
  // card.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (!source_) return;
  if (const auto* local = std::get_if<LocalPreviewSource>(&*source_)) {
    // The image is looked up once, at construction, and not while painting. When there is no
    // lookup function or it has no image, the cell paints only its surface.
    if (images.cachedImage) localImage_ = images.cachedImage(local->path, 64);
  } else {
    remote_ = new AsyncImageView(std::get<RemotePreviewSource>(*source_).address, 64, ImageContentMode::fit,
                                 images.catalogImages, this);
  }
}

void ThemePreviewCell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (remote_ != nullptr) {
    // The largest centred square, less one point on each side for the cell's edge. A 60 × 50 cell
    // gives side 50, and the image view stands at (6, 1) with a size of 48 × 48.
    const int side = std::min(width(), height());
    remote_->setGeometry((width() - side) / 2 + 1, (height() - side) / 2 + 1, side - 2, side - 2);
  }
}

void ThemePreviewCell::paintEvent(QPaintEvent*) {
  if (!source_) return;  // an empty cell stays clear
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const double side = std::min(width(), height());
  const QRectF square((width() - side) / 2, (height() - side) / 2, side, side);
  const QPainterPath shape = roundedRectPath(square, 3);
  // The clip is set before the image is drawn, so the image's corners are cut to the same rounded
  // shape as the surface.
  painter.setClipPath(shape);
  painter.fillPath(shape, KavroPalette::surface());
  if (localImage_ && !localImage_->isNull()) {
    const QRectF inner = square.adjusted(1, 1, -1, -1);
    // Dividing by the device pixel ratio turns pixels into points: an image of 128 pixels at ratio
    // 2 is fitted as 64 points.
    painter.drawImage(aspectRect(QSizeF(localImage_->size()) / localImage_->devicePixelRatio(), inner,
                                 ImageContentMode::fit),
                      *localImage_);
  }
}

// ---- ThemePreview ----------------------------------------------------------------------------------------------

ThemePreview::ThemePreview(ThemePreviewModel model, const ImageSources& images, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setFixedHeight(kPreviewHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(QString());
  // Either composite_ or cells_ is filled, and resizeEvent() chooses its layout by composite_.
  // previewShowsComposite() must answer true only when the model has a compositeURL, because it is
  // dereferenced here.
  if (previewShowsComposite(model_)) {
    composite_ = new AsyncImageView(*model_.compositeURL, 384, ImageContentMode::fill, images.catalogImages, this);
  } else {
    for (const auto& source : previewGridCells(model_)) cells_.push_back(new ThemePreviewCell(source, images, this));
  }
}

// Centred across the width but starting at the top. Painting and layout both use it, so the well
// and the images on it keep the same place.
QRectF ThemePreview::squareRect() const {
  const double side = previewSquareSide(width());
  return QRectF((width() - side) / 2, 0, side, side);
}

void ThemePreview::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const QRectF square = squareRect();
  if (composite_ != nullptr) {
    composite_->setGeometry(square.toRect());
    // The composite is cropped by the square's rounded clip.
    composite_->setMask(QRegion(roundedRectPath(QRectF(0, 0, square.width(), square.height()), 6).toFillPolygon().toPolygon()));
    return;
  }
  const double padding = 5;
  // What is left after the padding and the one gap is shared by two cells. A square of 116 with a
  // spacing of 4 gives (116 - 10 - 4) / 2 = 51, and the second column starts at 5 + 51 + 4 = 60. A
  // very small square gives 0 instead of a negative size.
  const double cell = std::max(0.0, (square.width() - 2 * padding - model_.spacing) / 2);
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    // Cells fill row by row, two to a row: index 3 is row 1, column 1.
    const int row = static_cast<int>(i / 2);
    const int column = static_cast<int>(i % 2);
    cells_[i]->setGeometry(QRectF(square.left() + padding + column * (cell + model_.spacing),
                                  square.top() + padding + row * (cell + model_.spacing), cell, cell)
                               .toRect());
  }
}

void ThemePreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(roundedRectPath(squareRect(), 6), KavroPalette::well());
}

// ---- ThemeCard -------------------------------------------------------------------------------------------------

ThemeCard::ThemeCard(Inputs inputs, std::function<QWidget*(QWidget* parent)> preview, QWidget* parent)
    : KavroPressButton(parent), inputs_(std::move(inputs)) {
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The preview comes as a factory, so that it is created with the card as its parent.
  if (preview) preview_ = preview(this);
  if (preview_ != nullptr) preview_->setAttribute(Qt::WA_TransparentForMouseEvents);
  favorite_ = new LibraryFavoriteButton({}, this);
  // The favourite button overlaps the preview's corner, so it has to be above it to be seen and
  // clicked.
  favorite_->raise();
  // The favourite button's inputs include the card's hover state, so a hover change goes through
  // the whole refresh.
  onHoverChanged = [this](bool) { refresh(); };
  // The handler looks up inputs_.action at the click, so setInputs() needs no new connection.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (inputs_.action) inputs_.action();
  });
  refresh();
}

// Adds up what paintLabel() draws: padding, preview, a gap of 8, the name line, 2 more points and
// the count line. With line heights of 15 and 12 that is 14 + 116 + 8 + 29 = 167. A change to the
// painted layout has to be made here too, or the text is cut off.
QSize ThemeCard::sizeHint() const {
  const int text = QFontMetrics(systemFont(font(), 12, QFont::DemiBold)).height() + 2 +
                   QFontMetrics(systemFont(font(), 10, QFont::Normal)).height();
  return {140, kCardPadding * 2 + kPreviewHeight + 8 + text};
}

void ThemeCard::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

void ThemeCard::refresh() {
  setToolTip(QString::fromStdString(themeCardHelp(inputs_.name)));
  setAccessibleName(QString::fromStdString(themeCardAccessibilityLabel(inputs_.name, inputs_.iconCount)));
  // A card without a toggle handler shows no favourite button.
  favorite_->setVisible(static_cast<bool>(inputs_.onToggleFavorite));
  favorite_->setInputs(themeFavoriteButtonInputs(inputs_.name, inputs_.isFavorite, isHovering(), inputs_.onToggleFavorite));
  // Measured again at each refresh, because the height depends on the font's metrics.
  setMinimumHeight(sizeHint().height());
  update();
}

void ThemeCard::resizeEvent(QResizeEvent* event) {
  KavroPressButton::resizeEvent(event);
  if (preview_ != nullptr) preview_->setGeometry(kCardPadding, kCardPadding, width() - 2 * kCardPadding, kPreviewHeight);
  // Placed from the right edge, so it has to move with every change of width.
  favorite_->move(width() - 5 - favorite_->width(), 5);
}

void ThemeCard::focusInEvent(QFocusEvent* event) {
  KavroPressButton::focusInEvent(event);
  refresh();
}

void ThemeCard::focusOutEvent(QFocusEvent* event) {
  KavroPressButton::focusOutEvent(event);
  refresh();
}

// The half-point inset puts the centre of the 1-point border in the middle of a pixel row, which
// keeps the line sharp and inside the widget.
void ThemeCard::paintLabel(QPainter& painter) {
  const FillAndBorder current = style();
  const QPainterPath shape = roundedRectPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8);
  painter.fillPath(shape, current.fill);
  painter.setPen(QPen(current.border, 1));
  painter.drawPath(shape);
  const double textWidth = width() - 2 * kCardPadding;
  // The name starts at 7 + 116 + 8 = 131, directly under the preview area that resizeEvent() sets;
  // the count line follows 2 points below the name.
  double y = kCardPadding + kPreviewHeight + 8;
  painter.setFont(systemFont(font(), 12, QFont::DemiBold));
  painter.setPen(KavroPalette::ink());
  const int nameHeight = painter.fontMetrics().height();
  painter.drawText(QRectF(kCardPadding, y, textWidth, nameHeight), Qt::AlignLeft | Qt::TextSingleLine,
                   painter.fontMetrics().elidedText(QString::fromStdString(inputs_.name), Qt::ElideRight,
                                                    static_cast<int>(textWidth)));
  y += nameHeight + 2;
  painter.setFont(systemFont(font(), 10, QFont::Normal));
  painter.setPen(KavroPalette::inkSecondary());
  painter.drawText(QRectF(kCardPadding, y, textWidth, painter.fontMetrics().height()), Qt::AlignLeft,
                   QString::fromStdString(iconCountText(inputs_.iconCount)));
}

ThemeCard* makeCollectionCard(const library::RemoteTheme& collection, bool isFavorite,
                              std::function<void()> onToggleFavorite, std::function<void()> action,
                              const ImageSources& images, QWidget* parent) {
  ThemePreviewModel preview = collectionPreview(collection);
  // The factory holds its own copies of the preview model and the image sources, so it does not
  // depend on the collection or on the images reference.
  return new ThemeCard({collection.name, collection.iconCount, isFavorite, std::move(onToggleFavorite), std::move(action)},
                       [preview, images](QWidget* owner) { return new ThemePreview(preview, images, owner); }, parent);
}

// ---- LibraryIconGrid -------------------------------------------------------------------------------------------

namespace {
// Tiles set aside beyond this many are deleted, oldest first.
constexpr std::size_t kSpareTiles = 256;
// The band of a hidden grid outside any scroll view, in points from its top.
constexpr int kUnplacedBand = 2000;
}  // namespace

LibraryIconGrid::LibraryIconGrid(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // The rows next to the view get tiles while the keyboard focus is in the grid: at once when it comes in (before
  // the next key moves it on), and after the focus change when it leaves.
  focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget* before, QWidget* now) {
    // Only focus crossing the grid's border changes the band. A move from tile to tile, or between
    // two widgets elsewhere, leaves both flags equal and ends here.
    const bool was = before != nullptr && isAncestorOf(before);
    const bool is = now != nullptr && isAncestorOf(now);
    if (was == is || !cells_) return;
    if (is) placeTiles();
    else placeTilesSoon();
  });
}

// The base class destroys the tiles after this class's members are gone, and losing a focused tile
// can make the application report a focus change. The connection is therefore cut first, so that
// its handler cannot run on destroyed members.
LibraryIconGrid::~LibraryIconGrid() { disconnect(focusWatch_); }

// The simple mode, used while no cells are set: every item is a real widget, and all of them are
// laid out again with each addition.
void LibraryIconGrid::addItem(QWidget* item) {
  item->setParent(this);
  items_.push_back(item);
  item->show();
  layoutItems();
  updateGeometry();
}

// Tiles survive a change of source: they stay filed under their keys, so a cell with the same key
// in the new list gets its tile back, refreshed because it is marked stale.
void LibraryIconGrid::setCells(std::unique_ptr<Cells> cells) {
  // Read before the new cells are taken, while the count still describes the old list.
  const std::size_t before = count();
  cells_ = std::move(cells);
  deriveKeys();
  markTilesStale();
  // The preferred height follows the number of cells, so the surrounding layout is asked again
  // only when that number changes.
  if (count() != before) updateGeometry();
  placeTiles();
}

// Brings the key bookkeeping in line with cells_. When the cells vouch for distinct keys, only
// their count is stored and keys are asked for on demand. Otherwise each key is derived and made
// unique, because live_ and spare_ can hold one tile per key.
void LibraryIconGrid::deriveKeys() {
  keys_.clear();
  keySet_.clear();
  repeatedKeys_ = false;
  const std::size_t total = cells_ ? cells_->count() : 0;
  lazyKeys_ = cells_ && cells_->keysAreDistinct();
  lazyCount_ = total;
  if (lazyKeys_) return;
  keySet_.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    std::string key = cells_->key(i);
    // A repeated identity gets its own: the first keeps the plain key.
    for (int repeat = 2; !keySet_.insert(key).second; ++repeat) {
      // The suffix rises until the key is free: "a", "b", "a" become "a", "b", "a#2", and a
      // further "a" becomes "a#3". The flag tells cellsSpliced() that the names now depend on the
      // order of the cells.
      key = cells_->key(i) + "#" + std::to_string(repeat);
      repeatedKeys_ = true;
    }
    keys_.push_back(std::move(key));
  }
}

// index must be below count(); nothing is checked here.
std::string LibraryIconGrid::keyAt(std::size_t index) const { return lazyKeys_ ? cells_->key(index) : keys_[index]; }

// Tries the position where the tile last stood, which is right as long as nothing moved before it,
// and searches the whole list only when that fails. An empty answer means the key is no longer in
// the list.
std::optional<std::size_t> LibraryIconGrid::indexOfKey(const std::string& key, std::size_t likely) const {
  const std::size_t total = count();
  if (likely < total && keyAt(likely) == key) return likely;
  if (!lazyKeys_) {
    const auto at = std::find(keys_.begin(), keys_.end(), key);
    if (at == keys_.end()) return std::nullopt;
    return static_cast<std::size_t>(at - keys_.begin());
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (keyAt(i) == key) return i;
  }
  return std::nullopt;
}

// For changes of unknown extent in the same Cells object: all the keys are derived again and every
// tile is refreshed before it is next shown for a cell.
void LibraryIconGrid::cellsChanged() {
  if (!cells_) return;
  const std::size_t before = count();
  deriveKeys();
  markTilesStale();
  if (count() != before) updateGeometry();
  placeTiles();
}

// Called after the cells have changed: at index, removed cells went and inserted ones took their
// place. With a, b, c, d the call (1, 2, 1) expects 4 - 2 + 1 = 3 cells now and turns the keys
// into a, x, d without asking for those of a and d. Arguments that do not fit the counts lead to a
// full derivation instead.
void LibraryIconGrid::cellsSpliced(std::size_t index, std::size_t removed, std::size_t inserted) {
  if (!cells_) return;
  // This is still the old count, because count() reads the stored keys or the stored total and not
  // the cells themselves.
  const std::size_t before = count();
  // Distinct keys asked for as needed: nothing to derive, unless the cells' keys are distinct no more.
  bool whole = lazyKeys_ != cells_->keysAreDistinct() || repeatedKeys_ || index > before ||
               removed > before - index || cells_->count() != before - removed + inserted;
  if (!whole && lazyKeys_) lazyCount_ = cells_->count();
  if (!whole && !lazyKeys_) {
    const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(index);
    // The removed keys leave the set before the new ones are tested, so a cell that is taken out
    // and put back in one splice does not count as a repeat.
    for (auto it = first; it != first + static_cast<std::ptrdiff_t>(removed); ++it) keySet_.erase(*it);
    keys_.erase(first, first + static_cast<std::ptrdiff_t>(removed));
    std::vector<std::string> added;
    added.reserve(inserted);
    for (std::size_t i = index; i < index + inserted && !whole; ++i) {
      std::string key = cells_->key(i);
      // A key already taken makes the identities of a repeat depend on the order: they are derived again.
      if (!keySet_.insert(key).second) whole = true;
      added.push_back(std::move(key));
    }
    // (A deque given an empty range in its middle moves its elements onto themselves: not asked to.)
    if (!whole && !added.empty()) {
      keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(index), std::make_move_iterator(added.begin()),
                   std::make_move_iterator(added.end()));
    }
  }
  // This may follow a splice that stopped halfway; deriveKeys() clears both key containers first,
  // so nothing of it remains.
  if (whole) deriveKeys();
  markTilesStale();
  if (count() != before) updateGeometry();
  placeTiles();
}

// For a change of order only. The tiles are not marked stale, so a tile that keeps its cell is
// moved without being refreshed; contents that changed as well have to be reported through
// cellsChanged().
void LibraryIconGrid::cellsMoved() {
  if (!cells_) return;
  placed_.reset();
  const std::size_t before = count();
  deriveKeys();
  if (count() != before) updateGeometry();
  placeTiles();
}

void LibraryIconGrid::refreshTiles() {
  markTilesStale();
  placeTiles();
}

// Only marks: a tile is refreshed when placeTiles() next gives it a cell, so tiles set aside cost
// nothing until then. placed_ has to be dropped as well, or placeTiles() would find an unchanged
// placement and return before it looks at the marks.
void LibraryIconGrid::markTilesStale() {
  placed_.reset();
  for (const auto& [key, tile] : live_) stale_.insert(tile);
  for (const auto& [key, tile] : spare_) stale_.insert(tile);
}

std::size_t LibraryIconGrid::count() const {
  if (!cells_) return items_.size();
  // The stored total, not a fresh question to the cells, so the answer changes only when a change
  // has been reported.
  return lazyKeys_ ? lazyCount_ : keys_.size();
}

// Null also for a cell that is in the list but has no tile at present because it is outside the
// band.
QWidget* LibraryIconGrid::tileFor(const std::string& key) const {
  const auto it = live_.find(key);
  return it == live_.end() ? nullptr : it->second;
}

std::size_t LibraryIconGrid::cellIndexOf(QWidget* tile) const {
  const auto it = cellIndex_.find(tile);
  // An unknown tile answers 0, the same as the first cell, so the result is meaningful only for a
  // tile that has been placed.
  return it == cellIndex_.end() ? 0 : it->second;
}

std::vector<QWidget*> LibraryIconGrid::tiles() const {
  if (!cells_) return items_;
  std::vector<std::pair<std::size_t, QWidget*>> indexed;
  indexed.reserve(live_.size());
  for (const auto& [key, tile] : live_) {
    indexed.emplace_back(cellIndexOf(tile), tile);
  }
  // live_ has no order of its own, so the tiles are sorted by the cell they stand at. A focused
  // tile kept outside the band is among them.
  std::sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<QWidget*> out;
  out.reserve(indexed.size());
  for (const auto& [index, tile] : indexed) out.push_back(tile);
  return out;
}

int LibraryIconGrid::rowHeight() const {
  // With cells, this is the height measured on the last new tile that differed, so it is known
  // without asking every tile.
  if (cells_) return tileHeight_;
  int height = 0;
  for (QWidget* item : items_) height = std::max(height, item->sizeHint().height());
  return height;
}

int LibraryIconGrid::heightForWidth(int width) const {
  const std::size_t total = count();
  if (total == 0) return 0;
  const IconGridMetrics m = iconGridMetrics(width);
  // Rounds up to whole rows: 10 cells in 4 columns give (10 + 3) / 4 = 3 rows, which need three
  // row heights and two gaps. The empty list has returned before this, as it would otherwise count
  // a gap of minus one.
  const int rows = static_cast<int>((total + m.columns - 1) / m.columns);
  return rows * rowHeight() + (rows - 1) * static_cast<int>(kIconGridRowSpacing);
}

QSize LibraryIconGrid::sizeHint() const { return {360, heightForWidth(360)}; }

void LibraryIconGrid::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutItems();
}

void LibraryIconGrid::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Outside a scroll view the band depends on visibility, so a grid that was hidden may now need
  // tiles beyond its first rows.
  placeTiles();
}

void LibraryIconGrid::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The new ancestors may include another scroll view. Waiting for the next turn lets further
  // reparenting in the same turn finish first.
  if (event->type() == QEvent::ParentChange) placeTilesSoon();
}

bool LibraryIconGrid::event(QEvent* event) {
  // Moved inside its page (a section above it grew): the part in view changed.
  if (event->type() == QEvent::Move && cells_) placeTiles();
  return QWidget::event(event);
}

bool LibraryIconGrid::eventFilter(QObject* watched, QEvent* event) {
  // A taller viewport shows more rows. The event is only observed and goes on to the viewport.
  if (watched == watchedViewport_ && event->type() == QEvent::Resize) placeTilesSoon();
  return QWidget::eventFilter(watched, event);
}

void LibraryIconGrid::layoutItems() {
  // With cells the placement goes through the band; what follows is for plain items and sets the
  // geometry of all of them.
  if (cells_) {
    placeTiles();
    return;
  }
  const IconGridMetrics m = metrics();
  const double used = m.columns * m.columnWidth + (m.columns - 1) * kIconGridSpacing;
  // The width that the columns leave over is split evenly. With four columns of 64 and gaps of 8,
  // 280 of 300 points are used and the grid starts at 10.
  const double left = std::max(0.0, (width() - used) / 2);
  const int height = rowHeight();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const int row = static_cast<int>(i) / m.columns;
    const int column = static_cast<int>(i) % m.columns;
    items_[i]->setGeometry(QRectF(left + column * (m.columnWidth + kIconGridSpacing),
                                  row * (height + kIconGridRowSpacing), m.columnWidth, height)
                               .toRect());
  }
}

// The cell's place in the whole grid, whether or not it has a tile: with 4 columns, index 9 is row
// 2, column 1.
QRect LibraryIconGrid::cellRect(std::size_t index, const IconGridMetrics& m, double left) const {
  const int row = static_cast<int>(index / static_cast<std::size_t>(m.columns));
  const int column = static_cast<int>(index % static_cast<std::size_t>(m.columns));
  return QRectF(left + column * (m.columnWidth + kIconGridSpacing), row * (tileHeight_ + kIconGridRowSpacing),
                m.columnWidth, tileHeight_)
      .toRect();
}

// Finds the nearest ancestor that is the viewport of a scroll area and follows its size and scroll
// position. It is called at each placement, since the grid can be moved to another parent at any
// time.
void LibraryIconGrid::watchScrollView() {
  QWidget* viewport = nullptr;
  QAbstractScrollArea* area = nullptr;
  for (QWidget* widget = parentWidget(); widget != nullptr; widget = widget->parentWidget()) {
    auto* candidate = qobject_cast<QAbstractScrollArea*>(widget->parentWidget());
    // A child of a scroll area need not be its viewport, so the two are compared before the area
    // is accepted.
    if (candidate != nullptr && candidate->viewport() == widget) {
      viewport = widget;
      area = candidate;
      break;
    }
  }
  // Stopping here when nothing changed also keeps the scroll bar from being connected a second
  // time, which would place the tiles twice for each step.
  if (viewport == watchedViewport_) return;
  if (watchedViewport_) watchedViewport_->removeEventFilter(this);
  if (watchedScrollBar_) disconnect(watchedScrollBar_, nullptr, this, nullptr);
  watchedViewport_ = viewport;
  watchedScrollBar_ = area != nullptr ? area->verticalScrollBar() : nullptr;
  if (watchedViewport_) watchedViewport_->installEventFilter(this);
  // Placed directly and not on the next turn, so that the new rows have their tiles before the
  // view is painted.
  if (watchedScrollBar_) connect(watchedScrollBar_, &QScrollBar::valueChanged, this, [this] { placeTiles(); });
}

// Answers the top and bottom, in the grid's own coordinates, between which cells need tiles.
// Scrolled by 500 in a viewport of 400, with tiles of 90 and gaps of 10, it is 500 to 900, or 400
// to 1000 while the focus is inside. The top can be negative when the grid starts below the
// viewport's edge.
std::pair<int, int> LibraryIconGrid::band(bool focusInGrid) const {
  if (watchedViewport_) {
    // The viewport in the grid's coordinates; while the keyboard focus is in the grid, with a row more above and
    // below (the tiles it moves to next, before the view scrolls to them). Every tile of the band is brought up to
    // date when its cell changes, so the band is kept to what can be seen or reached at once: scrolling brings
    // the tiles of the rows it shows before they are painted.
    const QPoint origin = mapFrom(watchedViewport_.data(), QPoint(0, 0));
    const int height = watchedViewport_->height();
    const int row = focusInGrid ? tileHeight_ + static_cast<int>(kIconGridRowSpacing) : 0;
    return {origin.y() - row, origin.y() + height + row};
  }
  // A visible grid without a scroll view has no known limit, so all its cells get tiles.
  if (isVisible()) return {0, std::numeric_limits<int>::max()};
  return {0, kUnplacedBand};
}

// Gathers any number of requests into one placement on the next turn of the event loop.
void LibraryIconGrid::placeTilesSoon() {
  if (placeQueued_ || !cells_) return;
  placeQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the call, so that a request made during the placement can queue another one.
    placeQueued_ = false;
    placeTiles();
  });
}

// Tells whether the shown tiles already match the cells from first up to, but not including, last.
// The sizes are compared first: a different width or tile height means other rectangles, and a
// different number of tiles, such as a focused one kept outside the band, cannot match one to one.
bool LibraryIconGrid::tilesStandAsPlaced(std::size_t first, std::size_t last) const {
  if (tilesPlacedAt_ != std::make_pair(width(), tileHeight_) || live_.size() != last - first) return false;
  // Each tile stands at a cell of the band whose key is its own; the keys of live_ are distinct, so the tiles
  // are then one for each cell of the band.
  for (const auto& [key, tile] : live_) {
    const auto at = cellIndex_.find(tile);
    if (at == cellIndex_.end() || at->second < first || at->second >= last || tile->isHidden() ||
        stale_.count(tile) != 0) {
      return false;
    }
    if (!(lazyKeys_ ? cells_->hasKey(at->second, key) : keys_[at->second] == key)) return false;
  }
  return true;
}

// Gives each cell of the band a tile and sets the rest aside. It works out the band, returns early
// when nothing it depends on has changed, matches tiles to cells by key, fills the gaps with
// reused or new tiles, and then updates geometry, bookkeeping and focus order.
void LibraryIconGrid::placeTiles() {
  if (!cells_) return;
  // Hiding a tile may move the focus and scroll the view, which asks for this again: that waits for the next turn.
  if (placing_) {
    placeTilesSoon();
    return;
  }
  placing_ = true;
  // Resets the flag on every way out, the early returns included; left set, it would turn each
  // later call into a queued one.
  const auto done = qScopeGuard([this] { placing_ = false; });
  watchScrollView();
  const std::size_t total = count();
  const IconGridMetrics m = metrics();
  const double used = m.columns * m.columnWidth + (m.columns - 1) * kIconGridSpacing;
  const double left = std::max(0.0, (width() - used) / 2);
  QWidget* focused = QApplication::focusWidget();
  const auto [top, bottom] = band(focused != nullptr && isAncestorOf(focused));
  // Holds what the outcome depends on apart from the cells' contents and order. Changes to those
  // are not visible here, which is why the methods reporting them reset placed_.
  const Placement placement{top, bottom, width(), tileHeight_, total, focused, watchedViewport_.data()};
  if (placed_ == placement) return;
  placed_ = placement;
  // Computed in 64 bits, because the product of rows and stride can exceed an int in a long list.
  const long long stride = tileHeight_ + static_cast<long long>(kIconGridRowSpacing);
  const long long rows = static_cast<long long>((total + m.columns - 1) / m.columns);
  std::size_t first = 0;
  std::size_t last = 0;  // one past
  // A band entirely above or below the rows leaves first and last at 0, so no cell gets a tile.
  // With 50 cells in 4 columns, a stride of 100 and a band from 500 to 900, rows 5 to 9 are taken:
  // first is 20 and last is 40.
  if (rows > 0 && bottom >= 0 && top < rows * stride) {
    const long long firstRow = std::clamp<long long>(top / stride, 0, rows - 1);
    const long long lastRow = std::clamp<long long>(bottom / stride, 0, rows - 1);
    first = static_cast<std::size_t>(firstRow) * m.columns;
    last = std::min(total, static_cast<std::size_t>(lastRow + 1) * m.columns);
  }
  // A new list whose cells in the band are those shown (a search key that keeps the first results in view): the
  // tiles stay as they are.
  if (tilesStandAsPlaced(first, last)) return;
  tilesPlacedAt_ = std::make_pair(width(), tileHeight_);

  std::unordered_map<std::string, QWidget*> next;
  next.reserve(last - first);
  std::vector<QWidget*> ordered;
  ordered.reserve(last - first);
  bool orderChanged = false;
  // First the tiles already shown for the cells in the band; then, for the other cells, a tile set aside for the
  // same identity, else one shown for a cell that leaves the band when the cells can show theirs in it (it then
  // stays on screen, with new contents, instead of being hidden while another is shown), else the oldest tile set
  // aside when they can, else a new one.
  std::vector<std::string> bandKeys;
  std::vector<QWidget*> bandTiles(last - first, nullptr);
  bandKeys.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    bandKeys.push_back(keyAt(i));
    // A matched tile is taken out of live_, so what remains there after this loop are the tiles
    // whose cells are outside the band or gone.
    if (auto it = live_.find(bandKeys.back()); it != live_.end()) {
      QWidget* tile = it->second;
      live_.erase(it);
      if (stale_.erase(tile) > 0) cells_->refreshTile(i, tile);
      bandTiles[i - first] = tile;
    }
  }
  // A tile with the focus inside is not given to another cell, as the focus would then silently
  // stand on a different icon.
  const auto holdsFocus = [focused](QWidget* tile) {
    return focused != nullptr && (tile == focused || tile->isAncestorOf(focused));
  };
  // The tiles shown now whose identity left the band, by the cell of the band they stand at: a cell of the band
  // that has no tile of its own takes the one standing at its place first, which then neither moves nor changes
  // its place in the focus order (a new search text gives most cells in view other icons).
  std::vector<std::unordered_map<std::string, QWidget*>::iterator> standing(last - first, live_.end());
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    const std::size_t place = cellIndexOf(it->second);
    if (place >= first && place < last && !holdsFocus(it->second)) standing[place - first] = it;
  }
  // Clears the place in standing before erasing, so that no iterator to an erased entry is left
  // behind. Erasing from an unordered map leaves the iterators to its other entries valid.
  const auto takeLive = [&](std::unordered_map<std::string, QWidget*>::iterator it) {
    QWidget* taken = it->second;
    if (const std::size_t place = cellIndexOf(taken); place >= first && place < last) standing[place - first] = live_.end();
    live_.erase(it);
    return taken;
  };
  for (std::size_t i = first; i < last; ++i) {
    QWidget*& tile = bandTiles[i - first];
    if (tile != nullptr) continue;
    const std::string& key = bandKeys[i - first];
    if (auto spare = spare_.find(key); spare != spare_.end()) {
      tile = spare->second;
      spare_.erase(spare);
      // spareOrder_ lists the keys of spare_ by age, so an entry has to leave both together.
      spareOrder_.erase(std::find(spareOrder_.begin(), spareOrder_.end(), key));
      stale_.erase(tile);
      // Refreshed whether or not it was marked, unlike the tiles that stayed in view.
      cells_->refreshTile(i, tile);
      orderChanged = true;
      continue;
    }
    if (const auto it = standing[i - first]; it != live_.end() && cells_->canShowInTile(i, it->second)) {
      tile = takeLive(it);
    } else {
      // Any other tile without a cell of its own will do if the cells accept it.
      for (auto other = live_.begin(); other != live_.end(); ++other) {
        if (holdsFocus(other->second) || !cells_->canShowInTile(i, other->second)) continue;
        tile = takeLive(other);
        break;
      }
    }
    if (tile != nullptr) {
      // (Its place in the focus order changes below when it stands at another cell now.)
      stale_.erase(tile);
      cells_->refreshTile(i, tile);
      continue;
    }
    // Else the oldest tile set aside, when the cells can show theirs in it.
    for (auto name = spareOrder_.begin(); name != spareOrder_.end(); ++name) {
      const auto spare = spare_.find(*name);
      if (spare == spare_.end() || !cells_->canShowInTile(i, spare->second)) continue;
      tile = spare->second;
      spare_.erase(spare);
      spareOrder_.erase(name);  // (the loop ends here: name is no longer valid)
      stale_.erase(tile);
      cells_->refreshTile(i, tile);
      orderChanged = true;
      break;
    }
    if (tile != nullptr) continue;
    // makeTile() gets the index and the result is not refreshed afterwards, so it has to come back
    // with the cell's contents in it.
    tile = cells_->makeTile(i);
    tile->setParent(this);
    // The band above was computed with the old height, while the rectangles below use the new one.
    // placed_ still holds the old height, so the next placement does not count as unchanged and
    // works out the band again.
    if (const int height = tile->sizeHint().height(); height > 0 && height != tileHeight_) {
      tileHeight_ = height;
      updateGeometry();
    }
    orderChanged = true;
  }
  for (std::size_t i = first; i < last; ++i) {
    QWidget* tile = bandTiles[i - first];
    // A new tile's entry starts at 0, so a new tile at cell 0 shows no difference here;
    // orderChanged is already set for it from the moment it was made.
    if (std::size_t& place = cellIndex_[tile]; place != i) {
      place = i;
      orderChanged = true;
    }
    tile->setGeometry(cellRect(i, m, left));
    // Shown only after its geometry is set, so it does not appear at its former place.
    if (tile->isHidden()) tile->show();
    // This moves the key away, so bandKeys must not be read after this loop.
    next.emplace(std::move(bandKeys[i - first]), tile);
    ordered.push_back(tile);
  }
  // The tile holding the keyboard focus stays while its cell is in the list, in view or not, as every tile
  // did when all were made: hiding it would move the focus and scroll the view to the next one.
  std::vector<std::pair<std::string, QWidget*>> leaving;
  for (auto& [key, tile] : live_) {
    if (focused != nullptr && (tile == focused || tile->isAncestorOf(focused))) {
      // When its cell has left the list, the focused tile is set aside like the others.
      if (const std::optional<std::size_t> at =
              indexOfKey(key, cellIndexOf(tile))) {
        const std::size_t index = *at;
        if (stale_.erase(tile) > 0) cells_->refreshTile(index, tile);
        cellIndex_[tile] = index;
        tile->setGeometry(cellRect(index, m, left));
        next.emplace(key, tile);
        continue;
      }
    }
    leaving.emplace_back(key, tile);
  }
  // All the bookkeeping is finished before the first tile is hidden below, because hiding can move
  // the focus and call back into the grid.
  live_ = std::move(next);
  // Tiles whose cells left the band (or the list) are set aside, hidden, for their identity's return.
  for (auto& [key, tile] : leaving) {
    spare_.emplace(key, tile);
    spareOrder_.push_back(key);
  }
  for (auto& [key, tile] : leaving) tile->hide();
  // With 260 spare tiles the 4 oldest go. They also leave stale_ and cellIndex_, which hold plain
  // pointers and would otherwise keep the address of a deleted tile.
  while (spare_.size() > kSpareTiles) {
    const std::string oldest = spareOrder_.front();
    spareOrder_.pop_front();
    if (auto it = spare_.find(oldest); it != spare_.end()) {
      stale_.erase(it->second);
      cellIndex_.erase(it->second);
      it->second->deleteLater();
      spare_.erase(it);
    }
  }
  // Setting the focus order walks through all the widgets of the band, so it is skipped when each
  // tile kept its cell.
  if (orderChanged) {
    // Keyboard focus moves through the tiles in the order of their cells.
    QWidget* previous = nullptr;
    for (QWidget* tile : ordered) {
      // Includes widgets nested in a tile, the tile itself first, so a tile's inner controls come
      // right after it and before the next tile. Widgets that do not accept the Tab key are passed
      // over.
      QList<QWidget*> focusable = tile->findChildren<QWidget*>();
      focusable.prepend(tile);
      for (QWidget* widget : focusable) {
        if ((widget->focusPolicy() & Qt::TabFocus) == 0) continue;
        if (previous != nullptr) QWidget::setTabOrder(previous, widget);
        previous = widget;
      }
    }
  }
}

// ---- ThemeDetailView -------------------------------------------------------------------------------------------

class ThemeDetailView::Header final : public QWidget {
 public:
  // The view is also the parent, so view_ stays valid for as long as the header can be painted.
  explicit Header(ThemeDetailView* view) : QWidget(view), view_(view) {
    setFixedHeight(48);
    setAttribute(Qt::WA_Hover);
  }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ThemeDetailView* view_;
};

// The primary action: a 94 × 28 accent capsule (radius 8) with the state's mark (symbol or spinner) and title.
class ThemeDetailView::PrimaryButton final : public KavroPressButton {
 public:
  explicit PrimaryButton(QWidget* parent) : KavroPressButton(parent) {
    setFixedSize(94, 28);
    spinner_ = new ProgressSpinner(10, this);
    spinner_->setColor(KavroPalette::onAccent());
  }
  // Stores the presentation for paintLabel() and updates the spinner, tooltip and names at once.
  // During progress the tooltip is the accessibility label instead of the help text.
  void setPresentation(ThemeActionPresentation presentation) {
    presentation_ = std::move(presentation);
    spinner_->setVisible(presentation_.showsProgress);
    setToolTip(QString::fromStdString(presentation_.showsProgress ? presentation_.accessibilityLabel : presentation_.help));
    setAccessibleName(QString::fromStdString(presentation_.accessibilityLabel));
    setText(QString::fromStdString(presentation_.title));
    update();
  }
  const ThemeActionPresentation& presentation() const { return presentation_; }

 protected:
  void paintLabel(QPainter& painter) override {
    painter.fillPath(roundedRectPath(QRectF(rect()), 8), KavroPalette::accentTint());
    QFont font = systemFont(this->font(), 11, QFont::DemiBold);
    const QFontMetricsF metrics(font);
    const QString title = QString::fromStdString(presentation_.title);
    // A mark of 10, a gap of 5 and the title, centred as one group. A title 40 wide makes 55, so
    // the mark starts at 19.5 and the text at 34.5. A long title starts the group at 2 and is cut
    // with an ellipsis. The mark's space is kept even when there is no symbol.
    const double contentWidth = 10 + 5 + metrics.horizontalAdvance(title);
    double x = std::max(2.0, (width() - contentWidth) / 2);
    if (presentation_.showsProgress) {
      // The spinner is a widget of its own and its place depends on the title's width, so it is
      // moved while painting.
      spinner_->move(static_cast<int>(x), (height() - 10) / 2);
    } else if (presentation_.symbol) {
      drawSystemSymbol(painter, QRectF(x, (height() - 10) / 2.0, 10, 10), *presentation_.symbol, 9, KavroPalette::onAccent());
    }
    x += 10 + 5;
    painter.setFont(font);
    painter.setPen(KavroPalette::onAccent());
    painter.drawText(QRectF(x, 0, width() - x - 2, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     metrics.elidedText(title, Qt::ElideRight, width() - x - 2));
  }

 private:
  ThemeActionPresentation presentation_;
  ProgressSpinner* spinner_;
};

void ThemeDetailView::Header::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const auto& inputs = view_->inputs_;
  // The layout's left margin, the back button and the spacing after it. The text is painted and
  // not laid out, so a change to those values in the constructor has to be repeated here.
  const double left = 8 + 28 + 8;
  // The title block ends 8 points before the first trailing control that is shown.
  double right = width() - 8;
  // Listed from left to right as the layout holds them, so the first one shown is the nearest
  // limit for the text. With none shown and a width of 360, the text runs from 44 to 344.
  for (QWidget* control : {static_cast<QWidget*>(view_->favorite_), static_cast<QWidget*>(view_->primary_),
                           static_cast<QWidget*>(view_->remove_)}) {
    if (control->isVisibleTo(this)) {
      right = control->x();
      break;
    }
  }
  right -= 8;
  painter.setFont(systemFont(font(), 13, QFont::DemiBold));
  const int nameHeight = painter.fontMetrics().height();
  QFont countFont = systemFont(font(), 10, QFont::Normal);
  const int countHeight = inputs.iconCount ? QFontMetrics(countFont).height() + 2 : 0;
  // Centres the name and count as one block: heights of 16 and 12 + 2 in the header's 48 give y =
  // 9, with the count at 27. Without a count the name is centred alone.
  double y = (height() - nameHeight - countHeight) / 2.0;
  painter.setPen(KavroPalette::ink());
  painter.drawText(QRectF(left, y, std::max(0.0, right - left), nameHeight), Qt::AlignLeft | Qt::TextSingleLine,
                   painter.fontMetrics().elidedText(QString::fromStdString(inputs.name), Qt::ElideRight,
                                                    static_cast<int>(std::max(0.0, right - left))));
  if (inputs.iconCount) {
    painter.setFont(countFont);
    painter.setPen(KavroPalette::inkSecondary());
    painter.drawText(QRectF(left, y + nameHeight + 2, std::max(0.0, right - left), countHeight), Qt::AlignLeft,
                     QString::fromStdString(iconCountText(*inputs.iconCount)));
  }
}

ThemeDetailView::ThemeDetailView(Inputs inputs, QWidget* content, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = new Header(this);
  header_->installEventFilter(this);
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(8, 0, 8, 0);
  row->setSpacing(8);
  // The handlers in this constructor read inputs_ at the click, so refresh() can update the
  // buttons without replacing their actions.
  back_ = new KavroIconButton({"chevron.left", inputs_.backHelp, 28, 10, KavroIconButton::Tone::standard, false,
                               [this] {
                                 if (inputs_.onBack) inputs_.onBack();
                               }},
                              header_);
  row->addWidget(back_);
  row->addStretch(1);
  favorite_ = new LibraryFavoriteButton({}, header_);
  row->addWidget(favorite_);
  primary_ = new PrimaryButton(header_);
  connect(primary_, &QAbstractButton::clicked, this, [this] {
    if (inputs_.onPrimaryAction) inputs_.onPrimaryAction();
  });
  row->addWidget(primary_);
  remove_ = new KavroIconButton({"arrow.uturn.backward.circle", "", 28, 12, KavroIconButton::Tone::destructive, false,
                                 [this] {
                                   if (inputs_.onRemove) inputs_.onRemove();
                                 }},
                                header_);
  row->addWidget(remove_);
  column->addWidget(header_);
  column->addWidget(new KavroDivider(this));
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  // The panel's own surface shows through, and the scroll bar appears only when the body is taller than the
  // page, as on the panel's other pages.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->viewport()->setAutoFillBackground(false);
  auto* body = new QWidget(scroll_);
  auto* stack = new QVBoxLayout(body);
  stack->setContentsMargins(12, 12, 12, 12);
  stack->setSpacing(12);
  // The layout moves content into body, so the view owns it from here on. The stretch after it
  // takes the remaining height.
  if (content != nullptr) stack->addWidget(content, 0, Qt::AlignTop);
  stack->addStretch(1);
  scroll_->setWidget(body);
  body->setAutoFillBackground(false);  // after setWidget, which turns it on
  column->addWidget(scroll_, 1);
  // Comes last, because refresh() touches every control created above.
  refresh();
}

void ThemeDetailView::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

// These accessors answer null for a control that is not shown. isVisibleTo(this) leaves the page's
// own visibility out of it, so they are right even before the page is on screen.
QAbstractButton* ThemeDetailView::primaryButton() const { return primary_->isVisibleTo(this) ? primary_ : nullptr; }
KavroIconButton* ThemeDetailView::removeButton() const { return remove_->isVisibleTo(this) ? remove_ : nullptr; }
LibraryFavoriteButton* ThemeDetailView::favoriteButton() const {
  return favorite_->isVisibleTo(this) ? favorite_ : nullptr;
}

// Passes inputs_ on to the header's controls. themeHeaderButtons() decides which are shown and
// enabled, from the action state, the active and busy flags and whether a favourite handler is
// set.
void ThemeDetailView::refresh() {
  const ThemeHeaderButtons buttons =
      themeHeaderButtons(inputs_.actionState, inputs_.isActive, inputs_.isInteractionDisabled,
                         static_cast<bool>(inputs_.onToggleFavorite));
  // The current inputs are read back and only some fields changed, so the symbol, the sizes and
  // the click handler from the constructor stay. The remove button is treated the same way below.
  KavroIconButton::Inputs back = back_->inputs();
  back.help = inputs_.backHelp;
  back_->setInputs(back);
  favorite_->setVisible(buttons.showsFavorite);
  favorite_->setInputs(themeFavoriteButtonInputs(inputs_.name, inputs_.isFavorite, isHeaderHovering_, inputs_.onToggleFavorite));
  primary_->setVisible(buttons.showsPrimary);
  primary_->setEnabled(buttons.primaryEnabled);
  // Without an action state there is nothing to present, and the button keeps its last
  // presentation.
  if (inputs_.actionState) primary_->setPresentation(themeActionPresentation(*inputs_.actionState, inputs_.name));
  remove_->setVisible(buttons.showsRemove);
  KavroIconButton::Inputs remove = remove_->inputs();
  remove.help = themeRemoveHelp(inputs_.name);
  remove.isDisabled = !buttons.removeEnabled;
  remove_->setInputs(remove);
  // The name and the count are painted by the header itself, so it has to be told to repaint.
  header_->update();
}

bool ThemeDetailView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == header_) {
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
      // Moving onto one of the header's buttons does not count as leaving it, so the favourite
      // button is told of hovering for the header as a whole.
      isHeaderHovering_ = event->type() == QEvent::Enter;
      refresh();
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace quillet::ui
