// The launch pass over 200 verified saved overrides against the real QuilletHelper, beside the same-run floor:
// for each application, one after the other as the pass visits them, the registry reads the pass makes (saved
// application, saved image and its bytes, the generation) and the daemon's inspection of its transaction, with
// nothing of the pass around it (no lease, no marker, no ledger, no served-units query, no refresh). The 200
// applications are applied once before anything is timed, so every pass finds verified installs and installs
// nothing (checked). The two are interleaved in one run.
//
// Needs root. The program lays out a temporary platform root with the daemon, copies itself into the signed
// application bundle as its executable (the daemon serves only that) and runs the benchmarks there.
// Run: sudo build/<config>/bench/systemicons/bench_launch_reapply
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "systemicons/ApplicationIdentity.h"
#include "systemicons/ApplyProcessServices.h"
#include "systemicons/LaunchReapplyPass.h"
#include "systemicons/LaunchRecovery.h"
#include "systemicons/RealDaemonWorld.h"
#include "RunAsSignedApplication.h"

namespace {

namespace si = quillet::systemicons;
namespace fs = std::filesystem;
using World = si::testing::RealDaemonWorld;

constexpr int kApplications = 200;
constexpr const char* kInsideVariable = "QUILLET_LAUNCH_BENCH_ROOT";

std::shared_ptr<quillet::platform::ManualMainExecutor> mainExecutor;
std::vector<std::string> identifiers;
std::atomic<int> installs{0};

void waitFor(const std::atomic<int>& finished, int count) {
  if (!mainExecutor->runUntil([&] { return finished.load() >= count; }, std::chrono::seconds(600))) {
    std::cerr << "the daemon did not answer in time" << std::endl;
    std::exit(3);
  }
}

// Lays out, registers and applies the 200 applications (outside any timed region).
void applyAll(const fs::path& root) {
  const fs::path store = root / "Library" / "Caches" / "com.apple.iconservices.store";
  const fs::path image = root.parent_path() / "icon.png";
  const auto entry = si::testing::entryEnvironment(si::testing::tracedLiveServices([](const std::string&) {}));
  std::atomic<int> finished{0};
  for (int n = 1; n <= kApplications; ++n) {
    const std::string identifier = "com.example.Launch" + std::to_string(n);
    const fs::path app = root / "Applications" / ("Launch" + std::to_string(n) + ".app");
    si::testing::writeText(app / "Contents" / "Info.plist",
                           si::testing::infoPlistXML(identifier, std::string("1"), std::string("1.0")));
    std::vector<std::string> uuids;
    for (int i = 0; i < 2; ++i) {
      char uuid[40];
      std::snprintf(uuid, sizeof uuid, "0A0B0C0D-6666-7777-%04X-%012X", n, i + 1);
      const fs::path live = store / (std::string(uuid) + ".isdata");
      World::writeFile(live, World::slotUnit(i, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)));
      World::giveToIconServices(live);
      uuids.push_back(uuid);
    }
    si::testing::registerSimulatedApplication(identifier, app, uuids);
    identifiers.push_back(identifier);
    si::SystemIconApplyRequest request;
    request.bundleIdentifier = identifier;
    request.allowsPrivilegedHelperRegistration = true;
    request.completion = std::make_shared<si::SystemIconBoolCompletion>(
        [&finished, identifier](si::SystemIconBoolCompletion::Result result) {
          if (result) {
            std::cerr << "apply of " << identifier << " failed: " << result->description << std::endl;
            std::exit(4);
          }
          ++finished;
        },
        false, "Apply icon");
    request.imageURL = image.string();
    request.applicationURL = app.string();
    si::SystemIconService::systemIconQueue().async([&entry, request]() mutable {
      si::SystemIconService::applyApplicationIcon(entry.environment(), std::move(request));
    });
    waitFor(finished, n);
  }
}

std::shared_ptr<const si::LaunchRecoveryServices> quietLaunchServices() {
  auto launch = std::make_shared<si::LaunchRecoveryServices>(*si::LaunchRecoveryServices::live());
  auto recovery = std::make_shared<si::PendingRecoveryServices>(*launch->recovery);
  recovery->apply = si::testing::tracedLiveServices([](const std::string& line) {
    if (line.rfind("call install", 0) == 0) ++installs;
  });
  launch->recovery = recovery;
  launch->refreshFolderIcons = [] {};
  launch->nsLog = [](const std::string& line) { std::cerr << line << std::endl; };
  return launch;
}

void BM_LaunchPassOverVerifiedOverrides(benchmark::State& state) {
  const auto services = quietLaunchServices();
  for (auto _ : state) {
    std::atomic<int> finished{0};
    si::SystemIconService::reapplySavedOverridesAtLaunch(
        services, [&] { quillet::platform::MainExecutor::shared().post([&] { ++finished; }); });
    waitFor(finished, 1);
  }
  if (installs.load() != 0) state.SkipWithError("the pass reinstalled a verified override");
  state.SetItemsProcessed(state.iterations() * kApplications);
}

void BM_FloorRegistryReadsAndInspections(benchmark::State& state) {
  auto& manager = si::PrivilegedHelperManager::shared();
  const auto& store = si::SystemIconService::overrideStore();
  const std::string home = quillet::platform::Paths::home().string();
  for (auto _ : state) {
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    // One application after the other, as the pass visits them; the chain owns itself until its last step.
    auto next = std::make_shared<std::function<void(std::size_t)>>();
    *next = [&, next](std::size_t index) {
      if (index == identifiers.size()) {
        quillet::platform::MainExecutor::shared().post([&] { ++finished; });
        *next = nullptr;
        return;
      }
      const std::string& bundle = identifiers[index];
      const auto application = store.savedApplicationURL(bundle);
      const auto image = store.savedOverrideImageURL(bundle);
      const auto bytes =
          image ? si::SystemIconService::readLaunchFile(image->string(), si::kMaximumLaunchImageBytes) : std::nullopt;
      if (!application || !bytes) ++failed;
      (void)si::SystemIconService::targetGenerationIdentifier(application.value_or(""), bundle, home);
      manager.inspectTransaction(bundle, si::PrivilegedHelperRegistrationPolicy::requireEnabled,
                                 [&, next, index](auto inspection, auto error) {
                                   if (error || !inspection) ++failed;
                                   si::SystemIconService::systemIconQueue().async([next, index] { (*next)(index + 1); });
                                 });
    };
    si::SystemIconService::systemIconQueue().async([&, next] {
      (void)store.loadSnapshot();
      (void)store.allPendingOverrides();
      (*next)(0);
    });
    waitFor(finished, 1);
    if (failed.load() != 0) state.SkipWithError("a registry read or an inspection failed");
  }
  state.SetItemsProcessed(state.iterations() * kApplications);
}

BENCHMARK(BM_LaunchPassOverVerifiedOverrides)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FloorRegistryReadsAndInspections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInsideVariable) == nullptr) {
    return si::testing::runAsSignedApplication(argc, argv, kInsideVariable, "bench_launch_reapply");
  }
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  mainExecutor = std::make_shared<quillet::platform::ManualMainExecutor>();
  quillet::platform::MainExecutor::setShared(mainExecutor);
  std::atomic<int> ready{0};
  si::PrivilegedHelperManager::shared().preflight(si::PrivilegedHelperRegistrationPolicy::registerIfNeeded,
                                                  [&](std::optional<quillet::platform::Error> error) {
                                                    if (error) std::cerr << error->description << std::endl;
                                                    quillet::platform::MainExecutor::shared().post([&] { ++ready; });
                                                  });
  waitFor(ready, 1);
  applyAll(std::getenv(kInsideVariable));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
