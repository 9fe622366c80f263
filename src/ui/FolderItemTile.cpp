/*
 * Turns a list of folder items into tiles the user can see and act on, and leaves the decisions to
 * callbacks. setItems stores the items and a maker function; layoutTiles then finds the frames
 * near the viewport, reuses tiles by item path and gives them inputs from the maker. A tile passes
 * mouse and drag events to those inputs and fetches its icon through a coroutine that a stop
 * source can cancel. Presses that no tile accepts reach the grid and become a rubber band or a
 * background click. The message view at the end works apart from both and shows what setContent
 * last gave it.
 */
#include "ui/FolderItemTile.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <qcoro/qcorotask.h>

#include "ui/KavroControls.h"
#include "ui/model/ImageProvider.h"
#include "ui/model/KavroPalette.h"
#include "ui/model/SystemSymbols.h"

namespace quillet::ui {

// Selection and drop target are tested before the pointer, so a selected tile looks the same with
// the pointer over it. A drop target that is not selected gets the soft background without a
// border.
FolderTileLook folderTileLook(bool isSelected, bool isHoverTarget, bool isHovering) {
  FolderTileLook look;
  if (isHoverTarget || isSelected) {
    look.background = KavroPalette::accentSoft();
  } else if (isHovering) {
    look.background = withOpacity(KavroPalette::hoverFill(), 0.58);
  }
  if (isSelected) look.border = KavroPalette::accentRing();
  return look;
}

QString folderTileNameHTML(const QString& name, const QString& searchText) {
  // The two-argument arg() fills both places in one pass, so a file name that contains "%1" stays
  // as it is. Chained arg() calls could replace text inside the name.
  if (searchText.isEmpty()) {
    return QStringLiteral("<span style=\"color:%1\">%2</span>")
        .arg(KavroPalette::ink().name(QColor::HexRgb), name.toHtmlEscaped());
  }
  const std::optional<HighlightRange> match = highlightRange(name, searchText);
  if (!match) return name.toHtmlEscaped();
  // The name is cut first and each piece escaped afterwards, because the match counts characters
  // of the raw name. In "a&b.txt" a match at 2 with length 1 is the "b"; in the escaped
  // "a&amp;b.txt" the same offset would fall inside the entity.
  return name.left(match->start).toHtmlEscaped() +
         QStringLiteral("<b style=\"color:%1\">%2</b>")
             .arg(KavroPalette::accentTint().name(QColor::HexRgb), name.mid(match->start, match->length).toHtmlEscaped()) +
         name.mid(match->start + match->length).toHtmlEscaped();
}

namespace {

// Shared by the painted shape and the hit test in mousePressEvent, so the clickable area follows
// the drawn one.
constexpr double kCornerRadius = 12.0;
constexpr int kStackSpacing = 7;

// The icon task: awaits the renderer and hands the image to the tile only while its stop token is live (the
// tile requests stop when its item changes or it goes away).
QCoro::Task<void> fetchIcon(FileIconRenderer* renderer, std::string path, std::shared_ptr<std::stop_source> stop,
                            QPointer<FolderItemTile> tile, std::function<void(QImage)> deliver) {
  // The parameters are taken by value because the coroutine can outlive its caller; references
  // could dangle after this suspension. The tile may be gone on resumption, so the next line
  // checks it before its pixel ratio is read.
  ShownImage shown = co_await renderer->iconImage(path, kFolderTileIconSize, stop->get_token());
  if (stop->stop_requested() || tile.isNull()) co_return;
  QImage image = shown.image;
  // A symbol stands in when there is no image. It is drawn in device pixels: at a ratio of 1.5 the
  // 64-point icon needs 96. With neither image nor symbol, a null image is still delivered, which
  // ends the placeholder.
  if (image.isNull() && shown.symbol) {
    const int pixels = static_cast<int>(std::ceil(kFolderTileIconSize * tile->devicePixelRatioF()));
    image = renderSystemSymbol(*shown.symbol, std::max(pixels, 1), KavroPalette::ink());
  }
  deliver(std::move(image));
}

}  // namespace

FolderItemTile::FolderItemTile(Inputs inputs, FileIconRenderer* renderer, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), renderer_(renderer) {
  setFixedSize(kFolderTileWidth, kFolderTileHeight);
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
  setAcceptDrops(true);
  name_ = new QLabel(this);
  name_->setTextFormat(Qt::RichText);
  name_->setWordWrap(true);
  name_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Lets presses and moves over the name reach the tile, which would otherwise miss them.
  name_->setAttribute(Qt::WA_TransparentForMouseEvents);
  name_->setFont(systemFont(font(), 12, QFont::Normal));
  const int lineHeight = QFontMetrics(name_->font()).lineSpacing();
  const int nameHeight = 2 * lineHeight;
  const int stackHeight = kFolderTileIconSize + kStackSpacing + nameHeight;
  // Centres icon, gap and two name lines as one block. With a line spacing of 15 the block is 64 +
  // 7 + 30 = 101 high, so top is 4 and the label starts at 75. A block taller than the tile starts
  // at 0.
  const int top = std::max(0, (kFolderTileHeight - stackHeight) / 2);
  name_->setGeometry((kFolderTileWidth - kFolderTileNameWidth) / 2, top + kFolderTileIconSize + kStackSpacing,
                     kFolderTileNameWidth, nameHeight);
  setAccessibleName(QString::fromStdString(inputs_.item.name()));
  refreshName();
  loadIcon();
}

FolderItemTile::~FolderItemTile() {
  if (iconStop_) iconStop_->request_stop();
}

void FolderItemTile::setInputs(Inputs inputs) {
  // Compared before the move below overwrites the old item. Selection and filter changes also come
  // through here, and they must not start another icon fetch.
  const bool itemChanged = inputs.item != inputs_.item;
  inputs_ = std::move(inputs);
  refreshName();
  if (itemChanged) {
    setAccessibleName(QString::fromStdString(inputs_.item.name()));
    loadIcon();
  }
  update();
}

void FolderItemTile::refreshName() {
  name_->setText(folderTileNameHTML(QString::fromStdString(inputs_.item.name()),
                                    QString::fromStdString(inputs_.searchText)));
}

void FolderItemTile::loadIcon() {
  // Each fetch has its own stop source, so a late answer for the previous item is dropped even
  // when the new one has already arrived. Without a renderer the old fetch is still cancelled and
  // no new one starts.
  if (iconStop_) iconStop_->request_stop();
  iconStop_ = std::make_shared<std::stop_source>();
  if (renderer_ == nullptr) return;
  QPointer<FolderItemTile> self(this);
  auto stop = iconStop_;
  fetchIcon(renderer_, inputs_.item.path, stop, self, [self, stop](QImage image) {
    if (self.isNull() || stop->stop_requested()) return;
    // Set even when the image is null: paintEvent draws the placeholder while there is no value,
    // and nothing for a null image.
    self->cachedIcon_ = std::move(image);
    self->update();
    emit self->iconArrived();
  });
}

void FolderItemTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const FolderTileLook tileLook = look();
  // The half-pixel inset keeps the one-unit border inside the widget; on the outer edge, half of
  // its width would be clipped.
  const QRectF tile = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QPainterPath shape = roundedRectPath(tile, kCornerRadius);
  if (tileLook.background) painter.fillPath(shape, *tileLook.background);
  if (tileLook.border) {
    painter.setPen(QPen(*tileLook.border, 1.0));
    painter.drawPath(shape);
  }
  // Derived from the label's position, so the icon follows the layout made in the constructor. A
  // label top of 75 gives 75 - 7 - 64 = 4.
  const QRect iconRect((kFolderTileWidth - kFolderTileIconSize) / 2,
                       name_->geometry().top() - kStackSpacing - kFolderTileIconSize, kFolderTileIconSize,
                       kFolderTileIconSize);
  QImage icon;
  if (cachedIcon_ && !cachedIcon_->isNull()) {
    icon = *cachedIcon_;
  } else if (!cachedIcon_) {
    const int pixels = static_cast<int>(std::ceil(kFolderTileIconSize * devicePixelRatioF()));
    icon = renderSystemSymbol("doc.fill", std::max(pixels, 1), withOpacity(KavroPalette::accentTint(), 0.40));
  }
  if (!icon.isNull()) {
    // Scaled to fit, aspect ratio kept, centred in the 64-point frame.
    const QSizeF fitted = QSizeF(icon.size()).scaled(QSizeF(iconRect.size()), Qt::KeepAspectRatio);
    const QRectF target(iconRect.left() + (iconRect.width() - fitted.width()) / 2,
                        iconRect.top() + (iconRect.height() - fitted.height()) / 2, fitted.width(), fitted.height());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, icon);
  }
}

