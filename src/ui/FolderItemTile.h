#pragma once
// The folder browser's building blocks: FolderItemTile (one item: its 64-point icon fetched on a worker, its
// name on at most two lines with the filter's first match in bold accent, the looks for selection, drop target
// and pointer hover), FolderGridView (the lazily built grid of 108-point columns that holds the tiles near the
// visible area and draws the rubber band) and FolderStateView (the common look of the four message states).
// Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QWidget>

#include "ui/model/FolderContentModel.h"

class QAbstractButton;
class QLabel;
class QMimeData;

namespace quillet::ui {

class FileIconRenderer;
class KavroPressButton;

inline constexpr int kFolderTileWidth = 108;
inline constexpr int kFolderTileHeight = 110;
inline constexpr int kFolderTileIconSize = 64;
inline constexpr int kFolderTileNameWidth = 96;
inline constexpr int kFolderGridSpacing = 14;
inline constexpr int kFolderGridPadding = 16;

// The tile's background by state: accent soft when a drop target or selected, hover fill at 58 % when hovered,
// otherwise none; the border only when selected.
struct FolderTileLook {
  std::optional<QColor> background;
  std::optional<QColor> border;
};
FolderTileLook folderTileLook(bool isSelected, bool isHoverTarget, bool isHovering);
// The name as rich text: plain #242428 without a filter; with one, the first match bold #FF4F8B and the rest
// without a colour of its own.
QString folderTileNameHTML(const QString& name, const QString& searchText);

class FolderItemTile final : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    FolderItem item;
    bool isSelected = false;
    bool isHoverTarget = false;
    std::string searchText;
    std::function<void()> onTap;
    std::function<void()> onDoubleTap;
    // A drag leaves the tile: answers the data to carry (one file URL).
    std::function<std::unique_ptr<QMimeData>()> onDragStart;
    // Drops: whether the offer is accepted; entered/left; performed.
    std::function<bool(const QMimeData*)> validateDrop;
    std::function<void(bool entered)> onDropHover;
    std::function<bool(const QMimeData*, const QObject* source)> onDrop;
  };

  FolderItemTile(Inputs inputs, FileIconRenderer* renderer, QWidget* parent = nullptr);
  ~FolderItemTile() override;

  // New inputs; a changed item starts a new icon fetch (the old icon stays until the new one arrives).
  void setInputs(Inputs inputs);
  const Inputs& inputs() const { return inputs_; }
  bool isHovering() const { return isHovering_; }
  // The fetched icon (none until it arrived), or the symbol shown instead.
  const std::optional<QImage>& cachedIcon() const { return cachedIcon_; }
  bool hasFetchedIcon() const { return cachedIcon_.has_value(); }
  FolderTileLook look() const { return folderTileLook(inputs_.isSelected, inputs_.isHoverTarget, isHovering_); }
  QLabel* nameLabel() const { return name_; }

  QSize sizeHint() const override { return {kFolderTileWidth, kFolderTileHeight}; }

 signals:
  void iconArrived();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void loadIcon();
  void refreshName();
  Inputs inputs_;
  FileIconRenderer* renderer_;
  QLabel* name_ = nullptr;
  bool isHovering_ = false;
  std::optional<QImage> cachedIcon_;
  std::optional<QPoint> pressPosition_;
  std::shared_ptr<std::stop_source> iconStop_;
};

// The grid: as many 108-point columns as fit with 14 points between columns and rows, 16 points of padding,
// centred. Only tiles that intersect the visible area (plus one row) exist; the others are made as they scroll
// in and deleted as they scroll out. Presses that start on the background drive the rubber band.
class FolderGridView final : public QWidget {
  Q_OBJECT
 public:
  using TileInputsMaker = std::function<FolderItemTile::Inputs(const FolderItem& item)>;

  FolderGridView(FileIconRenderer* renderer, QWidget* parent = nullptr);

  // New items or a new identity (rebuild: every tile is made afresh and fetches its icon again).
  void setItems(std::vector<FolderItem> items, TileInputsMaker makeInputs, bool rebuild);
  // New inputs for the existing tiles (selection, hover target, filter text).
  void refreshInputs();
  // The scroll area's viewport the grid lies in (an ancestor): only tiles near its visible part are made. Without
  // one, every tile is made.
  void setViewport(QWidget* viewport);
  // Makes the tiles that scrolled in and deletes those that scrolled out (on scrolling; moves and resizes of the
  // grid do it themselves).
  void updateVisibleTiles();
  const std::map<std::string, QRectF>& itemFrames() const { return frames_; }
  std::map<std::string, FolderItemTile*> tiles() const;
  // The frame item index would have (whether or not its tile exists).
  QRect frameOf(std::size_t index) const;
  int columnCount() const;

  // Rubber band input and drawing.
  std::function<void(QPointF start, QPointF current)> onRubberBandChanged;
  std::function<void()> onRubberBandEnded;
  std::function<void()> onBackgroundClicked;
  void setRubberBand(std::optional<QRectF> rect);

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int columnsFor(int width) const;
  void layoutTiles();
  FileIconRenderer* renderer_;
  std::vector<FolderItem> items_;
  TileInputsMaker makeInputs_;
  std::map<std::string, FolderItemTile*> tiles_;
  std::map<std::string, QRectF> frames_;
  QPointer<QWidget> viewport_;
  std::optional<QPointF> pressAt_;
  bool banning_ = false;
  std::optional<QRectF> band_;
};

// A message state: the symbol at 34 points, the title, the message (at most 320 points wide) and, when given,
// a button in the accent colour; centred and at least 300 points high.
class FolderStateView final : public QWidget {
  Q_OBJECT
 public:
  explicit FolderStateView(QWidget* parent = nullptr);
  void setContent(const FolderStateViewContent& content, std::function<void()> action);
  const FolderStateViewContent& content() const { return content_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* messageLabel() const { return message_; }
  QAbstractButton* button() const;

 private:
  FolderStateViewContent content_;
  QLabel* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* message_ = nullptr;
  KavroPressButton* button_ = nullptr;
  std::function<void()> action_;
};

}  // namespace quillet::ui
