// What a restore reports around its commit point, the completed-restore receipt: a failure before the receipt is
// durable fails the restore (its journal is settled by the next call); a clean-up failure after it does not,
// because the originals are back and committed, and the next call finishes the clean-up.
#include <gtest/gtest.h>

#include <functional>

#include "FaultInjectionEnv.h"
#include "IconCacheEngineSupport.h"
#include "helper/records/RestoreRecords.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionJournals.h"
#include "helper/records/TransactionManifest.h"

namespace quillet::helper::test {
namespace {

void restore(const EngineTree& tree) {
  IconCacheStore store = tree.makeStore();
  store.restoreTransaction(kBundle, kGeneration, std::nullopt);
}

// Whether a restore answers success (a store failure is an answer too).
bool restoreSucceeds(const EngineTree& tree) {
  try {
    restore(tree);
    return true;
  } catch (const IconCacheStoreFailure&) {
    return false;
  }
}

// Point numbers of a clean restore: the receipt's publication and the first removal after it.
std::pair<std::int64_t, std::int64_t> receiptPoints(const std::vector<std::string>& uuids) {
  EngineTree tree("/dev/shm");
  materialize(tree, uuids);
  tree.makeStore().installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
  faults::beginTracking((tree.root() / ".stash").string());
  restore(tree);
  const auto points = faults::points();
  faults::endTracking();
  std::int64_t receipt = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].kind == faults::PointKind::rename && points[i].name == kRestoreCompletionReceiptName)
      receipt = static_cast<std::int64_t>(i + 1);
    else if (receipt != 0 && points[i].kind == faults::PointKind::unlink)
      return {receipt, static_cast<std::int64_t>(i + 1)};
  }
  return {receipt, 0};
}

TEST(RestoreCompletion, OnlyAFailureBeforeTheDurableReceiptFailsTheRestore) {
  QUILLET_REQUIRE_ROOT();
  const auto uuids = entryUUIDs(2);
  const auto [receipt, firstRemoval] = receiptPoints(uuids);
  ASSERT_GT(receipt, 0);
  ASSERT_GT(firstRemoval, receipt);
  struct Case {
    std::int64_t point;
    bool reportsSuccess;
  };
  for (const Case c : {Case{receipt, false}, Case{firstRemoval, true}}) {
    const std::string where = "failure at point " + std::to_string(c.point);
    EngineTree tree("/dev/shm");
    materialize(tree, uuids);
    tree.makeStore().installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
    faults::beginTracking((tree.root() / ".stash").string());
    faults::arm(c.point, faults::Action::fail);
    const bool succeeded = restoreSucceeds(tree);
    faults::endTracking();
    EXPECT_EQ(succeeded, c.reportsSuccess) << where;
    EXPECT_EQ(std::filesystem::exists(tree.transaction() / kRestoreCompletionReceiptName), c.reportsSuccess) << where;
    if (c.reportsSuccess) {
      EXPECT_GT(sortedNames(tree.transaction()).size(), 1u) << where << ": the clean-up failure left records";
    }
    for (std::size_t i = 0; i < uuids.size(); ++i)
      EXPECT_EQ(tree.live(uuids[i]), std::optional(originalUnit(static_cast<unsigned>(i + 1)))) << where;
    ASSERT_NO_THROW(restore(tree)) << where << ": the next restore";
    EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{kRestoreCompletionReceiptName}) << where;
  }
}

