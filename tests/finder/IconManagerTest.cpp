/*
 * Checks how IconManager refuses, reports and chooses its road: alert texts and their order, what
 * reaches the log, the image cache, and whether a Finder icon or the system-icon service is used.
 * Plain items go through the fixture's manager, whose classifier recognises no application;
 * application tests mostly build a second manager whose classifier calls every item one. The tests
 * compare the completion's answer with the alerts, the log sink, the service's record and the
 * disk. Where a completion comes from the service's queue, the test waits for it, and pumps the
 * main executor if an alert is due.
 */
#include "finder/IconManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "FinderIconRoadTestSupport.h"
#include "platform/Logger.h"
#include "platform/Xattr.h"

namespace quillet::finder {
namespace {

namespace fs = std::filesystem;
using testing::IconRoadTest;

class IconManagerTest : public IconRoadTest {
 protected:
  void SetUp() override {
    IconRoadTest::SetUp();
    sink = std::make_shared<platform::CapturingLogSink>();
    // The sink is shared by the whole program, so the previous one is kept for TearDown. This also
    // runs after a skip in the base SetUp, which leaves TearDown a sink to put back in that case
    // too.
    previousSink = platform::Logger::setSink(sink);
  }
  void TearDown() override {
    platform::Logger::setSink(previousSink);
    IconRoadTest::TearDown();
  }
  // The seed sets both the file name and the pixels: icon(2) writes icon2.png, while a second
  // icon(1) rewrites the same file with the same picture.
  std::string icon(int seed = 1) {
    return testing::writePNGFile(dir / ("icon" + std::to_string(seed) + ".png"), testing::patternImage(48, 48, seed));
  }
  // A manager over the given service that sees every item as the application bundleIdentifier.
  std::shared_ptr<IconManager> applicationManager(std::shared_ptr<SystemIconServiceInterface> service,
                                                  const std::string& bundleIdentifier) {
    // Workspace, alerts and main executor are shared with the fixture's manager, so alerts from
    // both land in one record. The backup folder is a separate one, so the two managers do not see
    // each other's saved originals.
    IconManager::Dependencies deps;
    deps.workspace = workspace;
    deps.alerts = alerts;
    deps.systemIcons = std::move(service);
    deps.backupDirectory = dir / "backups";
    deps.mainExecutor = &mainExecutor;
    // The identifier is captured by value because the manager keeps this function after the call
    // has returned.
    deps.classifyApplicationBundle = [bundleIdentifier](const std::string&, const std::optional<std::string>&) {
      return std::optional<std::string>(bundleIdentifier);
    };
    return IconManager::make(deps);
  }
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previousSink;
};

TEST_F(IconManagerTest, FolderKeepsItsModificationDate) {
  const std::string folder = makeFolder("dated");
  // The entries are access and modification time. The odd nanoseconds matter: a date put back in
  // whole seconds would pass the first check below and fail the second.
  const struct timespec times[2] = {{1'600'000'000, 123'456'789}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  ASSERT_TRUE(apply(icon(), folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  // Creating this file inside the folder moves the folder's modification time, so the equal times
  // above mean that the date was put back, not that the folder was left alone.
  EXPECT_TRUE(fs::exists(fs::path(folder) / platform::Workspace::kFolderIconFilename));
}

TEST_F(IconManagerTest, RefusalsChangeNothingAndShowTheirText) {
  const fs::path bundle = dir / "Quillet.app";
  fs::create_directories(bundle / "Contents");
  const std::string inside = (bundle / "Contents" / "file").string();
  std::ofstream(inside) << "x";
  // Through this link the same file has a path that does not contain the bundle's name, so
  // comparing the given text alone would miss it.
  fs::create_directory_symlink(bundle / "Contents", dir / "shortcut");
  // The name begins with the bundle's whole name. A bare string prefix test would take this folder
  // for part of the bundle.
  const std::string sibling = makeFolder("Quillet.app-other");

  struct Case {
    std::string image, target, text;
  };
  const std::vector<Case> cases = {
      {icon(), inside, "Quillet cannot modify its own application bundle."},
      {icon(), (dir / "shortcut" / "file").string(), "Quillet cannot modify its own application bundle."},
      {(dir / "no-such.png").string(), makeFile("plain"), "Failed to load the selected icon image."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The record grows across calls, so it is emptied to make the count of one below apply to this
    // case alone.
    alerts->shown.clear();
    EXPECT_FALSE(apply(c.image, c.target, true));
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].messageText, "Icon Application Failed");
    EXPECT_EQ(alerts->shown[0].informativeText, c.text);
    EXPECT_FALSE(platform::xattr::get(c.target, platform::xattr::kFinderInfo).has_value());
  }
  EXPECT_FALSE(manager->isInsideOwnApplicationBundle(sibling));
  EXPECT_TRUE(apply(icon(), sibling));
  EXPECT_TRUE(manager->isOwnApplicationBundle(bundle.string()));
}

TEST_F(IconManagerTest, ReadOnlyItemIsRefusedForAnUnprivilegedUser) {
  const std::string target = makeFile("readonly");
  ::chmod(target.c_str(), 0444);
  // The picture is made readable for everybody, so that the child is refused because of the target
  // and not because the image fails to load.
  const std::string image = icon();
  ::chmod(image.c_str(), 0644);
  // The child has its own copy of the memory: its alerts and any failed expectation would not
  // reach this process. It therefore checks for itself and answers by exit status, 1 for an icon
  // that was applied and 2 for a wrong alert.
  const bool childOk = testing::runAsNobody([&] {
    bool result = true;
    manager->applyIcon(image, target, true, [&](bool ok) { result = ok; });
    if (result) return 1;
    if (alerts->shown.size() != 1 ||
        alerts->shown[0].informativeText != "This item can’t be modified because it is read-only.") {
      return 2;
    }
    return 0;
  });
  EXPECT_TRUE(childOk);
  // The disk is shared with the child, so this can be checked from here.
  EXPECT_FALSE(platform::xattr::get(target, platform::xattr::kFinderInfo).has_value());
}

TEST_F(IconManagerTest, PreserveFailureIsLoggedAndShownAsTwoAlertsInOrder) {
  const std::string target = makeFile("doc.txt");
  ASSERT_TRUE(apply(icon(1), target));
  ASSERT_TRUE(workspace->setIcon(testing::patternImage(8, 8, 77), target));  // someone else's icon

  // With showsErrors false the reason goes to the log alone.
  EXPECT_FALSE(apply(icon(2), target, false));
  EXPECT_TRUE(sink->contains("Failed to preserve Finder icon preimage: The Finder icon changed outside Quillet"));
  EXPECT_TRUE(alerts->shown.empty());

  EXPECT_FALSE(apply(icon(2), target, true));
  // The particular reason comes first, then the general failure. Both come from this one call,
  // since the silent attempt before it showed nothing.
  EXPECT_EQ(alerts->informativeTexts(),
            (std::vector<std::string>{"The Finder icon changed outside Quillet, so it was not overwritten.",
                                      "Failed to apply the icon to this item."}));
}

TEST_F(IconManagerTest, UserPathsInLogLinesArePrivate) {
  // The backup folder is a symbolic link: the store refuses it with an error that names the path.
  const fs::path real = dir / "real-backups";
  fs::create_directories(real);
  const fs::path linked = dir / "user-secret-backups";
  fs::create_directory_symlink(real, linked);
  IconManager::Dependencies deps;
  deps.workspace = workspace;
  deps.alerts = alerts;
  deps.systemIcons = systemIcons;
  deps.backupDirectory = linked;
  deps.mainExecutor = &mainExecutor;
  deps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>&) {
    return std::optional<std::string>();
  };
  auto refusing = IconManager::make(deps);
  bool answer = true;
  refusing->applyIcon(icon(), makeFile("doc.txt"), true, [&](bool ok) { answer = ok; });
  EXPECT_FALSE(answer);
  // The whole description is replaced because it names a path. The fixed sentence about an icon
  // changed outside Quillet, which names none, is logged in clear.
  ASSERT_TRUE(sink->contains("Failed to preserve Finder icon preimage: <private>"));
  // Every record is searched, not just the one above, since another line could carry the path as
  // well.
  for (const auto& record : sink->records()) {
    EXPECT_EQ(record.message.find("user-secret-backups"), std::string::npos) << record.message;
  }
  ASSERT_FALSE(alerts->shown.empty());
  EXPECT_NE(alerts->shown[0].informativeText.find("user-secret-backups"), std::string::npos)
      << "the user still sees the full description";
}

TEST_F(IconManagerTest, MissingBackupOffersTheDefaultIconOnlyWithAlerts) {
  const std::string folder = makeFolder("foreign");
  // Set through the workspace directly, so the manager has no backup record for this folder.
  ASSERT_TRUE(workspace->setIcon(testing::patternImage(8, 8, 4), folder));

  IconManager::Result silent = restore(folder, false);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->description, "No safe original Finder icon backup is available for this item.");
  EXPECT_TRUE(alerts->shown.empty());

