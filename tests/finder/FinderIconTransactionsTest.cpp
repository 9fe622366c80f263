// Apply and restore on real files and folders through IconManager and the workspace stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "FinderIconRoadTestSupport.h"
#include "finder/FinderIconBackupLock.h"
#include "platform/Xattr.h"

namespace quillet::finder {
namespace {

namespace fs = std::filesystem;
using Kind = FinderIconStoreError::Kind;
using testing::IconRoadTest;

bool samePixels(const QImage& a, const QImage& b) {
  return a.size() == b.size() && a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

class FinderIconTransactionsTest : public IconRoadTest {
 protected:
  std::optional<FinderIconLoadedState> stateOf(const std::string& target) {
    const std::string path = FinderIconBackupStore::normalizedTargetPath(target);
    return manager->backupStore().readState(FinderIconBackupStore::stateFilename(path), path);
  }
  std::string image(const std::string& name, int seed) {
    return testing::writePNGFile(dir / name, testing::patternImage(64, 64, seed));
  }
};

TEST_F(FinderIconTransactionsTest, ApplyThenRestoreGivesBackExactPixelsAndFinderInfoBytes) {
  // Originals: a foreign custom icon with other Finder flags; FinderInfo without a custom icon; nothing at all.
  const std::string withCustom = makeFile("custom.txt");
  const std::string withFlagsOnly = makeFile("flags.txt");
  const std::string bare = makeFolder("bare");
  const QImage foreignOriginal = testing::patternImage(37, 21, 5);
  ASSERT_TRUE(workspace->setIcon(foreignOriginal, withCustom));
  platform::Bytes info = *platform::xattr::get(withCustom, platform::xattr::kFinderInfo);
  info[9] = 0x20;
  info[0] = 'X';
  platform::xattr::set(withCustom, platform::xattr::kFinderInfo, info);
  platform::Bytes flagsOnly(32, 0);
  flagsOnly[9] = 0x04;  // byte 9 alone is not the custom-icon flag
  platform::xattr::set(withFlagsOnly, platform::xattr::kFinderInfo, flagsOnly);

  const std::string icon = image("icon.png", 1);
  for (const std::string& target : {withCustom, withFlagsOnly, bare}) {
    SCOPED_TRACE(target);
    const auto infoBefore = platform::xattr::get(target, platform::xattr::kFinderInfo);
    const QImage shownBefore = workspace->iconForFile(target, 1024);
    ASSERT_TRUE(apply(icon, target));
    EXPECT_TRUE(FinderIconMetadata::inspect(target).hasCustomIcon);
    EXPECT_TRUE(samePixels(workspace->iconForFile(target, 1024),
                           IconManager::normalizedIconImage(QImage(QString::fromStdString(icon)))));

    EXPECT_EQ(restore(target), std::nullopt);
    EXPECT_EQ(platform::xattr::get(target, platform::xattr::kFinderInfo), infoBefore);
    EXPECT_TRUE(samePixels(workspace->iconForFile(target, 1024), shownBefore));
    const auto state = stateOf(target);
    ASSERT_TRUE(state && !state->isBackup());
  }
  EXPECT_TRUE(samePixels(workspace->iconForFile(withCustom, 1024), foreignOriginal));
  EXPECT_FALSE(fs::exists(fs::path(bare) / platform::Workspace::kFolderIconFilename));
}

// A restore stopped after it cleared the flag and before it removed the picture leaves the backup record (the
// receipt comes last): the next restore removes the picture when its pixels are the installed icon, and keeps
// a picture somebody else left there.
TEST_F(FinderIconTransactionsTest, PictureLeftByAnInterruptedRestoreGoesOnlyWhenItIsTheInstalledOne) {
  struct Case {
    const char* name;
    bool folder;
    bool foreignPicture;  // the picture left is not the one installed
  };
  const std::string icon = image("icon.png", 1);
  for (const Case& c : {Case{"folder", true, false}, Case{"file", false, false}, Case{"folder-foreign", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string target = c.folder ? makeFolder(c.name) : makeFile(std::string(c.name) + ".txt");
    ASSERT_TRUE(apply(icon, target));
    if (c.foreignPicture) {
      ASSERT_TRUE(workspace->setIcon(testing::patternImage(20, 20, 9), target));
    }
    // What the kill leaves: the flag cleared, the picture still there, the backup record unchanged.
    platform::xattr::remove(target, platform::xattr::kFinderInfo);
    ASSERT_FALSE(FinderIconMetadata::inspect(target).hasCustomIcon);
    ASSERT_TRUE(workspace->unflaggedPicture(target).has_value());

    EXPECT_EQ(restore(target), std::nullopt);
    EXPECT_EQ(workspace->unflaggedPicture(target).has_value(), c.foreignPicture);
    if (c.folder) {
      EXPECT_EQ(fs::exists(fs::path(target) / platform::Workspace::kFolderIconFilename), c.foreignPicture);
    } else {
      EXPECT_EQ(platform::xattr::get(target, platform::xattr::kResourceFork).has_value(), c.foreignPicture);
    }
    const auto state = stateOf(target);
    ASSERT_TRUE(state && !state->isBackup()) << "the restore completed with its receipt";
    EXPECT_EQ(restore(target), std::nullopt) << "a second restore finds it done";
  }
}

TEST_F(FinderIconTransactionsTest, ForeignIconSetAfterApplyIsNeverOverwritten) {
  const std::string target = makeFile("doc.txt");
  ASSERT_TRUE(apply(image("icon.png", 1), target));
  const QImage foreign = testing::patternImage(16, 16, 42);
  ASSERT_TRUE(workspace->setIcon(foreign, target));

  const IconManager::Result result = restore(target);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->description, "The Finder icon changed outside Quillet, so it was not overwritten.");
  EXPECT_TRUE(samePixels(workspace->iconForFile(target, 1024), foreign));
  ASSERT_TRUE(stateOf(target)->isBackup()) << "the backup stays";

  bool applied = true;
  manager->applyIcon(image("icon2.png", 2), target, false, [&](bool ok) { applied = ok; });
  EXPECT_FALSE(applied);
  EXPECT_TRUE(samePixels(workspace->iconForFile(target, 1024), foreign));
}

TEST_F(FinderIconTransactionsTest, ReplacedItemIsRefusedAndItsBackupKept) {
  const std::string target = makeFile("doc.txt");
  ASSERT_TRUE(apply(image("icon.png", 1), target));
  const auto backup = stateOf(target);
  fs::remove(target);
  std::ofstream(target) << "a new file at the same path";
  ASSERT_TRUE(workspace->setIcon(testing::patternImage(8, 8, 3), target));

  const IconManager::Result result = restore(target);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->description, "The item at this path is no longer the item Quillet backed up.");
  EXPECT_FALSE(apply(image("icon2.png", 2), target));
  EXPECT_EQ(stateOf(target), backup);
}

TEST_F(FinderIconTransactionsTest, SecondApplyKeepsTheFirstOriginalAndReceiptIsReplacedByAFreshCapture) {
  const std::string target = makeFile("doc.txt");
  const QImage original = testing::patternImage(20, 20, 8);
  ASSERT_TRUE(workspace->setIcon(original, target));
  ASSERT_TRUE(apply(image("one.png", 1), target));
  const platform::Bytes firstOriginal = *stateOf(target)->backup().originalIconPNG;
  ASSERT_TRUE(apply(image("two.png", 2), target));
  const FinderIconBackupRecord second = stateOf(target)->backup();
  EXPECT_EQ(second.originalIconPNG, firstOriginal);
  EXPECT_TRUE(second.installedIconPixelSHA256.has_value());
  EXPECT_FALSE(second.pendingApply.has_value());

  ASSERT_EQ(restore(target), std::nullopt);
  EXPECT_TRUE(samePixels(workspace->iconForFile(target, 1024), original));
  EXPECT_EQ(restore(target), std::nullopt) << "restoring again answers yes without changing anything";

  // A later apply captures what is shown now.
  const QImage later = testing::patternImage(12, 12, 9);
  ASSERT_TRUE(workspace->setIcon(later, target));
  EXPECT_TRUE(restore(target).has_value()) << "the receipt no longer matches the icon shown";
  ASSERT_TRUE(apply(image("three.png", 3), target));
  const FinderIconBackupRecord fresh = stateOf(target)->backup();
  EXPECT_EQ(FinderIconBackupStore::pixelDigest(*fresh.originalIconPNG),
            FinderIconBackupStore::pixelDigest(testing::pngBytes(later)));
}

TEST_F(FinderIconTransactionsTest, RestoringAnOriginalWithoutCustomIconLeavesAPlainReceipt) {
  const std::string target = makeFolder("folder");
  ASSERT_TRUE(apply(image("icon.png", 1), target));
  ASSERT_EQ(restore(target), std::nullopt);
  const auto state = stateOf(target);
  ASSERT_TRUE(state && !state->isBackup());
  EXPECT_FALSE(state->receipt().restoredHadCustomIcon);
  EXPECT_FALSE(state->receipt().restoredIconPixelSHA256.has_value());
  EXPECT_FALSE(state->receipt().restoredIconSHA256.has_value());
  EXPECT_FALSE(FinderIconMetadata::inspect(target).hasCustomIcon);
  EXPECT_FALSE(fs::exists(fs::path(target) / platform::Workspace::kFolderIconFilename));
}

TEST_F(FinderIconTransactionsTest, SetIconAnsweringNoPutsThePreviousRecordBack) {
  const std::string target = makeFile("doc.txt");
  ASSERT_TRUE(apply(image("icon.png", 1), target));
  const auto before = stateOf(target);
  const FinderIconBackupStore& store = manager->backupStore();
  FinderItemOperations ops;
  ops.inspect = [](const std::string& url) { return FinderIconMetadata::inspect(url); };
  ops.currentIcon = [&] { return manager->currentIconPNG(target); };
  bool answer = true;
  withFinderIconBackupLock(store, [&] { answer = store.applyPreservingPreimage(target, std::nullopt, ops, [] { return false; }); });
  EXPECT_FALSE(answer);
  EXPECT_EQ(stateOf(target), before);

  int calls = 0;
  EXPECT_THROW(withFinderIconBackupLock(store, [&] {
                 store.applyPreservingPreimage(target, std::nullopt, ops, [&]() -> bool {
                   ++calls;
                   throw std::runtime_error("workspace failed");
                 });
               }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stateOf(target), before);
}

TEST_F(FinderIconTransactionsTest, FirstGenerationBackupNeedsConfirmationBeforeOverwritingACustomIcon) {
  const std::string target = makeFile("legacy.txt");
  ASSERT_TRUE(workspace->setIcon(testing::patternImage(30, 30, 6), target));
  // A first-generation file: a bare record without envelope, saying the original had no custom icon.
  FinderIconBackupRecord legacy;
  legacy.schemaVersion = 1;
  legacy.targetPath = target;
  legacy.identity = FinderIconMetadata::inspect(target).identity;
  const fs::path folder = manager->backupStore().directoryURL;
  fs::create_directories(folder);
  std::ofstream(folder / FinderIconBackupStore::stateFilename(target)) << coding::encode(legacy).dump();

  const IconManager::Result refused = restore(target);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->description.find("predates Quillet's ownership verification"), std::string::npos);
  EXPECT_TRUE(FinderIconMetadata::inspect(target).hasCustomIcon);

  // With alerts: the user is asked; "Restore Anyway" re-runs with the confirmation.
  alerts->answers = {1};
  EXPECT_EQ(restore(target, true), std::nullopt);
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0].messageText, "Current Icon Ownership Cannot Be Verified");
  EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Cancel", "Restore Anyway"}));
  EXPECT_FALSE(FinderIconMetadata::inspect(target).hasCustomIcon);
}

TEST_F(FinderIconTransactionsTest, InterruptedApplyIsAcceptedAsTheStoresOwnIcon) {
  const std::string target = makeFile("doc.txt");
  ASSERT_TRUE(apply(image("icon.png", 1), target));
  // As if the process ended after the icon change but before its digest was recorded.
  FinderIconBackupRecord pending = stateOf(target)->backup();
  pending.installedIconPixelSHA256.reset();
  pending.pendingApply = true;
  manager->backupStore().writeState(FinderIconLoadedState{pending}, FinderIconBackupStore::stateFilename(target));
  EXPECT_EQ(restore(target), std::nullopt);
  EXPECT_FALSE(FinderIconMetadata::inspect(target).hasCustomIcon);
}


TEST_F(FinderIconTransactionsTest, PurgedSideStorePictureMakesRestoreAskAndThenWriteTheSavedOriginalBack) {
  // Originals: a foreign custom icon, and none. The applied icon is large enough for the side store.
  const std::string withCustom = makeFile("custom.txt");
  const std::string plain = makeFile("plain.txt");
  const QImage foreignOriginal = testing::patternImage(20, 20, 8);
  ASSERT_TRUE(workspace->setIcon(foreignOriginal, withCustom));
  const auto infoBefore = platform::xattr::get(withCustom, platform::xattr::kFinderInfo);
  const std::string big = testing::writePNGFile(dir / "big.png", testing::patternImage(256, 256, 9));
  for (const std::string& target : {withCustom, plain}) {
    SCOPED_TRACE(target);
    alerts->shown.clear();
    ASSERT_TRUE(apply(big, target));
    if (platform::xattr::get(target, platform::xattr::kResourceFork)->size() > 100) {
      GTEST_SKIP() << "this file system stored the picture in the attribute itself";
    }
    // Users and tools purge the side store, or change what is in it: the flag stays, the picture is gone.
    for (const auto& entry : fs::directory_iterator(dir / "side-store")) {
      if (entry.path().extension() != ".png") continue;
      if (target == withCustom) {
        fs::remove(entry.path());
      } else {
        std::ofstream(entry.path(), std::ios::binary | std::ios::app) << "changed";
      }
    }
    ASSERT_TRUE(FinderIconMetadata::inspect(target).hasCustomIcon);

    // The icon shown is unknown: without alerts the restore asks for confirmation and changes nothing.
    const IconManager::Result refused = restore(target);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->description,
              "This icon backup predates Quillet's ownership verification. The current custom icon was preserved because "
              "restoring this backup requires explicit confirmation.");
    EXPECT_TRUE(stateOf(target)->isBackup());
    EXPECT_TRUE(FinderIconMetadata::inspect(target).hasCustomIcon);

    // With alerts the saved original is offered and, confirmed, written back.
    alerts->answers = {1};
    EXPECT_EQ(restore(target, true), std::nullopt);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].messageText, "Current Icon Ownership Cannot Be Verified");
    EXPECT_FALSE(stateOf(target)->isBackup());
    // And the item takes icons again.
    ASSERT_TRUE(apply(big, target));
    EXPECT_EQ(restore(target), std::nullopt);
  }
  EXPECT_TRUE(samePixels(workspace->iconForFile(withCustom, 1024), foreignOriginal));
  EXPECT_EQ(platform::xattr::get(withCustom, platform::xattr::kFinderInfo), infoBefore);
  EXPECT_FALSE(FinderIconMetadata::inspect(plain).hasCustomIcon);
}

