#include <gtest/gtest.h>

#include <thread>

#include "app/QuilletApplicationDependencies.h"
#include "app/TempDirectory.h"
#include "platform/Logger.h"
#include "app/stand_ins/ConstructionLog.h"
#include "app/stand_ins/SystemIconSupportStandIn.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;
namespace si = stand_ins;

class CompositionRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    si::ConstructionLog::clear();
    fs::create_directories(systemRoot());
    fs::create_directories(userLibrary());
  }

  fs::path systemRoot() const { return root_.path() / "system"; }
  fs::path userLibrary() const { return root_.path() / "user" / "Library"; }
  fs::path home() const { return root_.path() / "home" / "me"; }

  CompositionEnvironment environment(bool testRun, std::optional<std::string> identifier = "orvex.Quillet") {
    CompositionEnvironment result{std::move(identifier), platform::Paths(systemRoot(), userLibrary()), home() / ".",
                                  501, testRun, nullptr, nullptr, &executor_};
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

  fs::path appearance() const { return userLibrary() / "Application Support" / "Quillet" / "Appearance"; }

  testing::TempDirectory root_;
  platform::ManualMainExecutor executor_;
  int defaultsRequests_ = 0;
  std::optional<platform::Error> bridgeFailure_;
  si::BridgeRequestHandler handler_;
};

TEST_F(CompositionRoot, BuildsTheObjectsInTheirFixedOrder) {
  QuilletApplicationDependencies dependencies(false, environment(false));
  EXPECT_EQ(si::ConstructionLog::entries(),
            (std::vector<std::string>{"IconStorage", "AppearanceIconApplier", "AppearancePersistence",
                                      "LocalIconTargetScanner", "AppearanceStore", "IconActionController",
                                      "ThemeApplicationController", "CategoryIconController",
                                      "FinderIconBackupStore", "IconRestoreAllController", "QuilletLibraryTools",
                                      "QuilletMCPBridge"}));
  ASSERT_TRUE(dependencies.normal().has_value());
  ASSERT_NE(dependencies.mcpBridge(), nullptr);
  EXPECT_EQ(dependencies.mcpBridge()->socketPath, "/tmp/quillet-501-release.sock");
  EXPECT_TRUE(static_cast<bool>(dependencies.normal()->themeActions->helperPreflight));
}

TEST_F(CompositionRoot, AMaintenanceRunBuildsNothingAndTouchesNoFile) {
  QuilletApplicationDependencies dependencies(true, environment(false));
  EXPECT_FALSE(dependencies.normal().has_value());
  EXPECT_EQ(dependencies.mcpBridge(), nullptr);
  EXPECT_TRUE(si::ConstructionLog::entries().empty());
  EXPECT_EQ(defaultsRequests_, 0);
  EXPECT_TRUE(testing::treeBelow(root_.path()) ==
              (std::vector<std::string>{"system", "user", "user/Library"}));
}

TEST_F(CompositionRoot, ATestRunHasAllSevenObjectsButNoServerAndNoPreflight) {
  QuilletApplicationDependencies dependencies(false, environment(true));
  ASSERT_TRUE(dependencies.normal().has_value());
  const auto& normal = *dependencies.normal();
  EXPECT_TRUE(normal.appModel && normal.iconStorage && normal.appearanceStore && normal.iconActions &&
              normal.themeActions && normal.categoryController && normal.restoreAllController);
  EXPECT_EQ(dependencies.mcpBridge(), nullptr);
  EXPECT_EQ(dependencies.libraryTools(), nullptr);
  EXPECT_FALSE(static_cast<bool>(normal.themeActions->helperPreflight));
  EXPECT_EQ(si::ConstructionLog::entries().back(), "IconRestoreAllController");
}

TEST_F(CompositionRoot, AServerThatCannotStartIsLoggedAndLeftAbsent) {
  bridgeFailure_ = platform::posixFileError("/tmp/quillet-501-release.sock", EADDRINUSE);
  auto sink = std::make_shared<platform::CapturingLogSink>();
  auto previous = platform::Logger::setSink(sink);
  QuilletApplicationDependencies dependencies(false, environment(false));
  platform::Logger::setSink(previous);
  EXPECT_TRUE(dependencies.normal().has_value());
  EXPECT_EQ(dependencies.mcpBridge(), nullptr);
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "app");
  EXPECT_EQ(records[0].level, platform::LogLevel::error);
  EXPECT_EQ(records[0].message, "Couldn’t start the local MCP connection: " + bridgeFailure_->description);
}