  alerts->answers = {0};  // Cancel
  // Cancel still completes with an error, so a caller does not take the untouched icon for a
  // restored one.
  EXPECT_TRUE(restore(folder, true).has_value());
  EXPECT_TRUE(FinderIconMetadata::inspect(folder).hasCustomIcon);
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0].messageText, "Original Icon Backup Unavailable");
  EXPECT_EQ(alerts->shown[0].informativeText,
            "Quillet does not have a safe copy of the icon that existed before \"foreign\" was changed. This can happen "
            "for icons applied by an older Quillet version.\n\nUse Default Icon will remove the current custom icon. "
            "This cannot be undone by Quillet.");

  alerts->answers = {1};  // Use Default Icon
  EXPECT_EQ(restore(folder, true), std::nullopt);
  EXPECT_FALSE(FinderIconMetadata::inspect(folder).hasCustomIcon);
  // Clearing the flag alone would leave the picture file behind in the folder, so both are
  // checked.
  EXPECT_FALSE(fs::exists(fs::path(folder) / platform::Workspace::kFolderIconFilename));
}

TEST_F(IconManagerTest, IconCarrierThatIsNotARegularFileIsNotRemoved) {
  const std::string folder = makeFolder("odd");
  // A folder stands where the icon file belongs. The removal has to throw and leave it, as it may
  // hold somebody's data.
  fs::create_directory(fs::path(folder) / platform::Workspace::kFolderIconFilename);
  EXPECT_THROW(IconManager::removeLegacyIconCarrier(folder), FinderIconStoreError);
  EXPECT_TRUE(fs::is_directory(fs::path(folder) / platform::Workspace::kFolderIconFilename));
  // A folder without an icon file is no error: there is simply nothing to remove.
  EXPECT_NO_THROW(IconManager::removeLegacyIconCarrier(makeFolder("empty")));
}

