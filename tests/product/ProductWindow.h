#pragma once
// The steps a user takes in the application's window under the display of the product world (xdotool under
// Xvfb): Restore All chosen in the File menu and confirmed, Quit, and what the display shows besides the window;
// a picture added to the icon library, the Apply To page opened, a kind's card selected and a library picture
// clicked. Places in the window that only the mouse reaches are found on the screen itself (Xvfb's frame buffer):
// by the accent colour of the cards' symbols, by the sidebar rows' symbols, by a picture's own colour.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>

#include "categories/CategoryModel.h"
#include "iconservices/ApplicationIconLookup.h"
#include "product/ProductWorld.h"

#if defined(QUILLET_HAS_PRODUCT_WORLD)

namespace quillet::product::testing {

// The lines of a run's standard error that name the window's banners (the window's debug log says "Window
// banners: …" when they change), in order.
inline std::vector<std::string> bannerLines(const std::string& errors) {
  std::vector<std::string> lines;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("Window banners: ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 16));
  }
  return lines;
}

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
    const std::string window = world.waitForWindowOfRun(name, "Quillet");
    ASSERT_FALSE(window.empty()) << "no Quillet window" << world.threadsOf(name) << world.diagnostics(name);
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

  // What the display shows: the screen's frame buffer, which Xvfb keeps in logs/Xvfb_screen0 as an XWD image
  // (its header in big-endian words, then the colour map, then the pixels in the image's byte order). A null
  // image when the file is not a 32-bit true-colour one.
  QImage screen() const {
    const std::string bytes = readText(world.logs / "Xvfb_screen0");
    const auto word = [&](std::size_t index) -> std::uint64_t {
      const auto* at = reinterpret_cast<const unsigned char*>(bytes.data()) + index * 4;
      return (std::uint64_t(at[0]) << 24) | (std::uint64_t(at[1]) << 16) | (std::uint64_t(at[2]) << 8) | at[3];
    };
    if (bytes.size() < 25 * 4) return {};
    const std::uint64_t headerSize = word(0), width = word(4), height = word(5), byteOrder = word(7),
                        bitsPerPixel = word(11), bytesPerLine = word(12), redMask = word(14), greenMask = word(15),
                        blueMask = word(16), colours = word(19);
    const std::uint64_t pixels = headerSize + colours * 12;
    if (bitsPerPixel != 32 || redMask != 0xff0000 || greenMask != 0xff00 || blueMask != 0xff || width == 0 ||
        height == 0 || width > 16384 || height > 16384 || bytesPerLine < width * 4 ||
        pixels + height * bytesPerLine > bytes.size())
      return {};
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    for (std::uint64_t y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const unsigned char*>(bytes.data()) + pixels + y * bytesPerLine;
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
      for (std::uint64_t x = 0; x < width; ++x) {
        const unsigned char* p = row + x * 4;
        const std::uint32_t value = byteOrder == 0 ? (std::uint32_t(p[3]) << 24) | (p[2] << 16) | (p[1] << 8) | p[0]
                                                   : (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        line[x] = 0xff000000u | (value & 0xffffffu);
      }
    }
    return image;
  }

  // Where a window lies on the screen.
  QRect windowRect(const std::string& id) const {
    const CommandResult shown = shell("DISPLAY=" + world.displayName + " xwininfo -id " + id);
    int values[4] = {-1, -1, 0, 0};
    const char* const labels[4] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
    std::istringstream lines(shown.output);
    for (std::string line; std::getline(lines, line);) {
      for (int i = 0; i < 4; ++i) {
        const std::string label = labels[i];
        if (const auto at = line.find(label); at != std::string::npos && line.find_first_not_of(' ') == at)
          values[i] = std::atoi(line.c_str() + at + label.size());
      }
    }
    return QRect(values[0], values[1], values[2], values[3]);
  }

  // The connected areas (4-neighbours) of the pixels within area that match, as bounding boxes, of at least
  // minimumPixels pixels each; ordered by rows (top first; a box that overlaps the row's first vertically is in
  // its row), left to right within a row.
  static std::vector<QRect> areasOf(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& matches,
                                    int minimumPixels) {
    const QRect bounds = area.intersected(image.rect());
    std::vector<char> seen(static_cast<std::size_t>(bounds.width()) * std::max(0, bounds.height()), 0);
    const auto index = [&](int x, int y) {
      return static_cast<std::size_t>(y - bounds.top()) * bounds.width() + (x - bounds.left());
    };
    std::vector<QRect> found;
    for (int y = bounds.top(); y <= bounds.bottom(); ++y) {
      for (int x = bounds.left(); x <= bounds.right(); ++x) {
        if (seen[index(x, y)] || !matches(image.pixel(x, y))) continue;
        QRect box(x, y, 1, 1);
        int count = 0;
        std::vector<QPoint> pending{QPoint(x, y)};
        seen[index(x, y)] = 1;
        while (!pending.empty()) {
          const QPoint p = pending.back();
          pending.pop_back();
          ++count;
          box = box.united(QRect(p, QSize(1, 1)));
          for (const QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
            const QPoint next = p + step;
            if (!bounds.contains(next) || seen[index(next.x(), next.y())] || !matches(image.pixel(next))) continue;
            seen[index(next.x(), next.y())] = 1;
            pending.push_back(next);
          }
        }
        if (count >= minimumPixels) found.push_back(box);
      }
    }
    std::sort(found.begin(), found.end(), [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
    std::vector<QRect> ordered;
    while (!found.empty()) {
      const QRect first = found.front();
      std::vector<QRect> row, rest;
      for (const QRect& box : found) (box.top() <= first.bottom() ? row : rest).push_back(box);
      std::sort(row.begin(), row.end(), [](const QRect& a, const QRect& b) { return a.left() < b.left(); });
      ordered.insert(ordered.end(), row.begin(), row.end());
      found = std::move(rest);
    }
    return ordered;
  }

  static bool near(QRgb pixel, QColor colour, int tolerance) {
    return std::abs(qRed(pixel) - colour.red()) <= tolerance &&
           std::abs(qGreen(pixel) - colour.green()) <= tolerance && std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
  }

  void click(const QPoint& onScreen) const {
    world.xdotool("mousemove " + std::to_string(onScreen.x()) + " " + std::to_string(onScreen.y()) + " click 1");
  }

  // Adds a picture to the icon library as its user does: File > "Add Icon…" by its shortcut (Ctrl+Shift+I), the
  // picture's path typed into the file chooser and Return. Returns once the library panel shows the picture (a
  // picture of one colour, found on the screen by it).
  void addIcon(const std::string& name, const fs::path& picture, QColor colour) {
    const std::string window = world.waitForWindowOfRun(name, "Quillet");
    ASSERT_FALSE(window.empty()) << "no Quillet window" << world.threadsOf(name) << world.diagnostics(name);
    // The library's commands wait for the start-up replay, whose end the prewarm that follows it logs.
    ASSERT_TRUE(world.waitForLog(name, "Ownership proof prewarm", std::chrono::minutes(6)))
        << "the start-up replay did not end" << world.diagnostics(name);
    ASSERT_TRUE(waitForFocus(window, std::chrono::minutes(1))) << world.diagnostics(name);
    world.xdotool("key ctrl+shift+i");
    const std::string chooser = world.waitForWindow("Add Icon", std::chrono::minutes(1));
    ASSERT_FALSE(chooser.empty()) << "the file chooser did not open" << world.diagnostics(name);
    ASSERT_TRUE(waitForFocus(chooser, std::chrono::minutes(1))) << world.diagnostics(name);
    world.xdotool("type --delay 5 " + shellQuote(picture.string()));
    world.xdotool("key Return");
    ASSERT_TRUE(waitUntil([&] { return !shownWindows(window).has(chooser); }, std::chrono::minutes(1)))
        << "the file chooser stayed open" << world.diagnostics(name);
    ASSERT_TRUE(waitUntil([&] { return !pictureOnScreen(window, colour).empty(); }, std::chrono::minutes(2),
                          std::chrono::milliseconds(250)))
        << "the library does not show the added picture" << world.diagnostics(name);
  }

  // The places of the window where a picture of one colour shows (at least 20 x 20 pixels of it).
  std::vector<QRect> pictureOnScreen(const std::string& window, QColor colour) const {
    return areasOf(screen(), windowRect(window), [&](QRgb pixel) { return near(pixel, colour, 6); }, 400);
  }

  // Opens the Apply To page: the last row of the window's sidebar, found by its symbol (the sidebar's rows each
  // begin with one, in the window's left-most column). Returns once the page shows a card for every built-in
  // kind, each with its symbol in the accent colour; the cards' symbols, in the page's order, are then in
  // destinationSymbols.
  void openApplyTo(const std::string& name, std::size_t kinds) {
    const std::string window = world.waitForWindowOfRun(name, "Quillet");
    ASSERT_FALSE(window.empty()) << "no Quillet window" << world.threadsOf(name) << world.diagnostics(name);
    const std::vector<QRect> symbols = sidebarRows(window);
    ASSERT_FALSE(symbols.empty()) << "no sidebar row on the screen" << world.diagnostics(name);
    const QRect row = symbols.back();
    chooseSidebarRow(row);
    sidebarRight = row.right();
    const bool shown = waitUntil(
        [&] {
          destinationSymbols = accentAreas(window);
          return destinationSymbols.size() == kinds;
        },
        std::chrono::minutes(1), std::chrono::milliseconds(250));
    ASSERT_TRUE(shown) << "the Apply To page shows " << destinationSymbols.size() << " destinations, not " << kinds
                       << world.diagnostics(name);
  }

  // The symbols in the accent colour right of the sidebar (the Apply To page's cards show their kinds' so).
  std::vector<QRect> accentAreas(const std::string& window) const {
    QRect frame = windowRect(window);
    frame.setLeft(sidebarRight + 20);  // both on the screen
    return areasOf(screen(), frame, [](QRgb pixel) { return near(pixel, QColor(0xFF, 0x4F, 0x8B), 40); }, 60);
  }

  // Selects the destination card of the page's order position (a click on its symbol).
  void chooseDestination(std::size_t position) const {
    ASSERT_LT(position, destinationSymbols.size());
    click(destinationSymbols[position].center());
  }

  // Clicks the library's picture of one colour (the right-most one the window shows: the panel lies right of
  // the page).
  void chooseLibraryIcon(const std::string& name, QColor colour) const {
    const std::string window = world.waitForWindow("Quillet", std::chrono::minutes(1));
    std::vector<QRect> pictures = pictureOnScreen(window, colour);
    ASSERT_FALSE(pictures.empty()) << "the library's picture is not on the screen" << world.diagnostics(name);
    const auto rightMost = std::max_element(pictures.begin(), pictures.end(),
                                            [](const QRect& a, const QRect& b) { return a.left() < b.left(); });
    click(rightMost->center());
  }

  // A picture of one colour in the user's home, as a user keeps one to add to the icon library.
  fs::path userPicture(const std::string& fileName, QColor colour) const {
    const fs::path file = world.home / fileName;
    QImage image(256, 256, QImage::Format_ARGB32);
    image.fill(colour);
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
    EXPECT_EQ(::chown(file.c_str(), world.user.uid, world.user.gid), 0) << file;
    return file;
  }

  // What a user does to give every item of a built-in kind a picture: adds the picture to the library, opens the
  // Apply To page, selects the kind's card and clicks the library's picture.
  void applyPictureToKind(const std::string& name, const std::string& contentType, const fs::path& picture,
                          QColor colour) {
    const auto& kinds = categories::IconCategory::builtIn();
    const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                   [&](const categories::IconCategory& offered) { return offered.id == contentType; });
    ASSERT_NE(kind, kinds.end()) << contentType << " is no built-in kind";
    ASSERT_NO_FATAL_FAILURE(addIcon(name, picture, colour));
    ASSERT_NO_FATAL_FAILURE(openApplyTo(name, kinds.size()));
    ASSERT_NO_FATAL_FAILURE(chooseDestination(static_cast<std::size_t>(kind - kinds.begin())));
    ASSERT_NO_FATAL_FAILURE(chooseLibraryIcon(name, colour));
  }

  // Restore All through the File menu, to its end: the plan gone and the last banner its summary, and no banner
  // on the way saying that items still need attention.
  void restoreAllToItsEnd(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(chooseRestoreAll(name));
    const bool ended = waitUntil(
        [&] {
          const std::vector<std::string> banners = bannerLines(world.errors(name));
          return !world.restoreAllPlanPresent() && !banners.empty() &&
                 banners.back().find("Restored ") != std::string::npos;
        },
        std::chrono::minutes(6));
    const std::vector<std::string> banners = bannerLines(world.errors(name));
    EXPECT_TRUE(ended) << "plan present: " << world.restoreAllPlanPresent() << "; last banner: "
                       << (banners.empty() ? "(none)" : banners.back()) << world.diagnostics(name);
    for (const std::string& shown : banners) {
      EXPECT_EQ(shown.find("still need attention"), std::string::npos) << shown << world.diagnostics(name);
    }
  }

  // The store unit (by file name) shows a picture of one colour: its pixels at its centre are that colour.
  bool unitHoldsPicture(const std::string& unit, QColor colour) const {
    const std::string bytes = readText(world.store / unit);
    const QImage shown = iconservices::storeUnitPicture(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return !shown.isNull() && near(shown.pixel(shown.width() / 2, shown.height() / 2), colour, 3);
  }

  // The rows of the window's sidebar, top to bottom, by their symbols (each row begins with one, in the window's
  // left-most column, below the toolbar): the favourite folders, then "Applications", then "Apply To". A symbol is a band of lines of
  // that column with dark or accent pixels (gaps of up to two lines within it), at least ten lines high: the
  // section's title, in small capitals, is lower. The symbols' boxes on the screen.
  std::vector<QRect> sidebarRows(const std::string& window) const {
    const QImage shown = screen();
    const QRect frame = windowRect(window);
    // Below the menu bar and the toolbar.
    const QRect column = QRect(frame.left() + 4, frame.top() + 60, 36, frame.height() - 60).intersected(shown.rect());
    std::vector<QRect> rows;
    std::optional<QRect> band;
    int lastLine = 0;
    const auto close = [&] {
      if (band && band->height() >= 10) rows.push_back(*band);
      band.reset();
    };
    for (int y = column.top(); y <= column.bottom(); ++y) {
      int left = -1, right = -1;
      for (int x = column.left(); x <= column.right(); ++x) {
        const QRgb pixel = shown.pixel(x, y);
        if (qGray(pixel) >= 190 && qRed(pixel) - qGreen(pixel) <= 60) continue;
        if (left < 0) left = x;
        right = x;
      }
      if (left < 0) continue;
      if (band && y - lastLine > 3) close();
      const QRect line(left, y, right - left + 1, 1);
      band = band ? band->united(line) : line;
      lastLine = y;
    }
    close();
    return rows;
  }

  // Chooses a sidebar row found by sidebarRows (a click on its title, right of the symbol).
  void chooseSidebarRow(const QRect& symbol) const { click(QPoint(symbol.right() + 30, symbol.center().y())); }

  // Whether the sidebar shows the row of that symbol as the selected one: its background is the selection's tint
  // (pink) along the row's middle, right of the symbol.
  bool sidebarRowSelected(const QRect& symbol) const {
    const QImage shown = screen();
    int tinted = 0;
    for (int x = symbol.right() + 4; x < symbol.right() + 120 && x < shown.width(); ++x) {
      const QRgb pixel = shown.pixel(x, symbol.center().y());
      if (qRed(pixel) - qGreen(pixel) >= 12 && qGray(pixel) > 200) ++tinted;
    }
    return tinted >= 20;
  }

  // Chooses the sidebar row at position fromTheEnd counted from the last row (0: "Apply To", 1: "Applications",
  // the favourite folders above them) and waits until the sidebar shows it selected.
  ::testing::AssertionResult goToSidebarRow(const std::string& window, std::size_t fromTheEnd) const {
    std::vector<QRect> rows;
    if (!waitUntil([&] { return (rows = sidebarRows(window)).size() > fromTheEnd; }, std::chrono::minutes(1)))
      return ::testing::AssertionFailure() << "the sidebar shows " << rows.size() << " rows";
    const QRect row = rows[rows.size() - 1 - fromTheEnd];
    chooseSidebarRow(row);
    if (!waitUntil([&] { return sidebarRowSelected(row); }, std::chrono::minutes(1)))
      return ::testing::AssertionFailure() << "the sidebar row at " << row.y() << " was not selected";
    return ::testing::AssertionSuccess();
  }

  std::vector<QRect> destinationSymbols;  // on the screen
  int sidebarRight = 0;                    // the sidebar's symbols' right edge on the screen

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

// A product test that drives the installed program's window on a display of its own: the world and its window
// steps, set up before each case and torn down after it.
class ProductOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = ProductWorld::missingPrerequisites(true);
    if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
    ProductWorld::Options options;
    options.display = true;
    world.setUp(options);
  }
  void TearDown() override { world.tearDown(); }

  ProductWorld world;
  WindowSteps steps{world};
};

}  // namespace quillet::product::testing

#endif  // QUILLET_HAS_PRODUCT_WORLD
