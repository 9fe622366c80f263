// A catalog theme served by a real local HTTPS catalog (tests/peers/catalog_https_server.py) is applied through
// the controller's production closures — the catalog store's assignment load and asset preparation, the
// appearance store's own reconciliation — under temporary roots, and then undone.
#include <chrono>

#include "CatalogTestSupport.h"
#include "ThemeControllerTestSupport.h"
#include "catalog/CatalogWire.h"

namespace quillet::mutations::testing {
namespace {

using catalog::testsupport::CatalogServer;

// Adds a wait based on real time, because replies from a real server cannot be stepped by the
// manual executor alone.
class ThemeControllerEndToEnd : public ThemeControllerFixture {
 protected:
  // Runs main-actor work until predicate holds or a minute passes (network replies arrive from other threads).
  bool pump(const std::function<bool()>& predicate) {
    // A steady clock keeps the limit right if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Each turn lasts at most about 5 ms before the deadline is looked at again. The result is
      // returned and not asserted, so callers wrap it in ASSERT_TRUE to stop at the right line.
      if (main.runUntil(predicate, std::chrono::milliseconds(5))) return true;
    }
    // One last look, in case the condition came true just as the time ran out.
    return predicate();
  }
};

// Runs from served bytes to stored icons and back: three assignments must become two library
// icons, and undoing must restore the earlier desired state while the icons stay in the library.
TEST_F(ThemeControllerEndToEnd, ACatalogThemeFromARealServerIsAppliedAndUndone) {
  CatalogServer& server = CatalogServer::shared();
  // The server is shared, so earlier routes and requests are cleared; the request counts checked
  // below depend on it.
  server.clear();

  // The theme: three applications, two of which share one icon.
  std::vector<catalog::RemoteThemeAssignment> assignments;
  std::map<std::string, platform::Bytes> served;
  // The number picks the picture. Alpha and gamma both use 1, so they share one path, one digest
  // and one catalog key.
  const std::vector<std::pair<std::string, int>> apps = {
      {"com.example.alpha", 1}, {"com.example.beta", 2}, {"com.example.gamma", 1}};
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const int seed = apps[i].second;
    const std::string path = "/api/icons/" + std::to_string(seed) + "/image.png";
    // Each picture is made and routed once. The bytes stay in served to be compared with the
    // library files at the end.
    if (!served.contains(path)) {
      served[path] = pngBytes(seed, 64);
      server.routeBytes(path, served[path]);
    }
    catalog::RemoteThemeAssignment a;
    // Must be the digest of exactly the bytes being served, since the assets are checked against
    // it.
    a.assetSHA256 = library::sha256HexString(served[path]);
    a.catalogKey = "icon-" + std::to_string(seed);
    a.downloadUrl = server.url(path);
    a.iconId = 500 + seed;
    a.id = static_cast<std::int64_t>(i) + 1;
    a.label = "Icon " + std::to_string(seed);
    a.priority = 0;
    a.targetKind = "application_bundle";
    a.targetValue = apps[i].first;
    a.themeId = 7;
    a.thumbnailUrl = server.url("/api/icons/" + std::to_string(seed) + "/thumb.png");
    assignments.push_back(std::move(a));
  }
  catalog::ThemeAssignmentsData data;
  data.assignments = assignments;
  // Computed once the list is complete, with the production function; a later change to any
  // assignment would need a new digest.
  data.assignmentManifestSHA256 = RemoteAssetIntegrity::assignmentManifestSHA256(assignments);
  data.assignmentVersion = 4;
  data.themeId = 7;
  server.routeJSON("/api/themes/7/assignments",
                   catalog::encodeThemeAssignmentsResponse(catalog::ThemeAssignmentsResponse{data, "success"}));
  // The theme entry has to agree with the served reply: same digest, same version 4, three
  // assignments and two distinct icons.
  library::RemoteTheme theme;
  theme.id = 7;
  theme.name = "Served";
  theme.assignmentCount = 3;
  theme.assignmentManifestSHA256 = data.assignmentManifestSHA256;
  theme.assignmentVersion = 4;
  theme.iconCount = 2;

