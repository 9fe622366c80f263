/*
 * Exercises the store that keeps the icon library as one JSON document in three places: a primary
 * file, a backup file and a copy in the user defaults. Tests plant bytes in these places, call
 * load or save, then compare what is left byte for byte with a fresh encode. A load takes the
 * newest usable copy and repairs the primary from it, while a save must carry a higher revision
 * than the stored one and moves the former primary into the backup. The rest covers the document's
 * encoding, the lock between processes and the batch writing of image files.
 */
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <cstdio>
#include <thread>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "LibraryTestSupport.h"
#include "support/FlockHolder.h"
#include "library/LibraryPersistence.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "support/NumberLiterals.h"

namespace quillet::library {
namespace {

using namespace testsupport;
using IconLibraryPersistence::Source;
using nlohmann::json;

// Gives each test its own root directory, so files and defaults can't leak between tests. The
// members are destroyed in reverse order: the store goes before the defaults it was built with,
// and the directory goes last.
class SnapshotStoreTest : public ::testing::Test {
 protected:
  // Some tests call this again in their body to go on with a new store. It clears nothing, so they
  // first remove the library directory and the defaults key themselves.
  void SetUp() override {
    defaults_ = std::make_unique<platform::UserDefaults>("orvex.Quillet", root_.path() / "Preferences");
    IconLibraryPersistence::Configuration configuration;
    configuration.directoryURL = dir();
    store_ = std::make_unique<IconLibraryPersistence::Store>(configuration, *defaults_);
  }
  std::filesystem::path dir() const { return root_.path() / "IconLibrary"; }
  std::filesystem::path primary() const { return dir() / "library-v1.json"; }
  std::filesystem::path backup() const { return dir() / "library-v1.backup.json"; }

