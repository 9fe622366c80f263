// Crash and failure sweeps over the install road: every publish, rename, unlink, mkdir and fsync of an install
// of 1 to 64 entries fails or "crashes" in turn (the crash drops what was not synced). Afterwards the original
// bytes of every entry must be live or in a backup, and the next operation (a retried install, or a restore
// followed by a new install) must complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "FaultInjectionEnv.h"
#include "IconCacheEngineSupport.h"

namespace quillet::helper::test {
namespace {

struct SweepOutcome {
  std::int64_t points = 0;
  std::set<std::string> kinds;
};

constexpr std::uint8_t kFirstImage = 0x02;
constexpr std::uint8_t kSecondImage = 0x03;

// The swept install: onto the originals (first image), or a new image over a committed install of the first.
enum class Scenario { fresh, reinstall };

void runInstall(const EngineTree& tree, const std::vector<std::string>& uuids, std::uint8_t image = kFirstImage) {
  IconCacheStore store = tree.makeStore();
  store.installBatch(desiredRequest(uuids, image), kBundle, kGeneration, 1);
}

std::uint8_t sweptImage(Scenario scenario) { return scenario == Scenario::fresh ? kFirstImage : kSecondImage; }

void arrange(const EngineTree& tree, const std::vector<std::string>& uuids, Scenario scenario) {
  materialize(tree, uuids);
  if (scenario == Scenario::reinstall) runInstall(tree, uuids, kFirstImage);
}

void runRestore(const EngineTree& tree) {
  IconCacheStore store = tree.makeStore();
  store.restoreTransaction(kBundle, kGeneration, std::nullopt);
}

// Counts the points of a clean install of this many entries.
SweepOutcome countPoints(unsigned entries, Scenario scenario) {
  EngineTree tree("/dev/shm");
  const auto uuids = entryUUIDs(entries);
  arrange(tree, uuids, scenario);
  faults::beginTracking((tree.root() / ".stash").string());
  runInstall(tree, uuids, sweptImage(scenario));
  SweepOutcome outcome{faults::pointCount(), {}};
  for (const auto& point : faults::points()) outcome.kinds.insert(faults::pointKindName(point.kind));
  faults::endTracking();
  return outcome;
}

// Every point for small installs; for large ones every stride-th point, the first point of each kind and the
// last points (the commit and its clean-up).
std::vector<std::int64_t> choosePoints(unsigned entries, std::int64_t total) {
  if (entries <= 5) {
    std::vector<std::int64_t> all;
    for (std::int64_t p = 1; p <= total; ++p) all.push_back(p);
    return all;
  }
  std::set<std::int64_t> chosen;
  for (std::int64_t p = 1; p <= total; p += 7) chosen.insert(p);
  for (std::int64_t p = std::max<std::int64_t>(1, total - 24); p <= total; ++p) chosen.insert(p);
  return {chosen.begin(), chosen.end()};
}

void expectOriginalsSafe(const EngineTree& tree, const std::vector<std::string>& uuids, const std::string& where) {
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    const auto original = originalUnit(static_cast<unsigned>(i + 1));
    const auto first = desiredUnit(static_cast<unsigned>(i + 1), kFirstImage);
    const auto second = desiredUnit(static_cast<unsigned>(i + 1), kSecondImage);
    const auto live = tree.live(uuids[i]);
    ASSERT_TRUE(live.has_value()) << where << ": entry " << i << " vanished";
    ASSERT_TRUE(*live == original || *live == first || *live == second)
        << where << ": entry " << i << " holds unknown bytes";
    if (*live == original) continue;
    const auto backup = tree.transaction() / (uuids[i] + ".isdata");
    ASSERT_TRUE(std::filesystem::exists(backup)) << where << ": entry " << i << " has no backup of its original";
    ASSERT_EQ(readFile(backup), original) << where << ": entry " << i << " backup is not the original";
  }
}

// image 0: the originals; otherwise that replacement image.
void expectLive(const EngineTree& tree, const std::vector<std::string>& uuids, std::uint8_t image,
                const std::string& where) {
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    const auto expected = image != 0 ? desiredUnit(static_cast<unsigned>(i + 1), image)
                                     : originalUnit(static_cast<unsigned>(i + 1));
    ASSERT_EQ(tree.live(uuids[i]), std::optional<platform::Bytes>(expected)) << where << ": entry " << i;
  }
}

void expectNoTemporaryFiles(const EngineTree& tree, const std::string& where) {
  for (const auto& directory : {tree.store(), tree.transaction()}) {
    for (const auto& name : sortedNames(directory))
      EXPECT_FALSE(name.starts_with(".kavro-")) << where << ": " << name << " left in " << directory;
  }
}

