#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "app/QuilletApplicationDependencies.h"
#include "app/TempDirectory.h"
#include "app/stand_ins/SystemIconSupportStandIn.h"
#include "library/IconStorage.h"
#include "platform/Logger.h"
#include "rules/AppearancePersistence.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;
namespace si = stand_ins;
using rules::FolderRole;

class CompositionRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library store hands its maintenance results to the shared main executor: make it this test's.
    platform::MainExecutor::setShared(executor_);
    fs::create_directories(systemRoot());
    fs::create_directories(userLibrary());
    fs::create_directories(home());
  }

  void TearDown() override {
    for (auto& dependencies : built_) settle(*dependencies);
    built_.clear();
  }

  fs::path systemRoot() const { return root_.path() / "system"; }
  fs::path userLibrary() const { return root_.path() / "user" / "Library"; }
  fs::path home() const { return root_.path() / "home" / "me"; }
  fs::path support() const { return userLibrary() / "Application Support"; }
  fs::path appearance() const { return support() / "Quillet" / "Appearance"; }

  CompositionEnvironment environment(bool testRun, std::optional<std::string> identifier = "orvex.Quillet") {
    CompositionEnvironment result{std::move(identifier), platform::Paths(systemRoot(), userLibrary()), home() / ".",
                                  501, testRun, nullptr, nullptr, executor_.get()};
    result.standardDefaults = [this] {
      ++defaultsRequests_;
      return std::make_shared<platform::UserDefaults>("orvex.Quillet", userLibrary() / "Preferences");
    };
    result.makeBridge = [this](std::string path, si::BridgeRequestHandler handler) {
      if (bridgeFailure_) throw platform::ErrorException(*bridgeFailure_);
      handler_ = handler;
      return std::make_unique<si::QuilletMCPBridge>(std::move(path), std::move(handler));
    };
    return result;
  }

  QuilletApplicationDependencies& build(bool maintenance, CompositionEnvironment environment) {
    built_.push_back(std::make_unique<QuilletApplicationDependencies>(maintenance, std::move(environment)));
    return *built_.back();
  }

  // Lets the library store's first pass over its managed folder come back before the folders go away.
  void settle(const QuilletApplicationDependencies& dependencies) {
    if (!dependencies.normal()) return;
    const library::IconStorage& storage = *dependencies.normal()->iconStorage;
    executor_->runUntil([&] { return storage.maintenanceScansReceived() > 0; }, std::chrono::seconds(20));
  }

  quillet::testing::TempDirectory root_;
  std::shared_ptr<platform::ManualMainExecutor> executor_ = std::make_shared<platform::ManualMainExecutor>();
  std::vector<std::unique_ptr<QuilletApplicationDependencies>> built_;
  int defaultsRequests_ = 0;
  std::optional<platform::Error> bridgeFailure_;
  si::BridgeRequestHandler handler_;
};

void writeApplication(const fs::path& bundle, const std::string& identifier) {
  fs::create_directories(bundle / "Contents");
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
      << "<string>" << identifier << "</string></dict></plist>\n";
}

TEST_F(CompositionRoot, BuildsTheObjectsInTheirFixedOrder) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(false));
  EXPECT_EQ(dependencies.constructionOrder(),
            (std::vector<std::string>{"IconStorage", "AppModel", "AppearanceIconApplier", "AppearancePersistence",
                                      "LocalIconTargetScanner", "AppearanceStore", "IconActionController",
                                      "ThemeApplicationController", "CategoryIconController",
                                      "FinderIconBackupStore", "IconRestoreAllController", "QuilletLibraryTools",
                                      "QuilletMCPBridge"}));
  ASSERT_TRUE(dependencies.normal().has_value());
  ASSERT_NE(dependencies.mcpBridge(), nullptr);
  EXPECT_EQ(dependencies.mcpBridge()->socketPath, "/tmp/quillet-501-release.sock");
  EXPECT_EQ(dependencies.libraryTools()->storage, dependencies.normal()->iconStorage);
  EXPECT_TRUE(static_cast<bool>(dependencies.normal()->themeActions->helperPreflight));
  // The library store had loaded its document (and started its maintenance) before anything else existed.
  EXPECT_EQ(dependencies.normal()->iconStorage->maintenancePassesStarted(), 1u);
  EXPECT_TRUE(dependencies.normal()->iconStorage->isLibraryWritable());
}

