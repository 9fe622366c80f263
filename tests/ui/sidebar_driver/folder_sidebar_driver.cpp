// Drives the sidebar's durable changes in a process of its own for the kill-at-every-point test: adding a folder
// (the favourites in the user defaults) followed by the window's rule-location sync (the appearance document).
//   folder_sidebar_driver <dir> prepare   favourites [a] with their rule location
//   folder_sidebar_driver <dir> add       adds folder b in the sidebar, then syncs the rule locations
//   folder_sidebar_driver <dir> verify    the favourites are [a] or [a, b]; the document loads with the roots of
//                                         [a] or [a, b], a's root unchanged; the next sync makes the roots follow
//                                         the favourites, and the next add ends at [a, b] (exit 0 when all hold)
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "finder/ApplicationFoldersManager.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"
#include "ui/model/FolderSidebarModel.h"
#include "ui/model/RuleLocations.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

struct World {
  explicit World(const fs::path& dir)
      : dir(dir),
        paths(dir / "system", dir / "Library"),
        home((dir / "home").string()),
        defaults(std::make_shared<platform::UserDefaults>("orvex.Quillet", dir / "Preferences")),
        applications(paths, home, rules::IconTargetClassifier::standard(paths)) {
    rules::AppearanceStore::Options options;
    options.ownershipSearchRoots = std::vector<std::string>{};
    options.mainExecutor = &main;
    store = std::make_unique<rules::AppearanceStore>(std::make_shared<rules::AppearancePersistence>(dir / "Appearance"),
                                                     std::make_shared<rules::LocalIconTargetScanner>(), nullptr, options);
  }
  std::string folder(const char* name) const { return (dir / "home" / name).string(); }
  std::unique_ptr<ui::FolderSidebarModel> sidebar() {
    auto model = std::make_unique<ui::FolderSidebarModel>(ui::FolderSidebarModel::Dependencies{
        defaults, &applications, &center, home, platform::Logger("orvex.Quillet", "storage"), {}, {}});
    model->reloadFavorites();
    return model;
  }
  ui::RuleLocationSyncOutcome sync() {
    const ui::FavoritesStore favorites(defaults);
    return ui::syncRuleLocationsWithFavorites(
        ui::RuleLocationSyncInputs{favorites, home, *store, log, /*isRunningUnitTests=*/false});
  }

  fs::path dir;
  platform::Paths paths;
  std::string home;
  std::shared_ptr<platform::UserDefaults> defaults;
  finder::ApplicationFoldersManager applications;
  platform::NotificationCenter center;
  platform::ManualMainExecutor main;
  platform::Logger log{"orvex.Quillet", "storage"};
  std::unique_ptr<rules::AppearanceStore> store;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

std::vector<std::string> rootPaths(const std::vector<rules::RuleRoot>& roots) {
  std::vector<std::string> out;
  for (const rules::RuleRoot& root : roots) out.push_back(root.path.str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: folder_sidebar_driver <dir> prepare|add|verify");
  QCoreApplication application(argc, argv);
  const fs::path dir = argv[1];
  const std::string command = argv[2];
  if (command == "prepare") {
    fs::create_directories(dir / "home" / "a");
    fs::create_directories(dir / "home" / "b");
    World world(dir);
    ui::FavoritesStore(world.defaults).save({world.folder("a")});
    return world.sync() == ui::RuleLocationSyncOutcome::updated ? 0 : fail("prepare: the sync wrote nothing");
  }
  World world(dir);
  if (command == "add") {
    world.sidebar()->addFolders({world.folder("b")});
    world.sync();
    return 0;
  }
  if (command != "verify") return fail("unknown command " + command);
  if (world.store->loadError()) return fail("the appearance document does not load: " + *world.store->loadError());
  const std::vector<std::string> before{world.folder("a")};
  const std::vector<std::string> after{world.folder("a"), world.folder("b")};
  const std::vector<std::string> favorites = ui::FavoritesStore(world.defaults).load({world.home});
  if (favorites != before && favorites != after) return fail("the favourites are neither the old nor the new list");
  const std::vector<rules::RuleRoot> roots = world.store->snapshot().roots;
  if (rootPaths(roots) != before && rootPaths(roots) != after) return fail("the roots are neither old nor new");
  const rules::RuleRoot rootOfA = roots.front();
  // The window's next appearance: the roots follow the saved favourites, a's root kept as it was.
  world.sync();
  if (rootPaths(world.store->snapshot().roots) != favorites) return fail("the next sync did not follow the favourites");
  if (!(world.store->snapshot().roots.front() == rootOfA)) return fail("a's root changed");
  // The next add completes the change.
  world.sidebar()->addFolders({world.folder("b")});
  world.sync();
  if (ui::FavoritesStore(world.defaults).load({world.home}) != after) return fail("the next add did not end at [a, b]");
  if (rootPaths(world.store->snapshot().roots) != after) return fail("the next sync did not end at [a, b]");
  return 0;
}
