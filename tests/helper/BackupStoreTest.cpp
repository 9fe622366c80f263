/*
 * Exercises how original icon cache units are backed up before the live ones change: where the
 * backup directories live, what may be written into them, how they are read back, and how digests
 * are remembered. The directory tests plant real trees with chosen modes, owners and links, then
 * pass them to a read side that only inspects and a write side that creates, moves or tightens.
 * The record tests copy units from a live store directory into a transaction directory and
 * classify what lies there. The digest tests depend on an open DigestMemoScope, because nothing is
 * remembered outside one. Failures are checked by numeric code and often by exact message too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <sys/stat.h>
#include <thread>

#include "HelperTestSupport.h"
#include "helper/iconcache/DigestMemo.h"
#include "helper/records/BackupDirectories.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/SafeFileAccess.h"
#include "platform/Crypto.h"

namespace quillet::helper::test {
namespace {

// Runs as root because the openers demand root-owned directories, and one test hands a directory
// to uid 65534 to see it refused.
class BackupDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override { QUILLET_REQUIRE_ROOT(); }
  // Both parent levels get 0700 and only the bundle directory takes the given mode, so a refusal
  // after transaction(..., 0755) can be put down to that last level alone.
  std::filesystem::path transaction(const char* space, const std::string& bundle = kBundle, mode_t mode = 0700) {
    tree.makeDirectory(std::string("Library/Application Support/") + space, 0700);
    tree.makeDirectory(std::string("Library/Application Support/") + space + "/IconCacheBackups", 0700);
    return tree.makeDirectory(std::string("Library/Application Support/") + space + "/IconCacheBackups/" + bundle, mode);
  }
  // Uses lstat, so a link is reported as itself and not as its target. If the path is missing, the
  // zeroed structure gives 0, which fails any comparison with 0700.
  mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    // The mask keeps the setuid, setgid and sticky bits as well, so a directory of mode 01700
    // would not pass as 0700.
    return status.st_mode & 07777;
  }
  TemporaryTree tree;
};

// A namespace that stops short of the bundle directory counts as absent: with Quillet holding
// nothing below it, the lookup goes on and finds Kavro. Once both hold the same bundle, the read
// side throws 98 instead of preferring one.
TEST_F(BackupDirectoriesTest, ReadSideFindsEitherNamespaceButNeverBoth) {
  EXPECT_FALSE(openTransactionBackupDirectory(tree.context(), kBundle));
  tree.makeDirectory("Library/Application Support/Quillet", 0700);  // no IconCacheBackups below it
  transaction("Kavro");
  auto found = openTransactionBackupDirectory(tree.context(), kBundle);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->namespaceName, "Kavro");
  transaction("Quillet");
  EXPECT_STORE_FAILURE(openTransactionBackupDirectory(tree.context(), kBundle), 98,
                       "The same icon transaction exists in both current and legacy backup namespaces.");
}

// The same 0755 directory gets two answers: the read side refuses it with 48 and leaves it alone,
// while the write side tightens it to 0700, after which reading succeeds.
TEST_F(BackupDirectoriesTest, ReadSideRefusesLooseModesAndSymlinksWhileTheWriteSideSecuresThem) {
  const auto directory = transaction("Quillet", kBundle, 0755);
  EXPECT_STORE_FAILURE(openTransactionBackupDirectory(tree.context(), kBundle), 48,
                       "An icon backup directory has unsafe ownership, type, or permissions.");
  // Passing false forbids creating a missing directory, but an existing one is still brought to
  // 0700.
  openOrCreateTransactionDirectory(tree.context(), kBundle, false);
  EXPECT_EQ(modeOf(directory), 0700u);
  EXPECT_TRUE(openTransactionBackupDirectory(tree.context(), kBundle));

  std::filesystem::remove_all(tree.applicationSupport() / "Kavro");
  // The Quillet directory is sound by now, yet the lookup fails with 46. The other namespace is
  // therefore examined even when the first already has a match, and a link there is not treated as
  // absent.
  ASSERT_EQ(::symlink("Quillet", (tree.applicationSupport() / "Kavro").c_str()), 0);
  EXPECT_STORE_FAILURE_CODE(openTransactionBackupDirectory(tree.context(), kBundle), 46);
}

// Puts the link at the namespace, then at IconCacheBackups, then at the bundle directory. Its
// target is a real directory with good modes, so the link itself is the only ground for refusal.
TEST_F(BackupDirectoriesTest, ASymbolicLinkAtAnyLevelIsRefusedOnBothSides) {
  const std::vector<std::string> levels = {"Quillet", "Quillet/IconCacheBackups", "Quillet/IconCacheBackups/" + kBundle};
  for (const std::string& level : levels) {
    SCOPED_TRACE(level);
    // remove_all deletes a link without following it, so this clears the link of the previous
    // round, and the directory it pointed to is removed separately below. Without both steps the
    // rename or the symlink call would meet leftovers.
    std::filesystem::remove_all(tree.applicationSupport() / "Quillet");
    transaction("Quillet");
    const auto path = tree.applicationSupport() / level;
    const auto real = tree.root() / "elsewhere";
    std::filesystem::remove_all(real);
    std::filesystem::rename(path, real);
    ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
    EXPECT_STORE_FAILURE_CODE(openTransactionBackupDirectory(tree.context(), kBundle), 46);
    // Passing true allows creation, the case in which a write side could be tempted to replace the
    // link or build below it. It must still fail with 46.
    EXPECT_STORE_FAILURE_CODE(openOrCreateTransactionDirectory(tree.context(), kBundle, true), 46);
    EXPECT_TRUE(std::filesystem::is_symlink(path)) << "nothing is created through or over the link";
  }
}

// Needs no fixture or root, since only path strings are compared. The system-wide Library below
// the platform root is chosen, not the home Library given as the second argument.
TEST(RecordContext, MacPathsResolveBelowThePlatformRoot) {
  platform::Paths paths("/srv/platform", "/home/u/Library");
  const auto context = IconCacheRecordContext::resolve(paths, "23A344");
  EXPECT_EQ(context.applicationSupportPath, "/srv/platform/Library/Application Support");
  EXPECT_EQ(context.operatingSystemBuild, "23A344");
}

// Follows the write side through three states: nothing present, only the legacy directory, and
// both.
TEST_F(BackupDirectoriesTest, WriteSideCreatesEveryLevelOrMovesTheLegacyDirectoryOver) {
  EXPECT_STORE_FAILURE(openOrCreateTransactionDirectory(tree.context(), kBundle, false), 46,
                       "A required icon backup directory does not exist.");
  // Starts at 0755 so that the mode check below also proves that a directory moved over from the
  // legacy namespace is tightened, not just renamed.
  const auto legacy = transaction("Kavro", kBundle, 0755);
  writeFile(legacy / (kUUID1 + ".isdata"), validUnit());
  openOrCreateTransactionDirectory(tree.context(), kBundle, true);
  const auto current = tree.applicationSupport() / "Quillet/IconCacheBackups" / kBundle;
  EXPECT_TRUE(std::filesystem::exists(current / (kUUID1 + ".isdata")));
  // The legacy directory must be gone after the move. If a copy stayed behind, the next read would
  // find both namespaces and fail with 98.
  EXPECT_FALSE(std::filesystem::exists(legacy));
  for (const auto& path : {tree.applicationSupport() / "Quillet", tree.applicationSupport() / "Quillet/IconCacheBackups", current})
    EXPECT_EQ(modeOf(path), 0700u) << path;
  auto found = openTransactionBackupDirectory(tree.context(), kBundle);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->namespaceName, "Quillet");
  // With both present the write side keeps the current one and leaves the legacy one alone.
  transaction("Kavro");
  openOrCreateTransactionDirectory(tree.context(), kBundle, true);
  EXPECT_TRUE(std::filesystem::exists(tree.applicationSupport() / "Kavro/IconCacheBackups" / kBundle));
}

// A name must be a single path component: ".." would climb out of the parent descriptor and "a/b"
// would pass through a level that nobody checked. Both openers reject such names with 44, even
// when creation is allowed.
TEST_F(BackupDirectoriesTest, OpenersRefuseUnsafeNamesAndForeignOwners) {
  UniqueFd parent = tree.open("Library/Application Support");
  for (std::string_view name : {std::string_view(""), std::string_view(".."), std::string_view("a/b")}) {
    EXPECT_STORE_FAILURE(openSecuredBackupDirectory(name, parent.get(), true, 0), 44, "An unsafe backup directory name was rejected.");
    EXPECT_STORE_FAILURE(openExistingBackupDirectory(name, parent.get(), 0, 0700), 44, "An unsafe backup directory name was rejected.");
  }
  const auto foreign = tree.makeDirectory("Library/Application Support/foreign", 0700);
  // The mode stays 0700, so ownership is the only thing wrong. Even the opener that repairs loose
  // modes refuses here, as it does not take over a directory belonging to another user.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_STORE_FAILURE(openSecuredBackupDirectory("foreign", parent.get(), false, 0), 48,
                       "An icon backup directory is not root-owned or is not a directory.");
  EXPECT_STORE_FAILURE(openExistingBackupDirectory("foreign", parent.get(), 0, 0700), 48,
                       "An icon backup directory has unsafe ownership, type, or permissions.");
  // Absence is an empty result for these single-level openers, not a failure.
  // openOrCreateTransactionDirectory, by contrast, reports a missing directory with 46 when it may
  // not create one.
  EXPECT_FALSE(openExistingBackupDirectory("absent", parent.get(), 0, 0700));
  EXPECT_FALSE(openSecuredBackupDirectory("absent", parent.get(), false, 0));
}

// Holds a live store and a transaction directory side by side. Tests plant files by path, while
// the code under test receives only the two descriptors, so both directories must exist before
// SetUp opens them.
class OriginalBackupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLET_REQUIRE_ROOT();
    store = tree.makeDirectory("store", 0755);
    directory = tree.makeDirectory("tx");
    storeFd = tree.open("store");
    fd = tree.open("tx");
  }
  // Writes into the backup directory, not the store. A name that exists already gets the new
  // content, which the digest test uses to alter a backup.
  void put(const std::string& name, platform::ByteView bytes) { writeFile(directory / name, bytes); }
  TemporaryTree tree;
  std::filesystem::path store, directory;
  UniqueFd storeFd, fd;
};

// For each unit the outcome depends on what the backup directory already holds: a data file or a
// marker alone is left as it is, both together are a contradiction (30), and neither means the
// live unit must be copied.
TEST_F(OriginalBackupsTest, WriterBacksUpTheLiveUnitOnceAndNeverReplacesIt) {
  // The live unit belongs to uid 65534 with mode 0644, while the backup must end up root-owned
  // with 0600. Owner and mode are thus set afresh and not carried over from the source.
  writeFile(store / (kUUID1 + ".isdata"), validUnit(1), 0644, 65534, 65534);
  writeOriginalBackupRecord(kUUID1, storeFd.get(), fd.get());
  EXPECT_EQ(readFile(directory / (kUUID1 + ".isdata")), validUnit(1));
  struct stat status {};
  ::stat((directory / (kUUID1 + ".isdata")).c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, 0u);
  // The live unit now holds different bytes, as it would after an icon was installed. Copying it
  // again would lose the only original.
  writeFile(store / (kUUID1 + ".isdata"), validUnit(2), 0644);
  writeOriginalBackupRecord(kUUID1, storeFd.get(), fd.get());
  EXPECT_EQ(readFile(directory / (kUUID1 + ".isdata")), validUnit(1)) << "the first backup is kept";

  put(kUUID2 + ".missing", {});
  writeOriginalBackupRecord(kUUID2, storeFd.get(), fd.get());  // marker alone: nothing to do, no live unit read
  // No live unit, data file or marker exists for this UUID. The writer fails with 19 instead of
  // recording the unit as missing by itself.
  EXPECT_STORE_FAILURE(writeOriginalBackupRecord(kUUID3, storeFd.get(), fd.get()), 19,
                       "An icon cache entry disappeared before its original value could be backed up. No icon cache "
                       "entries were changed.");
  put(kUUID2 + ".isdata", validUnit());
  EXPECT_STORE_FAILURE(writeOriginalBackupRecord(kUUID2, storeFd.get(), fd.get()), 30,
                       "The original backup for " + kUUID2 + " is inconsistent.");
  // Content is validated before anything is stored, so a malformed live unit gives 14 and leaves
  // no backup file that a later call would keep as the original.
  writeFile(store / (kUUID4 + ".isdata"), platform::byteView("not a unit"), 0644);
  EXPECT_STORE_FAILURE_CODE(writeOriginalBackupRecord(kUUID4, storeFd.get(), fd.get()), 14);
  EXPECT_FALSE(std::filesystem::exists(directory / (kUUID4 + ".isdata")));
}

// The reader returns contents and the scan returns only UUIDs, but both must sort names the same
// way. The directory's own bookkeeping files are skipped, and any other name has to be a record or
// cause a failure.
TEST_F(OriginalBackupsTest, ReadersSkipTheTransactionsOwnRecordsAndClassifyEveryOtherName) {
  for (const char* name : {".transaction-v1.json", ".prepare-v1.json", ".install-v1.json", ".restore-v1.json",
                           ".restore-complete-v1", ".rollover-v1.json", ".rollover-tombstone-v1.json",
                           ".retired-legacy-v1.json", ".kavro-ABC.tmp", ".rollover-v1-whatever.isdata"})
    put(name, platform::byteView("x"));
  EXPECT_TRUE(readOriginalBackupSet(fd.get()).empty());
  EXPECT_TRUE(scanOriginalBackupSet(fd.get()).empty());

  put(kUUID1 + ".isdata", validUnit());
  put(kUUID2 + ".missing", {});
  auto set = readOriginalBackupSet(fd.get());
  ASSERT_EQ(set.size(), 2u);
  // A data file maps to its bytes and a marker to an empty optional, so "was missing" stays
  // distinct from "has no record", where the key is absent.
  EXPECT_EQ(set[kUUID1], validUnit());
  EXPECT_FALSE(set[kUUID2].has_value());
  EXPECT_EQ(scanOriginalBackupSet(fd.get()), (std::set<std::string>{kUUID1, kUUID2}));

  // A scanCode of 0 means that the scan accepts the name. That happens for the one-byte marker:
  // the reader refuses it with 33, but the scan does not object to its content.
  struct Case {
    std::string name;
    platform::Bytes content;
    int readCode;
    int scanCode;
    std::string readMessage;
  };
  const std::string legacyRead = "This original-icon backup contains an incomplete legacy superset migration. Quillet "
                                 "preserved every record for explicit recovery and refused automatic restore.";
  // Each case adds one file to the valid pair planted above, so the first conflicts with the
  // existing .missing marker of the same UUID. The name ".kavro-ABC" fails while ".kavro-ABC.tmp"
  // was skipped: the prefix alone is not enough.
  const std::vector<Case> cases = {
      {kUUID2 + ".isdata", validUnit(), 32, 32, "The icon backup for " + kUUID2 + " contains conflicting records."},
      {kUUID3 + ".missing", {1}, 33, 0, "The missing-file marker for " + kUUID3 + " is invalid."},
      {"abcdef00-1111-4111-8111-111111111111.isdata", validUnit(), 13, 13, "An icon cache entry has an invalid UUID filename."},
      {kUUID3 + ".png", {}, 31, 31, "The icon backup directory contains an unexpected file."},
      {".kavro-ABC", {}, 31, 31, "The icon backup directory contains an unexpected file."},
      {".legacy-unsafe-v1-" + kUUID3 + ".missing", {}, 85, 85, legacyRead},
      {".legacy-unsafe-v1-nope.isdata", {}, 13, 13, "An icon cache entry has an invalid UUID filename."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, c.content);
    EXPECT_STORE_FAILURE(readOriginalBackupSet(fd.get()), c.readCode, c.readMessage);
    if (c.scanCode == 0) {
      EXPECT_NO_THROW(scanOriginalBackupSet(fd.get()));
    } else {
      EXPECT_STORE_FAILURE_CODE(scanOriginalBackupSet(fd.get()), c.scanCode);
    }
    // Removed before the next case, or its failure would hide the one being tested.
    std::filesystem::remove(directory / c.name);
  }
  put(".legacy-unsafe-v1-" + kUUID3 + ".isdata", {});
  // Same code as in the reader, but the message ends in "reuse" where the reader's ends in
  // "restore", so the two texts cannot be shared.
  EXPECT_STORE_FAILURE(scanOriginalBackupSet(fd.get()), 85,
                       "This original-icon backup contains an incomplete legacy superset migration. Quillet preserved "
                       "every record for explicit recovery and refused automatic reuse.");
}

TEST_F(OriginalBackupsTest, SetBoundsAreSixtyFourRecords) {
  for (unsigned i = 1; i <= 64; ++i) put(uuidNumber(i) + ".missing", {});
  EXPECT_EQ(readOriginalBackupSet(fd.get()).size(), 64u);
  put(uuidNumber(65) + ".missing", {});
  EXPECT_STORE_FAILURE(readOriginalBackupSet(fd.get()), 35, "The original icon cache backup contains too many entries.");
  EXPECT_STORE_FAILURE(scanOriginalBackupSet(fd.get()), 35, "The original icon cache backup contains too many entries.");
  // The directory now holds 66 files, too many and one of them misnamed. Code 31 wins over 35.
  put("stray", {});
  EXPECT_STORE_FAILURE_CODE(readOriginalBackupSet(fd.get()), 31);  // a per-name failure is reported first
}

// Reading digests must give the same answer whether or not the memo helps, and must leave no
// original's bytes in memory.
TEST_F(OriginalBackupsTest, DigestReaderKeepsNoOriginalsBytesOnlyTheDigestsOfUnchangedFiles) {
  using Digests = std::map<std::string, std::optional<std::string>>;
  put(kUUID1 + ".isdata", validUnit(1));
  put(kUUID3 + ".missing", {});
  put(kUUID2 + ".isdata", validUnit(2));
  // Waiting for the file written last is enough, since the others are older. Without the wait,
  // recent files would not be remembered and the count of 2 below would fail.
  waitUntilSettled(directory / (kUUID2 + ".isdata"));
  const Digests expected = {
      {kUUID1, platform::sha256Hex(validUnit(1))}, {kUUID2, platform::sha256Hex(validUnit(2))}, {kUUID3, std::nullopt}};
  {
    DigestMemoScope scope;
    EXPECT_EQ(readOriginalBackupDigests(fd.get()), expected);
    EXPECT_EQ(digestMemoStatistics().fileReadEntries, 0u) << "no original's bytes are remembered";
    EXPECT_EQ(digestMemoStatistics().digestEntries, 0u);
    EXPECT_EQ(memoisedBytes(validUnit(1)), nullptr);
    EXPECT_EQ(digestMemoStatistics().fileDigestEntries, 2u) << "only their digests, by file identity";
    EXPECT_EQ(readOriginalBackupDigests(fd.get()), expected);

    // Rewritten in place with as many bytes: a new identity, so the new digest and never the remembered one.
    ASSERT_EQ(validUnit(3).size(), validUnit(1).size());
    put(kUUID1 + ".isdata", validUnit(3));
    EXPECT_EQ(readOriginalBackupDigests(fd.get()).at(kUUID1), platform::sha256Hex(validUnit(3)));
    // The two entries are those of the second unit and of the first unit's former identity. The
    // rewritten file added none.
    EXPECT_EQ(digestMemoStatistics().fileDigestEntries, 2u) << "a file changed within the last second is not remembered";
  }
  EXPECT_EQ(digestMemoStatistics().fileDigestEntries, 0u) << "emptied with the memo when the scope closes";
}

TEST_F(OriginalBackupsTest, AnOriginalsDigestIsKeptForEqualBytesTheMemoHoldsAlready) {
  // The live entry still holds the original's bytes (a first install): read through the remembering reader, its
  // buffer takes the original's digest, so that hashing the live entry later finds it.
  writeFile(store / (kUUID1 + ".isdata"), validUnit(1), 0644, 65534, 65534);
  waitUntilSettled(store / (kUUID1 + ".isdata"));
  put(kUUID1 + ".isdata", validUnit(1));
  put(kUUID2 + ".isdata", validUnit(2));
  DigestMemoScope scope;
  // Brings the live bytes into the memo without hashing them, which is why the digest count is
  // still 0 afterwards.
  const auto live = readBoundedIconCacheFile(kUUID1 + ".isdata", storeFd.get(), kStoreUnitByteLimit, false);
  ASSERT_NE(memoisedBytes(validUnit(1)), nullptr);
  EXPECT_EQ(digestMemoStatistics().digestEntries, 0u);
  // The result is dropped on purpose: what matters is the side effect of attaching a digest to the
  // equal buffer already held. The second original matches no held buffer, so the count rises to 1
  // and not 2.
  readOriginalBackupDigests(fd.get());
  EXPECT_EQ(digestMemoStatistics().digestEntries, 1u) << "the original equal to the held live entry, only";
  EXPECT_EQ(memoisedBytes(validUnit(2)), nullptr);
  EXPECT_EQ(memoizedSHA256Hex(*live), platform::sha256Hex(validUnit(1)));
}

TEST(BuildMatch, RecordedBuildRules) {
  // With 1 as the first argument even two equal builds give notApplicable, so that argument is
  // judged before the builds are compared.
  EXPECT_EQ(matchRecordedOperatingSystemBuild(1, "23A344", "23A344"), OperatingSystemBuildMatch::notApplicable);
  EXPECT_EQ(matchRecordedOperatingSystemBuild(3, std::nullopt, "23A344"), OperatingSystemBuildMatch::notApplicable);
  EXPECT_EQ(matchRecordedOperatingSystemBuild(3, "", "23A344"), OperatingSystemBuildMatch::notApplicable);
  EXPECT_EQ(matchRecordedOperatingSystemBuild(2, "23A344", "23A344"), OperatingSystemBuildMatch::same);
  EXPECT_EQ(matchRecordedOperatingSystemBuild(3, "22A1", "23A344"), OperatingSystemBuildMatch::different);
}

// A UUID mapped to an empty optional and one not in the map at all are both accepted, even with an
// empty journal. A unit that is present needs a recorded digest equal to its own.
TEST(LiveEntryDigest, MatchesEitherRecordedDigestAndAcceptsAnAbsentUnit) {
  IconCacheRolloverJournal journal;
  const platform::Bytes live = validUnit(3);
  const std::string digest = memoizedSHA256Hex(live);
  std::map<std::string, std::optional<platform::Bytes>> entries = {{kUUID1, live}, {kUUID2, std::nullopt}};
  EXPECT_TRUE(liveEntryMatchesExpectedDigest(kUUID2, entries, journal));
  EXPECT_TRUE(liveEntryMatchesExpectedDigest(kUUID3, entries, journal));
  EXPECT_FALSE(liveEntryMatchesExpectedDigest(kUUID1, entries, journal));
  journal.restorableOldLiveSHA256[kUUID1] = hexDigest('0');
  journal.oldOriginalSHA256[kUUID1] = digest;
  // The first recorded digest differs and the second matches, which is enough. Changing the second
  // as well makes the check fail.
  EXPECT_TRUE(liveEntryMatchesExpectedDigest(kUUID1, entries, journal));
  journal.oldOriginalSHA256[kUUID1] = hexDigest('1');
  EXPECT_FALSE(liveEntryMatchesExpectedDigest(kUUID1, entries, journal));
}

TEST(DigestMemo, MemoisesOnlyInsideScopesAndNotWhileSuspended) {
  const platform::Bytes data = validUnit(7);
  EXPECT_EQ(memoizedSHA256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  memoizedSHA256Hex(data);
  EXPECT_EQ(digestMemoStatistics().digestEntries, 0u);
  {
    DigestMemoScope scope;
    const std::string first = memoizedSHA256Hex(data);
    EXPECT_EQ(digestMemoStatistics().digestEntries, 1u);
    EXPECT_EQ(memoizedSHA256Hex(data), first);
    {
      DigestMemoSuspension suspension;
      // The bytes are new to the memo, so without the suspension the count would rise to 2.
      memoizedSHA256Hex(validUnit(8));
      EXPECT_EQ(digestMemoStatistics().digestEntries, 1u);
    }
  }
  EXPECT_EQ(digestMemoStatistics().digestEntries, 0u);
  // Closes a scope that was never opened. A negative depth would make the next scope open at zero
  // or below and remember nothing.
  endDigestMemoScope();
  EXPECT_EQ(digestMemoStatistics().scopeDepth, 0) << "the depth never goes below zero";
  platform::Bytes a(2048, 0), b(2048, 0);
  b[1] = 1;  // offset 1 is not sampled when the step is 4
  // Proves that the collision is real: with a step of 4 the sampled offsets are 0, 4, 8 and so on,
  // so the change at 1 is missed. Otherwise the comparison below would show nothing about equal
  // hashes.
  EXPECT_EQ(digestMemoKeyHash(a), digestMemoKeyHash(b));
  DigestMemoScope scope;
  EXPECT_NE(memoizedSHA256Hex(a), memoizedSHA256Hex(b)) << "equal hashes are still compared byte for byte";
}

// Passes different bytes under one identity, which real files should not do, because the returned
// digest then reveals whether the bytes were hashed or the identity was looked up.
TEST(DigestMemo, AFileDigestIsServedByIdentityOnlyForASettledFileAndOnlyInsideAScope) {
  const platform::Bytes first = validUnit(1);
  const platform::Bytes second = validUnit(2);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  FileReadIdentity settled;
  settled.device = 1;
  settled.inode = 2;
  settled.size = static_cast<std::int64_t>(first.size());
  settled.modification = settled.change = now - 10;
  // Stamped ahead of the clock, the second identity stays unsettled however slowly this test runs (one stamped
  // "now" turns settled when the clock passes the next second).
  FileReadIdentity fresh = settled;
  // A different inode keeps this identity apart from the settled one, so neither can answer for
  // the other.
  fresh.inode = 3;
  fresh.modification = fresh.change = now + 3600;
  const std::string firstDigest = platform::sha256Hex(first);
  const std::string secondDigest = platform::sha256Hex(second);

  EXPECT_EQ(fileSHA256HexKeepingNoBytes(first, settled), firstDigest);
  EXPECT_EQ(fileSHA256HexKeepingNoBytes(second, settled), secondDigest) << "nothing is remembered without a scope";
  DigestMemoScope scope;
  EXPECT_EQ(fileSHA256HexKeepingNoBytes(first, settled), firstDigest);
  // The identity of a settled file stands for its bytes: read again under it they are not hashed again (other
  // bytes under the same identity show it).
  EXPECT_EQ(fileSHA256HexKeepingNoBytes(second, settled), firstDigest);
  // A file changed within the last second (or stamped ahead of the clock) may have been rewritten within one
  // timestamp tick under an unchanged identity: its bytes are always hashed.
  EXPECT_EQ(fileSHA256HexKeepingNoBytes(first, fresh), firstDigest);
  // The same call under the settled identity returned the first digest. Here the second comes
  // back, so the unsettled identity was neither stored nor looked up, and the single entry counted
  // next is the settled one.
  EXPECT_EQ(fileSHA256HexKeepingNoBytes(second, fresh), secondDigest);
  EXPECT_EQ(digestMemoStatistics().fileDigestEntries, 1u);
  EXPECT_EQ(digestMemoStatistics().digestEntries, 0u) << "no bytes were kept to look digests up by";
  {
    DigestMemoSuspension suspension;
    // The memo still holds the first digest for this identity, so getting the second shows that a
    // suspension also stops lookups, not just storing.
    EXPECT_EQ(fileSHA256HexKeepingNoBytes(second, settled), secondDigest) << "a suspension bypasses the memo";
  }
}

}  // namespace
}  // namespace quillet::helper::test
