#pragma once
// The main window's state and every rule that changes it, without widgets: the initial values, the workspace
// destination with the folder history (back, forward, seeding), the application intents, the filter field and
// the toolbar's titles, help texts and enabled states. The window (ui::MainWindowView) draws this state and
// hands its outward effects to the hooks below. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/AppModel.h"
#include "categories/CategoryModel.h"
#include "rulemodel/RuleModel.h"
#include "ui/model/WindowTitlebarMetrics.h"

namespace quillet::ui {

// What the workspace shows: a folder (the folder browser) or the Apply To page of category icons.
using WorkspaceDestination = rules::WorkspaceDestination;
bool isLocation(const WorkspaceDestination& destination);
// The folder of a location; empty for the Apply To page.
std::string locationPath(const WorkspaceDestination& destination);
// Whether two folder paths name the same folder text (canonically equivalent, as destinations compare).
bool samePath(const std::string& a, const std::string& b);

struct MainWindowState {
  WorkspaceDestination workspaceDestination;
  std::string currentFolderPath;
  std::set<std::filesystem::path> selectedItems;
  std::optional<categories::IconCategory> selectedCategory;
  std::vector<std::string> navigationStack;
  int currentIndex = 0;
  bool showIconLibrary = true;
  std::string searchText;
  bool isSearchVisible = false;
  bool showsRestoreAllConfirmation = false;
  bool hasDeferredActivationReconciliation = false;
  // Every rule root is watched on disk (the root monitor's trees are walked); false until then and after the
  // window went away.
  bool areRuleRootsWatched = false;
  WindowTitlebarMetrics titlebar = WindowTitlebarMetrics::initial();
  bool isSearchFocused = false;

  // The window's start: the home folder, the library panel shown, no selection, an empty history.
  static MainWindowState initial(const std::string& homePath);
  bool operator==(const MainWindowState&) const = default;
};

// The home folder's path, computed once per process on first use (the current user's home directory).
const std::string& mainWindowHomePath();

// The filter field's three states (only meaningful while the destination is a location).
enum class FilterFieldState { closed, openEmpty, openWithText };
FilterFieldState filterFieldState(const MainWindowState& state);

// What the toolbar shows, derived from the state.
struct ToolbarLook {
  std::string title;
  bool isBackDisabled = false;
  bool isForwardDisabled = false;
  bool showsFilterField = false;   // item 5a
  bool showsFilterButton = false;  // item 5b
  std::string filterClearHelp;     // "Clear filter" / "Close filter"
  std::string libraryToggleHelp;   // "Hide icon library" / "Show icon library"
  bool operator==(const ToolbarLook&) const = default;
};

inline constexpr const char* kBackHelp = "Back (Ctrl+[)";
inline constexpr const char* kForwardHelp = "Forward (Ctrl+])";
inline constexpr const char* kFilterButtonHelp = "Filter files (Ctrl+F)";
inline constexpr const char* kFilterPlaceholder = "Filter";
inline constexpr const char* kApplyToTitle = "Apply To";
inline constexpr const char* kApplicationsTitle = "Applications";

// The title: "Apply To" off a location, "Applications" for the combined applications list, else the folder's
// last path component.
std::string toolbarTitle(const MainWindowState& state, const std::string& combinedAppsKey);
ToolbarLook toolbarLook(const MainWindowState& state, const std::string& combinedAppsKey);

// The window's state with its rules. Setting a watched value runs its change handler only when the value
// changed, never for the value it starts with; the handlers cascade as the window's change handlers do.
class MainWindowModel final {
 public:
  struct Hooks {
    // AppModel.canGoBack / canGoForward.
    std::function<void(bool canGoBack, bool canGoForward)> publishNavigationAvailability;
    // AppModel.canUseIconPanel (always true here) / isIconPanelVisible.
    std::function<void(bool canUseIconPanel, bool isIconPanelVisible)> publishIconPanelState;
    // Runs work on the next turn of the main queue.
    std::function<void(std::function<void()>)> nextTurn;
    // Sends an intent on AppModel.intents (a showLocalLibrary intent is kept in lastLocalImport first).
    std::function<void(const app::AppModelIntent&)> sendIntent;
    // The Restore All command (asks for confirmation when Restore All is available).
    std::function<void()> restoreAllCommand;
    // Called after every change of the state (the window redraws).
    std::function<void()> stateChanged;
  };

  MainWindowModel(MainWindowState initial, Hooks hooks);

  const MainWindowState& state() const { return state_; }
  Hooks& hooks() { return hooks_; }

  // The window was shown: seeds the history when it is empty, then publishes the navigation and panel states.
  void appear();
  // An empty history becomes the one-entry list of the current folder at index 0.
  void seedNavigationHistory();

  // The sidebar's selection (or any other change of the destination).
  void setWorkspaceDestination(WorkspaceDestination destination);
  // The folder browser's bindings.
  void setCurrentFolderPath(std::string path);
  void setNavigation(std::vector<std::string> stack, int index);
  void setSelectedItems(std::set<std::filesystem::path> items);
  // The Apply To page's binding.
  void setSelectedCategory(std::optional<categories::IconCategory> category);
  void setTitlebar(const WindowTitlebarMetrics& metrics);
  void setShowsRestoreAllConfirmation(bool shows);
  void setHasDeferredActivationReconciliation(bool deferred);
  void setAreRuleRootsWatched(bool watched);

  void goBack();
  void goForward();
  bool canGoBack() const;
  bool canGoForward() const;
  void updateNavigationAvailability();
  void publishIconPanelState();

  // Filter field and toolbar.
  void setSearchText(std::string text);
  void setSearchFocused(bool focused);
  void focusSearch();
  void resetSearch();
  void clearOrCloseFilter();
  void toggleIconLibrary();
  void setShowIconLibrary(bool shows);

  void handleIntent(const app::AppModelIntent& intent);

 private:
  void destinationChanged();
  void folderPathChanged();
  void changed();

  MainWindowState state_;
  Hooks hooks_;
};

}  // namespace quillet::ui
