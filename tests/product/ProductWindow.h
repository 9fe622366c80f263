#pragma once
// The steps a user takes in the application's window under the display of the product world (xdotool under
// Xvfb): Restore All chosen in the File menu and confirmed, Quit, and what the display shows besides the window.
#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "product/ProductWorld.h"

#if defined(QUILLET_HAS_PRODUCT_WORLD)

namespace quillet::product::testing {

class WindowSteps {
 public:
  explicit WindowSteps(ProductWorld& world) : world(world) {}

  // Chooses File > "Restore All Original Icons…" in the window and then the alert's "Restore All" button (Return
  // and Escape answer Cancel there, so the choice is Tab to it and Space). Returns once the alert is gone, or
  // right after the keys when the run is to be killed: the run can be over by the time the display has been
  // asked about every window again.
  //
  // Every step waits for what the window shows: the menu's popup before the keys, the popup gone after them, the
  // alert's keyboard focus before its keys. The entry is enabled once nothing else changes icons; until then Up
  // selects "Add Folders to Sidebar…" (whose folder chooser is closed again), or the enabled entry finds the
  // command unavailable and does nothing. Whether the Return opened the alert is known from the next click on
  // the menu's title: the alert blocks the window's input, so the click opens the menu again only when there is
  // no alert.
  void chooseRestoreAll(const std::string& name, bool waitForTheAlertToClose = true) {
    const std::string window = world.waitForWindow("Quillet", std::chrono::minutes(2));
    ASSERT_FALSE(window.empty()) << "no Quillet window" << world.diagnostics(name);
    // Without a pending plan the start-up replay runs first and holds the command back; the prewarm of the
    // daemon's ownership proof that follows its end is logged. (With a pending plan the replay waits for Restore
    // All itself.)
    if (!world.restoreAllPlanPresent()) {
      ASSERT_TRUE(world.waitForLog(name, "Ownership proof prewarm", std::chrono::minutes(6)))
          << "the start-up replay did not end" << world.diagnostics(name);
    }
    std::string alert;
    std::string rounds;  // what each round saw, for the failure message
    int roundsDone = 0;
    int closed = 0;  // windows closed (the first ones are listed in a failure message)
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (Clock::now() < deadline) {
      Shown shown = shownWindows(window);
      if (!shown.alert.empty()) {
        alert = shown.alert;
        break;
      }
      if (!shown.others.empty() || !shown.menu.empty()) {
        // A folder chooser a round opened, or a popup its keys did not reach: Escape closes it.
        const std::string other = shown.menu.empty() ? shown.others.front() : shown.menu;
        if (++closed <= 20) rounds += "closing window " + other + " of:\n" + shown.listing;
        if (shown.menu.empty()) waitForFocus(other, std::chrono::minutes(1));
        world.xdotool("key Escape");
        waitUntil([&] { return !shownWindows(window).has(other); }, std::chrono::minutes(1));
        continue;
      }
      if (roundsDone > 0) {
        // No round opened the alert yet: the command is still held back. This is the poll's interval; the work
        // that holds the command goes on meanwhile.
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      // The File menu's title sits at the left end of the window's menu bar.
      world.xdotool("windowfocus " + window);
      world.xdotool("mousemove --window " + window + " 16 10 click 1");
      // The File menu's popup, or the alert (or another window) the last Return opened, which blocks the click.
      waitUntil(
          [&] {
            shown = shownWindows(window);
            return !shown.menu.empty() || !shown.alert.empty() || !shown.others.empty();
          },
          std::chrono::minutes(2));
      if (shown.menu.empty() || !shown.alert.empty() || !shown.others.empty()) continue;
      // The menu is open and has the keyboard: from no selected entry Up selects the last one ("Quit Quillet"), Up
      // again the enabled one above it.
      rounds += "menu " + shown.menu + ": Up Up Return\n";
      world.xdotool("key Up Up Return");
      waitUntil([&] { return !shownWindows(window).has(shown.menu); }, std::chrono::minutes(2));
      ++roundsDone;
    }
    ASSERT_FALSE(alert.empty()) << "the Restore All alert did not open (" << closed << " windows closed)\n"
                                << rounds << world.diagnostics(name);
    ASSERT_TRUE(waitForFocus(alert, std::chrono::minutes(1))) << "the alert did not take the keyboard focus" << world.diagnostics(name);
    world.xdotool("key Tab space");
    if (!waitForTheAlertToClose) return;
    ASSERT_TRUE(waitUntil([&] { return !shownWindows(window).has(alert); }, std::chrono::minutes(2)))
        << "the alert stayed open" << world.diagnostics(name);
  }

  // Quits the application as its user does (Ctrl+Q in the window) and waits for its end.
  void quit(Process& run, const std::string& name) {
    const std::string window = world.waitForWindow("Quillet", std::chrono::minutes(1));
    ASSERT_FALSE(window.empty()) << world.diagnostics(name);
    ASSERT_TRUE(waitForFocus(window, std::chrono::minutes(1))) << "the window did not take the keyboard focus"
                                                  << world.diagnostics(name);
    world.xdotool("key ctrl+q");
    const std::optional<int> status = run.wait(std::chrono::minutes(3));
    ASSERT_TRUE(status.has_value()) << "the application did not quit" << world.diagnostics(name);
    EXPECT_EQ(*status, 0) << world.diagnostics(name);
  }

  // Gives a window the keyboard focus and waits until the display reports it there; keys sent afterwards reach
  // it in order.
  bool waitForFocus(const std::string& id, std::chrono::seconds deadline) const {
    return waitUntil(
        [&] {
          std::string focused = world.xdotool("getwindowfocus").output;
          while (!focused.empty() && focused.back() == '\n') focused.pop_back();
          if (focused == id) return true;
          world.xdotool("windowfocus " + id);
          return false;
        },
        deadline);
  }

  // The visible top-level windows besides the main window: a menu's popup, the application's alert (a dialog
  // titled "Quillet"), and any other window. Tooltips are left out. The menu's popup carries the application's
  // name as its title too. A popup is placed by the application itself (override-redirect), which no dialog is; its
  // window type is not enough: a menu opened again after a dialog was closed can be typed a normal window.
  struct Shown {
    std::string menu;
    std::string alert;
    std::vector<std::string> others;
    std::string listing;  // every window seen: id, type, override-redirect and title, for a failure message
    bool has(const std::string& id) const {
      return menu == id || alert == id || std::find(others.begin(), others.end(), id) != others.end();
    }
  };
  Shown shownWindows(const std::string& mainWindow) const {
    // One line a window: its id, its window type, whether it is override-redirect ("yes"/"no"), then its title.
    const CommandResult found = shell(
        "export DISPLAY=" + world.displayName + "; for id in $(xdotool search --onlyvisible --name '.*'); do "
        "printf '%s\\t%s\\t%s\\t%s\\n' \"$id\" \"$(xprop -id $id _NET_WM_WINDOW_TYPE)\" "
        "\"$(xwininfo -id $id | sed -n 's/^ *Override Redirect State: *//p')\" \"$(xdotool getwindowname $id)\"; "
        "done");
    Shown shown;
    std::istringstream lines(found.output);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::size_t from = 0;
      for (std::size_t tab; fields.size() < 3 && (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        fields.push_back(line.substr(from, tab - from));
      if (fields.size() < 3) continue;
      const std::string& id = fields[0];
      const std::string& type = fields[1];
      const bool popup = fields[2] == "yes";
      const std::string title = line.substr(from);
      shown.listing += "  " + line + "\n";
      // The root window has no title, tooltips come and go with the pointer.
      if (id == mainWindow || title.empty() || type.find("_NET_WM_WINDOW_TYPE_TOOLTIP") != std::string::npos) continue;
      if (popup || type.find("_MENU") != std::string::npos) {
        shown.menu = id;
      } else if (title == "Quillet" && type.find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos) {
        shown.alert = id;
      } else {
        shown.others.push_back(id);
      }
    }
    return shown;
  }

 private:
  ProductWorld& world;
};

}  // namespace quillet::product::testing

#endif  // QUILLET_HAS_PRODUCT_WORLD
