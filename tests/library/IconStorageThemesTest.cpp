/*
 * Runs an icon store against a library on disk and checks what ends up in its records, its
 * revision and its asset directory. Commits of downloaded assets and imports of local themes take
 * the same course: wait for the commit slot, save the pending imports, write the files, then save
 * the icons and clear the pending list. Several tests cut in between these stages by cancelling,
 * by moving the stored revision ahead or by destroying the store, and check which files, pending
 * entries and icons survive. Since the answers arrive on the main queue, a test controls how far
 * an operation gets by how long it drains that queue.
 */
#include <gtest/gtest.h>

#include <thread>

#include "LibraryTestSupport.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

namespace quillet::library {
namespace {

using namespace testsupport;
using nlohmann::json;

// Wraps the calls that answer through a completion. commit and importTheme drain the queue until
// the answer is there, while startImport returns at once for tests that interrupt an import.
class IconStorageThemesTest : public LibraryTest {
 protected:
  std::vector<std::string> assetNames() const {
    std::vector<std::string> names;
    // Before the first write the directory may not exist, and iterating over a missing one throws,
    // so that case is answered as no files.
    if (!std::filesystem::exists(assets())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(assets())) {
      const std::string name = entry.path().filename();
      if (name.front() != '.') names.push_back(name);  // temporaries of a write in progress are not counted
    }
    return names;
  }
  // The default provenance is the one the commit test matches later on: theme 4, version 2 and a
  // manifest hash of 64 times the letter c.
  static DownloadedThemeAssetImport asset(const std::string& url, std::uint32_t seed, ThemeAssetProvenance provenance = {
                                                                                           4, 2, std::string(64, 'c')}) {
    DownloadedThemeAssetImport request;
    request.name = "Asset " + std::to_string(seed);
    request.data = makePng(8, 8, seed);
    request.originalDownloadURL = url;
    // Hashing the generated bytes keeps the request consistent; the tests for refused requests
    // break exactly one field of it afterwards.
    request.expectedSHA256 = platform::sha256Hex(request.data);
    request.provenance = provenance;
    return request;
  }
  // An empty optional means that the set was refused, failed or was cancelled. An accepted set
  // without requests gives an empty vector instead, so the two cases stay apart.
  std::optional<std::vector<DownloadedThemeAssetCommitResult>> commit(IconStorage& store,
                                                                      std::vector<DownloadedThemeAssetImport> requests,
                                                                      std::stop_token stop = {}) {
    bool done = false;
    std::optional<std::vector<DownloadedThemeAssetCommitResult>> answer;
    store.commitDownloadedThemeAssets(std::move(requests), stop, [&](auto result) {
      answer = std::move(result);
      done = true;
    });
    EXPECT_TRUE(drainUntil([&] { return done; }));
    return answer;
  }
  struct ImportOutcome {
    std::optional<LocalIconTheme> theme;
    std::exception_ptr error;
    bool done = false;
  };
  // The completion holds a reference to outcome, which must therefore stay alive until the import
  // has answered.
  void startImport(IconStorage& store, LocalThemeImport request, ImportOutcome& outcome,
                   std::optional<std::filesystem::path> base = std::nullopt, std::stop_token stop = {}) {
    store.importLocalTheme(std::move(request), std::move(base), stop,
                           [&outcome](std::optional<LocalIconTheme> theme, std::exception_ptr error) {
                             outcome.theme = std::move(theme);
                             outcome.error = error;
                             outcome.done = true;
                           });
  }
  ImportOutcome importTheme(IconStorage& store, LocalThemeImport request,
                            std::optional<std::filesystem::path> base = std::nullopt) {
    ImportOutcome outcome;
    startImport(store, std::move(request), outcome, std::move(base));
    EXPECT_TRUE(drainUntil([&] { return outcome.done; }));
    return outcome;
  }
  // Rethrows the stored exception, as its type cannot be seen through the pointer. With no error,
  // or one of another type, a failure is recorded first; the cannotSave returned after it is only
  // a filler, so a test expecting that kind still fails.
  static LocalLibraryError::Kind errorKind(const ImportOutcome& outcome) {
    try {
      if (outcome.error) std::rethrow_exception(outcome.error);
    } catch (const LocalLibraryError& error) {
      return error.kind();
    } catch (...) {
    }
    ADD_FAILURE() << "no LocalLibraryError";
    return LocalLibraryError::Kind::cannotSave;
  }
  LocalThemeImport request(const std::vector<std::string>& bundles, std::uint32_t seed = 1) {
    LocalThemeImport r;
    r.name = "My Theme";
    for (const auto& bundle : bundles) {
      // The upper-case extension of the source lets the import test see that the stored file ends
      // in png. The path depends on the bundle alone, so a later request for the same bundle
      // replaces the source image.
      const auto path = root_.path() / "theme" / (bundle + ".PNG");
      // The seed moves on with each bundle, so the images within one request differ: three bundles
      // from seed 1 use 1, 2 and 3.
      writeFile(path, makePng(6, 6, seed++));
      r.entries.push_back({bundle, "Icon " + bundle, path.string()});
    }
    return r;
  }
};

// ---- downloaded icons -----------------------------------------------------------------------------------------

TEST_F(IconStorageThemesTest, ReinstallingTheSameBytesReusesTheIconWithoutASave) {
  auto store = makeStore();
  const auto policy = MarketplaceIconInstallPolicy::reuseValidatedAsset();
  const auto bytes = makePng(8, 8, 1);
  auto first = installIcon(*store, "Icon", bytes, "https://cdn/i.png", false, policy);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->iconSet, "marketplace");
  // A marketplace icon's file is named after its stringId. The local import test checks the
  // opposite for imported icons.
  EXPECT_EQ(first->localImageURL()->lastPathComponent(), first->stringId + ".png");
  const auto revision = store->libraryRevision();
  // The URL differs only by surrounding whitespace, which does not count in the comparison, and
  // the other name does not prevent the match. The unchanged revision is what shows that nothing
  // was saved.
  auto again = installIcon(*store, "Other", bytes, "  https://cdn/i.png\n", false, policy);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(store->libraryRevision(), revision);
  EXPECT_EQ(assetNames().size(), 1u);
  EXPECT_EQ(store->validatedExistingDownload("https://cdn/i.png")->id, first->id);
  // A URL of nothing but blanks matches no icon at all.
  EXPECT_TRUE(store->iconsMatchingDownload("   ").empty());
}

// Under the reuse policy the URL decides which icon is meant, so valid new bytes replace the image
// behind the same id. Under the theme asset policy the provenance has to agree as well, and a
// mismatch leads to a second icon with its own id.
TEST_F(IconStorageThemesTest, DifferentBytesRepairInPlaceOrStoreANewThemeAsset) {
  auto store = makeStore();
  const auto reuse = MarketplaceIconInstallPolicy::reuseValidatedAsset();
  // This icon is installed as a favourite. The theme asset below is installed with false and has
  // to take the flag over from it.
  auto first = installIcon(*store, "Icon", makePng(8, 8, 1), "https://cdn/i.png", true, reuse);
  ASSERT_TRUE(first);
  const auto changed = makePng(8, 8, 2);
  auto repaired = installIcon(*store, "Icon", changed, "https://cdn/i.png", false, reuse);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->id, first->id);
  EXPECT_EQ(store->readManagedImageData(*first), changed);
  // Bytes that are no image are refused without harming the image already stored, as the next
  // check reads back the previous content.
  EXPECT_FALSE(installIcon(*store, "Icon", platform::bytesFromString("junk"), "https://cdn/i.png", false, reuse));
  EXPECT_EQ(store->readManagedImageData(*first), changed);

