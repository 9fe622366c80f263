// Imports stored on the library's own worker: the main thread hands the bytes over and goes on; the icon joins
// the lists once its pending record, its image and the final list are durable; a change saved meanwhile comes
// after it; another writer's document is read again and kept; a failed write leaves the lists as the disk; the
// store's end lets queued imports finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "LibraryTestSupport.h"
#include "library/DurableFiles.h"
#include "library/ImageValidation.h"
#include "platform/Json.h"
#include "support/FlockHolder.h"

namespace quillet::library::testsupport {
namespace {

using nlohmann::json;

constexpr const char* kSaveFailure =
    "Couldn\u2019t save the icon to your library. Check that there is free disk space and try again.";
constexpr const char* kLockBusy =
    "Couldn\u2019t save the icon to your library because another window or process is using it. Try again in a "
    "moment.";
constexpr const char* kChangedElsewhere =
    "Couldn\u2019t save the icon to your library because it changed in another window or process. Try again.";

class IconStorageBackgroundImport : public LibraryTest {
 protected:
  struct Outcome {
    bool done = false;
    std::optional<Icon> icon;
  };
  // Queues an import of a fresh image; the outcome fills in when the completion runs.
  std::shared_ptr<Outcome> queueImport(IconStorage& store, const std::string& name, std::uint32_t seed) {
    auto outcome = std::make_shared<Outcome>();
    const LibraryURL source = sourceImage(name + ".png", makePng(8, 8, seed));
    store.importCustomIconDataInBackground(name, source, readValidatedLocalImage(source), {},
                                           [outcome](std::optional<Icon> icon) {
                                             outcome->done = true;
                                             outcome->icon = std::move(icon);
                                           });
    return outcome;
  }
  json storedDocument() const { return platform::json::parse(platform::stringFromBytes(readFile(primaryPath()))); }
  static std::vector<std::string> names(const std::vector<Icon>& icons) {
    std::vector<std::string> out;
    for (const auto& icon : icons) out.push_back(icon.name);
    return out;
  }
  static std::vector<std::string> names(const std::vector<PendingIconImport>& pending) {
    std::vector<std::string> out;
    for (const auto& item : pending) out.push_back(item.icon.name);
    return out;
  }
  // The lists a fresh start loads equal those the store shows.
  void expectNextStartShows(const IconStorage& store) {
    auto next = makeStore();
    EXPECT_EQ(names(next->allIcons()), names(store.allIcons()));
    EXPECT_EQ(names(next->pendingImports()), names(store.pendingImports()));
    EXPECT_EQ(next->themeFavorites().size(), store.themeFavorites().size());
    EXPECT_EQ(next->libraryRevision(), store.libraryRevision());
  }
};

TEST_F(IconStorageBackgroundImport, TheIconJoinsTheListsOnceStoredAndAChangeSavedMeanwhileComesAfterIt) {
  auto store = makeStore();
  const auto first = queueImport(*store, "First", 1);
  // Nothing reaches the lists before the worker reports; the import is listed as pending meanwhile.
  EXPECT_TRUE(store->allIcons().empty());
  EXPECT_EQ(names(store->pendingImports()), std::vector<std::string>{"First"});
  EXPECT_EQ(store->importsInProgress(), 1u);
  // A change saved on the main thread now comes after the queued import on the worker: the document it writes
  // holds the stored icon too, although the icon reaches the lists only when the main thread's queue turns.
  ThemeFavorite favorite;
  favorite.id = 7;
  favorite.name = "Paper";
  favorite.iconCount = 3;
  ASSERT_TRUE(store->toggleThemeFavorite(favorite));
  EXPECT_TRUE(store->allIcons().empty());
  // The save reports after the import (the worker hands its results back in order).
  ASSERT_TRUE(drainUntil([&] { return store->savesInProgress() == 0; }));
  EXPECT_TRUE(first->done);
  EXPECT_EQ(storedDocument()["icons"].size(), 1u);
  EXPECT_EQ(storedDocument()["pendingImports"].size(), 0u);
  EXPECT_EQ(storedDocument()["revision"], 3);
  ASSERT_TRUE(first->icon);
  EXPECT_EQ(names(store->allIcons()), std::vector<std::string>{"First"});
  EXPECT_TRUE(store->pendingImports().empty());
  EXPECT_EQ(store->libraryRevision(), 3u);
  const auto second = queueImport(*store, "Second", 2);
  ASSERT_TRUE(drainUntil([&] { return second->done; }));
  ASSERT_TRUE(second->icon);
  EXPECT_EQ(store->importsInProgress(), 0u);
  EXPECT_FALSE(store->lastImportFailure());
  EXPECT_EQ(names(store->allIcons()), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(store->libraryRevision(), 5u) << "two saves per import, one for the favourite";
  EXPECT_EQ(store->readManagedImageData(*second->icon), readFile(assets() / (second->icon->stringId + ".png")));
  const json document = storedDocument();
  EXPECT_EQ(document["revision"], 5);
  EXPECT_EQ(document["themeFavorites"].size(), 1u);
  EXPECT_EQ(document["pendingImports"].size(), 0u);
  expectNextStartShows(*store);
}

TEST_F(IconStorageBackgroundImport, AnotherWritersDocumentBetweenTwoImportsIsReadAgainAndKept) {
  auto store = makeStore();
  const auto first = queueImport(*store, "First", 1);
  ASSERT_TRUE(drainUntil([&] { return first->done; }));
  ASSERT_TRUE(first->icon);
  // Another writer (a second library on the same folder, as another process) adds a favourite and an icon.
  {
    auto other = makeStore();
    ThemeFavorite favorite;
    favorite.id = 9;
    favorite.name = "Ink";
    favorite.iconCount = 1;
    ASSERT_TRUE(other->toggleThemeFavorite(favorite));
    ASSERT_TRUE(importIcon(*other, "Theirs", sourceImage("theirs.png", makePng(8, 8, 5))));
  }
  int iconChanges = 0;
  QObject::connect(store.get(), &IconStorage::allIconsChanged, [&] { ++iconChanges; });
  const auto second = queueImport(*store, "Second", 2);
  ASSERT_TRUE(drainUntil([&] { return second->done; }));
  ASSERT_TRUE(second->icon) << store->lastImportFailure().value_or("");
  EXPECT_GE(iconChanges, 1);
  // Nothing of theirs is lost, and this import came on top.
  EXPECT_EQ(names(store->allIcons()), (std::vector<std::string>{"First", "Theirs", "Second"}));
  EXPECT_TRUE(store->isThemeFavorite(9));
  const json document = storedDocument();
  EXPECT_EQ(document["revision"], store->libraryRevision());
  EXPECT_EQ(document["icons"].size(), 3u);
  EXPECT_EQ(document["themeFavorites"].size(), 1u);
  expectNextStartShows(*store);
}

TEST_F(IconStorageBackgroundImport, AChangeSavedWhileAQueuedImportReadsAnotherWritersDocumentIsRefused) {
  auto store = makeStore();
  {
    auto other = makeStore();
    ASSERT_TRUE(importIcon(*other, "Theirs", sourceImage("theirs.png", makePng(8, 8, 5))));
  }
  const auto mine = queueImport(*store, "Mine", 1);
  // The import reads their document again and adds to it; a change made on the lists this store had before
  // cannot be saved over that (the lists are about to become their document).
  ThemeFavorite favorite;
  favorite.id = 7;
  favorite.name = "Paper";
  favorite.iconCount = 3;
  EXPECT_TRUE(store->toggleThemeFavorite(favorite)) << "shown at once";
  ASSERT_TRUE(drainUntil([&] { return mine->done && store->savesInProgress() == 0; }));
  EXPECT_FALSE(store->isThemeFavorite(7)) << "the refused change was put back";
  ASSERT_TRUE(mine->icon);
  EXPECT_EQ(names(store->allIcons()), (std::vector<std::string>{"Theirs", "Mine"}));
  expectNextStartShows(*store);
  // Later changes go through on top of it.
  EXPECT_TRUE(store->toggleThemeFavorite(favorite));
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_TRUE(store->isThemeFavorite(7));
  expectNextStartShows(*store);
}

// Write faults of the library's own files (the temporaries of "library-v1.json" and its backup) once an image was
// written to the managed folder: the final save of an import fails as on a full disk.
std::atomic<bool> gImageWritten{false};
long failLibraryWritesAfterAnImage(int fd, const void* buffer, unsigned long count) {
  const std::string path = pathOfDescriptor(fd);
  if (path.find("/IconAssets/") != std::string::npos) gImageWritten = true;
  if (gImageWritten && path.find("/IconLibrary/.library-v1") != std::string::npos) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buffer, count);
}

TEST_F(IconStorageBackgroundImport, AFailedWriteLeavesTheListsAsTheDiskAndSaysWhy) {
  auto store = makeStore();
  const auto kept = queueImport(*store, "Kept", 1);
  ASSERT_TRUE(drainUntil([&] { return kept->done; }));

  {
    // The final save fails: the icon stays out of the lists, its pending record (which the document keeps)
    // stays listed for the maintenance to settle.
    gImageWritten = false;
    const auto previous = testing::setWriteFunction(failLibraryWritesAfterAnImage);
    const auto refused = queueImport(*store, "Refused", 2);
    ASSERT_TRUE(drainUntil([&] { return refused->done; }));
    testing::setWriteFunction(previous);
    EXPECT_FALSE(refused->icon);
    EXPECT_EQ(store->lastImportFailure(), kSaveFailure);
    EXPECT_EQ(names(store->allIcons()), std::vector<std::string>{"Kept"});
    EXPECT_EQ(names(store->pendingImports()), std::vector<std::string>{"Refused"});
    expectNextStartShows(*store);
  }
  {
    // The image cannot be written (a file where the managed folder should be): the pending record is taken
    // off again, the lists are as before.
    const auto folder = assets();
    std::filesystem::rename(folder, root_.path() / "assets-aside");
    writeFile(folder, platform::byteView(std::string("not a folder")));
    const auto refused = queueImport(*store, "NoFolder", 3);
    ASSERT_TRUE(drainUntil([&] { return refused->done; }));
    std::filesystem::remove(folder);
    std::filesystem::rename(root_.path() / "assets-aside", folder);
    EXPECT_FALSE(refused->icon);
    EXPECT_EQ(store->lastImportFailure(),
              "Couldn\u2019t save the icon to your library because \u201cIconAssets\u201d is not a file or folder "
              "Quillet can use. Move it out of the way and try again.");
    EXPECT_EQ(names(store->allIcons()), std::vector<std::string>{"Kept"});
    EXPECT_EQ(names(store->pendingImports()), std::vector<std::string>{"Refused"});
    expectNextStartShows(*store);
  }
  {
    // Another process left a document of a newer schema: nothing is written over it.
    json newer = storedDocument();
    newer["schemaVersion"] = 99;
    newer["revision"] = 50;
    writeFile(primaryPath(), platform::byteView(platform::json::encode(newer)));
    const auto refused = queueImport(*store, "Newer", 4);
    ASSERT_TRUE(drainUntil([&] { return refused->done; }));
    EXPECT_FALSE(refused->icon);
    EXPECT_EQ(store->lastImportFailure(), kSaveFailure);
    EXPECT_EQ(names(store->allIcons()), std::vector<std::string>{"Kept"});
    EXPECT_EQ(storedDocument()["schemaVersion"], 99);
    EXPECT_EQ(storedDocument()["revision"], 50);
  }
}

TEST_F(IconStorageBackgroundImport, TheMainThreadGoesOnWhileAnotherProcessHoldsTheLibraryLock) {
  auto store = makeStore();
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take((libraryDir() / "library-v1.lock").string()));
  const auto outcome = queueImport(*store, "Held", 1);
  // The call returned with the lock held elsewhere; the main thread's queue turns, and it reads the library.
  bool turned = false;
  platform::MainExecutor::shared().post([&] { turned = true; });
  ASSERT_TRUE(drainUntil([&] { return turned; }));
  EXPECT_FALSE(outcome->done);
  EXPECT_EQ(store->importsInProgress(), 1u);
  EXPECT_TRUE(store->allIcons().empty());
  EXPECT_TRUE(store->searchableIcons().empty());
  holder.release();
  ASSERT_TRUE(drainUntil([&] { return outcome->done; }));
  ASSERT_TRUE(outcome->icon) << store->lastImportFailure().value_or("");
  EXPECT_EQ(names(store->allIcons()), std::vector<std::string>{"Held"});
  expectNextStartShows(*store);
}

TEST_F(IconStorageBackgroundImport, AFolderPassThatLandsWhileAnImportIsQueuedWaitsForIt) {
  auto store = makeStore();
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take((libraryDir() / "library-v1.lock").string()));
  const auto outcome = queueImport(*store, "Queued", 1);
  // The pass over the managed folder comes back while the import waits for the lock: it changes nothing now
  // (no save that would wait behind the import, no pending record settled under the worker's feet).
  store->startBackgroundMaintenance();
  ASSERT_TRUE(drainUntil([&] { return store->maintenanceScansReceived() == 1; }));
  EXPECT_EQ(names(store->pendingImports()), std::vector<std::string>{"Queued"});
  EXPECT_TRUE(store->needsCustomIconsDirectoryReconciliation());
  holder.release();
  ASSERT_TRUE(drainUntil([&] { return outcome->done && store->maintenanceScansReceived() == 2; }));
  ASSERT_TRUE(outcome->icon);
  EXPECT_FALSE(store->needsCustomIconsDirectoryReconciliation());
  EXPECT_EQ(names(store->allIcons()), std::vector<std::string>{"Queued"}) << "listed once";
  EXPECT_TRUE(store->pendingImports().empty());
  expectNextStartShows(*store);
}

