// The reconciliation's ledger checkpoints through the appearance store, beside their floors in the same
// iterations. Sizes from the command line: --records=1000,4000,16000 (ledger records of the applying pass);
// the growth exponent of each figure over them is printed at the end.
// - BM_LedgerCheckpointBesideDirectSave: replaceAppliedLedger of 10,000 records (sorting, the commit path's copy
//   and normalisation on both sides, the save), beside the persistence saving the same snapshot directly; each
//   iteration runs both, one after the other; the reported time is the checkpoint's, the floor "floor_ms".
// - BM_CheckpointPerAppliedTarget: an applying pass's checkpoints over a ledger of N pending records: for each
//   target in turn its record turns active and the ledger is saved through the store's document path (the
//   changed record appended to the ledger journal, the published ledger changed in place), interleaved step by
//   step with the floor: the same bytes appended at the end of a file and an fdatasync (the first with the
//   file's creation and a directory fsync), or, for a checkpoint that wrote the whole document, the document's
//   bytes written atomically. Counters: both totals, their ratio, "floor_sync_ms" (the floor's time per
//   fdatasync, printed beside the ratio as "floor sync latency"), "bytes_written_mib" (every byte written,
//   /proc/self/io) and "bytes_over_journal" (those bytes over the journal and document bytes the floor wrote).
// - BM_ApplyingPassInterleaved: a whole reconciliation pass applying N file targets (N text files, 100 to a
//   folder, one rule for plain text, an applier that does nothing), its floor interleaved save by save: right
//   after each save of the pass (inside it, timed apart and taken out of the pass's time) the floor replays that
//   save's durable writes with the same sizes (an append and an fdatasync, or the whole document written
//   atomically with the previous one kept as the backup by a second name); the document the pass folds at its
//   end is written the same way. Sizes from --applying=1000,4000,16000.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "../BenchSizes.h"
#include "library/DurableFiles.h"
#include "rules/AppearanceLedgerDocument.h"
#include "rules/AppearanceStore.h"
#include "rules/LocalIconTargetScanner.h"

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

// Bytes this process has written so far (every write call, /proc/self/io "wchar").
std::uint64_t bytesWritten() {
  FILE* io = std::fopen("/proc/self/io", "r");
  if (!io) return 0;
  char line[128];
  unsigned long long value = 0;
  while (std::fgets(line, sizeof line, io))
    if (std::sscanf(line, "wchar: %llu", &value) == 1) break;
  std::fclose(io);
  return value;
}

struct FileState {
  std::size_t size = 0;
  ino_t inode = 0;
};
FileState stateOf(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return {};
  return {static_cast<std::size_t>(status.st_size), status.st_ino};
}