  std::shared_ptr<catalog::NetworkService> service = catalog::testsupport::makeService(main, server.url("/api"));
  catalog::MarketplaceStore catalogStore(service, {}, false, nullptr, &main);

  // Only the dependencies named here are replaced or supplied. The others keep their defaults, so
  // the load and the asset preparation go through the real catalog store.
  Controller::Dependencies d;
  d.installIcons = Controller::defaultInstallIcons();
  d.schedulePrewarm = [] {};
  d.makeClassifier = [this](bool) { return *classifier; };
  d.coordinator = coordinator.get();
  d.mainExecutor = &main;
  d.logSubsystem = "orvex.Quillet";
  controller = Controller::make(std::move(d));

  // Taken before the apply, as the state that the undo has to bring back.
  const rules::AppearanceDesiredState before = desiredState();
  controller->applyTheme(theme, catalogStore, *store, *storage);
  // Finished means that no phase is running and feedback has been given. That alone does not prove
  // success, so the undo target is checked next, with the message shown if it is missing.
  ASSERT_TRUE(pump([&] { return !controller->phase() && controller->feedback(); }));
  ASSERT_TRUE(controller->feedback()->undoTarget.has_value()) << controller->feedback()->message;

  // The theme is active, on disk too, and each library icon holds exactly the served bytes.
  ASSERT_TRUE(store->snapshot().activeTheme.has_value());
  // A copy, because the theme is gone from the store after the undo and its provenance is checked
  // once more then.
  const rules::ActiveIconTheme active = *store->snapshot().activeTheme;
  EXPECT_EQ(active.id, 7);
  EXPECT_EQ(active.version.str(), "4");
  ASSERT_EQ(active.assignments.size(), 3u);
  // Reads through the real persistence, so the comparison is with what was written and not with
  // the store's memory.
  EXPECT_EQ(persistence->real->load().activeTheme, store->snapshot().activeTheme);
  EXPECT_EQ(storage->allIcons().size(), 2u);
  for (std::size_t i = 0; i < active.assignments.size(); ++i) {
    const auto* icon = std::get_if<rules::RuleIconReference::VerifiedThemeLibraryIcon>(&active.assignments[i].icon.value);
    ASSERT_NE(icon, nullptr);
    const std::optional<library::Icon> libraryIcon = storage->iconForStringID(icon->stringID.str());
    ASSERT_TRUE(libraryIcon.has_value());
    const std::optional<library::LibraryURL> location = libraryIcon->localImageURL();
    ASSERT_TRUE(location && location->isFile);
    // Pairs assignment i with apps[i], so this also relies on the applied theme keeping the served
    // order.
    const std::string path = "/api/icons/" + std::to_string(apps[i].second) + "/image.png";
    EXPECT_EQ(readBytes(location->path), served.at(path)) << path;
  }
  EXPECT_EQ(server.requestsTo("/api/themes/7/assignments").size(), 1u);
  // Two assignments name this picture, yet it may be downloaded only once.
  EXPECT_EQ(server.requestsTo("/api/icons/1/image.png").size(), 1u);
  EXPECT_TRUE(holdsNoLease());

  // Undo: no theme again, in memory and on disk; the library keeps the verified artwork.
  ASSERT_TRUE(controller->canUndoLastChange(*store));
  controller->undoLastChange(*store, *storage);
  ASSERT_TRUE(pump([&] { return !controller->phase() && controller->feedback(); }));
  EXPECT_FALSE(store->snapshot().activeTheme.has_value());
  // Compares the desired state from disk with the one taken before the apply.
  EXPECT_EQ(rules::AppearanceDesiredState::of(persistence->real->load()), before);
  // The undo offers no undo of its own.
  EXPECT_FALSE(controller->feedback()->undoTarget.has_value());
  EXPECT_TRUE(storage->verifyThemeAssetProvenance(active));
  EXPECT_TRUE(holdsNoLease());
}

}  // namespace
}  // namespace quillet::mutations::testing
