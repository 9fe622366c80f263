// The appearance store's changes on the main thread never wait for another process's holder of the document's
// lock (flock(1)): each throws the store-in-use error at once and changes nothing, of the store or on disk; this
// process's own takers of the lock are serialised with them instead of failing them; and a store going away
// does not wait out the bound of a read that waits for the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ReconciliationTestSupport.h"
#include "library/StoreLockGate.h"
#include "rules/AppearanceLedgerDocument.h"
#include "support/FlockHolder.h"

namespace quillet::rules {
namespace {

using namespace testing;

const char* kRootA = "0000000A-0000-0000-0000-000000000000";
const char* kRule = "00000001-0000-0000-0000-000000000000";

ItemIconOverride overrideOf(std::uint64_t inode, const char* icon) {
  return ItemIconOverride{fsIdentity(inode), "/tmp/item-" + std::to_string(inode), RuleIconReference::libraryIcon(icon),
                          Date{1}};
}

AppliedTargetRecord recordOf(std::uint64_t inode) {
  AppliedTargetRecord record;
  record.targetIdentity = fsIdentity(inode);
  record.pathHint = "/tmp/item-" + std::to_string(inode);
  record.targetKind.value = RuleTargetKind::File{std::nullopt, "txt"};
  record.source = ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}};
  record.icon = RuleIconReference::libraryIcon("i");
  record.status = AppliedTargetStatus{AppliedTargetStatus::Active{}};
  record.updatedAt = Date{5};
  return record;
}

class AppearanceStoreLock : public ReconciliationFixture {
 protected:
  void SetUp() override {
    ReconciliationFixture::SetUp();
    // A bound no test outlasts: a change that waited for the holder would never end.
    AppearancePersistence::Options options;
    options.searchRoots = std::vector<std::string>{apps.string()};
    options.lockWaitBound = std::chrono::hours(1);
    persistence = std::make_shared<FaultyPersistence>(std::make_shared<AppearancePersistence>(supportFolder(), options));
    seed([&](AppearanceSnapshot& s) {
      s.roots = {ruleRoot(kRootA, root)};
      s.userRules = {textRule(kRule, "t")};
    });
  }

  std::string lockPath() const { return (supportFolder() / "appearance-v1.lock").string(); }
};

TEST_F(AppearanceStoreLock, AChangeWhileAnotherProcessHoldsTheLockFailsAtOnceAndChangesNothing) {
  struct Change {
    const char* name;
    std::function<void(AppearanceStore&)> run;
  };
  const std::vector<Change> changes = {
      {"an item override", [](AppearanceStore& s) { s.setItemOverride(overrideOf(7, "blue")); }},
      {"a labelled commit",
       [](AppearanceStore& s) { s.commit(std::string("Undo Rules"), [](AppearanceSnapshot& x) { x.userRules.clear(); }); }},
      {"the applied ledger", [](AppearanceStore& s) { s.replaceAppliedLedger({recordOf(9)}, std::nullopt); }},
      {"a ledger checkpoint",
       [](AppearanceStore& s) {
         AppearanceLedgerDocument document(s.snapshot().appliedLedger, {}, {});
         document.put(recordOf(11));
         s.replaceAppliedLedger(document);
       }},
  };
  AppearanceStore& store = makeStore();
  ASSERT_FALSE(store.loadError().has_value());
  const std::string inUse = library::StoreInUse(kAppearanceStoreName).what();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const AppearanceSnapshot before = store.snapshot();
    const UUID identity = store.desiredStateMutationIdentity();
    const std::optional<std::string> undo = store.undoLabel();
    int publications = 0;
    auto connection = QObject::connect(&store, &AppearanceStore::snapshotChanged, [&] { ++publications; });
    {
      quillet::testsupport::FlockHolder holder;
      ASSERT_TRUE(holder.take(lockPath()));
      try {
        change.run(store);
        ADD_FAILURE() << "the change went through while another process held the lock";
      } catch (const library::StoreInUse& error) {
        EXPECT_EQ(std::string(error.what()), inUse);
      }
      EXPECT_EQ(store.snapshot(), before);
      EXPECT_EQ(store.desiredStateMutationIdentity(), identity);
      EXPECT_EQ(store.undoLabel(), undo);
      EXPECT_EQ(publications, 0);
    }
    EXPECT_EQ(persistence->real->load(), before) << "nothing was written";
    // Once the holder has gone the same change goes through and is stored.
    change.run(store);
    EXPECT_NE(store.snapshot(), before);
    EXPECT_EQ(store.snapshot().revision, before.revision + 1);
    EXPECT_EQ(persistence->real->load().revision, store.snapshot().revision);
    QObject::disconnect(connection);
  }
}

// A reader and writer of this process (another store object on the same folder, on its own thread) takes the lock
// again and again while the main thread changes the document: every change goes through, in order.
TEST_F(AppearanceStoreLock, ChangesWhileThisProcessAlsoTakesTheLockGoThroughInOrder) {
  AppearanceStore& store = makeStore();
  const std::uint64_t first = store.snapshot().revision;
  std::atomic<bool> stop{false};
  std::atomic<int> otherLoads{0};
  std::atomic<int> otherFailures{0};
  std::thread other([&] {
    AppearancePersistence reader = otherWriter();
    while (!stop) {
      try {
        reader.load();
        ++otherLoads;
      } catch (...) {
        ++otherFailures;
      }
    }
  });
  constexpr int kChanges = 40;
  int inUse = 0;
  for (int index = 0; index < kChanges; ++index) {
    try {
      store.setItemOverride(overrideOf(100 + index, "blue"));
    } catch (const library::StoreInUse&) {
      ++inUse;
    }
    // The reader gets its turns between the changes.
    const int seen = otherLoads;
    while (otherLoads == seen && otherFailures == 0) std::this_thread::yield();
  }
  stop = true;
  other.join();
  EXPECT_EQ(inUse, 0) << "this process's own taker made a change fail";
  EXPECT_EQ(otherFailures.load(), 0);
  const AppearanceSnapshot stored = persistence->real->load();
  EXPECT_EQ(stored.revision, first + kChanges);
  EXPECT_EQ(stored.itemOverrides.size(), static_cast<std::size_t>(kChanges));
  EXPECT_EQ(stored, store.snapshot());
}

// A store whose read waits for another process's holder (within a bound no test outlasts) lets the read go when
// it ends: its destruction returns.
TEST_F(AppearanceStoreLock, AStoreGoingAwayDoesNotWaitForTheLockItsReadWaitsFor) {
  quillet::testsupport::FlockHolder holder;
  ASSERT_TRUE(holder.take(lockPath()));
  loadsInBackground = true;
  AppearanceStore& store = makeStore();
  ASSERT_TRUE(store.isLoading());
  // Should the end wait for the holder after all, the holder lets go after a minute so that the test ends (failed)
  // rather than waiting out the hour.
  std::mutex mutex;
  std::condition_variable ended;
  bool storeEnded = false;
  bool holderLetGo = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return storeEnded; })) {
      holderLetGo = true;
      holder.release();
    }
  });
  this->store.reset();
  {
    std::lock_guard lock(mutex);
    storeEnded = true;
  }
  ended.notify_all();
  watchdog.join();
  main.runPending();
  EXPECT_FALSE(holderLetGo) << "the store's end waited for the holder of the lock";
}

}  // namespace
}  // namespace quillet::rules
