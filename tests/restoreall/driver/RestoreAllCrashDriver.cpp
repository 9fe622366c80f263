// A small program that runs Restore All over the real plan store, for the kill-at-every-point sweep. Its world
// is durable on disk in ROOT: two items ("items/1", "items/2") whose text is "changed" until their original icon
// is back ("original"), each replaced atomically (temporary file, fsync, rename); the plan store in
// ROOT/RestoreAll; an empty Finder icon backup store; the helper and every other store empty.
//
//   RestoreAllCrashDriver setup ROOT   both items changed, a pending plan naming them (an earlier interrupted run)
//   RestoreAllCrashDriver run ROOT     one Restore All run; exit 0 when it succeeded
//   RestoreAllCrashDriver verify ROOT  a run (finishing whatever was left) must succeed, then no plan file (nor journal) may be
//                                      left and both items must show their original icon
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "restoreall/IconRestoreAllController.h"
#include "CrashDriverRun.h"

namespace fs = std::filesystem;
using namespace quillet;
using restoreall::IconRestoreAllController;

namespace {

rules::RuleTargetIdentity identityOf(int item) { return rules::RuleTargetIdentity::fileSystem(1, item, 100, 0, 1); }

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeDurably(const fs::path& file, const std::string& text) {
  const fs::path temporary = file.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
    std::perror("write");
    std::exit(3);
  }
  ::close(fd);
  fs::rename(temporary, file);
  const int directory = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(directory);
  ::close(directory);
}

int runRestoreAll(const fs::path& root) {
  auto main = std::make_shared<platform::ManualMainExecutor>();
  platform::MainExecutor::setShared(main);
  auto coordinator = mutations::IconMutationCoordinator::make(*main);

  IconRestoreAllController::Dependencies d;
  fs::create_directories(root / "Preferences");
  d.defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet", root / "Preferences");
  d.planStore = std::make_shared<restoreall::IconRestoreAllPlanStore>(root / "RestoreAll");
  d.finderBackupStore = std::make_shared<finder::FinderIconBackupStore>(root / "FinderIconBackups");
  d.coordinator = coordinator.get();
  d.mainExecutor = main.get();
  restoreall::crashdriver::leaveTheRestEmpty(d);
  d.classify = [](const std::string& path) {
    rules::RuleTarget target;
    target.url = path;
    target.identity = identityOf(std::stoi(fs::path(path).filename().string()));
    return target;
  };
  d.restoreIcon = [](const std::string& path, const std::optional<std::string>&, finder::SystemIconRefreshDisposition,
                     IconRestoreAllController::HelperCompletion completion) {
    writeDurably(path, "original");
    completion(std::nullopt);
  };
  d.probeIndexedStoreWork = [] { return false; };

  return restoreall::crashdriver::runToItsEnd(std::move(d), *main, std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const fs::path root = argv[2];
  if (mode == "setup") {
    fs::remove_all(root);
    fs::create_directories(root / "items");
    std::vector<restoreall::IconRestoreAllDirectTarget> targets;
    for (int item : {1, 2}) {
      writeDurably(root / "items" / std::to_string(item), "changed");
      targets.push_back({identityOf(item), (root / "items" / std::to_string(item)).string(),
                         restoreall::IconRestoreAllDirectTarget::Source::finderBackup});
    }
    restoreall::IconRestoreAllPlanStore(root / "RestoreAll").createPlan(targets);
    return 0;
  }
  if (mode == "run") return runRestoreAll(root);
  if (mode == "verify") {
    if (const int status = runRestoreAll(root); status != 0) return status;
    for (const char* name : {"restore-all-v1.json", "restore-all-v1.backup.json", "restore-all-v1.journal"}) {
      if (fs::exists(root / "RestoreAll" / name)) {
        std::cerr << name << " is left\n";
        return 6;
      }
    }
    for (int item : {1, 2}) {
      if (readText(root / "items" / std::to_string(item)) != "original") {
        std::cerr << "item " << item << " lost its original icon\n";
        return 7;
      }
    }
    return 0;
  }
  return 2;
}
