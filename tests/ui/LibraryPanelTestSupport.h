/*
 * Builds a complete library panel environment in memory and in a temporary folder, so that tests
 * can drive the real stores and controllers without a network, a running clock or the user's own
 * files. The fixture's SetUp wires everything to one manual main executor, and posted work runs
 * only when a test drains it. Catalog answers, timed work and the setup guide's polls are scripted
 * or held back, and tests steer them through plain fixture fields. TearDown takes the objects
 * apart in a fixed order before it deletes the folder.
 */
#pragma once
// The library panel's world for its tests: the real appearance store, icon library, item and theme controllers,
// a catalog store over a scripted catalog service and a setup guide over scripted dependencies, all in a fresh
// temporary folder and on a manual main executor. Helpers make real image files, library icons and the
// theme feedback kinds the banner tells apart.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppModel.h"
#include "catalog/MarketplaceStore.h"
#include "catalog/NetworkService.h"
#include "library/IconStorage.h"
#include "mutations/IconActionController.h"
#include "mutations/IconMutationCoordinator.h"
#include "mutations/ThemeApplicationController.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/UserDefaults.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"
#include "rules/MainActorClock.h"
#include "systemicons/PngBytes.h"
#include "systemicons/helperclient/SetupGuide.h"
#include "ui/model/IconSelectorModel.h"
#include "support/LibraryCompletions.h"

namespace quillet::ui::testing {

namespace fs = std::filesystem;

// A catalog that answers theme and icon lists it was given (on the main executor) and nothing else.
class ScriptedCatalog final : public catalog::CatalogService {
 public:
  // Keeps only a reference, so the executor has to outlive this service.
  explicit ScriptedCatalog(platform::MainExecutor& main) : main_(main) {}
  // Answers through the executor, never inside the call, so the caller sees the same order of
  // events as with a real request. The list is copied when the fetch is made, and changing themes
  // later does not alter an answer already posted. With no list set, the completion is never
  // called and the request stays pending.
  void fetchThemes(catalog::ServiceCompletion<std::vector<library::RemoteTheme>> done) override {
    if (themes) main_.post([done = std::move(done), answer = *themes] { done(answer); });
  }
  void fetchIcons(std::int64_t id, catalog::ServiceCompletion<std::vector<library::RemoteIcon>> done) override {
    // An id without an entry gets no answer at all, neither an empty list nor an error, which
    // leaves the request in its loading state.
    if (auto found = icons.find(id); found != icons.end()) {
      main_.post([done = std::move(done), answer = found->second] { done(answer); });
    }
  }
  void fetchAssignments(std::int64_t, bool, catalog::ServiceCompletion<catalog::ThemeAssignmentsData>) override {}
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string&, catalog::IconDownloadCachePolicy,
                                                         catalog::ServiceCompletion<platform::Bytes>) override {
    // No task is created and the completion is dropped, so a download started through this service
    // never finishes.
    return nullptr;
  }
  // Unset and empty differ here: unset means no reply, while an empty list is a reply with no
  // themes in it.
  std::optional<std::vector<library::RemoteTheme>> themes;
  std::map<std::int64_t, std::vector<library::RemoteIcon>> icons;

 private:
  platform::MainExecutor& main_;
};

// A 16-pixel PNG whose colour depends on seed.
inline platform::Bytes pngBytes(int seed) {
  // The modulo keeps each channel within its own byte. Seed 1 gives red 37, green 91 and blue 13 +
  // 7 = 20, which is 0x255B14. The factors are odd, so seeds from 0 to 255 give different colours;
  // after that they repeat, and seed 257 equals seed 1.
  const unsigned rgb = (((37u * seed) % 256) << 16) | (((91u * seed) % 256) << 8) | ((13u * seed + 7) % 256);
  return systemicons::testing::pngBytes(16, 16, rgb);
}