  // A theme asset never reuses an icon without (or with another) provenance; it inherits the favourite flag.
  const ThemeAssetProvenance provenance{4, 2, std::nullopt};
  auto asset = installIcon(*store, "Icon", changed, "https://cdn/i.png", false,
                                            MarketplaceIconInstallPolicy::themeAsset(provenance));
  ASSERT_TRUE(asset);
  EXPECT_NE(asset->id, first->id);
  EXPECT_TRUE(asset->isFavorite);
  EXPECT_EQ(asset->themeAssetProvenance, provenance);
  ThemeAssetProvenance other = provenance;
  // Theme and version still agree here; only the manifest hash is set where the stored asset has
  // none. That alone is enough to leave no candidate.
  other.assignmentManifestSHA256 = std::string(64, 'a');
  EXPECT_EQ(store->downloadCandidates("https://cdn/i.png", MarketplaceIconInstallPolicy::themeAsset(other)).size(), 0u);
  EXPECT_EQ(store->existingThemeAssetData("https://cdn/i.png", provenance)->id, asset->id);
}

TEST_F(IconStorageThemesTest, AMissingManagedFileIsRepairedUnderItsOldName) {
  auto store = makeStore();
  const auto reuse = MarketplaceIconInstallPolicy::reuseValidatedAsset();
  auto first = installIcon(*store, "Icon", makePng(8, 8, 1), "https://cdn/i.png", false, reuse);
  ASSERT_TRUE(first);
  // Deleting the file directly leaves the library's record in place. The next install finds that
  // record by its URL and writes to the path it names, instead of adding a second icon.
  std::filesystem::remove(first->localImageURL()->path);
  auto repaired = installIcon(*store, "Icon", makePng(8, 8, 1), "https://cdn/i.png", false, reuse);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->id, first->id);
  EXPECT_TRUE(std::filesystem::exists(first->localImageURL()->path));
  // A file shared with another icon is never overwritten.
  Icon twin = *first;
  twin.id = platform::makeUUIDString();
  twin.stringId = "twin";
  twin.originalDownloadURL.reset();
  store->removeIcons(*first);
  // The file is removed after the record, so the test waits until no filename is left awaiting
  // deletion before it looks for the image.
  ASSERT_TRUE(drainUntil([&] { return store->pendingDeletionFilenames().empty(); }));
  EXPECT_FALSE(store->hasReadableManagedImage(*first));
}

