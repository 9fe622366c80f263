// What a Restore All run spends in the plan store for each restored target: the run takes each restored target
// out of its plan in place with one removeDirectTarget, which appends one synced line to the plan's removal
// journal (the whole plan is written again only when the journal outgrows its bound). Sizes from the command
// line: --targets=256,1024,4096 (plan targets; a plan holds at most 4096, so larger sizes are skipped); the growth
// exponent of each figure over them is printed at the end.
// - BM_PlanStorePerTarget: one removal per iteration taking the first target out, as a run does (the plan is
//   made again, outside the measurement, when it runs empty).
// - BM_SavePlanPerTarget: the same through savePlan, a whole plan given (moved in, the caller's copy made before
//   the measurement) and returned per target.
// - BM_RestoreAllRun: a whole run's plan work: the controller's look-up of the restored target and its removal,
//   in plan order until the plan is empty, then the clear.
// Floor of each, interleaved step by step from a pre-touched buffer (DurableReplay.h): the durable writes the
// store cannot do without, of the same sizes: for a step that appended to the journal, as many bytes written at
// the end of a file and an fdatasync (the first with the file's creation and a directory fsync); for a step that
// wrote the whole plan, the previous plan's bytes and the new plan's bytes each written atomically (temporary
// file, fsync, rename, directory fsync); for the clear, the three files removed and the directory synced. The
// save's floor also looks once at the plan it was given: savePlan "overwrites the current plan ... keeps the given
// operation ID, creation time and audit flag" (IconRestoreAllPlanStore.h), so it receives the whole plan and, to
// write one journal line rather than the whole plan, must find which targets were taken out; the plainest form
// of that, one pass over the given targets comparing each one's identity fields in order with the stored plan's,
// is in its floor (and nothing more: no path hint, no copy, no allocation). The ratio lines with the floor's sync
// latency (BenchFloor.h) and the growth exponents are printed at the end.
// Counters beside BenchFloor's: "journal_bytes_per_target", "floor_targets_taken_out" (what the save floor's pass
// found, one a round), "bytes_written_mib" (every byte the store wrote, /proc/self/io) and "bytes_over_plan" (those
// bytes over the plan's size plus the journal bytes appended).
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"
#include "../DurableReplay.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "restoreall/IconRestoreAllPlanStore.h"

