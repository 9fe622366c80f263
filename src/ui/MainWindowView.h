#pragma once
// MainWindowView: the content of the application's one window. Top to bottom: the top bar with the toolbar, a
// divider, the setup banner (while the setup guide names a missing grant), a split view of the folder sidebar
// (148 / 160 / 168 points), the workspace (at least 420 points: the folder browser or the Apply To page) and the
// icon library panel (300 / 320 / 360 points, hidden with the panel switch), then the banner rows. At least
// 940 × 620 points.
//
// The state and its rules live in ui/model/MainWindowState.h (MainWindowModel), the banners' choice in
// ui/model/MainWindowBannerRules.h; this view builds the widgets, feeds them from the model and the shared
// objects, and hands their actions back. The window keeps the desktop's own frame, so its title-bar probe finds
// no zoom button and reports the fallback metrics. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

#include "app/QuilletApplicationDependencies.h"
#include "ui/FolderContentView.h"
#include "ui/IconSelectorView.h"
#include "ui/MainWindowBanners.h"
#include "ui/MainWindowToolbar.h"
#include "ui/model/MainWindowApply.h"
#include "ui/model/MainWindowBannerRules.h"
#include "ui/model/MainWindowLifecycle.h"
#include "ui/model/MainWindowRestoreAll.h"
#include "ui/model/MainWindowState.h"
#include "ui/model/WindowTitlebarMetrics.h"

class QLabel;
class QSplitter;
class QStackedWidget;

namespace quillet::catalog {
class MarketplaceStore;
}
namespace quillet::platform {
class NotificationCenter;
}
namespace quillet::rules {
class AppearanceRootMonitor;
}

namespace quillet::ui {

class ApplyToView;
class FolderSidebarView;
class RestoreAllConfirmation;

class MainWindowView final : public QWidget {
  Q_OBJECT

 public:
  // The window's property that tells whether every rule root is watched on disk (a bool).
  static constexpr const char* kRuleRootsWatchedProperty = "ruleRootsWatched";
  using Objects = app::QuilletApplicationDependencies::Normal;

  // Everything has a production default; tests replace what they need.
  struct Options {
    // Empty: app::isRunningUnitTests().
    std::optional<bool> isRunningUnitTests;
    // The folder the window starts on. Empty: the current user's home folder.
    std::string homePath;
    // The combined-applications key. Empty: ApplicationFoldersManager's.
    std::string combinedAppsKey;
    // The standard user defaults (the sidebar's favourites). Null: the ones the Restore All controller keeps.
    std::shared_ptr<platform::UserDefaults> defaults;
    // The process-wide shared instances when null.
    catalog::MarketplaceStore* marketplace = nullptr;
    systemicons::SystemIconOwnershipProofProgress* proofProgress = nullptr;
    systemicons::SetupGuideController* setupGuide = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    // The application's display name. Empty: the main bundle's.
    std::string displayName;
    // "Cancel check". Empty: the IconServices bridge's cancelOwnershipProof.
    std::function<void()> cancelOwnershipProof;
    // What the title-bar probe reads of the window. Empty: the desktop's frame (no zoom button).
    std::function<TitlebarGeometry(const QWidget& content)> titlebarGeometry;
    // The folder browser's and the library panel's own replaceable parts (their defaults otherwise).
    FolderContentView::Options folderBrowser;
    IconSelectorView::Environment libraryPanel;
  };

  explicit MainWindowView(const Objects& objects, QWidget* parent = nullptr);
  MainWindowView(const Objects& objects, Options options, QWidget* parent = nullptr);
  ~MainWindowView() override;

  const Objects& objects() const { return objects_; }
  MainWindowModel& model() { return *model_; }
  const MainWindowState& state() const { return model_->state(); }

