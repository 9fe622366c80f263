// The main window's state without widgets: its start, the folder history, the destination rules, the intents
// and the filter field with the toolbar's look.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ui/model/MainWindowState.h"

namespace quillet::ui {
namespace {

using app::AppModelIntent;
using Kind = AppModelIntent::Kind;

// The model with recording hooks and a manual main queue.
struct Harness {
  // The recording containers are declared before the model, so they exist when its hooks are built
  // and are destroyed after it.
  std::vector<std::pair<bool, bool>> navigation;  // each publication of (canGoBack, canGoForward)
  std::vector<bool> panel;                        // each publication of isIconPanelVisible
  std::vector<AppModelIntent> sent;
  int restoreAllCommands = 0;
  std::deque<std::function<void()>> queue;
  MainWindowModel model;

  // The hooks are filled by position, so their order here must match the order of the fields in
  // the hooks type. The lambdas capture this, which ties the model to this harness object.
  explicit Harness(const std::string& home = "/home/u")
      : model(MainWindowState::initial(home),
              {[this](bool back, bool forward) { navigation.emplace_back(back, forward); },
               [this](bool canUse, bool visible) {
                 // Checked on each publication of the panel state, so every test that publishes it
                 // also proves that the panel stays usable.
                 EXPECT_TRUE(canUse);
                 panel.push_back(visible);
               },
               [this](std::function<void()> work) { queue.push_back(std::move(work)); },
               [this](const AppModelIntent& intent) { sent.push_back(intent); },
               [this] { ++restoreAllCommands; }, nullptr}) {}

