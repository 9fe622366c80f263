/*
 * Runs the application folder scan against real directories in a temporary tree: which bundles are
 * listed, in what order, what is logged on failure, and when the cached list changes. SetUp builds
 * a system and a user applications folder and diverts the logger to a capturing sink. Tests fill
 * the folders with makeApp(), build a manager with make(), and compare the returned paths, often
 * shortened by names(). TearDown puts the logger back and deletes the tree.
 */
#include "finder/ApplicationFoldersManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/Crypto.h"
#include "platform/Logger.h"

namespace quillet::finder {
namespace {

namespace fs = std::filesystem;

class ApplicationFoldersManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random name keeps tests that run side by side out of each other's folders.
    root = fs::temp_directory_path() / ("quillet-apps-" + platform::makeUUIDString());
    paths = std::make_unique<platform::Paths>(root / "system", root / "Library");
    home = root / "home";
    fs::create_directories(paths->applications());
    fs::create_directories(home / "Applications");
    sink = std::make_shared<platform::CapturingLogSink>();
    // setSink hands back the sink it replaces, which TearDown needs to restore the logger for
    // later tests.
    previous = platform::Logger::setSink(sink);
  }
  void TearDown() override {
    platform::Logger::setSink(previous);
    // Passing an error_code keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // Writes a bundle that consists of an Info.plist alone, with no executable. The background key
  // appears only when asked for.
  static fs::path makeApp(const fs::path& folder, const std::string& name, const std::string& bundleIdentifier,
                          bool backgroundOnly = false) {
    const fs::path bundle = folder / (name + ".app");
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << bundleIdentifier << "</string>"
        << "<key>CFBundleName</key><string>" << name << "</string>"
        << (backgroundOnly ? "<key>LSBackgroundOnly</key><true/>" : "") << "</dict></plist>\n";
    return bundle;
  }
  // Uses the manager's default folder listing; the test of a broken listing calls the constructor
  // itself to pass its own.
  ApplicationFoldersManager make() {
    return ApplicationFoldersManager(*paths, home.string(), rules::IconTargetClassifier::standard(*paths));
  }
  // Keeps only the last path component, so expectations do not depend on the random root, but they
  // cannot tell which folder an entry came from.
  std::vector<std::string> names(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    for (const auto& u : urls) out.push_back(fs::path(u).filename().string());
    return out;
  }

  fs::path root, home;
  std::unique_ptr<platform::Paths> paths;
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previous;
};

TEST_F(ApplicationFoldersManagerTest, FirstFolderWinsAndNamesSortCaseInsensitively) {
  const fs::path system = paths->applications();
  makeApp(system, "Zeta", "com.example.zeta");
  makeApp(system, "alpha", "com.example.alpha");
  makeApp(home / "Applications", "Beta", "com.example.beta");
  const fs::path shared = makeApp(system, "Shared", "com.example.shared");
  // Same name and identifier as the system copy, so only one of the two may be listed.
  makeApp(home / "Applications", "Shared", "com.example.shared");
  // Background-only, and therefore absent from the expected list.
  makeApp(system, "Daemon", "com.example.daemon", true);
  makeApp(system, "Safari", "com.apple.Safari");

  ApplicationFoldersManager manager = make();
  const std::vector<std::string> apps = manager.scanApplications(manager.applicationFolderURLs());
  // Plain byte order would put alpha.app last, after Zeta.app, because capitals sort before small
  // letters.
  EXPECT_EQ(names(apps), (std::vector<std::string>{"alpha.app", "Beta.app", "Safari.app", "Shared.app", "Zeta.app"}));
  // The names alone cannot show which Shared.app won, so the full path of the system copy is
  // looked up.
  EXPECT_NE(std::find(apps.begin(), apps.end(), rules::standardizedPath(shared.string())), apps.end());
}

TEST_F(ApplicationFoldersManagerTest, LinksCountOnlyWhenTheyStayInsideTheScannedFolders) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  makeApp(outside, "Escaped", "com.example.escaped");
  const fs::path inside = makeApp(home / "Applications", "Inner", "com.example.inner");
  // The target lies outside both scanned folders, so this link must add nothing.
  fs::create_directory_symlink(outside / "Escaped.app", paths->applications() / "Escaped.app");
  // The target is itself in a scanned folder, so the link and the bundle must come out as one
  // entry, under the bundle's own path.
  fs::create_directory_symlink(inside, paths->applications() / "Linked.app");

