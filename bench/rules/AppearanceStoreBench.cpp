// The reconciliation's ledger checkpoints through the appearance store, each beside its floor, interleaved
// (BenchFloor.h: the ratio lines with the floor's sync latency, then the growth exponents, at the end). Sizes from
// the command line: --records=1000,4000,16000 (ledger records of the applying pass), --applying=1000,4000,16000.
// - BM_LedgerCheckpointBesideDirectSave: replaceAppliedLedger of 10,000 records (sorting, the commit path's copy
//   and normalisation on both sides, the save), beside the persistence saving the same snapshot directly.
// - BM_CheckpointPerAppliedTarget: an applying pass's checkpoints over a ledger of N pending records: for each
//   target in turn its record turns active and the ledger is saved through the store's document path (the
//   changed record appended to the ledger journal, the published ledger changed in place), interleaved step by
//   step with the floor: the same bytes appended at the end of a file and an fdatasync (the first with the
//   file's creation and a directory fsync), or, for a checkpoint that wrote the whole document, the document's
//   bytes written atomically. Counters beside BenchFloor's: "bytes_written_mib" (every byte written,
//   /proc/self/io) and "bytes_over_journal" (those bytes over the journal and document bytes the floor wrote).
// - BM_ApplyingPassInterleaved: a whole reconciliation pass applying N file targets (N text files, 100 to a
//   folder, one rule for plain text, an applier that does nothing), its floor interleaved save by save
//   (ApplyingPass.h).
#include <benchmark/benchmark.h>

#include "ApplyingPass.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "rules/AppearanceLedgerDocument.h"
#include "rules/AppearanceStore.h"

namespace {

using namespace quillet;
using namespace quillet::rules;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::bytesWritten;
using bench::freshDirectory;

class NoScanner final : public IconRuleTargetScanning {
 public:
  RuleScanResult scanTargets(const std::vector<RuleRoot>&, const RuleScanRequirements&) const override { return {}; }
  RuleScanResult resolveInstalledApplications(const std::set<std::string>&) const override { return {}; }
};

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

// The appearance store over root/Appearance, with no scanner and no applier.
struct LedgerStore {
  static std::vector<std::string> searchRoots() { return {"/Applications"}; }
  static AppearancePersistence::Options persistenceOptions() {
    AppearancePersistence::Options options;
    options.searchRoots = searchRoots();
    return options;
  }
  static AppearanceStore::Options storeOptions() {
    AppearanceStore::Options options;
    options.ownershipSearchRoots = searchRoots();
    options.logSubsystem = "orvex.Quillet";
    return options;
  }
  explicit LedgerStore(const fs::path& root)
      : persistence(std::make_shared<AppearancePersistence>(root / "Appearance", persistenceOptions())),
        store(persistence, std::make_shared<NoScanner>(), nullptr, storeOptions()) {}
  std::shared_ptr<AppearancePersistence> persistence;
  AppearanceStore store;
};

void BM_LedgerCheckpointBesideDirectSave(benchmark::State& state) {
  const fs::path root = freshDirectory();
  LedgerStore ledgerStore(root);
  const std::shared_ptr<AppearancePersistence>& persistence = ledgerStore.persistence;
  AppearanceStore& store = ledgerStore.store;

  AppearanceLedger ledger = ledgerOf(static_cast<std::size_t>(state.range(0)));
  saveLedgerCheckpoint(ledger, store, store.timingLog());  // the document holds the ledger from the start
  AppearanceSnapshot direct = store.snapshot();

  bench::Interleaving pair("ledger checkpoint", state.range(0));
  for (auto _ : state) {
    // Each save finds the stored document already read once (the persistence's decode memo holds it), so both
    // start alike: the store reloads, outside the measurements, before each.
    store.reload();
    state.SetIterationTime(pair.operation([&] { benchmark::DoNotOptimize(saveLedgerCheckpoint(ledger, store, store.timingLog())); }));
    store.reload();
    direct.revision = store.snapshot().revision;
    pair.floor([&] { benchmark::DoNotOptimize(persistence->save(direct, direct.revision)); });
  }
  pair.report(state);
  fs::remove_all(root);
}
BENCHMARK(BM_LedgerCheckpointBesideDirectSave)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond);

struct FileState {
  std::size_t size = 0;
  ino_t inode = 0;
};
FileState stateOf(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return {};
  return {static_cast<std::size_t>(status.st_size), status.st_ino};
}

void BM_CheckpointPerAppliedTarget(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  bench::Interleaving pair("checkpoints of an applying pass", state.range(0));
  std::uint64_t written = 0;
  std::size_t floorBytes = 0;
  for (auto _ : state) {
    const fs::path root = freshDirectory();
    LedgerStore ledgerStore(root);
    AppearanceStore& store = ledgerStore.store;
    // The pre-apply checkpoint: every target pending, written whole.
    AppearanceLedger ledger = ledgerOf(count);
    std::vector<RuleTargetIdentity> order;
    for (auto& [identity, record] : ledger) {
      record.status = AppliedTargetStatus::pendingApply();
      order.push_back(identity);
    }
    saveLedgerCheckpoint(ledger, store, store.timingLog());
    AppearanceLedgerDocument document(store.snapshot().appliedLedger, LedgerStore::searchRoots(), {});
    const fs::path primary = root / "Appearance" / AppearancePersistence::primaryFilename;
    const fs::path journal = root / "Appearance" / AppearancePersistence::journalFilename;
    bench::ReplayWriter floor(root / "Floor", 2 * stateOf(primary).size + (1 << 20));
    // The checkpoints, each timed on its own (the files' sizes read between them are not), each followed by its
    // floor.
    state.SetIterationTime(pair.operation([&] {
      double seconds = 0;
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
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        written += bytesWritten() - writtenBefore;
        first = false;
        const FileState primaryAfter = stateOf(primary);
        const FileState journalAfter = stateOf(journal);
        pair.floorPart([&] {
          if (primaryAfter.inode == primaryBefore.inode && journalAfter.size > journalBefore.size) {
            floor.append(journalAfter.size - journalBefore.size);
            floorBytes += journalAfter.size - journalBefore.size;
          } else {
            floor.document(primaryAfter.size);
            floorBytes += primaryAfter.size;
          }
        });
      }
      return seconds;
    }));
    pair.floor([] {});  // the round's floor is its parts
    if (store.snapshot().appliedLedger != document.records()) std::abort();  // the published ledger followed
    fs::remove_all(root);
  }
  pair.report(state);
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["bytes_written_mib"] = static_cast<double>(written) / iterations / (1024.0 * 1024.0);
  state.counters["bytes_over_journal"] = floorBytes > 0 ? static_cast<double>(written) / static_cast<double>(floorBytes) : 0;
  bench::recordFigure("checkpoints of an applying pass, bytes", static_cast<std::int64_t>(count),
                      static_cast<double>(written) / iterations);
}

void BM_ApplyingPassInterleaved(benchmark::State& state) { bench::applyingPassBesideItsSaves(state, "applying pass"); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> sizes = quillet::bench::takeSizes(argc, argv, "records", {1'000, 4'000, 16'000});
  const std::vector<std::int64_t> applying = quillet::bench::takeSizes(argc, argv, "applying", {1'000, 4'000, 16'000});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (std::int64_t n : sizes)
      benchmark::RegisterBenchmark("BM_CheckpointPerAppliedTarget", BM_CheckpointPerAppliedTarget)
          ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    for (std::int64_t n : applying)
      benchmark::RegisterBenchmark("BM_ApplyingPassInterleaved", BM_ApplyingPassInterleaved)
          ->Arg(n)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  });
}
