// quillet-finder-icon: sets and restores Finder custom icons the way the application does, for tests and
// diagnosis.
//
//   quillet-finder-icon apply <image.png> <item>
//       applies the image as the item's custom icon, keeping the item's original in the Finder icon backups.
//   quillet-finder-icon restore <item>
//       gives the item back its original icon. Every confirmation is answered with its confirming choice
//       ("Restore Anyway", "Use Default Icon").
//
// Exit 0 when the operation was done, 1 when it was not, 2 for a usage error. Locations come from the
// application's settings (QUILLET_PLATFORM_ROOT, QUILLET_USER_LIBRARY): the backups under Application Support
// of the user Library, the workspace's side store beside them. Alerts are printed on standard error. An
// application with a saved system-icon override goes through the application's system-icon service (and so its
// privileged helper), as it does in the application.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "finder/AlertPresenter.h"
#include "finder/FinderIconBackupStore.h"
#include "finder/IconManager.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/qt/Workspace.h"
#include "systemicons/restore/FinderRoadsRestore.h"
#include "ToolArguments.h"

namespace finder = quillet::finder;
namespace platform = quillet::platform;

namespace {

// Prints each alert and chooses the confirming (last) button of a question; a plain alert has only "OK".
class ConfirmingAlerts final : public finder::AlertPresenter {
 public:
  int runModal(const finder::AlertRequest& request) override {
    std::cerr << request.messageText << ": " << request.informativeText << "\n";
    return request.buttons.size() >= 2 ? static_cast<int>(request.buttons.size()) - 1 : 0;
  }
};

int usage() {
  std::cerr << "usage: quillet-finder-icon apply <image.png> <item>\n"
               "       quillet-finder-icon restore <item>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<quillet::tools::FinderIconCommand> command =
      quillet::tools::parseFinderIconArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!command) return usage();

  // Relative arguments name files of the working directory.
  const auto absolute = [](const std::string& argument) { return std::filesystem::absolute(argument).lexically_normal().string(); };
  const platform::Paths paths = platform::Paths::fromEnvironment();
  // This thread is the main thread, for the icon manager and for the system-icon service's completions.
  const auto mainExecutorOwner = std::make_shared<platform::ManualMainExecutor>();
  platform::ManualMainExecutor& mainExecutor = *mainExecutorOwner;
  platform::MainExecutor::setShared(mainExecutorOwner);
  finder::IconManager::Dependencies dependencies;
  dependencies.workspace = std::make_shared<platform::Workspace>(paths);
  dependencies.alerts = std::make_shared<ConfirmingAlerts>();
  dependencies.systemIcons = quillet::systemicons::makeSystemIconService(paths);
  dependencies.backupDirectory = finder::FinderIconBackupStore::defaultDirectoryURL(std::nullopt, paths);
  dependencies.mainExecutor = &mainExecutor;
  const std::shared_ptr<finder::IconManager> manager = finder::IconManager::make(std::move(dependencies));

  std::optional<bool> done;
  if (command->apply) {
    manager->applyIcon(absolute(command->image), absolute(command->item), true, [&](bool ok) { done = ok; });
  } else {
    manager->restoreIcon(absolute(command->item), true, false, std::nullopt, false, nullptr,
                         finder::IconManager::ResultCompletion([&](finder::IconManager::Result result) {
                           if (result) std::cerr << result->description << "\n";
                           done = !result.has_value();
                         }));
  }
  // Files and folders complete before the call returns; an application's system-icon road completes later.
  mainExecutor.runUntil([&] { return done.has_value(); }, std::chrono::seconds(60));
  if (!done) {
    std::cerr << "The operation did not complete in time.\n";
    return 1;
  }
  return *done ? 0 : 1;
}
