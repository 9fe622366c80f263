/*
 * Exercises the sealing of old backup transactions into retired archives and the inventory that
 * works out which entry UUIDs each backup transaction owns. Retirement runs in a fixed order:
 * digest the records, write the manifest beside them, validate both, then move the whole directory
 * under the archive root. The inventory tests build on the same fixture, lay out transactions in
 * two namespaces and compare the claims read from originals, markers, journals, manifests and
 * receipts. Inventory results are cached by file stamps in state that outlives a single call, so
 * several tests count full scans and list the cache keys.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "HelperTestSupport.h"
#include "helper/iconcache/DigestMemo.h"
#include "helper/records/BackupDirectories.h"
#include "helper/records/OwnershipInventory.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RetiredLegacyArchive.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"
#include "platform/Logger.h"

namespace quillet::helper::test {
namespace {

class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLET_REQUIRE_ROOT();
    // The scan cache is shared by the tests of one process; entries left by an earlier test would
    // upset the key lists asserted here.
    clearOwnershipScanCache();
  }
  // A transaction directory <namespace>/IconCacheBackups/<bundle> holding originals of the UUIDs.
  std::filesystem::path makeTransaction(const char* space, const std::string& bundle, const std::vector<std::string>& uuids) {
    // The levels are made one by one so that mode 0700 is asked for on all of them, not just on
    // the last. Calling this again for a namespace that already exists adds a further bundle to
    // it.
    tree.makeDirectory(std::string("Library/Application Support/") + space, 0700);
    tree.makeDirectory(std::string("Library/Application Support/") + space + "/IconCacheBackups", 0700);
    auto directory =
        tree.makeDirectory(std::string("Library/Application Support/") + space + "/IconCacheBackups/" + bundle, 0700);
    // The first character of the UUID seeds the content, so a test can recompute the expected
    // bytes from the UUID alone.
    for (const auto& uuid : uuids) writeFile(directory / (uuid + ".isdata"), validUnit(uuid[0]));
    return directory;
  }
  // A directory descriptor goes on naming the same directory after a rename, which matters because
  // publishing moves the directory while it is open.
  UniqueFd openDirectory(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // The units that replace the retired ones: a single entry, because an empty list is refused,
  // with a digest that matches its bytes.
  std::vector<ValidatedStoreUnit> current() {
    return {ValidatedStoreUnit{uuidNumber(0xEEEE), validUnit(4), memoizedSHA256Hex(validUnit(4))}};
  }
  // Seals and moves the transaction into a retired archive; returns the archive identifier.
  std::string retire(const char* space, const std::string& bundle, const std::vector<std::string>& legacy) {
    auto directory = tree.applicationSupport() / space / "IconCacheBackups" / bundle;
    UniqueFd fd = openDirectory(directory);
    UniqueFd root = openDirectory(directory.parent_path());
    // The manifest is written first and checked against the records on disk before the move, so a
    // mismatch throws while the transaction is still in its old place.
    auto manifest = writeRetiredLegacyArchiveManifest(tree.context(), bundle, legacy, current(), fd.get());
    validateRetiredLegacyArchive(manifest, bundle, fd.get());
    publishRetiredLegacyArchive(tree.context(), root.get(), fd.get(), bundle, manifest);
    return manifest.archiveIdentifier;
  }
  TemporaryTree tree;
};

TEST_F(ArchiveFixture, ArchiveIdentifierDependsOnlyOnTheBundleAndTheUUIDSet) {
  const std::string id = retiredLegacyArchiveIdentifier(kBundle, {kUUID2, kUUID1});
  EXPECT_EQ(id, retiredLegacyArchiveIdentifier(kBundle, {kUUID1, kUUID2}));
  // Pins the exact text that is hashed: compact JSON with its keys in alphabetical order and the
  // UUIDs sorted. A change to this text would give existing archives a different identifier, and
  // the identifier is also their directory name.
  EXPECT_EQ(id, memoizedSHA256Hex(platform::byteView("{\"bundleIdentifier\":\"alpha.beta.App\",\"domain\":\"orvex.Quillet."
                                                     "retired-legacy-archive-v1\",\"legacyEntryUUIDs\":[\"" + kUUID1 +
                                                     "\",\"" + kUUID2 + "\"],\"schemaVersion\":1}")));
  EXPECT_NE(id, retiredLegacyArchiveIdentifier(kBundle, {kUUID1}));
}

TEST_F(ArchiveFixture, RetirementSealsMovesAndIsFoundAgain) {
  makeTransaction("Kavro", kBundle, {kUUID1, kUUID2});
  auto directory = tree.applicationSupport() / "Kavro/IconCacheBackups" / kBundle;
  UniqueFd fd = openDirectory(directory);
  // The UUIDs go in reversed; the manifest must hold them sorted, so that the same set gives the
  // same manifest whatever the caller's order.
  auto manifest = writeRetiredLegacyArchiveManifest(tree.context(), kBundle, {kUUID2, kUUID1}, current(), fd.get());
  EXPECT_EQ(manifest.legacyEntryUUIDs, (std::vector<std::string>{kUUID1, kUUID2}));
  // Two originals give two digests; the manifest does not list itself.
  EXPECT_EQ(manifest.archivedRecordSHA256.size(), 2u);
  EXPECT_EQ(manifest.archivedRecordSHA256.at(kUUID1 + ".isdata"), memoizedSHA256Hex(validUnit(kUUID1[0])));
  const auto bytes = readFile(directory / ".retired-legacy-v1.json");
  // The opening text up to the value's first quote is 22 characters, and 22 characters of the
  // identifier make up the 44 compared. This shows that the identifier is the first key in the
  // file.
  EXPECT_EQ(platform::stringFromBytes(bytes).substr(0, 44), "{\"archiveIdentifier\":\"" + manifest.archiveIdentifier.substr(0, 22));
  // Runs with the manifest already in the directory: it must not be taken for a stray record, and
  // the result must equal the first one despite the different input order.
  EXPECT_EQ(writeRetiredLegacyArchiveManifest(tree.context(), kBundle, {kUUID1, kUUID2}, current(), fd.get()), manifest);
  EXPECT_EQ(readFile(directory / ".retired-legacy-v1.json"), bytes) << "an equal manifest is not rewritten";
  EXPECT_STORE_FAILURE(writeRetiredLegacyArchiveManifest(tree.context(), kBundle, {kUUID1, kUUID2}, {}, fd.get()), 10,
                       "The icon cache request must contain between 1 and 64 UUIDs.");

  UniqueFd root = openDirectory(directory.parent_path());
  publishRetiredLegacyArchive(tree.context(), root.get(), fd.get(), kBundle, manifest);
  // Archives go to the Quillet namespace even when the transaction came from Kavro.
  const auto archive = tree.applicationSupport() / "Quillet/RetiredLegacyIconCacheBackups" / manifest.archiveIdentifier;
  EXPECT_TRUE(std::filesystem::exists(archive / (kUUID1 + ".isdata")));
  // The directory was moved, not copied, so the old transaction no longer exists.
  EXPECT_FALSE(std::filesystem::exists(directory));
  UniqueFd archiveFd = openDirectory(archive);
  // Validates again from the new place with the manifest as read from disk, which covers the
  // decoding as well as the move.
  EXPECT_NO_THROW(validateRetiredLegacyArchive(*readRetiredLegacyArchiveManifest(archiveFd.get()), kBundle, archiveFd.get()));

  // A second transaction with the same identity cannot be published over the archive.
  makeTransaction("Kavro", kBundle, {kUUID1, kUUID2});
  UniqueFd again = openDirectory(directory);
  // The same bundle and UUID set give the same identifier, and so the same target directory as the
  // archive published above.
  auto second = writeRetiredLegacyArchiveManifest(tree.context(), kBundle, {kUUID1, kUUID2}, current(), again.get());
  EXPECT_STORE_FAILURE_CODE(publishRetiredLegacyArchive(tree.context(), root.get(), again.get(), kBundle, second), 98);
  // The refused transaction stays where it was, with its originals.
  EXPECT_TRUE(std::filesystem::exists(directory));
}

TEST_F(ArchiveFixture, RecordDigestsRefuseWhatCannotBeArchived) {
  auto directory = makeTransaction("Quillet", kBundle, {kUUID1});
  UniqueFd fd = openDirectory(directory);
  const std::string cannot = "The legacy transaction contains records that cannot be archived safely.";
  // A temporary file, a marker for a UUID outside the set being retired, and a staged rollover
  // baseline. The set passed in is just the first UUID, so the marker's own name is well formed
  // and only its UUID is foreign.
  for (const std::string& stray : {std::string(".kavro-1.tmp"), kUUID2 + ".missing", ".rollover-v1-" + kUUID1 + ".isdata"}) {
    writeFile(directory / stray, platform::byteView(""));
    SCOPED_TRACE(stray);
    EXPECT_STORE_FAILURE(digestLegacyTransactionRecords(kBundle, {kUUID1}, fd.get(), kBuild), 98, cannot);
    // Taken away again so that the next stray is the sole reason for its refusal.
    std::filesystem::remove(directory / stray);
  }
  EXPECT_EQ(digestLegacyTransactionRecords(kBundle, {kUUID1}, fd.get(), kBuild).size(), 1u);
  // A manifest of another build is archived as one more record, which raises the count from one to
  // two. Retiring under the manifest's own build is refused, as the second call below shows.
  writeTransactionManifest(tree.context("22A1"), kBundle, {kUUID1}, kGeneration, records::DigestMap{{kUUID1, hexDigest('a')}},
                           fd.get(), false, 1);
  EXPECT_EQ(digestLegacyTransactionRecords(kBundle, {kUUID1}, fd.get(), kBuild).size(), 2u) << "another build's manifest";
  EXPECT_STORE_FAILURE(digestLegacyTransactionRecords(kBundle, {kUUID1}, fd.get(), "22A1"), 98,
                       "The transaction manifest cannot be archived for this retirement generation.");
  ::chmod((directory / (kUUID1 + ".isdata")).c_str(), 0644);
  // Read permission for group and others is enough to refuse the record, although its bytes have
  // not changed.
  EXPECT_STORE_FAILURE(digestLegacyTransactionRecords(kBundle, {kUUID1}, fd.get(), kBuild), 98,
                       "A retired legacy archive record has unsafe ownership, links, permissions, or size.");
  ::chmod((directory / (kUUID1 + ".isdata")).c_str(), 0600);
  // The mode is back at 0600, so the second link is the one thing wrong now. The link lies outside
  // the transaction, which shows that the link count is checked and not just the names in the
  // directory.
  ASSERT_EQ(::link((directory / (kUUID1 + ".isdata")).c_str(), (tree.root() / "hardlink").c_str()), 0);
  EXPECT_STORE_FAILURE(digestLegacyTransactionRecords(kBundle, {kUUID1}, fd.get(), kBuild), 98,
                       "A retired legacy archive record has unsafe ownership, links, permissions, or size. " +
                           (directory / (kUUID1 + ".isdata")).string() + " is a file with 2 links; it was left in place.");
  std::filesystem::remove(tree.root() / "hardlink");
  // The same UUID stands on the legacy and the current side; an entry cannot be both retired and
  // current.
  EXPECT_STORE_FAILURE(makeRetiredLegacyArchiveManifest(kBundle, {kUUID1}, {{kUUID1, hexDigest('a')}},
                                                        {{kUUID1 + ".isdata", hexDigest('b')}}, kBuild),
                       98, "The retired legacy archive identity is invalid.");
  // With a different current UUID the identity passes, and the refusal now comes from the rollover
  // tombstone listed among the records.
  EXPECT_STORE_FAILURE(makeRetiredLegacyArchiveManifest(kBundle, {kUUID1}, {{kUUID2, hexDigest('a')}},
                                                        {{kUUID1 + ".isdata", hexDigest('b')}, {".rollover-tombstone-v1.json", hexDigest('c')}},
                                                        kBuild),
                       98, "The retired legacy archive record inventory is invalid.");
}

TEST_F(ArchiveFixture, ValidationRejectsAChangedRecordOrAReorderedManifest) {
  auto directory = makeTransaction("Quillet", kBundle, {kUUID1, kUUID2});
  UniqueFd fd = openDirectory(directory);
  auto manifest = writeRetiredLegacyArchiveManifest(tree.context(), kBundle, {kUUID1, kUUID2}, current(), fd.get());
  auto reordered = manifest;
  // The set of UUIDs is the same and only the order differs, yet validation refuses it: the sorted
  // order is part of the manifest.
  std::swap(reordered.legacyEntryUUIDs[0], reordered.legacyEntryUUIDs[1]);
  EXPECT_STORE_FAILURE(validateRetiredLegacyArchive(reordered, kBundle, fd.get()), 98,
                       "The retired legacy archive manifest or preserved records changed.");
  EXPECT_STORE_FAILURE(validateRetiredLegacyArchive(manifest, "other.App", fd.get()), 98,
                       "A retired legacy archive belongs to a different application.");
  // Still a valid unit, but no longer the bytes whose digest the manifest holds.
  writeFile(directory / (kUUID1 + ".isdata"), validUnit(99));
  EXPECT_STORE_FAILURE(validateRetiredLegacyArchive(manifest, kBundle, fd.get()), 98,
                       "The retired legacy archive manifest or preserved records changed.");
}

// Ownership inventory

class OwnershipInventoryTest : public ArchiveFixture {
 protected:
  // Defaults to the lock being held, the mode in which the scan may remove leftover temporary
  // files.
  std::vector<IconCacheGlobalOwnershipRecord> inventory(GlobalTransactionLock lock = GlobalTransactionLock::held) {
    return buildGlobalOwnershipInventory(tree.context(), lock);
  }
};

TEST_F(OwnershipInventoryTest, RecordsComeInNamespaceOrderWithTheirClaims) {
  // Before any namespace directory has been made the inventory is empty, not a failure.
  EXPECT_TRUE(inventory().empty());
  auto quillet = makeTransaction("Quillet", "b.App", {kUUID1});
  // Holds no records and so yields no claim: it is absent from the three results below, although
  // its name sorts first.
  makeTransaction("Quillet", "a.App", {});
  UniqueFd fd = openDirectory(quillet);
  // The journal names a UUID that has no file yet; the claim is the union of the originals on disk
  // and the UUIDs in the journal.
  writePreparationJournal({1, "b.App", {kUUID2}, kBuild, kGeneration}, kPreparationJournalName, fd.get());
  makeTransaction("Kavro", "c.App", {kUUID3});
  makeTransaction("Kavro", "d.App", {kUUID4});
  const std::string archive = retire("Kavro", "d.App", {kUUID4});
  const auto records = inventory();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (IconCacheGlobalOwnershipRecord{"Quillet", "b.App", {kUUID1, kUUID2}, false}));
  EXPECT_EQ(records[1], (IconCacheGlobalOwnershipRecord{"Kavro", "c.App", {kUUID3}, false}));
  // An archive still claims its UUIDs. It comes last, carries the retired flag and names the
  // archive folder as its namespace.
  EXPECT_EQ(records[2], (IconCacheGlobalOwnershipRecord{"Quillet/RetiredLegacyIconCacheBackups", "d.App", {kUUID4}, true}));
  // Even an empty directory conflicts with a transaction of the same bundle in the other
  // namespace.
  makeTransaction("Quillet", "c.App", {});
  EXPECT_STORE_FAILURE(inventory(), 98, "The same icon transaction exists in both current and legacy backup namespaces.");
}

TEST_F(OwnershipInventoryTest, ReceiptsDecideWhatACommittedTransactionOwns) {
  auto directory = makeTransaction("Quillet", kBundle, {});
  UniqueFd fd = openDirectory(directory);
  writeRestoreCompletionReceipt(fd.get());
  EXPECT_TRUE(inventory().empty()) << "a receipt alone owns nothing";

  // A committed rollover with a receipt owns exactly the new UUIDs, even with a manifest of the old ones.
  IconCacheRolloverJournal journal;
  journal.bundleIdentifier = kBundle;
  journal.oldEntryUUIDs = {kUUID1};
  journal.newEntryUUIDs = {kUUID2};
  journal.operatingSystemBuild = kBuild;
  journal.targetGenerationIdentifier = kGeneration;
  // The baseline file must exist and match the digest entered in the journal below, since the
  // journal's staged files are checked by digest.
  writeFile(directory / (".rollover-v1-" + kUUID2 + ".isdata"), validUnit(5));
  journal.desiredEntrySHA256 = {{kUUID2, hexDigest('d')}};
  journal.stagedBaselineSHA256 = {{kUUID2, memoizedSHA256Hex(validUnit(5))}};
  journal.oldOriginalSHA256 = {{kUUID1, hexDigest('o')}};
  journal.oldOriginalSHA256[kUUID1] = hexDigest('0');
  writeRolloverJournal(journal, fd.get());
  // Names the old UUID on purpose: with the receipt still in the directory, this manifest must not
  // bring the old entry back into the claim.
  writeTransactionManifest(tree.context(), kBundle, {kUUID1}, kGeneration, std::nullopt, fd.get(), false, 1);
  auto records = inventory();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].entryUUIDs, std::set<std::string>{kUUID2});
  // An original for a UUID that belongs to neither generation of the journal turns the whole
  // inventory into a failure.
  writeFile(directory / (kUUID3 + ".isdata"), validUnit(6));
  EXPECT_STORE_FAILURE(inventory(), 98, "A committed icon rollover contains unrelated active ownership records.");
}

TEST_F(OwnershipInventoryTest, APendingRolloverOwnsBothGenerationsOnceItsBaselinesCheckOut) {
  auto directory = makeTransaction("Quillet", kBundle, {kUUID1});
  UniqueFd fd = openDirectory(directory);
  IconCacheRolloverJournal journal;
  journal.bundleIdentifier = kBundle;
  journal.oldEntryUUIDs = {kUUID1};
  journal.newEntryUUIDs = {kUUID2};
  journal.operatingSystemBuild = kBuild;
  journal.targetGenerationIdentifier = kGeneration;
  journal.desiredEntrySHA256 = {{kUUID2, hexDigest('d')}};
  journal.stagedBaselineSHA256 = {{kUUID2, memoizedSHA256Hex(validUnit(5))}};
  journal.oldOriginalSHA256 = {{kUUID1, hexDigest('0')}};
  // There is no receipt in this directory, which is what makes the rollover pending instead of
  // committed.
  writeRolloverJournal(journal, fd.get());
  // The journal promises a staged baseline whose file does not exist yet.
  EXPECT_STORE_FAILURE(inventory(), 85, "The staged new-generation icon baseline is incomplete.");
  const auto staged = directory / (".rollover-v1-" + kUUID2 + ".isdata");
  // A well-formed unit, but the journal holds the digest of a different one, so being a valid unit
  // is not enough.
  writeFile(staged, validUnit(6));
  EXPECT_STORE_FAILURE(inventory(), 85, "A staged new-generation icon baseline is invalid.");
  writeFile(staged, validUnit(5));
  ASSERT_EQ(inventory().size(), 1u);
  // Until the rollover commits, the old entry may still need its original and the new one already
  // has a baseline, so both stay claimed.
  EXPECT_EQ(inventory()[0].entryUUIDs, (std::set<std::string>{kUUID1, kUUID2}));
}

TEST_F(OwnershipInventoryTest, APendingArchiveManifestBesideAReceiptIsRefused) {
  auto directory = makeTransaction("Quillet", kBundle, {kUUID1});
  UniqueFd fd = openDirectory(directory);
  writeRetiredLegacyArchiveManifest(tree.context(), kBundle, {kUUID1}, current(), fd.get());
  ASSERT_EQ(inventory().at(0).entryUUIDs, std::set<std::string>{kUUID1}) << "a pending archive is validated and counted";
  // The receipt is not a record that an archive may hold, so adding it makes the pending archive
  // fail the validation it has just passed.
  writeRestoreCompletionReceipt(fd.get());
  EXPECT_STORE_FAILURE(inventory(), 98, "The legacy transaction contains records that cannot be archived safely.");
}

TEST_F(OwnershipInventoryTest, BackupRecordRulesAndBounds) {
  auto directory = makeTransaction("Quillet", kBundle, {kUUID1});
  // The first two cases give the first UUID a second record beside its original, the third is a
  // marker that is not empty, and the fourth is a name the scan does not know.
  struct Case {
    std::string name;
    platform::Bytes content;
    std::string message;
  } cases[] = {
      {kUUID1 + ".missing", {}, "The global icon-cache ownership inventory found conflicting records for one UUID."},
      {".legacy-unsafe-v1-" + kUUID1 + ".isdata", validUnit(), "The global icon-cache ownership inventory found conflicting records for one UUID."},
      {kUUID2 + ".missing", {1}, "A global icon-cache missing marker is invalid."},
      {"notes.txt", {}, "The global icon-cache ownership inventory found an unknown transaction record."},
  };
  for (const auto& c : cases) {
    writeFile(directory / c.name, c.content);
    SCOPED_TRACE(c.name);
    EXPECT_STORE_FAILURE(inventory(), 98, c.message);
    // Removed so that the next case fails for its own reason.
    std::filesystem::remove(directory / c.name);
  }
  EXPECT_TRUE(ownershipScanCacheKeys().empty()) << "a failed scan leaves no cache entry";
  // 127 markers, numbered 2 to 128, join the one original to make 128 UUIDs, the largest set
  // accepted. The marker added after them makes 129 and is refused.
  for (unsigned i = 2; i <= 128; ++i) writeFile(directory / (uuidNumber(i) + ".missing"), platform::Bytes{});
  EXPECT_EQ(inventory().at(0).entryUUIDs.size(), 128u);
  writeFile(directory / (uuidNumber(129) + ".missing"), platform::Bytes{});
  EXPECT_STORE_FAILURE(inventory(), 98, "An active icon-cache transaction has an oversized UUID ownership set.");
}

TEST_F(OwnershipInventoryTest, ALeftoverTemporaryFileIsRemovedUnderTheLockAndPassedOverWithout) {
  auto sink = std::make_shared<platform::CapturingLogSink>();
  // Captures the log, because removing a leftover must be reported by name. The sink is shared, so
  // the previous one is put back at the end.
  auto previous = platform::Logger::setSink(sink);
  auto directory = makeTransaction("Quillet", kBundle, {kUUID1});
  const auto leftover = directory / (".kavro-" + kUUID2 + ".tmp");
  writeFile(leftover, platform::byteView("half written"));
  // Without the lock another process might still be writing that file, so the scan ignores it and
  // still reports the transaction.
  auto records = inventory(GlobalTransactionLock::notHeld);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].entryUUIDs, std::set<std::string>{kUUID1});
  EXPECT_TRUE(std::filesystem::exists(leftover)) << "without the global lock nothing is removed";
  records = inventory(GlobalTransactionLock::held);
  EXPECT_EQ(records.at(0).entryUUIDs, std::set<std::string>{kUUID1});
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(sink->contains(".kavro-" + kUUID2 + ".tmp"));
  // A directory with that name is nothing a publication left: it is neither removed nor followed, and the scan
  // refuses it by name.
  std::filesystem::create_directory(leftover);
  // The name matches a leftover, but the type does not. The message must give the full path and
  // say what was found there, so that the user can deal with it.
  EXPECT_STORE_FAILURE(inventory(GlobalTransactionLock::held), 98,
                       "A global icon-cache transaction contains an unresolved temporary record. Quillet preserved it "
                       "for explicit recovery. " +
                           leftover.string() + " is a directory, not a regular file; it was left in place.");
  EXPECT_TRUE(std::filesystem::is_directory(leftover));
  platform::Logger::setSink(previous);
}

TEST_F(OwnershipInventoryTest, UnchangedTransactionsAreServedFromTheStampCacheAndVanishedOnesAreDropped) {
  auto a = makeTransaction("Quillet", "a.App", {kUUID1});
  makeTransaction("Quillet", "b.App", {kUUID2});
  makeTransaction("Kavro", "d.App", {kUUID4});
  retire("Kavro", "d.App", {kUUID4});
  inventory();
  // The counter is a running total, so the test compares differences and not absolute values.
  const auto scans = ownershipFullScanCount();
  EXPECT_EQ(inventory().size(), 3u);
  EXPECT_EQ(ownershipFullScanCount(), scans) << "a second inventory scans no unchanged transaction";
  // UTIME_NOW makes the call ignore the seconds and use the current time. The chmod below sets the
  // mode the file already has, but still renews its change time, so the stamp differs while
  // content and mode stay the same.
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, (a / (kUUID1 + ".isdata")).c_str(), times, 0);
  ::chmod((a / (kUUID1 + ".isdata")).c_str(), 0600);
  inventory();
  EXPECT_EQ(ownershipFullScanCount(), scans + 1) << "touching one file rescans only its transaction";
  // Three records but two keys: the retired archive is not in this cache.
  EXPECT_EQ(ownershipScanCacheKeys().size(), 2u);
  std::filesystem::remove_all(a);
  inventory();
  EXPECT_EQ(ownershipScanCacheKeys(), std::vector<std::string>{ownershipScanKey(tree.context(), "Quillet", "b.App")})
      << "the entry of the vanished transaction is dropped";
  // The build is part of the key, so the same transaction is scanned again under a new key, and
  // the sweep then drops the key of the old build.
  buildGlobalOwnershipInventory(tree.context("24B1"), GlobalTransactionLock::held);
  EXPECT_EQ(ownershipScanCacheKeys(), std::vector<std::string>{ownershipScanKey(tree.context("24B1"), "Quillet", "b.App")})
      << "entries of an earlier build are dropped too";
}

// The current namespace is walked before the legacy one, so its keys are visited out of the cache's key order;
// the sweep of vanished transactions keeps every key it visited all the same.
TEST_F(OwnershipInventoryTest, TheStampCacheKeepsTheUnchangedTransactionsOfBothNamespaces) {
  makeTransaction("Quillet", "b.App", {kUUID1});
  makeTransaction("Kavro", "a.App", {kUUID2});
  makeTransaction("Kavro", "c.App", {kUUID3});
  inventory();
  // Listed in key order, with both Kavro entries before the Quillet one, although the Quillet one
  // was scanned first.
  const std::vector<std::string> keys{ownershipScanKey(tree.context(), "Kavro", "a.App"),
                                      ownershipScanKey(tree.context(), "Kavro", "c.App"),
                                      ownershipScanKey(tree.context(), "Quillet", "b.App")};
  EXPECT_EQ(ownershipScanCacheKeys(), keys);
  const auto scans = ownershipFullScanCount();
  EXPECT_EQ(inventory().size(), 3u);
  EXPECT_EQ(ownershipFullScanCount(), scans) << "a second inventory scans no unchanged transaction of either namespace";
  // The sweep also runs after an inventory served from the cache, and must not drop entries that
  // were merely reused.
  EXPECT_EQ(ownershipScanCacheKeys(), keys);
}

// The directory's own stamp is part of the stamp list: a change to the transaction directory alone (its times,
// with the same names and files) rescans that transaction, and only it.
TEST_F(OwnershipInventoryTest, AChangeToTheTransactionDirectoryItselfRescansIt) {
  auto a = makeTransaction("Quillet", "a.App", {kUUID1});
  makeTransaction("Quillet", "b.App", {kUUID2});
  inventory();
  const auto scans = ownershipFullScanCount();
  inventory();
  // Confirms that the cache is in use before the directory is touched; otherwise the extra scan
  // below would prove nothing.
  ASSERT_EQ(ownershipFullScanCount(), scans);
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  // Moves the modification time 100 seconds back, so the stamp differs from the cached one however
  // coarse the file system's clock is. It also shows that any difference counts, not just a newer
  // time.
  const struct timespec times[2] = {{before.st_atim.tv_sec, 0}, {before.st_mtim.tv_sec - 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  EXPECT_EQ(inventory().size(), 2u);
  EXPECT_EQ(ownershipFullScanCount(), scans + 1) << "the changed directory is scanned again, the other is not";
  inventory();
  EXPECT_EQ(ownershipFullScanCount(), scans + 1) << "and its new stamps are cached";
}

// The scan reads the very records it has just stamped: a record replaced after its stamp was taken (here while
// the scan reads the record before it) is refused as a file that changed while it was being opened, the failed
// scan leaves no cache entry, and the next inventory scans the transaction again and passes. Cases: the second
// of two originals (read after the first), and the manifest (read after the preparation journal).
TEST_F(OwnershipInventoryTest, ARecordReplacedAfterItsStampWasTakenFailsTheScanAndIsNotCached) {
  for (const bool manifest : {false, true}) {
    SCOPED_TRACE(manifest ? "the manifest" : "an original");
    // Both cases must begin with a real scan, since a cached result would never reach the read
    // hook.
    clearOwnershipScanCache();
    const std::string bundle = manifest ? "m.App" : "o.App";
    auto directory = makeTransaction("Quillet", bundle, {kUUID1, kUUID2});
    std::string replaced = kUUID2 + ".isdata";
    if (manifest) {
      UniqueFd fd = openDirectory(directory);
      writePreparationJournal({1, bundle, {kUUID1, kUUID2}, kBuild, kGeneration}, kPreparationJournalName, fd.get());
      writeTransactionManifest(tree.context(), bundle, {kUUID1, kUUID2}, kGeneration, std::nullopt, fd.get(), false, 1);
      replaced = kTransactionManifestName;
    }
    // Shared with the hook through its context pointer, since a lambda that captures nothing is
    // needed where a plain function pointer is taken.
    struct Replacement {
      std::filesystem::path staging, target;
      bool done = false;
    } replacement{tree.root() / "replacement", directory / replaced};
    // The same bytes under a new file: comparing content would not notice the swap, so the refusal
    // has to come from the file's identity or stamps.
    writeFile(replacement.staging, readFile(replacement.target));
    testing::setBoundedReadHook(
        [](testing::BoundedReadStage stage, void* context) {
          auto& change = *static_cast<Replacement*>(context);
          // Acts once, at the first inspected read. That read is of the record before the target,
          // so the target has been stamped by then but not opened.
          if (stage != testing::BoundedReadStage::afterInspection || change.done) return;
          change.done = true;  // while the record before it is read: the record becomes another file, same bytes
          ::rename(change.staging.c_str(), change.target.c_str());
        },
        &replacement);
    EXPECT_STORE_FAILURE(inventory(), 58, "An icon cache file changed while it was being opened.");
    // The hook stays installed until it is cleared, and its context is a local of this loop body;
    // it must go before the next inventory and before the body ends.
    testing::setBoundedReadHook(nullptr, nullptr);
    // Makes sure that the failure came from the swap and that the hook really ran.
    ASSERT_TRUE(replacement.done);
    EXPECT_TRUE(ownershipScanCacheKeys().empty()) << "a failed scan leaves no entry";
    const auto scans = ownershipFullScanCount();
    // The replacement is now an ordinary unchanged file, so the scan takes fresh stamps and
    // accepts it.
    const auto records = inventory();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (IconCacheGlobalOwnershipRecord{"Quillet", bundle, {kUUID1, kUUID2}, false}));
    EXPECT_EQ(ownershipFullScanCount(), scans + 1);
    // The next case expects a single record, so this transaction must not remain in the namespace.
    std::filesystem::remove_all(directory);
  }
}

TEST_F(OwnershipInventoryTest, ArchiveScanChecksNamesAndCounts) {
  makeTransaction("Quillet", kBundle, {kUUID1});
  const std::string id = retire("Quillet", kBundle, {kUUID1});
  auto root = tree.applicationSupport() / "Quillet/RetiredLegacyIconCacheBackups";
  // The same identifier in capitals: archive names must be in lower case, so this one fails on its
  // form before its manifest matters.
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::filesystem::rename(root / id, root / upper);
  EXPECT_STORE_FAILURE(inventory(), 98, "A retired legacy archive has an invalid bounded identifier.");
  // Well formed at 64 characters, but not the identifier in the manifest, so the name itself
  // passes and the comparison fails.
  std::filesystem::rename(root / upper, root / std::string(64, 'f'));
  EXPECT_STORE_FAILURE(inventory(), 98, "A retired legacy archive path does not match its manifest identity.");
  std::filesystem::rename(root / std::string(64, 'f'), root / id);
  EXPECT_EQ(inventory().size(), 1u);
  // Empty directories own nothing but still count. These 1024 active ones and the one archive make
  // 1025, which breaks the joint limit while the active ones alone are still accepted.
  for (unsigned i = 0; i < 1024; ++i) tree.makeDirectory("Library/Application Support/Quillet/IconCacheBackups/t" + std::to_string(i) + ".App");
  EXPECT_STORE_FAILURE(inventory(), 98,
                       "The global icon-cache ownership inventory contains too many active and retired transactions.");
  // The 1025th active directory breaks the limit on active transactions by itself, which has its
  // own message.
  tree.makeDirectory("Library/Application Support/Quillet/IconCacheBackups/t1024.App");
  EXPECT_STORE_FAILURE(inventory(), 98, "The global icon-cache ownership inventory contains too many transactions.");
}

}  // namespace
}  // namespace quillet::helper::test
