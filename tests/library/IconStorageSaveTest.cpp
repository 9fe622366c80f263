// Saves of changes made on the main thread run on the library's worker: while another process (flock(1)) holds
// the library's lock the call returns, the main thread's queue keeps turning and the lists show the change; once
// the lock is free the change is on disk; held past the bound, the lists are put back to what is stored and the
// store's error is logged.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "LibraryTestSupport.h"
#include "platform/Json.h"
#include "platform/Logger.h"
#include "support/FlockHolder.h"

namespace quillet::library::testsupport {
namespace {

using nlohmann::json;

// Captures the log for the scope of a test, also when a check fails.
struct CapturedLog {
  CapturedLog() : sink(std::make_shared<platform::CapturingLogSink>()), previous(platform::Logger::setSink(sink)) {}
  ~CapturedLog() { platform::Logger::setSink(previous); }
  std::shared_ptr<platform::CapturingLogSink> sink;
  std::shared_ptr<platform::LogSink> previous;
};

// One kind of change made on the main thread: what it does, and how the lists and the stored document show it.
struct Change {
  const char* label;
  std::function<void(IconStorage&, const Icon&)> make;
  std::function<bool(const IconStorage&, const Icon&)> shown;
  std::function<bool(const json&, const Icon&)> stored;
};

bool listsIcon(const json& document, const Icon& icon) {
  for (const auto& stored : document["icons"]) {
    if (stored["stringId"] == icon.stringId) return true;
  }
  return false;
}

bool favouriteIn(const json& document, const Icon& icon) {
  for (const auto& stored : document["icons"]) {
    if (stored["stringId"] == icon.stringId) return stored.value("isFavorite", false);
  }
  return false;
}

bool themeFavouriteIn(const json& document) {
  for (const auto& stored : document["themeFavorites"]) {
    if (stored["id"] == 31) return true;
  }
  return false;
}

ThemeFavorite paper() {
  ThemeFavorite favorite;
  favorite.id = 31;
  favorite.name = "Paper";
  favorite.iconCount = 2;
  return favorite;
}

const Change kChanges[] = {
    {"favourite toggle", [](IconStorage& store, const Icon& icon) { store.toggleRemoteFavoriteEntry(icon); },
     [](const IconStorage& store, const Icon& icon) { return store.isRemoteFavoriteEntry(icon); },
     [](const json& document, const Icon& icon) { return favouriteIn(document, icon); }},
    {"recent", [](IconStorage& store, const Icon& icon) { store.addToRecents(icon); },
     [](const IconStorage& store, const Icon& icon) {
       return !store.recentStringIds().empty() && store.recentStringIds().front() == icon.stringId;
     },
     [](const json& document, const Icon& icon) {
       return !document["recentStringIDs"].empty() && document["recentStringIDs"][0] == icon.stringId;
     }},
    {"removal", [](IconStorage& store, const Icon& icon) { store.removeIcons(icon); },
     [](const IconStorage& store, const Icon& icon) { return !store.iconForStringID(icon.stringId); },
     [](const json& document, const Icon& icon) { return !listsIcon(document, icon); }},
    {"theme favourite", [](IconStorage& store, const Icon&) { store.toggleThemeFavorite(paper()); },
     [](const IconStorage& store, const Icon&) { return store.isThemeFavorite(paper().id); },
     [](const json& document, const Icon&) { return themeFavouriteIn(document); }},
};

class IconStorageSave : public LibraryTest {
 protected:
  json storedDocument() const { return platform::json::parse(platform::stringFromBytes(readFile(primaryPath()))); }
  std::string lockPath() const { return (libraryDir() / "library-v1.lock").string(); }
  // A library of two icons; the change is made on the second, the first one is the recent before it.
  std::unique_ptr<IconStorage> storeWithTwoIcons(Icon& changed) {
    auto store = makeStore();
    auto first = importIcon(*store, "First", sourceImage("first.png", makePng(8, 8, 1)));
    auto second = importIcon(*store, "Second", sourceImage("second.png", makePng(8, 8, 2)));
    EXPECT_TRUE(first && second);
    if (first) store->addToRecents(*first);
    EXPECT_TRUE(savesSettled(*store));
    changed = second.value_or(Icon{});
    return store;
  }
  // The main thread's queue turns while the save waits for the lock.
  void expectTheMainThreadTurnsWhileTheSaveWaits(IconStorage& store) {
    for (int tick = 0; tick < 3; ++tick) {
      bool ran = false;
      platform::MainExecutor::shared().post([&] { ran = true; });
      ASSERT_TRUE(drainUntil([&] { return ran; }));
      EXPECT_EQ(store.savesInProgress(), 1u) << "the save is still waiting for the lock";
    }
  }
};

// The kinds run one after the other on the same library (each leaves its change stored for the next).
TEST_F(IconStorageSave, AChangeMadeWhileAnotherProcessHoldsTheLockShowsAtOnceAndIsStoredOnceItIsFree) {
  if (!haveTool("flock")) GTEST_SKIP() << "flock(1) is not installed";
  Icon icon;
  auto store = storeWithTwoIcons(icon);
  for (const auto& change : kChanges) {
    SCOPED_TRACE(change.label);
    const auto revision = store->libraryRevision();
    ASSERT_FALSE(change.shown(*store, icon));
    quillet::testsupport::FlockHolder holder;
    ASSERT_TRUE(holder.take(lockPath()));
    change.make(*store, icon);
    EXPECT_TRUE(change.shown(*store, icon)) << "the lists show the change at once";
    expectTheMainThreadTurnsWhileTheSaveWaits(*store);
    EXPECT_FALSE(change.stored(storedDocument(), icon));
    holder.release();
    ASSERT_TRUE(drainUntil([&] { return store->savesInProgress() == 0 && store->pendingDeletionFilenames().empty(); }));
    EXPECT_TRUE(change.shown(*store, icon));
    EXPECT_TRUE(change.stored(storedDocument(), icon));
    EXPECT_GT(store->libraryRevision(), revision);
    store.reset();
    store = makeStore();
    EXPECT_TRUE(change.shown(*store, icon)) << "the next start loads the change";
  }
}

TEST_F(IconStorageSave, AChangeWhoseLockIsHeldPastTheBoundIsPutBackToWhatIsStored) {
  if (!haveTool("flock")) GTEST_SKIP() << "flock(1) is not installed";
  lockWaitBound_ = std::chrono::milliseconds(300);
  Icon icon;
  auto store = storeWithTwoIcons(icon);
  int announced = 0;
  for (auto signal : {&IconStorage::allIconsChanged, &IconStorage::recentStringIdsChanged,
                      &IconStorage::remoteFavoritesChanged, &IconStorage::themeFavoritesChanged}) {
    QObject::connect(store.get(), signal, store.get(), [&] { ++announced; });
  }
  for (const auto& change : kChanges) {
    SCOPED_TRACE(change.label);
    CapturedLog log;
    const auto icons = store->allIcons().size();
    const auto revision = store->libraryRevision();
    const json before = storedDocument();
    quillet::testsupport::FlockHolder holder;
    ASSERT_TRUE(holder.take(lockPath()));
    change.make(*store, icon);
    EXPECT_TRUE(change.shown(*store, icon));
    announced = 0;
    ASSERT_TRUE(savesSettled(*store));
    EXPECT_FALSE(change.shown(*store, icon)) << "put back to what is stored";
    EXPECT_GT(announced, 0) << "the lists that were put back are announced";
    EXPECT_EQ(store->allIcons().size(), icons);
    EXPECT_TRUE(store->pendingDeletionFilenames().empty());
    EXPECT_EQ(store->libraryRevision(), revision);
    EXPECT_TRUE(log.sink->contains("Failed to save custom icons: ")) << "the store's error";
    EXPECT_TRUE(log.sink->contains("Try again in a moment."));
    holder.release();
    EXPECT_EQ(storedDocument(), before) << "nothing was written";
    settle();
    EXPECT_EQ(store->readManagedImageData(icon).has_value(), store->iconForStringID(icon.stringId).has_value())
        << "a listed icon keeps its image";
    // The next change goes through on what is stored.
    change.make(*store, icon);
    ASSERT_TRUE(drainUntil([&] { return store->savesInProgress() == 0 && store->pendingDeletionFilenames().empty(); }));
    EXPECT_TRUE(change.shown(*store, icon));
    EXPECT_TRUE(change.stored(storedDocument(), icon));
  }
}

// Saves queue in order, each holding the changes before it; when one fails, the ones composed on the same lists
// fail with it (their changes are put back too), and what comes after the lists were put back is stored.
TEST_F(IconStorageSave, ASaveQueuedBehindAFailedOneOnTheSameListsFailsWithIt) {
  if (!haveTool("flock")) GTEST_SKIP() << "flock(1) is not installed";
  lockWaitBound_ = std::chrono::milliseconds(300);
  Icon icon;
  auto store = storeWithTwoIcons(icon);
  const json before = storedDocument();
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take(lockPath()));
  std::vector<bool> outcomes;
  store->toggleThemeFavorite(paper());
  store->addToRecents(icon);
  store->save([&](bool saved) { outcomes.push_back(saved); });
  EXPECT_TRUE(store->isThemeFavorite(paper().id));
  EXPECT_EQ(store->recentStringIds().front(), icon.stringId);
  EXPECT_EQ(store->savesInProgress(), 3u);
  // The first save waits out the bound; release the lock before the later ones run: they still fail, since
  // they hold the change the first could not store.
  ASSERT_TRUE(drainUntil([&] { return store->savesInProgress() < 3u; }));
  holder.release();
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_EQ(outcomes, std::vector<bool>{false});
  EXPECT_FALSE(store->isThemeFavorite(paper().id));
  EXPECT_NE(store->recentStringIds().front(), icon.stringId);
  EXPECT_EQ(storedDocument(), before);

