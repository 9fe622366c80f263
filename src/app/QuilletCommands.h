#pragma once
// The application's menu commands as data: where each item goes, its title, shortcut, whether it is enabled for
// the current flags of the navigation model, and the one intent it sends. The window builds its menus from this
// list and rebuilds the titles and enabled states whenever the flags change.
#include <optional>
#include <string>
#include <vector>

#include "app/AppModel.h"

namespace quillet::app {

enum class MenuPlace {
  newItemGroup,  // replaces the standard New item group (the File menu here)
  textEditing,   // after the standard Text Editing group (the Edit menu)
  sidebar,       // after the standard Sidebar group (the View menu)
  goMenu,        // a menu of its own, "Go"
};

// A key equivalent: the Command key is Ctrl here, Option is Alt. key is the lower-case key character.
struct MenuShortcut {
  char key = 0;
  bool shift = false;
  bool option = false;
  // The portable text of the shortcut, e.g. "Ctrl+Shift+I", "Ctrl+[".
  std::string portableText() const;
  bool operator==(const MenuShortcut&) const = default;
};

struct MenuCommand {
  MenuPlace place = MenuPlace::newItemGroup;
  bool dividerBefore = false;
  std::string title;
  std::optional<MenuShortcut> shortcut;
  bool enabled = true;
  AppModelIntent intent;
};

// The ten commands, in menu order, evaluated for flags.
std::vector<MenuCommand> quilletCommands(const AppModelFlags& flags);

// The title of the menu that holds place ("File", "Edit", "View", "Go").
std::string menuTitle(MenuPlace place);

}  // namespace quillet::app
