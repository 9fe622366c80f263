#pragma once
// The folder browser's rules, free of widgets so they are tested headless: the listing of one folder (hidden
// items skipped, folders marked, Finder order), the combined Applications list, the load state machine with its
// delayed spinner and stale results dropped, the four state views' texts, the filter and its first match, which
// refresh notifications concern the folder shown, the selection and history rules, rubber-band hit testing and
// the drop rules.
//
// Items are absolute paths; a folder (or package) carries isDirectory, which stands for the trailing separator
// the platform's file URLs give folders. Everything here but FolderBrowserBindings is plain values and pure
// functions; FolderBrowserBindings and FolderLoadController are main-thread objects.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <nlohmann/json.hpp>

namespace quillet::ui {

// ---------------------------------------------------------------------------------------------------------
// Items and listing

struct FolderItem {
  std::string path;          // absolute, no trailing separator
  bool isDirectory = false;  // a folder or a package (application bundles included)

  std::string name() const;  // the last path component, extension included
  bool operator==(const FolderItem&) const = default;
};

enum class FolderLoadFailure { missing, unreadable };

// The result of one listing.
struct FolderLoadOutcome {
  enum class Kind { contents, missing, unreadable };
  Kind kind = Kind::contents;
  std::vector<FolderItem> contents;  // only for contents

  static FolderLoadOutcome missing() { return {Kind::missing, {}}; }
  static FolderLoadOutcome unreadable() { return {Kind::unreadable, {}}; }
  bool operator==(const FolderLoadOutcome&) const = default;
};

// The combined Applications list (bundle paths, in the manager's order).
using CombinedApplicationsProvider = std::function<std::vector<std::string>()>;
// How a failed listing is reported: the error's description (logged by the caller's logger).
using ListingFailureLog = std::function<void(const std::string& description)>;

// The listing, on any thread. path == combinedAppsKey: the combined list in its own order, each marked as a
// directory. A path at which nothing exists (a dangling link included): missing, nothing logged. Otherwise the
// folder's direct entries without hidden ones (a name starting with ".", a folder's "Icon\r" custom-icon carrier)
// (packages are single items, never entered),
// in Finder order (sortInFinderOrder); any failure to open or read it: unreadable, after logFailure("<description>").
FolderLoadOutcome loadContents(const std::string& path, const std::string& combinedAppsKey,
                               const CombinedApplicationsProvider& combinedApplications,
                               const ListingFailureLog& logFailure);

// Sorts by last path component in Finder order: case-insensitive, digit runs compared by value (ICU collation,
// keys computed once per name); equal keys keep the byte order of the names, so the order is total.
void sortInFinderOrder(std::vector<FolderItem>& items);

// ---------------------------------------------------------------------------------------------------------
// Filter

// Whether name contains search under a case-insensitive comparison (an empty search matches everything).
bool nameMatchesFilter(std::string_view name, std::string_view search);
// The items whose name matches, in order (all of them for an empty search).
std::vector<FolderItem> applyFilter(const std::vector<FolderItem>& items, std::string_view search);
// The first occurrence of search in name ignoring case (no locale), as a range of UTF-16 positions of name;
// nothing when search is empty or absent.
struct HighlightRange {
  qsizetype start = 0;
  qsizetype length = 0;
  bool operator==(const HighlightRange&) const = default;
};
std::optional<HighlightRange> highlightRange(const QString& name, const QString& search);

// ---------------------------------------------------------------------------------------------------------
// What the view shows

enum class FolderShownState { loadingSpinner, unreadable, missing, noMatches, empty, grid };

struct FolderStateViewContent {
  std::string symbol;
  std::string title;
  std::string message;
  std::optional<std::string> buttonTitle;  // only the unreadable state has one
  bool operator==(const FolderStateViewContent&) const = default;
};

// The content of a message state (nothing for the spinner and the grid). searchText: as typed.
std::optional<FolderStateViewContent> stateViewContent(FolderShownState state, std::string_view searchText);

inline constexpr const char* kPrivacySettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders";

// ---------------------------------------------------------------------------------------------------------
// Refresh notifications

// Whether a changed item lies directly in the folder shown (or, in the combined view, is an application).
// changedPaths are absolute paths; folderPath is standardised before comparing ("." and ".." resolved, no
// trailing separator).
bool changedItemsAffectFolder(const std::vector<std::string>& changedPaths, const std::string& folderPath,
                              const std::string& combinedAppsKey);
// "RefreshFolderIcons" (ui/model/WindowNotifications.h): true (rebuild every tile) when the user info has no usable
// "changedItems" list of file URLs, or when the list concerns the folder.
bool refreshConcernsFolder(const nlohmann::json& userInfo, const std::string& folderPath,
                           const std::string& combinedAppsKey);
// "ApplicationsListDidReload": list again only while the combined view is shown.
bool applicationsReloadConcernsFolder(const std::string& folderPath, const std::string& combinedAppsKey);

// ---------------------------------------------------------------------------------------------------------
// Selection and history

// A click: with Command (Ctrl here) toggles the item; otherwise the selection becomes exactly {item}.
std::set<std::string> selectionAfterTap(const std::set<std::string>& selection, const std::string& item,
                                        bool commandHeld);
// Keeps only the selected items that are still shown.
std::set<std::string> selectionWithinShown(const std::set<std::string>& selection,
                                           const std::vector<FolderItem>& shown);
// A drag of an unselected tile selects only it; a drag of a selected tile keeps the selection.
std::set<std::string> selectionForDragStart(const std::set<std::string>& selection, const std::string& item);

struct NavigationState {
  std::vector<std::string> navigationStack;
  int currentIndex = 0;
  std::string folderPath;
  bool operator==(const NavigationState&) const = default;
};
// Into a folder: the forward entries after currentIndex are dropped, the folder appended and made current.
NavigationState navigateInto(const NavigationState& state, const std::string& folder);
// A double click: only a folder (isDirectory) is entered; files are not opened.
std::optional<NavigationState> navigationForDoubleTap(const NavigationState& state, const FolderItem& item);

// The rubber band: starts once the pointer has moved 10 points from where it went down; a band whose width
// and height are both below 5 points at its end empties the selection.
inline constexpr double kRubberBandStartDistance = 10.0;
inline constexpr double kRubberBandClickSize = 5.0;
bool rubberBandStarts(QPointF start, QPointF current);
// The rectangle spanned by two points (smaller x/y as origin, absolute differences as size).
QRectF rubberBandRect(QPointF start, QPointF current);
// The shown items (in order) whose recorded frame's centre lies inside rect; items without a frame never count.
std::set<std::string> rubberBandSelection(const std::vector<FolderItem>& shown,
                                          const std::map<std::string, QRectF>& itemFrames, const QRectF& rect);
// At the end of a band: whether it counts as a click on the background (selection emptied).
bool rubberBandEndClearsSelection(const QRectF& rect);

// ---------------------------------------------------------------------------------------------------------
// Drops

// What a drop offers: the in-app icon type, file URLs.
struct DropOffer {
  bool hasIconPayload = false;
  bool hasFileURLs = false;
};
// Icons on any tile; files only on a folder whose extension, lower-cased, is not "app".
bool validateDrop(const DropOffer& offer, const FolderItem& destination);
// Whether the destination takes files at all.
bool acceptsFileDrops(const FolderItem& destination);

// The failure texts of a file drop.
std::string alreadyExistsMessage(std::string_view sourceName, std::string_view destinationFolderName);
std::string couldNotMoveMessage(std::string_view sourceName, std::string_view errorDescription);
// A catalog icon that could not be installed.
std::string couldNotDownloadMessage(std::string_view iconName);

// What to do with a verified icon payload.
enum class IconDropAction { ignore, applyLocal, installRemote };
// Restore All running or an item action busy: ignore. A local id the library knows: applyLocal. Otherwise a
// catalog record: installRemote; else ignore (a library icon that no longer exists is not reported).
IconDropAction iconDropAction(bool isRestoringAllIcons, bool isItemActionBusy, bool localIconFound,
                              bool hasRemoteIcon);

// ---------------------------------------------------------------------------------------------------------
// Bindings and loading

// The state the main window owns and the folder view reads and writes: the folder shown, the selection and the
// back/forward history. Each setter publishes its change signal only when the value changes. Main thread.
class FolderBrowserBindings final : public QObject {
  Q_OBJECT
 public:
  explicit FolderBrowserBindings(QObject* parent = nullptr);