  store->addToRecents(icon);
  EXPECT_TRUE(saveNow(*store));
  EXPECT_EQ(storedDocument()["recentStringIDs"][0], icon.stringId);
  EXPECT_FALSE(themeFavouriteIn(storedDocument()));
}

// Saves queued behind a running one are carried by the last of them: the document is written once for them all,
// and each completion is told only once the document holds its change.
TEST_F(IconStorageSave, SavesQueuedBehindARunningOneAreWrittenOnceAndEachIsToldOnceItsChangeIsStored) {
  if (!haveTool("flock")) GTEST_SKIP() << "flock(1) is not installed";
  Icon icon;
  auto store = storeWithTwoIcons(icon);
  const auto start = store->libraryRevision();
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take(lockPath()));
  // Each save's completion reads the stored document: its own change and every earlier one are there.
  std::vector<std::string> told;
  store->toggleThemeFavorite(paper());
  store->save([&](bool saved) {
    EXPECT_TRUE(saved);
    EXPECT_TRUE(themeFavouriteIn(storedDocument()));
    told.push_back("theme favourite");
  });
  store->addToRecents(icon);
  store->save([&](bool saved) {
    EXPECT_TRUE(saved);
    EXPECT_EQ(storedDocument()["recentStringIDs"][0], icon.stringId);
    told.push_back("recent");
  });
  store->toggleRemoteFavoriteEntry(icon);
  store->save([&](bool saved) {
    EXPECT_TRUE(saved);
    EXPECT_TRUE(favouriteIn(storedDocument(), icon));
    EXPECT_TRUE(themeFavouriteIn(storedDocument()));
    told.push_back("favourite toggle");
  });
  holder.release();
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_EQ(told, (std::vector<std::string>{"theme favourite", "recent", "favourite toggle"}));
  // Six saves were queued (each change saves, and so did each call): the one running when the others came, and
  // one for all the others.
  EXPECT_GE(store->libraryRevision(), start + 1);
  EXPECT_LE(store->libraryRevision(), start + 2);
  store.reset();
  store = makeStore();
  EXPECT_TRUE(store->isThemeFavorite(paper().id));
  EXPECT_TRUE(store->isRemoteFavoriteEntry(icon));
  EXPECT_EQ(store->recentStringIds().front(), icon.stringId);
}

}  // namespace
}  // namespace quillet::library::testsupport