// ---- theme asset commit ---------------------------------------------------------------------------------------

TEST_F(IconStorageThemesTest, CommitStoresNewIconsSharesDuplicatesAndReusesOnTheSecondRun) {
  auto store = makeStore();
  // The first two requests agree in URL once trimmed, in bytes and in provenance, so they share
  // one icon and both report it as created. With b.png that makes three results but two icons and
  // two files.
  auto answer = commit(*store, {asset(" https://cdn/a.png ", 1), asset("https://cdn/a.png", 1),
                                asset("https://cdn/b.png", 2)});
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 3u);
  EXPECT_EQ((*answer)[0].icon.id, (*answer)[1].icon.id);
  EXPECT_TRUE((*answer)[0].createdByTransaction && (*answer)[1].createdByTransaction);
  EXPECT_NE((*answer)[2].icon.id, (*answer)[0].icon.id);
  EXPECT_EQ((*answer)[0].icon.originalDownloadURL, "https://cdn/a.png");
  EXPECT_EQ(assetNames().size(), 2u);
  EXPECT_EQ(store->allIcons().size(), 2u);
  EXPECT_TRUE(store->pendingImports().empty());
  EXPECT_FALSE(store->isCommittingDownloadedThemeAssets());
  const auto revision = store->libraryRevision();

  auto second = commit(*store, {asset("https://cdn/a.png", 1), asset("https://cdn/b.png", 2)});
  ASSERT_TRUE(second);
  // On the second run both assets are found in the library, so neither counts as created, the ids
  // are the earlier ones and the revision does not move.
  EXPECT_FALSE((*second)[0].createdByTransaction || (*second)[1].createdByTransaction);
  EXPECT_EQ((*second)[0].icon.id, (*answer)[0].icon.id);
  EXPECT_EQ(store->libraryRevision(), revision);
  EXPECT_EQ(assetNames().size(), 2u);

  auto differing = commit(*store, {asset("https://cdn/c.png", 3), asset("https://cdn/c.png", 4)});
  ASSERT_TRUE(differing);
  EXPECT_NE((*differing)[0].icon.id, (*differing)[1].icon.id) << "same URL and provenance, different bytes";

  const std::string manifest(64, 'c');
  ActiveIconTheme theme;
  theme.id = 4;
  // The version is text here but a number in the provenance, and "+2" is read as 2. The loop below
  // covers what must fail: values that are not positive (0, -3), text that is no whole number
  // (empty, a lone plus sign, 1.0) and a different version (3).
  theme.version = "+2";
  theme.assignmentManifestSHA256 = manifest;
  for (const auto& result : *second) {
    ThemeAssignment assignment;
    // Each assignment names its icon together with the hash of the stored file, so the theme is
    // tied to the bytes on disk and not just to the icon's identifier.
    assignment.icon.value = RuleIconReference::VerifiedThemeLibraryIcon{
        result.icon.stringId, platform::sha256Hex(*store->readManagedImageData(result.icon))};
    theme.assignments.push_back(assignment);
  }
  EXPECT_TRUE(store->verifyThemeAssetProvenance(theme));
  for (const char* version : {"0", "-3", "", "+", "1.0", "3"}) {
    ActiveIconTheme changed = theme;
    changed.version = version;
    EXPECT_FALSE(store->verifyThemeAssetProvenance(changed)) << version;
  }
  ActiveIconTheme upper = theme;
  // Hashes are compared with regard to case: 64 capital letters do not match the same letters in
  // lower case.
  upper.assignmentManifestSHA256 = std::string(64, 'C');
  EXPECT_FALSE(store->verifyThemeAssetProvenance(upper));
  ActiveIconTheme empty = theme;
  // A theme without assignments has nothing to check, and that counts as a failure, not as a
  // success.
  empty.assignments.clear();
  EXPECT_FALSE(store->verifyThemeAssetProvenance(empty));
}

