/*
 * Holds the state behind a folder sidebar and the path rules its rows use. Free functions classify
 * a path by exact comparison with the fixed places and derive its symbol, title and selected
 * state. The model keeps one list of favourites; adding and removing change that list first,
 * announce it, save and post it, and only then move the selection. A drop is turned into paths and
 * goes through the same adding route. A refresh leaves the main thread and returns through the
 * event loop, where a shared flag tells whether the model still exists.
 */
#include "ui/model/FolderSidebarModel.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <QMetaObject>
#include <QMimeData>
#include <QCoreApplication>
#include <QUrl>

#include "platform/FileURL.h"
#include "platform/Paths.h"
#include "rules/IconTargetClassifier.h"
#include "ui/model/WindowNotifications.h"

namespace quillet::ui {

// Takes a copy of the manager's paths at this moment; later changes in the manager do not reach
// it. The values are matched to the fields by position and all four are strings, so a swapped pair
// would still compile.
SidebarPlaces SidebarPlaces::of(const finder::ApplicationFoldersManager& applicationFolders, std::string homePath) {
  return SidebarPlaces{std::move(homePath), applicationFolders.systemApplicationsPath,
                       applicationFolders.userApplicationsPath, applicationFolders.combinedAppsKey};
}

namespace {

enum class ApplicationFolderKind { system, user, combined, none };

// Exact comparison without standardizing: a trailing slash or another spelling of the same folder
// yields none. If two places held the same text, the earlier test would win.
ApplicationFolderKind applicationFolderKind(const SidebarPlaces& places, const std::string& path) {
  if (path == places.systemApplicationsPath) return ApplicationFolderKind::system;
  if (path == places.userApplicationsPath) return ApplicationFolderKind::user;
  if (path == places.combinedAppsKey) return ApplicationFolderKind::combined;
  return ApplicationFolderKind::none;
}

// The last path component as a file URL names it: trailing separators do not count.
std::string lastComponent(const std::string& path) {
  // For "/a/b//" the last character that is no slash is at index 3, so "/a/b" is handed on. Text
  // that is empty or only slashes has no such index and is handed on unchanged.
  const std::size_t end = path.find_last_not_of('/');
  return end == std::string::npos ? platform::lastPathComponent(path) : platform::lastPathComponent(path.substr(0, end + 1));
}

// Null when the destination is not a location, such as the appearance destination. Otherwise the
// pointer refers into the selection, so it may not be kept longer than the selection itself.
const std::string* locationText(const rules::WorkspaceDestination& selection) {
  const auto* location = std::get_if<rules::WorkspaceDestination::Location>(&selection.value);
  return location == nullptr ? nullptr : &location->text.str();
}

bool statIsDirectory(const std::string& path) {
  struct stat status {};
  // stat follows symbolic links, so a link to a directory counts as one. A failing call, for a
  // missing path or a denied lookup, reads as "not a directory".
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool isApplicationFolderPath(const SidebarPlaces& places, const std::string& path) {
  return applicationFolderKind(places, path) != ApplicationFolderKind::none;
}

std::string sidebarFolderSymbolName(const SidebarPlaces& places, const std::string& path) {
  if (isApplicationFolderPath(places, path)) return "square.grid.2x2.fill";
  if (path == places.homePath) return "house.fill";
  // Only the name decides from here on: "/Volumes/Disk/Documents" gets the document symbol
  // although it lies outside the home folder.
  const std::string name = lastComponent(path);
  if (name == "Desktop") return "desktopcomputer";
  if (name == "Documents") return "doc.text.fill";
  if (name == "Downloads") return "arrow.down.circle.fill";
  return "folder.fill";
}

std::string sidebarFolderDisplayTitle(const SidebarPlaces& places, const std::string& path) {
  // Application folders are settled first, so the user's folder gets its own title while the
  // system folder and the combined key share one.
  switch (applicationFolderKind(places, path)) {
    case ApplicationFolderKind::user:
      return "User Applications";
    case ApplicationFolderKind::system:
    case ApplicationFolderKind::combined:
      return "Applications";
    case ApplicationFolderKind::none:
      break;
  }
  if (path == places.homePath) return "Home";
  for (const char* name : {"Desktop", "Documents", "Downloads"}) {
    // With the home folder "/Users/a", only "/Users/a/Desktop" matches here. "/Users/a/Desktop/"
    // does not, and gets its title from the last component below.
    if (path == places.homePath + "/" + name) return name;
  }
  return lastComponent(path);
}

bool isFolderRowSelected(const rules::WorkspaceDestination& selection, const std::string& path) {
  const std::string* text = locationText(selection);
  return text != nullptr && *text == path;
}

// One row stands for all three application places, so a selection of any of them marks it.
bool isApplicationsRowSelected(const SidebarPlaces& places, const rules::WorkspaceDestination& selection) {
  const std::string* text = locationText(selection);
  return text != nullptr && isApplicationFolderPath(places, *text);
}

// Filters a copy: application folders are hidden from the rows but stay in the stored list.
std::vector<std::string> visibleFavorites(const SidebarPlaces& places, const std::vector<std::string>& favorites) {
  std::vector<std::string> visible;
  std::copy_if(favorites.begin(), favorites.end(), std::back_inserter(visible),
               [&](const std::string& path) { return !isApplicationFolderPath(places, path); });
  return visible;
}

std::vector<std::string> droppedFilePaths(const QMimeData& mimeData) {
  std::vector<std::string> paths;
  for (const QUrl& url : mimeData.urls()) {
    // Web links and other remote URLs in the same drop are skipped without rejecting the rest.
    if (!url.isLocalFile()) continue;
    std::string path = url.toLocalFile().toStdString();
    // Only absolute paths pass, the same condition addFolders applies to its candidates.
    if (!path.empty() && path.front() == '/') paths.push_back(std::move(path));
  }
  return paths;
}

// Members are initialized in the order of their declaration, not of this list. places_ needs
// applicationFolders_, favoritesStore_ needs defaults_ and storageLog_, and selection_ needs
// places_, so moving a declaration in the class can break this. The favourites stay empty until
// reloadFavorites is called.
FolderSidebarModel::FolderSidebarModel(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      defaults_(std::move(dependencies.defaults)),
      applicationFolders_(dependencies.applicationFolders != nullptr ? dependencies.applicationFolders
                                                                     : &finder::ApplicationFoldersManager::shared()),
      notificationCenter_(dependencies.notificationCenter != nullptr ? dependencies.notificationCenter
                                                                     : &platform::NotificationCenter::defaultCenter()),
      places_(SidebarPlaces::of(*applicationFolders_, dependencies.homePath.empty()
                                                          ? rules::standardizedPath(platform::Paths::home().string())
                                                          : std::move(dependencies.homePath))),
      storageLog_(std::move(dependencies.storageLog)),
      favoritesStore_(defaults_, kSidebarFavoritePathsKey, storageLog_),
      isDirectory_(dependencies.isDirectory ? std::move(dependencies.isDirectory) : statIsDirectory),
      rescanApplications_(std::move(dependencies.rescanApplications)),
      selection_(rules::WorkspaceDestination::location(places_.homePath)) {
  // With no stored value the section starts expanded.
  isFoldersExpanded_ = defaults_->boolean(kSidebarFoldersExpandedKey).value_or(true);
  if (!rescanApplications_) {
    // The manager's pointer is captured instead of the model, so the default rescan itself never
    // touches the model. The manager has to outlive a running rescan.
    finder::ApplicationFoldersManager* manager = applicationFolders_;
    rescanApplications_ = [manager](std::function<void()> done) { manager->reloadCombinedApplications(std::move(done)); };
  }
}

// A completion still waiting in the event loop holds its own share of this flag, reads false and
// returns before it touches a member.
FolderSidebarModel::~FolderSidebarModel() { *alive_ = false; }

std::vector<std::string> FolderSidebarModel::visibleFavorites() const {
  return ui::visibleFavorites(places_, favoriteItems_);
}

void FolderSidebarModel::reloadFavorites() {
  favoriteItems_ = favoritesStore_.load({places_.homePath});
  emit favoritesChanged();
}

// Silent because the window already knows this value; a signal here would echo its own change back
// to it.
void FolderSidebarModel::setSelection(rules::WorkspaceDestination selection) { selection_ = std::move(selection); }

// Emits even when the new selection equals the old one, so choosing the selected row again is
// still reported.
void FolderSidebarModel::writeSelection(rules::WorkspaceDestination selection) {
  selection_ = std::move(selection);
  emit selectionChanged(selection_);
}

void FolderSidebarModel::selectFolder(const std::string& path) {
  writeSelection(rules::WorkspaceDestination::location(path));
}

void FolderSidebarModel::selectApplications() {
  writeSelection(rules::WorkspaceDestination::location(places_.combinedAppsKey));
}

void FolderSidebarModel::selectApplyTo() { writeSelection(rules::WorkspaceDestination::appearance()); }

std::size_t FolderSidebarModel::addFolders(const std::vector<std::string>& paths) {
  // Copied first: the caller may pass a list that this call replaces (the favourites themselves).
  const std::vector<std::string> candidates = paths;
  std::optional<std::string> lastAdded;
  std::size_t added = 0;
  for (const std::string& candidate : candidates) {
    // Relative and empty paths are dropped before anything is standardized or looked up on disk.
    if (candidate.empty() || candidate.front() != '/') continue;
    const std::string path = rules::standardizedPath(candidate);
    if (!isDirectory_(path)) continue;
    // Stored entries are standardized only for this comparison and are not rewritten. Since
    // accepted paths join the list at once, a folder given twice in one call is also caught here.
    const bool listed = std::any_of(favoriteItems_.begin(), favoriteItems_.end(), [&](const std::string& entry) {
      return !entry.empty() && entry.front() == '/' && rules::standardizedPath(entry) == path;
    });
    if (listed || isApplicationFolderPath(places_, path)) continue;
    favoriteItems_.push_back(path);
    lastAdded = path;
    ++added;
  }
  // Given "docs", "/a" and "/b", where "/a" is listed and "/b" is a new directory, only "/b" is
  // added: the result is 1 and "/b" becomes selected.
  if (!lastAdded) return 0;
  emit favoritesChanged();
  persistFavorites();
  selectFolder(*lastAdded);
  return added;
}

void FolderSidebarModel::removeFavorite(const std::string& path) {
  const std::string removed = path;  // may be an element of favoriteItems_
  std::erase(favoriteItems_, removed);
  emit favoritesChanged();
  persistFavorites();
  // The selection is checked after the erase, so the replacement is taken from what is left. If
  // another row is selected, it stays selected.
  if (isFolderRowSelected(selection_, removed)) {
    if (favoriteItems_.empty()) {
      selectApplications();
    } else {
      selectFolder(favoriteItems_.front());
    }
  }
}

bool FolderSidebarModel::handleFolderDrop(const QMimeData& mimeData) {
  const std::vector<std::string> paths = droppedFilePaths(mimeData);
  // Three new folders cause three saves and three selection changes, and the last one added ends
  // up selected.
  for (const std::string& path : paths) addFolders({path});
  return !paths.empty();
}

void FolderSidebarModel::persistFavorites() {
  // Saved before the notification goes out, so an observer that reads the store in response does
  // so after the save.
  favoritesStore_.save(favoriteItems_);
  postSidebarFoldersChanged(*notificationCenter_, favoriteItems_);
}

void FolderSidebarModel::toggleFoldersExpanded() {
  isFoldersExpanded_ = !isFoldersExpanded_;
  // A failed write is only logged: the section keeps its new state for this run and the signal
  // below is still sent.
  try {
    defaults_->set(kSidebarFoldersExpandedKey, platform::plist::Value(isFoldersExpanded_));
  } catch (const std::exception& error) {
    storageLog_.error("Could not save the sidebar section state: {}", {platform::pub(std::string(error.what()))});
  }
  emit foldersExpandedChanged(isFoldersExpanded_);
}

void FolderSidebarModel::refreshApplications() {
  // The flag is cleared only by the completion below. A rescan function that never calls done
  // would therefore block every later refresh.
  if (isRefreshing_) return;
  isRefreshing_ = true;
  emit refreshingChanged(true);
  // The rescan ends on a global queue; its result is handed to the main thread through the application's event
  // loop and dropped there when the sidebar is gone by then (alive_ is only read and written on the main thread).
  std::shared_ptr<bool> alive = alive_;
  rescanApplications_([this, alive] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive] {
          if (!*alive) return;
          // Posted while isRefreshing_ is still true, so a refresh requested by an observer during
          // the post is ignored.
          postApplicationsListDidReload(*notificationCenter_);
          isRefreshing_ = false;
          emit refreshingChanged(false);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace quillet::ui
