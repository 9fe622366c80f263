// Applications installed after the set-up, on the real program (see ProductWorld.h): nobody registers them; the
// first look-up of IconServices does.
//
//  - An application copied into Applications after the set-up gets a catalog theme's icon through the window's
//    automated theme apply: its store units change and IconServices serves the new icon.
//  - The system-icon self-test passes on a laboratory laid out (target bundle included) after the set-up, run by a
//    member of the admin group whose per-user folders nobody made beforehand (as for a user who joined the group
//    after the set-up).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CatalogTestSupport.h"
#include "catalog/CatalogWire.h"
#include "library/DurableFiles.h"
#include "maintenance/RuntimeLabSupport.h"
#include "mutations/ThemeManifestDigest.h"
#include "product/ProductCatalog.h"
#include "product/ProductWorld.h"

#if defined(QUILLET_HAS_PRODUCT_WORLD)

namespace quillet::product::testing {
namespace {

using catalog::testsupport::CatalogServer;
using nlohmann::json;
using std::chrono::minutes;

constexpr std::int64_t kThemeID = 17;
constexpr const char* kLateIdentifier = "com.example.late-arrival";
constexpr const char* kLateName = "Late Arrival";

// A catalog of one theme that gives the late application an icon of its own.
void serveLateTheme(CatalogServer& server) {
  server.clear();
  const std::string path = "/api/icons/1/image.png";
  const platform::Bytes image = catalog::testsupport::makeImage(512, 512, 23);
  server.routeBytes(path, image);
  catalog::RemoteThemeAssignment a;
  a.assetSHA256 = library::sha256HexString(image);
  a.catalogKey = "late-icon-1";
  a.downloadUrl = server.url(path);
  a.iconId = 900;
  a.id = 1;
  a.label = kLateName;
  a.priority = 0;
  a.targetKind = "application_bundle";
  a.targetValue = kLateIdentifier;
  a.themeId = kThemeID;
  a.thumbnailUrl = server.url(path);
  serveCatalogTheme(server, kThemeID, "Late Check", {a});
}

// Copies an application bundle with an icon of its own into Applications, as an administrator installs one
// (cp -a of a bundle built elsewhere).
void installLateApplication(const fs::path& root) {
  const fs::path staging = root.parent_path() / "downloads" / (std::string(kLateName) + ".app");
  const platform::Bytes png = catalog::testsupport::makeImage(256, 256, 31);
  writeText(staging / "Contents/Resources/LateArrival.png", std::string(png.begin(), png.end()));
  writeText(staging / "Contents/MacOS/Late Arrival", "#!/bin/sh\nexit 0\n");
  writeText(staging / "Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleExecutable</key><string>Late Arrival</string>"
            "<key>CFBundleIconFile</key><string>LateArrival.png</string>"
            "<key>CFBundleIdentifier</key><string>" + std::string(kLateIdentifier) + "</string>"
            "<key>CFBundleName</key><string>Late Arrival</string>"
            "<key>CFBundlePackageType</key><string>APPL</string></dict></plist>\n");
  const CommandResult copied = shell("cp -a " + shellQuote(staging.string()) + " " +
                                     shellQuote((root / "Applications").string()) + " && chmod -R go-w " +
                                     shellQuote((root / "Applications" / (std::string(kLateName) + ".app")).string()));
  if (copied.status != 0) throw std::runtime_error("cannot install the late application: " + copied.output);
}

class ProductInstalledLater : public ::testing::Test {
 protected:
  void TearDown() override { world.tearDown(); }
  ProductWorld world;
};

TEST_F(ProductInstalledLater, AnApplicationCopiedIntoApplicationsAfterTheSetUpGetsAnIconThroughTheWindow) {
  const std::string missing = ProductWorld::missingPrerequisites(false);
  if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
  CatalogServer& server = CatalogServer::shared();
  serveLateTheme(server);
  ProductWorld::Options options;
  options.catalogBaseURL = server.url("/api");
  options.catalogAuthority = server.authorityPEM();
  world.setUp(options);

  installLateApplication(world.root);
  const fs::path late = world.root / "Applications" / (std::string(kLateName) + ".app");
  const std::map<std::string, std::string> unitsBefore = world.storeUnits();
  const std::string shownBefore = world.shownIcon(late);
  EXPECT_EQ(shownBefore.rfind("bundleIcon ", 0), 0u) << shownBefore;

  world.writeDefaultsInteger("QuilletAutoApplyThemeIDOnce", kThemeID);
  Process& run = world.launch("late");
  ASSERT_TRUE(world.waitForLog("late", "Theme " + std::to_string(kThemeID) + " apply finished", minutes(6)))
      << world.diagnostics("late");
  EXPECT_TRUE(world.runsPastItsStartup("late"));
  run.kill();

  // The apply reached the cache: units of the late application changed, and IconServices serves its new icon.
  const std::map<std::string, std::string> unitsAfter = world.storeUnits();
  std::size_t changed = 0;
  for (const auto& [name, bytes] : unitsAfter) {
    auto before = unitsBefore.find(name);
    changed += before == unitsBefore.end() || before->second != bytes;
  }
  EXPECT_GE(changed, 10u) << world.diagnostics("late");
  const std::string shown = world.shownIcon(late);
  EXPECT_EQ(shown.rfind("storeUnits ", 0), 0u) << shown << world.diagnostics("late");
  EXPECT_NE(shown, shownBefore);
  // Registered without an administrator's step.
  const CommandResult listed = shell(world.rootEnvironment() + " " +
                                     shellQuote((ProductWorld::buildDir() / "tools/quillet-iconservices").string()) +
                                     " show");
  EXPECT_NE(listed.output.find(std::string("application ") + kLateIdentifier + " "), std::string::npos)
      << listed.output;
}

TEST_F(ProductInstalledLater, TheSelfTestPassesOnALaboratoryWhoseTargetWasInstalledAfterTheSetUp) {
  const std::string missing = ProductWorld::missingPrerequisites(true);
  if (!missing.empty()) FAIL() << "cannot run the product tests: " << missing;
  ProductWorld::Options options;
  options.display = true;
  world.setUp(options);
  // The laboratory, and its target with an icon of its own, laid out after the set-up; the user's per-user
  // folders are made by the user's own start.
  const fs::path target = maintenance::testing::layLaboratory(world.root);
  const platform::Bytes png = catalog::testsupport::makeImage(256, 256, 5);
  maintenance::testing::writeOwnedFile(target / "Contents/Resources/ActivityMonitor.png",
                                       std::string(png.begin(), png.end()), 0644);
  std::string info = readText(target / "Contents/Info.plist");
  info.replace(info.find("<dict>"), 6, "<dict><key>CFBundleIconFile</key><string>ActivityMonitor.png</string>");
  maintenance::testing::writeOwnedFile(target / "Contents/Info.plist", info, 0644);
  // As for a user who joined the admin group after the set-up: nothing of the set-up's making is the user's.
  fs::remove_all(world.root / "private/var/folders" / std::to_string(world.user.uid));
  const std::map<std::string, std::string> baseline = world.storeUnits();

  Process& run = world.launch("smoke", {"--runtime-system-icon-smoke"},
                              {std::string("QUILLET_RUNTIME_TOKEN=") + maintenance::testing::kLabToken,
                               "QUILLET_HW_MODEL=VirtualMac2,1", "QUILLET_CONSOLE_DEVICE=" + world.console.string()});
  const std::optional<int> status = run.wait(minutes(8));
  ASSERT_TRUE(status.has_value()) << "the self-test did not end" << world.diagnostics("smoke");
  ASSERT_EQ(*status, 0) << world.output("smoke") << world.diagnostics("smoke");
  const json report = json::parse(world.output("smoke"), nullptr, false);
  ASSERT_TRUE(report.is_object()) << world.output("smoke");
  EXPECT_EQ(report.value("outcome", ""), "success") << report.dump();
  EXPECT_EQ(report.value("phase", ""), "clean") << report.dump();
  EXPECT_NE(report.value("appliedRenderSHA256", ""), report.value("baselineRenderSHA256", ""));
  EXPECT_EQ(report.value("restoredRenderSHA256", ""), report.value("baselineRenderSHA256", "-"));
  // Every unit that was there is as it was (the target's own units were cached by the first look-up).
  const std::map<std::string, std::string> after = world.storeUnits();
  for (const auto& [name, bytes] : baseline) {
    auto found = after.find(name);
    ASSERT_NE(found, after.end()) << name;
    EXPECT_EQ(found->second == bytes, true) << name;
  }
  const fs::path folder = world.root / "private/var/folders" / std::to_string(world.user.uid) / "C";
  struct stat status_ {};
  ASSERT_EQ(::lstat(folder.c_str(), &status_), 0);
  EXPECT_EQ(status_.st_uid, world.user.uid);
}

}  // namespace
}  // namespace quillet::product::testing

#endif