namespace {

using namespace quillet;
using namespace quillet::restoreall;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::bytesWritten;
using bench::freshDirectory;
using FloorWriter = bench::ReplayWriter;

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

std::size_t sizeOf(const fs::path& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

bool fitsOnePlan(benchmark::State& state, std::size_t count) {
  if (count <= IconRestoreAllPlanStore::maximumTargetCount) return true;
  state.SkipWithError("a plan holds at most 4096 targets");
  return false;
}

// The store's files after a step, to replay the same writes in the floor.
struct Files {
  std::size_t primary = 0;
  std::size_t journal = 0;
};
Files filesOf(const fs::path& directory) {
  return {sizeOf(directory / IconRestoreAllPlanStore::primaryFilename), sizeOf(directory / "restore-all-v1.journal")};
}

// The floor of one step, from the files before and after it.
void floorStep(FloorWriter& floor, const Files& before, const Files& after, std::size_t& journalBytes) {
  if (after.journal > before.journal) {
    floor.append(after.journal - before.journal);
    journalBytes += after.journal - before.journal;
  } else {
    floor.whole(before.primary, after.primary);
  }
}

// The targets of `stored` that `given` leaves out, found in one pass comparing identities in order: the least a
// save given a whole plan does to learn what changed.
std::size_t takenOutByIdentity(const std::vector<IconRestoreAllDirectTarget>& given,
                               const std::vector<IconRestoreAllDirectTarget>& stored) {
  std::size_t next = 0;
  std::size_t takenOut = 0;
  for (const IconRestoreAllDirectTarget& target : stored) {
    if (next < given.size() && given[next].identity == target.identity)
      ++next;
    else
      ++takenOut;
  }
  return takenOut;
}

// One target taken out per iteration, in place (inPlace) or through savePlan.
void perTarget(benchmark::State& state, bool inPlace, const char* name) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  if (!fitsOnePlan(state, count)) return;
  const fs::path root = freshDirectory();
  const fs::path directory = root / "RestoreAll";
  const IconRestoreAllPlanStore store(directory);
  IconRestoreAllPlan current = store.createPlan(targetsOf(count));
  FloorWriter floor(root / "Floor", 4 * sizeOf(directory / IconRestoreAllPlanStore::primaryFilename) + (1 << 20));
  bench::Interleaving pair(name, state.range(0));
  std::size_t journalBytes = 0;
  std::size_t takenOut = 0;
  for (auto _ : state) {
    if (current.directTargets.empty()) {
      state.PauseTiming();
      current = store.createPlan(targetsOf(count));
      state.ResumeTiming();
    }
    const Files before = filesOf(directory);
    // The caller's plan without the first target, and its plan before the save, which it drops after.
    IconRestoreAllPlan next;
    IconRestoreAllPlan previous;
    const std::uint64_t revision = current.revision;
    if (!inPlace) {
      next = current;
      next.directTargets.erase(next.directTargets.begin());
      previous = std::move(current);
    }
    state.SetIterationTime(pair.operation([&] {
      if (inPlace)
        store.removeDirectTarget(current, 0);
      else
        current = store.savePlan(std::move(next), revision);
    }));
    const Files after = filesOf(directory);
    pair.floor([&] {
      // The save's look at the plan it was given (`current` now holds it, `previous` is the stored plan).
      if (!inPlace) takenOut += takenOutByIdentity(current.directTargets, previous.directTargets);
      floorStep(floor, before, after, journalBytes);
    });
  }
  pair.report(state);
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["journal_bytes_per_target"] = static_cast<double>(journalBytes) / iterations;
  if (!inPlace) state.counters["floor_targets_taken_out"] = static_cast<double>(takenOut) / iterations;
  fs::remove_all(root);
}

void BM_PlanStorePerTarget(benchmark::State& state) {
  perTarget(state, true, "plan removal per target");
}
void BM_SavePlanPerTarget(benchmark::State& state) {
  perTarget(state, false, "plan save per target");
}

void BM_RestoreAllRun(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  if (!fitsOnePlan(state, count)) return;
  bench::Interleaving pair("restore all run", state.range(0));
  std::uint64_t written = 0;
  std::size_t journalBytes = 0;
  std::size_t planBytes = 0;
  for (auto _ : state) {
    const fs::path root = freshDirectory();
    const fs::path directory = root / "RestoreAll";
    const IconRestoreAllPlanStore store(directory);
    IconRestoreAllPlan plan = store.createPlan(targetsOf(count));
    planBytes = sizeOf(directory / IconRestoreAllPlanStore::primaryFilename);
    FloorWriter floor(root / "Floor", 4 * planBytes + (1 << 20));
    // The run, each step timed on its own (the files' sizes read between them are not) and followed by its floor.
    state.SetIterationTime(pair.operation([&] {
      double seconds = 0;
      while (!plan.directTargets.empty()) {
        const Files before = filesOf(directory);
        const std::uint64_t writtenBefore = bytesWritten();
        // The store: the first target restored and taken out as the controller does (its look-up by identity,
        // then the removal in place).
        const auto start = Clock::now();
        const rules::RuleTargetIdentity identity = plan.directTargets.front().identity;
        const auto found = std::find_if(plan.directTargets.begin(), plan.directTargets.end(),
                                        [&](const IconRestoreAllDirectTarget& t) { return t.identity == identity; });
        store.removeDirectTarget(plan, static_cast<std::size_t>(found - plan.directTargets.begin()));
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        written += bytesWritten() - writtenBefore;
        const Files after = filesOf(directory);
        pair.floorPart([&] { floorStep(floor, before, after, journalBytes); });
      }
      const auto start = Clock::now();
      store.clearPlan(plan.revision);
      return seconds + std::chrono::duration<double>(Clock::now() - start).count();
    }));
    pair.floor([&] { floor.clear(); });
    fs::remove_all(root);
  }
  pair.report(state);
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["bytes_written_mib"] = static_cast<double>(written) / iterations / (1024.0 * 1024.0);
  state.counters["bytes_over_plan"] =
      static_cast<double>(written) / iterations / (static_cast<double>(planBytes) + static_cast<double>(journalBytes) / iterations);
  bench::recordFigure("restore all run, bytes", static_cast<std::int64_t>(count), static_cast<double>(written) / iterations);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "targets", {256, 1'024, 4'096});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (std::int64_t n : sizes)
      benchmark::RegisterBenchmark("BM_PlanStorePerTarget", BM_PlanStorePerTarget)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond);
    for (std::int64_t n : sizes)
      benchmark::RegisterBenchmark("BM_SavePlanPerTarget", BM_SavePlanPerTarget)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond);
    for (std::int64_t n : sizes)
      benchmark::RegisterBenchmark("BM_RestoreAllRun", BM_RestoreAllRun)
          ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  });
}
