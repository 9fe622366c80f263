/*
 * Holds the main window's navigation, selection, filter and icon panel state and keeps its parts
 * consistent as they change. Setters return early on an equal value, then update the state, run
 * dependent changes and report through the stateChanged hook. Destination and folder path drive
 * each other: destinationChanged and folderPathChanged call one another, and the comparison at the
 * start of each step ends the loop. Free functions derive the title and toolbar look from a state
 * without altering it. Hooks are optional, and an empty one is skipped.
 */
#include "ui/model/MainWindowState.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <variant>

namespace quillet::ui {

bool isLocation(const WorkspaceDestination& destination) {
  return std::holds_alternative<WorkspaceDestination::Location>(destination.value);
}

std::string locationPath(const WorkspaceDestination& destination) {
  if (const auto* location = std::get_if<WorkspaceDestination::Location>(&destination.value)) return location->text;
  return {};
}

bool samePath(const std::string& a, const std::string& b) { return rules::canonicallyEqual(a, b); }

// The history isn't filled here; seedNavigationHistory adds the starting folder later.
MainWindowState MainWindowState::initial(const std::string& homePath) {
  MainWindowState state;
  state.workspaceDestination = WorkspaceDestination::location(homePath);
  state.currentFolderPath = homePath;
  return state;
}

// Resolved once, on the first call, and then kept, so a later change of HOME has no effect and the
// returned reference stays valid until static destruction.
const std::string& mainWindowHomePath() {
  static const std::string home = [] {
    // An empty or relative HOME is rejected, so the lookup falls through to the user database.
    if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] == '/') {
      // Normalised by text alone, without touching the disk: "/Users//a/../b" becomes "/Users/b".
      return std::filesystem::path(variable).lexically_normal().string();
    }
    // getpwuid may reuse its storage on a later call, so the directory is copied into a string.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      return std::string(entry->pw_dir);
    }
    return std::string("/");
  }();
  return home;
}

FilterFieldState filterFieldState(const MainWindowState& state) {
  if (!state.isSearchVisible) return FilterFieldState::closed;
  return state.searchText.empty() ? FilterFieldState::openEmpty : FilterFieldState::openWithText;
}

