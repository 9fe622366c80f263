// Application icon applies at once against the real QuilletHelper, beside their floor in the same iterations
// (each iteration applies N fresh applications, then runs the floor over N other fresh ones; the reported time is
// the applies', "floorMs" the floor's median and "ratio" the applies' median over it). The floor is the work no apply can
// avoid: each application's image normalised and its entries rendered through the IconServices bridge over the
// simulated IconServices (one application after the other on the bridge queue, as the applies render), each
// application's entries handed to the helper client's group commit as soon as they are rendered (as the applies
// hand theirs, so the daemon's installs overlap the renderings that follow), and the daemon's installs of those
// entries — nothing of the apply around it (no lease, no preparation marker, no staging, no generation checks,
// no commit, no ledger). The applies are the application's own entry with the live services. The applications
// of every iteration are laid out and registered outside the timed region.
// Sizes from the command line: --applications=5,10,20,40 (the defaults); the ratio lines (medians, with the
// floor's time per sync in this process: the daemon's syncs are its own) and the growth exponents follow.
//
// Needs root. The program lays out a temporary platform root with the daemon, copies itself into the signed
// application bundle as its executable (the daemon serves only that) and runs the benchmarks there.
// Run: sudo build/<config>/bench/systemicons/bench_system_icon_apply
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "systemicons/RealDaemonWorld.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/ApplyProcessServices.h"
#include "RunAsSignedApplication.h"
#include "../BenchFloor.h"
#include "../DaemonStart.h"

namespace {

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using World = si::testing::RealDaemonWorld;

constexpr const char* kInsideVariable = "QUILLET_APPLY_BENCH_ROOT";

// The applications of one iteration: fresh bundles with two live units each, registered with IconServices.
struct Round {
  std::vector<std::string> identifiers;
  std::vector<std::string> paths;
};

Round prepareRound(const fs::path& root, int applications) {
  static std::atomic<int> next{0};
  const fs::path store = root / "Library" / "Caches" / "com.apple.iconservices.store";
  Round round;
  for (int a = 0; a < applications; ++a) {
    const int n = ++next;
    const std::string identifier = "com.example.Bench" + std::to_string(n);
    const fs::path app = root / "Applications" / ("Bench" + std::to_string(n) + ".app");
    si::testing::writeText(app / "Contents" / "Info.plist",
                           si::testing::infoPlistXML(identifier, std::string("1"), std::string("1.0")));
    std::vector<std::string> uuids;
    for (int i = 0; i < 2; ++i) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "0A0B0C0D-3333-4444-%04X-%012X", n & 0xFFFF, i + 1);
      const fs::path live = store / (std::string(uuid) + ".isdata");
      World::writeFile(live, World::slotUnit(i, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)));
      World::giveToIconServices(live);
      uuids.push_back(uuid);
    }
    si::testing::registerSimulatedApplication(identifier, app, uuids);
    round.identifiers.push_back(identifier);
    round.paths.push_back(app.string());
  }
  return round;
}

std::shared_ptr<quillet::platform::ManualMainExecutor> mainExecutor;

void waitFor(const std::atomic<int>& finished, int count) {
  if (!mainExecutor->runUntil([&] { return finished.load() >= count; }, std::chrono::seconds(300))) {
    std::cerr << "the daemon did not answer in time" << std::endl;
    std::exit(3);
  }
}


// The applies of one round, all started at once on the system-icons queue; returns when every one has answered.
bool applyRound(const Round& round, const fs::path& image, const si::SystemIconService::ApplyEntryEnvironment& environment) {
  const int count = static_cast<int>(round.identifiers.size());
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  for (int a = 0; a < count; ++a) {
    si::SystemIconApplyRequest request;
    request.bundleIdentifier = round.identifiers[a];
    request.allowsPrivilegedHelperRegistration = true;
    request.completion = std::make_shared<si::SystemIconBoolCompletion>(
        [&](si::SystemIconBoolCompletion::Result result) {
          if (result) {
            std::cerr << "apply failed: " << result->description << std::endl;
            ++failed;
          }
          ++finished;
        },
        false, "Apply icon");
    request.imageURL = image.string();
    request.applicationURL = round.paths[a];
    si::SystemIconService::systemIconQueue().async([&environment, request]() mutable {
      si::SystemIconService::applyApplicationIcon(environment, std::move(request));
    });
  }
  waitFor(finished, count);
  return failed.load() == 0;
}