TEST_F(IconManagerTest, CacheInvalidationCoversTheNineSizesOnly) {
  const std::string image = icon(3);
  for (int size : IconManager::kCachedSizes) manager->cachedImage(image, size);
  // The size is cut to a whole number, not rounded: 100.7 gives 100 by 100 pixels and is found
  // again under 100 below.
  const QImage hundred = manager->cachedImage(image, 100.7);
  EXPECT_EQ(hundred.size(), QSize(100, 100));
  EXPECT_EQ(IconManager::cacheKey("/Users/a/Icons/star.png", 64), "/Users/a/Icons/star.png_64");
  manager->invalidateCachedImages(image);
  for (int size : IconManager::kCachedSizes) EXPECT_FALSE(manager->hasCachedImage(image, size)) << size;
  // 100 is not one of kCachedSizes, so the invalidation passes over it.
  EXPECT_TRUE(manager->hasCachedImage(image, 100));

  const std::string missing = (dir / "missing.png").string();
  manager->cachedImage(missing, 32);
  EXPECT_FALSE(manager->hasCachedImage(missing, 32)) << "a placeholder is not cached";

  manager->didReceiveMemoryWarning();
  EXPECT_TRUE(manager->hasCachedImage(image, 100)) << "emptied on the main thread, not inline";
  // The emptying was only queued by the warning; it happens when the executor runs its pending
  // work.
  mainExecutor.runPending();
  EXPECT_FALSE(manager->hasCachedImage(image, 100));
}

