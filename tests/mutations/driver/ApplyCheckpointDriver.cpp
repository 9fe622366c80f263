// Driver of the apply run's kill-at-every-point test. "setup DIR" makes a fresh scratch folder with two items;
// "apply DIR" applies a library icon to both (the applier succeeds in memory, so every durable step of the run
// is the controller's own: the checkpoints in the defaults, the manual overrides in the appearance state, the
// dropped records, the library's recents); "verify DIR" checks what a kill at any point left behind, then runs
// the apply again and checks that it completes.
//
// The checkpoints are taken in item order before any override is recorded, and a record is dropped only after
// its override was saved, so at every point: an item the run got to is findable (listed in the defaults or
// known to the appearance state), and when the second item is findable, the first is too.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QImage>

#include "library/IconStorage.h"
#include "mutations/IconActionController.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"
#include "support/CrashDriver.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

struct World {
  explicit World(const fs::path& dir) : dir(dir) {
    classifier = std::make_shared<rules::IconTargetClassifier>();
    classifier->homeDirectory = (dir / "home").string();
    classifier->installedApplicationSearchRoots = {(dir / "Applications").string()};
    rules::AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{(dir / "Applications").string()};
    auto persistence = std::make_shared<rules::AppearancePersistence>(dir / "Appearance", persistenceOptions);
    auto scanner = std::make_shared<rules::LocalIconTargetScanner>();
    scanner->classifier = *classifier;
    scanner->homeDirectory = classifier->homeDirectory;
    rules::AppearanceStore::Options options;
    options.ownershipSearchRoots = persistenceOptions.searchRoots;
    options.classifier = classifier;
    options.logSubsystem = "orvex.Quillet";
    options.mainExecutor = &main;
    store = std::make_shared<rules::AppearanceStore>(persistence, scanner, nullptr, options);
    defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", dir / "Preferences");
    libraryDefaults = std::make_shared<platform::UserDefaults>("orvex.Quillet.library", dir / "Preferences");
    library::IconStorage::Options storageOptions;
    storageOptions.startsBackgroundMaintenance = false;
    storageOptions.applicationSupportDirectory = dir / "Support";
    storageOptions.homeDirectory = dir / "home";
    storage = std::make_unique<library::IconStorage>(storageOptions, *libraryDefaults);
    coordinator = mutations::IconMutationCoordinator::make(main);

    mutations::IconActionController::Dependencies d;
    d.defaults = defaults;
    d.legacyAssetDirectory = dir / "Appearance" / "Assets";
    d.directIconApplier = [](fs::path, fs::path) -> QCoro::Task<bool> { co_return true; };
    d.directIconRemover = [](fs::path) -> QCoro::Task<bool> { co_return true; };
    d.makeClassifier = [c = classifier] { return *c; };
    d.allowNewApprovalCycles = [] {};
    d.coordinator = coordinator.get();
    d.mainExecutor = &main;
    d.notificationCenter = &center;
    d.logSubsystem = "orvex.Quillet";
    controller = mutations::IconActionController::make(d);
    controller->setAppearanceStore(store);
  }
  std::vector<fs::path> items() const { return {dir / "items" / "first.txt", dir / "items" / "second"}; }
  library::Icon icon() const {
    library::Icon icon;
    icon.id = "6F1A3C1E-0000-4000-8000-000000000001";
    icon.stringId = "icon-1";
    icon.localImageURLString = library::fileURLString((dir / "icon.png").string());
    return icon;
  }
  bool apply() {
    controller->applyIcon(icon(), items(), *storage);
    main.runPending();
    return !controller->isBusy() && controller->feedback().has_value();
  }
  bool listed(const fs::path& item) const {
    platform::UserDefaults reader("orvex.Quillet", dir / "Preferences");
    const auto array = reader.array(mutations::kModifiedFoldersKey);
    if (!array) return false;
    for (const auto& value : *array)
      if (const std::string* text = value.as<std::string>(); text && *text == item.string()) return true;
    return false;
  }
  bool hasOverride(const fs::path& item) const {
    for (const rules::ItemIconOverride& o : store->snapshot().itemOverrides)
      if (o.pathHint == item.string()) return true;
    return false;
  }

  fs::path dir;
  platform::ManualMainExecutor main;
  platform::NotificationCenter center;
  std::shared_ptr<rules::IconTargetClassifier> classifier;
  std::shared_ptr<rules::AppearanceStore> store;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::UserDefaults> libraryDefaults;
  std::unique_ptr<library::IconStorage> storage;
  std::shared_ptr<mutations::IconMutationCoordinator> coordinator;
  std::shared_ptr<mutations::IconActionController> controller;
};

int setup(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  for (const char* sub : {"home", "Applications", "items/second", "Preferences", "Support"}) fs::create_directories(dir / sub);
  std::ofstream(dir / "items" / "first.txt") << "first";
  QImage picture(16, 16, QImage::Format_ARGB32);
  picture.fill(0xff3366cc);
  return picture.save(QString::fromStdString((dir / "icon.png").string()), "PNG") ? 0 : 1;
}

int verify(const fs::path& dir) {
  {
    World world(dir);
    if (world.store->loadError()) {
      std::printf("the appearance state does not load: %s\n", world.store->loadError()->c_str());
      return 1;
    }
    const std::vector<fs::path> items = world.items();
    const bool firstFindable = world.listed(items[0]) || world.hasOverride(items[0]);
    const bool secondFindable = world.listed(items[1]) || world.hasOverride(items[1]);
    if (secondFindable && !firstFindable) {
      std::printf("the second item is recorded but the first was lost\n");
      return 1;
    }
  }
  // The next run is not blocked and ends with both overrides stored and no record left.
  World again(dir);
  if (!again.apply()) {
    std::printf("the next apply did not finish\n");
    return 1;
  }
  World after(dir);
  for (const fs::path& item : after.items()) {
    if (!after.hasOverride(item) || after.listed(item)) {
      std::printf("after the next apply %s is not recorded as an override alone\n", item.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testsupport::runDriverStep(argc, argv, {testsupport::DriverCommandLine::Order::stepThenFolder, 2, {}},
                                    {{"setup", setup},
                                     {"apply", [](const fs::path& dir) { return World(dir).apply() ? 0 : 1; }},
                                     {"verify", verify}});
}