TEST_F(FinderIconTransactionsTest, FolderWhoseCarrierIsAFIFONeitherBlocksNorIsChanged) {
  const std::string folder = makeFolder("extracted");
  const fs::path carrier = fs::path(folder) / platform::Workspace::kFolderIconFilename;
  ASSERT_EQ(::mkfifo(carrier.c_str(), 0600), 0);
  platform::Bytes info(32, 0);
  info[8] = 0x04;
  platform::xattr::set(folder, platform::xattr::kFinderInfo, info);
  const std::string icon = image("icon.png", 3);

  // Run where a hang is caught: on a thread of its own, watched (a hang, not a speed, is what the limit catches).
  // Nothing can stop a thread blocked in open(2), so a hang ends the whole test program as a failure. (A forked
  // child cannot do this work: the image scaling waits for threads of Qt's pool that a child does not have.)
  std::promise<int> finished;
  std::future<int> outcome = finished.get_future();
  std::thread run([&, finished = std::move(finished)]() mutable {
    int code = 0;
    if (apply(icon, folder)) {
      code = 1;  // the current icon cannot be preserved: no
    } else if (!restore(folder).has_value()) {
      code = 2;
    } else {
      workspace->iconForFile(folder, 64);
    }
    finished.set_value(code);
  });
  if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the apply or restore blocked on the FIFO";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  run.join();
  EXPECT_EQ(outcome.get(), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(carrier.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(platform::xattr::get(folder, platform::xattr::kFinderInfo), info);
}

}  // namespace
}  // namespace quillet::finder
