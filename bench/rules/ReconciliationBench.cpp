// Reconciliation passes beside their floors, measured in the same iterations (each iteration runs both, one
// after the other; the reported time is the pass's alone, the floor is the counter "floor_ms", and "ratio" is
// the pass over its floor; the Arg may be any number of targets):
// - a pass that changes nothing over 100,000 file targets, beside a bare walk of the same tree that lists
//   every folder and stats each item (the rule asks for images, the tree holds text files: every target is
//   scanned, resolved and found to need nothing);
// - passes applying 1,000 and 4,000 targets with an applier that does nothing, beside as many atomic writes
//   (temporary file, fsync, rename, directory fsync) of documents of the sizes the pass's saves had: one
//   recovery checkpoint per applied target is the pass's unavoidable work, and the bytes grow with the ledger,
//   so 4x the targets costs up to 16x.
// Run: build/<config>/bench/rules/reconciliation_bench
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "library/DurableFiles.h"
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

// The bare walk: every folder listed, every item stat'ed (not following links); returns the items seen.
std::size_t walkAndStat(const std::string& folder) {
  std::size_t seen = 0;
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (name[0] == '.') continue;
      struct stat status {};
      if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      ++seen;
      if (S_ISDIR(status.st_mode)) pending.push_back(path + "/" + name);
    }
    ::closedir(dir);
  }
  return seen;
}

struct Bench {
  fs::path directory = freshDirectory();
  fs::path root = directory / "root";
  platform::ManualMainExecutor main;
  std::shared_ptr<AppearancePersistence> persistence;
  std::shared_ptr<LocalIconTargetScanner> scanner = std::make_shared<LocalIconTargetScanner>();
  std::unique_ptr<AppearanceStore> store;
  std::vector<std::size_t> savedSizes;  // of every save, in order
  RuleRoot ruleRoot{*UUID::parse("0000000A-0000-0000-0000-000000000000"), "Root", root.string(), std::nullopt, false,
                    std::nullopt};

  Bench(int count, int perFolder, const char* ruleContentType) {
    makeTree(root, count, perFolder);
    AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{"/Applications"};
    persistenceOptions.didSave = [this] {
      struct stat status {};
      if (::stat((directory / "Appearance" / AppearancePersistence::primaryFilename).c_str(), &status) == 0)
        savedSizes.push_back(static_cast<std::size_t>(status.st_size));
    };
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
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_UnchangedPassBesideBareScan(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  Bench bench(targets, 1000, "public.png");
  benchmark::DoNotOptimize(walkAndStat(bench.root.string()));  // both start with the tree in the page cache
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
    const std::size_t seen = walkAndStat(bench.root.string());
    floorSeconds += seconds(Clock::now() - start);
    if (static_cast<int>(seen) != targets + (targets + 999) / 1000) std::abort();  // the files and their folders
  }
  state.counters["pass_ms"] = benchmark::Counter(passSeconds * 1000 / static_cast<double>(state.iterations()));
  state.counters["floor_ms"] = benchmark::Counter(floorSeconds * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(floorSeconds > 0 ? passSeconds / floorSeconds : 0);
}
BENCHMARK(BM_UnchangedPassBesideBareScan)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyingPassBesideAtomicWrites(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  Bench bench(targets, 100, "public.plain-text");
  const fs::path scratch = bench.directory / "floor";
  fs::create_directories(scratch);
  double passSeconds = 0;
  double floorSeconds = 0;
  for (auto _ : state) {
    bench.store->replaceAppliedLedger({}, std::nullopt);  // nothing applied yet (outside the measurement)
    bench.savedSizes.clear();
    auto start = Clock::now();
    AppearanceReconciliationReport report = bench.reconcile();
    const double pass = seconds(Clock::now() - start);
    state.SetIterationTime(pass);
    passSeconds += pass;
    if (report.applied != targets) std::abort();
    // The floor: one atomic write per save of the pass, each of the size that save wrote.
    const std::vector<std::size_t> sizes = bench.savedSizes;
    const std::string bytes(sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end()), 'x');
    const int directory = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    start = Clock::now();
    for (std::size_t size : sizes)
      library::writeFileAtomically(platform::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), size),
                                   "document.json", directory);
    floorSeconds += seconds(Clock::now() - start);
    ::close(directory);
    state.counters["saves"] = benchmark::Counter(static_cast<double>(sizes.size()));
    state.counters["last_document_kib"] = benchmark::Counter(sizes.empty() ? 0 : static_cast<double>(sizes.back()) / 1024);
  }
  state.counters["pass_ms"] = benchmark::Counter(passSeconds * 1000 / static_cast<double>(state.iterations()));
  state.counters["floor_ms"] = benchmark::Counter(floorSeconds * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(floorSeconds > 0 ? passSeconds / floorSeconds : 0);
}
BENCHMARK(BM_ApplyingPassBesideAtomicWrites)->Arg(1'000)->Arg(4'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
