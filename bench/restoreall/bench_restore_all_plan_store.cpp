// What a Restore All run spends in the plan store for each restored target: the run takes each restored target
// out of the plan with one savePlan (locked read of both files, validation, backup then primary written
// atomically with file and directory fsync). Measured over plans of 100, 1,000 and 4,096 direct targets,
// beside the floor in the same iterations: one atomic write (temporary file, write, fsync, rename, directory
// fsync) of the bytes of a plan of the same size, encoded beforehand. The iteration time is the store's; the
// counters give both per target and their ratio.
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

}  // namespace

BENCHMARK_MAIN();