std::string toolbarTitle(const MainWindowState& state, const std::string& combinedAppsKey) {
  if (!isLocation(state.workspaceDestination)) return kApplyToTitle;
  if (state.currentFolderPath == combinedAppsKey) return kApplicationsTitle;
  // The last path component of a file URL made from the path ("/" for the root, trailing slashes ignored).
  std::string path = state.currentFolderPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The loop leaves one character at least, so "///" ends as "/". For "/Users/a/" it leaves
  // "/Users/a", whose last slash is at 6, giving "a". An empty path has no slash and gives an
  // empty title.
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ToolbarLook toolbarLook(const MainWindowState& state, const std::string& combinedAppsKey) {
  ToolbarLook look;
  const bool atLocation = isLocation(state.workspaceDestination);
  // Signed on purpose: with an empty history, count - 1 is -1 and forward stays disabled, where an
  // unsigned size would wrap round to a huge value.
  const int count = static_cast<int>(state.navigationStack.size());
  look.title = toolbarTitle(state, combinedAppsKey);
  // Back stays enabled outside a location, because there it returns to the current folder. With
  // three entries and index 2, back is enabled and forward disabled.
  look.isBackDisabled = atLocation && state.currentIndex <= 0;
  look.isForwardDisabled = !(atLocation && state.currentIndex < count - 1);
  look.showsFilterField = atLocation && state.isSearchVisible;
  look.showsFilterButton = atLocation && !state.isSearchVisible;
  // The wording follows what clearOrCloseFilter will do for the same text.
  look.filterClearHelp = state.searchText.empty() ? "Close filter" : "Clear filter";
  look.libraryToggleHelp = state.showIconLibrary ? "Hide icon library" : "Show icon library";
  return look;
}

MainWindowModel::MainWindowModel(MainWindowState initial, Hooks hooks)
    : state_(std::move(initial)), hooks_(std::move(hooks)) {}

void MainWindowModel::changed() {
  if (hooks_.stateChanged) hooks_.stateChanged();
}

void MainWindowModel::seedNavigationHistory() {
  if (!state_.navigationStack.empty()) return;
  state_.navigationStack = {state_.currentFolderPath};
  state_.currentIndex = 0;
  changed();
}

// Seeding comes first because the availability is computed from the history. The last report is
// sent even when the history was already seeded.
void MainWindowModel::appear() {
  seedNavigationHistory();
  updateNavigationAvailability();
  publishIconPanelState();
  changed();
}

// The new destination has to be stored before destinationChanged runs, since that method reads it
// from the state.
void MainWindowModel::setWorkspaceDestination(WorkspaceDestination destination) {
  if (destination == state_.workspaceDestination) return;
  state_.workspaceDestination = std::move(destination);
  destinationChanged();
  changed();
}

void MainWindowModel::destinationChanged() {
  if (isLocation(state_.workspaceDestination)) {
    state_.selectedCategory.reset();
    publishIconPanelState();
    // Copied: the path may be replaced below.
    const std::string path = locationPath(state_.workspaceDestination);
    // Another spelling of the current folder that samePath accepts adds no history entry.
    if (!samePath(path, state_.currentFolderPath)) {
      // Drops the entries ahead of the current one before adding the new folder. With [A, B, C] at
      // index 0, opening D keeps min(3, 1) = 1 entry and gives [A, D] at index 1. An empty history
      // keeps 0 and becomes [D] at index 0; a negative index counts as 0.
      const std::size_t keep = std::min<std::size_t>(state_.navigationStack.size(),
                                                     static_cast<std::size_t>(std::max(state_.currentIndex, 0)) + 1);
      state_.navigationStack.resize(keep);
      state_.navigationStack.push_back(path);
      state_.currentIndex = static_cast<int>(state_.navigationStack.size()) - 1;
      state_.currentFolderPath = path;
      folderPathChanged();
    }
    // Also when the path is the current one (back from Apply To): the flags must not keep the Apply To values.
    updateNavigationAvailability();
  } else {
    publishIconPanelState();
    // The folder path and history are left alone, so that goBack can return to the same folder.
    state_.selectedItems.clear();
    resetSearch();
    updateNavigationAvailability();
  }
}

// Moves to a folder without recording it in the history: the path is stored before the destination
// follows, so destinationChanged finds them equal and skips the push. goBack and goForward rely on
// this.
void MainWindowModel::setCurrentFolderPath(std::string path) {
  if (path == state_.currentFolderPath || samePath(path, state_.currentFolderPath)) return;
  state_.currentFolderPath = std::move(path);
  folderPathChanged();
  changed();
}

void MainWindowModel::folderPathChanged() {
  const WorkspaceDestination wanted = WorkspaceDestination::location(state_.currentFolderPath);
  if (state_.workspaceDestination == wanted) return;
  state_.workspaceDestination = wanted;
  destinationChanged();
}

void MainWindowModel::setNavigation(std::vector<std::string> stack, int index) {
  // Compared before the index is overwritten below.
  const bool indexChanged = index != state_.currentIndex;
  state_.navigationStack = std::move(stack);
  state_.currentIndex = index;
  if (indexChanged) updateNavigationAvailability();
  changed();
}

void MainWindowModel::setSelectedItems(std::set<std::filesystem::path> items) {
  if (items == state_.selectedItems) return;
  state_.selectedItems = std::move(items);
  changed();
}

void MainWindowModel::setSelectedCategory(std::optional<categories::IconCategory> category) {
  if (category == state_.selectedCategory) return;
  state_.selectedCategory = std::move(category);
  changed();
}

void MainWindowModel::setTitlebar(const WindowTitlebarMetrics& metrics) {
  if (metrics == state_.titlebar) return;
  state_.titlebar = metrics;
  changed();
}

void MainWindowModel::setShowsRestoreAllConfirmation(bool shows) {
  if (shows == state_.showsRestoreAllConfirmation) return;
  state_.showsRestoreAllConfirmation = shows;
  changed();
}

void MainWindowModel::setHasDeferredActivationReconciliation(bool deferred) {
  if (deferred == state_.hasDeferredActivationReconciliation) return;
  state_.hasDeferredActivationReconciliation = deferred;
  changed();
}

void MainWindowModel::setAreRuleRootsWatched(bool watched) {
  if (watched == state_.areRuleRootsWatched) return;
  state_.areRuleRootsWatched = watched;
  changed();
}

// Must agree with isBackDisabled in toolbarLook, and canGoForward with isForwardDisabled, so that
// the menu and the toolbar offer the same moves.
bool MainWindowModel::canGoBack() const {
  if (!isLocation(state_.workspaceDestination)) return true;
  return state_.currentIndex > 0;
}

bool MainWindowModel::canGoForward() const {
  if (!isLocation(state_.workspaceDestination)) return false;
  return state_.currentIndex < static_cast<int>(state_.navigationStack.size()) - 1;
}

void MainWindowModel::goBack() {
  if (!isLocation(state_.workspaceDestination)) {
    // Neither the index nor the history changes, as the destination names the folder that is
    // already current.
    setWorkspaceDestination(WorkspaceDestination::location(state_.currentFolderPath));
    return;
  }
  if (state_.currentIndex < 1) return;
  const int index = state_.currentIndex - 1;
  // setNavigation accepts any index, so one beyond the history is possible and must not be used
  // for the access below.
  if (index >= static_cast<int>(state_.navigationStack.size())) return;
  state_.currentIndex = index;
  updateNavigationAvailability();
  // The index is already moved when the path follows. With [A, B] at index 1, this selects A at
  // index 0 and leaves B in place for goForward.
  setCurrentFolderPath(std::string(state_.navigationStack[static_cast<std::size_t>(index)]));
  changed();
}

void MainWindowModel::goForward() {
  if (!canGoForward()) return;
  const int index = state_.currentIndex + 1;
  state_.currentIndex = index;
  updateNavigationAvailability();
  setCurrentFolderPath(std::string(state_.navigationStack[static_cast<std::size_t>(index)]));
  // Needed when neighbouring entries name the same folder: setCurrentFolderPath then returns early
  // without reporting the moved index.
  changed();
}

void MainWindowModel::updateNavigationAvailability() {
  if (hooks_.publishNavigationAvailability) hooks_.publishNavigationAvailability(canGoBack(), canGoForward());
}

void MainWindowModel::publishIconPanelState() {
  if (hooks_.publishIconPanelState) hooks_.publishIconPanelState(true, state_.showIconLibrary);
}

void MainWindowModel::setSearchText(std::string text) {
  if (text == state_.searchText) return;
  state_.searchText = std::move(text);
  changed();
}

void MainWindowModel::setSearchFocused(bool focused) {
  if (focused == state_.isSearchFocused) return;
  state_.isSearchFocused = focused;
  changed();
}

// The field is made visible and reported first, and focus is set one turn later, so the window can
// show the field before it has to take focus. The queued call captures this, so the model must
// still exist when it runs.
void MainWindowModel::focusSearch() {
  if (!isLocation(state_.workspaceDestination)) return;
  state_.isSearchVisible = true;
  changed();
  if (hooks_.nextTurn) {
    hooks_.nextTurn([this] { setSearchFocused(true); });
  }
}

void MainWindowModel::resetSearch() {
  state_.searchText.clear();
  state_.isSearchFocused = false;
  state_.isSearchVisible = false;
  changed();
}

// Works in two steps: with "mail" typed, the first call empties the text and leaves the field
// open, and the second closes it.
void MainWindowModel::clearOrCloseFilter() {
  if (!state_.searchText.empty()) {
    state_.searchText.clear();
    changed();
    return;
  }
  resetSearch();
}

void MainWindowModel::toggleIconLibrary() { setShowIconLibrary(!state_.showIconLibrary); }

void MainWindowModel::setShowIconLibrary(bool shows) {
  if (shows == state_.showIconLibrary) return;
  // Stored before publishing, because publishIconPanelState reads it from the state.
  state_.showIconLibrary = shows;
  publishIconPanelState();
  changed();
}

void MainWindowModel::handleIntent(const app::AppModelIntent& intent) {
  using Kind = app::AppModelIntent::Kind;
  switch (intent.kind) {
    case Kind::goBack:
      goBack();
      return;
    case Kind::goForward:
      goForward();
      return;
    case Kind::toggleIconPanel:
      toggleIconLibrary();
      return;
    case Kind::focusSearch:
      focusSearch();
      return;
    case Kind::focusIconLibrary:
    case Kind::showLocalLibrary:
    case Kind::importIcon:
    case Kind::importTheme:
    case Kind::connectCodex: {
      // A shown panel handles these itself. The intent that arrived here already sits in lastLocalImport when it
      // is showLocalLibrary (AppModel.send keeps it before delivering), so the panel finds it when it appears.
      if (state_.showIconLibrary) return;
      // The panel is opened before the intent is sent again in a later turn. If it comes back
      // here, the check above finds the panel shown and returns, so it isn't sent round again.
      setShowIconLibrary(true);
      // Copied because the parameter is a reference that may be gone by the time the queued call
      // runs.
      const app::AppModelIntent again = intent;
      if (hooks_.nextTurn) {
        hooks_.nextTurn([this, again] {
          if (hooks_.sendIntent) hooks_.sendIntent(again);
        });
      }
      return;
    }
    case Kind::addFolderToSidebar:
      return;
    case Kind::restoreAllOriginalIcons:
      // The model decides nothing about Restore All; availability and confirmation belong to
      // whatever the hook is bound to.
      if (hooks_.restoreAllCommand) hooks_.restoreAllCommand();
      return;
  }
}

}  // namespace quillet::ui
