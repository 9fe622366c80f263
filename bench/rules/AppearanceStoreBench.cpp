// The reconciliation's ledger checkpoint: replaceAppliedLedger of 10,000 records through the appearance store
// (sorting, the commit path's copy and normalisation on both sides, the save), beside its floor measured in the
// same iterations: the persistence saving the same snapshot directly. Each iteration runs both, one after the
// other; the reported time is the checkpoint's, the floor is the counter "floor_ms".
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "rules/AppearanceStore.h"

namespace {

using namespace quillet;
using namespace quillet::rules;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NoScanner final : public IconRuleTargetScanning {
 public:
  RuleScanResult scanTargets(const std::vector<RuleRoot>&, const RuleScanRequirements&) const override { return {}; }
  RuleScanResult resolveInstalledApplications(const std::set<std::string>&) const override { return {}; }
};

fs::path freshDirectory() {
  std::string pattern = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Every applied target of a large appearance state: 9,000 files and folders, 1,000 applications.
AppearanceLedger ledgerOf(std::size_t count) {
  AppearanceLedger ledger;
  for (std::size_t i = 0; i < count; ++i) {
    AppliedTargetRecord r;
    if (i % 10 == 9) {
      const std::string identifier = "com.example.app" + std::to_string(i);
      r.targetIdentity = RuleTargetIdentity::application(identifier);
      r.pathHint = "/Applications/App" + std::to_string(i) + ".app";
      r.targetKind.value = RuleTargetKind::Application{identifier, "App"};
      r.source = ResolvedRuleSource{ResolvedRuleSource::Theme{7, "1", "a" + std::to_string(i)}};
      r.iconServicesIndexEpoch = Text("1234-1700000000.5");
    } else {
      r.targetIdentity = RuleTargetIdentity::fileSystem(1, 1000 + i, 1'700'000'000, 0, 32768);
      r.pathHint = "/home/user/Documents/folder" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
      r.targetKind.value = RuleTargetKind::File{Text("public.plain-text"), "txt"};
      r.source = ResolvedRuleSource{ResolvedRuleSource::ItemOverride{}};
    }
    r.icon = RuleIconReference::libraryIcon("icon" + std::to_string(i % 50));
    r.status = AppliedTargetStatus::active();
    r.updatedAt = Date{1.7e12 + static_cast<double>(i)};
    ledger.emplace(r.targetIdentity, std::move(r));
  }
  return ledger;
}

void BM_LedgerCheckpointBesideDirectSave(benchmark::State& state) {
  const fs::path root = freshDirectory();
  AppearancePersistence::Options persistenceOptions;
  persistenceOptions.searchRoots = std::vector<std::string>{"/Applications"};
  auto persistence = std::make_shared<AppearancePersistence>(root / "Appearance", persistenceOptions);
  AppearanceStore::Options storeOptions;
  storeOptions.ownershipSearchRoots = persistenceOptions.searchRoots;
  storeOptions.logSubsystem = "orvex.Quillet";
  AppearanceStore store(persistence, std::make_shared<NoScanner>(), nullptr, storeOptions);

  AppearanceLedger ledger = ledgerOf(static_cast<std::size_t>(state.range(0)));
  saveLedgerCheckpoint(ledger, store, store.timingLog());  // the document holds the ledger from the start
  AppearanceSnapshot direct = store.snapshot();

  double floorSeconds = 0;
  double checkpointSeconds = 0;
  for (auto _ : state) {
    // Each save finds the stored document already read once (the persistence's decode memo holds it), so both
    // start alike: the store reloads, outside the measurements, before each.
    store.reload();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(saveLedgerCheckpoint(ledger, store, store.timingLog()));
    const double checkpoint = std::chrono::duration<double>(Clock::now() - start).count();
    store.reload();
    direct.revision = store.snapshot().revision;
    const auto floorStart = Clock::now();
    benchmark::DoNotOptimize(persistence->save(direct, direct.revision));
    floorSeconds += std::chrono::duration<double>(Clock::now() - floorStart).count();
    checkpointSeconds += checkpoint;
    state.SetIterationTime(checkpoint);
  }
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["checkpoint_ms"] = 1000.0 * checkpointSeconds / iterations;
  state.counters["floor_ms"] = 1000.0 * floorSeconds / iterations;
  state.counters["ratio"] = floorSeconds > 0 ? checkpointSeconds / floorSeconds : 0;
  fs::remove_all(root);
}
BENCHMARK(BM_LedgerCheckpointBesideDirectSave)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
