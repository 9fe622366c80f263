#include "app/QuilletApplicationDependencies.h"

#include <exception>
#include <unistd.h>

#include "app/AppLog.h"
#include "app/LaunchMigrations.h"
#include "app/LaunchModes.h"
#include "app/stand_ins/AppearancePersistenceStandIn.h"
#include "app/stand_ins/FinderIconsStandIn.h"
#include "app/stand_ins/PrivilegedHelperClientStandIn.h"
#include "app/stand_ins/RuleModelStandIn.h"
#include "app/stand_ins/StartupReconciliationStandIn.h"
#include "app/stand_ins/SystemIconSupportStandIn.h"
#include "app/stand_ins/ThemeCatalogStandIn.h"

namespace quillet::app {

namespace si = stand_ins;

CompositionEnvironment CompositionEnvironment::live(
    std::optional<std::string> bundleIdentifier, platform::Paths paths,
    std::function<std::shared_ptr<platform::UserDefaults>()> standardDefaults) {
  CompositionEnvironment environment{std::move(bundleIdentifier), std::move(paths), platform::Paths::home(),
                                     static_cast<unsigned>(::getuid()), app::isRunningUnitTests(),
                                     std::move(standardDefaults), nullptr, &platform::MainExecutor::shared()};
  environment.makeBridge = [](std::string socketPath, si::BridgeRequestHandler handler) {
    return std::make_unique<si::QuilletMCPBridge>(std::move(socketPath), std::move(handler));
  };
  return environment;
}

namespace {

// Closures handed into the controllers; each passes its arguments through unchanged.
si::ApplicationIconApply applierApplicationIconApply() {
  return [](const std::filesystem::path& image, const std::filesystem::path& application, bool flag,
            const std::string& bundleIdentifier, si::RefreshDisposition refresh, si::ErrorCompletion completion) {
    si::applyApplicationIconWithIconManager(image, application, flag, bundleIdentifier, refresh,
                                            std::move(completion));
  };
}

si::ApplicationIconRestore applierApplicationIconRestore() {
  return [](const std::filesystem::path& application, const std::string& bundleIdentifier, bool flag,
            si::RefreshDisposition refresh, si::ErrorCompletion completion) {
    si::IconManager::restoreIconForLiveDependencies(application, bundleIdentifier, flag, refresh,
                                                    std::move(completion));
  };
}

si::ApplicationIconLegacyRecovery applierApplicationIconLegacyRecovery() {
  return [](const std::filesystem::path& application, const std::string& bundleIdentifier,
            const std::vector<std::filesystem::path>& candidates, si::ErrorCompletion completion) {
    si::recoverLegacyApplicationIcon(application, bundleIdentifier, candidates, std::move(completion));
  };
}

si::IconActionController::LegacyTargetHasCustomIcon legacyTargetHasCustomIconAdapter() {
  return [](const std::filesystem::path& url) { return si::FinderIconMetadata::inspect(url).hasCustomIcon; };
}

si::IconActionController::LegacyIconDataProvider legacyIconDataProviderAdapter() {
  return [](const std::filesystem::path& url) { return si::IconActionController::defaultLegacyIconDataProvider(url); };
}

si::IconActionController::DirectIconApplier directIconApplierAdapter() {
  return [](const std::filesystem::path& item, const std::filesystem::path& image, si::BoolCompletion completion) {
    si::IconActionController::defaultDirectIconApplier(item, image, std::move(completion));
  };
}

si::IconActionController::DirectIconRemover directIconRemoverAdapter() {
  return [](const std::filesystem::path& item, si::BoolCompletion completion) {
    si::IconActionController::defaultDirectIconRemover(item, std::move(completion));
  };
}

si::ThemeApplicationController::InstallIcon themeInstallIconAdapter() {
  return [](si::MarketplaceStore& marketplace, const si::RemoteIcon& icon, si::IconStorage& storage,
            si::MarketplaceIconInstallPolicy policy, si::PreparedThemeAssetCompletion completion) {
    marketplace.install(icon, storage, policy, std::move(completion));
  };
}

si::BridgeRequestHandler bridgeRequestHandler(std::shared_ptr<si::QuilletLibraryTools> tools,
                                              platform::MainExecutor* mainExecutor) {
  return [tools = std::move(tools), mainExecutor](nlohmann::json request, std::function<void(nlohmann::json)> reply) {
    mainExecutor->post([tools, request = std::move(request), reply = std::move(reply)] {
      reply(tools->callTool(request));
    });
  };
}

// The file-URL standardisation: ".", ".." and empty components resolved, no trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path) {
  if (path.is_absolute()) return standardizedAbsolutePath(path.string());
  return path.lexically_normal();
}

}  // namespace

