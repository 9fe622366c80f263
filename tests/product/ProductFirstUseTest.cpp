// What a new user meets first on the real program (see ProductWorld.h: a fresh system root laid out by
// scripts/setup-platform-root, the real daemon, the installed application run by an ordinary account):
//
//  - the first start's check of file and folder icon ownership shows its banner ("Verifying file and folder icon
//    ownership …" with "Cancel check") only while the check runs;
//  - a category icon choice whose install never reached the icon cache (a unit of its content type missing, so
//    the daemon refuses the install and writes nothing) leaves Restore All nothing to restore: the run ends
//    clean, the choice is gone and the next start's replay is not held back;
//
// The window's debug log names the banners it shows ("Window banners: …"); the tests read what the user sees there.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <QImage>

#include "categories/CategoryModel.h"
#include "categories/OverridePersistence.h"
#include "finder/FinderIconBackupStore.h"
#include "library/DurableFiles.h"
#include "platform/UserDefaults.h"
#include "product/ProductWorld.h"

#if defined(QUILLET_HAS_PRODUCT_WORLD)

namespace quillet::product::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kOwnershipBanner = "Verifying file and folder icon ownership";

// The lines of a run's standard error that name the window's banners, in order.
std::vector<std::string> bannerLines(const std::string& errors) {
  std::vector<std::string> lines;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("Window banners: ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 16));
  }
  return lines;
}

