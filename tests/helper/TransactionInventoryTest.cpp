// The inventory of active transactions: every transaction the ownership inventory names, classified by the
// inspection, sorted, bounded at 1,024; an uninspectable one listed with its sanitised reason; a disagreement
// between the ownership record and the inspection fails the whole inventory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

#include "IconCacheEngineSupport.h"
#include "helper/iconcache/DigestMemo.h"
#include "helper/records/OwnershipInventory.h"
#include "helper/records/SafeFileAccess.h"
#include "helper/records/TransactionJournals.h"

namespace quillet::helper::test {
namespace {

using State = IconCacheTransactionInspectionState;

IconCacheStoreFailure failureWith(std::string message) { return IconCacheStoreFailure(1, std::move(message)); }

TEST(InspectionFailureReason, ControlCharactersBecomeSpacesAndLongReasonsAreCutAt200Bytes) {
  const std::string ascii300(300, 'x');
  // 199 ASCII bytes, then "é" (two bytes): the cut at 200 falls inside it.
  const std::string splitTwoByte = std::string(199, 'y') + "\xC3\xA9" + "tail";
  // 198 ASCII bytes, then "é": it ends exactly at the cut and stays whole.
  const std::string wholeTwoByte = std::string(198, 'y') + "\xC3\xA9" + "tail";
  // 198 ASCII bytes, then "€" (three bytes): two of them before the cut.
  const std::string splitThreeByte = std::string(198, 'z') + "\xE2\x82\xAC";
  struct Row {
    std::string input;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"The pending icon install belongs to a different macOS cache generation.",
       "The pending icon install belongs to a different macOS cache generation."},
      {"line one\nline two\tand a tab", "line one line two and a tab"},
      {"carriage\r\nreturn", "carriage  return"},
      {"next line\xC2\x85here and delete\x7F", "next line here and delete "},
      {ascii300, std::string(200, 'x')},
      {splitTwoByte, std::string(199, 'y') + "\xEF\xBF\xBD"},
      {wholeTwoByte, std::string(198, 'y') + "\xC3\xA9"},
      {splitThreeByte, std::string(198, 'z') + "\xEF\xBF\xBD"},
      {"", "The inspection failed."},
  };
  for (const Row& row : rows) EXPECT_EQ(describeInspectionFailure(failureWith(row.input)), row.reason) << row.input;
}

// Writes a legacy transaction by hand: a transaction directory with one original backup, and its live entry.
void writeLegacyTransaction(const EngineTree& tree, const std::string& bundle, unsigned index) {
  const std::string uuid = uuidNumber(index);
  std::filesystem::create_directory(tree.transaction(bundle));
  ::chmod(tree.transaction(bundle).c_str(), 0700);
  writeFile(tree.transaction(bundle) / (uuid + ".isdata"), originalUnit(index % 250), 0600, 0, 0);
  tree.writeLive(uuid, desiredUnit(index % 250));
}

void makeBackupRoot(const EngineTree& tree) {
  for (const auto& level : {tree.quillet(), tree.quillet() / "IconCacheBackups"}) {
    std::filesystem::create_directory(level);
    ::chmod(level.c_str(), 0700);
  }
}

std::string bundleNumber(unsigned n) {
  char text[32];
  std::snprintf(text, sizeof text, "app.number%04u", n);
  return text;
}

// 1,024 active transactions are inventoried, sorted; one more and the inventory is refused before any of them is
// inspected (the live entries are gone, so an inspection would list them as uninspectable instead).
TEST(TransactionInventory, AcceptsExactly1024TransactionsAndRefuses1025) {
  QUILLET_REQUIRE_ROOT();
  EngineTree tree("/dev/shm");
  makeBackupRoot(tree);
  for (unsigned n = 1024; n >= 1; --n) writeLegacyTransaction(tree, bundleNumber(n), n);
  {
    IconCacheStore store = tree.makeStore();
    const auto records = store.inventoryTransactions();
    ASSERT_EQ(records.size(), 1024u);
    for (unsigned n = 1; n <= 1024; ++n) {
      const auto& record = records[n - 1];
      ASSERT_EQ(record.operationIdentifier, bundleNumber(n));
      EXPECT_EQ(record.state, State::legacy) << record.operationIdentifier << ": " << record.uninspectableReason.value_or("");
      EXPECT_EQ(record.cacheEntryCount, 1);
      EXPECT_FALSE(record.targetGenerationIdentifier.has_value());
      EXPECT_FALSE(record.uninspectableReason.has_value());
    }
  }
  writeLegacyTransaction(tree, bundleNumber(1025), 1025);
  for (unsigned n = 1; n <= 1025; ++n) tree.removeLive(uuidNumber(n));
  IconCacheStore store = tree.makeStore();
  EXPECT_STORE_FAILURE(store.inventoryTransactions(), 98,
                       "The global icon-cache ownership inventory contains too many transactions.");
}

TEST(TransactionInventory, ListsActiveTransactionsWithTheirInspectionOrTheReasonTheyCannotBeInspected) {
  QUILLET_REQUIRE_ROOT();
  EngineTree tree("/dev/shm");
  {
    IconCacheStore store = tree.makeStore();
    EXPECT_TRUE(store.inventoryTransactions().empty()) << "no transaction directory at all";
  }
  const auto uuids = entryUUIDs(8);
  materialize(tree, uuids);
  auto install = [&](const std::string& bundle, std::vector<std::string> entries, std::uint8_t variant = 2) {
    IconCacheStore store = tree.makeStore();
    store.installBatch(desiredRequest(entries, variant), bundle, kGeneration, 1);
  };
  // "m.committed": committed (manifested). "b.restored": restored (receipt only: not active, not listed).
  install("m.committed", {uuids[0], uuids[1]});
  install("b.restored", {uuids[2]});
  tree.makeStore().restoreTransaction("b.restored", kGeneration, std::nullopt);
  // "c.otherbuild": an install journal of another build, uninspectable here.
  {
    IconCacheStore store = tree.makeStore("24A100");
    store.injectedInstallInterruptionAfterWriteAttempt = 1;
    EXPECT_STORE_FAILURE_CODE(store.installBatch(desiredRequest({uuids[3]}), "c.otherbuild", kGeneration, 1), 96);
  }
  // "a.legacy": original backups only.
  install("a.legacy", {uuids[4]});
  std::filesystem::remove(tree.transaction("a.legacy") / ".transaction-v1.json");
  // "r.retired": retired into an archive (never listed).
  install("r.retired", {uuids[5]});
  std::filesystem::remove(tree.transaction("r.retired") / ".transaction-v1.json");
  tree.writeLive(uuids[6], originalUnit(7));
  {
    IconCacheStore store = tree.makeStore();
    store.retireDisjointTransaction("r.retired", {uuids[5]}, {{uuids[6], originalUnit(7)}}, false, std::nullopt);
  }
  ASSERT_FALSE(std::filesystem::exists(tree.transaction("r.retired")));

  IconCacheStore store = tree.makeStore();
  const auto records = store.inventoryTransactions();
  const std::vector<IconCacheTransactionInventoryRecord> expected = {
      {"a.legacy", State::legacy, std::nullopt, 1, std::nullopt},
      {"c.otherbuild", State::none, std::nullopt, 0,
       std::string("The pending icon install belongs to a different macOS cache generation.")},
      {"m.committed", State::manifested, kGeneration, 2, std::nullopt},
  };
  EXPECT_EQ(records, expected);
}

// Operation identifiers are distinct: one transaction name in both the current and the legacy namespace refuses
// the inventory instead of listing it twice.
TEST(TransactionInventory, TheSameTransactionInBothNamespacesIsRefused) {
  QUILLET_REQUIRE_ROOT();
  EngineTree tree("/dev/shm");
  makeBackupRoot(tree);
  writeLegacyTransaction(tree, kBundle, 1);
  const auto legacyRoot = tree.applicationSupport() / "Kavro";
  for (const auto& level : {legacyRoot, legacyRoot / "IconCacheBackups", legacyRoot / "IconCacheBackups" / kBundle}) {
    std::filesystem::create_directory(level);
    ::chmod(level.c_str(), 0700);
  }
  writeFile(legacyRoot / "IconCacheBackups" / kBundle / (uuidNumber(2) + ".isdata"), originalUnit(2), 0600, 0, 0);
  tree.writeLive(uuidNumber(2), desiredUnit(2));
  IconCacheStore store = tree.makeStore();
  EXPECT_STORE_FAILURE(store.inventoryTransactions(), 98,
                       "The same icon transaction exists in both current and legacy backup namespaces.");
  std::filesystem::remove_all(tree.transaction());
  const auto records = store.inventoryTransactions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].operationIdentifier, kBundle);
  EXPECT_EQ(records[0].state, State::legacy) << records[0].uninspectableReason.value_or("");
}