TEST_F(IconStorageBackgroundImport, ImportsQueuedWhenTheStoreClosesAreStoredBeforeItIsGone) {
  auto store = makeStore();
  bool called = false;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (std::uint32_t i = 0; i < 3; ++i) outcomes.push_back(queueImport(*store, "Queued " + std::to_string(i), i + 1));
  store.reset();
  executor_->runPending();
  for (const auto& outcome : outcomes) called = called || outcome->done;
  EXPECT_FALSE(called) << "no completion runs for a store that is gone";
  auto next = makeStore();
  ASSERT_EQ(names(next->allIcons()), (std::vector<std::string>{"Queued 0", "Queued 1", "Queued 2"}));
  EXPECT_TRUE(next->pendingImports().empty());
  for (const auto& icon : next->allIcons()) EXPECT_TRUE(next->readManagedImageData(icon)) << icon.name;
}

TEST_F(IconStorageBackgroundImport, BadBytesAndALockedLibraryAnswerAtOnceWithTheirSentence) {
  auto store = makeStore();
  bool done = false;
  store->importCustomIconDataInBackground("Empty", sourceImage("e.png", {}), std::nullopt, "That file is empty.",
                                          [&](std::optional<Icon> icon) {
                                            done = true;
                                            EXPECT_FALSE(icon);
                                          });
  EXPECT_TRUE(done);
  EXPECT_EQ(store->lastImportFailure(), "That file is empty.");
  EXPECT_EQ(store->importsInProgress(), 0u);

  writeFile(primaryPath(), platform::byteView(std::string("{\"icons\": [damaged")));
  writeFile(libraryDir() / "library-v1.backup.json", platform::byteView(std::string("{")));
  defaults_->remove("iconLibrarySnapshotV1");
  auto locked = makeStore();
  ASSERT_FALSE(locked->isLibraryWritable());
  done = false;
  const LibraryURL source = sourceImage("fine.png", makePng(8, 8, 3));
  locked->importCustomIconDataInBackground("Fine", source, readValidatedLocalImage(source), {},
                                           [&](std::optional<Icon> icon) {
                                             done = true;
                                             EXPECT_FALSE(icon);
                                           });
  EXPECT_TRUE(done);
  EXPECT_EQ(locked->lastImportFailure(), "Your icon library is locked, so nothing can be added to it right now.");
  EXPECT_TRUE(locked->pendingImports().empty());
}

