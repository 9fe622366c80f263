// Restore All of N applications against the real QuilletHelper (as root, under a temporary platform root),
// beside its floor in the same run: the daemon restoring the same N transactions alone, one request after
// another from one client process. Each iteration applies the N icons first (untimed, with the apply driver),
// times Restore All (the restore driver's preparation and walk), applies them again (untimed) and times the
// floor; the benchmark's time is Restore All's, the counters floorMs and ratio give the floor and the quotient.
// Both timed runs pay one process start, the daemon connection and the client's checks. Beside each floor the
// latency of an fdatasync on the same file system is sampled (a small append to a file under the platform root,
// synced, eight times), printed beside the ratio as "floor sync latency" and kept in the counter floorSyncMs.
// Sizes from the command line: --applications=100 (the default).
// Run: sudo build/<config>/bench/systemicons/systemicons_restore_all_bench [--applications=25,100,400]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <iostream>

#include "../BenchSizes.h"
#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_RESTORE_DRIVER)

namespace {

using namespace quillet::systemicons::testing;
int kApplications = 100;  // of the run under way

// Seconds per fdatasync of a small append to a file in folder, over eight appends.
double syncLatencyIn(const std::filesystem::path& folder) {
  const std::string probe = (folder / "sync-probe").string();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const std::string line(300, 'x');
  double total = 0;
  for (int i = 0; i < 8; ++i) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    const auto start = std::chrono::steady_clock::now();
    if (::fdatasync(fd) != 0) break;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return total / 8;
}

class BenchWorld : public RealDaemonWorld {
 public:
  bool run(const std::vector<std::string>& commands, const std::string& expected) {
    const auto result = client(commands);
    if (result.status != 0 || result.out.find(expected) == std::string::npos) {
      std::cerr << result.out << result.err << daemonLog() << std::endl;
      return false;
    }
    return true;
  }
  bool applyAll() {
    std::vector<std::string> commands;
    for (int a = 0; a < kApplications; ++a) commands.push_back(applyCommand(a));
    use(QUILLET_APPLY_DRIVER);
    const bool applied = run(commands, "apply ok");
    use(QUILLET_RESTORE_DRIVER);
    return applied;
  }
};

double secondsOf(const std::function<bool()>& work, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = work() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RestoreAllOfApplications(benchmark::State& state) {
  kApplications = static_cast<int>(state.range(0));
  if (::geteuid() != 0) {
    state.SkipWithError("the real daemon runs as root");
    return;
  }
  BenchWorld world;
  world.setUpWith(kApplications, QUILLET_APPLY_DRIVER);
  // The floor's restore requests: every application's bundle identifier and target generation.
  std::string bundles, generations;
  {
    world.use(QUILLET_RESTORE_DRIVER);
    std::vector<std::string> commands;
    for (int a = 0; a < kApplications; ++a) {
      commands.push_back("generation|" + world.bundleIdentifier(a) + "|" + world.applicationPath(a).string());
    }
    const auto result = world.client(commands);
    std::stringstream lines(result.out);
    int a = 0;
    for (std::string line; std::getline(lines, line); ++a) {
      bundles += (a ? "," : "") + world.bundleIdentifier(a);
      generations += (a ? "," : "") + line.substr(line.rfind(' ') + 1);
    }
  }
  double floorTotal = 0, restoreTotal = 0, syncTotal = 0;
  bool ok = true;
  for (auto _ : state) {
    ok = world.applyAll() && ok;
    const double restoreAll = secondsOf([&] { return world.run({"restore-all|1"}, "failed \n"); }, ok);
    ok = world.applyAll() && ok;
    syncTotal += syncLatencyIn(world.root);
    floorTotal += secondsOf([&] { return world.run({"restore-only|" + bundles + "|" + generations}, " ok"); }, ok);
    syncTotal += syncLatencyIn(world.root);
    restoreTotal += restoreAll;
    state.SetIterationTime(restoreAll);
  }
  world.tearDown();
  if (!ok) state.SkipWithError("a run failed (see the output above)");
  const double floorMs = floorTotal * 1000.0 / static_cast<double>(state.iterations());
  state.counters["floorMs"] = floorMs;
  const double restoreMs = restoreTotal * 1000.0 / static_cast<double>(state.iterations());
  const double ratio = floorMs > 0 ? restoreMs / floorMs : 0;
  state.counters["ratio"] = ratio;
  const double syncMs = syncTotal * 1000.0 / (2.0 * static_cast<double>(state.iterations()));
  state.counters["floorSyncMs"] = syncMs;
  std::printf("RestoreAllOfApplications/%d: ratio %.2f, floor sync latency: %.3f ms per fdatasync\n", kApplications,
              ratio, syncMs);
  quillet::bench::recordFigure("restore all of applications", kApplications, restoreMs / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "applications", {100});
  for (std::int64_t n : sizes)
    benchmark::RegisterBenchmark("RestoreAllOfApplications", RestoreAllOfApplications)
        ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quillet::bench::printGrowth();
  return 0;
}

#else

int main() { return 0; }

#endif