TEST_F(CompositionRoot, AMaintenanceRunBuildsNothingAndTouchesNoFile) {
  const QuilletApplicationDependencies& dependencies = build(true, environment(false));
  EXPECT_FALSE(dependencies.normal().has_value());
  EXPECT_EQ(dependencies.mcpBridge(), nullptr);
  EXPECT_TRUE(dependencies.constructionOrder().empty());
  EXPECT_EQ(defaultsRequests_, 0);
  EXPECT_EQ(quillet::testing::treeBelow(root_.path()),
            (std::vector<std::string>{"home", "home/me", "system", "user", "user/Library"}));
}

TEST_F(CompositionRoot, ATestRunHasAllSevenObjectsButNoServerAndNoPreflight) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  ASSERT_TRUE(dependencies.normal().has_value());
  const auto& normal = *dependencies.normal();
  EXPECT_TRUE(normal.appModel && normal.iconStorage && normal.appearanceStore && normal.iconActions &&
              normal.themeActions && normal.categoryController && normal.restoreAllController);
  EXPECT_EQ(dependencies.mcpBridge(), nullptr);
  EXPECT_EQ(dependencies.libraryTools(), nullptr);
  EXPECT_FALSE(static_cast<bool>(normal.themeActions->helperPreflight));
  EXPECT_EQ(dependencies.constructionOrder().back(), "IconRestoreAllController");
}

TEST_F(CompositionRoot, AServerThatCannotStartIsLoggedAndLeftAbsent) {
  bridgeFailure_ = platform::posixFileError("/tmp/quillet-501-release.sock", EADDRINUSE);
  auto sink = std::make_shared<platform::CapturingLogSink>();
  auto previous = platform::Logger::setSink(sink);
  const QuilletApplicationDependencies& dependencies = build(false, environment(false));
  platform::Logger::setSink(previous);
  EXPECT_TRUE(dependencies.normal().has_value());
  EXPECT_EQ(dependencies.mcpBridge(), nullptr);
  EXPECT_EQ(dependencies.constructionOrder().back(), "QuilletLibraryTools");
  std::vector<platform::LogRecord> appRecords;
  for (const auto& record : sink->records()) {
    if (record.category == "app") appRecords.push_back(record);
  }
  ASSERT_EQ(appRecords.size(), 1u);
  EXPECT_EQ(appRecords[0].level, platform::LogLevel::error);
  EXPECT_EQ(appRecords[0].message, "Couldn’t start the local MCP connection: " + bridgeFailure_->description);
}