// Another process's document takes the place of the one that lists an import as pending while the import writes
// its image: revision 100, without the pending record (as a second instance whose lists never held it writes).
std::atomic<bool> gDocumentReplaced{false};
std::filesystem::path gReplacedPrimary;
long replaceTheDocumentWhileTheImageIsWritten(int fd, const void* buffer, unsigned long count) {
  if (pathOfDescriptor(fd).find("/IconAssets/") != std::string::npos && !gDocumentReplaced.exchange(true)) {
    json document = platform::json::parse(platform::stringFromBytes(readFile(gReplacedPrimary)));
    document["pendingImports"] = json::array();
    document["revision"] = 100;
    const std::string text = platform::json::encode(document);
    const auto temporary = gReplacedPrimary.string() + ".theirs";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
      std::rename(temporary.c_str(), gReplacedPrimary.c_str());
    }
  }
  return ::write(fd, buffer, count);
}
long failImageWritesAsOnAFullDisk(int fd, const void* buffer, unsigned long count) {
  if (pathOfDescriptor(fd).find("/IconAssets/") != std::string::npos) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buffer, count);
}

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::is_directory(folder)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(IconStorageBackgroundImport, AFailedImportSaysItsCauseAndLeavesNoImageThatNothingNames) {
  struct Case {
    const char* cause;
    // Makes the next import fail; answers what undoes it.
    std::function<std::function<void()>()> fail;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"the library's lock held past the bound",
       [this]() -> std::function<void()> {
         auto holder = std::make_shared<quillet::testsupport::FlockHolder>();
         EXPECT_TRUE(holder->take((libraryDir() / "library-v1.lock").string()));
         return [holder] { EXPECT_TRUE(holder->release()); };
       },
       kLockBusy},
      {"another instance's document in place of the pending record",
       [this]() -> std::function<void()> {
         gDocumentReplaced = false;
         gReplacedPrimary = primaryPath();
         const auto previous = testing::setWriteFunction(replaceTheDocumentWhileTheImageIsWritten);
         return [previous] {
           testing::setWriteFunction(previous);
           EXPECT_TRUE(gDocumentReplaced);
         };
       },
       kChangedElsewhere},
      {"a file where the managed folder should be",
       [this]() -> std::function<void()> {
         const auto folder = assets();
         const auto aside = root_.path() / "assets-aside";
         std::filesystem::rename(folder, aside);
         writeFile(folder, platform::byteView(std::string("not a folder")));
         return [folder, aside] {
           std::filesystem::remove(folder);
           std::filesystem::rename(aside, folder);
         };
       },
       "Couldn\u2019t save the icon to your library because \u201cIconAssets\u201d is not a file or folder Quillet "
       "can use. Move it out of the way and try again."},
      {"a full disk",
       []() -> std::function<void()> {
         const auto previous = testing::setWriteFunction(failImageWritesAsOnAFullDisk);
         return [previous] { testing::setWriteFunction(previous); };
       },
       kSaveFailure},
  };
  lockWaitBound_ = std::chrono::milliseconds(200);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.cause);
    std::filesystem::remove_all(libraryDir());
    std::filesystem::remove_all(assets());
    defaults_->remove("iconLibrarySnapshotV1");
    auto store = makeStore();
    const auto kept = queueImport(*store, "Kept", 1);
    ASSERT_TRUE(drainUntil([&] { return kept->done; }));
    ASSERT_TRUE(kept->icon);
    const std::vector<std::string> keptFiles = folderNames(assets());
    ASSERT_EQ(keptFiles.size(), 1u);

    const auto undo = item.fail();
    const auto refused = queueImport(*store, "Refused", 2);
    ASSERT_TRUE(drainUntil([&] { return refused->done; }));
    undo();
    EXPECT_FALSE(refused->icon);
    EXPECT_EQ(store->lastImportFailure().value_or(""), item.sentence);
    // No image is left that the document does not name: the folder holds the kept icon's image alone, and a
    // later start (its maintenance pass included) shows the same icons with no image adopted as a stray.
    ASSERT_TRUE(savesSettled(*store));
    EXPECT_EQ(folderNames(assets()), keptFiles);
    const std::vector<std::string> shown = names(store->allIcons());
    store.reset();
    auto next = makeStore(true);
    ASSERT_TRUE(drainUntil([&] { return next->maintenanceScansReceived() >= 1 && next->savesInProgress() == 0; }));
    EXPECT_EQ(names(next->allIcons()), shown);
    EXPECT_TRUE(std::find(shown.begin(), shown.end(), "Refused") == shown.end());
    EXPECT_EQ(folderNames(assets()), keptFiles);
    // The library takes the next import.
    const auto later = queueImport(*next, "Later", 3);
    ASSERT_TRUE(drainUntil([&] { return later->done; }));
    EXPECT_TRUE(later->icon) << next->lastImportFailure().value_or("");
  }
}