void FolderItemTile::enterEvent(QEnterEvent* event) {
  isHovering_ = true;
  update();
  QWidget::enterEvent(event);
}

void FolderItemTile::leaveEvent(QEvent* event) {
  isHovering_ = false;
  update();
  QWidget::leaveEvent(event);
}

void FolderItemTile::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  // The hit shape is the rounded tile.
  if (!roundedRectPath(QRectF(rect()), kCornerRadius).contains(event->position())) {
    // QWidget's handler ignores the press, so one in a cut-off corner goes on to the grid and
    // counts as a press on the background.
    return QWidget::mousePressEvent(event);
  }
  pressPosition_ = event->position().toPoint();
  // The single click is reported at once, not after waiting for a possible second click.
  // Copied before the call: the callback may hand this tile new inputs, replacing the one running.
  if (const auto onTap = inputs_.onTap) onTap();
  event->accept();
}

void FolderItemTile::mouseMoveEvent(QMouseEvent* event) {
  // Mouse tracking also sends moves with no button down, and the press position is not cleared on
  // release, so the button state has to be checked too.
  if (!pressPosition_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
  // The distance is the sum of both axes. With a start distance of 10, a move by (6, 4) starts a
  // drag and one by (6, 3) does not.
  if ((event->position().toPoint() - *pressPosition_).manhattanLength() < QApplication::startDragDistance()) return;
  // Cleared before the callback so that one press starts at most one drag, even if the callback
  // gives no data.
  pressPosition_.reset();
  const auto onDragStart = inputs_.onDragStart;
  if (!onDragStart) return;
  std::unique_ptr<QMimeData> data = onDragStart();
  if (!data) return;
  auto* drag = new QDrag(this);
  // QDrag takes ownership of the data, hence the release from the unique_ptr.
  drag->setMimeData(data.release());
  if (cachedIcon_ && !cachedIcon_->isNull()) {
    drag->setPixmap(QPixmap::fromImage(cachedIcon_->scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  }
  drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
}

void FolderItemTile::mouseDoubleClickEvent(QMouseEvent* event) {
  // A left double click is not passed to QWidget, whose handler calls mousePressEvent and would
  // report another tap. The first press of the pair has already called onTap by now.
  if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
  if (const auto onDoubleTap = inputs_.onDoubleTap) onDoubleTap();
  event->accept();
}

void FolderItemTile::dragEnterEvent(QDragEnterEvent* event) {
  const auto validate = inputs_.validateDrop;
  if (validate && validate(event->mimeData())) {
    event->acceptProposedAction();
    if (const auto onDropHover = inputs_.onDropHover) onDropHover(true);
    return;
  }
  event->ignore();
}

void FolderItemTile::dragLeaveEvent(QDragLeaveEvent* event) {
  if (const auto onDropHover = inputs_.onDropHover) onDropHover(false);
  QWidget::dragLeaveEvent(event);
}

void FolderItemTile::dropEvent(QDropEvent* event) {
  const auto onDrop = inputs_.onDrop;
  // The source is null when the drag comes from another application. Qt sends no leave event after
  // a drop, so onDropHover(false) is not called on this path.
  const bool taken = onDrop && onDrop(event->mimeData(), event->source());
  if (taken) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

// ---------------------------------------------------------------------------------------------------------
// Grid

FolderGridView::FolderGridView(FileIconRenderer* renderer, QWidget* parent) : QWidget(parent), renderer_(renderer) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
}

int FolderGridView::columnsFor(int width) const {
  const int available = width - 2 * kFolderGridPadding;
  // One spacing is added because n columns have n - 1 gaps. A width of 500 leaves 468, and (468 +
  // 14) / 122 gives 3 columns. A grid too narrow for a tile still has one column, which keeps the
  // divisions elsewhere valid.
  return std::max(1, (available + kFolderGridSpacing) / (kFolderTileWidth + kFolderGridSpacing));
}

int FolderGridView::columnCount() const { return columnsFor(width()); }

QRect FolderGridView::frameOf(std::size_t index) const {
  const int columns = columnCount();
  const int rowWidth = columns * kFolderTileWidth + (columns - 1) * kFolderGridSpacing;
  // At a width of 500, three columns take 352, so left is 74. Item 4 is then in column 1 of row 1,
  // at x 196 and y 140.
  const int left = std::max(kFolderGridPadding, (width() - rowWidth) / 2);
  const int column = static_cast<int>(index % static_cast<std::size_t>(columns));
  const int row = static_cast<int>(index / static_cast<std::size_t>(columns));
  return QRect(left + column * (kFolderTileWidth + kFolderGridSpacing),
               kFolderGridPadding + row * (kFolderTileHeight + kFolderGridSpacing), kFolderTileWidth,
               kFolderTileHeight);
}

int FolderGridView::heightForWidth(int width) const {
  // Without this case, zero rows would subtract a spacing and give 18 instead of the 32 of
  // padding.
  if (items_.empty()) return 2 * kFolderGridPadding;
  const int columns = columnsFor(width);
  // Rounds up so that a partly filled last row counts: 7 items in 3 columns make 3 rows, 32 + 330
  // + 28 = 390 high.
  const int rows = static_cast<int>((items_.size() + static_cast<std::size_t>(columns) - 1) / columns);
  return 2 * kFolderGridPadding + rows * kFolderTileHeight + (rows - 1) * kFolderGridSpacing;
}

QSize FolderGridView::sizeHint() const {
  const int width = std::max(this->width(), 2 * kFolderGridPadding + kFolderTileWidth);
  return {width, heightForWidth(width)};
}

void FolderGridView::setItems(std::vector<FolderItem> items, TileInputsMaker makeInputs, bool rebuild) {
  items_ = std::move(items);
  makeInputs_ = std::move(makeInputs);
  if (rebuild) {
    // With the old tiles gone, layoutTiles finds none to reuse and makes new ones. Without a
    // rebuild, tiles whose path is still listed near the visible area survive.
    for (auto& [path, tile] : tiles_) delete tile;
    tiles_.clear();
  }
  setMinimumHeight(heightForWidth(width()));
  updateGeometry();
  layoutTiles();
}

// Leaves positions and the set of tiles alone. Items without a tile are skipped, since they get
// current inputs when layoutTiles makes one.
void FolderGridView::refreshInputs() {
  if (!makeInputs_) return;
  for (std::size_t index = 0; index < items_.size(); ++index) {
    const auto tile = tiles_.find(items_[index].path);
    if (tile != tiles_.end()) tile->second->setInputs(makeInputs_(items_[index]));
  }
}

void FolderGridView::setViewport(QWidget* viewport) {
  viewport_ = viewport;
  layoutTiles();
}

// Needed when an ancestor is scrolled: the grid then keeps its position in its parent and gets no
// moveEvent.
void FolderGridView::updateVisibleTiles() { layoutTiles(); }

std::map<std::string, FolderItemTile*> FolderGridView::tiles() const { return tiles_; }

void FolderGridView::layoutTiles() {
  // The tiles near the visible area: the visible rows plus one row each side.
  const QRect visible =
      viewport_ && viewport_->isAncestorOf(this) ? QRect(mapFrom(viewport_, QPoint(0, 0)), viewport_->size()) : rect();
  // One row is 124 high with its gap. A 400-high viewport scrolled by 300 shows 300 to 699, which
  // widens to 176 to 823 and keeps rows 1 to 6.
  const QRect area = visible.adjusted(0, -(kFolderTileHeight + kFolderGridSpacing), 0,
                                   kFolderTileHeight + kFolderGridSpacing);
  std::map<std::string, FolderItemTile*> kept;
  frames_.clear();
  if (makeInputs_) {
    for (std::size_t index = 0; index < items_.size(); ++index) {
      const QRect frame = frameOf(index);
      // Frame tops do not decrease with the index, so no later item can be in the area.
      if (frame.top() > area.bottom()) break;
      if (!frame.intersects(area)) continue;
      const FolderItem& item = items_[index];
      FolderItemTile* tile = nullptr;
      if (const auto existing = tiles_.find(item.path); existing != tiles_.end()) {
        tile = existing->second;
        // A reused tile moves from tiles_ to kept, so what remains in tiles_ after the loop has
        // scrolled out or left the list and is deleted.
        tiles_.erase(existing);
        tile->setInputs(makeInputs_(item));
      } else {
        tile = new FolderItemTile(makeInputs_(item), renderer_, this);
      }
      tile->setGeometry(frame);
      // A child created after its parent was shown stays hidden until it is shown itself.
      tile->show();
      kept[item.path] = tile;
      frames_[item.path] = QRectF(frame);
    }
  }
  for (auto& [path, tile] : tiles_) delete tile;
  tiles_ = std::move(kept);
}

void FolderGridView::setRubberBand(std::optional<QRectF> rect) {
  band_ = rect;
  update();
}

// The band is painted by the grid, so the tiles, being its children, are drawn over it.
void FolderGridView::paintEvent(QPaintEvent*) {
  if (!band_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(*band_, withOpacity(KavroPalette::accentSoft(), 0.5));
  painter.setPen(QPen(KavroPalette::accentTint(), 2.0));
  painter.drawRect(*band_);
}

void FolderGridView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The minimum height depends on the width alone, so a height change caused by this call computes
  // the same value and the resizing settles.
  setMinimumHeight(heightForWidth(width()));
  layoutTiles();
}

void FolderGridView::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  layoutTiles();
}

void FolderGridView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  layoutTiles();
}

void FolderGridView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressAt_ = event->position();
  banning_ = false;
  event->accept();
}