TEST_F(CompositionRoot, TheLibraryStoreUsesTheDefaultFoldersOfTheUserAndTheStandardDefaults) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  const library::IconStorage& storage = *dependencies.normal()->iconStorage;
  EXPECT_EQ(storage.customIconsDirectory(), support() / "Quillet" / "IconAssets");
  EXPECT_EQ(storage.libraryDirectory(), support() / "Quillet" / "IconLibrary");
  EXPECT_EQ(storage.legacyAssetDirectories(),
            (std::vector<fs::path>{home() / "Desktop", home() / "Documents", home() / "Downloads"}));
  EXPECT_EQ(dependencies.normal()->appearanceStore->applier->iconStorage, dependencies.normal()->iconStorage);

  // The background maintenance runs and reports back on the main actor: the managed folder is private.
  settle(dependencies);
  EXPECT_EQ(storage.maintenanceScansReceived(), 1u);
  struct stat status {};
  ASSERT_EQ(::stat(storage.customIconsDirectory().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(CompositionRoot, TheLibraryDocumentSavedInOneRunIsLoadedByTheNext) {
  library::ThemeFavorite favorite;
  favorite.id = 7;
  favorite.name = "Paper";
  favorite.iconCount = 3;
  {
    auto first = std::make_unique<QuilletApplicationDependencies>(false, environment(true));
    EXPECT_TRUE(first->normal()->iconStorage->toggleThemeFavorite(favorite));
    settle(*first);
  }
  // The save went to the library folder and to the mirror in the standard defaults.
  const platform::UserDefaults defaults("orvex.Quillet", userLibrary() / "Preferences");
  EXPECT_TRUE(defaults.object("iconLibrarySnapshotV1").has_value());

  const QuilletApplicationDependencies& second = build(false, environment(true));
  EXPECT_TRUE(second.normal()->iconStorage->isThemeFavorite(7));
  EXPECT_EQ(second.normal()->iconStorage->themeFavorites(), std::vector<library::ThemeFavorite>{favorite});
}

TEST_F(CompositionRoot, FillsTheControllersWithTheirConfiguredValues) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  const auto& normal = *dependencies.normal();
  const si::AppearanceStore& store = *normal.appearanceStore;

  EXPECT_EQ(store.persistence->directoryURL(), appearance());
  const si::AppearanceIconApplier& applier = *store.applier;
  EXPECT_EQ(applier.appearanceDirectory, appearance());
  EXPECT_FALSE(applier.allowsPrivilegedHelperRegistration);
  EXPECT_TRUE(applier.isApplyAheadEnabled);
  EXPECT_FALSE(applier.isPrivilegedHelperEnabled());
  EXPECT_FALSE(applier.indexEpoch().has_value());
  std::optional<platform::Error> applyResult;
  applier.applicationIconApply("/i.png", "/Applications/A.app", true, "a.b", si::RefreshDisposition::immediate,
                               [&](std::optional<platform::Error> error) { applyResult = error; });
  EXPECT_TRUE(applyResult.has_value());

  EXPECT_EQ(normal.iconActions->legacyAssetDirectory, appearance() / "Assets");
  EXPECT_TRUE(normal.iconActions->appearanceStore.expired());

  const si::IconRestoreAllPlanStore& plan = normal.restoreAllController->planStore;
  EXPECT_EQ(plan.directoryURL, appearance() / "RestoreAll");
  EXPECT_EQ(plan.primaryFilename, "restore-all-v1.json");
  EXPECT_EQ(plan.backupFilename, "restore-all-v1.backup.json");
  EXPECT_EQ(plan.lockFilename, "restore-all-v1.lock");
  EXPECT_EQ(plan.maximumPlanBytes, 2097152u);
  EXPECT_EQ(plan.maximumTargetCount, 4096);
  EXPECT_EQ(plan.maximumPathBytes, 4096);
  const si::FinderIconBackupStore& backups = *normal.restoreAllController->backupStore;
  EXPECT_EQ(backups.directoryURL, support() / "Quillet" / "FinderIconBackups");
  EXPECT_EQ(backups.maximumPNGBytes, 16777216u);
  EXPECT_EQ(backups.maximumRecordBytes, 25165824u);
  EXPECT_EQ(backups.maximumStateFileCount, 4096);
  EXPECT_EQ(backups.lockFilename, "finder-icon-backups.lock");

  const si::CategoryIconController::Dependencies& category = normal.categoryController->dependencies;
  EXPECT_TRUE(category.refreshesSystemProcesses);
  EXPECT_FALSE(category.isHelperEnabled());
  EXPECT_EQ(category.defaults->domain(), "orvex.Quillet");
}

TEST_F(CompositionRoot, TheScannerAndItsClassifierCoverTheUsersFoldersAndTheSearchRoots) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  const rules::LocalIconTargetScanner& scanner = *dependencies.normal()->appearanceStore->scanner;
  const std::string me = home().string();
  const std::string system = systemRoot().string();
  EXPECT_EQ(scanner.maximumIssues, 100);
  EXPECT_EQ(scanner.homeDirectory, me);  // the "/." of the given home is standardised away
  EXPECT_EQ(scanner.discoveryFolders,
            (std::vector<std::string>{system + "/Applications", me + "/Applications", system + "/System/Applications",
                                      system + "/System/Applications/Utilities",
                                      system + "/System/Library/CoreServices"}));

  const rules::IconTargetClassifier& classifier = scanner.classifier;
  EXPECT_EQ(classifier.homeDirectory, me);
  EXPECT_EQ(classifier.rolePaths,
            (std::map<std::string, FolderRole>{{me, FolderRole::home},
                                               {me + "/Desktop", FolderRole::desktop},
                                               {me + "/Documents", FolderRole::documents},
                                               {me + "/Downloads", FolderRole::downloads},
                                               {system + "/Applications", FolderRole::applications},
                                               {me + "/Applications", FolderRole::userApplications}}));
  EXPECT_EQ(classifier.installedApplicationSearchRoots,
            (std::vector<std::string>{system + "/System/Applications", system + "/System/Library/CoreServices",
                                      system + "/Applications", me + "/Applications"}));
  EXPECT_TRUE(static_cast<bool>(classifier.fallbackInstalledApplicationURLResolver));
  EXPECT_FALSE(static_cast<bool>(classifier.primaryInstalledApplicationURLResolver));
  EXPECT_FALSE(static_cast<bool>(classifier.installedApplicationURLCandidatesResolver));
  EXPECT_FALSE(static_cast<bool>(classifier.infoPlistDidRead));
}

