/*
 * Builds a world of its own in a temporary folder for each test and drives the theme controller
 * through it step by step. A test makes a CatalogTheme, serve() copies its data and images into
 * the maps that the scripted closures read, and the closures note each request before they answer.
 * Controller, stores, clock and coordinator share one manual executor, which settle() runs until
 * the library is idle too. makeController has to follow SetUp or restart(), since the controller
 * works on the objects these create. Gate holds an assignment load in suspension, and runToEnd
 * turns a coroutine into a plain result.
 */
#pragma once
// Shared fixture of the theme controller tests: the real appearance store (over a persistence whose saves can
// be made to fail), the real icon library and a catalog store over a scripted catalog service, all on a manual
// main executor; the controller's closures are scripted doubles that record their calls (assignment loads,
// asset installs that import real images into the library, helper preflight, reconciliation).
#include <coroutine>
#include <cstring>
#include <iterator>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include "MutationsTestSupport.h"
#include "catalog/Handoff.h"
#include "catalog/MarketplaceStore.h"
#include "catalog/NetworkService.h"
#include "library/DurableFiles.h"
#include "library/IconStorage.h"
#include "mutations/IconMutationCoordinator.h"
#include "mutations/ThemeApplicationController.h"
#include "mutations/ThemeManifestDigest.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "support/LibraryCompletions.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"
#include "rules/SpotlightQuery.h"
#include "platform/Spotlight.h"

namespace quillet::mutations::testing {

namespace fs = std::filesystem;
using Controller = ThemeApplicationController;
using Feedback = ThemeApplicationFeedback;

// Has no trailing slash, so a path that begins with one can be appended directly.
inline constexpr const char* kCatalogHost = "https://catalog.test";

// PNG bytes whose pixels depend on seed.
inline platform::Bytes pngBytes(int seed, int size = 16) {
  // Seed 1 gives the colour (37, 91, 20). 37 is odd, so the seeds 0 to 255 all differ in red,
  // while seed 257 repeats seed 1. Seeds must not be negative, because the remainders would then
  // leave the colour range.
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(QColor::fromRgb((37 * seed) % 256, (91 * seed) % 256, (13 * seed + 7) % 256, 255));
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return platform::Bytes(data.begin(), data.end());
}

// A catalog service whose only answer is the assignments it was given (delivered later on the main executor).
class ScriptedCatalogService final : public catalog::CatalogService {
 public:
  explicit ScriptedCatalogService(platform::MainExecutor& main) : main_(main) {}
  // Drops the completion, so a caller that asks for themes or icons here stays unanswered.
  void fetchThemes(catalog::ServiceCompletion<std::vector<library::RemoteTheme>>) override {}
  void fetchIcons(std::int64_t, catalog::ServiceCompletion<std::vector<library::RemoteIcon>>) override {}
  void fetchAssignments(std::int64_t themeID, bool,
                        catalog::ServiceCompletion<catalog::ThemeAssignmentsData> completion) override {
    const auto found = assignments.find(themeID);
    // An unknown theme ID gets no answer at all, not even an error.
    if (found == assignments.end()) return;
    // The data is copied into the posted work, so a test that edits assignments afterwards does
    // not change an answer already on its way, and the completion does not run inside the caller's
    // own call.
    main_.post([completion = std::move(completion), data = found->second] { completion(data); });
  }
  std::shared_ptr<platform::URLSessionTask> downloadIcon(const std::string&, catalog::IconDownloadCachePolicy,
                                                         catalog::ServiceCompletion<platform::Bytes>) override {
    // No task and no completion: images reach the library through the fixture's install() instead.
    return nullptr;
  }
  // Keyed by theme ID. The fixture's serve() does not fill this map, so a test that wants the
  // marketplace store itself to fetch assignments has to do so.
  std::map<std::int64_t, catalog::ThemeAssignmentsData> assignments;