TEST_F(CompositionRoot, FillsTheControllersWithTheirConfiguredValues) {
  QuilletApplicationDependencies dependencies(false, environment(true));
  const auto& normal = *dependencies.normal();
  const si::AppearanceStore& store = *normal.appearanceStore;

  EXPECT_EQ(store.persistence->directory, appearance());
  const si::AppearanceIconApplier& applier = *store.applier;
  EXPECT_EQ(applier.iconStorage, normal.iconStorage);
  EXPECT_EQ(applier.appearanceDirectory, appearance());
  EXPECT_FALSE(applier.allowsPrivilegedHelperRegistration);
  EXPECT_TRUE(applier.isApplyAheadEnabled);
  EXPECT_FALSE(applier.isPrivilegedHelperEnabled());
  EXPECT_FALSE(applier.indexEpoch().has_value());
  std::optional<platform::Error> applyResult;
  applier.applicationIconApply("/i.png", "/Applications/A.app", true, "a.b", si::RefreshDisposition::immediate,
                               [&](std::optional<platform::Error> error) { applyResult = error; });
  EXPECT_TRUE(applyResult.has_value());

  const si::LocalIconTargetScanner& scanner = *store.scanner;
  EXPECT_EQ(scanner.maximumIssues, 100);
  EXPECT_EQ(scanner.homeDirectory, home());
  const si::IconTargetClassifier& classifier = scanner.classifier;
  EXPECT_EQ(classifier.rolePaths.at(home().string()), si::FolderRole::home);
  EXPECT_EQ(classifier.rolePaths.at((home() / "Downloads").string()), si::FolderRole::downloads);
  EXPECT_EQ(classifier.rolePaths.at((systemRoot() / "Applications").string()), si::FolderRole::applications);
  EXPECT_EQ(classifier.rolePaths.at((home() / "Applications").string()), si::FolderRole::userApplications);
  EXPECT_EQ(classifier.rolePaths.size(), 6u);
  ASSERT_EQ(classifier.installedApplicationSearchRoots.size(), 4u);
  EXPECT_EQ(classifier.installedApplicationSearchRoots[2], systemRoot() / "Applications");
  EXPECT_EQ(classifier.installedApplicationSearchRoots[3], home() / "Applications");
  EXPECT_TRUE(static_cast<bool>(classifier.fallbackInstalledApplicationURLResolver));
  EXPECT_FALSE(static_cast<bool>(classifier.primaryInstalledApplicationURLResolver));
  EXPECT_FALSE(static_cast<bool>(classifier.infoPlistDidRead));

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
  EXPECT_EQ(backups.directoryURL, userLibrary() / "Application Support" / "Quillet" / "FinderIconBackups");
  EXPECT_EQ(backups.maximumPNGBytes, 16777216u);
  EXPECT_EQ(backups.maximumRecordBytes, 25165824u);
  EXPECT_EQ(backups.maximumStateFileCount, 4096);
  EXPECT_EQ(backups.lockFilename, "finder-icon-backups.lock");

  const si::CategoryIconController::Dependencies& category = normal.categoryController->dependencies;
  EXPECT_TRUE(category.refreshesSystemProcesses);
  EXPECT_FALSE(category.isHelperEnabled());
  EXPECT_EQ(category.defaults->domain(), "orvex.Quillet");
}

TEST_F(CompositionRoot, TheDevelopmentVariantUsesItsOwnFoldersAndSocket) {
  QuilletApplicationDependencies dependencies(false, environment(false, "orvex.Quillet.Local"));
  const fs::path local = userLibrary() / "Application Support" / "Quillet Local";
  EXPECT_EQ(dependencies.normal()->appearanceStore->persistence->directory, local / "Appearance");
  EXPECT_EQ(dependencies.normal()->iconActions->legacyAssetDirectory, local / "Appearance" / "Assets");
  EXPECT_EQ(dependencies.mcpBridge()->socketPath, "/tmp/quillet-501-local.sock");
}

TEST_F(CompositionRoot, BothThemeAndCategoryApprovalStartsClearSuppressionOnlyWhenIdle) {
  QuilletApplicationDependencies dependencies(false, environment(true));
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
  QuilletApplicationDependencies dependencies(false, environment(false));
  ASSERT_TRUE(static_cast<bool>(handler_));
  std::optional<nlohmann::json> reply;
  std::thread server([&] {
    handler_(nlohmann::json{{"tool", "list_icons"}}, [&](nlohmann::json answer) { reply = std::move(answer); });
  });
  server.join();
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(executor_.runPending(), 1u);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->contains("error"));
}

}  // namespace
}  // namespace quillet::app