std::atomic<unsigned long> gFailingImageSize{0};
long failImagesOfOneSize(int fd, const void* buffer, unsigned long count) {
  if (count == gFailingImageSize && pathOfDescriptor(fd).find("/IconAssets/") != std::string::npos) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buffer, count);
}

TEST_F(IconStorageBackgroundImport, ImportsQueuedBehindARunningOneAreCarriedByTheSameSavesAndEachHearsItsOwnOutcome) {
  auto store = makeStore();
  const std::uint64_t start = store->libraryRevision();
  // The first import waits for the library's lock on the worker while the others queue behind it.
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take((libraryDir() / "library-v1.lock").string()));
  std::vector<std::shared_ptr<Outcome>> outcomes;
  outcomes.push_back(queueImport(*store, "A", 1));
  // One image of the queue cannot be written (its size alone fails): only its import fails.
  const LibraryURL large = sourceImage("C.png", makePng(40, 40, 3));
  gFailingImageSize = readFile(large.path).size();
  const auto previous = testing::setWriteFunction(failImagesOfOneSize);
  for (const auto& [name, seed] : {std::pair{"B", 2u}, std::pair{"C", 0u}, std::pair{"D", 4u}, std::pair{"E", 5u}}) {
    if (seed == 0) {
      auto outcome = std::make_shared<Outcome>();
      store->importCustomIconDataInBackground(name, large, readValidatedLocalImage(large), {},
                                              [outcome](std::optional<Icon> icon) {
                                                outcome->done = true;
                                                outcome->icon = std::move(icon);
                                              });
      outcomes.push_back(outcome);
    } else {
      outcomes.push_back(queueImport(*store, name, seed));
    }
  }
  EXPECT_EQ(store->importsInProgress(), 5u);
  ASSERT_TRUE(holder.release());
  ASSERT_TRUE(drainUntil([&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& outcome) { return outcome->done; });
  }));
  testing::setWriteFunction(previous);
  EXPECT_TRUE(outcomes[0]->icon && outcomes[1]->icon && outcomes[3]->icon && outcomes[4]->icon);
  EXPECT_FALSE(outcomes[2]->icon);
  EXPECT_EQ(store->lastImportFailure().value_or(""), kSaveFailure);
  EXPECT_EQ(names(store->allIcons()), (std::vector<std::string>{"A", "B", "D", "E"}));
  EXPECT_TRUE(store->pendingImports().empty());
  EXPECT_EQ(folderNames(assets()).size(), 4u);
  // The first import's two saves, then one save listing the four queued behind it as pending and one listing
  // them as icons (or all five in two saves, when none had been taken before the others came): never two saves
  // an import.
  EXPECT_LE(store->libraryRevision(), start + 4);
  EXPECT_GE(store->libraryRevision(), start + 2);
  expectNextStartShows(*store);
}