// Runs body in a child process with the account's ids (no supplementary groups); true when it exited 0.
bool runAs(const Account& account, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(3);
    bool done = false;
    try {
      done = body();
    } catch (...) {
      done = false;
    }
    ::_exit(done ? 0 : 4);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ProductFirstUse : public ::testing::Test {
 protected:
  void prepare(bool display) {
    const std::string missing = ProductWorld::missingPrerequisites(display);
    if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
    ProductWorld::Options options;
    options.display = display;
    world.setUp(options);
  }
  void TearDown() override { world.tearDown(); }

  fs::path categoryDirectory() const { return world.library / "Application Support/Quillet/CategoryIcons"; }

  // The saved category choices as the application's own store reads them (as the user).
  std::optional<std::size_t> savedCategoryChoices() const {
    const fs::path directory = categoryDirectory();
    const fs::path count = world.userHome / "category-count";
    std::error_code ignored;
    fs::remove(count, ignored);
    const bool read = runAs(world.user, [&] {
      categories::OverridePersistence store(directory, nullptr, categories::kOverridesDefaultsKey,
                                            finder::FinderIconBackupStore::defaultStateWriter, "orvex.Quillet");
      const std::size_t saved = store.load().overrides.size();
      std::ofstream(count) << saved;
      return true;
    });
    const std::string text = readText(count);
    fs::remove(count, ignored);
    if (!read || text.empty()) return std::nullopt;
    return static_cast<std::size_t>(std::stoul(text));
  }

  // What a category apply leaves behind when its install fails at the daemon: the choice saved as waiting to be
  // applied, with its image, written by the application's own store as the user.
  void saveUnappliedCategoryChoice(const std::string& contentType) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(qRgb(32, 96, 200));
    const std::optional<platform::Bytes> png = categories::encodePNG(image);
    ASSERT_TRUE(png.has_value());
    const fs::path directory = categoryDirectory();
    const fs::path preferences = world.library / "Preferences";
    ASSERT_TRUE(runAs(world.user, [&] {
      std::error_code ignored;
      fs::create_directories(directory.parent_path(), ignored);
      const std::string filename = categories::pngFilename(contentType, *png);
      fs::create_directories(directory, ignored);
      ::chmod(directory.c_str(), 0700);
      finder::FinderIconBackupStore::defaultStateWriter(*png, directory / filename);
      categories::Override choice;
      choice.contentType = contentType;
      choice.pngFilename = filename;
      choice.iconStringID = "product-category-icon";
      choice.helperIdentifier = categories::helperIdentifier(contentType);
      choice.appliedAt = 800000000.0;
      choice.osBuild = "Version 1 (Build unapplied)";
      choice.state = categories::Override::State::pendingApply;
      auto defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", preferences);
      categories::OverridePersistence store(directory, defaults, categories::kOverridesDefaultsKey,
                                            finder::FinderIconBackupStore::defaultStateWriter, "orvex.Quillet");
      store.save({{contentType, choice}}, store.load().revision);
      return true;
    })) << "could not save the category choice as the user";
  }

  // Removes one present store unit of a declared type, so that an install of that type's icon finds it missing
  // (the daemon then refuses the install and writes nothing). A root whose set-up cached no unit for the type
  // lacks them all already; then nothing is removed.
  void removeOneUnitOf(const std::string& contentType) {
    const CommandResult shown = shell(world.rootEnvironment() + " " +
                                      shellQuote((ProductWorld::buildDir() / "tools/quillet-iconservices").string()) +
                                      " show");
    std::istringstream lines(shown.output);
    bool inType = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != ' ') {
        inType = line == "type " + contentType;
        continue;
      }
      if (!inType || line.rfind("  unit ", 0) != 0 || line.find(" present") == std::string::npos) continue;
      std::istringstream words(line);
      std::string unit, descriptor, uuid;
      words >> unit >> descriptor >> uuid;
      const fs::path file = world.store / (uuid + ".isdata");
      ASSERT_TRUE(fs::exists(file)) << line;
      fs::remove(file);
      return;
    }
  }

  // The window's File > "Restore All Original Icons…" and the alert's "Restore All", as a user chooses them (the
  // same steps as the end-to-end Restore All test: see there).
  void chooseRestoreAll(const std::string& name, bool waitForTheAlertToClose = true) {
    const std::string window = world.waitForWindow("Quillet", minutes(2));
    ASSERT_FALSE(window.empty()) << "no Quillet window" << world.diagnostics(name);
    // Without a pending plan the start-up replay runs first and holds the command back; the prewarm of the
    // daemon's ownership proof that follows its end is logged. (With a pending plan the replay waits for Restore
    // All itself.)
    if (!world.restoreAllPlanPresent()) {
      ASSERT_TRUE(world.waitForLog(name, "Ownership proof prewarm", minutes(6)))
          << "the start-up replay did not end" << world.diagnostics(name);
    }
    std::string alert;
    std::string rounds;  // what each round saw, for the failure message
    int roundsDone = 0;
    int closed = 0;  // windows closed (the first ones are listed in a failure message)
    const auto deadline = Clock::now() + minutes(5);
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
        if (shown.menu.empty()) waitForFocus(other, minutes(1));
        world.xdotool("key Escape");
        waitUntil([&] { return !shownWindows(window).has(other); }, minutes(1));
        continue;
      }
      if (roundsDone > 0) {
        // No round opened the alert yet: the command is still held back. This is the poll's interval; the work
        // that holds the command goes on meanwhile.
        std::this_thread::sleep_for(seconds(1));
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
          minutes(2));
      if (shown.menu.empty() || !shown.alert.empty() || !shown.others.empty()) continue;
      // The menu is open and has the keyboard: from no selected entry Up selects the last one ("Quit Quillet"), Up
      // again the enabled one above it.
      rounds += "menu " + shown.menu + ": Up Up Return\n";
      world.xdotool("key Up Up Return");
      waitUntil([&] { return !shownWindows(window).has(shown.menu); }, minutes(2));
      ++roundsDone;
    }
    ASSERT_FALSE(alert.empty()) << "the Restore All alert did not open (" << closed << " windows closed)\n"
                                << rounds << world.diagnostics(name);
    ASSERT_TRUE(waitForFocus(alert, minutes(1))) << "the alert did not take the keyboard focus" << world.diagnostics(name);
    world.xdotool("key Tab space");
    if (!waitForTheAlertToClose) return;
    ASSERT_TRUE(waitUntil([&] { return !shownWindows(window).has(alert); }, minutes(2)))
        << "the alert stayed open" << world.diagnostics(name);
  }

  // Quits the application as its user does (Ctrl+Q in the window) and waits for its end.
  void quit(Process& run, const std::string& name) {
    const std::string window = world.waitForWindow("Quillet", minutes(1));
    ASSERT_FALSE(window.empty()) << world.diagnostics(name);
    ASSERT_TRUE(waitForFocus(window, minutes(1))) << "the window did not take the keyboard focus"
                                                  << world.diagnostics(name);
    world.xdotool("key ctrl+q");
    const std::optional<int> status = run.wait(minutes(3));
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

  ProductWorld world;
};