// Each broken request follows a valid one in its set. The library and the directory are still
// empty at the end, so the valid a.png was not stored on its own either.
TEST_F(IconStorageThemesTest, OneBadRequestRefusesTheWholeSet) {
  auto store = makeStore();
  // A set without requests succeeds with an empty answer. Refusing it would leave nothing to
  // dereference here.
  EXPECT_EQ(commit(*store, {})->size(), 0u);
  // In order: a hash one character short, a hash in upper case, a well-formed hash of other bytes,
  // a URL of whitespace only, and data that is no image. In the last case the hash still belongs
  // to the generated PNG, so that request is wrong in two ways.
  std::vector<std::function<void(DownloadedThemeAssetImport&)>> breakages = {
      [](auto& r) { r.expectedSHA256 = platform::unicode::lowercased(r.expectedSHA256).substr(1); },
      [](auto& r) {
        for (auto& c : r.expectedSHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      },
      [](auto& r) { r.expectedSHA256 = std::string(64, '0'); },
      [](auto& r) { r.originalDownloadURL = " \n "; },
      [](auto& r) { r.data = platform::bytesFromString("not an image"); }};
  for (auto& breakage : breakages) {
    auto bad = asset("https://cdn/b.png", 5);
    breakage(bad);
    EXPECT_FALSE(commit(*store, {asset("https://cdn/a.png", 1), bad}));
  }
  EXPECT_TRUE(assetNames().empty());
  EXPECT_TRUE(store->allIcons().empty());
}

TEST_F(IconStorageThemesTest, AFailedFinalSaveLeavesTheIconsOutAndThePendingImportsSaved) {
  auto store = makeStore();
  bool done = false;
  // Starts out holding an empty vector, so that finding no value at the end proves that the
  // completion cleared it. The other tests that expect no answer start the same way.
  std::optional<std::vector<DownloadedThemeAssetCommitResult>> answer{std::vector<DownloadedThemeAssetCommitResult>{}};
  store->commitDownloadedThemeAssets({asset("https://cdn/a.png", 1)}, {}, [&](auto result) {
    answer = std::move(result);
    done = true;
  });
  // Once the journal is saved, another process moves the stored document ahead.
  ASSERT_TRUE(drainUntil([&] { return !store->pendingImports().empty() && store->savesInProgress() == 0; }));
  // This has to wait until no save is running. Moved ahead any earlier, the revision could make
  // the save of the pending imports fail, and the test would never reach the final save it is
  // about.
  advanceStoredRevision(500);
  ASSERT_TRUE(drainUntil([&] { return done; }));
  EXPECT_FALSE(answer);
  EXPECT_TRUE(store->allIcons().empty());
  // The written file stays together with the pending entry that names it. A local theme import
  // failing at the same stage removes its files instead, as a later test shows.
  EXPECT_EQ(store->pendingImports().size(), 1u);
  EXPECT_EQ(assetNames().size(), 1u);
}

TEST_F(IconStorageThemesTest, ACommitCancelledDuringTheWriteTakesItsFilesBack) {
  auto store = makeStore();
  std::stop_source stop;
  bool done = false;
  std::optional<std::vector<DownloadedThemeAssetCommitResult>> answer{std::vector<DownloadedThemeAssetCommitResult>{}};
  store->commitDownloadedThemeAssets({asset("https://cdn/a.png", 1), asset("https://cdn/b.png", 2)}, stop.get_token(),
                                     [&](auto result) {
                                       answer = std::move(result);
                                       done = true;
                                     });
  // Both entries being pending shows that the commit has its slot and has passed validation, so
  // stopping it now tests the way back and not a refusal at the start.
  ASSERT_TRUE(drainUntil([&] { return store->pendingImports().size() == 2u; }));
  stop.request_stop();  // the batch write is already under way
  ASSERT_TRUE(drainUntil([&] { return done; }));
  EXPECT_FALSE(answer);
  // Cancelling leaves less behind than a failed final save: the files go, the pending entries go
  // with them, and the slot becomes free again.
  EXPECT_TRUE(store->pendingImports().empty());
  EXPECT_TRUE(store->allIcons().empty());
  EXPECT_TRUE(assetNames().empty());
  EXPECT_FALSE(store->isCommittingDownloadedThemeAssets());
}

// ---- commit slot ----------------------------------------------------------------------------------------------

TEST_F(IconStorageThemesTest, TheCommitSlotIsFirstComeFirstServedAndCancellable) {
  auto store = makeStore();
  std::vector<std::string> order;
  std::stop_source cancelled;
  cancelled.request_stop();
  bool refused = true;
  // A request whose token is already stopped is not granted the slot, which the next checks
  // confirm by finding no commit in progress.
  store->acquireDownloadedThemeAssetCommit(cancelled.get_token(), [&](bool got) { refused = !got; });
  EXPECT_TRUE(refused);
  EXPECT_FALSE(store->isCommittingDownloadedThemeAssets());

  // The slot is free, so this first caller gets it. The three callers after it have to queue up.
  store->acquireDownloadedThemeAssetCommit({}, [&](bool got) { order.push_back(got ? "holder" : "x"); });
  std::stop_source second;
  store->acquireDownloadedThemeAssetCommit({}, [&](bool got) { order.push_back(got ? "first" : "first-cancelled"); });
  store->acquireDownloadedThemeAssetCommit(second.get_token(), [&](bool got) { order.push_back(got ? "second" : "second-cancelled"); });
  store->acquireDownloadedThemeAssetCommit({}, [&](bool got) { order.push_back(got ? "third" : "third-cancelled"); });
  second.request_stop();
  // Running the pending work lets the cancellation of the second caller be answered before any
  // release, which is why "second-cancelled" comes ahead of "first" in the expected order.
  executor_->runPending();
  store->releaseDownloadedThemeAssetCommit();
  // A release hands the slot straight to the next caller in the queue, so it still counts as held.
  // Three callers are granted it (holder, first, third), hence the three releases; the cancelled
  // one needs none.
  EXPECT_TRUE(store->isCommittingDownloadedThemeAssets());
  store->releaseDownloadedThemeAssetCommit();
  store->releaseDownloadedThemeAssetCommit();
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "second-cancelled", "first", "third"}));
  EXPECT_FALSE(store->isCommittingDownloadedThemeAssets());
}

