// What a restore reports around its commit point, the completed-restore receipt: a failure before the receipt is
// durable fails the restore (its journal is settled by the next call); a clean-up failure after it does not,
// because the originals are back and committed, and the next call finishes the clean-up.
#include <gtest/gtest.h>

#include "FaultInjectionEnv.h"
#include "IconCacheEngineSupport.h"
#include "helper/records/RestoreRecords.h"

namespace quillet::helper::test {
namespace {

void restore(const EngineTree& tree) {
  IconCacheStore store = tree.makeStore();
  store.restoreTransaction(kBundle, kGeneration, std::nullopt);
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
    bool succeeded = false;
    try {
      restore(tree);
      succeeded = true;
    } catch (const IconCacheStoreFailure&) {
    }
    faults::endTracking();
    EXPECT_EQ(succeeded, c.reportsSuccess) << where;
    EXPECT_EQ(std::filesystem::exists(tree.transaction() / kRestoreCompletionReceiptName), c.reportsSuccess) << where;
    if (c.reportsSuccess)
      EXPECT_GT(sortedNames(tree.transaction()).size(), 1u) << where << ": the clean-up failure left records";
    for (std::size_t i = 0; i < uuids.size(); ++i)
      EXPECT_EQ(tree.live(uuids[i]), std::optional(originalUnit(static_cast<unsigned>(i + 1)))) << where;
    ASSERT_NO_THROW(restore(tree)) << where << ": the next restore";
    EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{kRestoreCompletionReceiptName}) << where;
  }
}

}  // namespace
}  // namespace quillet::helper::test