 private:
  // Not owned; the executor has to outlive the service.
  platform::MainExecutor& main_;
};

// One assignment to build: the application and the seed of its image (equal seeds share one catalog icon).
struct AssignmentSpec {
  std::string bundleIdentifier;
  int seed = 1;
};

// One consistent catalog answer: the theme as listed, its assignments, and the image bytes their
// digests were taken from. A test that edits one part afterwards creates a mismatch between them.
struct CatalogTheme {
  library::RemoteTheme theme;
  catalog::ThemeAssignmentsData data;
  std::map<std::string, platform::Bytes> images;  // by download URL
};

// A path that cannot be opened gives empty bytes instead of an error, so compare the content and
// not merely the absence of a failure.
inline platform::Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return platform::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Depends on the seed alone, which is what makes equal seeds share an icon: seed 4 gives the host
// followed by /icons/4/download.
inline std::string downloadURLFor(int seed) { return std::string(kCatalogHost) + "/icons/" + std::to_string(seed) + "/download"; }

// A theme whose catalog figures and manifest digest agree with its assignments. withImages: PNGs are made for
// every seed (off for large themes that never reach preparation).
inline CatalogTheme makeCatalogTheme(std::int64_t id, const std::vector<AssignmentSpec>& specs,
                                     std::int64_t version = 3, bool withImages = true) {
  CatalogTheme result;
  std::set<int> seeds;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const AssignmentSpec& spec = specs[i];
    const std::string url = downloadURLFor(spec.seed);
    // The first assignment with a seed makes the image and later ones reuse it, so images holds
    // one entry for each distinct URL.
    if (withImages && !result.images.contains(url)) result.images[url] = pngBytes(spec.seed);
    catalog::RemoteThemeAssignment assignment;
    // With images the digest is that of the real bytes. Without them it is one hexadecimal digit
    // repeated 64 times: seed 10 gives all a, and seed 26 gives the same digest again. Reading the
    // map only in the first branch also keeps it from gaining empty entries.
    assignment.assetSHA256 = withImages ? library::sha256HexString(result.images[url])
                                        : std::string(64, "0123456789abcdef"[spec.seed % 16]);
    assignment.catalogKey = "key-" + std::to_string(spec.seed);
    assignment.downloadUrl = url;
    // Derived from the seed, as the key and the URLs are, so two assignments with equal seeds
    // agree on every icon field.
    assignment.iconId = 100 + spec.seed;
    // IDs count from 1 and priorities from 0, both in the order of specs.
    assignment.id = static_cast<std::int64_t>(i) + 1;
    assignment.label = "App " + std::to_string(i + 1);
    assignment.priority = static_cast<std::int64_t>(i);
    assignment.targetKind = "application_bundle";
    assignment.targetValue = spec.bundleIdentifier;
    assignment.themeId = id;
    assignment.thumbnailUrl = std::string(kCatalogHost) + "/icons/" + std::to_string(spec.seed) + "/thumb";
    result.data.assignments.push_back(std::move(assignment));
    seeds.insert(spec.seed);
  }
  // Taken once the list is complete. Data and theme get the same value, so changing an assignment
  // later leaves both with an outdated digest until the test computes it again.
  const std::optional<std::string> digest = RemoteAssetIntegrity::assignmentManifestSHA256(result.data.assignments);
  result.data.assignmentManifestSHA256 = digest;
  result.data.assignmentVersion = version;
  result.data.themeId = id;
  result.theme.id = id;
  result.theme.name = "Theme " + std::to_string(id);
  result.theme.assignmentCount = static_cast<std::int64_t>(specs.size());
  result.theme.assignmentManifestSHA256 = digest;
  result.theme.assignmentVersion = version;
  // Counts distinct seeds, not assignments: specs with the seeds 1, 1 and 2 give an
  // assignmentCount of 3 and an iconCount of 2.
  result.theme.iconCount = static_cast<std::int64_t>(seeds.size());
  return result;
}

