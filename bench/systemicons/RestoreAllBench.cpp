// Restore All of 100 applications against the real QuilletHelper (as root, under a temporary platform root),
// beside its floor in the same run: the daemon restoring the same 100 transactions alone, one request after
// another from one client process. Each iteration applies the 100 icons first (untimed, with the apply driver),
// times Restore All (the restore driver's preparation and walk), applies them again (untimed) and times the
// floor; the benchmark's time is Restore All's, the counters floorMs and ratio give the floor and the quotient.
// Both timed runs pay one process start, the daemon connection and the client's checks.
// Run: sudo build/<config>/bench/systemicons/systemicons_restore_all_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <iostream>

#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_RESTORE_DRIVER)

namespace {

using namespace quillet::systemicons::testing;
constexpr int kApplications = 100;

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

void RestoreAllOfOneHundredApplications(benchmark::State& state) {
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
  double floorTotal = 0, restoreTotal = 0;
  bool ok = true;
  for (auto _ : state) {
    ok = world.applyAll() && ok;
    const double restoreAll = secondsOf([&] { return world.run({"restore-all|1"}, "failed \n"); }, ok);
    ok = world.applyAll() && ok;
    floorTotal += secondsOf([&] { return world.run({"restore-only|" + bundles + "|" + generations}, " ok"); }, ok);
    restoreTotal += restoreAll;
    state.SetIterationTime(restoreAll);
  }
  world.tearDown();
  if (!ok) state.SkipWithError("a run failed (see the output above)");
  const double floorMs = floorTotal * 1000.0 / static_cast<double>(state.iterations());
  state.counters["floorMs"] = floorMs;
  const double restoreMs = restoreTotal * 1000.0 / static_cast<double>(state.iterations());
  state.counters["ratio"] = floorMs > 0 ? restoreMs / floorMs : 0;
}

BENCHMARK(RestoreAllOfOneHundredApplications)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

#endif