TEST_F(IconManagerTest, MaskCheckAlertFromTheServiceQueueIsShownOnTheMainThread) {
  const fs::path app = dir / "Masked.app";
  fs::create_directories(app);
  // This custom icon is the mask: it hides whatever the service changes for the application.
  ASSERT_TRUE(workspace->setIcon(testing::patternImage(8, 8, 1), app.string()));

  auto service = std::make_shared<testing::FakeSystemIconService>();
  auto appManager = applicationManager(service, "com.example.Masked");

  // The completion may run on another thread. It writes answer before raising the counter, and the
  // test reads answer only after seeing the counter rise, so the atomic also orders the access to
  // answer.
  std::atomic<int> completions{0};
  std::optional<bool> answer;
  appManager->applyApplicationIcon(icon(), app.string(), true, [&](bool ok) {
    answer = ok;
    ++completions;
  });
  // The alert needs the main thread, which is this one. Merely sleeping here would leave the alert
  // waiting in the executor and the completion with it.
  ASSERT_TRUE(mainExecutor.runUntil([&] { return completions.load() > 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(answer, false);
  service->queue.sync([] {});
  const auto applies = service->applies();
  // The service does receive the apply although the final answer is no: the mask does not keep the
  // request from being submitted.
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0].bundleIdentifier, "com.example.Masked");
  EXPECT_EQ(applies[0].applicationPath, app.string());
  EXPECT_EQ(applies[0].refresh, SystemIconRefreshDisposition::Kind::immediate);
  EXPECT_TRUE(applies[0].flag);
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->threads[0], std::this_thread::get_id()) << "the alert ran on the main thread";
  EXPECT_EQ(alerts->shown[0].informativeText,
            "Masked still has a Finder custom icon that masks IconServices changes. Restore that custom icon, then "
            "apply the theme again.");

  // Without a mask the same road succeeds.
  ASSERT_TRUE(workspace->setIcon(std::nullopt, app.string()));
  // Set back to zero before the second call, or the wait below would end at once on the first
  // completion.
  completions = 0;
  appManager->applyApplicationIcon(icon(), app.string(), true, [&](bool ok) {
    answer = ok;
    ++completions;
  });
  // Nothing goes to the main thread on success: the completion arrives from the service's queue.
  for (int i = 0; i < 2000 && completions.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop gives up after 2000 waits of 10 ms, about 20 seconds. It never pumps the main
  // executor, so a success that needed the main thread would fail here.
  ASSERT_EQ(completions.load(), 1);
  EXPECT_EQ(answer, true);
  // Still the one alert from the masked attempt; the service's record below likewise counts both
  // attempts.
  EXPECT_EQ(alerts->shown.size(), 1u);
  service->queue.sync([] {});
  EXPECT_EQ(service->applies().size(), 2u);
}

TEST_F(IconManagerTest, RestoreRefusalsByTargetKind) {
  const fs::path bundle = dir / "Quillet.app";
  fs::create_directories(bundle / "Contents");
  std::ofstream(bundle / "Contents" / "inside") << "x";
  // The service decides what is protected; here it names one application.
  const fs::path protectedApp = dir / "system" / "System" / "Applications" / "Calculator.app";
  fs::create_directories(protectedApp);
  systemIcons->protectedPaths.insert(protectedApp.string());
  const std::string plainFolder = makeFolder("plain");

  struct Case {
    std::string target;
    std::optional<std::string> expected;
    std::string text;
  };
  // The fixture's classifier names no application. An item expected to be com.example.App
  // therefore counts as changed, and a path ending in .app is refused as no valid bundle. This
  // application's own bundle gets that same text, while a file inside it gets a text of its own.
  const std::vector<Case> cases = {
      {(bundle / "Contents" / "inside").string(), std::nullopt,
       "Quillet cannot modify files inside its own application bundle."},
      {plainFolder, std::string("com.example.App"), "The selected application identity changed."},
      {protectedApp.string(), std::nullopt, "The selected item is not a valid application bundle."},
      {bundle.string(), std::nullopt, "The selected item is not a valid application bundle."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    alerts->shown.clear();
    IconManager::Result result = makeError("not completed");
    manager->restoreIcon(c.target, true, false, c.expected, false, nullptr,
                         IconManager::ResultCompletion([&](IconManager::Result r) { result = r; }));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->domain, "orvex.Quillet.IconManager");
    EXPECT_EQ(result->description, c.text);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].informativeText, c.text);
  }
  // Only the item that is not an application and not this application's own bundle is put to the service.
  EXPECT_EQ(systemIcons->protectionQuestions(), std::vector<std::string>{protectedApp.string()});
  // An empty task goes through the queue first, so that a restore submitted by mistake has its
  // chance to be recorded before the record is found empty.
  systemIcons->queue.sync([] {});
  EXPECT_TRUE(systemIcons->restores().empty());
  EXPECT_TRUE(systemIcons->overrideQuestions().empty());
}

