// What a Restore All run spends in the plan store for each restored target: the run takes each restored target
// out of its plan in place with one removeDirectTarget, which appends one synced line to the plan's removal
// journal (the whole plan is written again only when the journal outgrows its bound). Sizes from the command
// line: --targets=256,1024,4096 (plan targets; a plan holds at most 4096, so larger sizes are skipped); the growth
// exponent of each figure over them is printed at the end.
// - BM_PlanStorePerTarget: one removal per iteration taking the first target out, as a run does (the plan is
//   made again, outside the measurement, when it runs empty).
// - BM_SavePlanPerTarget: the same through savePlan, a whole plan given and returned per target.
// - BM_RestoreAllRun: a whole run's plan work: the controller's look-up of the restored target and its removal,
//   in plan order until the plan is empty, then the clear.
// Floor of both, interleaved step by step from a pre-touched buffer: the durable writes the store cannot do
// without, of the same sizes: for a step that appended to the journal, as many bytes written at the end of a
// file and an fdatasync (the first with the file's creation and a directory fsync); for a step that wrote the
// whole plan, the previous plan's bytes and the new plan's bytes each written atomically (temporary file,
// fsync, rename, directory fsync); for the clear, the three files removed and the directory synced. Counters:
// both totals and their ratio, "floor_sync_ms" (the floor's time per journal fdatasync, printed beside the ratio
// as "floor sync latency"), "bytes_written_mib" (every byte the store wrote, /proc/self/io) and "bytes_over_plan"
// (those bytes over the plan's size plus the journal bytes appended).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../BenchSizes.h"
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