// The floor's durable writes in a folder of their own, from one pre-touched buffer.
class FloorWriter {
 public:
  FloorWriter(const fs::path& folder, std::size_t largest)
      : directory_(library::openPrivateDirectory(folder)), buffer_(largest, 'x') {}
  ~FloorWriter() {
    if (journal_ >= 0) ::close(journal_);
  }
  void append(std::size_t bytes) {
    if (bytes > buffer_.size()) buffer_.assign(bytes, 'x');
    if (journal_ < 0) {
      journal_ = ::openat(directory_.get(), "journal", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (journal_ < 0 || ::pwrite(journal_, buffer_.data(), bytes, 0) != static_cast<ssize_t>(bytes) ||
          ::fsync(journal_) != 0 || ::fsync(directory_.get()) != 0)
        std::abort();
      length_ = bytes;
      return;
    }
    if (::pwrite(journal_, buffer_.data(), bytes, static_cast<off_t>(length_)) != static_cast<ssize_t>(bytes))
      std::abort();
    const auto start = Clock::now();
    if (::fdatasync(journal_) != 0) std::abort();
    syncSeconds_ += std::chrono::duration<double>(Clock::now() - start).count();
    ++syncs_;
    length_ += bytes;
  }
  void document(std::size_t bytes) {
    if (bytes > buffer_.size()) buffer_.assign(bytes, 'x');
    if (::linkat(directory_.get(), "document", directory_.get(), "document.link", 0) == 0) {
      if (::renameat(directory_.get(), "document.link", directory_.get(), "backup") != 0 ||
          ::fsync(directory_.get()) != 0)
        std::abort();
    }
    library::writeFileAtomically(platform::ByteView(reinterpret_cast<const std::uint8_t*>(buffer_.data()), bytes),
                                 "document", directory_.get());
    if (journal_ >= 0) {
      ::close(journal_);
      journal_ = -1;
      ::unlinkat(directory_.get(), "journal", 0);
    }
  }
  double syncLatency() const { return syncs_ > 0 ? syncSeconds_ / static_cast<double>(syncs_) : 0; }

 private:
  library::DirectoryDescriptor directory_;
  std::string buffer_;
  int journal_ = -1;
  std::size_t length_ = 0;
  double syncSeconds_ = 0;
  std::size_t syncs_ = 0;
};

void BM_CheckpointPerAppliedTarget(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  double storeSeconds = 0;
  double floorSeconds = 0;
  double syncLatency = 0;
  std::uint64_t written = 0;
  std::size_t floorBytes = 0;
  for (auto _ : state) {
    const fs::path root = freshDirectory();
    AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{"/Applications"};
    auto persistence = std::make_shared<AppearancePersistence>(root / "Appearance", persistenceOptions);
    AppearanceStore::Options storeOptions;
    storeOptions.ownershipSearchRoots = persistenceOptions.searchRoots;
    storeOptions.logSubsystem = "orvex.Quillet";
    AppearanceStore store(persistence, std::make_shared<NoScanner>(), nullptr, storeOptions);
    // The pre-apply checkpoint: every target pending, written whole.
    AppearanceLedger ledger = ledgerOf(count);
    std::vector<RuleTargetIdentity> order;
    for (auto& [identity, record] : ledger) {
      record.status = AppliedTargetStatus::pendingApply();
      order.push_back(identity);
    }
    saveLedgerCheckpoint(ledger, store, store.timingLog());
    AppearanceLedgerDocument document(store.snapshot().appliedLedger, *storeOptions.ownershipSearchRoots, {});
    const fs::path primary = root / "Appearance" / AppearancePersistence::primaryFilename;
    const fs::path journal = root / "Appearance" / AppearancePersistence::journalFilename;
    FloorWriter floor(root / "Floor", 2 * stateOf(primary).size + (1 << 20));
    double runStore = 0;
    double runFloor = 0;
    bool first = true;
    for (const RuleTargetIdentity& identity : order) {
      AppliedTargetRecord& record = ledger.at(identity);
      record.status = AppliedTargetStatus::active();
      record.updatedAt = Date{record.updatedAt.millisecondsSince1970 + 1000};
      const FileState primaryBefore = stateOf(primary);
      const FileState journalBefore = stateOf(journal);
      const std::uint64_t writtenBefore = bytesWritten();
      const auto start = Clock::now();
      if (first) {
        saveLedgerCheckpoint(ledger, document, store, store.timingLog());
      } else {
        saveLedgerCheckpoint(ledger, std::vector<RuleTargetIdentity>{identity}, document, store, store.timingLog());
      }
      runStore += std::chrono::duration<double>(Clock::now() - start).count();
      written += bytesWritten() - writtenBefore;
      first = false;
      const FileState primaryAfter = stateOf(primary);
      const FileState journalAfter = stateOf(journal);
      const auto floorStart = Clock::now();
      if (primaryAfter.inode == primaryBefore.inode && journalAfter.size > journalBefore.size) {
        floor.append(journalAfter.size - journalBefore.size);
        floorBytes += journalAfter.size - journalBefore.size;
      } else {
        floor.document(primaryAfter.size);
        floorBytes += primaryAfter.size;
      }
      runFloor += std::chrono::duration<double>(Clock::now() - floorStart).count();
    }
    if (store.snapshot().appliedLedger != document.records()) std::abort();  // the published ledger followed
    state.SetIterationTime(runStore);
    storeSeconds += runStore;
    floorSeconds += runFloor;
    syncLatency = floor.syncLatency();
    fs::remove_all(root);
  }
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double ratio = floorSeconds > 0 ? storeSeconds / floorSeconds : 0;
  state.counters["store_ms_per_checkpoint"] = 1000.0 * storeSeconds / iterations / static_cast<double>(count);
  state.counters["floor_ms_per_checkpoint"] = 1000.0 * floorSeconds / iterations / static_cast<double>(count);
  state.counters["ratio"] = ratio;
  state.counters["floor_sync_ms"] = 1000.0 * syncLatency;
  state.counters["bytes_written_mib"] = static_cast<double>(written) / iterations / (1024.0 * 1024.0);
  state.counters["bytes_over_journal"] = floorBytes > 0 ? static_cast<double>(written) / static_cast<double>(floorBytes) : 0;
  std::printf("BM_CheckpointPerAppliedTarget/%zu: ratio %.2f, floor sync latency: %.3f ms per fdatasync\n", count, ratio,
              1000.0 * syncLatency);
  quillet::bench::recordFigure("checkpoints of an applying pass", static_cast<std::int64_t>(count),
                               storeSeconds / iterations);
  quillet::bench::recordFigure("checkpoints of an applying pass, bytes", static_cast<std::int64_t>(count),
                               static_cast<double>(written) / iterations);
}

class NoOpApplier final : public IconRuleApplying {
 public:
  void beginReconciliationBatch(bool) override {}
  std::optional<std::string> iconServicesIndexEpoch() const override { return std::nullopt; }
  QCoro::Task<void> apply(RuleIconReference, RuleTarget) override { co_return; }
  QCoro::Task<void> restore(RuleTarget) override { co_return; }
  QCoro::Task<void> endReconciliationBatch() override { co_return; }
  void applyAhead(std::vector<UpcomingIconApplication>) override {}
};

// count empty text files under root, 100 to a folder.
void makeTree(const fs::path& root, int count) {
  for (int d = 0; d * 100 < count; ++d) {
    const fs::path folder = root / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 100 && d * 100 + f < count; ++f) {
      const int fd = ::open((folder / ("f" + std::to_string(f) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  }
}

void BM_ApplyingPassInterleaved(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  double passSeconds = 0;
  double floorSeconds = 0;
  double syncLatency = 0;
  std::uint64_t written = 0;
  std::size_t floorBytes = 0;
  std::size_t saves = 0;
  for (auto _ : state) {
    const fs::path root = freshDirectory();
    const fs::path tree = root / "root";
    makeTree(tree, targets);
    const fs::path primary = root / "Appearance" / AppearancePersistence::primaryFilename;
    const fs::path journal = root / "Appearance" / AppearancePersistence::journalFilename;
    std::optional<FloorWriter> floor;
    FileState lastPrimary, lastJournal;
    double inside = 0;  // the floor's time inside the pass
    std::uint64_t floorWritten = 0;
    // The floor of one save (or of the fold at the end), from the files before and after it.
    auto floorStep = [&] {
      const auto start = Clock::now();
      const std::uint64_t before = bytesWritten();
      const FileState nowPrimary = stateOf(primary);
      const FileState nowJournal = stateOf(journal);
      if (nowPrimary.inode == lastPrimary.inode && nowJournal.size > lastJournal.size) {
        floor->append(nowJournal.size - lastJournal.size);
        floorBytes += nowJournal.size - lastJournal.size;
      } else {
        floor->document(nowPrimary.size);
        floorBytes += nowPrimary.size;
      }
      lastPrimary = nowPrimary;
      lastJournal = nowJournal;
      floorWritten += bytesWritten() - before;
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{"/Applications"};
    persistenceOptions.didSave = [&] {
      if (!floor) return;
      ++saves;
      inside += floorStep();
    };
    auto persistence = std::make_shared<AppearancePersistence>(root / "Appearance", persistenceOptions);
    auto scanner = std::make_shared<LocalIconTargetScanner>();
    scanner->classifier.homeDirectory = (root / "home").string();
    scanner->homeDirectory = scanner->classifier.homeDirectory;
    AppearanceSnapshot s = persistence->load();
    s.roots = {RuleRoot{*UUID::parse("0000000A-0000-0000-0000-000000000000"), "Root", tree.string(), std::nullopt, false,
                        std::nullopt}};
    IconRule rule;
    rule.id = *UUID::parse("00000001-0000-0000-0000-000000000000");
    rule.matcher = RuleMatcher::contentType("public.plain-text");
    rule.icon = RuleIconReference::libraryIcon("t");
    s.userRules = {rule};
    persistence->save(s, s.revision);
    platform::ManualMainExecutor main;
    AppearanceStore::Options options;
    options.ownershipSearchRoots = persistenceOptions.searchRoots;
    options.logSubsystem = "orvex.Quillet";
    options.mainExecutor = &main;
    auto store = std::make_unique<AppearanceStore>(persistence, scanner, std::make_shared<NoOpApplier>(), options);

    floor.emplace(root / "Floor", 1 << 20);
    lastPrimary = stateOf(primary);
    lastJournal = stateOf(journal);
    auto done = std::make_shared<std::optional<AppearanceReconciliationReport>>();
    const std::uint64_t writtenBefore = bytesWritten();
    const auto start = Clock::now();
    [[maybe_unused]] auto runner = [](AppearanceStore* store, std::shared_ptr<std::optional<AppearanceReconciliationReport>> out)
        -> QCoro::Task<void> { *out = co_await store->reconcile(AppearanceReconciliationScope::all(), false); }(store.get(), done);
    if (!main.runUntil([&] { return done->has_value(); }, std::chrono::minutes(30))) std::abort();
    const double pass = std::chrono::duration<double>(Clock::now() - start).count() - inside;
    written += bytesWritten() - writtenBefore - floorWritten;
    if ((*done)->applied != targets) std::abort();
    double runFloor = inside;
    if (stateOf(primary).inode != lastPrimary.inode) runFloor += floorStep();  // the fold at the end
    state.SetIterationTime(pass);
    passSeconds += pass;
    floorSeconds += runFloor;
    syncLatency = floor->syncLatency();
    store.reset();
    floor.reset();
    fs::remove_all(root);
  }
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double ratio = floorSeconds > 0 ? passSeconds / floorSeconds : 0;
  state.counters["pass_ms"] = 1000.0 * passSeconds / iterations;
  state.counters["floor_ms"] = 1000.0 * floorSeconds / iterations;
  state.counters["ratio"] = ratio;
  state.counters["saves"] = static_cast<double>(saves) / iterations;
  state.counters["floor_sync_ms"] = 1000.0 * syncLatency;
  state.counters["bytes_written_mib"] = static_cast<double>(written) / iterations / (1024.0 * 1024.0);
  state.counters["bytes_over_floor"] = floorBytes > 0 ? static_cast<double>(written) / static_cast<double>(floorBytes) : 0;
  std::printf("BM_ApplyingPassInterleaved/%d: ratio %.2f, floor sync latency: %.3f ms per fdatasync\n", targets, ratio,
              1000.0 * syncLatency);
  quillet::bench::recordFigure("applying pass", targets, passSeconds / iterations);
  quillet::bench::recordFigure("applying pass, bytes", targets, static_cast<double>(written) / iterations);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "records", {1'000, 4'000, 16'000});
  const std::vector<std::int64_t> applying = quillet::bench::takeSizes(argc, argv, "applying", {1'000, 4'000, 16'000});
  for (std::int64_t n : sizes)
    benchmark::RegisterBenchmark("BM_CheckpointPerAppliedTarget", BM_CheckpointPerAppliedTarget)
        ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  for (std::int64_t n : applying)
    benchmark::RegisterBenchmark("BM_ApplyingPassInterleaved", BM_ApplyingPassInterleaved)
        ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quillet::bench::printGrowth();
  return 0;
}