si::IconTargetClassifier QuilletApplicationDependencies::makeLiveIconTargetClassifier(
    const std::filesystem::path& homeDirectory, const platform::Paths& paths) {
  const std::filesystem::path home = standardized(homeDirectory);
  si::IconTargetClassifier classifier;
  classifier.homeDirectory = home;
  classifier.rolePaths = {
      {home.string(), si::FolderRole::home},
      {standardized(home / "Desktop").string(), si::FolderRole::desktop},
      {standardized(home / "Documents").string(), si::FolderRole::documents},
      {standardized(home / "Downloads").string(), si::FolderRole::downloads},
      {standardized(paths.applications()).string(), si::FolderRole::applications},
      {standardized(home / "Applications").string(), si::FolderRole::userApplications},
  };
  classifier.installedApplicationSearchRoots =
      si::IconTargetClassifier::defaultInstalledApplicationSearchRoots(home, paths);
  classifier.fallbackInstalledApplicationURLResolver = [](const std::string& bundleIdentifier) {
    return si::spotlightApplicationQuery(bundleIdentifier);
  };
  return classifier;
}

si::IconRestoreAllPlanStore QuilletApplicationDependencies::makeRestoreAllPlanStore(
    const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths) {
  return si::IconRestoreAllPlanStore{si::restoreAllPlanDirectoryURL(bundleIdentifier, paths),
                                     "restore-all-v1.json",
                                     "restore-all-v1.backup.json",
                                     "restore-all-v1.lock",
                                     2'097'152,
                                     4096,
                                     4096};
}

std::shared_ptr<si::FinderIconBackupStore> QuilletApplicationDependencies::makeFinderIconBackupStore(
    const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths) {
  return std::make_shared<si::FinderIconBackupStore>(
      si::FinderIconBackupStore::defaultDirectoryURL(bundleIdentifier, paths), si::FinderIconBackupStore::atomicStateWriter,
      16'777'216, 25'165'824, 4096, "finder-icon-backups.lock");
}

