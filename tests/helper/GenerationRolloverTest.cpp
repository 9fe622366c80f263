// Generation rollover of the icon-cache engine: an install whose entries or generation differ from the
// committed transaction moves the transaction to the new entries. Leaving entries get their originals back, the
// new entries are backed up from proved baselines, and every interrupted state is resumed by the next install or
// settled by a restore. Covers the ownership refusals, the test interruptions and a crash/failure sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <set>

#include "FaultInjectionEnv.h"
#include "IconCacheEngineSupport.h"
#include "helper/records/RolloverRecords.h"
#include "helper/records/TransactionManifest.h"
#include "helper/records/UniqueFd.h"

namespace quillet::helper::test {
namespace {

constexpr std::uint8_t kOldImage = 0x02;
constexpr std::uint8_t kNewImage = 0x03;

// Four live entries: 1 and 2 belong to the old generation, 3 and 4 to the new one (unit i is entry i).
struct Layout {
  std::vector<std::string> all = entryUUIDs(4);
  std::vector<std::string> oldUUIDs{all[0], all[1]};
  std::vector<std::string> newUUIDs{all[2], all[3]};
};

std::map<std::string, platform::Bytes> request(const Layout& layout, const std::vector<unsigned>& indices,
                                               std::uint8_t image) {
  std::map<std::string, platform::Bytes> entries;
  for (unsigned index : indices) entries[layout.all[index - 1]] = desiredUnit(index, image);
  return entries;
}

void installOld(const EngineTree& tree, const Layout& layout) {
  IconCacheStore store = tree.makeStore();
  store.installBatch(request(layout, {1, 2}, kOldImage), kBundle, kGeneration, 1);
}

void installNew(IconCacheStore& store, const Layout& layout) {
  store.installBatch(request(layout, {3, 4}, kNewImage), kBundle, kOtherGeneration, 1);
}

void installNew(const EngineTree& tree, const Layout& layout) {
  IconCacheStore store = tree.makeStore();
  installNew(store, layout);
}

// A restore as the client asks it: for the generation that the committed manifest names (a restore for another
// generation is refused on purpose), the new one when there is no manifest.
void restoreAny(const EngineTree& tree) {
  std::string generation = kOtherGeneration;
  if (std::filesystem::exists(tree.transaction())) {
    UniqueFd directory(::open(tree.transaction().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (auto manifest = readTransactionManifest(directory.get(), kBundle); manifest && manifest->targetGenerationIdentifier)
      generation = *manifest->targetGenerationIdentifier;
  }
  IconCacheStore store = tree.makeStore();
  store.restoreTransaction(kBundle, generation, std::nullopt);
}

// Expected live bytes per entry (index 1..4): 0 for the original, otherwise that image.
void expectLive(const EngineTree& tree, const Layout& layout, const std::vector<std::uint8_t>& images,
                const std::string& where) {
  for (unsigned i = 1; i <= 4; ++i) {
    const auto expected = images[i - 1] == 0 ? originalUnit(i) : desiredUnit(i, images[i - 1]);
    ASSERT_EQ(tree.live(layout.all[i - 1]), std::optional(expected)) << where << ": entry " << i;
  }
}

// Every entry holds its original, or a known image while its original is backed up in the transaction.
void expectOriginalsSafe(const EngineTree& tree, const Layout& layout, const std::string& where) {
  for (unsigned i = 1; i <= 4; ++i) {
    const auto live = tree.live(layout.all[i - 1]);
    ASSERT_TRUE(live.has_value()) << where << ": entry " << i << " vanished";
    if (*live == originalUnit(i)) continue;
    ASSERT_TRUE(*live == desiredUnit(i, kOldImage) || *live == desiredUnit(i, kNewImage))
        << where << ": entry " << i << " holds unknown bytes";
    const auto backup = tree.transaction() / (layout.all[i - 1] + ".isdata");
    ASSERT_TRUE(std::filesystem::exists(backup)) << where << ": entry " << i << " replaced without a backup";
    ASSERT_EQ(readFile(backup), originalUnit(i)) << where << ": entry " << i;
  }
}

IconCacheStoreFailure failureOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const IconCacheStoreFailure& failure) {
    return failure;
  }
  ADD_FAILURE() << "the operation succeeded";
  return IconCacheStoreFailure(0, "");
}

class GenerationRolloverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLET_REQUIRE_ROOT();
    materialize(tree, layout.all);
    installOld(tree, layout);
  }
  EngineTree tree;
  Layout layout;
};