TEST_F(CompositionRoot, TheFallbackResolverFindsInstalledApplicationsThroughSpotlight) {
  writeApplication(systemRoot() / "Applications" / "Notes.app", "com.example.notes");
  writeApplication(home() / "Applications" / "Tools" / "Notes Copy.app", "com.example.notes");
  writeApplication(systemRoot() / "Applications" / "Other.app", "com.example.other");
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  const auto& resolve =
      dependencies.normal()->appearanceStore->scanner->classifier.fallbackInstalledApplicationURLResolver;

  std::vector<std::string> found = resolve("com.example.notes");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(home() / "Applications" / "Tools" / "Notes Copy.app").string(),
                                             (systemRoot() / "Applications" / "Notes.app").string()}));
  EXPECT_EQ(resolve("com.example.other"),
            std::vector<std::string>{(systemRoot() / "Applications" / "Other.app").string()});
  for (const char* nothing : {"com.example.missing", "", "not a bundle id\"", "com.example.notes\n"}) {
    EXPECT_TRUE(resolve(nothing).empty()) << nothing;
  }
  // The same lookup serves the classifier's installed-application search.
  const auto target = dependencies.normal()->appearanceStore->scanner->classifier.installedApplicationTarget(
      "com.example.other", false);
  ASSERT_TRUE(target.has_value());
}

TEST_F(CompositionRoot, TheDevelopmentVariantUsesItsOwnFoldersAndSocket) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(false, "orvex.Quillet.Local"));
  const fs::path local = support() / "Quillet Local";
  EXPECT_EQ(dependencies.normal()->appearanceStore->persistence->directoryURL(), local / "Appearance");
  EXPECT_EQ(dependencies.normal()->iconActions->legacyAssetDirectory, local / "Appearance" / "Assets");
  EXPECT_EQ(dependencies.normal()->iconStorage->customIconsDirectory(), local / "IconAssets");
  EXPECT_EQ(dependencies.normal()->iconStorage->libraryDirectory(), local / "IconLibrary");
  EXPECT_EQ(dependencies.mcpBridge()->socketPath, "/tmp/quillet-501-local.sock");
}

TEST_F(CompositionRoot, BothThemeAndCategoryApprovalStartsClearSuppressionOnlyWhenIdle) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  si::SystemIconApprovalCoordinator& coordinator = si::SystemIconApprovalCoordinator::shared();
  const auto& normal = *dependencies.normal();
  for (const auto& begin : {normal.themeActions->beginApprovalTransaction,
                            normal.categoryController->dependencies.beginApprovalTransaction}) {
    coordinator.phase = si::SystemIconApprovalCoordinator::Phase::polling;
    coordinator.suppressesNewCycle = true;
    begin();
    EXPECT_TRUE(coordinator.suppressesNewCycle);
    coordinator.phase = si::SystemIconApprovalCoordinator::Phase::idle;
    begin();
    EXPECT_FALSE(coordinator.suppressesNewCycle);
  }
}

TEST_F(CompositionRoot, ToolRequestsArePerformedOnTheMainActor) {
  build(false, environment(false));
  ASSERT_TRUE(static_cast<bool>(handler_));
  std::optional<nlohmann::json> reply;
  std::thread server([&] {
    handler_(nlohmann::json{{"tool", "list_icons"}}, [&](nlohmann::json answer) { reply = std::move(answer); });
  });
  server.join();
  EXPECT_FALSE(reply.has_value());
  // Only the tool request is run here; the library's maintenance result may arrive at any time.
  ASSERT_TRUE(executor_->runUntil([&] { return reply.has_value(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(reply->contains("error"));
}

}  // namespace
}  // namespace quillet::app
