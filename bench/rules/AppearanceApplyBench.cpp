// N application icons (10 by default) applied in one reconciliation batch through the appearance applier against
// the real QuilletHelper, with the applications applied ahead and without, beside the floor: the same rendering
// of each application's entries followed by the batched install of those entries through the helper client's
// group commit, with nothing of the applier or the apply around it. Every iteration runs the three one after
// another (applier, applier with apply-ahead, floor), each on N fresh applications laid out and registered
// outside the timed region; the reported time is the applier's. Both applies are measured beside the floor of
// their round (BenchFloor.h: two ratio lines, with and without apply-ahead, each with the floor's sync latency, at
// the end; the floor's syncs are the daemon's, in its own process). Sizes: --applications=10 (the
// default); every application applied in a run stays in the daemon's ownership inventory, which refuses new
// transactions once full, so all sizes' applications together (three times the count an iteration) must fit it:
// 40 fits once, not beside 10 in the same run.
//
// Needs root. The program lays out a temporary platform root with the daemon, copies itself into the signed
// application bundle as its executable (the daemon serves only that) and runs the benchmarks there.
// Run: sudo build/<config>/bench/rules/bench_appearance_apply
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"
#include "../DaemonStart.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "finder/IconManager.h"
#include "platform/qt/Workspace.h"
#include "applier/AppearanceIconApplier.h"
#include "rules/ApplierDaemonSupport.h"
#include "RealDaemonBenchSupport.h"

