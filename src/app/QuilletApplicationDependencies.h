#pragma once
// The composition root: builds, once per process and in a fixed order, every long-lived object of a normal run,
// and then the in-application socket server of the tool server. A maintenance run builds nothing.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppModel.h"
#include "categories/CategoryIconController.h"
#include "mutations/IconActionController.h"
#include "mutations/ThemeApplicationController.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "restoreall/IconRestoreAllController.h"
#include "toolserver/QuilletLibraryTools.h"
#include "toolserver/QuilletMCPBridge.h"

namespace quillet::finder {
class AlertPresenter;
class FinderIconBackupStore;
class IconManager;
class SystemIconServiceInterface;
}  // namespace quillet::finder
namespace quillet::library {
class IconStorage;
}
namespace quillet::rules {
class AppearanceIconApplier;
class AppearanceStore;
class IconTargetClassifier;
class LocalIconTargetScanner;
}  // namespace quillet::rules

namespace quillet::app {

// What the composition root reads from the process; tests supply their own.
struct CompositionEnvironment {
  std::optional<std::string> bundleIdentifier;
  platform::Paths paths;
  std::filesystem::path homeDirectory;
  unsigned userID = 0;
  bool isRunningUnitTests = false;
  // The standard user defaults; asked for only in a normal run.
  std::function<std::shared_ptr<platform::UserDefaults>()> standardDefaults;
  // Starts the socket server; throws when it cannot.
  std::function<std::unique_ptr<toolserver::QuilletMCPBridge>(std::string socketPath,
                                                              toolserver::QuilletMCPRequestHandler handler)>
      makeBridge;
  // Where tool requests are performed (the main actor).
  platform::MainExecutor* mainExecutor = nullptr;
  // The modal alerts of the Finder icon roads; the window layer supplies its dialog. Without one, no failure
  // alert is shown and every confirmation is answered with its first button (Cancel).
  std::shared_ptr<finder::AlertPresenter> alerts;
  // The running application's bundle folder, when the program lies in one.
  std::optional<std::filesystem::path> mainBundlePath;
  // The system-icon service of the application icon roads; absent: the built-in one over the platform root.
  std::shared_ptr<finder::SystemIconServiceInterface> systemIcons;

  static CompositionEnvironment live(std::optional<std::string> bundleIdentifier, platform::Paths paths,
                                     std::function<std::shared_ptr<platform::UserDefaults>()> standardDefaults);
};

class QuilletApplicationDependencies final {
 public:
  struct Normal {
    std::shared_ptr<AppModel> appModel;
    std::shared_ptr<library::IconStorage> iconStorage;
    std::shared_ptr<rules::AppearanceStore> appearanceStore;
    // The store's applier, built with its closures into the icon manager and the system-icon service.
    std::shared_ptr<rules::AppearanceIconApplier> appearanceIconApplier;
    std::shared_ptr<mutations::IconActionController> iconActions;
    std::shared_ptr<mutations::ThemeApplicationController> themeActions;
    std::shared_ptr<categories::CategoryIconController> categoryController;
    std::shared_ptr<restoreall::IconRestoreAllController> restoreAllController;
  };

  // Never fails: a tool-server start failure is logged and absorbed. On the main thread.
  QuilletApplicationDependencies(bool maintenance, CompositionEnvironment environment);
  ~QuilletApplicationDependencies();

  const std::optional<Normal>& normal() const { return normal_; }
  // True while a store of the normal run still reads its saved state on its worker (the library, the
  // appearance document, the category overrides, the Restore All plan); each publishes its result on the main
  // actor.
  bool isReadingStores() const;
  // What this root was built from (its platform root, user Library, home folder and test-run flag): the window
  // layer builds its own parts over the same places.
  const CompositionEnvironment& environment() const { return environment_; }
  // The home folder of this root's user, standardised (the one its classifiers and scanners use).
  std::filesystem::path homeDirectory() const;
  // The tool server's socket; opened once the library has published what it read.
  const toolserver::QuilletMCPBridge* mcpBridge() const { return mcpBridge_.get(); }
  const std::shared_ptr<toolserver::QuilletLibraryTools>& libraryTools() const { return libraryTools_; }
  // The one icon manager of a normal run (absent in a maintenance run).
  const std::shared_ptr<finder::IconManager>& iconManager() const { return iconManager_; }
  // The objects this root built, by type name, in the order in which their construction finished.
  const std::vector<std::string>& constructionOrder() const { return constructionOrder_; }

  // The factories of the construction, exposed for their own tests.
  // The classifier of the current user: the role folders and search roots of homeDirectory, the Spotlight
  // lookup of installed applications as the fallback resolver.
  static rules::IconTargetClassifier makeLiveIconTargetClassifier(const std::filesystem::path& homeDirectory,
                                                                  const platform::Paths& paths);
  // The scanner over that classifier, with at most 100 issues per scan.
  static rules::LocalIconTargetScanner makeLiveTargetScanner(const std::filesystem::path& homeDirectory,
                                                             const platform::Paths& paths);
  static std::shared_ptr<restoreall::IconRestoreAllPlanStore> makeRestoreAllPlanStore(
      const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths);
  static std::shared_ptr<finder::FinderIconBackupStore> makeFinderIconBackupStore(
      const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths);
  // The icon manager with the live services of this user and platform root: the workspace (its side store in
  // the user's Caches), the system-icon service, the backup folder of makeFinderIconBackupStore, the running
  // bundle, the bundle identifier as log subsystem, and the application classification of homeDirectory.
  static std::shared_ptr<finder::IconManager> makeIconManager(const CompositionEnvironment& environment,
                                                              const std::filesystem::path& homeDirectory);

 private:
  void startToolServer();
  void openToolServerSocket();
  void built(std::string typeName) { constructionOrder_.push_back(std::move(typeName)); }

  CompositionEnvironment environment_;
  std::vector<std::string> constructionOrder_;
  std::optional<Normal> normal_;
  std::shared_ptr<finder::IconManager> iconManager_;
  std::shared_ptr<toolserver::QuilletLibraryTools> libraryTools_;
  std::unique_ptr<toolserver::QuilletMCPBridge> mcpBridge_;
  bool socketOpeningAsked_ = false;
  // Expires with this root; the library's signal that opens the socket checks it first.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quillet::app