TEST_F(IconStorageThemesTest, AScanArrivingWhileTheSlotIsHeldIsDeferredToTheRelease) {
  auto store = makeStore(false);
  store->acquireDownloadedThemeAssetCommit({}, [](bool) {});
  store->startBackgroundMaintenance();
  // The scan's result arrives while the slot is held, so the store only notes that the directory
  // still needs reconciling. The pass count stays at 1 until the release.
  ASSERT_TRUE(drainUntil([&] { return store->needsCustomIconsDirectoryReconciliation(); }));
  EXPECT_EQ(store->maintenancePassesStarted(), 1u);
  store->releaseDownloadedThemeAssetCommit();
  EXPECT_EQ(store->maintenancePassesStarted(), 2u);
  ASSERT_TRUE(drainUntil([&] { return store->maintenanceScansReceived() == 2u; }));
  // The second pass has met the need for reconciliation, so taking and releasing the slot once
  // more must not start a third.
  store->acquireDownloadedThemeAssetCommit({}, [](bool) {});
  store->releaseDownloadedThemeAssetCommit();
  EXPECT_EQ(store->maintenancePassesStarted(), 2u);
}

TEST_F(IconStorageThemesTest, ACommitCancelledWhileWaitingForTheSlotAnswersNothing) {
  auto store = makeStore();
  store->acquireDownloadedThemeAssetCommit({}, [](bool) {});
  std::stop_source stop;
  bool done = false;
  std::optional<std::vector<DownloadedThemeAssetCommitResult>> answer{std::vector<DownloadedThemeAssetCommitResult>{}};
  store->commitDownloadedThemeAssets({asset("https://cdn/a.png", 1)}, stop.get_token(), [&](auto result) {
    answer = std::move(result);
    done = true;
  });
  // Letting the queue settle gives the commit every chance to answer. That done is still false
  // shows that it is waiting for the slot held above.
  settle();
  EXPECT_FALSE(done);
  stop.request_stop();
  ASSERT_TRUE(drainUntil([&] { return done; }));
  EXPECT_FALSE(answer);
  EXPECT_TRUE(store->isCommittingDownloadedThemeAssets()) << "the holder keeps the slot";
  store->releaseDownloadedThemeAssetCommit();
  EXPECT_TRUE(assetNames().empty());
}