// Restores that settle earlier work commit with the same receipt: a restore of a pending generation rollover (the
// leaving entries get their originals, then receipt, tombstone and clean-up) and the no-op restore of an
// interrupted preparation. Failed at every durable point: a restore that fails up to the receipt's publication
// leaves no receipt; once the receipt is published and synced the restore answers success; a success always
// means the receipt exists and every original is live; and the next restore only finishes the clean-up.
TEST(RestoreCompletion, RestoresSettlingEarlierWorkAnswerByTheirDurableReceipt) {
  QUILLET_REQUIRE_ROOT();
  const auto all = entryUUIDs(4);
  struct Arrangement {
    const char* what;
    std::function<void(const EngineTree&)> arrange;
  };
  const std::vector<Arrangement> arrangements = {
      {"a pending rollover",
       [&](const EngineTree& tree) {
         tree.makeStore().installBatch(desiredRequest({all[0], all[1]}), kBundle, kGeneration, 1);
         IconCacheStore store = tree.makeStore();
         store.injectedRestoreInterruptionAfterWriteAttempt = 1;
         EXPECT_STORE_FAILURE_CODE(
             store.installBatch({{all[2], desiredUnit(3, 3)}, {all[3], desiredUnit(4, 3)}}, kBundle, kOtherGeneration, 1),
             96);
         ASSERT_TRUE(std::filesystem::exists(tree.transaction() / kRolloverJournalName));
       }},
      {"an interrupted preparation",
       [&](const EngineTree& tree) {
         IconCacheStore store = tree.makeStore();
         store.injectedInterruptionAfterPreparationBackupCount = 1;
         EXPECT_STORE_FAILURE_CODE(store.installBatch(desiredRequest({all[0], all[1]}), kBundle, kGeneration, 1), 96);
         ASSERT_TRUE(std::filesystem::exists(tree.transaction() / kPreparationJournalName));
       }},
  };
  for (const Arrangement& arrangement : arrangements) {
    std::int64_t receipt = 0, total = 0, committed = 0;
    {
      EngineTree tree("/dev/shm");
      materialize(tree, all);
      arrangement.arrange(tree);
      faults::beginTracking((tree.root() / ".stash").string());
      restore(tree);
      const auto points = faults::points();
      faults::endTracking();
      total = static_cast<std::int64_t>(points.size());
      for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].kind == faults::PointKind::rename && points[i].name == kRestoreCompletionReceiptName)
          receipt = static_cast<std::int64_t>(i + 1);
        else if (receipt != 0 && committed == 0 && points[i].kind != faults::PointKind::fsync)
          committed = static_cast<std::int64_t>(i + 1);
      }
      ASSERT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{kRestoreCompletionReceiptName})
          << arrangement.what;
    }
    ASSERT_GT(receipt, 0) << arrangement.what;
    ASSERT_GT(committed, receipt) << arrangement.what << ": no clean-up after the receipt";
    for (std::int64_t point = 1; point <= total; ++point) {
      const std::string where = std::string(arrangement.what) + ", failure at point " + std::to_string(point);
      EngineTree tree("/dev/shm");
      materialize(tree, all);
      arrangement.arrange(tree);
      faults::beginTracking((tree.root() / ".stash").string());
      faults::arm(point, faults::Action::fail);
      const bool succeeded = restoreSucceeds(tree);
      faults::endTracking();
      const bool receiptExists = std::filesystem::exists(tree.transaction() / kRestoreCompletionReceiptName);
      // (A failed call that the restore tolerates, such as removing a temporary name after its rename, may let
      // it complete; success is then checked like any other.)
      if (point <= receipt && !succeeded) {
        EXPECT_FALSE(receiptExists) << where << ": failure after the receipt";
      }
      if (point >= committed) {
        EXPECT_TRUE(succeeded) << where << ": a restore that took place reported failure";
      }
      if (succeeded) {
        EXPECT_TRUE(receiptExists) << where;
        for (std::size_t i = 0; i < all.size(); ++i)
          EXPECT_EQ(tree.live(all[i]), std::optional(originalUnit(static_cast<unsigned>(i + 1)))) << where;
      }
      ASSERT_NO_THROW(restore(tree)) << where << ": the next restore";
      EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{kRestoreCompletionReceiptName}) << where;
      for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(tree.live(all[i]), std::optional(originalUnit(static_cast<unsigned>(i + 1)))) << where;
    }
  }
}

