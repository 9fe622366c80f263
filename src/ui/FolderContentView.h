#pragma once
// FolderContentView: the folder browser in the middle of the main window. It lists one folder (or the combined
// Applications list) off the main thread, shows a spinner when that takes longer than 100 ms, one of four
// message states or a lazily built grid of FolderItemTile, and lets the user select (click, Ctrl as the Command
// modifier, rubber band), open folders by double click, drag one file out, and drop icons or files on tiles.
//
// The main window owns the folder shown, the selection and the history (FolderBrowserBindings) and the filter
// text; the view reads them and writes the first three only through its rules (ui/model/FolderContentModel.h).
// Icon changes announced with "RefreshFolderIcons" rebuild the tiles when they concern the folder shown;
// "ApplicationsListDidReload" lists the combined view again. Main thread only.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "ui/model/FolderContentModel.h"
#include "ui/model/IconDragPayload.h"

class QScrollArea;
class QStackedLayout;

namespace quillet::app {
class AppModel;
}
namespace quillet::catalog {
class MarketplaceStore;
}
namespace quillet::library {
class IconStorage;
}
namespace quillet::mutations {
class IconActionController;
}
namespace quillet::platform {
class NotificationCenter;
}

namespace quillet::ui {

class FileIconRenderer;
class FolderItemTile;
class FolderGridView;
class FolderStateView;
class ProgressSpinner;

class FolderContentView final : public QWidget {
  Q_OBJECT

 public:
  // The shared objects of the window (all required but marketplace, without which a catalog icon dropped on
  // a tile is reported as not downloadable).
  struct Objects {
    std::shared_ptr<library::IconStorage> iconStorage;
    std::shared_ptr<mutations::IconActionController> iconActions;
    std::shared_ptr<app::AppModel> appModel;
    catalog::MarketplaceStore* marketplace = nullptr;
  };

  // Everything else has a production default; tests replace what they need.
  struct Options {
    // Whether Restore All runs now (icon drops are ignored then). Empty: AppModel::isRestoringAllIcons.
    std::function<bool()> isRestoringAllIcons;
    // Opens a settings link. Empty: the platform's URL opener (which records the link).
    std::function<void(const std::string& url)> openURL;
    // The listing, run off the main thread. Empty: loadContents over ApplicationFoldersManager::shared() with
    // failures logged on AppLog.app as "Failed to load folder contents: <description>".
    std::function<FolderLoadOutcome(const std::string& path)> listFolder;
    // The combined-applications key. Empty: ApplicationFoldersManager's "COMBINED_APPLICATIONS".
    std::string combinedAppsKey;
    // Moves a dropped item into a folder, off the main thread; answers the failure text or nothing. Empty: the
    // safe move (never replaces an existing item) with the failure logged on AppLog.app.
    std::function<std::optional<std::string>(const std::string& source, const std::string& destinationFolder)>
        moveItem;
    // Tile icons. Null: FileIconRenderer::shared().
    FileIconRenderer* iconRenderer = nullptr;
    // Null: the default centre.
    platform::NotificationCenter* notificationCenter = nullptr;
    // Whether Command (here the Ctrl key) is held. Empty: the application's current keyboard modifiers.
    std::function<bool()> isCommandHeld;
    std::chrono::milliseconds spinnerDelay{100};
  };

  // bindings: the window's state (required; the view never owns it).
  FolderContentView(Objects objects, FolderBrowserBindings* bindings, QWidget* parent = nullptr);
  FolderContentView(Objects objects, FolderBrowserBindings* bindings, Options options, QWidget* parent = nullptr);
  ~FolderContentView() override;

  // The filter text of the toolbar's field (a plain value: the window sets it on every change).
  void setSearchText(const std::string& text);
  const std::string& searchText() const { return state_.searchText(); }

  // ---- read-outs (tests, the window) ----
  const FolderLoadState& loadState() const { return state_; }
  FolderShownState shownState() const { return state_.shownState(); }
  const std::optional<std::string>& hoveredItem() const { return hoveredItem_; }
  int folderLoadRevision() const { return folderLoadRevision_; }
  std::uint64_t refreshGeneration() const { return refreshGeneration_; }
  // The tiles that exist now (the grid builds only those near the visible area), by item path.
  std::map<std::string, FolderItemTile*> tiles() const;
  FolderItemTile* tileFor(const std::string& path) const;
  // The tiles' frames in the grid's coordinate space (the one the rubber band uses).
  const std::map<std::string, QRectF>& itemFrames() const;
  bool isRubberBandVisible() const { return isDragging_; }
  const QRectF& selectionRect() const { return selectionRect_; }
  FolderStateView* stateView() const { return stateView_; }
  FolderGridView* gridView() const { return grid_; }

  // ---- operations (the grid and the tiles call these; public for tests) ----
  void handleTap(const std::string& item);
  void handleDoubleTap(const FolderItem& item);
  void handleIconDrop(const IconDragPayload& payload, const std::string& destination);
  void openPrivacySettings();
  // A drop that reached a tile: the payload taken as a file manager or the library sends it.
  bool performDrop(const FolderItem& destination, const class QMimeData* data, const QObject* source);
  // Rubber band, in grid coordinates.
  void rubberBandChanged(QPointF start, QPointF current);
  void rubberBandEnded();
  void backgroundClicked();
  // A click on the page outside the grid (below it, or around a state view) is a click on the background.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool backgroundPressed_ = false;

 signals:
  // A listing was applied (or a state changed): tests wait on it.
  void contentChanged();
  // A dropped item was moved (the folder is listed again) or its move failed (the text was shown as feedback).
  void dropMoveFinished(bool succeeded);

 private:
  void loadFolder();
  void applyShownState();
  void onFolderPathChanged();
  void onRefreshFolderIcons(const nlohmann::json& userInfo);
  void onApplicationsListDidReload();
  void rebuildGrid();
  void showMoveFailure(const std::string& message);
  bool isRestoringAllIcons() const;

  Objects objects_;
  QPointer<FolderBrowserBindings> bindings_;
  Options options_;
  FolderLoadState state_;
  std::optional<FolderLoadState::Ticket> pendingTicket_;
  std::optional<std::string> hoveredItem_;
  int folderLoadRevision_ = 0;
  std::uint64_t refreshGeneration_ = 0;
  bool isDragging_ = false;
  QRectF selectionRect_;
  std::string loadedPathAndRevision_;

  QStackedLayout* stack_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  FolderGridView* grid_ = nullptr;
  FolderStateView* stateView_ = nullptr;
  QWidget* spinnerPage_ = nullptr;
  std::vector<std::uint64_t> observerTokens_;
  std::shared_ptr<bool> alive_;
};

}  // namespace quillet::ui
