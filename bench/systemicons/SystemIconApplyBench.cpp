// Twenty application icon applies at once against the real QuilletHelper, beside the same-run floor: the same
// rendering of each application's entries (cache entry preparation through the IconServices bridge over the
// simulated IconServices) followed by the batched install of those entries through the helper client's group
// commit, with nothing of the apply around it (no lease, no staging, no generation checks, no commit, no ledger).
// The applies are the application's own entry with the live services. Every iteration works on twenty fresh
// applications, laid out and registered outside the timed region. The two are interleaved in one run.
//
// Needs root. The program lays out a temporary platform root with the daemon, copies itself into the signed
// application bundle as its executable (the daemon serves only that) and runs the benchmarks there.
// Run: sudo build/<config>/bench/systemicons/bench_system_icon_apply
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "systemicons/RealDaemonWorld.h"
#include "systemicons/ApplicationIdentity.h"
#include "systemicons/ApplyProcessServices.h"
#include "RunAsSignedApplication.h"

namespace {

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using World = si::testing::RealDaemonWorld;

constexpr int kApplications = 20;
constexpr const char* kInsideVariable = "QUILLET_APPLY_BENCH_ROOT";

// The applications of one iteration: fresh bundles with two live units each, registered with IconServices.
struct Round {
  std::vector<std::string> identifiers;
  std::vector<std::string> paths;
};

Round prepareRound(const fs::path& root) {
  static std::atomic<int> next{0};
  const fs::path store = root / "Library" / "Caches" / "com.apple.iconservices.store";
  Round round;
  for (int a = 0; a < kApplications; ++a) {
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

void BM_TwentyApplicationApplies(benchmark::State& state) {
  const fs::path root = std::getenv(kInsideVariable);
  const fs::path image = root.parent_path() / "icon.png";
  const auto environment = si::testing::entryEnvironment(si::testing::tracedLiveServices([](const std::string&) {}));
  for (auto _ : state) {
    state.PauseTiming();
    Round round = prepareRound(root);
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    state.ResumeTiming();
    for (int a = 0; a < kApplications; ++a) {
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
    waitFor(finished, kApplications);
    if (failed.load() != 0) state.SkipWithError("an apply failed");
  }
  state.SetItemsProcessed(state.iterations() * kApplications);
}

void BM_FloorRenderingAndBatchedInstallOfTheSameEntries(benchmark::State& state) {
  const fs::path root = std::getenv(kInsideVariable);
  const fs::path image = root.parent_path() / "icon.png";
  auto& manager = si::PrivilegedHelperManager::shared();
  const std::string version = si::SystemIconService::operatingSystemVersionString();
  const auto preparation = si::CacheEntryPreparationServices::live();
  for (auto _ : state) {
    state.PauseTiming();
    Round round = prepareRound(root);
    std::vector<std::string> generations;
    for (int a = 0; a < kApplications; ++a) {
      generations.push_back(si::SystemIconService::targetGenerationIdentifier(
          round.paths[a], round.identifiers[a], quillet::platform::Paths::home().string()));
    }
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    state.ResumeTiming();
    // The rendering, one application after the other on the bridge queue as the applies do, then one batch.
    si::SystemIconService::bridgeQueue().async([&, preparation] {
      std::vector<si::PrivilegedHelperInstallGroupCommit::Request> requests;
      for (int a = 0; a < kApplications; ++a) {
        si::PrivilegedHelperInstallGroupCommit::Request request;
        auto result = si::SystemIconService::prepareCacheEntries(
            preparation,
            si::CacheEntryPreparationRequest{std::nullopt, round.identifiers[a], version, round.paths[a], image.string()});
        if (auto* prepared = std::get_if<si::PreparedCacheEntries>(&result)) {
          request.entries = std::move(prepared->entries);
        } else {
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
        requests.push_back(std::move(request));
      }
      bool flush = false;
      for (auto& request : requests) flush = manager.installGroupCommit().enqueue(std::move(request)) || flush;
      if (flush) manager.flushInstallGroupCommit();
    });
    waitFor(finished, kApplications);
    if (failed.load() != 0) state.SkipWithError("a rendering or an install failed");
  }
  state.SetItemsProcessed(state.iterations() * kApplications);
}

BENCHMARK(BM_TwentyApplicationApplies)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_FloorRenderingAndBatchedInstallOfTheSameEntries)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInsideVariable) == nullptr) return quillet::systemicons::testing::runAsSignedApplication(argc, argv, kInsideVariable, "bench_system_icon_apply");
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  mainExecutor = std::make_shared<quillet::platform::ManualMainExecutor>();
  quillet::platform::MainExecutor::setShared(mainExecutor);
  // The daemon registered and started before anything is timed.
  std::atomic<int> ready{0};
  si::PrivilegedHelperManager::shared().preflight(si::PrivilegedHelperRegistrationPolicy::registerIfNeeded,
                                                  [&](std::optional<quillet::platform::Error> error) {
                                                    if (error) std::cerr << error->description << std::endl;
                                                    quillet::platform::MainExecutor::shared().post([&] { ++ready; });
                                                  });
  waitFor(ready, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