std::size_t sizeOf(const fs::path& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

// Bytes this process has written so far (every write call, /proc/self/io "wchar").
std::uint64_t bytesWritten() {
  FILE* io = std::fopen("/proc/self/io", "r");
  if (!io) return 0;
  char line[128];
  unsigned long long value = 0;
  while (std::fgets(line, sizeof line, io))
    if (std::sscanf(line, "wchar: %llu", &value) == 1) break;
  std::fclose(io);
  return value;
}

// The floor's durable writes in a folder of their own, from one pre-touched buffer.
class FloorWriter {
 public:
  FloorWriter(const fs::path& folder, std::size_t largest)
      : directory_(library::openPrivateDirectory(folder)), buffer_(largest, 'x') {}
  ~FloorWriter() {
    if (journal_ >= 0) ::close(journal_);
  }
  void append(std::size_t bytes) {
    if (journal_ < 0) {
      journal_ = ::openat(directory_.get(), "journal", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (journal_ < 0 || ::pwrite(journal_, buffer_.data(), bytes, 0) != static_cast<ssize_t>(bytes) ||
          ::fsync(journal_) != 0 || ::fsync(directory_.get()) != 0)
        std::abort();
      length_ = bytes;
      return;
    }
    if (::pwrite(journal_, buffer_.data(), bytes, static_cast<off_t>(length_)) != static_cast<ssize_t>(bytes))
      std::abort();
    const auto start = Clock::now();
    if (::fdatasync(journal_) != 0) std::abort();
    syncSeconds_ += std::chrono::duration<double>(Clock::now() - start).count();
    ++syncs_;
    length_ += bytes;
  }
  // Seconds per journal fdatasync so far (0 before the first).
  double syncLatency() const { return syncs_ > 0 ? syncSeconds_ / static_cast<double>(syncs_) : 0; }
  std::size_t syncs() const { return syncs_; }
  double syncSeconds() const { return syncSeconds_; }
  void whole(std::size_t previous, std::size_t next) {
    library::writeFileAtomically(platform::ByteView(reinterpret_cast<const std::uint8_t*>(buffer_.data()), previous),
                                 "backup", directory_.get());
    library::writeFileAtomically(platform::ByteView(reinterpret_cast<const std::uint8_t*>(buffer_.data()), next),
                                 "primary", directory_.get());
    dropJournal();
  }
  void clear() {
    ::unlinkat(directory_.get(), "backup", 0);
    ::unlinkat(directory_.get(), "primary", 0);
    dropJournal();
    if (::fsync(directory_.get()) != 0) std::abort();
  }

 private:
  void dropJournal() {
    if (journal_ < 0) return;
    ::close(journal_);
    journal_ = -1;
    ::unlinkat(directory_.get(), "journal", 0);
  }
  library::DirectoryDescriptor directory_;
  std::string buffer_;
  int journal_ = -1;
  std::size_t length_ = 0;
  double syncSeconds_ = 0;
  std::size_t syncs_ = 0;
};

// The line printed beside each ratio, at the end (of a benchmark's runs, the last one's).
std::map<std::string, std::string>& ratioLines() {
  static std::map<std::string, std::string> lines;
  return lines;
}
void printRatio(const char* name, std::size_t count, double ratio, double syncSeconds) {
  char line[200];
  std::snprintf(line, sizeof line, "%s/%zu: ratio %.2f, floor sync latency: %.3f ms per fdatasync", name, count, ratio,
                1000.0 * syncSeconds);
  ratioLines()[std::string(name) + "/" + std::to_string(100000 + count)] = line;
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

// One target taken out per iteration, in place (inPlace) or through savePlan.
void perTarget(benchmark::State& state, bool inPlace, const char* name, const char* figure) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  if (!fitsOnePlan(state, count)) return;
  const fs::path root = freshDirectory();
  const fs::path directory = root / "RestoreAll";
  const IconRestoreAllPlanStore store(directory);
  IconRestoreAllPlan current = store.createPlan(targetsOf(count));
  FloorWriter floor(root / "Floor", 4 * sizeOf(directory / IconRestoreAllPlanStore::primaryFilename) + (1 << 20));
  double storeSeconds = 0;
  double floorSeconds = 0;
  std::size_t journalBytes = 0;
  for (auto _ : state) {
    if (current.directTargets.empty()) {
      state.PauseTiming();
      current = store.createPlan(targetsOf(count));
      state.ResumeTiming();
    }
    const Files before = filesOf(directory);
    double storeTime = 0;
    if (inPlace) {
      const auto start = Clock::now();
      store.removeDirectTarget(current, 0);
      storeTime = std::chrono::duration<double>(Clock::now() - start).count();
    } else {
      IconRestoreAllPlan next = current;
      next.directTargets.erase(next.directTargets.begin());
      const auto start = Clock::now();
      current = store.savePlan(next, current.revision);
      storeTime = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const Files after = filesOf(directory);
    const auto floorStart = Clock::now();
    floorStep(floor, before, after, journalBytes);
    floorSeconds += std::chrono::duration<double>(Clock::now() - floorStart).count();
    storeSeconds += storeTime;
    state.SetIterationTime(storeTime);
  }
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["store_ms_per_target"] = 1000.0 * storeSeconds / iterations;
  state.counters["floor_ms_per_target"] = 1000.0 * floorSeconds / iterations;
  state.counters["ratio"] = floorSeconds > 0 ? storeSeconds / floorSeconds : 0;
  state.counters["floor_sync_ms"] = 1000.0 * floor.syncLatency();
  state.counters["journal_bytes_per_target"] = static_cast<double>(journalBytes) / iterations;
  printRatio(name, count, floorSeconds > 0 ? storeSeconds / floorSeconds : 0, floor.syncLatency());
  quillet::bench::recordFigure(figure, static_cast<std::int64_t>(count), storeSeconds / iterations);
  fs::remove_all(root);
}

void BM_PlanStorePerTarget(benchmark::State& state) {
  perTarget(state, true, "BM_PlanStorePerTarget", "plan removal per target");
}
void BM_SavePlanPerTarget(benchmark::State& state) {
  perTarget(state, false, "BM_SavePlanPerTarget", "plan save per target");
}

void BM_RestoreAllRun(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  if (!fitsOnePlan(state, count)) return;
  double storeSeconds = 0;
  double floorSeconds = 0;
  double syncSeconds = 0;
  std::size_t syncs = 0;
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
    double runStore = 0;
    double runFloor = 0;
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
      runStore += std::chrono::duration<double>(Clock::now() - start).count();
      written += bytesWritten() - writtenBefore;
      const Files after = filesOf(directory);
      const auto floorStart = Clock::now();
      floorStep(floor, before, after, journalBytes);
      runFloor += std::chrono::duration<double>(Clock::now() - floorStart).count();
    }
    const auto start = Clock::now();
    store.clearPlan(plan.revision);
    runStore += std::chrono::duration<double>(Clock::now() - start).count();
    const auto floorStart = Clock::now();
    floor.clear();
    runFloor += std::chrono::duration<double>(Clock::now() - floorStart).count();
    state.SetIterationTime(runStore);
    storeSeconds += runStore;
    floorSeconds += runFloor;
    syncSeconds += floor.syncSeconds();
    syncs += floor.syncs();
    fs::remove_all(root);
  }
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["store_s_per_run"] = storeSeconds / iterations;
  state.counters["floor_s_per_run"] = floorSeconds / iterations;
  state.counters["ratio"] = floorSeconds > 0 ? storeSeconds / floorSeconds : 0;
  const double syncLatency = syncs > 0 ? syncSeconds / static_cast<double>(syncs) : 0;
  state.counters["floor_sync_ms"] = 1000.0 * syncLatency;
  printRatio("BM_RestoreAllRun", count, floorSeconds > 0 ? storeSeconds / floorSeconds : 0, syncLatency);
  state.counters["store_ms_per_target"] = 1000.0 * storeSeconds / iterations / static_cast<double>(count);
  state.counters["bytes_written_mib"] = static_cast<double>(written) / iterations / (1024.0 * 1024.0);
  state.counters["bytes_over_plan"] =
      static_cast<double>(written) / iterations / static_cast<double>(planBytes + journalBytes / static_cast<std::size_t>(iterations));
  quillet::bench::recordFigure("restore all run", static_cast<std::int64_t>(count), storeSeconds / iterations);
  quillet::bench::recordFigure("restore all run floor", static_cast<std::int64_t>(count), floorSeconds / iterations);
  quillet::bench::recordFigure("restore all run bytes", static_cast<std::int64_t>(count),
                               static_cast<double>(written) / iterations);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "targets", {256, 1'024, 4'096});
  for (std::int64_t n : sizes)
    benchmark::RegisterBenchmark("BM_PlanStorePerTarget", BM_PlanStorePerTarget)
        ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (std::int64_t n : sizes)
    benchmark::RegisterBenchmark("BM_SavePlanPerTarget", BM_SavePlanPerTarget)
        ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (std::int64_t n : sizes)
    benchmark::RegisterBenchmark("BM_RestoreAllRun", BM_RestoreAllRun)
        ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [key, line] : ratioLines()) std::printf("%s\n", line.c_str());
  quillet::bench::printGrowth();
  return 0;
}