namespace {

namespace si = quillet::systemicons;
namespace rules = quillet::rules;
namespace fs = std::filesystem;

int kApplications = 10;  // of the benchmark under way
constexpr const char* kInsideVariable = "QUILLET_APPEARANCE_APPLY_BENCH_ROOT";

using quillet::bench::Round;

Round prepareRound(const fs::path& root) { return quillet::bench::prepareRound(root, kApplications, "Appearance"); }

std::shared_ptr<quillet::platform::ManualMainExecutor> mainExecutor;

void waitFor(const std::function<bool()>& done) {
  if (!mainExecutor->runUntil(done, std::chrono::seconds(300))) {
    std::cerr << "the daemon did not answer in time" << std::endl;
    std::exit(3);
  }
}

QCoro::Task<void> applyBatch(std::shared_ptr<rules::AppearanceIconApplier> applier, Round round, bool ahead,
                             std::shared_ptr<int> failed, std::shared_ptr<bool> done) {
  applier->beginReconciliationBatch(true);
  const rules::RuleIconReference icon = rules::RuleIconReference::managedAsset("icon.png", std::string(64, 'a'));
  std::vector<rules::UpcomingIconApplication> upcoming;
  for (int a = 0; a < kApplications; ++a) {
    rules::RuleTarget target;
    target.identity = rules::RuleTargetIdentity::application(round.identifiers[a]);
    target.url = round.paths[a];
    target.kind.value = rules::RuleTargetKind::Application{round.identifiers[a], round.identifiers[a]};
    upcoming.push_back({icon, target});
  }
  for (int a = 0; a < kApplications; ++a) {
    // As the pass does: the next four before each apply.
    if (ahead) {
      const auto end = upcoming.begin() + std::min(a + 4, kApplications);
      applier->applyAhead(std::vector<rules::UpcomingIconApplication>(upcoming.begin() + a, end));
    }
    try {
      co_await applier->apply(upcoming[a].icon, upcoming[a].target);
    } catch (const std::exception& error) {
      std::cerr << "apply failed: " << error.what() << std::endl;
      ++*failed;
    }
  }
  co_await applier->endReconciliationBatch();
  *done = true;
}

std::shared_ptr<rules::AppearanceIconApplier> makeApplier(const fs::path& root, bool ahead) {
  const fs::path appearance = root.parent_path() / "Appearance";
  fs::create_directories(appearance / "Assets");
  fs::copy_file(root.parent_path() / "icon.png", appearance / "Assets" / "icon.png", fs::copy_options::overwrite_existing);
  const quillet::platform::Paths paths = quillet::platform::Paths::fromEnvironment();
  quillet::finder::IconManager::Dependencies deps;
  deps.workspace = std::make_shared<quillet::platform::Workspace>(paths);
  deps.systemIcons = std::make_shared<rules::testing::SimulatedSystemIcons>(
      si::makeSystemIconService(paths), std::make_shared<std::map<std::string, std::string>>());
  deps.backupDirectory = root.parent_path() / "FinderIconBackups";
  deps.mainExecutor = mainExecutor.get();
  deps.classifyApplicationBundle = [](const std::string&, const std::optional<std::string>& expected) { return expected; };
  auto manager = quillet::finder::IconManager::make(deps);
  rules::AppearanceIconApplier::Configuration configuration;
  configuration.appearanceDirectory = appearance;
  configuration.iconManager = manager;
  configuration.applicationIconApply = rules::AppearanceIconApplier::applicationIconApplyBody(manager);
  configuration.applicationIconRestore = rules::AppearanceIconApplier::applicationIconRestoreBody(manager);
  configuration.applicationIconLegacyRecovery = rules::AppearanceIconApplier::applicationIconLegacyRecoveryBody();
  configuration.isPrivilegedHelperEnabled = [] { return true; };
  configuration.indexEpoch = [] { return std::optional<std::string>("fixed"); };
  configuration.isApplyAheadEnabled = ahead;
  configuration.mainExecutor = mainExecutor.get();
  configuration.schedulePrewarm = [](const std::string&, const std::string&) {};
  // The desktop refresh of the batch is the coordinator's own wait; it is the same with and without apply-ahead
  // and not part of the applies, so the batch's refresh action completes at once here.
  configuration.makeRefreshBatch = [] {
    return quillet::finder::SystemIconRefreshBatch::make(
        [](std::vector<si::SystemIconRefreshTarget>, std::shared_ptr<si::SystemIconRefreshCompletion> completion) {
          completion->finish();
        });
  };
  return rules::AppearanceIconApplier::make(configuration);
}

// A batch's applier of its own and its fresh applications, made outside the timed region.
struct Batch {
  std::shared_ptr<rules::AppearanceIconApplier> applier;
  Round round;
};
Batch prepareBatch(const fs::path& root, bool ahead) { return {makeApplier(root, ahead), prepareRound(root)}; }

// The batch's applies, until the last is done.
void runBatch(benchmark::State& state, Batch batch, bool ahead) {
  auto failed = std::make_shared<int>(0);
  auto done = std::make_shared<bool>(false);
  [[maybe_unused]] auto runner = applyBatch(batch.applier, std::move(batch.round), ahead, failed, done);
  waitFor([done] { return *done; });
  if (*failed != 0) state.SkipWithError("an apply failed");
}

void BM_ApplicationsInOneBatchBesideTheFloor(benchmark::State& state) {
  kApplications = static_cast<int>(state.range(0));
  const fs::path root = std::getenv(kInsideVariable);
  const std::string image = (root.parent_path() / "icon.png").string();
  quillet::bench::Interleaving plain("applications in one batch", kApplications);
  quillet::bench::Interleaving ahead("applications in one batch, applied ahead", kApplications);
  for (auto _ : state) {
    Batch batch = prepareBatch(root, false);
    state.SetIterationTime(plain.operation([&] { runBatch(state, std::move(batch), false); }));
    Batch aheadBatch = prepareBatch(root, true);
    ahead.operation([&] { runBatch(state, std::move(aheadBatch), true); });
    Round round = prepareRound(root);
    const quillet::bench::FloorRound floor = quillet::bench::floorRound(round.identifiers, round.paths);
    // One floor a round, the floor of both (its time and its syncs).
    ahead.floor([&] {
      return plain.floor([&] {
        if (!quillet::bench::renderAndInstallAlone(floor, image, waitFor))
          state.SkipWithError("a rendering or an install failed");
      });
    });
  }
  plain.report(state);
  const quillet::bench::InterleavedFigures aheadFigures = ahead.record();
  state.counters["ahead_ms"] = 1000 * aheadFigures.operationSeconds;
  state.counters["ratio_ahead"] = aheadFigures.ratio();
  state.SetItemsProcessed(state.iterations() * kApplications);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kInsideVariable) == nullptr)
    return quillet::bench::runInsideRealDaemonWorld(argc, argv, kInsideVariable, "bench_appearance_apply");
  // The daemon registered and started before anything is timed.
  mainExecutor = quillet::bench::startWithTheDaemon();
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "applications", {10});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (std::int64_t n : sizes)
      benchmark::RegisterBenchmark("BM_ApplicationsInOneBatchBesideTheFloor", BM_ApplicationsInOneBatchBesideTheFloor)
          ->Arg(n)->Unit(benchmark::kMillisecond)->Iterations(4)->UseManualTime();
  });
}
