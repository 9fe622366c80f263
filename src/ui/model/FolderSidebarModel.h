#pragma once
// The folder sidebar's rules and state, without widgets: the favourites as the sidebar shows them, the
// "Folders" section's expanded state, the selection it writes, adding and removing folders, and the rescan of
// the installed applications behind the Applications row's "Refresh". FolderSidebarView draws this model.
// Main thread only; the rescan runs on a global queue and comes back through the Qt event loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "finder/ApplicationFoldersManager.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "rulemodel/RuleModel.h"
#include "ui/model/FavoritesStore.h"

class QMimeData;

namespace quillet::ui {

inline constexpr const char* kSidebarFoldersExpandedKey = "sidebar.folders.isExpanded";

// The fixed places the sidebar compares paths with (exact string comparisons).
struct SidebarPlaces {
  std::string homePath;
  std::string systemApplicationsPath;
  std::string userApplicationsPath;
  std::string combinedAppsKey;

  static SidebarPlaces of(const finder::ApplicationFoldersManager& applicationFolders, std::string homePath);
};

// "/Applications", the user's Applications folder or the combined-applications key.
bool isApplicationFolderPath(const SidebarPlaces& places, const std::string& path);
// The row symbol: the Applications grid for an application folder, the house for home, else by the last path
// component only ("Desktop", "Documents", "Downloads"), else a folder.
std::string sidebarFolderSymbolName(const SidebarPlaces& places, const std::string& path);
// The row title: the application folders' titles, "Home", and "Desktop", "Documents", "Downloads" only for those
// folders of the home folder (full paths compared); else the last path component.
std::string sidebarFolderDisplayTitle(const SidebarPlaces& places, const std::string& path);
bool isFolderRowSelected(const rules::WorkspaceDestination& selection, const std::string& path);
bool isApplicationsRowSelected(const SidebarPlaces& places, const rules::WorkspaceDestination& selection);
// The favourites in order without the application folders.
std::vector<std::string> visibleFavorites(const SidebarPlaces& places, const std::vector<std::string>& favorites);
// The paths of the local file URLs of a drop, as a file manager sends them (text/uri-list), in order.
std::vector<std::string> droppedFilePaths(const QMimeData& mimeData);

class FolderSidebarModel final : public QObject {
  Q_OBJECT

 public:
  struct Dependencies {
    std::shared_ptr<platform::UserDefaults> defaults;                 // the standard user defaults
    finder::ApplicationFoldersManager* applicationFolders = nullptr;  // null: the shared manager
    platform::NotificationCenter* notificationCenter = nullptr;       // null: the default centre
    std::string homePath;                                             // empty: the user's home folder
    platform::Logger storageLog = platform::Logger("orvex.Quillet", "storage");
    // Whether a path names an existing directory (symbolic links followed); empty: stat(2).
    std::function<bool(const std::string&)> isDirectory;
    // Rescans the applications and replaces the manager's cached list, then calls done on any thread; empty:
    // the manager's reloadCombinedApplications (a global queue).
    std::function<void(std::function<void()> done)> rescanApplications;
  };

  explicit FolderSidebarModel(Dependencies dependencies, QObject* parent = nullptr);
  ~FolderSidebarModel() override;

  const SidebarPlaces& places() const { return places_; }
  const std::vector<std::string>& favoriteItems() const { return favoriteItems_; }
  std::vector<std::string> visibleFavorites() const;
  const rules::WorkspaceDestination& selection() const { return selection_; }
  bool isFoldersExpanded() const { return isFoldersExpanded_; }
  bool isRefreshing() const { return isRefreshing_; }

  // Reads the favourites from the store (default: the home folder); called each time the sidebar is shown.
  void reloadFavorites();
  // The window's side of the selection binding; emits nothing.
  void setSelection(rules::WorkspaceDestination selection);
  // The sidebar's own writes; emit selectionChanged.
  void selectFolder(const std::string& path);
  void selectApplications();
  // The Apply To row: the workspace shows the file kinds (the appearance destination).
  void selectApplyTo();

  // Adds the existing directories among the paths that are neither listed (standardized comparison) nor
  // application folders, saves once, posts "SidebarFoldersChanged" once and selects the last one added.
  // Returns how many were added; nothing is saved, posted or selected when none was.
  std::size_t addFolders(const std::vector<std::string>& paths);
  // Removes every entry equal to the path, saves and posts; a removed selected folder moves the selection to
  // the first remaining favourite, or to the Applications row.
  void removeFavorite(const std::string& path);
  // Each dropped file URL is added on its own (its own save, notification and selection). True when at least
  // one local file URL was offered (the drop is accepted even when nothing gets added).
  bool handleFolderDrop(const QMimeData& mimeData);
  // Inverts and stores "sidebar.folders.isExpanded".
  void toggleFoldersExpanded();
  // Rescans the applications off the main thread, replaces the cached list, then posts
  // "ApplicationsListDidReload". Does nothing while a rescan runs.
  void refreshApplications();

 signals:
  void favoritesChanged();
  void selectionChanged(const quillet::rules::WorkspaceDestination& selection);
  void foldersExpandedChanged(bool isExpanded);
  void refreshingChanged(bool isRefreshing);

 private:
  void persistFavorites();
  void writeSelection(rules::WorkspaceDestination selection);

  std::shared_ptr<platform::UserDefaults> defaults_;
  finder::ApplicationFoldersManager* applicationFolders_;
  platform::NotificationCenter* notificationCenter_;
  SidebarPlaces places_;
  platform::Logger storageLog_;
  FavoritesStore favoritesStore_;
  std::function<bool(const std::string&)> isDirectory_;
  std::function<void(std::function<void()> done)> rescanApplications_;
  std::vector<std::string> favoriteItems_;
  rules::WorkspaceDestination selection_;
  bool isFoldersExpanded_ = true;
  bool isRefreshing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillet::ui
