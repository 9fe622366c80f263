// Runs one automatic reapply pass of the category icon controller in a process of its own, so that a render that
// never returns can be a real crash: with QUILLET_TEST_RENDER_CRASH=1 the render ends the process at once.
//   category_render_driver <root> <system version>
// The layout under <root> is the test fixture's: Support/Quillet/CategoryIcons (with BridgeCrashMarkers) and
// Preferences. Prints "renders=<n>" after the pass; installs succeed at once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "categories/CategoryIconController.h"
#include "platform/Dispatch.h"

using namespace quillet;
using namespace quillet::categories;

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::filesystem::path root = argv[1];
  const std::string version = argv[2];
  const bool crashes = std::getenv("QUILLET_TEST_RENDER_CRASH") != nullptr;
  platform::ManualMainExecutor main;
  auto coordinator = mutations::IconMutationCoordinator::make(main);
  auto defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", root / "Preferences");
  const std::filesystem::path icons = root / "Support" / "Quillet" / "CategoryIcons";
  int renders = 0;
  CategoryIconController::Dependencies d;
  d.defaults = defaults;
  d.iconsDirectory = [icons]() -> std::optional<std::filesystem::path> { return icons; };
  d.currentOS = [version] { return version; };
  d.isHelperEnabled = [] { return true; };
  d.isApprovalRecoveryActive = [] { return false; };
  d.beginApprovalTransaction = [] {};
  d.prewarm = [](const std::string&) {};
  d.renderEntries = [&](const QImage&, const std::string&) {
    ++renders;
    if (crashes) ::_exit(9);  // the render never comes back
    return CategoryIconController::Entries{{"0A0B0C0D-0000-0000-0000-000000000001", platform::Bytes{1}}};
  };
  d.installEntries = [](CategoryIconController::Entries, const std::string&, bool,
                        CategoryIconController::Completion completion) { completion(std::nullopt); };
  d.restoreEntries = [](const std::string&, bool, CategoryIconController::Completion completion) {
    completion(std::nullopt);
  };
  d.writeManagedAsset = OverridePersistence::defaultWriteManagedAsset;
  d.reapplyMarkerStore = [icons, defaults] {
    return systemicons::SystemIconReapplyMarkerStore(icons / kMarkerDirectoryName, defaults, kMarkerLegacyKeyPrefix,
                                                     16384);
  };
  d.refreshesSystemProcesses = false;
  d.coordinator = coordinator.get();
  d.mainExecutor = &main;
  auto controller = CategoryIconController::make(std::move(d));
  controller->reapplyIfNeeded();
  if (!main.runUntil([&] { return !controller->isReapplying(); }, std::chrono::seconds(20))) return 2;
  std::printf("renders=%d\n", renders);
  return 0;
}
