// The product's three main jobs on the real program, as a new user meets it: a fresh system root laid out by
// scripts/setup-platform-root, the real daemon started by the service manager's stand-in, and the installed
// application run by an ordinary user of the admin group (see ProductWorld.h).
//
//  - Apply: a catalog theme served by the local HTTPS peer is applied through the window's automated theme
//    apply; the example applications' store units change and IconServices serves the new icon.
//  - Restore All, chosen in the window's File menu (xdotool under Xvfb) and confirmed: every unit, FinderInfo
//    and file byte is back, the plan is gone, and the next start runs its start-up replay.
//  - The system-icon self-test on a laboratory root: status 0, a clean report, every unit as before.
//
// Each job runs once to its end and once killed (SIGKILL of the application) at each point of its table; the
// next start then ends with nothing lost.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "CatalogTestSupport.h"
#include "catalog/CatalogWire.h"
#include "library/DurableFiles.h"
#include "maintenance/RuntimeLabSupport.h"
#include "maintenance/SystemIconRuntimeStorage.h"
#include "mutations/ThemeManifestDigest.h"
#include "platform/Paths.h"
#include "platform/PropertyList.h"
#include "product/ProductWorld.h"

#if defined(QUILLET_HAS_PRODUCT_WORLD)

namespace quillet::product::testing {
namespace {

using catalog::testsupport::CatalogServer;
using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::int64_t kThemeID = 7;
const std::vector<std::pair<std::string, std::string>> kThemeTargets = {{"com.example.notes", "Example Notes"},
                                                                        {"com.example.paint", "Example Paint"}};

// Serves a catalog of one theme that gives each example application an icon of its own.
void serveTheme(CatalogServer& server) {
  server.clear();
  std::vector<catalog::RemoteThemeAssignment> assignments;
  for (std::size_t i = 0; i < kThemeTargets.size(); ++i) {
    const std::string path = "/api/icons/" + std::to_string(i + 1) + "/image.png";
    const platform::Bytes image = catalog::testsupport::makeImage(512, 512, static_cast<std::uint32_t>(i + 11));
    server.routeBytes(path, image);
    catalog::RemoteThemeAssignment a;
    a.assetSHA256 = library::sha256HexString(image);
    a.catalogKey = "product-icon-" + std::to_string(i + 1);
    a.downloadUrl = server.url(path);
    a.iconId = 300 + static_cast<std::int64_t>(i);
    a.id = static_cast<std::int64_t>(i) + 1;
    a.label = kThemeTargets[i].second;
    a.priority = 0;
    a.targetKind = "application_bundle";
    a.targetValue = kThemeTargets[i].first;
    a.themeId = kThemeID;
    a.thumbnailUrl = server.url(path);
    assignments.push_back(std::move(a));
  }
  catalog::ThemeAssignmentsData data;
  data.assignments = assignments;
  data.assignmentManifestSHA256 = mutations::RemoteAssetIntegrity::assignmentManifestSHA256(assignments);
  data.assignmentVersion = 1;
  data.themeId = kThemeID;
  server.routeJSON("/api/themes/" + std::to_string(kThemeID) + "/assignments",
                   catalog::encodeThemeAssignmentsResponse(catalog::ThemeAssignmentsResponse{data, "success"}));
  library::RemoteTheme theme;
  theme.id = kThemeID;
  theme.name = "Product Check";
  theme.assignmentCount = static_cast<std::int64_t>(assignments.size());
  theme.assignmentManifestSHA256 = data.assignmentManifestSHA256;
  theme.assignmentVersion = 1;
  theme.iconCount = static_cast<std::int64_t>(assignments.size());
  catalog::ThemesResponse themes;
  themes.status = "success";
  themes.data.themes = {theme};
  server.routeJSON("/api/themes", catalog::encodeThemesResponse(themes));
  catalog::IconsResponse icons;
  icons.status = "success";
  for (const auto& a : assignments) {
    catalog::RemoteIcon icon;
    icon.id = a.iconId;
    icon.name = a.label;
    icon.downloadUrl = a.downloadUrl;
    icon.thumbnailUrl = a.thumbnailUrl;
    icon.themeId = kThemeID;
    icon.assetSHA256 = a.assetSHA256;
    icon.catalogKey = a.catalogKey;
    icons.data.icons.push_back(icon);
  }
  server.routeJSON("/api/themes/" + std::to_string(kThemeID) + "/icons", catalog::encodeIconsResponse(icons));
}

const std::string kApplyFinished = "Theme " + std::to_string(kThemeID) + " apply finished";

// A point at which a run is killed: a line its standard error shows, or a condition on the system root.
struct KillPoint {
  const char* name;
  const char* logLine;  // kill once this line appears (nullptr: see condition)
  std::function<bool(const ProductWorld&)> condition;
};

void PrintTo(const KillPoint& point, std::ostream* os) { *os << point.name; }

// The product world with a catalog, for the jobs that need an applied theme.
class ProductTest : public ::testing::Test {
 protected:
  void prepare(bool display, bool catalog) {
    const std::string missing = ProductWorld::missingPrerequisites(display);
    if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
    ProductWorld::Options options;
    options.display = display;
    if (catalog) {
      server = &CatalogServer::shared();
      serveTheme(*server);
      options.catalogBaseURL = server->url("/api");
      options.catalogAuthority = server->authorityPEM();
    }
    world.setUp(options);
  }
  void TearDown() override { world.tearDown(); }