void FolderGridView::mouseMoveEvent(QMouseEvent* event) {
  if (!pressAt_) return QWidget::mouseMoveEvent(event);
  // The threshold counts until the band has started; after that every move is reported, even back
  // near the press point.
  if (!banning_ && !rubberBandStarts(*pressAt_, event->position())) return;
  banning_ = true;
  if (onRubberBandChanged) onRubberBandChanged(*pressAt_, event->position());
}

void FolderGridView::mouseReleaseEvent(QMouseEvent* event) {
  if (!pressAt_) return QWidget::mouseReleaseEvent(event);
  // The state is copied and cleared before the callbacks run, so they see a finished gesture. A
  // press that never became a band ends as a background click.
  const bool wasBand = banning_;
  pressAt_.reset();
  banning_ = false;
  if (wasBand) {
    if (onRubberBandEnded) onRubberBandEnded();
  } else if (onBackgroundClicked) {
    onBackgroundClicked();
  }
}

// ---------------------------------------------------------------------------------------------------------
// State view

namespace {

class StateButton final : public KavroPressButton {
 public:
  explicit StateButton(QWidget* parent) : KavroPressButton(parent) {
    setFont(systemFont(font(), 12, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
  }
  // The size follows the text and font: a text 60 wide asks for 68.
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 8, metrics.height() + 4};
  }