// A restore of a committed install crashed at every durable point, then what a power loss undoes undone: every
// entry holds its original or its installed image with the original still backed up, and the next restore
// completes with every original live and only the receipt left.
TEST(RestoreCrashSweep, CrashAtEveryPointThenPowerLossIsCompletedByTheNextRestore) {
  QUILLET_REQUIRE_ROOT();
  const auto uuids = entryUUIDs(3);
  auto arrange = [&](const EngineTree& tree) {
    materialize(tree, uuids);
    tree.makeStore().installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
  };
  std::int64_t total = 0;
  {
    EngineTree tree("/dev/shm");
    arrange(tree);
    faults::beginTracking((tree.root() / ".stash").string());
    restore(tree);
    total = faults::pointCount();
    faults::endTracking();
  }
  ASSERT_GT(total, 10);
  for (std::int64_t point = 1; point <= total; ++point) {
    const std::string where = "crash at point " + std::to_string(point);
    EngineTree tree("/dev/shm");
    arrange(tree);
    faults::beginTracking((tree.root() / ".stash").string());
    faults::arm(point, faults::Action::crash);
    restoreSucceeds(tree);
    EXPECT_TRUE(faults::crashed()) << where;
    faults::dropUnsyncedState();
    faults::endTracking();
    for (std::size_t i = 0; i < uuids.size(); ++i) {
      const auto index = static_cast<unsigned>(i + 1);
      const auto live = tree.live(uuids[i]);
      ASSERT_TRUE(live.has_value()) << where;
      if (*live == originalUnit(index)) continue;
      ASSERT_EQ(*live, desiredUnit(index)) << where << ": entry " << index << " holds unknown bytes";
      ASSERT_EQ(readFile(tree.transaction() / (uuids[i] + ".isdata")), originalUnit(index))
          << where << ": entry " << index << " is installed without its original";
    }
    ASSERT_NO_THROW(restore(tree)) << where << ": the next restore";
    EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{kRestoreCompletionReceiptName}) << where;
    for (std::size_t i = 0; i < uuids.size(); ++i)
      EXPECT_EQ(tree.live(uuids[i]), std::optional(originalUnit(static_cast<unsigned>(i + 1)))) << where;
  }
}

// A restore that adopts a legacy backup (the originals of an install whose manifest is gone) stopped at every
// durable point, as a kill leaves it and as a power cut then leaves it: the next restore with the same expected
// entries always restores, with every original live and only the receipt left. Between the adoption's preparation
// journal and its manifest it finds that journal beside the legacy originals and the installed image live.
TEST(RestoreCrashSweep, ALegacyAdoptionStoppedAtEveryPointIsCompletedByTheNextRestore) {
  QUILLET_REQUIRE_ROOT();
  const auto uuids = entryUUIDs(2);
  const auto expected = validateInstallRequestEntries(desiredRequest(uuids));
  const auto arrange = [&](const EngineTree& tree) {
    materialize(tree, uuids);
    tree.makeStore().installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
    std::filesystem::remove(tree.transaction() / kTransactionManifestName);
  };
  const auto adopt = [&](const EngineTree& tree) {
    tree.makeStore().restoreTransaction(kBundle, kGeneration, expected);
  };
  std::int64_t total = 0;
  {
    EngineTree tree("/dev/shm");
    arrange(tree);
    faults::beginTracking((tree.root() / ".stash").string());
    adopt(tree);
    total = faults::pointCount();
    faults::endTracking();
  }
  ASSERT_GT(total, 5);
  int journalOnly = 0;
  for (std::int64_t point = 1; point <= total; ++point) {
    for (const bool powerCut : {false, true}) {
      const std::string where = "adoption stopped at point " + std::to_string(point) + (powerCut ? " (power cut)" : "");
      EngineTree tree("/dev/shm");
      arrange(tree);
      faults::beginTracking((tree.root() / ".stash").string());
      faults::arm(point, faults::Action::crash);
      try {
        adopt(tree);
      } catch (const IconCacheStoreFailure&) {
      }
      EXPECT_TRUE(faults::crashed()) << where;
      if (powerCut) faults::dropUnsyncedState();
      faults::endTracking();
      const bool journalBesideOriginals =
          std::filesystem::exists(tree.transaction() / ".prepare-v1.json") &&
          !std::filesystem::exists(tree.transaction() / kTransactionManifestName);
      journalOnly += journalBesideOriginals ? 1 : 0;
      ASSERT_NO_THROW(adopt(tree)) << where << ": the next restore";
      EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{kRestoreCompletionReceiptName}) << where;
      for (std::size_t i = 0; i < uuids.size(); ++i)
        EXPECT_EQ(tree.live(uuids[i]), std::optional(originalUnit(static_cast<unsigned>(i + 1)))) << where;
    }
  }
  EXPECT_GT(journalOnly, 0) << "no point stopped the adoption between its journal and its manifest";
}