TEST_F(GenerationRolloverTest, NewApplicationGenerationRestoresLeavingEntriesAndInstallsTheNewOnes) {
  IconCacheStore store = tree.makeStore();
  installNew(store, layout);
  expectLive(tree, layout, {0, 0, kNewImage, kNewImage}, "after the rollover install");

  std::vector<std::string> expectedNames{".rollover-tombstone-v1.json", ".transaction-v1.json",
                                         layout.all[2] + ".isdata", layout.all[3] + ".isdata"};
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(sortedNames(tree.transaction()), expectedNames);
  EXPECT_EQ(readFile(tree.transaction() / (layout.all[2] + ".isdata")), originalUnit(3));
  EXPECT_EQ(readFile(tree.transaction() / (layout.all[3] + ".isdata")), originalUnit(4));

  UniqueFd directory(::open(tree.transaction().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto tombstone = readRolloverTombstone(directory.get(), kBundle);
  ASSERT_TRUE(tombstone);
  EXPECT_EQ(tombstone->oldEntryUUIDs, layout.oldUUIDs);
  EXPECT_EQ(tombstone->newEntryUUIDs, layout.newUUIDs);
  EXPECT_EQ(tombstone->targetGenerationIdentifier, kOtherGeneration);
  EXPECT_EQ(tombstone->oldOriginalSHA256.size(), 2u);
  const auto manifest = readTransactionManifest(directory.get(), kBundle);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->entryUUIDs, layout.newUUIDs);
  EXPECT_EQ(manifest->targetGenerationIdentifier, std::optional(kOtherGeneration));

  std::vector<std::string> stages;
  for (const auto& [name, milliseconds] : store.lastInstallStageMilliseconds) stages.push_back(name);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "rolloverGeneration"), stages.end());

  restoreAny(tree);
  expectLive(tree, layout, {0, 0, 0, 0}, "after the restore");
  EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{".restore-complete-v1"});
}

// Same generation, one more entry: the overlapping entries still hold the installed bytes, get their originals
// back before the journal, and their staged baselines (later their backups) are those originals.
TEST_F(GenerationRolloverTest, SameGenerationWithAnotherEntrySetRollsOverThroughPriorBaselines) {
  IconCacheStore store = tree.makeStore();
  store.installBatch(request(layout, {1, 2, 3}, kOldImage), kBundle, kGeneration, 1);
  expectLive(tree, layout, {kOldImage, kOldImage, kOldImage, 0}, "after the set rollover");
  for (unsigned i = 1; i <= 3; ++i)
    EXPECT_EQ(readFile(tree.transaction() / (layout.all[i - 1] + ".isdata")), originalUnit(i)) << i;
  restoreAny(tree);
  expectLive(tree, layout, {0, 0, 0, 0}, "after the restore");
}