// ---- the first start's ownership check ----

TEST_F(ProductFirstUse, TheFirstStartsOwnershipCheckBannerEndsWhenTheCheckEnds) {
  ASSERT_NO_FATAL_FAILURE(prepare(false));
  Process& run = world.launch("first");
  // The check is the prewarm of the daemon's ownership proof that follows the start-up replay; it logs its end.
  ASSERT_TRUE(world.waitForLog("first", "Ownership proof prewarm", minutes(6))) << world.diagnostics("first");
  // The check showed its banner while it ran, and the window took it away again.
  const bool ended = waitUntil(
      [&] {
        const std::vector<std::string> banners = bannerLines(world.errors("first"));
        return !banners.empty() && banners.back().find(kOwnershipBanner) == std::string::npos;
      },
      minutes(2));
  const std::vector<std::string> banners = bannerLines(world.errors("first"));
  EXPECT_TRUE(std::any_of(banners.begin(), banners.end(),
                          [](const std::string& shown) { return shown.find(kOwnershipBanner) != std::string::npos; }))
      << "the check's banner was never shown" << world.diagnostics("first");
  EXPECT_TRUE(ended) << "the banner stayed: " << (banners.empty() ? "(none)" : banners.back())
                     << world.diagnostics("first");
  EXPECT_TRUE(run.running()) << world.diagnostics("first");
}

// ---- a category choice that never reached the icon cache, then Restore All ----

TEST_F(ProductFirstUse, RestoreAllAfterACategoryApplyThatFailedEndsCleanWithNothingLeftToRestore) {
  constexpr const char* kContentType = "public.plain-text";
  ASSERT_NO_FATAL_FAILURE(prepare(true));
  // The kind's units are not all cached (one is removed where the set-up cached them): its install must fail.
  ASSERT_NO_FATAL_FAILURE(removeOneUnitOf(kContentType));
  const ProductWorld::SystemSnapshot baseline = world.systemSnapshot();
  ASSERT_NO_FATAL_FAILURE(saveUnappliedCategoryChoice(kContentType));
  ASSERT_EQ(savedCategoryChoices(), std::optional<std::size_t>(1));

  // The start's replay of saved category icons installs the waiting choice through the daemon, which refuses it
  // for the missing unit and changes nothing; the choice stays saved. Then Restore All.
  Process& run = world.launch("restore");
  ASSERT_NO_FATAL_FAILURE(chooseRestoreAll("restore"));
  const bool ended = waitUntil(
      [&] {
        const std::vector<std::string> banners = bannerLines(world.errors("restore"));
        return !world.restoreAllPlanPresent() && !banners.empty() &&
               banners.back().find("Restored ") != std::string::npos;
      },
      minutes(6));
  const std::vector<std::string> banners = bannerLines(world.errors("restore"));
  EXPECT_TRUE(ended) << "plan present: " << world.restoreAllPlanPresent() << "; last banner: "
                     << (banners.empty() ? "(none)" : banners.back()) << world.diagnostics("restore");
  for (const std::string& shown : banners) {
    EXPECT_EQ(shown.find("still need attention"), std::string::npos) << shown << world.diagnostics("restore");
  }
  EXPECT_NE(world.errors("restore").find("Category icon public.plain-text never reached the icon cache"),
            std::string::npos)
      << world.diagnostics("restore");
  EXPECT_EQ(savedCategoryChoices(), std::optional<std::size_t>(0));
  EXPECT_TRUE(world.systemSnapshot() == baseline) << ProductWorld::difference(baseline, world.systemSnapshot());
  ASSERT_NO_FATAL_FAILURE(quit(run, "restore"));

  // The next start's replay of saved application icons is not held back by a plan.
  Process& next = world.launch("next");
  ASSERT_TRUE(world.waitForLog("next", "Ownership proof prewarm", minutes(6))) << world.diagnostics("next");
  EXPECT_EQ(world.errors("next").find("Skipped saved-icon startup replay"), std::string::npos)
      << world.diagnostics("next");
  EXPECT_FALSE(world.restoreAllPlanPresent());
  next.kill();
}

}  // namespace
}  // namespace quillet::product::testing

#endif