  // ---- the parts (tests, screenshots) ----
  MainWindowToolbar* toolbar() const { return toolbar_; }
  MainWindowBanners* banners() const { return banners_; }
  // The setup banner row; null while the setup guide names no reason.
  SetupGuideBannerRow* setupBanner() const;
  QSplitter* splitter() const { return splitter_; }
  FolderSidebarView* sidebar() const { return sidebar_; }
  QWidget* workspace() const;
  FolderContentView* folderBrowser() const { return folderView_; }
  FolderBrowserBindings* folderBindings() const { return bindings_; }
  ApplyToView* applyToView() const { return applyTo_; }
  // The library panel; null while it is hidden (it exists only while shown).
  IconSelectorView* libraryPanel() const { return panel_; }
  const WindowTitlebarProbe& titlebarProbe() const { return probe_; }
  MainWindowRestoreAllCommand& restoreAllCommand() const { return *restoreAll_; }
  RestoreAllConfirmation* restoreAllConfirmation() const { return confirmation_; }
  // The window's tasks and change handlers.
  MainWindowLifecycle& lifecycle() const { return *lifecycle_; }
  // True while the rule roots are watched on disk: the root monitor walked their trees off the main thread.
  bool areRuleRootsWatched() const;

  // The banner rows for the current inputs.
  MainWindowBannerInputs bannerInputs() const;
  // Runs a banner's action.
  void performBannerAction(WindowBannerAction action);
  // Redraws every part from the model and the shared objects.
  void refresh();

 signals:
  // The window's state or one of the inputs it shows changed (tests wait on it).
  void stateChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // True while a store still reads its saved state on its worker.
  bool isReadingStores() const;
  // Runs the lifecycle's appear steps when the window is shown and no store is being read any more.
  void appearIfStoresAreRead();
  void bindRestoreAll();
  void buildLayout();
  void connectInputs();
  void refreshSetupBanner();
  void refreshLibraryPanel();
  void syncFolderBindings();
  // The folder view wrote a binding: the window's state takes the bindings' current values.
  void takeFolderBindings();
  void syncRuleLocationsWithFavorites();
  void reportTitlebarMetrics();
  void nextTurn(std::function<void()> work);
  MainWindowToolbar::RestoreAllButton restoreAllButton() const;
  IconSelectorInputs libraryPanelInputs();

  Objects objects_;
  Options options_;
  std::unique_ptr<MainWindowModel> model_;
  WindowTitlebarProbe probe_;

  MainWindowToolbar* toolbar_ = nullptr;
  QWidget* setupBannerHost_ = nullptr;
  SetupGuideBannerRow* setupBanner_ = nullptr;
  QSplitter* splitter_ = nullptr;
  FolderSidebarView* sidebar_ = nullptr;
  QStackedWidget* workspace_ = nullptr;
  FolderBrowserBindings* bindings_ = nullptr;
  FolderContentView* folderView_ = nullptr;
  ApplyToView* applyTo_ = nullptr;
  IconSelectorView* panel_ = nullptr;
  MainWindowBanners* banners_ = nullptr;
  RestoreAllConfirmation* confirmation_ = nullptr;

  // What the window reads of Restore All (the controller's run flag, status and dismissal).
  std::function<bool()> isRestoring_;
  std::function<std::optional<RestoreAllBannerStatus>()> restoreAllStatus_;
  std::function<void()> dismissRestoreAllStatus_;
  std::unique_ptr<MainWindowRestoreAllCommand> restoreAll_;
  MainWindowApplyTargets applyTargets_;
  std::shared_ptr<rules::AppearanceRootMonitor> rootMonitor_;
  std::unique_ptr<MainWindowLifecycle> lifecycle_;
  std::optional<IconApplicationContext> panelContext_;
  std::string panelEmptyTitle_;
  bool syncingBindings_ = false;

  std::uint64_t proofObserver_ = 0;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
  bool marketplaceRefreshQueued_ = false;
  bool takingBindings_ = false;
  // Ordinary mutation leases come and go without a signal of their own: a change redraws on the next turn.
  std::uint64_t leaseObserver_ = 0;
  bool leaseRefreshQueued_ = false;
  // The window has appeared: from then on every redraw publishes the Restore All state the toolbar shows.
  bool hasAppeared_ = false;
  // Shown, with the lifecycle's appear steps waiting for the stores; and those steps ran (until hidden).
  bool appearWhenStoresAreRead_ = false;
  bool lifecycleAppeared_ = false;
  // The split view's first sizes (the sidebar at its ideal width) are set once.
  bool splitterSized_ = false;
};

}  // namespace quillet::ui
