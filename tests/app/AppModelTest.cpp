/*
 * Tests the navigation model and the menu commands derived from its flags. Intents sent to the
 * model come out as a signal, and the most recent local library intent is also kept for later
 * reading; flag setters signal only on a real change. The command tests need no model: they pass
 * flag values to quilletCommands and compare the returned list by position, so the order of the
 * commands is part of what is checked.
 */
#include <gtest/gtest.h>

#include "app/AppModel.h"
#include "app/QuilletCommands.h"

namespace quillet::app {
namespace {

using Kind = AppModelIntent::Kind;

TEST(AppModelIntent, EqualityComparesTheCaseAndTheLocalThemePayload) {
  EXPECT_EQ(AppModelIntent::showLocalLibrary(std::nullopt), AppModelIntent::showLocalLibrary(std::nullopt));
  // Zero is a payload of its own and must not be treated as "no theme".
  EXPECT_NE(AppModelIntent::showLocalLibrary(std::nullopt), AppModelIntent::showLocalLibrary(0));
  EXPECT_EQ(AppModelIntent::showLocalLibrary(7), AppModelIntent::showLocalLibrary(7));
  EXPECT_NE(AppModelIntent::showLocalLibrary(7), AppModelIntent::showLocalLibrary(8));
  EXPECT_EQ(AppModelIntent::of(Kind::goBack), AppModelIntent::of(Kind::goBack));
  EXPECT_NE(AppModelIntent::of(Kind::goBack), AppModelIntent::of(Kind::goForward));
}

// The two panel flags start true, the back, forward and restore flags false. The command tests
// below expect the same starting state from a default AppModelFlags.
TEST(AppModel, StartsWithTheDocumentedFlags) {
  AppModel model;
  EXPECT_FALSE(model.canGoBack());
  EXPECT_FALSE(model.canGoForward());
  EXPECT_TRUE(model.isIconPanelVisible());
  EXPECT_TRUE(model.canUseIconPanel());
  EXPECT_FALSE(model.canRestoreAllIcons());
  EXPECT_FALSE(model.isRestoringAllIcons());
  EXPECT_FALSE(model.lastLocalImport().has_value());
}

TEST(AppModel, DeliversIntentsInOrderAndKeepsOnlyTheLastLocalImport) {
  AppModel model;
  std::vector<AppModelIntent> received;
  // A functor connected without a context object runs directly inside the emission, so received is
  // complete when send returns and no event loop is needed.
  QObject::connect(&model, &AppModel::intentSent, [&](const AppModelIntent& intent) { received.push_back(intent); });
  model.send(AppModelIntent::showLocalLibrary(7));
  model.send(AppModelIntent::of(Kind::goBack));
  EXPECT_EQ(received, (std::vector<AppModelIntent>{AppModelIntent::showLocalLibrary(7), AppModelIntent::of(Kind::goBack)}));
  // The goBack sent afterwards has not displaced the stored import.
  EXPECT_EQ(model.lastLocalImport(), AppModelIntent::showLocalLibrary(7));
  model.send(AppModelIntent::showLocalLibrary(std::nullopt));
  // An import without a theme identifier replaces the 7 as well. The stored optional then holds an
  // intent with an empty payload, which differs from having no last import.
  EXPECT_EQ(model.lastLocalImport(), AppModelIntent::showLocalLibrary(std::nullopt));
}

TEST(AppModel, PublishesAFlagChangeOnlyWhenTheValueChanges) {
  AppModel model;
  int changes = 0;
  QObject::connect(&model, &AppModel::flagsChanged, [&] { ++changes; });
  model.setCanGoBack(true);
  model.setCanGoBack(true);
  model.setIconPanelVisible(true);
  model.setRestoringAllIcons(true);
  // Only two of the four calls count: the first setCanGoBack and setRestoringAllIcons. The second
  // setCanGoBack repeats its value, and the panel is visible from the start.
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(model.canGoBack());
  EXPECT_TRUE(model.isRestoringAllIcons());
}

std::vector<std::string> titles(const std::vector<MenuCommand>& commands) {
  std::vector<std::string> result;
  for (const MenuCommand& command : commands) result.push_back(command.title);
  return result;
}

// Returns a reference into the caller's vector, which therefore has to outlive the result. A
// missing kind throws, which GoogleTest reports as a failure of the running test.
const MenuCommand& commandFor(const std::vector<MenuCommand>& commands, Kind kind) {
  for (const MenuCommand& command : commands) {
    if (command.intent.kind == kind) return command;
  }
  throw std::logic_error("no command");
}

TEST(QuilletCommands, ListTheTenCommandsInPlaceWithExactTitlesDividersAndShortcuts) {
  const std::vector<MenuCommand> commands = quilletCommands(AppModelFlags{});
  EXPECT_EQ(titles(commands), (std::vector<std::string>{
                                  "Add Icon\u2026", "Import Theme\u2026", "Connect to Codex\u2026",
                                  "Add Folders to Sidebar\u2026", "Restore All Original Icons\u2026", "Find",
                                  "Search Icon Library", "Hide Icon Panel", "Back", "Forward"}));
  struct Expected {
    MenuPlace place;
    bool divider;
    std::optional<std::string> shortcut;
    Kind intent;
  };
  // Rows are matched to commands by index and must stay in the order of the titles above. A new
  // command needs an entry in both lists and a further value in each enabled row of the next test.
  const std::vector<Expected> expected = {
      {MenuPlace::newItemGroup, false, "Ctrl+Shift+I", Kind::importIcon},
      {MenuPlace::newItemGroup, true, std::nullopt, Kind::importTheme},
      {MenuPlace::newItemGroup, false, std::nullopt, Kind::connectCodex},
      {MenuPlace::newItemGroup, true, "Ctrl+O", Kind::addFolderToSidebar},
      {MenuPlace::newItemGroup, true, std::nullopt, Kind::restoreAllOriginalIcons},
      {MenuPlace::textEditing, false, "Ctrl+F", Kind::focusSearch},
      {MenuPlace::textEditing, false, "Ctrl+K", Kind::focusIconLibrary},
      {MenuPlace::sidebar, false, "Ctrl+Alt+I", Kind::toggleIconPanel},
      {MenuPlace::goMenu, false, "Ctrl+[", Kind::goBack},
      {MenuPlace::goMenu, false, "Ctrl+]", Kind::goForward},
  };
  // A fatal check, because the loop indexes commands by the size of expected and would read past
  // the end of a shorter list.
  ASSERT_EQ(commands.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    const MenuCommand& command = commands[index];
    EXPECT_EQ(command.place, expected[index].place) << command.title;
    EXPECT_EQ(command.dividerBefore, expected[index].divider) << command.title;
    // A command without a shortcut becomes nullopt, so a missing shortcut is checked as strictly
    // as a present one.
    EXPECT_EQ(command.shortcut ? std::optional(command.shortcut->portableText()) : std::nullopt,
              expected[index].shortcut)
        << command.title;
    EXPECT_EQ(command.intent, AppModelIntent::of(expected[index].intent)) << command.title;
  }
  EXPECT_EQ(menuTitle(MenuPlace::goMenu), "Go");
}

TEST(QuilletCommands, EnabledStatesFollowTheFlags) {
  struct Case {
    AppModelFlags flags;
    std::vector<bool> enabled;  // in command order
  };
  AppModelFlags panelUnusable;
  panelUnusable.canUseIconPanel = false;
  AppModelFlags restoreReady;
  restoreReady.canRestoreAllIcons = true;
  // Copied from restoreReady so that the two cases differ in the running flag alone.
  AppModelFlags restoreRunning = restoreReady;
  restoreRunning.isRestoringAllIcons = true;
  AppModelFlags navigation;
  navigation.canGoBack = true;
  navigation.canGoForward = true;
  AppModelFlags runningOnly;
  runningOnly.isRestoringAllIcons = true;
  // An unusable panel turns off the first, second, seventh and eighth commands: adding an icon,
  // importing a theme, searching the library and toggling the panel. Restore, the fifth, needs
  // canRestoreAllIcons set and isRestoringAllIcons clear, so it is enabled only in the
  // restoreReady row. The last two follow canGoBack and canGoForward.
  const std::vector<Case> cases = {
      {AppModelFlags{}, {true, true, true, true, false, true, true, true, false, false}},
      {panelUnusable, {false, false, true, true, false, true, false, false, false, false}},
      {restoreReady, {true, true, true, true, true, true, true, true, false, false}},
      {restoreRunning, {true, true, true, true, false, true, true, true, false, false}},
      {runningOnly, {true, true, true, true, false, true, true, true, false, false}},
      {navigation, {true, true, true, true, false, true, true, true, true, true}},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    std::vector<bool> enabled;
    for (const MenuCommand& command : quilletCommands(cases[index].flags)) enabled.push_back(command.enabled);
    // Comparing whole vectors also catches a wrong number of commands; the index names the row,
    // which has no label of its own.
    EXPECT_EQ(enabled, cases[index].enabled) << "case " << index;
  }
}

TEST(QuilletCommands, IconPanelToggleChangesItsTitleButNotItsShortcut) {
  AppModelFlags hidden;
  hidden.isIconPanelVisible = false;
  // Both lists are kept in named variables because commandFor returns a reference into its
  // argument; with a temporary list, that reference would dangle after the statement.
  const std::vector<MenuCommand> visibleCommands = quilletCommands(AppModelFlags{});
  const MenuCommand& shown = commandFor(visibleCommands, Kind::toggleIconPanel);
  const std::vector<MenuCommand> hiddenCommands = quilletCommands(hidden);
  const MenuCommand& toggled = commandFor(hiddenCommands, Kind::toggleIconPanel);
  EXPECT_EQ(toggled.title, "Show Icon Panel");
  EXPECT_EQ(toggled.shortcut, shown.shortcut);
}

}  // namespace
}  // namespace quillet::app
