// The library read on the store's worker: the constructor returns while another process holds the library's lock,
// every change is refused until the document has been read, and the result reaches the lists on the main thread.
#include <gtest/gtest.h>

#include <QObject>

#include "LibraryTestSupport.h"
#include "library/IconStorage.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "support/FlockHolder.h"

namespace quillet::library::testsupport {
namespace {

class IconStorageBackgroundLoad : public LibraryTest {
 protected:
  std::unique_ptr<IconStorage> makeBackgroundStore(bool maintenance) { return makeStore(maintenance, true); }

  // A library of one favourite theme at revision 7, written by an earlier run.
  void storeEarlierLibrary() {
    auto store = makeStore();
    ThemeFavorite favorite;
    favorite.id = 7;
    favorite.name = "Paper";
    favorite.iconCount = 3;
    ASSERT_TRUE(store->toggleThemeFavorite(favorite));
    ASSERT_TRUE(savesSettled(*store));
    earlierRevision_ = store->libraryRevision();
  }

  std::uint64_t storedRevision() {
    return platform::json::parse(platform::stringFromBytes(readFile(primaryPath())))["revision"].get<std::uint64_t>();
  }

  std::uint64_t earlierRevision_ = 0;
};

TEST_F(IconStorageBackgroundLoad, ReturnsWhileTheLockIsHeldRefusesChangesAndPublishesOnceItIsFree) {
  storeEarlierLibrary();
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take((libraryDir() / "library-v1.lock").string()));

  auto store = makeBackgroundStore(true);
  int loadings = 0;
  int themeChanges = 0;
  QObject::connect(store.get(), &IconStorage::loadingChanged, [&] { ++loadings; });
  QObject::connect(store.get(), &IconStorage::themeFavoritesChanged, [&] { ++themeChanges; });

  // Nothing read yet: empty lists, a reason that says what the library waits for, every change refused.
  EXPECT_TRUE(store->isLoading());
  EXPECT_FALSE(store->isLibraryWritable());
  EXPECT_TRUE(store->themeFavorites().empty());
  EXPECT_EQ(store->libraryUnavailableReason(), std::optional<std::string>(kLibraryLoadingStatus));
  EXPECT_FALSE(store->libraryLoadError().has_value());
  EXPECT_EQ(store->maintenancePassesStarted(), 0u) << "the folder pass needs the lists";
  ThemeFavorite other;
  other.id = 8;
  other.name = "Ink";
  other.iconCount = 1;
  EXPECT_FALSE(store->toggleThemeFavorite(other));
  EXPECT_FALSE(importIcon(*store, "Leaf", sourceImage("leaf.png", makePng(8, 8))).has_value());
  EXPECT_EQ(store->savesInProgress(), 0u) << "nothing was queued";
  EXPECT_EQ(themeChanges, 0) << "a refused change does not touch the lists";
  EXPECT_TRUE(store->lastImportFailure().has_value());
  // The main thread's queue turns while the worker waits: the load is still running, nothing was published.
  executor_->runPending();
  EXPECT_TRUE(store->isLoading());
  EXPECT_EQ(loadings, 0);
  EXPECT_EQ(storedRevision(), earlierRevision_) << "a refused change wrote nothing";

  EXPECT_TRUE(store->themeFavorites().empty());
  holder.release();
  ASSERT_TRUE(drainUntil([&] { return !store->isLoading(); }));
  EXPECT_EQ(loadings, 1);
  EXPECT_EQ(themeChanges, 1);
  EXPECT_TRUE(store->isLibraryWritable());
  EXPECT_FALSE(store->libraryUnavailableReason().has_value());
  EXPECT_TRUE(store->isThemeFavorite(7));
  EXPECT_EQ(store->libraryRevision(), earlierRevision_);
  EXPECT_EQ(store->maintenancePassesStarted(), 1u);
  // Changes go through now, on top of what was read.
  EXPECT_TRUE(store->toggleThemeFavorite(other));
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_EQ(storedRevision(), earlierRevision_ + 1);
  ASSERT_TRUE(drainUntil([&] { return store->maintenanceScansReceived() > 0; }));
  EXPECT_EQ(store->maintenancePassesStarted(), 1u) << "the folder pass starts once";
}

TEST_F(IconStorageBackgroundLoad, AnOlderDocumentIsRewrittenOnTheWorkerBeforeItIsPublished) {
  // An icon named in an older managed folder whose image is now in the managed one: the load relocates it and
  // saves the document again.
  writeFile(assets() / "moved.png", makePng(4, 4));
  Icon icon;
  icon.id = platform::makeUUIDString();
  icon.stringId = "old";
  icon.name = "Old";
  icon.iconSet = "custom";
  icon.localImageURLString = fileURLString((root_.path() / "elsewhere" / "QuilletIcons" / "moved.png").string());
  IconLibrarySnapshot snapshot;
  snapshot.revision = 3;
  snapshot.icons = {icon};
  writeFile(primaryPath(), encodeSnapshot(snapshot));

  auto store = makeBackgroundStore(false);
  ASSERT_TRUE(drainUntil([&] { return !store->isLoading(); }));
  ASSERT_EQ(store->allIcons().size(), 1u);
  EXPECT_EQ(store->allIcons()[0].localImageURL()->path, (assets() / "moved.png").string());
  EXPECT_EQ(store->libraryRevision(), 4u);
  EXPECT_EQ(storedRevision(), 4u) << "the relocation was saved with the load";
}

TEST_F(IconStorageBackgroundLoad, AStoreGoneBeforeItsLoadEndsPublishesNothing) {
  storeEarlierLibrary();
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take((libraryDir() / "library-v1.lock").string()));
  auto store = makeBackgroundStore(true);
  holder.release();
  // The store's end lets its running load finish first (which lets go of the lock); what the load hands back
  // finds the store gone and touches nothing of it.
  store.reset();
  EXPECT_EQ(executor_->runPending(), 1u);
  quillet::testsupport::FlockHolder again;
  EXPECT_TRUE(again.take((libraryDir() / "library-v1.lock").string()));
}

}  // namespace
}  // namespace quillet::library::testsupport