TEST_F(GenerationRolloverTest, OwnershipRefusalsLeaveEveryRecordAndEntryUnchanged) {
  struct Case {
    const char* name;
    std::function<void(const EngineTree&, const Layout&)> arrange;
    std::int64_t code;
    std::string message;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {"leaving entry rewritten by another owner",
       [](const EngineTree& t, const Layout& l) { t.writeLive(l.all[0], desiredUnit(1, 0x07)); }, 94,
       "An old-generation icon cache entry no longer matches Quillet's prior installed bytes. Quillet preserved it "
       "instead of overwriting another cache owner.",
       std::nullopt},
      {"new entry already holds the requested bytes",
       [](const EngineTree& t, const Layout& l) { t.writeLive(l.all[2], desiredUnit(3, kNewImage)); }, 94,
       "The new application generation already contains the requested icon bytes. Quillet could not prove a clean "
       "restore baseline and preserved the old transaction.",
       std::string("priorGenerationBaselineConflict")},
      {"new entry missing", [](const EngineTree& t, const Layout& l) { t.removeLive(l.all[3]); }, 19,
       "The requested icon cache entries were not found.", std::nullopt},
  };
  for (const Case& c : cases) {
    EngineTree local;
    Layout l;
    materialize(local, l.all);
    installOld(local, l);
    c.arrange(local, l);
    const auto namesBefore = sortedNames(local.transaction());
    std::vector<std::optional<platform::Bytes>> liveBefore;
    for (const auto& uuid : l.all) liveBefore.push_back(local.live(uuid));
    IconCacheStoreFailure failure = failureOf([&] { installNew(local, l); });
    EXPECT_EQ(failure.code(), c.code) << c.name << ": " << failure.message();
    if (c.code != 19) {
      EXPECT_EQ(failure.message(), c.message) << c.name;
    }
    if (c.kind) {
      EXPECT_EQ(failure.additionalUserInfo().value("QuilletIconCacheFailureKind", ""), *c.kind) << c.name;
    }
    EXPECT_EQ(sortedNames(local.transaction()), namesBefore) << c.name;
    for (std::size_t i = 0; i < l.all.size(); ++i) EXPECT_EQ(local.live(l.all[i]), liveBefore[i]) << c.name;
  }
}

TEST_F(GenerationRolloverTest, ALeavingEntryDeletedByIconServicesIsAcceptedAndNotRecreated) {
  tree.removeLive(layout.all[1]);
  installNew(tree, layout);
  EXPECT_EQ(tree.live(layout.all[0]), std::optional(originalUnit(1)));
  EXPECT_FALSE(tree.live(layout.all[1]).has_value());
  EXPECT_EQ(tree.live(layout.all[2]), std::optional(desiredUnit(3, kNewImage)));
}

TEST_F(GenerationRolloverTest, InterruptionAfterTheReceiptIsResumedWithoutASecondRestore) {
  IconCacheStore store = tree.makeStore();
  store.injectedRolloverFailureAfterReceipt = true;
  EXPECT_STORE_FAILURE(installNew(store, layout), 92,
                       "A test-injected interruption occurred after the old generation committed.");
  expectLive(tree, layout, {0, 0, 0, 0}, "after the interruption");
  EXPECT_TRUE(std::filesystem::exists(tree.transaction() / ".restore-complete-v1"));
  EXPECT_TRUE(std::filesystem::exists(tree.transaction() / ".rollover-v1.json"));
  // IconServices rewrites a leaving entry: a second restore would refuse or overwrite it; the resumed
  // rollover must not touch it because the old generation has already committed.
  tree.writeLive(layout.all[0], desiredUnit(1, 0x09));
  installNew(tree, layout);
  expectLive(tree, layout, {0x09, 0, kNewImage, kNewImage}, "after the resumed install");
  EXPECT_FALSE(std::filesystem::exists(tree.transaction() / ".rollover-v1.json"));
  EXPECT_TRUE(std::filesystem::exists(tree.transaction() / ".rollover-tombstone-v1.json"));
}

TEST_F(GenerationRolloverTest, InterruptionAfterRepublicationIsSettledByARestoreToTheReceiptOnly) {
  IconCacheStore store = tree.makeStore();
  store.injectedInterruptionAfterRolloverBaselinePublication = true;
  EXPECT_STORE_FAILURE(installNew(store, layout), 96,
                       "A test-injected hard interruption occurred after rollover baseline publication.");
  restoreAny(tree);
  EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{".restore-complete-v1"});
  expectLive(tree, layout, {0, 0, 0, 0}, "after the restore");
  installNew(tree, layout);
  expectLive(tree, layout, {0, 0, kNewImage, kNewImage}, "after a new install");
}