  const std::string& folderPath() const { return folderPath_; }
  const std::set<std::string>& selectedItems() const { return selectedItems_; }
  const std::vector<std::string>& navigationStack() const { return navigationStack_; }
  int currentIndex() const { return currentIndex_; }
  NavigationState navigation() const { return {navigationStack_, currentIndex_, folderPath_}; }

  void setFolderPath(const std::string& path);
  void setSelectedItems(const std::set<std::string>& items);
  void setNavigationStack(const std::vector<std::string>& stack);
  void setCurrentIndex(int index);
  // Stack and index first, then the folder path.
  void setNavigation(const NavigationState& state);

 signals:
  void folderPathChanged();
  void selectedItemsChanged();
  void navigationChanged();  // stack or index

 private:
  std::string folderPath_;
  std::set<std::string> selectedItems_;
  std::vector<std::string> navigationStack_;
  int currentIndex_ = 0;
};

// The load state machine of the view, without timers or threads: the view starts a load (a ticket), fires the
// spinner ticket after its delay and hands back the listing; a ticket that is no longer current (a newer load
// started) or whose path is no longer the folder shown changes nothing.
class FolderLoadState final {
 public:
  struct Ticket {
    std::uint64_t generation = 0;
    std::string path;
  };

  // A new run for path: every earlier ticket becomes stale.
  Ticket begin(const std::string& path);
  // The spinner's delay elapsed for ticket: isLoading becomes true when it is current and the folder shown is
  // still its path. Returns whether it did.
  bool spinnerElapsed(const Ticket& ticket, const std::string& currentFolderPath);
  // The listing for ticket arrived. The ticket's spinner is cancelled in every case. Applied when current and the folder shown is still its path; then
  // isLoading false, hasLoadedOnce true and the filter applied. Returns whether it was applied.
  bool complete(const Ticket& ticket, const std::string& currentFolderPath, FolderLoadOutcome outcome);
  // The filter on the current items (after every applied listing and every change of the search text).
  void setSearchText(std::string text);

  const std::vector<FolderItem>& items() const { return items_; }
  const std::vector<FolderItem>& filteredItems() const { return filteredItems_; }
  const std::string& searchText() const { return searchText_; }
  bool isLoading() const { return isLoading_; }
  bool hasLoadedOnce() const { return hasLoadedOnce_; }
  const std::optional<FolderLoadFailure>& loadFailure() const { return loadFailure_; }
  bool isCurrent(const Ticket& ticket) const { return ticket.generation == generation_; }

  // What the view shows now, tested in the view's order.
  FolderShownState shownState() const;

 private:
  std::uint64_t generation_ = 0;
  std::uint64_t spinnerGeneration_ = 0;  // the run whose spinner may still show; 0: none
  std::vector<FolderItem> items_;
  std::vector<FolderItem> filteredItems_;
  std::string searchText_;
  bool isLoading_ = false;
  bool hasLoadedOnce_ = false;
  std::optional<FolderLoadFailure> loadFailure_;
};

}  // namespace quillet::ui