  // Stands for the next turns of the main queue. Each item is moved out and popped before it runs,
  // so work may queue more work, and that runs in the same call.
  void runQueue() {
    while (!queue.empty()) {
      auto work = std::move(queue.front());
      queue.pop_front();
      work();
    }
  }
  const MainWindowState& state() const { return model.state(); }
  // Needs at least one publication, because back() on an empty vector is undefined. Tests call
  // appear() first, which publishes.
  std::pair<bool, bool> lastNavigation() const { return navigation.back(); }
};

TEST(MainWindowState, StartsOnTheHomeFolderWithThePanelShownAndNothingElse) {
  const MainWindowState state = MainWindowState::initial("/home/u");
  EXPECT_EQ(state.workspaceDestination, WorkspaceDestination::location("/home/u"));
  EXPECT_EQ(state.currentFolderPath, "/home/u");
  EXPECT_TRUE(state.selectedItems.empty());
  EXPECT_FALSE(state.selectedCategory);
  // The history stays empty until appear() seeds it, so an index of 0 does not refer to an entry
  // yet.
  EXPECT_TRUE(state.navigationStack.empty());
  EXPECT_EQ(state.currentIndex, 0);
  EXPECT_TRUE(state.showIconLibrary);
  EXPECT_EQ(state.searchText, "");
  EXPECT_FALSE(state.isSearchVisible);
  EXPECT_FALSE(state.isSearchFocused);
  EXPECT_FALSE(state.showsRestoreAllConfirmation);
  EXPECT_FALSE(state.hasDeferredActivationReconciliation);
  EXPECT_EQ(state.titlebar, (WindowTitlebarMetrics{44, 44, 73}));
  EXPECT_FALSE(mainWindowHomePath().empty());
  // Equal addresses show that the function returns a reference to one stored string and does not
  // build a new one per call.
  EXPECT_EQ(&mainWindowHomePath(), &mainWindowHomePath());
}

TEST(MainWindowState, AppearingSeedsTheHistoryOnceAndPublishes) {
  Harness h;
  h.model.appear();
  EXPECT_EQ(h.state().navigationStack, std::vector<std::string>{"/home/u"});
  EXPECT_EQ(h.state().currentIndex, 0);
  // A single entry leaves nothing to go back or forward to, yet the pair is still published once
  // so that the menu gets its first values.
  EXPECT_EQ(h.navigation, (std::vector<std::pair<bool, bool>>{{false, false}}));
  EXPECT_EQ(h.panel, std::vector<bool>{true});
  h.model.setWorkspaceDestination(WorkspaceDestination::location("/a"));
  h.model.appear();  // shown again: the history is kept
  EXPECT_EQ(h.state().navigationStack, (std::vector<std::string>{"/home/u", "/a"}));
}

TEST(MainWindowState, HistoryGrowsTruncatesAndMovesBackAndForward) {
  Harness h("/start");
  h.model.appear();
  // The second "/C" equals the current folder and adds no entry, so four calls grow the history by
  // three.
  for (const char* folder : {"/A", "/B", "/C", "/C"})
    h.model.setWorkspaceDestination(WorkspaceDestination::location(folder));
  EXPECT_EQ(h.state().navigationStack, (std::vector<std::string>{"/start", "/A", "/B", "/C"}));
  EXPECT_EQ(h.state().currentIndex, 3);
  EXPECT_EQ(h.lastNavigation(), std::make_pair(true, false));

  // Two steps back from index 3 land on index 1. Moving changes the index and the folder but
  // leaves the four entries alone, so Forward becomes possible.
  h.model.goBack();
  h.model.goBack();
  EXPECT_EQ(h.state().currentFolderPath, "/A");
  EXPECT_EQ(h.state().workspaceDestination, WorkspaceDestination::location("/A"));
  EXPECT_EQ(h.state().currentIndex, 1);
  EXPECT_EQ(h.lastNavigation(), std::make_pair(true, true));

  // A new folder from the middle of the history drops what lay ahead: at index 1 the entries "/B"
  // and "/C" go, "/D" is appended, and the index becomes 2.
  h.model.setWorkspaceDestination(WorkspaceDestination::location("/D"));
  EXPECT_EQ(h.state().navigationStack, (std::vector<std::string>{"/start", "/A", "/D"}));
  EXPECT_EQ(h.state().currentIndex, 2);
  EXPECT_FALSE(h.model.canGoForward());
  EXPECT_EQ(h.lastNavigation(), std::make_pair(true, false));

  // At the ends nothing happens.
  h.model.goForward();
  EXPECT_EQ(h.state().currentIndex, 2);
  // From index 2 the first two calls reach 1 and 0; the third finds no earlier entry and changes
  // nothing.
  h.model.goBack();
  h.model.goBack();
  h.model.goBack();
  EXPECT_EQ(h.state().currentIndex, 0);
  EXPECT_EQ(h.state().currentFolderPath, "/start");
  EXPECT_EQ(h.lastNavigation(), std::make_pair(false, true));
  h.model.goForward();
  EXPECT_EQ(h.state().currentFolderPath, "/A");
  EXPECT_EQ(h.state().currentIndex, 1);
}

TEST(MainWindowState, ApplyToKeepsTheHistoryAndBackReturnsToTheFolder) {
  Harness h("/start");
  h.model.appear();
  h.model.setSelectedItems({"/start/x", "/start/y"});
  // The focus arrives only with the queued work, so the queue has to run here. Otherwise the later
  // check that the focus is lost would pass without proving anything.
  h.model.focusSearch();
  h.runQueue();
  h.model.setSearchText("report");
  h.model.setWorkspaceDestination(WorkspaceDestination::appearance());
  // Leaving for Apply To clears the selection and closes the filter together with its text, but
  // adds no entry to the history.
  EXPECT_TRUE(h.state().selectedItems.empty());
  EXPECT_EQ(h.state().searchText, "");
  EXPECT_FALSE(h.state().isSearchVisible);
  EXPECT_FALSE(h.state().isSearchFocused);
  EXPECT_EQ(h.state().navigationStack, std::vector<std::string>{"/start"});
  // Back is possible on Apply To even with a single history entry; forward is not.
  EXPECT_EQ(h.lastNavigation(), std::make_pair(true, false));

  h.model.setSelectedCategory(categories::IconCategory{"public.pdf", "PDF", "doc", false});
  // Back from Apply To does not step through the history. The index stays 0, the folder at that
  // index becomes the destination, and the category chosen on Apply To is dropped.
  h.model.goBack();
  EXPECT_EQ(h.state().workspaceDestination, WorkspaceDestination::location("/start"));
  EXPECT_EQ(h.state().currentIndex, 0);
  EXPECT_FALSE(h.state().selectedCategory);
  // The menu's Back follows the folder again instead of keeping the Apply To value.
  EXPECT_EQ(h.lastNavigation(), std::make_pair(false, false));
}

TEST(MainWindowState, TheFolderBrowsersPathChangeMovesTheDestination) {
  Harness h("/start");
  h.model.appear();
  h.model.setWorkspaceDestination(WorkspaceDestination::appearance());
  // The folder browser entered a folder: it set the history through its bindings, then the path.
  h.model.setNavigation({"/start", "/start/sub"}, 1);
  // The path change moves the destination but must not record the folder again, since
  // setNavigation has already added it. The history therefore stays at two entries.
  h.model.setCurrentFolderPath("/start/sub");
  EXPECT_EQ(h.state().workspaceDestination, WorkspaceDestination::location("/start/sub"));
  EXPECT_EQ(h.state().navigationStack, (std::vector<std::string>{"/start", "/start/sub"}));
  EXPECT_EQ(h.state().currentIndex, 1);
  EXPECT_EQ(h.lastNavigation(), std::make_pair(true, false));
}

TEST(MainWindowState, IntentsActOnTheWindowAndReachAHiddenPanelOnTheNextTurn) {
  Harness h;
  h.model.appear();

  // The panel starts shown, so the toggle hides it, and the new value is published at once.
  h.model.handleIntent(AppModelIntent::of(Kind::toggleIconPanel));
  EXPECT_FALSE(h.state().showIconLibrary);
  EXPECT_EQ(h.panel.back(), false);

  // These intents need the panel to act on them. Two variants of showLocalLibrary, with and
  // without a value, check that the payload survives being sent again.
  for (const AppModelIntent& intent :
       {AppModelIntent::of(Kind::importIcon), AppModelIntent::of(Kind::importTheme),
        AppModelIntent::of(Kind::connectCodex), AppModelIntent::of(Kind::focusIconLibrary),
        AppModelIntent::showLocalLibrary(7), AppModelIntent::showLocalLibrary(std::nullopt)}) {
    // Each turn has to start from a hidden panel, because the previous one left it open.
    h.model.setShowIconLibrary(false);
    h.sent.clear();
    h.model.handleIntent(intent);
    EXPECT_TRUE(h.state().showIconLibrary);
    EXPECT_EQ(h.panel.back(), true);
    // Showing the panel happens at once, but the intent waits in the queue, so the panel exists by
    // the time it arrives.
    EXPECT_TRUE(h.sent.empty()) << "sent before the panel is shown";
    h.runQueue();
    EXPECT_EQ(h.sent, std::vector<AppModelIntent>{intent});
    // The shown panel handles the re-sent intent itself: the window does nothing more.
    h.model.handleIntent(intent);
    h.runQueue();
    // Still one entry: with the panel visible the window does not send the intent again, which
    // would otherwise go round without end.
    EXPECT_EQ(h.sent.size(), 1u);
  }

  h.model.handleIntent(AppModelIntent::of(Kind::addFolderToSidebar));
  // This intent is not for the panel, so nothing is queued for a later turn.
  EXPECT_TRUE(h.queue.empty());
  h.model.handleIntent(AppModelIntent::of(Kind::restoreAllOriginalIcons));
  EXPECT_EQ(h.restoreAllCommands, 1);

  // This adds an entry after the home folder, giving the Back and Forward intents below somewhere
  // to go.
  h.model.setWorkspaceDestination(WorkspaceDestination::location("/a"));
  h.model.handleIntent(AppModelIntent::of(Kind::goBack));
  EXPECT_EQ(h.state().currentFolderPath, "/home/u");
  h.model.handleIntent(AppModelIntent::of(Kind::goForward));
  EXPECT_EQ(h.state().currentFolderPath, "/a");
}

TEST(MainWindowState, FocusSearchOpensTheFieldAndFocusesItOnTheNextTurnButNotOnApplyTo) {
  Harness h;
  h.model.appear();
  h.model.handleIntent(AppModelIntent::of(Kind::focusSearch));
  EXPECT_TRUE(h.state().isSearchVisible);
  // The field becomes visible first and gets the focus one turn later, so the two flags differ
  // between the call and runQueue().
  EXPECT_FALSE(h.state().isSearchFocused);
  h.runQueue();
  EXPECT_TRUE(h.state().isSearchFocused);

  Harness applyTo;
  applyTo.model.appear();
  applyTo.model.setWorkspaceDestination(WorkspaceDestination::appearance());
  applyTo.model.handleIntent(AppModelIntent::of(Kind::focusSearch));
  EXPECT_FALSE(applyTo.state().isSearchVisible);
  // The intent is dropped entirely on Apply To: nothing is opened and no focus request is left
  // behind that could fire later.
  EXPECT_TRUE(applyTo.queue.empty());
}

// The state comes from two values, visibility and text. One button serves both steps: it clears
// while there is text and closes when there is none, and its help changes to match.
TEST(MainWindowFilter, ClearCloseAndEscapeMoveThroughTheThreeStates) {
  Harness h;
  h.model.appear();
  EXPECT_EQ(filterFieldState(h.state()), FilterFieldState::closed);
  h.model.focusSearch();
  h.runQueue();
  EXPECT_EQ(filterFieldState(h.state()), FilterFieldState::openEmpty);
  h.model.setSearchText("inv");
  EXPECT_EQ(filterFieldState(h.state()), FilterFieldState::openWithText);
  EXPECT_EQ(toolbarLook(h.state(), "").filterClearHelp, "Clear filter");
  h.model.clearOrCloseFilter();  // "xmark" with text: empty, still open
  EXPECT_EQ(filterFieldState(h.state()), FilterFieldState::openEmpty);
  EXPECT_EQ(toolbarLook(h.state(), "").filterClearHelp, "Close filter");
  h.model.clearOrCloseFilter();  // a second "xmark" closes
  EXPECT_EQ(filterFieldState(h.state()), FilterFieldState::closed);
  EXPECT_FALSE(h.state().isSearchFocused);

  // Escape (resetSearch) closes and empties in one step; navigating keeps the filter open with its text.
  h.model.focusSearch();
  h.runQueue();
  h.model.setSearchText("q");
  // Moving from folder to folder keeps the filter, unlike the move to Apply To, which resets it.
  h.model.setWorkspaceDestination(WorkspaceDestination::location("/other"));
  EXPECT_EQ(filterFieldState(h.state()), FilterFieldState::openWithText);
  h.model.resetSearch();
  EXPECT_EQ(filterFieldState(h.state()), FilterFieldState::closed);
  EXPECT_EQ(h.state().searchText, "");
}

TEST(MainWindowToolbar, LookFollowsDestinationHistoryFilterAndPanel) {
  MainWindowState start = MainWindowState::initial("/home/u");
  // The initial state has no history, so the entry that appear() would add is set by hand.
  start.navigationStack = {"/home/u"};
  MainWindowState deep = start;
  deep.navigationStack = {"/home/u", "/Volumes/Data/Projects", "/x"};
  // Index 1 of three entries has neighbours on both sides, so both Back and Forward can be used.
  deep.currentIndex = 1;
  deep.currentFolderPath = "/Volumes/Data/Projects";
  deep.workspaceDestination = WorkspaceDestination::location(deep.currentFolderPath);
  deep.isSearchVisible = true;
  deep.showIconLibrary = false;
  // Keeps the three entries and index 1 from deep, which shows that Forward is off on Apply To
  // even though the history has a later entry.
  MainWindowState applyTo = deep;
  applyTo.workspaceDestination = WorkspaceDestination::appearance();
  applyTo.isSearchVisible = false;
  MainWindowState apps = start;
  // A marker and not a real path. It gets the title "Applications" only because the same string is
  // passed to toolbarLook as the second argument.
  apps.currentFolderPath = "__combined_apps__";
  apps.workspaceDestination = WorkspaceDestination::location(apps.currentFolderPath);
  // Only currentFolderPath changes here and in root, while the destination stays "/home/u", so the
  // title must come from the folder path. "/tmp/x/" gives "x", and "/" stays "/".
  MainWindowState trailing = start;
  trailing.currentFolderPath = "/tmp/x/";
  MainWindowState root = start;
  root.currentFolderPath = "/";

  struct Case {
    const char* name;
    MainWindowState state;
    ToolbarLook look;
  };
  // After the title, the first two booleans are true when Back and Forward are disabled. The next
  // two tell whether the filter field and the icon panel are shown.
  const std::vector<Case> cases = {
      {"start", start, {"u", true, true, false, true, "Close filter", "Hide icon library"}},
      {"deep", deep, {"Projects", false, false, true, false, "Close filter", "Show icon library"}},
      {"apply to", applyTo, {"Apply To", false, true, false, false, "Close filter", "Show icon library"}},
      {"applications", apps, {"Applications", true, true, false, true, "Close filter", "Hide icon library"}},
      {"trailing slash", trailing, {"x", true, true, false, true, "Close filter", "Hide icon library"}},
      {"root", root, {"/", true, true, false, true, "Close filter", "Hide icon library"}},
  };
  for (const Case& c : cases) EXPECT_EQ(toolbarLook(c.state, "__combined_apps__"), c.look) << c.name;
  EXPECT_STREQ(kBackHelp, "Back (Ctrl+[)");
  EXPECT_STREQ(kForwardHelp, "Forward (Ctrl+])");
  EXPECT_STREQ(kFilterButtonHelp, "Filter files (Ctrl+F)");
}

TEST(MainWindowState, ChangeHandlersDoNotRunForUnchangedValues) {
  Harness h;
  int changes = 0;
  // Installed after construction, so only the setters below are counted.
  h.model.hooks().stateChanged = [&] { ++changes; };
  // Each of these four calls passes the value the state already holds. None may notify, or views
  // that write back what they were just told would loop.
  h.model.setShowIconLibrary(true);
  h.model.setCurrentFolderPath("/home/u");
  h.model.setWorkspaceDestination(WorkspaceDestination::location("/home/u"));
  h.model.setTitlebar(WindowTitlebarMetrics::initial());
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(h.panel.empty());
  EXPECT_TRUE(h.navigation.empty());
  h.model.setTitlebar(WindowTitlebarMetrics::fallback());
  EXPECT_EQ(h.state().titlebar, WindowTitlebarMetrics::fallback());
  // Checks only that a notification came; how many one real change causes is left open.
  EXPECT_GT(changes, 0);
}

}  // namespace
}  // namespace quillet::ui