TEST_F(GenerationRolloverTest, APendingRolloverRefusesOtherRequestsAndBuildsWithoutChangingAnything) {
  IconCacheStore store = tree.makeStore();
  store.injectedRolloverFailureAfterReceipt = true;
  EXPECT_STORE_FAILURE_CODE(installNew(store, layout), 92);
  const auto namesBefore = sortedNames(tree.transaction());
  IconCacheStore otherBuild = tree.makeStore("24A100");
  EXPECT_STORE_FAILURE(installNew(otherBuild, layout), 94,
                       "The pending icon rollover belongs to a different target generation.");
  EXPECT_STORE_FAILURE(otherBuild.restoreTransaction(kBundle, kOtherGeneration, std::nullopt), 94,
                       "The pending icon rollover belongs to a different target generation.");
  EXPECT_EQ(sortedNames(tree.transaction()), namesBefore);
  // Another request of this build settles only the old generation, then prepares itself from scratch.
  IconCacheStore other = tree.makeStore();
  other.installBatch(request(layout, {4}, kNewImage), kBundle, kOtherGeneration, 1);
  expectLive(tree, layout, {0, 0, 0, kNewImage}, "after the other request");
  EXPECT_FALSE(std::filesystem::exists(tree.transaction() / ".rollover-v1.json"));
}

TEST_F(GenerationRolloverTest, StaleStagedBaselinesWithoutAJournalAreRemovedFirst) {
  writeFile(tree.transaction() / (std::string(".rollover-v1-") + layout.all[2] + ".isdata"), originalUnit(3), 0600,
            0, 0);
  restoreAny(tree);
  EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{".restore-complete-v1"});
  expectLive(tree, layout, {0, 0, 0, 0}, "after the restore");
}

// Crash and failure sweep over a rollover install: at every durable point. Afterwards every original is live or
// backed up, and the next operation (the same install, or a restore and then the install) completes.
void sweep(faults::Action action) {
  std::int64_t total = 0;
  std::set<std::string> kinds;
  {
    EngineTree tree("/dev/shm");
    Layout layout;
    materialize(tree, layout.all);
    installOld(tree, layout);
    faults::beginTracking((tree.root() / ".stash").string());
    installNew(tree, layout);
    total = faults::pointCount();
    for (const auto& point : faults::points()) kinds.insert(faults::pointKindName(point.kind));
    faults::endTracking();
  }
  ASSERT_GT(total, 20);
  for (std::int64_t point = 1; point <= total; ++point) {
    const std::string where = std::string(action == faults::Action::crash ? "crash" : "failure") + " at point " +
                              std::to_string(point);
    EngineTree tree("/dev/shm");
    Layout layout;
    materialize(tree, layout.all);
    installOld(tree, layout);
    faults::beginTracking((tree.root() / ".stash").string());
    faults::arm(point, action);
    bool completed = false;
    try {
      installNew(tree, layout);
      completed = true;
    } catch (const IconCacheStoreFailure&) {
    }
    if (action == faults::Action::crash) faults::dropUnsyncedState();
    faults::endTracking();
    if (action == faults::Action::crash) {
      EXPECT_FALSE(completed) << where << ": a crashed install reported success";
    }
    ASSERT_NO_FATAL_FAILURE(expectOriginalsSafe(tree, layout, where));
    if (point % 2 == 0) {
      ASSERT_NO_THROW(installNew(tree, layout)) << where << ": the retried install failed";
      ASSERT_NO_FATAL_FAILURE(expectLive(tree, layout, {0, 0, kNewImage, kNewImage}, where + " retried"));
      ASSERT_NO_THROW(restoreAny(tree)) << where;
    } else {
      ASSERT_NO_THROW(restoreAny(tree)) << where << ": the restore failed";
      // The restore settles whatever generation was committed; every entry holds its original afterwards.
      ASSERT_NO_FATAL_FAILURE(expectLive(tree, layout, {0, 0, 0, 0}, where + " restored"));
      ASSERT_NO_THROW(installNew(tree, layout)) << where << ": an install after the restore failed";
    }
    ASSERT_NO_FATAL_FAILURE(expectLive(tree, layout, {0, 0, point % 2 ? kNewImage : std::uint8_t{0}, point % 2 ? kNewImage : std::uint8_t{0}},
                                       where + " at the end"));
    for (const auto& name : sortedNames(tree.transaction()))
      EXPECT_FALSE(name.starts_with(".kavro-") || name.starts_with(".rollover-v1")) << where << ": " << name;
  }
}

