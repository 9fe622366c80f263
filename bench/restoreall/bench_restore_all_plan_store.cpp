// What a Restore All run spends in the plan store for each restored target: the run takes each restored target
// out of the plan with one savePlan (locked read of both files, validation, backup then primary written
// atomically with file and directory fsync). Measured over plans of 100, 1,000 and 4,096 direct targets,
// beside the floor in the same iterations: one atomic write (temporary file, write, fsync, rename, directory
// fsync) of the bytes of a plan of the same size, encoded beforehand. The iteration time is the store's; the
// counters give both per target and their ratio. The second benchmark runs a whole Restore All's plan work over
// 1,000 and 4,096 targets beside the two atomic writes per target that the plan's format requires.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "library/DurableFiles.h"
#include "platform/Bytes.h"
#include "restoreall/IconRestoreAllPlanStore.h"

namespace {

using namespace quillet;
using namespace quillet::restoreall;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path freshDirectory() {
  std::string pattern = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Targets as a run meets them: mostly files and folders in the home folder, every tenth an application.
std::vector<IconRestoreAllDirectTarget> targetsOf(std::size_t count) {
  std::vector<IconRestoreAllDirectTarget> targets;
  targets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 10 == 9) {
      targets.push_back({rules::RuleTargetIdentity::application(rules::Text("com.example.app" + std::to_string(i))),
                         "/Applications/App " + std::to_string(i) + ".app",
                         IconRestoreAllDirectTarget::Source::appearanceOverride});
    } else {
      targets.push_back({rules::RuleTargetIdentity::fileSystem(16777232, 1000 + i, 1'700'000'000 + i, 0, 0040000),
                         "/Users/kim/Documents/Projects " + std::to_string(i / 100) + "/Folder " + std::to_string(i),
                         IconRestoreAllDirectTarget::Source::finderBackup});
    }
  }
  return targets;
}

void BM_PlanStorePerTargetBesideAtomicWrite(benchmark::State& state) {
  const fs::path root = freshDirectory();
  const IconRestoreAllPlanStore store(root / "RestoreAll");
  IconRestoreAllPlan full = store.createPlan(targetsOf(static_cast<std::size_t>(state.range(0))));
  IconRestoreAllPlan shorter = full;
  shorter.directTargets.pop_back();
  // The floor's bytes, encoded and touched before the measurements: the plan with and without its last target.
  const std::string fullBytes = encodePlan(full);
  const std::string shorterBytes = encodePlan(shorter);
  benchmark::DoNotOptimize(fullBytes.data());
  benchmark::DoNotOptimize(shorterBytes.data());
  const library::DirectoryDescriptor floorDirectory = library::openPrivateDirectory(root / "Floor");

  IconRestoreAllPlan current = full;
  bool removes = true;
  double storeSeconds = 0;
  double floorSeconds = 0;
  for (auto _ : state) {
    // One target restored: the plan without it is saved (the next iteration puts it back, so sizes alternate
    // between n and n - 1 targets).
    IconRestoreAllPlan next = removes ? shorter : full;
    const auto start = Clock::now();
    current = store.savePlan(next, current.revision);
    const double storeTime = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string& bytes = removes ? shorterBytes : fullBytes;
    const auto floorStart = Clock::now();
    library::writeFileAtomically(platform::byteView(bytes), "floor.json", floorDirectory.get());
    floorSeconds += std::chrono::duration<double>(Clock::now() - floorStart).count();
    storeSeconds += storeTime;
    state.SetIterationTime(storeTime);
    removes = !removes;
  }
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["store_ms_per_target"] = 1000.0 * storeSeconds / iterations;
  state.counters["floor_ms_per_target"] = 1000.0 * floorSeconds / iterations;
  state.counters["ratio"] = floorSeconds > 0 ? storeSeconds / floorSeconds : 0;
  state.counters["plan_bytes"] = static_cast<double>(fullBytes.size());
  fs::remove_all(root);
}
BENCHMARK(BM_PlanStorePerTargetBesideAtomicWrite)->Arg(100)->Arg(1'000)->Arg(4'096)->UseManualTime()->Unit(benchmark::kMillisecond);

// A whole Restore All run's plan work: a plan of n targets, then one savePlan per restored target in plan order
// (as the run's removeDirectTarget does: a copy of the plan without that target), until the plan is empty. The
// floor, interleaved step by step, does what the plan's format requires of each step: encode the shrinking plan
// once and write two files atomically (temporary file, write, fsync, rename, directory fsync): the previous
// plan's bytes to the backup and the new plan's bytes to the primary. Reported: both totals and their ratio.
void BM_RestoreAllRunBesideTwoAtomicWritesPerTarget(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  double storeSeconds = 0;
  double floorSeconds = 0;
  std::size_t bytesWritten = 0;
  for (auto _ : state) {
    const fs::path root = freshDirectory();
    const IconRestoreAllPlanStore store(root / "RestoreAll");
    const library::DirectoryDescriptor floorDirectory = library::openPrivateDirectory(root / "Floor");
    IconRestoreAllPlan plan = store.createPlan(targetsOf(count));
    std::string floorPrevious = encodePlan(plan);
    IconRestoreAllPlan floorPlan = plan;
    double runStore = 0;
    double runFloor = 0;
    while (!plan.directTargets.empty()) {
      // The store: the first target restored and taken out.
      const auto start = Clock::now();
      const rules::RuleTargetIdentity identity = plan.directTargets.front().identity;
      IconRestoreAllPlan copy = plan;
      std::erase_if(copy.directTargets, [&](const IconRestoreAllDirectTarget& t) { return t.identity == identity; });
      plan = store.savePlan(copy, plan.revision);
      runStore += std::chrono::duration<double>(Clock::now() - start).count();

      // The floor: the same plan one target shorter, encoded once, two files written.
      const auto floorStart = Clock::now();
      floorPlan.directTargets.erase(floorPlan.directTargets.begin());
      floorPlan.revision += 1;
      std::string next = encodePlan(floorPlan);
      library::writeFileAtomically(platform::byteView(floorPrevious), "floor.backup.json", floorDirectory.get());
      library::writeFileAtomically(platform::byteView(next), "floor.json", floorDirectory.get());
      runFloor += std::chrono::duration<double>(Clock::now() - floorStart).count();
      bytesWritten += floorPrevious.size() + next.size();
      floorPrevious = std::move(next);
    }
    state.SetIterationTime(runStore);
    storeSeconds += runStore;
    floorSeconds += runFloor;
    fs::remove_all(root);
  }
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["store_s_per_run"] = storeSeconds / iterations;
  state.counters["floor_s_per_run"] = floorSeconds / iterations;
  state.counters["ratio"] = floorSeconds > 0 ? storeSeconds / floorSeconds : 0;
  state.counters["store_ms_per_target"] = 1000.0 * storeSeconds / iterations / static_cast<double>(count);
  state.counters["floor_MB_per_run"] = static_cast<double>(bytesWritten) / iterations / 1e6;
}
BENCHMARK(BM_RestoreAllRunBesideTwoAtomicWritesPerTarget)
    ->Arg(1'000)
    ->Arg(4'096)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
