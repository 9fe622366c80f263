#include "app/QuilletApplicationDependencies.h"

#include <exception>
#include <unistd.h>

#include "app/AppLog.h"
#include "app/LaunchModes.h"
#include "app/QuilletStartupReconciliationCoordinator.h"
#include "catalog/MarketplaceStore.h"
#include "finder/AlertPresenter.h"
#include "finder/ApplicationFoldersManager.h"
#include "finder/FinderIconBackupStore.h"
#include "finder/FinderIconMetadata.h"
#include "finder/IconManager.h"
#include "library/IconStorage.h"
#include "platform/qt/Workspace.h"
#include "platform/Spotlight.h"
#include "applier/AppearanceIconApplier.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"
#include "rules/SpotlightQuery.h"
#include "systemicons/restore/FinderRoadsRestore.h"
#include "systemicons/support/HelperApprovalSettings.h"
#include "systemicons/support/IndexEpoch.h"
#include "systemicons/apply/LegacyCacheRecovery.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/apply/SystemIconService.h"
#include "systemicons/apply/SystemIconServiceAdapter.h"

namespace quillet::app {

CompositionEnvironment CompositionEnvironment::live(
    std::optional<std::string> bundleIdentifier, platform::Paths paths,
    std::function<std::shared_ptr<platform::UserDefaults>()> standardDefaults) {
  CompositionEnvironment environment{std::move(bundleIdentifier), std::move(paths), platform::Paths::home(),
                                     static_cast<unsigned>(::getuid()), app::isRunningUnitTests(),
                                     std::move(standardDefaults), nullptr, &platform::MainExecutor::shared(),
                                     nullptr, std::nullopt, nullptr};
  environment.makeBridge = [executor = environment.mainExecutor](std::string socketPath,
                                                                 toolserver::QuilletMCPRequestHandler handler) {
    // The socket lives in a folder only this user can enter, so that nobody else can take its name first.
    toolserver::prepareMCPSocketDirectory(std::filesystem::path(socketPath).parent_path().string(), ::getuid());
    toolserver::QuilletMCPBridge::Options options{executor};
    options.screen = toolserver::screenToolCall;  // refused calls never reach the main actor
    return std::make_unique<toolserver::QuilletMCPBridge>(std::move(socketPath), std::move(handler),
                                                          std::move(options));
  };
  return environment;
}

namespace {

// The theme controller's reconciliations in a real run: they wait for the start-up replay first, so a theme
// never changes icons while the launch pass still settles the saved ones.
QCoro::Task<rules::AppearanceReconciliationReport> reconcileApplicationsAfterStartupReplay(
    rules::AppearanceStore& store, std::set<std::string> bundleIdentifiers, bool allowsRegistration) {
  co_await QuilletStartupReconciliationCoordinator::shared().waitForStartupReapply();
  co_return co_await store.reconcileApplications(std::move(bundleIdentifiers), allowsRegistration);
}

QCoro::Task<rules::AppearanceReconciliationReport> reconcileAllAfterStartupReplay(rules::AppearanceStore& store,
                                                                                 bool allowsRegistration) {
  co_await QuilletStartupReconciliationCoordinator::shared().waitForStartupReapply();
  co_return co_await store.reconcile(rules::AppearanceReconciliationScope::all(), allowsRegistration);
}

// The socket server calls this on the main actor; the library tools' result goes back unchanged.
toolserver::QuilletMCPRequestHandler bridgeRequestHandler(std::shared_ptr<toolserver::QuilletLibraryTools> tools) {
  return [tools = std::move(tools)](nlohmann::json request, std::function<void(nlohmann::json)> reply) {
    tools->callTool(std::move(request)).then([reply = std::move(reply)](nlohmann::json result) { reply(std::move(result)); });
  };
}

// The tools' fresh scan of the application folders through the shared manager, which keeps the result.
void scanApplicationFolders(std::function<void(std::vector<std::string>)> completion) {
  finder::ApplicationFoldersManager& manager = finder::ApplicationFoldersManager::shared();
  manager.reloadCombinedApplications(
      [&manager, completion = std::move(completion)] { completion(manager.combinedApplications()); });
}


// The file-URL standardisation: ".", ".." and empty components resolved, no trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path) {
  if (path.is_absolute()) return rules::standardizedPath(path.string());
  return path.lexically_normal();
}

std::string standardizedText(const std::filesystem::path& path) { return standardized(path).string(); }

}  // namespace

