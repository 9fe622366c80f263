// Disjoint retirement: a legacy or obsolete transaction whose entries the application no longer renders is
// sealed and moved whole into the retired-archive root; a repeated retirement confirms the archive. Refusals
// leave the transaction and the archive root as found, and no path writes the live store.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "FaultInjectionEnv.h"
#include "IconCacheEngineSupport.h"
#include "platform/Crypto.h"
#include "helper/records/BackupDirectories.h"
#include "helper/records/OriginalBackups.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"

namespace quillet::helper::test {
namespace {

// Passed to makeStore in place of the default build, so the transaction that Bed installs looks
// like one left by another macOS build. That is what makes it eligible for obsolete retirement.
const std::string kOtherBuild = "24A100";

// Snapshots a directory tree as relative path to file bytes, so that map equality shows a missing,
// added or changed file at once. The error_code overload yields an empty map for a directory that
// does not exist, so equality alone does not prove existence; the tests check that separately.
// Empty subdirectories and file modes do not show up either.
std::map<std::string, platform::Bytes> filesOf(const std::filesystem::path& directory) {
  std::map<std::string, platform::Bytes> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, error)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(directory).string()] = readFile(entry.path());
  }
  return files;
}

// The picture of originalUnit(index) in header layout 0 (byte for byte originalUnit(index)) or another layout.
platform::Bytes tabulated(unsigned index, std::size_t layout) {
  platform::storeunit::UnitImage image;
  image.logicalWidth = 1;
  image.logicalHeight = 1;
  image.scale = 1;
  // One pixel of four bytes, with the index in the first: tabulated(3, 1) holds 03 01 40 FF. The
  // layout changes only how the unit is laid out, so two layouts give the same picture with
  // different digests.
  image.pixels = platform::Bytes{static_cast<std::uint8_t>(index), 0x01, 0x40, 0xFF};
  return platform::storeunit::makeTabulatedUnit(layout, 1, image);
}

// Entries 1 and 2 belong to the old transaction; 3 and 4 are what the application renders now (live as rendered).
struct Bed {
  // The body can use tree and uuids because their in-class initialisers have already run. Only
  // uuids[0] and uuids[1] are installed, which leaves a committed, manifested transaction for them
  // and the live entries of the other two as materialised.
  Bed() {
    materialize(tree, uuids);
    IconCacheStore store = tree.makeStore();
    store.installBatch(desiredRequest({uuids[0], uuids[1]}), kBundle, kGeneration, 1);
  }
  // Without its manifest the installed transaction counts as legacy: just the backups remain to
  // identify it. Tests of the obsolete variant must not call this.
  void makeLegacy() const { std::filesystem::remove(tree.transaction() / kTransactionManifestName); }
  // Indexes are zero-based but unit numbers start at one, so uuids[2] pairs with originalUnit(3).
  // These bytes equal the live ones, so a retirement given this map passes the comparison with the
  // store.
  std::map<std::string, platform::Bytes> current() const {
    return {{uuids[2], originalUnit(3)}, {uuids[3], originalUnit(4)}};
  }
  std::filesystem::path archiveRoot() const { return tree.quillet() / kRetiredArchiveRootName; }
  // The archive name comes from the bundle and the retired UUID set alone. A repeat with other
  // current entries or another generation therefore finds the same archive and is refused on its
  // contents, not treated as a new retirement.
  std::filesystem::path archive() const {
    return archiveRoot() / retiredLegacyArchiveIdentifier(kBundle, {uuids[0], uuids[1]});
  }
  // The legacy variant passes no generation and no live authentication. An empty expected list
  // stands for the default pair, so this helper cannot be used to request an empty set.
  void retireLegacy(std::map<std::string, platform::Bytes> entries, std::vector<std::string> expected = {}) const {
    IconCacheStore store = tree.makeStore();
    if (expected.empty()) expected = {uuids[0], uuids[1]};
    store.retireDisjointTransaction(kBundle, expected, std::move(entries), false, std::nullopt);
  }
  // The obsolete variant differs from the legacy one in two ways: the store runs as kOtherBuild,
  // and a generation is passed that must equal the one recorded at installation.
  void retireObsolete(std::map<std::string, platform::Bytes> entries, bool authenticate,
                      const std::string& generation = kGeneration) const {
    IconCacheStore store = tree.makeStore(kOtherBuild);
    store.retireDisjointTransaction(kBundle, {uuids[0], uuids[1]}, std::move(entries), authenticate, generation);
  }

