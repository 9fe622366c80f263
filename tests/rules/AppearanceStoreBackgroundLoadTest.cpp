// The appearance document read on the store's worker while another process (flock(1)) holds its lock: the store
// is built at once, refuses every change and holds reconciliations back until the document is published; a
// reload runs the same way.
#include <gtest/gtest.h>

#include "ReconciliationTestSupport.h"
#include "support/FlockHolder.h"

namespace quillet::rules {
namespace {

using namespace testing;

const char* kRootA = "0000000A-0000-0000-0000-000000000000";
const char* kRule = "00000001-0000-0000-0000-000000000000";

class AppearanceBackgroundLoad : public ReconciliationFixture {
 protected:
  void SetUp() override {
    ReconciliationFixture::SetUp();
    writeFile(root / "a.txt", "a");
    seed([&](AppearanceSnapshot& s) {
      s.roots = {ruleRoot(kRootA, root)};
      s.userRules = {textRule(kRule, "t")};
    });
  }

  AppearanceStore& makeBackgroundStore() {
    loadsInBackground = true;
    return makeStore();
  }

  std::string lockPath() const { return (supportFolder() / "appearance-v1.lock").string(); }
};

TEST_F(AppearanceBackgroundLoad, RefusesChangesAndHoldsReconciliationsBackUntilTheDocumentIsPublished) {
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take(lockPath()));
  AppearanceStore& store = makeBackgroundStore();
  int loadingChanges = 0;
  QObject::connect(&store, &AppearanceStore::isLoadingChanged, [&] { ++loadingChanges; });

  EXPECT_TRUE(store.isLoading());
  EXPECT_EQ(store.snapshot(), AppearanceSnapshot::empty());
  EXPECT_FALSE(store.loadError().has_value());
  EXPECT_THROW(store.commit(std::nullopt, [](AppearanceSnapshot& s) { s.userRules.clear(); }),
               AppearanceStore::StillLoading);
  EXPECT_EQ(persistence->saves, 0);
  // A reconciliation asked for now waits for the document: no pass, no scan.
  auto served = start(store.reconcile(AppearanceReconciliationScope::all(), false));
  main.runPending();
  EXPECT_FALSE(served->done);
  EXPECT_FALSE(store.isReconciling());
  EXPECT_EQ(scanner->scans(), 0u);
  EXPECT_TRUE(store.isLoading());

  holder.release();
  ASSERT_TRUE(pumpUntil([&] { return served->done; }));
  EXPECT_FALSE(store.isLoading());
  EXPECT_EQ(loadingChanges, 1);
  ASSERT_EQ(store.snapshot().userRules.size(), 1u);
  EXPECT_EQ(store.snapshot().roots.size(), 1u);
  // The pass ran over the published document.
  EXPECT_EQ(scanner->scans(), 1u);
  EXPECT_EQ(store.lastReport(), served->report);
  // Changes go through now.
  store.commit(std::nullopt, [](AppearanceSnapshot& s) { s.userRules.clear(); });
  EXPECT_TRUE(persistence->real->load().userRules.empty());
}

TEST_F(AppearanceBackgroundLoad, AReloadRunsOnTheWorkerAndPublishesWhatItReadOnlyAtItsEnd) {
  AppearanceStore& store = makeBackgroundStore();
  ASSERT_TRUE(pumpUntil([&] { return !store.isLoading(); }));
  const AppearanceSnapshot published = store.snapshot();
  ASSERT_EQ(published.userRules.size(), 1u);

  // Another writer removes the rule while this process holds nothing: a reload asked for while the lock is held
  // returns at once and publishes the new document only once the holder has gone.
  AppearanceSnapshot changed = persistence->real->load();
  changed.userRules.clear();
  persistence->real->save(changed, changed.revision);
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take(lockPath()));
  const int loadsBefore = persistence->loads;
  store.reload();
  EXPECT_TRUE(store.isLoading());
  store.reload();  // the same read
  main.runPending();
  EXPECT_EQ(store.snapshot(), published);
  holder.release();
  ASSERT_TRUE(pumpUntil([&] { return !store.isLoading(); }));
  EXPECT_EQ(persistence->loads, loadsBefore + 1) << "a reload asked for during a read is that read";
  EXPECT_TRUE(store.snapshot().userRules.empty());
  EXPECT_FALSE(store.loadError().has_value());
}

}  // namespace
}  // namespace quillet::rules