  // Kills the run (SIGKILL) once the point is reached; fails when the run ended first. The point is polled every
  // 5 ms: a run can pass it and finish within a second or two.
  void killAt(Process& run, const std::string& name, const KillPoint& point) {
    const bool reached = waitUntil(
        [&] {
          if (!run.running()) return true;
          if (point.logLine) return world.errors(name).find(point.logLine) != std::string::npos;
          return point.condition(world);
        },
        minutes(6), std::chrono::milliseconds(5));
    ASSERT_TRUE(reached) << "kill point " << point.name << " not reached" << world.diagnostics(name);
    ASSERT_TRUE(run.running()) << "the run ended (status " << run.status() << ") before kill point " << point.name
                               << world.diagnostics(name);
    run.kill();
    ASSERT_EQ(run.status(), -SIGKILL);
  }

  // Starts the application with the theme requested once and waits until the theme is applied.
  void applyThemeThroughTheWindow(const std::string& name, Process** started = nullptr) {
    world.writeDefaultsInteger("QuilletAutoApplyThemeIDOnce", kThemeID);
    Process& run = world.launch(name);
    if (started) *started = &run;
    ASSERT_TRUE(world.waitForLog(name, "Automated apply requested for theme " + std::to_string(kThemeID), minutes(3)))
        << "the run " << (run.running() ? "runs" : "ended (status " + std::to_string(run.status()) + ")")
        << "; the request is " << (requestStored() ? "still stored" : "gone from the defaults") << world.diagnostics(name);
    ASSERT_TRUE(world.waitForLog(name, kApplyFinished, minutes(6))) << world.diagnostics(name);
    ASSERT_TRUE(run.running()) << world.diagnostics(name);
  }

  // Whether the application's defaults file still holds the theme requested once (a start consumes it).
  bool requestStored() const {
    const std::string bytes = readText(world.defaultsFile());
    try {
      const platform::plist::Value domain = platform::plist::parse(
          platform::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      return domain.get("QuilletAutoApplyThemeIDOnce") != nullptr;
    } catch (const platform::plist::ParseError&) {
      return false;
    }
  }

  // The system shows the theme: the store's units changed, and every example application's icon comes from the
  // store and differs from the one it showed before.
  void expectThemeShown(const ProductWorld::SystemSnapshot& before, const std::map<std::string, std::string>& shownBefore,
                        const std::string& name) {
    const ProductWorld::SystemSnapshot now = world.systemSnapshot();
    EXPECT_FALSE(ProductWorld::changedUnits(before, now).empty()) << "no store unit changed" << world.diagnostics(name);
    for (const auto& [bundleID, application] : kThemeTargets) {
      const std::string shown = world.shownIcon(world.exampleApplication(application));
      EXPECT_EQ(shown.rfind("storeUnits ", 0), 0u) << application << ": " << shown;
      EXPECT_NE(shown, shownBefore.at(application)) << application << " still shows its own icon";
    }
  }

  std::map<std::string, std::string> shownIcons() const {
    std::map<std::string, std::string> shown;
    for (const auto& [bundleID, application] : kThemeTargets)
      shown[application] = world.shownIcon(world.exampleApplication(application));
    return shown;
  }

  ProductWorld world;
  CatalogServer* server = nullptr;
};

// ---- apply ----

class ProductApply : public ProductTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(ProductApply, ACatalogThemeReachesTheSystemIconsAndAKilledApplyEndsAppliedAfterTheNextStart) {
  const KillPoint& point = GetParam();
  ASSERT_NO_FATAL_FAILURE(prepare(false, true));
  const ProductWorld::SystemSnapshot before = world.systemSnapshot();
  ASSERT_FALSE(before.units.empty()) << "the set-up laid out no IconServices store units\n" << world.setupOutput;
  const std::map<std::string, std::string> shownBefore = shownIcons();
  // The example applications show an icon of their own, not the generic folder.
  for (const auto& [application, shown] : shownBefore) ASSERT_EQ(shown.find("genericIcon"), std::string::npos) << application;