// Resolves a catalog URL the way the fixture's catalog does: absolute https URLs on its host only.
inline std::optional<std::string> canonicalTestURL(std::string_view text) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (text.rfind(kCatalogHost, 0) == 0) return std::string(text);
  // A path from the root is resolved against the host as well: /icons/3/download becomes the same
  // text as downloadURLFor(3).
  if (!text.empty() && text.front() == '/') return std::string(kCatalogHost) + std::string(text);
  return std::nullopt;
}

// A coroutine suspension that the test ends by hand.
class Gate final {
 public:
  explicit Gate(platform::MainExecutor& main) : main_(main) {}
  // Passes straight through while the gate is open. While it is closed, the awaiting coroutine is
  // parked in waiting until open() is called.
  auto wait() {
    struct Awaiter {
      Gate* gate;
      bool await_ready() const noexcept { return !gate->closed; }
      void await_suspend(std::coroutine_handle<> handle) { gate->waiting.push_back(handle); }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }
  void open() {
    // Opened before the resumes are posted, so a resumed coroutine that waits again does not park
    // a second time. The resumes go through the executor and thus run when the test next runs it,
    // not inside open().
    closed = false;
    for (std::coroutine_handle<> handle : waiting) main_.post([handle] { handle.resume(); });
    waiting.clear();
  }
  // Set by the test before the work starts; closing the gate does not affect a coroutine that
  // already passed it.
  bool closed = false;
  // The handles do not own their coroutines, so each frame must still exist when its posted resume
  // runs.
  std::vector<std::coroutine_handle<>> waiting;

 private:
  platform::MainExecutor& main_;
};

// Owns everything a test touches. The members are public so that test bodies and the scripted
// closures can read and change them directly.
class ThemeControllerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    // The random part keeps tests that run at the same time out of each other's folders.
    dir = fs::temp_directory_path() / ("quillet-themes-" + rules::UUID::random().string());
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "Applications");
    platform::MainExecutor::setShared(mainPointer);
    sink = std::make_shared<platform::CapturingLogSink>();
    // The earlier sink is kept so that TearDown can put it back; the logger is shared by the whole
    // process.
    previousSink = platform::Logger::setSink(sink);

    classifier = std::make_shared<rules::IconTargetClassifier>();
    classifier->homeDirectory = (dir / "home").string();
    classifier->installedApplicationSearchRoots = {(dir / "Applications").string()};
    // The Spotlight lookup over the fixture's Applications folder.
    auto index = std::make_shared<platform::spotlight::ApplicationBundleIndex>(
        classifier->installedApplicationSearchRoots, std::vector<std::string>{});
    // The resolver holds the index by shared pointer, so the index lives as long as any copy of
    // the classifier that carries this resolver.
    classifier->fallbackInstalledApplicationURLResolver = [index](const std::string& bundleIdentifier) {
      return rules::spotlightApplicationQuery(bundleIdentifier, *index);
    };

    rules::AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{(dir / "Applications").string()};
    // The wrapper stands between the store and the real persistence, which lets a test make saves
    // fail without touching the files.
    persistence = std::make_shared<SwitchablePersistence>(
        std::make_shared<rules::AppearancePersistence>(dir / "Appearance", persistenceOptions));
    auto scanner = std::make_shared<rules::LocalIconTargetScanner>();
    // The scanner gets a copy, made after the resolver was set, while the store below shares the
    // pointer. A test that changes *classifier later therefore does not change what the scanner
    // holds.
    scanner->classifier = *classifier;
    scanner->homeDirectory = classifier->homeDirectory;
    scanner->discoveryFolders = {(dir / "Applications").string()};
    rules::AppearanceStore::Options storeOptions;
    storeOptions.ownershipSearchRoots = std::vector<std::string>{(dir / "Applications").string()};
    storeOptions.classifier = classifier;
    storeOptions.logSubsystem = "orvex.Quillet";
    storeOptions.mainExecutor = &main;
    storeOptions.clock = clock;
    store = std::make_shared<rules::AppearanceStore>(persistence, scanner, nullptr, std::move(storeOptions));

    library::IconStorage::Options storageOptions;
    // Background maintenance would add library work that no test asked for.
    storageOptions.startsBackgroundMaintenance = false;
    storageOptions.applicationSupportDirectory = dir / "Library" / "Application Support";
    storageOptions.homeDirectory = dir / "home";
    // Created before the storage, which receives a reference to it, and declared before it too, so
    // that the storage is destroyed first.
    libraryDefaults = std::make_shared<platform::UserDefaults>("orvex.Quillet.library", dir / "Preferences");
    storage = std::make_unique<library::IconStorage>(std::move(storageOptions), *libraryDefaults);

    catalogService = std::make_shared<ScriptedCatalogService>(main);
    marketplace = std::make_unique<catalog::MarketplaceStore>(catalogService, std::vector<double>{}, false, nullptr,
                                                              &main);
  }
  void TearDown() override {
    // The controller is released first and the queue is run next, while the stores that queued
    // work may refer to still exist. The log sink is restored only after that work had its chance
    // to log.
    controller.reset();
    main.runPending();
    platform::Logger::setSink(previousSink);
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, so leftovers on disk do
    // not fail the test.
    fs::remove_all(dir, ignored);
  }

  // A fresh fixture within one test (for tables whose rows each need a clean library and store).
  void restart() {
    // Comes before the clearing, because the work that TearDown still runs can add to the records
    // below.
    TearDown();
    served.clear();
    images.clear();
    // Set directly instead of calling open(), which would post the parked loads of the previous
    // row into the new one.
    loadGate.closed = false;
    loadGate.waiting.clear();
    loads.clear();
    batches.clear();
    budgets.clear();
    policies.clear();
    singleInstalls.clear();
    failingSingleInstalls.clear();
    batchAnswersNothing = false;
    reportsCreation = true;
    tamperBatch = nullptr;
    tamperSingle = nullptr;
    preflightError.reset();
    reconciles.clear();
    nextReport = {};
    events.clear();
    phases.clear();
    prewarms = 0;
    marketplace.reset();
    storage.reset();
    store.reset();
    // A fresh coordinator carries no lease over from the previous row. The executor and the clock
    // stay the same objects, and the caller has to call makeController again because TearDown
    // released the controller.
    coordinator = IconMutationCoordinator::make(main);
    SetUp();
  }

  // The controller over the scripted closures; batch: with an installIcons closure.
  Controller& makeController(bool batch = true, bool withPreflight = false) {
    Controller::Dependencies d;
    d.beginApprovalTransaction = [this] { events.push_back("approval"); };
    d.loadAssignments = [this](std::int64_t id, bool force, catalog::MarketplaceStore&)
        -> QCoro::Task<std::optional<catalog::ThemeAssignmentsData>> {
      // Recorded before the gate, so a test can see that a load has begun while it is still
      // suspended. The answer is looked up after the gate, so whatever served holds when the gate
      // opens is what the controller gets.
      loads.emplace_back(id, force);
      co_await loadGate.wait();
      const auto found = served.find(id);
      co_return found == served.end() ? std::nullopt : found->second;
    };
    d.installIcon = [this](library::RemoteIcon icon, catalog::MarketplaceStore&, library::IconStorage& library,
                           library::MarketplaceIconInstallPolicy policy)
        -> QCoro::Task<std::optional<catalog::PreparedThemeAsset>> {
      // Noted before the failure check, so refused icons appear in the record too.
      singleInstalls.push_back(icon.downloadUrl);
      if (failingSingleInstalls.contains(icon.downloadUrl)) co_return std::nullopt;
      std::optional<catalog::PreparedThemeAsset> asset = co_await prepareInTask(icon, library, policy);
      // Runs after the import, so the test alters the answer the controller receives and not the
      // image bytes that were installed.
      if (asset && tamperSingle) tamperSingle(*asset);
      co_return asset;
    };
    // Without a batch the closure stays empty and the controller has only installIcon to work
    // with.
    if (batch) {
      d.installIcons = [this](std::vector<library::RemoteIcon> icons, catalog::MarketplaceStore&,
                              library::IconStorage& library, library::MarketplaceIconInstallPolicy policy,
                              std::int64_t budget) -> QCoro::Task<std::optional<std::vector<catalog::PreparedThemeAsset>>> {
        std::vector<std::string> urls;
        for (const auto& icon : icons) urls.push_back(icon.downloadUrl);
        // The request is recorded even when the batch is told to answer nothing.
        batches.push_back(urls);
        budgets.push_back(budget);
        policies.push_back(policy);
        if (batchAnswersNothing) co_return std::nullopt;
        std::vector<catalog::PreparedThemeAsset> assets;
        for (const auto& icon : icons) {
          std::optional<catalog::PreparedThemeAsset> asset = co_await prepareInTask(icon, library, policy);
          // One icon without an answer voids the whole batch, yet the icons imported before it
          // stay in the library. With three icons and no image for the third, two imports remain.
          if (!asset) co_return std::nullopt;
          assets.push_back(std::move(*asset));
        }
        if (tamperBatch) tamperBatch(assets);
        co_return assets;
      };
    }
    if (withPreflight) {
      d.helperPreflight = [this]() -> QCoro::Task<void> {
        events.push_back("preflight");
        // The event is recorded first, so a failed preflight still shows its place in the order of
        // events.
        if (preflightError) throw platform::ErrorException(*preflightError);
        co_return;
      };
    }
    d.reconcile = [this](rules::AppearanceStore&, std::set<std::string> ids,
                         bool allows) -> QCoro::Task<rules::AppearanceReconciliationReport> {
      events.push_back("reconcile");
      // The flag tells the two reconciliation closures apart: false here with the requested
      // identifiers, true in reconcileAll with an empty set.
      reconciles.push_back(ReconcileCall{false, std::move(ids), allows});
      co_return nextReport;
    };
    d.reconcileAll = [this](rules::AppearanceStore&, bool allows) -> QCoro::Task<rules::AppearanceReconciliationReport> {
      events.push_back("reconcile");
      reconciles.push_back(ReconcileCall{true, {}, allows});
      co_return nextReport;
    };
    d.canonicalizeURL = canonicalTestURL;
    d.makeClassifier = [this](bool withSpotlightFallback) {
      // Each call works on its own copy, so clearing the fallback does not take it from the
      // fixture's classifier.
      rules::IconTargetClassifier copy = *classifier;
      if (!withSpotlightFallback) copy.fallbackInstalledApplicationURLResolver = nullptr;
      return copy;
    };
    d.schedulePrewarm = [this] { ++prewarms; };
    // A raw pointer: the fixture keeps ownership, and restart() releases the controller before it
    // replaces the coordinator.
    d.coordinator = coordinator.get();
    d.mainExecutor = &main;
    d.logSubsystem = "orvex.Quillet";
    controller = Controller::make(std::move(d));
    // Connected after the member is assigned, because the handler reads the phase through it. Each
    // signal adds the phase current at that moment.
    QObject::connect(controller.get(), &Controller::phaseChanged, [this] { phases.push_back(controller->phase()); });
    return *controller;
  }

  // Imports the catalog icon's image into the library as a theme asset (or reuses the library's copy); the
  // answer comes on the main executor.
  void install(const library::RemoteIcon& icon, library::IconStorage& library,
               const library::MarketplaceIconInstallPolicy& policy,
               std::function<void(std::optional<catalog::PreparedThemeAsset>)> done) {
    const auto image = images.find(icon.downloadUrl);
    // An icon without a scripted image is answered at once, inside this call, and the library is
    // not touched.
    if (image == images.end()) return done(std::nullopt);
    // Taken before the install starts; afterwards it would contain the new icon, and a created
    // icon could not be told from a reused one.
    std::set<std::string> before;
    for (const auto& existing : library.allIcons()) before.insert(existing.id);
    const platform::Bytes bytes = image->second;
    library.installDownloadedIcon(
        icon.name, bytes, icon.downloadUrl, false, policy,
        [this, bytes, before, done](std::optional<library::Icon> installed) {
          if (!installed) return done(std::nullopt);
          catalog::PreparedThemeAsset asset{*installed, static_cast<std::int64_t>(bytes.size()),
                                            library::sha256HexString(bytes), std::nullopt};
          // True only for an ID the library did not hold before. Installing the same icon twice
          // gives true and then, if the library answers with its existing copy, false. With
          // reportsCreation off the field keeps the value it was built with.
          if (reportsCreation) asset.createdByCurrentTransaction = !before.contains(installed->id);
          done(std::move(asset));
        });
  }
  QCoro::Task<std::optional<catalog::PreparedThemeAsset>> prepareInTask(library::RemoteIcon icon,
                                                                       library::IconStorage& library,
                                                                       library::MarketplaceIconInstallPolicy policy) {
    // Turns the callback into something a coroutine can await. Icon and policy are taken by value,
    // since references to a caller's temporaries could dangle across the suspension. For an icon
    // without an image the callback has already run when the await is reached.
    catalog::Handoff<std::optional<catalog::PreparedThemeAsset>> prepared;
    install(icon, library, policy, [prepared](std::optional<catalog::PreparedThemeAsset> asset) {
      prepared.resolve(std::move(asset));
    });
    co_return co_await prepared;
  }
  // The same, waited for on the main executor (outside the controller's tasks).
  std::optional<catalog::PreparedThemeAsset> prepare(const library::RemoteIcon& icon, library::IconStorage& library,
                                                     const library::MarketplaceIconInstallPolicy& policy) {
    bool done = false;
    std::optional<catalog::PreparedThemeAsset> answer;
    install(icon, library, policy, [&](std::optional<catalog::PreparedThemeAsset> asset) {
      answer = std::move(asset);
      done = true;
    });
    // The library reports through this executor, so it has to be run here while waiting; blocking
    // the thread instead would keep the answer from arriving.
    EXPECT_TRUE(main.runUntil([&] { return done; }, std::chrono::seconds(20)));
    return answer;
  }

  // Makes the catalog theme's data and images what the scripted catalog serves.
  void serve(const CatalogTheme& theme) {
    // Copies the theme, so later edits need another call. The same ID replaces the earlier data,
    // while images of themes served before stay available.
    served[theme.theme.id] = theme.data;
    for (const auto& [url, bytes] : theme.images) images[url] = bytes;
  }
  // An installed application bundle under the fixture's Applications folder.
  fs::path installApplication(const std::string& bundleIdentifier) {
    // Writes just enough of a bundle to be recognised: the folder name and a property list with
    // identifier and package type.
    const fs::path bundle = dir / "Applications" / (bundleIdentifier + ".app");
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
        << "<string>" << bundleIdentifier << "</string><key>CFBundlePackageType</key><string>APPL</string>"
        << "</dict></plist>\n";
    return bundle;
  }
  std::set<std::string> libraryIconIDs() const {
    std::set<std::string> ids;
    for (const auto& icon : storage->allIcons()) ids.insert(icon.id);
    return ids;
  }
  // Runs the main executor's work, and waits for what the library does meanwhile on its worker (its installs
  // and saves report there), until nothing is left.
  void settle() {
    main.runPending();
    // The storage is checked first because it is empty between the resets in restart() and the
    // next SetUp.
    auto libraryBusy = [this] { return storage && quillet::testsupport::libraryBusy(*storage); };
    // A loop, since running the reports can start further library work. Each round waits up to 20
    // seconds and records a failure instead of hanging.
    while (libraryBusy()) {
      if (!main.runUntil([&] { return !libraryBusy(); }, std::chrono::seconds(20))) {
        ADD_FAILURE() << "the library did not report";
        return;
      }
      main.runPending();
    }
  }
  bool holdsNoLease() const { return coordinator->ordinaryLeases().empty() && !coordinator->isRunning(); }
  rules::AppearanceDesiredState desiredState() const { return rules::AppearanceDesiredState::of(store->snapshot()); }

  // Applies the theme and runs everything to its end.
  void applyAndSettle(const CatalogTheme& theme) {
    // Needs a controller from makeController. With loadGate closed, a load that reaches the gate
    // stays suspended when this returns, because settle() waits for the queue and the library, not
    // for parked coroutines.
    serve(theme);
    controller->applyTheme(theme.theme, *marketplace, *store, *storage);
    settle();
  }

  // One recorded call of either reconciliation closure; when all is true, bundleIdentifiers is
  // empty.
  struct ReconcileCall {
    bool all = false;
    std::set<std::string> bundleIdentifiers;
    bool allowsRegistration = false;
  };

  fs::path dir;
  // Has to stay ahead of the reference, clock, coordinator and gate below, whose initialisers use
  // it. Members are destroyed in reverse order, so it also outlasts the stores and the controller.
  std::shared_ptr<platform::ManualMainExecutor> mainPointer = std::make_shared<platform::ManualMainExecutor>();
  platform::ManualMainExecutor& main = *mainPointer;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(main);
  std::shared_ptr<IconMutationCoordinator> coordinator = IconMutationCoordinator::make(main);
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previousSink;
  std::shared_ptr<rules::IconTargetClassifier> classifier;
  std::shared_ptr<SwitchablePersistence> persistence;
  std::shared_ptr<rules::AppearanceStore> store;
  std::shared_ptr<platform::UserDefaults> libraryDefaults;
  std::unique_ptr<library::IconStorage> storage;
  std::shared_ptr<ScriptedCatalogService> catalogService;
  std::unique_ptr<catalog::MarketplaceStore> marketplace;
  std::shared_ptr<Controller> controller;

  // Scripted closures and what they saw.
  std::map<std::int64_t, std::optional<catalog::ThemeAssignmentsData>> served;
  std::map<std::string, platform::Bytes> images;
  Gate loadGate{main};
  // Theme ID and force flag of each load, in the order of the calls.
  std::vector<std::pair<std::int64_t, bool>> loads;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::int64_t> budgets;
  std::vector<library::MarketplaceIconInstallPolicy> policies;
  std::vector<std::string> singleInstalls;
  std::set<std::string> failingSingleInstalls;
  bool batchAnswersNothing = false;
  bool reportsCreation = true;
  std::function<void(std::vector<catalog::PreparedThemeAsset>&)> tamperBatch;
  std::function<void(catalog::PreparedThemeAsset&)> tamperSingle;
  std::optional<platform::Error> preflightError;
  std::vector<ReconcileCall> reconciles;
  rules::AppearanceReconciliationReport nextReport;
  // Approval, preflight and reconciliation write to this one list, so a test can check their order
  // relative to each other.
  std::vector<std::string> events;
  std::vector<std::optional<ThemeApplicationPhase>> phases;
  int prewarms = 0;
};

// What an awaited coroutine produced.
template <class T>
struct Outcome {
  // Stays false when the task did not end in time; value and error are then both empty.
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

// Task and result holder are taken by value so that they live in this coroutine's frame. An
// exception is stored, not reported, so the test has to look at error itself.
template <class T>
QCoro::Task<void> captureOutcome(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    out->value = co_await task;
  } catch (...) {
    out->error = std::current_exception();
  }
  // Set last, after value or error, because runToEnd stops waiting as soon as it sees it.
  out->done = true;
}

template <class T>
Outcome<T> runToEnd(platform::ManualMainExecutor& main, QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  // The runner is kept in a named variable so that the task object lives until the wait is over.
  [[maybe_unused]] QCoro::Task<void> runner = captureOutcome(std::move(task), out);
  // The library's installs report on the main executor once its worker stored them.
  EXPECT_TRUE(main.runUntil([&] { return out->done; }, std::chrono::seconds(20))) << "the task did not end";
  // Runs what the task left in the queue at its end, so the caller sees those effects as well.
  main.runPending();
  return *out;
}

}  // namespace quillet::mutations::testing
