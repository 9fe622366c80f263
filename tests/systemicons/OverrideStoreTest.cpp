/*
 * Exercises the store's loading, choosing, repairing and saving of its manifest against real files
 * and user defaults in a temporary world. A typical test plants a state as a primary file, a
 * backup, a mirror in the defaults or a legacy dictionary, calls loadSnapshot, and compares the
 * returned snapshot and source with what is then on disk. Planted copies are told apart by their
 * application path and ranked by their revision. Expected files are built with the store's own
 * encoder and compared byte for byte, while jq, Python and flock check the format and the lock
 * from other processes.
 */
#include <gtest/gtest.h>

#include "systemicons/OverrideStoreSupport.h"

namespace quillet::systemicons {
namespace {

using namespace testing;
using Store = SystemIconOverrideStore;
using StoreError = SystemIconOverrideStoreError;
using Source = SystemIconOverrideStore::Source;

// The file name built from this token, system-icon-<token>.png, is one the store treats as its
// own: the normalisation test spells out the same name and sees the file deleted once nothing
// refers to it.
const std::string kToken = "0f7c9a52-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// GoogleTest builds a new fixture for each test, so no directory, defaults or store carries over
// from one test to the next.
class OverrideStoreTest : public ::testing::Test {
 protected:
  OverrideStoreWorld world;
  const Store& store() { return *world.store; }