// An install stopped at every durable point (as a kill leaves it, and as a power cut then leaves it), then the
// user's restore, which sends no expected entries: it restores, or (when the install had backed up nothing yet,
// its folder made but empty) answers that no backup is there. It never takes what the install left for a backup
// that predates transaction manifests; every original is live afterwards. Original records without a manifest (a
// legacy backup) are still refused for want of the expected entries.
TEST(RestoreCompletion, ARestoreAfterAnInterruptedInstallNeverTakesItForALegacyBackup) {
  QUILLET_REQUIRE_ROOT();
  const auto uuids = entryUUIDs(2);
  const auto install = [&](const EngineTree& tree) {
    tree.makeStore().installBatch(desiredRequest(uuids), kBundle, kGeneration, 1);
  };
  std::int64_t total = 0;
  {
    EngineTree tree("/dev/shm");
    materialize(tree, uuids);
    faults::beginTracking((tree.root() / ".stash").string());
    install(tree);
    total = faults::pointCount();
    faults::endTracking();
  }
  ASSERT_GT(total, 10);
  int noBackupAnswers = 0;
  for (std::int64_t point = 1; point <= total; ++point) {
    for (const bool powerCut : {false, true}) {
      const std::string where = "install stopped at point " + std::to_string(point) + (powerCut ? " (power cut)" : "");
      EngineTree tree("/dev/shm");
      materialize(tree, uuids);
      faults::beginTracking((tree.root() / ".stash").string());
      faults::arm(point, faults::Action::crash);
      try {
        install(tree);
      } catch (const IconCacheStoreFailure&) {
      }
      EXPECT_TRUE(faults::crashed()) << where;
      if (powerCut) faults::dropUnsyncedState();
      faults::endTracking();
      try {
        restore(tree);
      } catch (const IconCacheStoreFailure& failure) {
        ASSERT_EQ(failure.code(), 23) << where << ": " << failure.what();
        ++noBackupAnswers;
        for (const auto& uuid : uuids) {
          EXPECT_FALSE(std::filesystem::exists(tree.transaction() / (uuid + ".isdata"))) << where;
          EXPECT_FALSE(std::filesystem::exists(tree.transaction() / (uuid + ".missing"))) << where;
        }
      }
      for (std::size_t i = 0; i < uuids.size(); ++i)
        EXPECT_EQ(tree.live(uuids[i]), std::optional(originalUnit(static_cast<unsigned>(i + 1)))) << where;
    }
  }
  // The first points (the transaction folder made, the preparation journal not yet durable) leave no backup.
  EXPECT_GT(noBackupAnswers, 0);

  EngineTree legacy("/dev/shm");
  materialize(legacy, uuids);
  install(legacy);
  std::filesystem::remove(legacy.transaction() / kTransactionManifestName);
  const auto records = sortedNames(legacy.transaction());
  EXPECT_STORE_FAILURE_CODE(restore(legacy), 91);
  EXPECT_EQ(sortedNames(legacy.transaction()), records);
}

}  // namespace
}  // namespace quillet::helper::test