// A rollover whose journal is durable and whose completion has not begun: the install is "crashed" at the first
// change after the journal's directory sync.
void arrangePendingRollover(const EngineTree& tree, const Layout& layout, std::int64_t crashPoint) {
  materialize(tree, layout.all);
  installOld(tree, layout);
  faults::beginTracking((tree.root() / ".stash").string());
  faults::arm(crashPoint, faults::Action::crash);
  EXPECT_THROW(installNew(tree, layout), IconCacheStoreFailure);
  faults::dropUnsyncedState();
  faults::endTracking();
}

std::int64_t firstPointAfterTheJournal(const Layout& layout) {
  EngineTree tree("/dev/shm");
  materialize(tree, layout.all);
  installOld(tree, layout);
  faults::beginTracking((tree.root() / ".stash").string());
  installNew(tree, layout);
  const auto points = faults::points();
  faults::endTracking();
  bool journal = false;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].kind == faults::PointKind::rename && points[i].name == kRolloverJournalName) journal = true;
    else if (journal && points[i].kind != faults::PointKind::fsync) return static_cast<std::int64_t>(i + 1);
  }
  return 0;
}

// A restore that settles a pending rollover (restore of the leaving entries, receipt, tombstone, clean-up) is
// crashed at every point; the originals stay safe and the next restore finishes, after which the new
// generation installs from scratch.
TEST(GenerationRolloverSweep, CrashDuringARestoreOfAPendingRolloverIsFinishedByTheNextRestore) {
  QUILLET_REQUIRE_ROOT();
  const Layout layout;
  const std::int64_t afterJournal = firstPointAfterTheJournal(layout);
  ASSERT_GT(afterJournal, 0);
  std::int64_t total = 0;
  {
    EngineTree tree("/dev/shm");
    arrangePendingRollover(tree, layout, afterJournal);
    ASSERT_TRUE(std::filesystem::exists(tree.transaction() / kRolloverJournalName));
    faults::beginTracking((tree.root() / ".stash").string());
    restoreAny(tree);
    total = faults::pointCount();
    faults::endTracking();
    expectLive(tree, layout, {0, 0, 0, 0}, "clean restore of the pending rollover");
    EXPECT_EQ(sortedNames(tree.transaction()), std::vector<std::string>{".restore-complete-v1"});
  }
  ASSERT_GT(total, 5);
  for (std::int64_t point = 1; point <= total; ++point) {
    const std::string where = "restore crash at point " + std::to_string(point);
    EngineTree tree("/dev/shm");
    arrangePendingRollover(tree, layout, afterJournal);
    faults::beginTracking((tree.root() / ".stash").string());
    faults::arm(point, faults::Action::crash);
    // A crash in the clean-up after the durable receipt is logged and the restore answers success (it took
    // place); either way the process "died" here and the records decide.
    try {
      restoreAny(tree);
    } catch (const IconCacheStoreFailure&) {
    }
    EXPECT_TRUE(faults::crashed()) << where;
    faults::dropUnsyncedState();
    faults::endTracking();
    ASSERT_NO_FATAL_FAILURE(expectOriginalsSafe(tree, layout, where));
    ASSERT_NO_THROW(restoreAny(tree)) << where << ": the next restore failed";
    ASSERT_NO_FATAL_FAILURE(expectLive(tree, layout, {0, 0, 0, 0}, where + " after the next restore"));
    ASSERT_NO_THROW(installNew(tree, layout)) << where << ": the install afterwards failed";
    ASSERT_NO_FATAL_FAILURE(expectLive(tree, layout, {0, 0, kNewImage, kNewImage}, where + " installed"));
  }
}

TEST(GenerationRolloverSweep, CrashAtEveryPointKeepsOriginalsAndTheNextOperationSettlesTheRollover) {
  QUILLET_REQUIRE_ROOT();
  sweep(faults::Action::crash);
}

TEST(GenerationRolloverSweep, FailureAtEveryPointKeepsOriginalsAndTheNextOperationSettlesTheRollover) {
  QUILLET_REQUIRE_ROOT();
  sweep(faults::Action::fail);
}

}  // namespace
}  // namespace quillet::helper::test
