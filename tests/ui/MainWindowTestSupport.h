#pragma once
// A world for the main window's widget tests: the composition root's objects over temporary roots, and the
// window's other shared objects made here (the library panel tests' scripted catalog, given nothing to answer,
// the proof progress on a manual main executor, a setup guide over recording closures, a private notification
// centre), so that no test reaches the network or the process-wide instances.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>

#include "app/QuilletApplicationDependencies.h"
#include "catalog/MarketplaceStore.h"
#include "catalog/NetworkService.h"
#include "library/IconStorage.h"
#include "support/CompositionSettling.h"
#include "platform/NotificationCenter.h"
#include "systemicons/support/ProofProgress.h"
#include "systemicons/helperclient/SetupGuide.h"
#include "ui/MainWindowView.h"
#include "ui/LibraryPanelTestSupport.h"
#include "ui/TestApplication.h"

namespace quillet::ui::windowtest {

class WindowWorld {
 public:
  WindowWorld() {
    testApplication();
    platform::MainExecutor::setShared(executor);
    char pattern[] = "/tmp/quillet-window-XXXXXX";
    root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root / "home" / "Documents");
    marketplace = std::make_unique<catalog::MarketplaceStore>(std::make_shared<testing::ScriptedCatalog>(*executor), std::vector<double>{},
                                                              false, nullptr, executor.get());
    proof = std::make_unique<systemicons::SystemIconOwnershipProofProgress>(*executor);
    systemicons::SetupGuideController::Dependencies guide;
    guide.installedForPrivilegedOperations = [] { return true; };
    guide.helperStatus = [this] { return helperStatus; };
    guide.openLoginItemsSettings = [this] { ++loginItemsOpened; };
    guide.openAppManagementSettings = [this] { ++appManagementOpened; };
    guide.probeAppManagement = [] { return systemicons::AppManagementAuthorizationProbe::Outcome::denied(); };
    guide.schedule = [](double, std::function<void()>) {};
    setupGuide = systemicons::SetupGuideController::make(std::move(guide));
  }

  ~WindowWorld() {
    // Let what each root started on its workers come back before the folders go away.
    for (const auto& built : dependencies) {
      EXPECT_TRUE(testsupport::settleCompositionRoot(*built, *executor))
          << "the library's work off the main thread did not come back";
    }
    dependencies.clear();
    std::filesystem::remove_all(root);
  }

  app::QuilletApplicationDependencies& makeDependencies(bool maintenance = false) {
    app::CompositionEnvironment environment{"orvex.Quillet", platform::Paths(root / "system", root / "Library"),
                                            root / "home", 501, true, nullptr, nullptr, executor.get(),
                                            nullptr, std::nullopt, nullptr};
    environment.standardDefaults = [this] {
      return std::make_shared<platform::UserDefaults>("orvex.Quillet", root / "Library" / "Preferences");
    };
    dependencies.push_back(std::make_unique<app::QuilletApplicationDependencies>(maintenance, std::move(environment)));
    // The stores read their saved state on their workers and publish it on the main actor.
    app::QuilletApplicationDependencies& built = *dependencies.back();
    executor->runUntil([&] { return !built.isReadingStores(); }, std::chrono::seconds(30));
    return built;
  }

  MainWindowView::Options options() {
    MainWindowView::Options options;
    options.isRunningUnitTests = true;
    options.homePath = (root / "home").string();
    options.marketplace = marketplace.get();
    options.proofProgress = proof.get();
    options.setupGuide = setupGuide.get();
    options.notificationCenter = &center;
    options.displayName = "Quillet";
    options.cancelOwnershipProof = [this] { ++proofCancels; };
    // The panel's modal pickers and sheets answer at once (cancelled) and are counted.
    options.libraryPanel.pickIconFile = [this](QWidget*) {
      ++iconPickers;
      return IconSelectorView::PickerResult(std::vector<std::filesystem::path>{});
    };
    options.libraryPanel.pickThemeFile = [this](QWidget*) {
      ++themePickers;
      return IconSelectorView::PickerResult(std::vector<std::filesystem::path>{});
    };
    options.libraryPanel.confirmThemeRemoval = [](QWidget*, const RemoveThemePrompt&) { return false; };
    options.libraryPanel.showRestartPrompt = [](QWidget*, const RestartPrompt&) {};
    options.libraryPanel.showCodexSetup = [this](QWidget*) { ++codexSheets; };
    return options;
  }

  // Runs the Qt events and the manual main executor until both are idle.
  void settle() {
    for (int round = 0; round < 5; ++round) {
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      executor->runPending();
    }
  }

  std::filesystem::path root;
  std::shared_ptr<platform::ManualMainExecutor> executor = std::make_shared<platform::ManualMainExecutor>();
  std::vector<std::unique_ptr<app::QuilletApplicationDependencies>> dependencies;
  std::unique_ptr<catalog::MarketplaceStore> marketplace;
  std::unique_ptr<systemicons::SystemIconOwnershipProofProgress> proof;
  std::shared_ptr<systemicons::SetupGuideController> setupGuide;
  platform::NotificationCenter center;
  systemicons::SetupGuideHelperStatus helperStatus = systemicons::SetupGuideHelperStatus::enabled;
  int loginItemsOpened = 0;
  int appManagementOpened = 0;
  int proofCancels = 0;
  int iconPickers = 0;
  int themePickers = 0;
  int codexSheets = 0;
};

}  // namespace quillet::ui::windowtest
