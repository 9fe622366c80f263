// Driver of the theme apply's kill-at-every-point test. "setup DIR" makes a fresh scratch folder with the two
// catalog images of a theme; "apply DIR" applies the catalog theme through the controller (the catalog closures
// import the images into the real library, the real appearance store activates the theme, the reconciliation
// is a no-op); "verify DIR" checks what a kill at any point left behind, then applies again and checks that
// the run completes.
//
// The library commits the theme's icons before the appearance state names them, so at every point: either no
// theme is active, or the active theme is this one and the library holds every one of its images exactly.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <QImage>

#include "catalog/Handoff.h"
#include "catalog/MarketplaceStore.h"
#include "library/DurableFiles.h"
#include "library/IconStorage.h"
#include "mutations/ThemeApplicationController.h"
#include "mutations/ThemeManifestDigest.h"
#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"
#include "support/CrashDriver.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

// The theme, the assignment data and each assignment carry this same id, and consistent() expects
// it on the active theme.
constexpr std::int64_t kThemeID = 7;
// The position in this list ties things together: application i uses the image file i.png,
// imageURL(i) and images[i]. setup() and World both loop over it, so adding an entry extends the
// files and the theme alike.
const std::vector<std::string> kApplications = {"com.example.alpha", "com.example.beta"};

std::string imageURL(std::size_t index) { return "https://catalog.test/icons/" + std::to_string(index) + ".png"; }

// A file that cannot be opened gives empty bytes and no error, so World can be built only usefully
// after setup() has written the images.
platform::Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return platform::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fills the catalog place that MarketplaceStore requires. The fetches drop their completions
// without calling them, so the run must get its data from the closures given to the controller and
// not from here.
class NoCatalog final : public catalog::CatalogService {
 public:
  void fetchThemes(catalog::ServiceCompletion<std::vector<library::RemoteTheme>>) override {}
  void fetchIcons(std::int64_t, catalog::ServiceCompletion<std::vector<library::RemoteIcon>>) override {}
  void fetchAssignments(std::int64_t, bool, catalog::ServiceCompletion<catalog::ThemeAssignmentsData>) override {}
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string&, catalog::IconDownloadCachePolicy,
                                                         catalog::ServiceCompletion<platform::Bytes>) override {
    return nullptr;
  }
};