  // A valid document at the revision, with one active record whose path tells the copies apart.
  std::string document(std::uint64_t revision, const std::string& path, std::int64_t schema = 4) {
    // No image file is written for the record. The loads below keep it all the same, which lets
    // the repaired primary be compared with a document built here.
    SystemIconOverrideSnapshot snapshot;
    snapshot.revision = revision;
    // Schema 4 is what the store writes itself; a test passes 3 to get a document that has to be
    // raised.
    snapshot.schemaVersion = schema;
    snapshot.records["com.example.Editor"] = {path, "com.example.Editor.png", SystemIconOverrideRecord::State::active};
    return Store::encodeSnapshot(snapshot);
  }
  // Writes past the store, without its lock, backup or mirror, so a test can set up copies that
  // disagree.
  void writePrimary(const std::string& text) { writeText(world.directory() / "manifest-v1.json", text); }
  void writeBackup(const std::string& text) { writeText(world.directory() / "manifest-v1.backup.json", text); }
  // The mirror is stored as data, not as a string, because that is how the store's own copy is
  // read back.
  void writeMirror(const std::string& text) { world.defaults->set("systemIconOverrideSnapshotV1", platform::bytesFromString(text)); }
  // Returns the raw text, not a decoded snapshot, so a rewrite that changed only the formatting
  // would show too.
  std::string primary() { return readText(world.directory() / "manifest-v1.json"); }

};

// Only the exact ending ".Local" selects a separate directory. The comparison is case-sensitive,
// so "orvex.Quillet.local" shares the directory of "orvex.Quillet".
TEST_F(OverrideStoreTest, DirectoriesFollowTheBundleIdentifier) {
  EXPECT_EQ(Store::defaultDirectoryURL(std::string("orvex.Quillet"), world.paths()),
            world.paths().userApplicationSupport() / "Quillet" / "SystemIcons");
  EXPECT_EQ(Store::defaultDirectoryURL(std::string("orvex.Quillet.Local"), world.paths()),
            world.paths().userApplicationSupport() / "Quillet Local" / "SystemIcons");
  EXPECT_EQ(Store::defaultDirectoryURL(std::string("orvex.Quillet.local"), world.paths()),
            world.paths().userApplicationSupport() / "Quillet" / "SystemIcons");
  EXPECT_EQ(Store::defaultLegacyAssetsDirectoryURL(world.paths()),
            world.paths().userApplicationSupport() / "Kavro" / "SystemIcons");
}

TEST_F(OverrideStoreTest, FirstLoadCreatesThePrivateDirectoryAndLockAndWritesNothingElse) {
  auto [snapshot, source] = store().loadSnapshot();
  EXPECT_EQ(source, Source::empty);
  EXPECT_EQ(snapshot, SystemIconOverrideSnapshot{});
  // The mask keeps the nine permission bits, and the comparison then demands exactly 0700: full
  // access for the owner and none for the group or others.
  EXPECT_EQ(fs::status(world.directory()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(world.directory() / "manifest-v1.lock"));
  // An empty result is not saved. A manifest appears with the first change, so its absence still
  // means that nothing was ever stored.
  EXPECT_FALSE(fs::exists(world.directory() / "manifest-v1.json"));
  EXPECT_FALSE(world.defaults->data("systemIconOverrideSnapshotV1").has_value());
}

// The backup wins here by revision alone, 9 against 7, although the primary is present and valid.
TEST_F(OverrideStoreTest, TheNewestCopyWinsAndRepairsThePrimary) {
  fs::create_directories(world.directory());
  writePrimary(document(7, "/p"));
  writeBackup(document(9, "/b"));
  auto [snapshot, source] = store().loadSnapshot();
  EXPECT_EQ(source, Source::backup);
  EXPECT_EQ(snapshot.records.at("com.example.Editor").applicationPath, "/b");
  // The repair copies the winner as it stands: the revision stays 9, since choosing a copy is not
  // a change of its content.
  EXPECT_EQ(primary(), document(9, "/b"));
}

TEST_F(OverrideStoreTest, OnEqualRevisionsPrimaryThenMirrorThenBackupWin) {
  fs::create_directories(world.directory());
  writePrimary(document(5, "/p"));
  writeBackup(document(5, "/b"));
  writeMirror(document(5, "/m"));
  EXPECT_EQ(store().loadSnapshot().second, Source::primary);
  // With the primary gone, the mirror and the backup are left, both at revision 5. The mirror
  // still holds "/m", so the first load did not overwrite it with the primary's content.
  fs::remove(world.directory() / "manifest-v1.json");
  auto [snapshot, source] = store().loadSnapshot();
  EXPECT_EQ(source, Source::defaultsSnapshot);
  EXPECT_EQ(snapshot.records.at("com.example.Editor").applicationPath, "/m");
  EXPECT_EQ(primary(), document(5, "/m"));
}

// A removal raises the revision even when there is no record to remove. If the counter wrapped to
// 0, the new state would lose to any older copy, because the highest revision wins on load.
TEST_F(OverrideStoreTest, RevisionSaturatesAtTheTop) {
  fs::create_directories(world.directory());
  writePrimary(document(UINT64_MAX, "/p"));
  world.store->removeOverride("com.example.Gone");
  EXPECT_EQ(store().loadSnapshot().first.revision, UINT64_MAX);
}

TEST_F(OverrideStoreTest, AnOversizedPrimaryIsNeverReplacedBlindly) {
  fs::create_directories(world.directory());
  // The text is well-formed JSON with 5 MiB of padding, so it is the size that gets refused and
  // not the syntax.
  const std::string huge = "{\"records\":{},\"pad\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}";
  writePrimary(huge);
  EXPECT_EQ(storeErrorKind([&] { store().loadSnapshot(); }), StoreError::Kind::snapshotTooLarge);
  // A change starts from the loaded state, so it fails with the same error and does not save an
  // empty manifest over records that could not be read.
  EXPECT_EQ(storeErrorKind([&] { world.store->removeOverride("com.example.Editor"); }), StoreError::Kind::snapshotTooLarge);
  EXPECT_EQ(primary(), huge);

  // Once another copy can be read, the load no longer fails: the mirror supplies the state and the
  // oversized file is replaced by it.
  writeMirror(document(3, "/m"));
  auto [snapshot, source] = store().loadSnapshot();
  EXPECT_EQ(source, Source::defaultsSnapshot);
  EXPECT_EQ(primary(), document(3, "/m"));
}

TEST_F(OverrideStoreTest, ANewerSchemaAnywhereStopsEveryOperation) {
  library::setAppDisplayName("Quillet");
  fs::create_directories(world.directory());
  const std::string newer = "{\"records\":{},\"schemaVersion\":6}";
  // The newer schema sits in the backup alone. That is enough to stop the load, even with no
  // primary to compare it with.
  writeBackup(newer);
  // The error is caught here and not through storeErrorKind, because its description is checked as
  // well as its kind.
  try {
    store().loadSnapshot();
    FAIL() << "no error";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.kind(), StoreError::Kind::unsupportedSchema);
    EXPECT_TRUE(error.description().ends_with("(schema 6).")) << error.description();
  }
  EXPECT_EQ(storeErrorKind([&] { world.store->markPendingRestore("com.example.Editor"); }), StoreError::Kind::unsupportedSchema);
  // Neither file may change: saving in the older format would destroy what a newer version had
  // written.
  EXPECT_EQ(readText(world.directory() / "manifest-v1.backup.json"), newer);
  EXPECT_FALSE(fs::exists(world.directory() / "manifest-v1.json"));
}

// Raising the schema counts as a change. Schema 3 at revision 2 becomes schema 4 at revision 3,
// and the backup keeps the old bytes exactly.
TEST_F(OverrideStoreTest, AnOlderSchemaIsRaisedAndSavedOnLoadWithThePreviousFileAsBackup) {
  fs::create_directories(world.directory());
  const std::string old = document(2, "/p", 3);
  writePrimary(old);
  auto [snapshot, source] = store().loadSnapshot();
  EXPECT_EQ(source, Source::primary);
  EXPECT_EQ(snapshot.schemaVersion, 4);
  EXPECT_EQ(snapshot.revision, 3u);
  EXPECT_EQ(readText(world.directory() / "manifest-v1.backup.json"), old);
  EXPECT_EQ(primary(), document(3, "/p"));
}

TEST_F(OverrideStoreTest, SavesMirrorThePrimaryBytesAndTheActiveRecordsForEarlierVersions) {
  fs::create_directories(world.directory());
  // One active record and one being restored: the manifest must carry both, the legacy dictionary
  // only the active one.
  SystemIconOverrideSnapshot snapshot;
  snapshot.records["com.example.Editor"] = {world.editor.string(), "com.example.Editor.png",
                                            SystemIconOverrideRecord::State::active};
  snapshot.records["com.example.Quiet"] = {"/Applications/Quiet.app", "com.example.Quiet.png",
                                           SystemIconOverrideRecord::State::pendingRestore};
  snapshot.revision = 4;
  // saveSnapshot is called with the manifest lock held, and it writes the revision given in the
  // snapshot; raising it is left to the caller.
  store().withManifestLock([&] { store().saveSnapshot(snapshot); });
  const std::string bytes = primary();
  EXPECT_EQ(bytes, Store::encodeSnapshot(snapshot));
  // There was no earlier primary to keep, so after this first save the backup equals the new file.
  EXPECT_EQ(readText(world.directory() / "manifest-v1.backup.json"), bytes);
  ASSERT_TRUE(world.defaults->data("systemIconOverrideSnapshotV1").has_value());
  EXPECT_EQ(platform::stringFromBytes(*world.defaults->data("systemIconOverrideSnapshotV1")), bytes);
  auto legacy = world.defaults->dictionary("systemIconOverrides");
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->size(), 1u);
  // as returns a null pointer for a value of another type, so the test compares an empty string in
  // that case and does not dereference it.
  EXPECT_EQ(legacy->at("com.example.Editor").as<std::string>() ? *legacy->at("com.example.Editor").as<std::string>() : "",
            world.editor.string());