  EngineTree tree{"/dev/shm"};
  std::vector<std::string> uuids = entryUUIDs(4);
};

// Inheriting from Bed gives each test its own tree and lets it use the members directly. Tests
// that loop over cases build further Bed objects so that no case sees the changes of another.
class DisjointRetirementTest : public ::testing::Test, public Bed {
 protected:
  void SetUp() override { QUILLET_REQUIRE_ROOT(); }
};

TEST_F(DisjointRetirementTest, LegacyTransactionIsMovedWholeAndARepeatConfirmsTheArchive) {
  makeLegacy();
  // Taken after makeLegacy, so the transaction manifest is not among the records the archive is
  // expected to hold.
  const auto records = filesOf(tree.transaction());
  const auto live = filesOf(tree.store());
  retireLegacy(current());
  EXPECT_FALSE(std::filesystem::exists(tree.transaction()));
  auto archived = filesOf(archive());
  ASSERT_TRUE(archived.contains(kRetiredLegacyManifestName));
  // The sealed manifest is the one file that retirement adds. With it erased, the comparison below
  // fails if any original record was lost, altered or joined by another file.
  archived.erase(kRetiredLegacyManifestName);
  EXPECT_EQ(archived, records) << "the archive preserves every record unchanged";
  struct stat status {};
  ASSERT_EQ(::stat(archive().c_str(), &status), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so the
  // archive directory must be open to its owner alone and carry no special bit.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(filesOf(tree.store()), live) << "retirement never writes the live store";

  // The snapshot covers the whole archive root, not just this archive, so a repeat that created a
  // second archive beside the first would be noticed too.
  const auto sealed = filesOf(archiveRoot());
  EXPECT_NO_THROW(retireLegacy(current())) << "the retry confirms the archive";
  EXPECT_EQ(filesOf(archiveRoot()), sealed);
  // The same images in other bytes than those recorded: the recorded current digests differ.
  EXPECT_STORE_FAILURE(retireLegacy({{uuids[2], tabulated(3, 1)}, {uuids[3], originalUnit(4)}}), 98,
                       "The retired legacy archive does not match the requested UUID set.");
  // A restore finds nothing to restore; the inventory no longer lists the transaction.
  IconCacheStore store = tree.makeStore();
  EXPECT_TRUE(store.inventoryTransactions().empty());
}

// The first call moves the transaction; the later ones find only the archive. The generation has
// to be checked against what the archive recorded, since no active transaction is left to compare
// with.
TEST_F(DisjointRetirementTest, ObsoleteTransactionOfAnotherBuildIsRetiredAndItsGenerationIsCheckedOnRetry) {
  const auto live = filesOf(tree.store());
  retireObsolete(current(), false);
  EXPECT_FALSE(std::filesystem::exists(tree.transaction()));
  // An obsolete transaction still has its own manifest, and it travels with the other records. In
  // the legacy case there is none to move.
  EXPECT_TRUE(std::filesystem::exists(archive() / kTransactionManifestName));
  EXPECT_NO_THROW(retireObsolete(current(), false));
  // The wrong generation still leads to the same archive path, so the answer is a mismatch (98)
  // and not the missing-transaction failure (23).
  EXPECT_STORE_FAILURE(retireObsolete(current(), false, std::string(64, 'e')), 98,
                       "The retired obsolete archive does not match the expected application generation.");
  EXPECT_EQ(filesOf(tree.store()), live);
}

// The temporary file of a crashed manifest publication blocks the obsolete proof while the transaction is only
// inspected, but the retirement (under the global lock) removes it first instead of refusing for ever.
TEST_F(DisjointRetirementTest, AnUnpublishedTemporaryFileOfACrashedRetirementIsSettledByTheRepeat) {
  // A lone opening brace is what a manifest write cut off after its first byte would leave.
  writeFile(tree.transaction() / ".kavro-retired-legacy.tmp", platform::Bytes{'{'});
  IconCacheStore inspector = tree.makeStore(kOtherBuild);
  EXPECT_STORE_FAILURE(inspector.inspectTransaction(kBundle), 91,
                       "The obsolete icon transaction contains unresolved recovery records and cannot be retired.");
  retireObsolete(current(), false);
  EXPECT_FALSE(std::filesystem::exists(tree.transaction()));
  // The transaction directory moves as a whole, so a temporary file that had not been removed
  // beforehand would turn up here.
  EXPECT_FALSE(std::filesystem::exists(archive() / ".kavro-retired-legacy.tmp"));
}

// Live authentication: the stored units are recorded (not the rendered ones) when they are compatible.
TEST_F(DisjointRetirementTest, LiveAuthenticationRecordsTheStoredUnitsAndRefusesAnIncompatibleOne) {
  // Layout 0 is byte for byte originalUnit(3), and both calls below render the same bytes for this
  // entry. The outcome of each call therefore depends on uuids[3] alone.
  tree.writeLive(uuids[2], tabulated(3, 0));
  {
    // A rendered Tahoe flat unit over a stored layered unit on a build outside the Tahoe rule.
    platform::storeunit::UnitImage image;
    image.logicalWidth = 1;
    image.logicalHeight = 1;
    image.scale = 1;
    image.pixels = platform::Bytes(8, 0x11);
    const std::string section = "BOMStore-layers";
    // The view only points into section, which is why the name is held in a local string that
    // outlives the call.
    tree.writeLive(uuids[3], platform::storeunit::makeTahoeLayeredUnit(
                                 image, platform::ByteView(reinterpret_cast<const std::uint8_t*>(section.data()),
                                                           section.size())));
    image.pixels = platform::Bytes(4, 0x11);
    const auto before = filesOf(tree.transaction());
    EXPECT_STORE_FAILURE(retireObsolete({{uuids[2], tabulated(3, 0)}, {uuids[3], platform::storeunit::makeTahoeFlatUnit(image)}},
                                        true),
                         15,
                         "A rendered current-generation icon does not match its authenticated live IconServices slot. "
                         "Quillet preserved the obsolete transaction.");
    // The refusal must leave the transaction intact for another reason as well: the successful
    // retirement further down uses the same one.
    EXPECT_EQ(filesOf(tree.transaction()), before);
    EXPECT_FALSE(std::filesystem::exists(archiveRoot()));
  }
  // The stored unit differs in bytes from the rendered one but is a compatible slot: the stored bytes count.
  const platform::Bytes stored = tabulated(4, 0);
  tree.writeLive(uuids[3], stored);
  // The live unit shows picture 4 while the application renders picture 9, so their first pixel
  // bytes are 04 and 09. With authentication on, the slot is accepted as compatible even though
  // the bytes differ.
  retireObsolete({{uuids[2], tabulated(3, 0)}, {uuids[3], tabulated(9, 0)}}, true);
  const auto manifest = decodeRetiredLegacyArchiveManifest(readFile(archive() / kRetiredLegacyManifestName));
  // The expected digest is that of the stored unit. Had the rendered bytes been recorded, the
  // manifest would hold the digest of tabulated(9, 0) and this comparison would fail.
  EXPECT_EQ(manifest.currentEntrySHA256.at(uuids[3]), platform::sha256HexString(platform::sha256(stored)));
}

// Every refusal, one row each: the layout, the call, the exact failure; the transaction directory and the live
// store stay as they were and no archive appears.
TEST_F(DisjointRetirementTest, RefusalsTable) {
  // arrange runs before the snapshots and call after them. Whatever arrange changes belongs to the
  // baseline, and anything call changes on disk counts as a failure.
  struct Row {
    const char* what;
    std::function<void(Bed&)> arrange;
    std::function<void(Bed&)> call;
    std::int64_t code;
    std::string message;
  };
  auto legacy = [](Bed& t) { t.makeLegacy(); };
  auto retireLegacyNow = [](Bed& t) { t.retireLegacy(t.current()); };
  const std::vector<Row> rows = {
      {"expected and current sets overlap", legacy,
       [](Bed& t) { t.retireLegacy({{t.uuids[1], originalUnit(2)}, {t.uuids[2], originalUnit(3)}}); },
       85, "The expected retired and current application cache UUID sets overlap. Quillet preserved the transaction."},
      {"live authentication in the legacy variant", legacy,
       [](Bed& t) {
         // No generation is passed, which selects the legacy variant; the authentication flag is
         // the only thing wrong with this request.
         IconCacheStore store = t.tree.makeStore();
         store.retireDisjointTransaction(kBundle, {t.uuids[0], t.uuids[1]}, t.current(), true, std::nullopt);
       },
       85, "Helper-authenticated live retirement proof is supported only for obsolete manifested transactions."},
      {"a committed schema-3 transaction through legacy clean-up", [](Bed&) {}, retireLegacyNow, 91,
       "A current manifested icon cache transaction cannot be retired through legacy cleanup."},
      {"a legacy transaction with a pending install journal",
       [](Bed& t) {
         t.makeLegacy();
         writeFile(t.tree.transaction() / kInstallJournalName,
                   encodeInstallJournal([&] {
                     // The journal is filled by a lambda called on the spot. Each entry gets a
                     // pre-write and a desired digest of 64 hex characters, the length of a
                     // SHA-256 in text form, and the two differ.
                     auto journal = makeJournal<IconCacheInstallJournal>(kBundle, {t.uuids[0], t.uuids[1]}, kBuild, kGeneration);
                     for (const auto& uuid : journal.entryUUIDs) {
                       journal.preWriteEntrySHA256[uuid] = std::string(64, 'c');
                       journal.desiredEntrySHA256[uuid] = std::string(64, 'd');
                     }
                     return journal;
                   }()));
       },
       retireLegacyNow, 91, "This icon cache transaction has durable manifested state and cannot be retired as legacy."},
      {"a legacy transaction beside the completed-restore receipt",
       [](Bed& t) {
         t.makeLegacy();
         writeFile(t.tree.transaction() / kRestoreCompletionReceiptName, restoreCompletionReceiptText());
       },
       retireLegacyNow, 91, "This icon cache transaction has durable manifested state and cannot be retired as legacy."},
      {"a legacy transaction with a missing marker",
       [](Bed& t) {
         t.makeLegacy();
         // The backup of uuids[1] is swapped for an empty marker. Both UUIDs are still accounted
         // for, but only one has original bytes to keep, so the backup is not complete.
         std::filesystem::remove(t.tree.transaction() / (t.uuids[1] + ".isdata"));
         writeFile(t.tree.transaction() / (t.uuids[1] + ".missing"), platform::Bytes{});
       },
       retireLegacyNow, 85, "The legacy icon transaction does not contain one complete authoritative backup for every UUID."},
      {"a legacy manifest naming another set than its backups",
       [](Bed& t) {
         // This schema-1 manifest replaces the installed one under the same name, so makeLegacy is
         // not needed. It names uuids[0] only, while the directory holds backups for both entries.
         IconCacheBackupTransactionManifest manifest;
         manifest.schemaVersion = 1;
         manifest.bundleIdentifier = kBundle;
         manifest.entryUUIDs = {t.uuids[0]};
         manifest.operatingSystemBuild.reset();
         manifest.targetGenerationIdentifier.reset();
         writeFile(t.tree.transaction() / kTransactionManifestName, encodeTransactionManifest(manifest));
       },
       retireLegacyNow, 85, "The legacy icon transaction does not contain one complete authoritative backup for every UUID."},
      {"an expected set other than the transaction's", legacy,
       [](Bed& t) { t.retireLegacy(t.current(), {t.uuids[0]}); }, 85,
       "The inspected cache UUID set no longer matches the Helper transaction. Quillet preserved every original."},
      {"a current entry gone from the store",
       [](Bed& t) {
         t.makeLegacy();
         t.tree.removeLive(t.uuids[3]);
       },
       retireLegacyNow, 19, "A current-generation icon cache entry is missing. Quillet preserved the legacy transaction."},
      {"a current entry with another image",
       [](Bed& t) {
         t.makeLegacy();
         // Here the picture itself differs, not just its layout, so the refusal concerns the
         // pixels (94) and comes before any archive digest is compared.
         t.tree.writeLive(t.uuids[3], desiredUnit(4, 0x07));
       },
       retireLegacyNow, 94,
       "A current-generation icon cache entry does not match the application's authoritative rendered pixels. "
       "Quillet preserved the legacy transaction."},
      {"no transaction and no archive",
       [](Bed& t) { std::filesystem::remove_all(t.tree.transaction()); }, retireLegacyNow, 23,
       "No complete legacy icon cache transaction or matching retirement archive is available."},
      {"an obsolete transaction of another generation", [](Bed&) {},
       [](Bed& t) { t.retireObsolete(t.current(), false, std::string(64, 'e')); }, 91,
       "Only a complete committed schema-3 transaction from another macOS cache generation can be retired through "
       "obsolete cleanup."},
      {"an obsolete transaction with an unsafe-legacy record",
       [](Bed& t) {
         writeFile(t.tree.transaction() / (std::string(kLegacyUnsafePrefix) + t.uuids[0] + ".missing"), platform::Bytes{});
       },
       [](Bed& t) { t.retireObsolete(t.current(), false); }, 91,
       "The obsolete icon transaction contains unresolved recovery records and cannot be retired."},
      {"an obsolete transaction of this very build", [](Bed&) {},
       [](Bed& t) {
         // The default store has the build that installed the transaction. UUID set, entries and
         // generation all match, so the build alone rules out obsolete retirement.
         IconCacheStore store = t.tree.makeStore();
         store.retireDisjointTransaction(kBundle, {t.uuids[0], t.uuids[1]}, t.current(), false, kGeneration);
       },
       91,
       "Only a complete committed schema-3 transaction from another macOS cache generation can be retired through "
       "obsolete cleanup."},
      {"a live-authenticated current entry gone from the store",
       [](Bed& t) { t.tree.removeLive(t.uuids[2]); },
       [](Bed& t) { t.retireObsolete(t.current(), true); }, 19,
       "A current-generation icon cache entry is missing. Quillet preserved the obsolete transaction."},
  };
  for (const Row& row : rows) {
    // Each row gets a fresh bed; the one inherited by the fixture is not touched here.
    Bed bed;
    row.arrange(bed);
    const auto records = filesOf(bed.tree.transaction());
    const auto live = filesOf(bed.tree.store());
    try {
      row.call(bed);
      // ADD_FAILURE does not end the test, so the checks after the catch still report what an
      // unexpected success changed.
      ADD_FAILURE() << row.what << ": the retirement succeeded";
    } catch (const IconCacheStoreFailure& failure) {
      EXPECT_EQ(failure.code(), row.code) << row.what << ": " << failure.message();
      EXPECT_EQ(failure.message(), row.message) << row.what;
    }
    EXPECT_EQ(filesOf(bed.tree.transaction()), records) << row.what;
    EXPECT_EQ(filesOf(bed.tree.store()), live) << row.what;
    // No arrangement creates the archive root, so its absence shows that the refusal came before
    // any archive was begun.
    EXPECT_FALSE(std::filesystem::exists(bed.archiveRoot())) << row.what;
  }
}

// Current entries that another transaction owns are refused before anything is written.
TEST_F(DisjointRetirementTest, CurrentEntriesOwnedByAnotherTransactionAreRefused) {
  makeLegacy();
  IconCacheStore other = tree.makeStore();
  other.installBatch(desiredRequest({uuids[3]}), "other.App", kGeneration, 1);
  // The other application's install replaced the live unit of uuids[3]. Putting originalUnit(4)
  // back makes the rendered and live pixels agree, so the call is not refused with 94 and only the
  // ownership conflict (98) remains.
  tree.writeLive(uuids[3], originalUnit(4));
  const auto records = filesOf(tree.transaction());
  EXPECT_STORE_FAILURE_CODE(retireLegacy(current()), 98);
  EXPECT_EQ(filesOf(tree.transaction()), records);
}

// An interruption after the manifest: restores are refused until the same retirement is repeated, which moves it.
// An interruption after the move: the repeat confirms the archive.
TEST_F(DisjointRetirementTest, InterruptedRetirementsAreCompletedByRepeatingThem) {
  makeLegacy();
  {
    IconCacheStore store = tree.makeStore();
    // The flag belongs to this one store object. The later calls make new stores and so run
    // without the interruption.
    store.injectedInterruptionAfterLegacyArchiveManifest = true;
    EXPECT_STORE_FAILURE(store.retireDisjointTransaction(kBundle, {uuids[0], uuids[1]}, current(), false, std::nullopt),
                         96, "A test-injected interruption occurred after legacy archive manifest publication.");
  }
  // At this point the sealed manifest lies inside the transaction, which has not moved yet. The
  // refusals below depend on that state, hence the fatal assertion.
  ASSERT_TRUE(std::filesystem::exists(tree.transaction() / kRetiredLegacyManifestName));
  EXPECT_STORE_FAILURE(tree.makeStore().restoreTransaction(kBundle, kGeneration, std::nullopt), 98,
                       "A legacy retirement is pending. Retry that exact retirement before restoring or reusing this "
                       "transaction.");
  // A different retirement of the same transaction (the same image in other bytes) does not match the pending
  // manifest.
  EXPECT_STORE_FAILURE(retireLegacy({{uuids[2], tabulated(3, 1)}, {uuids[3], originalUnit(4)}}), 98,
                       "The pending legacy archive manifest does not match the validated transaction.");
  retireLegacy(current());
  EXPECT_FALSE(std::filesystem::exists(tree.transaction()));
  EXPECT_TRUE(std::filesystem::exists(archive() / kRetiredLegacyManifestName));
  // The archive keeps owning its entries: another application cannot take them over.
  IconCacheStore store = tree.makeStore();
  // uuids[0] is now found only in the archive, so this refusal shows that ownership is looked up
  // there as well as among active transactions.
  EXPECT_STORE_FAILURE_CODE(store.installBatch(desiredRequest({uuids[0]}), "second.App", kGeneration, 1), 98);
}

TEST_F(DisjointRetirementTest, AnInterruptionAfterTheMoveIsConfirmedByTheRepeat) {
  makeLegacy();
  {
    IconCacheStore store = tree.makeStore();
    store.injectedInterruptionAfterLegacyArchiveRename = true;
    EXPECT_STORE_FAILURE(store.retireDisjointTransaction(kBundle, {uuids[0], uuids[1]}, current(), false, std::nullopt),
                         96, "A test-injected interruption occurred after legacy archive publication.");
  }
  EXPECT_FALSE(std::filesystem::exists(tree.transaction()));
  // The transaction is gone, so the repeat has only the archive to go by and must leave it byte
  // for byte the same.
  const auto sealed = filesOf(archiveRoot());
  EXPECT_NO_THROW(retireLegacy(current()));
  EXPECT_EQ(filesOf(archiveRoot()), sealed);
}

// A power cut between the syncs of the archive root and the backup root leaves the transaction in both: the
// archive, and a copy of it (the same files, or the same bytes) under the transaction's name, perhaps already
// partly removed by an earlier settlement. The repeated retirement removes the copy and keeps the archive; a
// transaction that is not such a copy stays, and so does the archive.
TEST_F(DisjointRetirementTest, TheSameTransactionInBothRootsIsSettledByTheRepeatKeepingTheArchive) {
  namespace fs = std::filesystem;
  enum class Copy { bytes, sameFiles, withoutARecord, empty, aRecordChanged, withoutTheSeal, anExtraFile };
  struct Case {
    const char* name;
    Copy copy;
    int refusal;  // 0: settled
  };
  // A leftover is settled when it holds nothing the archive lacks: missing records, or no files at
  // all, are acceptable. Records without the sealed manifest are refused although each one
  // matches, as is a changed or an additional file.
  const Case cases[] = {
      {"a copy of every file", Copy::bytes, 0},
      {"the same files under both names", Copy::sameFiles, 0},
      {"a copy missing a record", Copy::withoutARecord, 0},
      {"an empty transaction folder", Copy::empty, 0},
      {"a copy with a record changed", Copy::aRecordChanged, 98},
      {"the records without the sealed manifest", Copy::withoutTheSeal, 98},
      {"a copy with a file the archive lacks", Copy::anExtraFile, 85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    bed.makeLegacy();
    bed.retireLegacy(bed.current());
    ASSERT_FALSE(fs::exists(bed.tree.transaction()));
    const auto archived = filesOf(bed.archiveRoot());
    const fs::path copy = bed.tree.transaction();
    ASSERT_TRUE(fs::create_directory(copy));
    // Sets mode 0700 whatever the umask, the same mode the archive directory has.
    fs::permissions(copy, fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(bed.archive())) {
      const fs::path target = copy / entry.path().filename();
      const std::string name = entry.path().filename().string();
      // Leaving the loop before the first file is created gives the empty folder.
      if (c.copy == Copy::empty) break;
      if (c.copy == Copy::withoutARecord && name == bed.uuids[0] + ".isdata") continue;
      if (c.copy == Copy::withoutTheSeal && name == kRetiredLegacyManifestName) continue;
      // Hard links put the same inodes under both names, as when one directory is reachable from
      // both roots. The other cases need real copies: changing a linked file would change the
      // archive too.
      if (c.copy == Copy::sameFiles)
        fs::create_hard_link(entry.path(), target);
      else
        fs::copy_file(entry.path(), target);
    }
    if (c.copy == Copy::aRecordChanged) {
      platform::Bytes changed = readFile(copy / (bed.uuids[1] + ".isdata"));
      // Flipping the lowest bit of the last byte, for example FF to FE, keeps the file's length,
      // so only a comparison of contents can tell the record from the archived one.
      changed.back() ^= 0x01;
      writeFile(copy / (bed.uuids[1] + ".isdata"), changed);
    }
    if (c.copy == Copy::anExtraFile) writeFile(copy / (bed.uuids[2] + ".isdata"), originalUnit(3));
    // Taken after the alterations above, so a refusal is checked against the leftover exactly as
    // the retirement found it.
    const auto copied = filesOf(copy);
    const auto live = filesOf(bed.tree.store());
    if (c.refusal == 0) {
      EXPECT_NO_THROW(bed.retireLegacy(bed.current()));
      EXPECT_FALSE(fs::exists(copy));
      EXPECT_NO_THROW(bed.retireLegacy(bed.current())) << "the confirmation";
    } else {
      EXPECT_STORE_FAILURE_CODE(bed.retireLegacy(bed.current()), c.refusal);
      EXPECT_EQ(filesOf(copy), copied) << "a transaction that is not a copy of the archive stays as found";
    }
    EXPECT_EQ(filesOf(bed.archiveRoot()), archived) << "the archive stays as it was";
    EXPECT_EQ(filesOf(bed.tree.store()), live);
  }
}

// In-process crash sweep with power loss: a retirement crashed at every durable point, then everything not yet
// synced undone. The live store is untouched, the transaction is active or archived (never lost, never both),
// and the same retirement repeated completes and keeps every original.
TEST(DisjointRetirementCrashSweep, CrashAtEveryPointThenPowerLossIsCompletedByTheRepeat) {
  // This is a plain TEST without the fixture, so the root requirement has to be stated here.
  QUILLET_REQUIRE_ROOT();
  for (const bool obsolete : {false, true}) {
    auto arrange = [&](Bed& bed) {
      if (!obsolete) bed.makeLegacy();
    };
    auto retire = [&](Bed& bed) {
      if (obsolete)
        bed.retireObsolete(bed.current(), false);
      else
        bed.retireLegacy(bed.current());
    };
    std::int64_t total = 0;
    {
      Bed bed;
      arrange(bed);
      // Tracking starts after the bed is arranged, so the points counted belong to the retirement
      // and not to the installation before it.
      faults::beginTracking((bed.tree.root() / ".stash").string());
      retire(bed);
      total = faults::pointCount();
      faults::endTracking();
    }
    // If the dry run counted no points, the loop below would not run and the sweep would pass
    // without testing anything.
    ASSERT_GT(total, 5);
    // Points are counted from one and the last is included. With a total of 12, twelve new beds
    // are crashed, at points 1 to 12, for each variant.
    for (std::int64_t point = 1; point <= total; ++point) {
      const std::string where = std::string(obsolete ? "obsolete" : "legacy") + " crash at point " + std::to_string(point);
      Bed bed;
      arrange(bed);
      const auto live = filesOf(bed.tree.store());
      const auto records = filesOf(bed.tree.transaction());
      faults::beginTracking((bed.tree.root() / ".stash").string());
      faults::arm(point, faults::Action::crash);
      EXPECT_ANY_THROW(retire(bed)) << where;
      // The writes not yet synced are undone while tracking is still on. The checks that follow
      // see what would be on disk after the power cut, not what the process had written.
      faults::dropUnsyncedState();
      faults::endTracking();
      EXPECT_EQ(filesOf(bed.tree.store()), live) << where;
      const bool active = std::filesystem::exists(bed.tree.transaction());
      const bool archived = std::filesystem::exists(bed.archive());
      // The two flags must differ: both true means the transaction exists twice, both false means
      // the originals are gone. The message names which of the two happened.
      ASSERT_NE(active, archived) << where << (active ? ": active and archived" : ": lost");
      ASSERT_NO_THROW(retire(bed)) << where << ": the repeat";
      ASSERT_FALSE(std::filesystem::exists(bed.tree.transaction())) << where;
      auto sealed = filesOf(bed.archive());
      // As in the uninterrupted test, the sealed manifest is the only permitted addition. The
      // comparison is with the records taken before the crash, so a loss in either attempt is
      // seen.
      sealed.erase(kRetiredLegacyManifestName);
      EXPECT_EQ(sealed, records) << where << ": the archive does not hold every record unchanged";
      // A third call, now that only the archive is left, checks that a retirement finished after a
      // crash can be confirmed like any other.
      EXPECT_NO_THROW(retire(bed)) << where << ": the confirmation";
      EXPECT_EQ(filesOf(bed.tree.store()), live) << where;
    }
  }
}

}  // namespace
}  // namespace quillet::helper::test