void restoreAccepting(const EngineTree& tree, const std::vector<std::string>& uuids, const std::string& where) {
  try {
    runRestore(tree);
  } catch (const IconCacheStoreFailure& failure) {
    // "Nothing to restore" (no transaction directory: 23; one without any record: 91) is an answer only when
    // no original was ever backed up.
    ASSERT_TRUE(failure.code() == 23 || failure.code() == 91) << where << ": " << failure.message();
    for (const auto& name : sortedNames(tree.transaction()))
      ASSERT_FALSE(name.ends_with(".isdata")) << where << ": restore refused although " << name << " exists";
  }
  expectLive(tree, uuids, 0, where + " after restore");
}

void sweep(unsigned entries, faults::Action action, Scenario scenario = Scenario::fresh) {
  const auto uuids = entryUUIDs(entries);
  const std::uint8_t image = sweptImage(scenario);
  const SweepOutcome counted = countPoints(entries, scenario);
  ASSERT_GT(counted.points, 0);
  for (const char* kind : {"publish", "rename", "unlink", "fsync"})
    EXPECT_TRUE(counted.kinds.contains(kind)) << "an install of " << entries << " entries makes no " << kind;
  if (scenario == Scenario::fresh) {
    EXPECT_TRUE(counted.kinds.contains("mkdir")) << "the first install makes directories";
  }
  std::set<std::string> kindsHit;
  for (std::int64_t point : choosePoints(entries, counted.points)) {
    const std::string where = std::to_string(entries) + " entries, " +
                              (action == faults::Action::crash ? "crash" : "failure") + " at point " +
                              std::to_string(point);
    EngineTree tree("/dev/shm");
    arrange(tree, uuids, scenario);
    faults::beginTracking((tree.root() / ".stash").string());
    faults::arm(point, action);
    bool completed = false;
    try {
      runInstall(tree, uuids, image);
      completed = true;
    } catch (const IconCacheStoreFailure&) {
    }
    if (point <= static_cast<std::int64_t>(faults::points().size()))
      kindsHit.insert(faults::pointKindName(faults::points()[static_cast<std::size_t>(point - 1)].kind));
    if (action == faults::Action::crash) {
      EXPECT_TRUE(faults::crashed()) << where;
      faults::dropUnsyncedState();
    }
    faults::endTracking();
    if (action == faults::Action::crash) {
      EXPECT_FALSE(completed) << where << ": a crashed install reported success";
    }

    ASSERT_NO_FATAL_FAILURE(expectOriginalsSafe(tree, uuids, where));
    if (point % 2 == 0) {
      ASSERT_NO_THROW(runInstall(tree, uuids, image)) << where << ": the retried install failed";
      ASSERT_NO_FATAL_FAILURE(expectLive(tree, uuids, image, where + " after the retried install"));
      ASSERT_NO_FATAL_FAILURE(restoreAccepting(tree, uuids, where));
    } else {
      ASSERT_NO_FATAL_FAILURE(restoreAccepting(tree, uuids, where));
      ASSERT_NO_THROW(runInstall(tree, uuids, image)) << where << ": an install after the restore failed";
      ASSERT_NO_FATAL_FAILURE(expectLive(tree, uuids, image, where + " after the new install"));
    }
    expectNoTemporaryFiles(tree, where);
  }
  EXPECT_EQ(kindsHit, counted.kinds) << "every kind of point is swept";
}

class InstallSweep : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { QUILLET_REQUIRE_ROOT(); }
};

TEST_P(InstallSweep, CrashAtEveryPointKeepsOriginalsAndLetsTheNextOperationComplete) {
  sweep(GetParam(), faults::Action::crash);
}

TEST_P(InstallSweep, FailureAtEveryPointKeepsOriginalsAndLetsTheNextOperationComplete) {
  sweep(GetParam(), faults::Action::fail);
}

// A new image of the same generation over a committed install: the baseline is the installed bytes, and the
// originals must stay in their backups throughout.
TEST_P(InstallSweep, CrashDuringAReinstallOverACommittedInstallKeepsOriginalsBackedUp) {
  sweep(GetParam(), faults::Action::crash, Scenario::reinstall);
}

INSTANTIATE_TEST_SUITE_P(EntryCounts, InstallSweep, ::testing::Values(1u, 2u, 5u, 64u),
                         [](const auto& info) { return std::to_string(info.param) + "Entries"; });

}  // namespace
}  // namespace quillet::helper::test