inline void writeFile(const fs::path& path, const platform::Bytes& bytes) {
  // Lets callers name a file in a folder that does not exist yet, as addIcon does with "sources".
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes the characters exactly as given, with no newline added, so the file's size equals the
// text's length. Tests of size limits depend on that.
inline void writeText(const fs::path& path, const std::string& text) {
  writeFile(path, platform::Bytes(text.begin(), text.end()));
}

// A clock whose time never passes by itself: the scheduled work is kept (the automatic dismissal of item
// feedback never fires unless a test runs it).
class HeldClock final : public rules::MainActorClock {
 public:
  std::shared_ptr<rules::ScheduledMainActorWork> schedule(std::chrono::nanoseconds delay,
                                                          std::function<void()> work) override {
    // The caller and the held entry share this handle, so a test can look at the same handle that
    // the scheduling code received.
    auto handle = std::make_shared<rules::ScheduledMainActorWork>();
    held.push_back({delay, std::move(work), handle});
    return handle;
  }
  struct Held {
    std::chrono::nanoseconds delay;
    std::function<void()> work;
    std::shared_ptr<rules::ScheduledMainActorWork> handle;
  };
  // Entries stay in the order they were scheduled and are not removed when a test runs their work.
  std::vector<Held> held;
};

class LibraryPanelWorld : public ::testing::Test {
 protected:
  // The order matters: the executor and the classifier come first because the later objects take
  // them, the preferences come before the storage built on them, and the coordinator comes before
  // the two controllers that use it.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quillet-panel-" + rules::UUID::random().string());
    fs::create_directories(dir / "home" / "Documents");
    fs::create_directories(dir / "Applications");
    main = std::make_shared<platform::ManualMainExecutor>();
    // Code that asks for the shared main executor, instead of being handed one, then posts to the
    // same manual queue the tests drain.
    platform::MainExecutor::setShared(main);

    classifier = std::make_shared<rules::IconTargetClassifier>();
    classifier->homeDirectory = (dir / "home").string();
    // Search roots are limited to the temporary folder here and in the options below, so
    // applications installed on the test machine cannot influence the results.
    classifier->installedApplicationSearchRoots = {(dir / "Applications").string()};

    rules::AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{(dir / "Applications").string()};
    auto persistence = std::make_shared<rules::AppearancePersistence>(dir / "Appearance", persistenceOptions);
    auto scanner = std::make_shared<rules::LocalIconTargetScanner>();
    // Assigned only after the home folder and the roots are set, because the scanner takes the
    // classifier's value at this moment. The store, by contrast, is given the shared pointer.
    scanner->classifier = *classifier;
    scanner->homeDirectory = classifier->homeDirectory;
    scanner->discoveryFolders = {(dir / "Applications").string()};
    rules::AppearanceStore::Options storeOptions;
    storeOptions.ownershipSearchRoots = std::vector<std::string>{(dir / "Applications").string()};
    storeOptions.classifier = classifier;
    storeOptions.logSubsystem = "orvex.Quillet";
    storeOptions.mainExecutor = main.get();
    store = std::make_shared<rules::AppearanceStore>(persistence, scanner, nullptr, std::move(storeOptions));

    library::IconStorage::Options storageOptions;
    // Maintenance work in the background would touch the same folders the test is inspecting and
    // TearDown is deleting.
    storageOptions.startsBackgroundMaintenance = false;
    storageOptions.libraryDirectory = dir / "Library";
    storageOptions.customIconsDirectory = dir / "Custom";
    storageOptions.legacyAssetDirectories = std::vector<fs::path>{};
    storageOptions.applicationSupportDirectory = dir / "Support";
    storageOptions.homeDirectory = dir / "home";
    // Both the icon storage and the item controller get this one preferences object, and it is
    // kept inside the temporary folder.
    defaults = std::make_shared<platform::UserDefaults>("orvex.Quillet.panel-tests", dir / "Preferences");
    storage = std::make_unique<library::IconStorage>(std::move(storageOptions), *defaults);

    // One coordinator serves both controllers, so item changes and theme changes go through the
    // same place, as they must for the two to take account of each other.
    coordinator = mutations::IconMutationCoordinator::make(*main);
    mutations::IconActionController::Dependencies itemDependencies;
    itemDependencies.defaults = defaults;
    itemDependencies.legacyAssetDirectory = dir / "LegacyAssets";
    // Builds the classifier's value at each call, so a test that adjusts the fixture's classifier
    // affects the calls made after that.
    itemDependencies.makeClassifier = [this] { return *classifier; };
    itemDependencies.allowNewApprovalCycles = [] {};
    itemDependencies.coordinator = coordinator.get();
    itemDependencies.mainExecutor = main.get();
    itemDependencies.clock = clock;
    itemDependencies.logSubsystem = "orvex.Quillet";
    // Applying and removing report success without touching a file. The paths are taken by value
    // so that they live in the coroutine's own frame and cannot dangle while it is suspended.
    itemDependencies.directIconApplier = [](fs::path, fs::path) -> QCoro::Task<bool> { co_return true; };
    itemDependencies.directIconRemover = [](fs::path) -> QCoro::Task<bool> { co_return true; };
    iconActions = mutations::IconActionController::make(std::move(itemDependencies));
    iconActions->setAppearanceStore(store);

    mutations::ThemeApplicationController::Dependencies themeDependencies;
    themeDependencies.coordinator = coordinator.get();
    themeDependencies.mainExecutor = main.get();
    themeDependencies.makeClassifier = [this](bool) { return *classifier; };
    themeDependencies.schedulePrewarm = [] {};
    themeDependencies.beginApprovalTransaction = [] {};
    themeDependencies.logSubsystem = "orvex.Quillet";
    themeActions = mutations::ThemeApplicationController::make(std::move(themeDependencies));

    catalogService = std::make_shared<ScriptedCatalog>(*main);
    marketplace = std::make_unique<catalog::MarketplaceStore>(catalogService, std::vector<double>{}, false, nullptr,
                                                              main.get());

    systemicons::SetupGuideController::Dependencies guide;
    // This and the next two callbacks go back to the fixture's fields on every call, so a test can
    // change installed or helperStatus between two polls and the guide sees the new value.
    guide.installedForPrivilegedOperations = [this] { return installed; };
    guide.helperStatus = [this] { return helperStatus; };
    guide.openLoginItemsSettings = [this] { ++loginItemsOpened; };
    guide.openAppManagementSettings = [] {};
    guide.probeAppManagement = [] { return systemicons::AppManagementAuthorizationProbe::Outcome::authorized(); };
    // Only stores the callback. No time passes until the test calls it, which makes each poll a
    // separate, visible step.
    guide.schedule = [this](double delay, std::function<void()> callback) {
      scheduled.push_back({delay, std::move(callback)});
    };
    setupGuide = systemicons::SetupGuideController::make(std::move(guide));
  }

  // The controllers go first, and the queue is then drained while the marketplace, the storage and
  // the store still exist, so that work already posted does not run against destroyed objects. The
  // folder is deleted last, once the objects that keep files in it are gone.
  void TearDown() override {
    themeActions.reset();
    iconActions.reset();
    main->runPending();
    marketplace.reset();
    storage.reset();
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The pointers do not own anything and are valid only until TearDown, so a model built from them
  // must be gone by then. The values are matched by position and have to follow the field order of
  // the struct.
  IconSelectorSharedObjects objects() {
    return {&appModel, store.get(), storage.get(), iconActions.get(), themeActions.get(), marketplace.get(),
            setupGuide.get()};
  }

  // Runs posted main-thread work until the predicate holds (or a generous bound passes).
  bool runUntil(const std::function<bool()>& predicate) {
    return main->runUntil(predicate, std::chrono::seconds(20));
  }

  // A library icon over a real PNG.
  library::Icon addIcon(const std::string& name, int seed = 1) {
    // The name is also the file name, so adding a second icon under the same name overwrites the
    // first one's source file.
    const fs::path source = dir / "sources" / (name + ".png");
    writeFile(source, pngBytes(seed));
    std::optional<library::Icon> icon = quillet::testsupport::importIconNow(*storage, name, library::LibraryURL::file(source.string()));
    // A failed import is reported with the storage's own reason, and the test then goes on with a
    // default icon instead of reading an empty optional.
    EXPECT_TRUE(icon.has_value()) << storage->lastImportFailure().value_or("");
    return icon.value_or(library::Icon{});
  }

  // A plain file in the user's Documents folder.
  fs::path makeItem(const std::string& name) {
    const fs::path path = dir / "home" / "Documents" / name;
    // The name doubles as the content, so items with different names also differ in their bytes.
    writeText(path, name);
    return path;
  }

  // Gives the item a manual override with this icon in the appearance state.
  void overrideItem(const fs::path& item, rules::RuleIconReference icon) {
    // The identity comes from the same classifier the store was given, so the override is filed
    // under the identity the store works with. The path is stored beside it only as a hint.
    const rules::RuleTarget target = classifier->classify(item.string(), {}, true);
    rules::ItemIconOverride entry;
    entry.targetIdentity = target.identity;
    entry.pathHint = item.string();
    entry.icon = std::move(icon);
    entry.modifiedAt = rules::Date::now();
    store->setItemOverride(std::move(entry));
  }

  // The three theme feedbacks the banner tells apart, published as the controller publishes them.
  void publishLoginItemsWarning() {
    // Sends an error through the controller's own entry point, so the controller works out the
    // feedback's kind and recovery. The error code is what sets the cases apart: 1 here and 9 in
    // publishRestartRequired, both in the same domain.
    themeActions->presentHelperPreflightFailure(std::make_exception_ptr(
        platform::ErrorException(platform::Error{"orvex.Quillet.PrivilegedHelper", 1, {}, "needs approval"})));
  }
  void publishRestartRequired() {
    themeActions->presentHelperPreflightFailure(std::make_exception_ptr(
        platform::ErrorException(platform::Error{"orvex.Quillet.PrivilegedHelper", 9, {}, "restart"})));
  }
  void publishThemeError() {
    themeActions->fail(mutations::ThemeApplicationError(mutations::ThemeApplicationError::Case::noAssignments));
  }
  void publishItemFailure(const std::string& message) {
    mutations::IconActionController::Feedback feedback;
    // A fresh id makes each failure a new feedback, even when the message repeats an earlier one.
    feedback.id = rules::UUID::random();
    feedback.kind = mutations::IconActionController::Feedback::Kind::failed;
    feedback.message = message;
    iconActions->showFeedback(feedback);
  }

  struct Scheduled {
    double delay;
    std::function<void()> callback;
  };

  fs::path dir;
  // Members are destroyed in reverse order of declaration. The executor and the coordinator stand
  // before the objects that hold raw pointers to them, so they outlive those objects; keep that
  // order when adding members.
  std::shared_ptr<platform::ManualMainExecutor> main;
  // Created with the fixture itself, because SetUp already hands it to the item controller.
  std::shared_ptr<HeldClock> clock = std::make_shared<HeldClock>();
  std::shared_ptr<rules::IconTargetClassifier> classifier;
  std::shared_ptr<rules::AppearanceStore> store;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<library::IconStorage> storage;
  std::shared_ptr<mutations::IconMutationCoordinator> coordinator;
  std::shared_ptr<mutations::IconActionController> iconActions;
  std::shared_ptr<mutations::ThemeApplicationController> themeActions;
  std::shared_ptr<ScriptedCatalog> catalogService;
  std::unique_ptr<catalog::MarketplaceStore> marketplace;
  std::shared_ptr<systemicons::SetupGuideController> setupGuide;
  app::AppModel appModel;

  // The defaults describe the one state in which marking the approval as pending opens Login Items
  // and starts the poll. A test for any other state changes these before it acts.
  bool installed = true;
  systemicons::SetupGuideHelperStatus helperStatus = systemicons::SetupGuideHelperStatus::requiresApproval;
  int loginItemsOpened = 0;
  std::vector<Scheduled> scheduled;
};

}  // namespace quillet::ui::testing
