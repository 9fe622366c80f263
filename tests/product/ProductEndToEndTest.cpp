// The product's three main jobs on the real program, as a new user meets it: a fresh system root laid out by
// scripts/setup-platform-root, the real daemon started by the service manager's stand-in, and the installed
// application run by an ordinary user of the admin group (see ProductWorld.h).
//
//  - Apply: a catalog theme served by the local HTTPS peer is applied through the window's automated theme
//    apply; the example applications' store units change and IconServices serves the new icon.
//  - Restore All, chosen in the window's File menu (xdotool under Xvfb) and confirmed: every unit, FinderInfo
//    and file byte is back, the plan is gone, and the next start runs its start-up replay; also after the
//    application was updated, removed and its old version installed again.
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
#include "product/ProductCatalog.h"
#include "product/ProductWindow.h"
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
  serveCatalogTheme(server, kThemeID, "Product Check", assignments);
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
    // The apply waits for the start-up replay's end (and then for the hook's settle delay): the run is held past
    // that end while the apply goes on.
    ASSERT_TRUE(world.waitForStartupReplayEnd(name)) << "the start-up replay did not end" << world.diagnostics(name);
    ASSERT_TRUE(world.waitForLog(name, kApplyFinished, minutes(6))) << world.diagnostics(name);
    // The run goes on past its start-up replay.
    ASSERT_TRUE(world.runsPastItsStartup(name));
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

class ProductRestoring : public ProductTest {
 protected:
  WindowSteps steps{world};

  // Waits for Restore All's clean end: the plan is gone and everything is as the baseline.
  void expectCleanRestore(const ProductWorld::SystemSnapshot& baseline, const std::string& name) {
    const bool clean = waitUntil(
        [&] { return !world.restoreAllPlanPresent() && world.systemSnapshot() == baseline; }, minutes(6));
    EXPECT_TRUE(clean) << "plan present: " << world.restoreAllPlanPresent() << "\n"
                       << ProductWorld::difference(baseline, world.systemSnapshot()) << world.diagnostics(name);
  }
};

class ProductRestoreAll : public ProductRestoring, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(ProductRestoreAll, RestoreAllPutsEveryByteBackAndAKilledRunEndsCleanAfterTheNextStart) {
  const KillPoint& point = GetParam();
  ASSERT_NO_FATAL_FAILURE(prepare(true, true));
  const ProductWorld::SystemSnapshot baseline = world.systemSnapshot();
  ASSERT_FALSE(baseline.units.empty()) << "the set-up laid out no IconServices store units\n" << world.setupOutput;
  const std::map<std::string, std::string> shownBefore = shownIcons();

  Process* applying = nullptr;
  ASSERT_NO_FATAL_FAILURE(applyThemeThroughTheWindow("apply", &applying));
  ASSERT_NE(world.systemSnapshot(), baseline) << "the theme changed nothing";
  ASSERT_NO_FATAL_FAILURE(steps.quit(*applying, "apply"));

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
      ASSERT_NO_FATAL_FAILURE(steps.quit(*applying, "apply" + suffix));
      name = "restore" + suffix;
    }
    running = &world.launch(name);
    ASSERT_NO_FATAL_FAILURE(steps.chooseRestoreAll(name, !killed));
    if (!killed) break;
    ASSERT_NO_FATAL_FAILURE(killAt(*running, name, point));
    if (world.restoreAllPlanPresent()) break;
  }
  if (killed) {
    // The next start, and Restore All chosen again there.
    running = &world.launch("resumed");
    name = "resumed";
    ASSERT_NO_FATAL_FAILURE(steps.chooseRestoreAll(name));
  }
  expectCleanRestore(baseline, name);
  EXPECT_EQ(shownIcons(), shownBefore);
  ASSERT_NO_FATAL_FAILURE(steps.quit(*running, name));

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

// ---- an application updated, removed and its old version installed again ----