// One process's view of the scratch folder. Everything durable lies under dir, so building a
// second World on the same folder reads what an earlier one, or a killed process, left there.
struct World {
  explicit World(const fs::path& dir) : dir(dir) {
    // The library hands its results to the shared main executor: this one.
    platform::MainExecutor::setShared(mainPointer);
    platform::Logger::setSink(std::make_shared<platform::CapturingLogSink>());
    rules::AppearancePersistence::Options persistenceOptions;
    // The search roots, the home folder and the preferences all lie inside the scratch folder,
    // which keeps the machine's own applications and settings out of the run.
    persistenceOptions.searchRoots = std::vector<std::string>{(dir / "Applications").string()};
    auto persistence = std::make_shared<rules::AppearancePersistence>(dir / "Appearance", persistenceOptions);
    auto classifier = std::make_shared<rules::IconTargetClassifier>();
    classifier->homeDirectory = (dir / "home").string();
    auto scanner = std::make_shared<rules::LocalIconTargetScanner>();
    // Copies the classifier, so its home folder has to be set before this line.
    scanner->classifier = *classifier;
    scanner->homeDirectory = classifier->homeDirectory;
    rules::AppearanceStore::Options options;
    options.ownershipSearchRoots = persistenceOptions.searchRoots;
    options.classifier = classifier;
    options.logSubsystem = "orvex.Quillet";
    options.mainExecutor = &main;
    store = std::make_shared<rules::AppearanceStore>(persistence, scanner, nullptr, options);
    libraryDefaults = std::make_shared<platform::UserDefaults>("orvex.Quillet.library", dir / "Preferences");
    library::IconStorage::Options storageOptions;
    storageOptions.startsBackgroundMaintenance = false;
    storageOptions.applicationSupportDirectory = dir / "Support";
    storageOptions.homeDirectory = dir / "home";
    storage = std::make_unique<library::IconStorage>(storageOptions, *libraryDefaults);
    marketplace = std::make_unique<catalog::MarketplaceStore>(std::make_shared<NoCatalog>(), std::vector<double>{},
                                                              false, nullptr, &main);
    coordinator = mutations::IconMutationCoordinator::make(main);

    for (std::size_t i = 0; i < kApplications.size(); ++i) {
      // The bytes are read back from the folder, and the digest below is computed from them, so
      // the theme always describes the images as setup() wrote them.
      images.push_back(readBytes(dir / "images" / (std::to_string(i) + ".png")));
      catalog::RemoteThemeAssignment a;
      a.assetSHA256 = library::sha256HexString(images.back());
      a.catalogKey = "key-" + std::to_string(i);
      a.downloadUrl = imageURL(i);
      // The icons are 100 and 101 and the assignments 1 and 2: all positive, as the validation
      // demands.
      a.iconId = 100 + static_cast<std::int64_t>(i);
      a.id = static_cast<std::int64_t>(i) + 1;
      a.label = "Icon " + std::to_string(i);
      a.targetKind = "application_bundle";
      a.targetValue = kApplications[i];
      a.themeId = kThemeID;
      a.thumbnailUrl = imageURL(i);
      data.assignments.push_back(std::move(a));
    }
    // Only after the loop is the list complete; a digest taken earlier would not match it. The
    // theme then copies this digest, so both sides announce the same one.
    data.assignmentManifestSHA256 = mutations::RemoteAssetIntegrity::assignmentManifestSHA256(data.assignments);
    data.assignmentVersion = 1;
    data.themeId = kThemeID;
    theme.id = kThemeID;
    theme.name = "Driven";
    theme.assignmentCount = static_cast<std::int64_t>(kApplications.size());
    theme.assignmentManifestSHA256 = data.assignmentManifestSHA256;
    theme.assignmentVersion = 1;
    theme.iconCount = static_cast<std::int64_t>(kApplications.size());

    mutations::ThemeApplicationController::Dependencies d;
    d.beginApprovalTransaction = [] {};
    // Answers from the data built above, without a catalog. The closure reads it through this
    // World, which therefore has to outlive the controller's run.
    d.loadAssignments = [this](std::int64_t, bool, catalog::MarketplaceStore&)
        -> QCoro::Task<std::optional<catalog::ThemeAssignmentsData>> { co_return data; };
    // Reports failure for a single icon; the images are imported by the batch closure below.
    d.installIcon = [](library::RemoteIcon, catalog::MarketplaceStore&, library::IconStorage&,
                       library::MarketplaceIconInstallPolicy) -> QCoro::Task<std::optional<catalog::PreparedThemeAsset>> {
      co_return std::nullopt;
    };
    d.installIcons = [this](std::vector<library::RemoteIcon> icons, catalog::MarketplaceStore&,
                            library::IconStorage& library, library::MarketplaceIconInstallPolicy policy,
                            std::int64_t) -> QCoro::Task<std::optional<std::vector<catalog::PreparedThemeAsset>>> {
      std::vector<catalog::PreparedThemeAsset> assets;
      // Icon i is paired with images[i] by position alone, so the request must list the icons in
      // the order of the assignments and hold no more of them than there are images.
      for (std::size_t i = 0; i < icons.size(); ++i) {
        // Turns the library's callback into something the coroutine can await. The callback holds
        // its own copy, which still reaches the awaiting side.
        catalog::Handoff<std::optional<library::Icon>> installed;
        library.installDownloadedIcon(icons[i].name, images[i], icons[i].downloadUrl, false, policy,
                                      [installed](std::optional<library::Icon> icon) {
                                        installed.resolve(std::move(icon));
                                      });
        // The next icon starts only once this one's result is in, so the imports happen one after
        // the other, in order.
        std::optional<library::Icon> icon = co_await installed;
        // One failed import fails the batch, so the controller never receives a shorter list than
        // it asked for.
        if (!icon) co_return std::nullopt;
        // Size and digest are taken from the bytes handed to the library, the same ones from which
        // the assignment's digest was made.
        assets.push_back({*icon, static_cast<std::int64_t>(images[i].size()), library::sha256HexString(images[i]),
                          std::nullopt});
      }
      co_return assets;
    };
    d.reconcile = [](rules::AppearanceStore&, std::set<std::string>,
                     bool) -> QCoro::Task<rules::AppearanceReconciliationReport> { co_return {}; };
    d.reconcileAll = [](rules::AppearanceStore&, bool) -> QCoro::Task<rules::AppearanceReconciliationReport> {
      co_return {};
    };
    // Every text is its own canonical form, which is enough because imageURL() already writes
    // complete https URLs with a lower-case host.
    d.canonicalizeURL = [](std::string_view text) { return std::optional<std::string>(text); };
    d.makeClassifier = [classifier](bool) { return *classifier; };
    d.schedulePrewarm = [] {};
    d.coordinator = coordinator.get();
    d.mainExecutor = &main;
    d.logSubsystem = "orvex.Quillet";
    // Comes last, because the dependencies hold plain pointers to the coordinator and the
    // executor, which must exist by now.
    controller = mutations::ThemeApplicationController::make(d);
  }
  ~World() {
    // World gives up its controller first and then runs what is still queued on the executor,
    // while the store, the library and the images that such work may use are still alive.
    controller.reset();
    main.runPending();
  }
  bool apply() {
    controller->applyTheme(theme, *marketplace, *store, *storage);
    // The run continues through work queued on this executor, so it advances only while it is
    // pumped here. It is over when no phase is left and a feedback is present; the wait ends after
    // 120 seconds at the latest.
    main.runUntil([&] { return !controller->phase() && controller->feedback().has_value(); }, std::chrono::seconds(120));
    // Checked again, since the wait may have ended by its time limit. A feedback of another kind
    // than success counts as a failed apply, too.
    return !controller->phase() && controller->feedback() &&
           controller->feedback()->kind == mutations::ThemeApplicationFeedback::Kind::success;
  }