// The floor of one round: each application's image normalised and rendered on the bridge queue, one after the
// other, its entries handed to the group commit as soon as they exist; returns when the daemon has installed
// them all. `generations` are the applications' target generations, computed untimed beforehand.
bool floorRound(const Round& round, const std::vector<std::string>& generations, const fs::path& image,
                const si::CacheEntryPreparationServices& preparation) {
  auto& manager = si::PrivilegedHelperManager::shared();
  const int count = static_cast<int>(round.identifiers.size());
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  si::SystemIconService::bridgeQueue().async([&] {
    for (int a = 0; a < count; ++a) {
      si::PrivilegedHelperInstallGroupCommit::Request request;
      try {
        request.entries = si::SystemIconService::normalizeAndRenderApplicationStoreUnits(
                              preparation, image.string(), round.paths[a], round.identifiers[a])
                              .entries;
      } catch (...) {
        ++failed;
      }
      request.bundleIdentifier = round.identifiers[a];
      request.targetGenerationIdentifier = generations[a];
      request.applicationPath = manager.helperApplicationPath(fs::path(round.paths[a]));
      request.registrationPolicy = si::PrivilegedHelperRegistrationPolicy::registerIfNeeded;
      request.completion = [&](std::optional<quillet::platform::Error> error) {
        if (error) ++failed;
        quillet::platform::MainExecutor::shared().post([&] { ++finished; });
      };
      if (manager.installGroupCommit().enqueue(std::move(request))) manager.flushInstallGroupCommit();
    }
  });
  waitFor(finished, count);
  return failed.load() == 0;
}

void BM_ApplicationAppliesBesideFloor(benchmark::State& state) {
  const int applications = static_cast<int>(state.range(0));
  const fs::path root = std::getenv(kInsideVariable);
  const fs::path image = root.parent_path() / "icon.png";
  const auto entry = si::testing::entryEnvironment(si::testing::tracedLiveServices([](const std::string&) {}));
  const auto preparation = si::CacheEntryPreparationServices::live();
  const std::string home = quillet::platform::Paths::home().string();
  quillet::bench::Interleaving pair("application applies at once", applications);
  for (auto _ : state) {
    const Round applied = prepareRound(root, applications);
    const Round floored = prepareRound(root, applications);
    std::vector<std::string> generations;
    for (int a = 0; a < applications; ++a) {
      generations.push_back(si::SystemIconService::targetGenerationIdentifier(floored.paths[a],
                                                                              floored.identifiers[a], home));
    }
    bool appliedAll = false, flooredAll = false;
    state.SetIterationTime(pair.operation([&] { appliedAll = applyRound(applied, image, entry.environment()); }));
    pair.floor([&] { flooredAll = floorRound(floored, generations, image, preparation); });
    if (!appliedAll) state.SkipWithError("an apply failed");
    if (!flooredAll) state.SkipWithError("a rendering or an install of the floor failed");
  }
  pair.report(state);
  state.SetItemsProcessed(state.iterations() * applications);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInsideVariable) == nullptr) return quillet::systemicons::testing::runAsSignedApplication(argc, argv, kInsideVariable, "bench_system_icon_apply");
  // The daemon registered and started before anything is timed.
  mainExecutor = quillet::bench::startWithTheDaemon();
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "applications", {5, 10, 20, 40});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (const std::int64_t n : sizes) {
      benchmark::RegisterBenchmark("BM_ApplicationAppliesBesideFloor", BM_ApplicationAppliesBesideFloor)
          ->Arg(n)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);
    }
  });
}