 protected:
  void paintLabel(QPainter& painter) override {
    painter.setFont(font());
    painter.setPen(KavroPalette::accentTint());
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
};

}  // namespace

FolderStateView::FolderStateView(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(300);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(8);
  layout->addStretch(1);
  symbol_ = new QLabel(this);
  symbol_->setAlignment(Qt::AlignCenter);
  symbol_->setContentsMargins(0, 0, 0, 2);
  layout->addWidget(symbol_, 0, Qt::AlignHCenter);
  title_ = new QLabel(this);
  title_->setFont(systemFont(font(), 13, QFont::DemiBold));
  title_->setAlignment(Qt::AlignCenter);
  QPalette titlePalette = title_->palette();
  titlePalette.setColor(QPalette::WindowText, KavroPalette::inkSecondary());
  title_->setPalette(titlePalette);
  layout->addWidget(title_, 0, Qt::AlignHCenter);
  message_ = new QLabel(this);
  message_->setFont(systemFont(font(), 12, QFont::Normal));
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  message_->setMaximumWidth(320);
  QPalette messagePalette = message_->palette();
  messagePalette.setColor(QPalette::WindowText, KavroPalette::inkDisabled());
  message_->setPalette(messagePalette);
  layout->addWidget(message_, 0, Qt::AlignHCenter);
  button_ = new StateButton(this);
  button_->setContentsMargins(0, 2, 0, 0);
  // Reads action_ at the time of the click, so setContent can replace the action without
  // connecting again.
  connect(button_, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
  layout->addWidget(button_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  button_->hide();
}

QAbstractButton* FolderStateView::button() const { return button_; }

void FolderStateView::setContent(const FolderStateViewContent& content, std::function<void()> action) {
  content_ = content;
  action_ = std::move(action);
  const int pixels = static_cast<int>(std::ceil(34 * devicePixelRatioF()));
  QImage symbol = renderSystemSymbol(content.symbol, std::max(pixels, 1), KavroPalette::inkDisabled());
  // The ratio is set before the conversion so that the pixmap keeps its size in points: at 1.5, 51
  // pixels show as 34 points.
  if (!symbol.isNull()) symbol.setDevicePixelRatio(devicePixelRatioF());
  symbol_->setPixmap(QPixmap::fromImage(symbol));
  // The extra 2 points of height hold the label's bottom margin, which leaves 34 for the symbol.
  symbol_->setFixedSize(34, 36);
  title_->setText(QString::fromStdString(content.title));
  message_->setText(QString::fromStdString(content.message));
  // Both a title and an action are required, so no button appears that would do nothing. The title
  // is read only after this check.
  const bool hasButton = content.buttonTitle.has_value() && action_ != nullptr;
  button_->setText(hasButton ? QString::fromStdString(*content.buttonTitle) : QString());
  button_->setVisible(hasButton);
}

}  // namespace quillet::ui