rules::IconTargetClassifier QuilletApplicationDependencies::makeLiveIconTargetClassifier(
    const std::filesystem::path& homeDirectory, const platform::Paths& paths) {
  const std::string home = standardizedText(homeDirectory);
  rules::IconTargetClassifier classifier;
  classifier.homeDirectory = home;
  classifier.rolePaths = {
      {home, rules::FolderRole::home},
      {standardizedText(home + "/Desktop"), rules::FolderRole::desktop},
      {standardizedText(home + "/Documents"), rules::FolderRole::documents},
      {standardizedText(home + "/Downloads"), rules::FolderRole::downloads},
      {standardizedText(paths.applications()), rules::FolderRole::applications},
      {standardizedText(home + "/Applications"), rules::FolderRole::userApplications},
  };
  classifier.installedApplicationSearchRoots = rules::defaultInstalledApplicationSearchRoots(home, paths);
  classifier.safariPaths = rules::safariSystemVolumePaths(paths);
  // The Spotlight lookup: its index is the application bundles below the search roots, walked per query.
  auto index = std::make_shared<platform::spotlight::ApplicationBundleIndex>(classifier.installedApplicationSearchRoots,
                                                                             classifier.safariPaths);
  classifier.fallbackInstalledApplicationURLResolver = [index](const std::string& bundleIdentifier) {
    return rules::spotlightApplicationQuery(bundleIdentifier, *index);
  };
  return classifier;
}

rules::LocalIconTargetScanner QuilletApplicationDependencies::makeLiveTargetScanner(
    const std::filesystem::path& homeDirectory, const platform::Paths& paths) {
  rules::LocalIconTargetScanner scanner;
  scanner.classifier = makeLiveIconTargetClassifier(homeDirectory, paths);
  scanner.homeDirectory = scanner.classifier.homeDirectory;
  scanner.maximumIssues = 100;
  // Where every installed application is looked for when a scan wants them all.
  scanner.discoveryFolders = {standardizedText(paths.applications()),
                              standardizedText(scanner.homeDirectory + "/Applications"),
                              standardizedText(paths.systemApplications()),
                              standardizedText(paths.systemApplications() / "Utilities"),
                              standardizedText(paths.resolve("/System/Library/CoreServices"))};
  return scanner;
}

std::shared_ptr<restoreall::IconRestoreAllPlanStore> QuilletApplicationDependencies::makeRestoreAllPlanStore(
    const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths) {
  return std::make_shared<restoreall::IconRestoreAllPlanStore>(
      QuilletStartupReconciliationCoordinator::restoreAllPlanDirectoryURL(bundleIdentifier, paths));
}

// The limits (16 MiB of PNG, 24 MiB per record, 4096 state files) and the lock file name
// "finder-icon-backups.lock" are the store's own fixed values.
std::shared_ptr<finder::FinderIconBackupStore> QuilletApplicationDependencies::makeFinderIconBackupStore(
    const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths) {
  return std::make_shared<finder::FinderIconBackupStore>(
      finder::FinderIconBackupStore::defaultDirectoryURL(bundleIdentifier, paths),
      finder::FinderIconBackupStore::defaultStateWriter);
}

std::shared_ptr<finder::IconManager> QuilletApplicationDependencies::makeIconManager(
    const CompositionEnvironment& environment, const std::filesystem::path& homeDirectory) {
  const platform::Paths& paths = environment.paths;
  // Which application a target is, judged with this user's folders and this platform root.
  auto classifier = std::make_shared<const rules::IconTargetClassifier>(
      makeLiveIconTargetClassifier(homeDirectory, paths));
  finder::IconManager::Dependencies dependencies;
  // The workspace keeps icons too large for an attribute in its side store under Application Support (and
  // still reads the one earlier builds kept under Caches).
  dependencies.workspace = std::make_shared<platform::Workspace>(paths);
  dependencies.alerts = environment.alerts;
  dependencies.systemIcons = environment.systemIcons ? environment.systemIcons : systemicons::makeSystemIconService(paths);
  dependencies.backupDirectory =
      finder::FinderIconBackupStore::defaultDirectoryURL(environment.bundleIdentifier, paths);
  if (environment.mainBundlePath) dependencies.mainBundlePath = environment.mainBundlePath->string();
  dependencies.logSubsystem = AppLog::subsystemFor(environment.bundleIdentifier);
  dependencies.classifyApplicationBundle = [classifier](const std::string& url,
                                                        const std::optional<std::string>& expected)
      -> std::optional<std::string> {
    try {
      return classifier->applicationGeneration(url, expected).first;
    } catch (...) {
      return std::nullopt;
    }
  };
  dependencies.applicationContext = [classifier](const std::string& url,
                                                 const std::optional<std::string>& bundleIdentifier)
      -> std::optional<finder::FinderIconApplicationContext> {
    if (!bundleIdentifier) return std::nullopt;
    auto [bundle, generation] = classifier->applicationGeneration(url, bundleIdentifier);
    return finder::FinderIconApplicationContext{std::move(bundle), generation};
  };
  dependencies.mainExecutor = environment.mainExecutor;
  return finder::IconManager::make(std::move(dependencies));
}