  fs::path dir;
  // Members are built in the order of declaration and destroyed in reverse: the executor must
  // stand before the reference to it and before the objects that use it, so that it goes after
  // them.
  std::shared_ptr<platform::ManualMainExecutor> mainPointer = std::make_shared<platform::ManualMainExecutor>();
  platform::ManualMainExecutor& main = *mainPointer;
  std::shared_ptr<rules::AppearanceStore> store;
  std::shared_ptr<platform::UserDefaults> libraryDefaults;
  std::unique_ptr<library::IconStorage> storage;
  std::unique_ptr<catalog::MarketplaceStore> marketplace;
  std::shared_ptr<mutations::IconMutationCoordinator> coordinator;
  std::shared_ptr<mutations::ThemeApplicationController> controller;
  std::vector<platform::Bytes> images;
  catalog::ThemeAssignmentsData data;
  library::RemoteTheme theme;
};

int setup(const fs::path& dir) {
  std::error_code ignored;
  // A folder that does not exist yet is no error here. Starting from nothing matters, because a
  // theme left by an earlier run would make a later check pass or fail for the wrong reason.
  fs::remove_all(dir, ignored);
  for (const char* sub : {"home", "Applications", "Preferences", "Support", "images"}) fs::create_directories(dir / sub);
  for (std::size_t i = 0; i < kApplications.size(); ++i) {
    QImage picture(16, 16, QImage::Format_ARGB32);
    // Two colours give two different files, so each icon has its own digest and a mix-up of the
    // images would be noticed.
    picture.fill(i == 0 ? 0xff3366cc : 0xffcc6633);
    if (!picture.save(QString::fromStdString((dir / "images" / (std::to_string(i) + ".png")).string()), "PNG")) return 1;
  }
  return 0;
}

// Either no theme, or this theme with every image held exactly by the library.
bool consistent(World& world, bool requireTheme) {
  // A state that cannot be read is a failure at every point, even where having no theme would be
  // accepted.
  if (world.store->loadError()) {
    std::printf("the appearance state does not load: %s\n", world.store->loadError()->c_str());
    return false;
  }
  const std::optional<rules::ActiveIconTheme>& active = world.store->snapshot().activeTheme;
  if (!active) {
    if (requireTheme) std::printf("no theme is active\n");
    // No active theme is fine after a kill, which may have come before the activation, but not
    // after a completed apply.
    return !requireTheme;
  }
  // A theme with only one of the two assignments counts as a failure: the activation is all or
  // nothing.
  if (active->id != kThemeID || active->assignments.size() != kApplications.size()) {
    std::printf("an unexpected theme is active\n");
    return false;
  }
  // Asks the library about the icons that the active theme names, which catches a theme made
  // durable before its images.
  if (!world.storage->verifyThemeAssetProvenance(*active)) {
    std::printf("the active theme names icons the library does not hold exactly\n");
    return false;
  }
  return true;
}

int verify(const fs::path& dir) {
  {
    // The block closes this World before the next one opens the same folder and takes over the
    // shared executor.
    World world(dir);
    if (!consistent(world, false)) return 1;
  }
  // Opened on whatever the kill left, without any repair in between: the next apply has to cope
  // with that alone.
  World again(dir);
  if (!again.apply()) {
    std::printf("the next apply did not finish: %s\n",
                again.controller->feedback() ? again.controller->feedback()->message.c_str() : "(no feedback)");
    return 1;
  }
  // A third World reads the folder afresh, so the theme must have reached the disk and not only
  // the memory of the run before.
  World after(dir);
  return consistent(after, true) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return testsupport::runDriverStep(argc, argv, {testsupport::DriverCommandLine::Order::stepThenFolder, 2, {}},
                                    {{"setup", setup},
                                     {"apply", [](const fs::path& dir) { return World(dir).apply() ? 0 : 1; }},
                                     {"verify", verify}});
}
