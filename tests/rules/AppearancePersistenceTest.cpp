/*
 * Exercises the appearance store against real files in a temporary directory. Tests plant a
 * primary and a backup or produce them through saves, run a load, save or maintenance call, then
 * compare the returned document, the error kind and the bytes left on disk. Two numbers drive most
 * cases: the revision, which a save raises by one from the value the caller expects, and the
 * schema version, where 4 is migrated, 5 is current and 6 is refused. Later tests cover the lock
 * file shared between processes, the retirement and restoring of legacy overrides, and a primary
 * that parses but fails validation. Hooks in the options stand in for the clock, the lock wait and
 * the moment after a save, and a replaced system call makes the keeping of a rejected file fail.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "library/DurableFiles.h"
#include "platform/Logger.h"
#include "platform/Paths.h"
#include "rules/AppearancePersistence.h"
#include "rules/RuleCoding.h"
#include "support/FlockHolder.h"
#include "RulesTestSupport.h"

namespace quillet::rules {
namespace {

using namespace testing;
using ErrorKind = AppearancePersistenceError::Kind;

// Both fixtures pass these roots to their stores, and the direct decode in the rejected-primary
// test uses them too, so all validation here runs against the same roots.
const std::vector<std::string> kRoots = {"/System/Applications", "/Applications"};

// Runs the call and turns a persistence error into its kind. A call that returns normally gives
// nullopt, so comparing with a kind also fails when nothing was thrown. Other exception types are
// not caught and fail the test on their own.
template <class F>
std::optional<ErrorKind> errorKind(F&& f) {
  try {
    f();
  } catch (const AppearancePersistenceError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// Smallest document with content: one override whose icon name can vary. Two documents with the
// same revision but different icons, such as "p" and "b", show which file a load took.
AppearanceSnapshot documentWithRevision(std::uint64_t revision, std::int64_t schema = 5, const char* icon = "i") {
  AppearanceSnapshot s;
  s.schemaVersion = schema;
  s.revision = revision;
  s.itemOverrides = {ItemIconOverride{fsIdentity(1), "/f", RuleIconReference::libraryIcon(icon), Date{1}}};
  return s;
}

// Expected file contents come from the encoder itself, so the byte comparisons check which
// document was written where, not the encoding.
std::string bytesOf(const AppearanceSnapshot& s) { return encodeAppearanceSnapshot(s); }

// Fixture for stores two directory levels below a fresh temporary directory. Neither level exists
// at first, so a store or writeStored has to create them.
class PersistenceTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir.path() / "Support" / "Appearance"; }
  fs::path primary() const { return folder() / "appearance-v1.json"; }
  fs::path backup() const { return folder() / "appearance-v1.backup.json"; }
  fs::path lock() const { return folder() / "appearance-v1.lock"; }
  // Sets the search roots over whatever the caller put in the options; other options pass through.
  // Each call builds a separate store on the same folder, so a test that needs one store's memo or
  // lock behaviour must hold on to the object.
  AppearancePersistence store(AppearancePersistence::Options options = {}) const {
    options.searchRoots = kRoots;
    return AppearancePersistence(folder(), std::move(options));
  }
  // Creates the folder first, so a test can plant files before any store has touched the
  // directory.
  void writeStored(const fs::path& file, const std::string& content) const {
    fs::create_directories(folder());
    writeFile(file, content);
  }

  TemporaryDirectory dir;
};

TEST_F(PersistenceTest, FirstLoadAndFirstSave) {
  auto s = store();
  // Neither file exists, which counts as an empty document and not as an error. The load still
  // creates the folder and the lock file, but no document files.
  EXPECT_EQ(s.load(), AppearanceSnapshot::empty());
  EXPECT_TRUE(fs::exists(lock()));
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_FALSE(fs::exists(backup()));
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Folder and lock file must be open
  // to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(lock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second argument is the revision the caller believes is current: 0 for an empty store, so
  // the stored document gets 1. With no previous bytes to preserve, the first save writes the same
  // document to both files.
  AppearanceSnapshot stored = s.save(documentWithRevision(0), 0);
  EXPECT_EQ(stored.revision, 1u);
  EXPECT_EQ(readFile(primary()), bytesOf(stored));
  EXPECT_EQ(readFile(backup()), bytesOf(stored));
  EXPECT_EQ(s.load(), stored);
}

TEST_F(PersistenceTest, SaveKeepsThePreviousBytesAsBackup) {
  auto s = store();
  AppearanceSnapshot first = s.save(documentWithRevision(0), 0);
  std::string firstBytes = readFile(primary());
  // The document passed in says revision 0, yet the result is 2: the new revision follows from the
  // expected one (1 + 1), not from the document's own field.
  AppearanceSnapshot second = s.save(documentWithRevision(0, 5, "j"), first.revision);
  EXPECT_EQ(second.revision, 2u);
  EXPECT_EQ(readFile(backup()), firstBytes);
  EXPECT_EQ(readFile(primary()), bytesOf(second));
}

TEST_F(PersistenceTest, ChoosesBetweenPrimaryAndBackup) {
  auto s = store();
  // Unreadable primary, acceptable backup: the backup's document, both files rewritten.
  std::string backupBytes = bytesOf(documentWithRevision(4));
  writeStored(primary(), "{not json");
  writeStored(backup(), backupBytes);
  EXPECT_EQ(s.load(), documentWithRevision(4));
  EXPECT_EQ(readFile(backup()), backupBytes);
  EXPECT_EQ(readFile(primary()), backupBytes);

  // Higher revision wins.
  writeStored(primary(), bytesOf(documentWithRevision(7, 5, "p")));
  writeStored(backup(), bytesOf(documentWithRevision(9, 5, "b")));
  EXPECT_EQ(s.load(), documentWithRevision(9, 5, "b"));
  EXPECT_EQ(readFile(primary()), bytesOf(documentWithRevision(9, 5, "b")));

  // Equal revisions: the primary wins and nothing is rewritten.
  writeStored(primary(), bytesOf(documentWithRevision(9, 5, "p")));
  writeStored(backup(), bytesOf(documentWithRevision(9, 5, "b")));
  auto before = fs::last_write_time(primary());
  struct stat st {};
  ASSERT_EQ(::stat(primary().c_str(), &st), 0);
  // Inode and modification time together show that the file was left alone: a replacement by
  // rename would change the inode, and writing in place would change the time.
  ino_t inode = st.st_ino;
  EXPECT_EQ(s.load(), documentWithRevision(9, 5, "p"));
  ::stat(primary().c_str(), &st);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(fs::last_write_time(primary()), before);
  EXPECT_EQ(readFile(backup()), bytesOf(documentWithRevision(9, 5, "b")));
}

TEST_F(PersistenceTest, OlderSchemasAreRewrittenByTheLoad) {
  auto s = store();
  std::string old = bytesOf(documentWithRevision(6, 4));
  writeStored(primary(), old);
  AppearanceSnapshot loaded = s.load();
  // Migration raises the schema from 4 to 5 but keeps revision 6, since the content did not
  // change. The untouched old bytes move to the backup, so the file as it was before the migration
  // stays available.
  EXPECT_EQ(loaded, documentWithRevision(6, 5));
  EXPECT_EQ(readFile(backup()), old);
  EXPECT_EQ(readFile(primary()), bytesOf(documentWithRevision(6, 5)));
}

TEST_F(PersistenceTest, NewerSchemaRefusesLoadAndSave) {
  auto s = store();
  std::string newer = bytesOf(documentWithRevision(2, 6));
  std::string good = bytesOf(documentWithRevision(1));
  // The backup is perfectly readable here. Falling back to it would let this version overwrite
  // data written by a newer one, so the newer schema has to stop the load even though an
  // acceptable document is at hand.
  writeStored(primary(), newer);
  writeStored(backup(), good);
  try {
    s.load();
    FAIL() << "loaded";
  } catch (const AppearancePersistenceError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::unsupportedSchema);
    EXPECT_EQ(error.schemaVersion(), 6);
    EXPECT_STREQ(error.what(), "Icon Rules were created by a newer app version (schema 6).");
  }
  // Expected revision 1 matches the good backup, so a save that fell back to it would pass the
  // revision check. It is refused for the schema instead, and both files keep their bytes.
  EXPECT_EQ(errorKind([&] { s.save(documentWithRevision(0), 1); }), ErrorKind::unsupportedSchema);
  EXPECT_EQ(readFile(primary()), newer);
  EXPECT_EQ(readFile(backup()), good);
}

// The schema probe reads a stored file's top-level "schemaVersion" whether the file is read as the primary
// (parsed whole, since it is decoded anyway) or as a backup that cannot win (read without building it): both
// readings must refuse exactly the same texts.
TEST_F(PersistenceTest, TheSchemaProbeReadsTheTopLevelKeyOnly) {
  std::string body = bytesOf(documentWithRevision(9));
  ASSERT_EQ(body.front(), '{');
  // Starts at the first member, so withKey can put another member ahead of the document's own keys
  // and still give well-formed text.
  const std::string rest = body.substr(1);  // without the opening brace
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int64_t> refused;  // the version an unsupportedSchema error carries
  };
  auto withKey = [&](const std::string& member) { return "{" + member + "," + rest; };
  // A repeated key makes the document malformed, whichever of its values is newer: no version is probed from it
  // (the document's own 5 comes before the appended 6).
  const std::string duplicate = body.substr(0, body.size() - 1) + R"(,"schemaVersion":6})";
  const std::vector<Case> table = {
      {"a newer version", bytesOf(documentWithRevision(9, 7)), 7},
      {"a repeated key before the document's own", withKey(R"("schemaVersion":7)"), std::nullopt},
      {"a repeated key after the document's own", duplicate, std::nullopt},
      {"nested keys do not count", withKey(R"("extra":{"schemaVersion":8,"x":[{"schemaVersion":9}]})"), std::nullopt},
      {"a text is no version", withKey(R"("extra":"\"schemaVersion\":6")"), std::nullopt},
      {"malformed text is ignored", R"({"schemaVersion":6,)", std::nullopt},
      {"an array is no document", R"([{"schemaVersion":6}])", std::nullopt},
      {"a version as text", R"({"schemaVersion":"6","revision":9})", std::nullopt},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    // Starts each reading from an empty folder and a new store, so nothing carries over from the
    // previous case. Only an unsupportedSchema error yields a version; a successful load and any
    // other persistence error both give nullopt, because the table asks just whether a version was
    // probed.
    auto refusedVersion = [&](const std::function<void()>& arrange) -> std::optional<std::int64_t> {
      fs::remove_all(folder());
      arrange();
      try {
        store().load();
      } catch (const AppearancePersistenceError& error) {
        if (error.kind() == ErrorKind::unsupportedSchema) return error.schemaVersion();
      }
      return std::nullopt;
    };
    EXPECT_EQ(refusedVersion([&] { writeStored(primary(), c.text); }), c.refused) << "as the primary";
    EXPECT_EQ(refusedVersion([&] {
                // Revision 20 is above the 9 and lower used in the table, so the primary wins on
                // revision and the case text is probed without being a candidate.
                writeStored(primary(), bytesOf(documentWithRevision(20)));
                writeStored(backup(), c.text);
              }),
              c.refused)
        << "as a backup that cannot win";
  }
}

TEST_F(PersistenceTest, UnacceptableFilesAndSizeCap) {
  auto s = store();
  // An empty file is not the same as a missing one: with no acceptable backup the load reports
  // invalidSnapshot and does not start again from an empty document.
  writeStored(primary(), "");
  EXPECT_EQ(errorKind([&] { s.load(); }), ErrorKind::invalidSnapshot);
  // Schema 0 is below the supported range, so this backup cannot rescue the empty primary.
  writeStored(backup(), R"({"schemaVersion":0})");
  EXPECT_EQ(errorKind([&] { s.load(); }), ErrorKind::invalidSnapshot);
  fs::remove(backup());

  std::string exact = bytesOf(documentWithRevision(3));
  // Trailing spaces are legal after a JSON value, so the padded text still decodes to the same
  // document. 16777216 bytes is exactly 16 MiB, and the limit includes that size.
  exact.append(16777216 - exact.size(), ' ');
  writeStored(primary(), exact);
  EXPECT_EQ(s.load(), documentWithRevision(3));  // read, and no rewrite needed
  // A rewrite would have stored the short encoded form, so the unchanged size shows that the load
  // left the file as it was.
  EXPECT_EQ(fs::file_size(primary()), 16777216u);
  // One byte more, 16777217, is over the limit even though the document inside is unchanged.
  writeStored(primary(), exact + " ");
  try {
    s.load();
    FAIL() << "loaded";
  } catch (const AppearancePersistenceError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::snapshotTooLarge);
    EXPECT_STREQ(error.what(), "The saved Icon Rules data is unexpectedly large.");
  }
}

TEST_F(PersistenceTest, SaveChecksComeBeforeAnyWrite) {
  auto s = store();
  AppearanceSnapshot stored = s.save(documentWithRevision(0), 0);
  // The second save makes the two files differ, revision 2 in the primary and 1 in the backup, so
  // an unwanted write to either would show in the comparison at the end.
  stored = s.save(stored, stored.revision);
  std::string primaryBytes = readFile(primary());
  std::string backupBytes = readFile(backup());
  try {
    s.save(stored, 1);
    FAIL() << "saved";
  } catch (const AppearancePersistenceError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::staleRevision);
    EXPECT_STREQ(error.what(), "Icon Rules changed in another window (current 2, expected 1).");
  }
  // The revision matches here, so the schema alone causes the refusal. A load migrates schema 4,
  // but a save does not accept it from a caller.
  EXPECT_EQ(errorKind([&] { s.save(documentWithRevision(0, 4), 2); }), ErrorKind::unsupportedSchema);
  AppearanceSnapshot invalid = stored;
  // Two overrides for the same file identity make a document invalid.
  invalid.itemOverrides.push_back(invalid.itemOverrides[0]);
  EXPECT_EQ(errorKind([&] { s.save(invalid, 2); }), ErrorKind::invalidSnapshot);

  AppearanceSnapshot huge = stored;
  huge.itemOverrides.clear();
  // 100 hints of 180000 characters come to 18000000 bytes, over the 16777216 limit before any JSON
  // is added. The identities start at 10 and differ from one another, so the size is what fails
  // and not the duplicate check.
  const std::string longHint(180000, 'h');
  for (std::uint64_t i = 0; i < 100; ++i)
    huge.itemOverrides.push_back(ItemIconOverride{fsIdentity(i + 10), longHint, RuleIconReference::libraryIcon("i"), Date{1}});
  EXPECT_EQ(errorKind([&] { s.save(huge, 2); }), ErrorKind::snapshotTooLarge);
  EXPECT_EQ(readFile(primary()), primaryBytes);
  EXPECT_EQ(readFile(backup()), backupBytes);
}

TEST_F(PersistenceTest, RevisionExhausted) {
  // A document at the highest revision can still be read. Adding one would wrap to 0 and make the
  // newest document look like the oldest, so the save is refused although the expected revision
  // matches.
  writeStored(primary(), bytesOf(documentWithRevision(UINT64_MAX)));
  auto s = store();
  EXPECT_EQ(s.load().revision, UINT64_MAX);
  try {
    s.save(documentWithRevision(0), UINT64_MAX);
    FAIL() << "saved";
  } catch (const AppearancePersistenceError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::revisionExhausted);
    EXPECT_STREQ(error.what(), "The saved Icon Rules revision is exhausted and cannot be updated safely.");
  }
}

TEST_F(PersistenceTest, DecodeMemoLastsFiveSecondsOfUptime) {
  double now = 100;
  AppearancePersistence::Options options;
  // The clock reads the local variable by reference, so the test moves time by assigning to it.
  // The variable must outlive the store.
  options.uptime = [&] { return now; };
  auto s = store(options);
  writeStored(primary(), bytesOf(documentWithRevision(2)));
  s.load();
  s.load();
  EXPECT_EQ(s.decodeCount(), 1u);
  // The decode happened at 100. At 104.9 the memo still holds; at 105.1 it has expired. The load
  // at 104.9 must not extend it, or the load at 105.1, just 0.2 seconds later, would still count
  // one decode.
  now += 4.9;
  s.load();
  EXPECT_EQ(s.decodeCount(), 1u);
  now += 0.2;
  s.load();
  EXPECT_EQ(s.decodeCount(), 2u);
  now -= 50;  // uptime going backwards empties the memo too
  s.load();
  EXPECT_EQ(s.decodeCount(), 3u);
}

TEST_F(PersistenceTest, DefaultDirectory) {
  platform::Paths paths(dir.path() / "root", dir.path() / "lib");
  // The application identifier decides the folder name, so the build whose identifier ends in
  // .Local keeps its rules in a separate folder and never shares files with the regular one.
  EXPECT_EQ(AppearancePersistence::defaultDirectoryURL(std::string("orvex.Quillet"), paths),
            dir.path() / "lib/Application Support/Quillet/Appearance");
  EXPECT_EQ(AppearancePersistence::defaultDirectoryURL(std::string("orvex.Quillet.Local"), paths),
            dir.path() / "lib/Application Support/Quillet Local/Appearance");
}

TEST_F(PersistenceTest, AnotherProcessHoldingTheLockBlocksTheStore) {
  // The lock is taken through the flock command, so the test is skipped where that is not
  // installed.
  if (std::system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock(1) is not installed";
  auto s = store();
  s.load();  // creates the directory and the lock file
  testsupport::FlockHolder peer;
  ASSERT_TRUE(peer.take(lock().string()));

  // Runs on its own thread because the save is expected to block. The future's destructor waits
  // for that thread, so the peer has to release the lock before this scope ends.
  auto saving = std::async(std::launch::async, [&] { return s.save(documentWithRevision(0), 0); });
  EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the save went ahead while another process held appearance-v1.lock";
  // No document file may appear while the lock is held: the save has to own the lock before it
  // writes.
  EXPECT_FALSE(fs::exists(primary()));
  EXPECT_TRUE(peer.release());
  EXPECT_EQ(saving.get().revision, 1u);
}

TEST_F(PersistenceTest, ALockHeldPastTheBoundGivesTheRetryableErrorAndHostileLockFilesAreRepaired) {
  AppearancePersistence::Options options;
  // Short enough to keep the test quick; the last part of the test has to sit through this wait
  // twice, once for the load and once for the save.
  options.lockWaitBound = std::chrono::milliseconds(200);
  auto s = store(std::move(options));
  s.load();
  const fs::path elsewhere = dir.path() / "elsewhere";
  // Objects that must not be used as a lock file. Each one is planted at the lock path between two
  // operations of the same store.
  const struct {
    const char* label;
    std::function<void()> plant;
  } forms[] = {
      {"symbolic link", [&] { fs::create_symlink(elsewhere, lock()); }},
      {"directory", [&] { fs::create_directory(lock()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock().c_str(), 0600), 0); }},
  };
  // Carries the stored revision across the forms: each pass loads what the previous one saved, so
  // the repair must not lose the document. It runs 0, 1, 2 and ends at 3.
  std::uint64_t revision = 0;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.label);
    // Clears the lock file and the object set aside in the previous pass; without this the
    // planting would collide with the existing lock and the count below would include older
    // leftovers.
    for (const auto& entry : fs::directory_iterator(folder()))
      if (entry.path().filename().string().starts_with("appearance-v1.lock")) fs::remove_all(entry.path());
    form.plant();
    EXPECT_EQ(s.load().revision, revision);
    revision = s.save(documentWithRevision(revision), revision).revision;
    // Opening the lock path through the planted link with creation allowed would have made this
    // target. Its absence shows that the link was not followed.
    EXPECT_FALSE(fs::exists(elsewhere));
    // symlink_status looks at the path itself, so a link to a regular file would not pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock())));
    int moved = 0;
    for (const auto& entry : fs::directory_iterator(folder()))
      if (entry.path().filename().string().starts_with("appearance-v1.lock.unsafe-")) ++moved;
    // The planted object is moved aside under a new name and not deleted. One is the count after
    // both a load and a save: the first repairs the path and the second finds a regular lock file.
    EXPECT_EQ(moved, 1);
  }

  // The checks above need no peer process, so they have already run when this skips the rest.
  if (std::system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock(1) is not installed";
  testsupport::FlockHolder peer;
  ASSERT_TRUE(peer.take(lock().string()));
  for (const auto& [operation, call] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"load", [&] { s.load(); }}, {"save", [&] { s.save(documentWithRevision(revision), revision); }}}) {
    SCOPED_TRACE(operation);
    try {
      call();
      // Records the failure without leaving the test, so the save is still tried after the load
      // and the peer still gets released.
      ADD_FAILURE() << "the operation did not wait for the lock";
    } catch (const library::LockWaitExpired& error) {
      EXPECT_EQ(error.path(), lock().string());
    }
  }
  peer.release();
  // The same save succeeds with the same expected revision, so the timed-out attempt had changed
  // nothing.
  EXPECT_EQ(s.save(documentWithRevision(revision), revision).revision, revision + 1);
}

// ---- Maintenance ----

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An override that refers to a managed asset whose name is "legacy-", the first 20 characters of
// the digest and ".png". The same arguments give equal values, so tests name a stored override by
// building it again.
ItemIconOverride legacyOverride(std::uint64_t inode, const char* hint) {
  return ItemIconOverride{fsIdentity(inode), hint,
                          RuleIconReference::managedAsset("legacy-" + kDigest.substr(0, 20) + ".png", kDigest), Date{1}};
}

// Two legacy overrides, which can be retired, and one library icon, which has to stay. The hints
// run against the identities ("/b" for 1, "/a" for 2), so a result in a different order than the
// input is visible.
AppearanceSnapshot maintenanceDocument() {
  AppearanceSnapshot s;
  s.itemOverrides = {legacyOverride(1, "/b"), legacyOverride(2, "/a"),
                     ItemIconOverride{fsIdentity(3), "/c", RuleIconReference::libraryIcon("x"), Date{1}}};
  return s;
}

TEST_F(PersistenceTest, MaintenanceCaptureOfNothingAndOfAnOldSchema) {
  auto s = store();
  AppearanceMaintenanceState nothing = s.loadMaintenanceState();
  EXPECT_FALSE(nothing.primaryData);
  EXPECT_FALSE(nothing.backupData);
  EXPECT_EQ(nothing.snapshot, AppearanceSnapshot::empty());
  // The captured state is empty, so the selected override is not in it. The selection is refused
  // before any question of changed files arises.
  EXPECT_EQ(errorKind([&] { s.retireLegacyOverrides({legacyOverride(1, "/b")}, nothing); }),
            ErrorKind::invalidLegacyOverrideSelection);

  AppearanceSnapshot old = maintenanceDocument();
  old.schemaVersion = 4;
  writeStored(primary(), bytesOf(old));
  AppearanceMaintenanceState captured = s.loadMaintenanceState();
  // The capture migrates the schema in memory only. Unlike a load it rewrites nothing, so the old
  // bytes stay in the primary and no backup appears.
  EXPECT_EQ(captured.snapshot.schemaVersion, 5);
  EXPECT_EQ(readFile(primary()), bytesOf(old));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(PersistenceTest, RetireAndRestore) {
  auto s = store();
  AppearanceSnapshot original = s.save(maintenanceDocument(), 0);
  AppearanceMaintenanceState captured = s.loadMaintenanceState();
  AppearanceLegacyOverrideRetirement retirement =
      s.retireLegacyOverrides({legacyOverride(1, "/b"), legacyOverride(2, "/a")}, captured);
  EXPECT_EQ(retirement.originalState, captured);
  // The retired overrides come back with "/a" before "/b", the reverse of the order they were
  // selected in.
  EXPECT_EQ(retirement.retiredOverrides, (std::vector<ItemIconOverride>{legacyOverride(2, "/a"), legacyOverride(1, "/b")}));
  EXPECT_EQ(retirement.postState.snapshot.revision, original.revision + 1);
  EXPECT_EQ(retirement.postState.snapshot.itemOverrides.size(), 1u);
  // The state after the retirement carries the exact bytes on disk, which a later restore can
  // compare with the files.
  EXPECT_EQ(retirement.postState.primaryData, platform::bytesFromString(readFile(primary())));
  EXPECT_TRUE(s.isConsistentRetirement(retirement));

  // A retirement whose post revision is not one above is refused.
  AppearanceLegacyOverrideRetirement skewed = retirement;
  // The original has revision 1 and the retirement produced 2; this claims 3. The same altered
  // snapshot is also passed as the current one, so the two arguments agree with each other and the
  // refusal has to come from elsewhere.
  skewed.postState.snapshot.revision += 1;
  EXPECT_EQ(errorKind([&] { s.restoreRetiredLegacyOverrides(skewed, skewed.postState.snapshot); }),
            ErrorKind::maintenanceStateChanged);

  AppearanceMaintenanceState restored = s.restoreRetiredLegacyOverrides(retirement, retirement.postState.snapshot);
  AppearanceSnapshot expected = original;
  // Restoring is a further change and not a step back: revision 1 became 2 with the retirement and
  // becomes 3 here, while everything else equals the original.
  expected.revision = original.revision + 2;
  EXPECT_EQ(restored.snapshot, expected);
  EXPECT_EQ(s.load(), expected);
}

TEST_F(PersistenceTest, MaintenanceRefusesChangedState) {
  auto s = store();
  AppearanceSnapshot stored = s.save(maintenanceDocument(), 0);
  AppearanceMaintenanceState captured = s.loadMaintenanceState();
  // Saves the same content again. Only the revision moves, from 1 to 2, and that is enough to make
  // the capture out of date.
  stored = s.save(stored, stored.revision);
  std::string primaryBytes = readFile(primary());
  EXPECT_EQ(errorKind([&] { s.retireLegacyOverrides({legacyOverride(1, "/b")}, captured); }), ErrorKind::maintenanceStateChanged);
  EXPECT_EQ(readFile(primary()), primaryBytes);

  // Only the backup changed: still refused.
  captured = s.loadMaintenanceState();
  // The primary still wins with revision 2, so a load would return the same document as before.
  // The capture covers the bytes of both files, which is why this counts as a change.
  writeFile(backup(), bytesOf(documentWithRevision(1)));
  EXPECT_EQ(errorKind([&] { s.retireLegacyOverrides({legacyOverride(1, "/b")}, captured); }), ErrorKind::maintenanceStateChanged);

  // A save after the retirement blocks the restore.
  captured = s.loadMaintenanceState();
  auto retirement = s.retireLegacyOverrides({legacyOverride(1, "/b")}, captured);
  // The retirement left revision 3 and this save makes it 4, so the state to be restored from is
  // no longer the stored one.
  s.save(retirement.postState.snapshot, retirement.postState.snapshot.revision);
  EXPECT_EQ(errorKind([&] { s.restoreRetiredLegacyOverrides(retirement, retirement.postState.snapshot); }),
            ErrorKind::maintenanceStateChanged);
  // Passing the document from before the retirement, revision 2, does not help either.
  EXPECT_EQ(errorKind([&] { s.restoreRetiredLegacyOverrides(retirement, stored); }), ErrorKind::maintenanceStateChanged);
}

TEST_F(PersistenceTest, RetirementReportsTheSavedStateWhenTheReadBackFails) {
  bool sabotage = false;
  AppearancePersistence::Options options;
  options.didSave = [&] {
    // After the save's files are written, make the following read fail (an oversized backup).
    if (sabotage) writeFile(backup(), std::string(16777217, ' '));
  };
  auto s = store(options);
  s.save(maintenanceDocument(), 0);
  AppearanceMaintenanceState captured = s.loadMaintenanceState();
  // Set only now, because the first save and the capture need readable files.
  sabotage = true;
  AppearanceLegacyOverrideRetirement retirement = s.retireLegacyOverrides({legacyOverride(1, "/b")}, captured);
  // The retirement is already on disk when the read back fails. Throwing would tell the caller
  // that nothing happened, so the result describes what was saved: one revision higher, two of
  // three overrides left, and the primary's bytes.
  EXPECT_EQ(retirement.postState.snapshot.revision, captured.snapshot.revision + 1);
  EXPECT_EQ(retirement.postState.primaryData, platform::bytesFromString(readFile(primary())));
  EXPECT_EQ(retirement.postState.snapshot.itemOverrides.size(), 2u);
}

}  // namespace
}  // namespace quillet::rules

namespace quillet::rules {
namespace {

using namespace testing;

// A newer primary that parses but fails validation (a rule with an empty folder name) loses to the older
// backup; its bytes must survive under a dated name beside the store before either file is replaced.
class RejectedPrimaryTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir.path() / "Appearance"; }
  AppearancePersistence store() const {
    AppearancePersistence::Options options;
    options.searchRoots = kRoots;
    return AppearancePersistence(folder(), std::move(options));
  }
  // Has revision 5 against the backup's 4, so it would win if it were valid. The rule identifier
  // is fixed, so repeated calls give the same bytes and can be compared with the kept file.
  static std::string rejectedBytes() {
    AppearanceSnapshot s = documentWithRevision(5, 5, "newer");
    IconRule broken;
    broken.id = uuid("00000000-0000-0000-0000-0000000000AA");
    broken.matcher = RuleMatcher::folderName("");
    broken.icon = RuleIconReference::libraryIcon("r");
    s.userRules.push_back(broken);
    return bytesOf(s);
  }
  void writeFiles() const {
    fs::create_directories(folder());
    writeFile(folder() / AppearancePersistence::primaryFilename, rejectedBytes());
    writeFile(folder() / AppearancePersistence::backupFilename, bytesOf(documentWithRevision(4, 5, "older")));
  }
  // Contents of the kept files, by name.
  std::map<std::string, std::string> keptFiles() const {
    // Reads the folder anew on each call. The map is keyed by file name, so its size is the number
    // of kept copies.
    std::map<std::string, std::string> kept;
    for (const auto& entry : fs::directory_iterator(folder())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("appearance-v1.json.damaged-", 0) == 0) kept[name] = readFile(entry.path());
    }
    return kept;
  }

  // The log sink is global to the process. The previous one is put back in TearDown so that later
  // tests do not write into this fixture's sink.
  void SetUp() override { previousSink_ = platform::Logger::setSink(sink_); }
  void TearDown() override { platform::Logger::setSink(previousSink_); }

  TemporaryDirectory dir;
  std::shared_ptr<platform::CapturingLogSink> sink_ = std::make_shared<platform::CapturingLogSink>();
  std::shared_ptr<platform::LogSink> previousSink_;
};

TEST_F(RejectedPrimaryTest, TheLoadKeepsItBeforeRewritingAndLogsTheName) {
  writeFiles();
  // Confirms the premise: the bytes are refused as a candidate. If validation ever accepted them,
  // the load would return revision 5 and the rest of the test would mean nothing.
  ASSERT_FALSE(decodeAppearanceCandidate(platform::bytesFromString(rejectedBytes()), kRoots).has_value());
  struct stat rejected {};
  // Taken before the load, because afterwards the primary's name belongs to a different file.
  ASSERT_EQ(::stat((folder() / AppearancePersistence::primaryFilename).c_str(), &rejected), 0);
  auto s = store();
  EXPECT_EQ(s.load(), documentWithRevision(4, 5, "older"));
  auto kept = keptFiles();
  ASSERT_EQ(kept.size(), 1u);
  const std::string& name = kept.begin()->first;
  EXPECT_EQ(kept.begin()->second, rejectedBytes());
  // "appearance-v1.json.damaged-" + UTC time as 20261216T081530Z
  EXPECT_EQ(name.size(), std::string("appearance-v1.json.damaged-20261216T081530Z").size()) << name;
  EXPECT_EQ(name.back(), 'Z');
  EXPECT_TRUE(sink_->contains(name));
  // The very object that was rejected, its mode unchanged.
  struct stat status {};
  ASSERT_EQ(::stat((folder() / name).c_str(), &status), 0);
  // An equal inode means the kept name points to the original file and not to a copy of its
  // content.
  EXPECT_EQ(status.st_ino, rejected.st_ino);
  EXPECT_EQ(status.st_mode, rejected.st_mode);
  // The primary now holds the backup's document; later loads keep nothing more.
  EXPECT_EQ(readFile(folder() / AppearancePersistence::primaryFilename), bytesOf(documentWithRevision(4, 5, "older")));
  EXPECT_EQ(s.load(), documentWithRevision(4, 5, "older"));
  // The primary is valid after the rewrite, so there is nothing left to reject and no second file
  // is made.
  EXPECT_EQ(keptFiles().size(), 1u);

  // Rejected again within the same second: a second name, the first copy untouched.
  writeFiles();
  // A new store has no memo from the earlier load and must judge the planted files afresh.
  EXPECT_EQ(store().load(), documentWithRevision(4, 5, "older"));
  kept = keptFiles();
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& [keptName, bytes] : kept) EXPECT_EQ(bytes, rejectedBytes()) << keptName;
}

TEST_F(RejectedPrimaryTest, ASaveOverItKeepsItToo) {
  writeFiles();
  // The expected revision is 4, the backup's, because the rejected primary does not count as the
  // current document. The save therefore gets 5, the same number the rejected file carried.
  AppearanceSnapshot stored = store().save(documentWithRevision(0, 5, "saved"), 4);
  EXPECT_EQ(stored.revision, 5u);
  auto kept = keptFiles();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second, rejectedBytes());
  // The backup receives the last valid document, not the rejected bytes that sat in the primary.
  EXPECT_EQ(readFile(folder() / AppearancePersistence::backupFilename), bytesOf(documentWithRevision(4, 5, "older")));
}

// When the copy cannot be made, nothing is replaced: the load fails and the rejected primary stays.
TEST_F(RejectedPrimaryTest, NoCopyNoRewrite) {
  writeFiles();
  // The kept name is a second link to the rejected file: fail making it.
  static int (*realLinkat)(int, const char*, int, const char*, int) = nullptr;
  library::testing::FileSystemCalls calls = library::testing::systemFileSystemCalls();
  // The replacement must convert to a plain function pointer and so cannot capture anything. The
  // real call is therefore held in a static variable.
  realLinkat = calls.linkat;
  calls.linkat = [](int fromDirectoryFd, const char* from, int toDirectoryFd, const char* to, int flags) {
    // Fails just the link that makes the kept name; other links go through to the real call.
    if (std::string_view(to).find(".damaged-") != std::string_view::npos) {
      // Reports a full disk the way the system call does, with errno set and -1 returned.
      errno = ENOSPC;
      return -1;
    }
    return realLinkat(fromDirectoryFd, from, toDirectoryFd, to, flags);
  };
  auto previous = library::testing::setFileSystemCalls(calls);
  EXPECT_THROW(store().load(), platform::ErrorException);
  // The table of calls is shared, so it is restored before anything else is checked. EXPECT_THROW
  // does not leave the test on failure, so this line is reached either way.
  library::testing::setFileSystemCalls(previous);
  EXPECT_EQ(readFile(folder() / AppearancePersistence::primaryFilename), rejectedBytes());
  EXPECT_TRUE(keptFiles().empty());
  // With room again the next load keeps it and goes on.
  EXPECT_EQ(store().load(), documentWithRevision(4, 5, "older"));
  EXPECT_EQ(keptFiles().size(), 1u);
}

}  // namespace
}  // namespace quillet::rules
