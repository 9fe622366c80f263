// Reconciliation passes beside their floors, measured in the same iterations (each iteration runs both, one
// after the other; the reported time is the pass's alone, the floor is the counter "floor_ms"; the Arg may be
// any number of targets):
// - a pass that changes nothing over 100,000 file targets, beside the bare scan of the same tree (the rule asks
//   for images, the tree holds text files: every target is scanned, resolved and found to need nothing; a
//   ledger of 100,000 records would exceed the appearance document's size cap);
// - a pass applying 2,000 targets with an applier that does nothing, beside 2,000 saves of the same document
//   (the pass's floor: one recovery checkpoint per applied target is its unavoidable work).
// Run: build/<config>/bench/rules/reconciliation_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "rules/AppearanceStore.h"

namespace {

using namespace quillet;
using namespace quillet::rules;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NoOpApplier final : public IconRuleApplying {
 public:
  void beginReconciliationBatch(bool) override {}
  std::optional<std::string> iconServicesIndexEpoch() const override { return std::nullopt; }
  QCoro::Task<void> apply(RuleIconReference, RuleTarget) override { co_return; }
  QCoro::Task<void> restore(RuleTarget) override { co_return; }
  QCoro::Task<void> endReconciliationBatch() override { co_return; }
  void applyAhead(std::vector<UpcomingIconApplication>) override {}
};

fs::path freshDirectory() {
  std::string pattern = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// count empty text files under root, perFolder to a folder (the last folder takes what is left).
void makeTree(const fs::path& root, int count, int perFolder) {
  fs::create_directories(root);
  for (int d = 0; d * perFolder < count; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < perFolder && d * perFolder + f < count; ++f) {
      const int fd = ::open((folder / ("f" + std::to_string(f) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  }
}

struct Bench {
  fs::path directory = freshDirectory();
  fs::path root = directory / "root";
  platform::ManualMainExecutor main;
  std::shared_ptr<AppearancePersistence> persistence;
  std::shared_ptr<LocalIconTargetScanner> scanner = std::make_shared<LocalIconTargetScanner>();
  std::unique_ptr<AppearanceStore> store;
  RuleRoot ruleRoot{*UUID::parse("0000000A-0000-0000-0000-000000000000"), "Root", root.string(), std::nullopt, false,
                    std::nullopt};

  Bench(int count, int perFolder, const char* ruleContentType) {
    makeTree(root, count, perFolder);
    AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{"/Applications"};
    persistence = std::make_shared<AppearancePersistence>(directory / "Appearance", persistenceOptions);
    scanner->classifier.homeDirectory = (directory / "home").string();
    scanner->homeDirectory = scanner->classifier.homeDirectory;
    AppearanceSnapshot s = persistence->load();
    s.roots = {ruleRoot};
    IconRule rule;
    rule.id = *UUID::parse("00000001-0000-0000-0000-000000000000");
    rule.matcher = RuleMatcher::contentType(ruleContentType);
    rule.icon = RuleIconReference::libraryIcon("t");
    s.userRules = {rule};
    persistence->save(s, s.revision);
    AppearanceStore::Options options;
    options.ownershipSearchRoots = persistenceOptions.searchRoots;
    options.logSubsystem = "orvex.Quillet";
    options.mainExecutor = &main;
    store = std::make_unique<AppearanceStore>(persistence, scanner, std::make_shared<NoOpApplier>(), options);
  }
  ~Bench() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(directory, ignored);
  }

  AppearanceReconciliationReport reconcile() {
    auto done = std::make_shared<std::optional<AppearanceReconciliationReport>>();
    [[maybe_unused]] auto runner = [](AppearanceStore* store, std::shared_ptr<std::optional<AppearanceReconciliationReport>> out)
        -> QCoro::Task<void> { *out = co_await store->reconcile(AppearanceReconciliationScope::all(), false); }(store.get(), done);
    if (!main.runUntil([&] { return done->has_value(); }, std::chrono::minutes(30))) std::abort();
    return **done;
  }
  RuleScanResult bareScan() const {
    return scanner->scanTargets({ruleRoot}, RuleScanRequirements{std::set<std::string>{}, true, false});
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_UnchangedPassBesideBareScan(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  Bench bench(targets, 1000, "public.png");
  benchmark::DoNotOptimize(bench.bareScan());  // both start with the tree in the page cache
  double passSeconds = 0;
  double floorSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    AppearanceReconciliationReport report = bench.reconcile();
    const double pass = seconds(Clock::now() - start);
    state.SetIterationTime(pass);
    passSeconds += pass;
    if (report.unchanged != targets || report.applied != 0) std::abort();
    start = Clock::now();
    RuleScanResult scanned = bench.bareScan();
    floorSeconds += seconds(Clock::now() - start);
    if (static_cast<int>(scanned.targets.size()) != targets) std::abort();
  }
  state.counters["pass_ms"] = benchmark::Counter(passSeconds * 1000 / static_cast<double>(state.iterations()));
  state.counters["floor_ms"] = benchmark::Counter(floorSeconds * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UnchangedPassBesideBareScan)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyingPassBesideSaves(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  Bench bench(targets, 100, "public.plain-text");
  double passSeconds = 0;
  double floorSeconds = 0;
  for (auto _ : state) {
    bench.store->replaceAppliedLedger({}, std::nullopt);  // nothing applied yet (outside the measurement)
    auto start = Clock::now();
    AppearanceReconciliationReport report = bench.reconcile();
    const double pass = seconds(Clock::now() - start);
    state.SetIterationTime(pass);
    passSeconds += pass;
    if (report.applied != targets) std::abort();
    // The floor: as many saves of the same (fully applied) document, straight through the persistence.
    AppearanceSnapshot document = bench.persistence->load();
    start = Clock::now();
    for (int i = 0; i < targets; ++i) document = bench.persistence->save(document, document.revision);
    floorSeconds += seconds(Clock::now() - start);
    bench.store->reload();
  }
  state.counters["pass_ms"] = benchmark::Counter(passSeconds * 1000 / static_cast<double>(state.iterations()));
  state.counters["floor_ms"] = benchmark::Counter(floorSeconds * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ApplyingPassBesideSaves)->Arg(2'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