TEST_F(IconStorageBackgroundImport, QueuedImportsWhoseCarryingSaveFailsAreEachTriedAloneAndToldTheirFailure) {
  lockWaitBound_ = std::chrono::milliseconds(200);
  auto store = makeStore();
  const auto kept = queueImport(*store, "Kept", 1);
  ASSERT_TRUE(drainUntil([&] { return kept->done; }));
  const platform::Bytes document = readFile(primaryPath());
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take((libraryDir() / "library-v1.lock").string()));
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (std::uint32_t seed = 2; seed <= 4; ++seed) outcomes.push_back(queueImport(*store, "Held" + std::to_string(seed), seed));
  ASSERT_TRUE(drainUntil([&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& outcome) { return outcome->done; });
  }));
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome->icon);
  EXPECT_EQ(store->lastImportFailure().value_or(""), kLockBusy);
  // The lists are the document's, which nothing touched; no image was written.
  EXPECT_EQ(names(store->allIcons()), std::vector<std::string>{"Kept"});
  EXPECT_TRUE(store->pendingImports().empty());
  EXPECT_EQ(readFile(primaryPath()), document);
  EXPECT_EQ(folderNames(assets()).size(), 1u);
  ASSERT_TRUE(holder.release());
  const auto after = queueImport(*store, "After", 5);
  ASSERT_TRUE(drainUntil([&] { return after->done; }));
  EXPECT_TRUE(after->icon);
  EXPECT_EQ(names(store->allIcons()), (std::vector<std::string>{"Kept", "After"}));
  expectNextStartShows(*store);
}