class ProductReinstalled : public ProductRestoring {
 protected:
  // The example application as an update installs it: its Info.plist replaced by one that names a new version.
  void update(const fs::path& application) const {
    const fs::path plist = application / "Contents/Info.plist";
    std::string info = readText(plist);
    info.replace(info.find("<dict>"), 6,
                 "<dict><key>CFBundleShortVersionString</key><string>7.0</string>"
                 "<key>CFBundleVersion</key><string>7</string>");
    const fs::path next = plist.string() + ".new";
    writeText(next, info);
    ::chmod(next.c_str(), 0644);
    fs::rename(next, plist);
  }
  // What IconServices does when it serves an application anew after an update: its units show the application's
  // own icon again.
  void servesItsOwnIconAgain(const std::string& bundleIdentifier, const ProductWorld::SystemSnapshot& own) const {
    for (const std::string& unit : world.applicationUnitFiles(bundleIdentifier)) {
      const fs::path file = world.store / unit;
      struct stat status {};
      ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
      const fs::path next = file.string() + ".new";
      writeText(next, own.units.at(unit));
      ASSERT_EQ(::chown(next.c_str(), status.st_uid, status.st_gid), 0);
      ::chmod(next.c_str(), status.st_mode & 07777);
      fs::rename(next, file);
    }
  }
  std::map<std::string, std::string> unitsOf(const std::string& bundleIdentifier,
                                             const ProductWorld::SystemSnapshot& snapshot) const {
    std::map<std::string, std::string> units;
    for (const std::string& unit : world.applicationUnitFiles(bundleIdentifier)) units[unit] = snapshot.units.at(unit);
    return units;
  }
};

// Example Notes takes the theme's icon; an update replaces it (IconServices serves the new version's own icon, and
// the next start puts the saved icon on it again); then it is removed and its old version installed again, a bundle
// of its own whose units IconServices leaves as they are, so that start cannot move the icon on to it and says so.
// Restore All chosen in the window then puts every unit back and ends: the plan is gone, the system is as before
// the theme, and the start after it has nothing left to reapply.
TEST_F(ProductReinstalled, RestoreAllAfterAnUpdateARemovalAndAReinstallOfTheOldVersionRestoresAndEnds) {
  ASSERT_NO_FATAL_FAILURE(prepare(true, true));
  const std::string notesID = kThemeTargets.front().first;
  const fs::path notes = world.exampleApplication(kThemeTargets.front().second);
  const ProductWorld::SystemSnapshot baseline = world.systemSnapshot();
  ASSERT_FALSE(world.applicationUnitFiles(notesID).empty()) << "IconServices lists no unit of " << notesID;
  const std::map<std::string, std::string> ownUnits = unitsOf(notesID, baseline);
  const std::map<std::string, std::string> shownBefore = shownIcons();
  // The old version, as its installer would lay it out again.
  const fs::path oldVersion = world.workspace / "Example Notes (old version).app";
  fs::copy(notes, oldVersion, fs::copy_options::recursive);

  Process* running = nullptr;
  ASSERT_NO_FATAL_FAILURE(applyThemeThroughTheWindow("apply", &running));
  ASSERT_NO_FATAL_FAILURE(steps.quit(*running, "apply"));
  const std::map<std::string, std::string> themed = unitsOf(notesID, world.systemSnapshot());
  ASSERT_NE(themed, ownUnits) << "the theme left the units of " << notesID << " as they were";

  // The update, and the next start: the saved icon goes on the new version.
  update(notes);
  ASSERT_NO_FATAL_FAILURE(servesItsOwnIconAgain(notesID, baseline));
  running = &world.launch("updated");
  ASSERT_TRUE(world.runsPastItsStartup("updated"));
  EXPECT_EQ(unitsOf(notesID, world.systemSnapshot()), themed) << world.diagnostics("updated");
  ASSERT_NO_FATAL_FAILURE(steps.quit(*running, "updated"));

  // Removed, and the old version installed again.
  fs::remove_all(notes);
  fs::copy(oldVersion, notes, fs::copy_options::recursive);
  running = &world.launch("reinstalled");
  ASSERT_TRUE(world.runsPastItsStartup("reinstalled"));
  EXPECT_NE(world.errors("reinstalled").find("Quillet could not reapply " + notesID +
                                             ": The new application generation already contains the requested icon "
                                             "bytes."),
            std::string::npos)
      << world.diagnostics("reinstalled");
  ASSERT_NO_FATAL_FAILURE(steps.chooseRestoreAll("reinstalled"));
  expectCleanRestore(baseline, "reinstalled");
  EXPECT_EQ(shownIcons(), shownBefore);
  EXPECT_EQ(world.errors("reinstalled").find("belongs to a different application generation"), std::string::npos)
      << world.diagnostics("reinstalled");
  ASSERT_NO_FATAL_FAILURE(steps.quit(*running, "reinstalled"));

  // The next start finds nothing to reapply and changes nothing.
  running = &world.launch("after");
  ASSERT_TRUE(world.runsPastItsStartup("after"));
  EXPECT_EQ(world.errors("after").find("could not reapply"), std::string::npos) << world.diagnostics("after");
  EXPECT_EQ(world.systemSnapshot(), baseline) << ProductWorld::difference(baseline, world.systemSnapshot());
  EXPECT_FALSE(world.restoreAllPlanPresent());
}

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