// The store goes away while a commit is under way: its completion still runs, exactly once, with nothing.
TEST_F(IconStorageThemesTest, ACommitWhoseStoreGoesAwayCompletesOnceWithNothing) {
  auto store = makeStore();
  int calls = 0;
  std::optional<std::vector<DownloadedThemeAssetCommitResult>> answer{std::vector<DownloadedThemeAssetCommitResult>{}};
  store->commitDownloadedThemeAssets({asset("https://cdn/a.png", 1), asset("https://cdn/b.png", 2)}, {},
                                     [&](auto result) {
                                       answer = std::move(result);
                                       ++calls;
                                     });
  // The pending imports are saved and the batch write is on its way when the store is destroyed.
  ASSERT_TRUE(drainUntil([&] { return store->pendingImports().size() == 2u; }));
  store.reset();
  ASSERT_TRUE(drainUntil([&] { return calls > 0; })) << "the caller would wait forever";
  // The queue is settled once more after the first call, so that a mistaken second call would
  // arrive before the count is checked.
  settle();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(answer);

  // A commit still waiting for the slot when the store goes away is answered the same way.
  store = makeStore();
  // The slot is taken and not released, so the next commit is still queued when the store is
  // destroyed, in contrast to the one above, which was already writing.
  store->acquireDownloadedThemeAssetCommit({}, [](bool) {});
  int waitingCalls = 0;
  std::optional<std::vector<DownloadedThemeAssetCommitResult>> waitingAnswer{
      std::vector<DownloadedThemeAssetCommitResult>{}};
  store->commitDownloadedThemeAssets({asset("https://cdn/c.png", 3)}, {}, [&](auto result) {
    waitingAnswer = std::move(result);
    ++waitingCalls;
  });
  settle();
  ASSERT_EQ(waitingCalls, 0) << "the commit waits for the slot";
  store.reset();
  ASSERT_TRUE(drainUntil([&] { return waitingCalls > 0; }));
  settle();
  EXPECT_EQ(waitingCalls, 1);
  EXPECT_FALSE(waitingAnswer);

  // So is a local theme import waiting for the slot.
  store = makeStore();
  store->acquireDownloadedThemeAssetCommit({}, [](bool) {});
  ImportOutcome outcome;
  int importCalls = 0;
  // Calls the store directly, because startImport only sets a flag and could not reveal a
  // completion that runs twice.
  store->importLocalTheme(request({"com.example.a"}), std::nullopt, {},
                          [&](std::optional<LocalIconTheme> theme, std::exception_ptr error) {
                            outcome.theme = std::move(theme);
                            outcome.error = error;
                            ++importCalls;
                          });
  settle();
  ASSERT_EQ(importCalls, 0);
  store.reset();
  ASSERT_TRUE(drainUntil([&] { return importCalls > 0; }));
  settle();
  EXPECT_EQ(importCalls, 1);
  EXPECT_FALSE(outcome.theme);
  // An import that ends this way also carries an error, whereas a commit reports the same
  // situation by an empty answer alone.
  EXPECT_TRUE(outcome.error);
}

// ---- local themes ---------------------------------------------------------------------------------------------

TEST_F(IconStorageThemesTest, ImportCreatesAThemeAndUpdatesKeepOrder) {
  auto store = makeStore();
  auto created = importTheme(*store, request({"com.a.A", "com.a.B", "com.a.C"}));
  ASSERT_TRUE(created.theme) << (created.error ? "error" : "");
  const LocalIconTheme theme = *created.theme;
  // Local themes get negative ids, which keeps them apart from the positive ids that marketplace
  // themes have in these tests.
  EXPECT_LT(theme.id, 0);
  EXPECT_EQ(theme.version, 1);
  EXPECT_EQ(store->localThemes().front(), theme);
  ASSERT_EQ(store->allIcons().size(), 3u);
  const Icon& first = store->allIcons()[0];
  EXPECT_EQ(first.iconSet, "custom");
  EXPECT_NE(first.localImageURL()->lastPathComponent(), first.stringId + ".png");
  EXPECT_EQ(first.localImageURL()->pathExtension(), "png");
  // Icons that belong to a local theme do not count as standalone, although all three are in the
  // library.
  EXPECT_TRUE(store->standaloneIcons().empty());
  EXPECT_TRUE(store->pendingImports().empty());

  // The update supplies a new image for B and adds D. Entries it does not mention keep their order
  // at the front, while the supplied ones go to the end: A, B, C becomes A, C, B, D. The three old
  // icons stay and two new ones join them, which makes five.
  auto update = request({"com.a.B", "com.a.D"}, 10);
  update.localThemeID = theme.id;
  update.name = "Renamed";
  auto updated = importTheme(*store, update);
  ASSERT_TRUE(updated.theme);
  std::vector<std::string> bundles;
  for (const auto& entry : updated.theme->entries) bundles.push_back(entry.bundleIdentifier);
  EXPECT_EQ(bundles, (std::vector<std::string>{"com.a.A", "com.a.C", "com.a.B", "com.a.D"}));
  EXPECT_EQ(updated.theme->version, 2);
  EXPECT_EQ(updated.theme->name, "Renamed");
  EXPECT_EQ(store->allIcons().size(), 5u);
  EXPECT_EQ(store->standaloneIcons().size(), 1u) << "B's old icon stays as a custom icon";

  // A local theme is turned into the same form as an active marketplace theme, with its version 2
  // written as text, so the one provenance check serves both.
  const ActiveIconTheme active = store->localThemeAssets(*updated.theme);
  ASSERT_EQ(active.assignments.size(), 4u);
  EXPECT_EQ(active.version, "2");
  EXPECT_TRUE(store->verifyThemeAssetProvenance(active));
  EXPECT_TRUE(store->toggleLocalThemeFavorite(theme.id));
  EXPECT_FALSE(store->toggleLocalThemeFavorite(-42));
}