std::string gLockToTake;
std::atomic<int> gTakenLock{-1};
// Takes the library's lock (a descriptor of its own, as another process would) while an image is written, so
// that the save after it waits past its bound.
long takeTheLockWhileAnImageIsWritten(int fd, const void* buffer, unsigned long count) {
  if (gTakenLock < 0 && pathOfDescriptor(fd).find("/IconAssets/") != std::string::npos) {
    const int lock = ::open(gLockToTake.c_str(), O_RDWR | O_CLOEXEC);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) gTakenLock = lock;
  }
  return ::write(fd, buffer, count);
}

TEST_F(IconStorageBackgroundImport, AFinalSaveThatNeverReachedTheFilesLeavesTheWorkersDocumentAsTheDisk) {
  // The save listing the icon fails before it touches a file (the lock held past the bound): the worker's
  // document, changed in place for that save, must be what the disk holds again, or the next import would write
  // the refused icon into the document as though it had been stored.
  lockWaitBound_ = std::chrono::milliseconds(200);
  auto store = makeStore();
  const auto kept = queueImport(*store, "Kept", 1);
  ASSERT_TRUE(drainUntil([&] { return kept->done; }));
  gLockToTake = (libraryDir() / "library-v1.lock").string();
  gTakenLock = -1;
  const auto previous = testing::setWriteFunction(takeTheLockWhileAnImageIsWritten);
  const auto refused = queueImport(*store, "Refused", 2);
  ASSERT_TRUE(drainUntil([&] { return refused->done; }));
  testing::setWriteFunction(previous);
  ASSERT_GE(gTakenLock.load(), 0);
  ::close(gTakenLock.exchange(-1));
  EXPECT_FALSE(refused->icon);
  EXPECT_EQ(store->lastImportFailure().value_or(""), kLockBusy);
  const auto next = queueImport(*store, "Next", 3);
  ASSERT_TRUE(drainUntil([&] { return next->done; }));
  ASSERT_TRUE(next->icon);
  const json document = storedDocument();
  std::vector<std::string> stored;
  for (const auto& icon : document["icons"]) stored.push_back(icon["name"]);
  EXPECT_EQ(stored, (std::vector<std::string>{"Kept", "Next"}));
  EXPECT_EQ(names(store->allIcons()), (std::vector<std::string>{"Kept", "Next"}));
  expectNextStartShows(*store);
}

}  // namespace
}  // namespace quillet::library::testsupport