QuilletApplicationDependencies::QuilletApplicationDependencies(bool maintenance, CompositionEnvironment environment)
    : environment_(std::move(environment)) {
  // 1. A maintenance run builds no store, opens no file and starts no server.
  if (maintenance) return;
  const std::optional<std::string>& bundleIdentifier = environment_.bundleIdentifier;
  const platform::Paths& paths = environment_.paths;
  const std::filesystem::path home = standardized(environment_.homeDirectory);
  const std::shared_ptr<platform::UserDefaults> defaults = environment_.standardDefaults();

  // 2. The library store reads its snapshot on a worker of its own (another process may hold the library's
  // lock for as long as it likes; the window must not wait for it) and then starts the background maintenance
  // of its managed folder. It keeps a reference to the defaults, which live as long as it does.
  library::IconStorage::Options storageOptions;
  storageOptions.startsBackgroundMaintenance = true;
  storageOptions.loadsInBackground = true;
  storageOptions.applicationSupportDirectory = paths.userApplicationSupport();
  storageOptions.bundleIdentifier = bundleIdentifier;
  storageOptions.homeDirectory = home;
  std::shared_ptr<library::IconStorage> iconStorage(
      new library::IconStorage(std::move(storageOptions), *defaults),
      [defaults](library::IconStorage* storage) { delete storage; });
  built("IconStorage");

  // 3. The navigation model.
  auto appModel = std::make_shared<AppModel>();
  built("AppModel");

  // 4-5. The icon manager, built once, and the appearance applier with its closures into the Finder icon and
  // system icon subsystems.
  iconManager_ = makeIconManager(environment_, home);
  // The system-icon service shows its failure alerts with the window layer's dialog and empties this icon
  // manager's image cache when an operation ends.
  systemicons::SystemIconService::setAlertPresenter(environment_.alerts);
  std::weak_ptr<finder::IconManager> weakManager = iconManager_;
  systemicons::SystemIconService::setOutcomeImageCache(
      [weakManager](const std::string& fileURL) {
        if (auto manager = weakManager.lock()) manager->invalidateCachedImages(fileURL);
      },
      [weakManager] {
        if (auto manager = weakManager.lock()) manager->removeAllCachedImages();
      });
  built("IconManager");
  const std::filesystem::path appearanceDirectory =
      rules::AppearancePersistence::defaultDirectoryURL(bundleIdentifier, paths);
  rules::AppearanceIconApplier::Configuration applierConfiguration;
  applierConfiguration.iconStorage = iconStorage;
  applierConfiguration.appearanceDirectory = appearanceDirectory;
  applierConfiguration.iconManager = iconManager_;
  applierConfiguration.applicationIconApply = rules::AppearanceIconApplier::applicationIconApplyBody(iconManager_);
  applierConfiguration.applicationIconRestore = rules::AppearanceIconApplier::applicationIconRestoreBody(iconManager_);
  applierConfiguration.applicationIconLegacyRecovery = rules::AppearanceIconApplier::applicationIconLegacyRecoveryBody();
  applierConfiguration.isPrivilegedHelperEnabled = [] {
    return systemicons::PrivilegedHelperManager::shared().isHelperEnabled();
  };
  applierConfiguration.indexEpoch = [] { return systemicons::iconServicesIndexEpoch(); };
  applierConfiguration.isApplyAheadEnabled = true;
  applierConfiguration.mainExecutor = environment_.mainExecutor;
  applierConfiguration.logSubsystem = AppLog::subsystemFor(bundleIdentifier);
  std::shared_ptr<rules::AppearanceIconApplier> applier = rules::AppearanceIconApplier::make(std::move(applierConfiguration));
  built("AppearanceIconApplier");

  // 6. The appearance persistence over the same directory; it touches no file until the store loads. Its
  // eligible application folders are those of this user and platform root.
  const std::vector<std::string> ownershipSearchRoots = rules::defaultInstalledApplicationSearchRoots(home.string(), paths);
  const std::vector<std::string> safariPaths = rules::safariSystemVolumePaths(paths);
  rules::AppearancePersistence::Options persistenceOptions;
  persistenceOptions.searchRoots = ownershipSearchRoots;
  persistenceOptions.safariPaths = safariPaths;
  auto persistence = std::make_shared<rules::AppearancePersistence>(
      rules::AppearancePersistence::defaultDirectoryURL(bundleIdentifier, paths), std::move(persistenceOptions));
  built("AppearancePersistence");

  // 7. The live target scanner.
  auto scanner = std::make_shared<rules::LocalIconTargetScanner>(makeLiveTargetScanner(home, paths));
  built("LocalIconTargetScanner");

  // 8. The appearance store starts reading the appearance document here, on a worker of its own, and publishes
  // it on the main actor. It checks the ledger ownership with the persistence's folders and reads root
  // bookmarks as the scanner does; it applies icons with the applier above.
  rules::AppearanceStore::Options storeOptions;
  storeOptions.ownershipSearchRoots = ownershipSearchRoots;
  storeOptions.safariPaths = safariPaths;
  storeOptions.bookmarkResolver = scanner->bookmarkResolver;
  storeOptions.classifier = std::make_shared<const rules::IconTargetClassifier>(scanner->classifier);
  storeOptions.logSubsystem = AppLog::subsystemFor(bundleIdentifier);
  storeOptions.loadsInBackground = true;
  auto appearanceStore =
      std::make_shared<rules::AppearanceStore>(persistence, scanner, applier, std::move(storeOptions));
  built("AppearanceStore");

  // 9. The item controller with its production closures: the icon manager's roads, the FinderInfo check, the
  // workspace's icon snapshot and the classifier of this user and platform root. The main window connects its
  // appearance store later.
  mutations::IconActionController::Dependencies iconActionDependencies;
  iconActionDependencies.defaults = defaults;
  iconActionDependencies.legacyAssetDirectory = appearanceDirectory / "Assets";
  iconActionDependencies.iconManager = iconManager_;
  iconActionDependencies.workspace = std::make_shared<platform::Workspace>(paths);
  iconActionDependencies.makeClassifier = [home, paths] { return makeLiveIconTargetClassifier(home, paths); };
  iconActionDependencies.mainExecutor = environment_.mainExecutor;
  iconActionDependencies.logSubsystem = AppLog::subsystemFor(bundleIdentifier);
  auto iconActions = mutations::IconActionController::make(std::move(iconActionDependencies));
  built("IconActionController");

  // 10. The theme controller with its default closures and the classifier of this user and platform root; no
  // daemon preflight in a test run.
  using ThemeController = mutations::ThemeApplicationController;
  ThemeController::Dependencies themeDependencies;
  themeDependencies.installIcons = ThemeController::defaultInstallIcons();
  if (!environment_.isRunningUnitTests) {
    themeDependencies.helperPreflight = ThemeController::defaultHelperPreflight();
    themeDependencies.reconcile = reconcileApplicationsAfterStartupReplay;
    themeDependencies.reconcileAll = reconcileAllAfterStartupReplay;
  }
  themeDependencies.makeClassifier = [home, paths](bool withSpotlightFallback) {
    rules::IconTargetClassifier classifier = makeLiveIconTargetClassifier(home, paths);
    if (!withSpotlightFallback) classifier.fallbackInstalledApplicationURLResolver = nullptr;
    return classifier;
  };
  themeDependencies.mainExecutor = environment_.mainExecutor;
  themeDependencies.logSubsystem = AppLog::subsystemFor(bundleIdentifier);
  auto themeActions = ThemeController::make(std::move(themeDependencies));
  built("ThemeApplicationController");

  // 11. Category icons with their live dependencies (the real approval coordinator among them); the saved
  // overrides are read on a worker of the controller and published on the main actor.
  categories::CategoryIconController::Dependencies categoryDependencies =
      categories::CategoryIconController::Dependencies::live(bundleIdentifier, paths, defaults);
  categoryDependencies.mainExecutor = environment_.mainExecutor;
  categoryDependencies.loadsInBackground = true;
  auto categoryController = categories::CategoryIconController::make(std::move(categoryDependencies));
  built("CategoryIconController");

  // 12. Restore All reads any saved plan on a worker of the controller, keeping Restore All armed until it knows.
  // Its run waits for the start-up replay of saved application icons first.
  std::shared_ptr<restoreall::IconRestoreAllPlanStore> planStore = makeRestoreAllPlanStore(bundleIdentifier, paths);
  std::shared_ptr<finder::FinderIconBackupStore> backupStore = makeFinderIconBackupStore(bundleIdentifier, paths);
  built("FinderIconBackupStore");
  restoreall::IconRestoreAllController::Dependencies restoreAllDependencies =
      restoreall::IconRestoreAllController::Dependencies::live(
          defaults, std::move(planStore), std::move(backupStore), iconManager_,
          [home, paths] { return makeLiveIconTargetClassifier(home, paths); }, bundleIdentifier, paths, home);
  restoreAllDependencies.waitForStartupReapply = []() -> QCoro::Task<void> {
    co_await QuilletStartupReconciliationCoordinator::shared().waitForStartupReapply();
  };
  restoreAllDependencies.mainExecutor = environment_.mainExecutor;
  restoreAllDependencies.logSubsystem = AppLog::subsystemFor(bundleIdentifier);
  restoreAllDependencies.loadsPlanInBackground = true;
  auto restoreAllController = restoreall::IconRestoreAllController::make(std::move(restoreAllDependencies));
  built("IconRestoreAllController");

  // 13.
  normal_ = Normal{std::move(appModel),       std::move(iconStorage),  std::move(appearanceStore),
                   std::move(applier),        std::move(iconActions),  std::move(themeActions),
                   std::move(categoryController), std::move(restoreAllController)};

  // 14. The tool server, except in a test run. Its tools answer from the library's lists, so its socket opens
  // once the library has published what it read (at once when it already has).
  if (!environment_.isRunningUnitTests) startToolServer();
}

