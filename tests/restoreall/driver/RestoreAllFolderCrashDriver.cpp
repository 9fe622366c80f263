// A small program that runs Restore All over real folders with Finder icons, for the kill-at-every-point sweep:
// the real icon manager, workspace and Finder icon backup store put the original icons back. Its world is ROOT:
// two folders under ROOT/home, "Plain" (no icon of its own: its restore clears the flag and removes the "Icon\r"
// carrier) and "Own" (a custom icon of its own: its restore writes its original carrier back), each with an icon
// applied by Quillet; the backups in ROOT/FinderIconBackups, the plan store in ROOT/RestoreAll.
//
//   RestoreAllFolderCrashDriver setup ROOT   the world, with both originals saved in ROOT/expected
//   RestoreAllFolderCrashDriver run ROOT     one Restore All run; exit 0 when it succeeded
//   RestoreAllFolderCrashDriver verify ROOT  a run (finishing whatever was left) must succeed; then no plan file
//                                            and no active backup may be left, and both folders must hold
//                                            exactly their original FinderInfo and carrier (none for "Plain"),
//                                            with no temporary carrier beside them
#include <QImage>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "finder/FinderIconBackupLock.h"
#include "finder/IconManager.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/Xattr.h"
#include "platform/qt/Workspace.h"
#include "restoreall/IconRestoreAllController.h"
#include "CrashDriverRun.h"
#include "rules/IconTargetClassifier.h"

namespace fs = std::filesystem;
using namespace quillet;
using restoreall::IconRestoreAllController;

namespace {

const char* const kFolders[] = {"Plain", "Own"};
const std::string kCarrier = platform::Workspace::kFolderIconFilename;

struct World {
  explicit World(const fs::path& root) : root(root) {
    main = std::make_shared<platform::ManualMainExecutor>();
    platform::MainExecutor::setShared(main);
    workspace = std::make_shared<platform::Workspace>(root / "side-store");
    finder::IconManager::Dependencies deps;
    deps.workspace = workspace;
    deps.backupDirectory = root / "FinderIconBackups";
    deps.mainBundlePath = (root / "Quillet.app").string();
    deps.mainExecutor = main.get();
    deps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
      return std::optional<std::string>();
    };
    iconManager = finder::IconManager::make(deps);
  }
  fs::path root;
  std::shared_ptr<platform::ManualMainExecutor> main;
  std::shared_ptr<platform::Workspace> workspace;
  std::shared_ptr<finder::IconManager> iconManager;
};

QImage pattern(int seed) {
  QImage image(48, 48, QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgba((x * seed) & 0xFF, (y * 7 + seed) & 0xFF, 90, 255));
  }
  return image;
}

std::optional<std::string> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

std::optional<std::string> finderInfo(const fs::path& folder) {
  const std::optional<platform::Bytes> value = platform::xattr::get(folder.string(), platform::xattr::kFinderInfo);
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

// "-" for an absent value, else "+" and the bytes.
std::string described(const std::optional<std::string>& value) { return value ? "+" + *value : "-"; }

int runRestoreAll(World& world) {
  const fs::path& root = world.root;
  auto coordinator = mutations::IconMutationCoordinator::make(*world.main);
  auto classifier = std::make_shared<rules::IconTargetClassifier>();
  classifier->homeDirectory = (root / "home").string();
  classifier->installedApplicationSearchRoots = {(root / "Applications").string()};

  IconRestoreAllController::Dependencies d;
  fs::create_directories(root / "Preferences");
  d.defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", root / "Preferences");
  d.planStore = std::make_shared<restoreall::IconRestoreAllPlanStore>(root / "RestoreAll");
  d.finderBackupStore = std::make_shared<finder::FinderIconBackupStore>(root / "FinderIconBackups");
  d.coordinator = coordinator.get();
  d.mainExecutor = world.main.get();
  restoreall::crashdriver::leaveTheRestEmpty(d);
  d.classify = [classifier](const std::string& path) { return classifier->classify(path, {}, true); };
  d.restoreIcon = [m = world.iconManager](const std::string& path, const std::optional<std::string>& bundleIdentifier,
                                          finder::SystemIconRefreshDisposition disposition,
                                          IconRestoreAllController::HelperCompletion completion) {
    m->restoreIcon(path, false, true, bundleIdentifier, false, disposition.batch,
                   finder::IconManager::ResultCompletion(std::move(completion)));
  };
  d.invalidateCachedImages = [m = world.iconManager](const std::string& path) { m->invalidateCachedImages(path); };
  d.probeIndexedStoreWork = [] { return true; };

  return restoreall::crashdriver::runToItsEnd(std::move(d), *world.main, std::chrono::seconds(60));
}

int setup(World& world) {
  const fs::path& root = world.root;
  fs::create_directories(root / "expected");
  const std::string icon = (root / "icon.png").string();
  if (!pattern(3).save(QString::fromStdString(icon), "PNG")) return 3;
  for (const char* name : kFolders) fs::create_directories(root / "home" / name);
  // "Own" has a custom icon of its own, set by another program before Quillet changed it.
  if (!world.workspace->setIcon(pattern(11), (root / "home" / "Own").string())) return 3;
  for (const char* name : kFolders) {
    const fs::path folder = root / "home" / name;
    writeFile(root / "expected" / (std::string(name) + ".finderinfo"), described(finderInfo(folder)));
    writeFile(root / "expected" / (std::string(name) + ".carrier"), described(readFile(folder / kCarrier)));
    bool applied = false;
    world.iconManager->applyIcon(icon, folder.string(), false, [&](bool ok) { applied = ok; });
    if (!applied) {
      std::cerr << "could not apply an icon to " << name << "\n";
      return 3;
    }
  }
  return 0;
}

int verify(World& world) {
  const fs::path& root = world.root;
  if (const int status = runRestoreAll(world); status != 0) return status;
  for (const char* name : {"restore-all-v1.json", "restore-all-v1.backup.json", "restore-all-v1.journal"}) {
    if (fs::exists(root / "RestoreAll" / name)) {
      std::cerr << name << " is left\n";
      return 6;
    }
  }
  finder::FinderIconBackupStore store(root / "FinderIconBackups");
  std::size_t active = 99;
  finder::withFinderIconBackupLock(store, [&] { active = store.activeBackupCandidates().size(); });
  if (active != 0) {
    std::cerr << active << " active backups are left\n";
    return 7;
  }
  for (const char* name : kFolders) {
    const fs::path folder = root / "home" / name;
    if (described(finderInfo(folder)) != readFile(root / "expected" / (std::string(name) + ".finderinfo"))) {
      std::cerr << name << ": the FinderInfo is not the original\n";
      return 8;
    }
    if (described(readFile(folder / kCarrier)) != readFile(root / "expected" / (std::string(name) + ".carrier"))) {
      std::cerr << name << ": the icon carrier is not the original (a stray or changed \"Icon\\r\")\n";
      return 9;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename() != kCarrier) {
        std::cerr << name << ": an unexpected entry is left: " << entry.path().filename() << "\n";
        return 10;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const fs::path root = argv[2];
  if (mode == "setup") {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  World world(root);
  if (mode == "setup") return setup(world);
  if (mode == "run") return runRestoreAll(world);
  if (mode == "verify") return verify(world);
  return 2;
}