QuilletApplicationDependencies::QuilletApplicationDependencies(bool maintenance, CompositionEnvironment environment)
    : environment_(std::move(environment)) {
  // 1. A maintenance run builds no store, opens no file and starts no server.
  if (maintenance) return;
  const std::optional<std::string>& bundleIdentifier = environment_.bundleIdentifier;
  const platform::Paths& paths = environment_.paths;
  const std::shared_ptr<platform::UserDefaults> defaults = environment_.standardDefaults();

  // 2-3. The library store loads its snapshot before anything else exists; then the navigation model.
  auto iconStorage = std::make_shared<si::IconStorage>(defaults, true);
  auto appModel = std::make_shared<AppModel>();

  // 4-5. The appearance applier with its closures into the Finder icon and system icon subsystems.
  const std::filesystem::path appearanceDirectory = si::AppearancePersistence::defaultDirectoryURL(bundleIdentifier, paths);
  auto applier = std::make_shared<si::AppearanceIconApplier>();
  applier->iconStorage = iconStorage;
  applier->appearanceDirectory = appearanceDirectory;
  applier->reconciliationBatchDepth = 0;
  applier->changedItemsByPath.clear();
  applier->systemRefreshBatch.reset();
  applier->allowsPrivilegedHelperRegistration = false;
  applier->applicationsAhead.clear();
  applier->isApplyAheadEnabled = true;
  applier->indexEpoch = [] { return si::SystemIconService::iconServicesIndexEpoch(); };
  applier->isPrivilegedHelperEnabled = [] { return si::PrivilegedHelperManager::shared().isHelperEnabled(); };
  applier->applicationIconApply = applierApplicationIconApply();
  applier->applicationIconRestore = applierApplicationIconRestore();
  applier->applicationIconLegacyRecovery = applierApplicationIconLegacyRecovery();

  // 6. The appearance persistence over the same directory.
  auto persistence =
      std::make_shared<si::AppearancePersistence>(si::AppearancePersistence::defaultDirectoryURL(bundleIdentifier, paths));

  // 7. The live target scanner.
  const std::filesystem::path home = standardized(environment_.homeDirectory);
  auto scanner = std::make_shared<si::LocalIconTargetScanner>(makeLiveIconTargetClassifier(home, paths), home, 100);

  // 8. The appearance store loads the appearance document here.
  auto appearanceStore = std::make_shared<si::AppearanceStore>(persistence, scanner, applier);

  // 9. The item controller; the main window connects its appearance store later.
  auto iconActions = std::make_shared<si::IconActionController>();
  iconActions->defaults = defaults;
  iconActions->legacyAssetDirectory =
      si::AppearancePersistence::defaultDirectoryURL(bundleIdentifier, paths) / "Assets";
  iconActions->legacyTargetHasCustomIcon = legacyTargetHasCustomIconAdapter();
  iconActions->legacyIconDataProvider = legacyIconDataProviderAdapter();
  iconActions->directIconApplier = directIconApplierAdapter();
  iconActions->directIconRemover = directIconRemoverAdapter();

  // 10. The theme controller; no daemon preflight in a test run.
  auto themeActions = std::make_shared<si::ThemeApplicationController>();
  themeActions->beginApprovalTransaction = si::ThemeApplicationController::defaultBeginApprovalTransaction;
  themeActions->loadAssignments = si::ThemeApplicationController::defaultLoadAssignments();
  themeActions->installIcons = si::ThemeApplicationController::defaultInstallIcons();
  themeActions->reconcile = si::ThemeApplicationController::defaultReconcile();
  themeActions->reconcileAll = si::ThemeApplicationController::defaultReconcileAll();
  themeActions->installIcon = themeInstallIconAdapter();
  if (!environment_.isRunningUnitTests) {
    themeActions->helperPreflight = si::ThemeApplicationController::defaultHelperPreflight();
  }

  // 11. Category icons with their live dependencies.
  si::CategoryIconController::Dependencies categoryDependencies =
      si::CategoryIconController::Dependencies::live(bundleIdentifier, paths);
  categoryDependencies.defaults = defaults;
  categoryDependencies.isHelperEnabled = [] { return si::PrivilegedHelperManager::shared().isHelperEnabled(); };
  categoryDependencies.beginApprovalTransaction = si::ThemeApplicationController::defaultBeginApprovalTransaction;
  categoryDependencies.writeManagedAsset = si::FinderIconBackupStore::atomicStateWriter;
  categoryDependencies.refreshesSystemProcesses = true;
  auto categoryController = std::make_shared<si::CategoryIconController>(std::move(categoryDependencies));

  // 12. Restore All reads any saved plan at construction.
  si::IconRestoreAllPlanStore planStore = makeRestoreAllPlanStore(bundleIdentifier, paths);
  std::shared_ptr<si::FinderIconBackupStore> backupStore = makeFinderIconBackupStore(bundleIdentifier, paths);
  auto restoreAllController =
      std::make_shared<si::IconRestoreAllController>(defaults, std::move(planStore), std::move(backupStore));

  // 13.
  normal_ = Normal{std::move(appModel),    std::move(iconStorage),        std::move(appearanceStore),
                   std::move(iconActions), std::move(themeActions),      std::move(categoryController),
                   std::move(restoreAllController)};

  // 14. The tool server, except in a test run.
  if (!environment_.isRunningUnitTests) startToolServer();
}

QuilletApplicationDependencies::~QuilletApplicationDependencies() = default;

void QuilletApplicationDependencies::startToolServer() {
  libraryTools_ = std::make_shared<si::QuilletLibraryTools>(normal_->iconStorage, normal_->appModel,
                                                           normal_->themeActions, si::MarketplaceStore::shared(),
                                                           std::function<void()>{});
  const std::string socketPath = si::mcpSocketPath(environment_.bundleIdentifier, environment_.userID);
  try {
    mcpBridge_ = environment_.makeBridge(socketPath, bridgeRequestHandler(libraryTools_, environment_.mainExecutor));
  } catch (const platform::ErrorException& error) {
    AppLog::app().error("Couldn’t start the local MCP connection: {}", {platform::pub(error.error().description)});
  } catch (const std::exception& error) {
    AppLog::app().error("Couldn’t start the local MCP connection: {}", {platform::pub(std::string(error.what()))});
  }
}

}  // namespace quillet::app