// An application with a saved system-icon override takes the system-icon road: the service restores it from
// its queue and the completion runs exactly once.
TEST_F(IconManagerTest, SavedOverrideTakesTheSystemIconRoad) {
  const fs::path app = dir / "Saved.app";
  fs::create_directories(app);
  auto service = std::make_shared<testing::FakeSystemIconService>();
  // The saved override is what selects the service here; the folder itself carries no Finder icon.
  service->savedOverrides.insert("com.example.Saved");
  service->restoreAnswer = [](SystemIconBoolCompletion& completion) {
    completion.complete(false);
    completion.complete(true);  // ignored: one-shot
  };
  auto appManager = applicationManager(service, "com.example.Saved");
  std::atomic<int> calls{0};
  IconManager::Result result;
  appManager->restoreIcon(app.string(), false, true, std::nullopt, false, nullptr,
                          IconManager::ResultCompletion([&](IconManager::Result r) {
                            result = r;
                            ++calls;
                          }));
  for (int i = 0; i < 2000 && calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above ends at the first completion. Passing through the queue gives the second answer
  // time to arrive, so that a repeated call would show in the count.
  service->queue.sync([] {});
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(service->overrideQuestions(), std::vector<std::string>{"com.example.Saved"});
  const auto restores = service->restores();
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].bundleIdentifier, "com.example.Saved");
  EXPECT_EQ(restores[0].applicationPath, app.string());
  EXPECT_TRUE(restores[0].flag);
  EXPECT_TRUE(restores[0].allowsPrivilegedHelperRegistration);
  EXPECT_FALSE(restores[0].hasBatch);
  EXPECT_EQ(restores[0].operationDescription, "Restore com.example.Saved");
  ASSERT_TRUE(result.has_value());
  // The service's plain false becomes an error text made of the operation description above and
  // "did not complete."
  EXPECT_EQ(result->description, "Restore com.example.Saved did not complete.");
}

// When the saved overrides cannot be read no road is safe to choose: the restore fails with that reason, shown
// once, and neither the service nor the Finder icon is touched.
TEST_F(IconManagerTest, UnreadableOverrideRegistryRefusesTheApplicationRestore) {
  const fs::path app = dir / "Unreadable.app";
  fs::create_directories(app);
  // With a custom icon present, falling back to the Finder road would visibly remove it, which the
  // last check would catch.
  ASSERT_TRUE(workspace->setIcon(testing::patternImage(8, 8, 3), app.string()));
  auto service = std::make_shared<testing::FakeSystemIconService>();
  service->overrideRegistryUnreadable = true;
  auto appManager = applicationManager(service, "com.example.Unreadable");
  // A plain int is enough: nothing is pumped or waited for, so the completion has to run inside
  // the restoreIcon call to be counted.
  int calls = 0;
  IconManager::Result result;
  appManager->restoreIcon(app.string(), true, true, std::nullopt, false, nullptr,
                          IconManager::ResultCompletion([&](IconManager::Result r) {
                            result = r;
                            ++calls;
                          }));
  EXPECT_EQ(calls, 1) << "refused before anything is queued";
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->description, "The saved system icon overrides could not be read.");
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0].informativeText, "The saved system icon overrides could not be read.");
  EXPECT_EQ(service->overrideQuestions(), std::vector<std::string>{"com.example.Unreadable"});
  service->queue.sync([] {});
  EXPECT_TRUE(service->restores().empty());
  EXPECT_TRUE(workspace->customIcon(app.string()).flagged) << "the Finder icon stays";
}

TEST_F(IconManagerTest, NotAnApplicationIsRefusedBeforeAnythingIsSubmitted) {
  const fs::path fake = dir / "Fake.app";
  // The .app ending alone does not make an application; the classifier decides, and the fixture's
  // one says no.
  fs::create_directories(fake);
  // Starts as true, so that a completion that never ran would fail the check instead of looking
  // like a refusal.
  bool answer = true;
  manager->applyApplicationIcon(icon(), fake.string(), true, [&](bool ok) { answer = ok; });
  EXPECT_FALSE(answer);
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0].informativeText, "The selected item is not a valid application bundle.");
}

}  // namespace
}  // namespace quillet::finder