  // The marker becomes the one recent id, which gives two snapshots of the same revision different
  // bytes. That is how a test can tell which copy won.
  static IconLibrarySnapshot snapshot(std::uint64_t revision, std::string marker = "x") {
    IconLibrarySnapshot s;
    s.revision = revision;
    s.recentStringIDs = {std::move(marker)};
    return s;
  }
  static platform::Bytes bytesOf(std::uint64_t revision, std::string marker = "x") {
    return encodeSnapshot(snapshot(revision, std::move(marker)));
  }
  // Plants the defaults copy directly, without the store knowing, as another writer would.
  void setMirror(platform::ByteView bytes) { defaults_->set("iconLibrarySnapshotV1", platform::Bytes(bytes.begin(), bytes.end())); }
  // Rewrites a stored document with a jq filter.
  void jqEdit(const std::filesystem::path& path, const std::string& filter) {
    if (!haveTool("jq")) GTEST_SKIP() << "jq is not installed; hand-made documents are written by jq";
    // The output is held in memory before the same path is rewritten; a shell redirection onto the
    // input would empty it before jq read it. jq ends its output with a newline, so an edited file
    // no longer equals bytesOf for the same revision.
    const auto [status, output] = run("jq -c " + shellQuote(filter) + " " + shellQuote(path.string()));
    ASSERT_EQ(status, 0) << output;
    writeFile(path, platform::byteView(output));
  }
  // Runs the body and gives the kind of the PersistenceError it throws; exceptions of other types
  // pass through. When nothing is thrown it records a failure itself, because the kind it then has
  // to return could equal the expected one.
  template <class F>
  PersistenceError::Kind failureOf(F&& body) {
    try {
      body();
    } catch (const PersistenceError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no PersistenceError";
    return PersistenceError::Kind::invalidSnapshot;
  }

  TempDir root_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<IconLibraryPersistence::Store> store_;
};

// The document's bytes (the icon list encoded apart and put in its place) are the shared encoder's text of the
// whole document, with members before and after the icon list, empty and not, and as the store writes them on a
// save that encodes every icon and on one that reuses the texts of the icons saved before.
TEST_F(SnapshotStoreTest, TheDocumentIsTheEncoderTextOfTheWholeSnapshot) {
  // The last digit of the id comes from the length of the name in bytes: "Pending" has 7, so its
  // id ends in 7. Names whose lengths end in the same digit share an id.
  const auto iconNamed = [](const std::string& name) {
    Icon icon;
    icon.id = "0B5E3C1A-3F7D-4D59-9A8E-2C1F7B6A9D1" + std::to_string(name.size() % 10);
    icon.stringId = "S-" + name;
    icon.name = name;
    icon.iconSet = "custom";
    return icon;
  };
  IconLibrarySnapshot empty;
  IconLibrarySnapshot full;
  full.revision = 12;
  full.icons = {iconNamed("Sun \"set\" / \u00e9"), iconNamed("Moon")};
  full.recentStringIDs = {"S-Moon"};
  full.pendingDeletionFilenames = {"old.png"};
  full.pendingImports = {PendingIconImport{iconNamed("Pending"), true}};
  RemoteIconFavorite favorite;
  favorite.iconID = 7;
  favorite.name = "Star";
  favorite.downloadURL = "https://e/d";
  favorite.thumbnailURL = "https://e/t";
  full.remoteFavorites = {favorite};
  LocalIconTheme theme;
  theme.id = -1;
  theme.name = "Local";
  theme.version = 1;
  theme.entries = {{"com.example.App", "S-Moon"}};
  full.localThemes = {theme};
  for (const IconLibrarySnapshot* s : {&empty, &full}) {
    // The json type keeps its keys sorted, so the order of the assignments below has no effect on
    // the expected text.
    json document = json::object();
    document["schemaVersion"] = s->schemaVersion;
    document["revision"] = s->revision;
    document["icons"] = iconsToJson(s->icons);
    document["recentStringIDs"] = s->recentStringIDs;
    document["pendingDeletionFilenames"] = s->pendingDeletionFilenames;
    // Set to an array before the loop, since a key that was never pushed to would be missing and
    // one left unset would encode as null, not [].
    document["pendingImports"] = json::array();
    for (const auto& pending : s->pendingImports) document["pendingImports"].push_back(toJson(pending));
    document["remoteFavorites"] = json::array();
    for (const auto& remote : s->remoteFavorites) document["remoteFavorites"].push_back(toJson(remote));
    document["localThemes"] = json::array();
    for (const auto& local : s->localThemes) document["localThemes"].push_back(toJson(local));
    // Neither snapshot has theme favourites, so an empty list is right for both.
    document["themeFavorites"] = json::array();
    const std::string expected = platform::json::encode(document);
    EXPECT_EQ(platform::stringFromBytes(encodeSnapshot(*s)), expected);
  }
  // Through the store: the first save encodes every icon, the second reuses their texts.
  for (int save = 0; save < 2; ++save) {
    IconLibrarySnapshot next = full;
    // Replaces the 12 of the full snapshot by 1 and then 2, because a second save at an unchanged
    // revision would be refused as stale.
    next.revision = static_cast<std::uint64_t>(save + 1);
    store_->save(next);
    EXPECT_EQ(platform::stringFromBytes(readFile(primary())), platform::stringFromBytes(encodeSnapshot(next))) << "save " << save;
  }
}

// The document's own "schemaVersion" and "revision" follow the one number rule of every record: 5.0 is the
// current schema, 6.0 a newer one (refused as such), a fraction or a value beyond the type a damaged document.
TEST(LibraryPersistenceNumbers, TopLevelIntegersTakeExactlyTheValueTheirLiteralDenotes) {
  IconLibrarySnapshot snapshot;
  snapshot.revision = 9;
  const std::string document = platform::stringFromBytes(encodeSnapshot(snapshot));
  // Turns a field selector into a reader whose result type follows the selector: unsigned for the
  // revision, signed for the schema version. An empty result from the decoder stays nothing.
  const auto readWith = [](auto field) {
    return [field](const std::string& text) -> std::optional<decltype(field(IconLibrarySnapshot{}))> {
      try {
        const auto read = decodeSnapshotCandidate(platform::byteView(text));
        if (!read) return std::nullopt;
        return field(*read);
      } catch (const PersistenceError& error) {
        // a newer schema: named by its version
        return static_cast<decltype(field(IconLibrarySnapshot{}))>(error.schemaVersion());
      }
    };
  };
  EXPECT_EQ(quillet::testing::numberRuleFailures<std::uint64_t>(
                document, "revision", readWith([](const IconLibrarySnapshot& s) { return s.revision; })),
            "");
  // Versions below 1 are unusable even as well-formed integers, so this field needs a condition
  // that the revision, where 0 is a legal value, does without.
  EXPECT_EQ(quillet::testing::numberRuleFailures<std::int64_t>(
                document, "schemaVersion", readWith([](const IconLibrarySnapshot& s) { return s.schemaVersion; }),
                [](std::int64_t v) { return v >= 1; }),
            "");
}

TEST_F(SnapshotStoreTest, NewestRevisionWinsAndRepairsThePrimary) {
  writeFile(primary(), bytesOf(7, "primary"));
  // Both copies are valid, so the choice rests on 9 being above 7 and not on the primary's damage.
  setMirror(bytesOf(9, "mirror"));
  auto result = store_->load();
  EXPECT_EQ(result.source, Source::defaultsSnapshot);
  EXPECT_EQ(result.snapshot.revision, 9u);
  // The load itself wrote the winner's bytes over the older primary.
  EXPECT_EQ(readFile(primary()), bytesOf(9, "mirror"));
}

// With equal revisions the primary comes first, then the defaults copy, then the backup. The three
// markers differ, so the bytes show which one was taken.
TEST_F(SnapshotStoreTest, RevisionTiesFollowSourcePriority) {
  writeFile(primary(), bytesOf(4, "primary"));
  writeFile(backup(), bytesOf(4, "backup"));
  setMirror(bytesOf(4, "mirror"));
  EXPECT_EQ(store_->load().source, Source::primary);
  // Leaves the defaults copy and the backup tied at 4, which settles the order between these two.
  std::filesystem::remove(primary());
  auto result = store_->load();
  EXPECT_EQ(result.source, Source::defaultsSnapshot);
  EXPECT_EQ(readFile(primary()), bytesOf(4, "mirror"));
}

TEST_F(SnapshotStoreTest, SizeLimitIsInclusive) {
  auto exact = bytesOf(3);
  // JSON allows white space after the value, so padding with spaces reaches the limit exactly
  // while the document still reads as revision 3.
  exact.resize(static_cast<std::size_t>(kMaximumSnapshotBytes), ' ');
  writeFile(primary(), exact);
  EXPECT_EQ(store_->load().snapshot.revision, 3u);
  exact.push_back(' ');
  writeFile(primary(), exact);
  EXPECT_EQ(failureOf([&] { store_->load(); }), PersistenceError::Kind::snapshotTooLarge);
  // The snapshot to save is tiny; what is too large is the stored primary. A save has to read what
  // is there before it may replace it.
  EXPECT_EQ(failureOf([&] { store_->save(snapshot(4)); }), PersistenceError::Kind::snapshotTooLarge);
}

TEST_F(SnapshotStoreTest, NewerSchemaMadeWithJqBlocksLoadAndSaveEvenWithAValidBackup) {
  writeFile(primary(), bytesOf(2));
  writeFile(backup(), bytesOf(1));
  // Schema 6 is one above the current 5. The valid backup at revision 1 must not be used instead,
  // or a later save could overwrite the newer library.
  jqEdit(primary(), ".schemaVersion = 6");
  try {
    store_->load();
    FAIL() << "load must refuse a newer schema";
  } catch (const PersistenceError& error) {
    EXPECT_EQ(error.kind(), PersistenceError::Kind::unsupportedSchema);
    EXPECT_EQ(error.schemaVersion(), 6);
  }
  // Revision 9 is far above the stored 2, so staleness can't be the reason for this refusal.
  EXPECT_EQ(failureOf([&] { store_->save(snapshot(9)); }), PersistenceError::Kind::unsupportedSchema);
}

TEST_F(SnapshotStoreTest, SchemaDefaultsAndUnusableVersionsMadeWithJq) {
  writeFile(primary(), bytesOf(2));
  jqEdit(primary(), "del(.schemaVersion)");
  auto result = store_->load();
  // A document without the key counts as schema 1, not as the current one.
  EXPECT_EQ(result.snapshot.schemaVersion, 1);
  // The key is put back with the value 0, which is an integer but no usable version, so the file
  // counts as damaged.
  jqEdit(primary(), ".schemaVersion = 0");
  EXPECT_EQ(failureOf([&] { store_->load(); }), PersistenceError::Kind::invalidSnapshot);
}

TEST_F(SnapshotStoreTest, DamagedPrimaryFallsBackToTheBackup) {
  writeFile(primary(), platform::byteView("{damaged"));
  writeFile(backup(), bytesOf(3, "backup"));
  auto result = store_->load();
  EXPECT_EQ(result.source, Source::backup);
  EXPECT_EQ(readFile(primary()), bytesOf(3, "backup"));

  // The same files without a load first: a save writes only the primary.
  writeFile(primary(), platform::byteView("{damaged"));
  // Normally a save moves the former primary into the backup. A damaged one must not go there, or
  // it would destroy the last good copy, so the backup stays at revision 3.
  store_->save(snapshot(4, "new"));
  EXPECT_EQ(readFile(primary()), bytesOf(4, "new"));
  EXPECT_EQ(readFile(backup()), bytesOf(3, "backup"));
}

TEST_F(SnapshotStoreTest, ADamagedCopyIsKeptAsideBeforeARepairOrASaveReplacesIt) {
  // Lists the files whose names start with the prefix. With "library-v1.json." the final dot
  // leaves out the primary itself, and the backup's name doesn't match either.
  const auto kept = [&](const std::string& prefix) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir()))
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
  };
  // The helper above walks the directory before any file is written, and the iterator throws when
  // the directory doesn't exist.
  std::filesystem::create_directories(dir());
  // Cutting one byte off the end removes the closing brace, the smallest damage that makes the
  // document unreadable.
  const std::string full = platform::stringFromBytes(bytesOf(5, "primary"));
  const struct {
    const char* label;
    std::string damaged;
    bool byLoad;  // repaired by a load, else replaced by a save
  } cases[] = {
      {"truncated, load", full.substr(0, full.size() - 1), true},
      {"empty, load", "", true},
      {"truncated, save", full.substr(0, full.size() / 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Copies kept by the case before would otherwise add to the count of one expected below.
    for (const auto& path : kept("library-v1.json.")) std::filesystem::remove(path);
    writeFile(backup(), bytesOf(3, "backup"));
    writeFile(primary(), platform::byteView(c.damaged));
    // Taken before the load or save, since afterwards the name belongs to a new file.
    const auto damagedMode = std::filesystem::status(primary()).permissions();
    if (c.byLoad) {
      EXPECT_EQ(store_->load().source, Source::backup);
    } else {
      store_->save(snapshot(4, "new"));
    }
    EXPECT_NE(platform::stringFromBytes(readFile(primary())), c.damaged);
    const auto aside = kept("library-v1.json.damaged-");
    ASSERT_EQ(aside.size(), 1u);
    // The copy holds the damaged bytes exactly, including none at all for the empty file.
    EXPECT_EQ(platform::stringFromBytes(readFile(aside.front())), c.damaged);
    // The same object, nothing of it changed (a mode set on the second name would be the primary's too).
    EXPECT_EQ(std::filesystem::status(aside.front()).permissions(), damagedMode);
  }
  // A library blocked by a damaged file keeps it once, however often it is met.
  for (const auto& path : kept("library-v1.json.")) std::filesystem::remove(path);
  // With the backup and the defaults copy gone there is no good source to repair from, so each
  // load must fail.
  std::filesystem::remove(backup());
  defaults_->remove("iconLibrarySnapshotV1");
  writeFile(primary(), platform::byteView("{"));
  EXPECT_EQ(failureOf([&] { store_->load(); }), PersistenceError::Kind::invalidSnapshot);
  EXPECT_EQ(failureOf([&] { store_->load(); }), PersistenceError::Kind::invalidSnapshot);
  // Two failed loads met the same damaged file, yet there is one copy, so repeated starts don't
  // fill the directory.
  EXPECT_EQ(kept("library-v1.json.").size(), 1u);
}

TEST_F(SnapshotStoreTest, DamagedLibraryStaysBlockedAndUntouched) {
  writeFile(primary(), platform::byteView("not json"));
  EXPECT_EQ(failureOf([&] { store_->load(); }), PersistenceError::Kind::invalidSnapshot);
  // Writing the snapshot here would replace a library whose contents are unknown, so a save is
  // refused as well as a load.
  EXPECT_EQ(failureOf([&] { store_->save(snapshot(1)); }), PersistenceError::Kind::invalidSnapshot);
  EXPECT_EQ(platform::stringFromBytes(readFile(primary())), "not json");
}

TEST_F(SnapshotStoreTest, LegacyKeysSeedTheFirstLoadAndTheFirstSaveWritesBothFiles) {
  json icons = json::array();
  for (int i = 0; i < 2; ++i) {
    icons.push_back({{"id", "0B5E3C1A-3F7D-4D59-9A8E-2C1F7B6A9D1" + std::to_string(i)}, {"stringId", "S"},
                     {"name", "N"}, {"iconSet", "custom"}, {"isBuiltIn", false}, {"isFavorite", false}});
  }
  // The old keys hold different types: the icons are JSON text stored as data, the recent ids a
  // property list array.
  defaults_->set("customIcons", platform::bytesFromString(icons.dump()));
  defaults_->set("recentIconStringIds", platform::plist::Array{"a", "b", "c"});
  auto result = store_->load();
  EXPECT_EQ(result.source, Source::legacyDefaults);
  EXPECT_EQ(result.snapshot.icons.size(), 2u);
  EXPECT_EQ(result.snapshot.recentStringIDs.size(), 3u);
  // The old keys have no revision, so the snapshot starts at 0 and the first save can use 1.
  EXPECT_EQ(result.snapshot.revision, 0u);
  // Reading the old keys leaves the disk alone; the document comes into being with the first save.
  EXPECT_FALSE(std::filesystem::exists(primary()));
  auto first = result.snapshot;
  first.revision = 1;
  store_->save(first);
  // There is no former primary to move aside yet, so the first save gives the backup the same
  // bytes as the primary.
  EXPECT_EQ(readFile(primary()), readFile(backup()));
  EXPECT_EQ(defaults_->data("iconLibrarySnapshotV1"), readFile(primary()));
}

// A library of 16,000 icons is far under the document's limit, but its copy in the user defaults (document and
// icon list of earlier versions) makes a defaults file of more than 8 MiB. Every other key must survive it, and
// the next start must find the copy.
TEST_F(SnapshotStoreTest, ALargeLibrarysDefaultsCopyKeepsEveryOtherDefault) {
  // Set before the large save, so losing it would mean that the rewrite of the defaults file
  // dropped keys it didn't own.
  defaults_->set("otherSetting", "kept");
  IconLibrarySnapshot large = snapshot(1);
  for (int i = 0; i < 16000; ++i) {
    Icon icon;
    icon.id = platform::makeUUIDString();
    icon.stringId = platform::makeUUIDString();
    icon.name = "A downloaded icon with a fairly long name " + std::to_string(i);
    icon.iconSet = "marketplace";
    // Lengths like those of real entries matter here: to pass 8 MiB with 16,000 icons, the
    // defaults file needs a little over 524 bytes for each.
    icon.localImageURLString = fileURLString((root_.path() / "IconAssets" / (icon.stringId + ".png")).string());
    icon.originalDownloadURL = "https://cdn.example.com/themes/12345/icons/" + std::to_string(i) + ".png";
    large.icons.push_back(std::move(icon));
  }
  const platform::Bytes document = encodeSnapshot(large);
  ASSERT_LT(static_cast<std::int64_t>(document.size()), kMaximumSnapshotBytes);
  store_->save(large);
  // Checks the premise of the test. If the entries ever became shorter and the file stayed below
  // this size, the checks after it would prove nothing.
  ASSERT_GT(std::filesystem::file_size(defaults_->filePath()), 8u * 1024 * 1024);

  // A second object on the same domain and directory has to take its values from the file, not
  // from what defaults_ holds in memory.
  platform::UserDefaults reader("orvex.Quillet", root_.path() / "Preferences");
  EXPECT_TRUE(reader.synchronize());
  EXPECT_EQ(reader.string("otherSetting"), "kept");
  EXPECT_EQ(reader.data("iconLibrarySnapshotV1"), document);
  // A small change makes the large file go through reading and writing once more, and a third
  // object then checks the result.
  reader.set("later", true);
  platform::UserDefaults again("orvex.Quillet", root_.path() / "Preferences");
  EXPECT_EQ(again.string("otherSetting"), "kept");
  EXPECT_EQ(again.data("iconLibrarySnapshotV1"), document);
  EXPECT_EQ(again.boolean("later"), true);
}

TEST_F(SnapshotStoreTest, StaleRevisionsAreRefused) {
  store_->save(snapshot(5));
  try {
    // Equal is already too old: a save needs a revision strictly above the stored one, or two
    // writers starting from the same state could overwrite each other.
    store_->save(snapshot(5));
    FAIL() << "a save of the stored revision must be refused";
  } catch (const PersistenceError& error) {
    EXPECT_EQ(error.kind(), PersistenceError::Kind::staleRevision);
    EXPECT_EQ(error.currentRevision(), 5u);
    EXPECT_EQ(error.attemptedRevision(), 5u);
  }
  store_->save(snapshot(6));
  // The backup holds 5, the primary before this save, so the refused attempt left both files as
  // they were.
  EXPECT_EQ(readFile(backup()), bytesOf(5));
}

TEST_F(SnapshotStoreTest, ASaveNoticesEveryWayAnotherWriterChangedTheFilesItWroteLast) {
  // Each writer leaves revision 7 beside what this store saved last (revision 5), at once, so that the time
  // stamps may not have moved: the next save, at 6, is refused as stale every time; at 8 it goes through.
  const std::pair<const char*, std::function<void()>> writers[] = {
      {"rewrite in place, same size", [&] { writeFile(primary(), bytesOf(7)); }},
      {"replaced by rename", [&] {
         // Renaming within one directory puts a different file under the primary's name, while the
         // first case changes the contents of the same file.
         writeFile(dir() / "next", bytesOf(7));
         std::filesystem::rename(dir() / "next", primary());
       }},
      {"backup replaced, primary kept", [&] { writeFile(backup(), bytesOf(7)); }},
      {"defaults copy replaced", [&] { setMirror(bytesOf(7)); }},
  };
  for (const auto& [name, write] : writers) {
    // The next round starts again at revision 4, below the 8 left by the last one, so all three
    // copies must go before the new store is made.
    std::filesystem::remove_all(dir());
    defaults_->remove("iconLibrarySnapshotV1");
    SetUp();
    // Two saves leave the primary at 5 and the backup at 4, so every place a writer touches
    // already holds a document.
    store_->save(snapshot(4));
    store_->save(snapshot(5));
    ASSERT_EQ(readFile(primary()).size(), bytesOf(7).size()) << name;
    write();
    EXPECT_EQ(failureOf([&] { store_->save(snapshot(6)); }), PersistenceError::Kind::staleRevision) << name;
    // 8 is above the 7 the other writer left, whichever of the places it is in, so the refusal
    // above doesn't block the store for good.
    store_->save(snapshot(8));
    EXPECT_EQ(readFile(primary()), bytesOf(8)) << name;
  }
}

TEST_F(SnapshotStoreTest, SavesInARowKeepTheBackupOneRevisionBehindWithoutReadingItBack) {
  // The backup written by a save is the former primary's bytes, also when neither file is read again.
  for (std::uint64_t revision = 1; revision <= 4; ++revision) {
    store_->save(snapshot(revision, "m" + std::to_string(revision)));
    EXPECT_EQ(readFile(primary()), bytesOf(revision, "m" + std::to_string(revision)));
    // The first save has nothing older to keep, so its backup is at 1 too; after that revision 2
    // leaves 1 behind, and 4 leaves 3.
    const std::uint64_t behind = revision == 1 ? 1 : revision - 1;
    EXPECT_EQ(readFile(backup()), bytesOf(behind, "m" + std::to_string(behind)));
  }
  // A store made afresh (another process) reads both and goes on from them.
  IconLibraryPersistence::Configuration configuration;
  configuration.directoryURL = dir();
  IconLibraryPersistence::Store other(configuration, *defaults_);
  EXPECT_EQ(other.load().snapshot.revision, 4u);
  other.save(snapshot(5));
  // This store last saved 4 and would take 5 as new from memory alone. It must notice that the
  // other store has written 5 in the meantime.
  EXPECT_EQ(failureOf([&] { store_->save(snapshot(5)); }), PersistenceError::Kind::staleRevision);
  // The refused save didn't move the primary at 5 into the backup.
  EXPECT_EQ(readFile(backup()), bytesOf(4, "m4"));
}

TEST_F(SnapshotStoreTest, EachSaveWritesWhatAFullEncodeOfItsSnapshotGivesWhateverChangedInTheIconList) {
  // A save encodes only the icons that are new or changed since its last one: every way a list can change (each
  // field of an icon among them, since two icons with the same id compare equal) must still give the bytes a full
  // encode gives.
  auto icon = [](int n) {
    Icon made;
    // Pads the number to 11 digits and adds an A, which fills the 12-digit last group: 1 gives ten
    // zeros, then 1A.
    made.id = "00000000-0000-0000-0000-" + std::string(11 - std::to_string(n).size(), '0') + std::to_string(n) + "A";
    made.stringId = "S" + std::to_string(n);
    made.name = "Icon " + std::to_string(n);
    made.iconSet = "custom";
    made.localImageURLString = "file:///library/" + std::to_string(n) + ".png";
    return made;
  };
  using Icons = std::vector<Icon>;
  // The changes build on each other, so their order matters. The first three rows grow the list to
  // six icons, which is what makes index 4 valid further down, and the digest row needs the
  // provenance set by the row before it.
  const std::pair<const char*, std::function<void(Icons&)>> changes[] = {
      {"first icons", [&](Icons& list) { list = {icon(1), icon(2), icon(3), icon(4)}; }},
      {"appended", [&](Icons& list) { list.push_back(icon(5)); }},
      {"inserted before the last", [&](Icons& list) { list.insert(list.end() - 1, icon(6)); }},
      {"name", [](Icons& list) { list[1].name = "Renamed"; }},
      {"string id", [](Icons& list) { list[1].stringId = "S-other"; }},
      {"preview", [](Icons& list) { list[2].previewImage = "preview"; }},
      {"icon set", [](Icons& list) { list[2].iconSet = "builtin"; }},
      {"image location", [](Icons& list) { list[0].localImageURLString.reset(); }},
      {"built in", [](Icons& list) { list[3].isBuiltIn = true; }},
      {"favourite", [](Icons& list) { list[3].isFavorite = true; }},
      {"download", [](Icons& list) { list[4].originalDownloadURL = "https://example.com/a.png"; }},
      {"provenance", [](Icons& list) { list[4].themeAssetProvenance = ThemeAssetProvenance{7, 2, std::nullopt}; }},
      {"provenance digest", [](Icons& list) { list[4].themeAssetProvenance->assignmentManifestSHA256 = std::string(64, 'a'); }},
      {"one removed", [](Icons& list) { list.erase(list.begin() + 1); }},
      {"two removed", [](Icons& list) { list.erase(list.begin(), list.begin() + 2); }},
      {"swapped", [](Icons& list) { std::swap(list.front(), list.back()); }},
      {"the same icon twice", [](Icons& list) { list.push_back(list.front()); }},
      {"all removed", [](Icons& list) { list.clear(); }},
      {"again", [&](Icons& list) { list = {icon(1), icon(1)}; }},
  };
  // Starts at 0 and is raised before each save, so the first one goes out as revision 1.
  IconLibrarySnapshot saved = snapshot(0);
  for (const auto& [label, change] : changes) {
    change(saved.icons);
    ++saved.revision;
    store_->save(saved);
    EXPECT_EQ(platform::stringFromBytes(readFile(primary())), platform::stringFromBytes(encodeSnapshot(saved))) << label;
    // Loading between the saves also shows that the next save still writes the right bytes after a
    // load on the same store.
    ASSERT_EQ(store_->load().snapshot.icons.size(), saved.icons.size()) << label;
  }
}

// Takes the arguments of linkat and fails every time with EPERM, the error Linux gives where a
// file system has no hard links.
int refuseLinks(int, const char*, int, const char*, int) {
  errno = EPERM;
  return -1;
}

TEST_F(SnapshotStoreTest, TheBackupIsTheFormerPrimaryFileOrItsBytesWhereTheFileSystemTakesNoSecondName) {
  // Where links work, the backup is the very file the primary was (no byte of it written again); where the file
  // system refuses a second name, the same bytes are written as a new file. Either way the backup holds the
  // former primary, the primary the new document, and no temporary is left.
  for (const bool linksRefused : {false, true}) {
    std::filesystem::remove_all(dir());
    defaults_->remove("iconLibrarySnapshotV1");
    SetUp();
    store_->save(snapshot(1, "first"));
    store_->save(snapshot(2, "second"));
    // Holds the inode of the primary at revision 2, the file that the next save has to turn into
    // the backup.
    struct stat former {};
    ASSERT_EQ(::stat(primary().c_str(), &former), 0);
    testing::FileSystemCalls calls;
    // Just this one call is replaced; the other entries keep their defaults, so the save still
    // writes and renames real files.
    if (linksRefused) calls.linkat = &refuseLinks;
    const auto previous = testing::setFileSystemCalls(calls);
    store_->save(snapshot(3, "third"));
    // The table applies beyond this store, so the former one goes back before the checks and the
    // next save.
    testing::setFileSystemCalls(previous);
    struct stat now {};
    ASSERT_EQ(::stat(backup().c_str(), &now), 0);
    // The same inode means that the old primary was given a second name instead of being copied;
    // with links refused the number must differ.
    EXPECT_EQ(now.st_ino == former.st_ino, !linksRefused) << "links refused: " << linksRefused;
    // While it was linked the file had two names. A count of 1 shows that the primary's name has
    // since moved to the new document.
    EXPECT_EQ(now.st_nlink, 1u);
    EXPECT_EQ(readFile(backup()), bytesOf(2, "second")) << "links refused: " << linksRefused;
    EXPECT_EQ(readFile(primary()), bytesOf(3, "third")) << "links refused: " << linksRefused;
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    // The next save, which need not read either file, still keeps the backup one behind.
    store_->save(snapshot(4, "fourth"));
    // Holds in both rounds, so a backup written as a copy is as good a starting point for the next
    // save as a linked one.
    EXPECT_EQ(readFile(backup()), bytesOf(3, "third"));
  }
}

TEST_F(SnapshotStoreTest, RepeatedLocalThemeIdsMakeADocumentUnusableAndUnsavable) {
  auto s = snapshot(1);
  // The two themes differ in name and entries and share the id -1, so the repeated id is the fault
  // being tested.
  s.localThemes = {{-1, "A", 1, {{"com.a.b", "X"}}}, {-1, "B", 1, {{"com.a.c", "Y"}}}};
  EXPECT_EQ(failureOf([&] { store_->save(s); }), PersistenceError::Kind::invalidSnapshot);
  // The encoder doesn't check for repeated ids, so it can produce the file that the store refuses
  // to save.
  writeFile(primary(), encodeSnapshot(s));
  EXPECT_EQ(failureOf([&] { store_->load(); }), PersistenceError::Kind::invalidSnapshot);
}

TEST(SnapshotEncoding, SplicedIconListEqualsAFullEncodeOfTheDocument) {
  // The save path encodes the icon list once and splices it into the document; the result must be exactly what
  // the shared encoder writes for the whole document.
  IconLibrarySnapshot s;
  // The largest 64-bit value, which a detour through a signed or floating-point number would
  // change.
  s.revision = 18446744073709551615ULL;
  // Each icon covers another case: the first has quotes, a slash and characters beyond ASCII in
  // its name, the second an image location and the favourite mark, the third a download address.
  for (int i = 0; i < 3; ++i) {
    Icon icon;
    icon.id = "9F1B4C2E-0000-4000-8000-00000000000" + std::to_string(i);
    icon.stringId = "custom/" + std::to_string(i);
    icon.name = i == 0 ? "Caf\u00e9 \"Icon\" / \u2603" : "Plain " + std::to_string(i);
    icon.iconSet = "Custom";
    if (i == 1) icon.localImageURLString = "file:///tmp/a%20b/" + icon.id + ".png";
    if (i == 2) icon.originalDownloadURL = "https://example.invalid/icons/2.png?x=1&y=/";
    icon.isFavorite = i == 1;
    s.icons.push_back(icon);
  }
  s.recentStringIDs = {"custom/1", "custom/0"};
  s.pendingDeletionFilenames = {"old.png"};
  PendingIconImport pending;
  pending.icon = s.icons.front();
  pending.icon.id = "9F1B4C2E-0000-4000-8000-0000000000FF";
  pending.addToRecents = true;
  s.pendingImports.push_back(pending);

  // The default snapshot adds the document whose lists are all empty, where the icon list is put
  // in as [].
  for (const IconLibrarySnapshot& document : {s, IconLibrarySnapshot{}}) {
    const platform::Bytes encoded = encodeSnapshot(document);
    const std::string text(encoded.begin(), encoded.end());
    // Parsing and encoding again must change nothing. A key out of order, a stray comma or a
    // different escape around the inserted list would show up as a difference.
    EXPECT_EQ(text, platform::json::encode(platform::json::parse(text)));
    const auto decoded = decodeSnapshotCandidate(encoded);
    ASSERT_TRUE(decoded.has_value());
    // Goes through the typed records as well, so a field lost in decoding would be missing from
    // the second encode.
    EXPECT_EQ(encodeSnapshot(*decoded), encoded);
  }
}

TEST_F(SnapshotStoreTest, WrittenDocumentIsCompactWithSortedKeysCheckedByJq) {
  if (!haveTool("jq")) GTEST_SKIP() << "jq is not installed";
  auto s = snapshot(1);
  Icon icon;
  icon.id = "0B5E3C1A-3F7D-4D59-9A8E-2C1F7B6A9D10";
  icon.stringId = "S";
  icon.name = "N";
  icon.iconSet = "custom";
  icon.localImageURLString = "file:///tmp/a.png";
  s.icons = {icon};
  store_->save(s);
  const auto text = platform::stringFromBytes(readFile(primary()));
  // No value in this snapshot contains a space or a line break, so finding one would mean that the
  // encoder added it between tokens.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  // The encoder writes each slash as \/, which readers take as a plain slash but which counts when
  // documents are compared byte by byte.
  EXPECT_NE(text.find("file:\\/\\/\\/tmp\\/a.png"), std::string::npos);
  // keys_unsorted gives the keys in the order of the file, whereas jq's keys would sort them and
  // hide a wrong order.
  const auto [status, keys] = run("jq -c 'keys_unsorted' " + shellQuote(primary().string()));
  ASSERT_EQ(status, 0);
  EXPECT_EQ(keys, "[\"icons\",\"localThemes\",\"pendingDeletionFilenames\",\"pendingImports\",\"recentStringIDs\","
                  "\"remoteFavorites\",\"revision\",\"schemaVersion\",\"themeFavorites\"]\n");
  // With -e jq ends with status 0 when the result is neither false nor null, so the status alone
  // tells whether all three conditions hold. Within an icon, "iconSet" sorts before "id", as c
  // comes before d.
  EXPECT_EQ(run("jq -e '.schemaVersion == 5 and .revision == 1 and (.icons[0] | keys_unsorted | .[0]) == \"iconSet\"' " +
                shellQuote(primary().string()))
                .first,
            0);
}

TEST_F(SnapshotStoreTest, ASecondProcessHoldingTheLockWithFlockBlocksASave) {
  if (!haveTool("flock")) GTEST_SKIP() << "flock(1) is not installed";
  // A first save without a rival creates the directory, so the peer has a place for its lock.
  store_->save(snapshot(1));
  // The peer takes the lock, says so, and keeps it until its standard input closes.
  const std::string lockPath = (dir() / "library-v1.lock").string();
  quillet::testsupport::FlockHolder peer;
  ASSERT_TRUE(peer.take(lockPath));

  std::atomic<bool> saved{false};
  std::thread writer([&] {
    store_->save(snapshot(2));
    // Set after save has returned, so a true value means that the whole save went through and not
    // that the thread merely started.
    saved = true;
  });
  // Gives the writer time to reach the lock. A save that ignored the lock would normally be done
  // long before these 300 ms are over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(saved.load()) << "the save went through while another process held the lock";
  // Has to come before the join, since the writer can't finish while the peer holds the lock.
  peer.release();  // the peer ends and its lock goes with it
  writer.join();
  EXPECT_TRUE(saved.load());
  EXPECT_EQ(store_->load().snapshot.revision, 2u);
}

TEST(ManagedAssetBatch, PublishesAllOrNothing) {
  TempDir root;
  const auto dir = root.path() / "assets";
  using IconLibraryPersistence::ManagedAssetWrite;
  // An empty batch does nothing at all, not even create the directory.
  IconLibraryPersistence::writeManagedAssets({}, dir);
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The name that collides is the last of the batch, so the failure comes when a.png and b.png
  // have already had their turn.
  writeFile(dir / "c.png", platform::byteView("old"));
  try {
    IconLibraryPersistence::writeManagedAssets(
        {{"a.png", platform::bytesFromString("a")}, {"b.png", platform::bytesFromString("b")},
         {"c.png", platform::bytesFromString("c")}},
        dir);
    FAIL() << "an existing name must fail the batch";
  } catch (const platform::ErrorException& error) {
    EXPECT_EQ(error.error().code, EEXIST);
    // The error names the file that was in the way, so the caller learns which of the three it
    // was.
    EXPECT_EQ(error.error().userInfo["NSFilePath"], (dir / "c.png").string());
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Nothing of a.png or b.png may remain, under these names or under a temporary one.
  EXPECT_EQ(names, std::vector<std::string>{"c.png"});
  EXPECT_EQ(platform::stringFromBytes(readFile(dir / "c.png")), "old");
  // The failed batch left no claim on a.png, so the same name can be written now.
  IconLibraryPersistence::writeManagedAssets({{"a.png", platform::bytesFromString("a")}}, dir);
  EXPECT_EQ(platform::stringFromBytes(readFile(dir / "a.png")), "a");
}

TEST(ManagedAssetBatch, RefusesBadAndRepeatedNamesBeforeTouchingAnything) {
  TempDir root;
  const auto dir = root.path() / "assets";
  // Gives the kind and text of the error. If none is thrown the text is "no error" and the kind is
  // one that no check below expects, so either half of the pair exposes it.
  auto kindAndText = [&](auto&& body) -> std::pair<PersistenceError::Kind, std::string> {
    try {
      body();
    } catch (const PersistenceError& error) {
      return {error.kind(), error.text()};
    }
    return {PersistenceError::Kind::invalidSnapshot, "no error"};
  };
  using IconLibraryPersistence::removeManagedAssets;
  using IconLibraryPersistence::writeManagedAssets;
  // A repeated name is refused by both calls with different texts: writing reports the name
  // itself, removing reports "duplicate".
  EXPECT_EQ(kindAndText([&] { writeManagedAssets({{"a.png", {}}, {"a.png", {}}}, dir); }).second, "a.png");
  EXPECT_EQ(kindAndText([&] { removeManagedAssets({"a.png", "a.png"}, dir); }).second, "duplicate");
  // The parent directory, a path separator and a colon; the first two would lead out of the asset
  // directory or below it.
  for (const char* bad : {"..", "a/b", "a:b"}) {
    EXPECT_EQ(kindAndText([&] { writeManagedAssets({{bad, {}}}, dir); }).first,
              PersistenceError::Kind::invalidManagedFilename);
    EXPECT_EQ(kindAndText([&] { removeManagedAssets({bad}, dir); }).first,
              PersistenceError::Kind::invalidManagedFilename);
  }
  // All the refused batches together haven't created the directory, so names are checked before
  // the disk is touched.
  EXPECT_FALSE(std::filesystem::exists(dir));
  // Removing a file that is already gone counts as done, even when its directory doesn't exist, so
  // a removal can be repeated.
  EXPECT_NO_THROW(removeManagedAssets({"gone.png"}, dir));
}

}  // namespace
}  // namespace quillet::library