  ApplicationFoldersManager manager = make();
  const std::vector<std::string> apps = manager.scanApplications(manager.applicationFolderURLs());
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0], rules::standardizedPath(inside.string()));
}

TEST_F(ApplicationFoldersManagerTest, ListingThatFailsPartWayIsLoggedAndWhatItListedIsStillScanned) {
  const fs::path users = home / "Applications";
  makeApp(paths->applications(), "Before", "com.example.before");
  makeApp(paths->applications(), "After", "com.example.after");
  makeApp(users, "Other", "com.example.other");
  // The system folder's listing breaks after its first entry, as a failing disk or file system would.
  const std::string failing = rules::standardizedPath(paths->applications().string());
  ApplicationFoldersManager manager(*paths, home.string(), rules::IconTargetClassifier::standard(*paths), "orvex.Quillet",
                                    [failing](const std::string& folder) {
                                      ApplicationFoldersManager::FolderListing listing =
                                          ApplicationFoldersManager::listFolder(folder);
                                      // Both sides are standardized, so a different spelling of
                                      // the same folder still matches; the user folder's listing
                                      // passes through unchanged.
                                      if (rules::standardizedPath(folder) == failing) {
                                        // Directory order is unspecified. Sorting first makes the
                                        // single entry kept After.app, with Before.app the one
                                        // lost.
                                        std::sort(listing.items.begin(), listing.items.end());
                                        listing.items.resize(1);
                                        listing.error = "Input/output error";
                                      }
                                      return listing;
                                    });
  const std::vector<std::string> apps = manager.scanApplications({paths->applications().string(), users.string()});
  EXPECT_EQ(names(apps), (std::vector<std::string>{"After.app", "Other.app"}))
      << "the entry listed before the failure and the next folder are scanned";
  EXPECT_TRUE(sink->contains("Failed to load apps from <private>: Input/output error"));
}

TEST_F(ApplicationFoldersManagerTest, UnreadableFolderIsLoggedWithItsPathPrivate) {
  // A regular file in place of a folder makes the listing fail, and its telling name is what the
  // log must not show.
  const fs::path notAFolder = root / "secret-user-folder";
  std::ofstream(notAFolder) << "a file";
  ApplicationFoldersManager manager = make();
  EXPECT_TRUE(manager.scanApplications({notAFolder.string()}).empty());
  // Asserted first, since the loop below would pass without checking anything if no record had
  // been captured.
  ASSERT_TRUE(sink->contains("Failed to load apps from <private>: "));
  for (const auto& record : sink->records()) {
    EXPECT_EQ(record.message.find("secret-user-folder"), std::string::npos) << record.message;
    EXPECT_EQ(record.category, "app");
  }
}

TEST_F(ApplicationFoldersManagerTest, CachedListIsSharedAndReplacedOnlyByAReload) {
  makeApp(paths->applications(), "One", "com.example.one");
  ApplicationFoldersManager manager = make();
  // Two threads ask for the list before it has been loaded, and both must get the same answer.
  auto first = std::async(std::launch::async, [&] { return manager.combinedApplications(); });
  auto second = std::async(std::launch::async, [&] { return manager.combinedApplications(); });
  EXPECT_EQ(first.get(), second.get());
  makeApp(paths->applications(), "Two", "com.example.two");
  // Two.app is already on disk, yet the cached list still has one entry until a reload is
  // requested.
  EXPECT_EQ(manager.combinedApplications().size(), 1u);
  // The reload reports through a callback, so the test waits on this promise before it reads the
  // list again. The wait also keeps the captured promise alive until the callback has set it.
  std::promise<void> reloaded;
  manager.reloadCombinedApplications([&] { reloaded.set_value(); });
  reloaded.get_future().wait();
  EXPECT_EQ(manager.combinedApplications().size(), 2u);

  EXPECT_EQ(manager.applicationFolderKind(manager.systemApplicationsPath),
            ApplicationFoldersManager::FolderKind::systemApplications);
  EXPECT_EQ(manager.applicationFolderKind(manager.userApplicationsPath),
            ApplicationFoldersManager::FolderKind::userApplications);
  EXPECT_EQ(manager.applicationFolderKind("COMBINED_APPLICATIONS"), ApplicationFoldersManager::FolderKind::combined);
  // A trailing slash is enough to make the path match no known folder.
  EXPECT_EQ(manager.applicationFolderKind(manager.systemApplicationsPath + "/"), ApplicationFoldersManager::FolderKind::none);
}

}  // namespace
}  // namespace quillet::finder
