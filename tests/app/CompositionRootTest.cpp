/*
 * Builds the application's object graph, QuilletApplicationDependencies, below a temporary folder
 * and checks how its parts are wired: order, folders, limits, closures and the tool server. The
 * fixture's environment() supplies the paths, a manually run main executor and closures that
 * record what the graph asks for. build() constructs a graph and runs that executor until the
 * stores have published what they read; the tests then inspect the objects or call their closures
 * directly. TearDown lets background work come back before the graphs, and later the folder, are
 * destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <unistd.h>
#include <sys/stat.h>
#include <thread>

#include "app/QuilletApp.h"
#include "app/QuilletApplicationDependencies.h"
#include "app/TempDirectory.h"
#include "app/ChildProcess.h"
#include "finder/AlertPresenter.h"
#include "finder/FinderIconBackupStore.h"
#include "finder/FinderIconMetadata.h"
#include "finder/IconManager.h"
#include "finder/SystemIconService.h"
#include "library/DurableFiles.h"
#include "platform/Xattr.h"
#include "library/IconStorage.h"
#include "platform/Logger.h"
#include "rules/AppearancePersistence.h"
#include "applier/AppearanceIconApplier.h"
#include "rules/AppearanceStore.h"
#include "rules/DisabledIconRuleApplier.h"
#include "rules/IconTargetClassifier.h"
#include "rules/LocalIconTargetScanner.h"
#include "toolserver/ToolDefinitions.h"
#include "support/CompositionSettling.h"
#include "support/ScopedEnvironment.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;
using rules::FolderRole;

// Records the alerts it is asked to show and answers with the first button.
class RecordingAlerts final : public finder::AlertPresenter {
 public:
  int runModal(const finder::AlertRequest& request) override {
    // The lock lets an alert be recorded on one thread while a test reads the list on another;
    // shown() therefore hands out a copy.
    std::lock_guard guard(mutex_);
    shown_.push_back(request.messageText);
    return 0;
  }
  std::vector<std::string> shown() const {
    std::lock_guard guard(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
};

// Holds the temporary folders, the main executor and the graphs a test built. Since the main
// executor is run by hand, results from workers reach the main actor only where a test or helper
// runs it, which lets a test look at the state before and after.
class CompositionRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library store hands its maintenance results to the shared main executor: make it this test's.
    platform::MainExecutor::setShared(executor_);
    // What the process looks up by itself (the IconServices index epoch, the per-user folders) lies below this
    // test's system root too, not below the machine's.
    platformRoot_.set("QUILLET_PLATFORM_ROOT", systemRoot().string());
    // These calls make five entries in all: home, home/me, system, user and user/Library. The
    // maintenance test compares the tree with exactly this list, so a folder added here must be
    // added there as well.
    fs::create_directories(systemRoot());
    fs::create_directories(userLibrary());
    fs::create_directories(home());
  }

  void TearDown() override {
    // The graphs are settled before the first one is destroyed, so that a late result still finds
    // its objects. A test that builds a graph without build() and does not put it into built_ has
    // to settle it itself.
    for (auto& dependencies : built_) settle(*dependencies);
    built_.clear();
  }

  fs::path systemRoot() const { return root_.path() / "system"; }
  fs::path userLibrary() const { return root_.path() / "user" / "Library"; }
  fs::path home() const { return root_.path() / "home" / "me"; }
  fs::path support() const { return userLibrary() / "Application Support"; }
  // Valid for the identifier "orvex.Quillet" only; the development variant keeps its data under
  // "Quillet Local" instead.
  fs::path appearance() const { return support() / "Quillet" / "Appearance"; }

  // With testRun false the graph gets its library tools and asks makeBridge for a server; with
  // true it gets neither. The identifier decides the folder names and the end of the socket's
  // name.
  CompositionEnvironment environment(bool testRun, std::optional<std::string> identifier = "orvex.Quillet") {
    // The home folder is given as ".../home/me/." on purpose: the tests expect paths without the
    // dot, which shows that the graph standardises it. The 501 comes back in the socket's name,
    // "quillet-501-release.sock".
    CompositionEnvironment result{std::move(identifier), platform::Paths(systemRoot(), userLibrary()), home() / ".",
                                  501, testRun, nullptr, nullptr, executor_.get(), alerts_, std::nullopt, nullptr};
    // Both closures capture the fixture, so nothing may call them after it is gone. The counter
    // lets the maintenance test show that the defaults were never asked for.
    result.standardDefaults = [this] {
      ++defaultsRequests_;
      return std::make_shared<platform::UserDefaults>("orvex.Quillet", userLibrary() / "Preferences");
    };
    result.makeBridge = [this](std::string path, toolserver::QuilletMCPRequestHandler handler) {
      // Set bridgeFailure_ before build(): the exception then stands for a server that cannot
      // start, and handler_ and bridgePath_ stay empty.
      if (bridgeFailure_) throw platform::ErrorException(*bridgeFailure_);
      // The copy has to be taken before the handler is moved into the bridge below. It lets a test
      // call the handler without going through a socket.
      handler_ = handler;
      // Keeps the path the graph asked for, while the server listens elsewhere, so the tests can
      // check the real name without touching the user's socket directory.
      bridgePath_ = path;
      // A real server, on a path of this test's own.
      return std::make_unique<toolserver::QuilletMCPBridge>((root_.path() / "mcp.sock").string(), std::move(handler),
                                                            toolserver::QuilletMCPBridge::Options{executor_.get()});
    };
    return result;
  }

  // Returns once the stores have been read, and keeps the graph for TearDown. The reference stays
  // valid when a later call makes the vector grow, because the vector holds pointers and the
  // graphs themselves do not move.
  QuilletApplicationDependencies& build(bool maintenance, CompositionEnvironment environment) {
    built_.push_back(std::make_unique<QuilletApplicationDependencies>(maintenance, std::move(environment)));
    readStores(*built_.back());
    return *built_.back();
  }

  // The stores read their saved state on their workers; this runs the main actor until each has published it.
  void readStores(const QuilletApplicationDependencies& dependencies) {
    executor_->runUntil([&] { return !dependencies.isReadingStores(); }, std::chrono::seconds(20));
  }

  // Lets what the root started on its workers come back before the folders go away.
  void settle(const QuilletApplicationDependencies& dependencies) {
    // An expectation and not an assertion, so that TearDown goes on to the remaining graphs when
    // one does not settle.
    EXPECT_TRUE(testsupport::settleCompositionRoot(dependencies, *executor_))
        << "the library's work off the main thread did not come back";
  }

  quillet::testing::TempDirectory root_;
  testsupport::ScopedEnvironment platformRoot_;
  std::shared_ptr<platform::ManualMainExecutor> executor_ = std::make_shared<platform::ManualMainExecutor>();
  std::vector<std::unique_ptr<QuilletApplicationDependencies>> built_;
  int defaultsRequests_ = 0;
  std::shared_ptr<RecordingAlerts> alerts_ = std::make_shared<RecordingAlerts>();
  std::optional<platform::Error> bridgeFailure_;
  toolserver::QuilletMCPRequestHandler handler_;
  std::string bridgePath_;
};

// The store's scanner and persistence are the live ones of the composition root.
const rules::LocalIconTargetScanner& liveScanner(const QuilletApplicationDependencies& dependencies) {
  // A cast to a reference throws std::bad_cast when the store was given another kind of scanner,
  // so wrong wiring fails the test. It needs a graph with normal objects, not one of a maintenance
  // run.
  return dynamic_cast<const rules::LocalIconTargetScanner&>(dependencies.normal()->appearanceStore->scanner());
}
const rules::AppearancePersistence& livePersistence(const QuilletApplicationDependencies& dependencies) {
  return dynamic_cast<const rules::AppearancePersistence&>(dependencies.normal()->appearanceStore->persistence());
}

// Writes the least these tests need of a bundle, an Info.plist with the identifier and no
// executable. The identifier goes into the XML unescaped, so it must not hold characters such as
// "&" or "<".
void writeApplication(const fs::path& bundle, const std::string& identifier) {
  fs::create_directories(bundle / "Contents");
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
      << "<string>" << identifier << "</string></dict></plist>\n";
}

TEST_F(CompositionRoot, BuildsTheObjectsInTheirFixedOrder) {
  // Constructed here and not through build(), which would run the executor until the stores are
  // read; the first half of this test needs the state before that.
  built_.push_back(std::make_unique<QuilletApplicationDependencies>(false, environment(false)));
  const QuilletApplicationDependencies& dependencies = *built_.back();
  // The comparison is of whole vectors, so an object added, dropped or moved in the graph has to
  // be changed here too. The bridge is missing because it is made only after the stores have
  // published.
  const std::vector<std::string> objects{"IconStorage", "AppModel", "IconManager", "AppearanceIconApplier",
                                         "AppearancePersistence", "LocalIconTargetScanner", "AppearanceStore",
                                         "IconActionController",
                                         "ThemeApplicationController", "CategoryIconController",
                                         "FinderIconBackupStore", "IconRestoreAllController", "QuilletLibraryTools"};
  EXPECT_EQ(dependencies.constructionOrder(), objects);
  ASSERT_TRUE(dependencies.normal().has_value());
  // Compares pointers: the tools must work on the very library the windows show, not on a second
  // one reading the same files.
  EXPECT_EQ(dependencies.libraryTools()->storage(), dependencies.normal()->iconStorage);
  EXPECT_TRUE(dependencies.normal()->themeActions->hasHelperPreflight());
  // The stores read their documents on their workers: nothing of that has reached the main actor yet, the
  // library refuses changes, its maintenance waits for its lists and the tool server's socket for the library.
  const library::IconStorage& storage = *dependencies.normal()->iconStorage;
  EXPECT_TRUE(dependencies.isReadingStores());
  EXPECT_TRUE(storage.isLoading());
  EXPECT_TRUE(dependencies.normal()->appearanceStore->isLoading());
  EXPECT_TRUE(dependencies.normal()->categoryController->isLoading());
  EXPECT_FALSE(storage.isLibraryWritable());
  EXPECT_EQ(storage.maintenancePassesStarted(), 0u);
  EXPECT_EQ(dependencies.mcpBridge(), nullptr);
  // Once published, the library is writable, its maintenance started once and the socket opened.
  readStores(dependencies);
  EXPECT_FALSE(dependencies.isReadingStores());
  EXPECT_EQ(storage.maintenancePassesStarted(), 1u);
  EXPECT_TRUE(storage.isLibraryWritable());
  // The bridge is appended to the recorded order when it is made, so the same list grows by one
  // name after the stores were read.
  std::vector<std::string> withBridge = objects;
  withBridge.push_back("QuilletMCPBridge");
  EXPECT_EQ(dependencies.constructionOrder(), withBridge);
  ASSERT_NE(dependencies.mcpBridge(), nullptr);
  // This is the path handed to makeBridge, not the one the test's server listens on.
  EXPECT_EQ(bridgePath_, toolserver::mcpSocketDirectory(501) + "/quillet-501-release.sock");
}

TEST_F(CompositionRoot, AMaintenanceRunBuildsNothingAndTouchesNoFile) {
  const QuilletApplicationDependencies& dependencies = build(true, environment(false));
  EXPECT_FALSE(dependencies.normal().has_value());
  EXPECT_EQ(dependencies.mcpBridge(), nullptr);
  EXPECT_TRUE(dependencies.constructionOrder().empty());
  EXPECT_EQ(dependencies.iconManager(), nullptr);
  // Even opening the standard defaults counts as too much for a maintenance run.
  EXPECT_EQ(defaultsRequests_, 0);
  // Only the folders made by SetUp are there, so neither the constructor nor the wait in build()
  // created anything.
  EXPECT_EQ(quillet::testing::treeBelow(root_.path()),
            (std::vector<std::string>{"home", "home/me", "system", "user", "user/Library"}));
}

TEST_F(CompositionRoot, ATestRunHasAllSevenObjectsButNoServerAndNoPreflight) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  ASSERT_TRUE(dependencies.normal().has_value());
  const auto& normal = *dependencies.normal();
  // One missing object makes the whole expression false; the message then does not say which one
  // it was.
  EXPECT_TRUE(normal.appModel && normal.iconStorage && normal.appearanceStore && normal.iconActions &&
              normal.themeActions && normal.categoryController && normal.restoreAllController);
  EXPECT_EQ(dependencies.mcpBridge(), nullptr);
  EXPECT_EQ(dependencies.libraryTools(), nullptr);
  EXPECT_FALSE(normal.themeActions->hasHelperPreflight());
  // In a normal run "QuilletLibraryTools" follows this name; a test run stops one step earlier.
  EXPECT_EQ(dependencies.constructionOrder().back(), "IconRestoreAllController");
  EXPECT_NE(dependencies.iconManager(), nullptr);
}

TEST_F(CompositionRoot, AServerThatCannotStartIsLoggedAndLeftAbsent) {
  // Any error would do for the graph; this one is what binding a socket to an address in use
  // gives. Its description is needed again for the expected log message.
  bridgeFailure_ = platform::posixFileError("/tmp/quillet-501-release.sock", EADDRINUSE);
  auto sink = std::make_shared<platform::CapturingLogSink>();
  // The capturing sink is in place only while the graph is built, and the previous one is back
  // before the first check, so an assertion that leaves the test early cannot leave it installed.
  auto previous = platform::Logger::setSink(sink);
  const QuilletApplicationDependencies& dependencies = build(false, environment(false));
  platform::Logger::setSink(previous);
  EXPECT_TRUE(dependencies.normal().has_value());
  EXPECT_EQ(dependencies.mcpBridge(), nullptr);
  // The last name shows that the failed bridge was not recorded, while everything before it was
  // built as usual.
  EXPECT_EQ(dependencies.constructionOrder().back(), "QuilletLibraryTools");
  std::vector<platform::LogRecord> appRecords;
  // Other parts may log during the build too; only the records of the "app" category are counted.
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
  // Paths are compared element by element, so a "." left over from the given home folder would
  // make this fail.
  EXPECT_EQ(storage.legacyAssetDirectories(),
            (std::vector<fs::path>{home() / "Desktop", home() / "Documents", home() / "Downloads"}));
  EXPECT_EQ(dependencies.normal()->appearanceIconApplier->configuration().iconStorage, dependencies.normal()->iconStorage);

  // The background maintenance runs and reports back on the main actor: the managed folder is private.
  settle(dependencies);
  // The count goes up only when a scan's result has reached the main actor, which is why the test
  // settles the graph first.
  EXPECT_EQ(storage.maintenanceScansReceived(), 1u);
  struct stat status {};
  ASSERT_EQ(::stat(storage.customIconsDirectory().c_str(), &status), 0);
  // The mask keeps the permission bits and drops the file type: 0700 gives the owner everything
  // and the group and others nothing.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(CompositionRoot, TheLibraryDocumentSavedInOneRunIsLoadedByTheNext) {
  library::ThemeFavorite favorite;
  favorite.id = 7;
  favorite.name = "Paper";
  favorite.iconCount = 3;
  {
    // Kept in a local pointer and not in built_, so that the first graph is destroyed at the end
    // of this block, before the second one opens the same folders.
    auto first = std::make_unique<QuilletApplicationDependencies>(false, environment(true));
    readStores(*first);
    EXPECT_TRUE(first->normal()->iconStorage->toggleThemeFavorite(favorite));
    // The save has to be finished before the graph goes; without this wait the next run might read
    // the folder too early.
    settle(*first);
  }
  // The save went to the library folder and to the mirror in the standard defaults.
  const platform::UserDefaults defaults("orvex.Quillet", userLibrary() / "Preferences");
  // A fresh object for the same domain and folder finds the mirror, so the value is in the stored
  // defaults and not just in the first graph's memory.
  EXPECT_TRUE(defaults.object("iconLibrarySnapshotV1").has_value());

  const QuilletApplicationDependencies& second = build(false, environment(true));
  EXPECT_TRUE(second.normal()->iconStorage->isThemeFavorite(7));
  // Comparing the whole list shows that the name and the icon count came back with the id, and
  // that nothing else did.
  EXPECT_EQ(second.normal()->iconStorage->themeFavorites(), std::vector<library::ThemeFavorite>{favorite});
}

TEST_F(CompositionRoot, FillsTheControllersWithTheirConfiguredValues) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  const auto& normal = *dependencies.normal();
  const rules::AppearanceStore& store = *normal.appearanceStore;

  // The real store loaded the (absent, hence empty) document of the appearance folder and applies icons with
  // the appearance applier of the composition root.
  EXPECT_EQ(livePersistence(dependencies).directoryURL(), appearance());
  EXPECT_EQ(store.loadError(), std::nullopt);
  EXPECT_EQ(store.snapshot(), rules::AppearanceSnapshot::empty());
  // The store must use the same applier object that the graph exposes, not an equal one.
  EXPECT_EQ(store.applierReference(), normal.appearanceIconApplier);
  // The store and the scanner each hold a classifier. If they differed in the home folder or the
  // role paths, the same folder could be classified in two ways.
  EXPECT_EQ(store.options().classifier->homeDirectory, liveScanner(dependencies).classifier.homeDirectory);
  EXPECT_EQ(store.options().classifier->rolePaths, liveScanner(dependencies).classifier.rolePaths);
  // A second environment is made only to take its paths, since the first one was moved into the
  // graph.
  EXPECT_EQ(store.options().ownershipSearchRoots,
            rules::defaultInstalledApplicationSearchRoots(home().string(), environment(true).paths));
  const rules::AppearanceIconApplier& applier = *normal.appearanceIconApplier;
  EXPECT_EQ(applier.configuration().appearanceDirectory, appearance());
  EXPECT_EQ(applier.configuration().iconManager, dependencies.iconManager());
  EXPECT_FALSE(applier.allowsPrivilegedHelperRegistration());
  EXPECT_EQ(applier.reconciliationBatchDepth(), 0);
  EXPECT_TRUE(applier.configuration().isApplyAheadEnabled);
  EXPECT_FALSE(applier.configuration().isPrivilegedHelperEnabled());
  EXPECT_FALSE(applier.iconServicesIndexEpoch().has_value());
  std::optional<platform::Error> applyResult;
  // The result is checked straight after the call, so this refusal has to be delivered before the
  // closure returns. Success would deliver no error and leave applyResult empty, just as a missing
  // completion would; the assertion catches both.
  applier.configuration().applicationIconApply("/i.png", "/Applications/A.app", true, "a.b",
                                               finder::SystemIconRefreshDisposition::immediate(),
                                               [&](std::optional<platform::Error> error) { applyResult = error; });
  ASSERT_TRUE(applyResult.has_value());
  EXPECT_EQ(applyResult->description, "The selected item is not a valid application bundle.");

  EXPECT_EQ(normal.iconActions->legacyAssetDirectory(), appearance() / "Assets");
  EXPECT_FALSE(normal.iconActions->appearanceStore());

  const restoreall::IconRestoreAllPlanStore& plan = *normal.restoreAllController->planStore();
  EXPECT_EQ(plan.directoryURL, appearance() / "RestoreAll");
  EXPECT_FALSE(normal.restoreAllController->hasPendingPlan());
  EXPECT_EQ(normal.restoreAllController->defaults()->domain(), "orvex.Quillet");
  const finder::FinderIconBackupStore& backups = *normal.restoreAllController->finderBackupStore();
  EXPECT_EQ(backups.directoryURL, support() / "Quillet" / "FinderIconBackups");
  // 16777216 is 16 * 1024 * 1024, so a picture may have 16 MiB; the 25165824 for a record is 24
  // MiB, which leaves room around the picture.
  EXPECT_EQ(backups.maximumPNGBytes, 16777216);
  EXPECT_EQ(backups.maximumRecordBytes, 25165824);
  EXPECT_EQ(backups.maximumStateFileCount, 4096);
  // The name matters outside the store as well: the restore test below looks for this file to see
  // that the lock was taken.
  EXPECT_EQ(backups.lockFilename, "finder-icon-backups.lock");

  const categories::CategoryIconController::Dependencies& category = normal.categoryController->dependencies();
  EXPECT_TRUE(category.refreshesSystemProcesses);
  EXPECT_FALSE(category.isHelperEnabled());
  EXPECT_EQ(category.defaults->domain(), "orvex.Quillet");
}

TEST_F(CompositionRoot, TheScannerAndItsClassifierCoverTheUsersFoldersAndTheSearchRoots) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  const rules::LocalIconTargetScanner& scanner = liveScanner(dependencies);
  const std::string me = home().string();
  const std::string system = systemRoot().string();
  EXPECT_EQ(scanner.maximumIssues, 100);
  EXPECT_EQ(scanner.homeDirectory, me);  // the "/." of the given home is standardised away
  // The order is part of the check, with the system's applications before the user's. Every folder
  // but the user's own lies below the test's system root, so no real application of the machine is
  // scanned.
  EXPECT_EQ(scanner.discoveryFolders,
            (std::vector<std::string>{system + "/Applications", me + "/Applications", system + "/System/Applications",
                                      system + "/System/Applications/Utilities",
                                      system + "/System/Library/CoreServices"}));

  const rules::IconTargetClassifier& classifier = scanner.classifier;
  EXPECT_EQ(classifier.homeDirectory, me);
  // The home folder itself has a role beside the folders in it. Both application folders are
  // listed, each with a role of its own.
  EXPECT_EQ(classifier.rolePaths,
            (std::map<std::string, FolderRole>{{me, FolderRole::home},
                                               {me + "/Desktop", FolderRole::desktop},
                                               {me + "/Documents", FolderRole::documents},
                                               {me + "/Downloads", FolderRole::downloads},
                                               {system + "/Applications", FolderRole::applications},
                                               {me + "/Applications", FolderRole::userApplications}}));
  // Unlike the discovery folders above, this list has no entry for Utilities, and the system's own
  // folders come first.
  EXPECT_EQ(classifier.installedApplicationSearchRoots,
            (std::vector<std::string>{system + "/System/Applications", system + "/System/Library/CoreServices",
                                      system + "/Applications", me + "/Applications"}));
  // Only the fallback is filled in by the graph; the other three hooks stay empty, and this test
  // would notice if one were set.
  EXPECT_TRUE(static_cast<bool>(classifier.fallbackInstalledApplicationURLResolver));
  EXPECT_FALSE(static_cast<bool>(classifier.primaryInstalledApplicationURLResolver));
  EXPECT_FALSE(static_cast<bool>(classifier.installedApplicationURLCandidatesResolver));
  EXPECT_FALSE(static_cast<bool>(classifier.infoPlistDidRead));
}

TEST_F(CompositionRoot, TheFallbackResolverFindsInstalledApplicationsThroughSpotlight) {
  // Two bundles share one identifier, and one of them lies a folder deeper, in "Tools". The
  // resolver has to return both, so it can neither stop at the first match nor look only at the
  // top level.
  writeApplication(systemRoot() / "Applications" / "Notes.app", "com.example.notes");
  writeApplication(home() / "Applications" / "Tools" / "Notes Copy.app", "com.example.notes");
  writeApplication(systemRoot() / "Applications" / "Other.app", "com.example.other");
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  const auto& resolve =
      liveScanner(dependencies).classifier.fallbackInstalledApplicationURLResolver;

  std::vector<std::string> found = resolve("com.example.notes");
  // The resolver's order is not checked. Sorted, the copy below "home" comes before the one below
  // "system", as the expected list has it.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(home() / "Applications" / "Tools" / "Notes Copy.app").string(),
                                             (systemRoot() / "Applications" / "Notes.app").string()}));
  EXPECT_EQ(resolve("com.example.other"),
            std::vector<std::string>{(systemRoot() / "Applications" / "Other.app").string()});
  // The last entry is a known identifier with a line break added: it finds nothing, so the
  // resolver does not trim its input. The quotation mark in the one before must not upset the
  // lookup either.
  for (const char* nothing : {"com.example.missing", "", "not a bundle id\"", "com.example.notes\n"}) {
    EXPECT_TRUE(resolve(nothing).empty()) << nothing;
  }
  // The same lookup serves the classifier's installed-application search.
  const auto target = liveScanner(dependencies).classifier.installedApplicationTarget(
      "com.example.other", false);
  ASSERT_TRUE(target.has_value());
}

TEST_F(CompositionRoot, TheDevelopmentVariantUsesItsOwnFoldersAndSocket) {
  // Only the identifier differs from a normal run. The user Library and the system root are the
  // same, so the separation checked below comes from the folder names alone.
  const QuilletApplicationDependencies& dependencies = build(false, environment(false, "orvex.Quillet.Local"));
  const fs::path local = support() / "Quillet Local";
  EXPECT_EQ(livePersistence(dependencies).directoryURL(), local / "Appearance");
  EXPECT_EQ(dependencies.normal()->iconActions->legacyAssetDirectory(), local / "Appearance" / "Assets");
  EXPECT_EQ(dependencies.normal()->iconStorage->customIconsDirectory(), local / "IconAssets");
  EXPECT_EQ(dependencies.normal()->iconStorage->libraryDirectory(), local / "IconLibrary");
  EXPECT_EQ(bridgePath_, toolserver::mcpSocketDirectory(501) + "/quillet-501-local.sock");
  EXPECT_EQ(dependencies.normal()->restoreAllController->finderBackupStore()->directoryURL, local / "FinderIconBackups");
  // The icon manager and Restore All each hold a backup store; both have to point at the variant's
  // folder, or one would not see the other's backups.
  EXPECT_EQ(dependencies.iconManager()->backupStore().directoryURL, local / "FinderIconBackups");
}

TEST_F(CompositionRoot, ToolRequestsReachTheLibraryTools) {
  build(false, environment(false));
  // Filled by makeBridge, so this also shows that a server was asked for.
  ASSERT_TRUE(static_cast<bool>(handler_));
  // The server calls the handler on the main actor (this thread).
  std::optional<nlohmann::json> reply;
  // The answer may come later than the call returns, so the executor is run until it is there. The
  // refusal's text comes from the library tools, which shows that the request got that far.
  handler_(nlohmann::json{{"name", "list_icons"}}, [&](nlohmann::json answer) { reply = std::move(answer); });
  ASSERT_TRUE(executor_->runUntil([&] { return reply.has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(*reply, toolserver::mcpErrorResult("Unknown Quillet tool."));
}

// ---- The Finder custom icons behind the closures ----

// The system-icon service's application restore, recorded; it completes with success.
class RecordingSystemIcons final : public finder::SystemIconServiceInterface {
 public:
  // The arguments of one restore call, kept as they came in. Holding the batch keeps it alive, so
  // its address can still be compared later.
  struct Restore {
    bool allowsRegistration = false;
    std::string bundleIdentifier;
    std::string applicationPath;
    bool flag = false;
    std::shared_ptr<finder::SystemIconRefreshBatch> batch;
  };

  platform::DispatchQueue& systemIconsQueue() override { return queue_; }
  // With no saved override and no protected bundle, nothing this service says keeps the icon
  // manager from calling the restore below.
  bool isSavedOverrideActive(const std::string&) override { return false; }
  bool isProtectedApplicationBundle(const std::string&) override { return false; }
  void applyApplicationIcon(const std::string&, bool, std::shared_ptr<finder::SystemIconBoolCompletion> completion,
                            const std::string&, const std::optional<platform::Bytes>&,
                            const std::optional<std::string>&, const std::string&,
                            const finder::SystemIconRefreshDisposition&, bool) override {
    // Applying is not what these tests are after, but the completion is still called, with false,
    // so that a caller does not wait for ever.
    completion->complete(false);
  }
  void restoreApplicationIcon(bool allowsRegistration, std::shared_ptr<finder::SystemIconBoolCompletion> completion,
                              const std::string& bundleIdentifier, const std::string& applicationPath, bool flag,
                              std::shared_ptr<finder::SystemIconRefreshBatch> batch) override {
    {
      // The lock ends with this block, before the completion runs: that may call code which asks
      // for restores(), and locking the same mutex twice on one thread would hang. The record is
      // made first, so whoever has seen the completion finds it.
      std::lock_guard guard(mutex_);
      restores_.push_back(Restore{allowsRegistration, bundleIdentifier, applicationPath, flag, std::move(batch)});
    }
    completion->complete(true);
  }
  std::vector<Restore> restores() const {
    std::lock_guard guard(mutex_);
    return restores_;
  }

 private:
  platform::DispatchQueue queue_{"test.system-icons"};
  mutable std::mutex mutex_;
  std::vector<Restore> restores_;
};

// An opaque refresh batch for identity checks: never dereferenced.
std::shared_ptr<finder::SystemIconRefreshBatch> opaqueBatch() {
  // The pointer shares the ownership of the int but has another type. When the last copy goes, the
  // int is deleted and no batch destructor runs; until then its address is unique, which is all a
  // comparison needs.
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<finder::SystemIconRefreshBatch>(owner,
                                                        reinterpret_cast<finder::SystemIconRefreshBatch*>(owner.get()));
}

// Runs the applier's restore closure and waits (with a generous deadline) for its one completion.
std::optional<platform::Error> restoreThroughApplier(const rules::AppearanceIconApplier& applier, const fs::path& app,
                                                     const std::string& bundleIdentifier, bool flag,
                                                     const finder::SystemIconRefreshDisposition& refresh) {
  // Shared with the completion, so that one arriving after the deadline still finds a living
  // promise. A second completion would make set_value throw.
  auto promise = std::make_shared<std::promise<std::optional<platform::Error>>>();
  std::future<std::optional<platform::Error>> future = promise->get_future();
  applier.configuration().applicationIconRestore(app.string(), bundleIdentifier, flag, refresh,
                                 [promise](std::optional<platform::Error> result) { promise->set_value(result); });
  // This blocks the test's thread without running the main executor, so the completion has to come
  // from a worker or within the call itself; one posted to the main actor would run into the
  // deadline.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the restore never completed";
    // An empty result also means success, so only the failure added above tells a timeout apart.
    return std::nullopt;
  }
  return future.get();
}

TEST_F(CompositionRoot, TheRestoreClosurePassesTheFlagAndTheBatchToTheIconManagersSystemIconRoad) {
  const fs::path notes = systemRoot() / "Applications" / "Notes.app";
  writeApplication(notes, "com.example.notes");
  const std::shared_ptr<finder::SystemIconRefreshBatch> batch = opaqueBatch();
  struct Case {
    bool flag;
    finder::SystemIconRefreshDisposition refresh;
  };
  // The cases differ in both values at once: true goes with a batch, false with an immediate
  // refresh. A flag or batch fixed in the closure would fail one of them.
  const Case cases[] = {{true, {finder::SystemIconRefreshDisposition::Kind::batched, batch}},
                        {false, finder::SystemIconRefreshDisposition::immediate()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    // Each case gets its own recorder and graph, so exactly one restore is expected in each.
    auto systemIcons = std::make_shared<RecordingSystemIcons>();
    CompositionEnvironment env = environment(true);
    env.systemIcons = systemIcons;
    const QuilletApplicationDependencies& dependencies = build(false, std::move(env));
    const rules::AppearanceIconApplier& applier = *dependencies.normal()->appearanceIconApplier;

    EXPECT_EQ(restoreThroughApplier(applier, notes, "com.example.notes", c.flag, c.refresh), std::nullopt);
    const std::vector<RecordingSystemIcons::Restore> restores = systemIcons->restores();
    ASSERT_EQ(restores.size(), 1u);
    EXPECT_EQ(restores[0].allowsRegistration, c.flag);
    EXPECT_EQ(restores[0].bundleIdentifier, "com.example.notes");
    EXPECT_EQ(restores[0].applicationPath, notes.string());
    // Two shared pointers are equal when their addresses are, so the made-up batch is compared
    // without being looked into.
    EXPECT_EQ(restores[0].batch, c.refresh.batch);
    // The road was chosen under the lock of the backup store that Restore All uses too.
    EXPECT_TRUE(fs::is_regular_file(support() / "Quillet" / "FinderIconBackups" / "finder-icon-backups.lock"));
    EXPECT_TRUE(alerts_->shown().empty());
  }
}

TEST_F(CompositionRoot, TheRestoreClosureDeliversTheIconManagersRefusalsWithoutAnAlert) {
  const fs::path applications = systemRoot() / "Applications";
  writeApplication(applications / "Notes.app", "com.example.notes");
  writeApplication(applications / "Quillet.app", "orvex.Quillet");
  fs::create_directories(applications / "Quillet.app" / "Contents" / "Resources" / "Helper.app");
  // Three ways to be refused: the bundle is not there, its Info.plist names "com.example.notes"
  // and not the given identifier, or the target lies inside the application's own bundle.
  struct Case {
    fs::path target;
    std::string bundleIdentifier;
    std::string message;
  };
  const Case cases[] = {
      {applications / "Gone.app", "com.example.gone", "The selected application identity changed."},
      {applications / "Notes.app", "com.example.other", "The selected application identity changed."},
      {applications / "Quillet.app" / "Contents" / "Resources" / "Helper.app", "com.example.helper",
       library::appDisplayName() + " cannot modify files inside its own application bundle."},
  };
  auto systemIcons = std::make_shared<RecordingSystemIcons>();
  CompositionEnvironment env = environment(true);
  env.systemIcons = systemIcons;
  // Makes the written Quillet.app the running application's bundle; without it, the third target
  // would not count as the application's own.
  env.mainBundlePath = applications / "Quillet.app";
  const QuilletApplicationDependencies& dependencies = build(false, std::move(env));
  const rules::AppearanceIconApplier& applier = *dependencies.normal()->appearanceIconApplier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<platform::Error> result =
        restoreThroughApplier(applier, c.target, c.bundleIdentifier, true, finder::SystemIconRefreshDisposition::immediate());
    ASSERT_TRUE(result.has_value());
    // The domain shows that the icon manager itself refused, and not a file operation on the way.
    EXPECT_EQ(result->domain, finder::kIconManagerErrorDomain);
    EXPECT_EQ(result->description, c.message);
  }
  // A refusal must come before the system-icon service is asked, so the recorder stays empty after
  // all three cases.
  EXPECT_TRUE(systemIcons->restores().empty());
  EXPECT_TRUE(alerts_->shown().empty());
}

// For tests that store Finder information in extended attributes; on a file system without them,
// they are skipped and do not fail.
class CompositionRootFinderInfo : public CompositionRoot {
 protected:
  void SetUp() override {
    // The base class comes first because it creates the home folder whose file system is examined
    // next.
    CompositionRoot::SetUp();
    if (!platform::xattr::isSupported(home().string())) {
      GTEST_SKIP() << "the file system of " << home() << " has no user extended attributes";
    }
  }

  // Makes a value of the given size with only byte 8 set. In the tests below, bit 0x04 of that
  // byte is the custom-icon flag.
  static platform::Bytes finderInfo(std::size_t size, std::uint8_t flags) {
    platform::Bytes bytes(size, 0);
    // Keeps a value of eight bytes or fewer from being written past its end.
    if (size > 8) bytes[8] = flags;
    return bytes;
  }
};

TEST_F(CompositionRootFinderInfo, TheLegacyTargetCheckAnswersTheCustomIconFlagAndThrowsWhatTheInspectionThrows) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  const auto& hasCustomIcon = dependencies.normal()->iconActions->legacyTargetHasCustomIcon();
  const fs::path plain = home() / "plain.txt";
  const fs::path flagged = home() / "flagged.txt";
  const fs::path otherFlags = home() / "Folder";
  const fs::path shortInfo = home() / "short.txt";
  const fs::path link = home() / "link.txt";
  std::ofstream(plain) << "a";
  std::ofstream(flagged) << "b";
  std::ofstream(shortInfo) << "c";
  fs::create_directories(otherFlags);
  // The link leads to the file that has the flag. Following it would answer true, so the expected
  // exception shows that links are refused and not resolved.
  fs::create_symlink(flagged, link);
  platform::xattr::set(flagged.string(), platform::xattr::kFinderInfo, finderInfo(32, 0x04));
  // 0x40 | 0x01 is 0x41, which leaves bit 0x04 clear: other flags alone must give false.
  platform::xattr::set(otherFlags.string(), platform::xattr::kFinderInfo, finderInfo(32, 0x40 | 0x01));
  // The flag is set here too, but the value has 16 bytes and not 32, so the check must throw and
  // not trust it.
  platform::xattr::set(shortInfo.string(), platform::xattr::kFinderInfo, finderInfo(16, 0x04));

  struct Case {
    fs::path item;
    std::optional<bool> answer;  // absent: throws
  };
  // A file without the attribute is an ordinary false; a value of the wrong size, a link and a
  // missing item are errors, so a caller can tell "no icon" from "cannot say".
  const Case cases[] = {{plain, false},        {flagged, true},           {otherFlags, false},
                        {shortInfo, std::nullopt}, {link, std::nullopt}, {home() / "missing", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    if (c.answer) {
      EXPECT_EQ(hasCustomIcon(c.item), *c.answer);
    } else {
      EXPECT_ANY_THROW(hasCustomIcon(c.item));
    }
  }
  // The loop accepts any exception; these lines fix the types. What the inspection refuses has its
  // own error, while a missing item gives the platform's file error.
  EXPECT_THROW(hasCustomIcon(link), finder::FinderIconMetadata::InspectionError);
  EXPECT_THROW(hasCustomIcon(shortInfo), finder::FinderIconMetadata::InspectionError);
  EXPECT_THROW(hasCustomIcon(home() / "missing"), platform::ErrorException);
}

TEST_F(CompositionRootFinderInfo, TheLegacyTargetCheckReadsAFlagThatSetfattrWrote) {
  const std::string setfattr = "/usr/bin/setfattr";
  if (::access(setfattr.c_str(), X_OK) != 0) GTEST_SKIP() << "setfattr(1) is not installed (package attr)";
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  const fs::path item = home() / "Tagged";
  fs::create_directories(item);
  std::string value = "0x";
  // Gives "0x" and 32 pairs of digits: eight times "00", then "04" for byte 8, then 23 times "00".
  // That is the same value as finderInfo(32, 0x04).
  for (int index = 0; index < 32; ++index) value += index == 8 ? "04" : "00";
  // The attribute's name is written out here and not taken from the constant, so the test also
  // covers the name used on disk.
  const quillet::testing::ChildResult result =
      quillet::testing::runChild(setfattr, {"-n", "user.com.apple.FinderInfo", "-v", value, item.string()}, {}, "");
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_TRUE(dependencies.normal()->iconActions->legacyTargetHasCustomIcon()(item));
}

TEST_F(CompositionRoot, TheApplicationHandsTheWindowLayersAlertsAndItsBundleToTheIconManager) {
  // The live environment reads the home folder from HOME: keep it inside this test's root.
  const ::quillet::testsupport::ScopedEnvironment scopedHome("HOME", home().string());
  const fs::path bundle = systemRoot() / "Applications" / "Quillet.app";
  platform::MainBundleInfo info;
  info.bundlePath = bundle;
  info.identifier = "orvex.Quillet";
  // Answers just the one variable that marks a test run, so the application starts no tool server.
  const EnvironmentLookup testRun = [](const std::string& name) -> std::optional<std::string> {
    if (name == "XCTestBundlePath") return "/tests.xctest";
    return std::nullopt;
  };
  {
    // The inner block destroys the application before scopedHome goes out of scope, so HOME is
    // still the test's own during its whole life.
    QuilletApp app(QuilletApp::Context{{"Quillet"}, testRun, info, platform::Paths(systemRoot(), userLibrary())});
    // Given before the dependencies are first asked for; the alert checked below shows that the
    // icon manager received it.
    app.setAlertPresenter(alerts_);
    const QuilletApplicationDependencies& dependencies = app.dependencies();
    ASSERT_NE(dependencies.iconManager(), nullptr);
    finder::IconManager& manager = *dependencies.iconManager();
    // The bundle itself and a file in it are recognised, while a neighbour in the same folder is
    // not.
    EXPECT_TRUE(manager.isOwnApplicationBundle(bundle.string()));
    EXPECT_TRUE(manager.isInsideOwnApplicationBundle((bundle / "Contents" / "Info.plist").string()));
    EXPECT_FALSE(manager.isInsideOwnApplicationBundle((systemRoot() / "Applications" / "Notes.app").string()));
    manager.presentFailureAlert("The previous icon could not be restored.");
    // The alert is shown on the main actor, so nothing is recorded until the executor has run.
    // What is recorded is the alert's heading, not the text passed in.
    executor_->runPending();
    EXPECT_EQ(alerts_->shown(), std::vector<std::string>{"Icon Application Failed"});
    EXPECT_EQ(dependencies.normal()->iconStorage->libraryDirectory(), support() / "Quillet" / "IconLibrary");
    // This graph belongs to the application and not to built_, so TearDown would not wait for it.
    settle(dependencies);
  }
}

TEST_F(CompositionRoot, TheCategoryAssetWriterReplacesFilesAtomicallyAndRefusesALinkedFolder) {
  const QuilletApplicationDependencies& dependencies = build(false, environment(true));
  const auto& write = dependencies.normal()->categoryController->dependencies().writeManagedAsset;
  const fs::path folder = support() / "Quillet" / "CategoryIcons";
  const fs::path file = folder / "folder.png";
  const platform::Bytes first{1, 2, 3};
  // Shorter than the first content, so a byte left over from an overwrite in place would show as a
  // third one.
  const platform::Bytes second{9, 8};
  write(first, file);
  write(second, file);
  std::ifstream in(file, std::ios::binary);
  const std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read, std::string("\x09\x08"));
  // No temporary left; the override store's lock file was made when the controller loaded.
  EXPECT_EQ(quillet::testing::treeBelow(folder),
            (std::vector<std::string>{"category-overrides-v1.lock", "folder.png"}));

  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, support() / "Linked");
  // The file itself is no link; its parent folder is. The empty target folder afterwards shows
  // that nothing was written through the link before the refusal.
  EXPECT_ANY_THROW(write(first, support() / "Linked" / "folder.png"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace quillet::app