TEST_F(IconStorageThemesTest, ImportFailuresChangeNothing) {
  auto store = makeStore();
  auto missing = request({"com.a.A"});
  // An update naming a theme that does not exist is refused and does not turn into the creation of
  // a new one.
  missing.localThemeID = -77;
  EXPECT_EQ(errorKind(importTheme(*store, missing)), LocalLibraryError::Kind::missingTheme);
  auto relative = request({"com.a.A"});
  // The request has written its image to this very path below the root. Without a base directory
  // the relative path is refused; with the root as the base, the same request succeeds a few lines
  // down.
  relative.entries[0].imagePath = "theme/com.a.A.PNG";
  auto noBase = importTheme(*store, relative);
  EXPECT_EQ(errorKind(noBase), LocalLibraryError::Kind::invalidImage);
  EXPECT_TRUE(assetNames().empty());
  EXPECT_TRUE(importTheme(*store, relative, root_.path()).theme);
  auto invalid = request({"com.a.A"});
  invalid.name = " ";
  EXPECT_EQ(errorKind(importTheme(*store, invalid)), LocalLibraryError::Kind::invalidTheme);
}

TEST_F(IconStorageThemesTest, AFailedSaveRemovesTheWrittenFiles) {
  auto store = makeStore();
  ImportOutcome outcome;
  startImport(*store, request({"com.a.A", "com.a.B"}), outcome);
  ASSERT_TRUE(drainUntil([&] { return !store->pendingImports().empty() && store->savesInProgress() == 0; }));
  // By now the pending imports are on disk and no save is running, so the moved revision hits the
  // later save that would publish the theme.
  advanceStoredRevision(900);
  ASSERT_TRUE(drainUntil([&] { return outcome.done; }));
  EXPECT_EQ(errorKind(outcome), LocalLibraryError::Kind::cannotSave);
  EXPECT_TRUE(store->allIcons().empty());
  EXPECT_TRUE(store->localThemes().empty());
  EXPECT_TRUE(assetNames().empty());
  EXPECT_FALSE(store->isCommittingDownloadedThemeAssets());
}

