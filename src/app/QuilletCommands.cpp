/*
 * Builds the whole command table afresh from the flags on each call and caches nothing, so new
 * titles and enabled states come from calling again. An item carries an intent value and no
 * callback.
 */
#include "app/QuilletCommands.h"

#include <cctype>

namespace quillet::app {

std::string MenuShortcut::portableText() const {
  std::string text = "Ctrl+";
  if (option) text += "Alt+";
  if (shift) text += "Shift+";
  // The cast to unsigned char keeps toupper defined for negative char values. Punctuation passes
  // unchanged, and with both modifiers 'i' gives "Ctrl+Alt+Shift+I".
  text += static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
  return text;
}

std::vector<MenuCommand> quilletCommands(const AppModelFlags& flags) {
  using Kind = AppModelIntent::Kind;
  const auto intent = [](Kind kind) { return AppModelIntent::of(kind); };
  const bool panel = flags.canUseIconPanel;
  return {
      {MenuPlace::newItemGroup, false, "Add Icon…", MenuShortcut{'i', true, false}, panel, intent(Kind::importIcon)},
      {MenuPlace::newItemGroup, true, "Import Theme…", std::nullopt, panel, intent(Kind::importTheme)},
      {MenuPlace::newItemGroup, false, "Connect to Codex…", std::nullopt, true, intent(Kind::connectCodex)},
      {MenuPlace::newItemGroup, true, "Add Folders to Sidebar…", MenuShortcut{'o', false, false}, true,
       intent(Kind::addFolderToSidebar)},
      {MenuPlace::newItemGroup, true, "Restore All Original Icons…", std::nullopt,
       flags.canRestoreAllIcons && !flags.isRestoringAllIcons, intent(Kind::restoreAllOriginalIcons)},
      {MenuPlace::textEditing, false, "Find", MenuShortcut{'f', false, false}, true, intent(Kind::focusSearch)},
      {MenuPlace::textEditing, false, "Search Icon Library", MenuShortcut{'k', false, false}, panel,
       intent(Kind::focusIconLibrary)},
      {MenuPlace::sidebar, false, flags.isIconPanelVisible ? "Hide Icon Panel" : "Show Icon Panel",
       MenuShortcut{'i', false, true}, panel, intent(Kind::toggleIconPanel)},
      {MenuPlace::goMenu, false, "Back", MenuShortcut{'[', false, false}, flags.canGoBack, intent(Kind::goBack)},
      {MenuPlace::goMenu, false, "Forward", MenuShortcut{']', false, false}, flags.canGoForward,
       intent(Kind::goForward)},
  };
}

std::string menuTitle(MenuPlace place) {
  switch (place) {
    case MenuPlace::newItemGroup: return "File";
    case MenuPlace::textEditing: return "Edit";
    case MenuPlace::sidebar: return "View";
    case MenuPlace::goMenu: return "Go";
  }
  // Reached only by a value outside the enumeration. Without a default label, the compiler can
  // warn when a new place has no title.
  return {};
}

}  // namespace quillet::app