  std::string name = "apply";
  if (point.name != std::string("none")) {
    world.writeDefaultsInteger("QuilletAutoApplyThemeIDOnce", kThemeID);
    Process& killed = world.launch("killed");
    ASSERT_NO_FATAL_FAILURE(killAt(killed, "killed", point));
    name = "after-kill";
  }
  // (Again) the user's request, on a fresh start.
  ASSERT_NO_FATAL_FAILURE(applyThemeThroughTheWindow(name));
  EXPECT_EQ(world.errors(name).find("This macOS version does not expose the required IconServices runtime"),
            std::string::npos);
  expectThemeShown(before, shownBefore, name);
  // The bundles' own files are untouched: the icon lives in the store.
  for (const auto& [bundleID, application] : kThemeTargets) {
    const TreeSnapshot files = ProductWorld::treeSnapshot(world.exampleApplication(application));
    for (const auto& [path, value] : before.applications.at(application)) {
      if (path == "." || value.find("\nbytes:") == std::string::npos) continue;
      EXPECT_EQ(files.count(path) ? files.at(path).substr(files.at(path).find("\nbytes:")) : "",
                value.substr(value.find("\nbytes:")))
          << application << "/" << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, ProductApply,
    ::testing::Values(KillPoint{"none", nullptr, [](const ProductWorld&) { return false; }},
                      // The theme's manifest is loaded, nothing is installed yet.
                      KillPoint{"manifestLoaded", "Theme 7 manifest loaded", nullptr},
                      // The daemon is ready; the installs begin.
                      KillPoint{"helperReady", "Theme 7 helper preflight done", nullptr},
                      // The first unit of the store is replaced.
                      KillPoint{"firstUnitReplaced", nullptr,
                                [](const ProductWorld& world) { return world.storeUnitStamps() != world.unitsAtMark; }}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

// ---- Restore All ----

class ProductRestoreAll : public ProductTest, public ::testing::WithParamInterface<KillPoint> {
 protected:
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

  // Waits for Restore All's clean end: the plan is gone and everything is as the baseline.
  void expectCleanRestore(const ProductWorld::SystemSnapshot& baseline, const std::string& name) {
    const bool clean = waitUntil(
        [&] { return !world.restoreAllPlanPresent() && world.systemSnapshot() == baseline; }, minutes(6));
    EXPECT_TRUE(clean) << "plan present: " << world.restoreAllPlanPresent() << "\n"
                       << ProductWorld::difference(baseline, world.systemSnapshot()) << world.diagnostics(name);
  }
};

TEST_P(ProductRestoreAll, RestoreAllPutsEveryByteBackAndAKilledRunEndsCleanAfterTheNextStart) {
  const KillPoint& point = GetParam();
  ASSERT_NO_FATAL_FAILURE(prepare(true, true));
  const ProductWorld::SystemSnapshot baseline = world.systemSnapshot();
  ASSERT_FALSE(baseline.units.empty()) << "the set-up laid out no IconServices store units\n" << world.setupOutput;
  const std::map<std::string, std::string> shownBefore = shownIcons();

  Process* applying = nullptr;
  ASSERT_NO_FATAL_FAILURE(applyThemeThroughTheWindow("apply", &applying));
  ASSERT_NE(world.systemSnapshot(), baseline) << "the theme changed nothing";
  ASSERT_NO_FATAL_FAILURE(quit(*applying, "apply"));

  // Restore All on a new start (in the run that applied the theme the window keeps the command unavailable),
  // killed at the point. A loaded machine can let the run finish between the point and the kill (the point is seen
  // by polling): then its plan is gone and nothing is left to resume. Everything must be back then, and the point
  // is tried again on the theme applied anew, so that the next start always has a run to finish.
  const bool killed = point.name != std::string("none");
  std::string name = "restore";
  Process* running = nullptr;
  for (int again = 0;; ++again) {
    if (again > 0) {
      ASSERT_LE(again, 3) << "the Restore All run ended before each kill at " << point.name << world.diagnostics(name);
      expectCleanRestore(baseline, name);
      const std::string suffix = "-" + std::to_string(again);
      ASSERT_NO_FATAL_FAILURE(applyThemeThroughTheWindow("apply" + suffix, &applying));
      ASSERT_NO_FATAL_FAILURE(quit(*applying, "apply" + suffix));
      name = "restore" + suffix;
    }
    running = &world.launch(name);
    ASSERT_NO_FATAL_FAILURE(chooseRestoreAll(name, !killed));
    if (!killed) break;
    ASSERT_NO_FATAL_FAILURE(killAt(*running, name, point));
    if (world.restoreAllPlanPresent()) break;
  }
  if (killed) {
    // The next start, and Restore All chosen again there.
    running = &world.launch("resumed");
    name = "resumed";
    ASSERT_NO_FATAL_FAILURE(chooseRestoreAll(name));
  }
  expectCleanRestore(baseline, name);
  EXPECT_EQ(shownIcons(), shownBefore);
  ASSERT_NO_FATAL_FAILURE(quit(*running, name));

  // The next start runs its start-up replay: a theme requested once is applied only after that replay ended,
  // and nothing skipped it.
  ASSERT_NO_FATAL_FAILURE(applyThemeThroughTheWindow("next"));
  EXPECT_EQ(world.errors("next").find("Skipped saved-icon startup replay"), std::string::npos)
      << world.diagnostics("next");
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, ProductRestoreAll,
    ::testing::Values(KillPoint{"none", nullptr, [](const ProductWorld&) { return false; }},
                      // The recovery plan is on disk, before anything is put back.
                      KillPoint{"planSaved", nullptr,
                                [](const ProductWorld& world) { return world.restoreAllPlanPresent(); }},
                      // The first unit is put back.
                      KillPoint{"firstUnitRestored", nullptr,
                                [](const ProductWorld& world) { return world.storeUnitStamps() != world.unitsAtMark; }}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

// ---- the system-icon self-test ----

namespace R = maintenance::QuilletSystemIconRuntime;

class ProductSelfTest : public ProductTest, public ::testing::WithParamInterface<KillPoint> {
 protected:
  // The laboratory below the root, as an administrator prepares a one-shot clone, then the set-up.
  void prepareLaboratory() {
    const std::string missing = ProductWorld::missingPrerequisites(true);
    if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
    ProductWorld::Options options;
    options.display = true;
    options.beforeSetup = [](const fs::path& root) {
      const fs::path target = maintenance::testing::layLaboratory(root);
      // Activity Monitor carries an icon of its own, as every installed application does.
      const fs::path icon = target / "Contents/Resources/ActivityMonitor.png";
      const platform::Bytes png = catalog::testsupport::makeImage(256, 256, 5);
      maintenance::testing::writeOwnedFile(icon, std::string(png.begin(), png.end()), 0644);
      std::string info = readText(target / "Contents/Info.plist");
      info.replace(info.find("<dict>"), 6, "<dict><key>CFBundleIconFile</key><string>ActivityMonitor.png</string>");
      maintenance::testing::writeOwnedFile(target / "Contents/Info.plist", info, 0644);
    };
    world.setUp(options);
    // The per-user temporary and cache folders the system makes for a user who logs in.
    const fs::path folders = world.root / "private/var/folders";
    fs::create_directories(folders / std::to_string(world.user.uid));
    for (const fs::path& level : {world.root / "private", world.root / "private/var", folders}) ::chmod(level.c_str(), 0755);
    for (const fs::path& owned : {folders / std::to_string(world.user.uid), folders / std::to_string(world.user.uid) / "C",
                                  folders / std::to_string(world.user.uid) / "T"}) {
      fs::create_directories(owned);
      ::chown(owned.c_str(), world.user.uid, world.user.gid);
    }
  }

  std::vector<std::string> laboratoryEnvironment() const {
    return {std::string("QUILLET_RUNTIME_TOKEN=") + maintenance::testing::kLabToken, "QUILLET_HW_MODEL=VirtualMac2,1",
            "QUILLET_CONSOLE_DEVICE=" + world.console.string()};
  }

  R::Storage storage() const { return R::Storage::make(platform::Paths(world.root, world.library)); }
  std::string savedPhase() const {
    const json state = json::parse(readText(storage().stateURL), nullptr, false);
    return state.is_object() ? state.value("phase", "") : "";
  }

  // Runs a self-test mode to its end and checks its clean report.
  void expectCleanRun(const std::string& flag, const std::string& mode, const std::string& name) {
    Process& run = world.launch(name, {flag}, laboratoryEnvironment());
    const std::optional<int> status = run.wait(minutes(8));
    ASSERT_TRUE(status.has_value()) << flag << " did not end" << world.diagnostics(name);
    ASSERT_EQ(*status, 0) << world.output(name) << world.diagnostics(name);
    const json report = json::parse(world.output(name), nullptr, false);
    ASSERT_TRUE(report.is_object()) << world.output(name) << world.diagnostics(name);
    EXPECT_EQ(report.value("mode", ""), mode);
    EXPECT_EQ(report.value("outcome", ""), "success") << report.dump();
    EXPECT_EQ(report.value("cleanupProven", false), true) << report.dump();
    EXPECT_EQ(report.value("phase", ""), "clean");
    EXPECT_FALSE(report.contains("failure")) << report.dump();
    EXPECT_FALSE(report.contains("recoveryFailure")) << report.dump();
    EXPECT_EQ(report.value("restoredRenderSHA256", ""), report.value("baselineRenderSHA256", "-"));
    if (mode == "smoke") {
      EXPECT_NE(report.value("appliedRenderSHA256", ""), report.value("baselineRenderSHA256", ""));
    }
  }
};

TEST_P(ProductSelfTest, TheSmokeRunProvesTheMarkerAndLeavesEveryUnitAsItWasAlsoWhenKilled) {
  const KillPoint& point = GetParam();
  ASSERT_NO_FATAL_FAILURE(prepareLaboratory());
  const std::map<std::string, std::string> baseline = world.storeUnits();
  ASSERT_FALSE(baseline.empty()) << "the set-up laid out no IconServices store units\n" << world.setupOutput;

  if (point.name == std::string("none")) {
    ASSERT_NO_FATAL_FAILURE(expectCleanRun("--runtime-system-icon-smoke", "smoke", "smoke"));
  } else {
    Process& killed = world.launch("killed", {"--runtime-system-icon-smoke"}, laboratoryEnvironment());
    ASSERT_NO_FATAL_FAILURE(killAt(killed, "killed", KillPoint{point.name, nullptr, [this, &point](const ProductWorld&) {
                                                                  return savedPhase() == point.name;
                                                                }}));
    // The next start: the recover mode brings the baseline back.
    ASSERT_NO_FATAL_FAILURE(expectCleanRun("--runtime-system-icon-recover", "recover", "recover"));
  }
  EXPECT_EQ(world.storeUnits(), baseline);
}

// Each point is named by the saved phase at which the run is killed.
INSTANTIATE_TEST_SUITE_P(KillPoints, ProductSelfTest,
                         ::testing::Values(KillPoint{"none", nullptr, nullptr},
                                           // Armed and applying the marker.
                                           KillPoint{"applying", nullptr, nullptr},
                                           // The marker installed, before its proof.
                                           KillPoint{"applied", nullptr, nullptr},
                                           // Putting the baseline back.
                                           KillPoint{"restoring", nullptr, nullptr}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillet::product::testing

#endif
