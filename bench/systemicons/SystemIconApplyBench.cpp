// Twenty application icon applies at once against the real QuilletHelper, beside the same-run floor: the batched
// install of the same entries through the helper client's group commit, with nothing of the apply around it (no
// lease, no staging, no generation checks, no commit, no ledger). Both start from entries already in memory (the
// rendering belongs to cache entry preparation and is the same for both) and every iteration installs into
// twenty fresh applications, prepared outside the timed region. The two are interleaved in one run.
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

#include "systemicons/ApplyDaemonWorld.h"
#include "systemicons/ApplyProcessServices.h"

namespace {

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using World = si::testing::ApplyDaemonWorld;

constexpr int kApplications = 20;
constexpr const char* kInsideVariable = "QUILLET_APPLY_BENCH_ROOT";

// The applications of one iteration: fresh bundles, live units the daemon may replace, entries in memory.
struct Round {
  std::vector<std::string> identifiers;
  std::vector<std::string> paths;
  std::vector<si::SystemIconCacheEntries> entries;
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
    si::SystemIconCacheEntries entries;
    for (int i = 0; i < 2; ++i) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "0A0B0C0D-3333-4444-%04X-%012X", n & 0xFFFF, i + 1);
      const fs::path live = store / (std::string(uuid) + ".isdata");
      World::writeFile(live, World::unit(static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)));
      World::giveToIconServices(live);
      entries[uuid] = World::unit(static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i + 0x40));
    }
    round.identifiers.push_back(identifier);
    round.paths.push_back(app.string());
    round.entries.push_back(std::move(entries));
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
  const auto services = si::testing::applyProcessServices("", [](const std::string&) {});
  std::ifstream file(image, std::ios::binary);
  const quillet::platform::Bytes png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    state.PauseTiming();
    Round round = prepareRound(root);
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    state.ResumeTiming();
    for (int a = 0; a < kApplications; ++a) {
      si::SystemIconService::systemIconQueue().async([&, a] {
        auto completion = std::make_shared<si::SystemIconBoolCompletion>(
            [&](si::SystemIconBoolCompletion::Result result) {
              if (result) {
                std::cerr << "apply failed: " << result->description << std::endl;
                ++failed;
              }
              ++finished;
            },
            false, "Apply icon");
        if (!si::SystemIconService::acquireOperationLease(round.identifiers[a])) {
          completion->complete(si::SystemIconService::makeError("busy"));
          return;
        }
        si::SystemIconApplyStepRequest request;
        request.bundleIdentifier = round.identifiers[a];
        request.allowsPrivilegedHelperRegistration = true;
        request.completion = completion;
        request.imageURL = image.string();
        request.applicationURL = round.paths[a];
        request.operatingSystemVersion = si::SystemIconService::operatingSystemVersionString();
        request.services = services;
        try {
          request.expectedTargetGenerationIdentifier =
              services->targetGenerationIdentifier(request.applicationURL, request.bundleIdentifier);
        } catch (const std::exception& error) {
          si::SystemIconService::reportApplyFailure(request, si::SystemIconService::errorObject(error));
          return;
        }
        si::SystemIconService::continueAfterCacheEntryPreparation(
            si::PreparedCacheEntries{std::move(round.entries[a]), png}, std::move(request));
      });
    }
    waitFor(finished, kApplications);
    if (failed.load() != 0) state.SkipWithError("an apply failed");
  }
  state.SetItemsProcessed(state.iterations() * kApplications);
}

void BM_FloorBatchedInstallOfTheSameEntries(benchmark::State& state) {
  const fs::path root = std::getenv(kInsideVariable);
  auto& manager = si::PrivilegedHelperManager::shared();
  for (auto _ : state) {
    state.PauseTiming();
    Round round = prepareRound(root);
    std::vector<si::PrivilegedHelperInstallGroupCommit::Request> requests;
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    for (int a = 0; a < kApplications; ++a) {
      si::PrivilegedHelperInstallGroupCommit::Request request;
      request.entries = std::move(round.entries[a]);
      request.bundleIdentifier = round.identifiers[a];
      request.targetGenerationIdentifier = si::SystemIconService::targetGenerationIdentifier(
          round.paths[a], round.identifiers[a], quillet::platform::Paths::home().string());
      request.applicationPath = manager.helperApplicationPath(fs::path(round.paths[a]));
      request.registrationPolicy = si::PrivilegedHelperRegistrationPolicy::registerIfNeeded;
      request.completion = [&](std::optional<quillet::platform::Error> error) {
        if (error) ++failed;
        quillet::platform::MainExecutor::shared().post([&] { ++finished; });
      };
      requests.push_back(std::move(request));
    }
    state.ResumeTiming();
    bool flush = false;
    for (auto& request : requests) flush = manager.installGroupCommit().enqueue(std::move(request)) || flush;
    if (flush) manager.flushInstallGroupCommit();
    waitFor(finished, kApplications);
    if (failed.load() != 0) state.SkipWithError("an install failed");
  }
  state.SetItemsProcessed(state.iterations() * kApplications);
}

BENCHMARK(BM_TwentyApplicationApplies)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_FloorBatchedInstallOfTheSameEntries)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// Outside: the world, then this program again as the signed application's executable.
int runOutside(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::cerr << "bench_system_icon_apply needs root (the daemon checks its own location as root)" << std::endl;
    return 2;
  }
  World world;
  world.setUpWith(0, fs::read_symlink("/proc/self/exe"));
  std::vector<std::string> arguments = {world.executable().string(), "--benchmark_enable_random_interleaving=true",
                                        "--benchmark_repetitions=3"};
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  std::vector<std::string> environment = world.environment();
  environment.push_back(std::string(kInsideVariable) + "=" + world.root.string());
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> childArgv, childEnvironment;
    for (auto& argument : arguments) childArgv.push_back(argument.data());
    childArgv.push_back(nullptr);
    for (auto& assignment : environment) childEnvironment.push_back(assignment.data());
    childEnvironment.push_back(nullptr);
    ::execve(childArgv[0], childArgv.data(), childEnvironment.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  world.tearDown();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInsideVariable) == nullptr) return runOutside(argc, argv);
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