  // Peers read the same document: jq sees sorted keys and unescaped paths, Python finds the mirror's bytes
  // identical to the file in the defaults property list.
  const std::string file = (world.directory() / "manifest-v1.json").string();
  EXPECT_EQ(commandOutput("jq -r '.records[\"com.example.Editor\"].applicationPath' '" + file + "'"),
            world.editor.string());
  // The encoder writes each slash as \/, which jq prints as a plain slash. The loop removes those
  // backslashes, and the check after it proves that there were some.
  std::string unescaped = bytes;
  for (std::size_t at; (at = unescaped.find("\\/")) != std::string::npos;) unescaped.erase(at, 1);
  EXPECT_NE(unescaped, bytes);
  // jq -S sorts the keys and -c drops the whitespace, so equality shows that the store's bytes are
  // already sorted and compact.
  EXPECT_EQ(commandOutput("jq -S -c . '" + file + "'"), unescaped);
  // The two pending collections are empty in this snapshot and are written nevertheless.
  EXPECT_EQ(commandOutput("jq -c 'keys' '" + file + "'"),
            "[\"pendingDeletionFilenames\",\"pendingOverrides\",\"records\",\"revision\",\"schemaVersion\"]");
  EXPECT_EQ(commandOutput("python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                          "print(d['systemIconOverrideSnapshotV1']==open(sys.argv[2],'rb').read(), "
                          "d['systemIconOverrides'])\" '" +
                          world.defaults->filePath().string() + "' '" + file + "'"),
            "True {'com.example.Editor': '" + world.editor.string() + "'}");
}

TEST_F(OverrideStoreTest, LegacyDictionaryIsImportedWithItsImageCopiedIntoTheStore) {
  const platform::Bytes image = pngBytes(32, 32);
  writeBytes(Store::defaultLegacyAssetsDirectoryURL(world.paths()) / "com.example.Editor.png", image);
  // Only the first of the three entries has an image in the legacy directory. The other two are
  // left out without making the import fail.
  platform::plist::Dictionary legacy;
  legacy["com.example.Editor"] = world.editor.string();
  legacy["com.example.Missing"] = "/Applications/Missing.app";
  legacy["bad"] = "/Applications/Bad.app";
  world.defaults->set("systemIconOverrides", legacy);

  auto [snapshot, source] = store().loadSnapshot();
  EXPECT_EQ(source, Source::legacyDefaults);
  // The import is saved as revision 1, which is why the second load finds a primary and does not
  // import again.
  EXPECT_EQ(snapshot.revision, 1u);
  ASSERT_EQ(snapshot.records.size(), 1u);
  EXPECT_EQ(snapshot.records.at("com.example.Editor"),
            (SystemIconOverrideRecord{world.editor.string(), "com.example.Editor.png", SystemIconOverrideRecord::State::active}));
  EXPECT_EQ(readBytes(world.directory() / "com.example.Editor.png"), image);
  EXPECT_EQ(store().loadSnapshot().second, Source::primary);
}

// One value that is not a string discards the whole dictionary, including the valid entry for the
// editor. Its image lies in the store's directory, but the resolver knows no application for it,
// so no record is made from the image either.
TEST_F(OverrideStoreTest, ALegacyDictionaryHoldingANumberIsIgnored) {
  writeBytes(world.directory() / "com.example.Editor.png", pngBytes(32, 32));
  platform::plist::Dictionary legacy;
  legacy["com.example.Editor"] = world.editor.string();
  legacy["com.example.Other"] = std::int64_t{3};
  world.defaults->set("systemIconOverrides", legacy);
  auto [snapshot, source] = store().loadSnapshot();
  EXPECT_EQ(source, Source::empty);
  EXPECT_TRUE(snapshot.records.empty());
}

TEST_F(OverrideStoreTest, NormalisationDeletesOnlyUnreferencedManagedAssets) {
  fs::create_directories(world.directory());
  const platform::Bytes image = pngBytes(16, 16);
  // Only the first name has the exact managed form. The others differ by a leading dot, by an
  // upper-case extension or by having no token, and such files are left alone.
  for (const char* name : {"system-icon-0f7c9a52-1b3d-4e5f-8a9b-0c1d2e3f4a5b.png", ".hidden.png",
                           "system-icon-1a2b3c4d-1b3d-4e5f-8a9b-0c1d2e3f4a5b.PNG", "com.example.Unknown.png"})
    writeBytes(world.directory() / name, image);
  SystemIconOverrideSnapshot snapshot;
  // A queued name that a record still references is dropped without deleting the file.
  snapshot.records["com.example.Editor"] = {world.editor.string(), "com.example.Editor.png",
                                            SystemIconOverrideRecord::State::active};
  snapshot.pendingDeletionFilenames = {"com.example.Editor.png"};
  writeBytes(world.directory() / "com.example.Editor.png", image);
  writePrimary(Store::encodeSnapshot(snapshot));

  auto [loaded, source] = store().loadSnapshot();
  EXPECT_FALSE(fs::exists(world.directory() / "system-icon-0f7c9a52-1b3d-4e5f-8a9b-0c1d2e3f4a5b.png"));
  EXPECT_TRUE(fs::exists(world.directory() / ".hidden.png"));
  EXPECT_TRUE(fs::exists(world.directory() / "system-icon-1a2b3c4d-1b3d-4e5f-8a9b-0c1d2e3f4a5b.PNG"));
  EXPECT_TRUE(fs::exists(world.directory() / "com.example.Unknown.png"));
  EXPECT_TRUE(fs::exists(world.directory() / "com.example.Editor.png"));
  EXPECT_TRUE(loaded.pendingDeletionFilenames.empty());
  // Emptying the queue changed the snapshot, so the load saved it once.
  EXPECT_EQ(loaded.revision, 1u);
}

TEST_F(OverrideStoreTest, AStrayIdentifierImageIsAdoptedOnlyWhenNoRecordExists) {
  fs::create_directories(world.directory());
  // Adoption needs the path of the application, which the image does not carry; the resolver
  // supplies it.
  world.resolverAnswers["com.example.Editor"] = world.editor.string();
  writeBytes(world.directory() / "com.example.Editor.png", pngBytes(16, 16));

  // A record being restored keeps its state and its own asset.
  SystemIconOverrideSnapshot restoring;
  restoring.records["com.example.Editor"] = {world.editor.string(), "system-icon-" + kToken + ".png",
                                             SystemIconOverrideRecord::State::pendingRestore};
  writeBytes(world.directory() / ("system-icon-" + kToken + ".png"), pngBytes(16, 16));
  writePrimary(Store::encodeSnapshot(restoring));
  EXPECT_EQ(store().loadSnapshot().first.records, restoring.records);

  // Without a record, the file is adopted as an active override.
  writePrimary(Store::encodeSnapshot(SystemIconOverrideSnapshot{}));
  // The empty document is chosen only if no backup or mirror has a higher revision; such a copy
  // would bring the earlier record back.
  auto [adopted, source] = store().loadSnapshot();
  EXPECT_EQ(adopted.records.at("com.example.Editor"),
            (SystemIconOverrideRecord{world.editor.string(), "com.example.Editor.png", SystemIconOverrideRecord::State::active}));
}

// Every operation's lock checks the directory again: one opened up to others in between is made private before
// anything is read or written in it.
TEST_F(OverrideStoreTest, EachLockMakesAnOpenedUpDirectoryPrivateAgain) {
  store().loadSnapshot();
  const auto mode = [&] { return fs::status(world.directory()).permissions() & fs::perms::all; };
  ASSERT_EQ(mode(), fs::perms::owner_all);
  // Two rounds show that the permissions are checked at each lock, not just at the first one a
  // store takes.
  for (int round = 0; round < 2; ++round) {
    fs::permissions(world.directory(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    ASSERT_NE(mode(), fs::perms::owner_all);
    store().withManifestLock([&] { EXPECT_EQ(mode(), fs::perms::owner_all) << "round " << round; });
  }
}

TEST_F(OverrideStoreTest, LockIsExclusiveAcrossProcesses) {
  store().loadSnapshot();
  const std::string lock = (world.directory() / "manifest-v1.lock").string();
  // With -n, flock gives up at once when the lock is taken, so the test cannot hang. This first
  // call shows that the lock is free between operations.
  EXPECT_EQ(commandOutput("flock -n '" + lock + "' true && echo free"), "free");
  store().withManifestLock([&] {
    // The command runs in a process of its own, so "held" proves that the lock works between
    // processes and is of the kind that flock takes.
    EXPECT_EQ(commandOutput("flock -n '" + lock + "' true && echo free || echo held"), "held");
  });
}

TEST_F(OverrideStoreTest, ASymbolicLinkInPlaceOfTheDirectoryIsRefused) {
  fs::create_directories(world.directory().parent_path());
  fs::create_directories(world.base() / "elsewhere");
  fs::create_directory_symlink(world.base() / "elsewhere", world.directory());
  EXPECT_EQ(storeErrorKind([&] { store().loadSnapshot(); }), StoreError::Kind::unsafeManagedDirectory);
  // The target stays empty: the link is refused before a lock file or manifest can be created
  // through it.
  EXPECT_TRUE(fs::is_empty(world.base() / "elsewhere"));
}

}  // namespace
}  // namespace quillet::systemicons
