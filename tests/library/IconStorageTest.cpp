/*
 * Runs IconStorage against a temporary library and checks three things side by side: the lists in
 * memory, the stored document and the image files in the managed folder. Most tests open a store,
 * change it, wait for the queued saves and compare the three; the stored revision shows how many
 * saves went through. Situations the store's own calls would not produce are made by closing the
 * store, editing the document on disk and opening a new one. Others come from outside: a replaced
 * write function, a stored revision moved ahead, or a file standing where the preferences folder
 * belongs. Changes show in memory before their save is done, so a check of the document has to
 * come after the wait.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <sys/stat.h>

#include "LibraryTestSupport.h"
#include "library/DurableFiles.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/Logger.h"
#include "platform/Unicode.h"

namespace quillet::library {
namespace {

using namespace testsupport;
using nlohmann::json;

// Adds import, listing and document helpers to the LibraryTest fixture, whose paths and store
// factory the tests use directly.
class IconStorageTest : public LibraryTest {
 protected:
  // The seed goes into both the pixels and the source file's name, so different seeds never share
  // a source: seed 2 with the default name gives sources/2a.png, a path a removal test below
  // spells out. A failed import marks the test as failed with the store's own sentence and hands
  // back an empty Icon, so the caller carries on.
  Icon importPng(IconStorage& store, const std::string& name, std::uint32_t seed, const std::string& file = "a.png") {
    auto icon = importIcon(store, name, sourceImage(std::to_string(seed) + file, makePng(8, 8, seed)));
    EXPECT_TRUE(icon) << store.lastImportFailure().value_or("");
    return icon.value_or(Icon{});
  }
  // Directory iteration has no fixed order, hence the sort before names are compared. A folder
  // that does not exist yet counts as empty instead of throwing. Names starting with a dot are
  // listed too, so a leftover temporary file would also show up in the counts.
  std::vector<std::string> assetNames() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(assets())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(assets())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Reads the file afresh on each call, so it shows what has been saved and not what the store
  // holds in memory. Parsing needs a complete document: the tests that damage the file compare its
  // raw text instead.
  json storedDocument() const { return platform::json::parse(platform::stringFromBytes(readFile(primaryPath()))); }
  // A custom icon whose image would be a new file of the managed directory.
  Icon managedIcon(const std::string& name) const {
    // Only the record is made, not the image: a test that needs the file writes it itself. The
    // file name comes from stringId, not id, so a copy given a new stringId still names the old
    // file until its location is changed too.
    Icon icon;
    icon.id = platform::makeUUIDString();
    icon.stringId = platform::makeUUIDString();
    icon.name = name;
    icon.iconSet = "custom";
    icon.localImageURLString = fileURLString((assets() / (icon.stringId + ".png")).string());
    return icon;
  }
};

// Follows one import from the source file to a second store. The managed copy is named after the
// new stringId with the extension in lower case, so Sunset.PNG ends in .png, while the icon's name
// keeps its trailing space. The bytes equal the source, and the source file stays where it was.
TEST_F(IconStorageTest, ImportStoresAManagedCopyAndSurvivesARestart) {
  auto store = makeStore();
  const auto source = sourceImage("Sunset.PNG", makePng(16, 16, 3));
  auto icon = importIcon(*store, "Sunset ", source);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->name, "Sunset ");
  EXPECT_EQ(icon->iconSet, "custom");
  EXPECT_TRUE(platform::isUUIDString(icon->stringId));
  EXPECT_NE(icon->id, icon->stringId);
  EXPECT_EQ(assetNames(), std::vector<std::string>{icon->stringId + ".png"});
  EXPECT_EQ(icon->localImageURL()->path, (assets() / (icon->stringId + ".png")).string());
  EXPECT_FALSE(store->lastImportFailure());
  EXPECT_TRUE(store->pendingImports().empty());
  EXPECT_EQ(store->libraryRevision(), 2u);  // the pending record, then the final icon
  EXPECT_EQ(store->readManagedImageData(*icon), readFile(std::filesystem::path(source.path)));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(source.path)));

  // The first store is destroyed before the second is made, so the icon found below can only have
  // come from the disk.
  store.reset();
  auto reopened = makeStore();
  ASSERT_EQ(reopened->allIcons().size(), 1u);
  EXPECT_EQ(reopened->allIcons()[0].stringId, icon->stringId);
  EXPECT_EQ(reopened->customIcons().size(), 1u);
}

// Another process saves once the import's image is written (between its two saves of the document).
std::atomic<bool> gReplaceDocumentAfterTheImage{false};
// The replacement write function receives nothing but the arguments of write, so the document's
// path reaches it through this global. It has to be set before the flag is raised.
std::filesystem::path gReplacedDocument;
long replaceTheDocumentAfterTheImage(int fd, const void* buffer, unsigned long count) {
  const std::string path = pathOfDescriptor(fd);
  const long written = ::write(fd, buffer, count);
  // The path is tested first, so a write to some other file, such as the document, leaves the flag
  // up for the image. The exchange lowers the flag as it reads it: the document is replaced once,
  // however many writes the image takes, and the writeFile below cannot set this off again.
  if (path.find("/IconAssets/") != std::string::npos && gReplaceDocumentAfterTheImage.exchange(false)) {
    auto document = platform::json::parse(platform::stringFromBytes(readFile(gReplacedDocument)));
    // Only the revision changes; the rest of the document, with the pending record the import has
    // just saved, stays. The store has counted to 3 by now, two saves for the kept icon and one
    // for the pending record, so 900 cannot match what its final save expects.
    document["revision"] = 900;
    writeFile(gReplacedDocument, platform::byteView(platform::json::encode(document)));
  }
  return written;
}

TEST_F(IconStorageTest, AnImportWhoseFinalSaveIsRefusedTakesOnlyItsIconOffAgain) {
  auto store = makeStore();
  const Icon kept = importPng(*store, "Kept", 1);
  // Another process saves between the import's two saves: the final save is then refused as stale.
  std::vector<std::size_t> seen;
  // Connected after the kept icon is in, so the sizes recorded belong to the refused import alone.
  QObject::connect(store.get(), &IconStorage::allIconsChanged, store.get(),
                   [&] { seen.push_back(store->allIcons().size()); });
  gReplacedDocument = primaryPath();
  gReplaceDocumentAfterTheImage = true;
  const auto previous = testing::setWriteFunction(replaceTheDocumentAfterTheImage);
  const auto refused = importIcon(*store, "Refused", sourceImage("r.png", makePng(8, 8, 2)));
  // The former write function goes back before any check, so the later file writes of this process
  // are not touched by the replacement.
  testing::setWriteFunction(previous);
  EXPECT_FALSE(gReplaceDocumentAfterTheImage) << "the image was written";
  EXPECT_FALSE(refused);
  EXPECT_EQ(store->lastImportFailure(),
            "Couldn\u2019t save the icon to your library because it changed in another window or process. Try again.");
  // The lists become the other process's document (read again once the final save was refused), which holds the
  // kept icon alone: the refused icon was never shown.
  for (const std::size_t size : seen) EXPECT_EQ(size, 1u) << "the icon was never shown";
  ASSERT_EQ(store->allIcons().size(), 1u);
  EXPECT_EQ(store->allIcons()[0].id, kept.id);
  // The pending record comes from the replaced document, which was a copy of the one saved before
  // the image was written.
  ASSERT_EQ(store->pendingImports().size(), 1u) << "the saved document still lists the pending import";
  EXPECT_EQ(store->pendingImports()[0].icon.name, "Refused");
  EXPECT_EQ(assetNames().size(), 2u) << "the written file stays for the maintenance to complete";
}

// An empty source is refused before a file reaches the managed folder, and the next import that
// succeeds clears the stored sentence.
TEST_F(IconStorageTest, ImportFailuresLeaveTheirSentence) {
  auto store = makeStore();
  EXPECT_FALSE(importIcon(*store, "Empty", sourceImage("empty.png", {})));
  EXPECT_EQ(store->lastImportFailure(), "That file is empty.");
  EXPECT_TRUE(assetNames().empty());
  importPng(*store, "Fine", 1);
  EXPECT_FALSE(store->lastImportFailure());
  // Pairs of source name and expected extension. A missing extension, one of 11 characters
  // (abcdefghijk) and one with a hyphen (tar-gz) all become img; one of exactly 10 letters is kept
  // in lower case.
  const std::pair<std::string, std::string> extensions[] = {
      {"noextension", "img"}, {"x.abcdefghijk", "img"}, {"x.tar-gz", "img"}, {"x.ABCDEFGHIJ", "abcdefghij"}};
  for (const auto& [file, extension] : extensions) {
    auto icon = importIcon(*store, "E", sourceImage(file, makePng(4, 4, 9)));
    ASSERT_TRUE(icon) << file;
    EXPECT_EQ(icon->localImageURL()->pathExtension(), extension) << file;
  }
}

// A document that cannot be parsed locks the library. The icons shown then come from the list in
// the user defaults, and neither an import nor a removal may change the lists or the file: at the
// end the document is still the single brace written here.
TEST_F(IconStorageTest, DamagedLibraryBlocksWritesAndShowsTheEarlierIcons) {
  writeFile(primaryPath(), platform::byteView("{"));
  Icon legacy;
  legacy.id = platform::makeUUIDString();
  legacy.stringId = "L";
  legacy.name = "Legacy";
  legacy.iconSet = "custom";
  legacy.localImageURLString = fileURLString((assets() / "L.png").string());
  // The older list is stored as the bytes of a JSON array under this key, so the test has to
  // encode it in the same form.
  defaults_->set("customIcons", platform::bytesFromString(json::array({toJson(legacy)}).dump()));
  auto store = makeStore();
  EXPECT_FALSE(store->isLibraryWritable());
  EXPECT_EQ(store->libraryUnavailableReason(),
            "The icon library metadata is damaged. Quillet kept it blocked so the saved library is not overwritten.");
  ASSERT_EQ(store->allIcons().size(), 1u);
  const auto generation = store->customIconsDirectoryMutationGeneration();
  EXPECT_FALSE(importIcon(*store, "New", sourceImage("n.png", makePng(4, 4))));
  EXPECT_EQ(store->lastImportFailure(), "Your icon library is locked, so nothing can be added to it right now.");
  EXPECT_EQ(store->customIconsDirectoryMutationGeneration(), generation) << "refused before anything was queued";
  EXPECT_TRUE(store->pendingImports().empty());
  EXPECT_TRUE(assetNames().empty());
  store->removeIcons(store->allIcons()[0]);
  EXPECT_EQ(store->allIcons().size(), 1u);
  EXPECT_EQ(store->savesInProgress(), 0u) << "nothing was queued";
  EXPECT_EQ(platform::stringFromBytes(readFile(primaryPath())), "{");
}

// Each change shows at once, is refused because the stored revision has moved, and is then undone.
// A refused save leaves the store on its old revision, so the removal is refused just as the
// recent was. For the removal, the queued file deletion has to be withdrawn as well, or the icon
// that came back would have lost its image.
TEST_F(IconStorageTest, FailedSavesPutTheListsBack) {
  auto store = makeStore();
  const Icon a = importPng(*store, "A", 1);
  const Icon b = importPng(*store, "B", 2);
  store->addToRecents(a);
  ASSERT_TRUE(savesSettled(*store));
  advanceStoredRevision(1000);  // another process saved meanwhile
  store->addToRecents(b);
  EXPECT_EQ(store->recentStringIds(), (std::vector<std::string>{b.stringId, a.stringId})) << "shown at once";
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_EQ(store->recentStringIds(), std::vector<std::string>{a.stringId});
  store->removeIcons(a);
  EXPECT_EQ(store->allIcons().size(), 1u);
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_EQ(store->allIcons().size(), 2u);
  EXPECT_TRUE(store->pendingDeletionFilenames().empty());
  EXPECT_TRUE(store->sessionDeletedFilenames().empty());
  settle();
  EXPECT_EQ(assetNames().size(), 2u);
  EXPECT_EQ(storedDocument()["revision"], 1000) << "nothing was written over the other process's document";
  // An import reads the other process's document again and adds its icon to it.
  ASSERT_TRUE(importIcon(*store, "C", sourceImage("c.png", makePng(4, 4, 5))));
  EXPECT_EQ(store->allIcons().size(), 3u);
  // The import starts from the stored 1000 and saves twice, the pending record as 1001 and the
  // final icon as 1002.
  EXPECT_EQ(storedDocument()["revision"], 1002);
}

TEST_F(IconStorageTest, ASaveThatReachedTheDiskKeepsTheRevisionInStepWithIt) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  auto previous = platform::Logger::setSink(sink);
  auto store = makeStore();
  const Icon a = importPng(*store, "A", 1);
  // The defaults mirror cannot be written (its folder is a file): the document files are replaced, then the save
  // reports the error.
  const auto preferences = root_.path() / "Preferences";
  std::filesystem::remove_all(preferences);
  std::ofstream(preferences) << "no folder";
  const auto before = store->libraryRevision();
  store->addToRecents(a);
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_EQ(storedDocument()["revision"], before + 1);
  EXPECT_TRUE(sink->contains("Failed to save custom icons: "));
  // The revision in memory has to follow the document even though the save reported an error. Left
  // at the old number, the next save would find a newer revision on disk and be refused as if
  // another process had written it.
  EXPECT_EQ(store->libraryRevision(), before + 1);
  EXPECT_EQ(store->recentStringIds(), std::vector<std::string>{a.stringId}) << "the change stands";
  std::filesystem::remove(preferences);
  std::filesystem::create_directory(preferences);
  // The icon is already the first recent, so the list stays the same, but the call still saves,
  // which is what moves the revision to before + 2.
  store->addToRecents(a);
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_EQ(store->libraryRevision(), before + 2) << "later saves must not be refused as stale";
  EXPECT_FALSE(sink->contains("changed in another window or process"));
  platform::Logger::setSink(previous);
}

// The document was replaced but the copy in the user defaults could not be written: the removal took effect
// on disk, so it takes effect in memory too, and the log names the file that failed.
TEST_F(IconStorageTest, ARemovalThatReachedTheDocumentStandsWhenTheDefaultsCopyFails) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  auto previous = platform::Logger::setSink(sink);
  auto store = makeStore();
  const Icon a = importPng(*store, "A", 1);
  const Icon b = importPng(*store, "B", 2);
  const auto preferences = root_.path() / "Preferences";
  std::filesystem::remove_all(preferences);
  std::ofstream(preferences) << "no folder";
  store->removeIcons(a);
  ASSERT_TRUE(savesSettled(*store));
  ASSERT_EQ(storedDocument()["icons"].size(), 1u);
  ASSERT_EQ(store->allIcons().size(), 1u) << "memory equals the document";
  EXPECT_EQ(store->allIcons()[0].stringId, b.stringId);
  // A regular file stands where the folder is expected, so the system reports ENOTDIR, and the
  // message carries the path it failed on.
  EXPECT_TRUE(sink->contains("Failed to save custom icons: " + preferences.string() + ": " + std::strerror(ENOTDIR)))
      << "the log names the file that failed";
  // The removal counts as stored, so the deletion of its image goes ahead despite the logged
  // error.
  ASSERT_TRUE(drainUntil([&] { return store->pendingDeletionFilenames().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(assets() / (a.stringId + ".png")));
  platform::Logger::setSink(previous);

  std::filesystem::remove(preferences);
  std::filesystem::create_directory(preferences);
  store.reset();
  store = makeStore();
  ASSERT_EQ(store->allIcons().size(), 1u);
  EXPECT_EQ(store->allIcons()[0].stringId, b.stringId);
}

// Opens a document of five icons and checks which ones are listed, which are moved to the managed
// folder and which are only kept in the file. The options are filled in by hand because the test
// needs its own home and legacy folders.
TEST_F(IconStorageTest, QuarantinesPersonalFoldersAndRelocatesOlderManagedFolders) {
  const auto home = root_.path() / "home";
  auto stored = [&](const std::string& id, const std::filesystem::path& image) {
    Icon icon;
    icon.id = platform::makeUUIDString();
    icon.stringId = id;
    icon.name = id;
    icon.iconSet = "custom";
    icon.localImageURLString = fileURLString(image.string());
    return icon;
  };
  writeFile(assets() / "moved.png", makePng(4, 4));
  IconLibrarySnapshot snapshot;
  snapshot.revision = 3;
  // Four cases. desk lies in the home's Desktop and is held back, although that folder is named as
  // a legacy one below. desk2 lies in Desktop2, which merely begins with the same letters, and
  // stays usable. old is pointed at the managed folder, since moved.png exists there. stay keeps
  // its location, as no absent.png is found there.
  snapshot.icons = {stored("desk", home / "Desktop" / "d.png"), stored("desk2", home / "Desktop2" / "d.png"),
                    stored("old", root_.path() / "elsewhere" / "QuilletIcons" / "moved.png"),
                    stored("stay", root_.path() / "elsewhere" / "KavroIcons" / "absent.png")};
  Icon noLocation = stored("none", "/x");
  noLocation.localImageURLString.reset();
  // An icon without a location is neither listed nor written back: five icons go in, and the saved
  // document holds four, the three usable ones and desk.
  snapshot.icons.push_back(noLocation);
  writeFile(primaryPath(), encodeSnapshot(snapshot));

  IconStorage::Options options;
  options.customIconsDirectory = assets();
  options.libraryDirectory = libraryDir();
  options.legacyAssetDirectories = std::vector<std::filesystem::path>{home / "Desktop"};
  options.startsBackgroundMaintenance = false;
  options.homeDirectory = home;
  options.applicationSupportDirectory = root_.path() / "Support";
  IconStorage store(options, *defaults_);
  std::vector<std::string> ids;
  for (const auto& icon : store.allIcons()) ids.push_back(icon.stringId);
  EXPECT_EQ(ids, (std::vector<std::string>{"desk2", "old", "stay"}));
  EXPECT_EQ(store.allIcons()[1].localImageURL()->path, (assets() / "moved.png").string());
  EXPECT_EQ(store.libraryRevision(), 4u) << "a relocation is saved at once";
  json document = storedDocument();
  ASSERT_EQ(document["icons"].size(), 4u);
  EXPECT_EQ(document["icons"][3]["stringId"], "desk") << "quarantined icons are written back after the usable ones";
}

// With no folders given, the asset folder is derived from the support directory, and a bundle
// identifier ending in Local gives a product folder of its own, Quillet Local.
TEST_F(IconStorageTest, DefaultLegacyFoldersAndProductFolder) {
  IconStorage::Options options;
  options.startsBackgroundMaintenance = false;
  options.applicationSupportDirectory = root_.path() / "Support";
  options.homeDirectory = root_.path() / "home";
  options.bundleIdentifier = "orvex.Quillet.Local";
  IconStorage local(options, *defaults_);
  EXPECT_EQ(local.customIconsDirectory(), root_.path() / "Support" / "Quillet Local" / "IconAssets");
  EXPECT_EQ(local.legacyAssetDirectories().size(), 3u);
  options.bundleIdentifier.reset();
  // With both folders named explicitly and no bundle identifier, no legacy folders are assumed;
  // the three above apply to the store that was left to its defaults.
  options.customIconsDirectory = assets();
  options.libraryDirectory = libraryDir();
  IconStorage release(options, *defaults_);
  EXPECT_TRUE(release.legacyAssetDirectories().empty());
}

// Adding an icon that is already a recent moves it to the front instead of listing it twice: A, B,
// A gives A, B.
TEST_F(IconStorageTest, RecentsAreNormalised) {
  auto store = makeStore();
  const Icon a = importPng(*store, "A", 1);
  const Icon b = importPng(*store, "B", 2);
  store->addToRecents(a);
  store->addToRecents(b);
  store->addToRecents(a);
  EXPECT_EQ(store->recentStringIds(), (std::vector<std::string>{a.stringId, b.stringId}));
  ASSERT_TRUE(savesSettled(*store));
  const auto revision = store->libraryRevision();
  Icon blank;
  // An icon with an empty stringId never enters the recents, yet the call still queues a save, so
  // the revision goes up by one while the list stays as it was.
  store->addToRecents(blank);
  EXPECT_EQ(store->recentStringIds().size(), 2u);
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_EQ(store->libraryRevision(), revision + 1);
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("id" + std::to_string(i));
  // The list is cut to 24 entries, so 30 ids lose six. Empty ids are dropped and repeated ones
  // collapse, as the next line shows.
  EXPECT_EQ(normalizedRecentStringIDs(many).size(), 24u);
  EXPECT_EQ(normalizedRecentStringIDs({"", "B", "B"}), std::vector<std::string>{"B"});
  EXPECT_EQ(store->recentIcons().size(), 2u);
}

TEST_F(IconStorageTest, QueriesOverTheLists) {
  auto store = makeStore();
  const Icon a = importPng(*store, "A", 1);
  const Icon b = importPng(*store, "B", 2);
  // Lookup by stringId is exact, so the same id in lower case finds nothing.
  EXPECT_FALSE(store->iconForStringID(platform::unicode::lowercased(a.stringId)));
  EXPECT_EQ(store->iconForStringID(a.stringId)->id, a.id);
  EXPECT_EQ(store->standaloneIcons().size(), 2u);
  EXPECT_EQ(store->standaloneIcons()[0].stringId, b.stringId) << "newest first";
  store->addToRecents(a);
  EXPECT_TRUE(store->toggleRemoteFavoriteEntry(a));
  // A is now both a recent and a favourite but appears once, and it comes before B although B is
  // the newer import.
  const auto pool = store->searchableIcons();
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool[0].stringId, a.stringId);
}

// Observers that keep a copy of the icon list ask how much of its start a change left as it was: an import keeps
// it all, any other change none; several changes keep what each of them kept.
TEST_F(IconStorageTest, TellsHowManyIconsAtTheStartOfTheListTheChangesSinceACountKept) {
  auto store = makeStore();
  int announced = 0;
  QObject::connect(store.get(), &IconStorage::allIconsChanged, [&] { ++announced; });
  const std::uint64_t empty = store->allIconsChangeCount();
  const Icon a = importPng(*store, "A", 1);
  const Icon b = importPng(*store, "B", 2);
  // Holds for every change in this test: the count rises by one with each announcement, so an
  // observer can tell from the count alone whether it has missed one. The same sum is checked
  // again at the end.
  EXPECT_EQ(store->allIconsChangeCount(), empty + static_cast<std::uint64_t>(announced)) << "one count a change";
  const std::uint64_t two = store->allIconsChangeCount();
  EXPECT_EQ(store->iconsKeptSince(two), 2u) << "no change since: the whole list";
  EXPECT_EQ(store->iconsKeptSince(empty), 0u);
  const Icon c = importPng(*store, "C", 3);
  EXPECT_EQ(store->iconsKeptSince(two), 2u) << "an import appends";
  const std::uint64_t three = store->allIconsChangeCount();
  importPng(*store, "D", 4);
  EXPECT_EQ(store->iconsKeptSince(three), 3u);
  // The answer is the smallest number that any change since the count kept. C was added to 2 icons
  // and D to 3, so since the count taken at two it is 2, and since the one taken at three it is 3.
  EXPECT_EQ(store->iconsKeptSince(two), 2u) << "two imports keep what the first kept";
  EXPECT_EQ(store->iconsKeptSince(store->allIconsChangeCount() + 1), 0u) << "a count not reached tells nothing";

  const std::uint64_t four = store->allIconsChangeCount();
  store->removeIcons(c);
  ASSERT_EQ(store->allIcons().size(), 3u);
  EXPECT_EQ(store->iconsKeptSince(four), 0u) << "a removal";
  const std::uint64_t removed = store->allIconsChangeCount();
  importPng(*store, "E", 5);
  EXPECT_EQ(store->iconsKeptSince(removed), 3u);
  // The removal kept 0 and the import of E kept 3, so the smaller, 0, stands: a later import
  // cannot win back what an earlier change gave up.
  EXPECT_EQ(store->iconsKeptSince(four), 0u) << "a removal, then an import";
  const std::uint64_t five = store->allIconsChangeCount();
  // The list keeps its length and order here, but a record inside it differs, so an observer's
  // copy can no longer be reused.
  EXPECT_TRUE(store->toggleRemoteFavoriteEntry(b));
  EXPECT_EQ(store->iconsKeptSince(five), 0u) << "a record changed in place";
  EXPECT_EQ(store->allIconsChangeCount(), empty + static_cast<std::uint64_t>(announced));
  (void)a;
}

TEST_F(IconStorageTest, ImageMatchesFindOtherDownloadedCopiesByNameKey) {
  auto store = makeStore();
  auto policy = MarketplaceIconInstallPolicy::reuseValidatedAsset();
  // The three names differ in case, accent and hyphen but count as the same name. Their images
  // come from different seeds, so a match can only rest on the name, not on equal content.
  auto first = installIcon(*store, "cafe-icon", makePng(8, 8, 1), "https://cdn/a.png", false, policy);
  auto second = installIcon(*store, "CAF\u00c9 ICON", makePng(8, 8, 2), "https://cdn/b.png", false, policy);
  auto third = installIcon(*store, "Cafe Icon", makePng(8, 8, 3), "https://cdn/c.png", false, policy);
  importPng(*store, "Caf\u00e9 Icon", 4);
  ASSERT_TRUE(first && second && third);
  store->removeIcons(*third);  // its file name is now pending deletion
  // Four icons bear the name, and one is returned. The first is the image asked about, the third
  // awaits deletion, and the last was imported from a file, not downloaded. A name of punctuation
  // alone, as below, matches nothing.
  auto matches = store->iconsMatchingImage("Caf\u00e9 Icon", *first->localImageURL());
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].path, second->localImageURL()->path);
  EXPECT_TRUE(store->iconsMatchingImage("!!!", *first->localImageURL()).empty());
}

TEST_F(IconStorageTest, RemovalDeletesTheFileOnlyWhenNothingElseNamesIt) {
  auto store = makeStore();
  const Icon a = importPng(*store, "A", 1);
  const Icon b = importPng(*store, "B", 2);
  store->removeIcons(a);
  // Checked before the main thread's queue turns again, while the deletion is still pending. Once
  // it is done the name leaves the pending set but stays among the session's deleted names.
  EXPECT_TRUE(store->pendingDeletionFilenames().count(a.stringId + ".png"));
  ASSERT_TRUE(drainUntil([&] { return store->pendingDeletionFilenames().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(assets() / (a.stringId + ".png")));
  EXPECT_TRUE(store->sessionDeletedFilenames().count(a.stringId + ".png"));
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_FALSE(storedDocument()["pendingDeletionFilenames"].size());

  // An icon outside the managed directory is removed from the list and no file is touched.
  Icon outside = b;
  // With an id of its own this copy is not b, so b stays in the library for the twin below, even
  // though both have the same stringId.
  outside.id = platform::makeUUIDString();
  outside.localImageURLString = fileURLString((root_.path() / "sources" / "2a.png").string());
  store->removeIcons(outside);
  EXPECT_TRUE(store->pendingDeletionFilenames().empty());
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "sources" / "2a.png"));

  // A twin of b names the same managed file: removing b keeps the file, removing the twin then deletes it.
  store.reset();
  Icon twin = b;
  twin.id = platform::makeUUIDString();
  twin.stringId = "twin";
  json document = storedDocument();
  document["icons"].push_back(toJson(twin));
  // Edited while no store is open, so none is left holding an older revision. The next store takes
  // over 10 and counts on from there.
  document["revision"] = 10;
  writeFile(primaryPath(), platform::byteView(platform::json::encode(document)));
  store = makeStore();
  ASSERT_EQ(store->allIcons().size(), 2u);
  const std::string shared = b.stringId + ".png";
  store->removeIcons(b);
  ASSERT_EQ(store->allIcons().size(), 1u);
  EXPECT_EQ(store->allIcons()[0].stringId, "twin");
  EXPECT_TRUE(store->pendingDeletionFilenames().empty()) << "the twin still names the file";
  EXPECT_FALSE(store->sessionDeletedFilenames().count(shared));
  settle();
  EXPECT_TRUE(std::filesystem::exists(assets() / shared));
  store->removeIcons(twin);
  EXPECT_TRUE(store->allIcons().empty());
  EXPECT_TRUE(store->pendingDeletionFilenames().count(shared)) << "nothing names the file any more";
  ASSERT_TRUE(drainUntil([&] { return store->pendingDeletionFilenames().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(assets() / shared));
}

// Callers hand in elements of the published lists (a list row's icon, a favourite from the list); the entry
// points replace those very lists, so each must work on its own copy.
TEST_F(IconStorageTest, EntryPointsAcceptElementsOfTheListsTheyReplace) {
  auto store = makeStore();
  const Icon a = importPng(*store, "A", 1);
  const Icon b = importPng(*store, "B", 2);
  const std::string fileA = a.stringId + ".png";

  // The argument refers to an element of the very list the call replaces. Read again after the
  // replacement, it would be gone or be another icon, and the wrong file name would be queued for
  // deletion.
  store->removeIcons(store->allIcons()[0]);
  ASSERT_EQ(store->allIcons().size(), 1u);
  EXPECT_EQ(store->allIcons()[0].stringId, b.stringId);
  EXPECT_TRUE(store->pendingDeletionFilenames().count(fileA)) << "the deletion of the removed icon's file is queued";
  ASSERT_TRUE(drainUntil([&] { return store->pendingDeletionFilenames().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(assets() / fileA));

  EXPECT_TRUE(store->toggleRemoteFavoriteEntry(store->allIcons()[0]));
  EXPECT_TRUE(store->allIcons()[0].isFavorite);
  EXPECT_FALSE(store->toggleRemoteFavoriteEntry(store->allIcons()[0]));
  EXPECT_FALSE(store->allIcons()[0].isFavorite);

  ASSERT_TRUE(store->toggleThemeFavorite({12, "Theme", 3, std::nullopt, {}}));
  EXPECT_FALSE(store->toggleThemeFavorite(store->themeFavorites()[0]));
  EXPECT_TRUE(store->themeFavorites().empty());

  // A pending import handed back to the import step that replaces the pending list.
  store.reset();
  const Icon pending = managedIcon("Pending");
  json document = storedDocument();
  document["pendingImports"] = json::array({toJson(PendingIconImport{pending, false})});
  document["revision"] = 30;
  writeFile(primaryPath(), platform::byteView(platform::json::encode(document)));
  store = makeStore();
  ASSERT_EQ(store->pendingImports().size(), 1u);
  // The stored pending import is completed under its own stringId: it leaves the pending list and
  // is appended to the icons, rather than becoming a second icon.
  auto stored = persistIcon(*store, store->pendingImports()[0].icon, makePng(4, 4, 6));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->stringId, pending.stringId);
  EXPECT_TRUE(store->pendingImports().empty());
  ASSERT_EQ(store->allIcons().size(), 2u);
  EXPECT_EQ(store->allIcons()[1].stringId, pending.stringId);

  // The next start finds exactly these icons: the removed one is not adopted back as a stray.
  store.reset();
  // Opened with maintenance on, since that pass is what adopts files no icon names. The scan count
  // belongs to the new store, so 1 means its first pass has reported.
  store = makeStore(true);
  ASSERT_TRUE(drainUntil([&] { return store->maintenanceScansReceived() == 1u; }));
  std::vector<std::string> ids;
  for (const auto& icon : store->allIcons()) ids.push_back(icon.stringId);
  EXPECT_EQ(ids, (std::vector<std::string>{b.stringId, pending.stringId}));
}

// A file in the icon folder whose name is no UTF-8 text is never adopted: the library document could not hold
// it, and every later save would fail.
TEST_F(IconStorageTest, AStrayWhoseNameIsNoTextIsNotAdopted) {
  // The byte 0xFF occurs nowhere in valid UTF-8. The second file has a plain name, which proves
  // that the pass did adopt strays and left out only this one.
  writeFile(assets() / "bad\377.png", makePng(4, 4, 2));
  writeFile(assets() / "good.png", makePng(4, 4, 3));
  auto store = makeStore(true);
  ASSERT_TRUE(drainUntil([&] { return store->maintenanceScansReceived() == 1u; }));
  ASSERT_EQ(store->allIcons().size(), 1u);
  EXPECT_EQ(store->allIcons()[0].stringId, "good");
  ASSERT_TRUE(savesSettled(*store));
  const auto revision = store->libraryRevision();
  importPng(*store, "Later", 5);
  EXPECT_EQ(store->libraryRevision(), revision + 2) << "later saves still succeed";
  EXPECT_TRUE(std::filesystem::exists(assets() / "bad\377.png")) << "the file itself is left alone";
}

TEST_F(IconStorageTest, RemovalKeepsAFileThatAPendingImportStillNames) {
  // A stored pending import names the same managed file as a library icon being removed.
  auto store = makeStore();
  const Icon a = importPng(*store, "A", 1);
  store.reset();
  json document = storedDocument();
  // The copy gets a new id and stringId but keeps a's location, so two records name one file.
  // Maintenance stays off in this test, so the pending record is still there when a is removed.
  Icon pendingTwin = a;
  pendingTwin.id = platform::makeUUIDString();
  pendingTwin.stringId = "pending-twin";
  document["pendingImports"] = json::array({toJson(PendingIconImport{pendingTwin, false})});
  document["revision"] = 10;
  writeFile(primaryPath(), platform::byteView(platform::json::encode(document)));
  store = makeStore();
  store->removeIcons(a);
  EXPECT_TRUE(store->allIcons().empty());
  EXPECT_TRUE(store->pendingDeletionFilenames().empty());
  settle();
  EXPECT_TRUE(std::filesystem::exists(assets() / (a.stringId + ".png")));
}

// One pass has to sort six files and records: an icon already in the library, a pending import
// with its image, one without, a stray image, a hidden file and a file that is no image. Only the
// second and the fourth are added, after the icon that was there.
TEST_F(IconStorageTest, MaintenanceSettlesPendingImportsAndAdoptsStrayImages) {
  auto store = makeStore();
  const Icon a = importPng(*store, "A", 1);
  store.reset();
  const Icon completed = managedIcon("Completed");
  Icon dropped = completed;
  dropped.id = platform::makeUUIDString();
  dropped.stringId = platform::makeUUIDString();
  // Points at a file that is never written, so the pass finds no image for this import and drops
  // its record without adding an icon.
  dropped.localImageURLString = fileURLString((assets() / (dropped.stringId + ".png")).string());
  writeFile(assets() / (completed.stringId + ".png"), makePng(4, 4, 7));
  writeFile(assets() / "photo.png", makePng(4, 4, 8));
  writeFile(assets() / ".hidden.png", makePng(4, 4, 9));
  writeFile(assets() / "notes.png", platform::byteView("text"));
  json document = storedDocument();
  // Completed carries true as its second value and ends up in the recents once it is settled; the
  // stray photo is added to the icons but not to the recents.
  document["pendingImports"] = json::array({toJson(PendingIconImport{completed, true}), toJson(PendingIconImport{dropped, false})});
  document["revision"] = 20;
  writeFile(primaryPath(), platform::byteView(platform::json::encode(document)));

  store = makeStore(true);
  ASSERT_TRUE(drainUntil([&] { return store->pendingImports().empty() && store->allIcons().size() >= 3; }));
  std::vector<std::string> names;
  for (const auto& icon : store->allIcons()) names.push_back(icon.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "Completed", "photo"}));
  EXPECT_EQ(store->allIcons()[2].stringId, "photo");
  EXPECT_EQ(store->recentStringIds(), std::vector<std::string>{completed.stringId});
  ASSERT_TRUE(savesSettled(*store));
  EXPECT_EQ(storedDocument()["pendingImports"].size(), 0u);
  (void)a;
  const auto received = store->maintenanceScansReceived();
  store->startBackgroundMaintenance();
  // Waits for one more scan than before, so the check below cannot pass merely because the second
  // pass has not reported yet.
  ASSERT_TRUE(drainUntil([&] { return store->maintenanceScansReceived() == received + 1; }));
  EXPECT_EQ(store->allIcons().size(), 3u) << "a second pass adds nothing";
}

TEST_F(IconStorageTest, StaleStagingFilesOfEveryManagedImageKindAreRemoved) {
  const std::string u1 = platform::makeUUIDString();
  const std::string u2 = platform::makeUUIDString();
  // A staging name is a dot, a UUID, an image extension, a second UUID and .tmp. The refused ones
  // each break one part: no leading dot, a first part that is no UUID, a last part that is none,
  // and the temporary name of the library document itself.
  EXPECT_TRUE(isStaleStagingFilename("." + u1 + ".png." + u2 + ".tmp"));
  EXPECT_TRUE(isStaleStagingFilename("." + u1 + ".jpeg." + u2 + ".tmp"));
  EXPECT_TRUE(isStaleStagingFilename("." + u1 + ".img." + u2 + ".tmp"));
  EXPECT_FALSE(isStaleStagingFilename(u1 + ".png." + u2 + ".tmp"));
  EXPECT_FALSE(isStaleStagingFilename(".photo.png." + u2 + ".tmp"));
  EXPECT_FALSE(isStaleStagingFilename("." + u1 + ".png.notauuid.tmp"));
  EXPECT_FALSE(isStaleStagingFilename(".library-v1.json." + u2 + ".tmp"));

  const auto now = std::chrono::system_clock::now();
  // The file is written first and its times set back afterwards, since writing would set them to
  // the present again.
  auto age = [&](const std::string& name, std::chrono::seconds old) {
    writeFile(assets() / name, platform::byteView("partial"));
    const auto when = std::chrono::system_clock::to_time_t(now - old);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, (assets() / name).c_str(), times, 0);
  };
  const std::string oldPng = "." + u1 + ".png." + u2 + ".tmp";
  const std::string oldJpeg = "." + platform::makeUUIDString() + ".jpeg." + u2 + ".tmp";
  const std::string fresh = "." + platform::makeUUIDString() + ".png." + u2 + ".tmp";
  const std::string notStaging = u1 + ".png." + u2 + ".tmp";
  age(oldPng, std::chrono::hours(2));
  age(oldJpeg, std::chrono::hours(2));
  age(fresh, std::chrono::minutes(10));
  age(notStaging, std::chrono::hours(2));
  // Both name and age have to fit. The two staging files of two hours go, the one of ten minutes
  // stays because a save could still be writing it, and the old file without the leading dot stays
  // because of its name.
  removeStaleStagingFiles(assets(), now);
  EXPECT_FALSE(std::filesystem::exists(assets() / oldPng));
  EXPECT_FALSE(std::filesystem::exists(assets() / oldJpeg));
  EXPECT_TRUE(std::filesystem::exists(assets() / fresh));
  EXPECT_TRUE(std::filesystem::exists(assets() / notStaging));
}

TEST_F(IconStorageTest, AnOutdatedScanIsDroppedAndANewPassStarts) {
  auto store = makeStore(true);
  EXPECT_EQ(store->maintenancePassesStarted(), 1u);
  // The import comes before the main thread has taken in the first scan. Two scans are therefore
  // received: the outdated one, which is counted but not applied, and that of the new pass. A is
  // listed once, not added again from its own file.
  importPng(*store, "A", 1);  // raises the generation before the first pass reports
  ASSERT_TRUE(drainUntil([&] { return store->maintenanceScansReceived() == 2u; }));
  EXPECT_EQ(store->allIcons().size(), 1u);
}

// The stray image appears in the list, but the damaged document keeps its single brace: what is
// adopted while the library is locked is not saved.
TEST_F(IconStorageTest, WithTheLibraryUnavailableAPassStillAdoptsInMemory) {
  writeFile(primaryPath(), platform::byteView("{"));
  writeFile(assets() / "stray.png", makePng(4, 4));
  auto store = makeStore(true);
  ASSERT_TRUE(drainUntil([&] { return store->allIcons().size() == 1u; }));
  EXPECT_EQ(store->allIcons()[0].stringId, "stray");
  EXPECT_EQ(platform::stringFromBytes(readFile(primaryPath())), "{");
}

}  // namespace
}  // namespace quillet::library