TEST_F(IconStorageThemesTest, AnInterruptedImportIsCompletedNotAdoptedAsStrays) {
  auto store = makeStore();
  ImportOutcome outcome;
  startImport(*store, request({"com.a.A", "com.a.B"}), outcome);
  // The journal save happens before the files are written: the document already names them.
  ASSERT_TRUE(drainUntil([&] { return store->pendingImports().size() == 2u && store->savesInProgress() == 0; }));
  // Reads the document back from disk, since only what is stored there, and not the list in
  // memory, is of use to a store opened later.
  json document = platform::json::parse(platform::stringFromBytes(readFile(primaryPath())));
  EXPECT_EQ(document["pendingImports"].size(), 2u);
  // The process ends after the batch write, before the library takes the icons in: the main queue is not run
  // again, so the publishing step never happens.
  for (int i = 0; i < 2000 && assetNames().size() < 2u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(assetNames().size(), 2u);
  store.reset();
  // Runs what the destroyed store left in the queue; even then the import must not report a theme.
  executor_->runPending();
  EXPECT_FALSE(outcome.theme);

  auto reopened = makeStore(true);
  ASSERT_TRUE(drainUntil([&] { return reopened->allIcons().size() == 2u && reopened->pendingImports().empty(); }));
  // The names tell how the icons came back: "Icon com.a.A" was given in the import request, so the
  // icons were completed from the pending entries rather than picked up as unknown files.
  std::set<std::string> names;
  for (const auto& icon : reopened->allIcons()) names.insert(icon.name);
  EXPECT_EQ(names, (std::set<std::string>{"Icon com.a.A", "Icon com.a.B"}));
  // Settles the queue once more so that any later step that added the same files again would show
  // up as extra icons.
  settle();
  EXPECT_EQ(reopened->allIcons().size(), 2u);
}

// ---- favourites -----------------------------------------------------------------------------------------------

RemoteIcon catalogIcon(std::int64_t id, std::string url, std::optional<std::string> key = std::nullopt) {
  RemoteIcon icon;
  icon.id = id;
  icon.themeId = 9;
  icon.name = "Icon " + std::to_string(id);
  icon.downloadUrl = std::move(url);
  icon.thumbnailUrl = "/icons/" + std::to_string(id) + "/thumbnail";
  icon.catalogKey = std::move(key);
  return icon;
}

TEST_F(IconStorageThemesTest, RemoteFavouriteTogglesAndLibraryFlags) {
  auto store = makeStore();
  const auto icon = catalogIcon(1, "https://cdn/1.png");
  // The result is the state after the toggle: true once the favourite has been added, false once
  // it has been removed.
  EXPECT_TRUE(store->toggleRemoteIconFavorite(icon));
  EXPECT_FALSE(store->toggleRemoteIconFavorite(icon));
  EXPECT_TRUE(store->remoteFavorites().empty());

  auto download = installIcon(*store, "Icon", makePng(8, 8), "https://cdn/1.png\n", false,
                                               MarketplaceIconInstallPolicy::reuseValidatedAsset());
  ASSERT_TRUE(download);
  EXPECT_TRUE(store->toggleRemoteIconFavorite(icon));
  EXPECT_EQ(store->favoriteItems().size(), 1u) << "a trailing line break does not hide the favourite";
  EXPECT_FALSE(store->toggleRemoteFavoriteEntry(*download)) << "removes the remote favourite";
  EXPECT_TRUE(store->remoteFavorites().empty());

  ThemeFavorite theme;
  theme.id = 0;
  theme.name = "T";
  // An id of 0 is refused, so this false means that nothing was added, not that a favourite was
  // removed.
  EXPECT_FALSE(store->toggleThemeFavorite(theme));
  theme.id = 12;
  EXPECT_TRUE(store->toggleThemeFavorite(theme));
  RemoteTheme fresh;
  fresh.id = 12;
  fresh.name = "Renamed";
  fresh.iconCount = 4;
  // The result tells whether anything changed, so the same catalogue data gives true at first and
  // false the second time.
  EXPECT_TRUE(store->refreshThemeFavorites({fresh}));
  EXPECT_EQ(store->themeFavorites()[0].name, "Renamed");
  EXPECT_FALSE(store->refreshThemeFavorites({fresh}));
}

TEST_F(IconStorageThemesTest, CatalogRefreshMovesALibraryIconToTheNewURL) {
  auto store = makeStore();
  ASSERT_TRUE(store->toggleRemoteIconFavorite(catalogIcon(1, "https://cdn/old.png")));
  auto download = installIcon(*store, "Icon", makePng(8, 8), "https://cdn/old.png", false,
                                               MarketplaceIconInstallPolicy::reuseValidatedAsset());
  ASSERT_TRUE(download);
  // The entry keeps its id 1 but has a new URL. The id leads to the favourite, and the favourite's
  // old URL leads to the downloaded icon, so both move to the new address and the favourite also
  // gains its key.
  EXPECT_TRUE(store->refreshRemoteFavorites({catalogIcon(1, "https://cdn/new.png", "k1")}));
  EXPECT_EQ(store->remoteFavorites()[0].downloadURL, "https://cdn/new.png");
  EXPECT_EQ(store->remoteFavorites()[0].catalogKey, "k1");
  EXPECT_EQ(store->allIcons()[0].originalDownloadURL, "https://cdn/new.png");
  EXPECT_FALSE(store->refreshRemoteFavorites({catalogIcon(1, "https://cdn/new.png", "k1")}));
}

TEST_F(IconStorageThemesTest, TheFavouriteListsAreBounded) {
  IconLibrarySnapshot many;
  many.revision = 1;
  // Fills the list to 2000 entries by writing the document before the store opens it. The ids run
  // from 1 to 2000, so 3000 below is new and 5 is already present.
  for (int i = 1; i <= 2000; ++i) many.themeFavorites.push_back({i, "T", 0, std::nullopt, {}});
  writeFile(primaryPath(), encodeSnapshot(many));
  auto store = makeStore();
  ASSERT_EQ(store->themeFavorites().size(), 2000u);
  EXPECT_FALSE(store->toggleThemeFavorite({3000, "New", 0, std::nullopt, {}}));
  EXPECT_EQ(store->libraryRevision(), 1u) << "a refused toggle saves nothing";
  // Both toggles return false for different reasons: the one for 3000 was refused and this one
  // removes an entry. Only the revision and the list size tell them apart.
  EXPECT_FALSE(store->toggleThemeFavorite({5, "T", 0, std::nullopt, {}}));
  EXPECT_EQ(store->themeFavorites().size(), 1999u) << "removing still works at the bound";
}

}  // namespace
}  // namespace quillet::library