QuilletApplicationDependencies::~QuilletApplicationDependencies() = default;

bool QuilletApplicationDependencies::isReadingStores() const {
  if (!normal_) return false;
  return normal_->iconStorage->isLoading() || normal_->appearanceStore->isLoading() ||
         normal_->categoryController->isLoading() || normal_->restoreAllController->isLoadingPlan();
}

std::filesystem::path QuilletApplicationDependencies::homeDirectory() const {
  return standardized(environment_.homeDirectory);
}

void QuilletApplicationDependencies::startToolServer() {
  std::shared_ptr<AppModel> appModel = normal_->appModel;
  libraryTools_ = std::make_shared<toolserver::QuilletLibraryTools>(
      normal_->iconStorage,
      [appModel](std::optional<std::int64_t> localThemeID) {
        appModel->send(AppModel::Intent::showLocalLibrary(localThemeID));
      },
      [themeActions = normal_->themeActions, storage = normal_->iconStorage](library::RemoteTheme theme,
                                                                            bool previewOnly) {
        return themeActions->prepareCatalogThemeImport(std::move(theme), catalog::MarketplaceStore::shared(),
                                                       *storage, previewOnly);
      },
      catalog::MarketplaceStore::shared(), nullptr, scanApplicationFolders,
      *environment_.mainExecutor);
  built("QuilletLibraryTools");
  library::IconStorage* storage = normal_->iconStorage.get();
  if (!storage->isLoading()) return openToolServerSocket();
  QObject::connect(storage, &library::IconStorage::loadingChanged, storage,
                   [this, alive = std::weak_ptr<int>(alive_), storage] {
                     if (alive.expired() || storage->isLoading() || socketOpeningAsked_) return;
                     openToolServerSocket();
                   });
}

void QuilletApplicationDependencies::openToolServerSocket() {
  socketOpeningAsked_ = true;
  const std::string socketPath = toolserver::mcpSocketPath(
      environment_.bundleIdentifier, environment_.userID, toolserver::mcpSocketDirectory(environment_.userID));
  std::optional<std::string> failure;
  try {
    mcpBridge_ = environment_.makeBridge(socketPath, bridgeRequestHandler(libraryTools_));
    built("QuilletMCPBridge");
  } catch (const platform::ErrorException& error) {
    failure = error.error().description;
  } catch (const std::exception& error) {
    failure = std::string(error.what());
  }
  if (!failure) return;
  AppLog::app().error("Couldn’t start the local MCP connection: {}", {platform::pub(*failure)});
  // Whoever holds the socket's name (its folder or the socket) is named, so that it can be cleared.
  if (const std::optional<std::string> taken = toolserver::takenMCPSocketName(socketPath, environment_.userID)) {
    AppLog::app().error("The local MCP connection’s name is taken: {}", {platform::pub(*taken)});
  }
}

}  // namespace quillet::app