// An inspection that names other entries than the ownership record (here an install journal beside an original
// backup of an entry outside it) fails the whole inventory: the two reads disagree about the transaction.
TEST(TransactionInventory, AnInspectionThatDisagreesWithTheOwnershipRecordFailsTheInventory) {
  QUILLET_REQUIRE_ROOT();
  EngineTree tree("/dev/shm");
  const auto uuids = entryUUIDs(3);
  materialize(tree, uuids);
  {
    IconCacheStore store = tree.makeStore();
    store.injectedInstallInterruptionAfterWriteAttempt = 1;
    EXPECT_STORE_FAILURE_CODE(store.installBatch(desiredRequest({uuids[0], uuids[1]}), kBundle, kGeneration, 1), 96);
  }
  IconCacheStore before = tree.makeStore();
  ASSERT_EQ(before.inventoryTransactions().size(), 1u);
  writeFile(tree.transaction() / (uuids[2] + ".isdata"), originalUnit(3), 0600, 0, 0);
  IconCacheStore store = tree.makeStore();
  EXPECT_STORE_FAILURE(store.inventoryTransactions(), 98,
                       "The global icon-cache ownership inventory changed during transaction inspection.");
}

// The inventory opens the store directory once for all its inspections; each later use checks the open directory
// again, so that one that became writable by others (or changed owner) meanwhile is refused as the opening walk
// refuses it, and the inspections that read it list the refusal as their reason.
TEST(TransactionInventory, TheStoreDirectoryHeldAcrossInspectionsIsCheckedAgainOnEveryUse) {
  QUILLET_REQUIRE_ROOT();
  EngineTree tree("/dev/shm");
  makeBackupRoot(tree);
  IconCacheStore store = tree.makeStore();
  auto makeSafe = [&] {
    ::chmod(tree.store().c_str(), 0755);
    ASSERT_EQ(::chown(tree.store().c_str(), kIconServicesTestUID, kAdminTestGID), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"writable by others", [&] { ::chmod(tree.store().c_str(), 0757); }},
      {"another owner", [&] { ASSERT_EQ(::chown(tree.store().c_str(), 0, static_cast<gid_t>(-1)), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeSafe();
    TrustedStoreDirectory held(store);
    const int first = held.get();
    EXPECT_EQ(held.get(), first) << "an unchanged directory is used again";
    c.change();
    EXPECT_STORE_FAILURE_CODE(held.get(), 43);
  }
  makeSafe();
}

// Two inspections through one held store directory: the second, made after the directory became writable by
// others, is refused (and an inventory lists such a refusal as the transaction's reason); once the directory is
// safe again a fresh inventory inspects both.
TEST(TransactionInventory, AnInspectionThroughAHeldStoreThatBecameUnsafeIsRefused) {
  QUILLET_REQUIRE_ROOT();
  EngineTree tree("/dev/shm");
  makeBackupRoot(tree);
  writeLegacyTransaction(tree, bundleNumber(1), 1);
  writeLegacyTransaction(tree, bundleNumber(2), 2);
  IconCacheStore store = tree.makeStore();
  TrustedStoreDirectory held(store);
  auto openTransaction = [&](unsigned n) {
    return UniqueFd(::open(tree.transaction(bundleNumber(n)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  const UniqueFd first = openTransaction(1);
  EXPECT_EQ(store.inspectTransactionDirectory(bundleNumber(1), first.get(), held, nullptr).state, State::legacy);
  ::chmod(tree.store().c_str(), 0757);
  const UniqueFd second = openTransaction(2);
  EXPECT_STORE_FAILURE_CODE(store.inspectTransactionDirectory(bundleNumber(2), second.get(), held, nullptr), 43);
  ::chmod(tree.store().c_str(), 0755);
  const auto records = store.inventoryTransactions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].state, State::legacy) << records[0].uninspectableReason.value_or("");
  EXPECT_EQ(records[1].state, State::legacy) << records[1].uninspectableReason.value_or("");
}

// The ownership scan of a cold inventory (nothing in the ownership-scan cache) reads every record from disk with
// the memos off and keeps nothing in them: the inspection that follows reads the backup again, and the live entry
// once. Counted by the bounded reader's opens, of files the memo would trust (unchanged for a second).
TEST(TransactionInventory, TheOwnershipScanOfAColdInventoryReadsFromDiskAndKeepsNothingForTheInspection) {
  QUILLET_REQUIRE_ROOT();
  EngineTree tree("/dev/shm");
  makeBackupRoot(tree);
  writeLegacyTransaction(tree, bundleNumber(1), 1);
  waitUntilSettled(tree.transaction(bundleNumber(1)) / (uuidNumber(1) + ".isdata"));
  waitUntilSettled(tree.store() / (uuidNumber(1) + ".isdata"));
  IconCacheStore store = tree.makeStore();
  for (const bool cold : {true, false}) {
    SCOPED_TRACE(cold ? "cold" : "warm");
    if (cold) clearOwnershipScanCache();
    int opens = 0;
    testing::setBoundedReadHook(
        [](testing::BoundedReadStage stage, void* context) {
          if (stage == testing::BoundedReadStage::afterOpen) ++*static_cast<int*>(context);
        },
        &opens);
    const auto scansBefore = ownershipFullScanCount();
    const auto records = store.inventoryTransactions();
    testing::setBoundedReadHook(nullptr, nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, State::legacy) << records[0].uninspectableReason.value_or("");
    EXPECT_EQ(ownershipFullScanCount(), scansBefore + (cold ? 1 : 0));
    EXPECT_EQ(opens, cold ? 3 : 2) << "the scan's read of the backup (cold only), then the inspection's of the "
                                      "backup and the live entry";
    EXPECT_EQ(digestMemoStatistics().scopeDepth, 0);
    EXPECT_EQ(digestMemoStatistics().suspensionDepth, 0);
    EXPECT_EQ(digestMemoStatistics().fileReadEntries, 0u) << "each inspection's memo ends with it";
  }
}

}  // namespace
}  // namespace quillet::helper::test
