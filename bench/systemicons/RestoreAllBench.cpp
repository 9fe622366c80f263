// Restore All of N applications against the real QuilletHelper (as root, under a temporary platform root),
// beside its floor in the same run: the daemon restoring the same N transactions alone, one request after
// another from one client process. Each iteration applies the N icons first (untimed, with the apply driver),
// times Restore All (the restore driver's preparation and walk), applies them again (untimed) and times the
// floor, interleaved (BenchFloor.h); the benchmark's time is Restore All's, the counters give the medians and the
// ratio, printed again at the end with the floor's sync latency (the floor's syncs are the daemon's, made in its
// own process, so the line says the floor makes none here) and the operation's syncs in this process.
// Both timed runs pay one process start, the daemon connection and the client's checks.
// Sizes from the command line: --applications=100 (the default).
// Run: sudo build/<config>/bench/systemicons/systemicons_restore_all_bench [--applications=25,100,400]
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <unistd.h>

#include <sstream>
#include <iostream>

#include "systemicons/RealDaemonWorld.h"

#if defined(QUILLET_HAS_REAL_DAEMON_WORLD) && defined(QUILLET_RESTORE_DRIVER)

namespace {

using namespace quillet::systemicons::testing;
int kApplications = 100;  // of the run under way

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
  quillet::bench::Interleaving pair("restore all of applications", kApplications);
  bool ok = true;
  for (auto _ : state) {
    ok = world.applyAll() && ok;
    state.SetIterationTime(pair.operation([&] { ok = world.run({"restore-all|1"}, "failed \n") && ok; }));
    ok = world.applyAll() && ok;
    pair.floor([&] { ok = world.run({"restore-only|" + bundles + "|" + generations}, " ok") && ok; });
  }
  world.tearDown();
  if (!ok) state.SkipWithError("a run failed (see the output above)");
  pair.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "applications", {100});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (std::int64_t n : sizes)
      benchmark::RegisterBenchmark("RestoreAllOfApplications", RestoreAllOfApplications)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  });
}

#else

int main() { return 0; }

#endif
