// Reconciliation passes beside their floors, measured in the same iterations (each iteration runs both, one
// after the other; the reported time is the pass's alone, the counters give the medians, "ratio" the pass's
// median over its floor's and "floorSyncMs" the floor's time per sync). Sizes from the command line:
// --unchanged=100000,400000 --applying=1000,4000,16000 (targets, the defaults); the ratio lines and the growth
// exponent of each pass over its sizes are printed at the end.
// - a pass that changes nothing over N file targets, beside a bare walk of the same tree that lists
//   every folder and stats each item (the rule asks for images, the tree holds text files: every target is
//   scanned, resolved and found to need nothing);
// - passes applying N targets with an applier that does nothing, beside the durable writes the pass cannot do
//   without, replayed with the same sizes from a pre-touched buffer: for each checkpoint that appended to the
//   ledger journal, a write of as many bytes at the journal's end and an fdatasync (the first with the file's
//   creation and a directory fsync); for each checkpoint that wrote the whole document, an atomic write of the
//   document's bytes (temporary file, fsync, rename, directory fsync) and the backup's new name (a link, a
//   rename, a directory fsync); and the document as the pass ends, written the same way. Counters: "saves",
//   "journal_appends", "full_writes", "bytes_written_mib" (every byte the pass wrote, /proc/self/io) and
//   "bytes_over_final" (those bytes over the final document's size plus the journal bytes appended).
// Run: build/<config>/bench/rules/reconciliation_bench [--applying=...]
#include <benchmark/benchmark.h>

#include "../BenchFloor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "library/DurableFiles.h"
#include "platform/FileEventStream.h"
#include "rules/AppearanceStore.h"

namespace {

using namespace quillet;
using namespace quillet::rules;
namespace fs = std::filesystem;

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

// The bare walk (the file event stream's walk of a tree): every folder listed, every item stat'ed (not following
// links); returns the items seen.
std::size_t walkAndStat(const std::string& folder) {
  std::size_t seen = 0;
  platform::walkDirectoryTree(
      folder, true, [](const std::string&, bool) { return true; },
      [&seen](int directoryFd, const char* name, unsigned char) {
        if (name[0] == '.') return false;
        struct stat status {};
        if (::fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
        ++seen;
        return S_ISDIR(status.st_mode);
      });
  return seen;
}

struct Bench {
  fs::path directory = freshDirectory();
  fs::path root = directory / "root";
  platform::ManualMainExecutor main;
  std::shared_ptr<AppearancePersistence> persistence;
  std::shared_ptr<LocalIconTargetScanner> scanner = std::make_shared<LocalIconTargetScanner>();
  std::unique_ptr<AppearanceStore> store;
  // After every save, in order: the document's size and object, and the journal's size (0: none).
  struct Saved {
    std::size_t primarySize = 0;
    ino_t primaryInode = 0;
    std::size_t journalSize = 0;
  };
  std::vector<Saved> saved;
  Saved now() const {
    Saved state;
    struct stat status {};
    if (::stat((directory / "Appearance" / AppearancePersistence::primaryFilename).c_str(), &status) == 0) {
      state.primarySize = static_cast<std::size_t>(status.st_size);
      state.primaryInode = status.st_ino;
    }
    if (::stat((directory / "Appearance" / AppearancePersistence::journalFilename).c_str(), &status) == 0)
      state.journalSize = static_cast<std::size_t>(status.st_size);
    return state;
  }
  RuleRoot ruleRoot{*UUID::parse("0000000A-0000-0000-0000-000000000000"), "Root", root.string(), std::nullopt, false,
                    std::nullopt};

  Bench(int count, int perFolder, const char* ruleContentType) {
    makeTree(root, count, perFolder);
    AppearancePersistence::Options persistenceOptions;
    persistenceOptions.searchRoots = std::vector<std::string>{"/Applications"};
    persistenceOptions.didSave = [this] { saved.push_back(now()); };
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


void BM_UnchangedPassBesideBareScan(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  Bench bench(targets, 1000, "public.png");
  benchmark::DoNotOptimize(walkAndStat(bench.root.string()));  // both start with the tree in the page cache
  quillet::bench::Interleaving pair("unchanged pass", targets);
  for (auto _ : state) {
    AppearanceReconciliationReport report;
    state.SetIterationTime(pair.operation([&] { report = bench.reconcile(); }));
    if (report.unchanged != targets || report.applied != 0) std::abort();
    std::size_t seen = 0;
    pair.floor([&] { seen = walkAndStat(bench.root.string()); });
    if (static_cast<int>(seen) != targets + (targets + 999) / 1000) std::abort();  // the files and their folders
  }
  pair.report(state);
}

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

// The floor's durable writes, replayed in a scratch folder from one pre-touched buffer.
class FloorWriter {
 public:
  FloorWriter(const fs::path& folder, std::size_t largest) : buffer_(largest, 'x') {
    fs::create_directories(folder);
    directory_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) std::abort();
    ::unlinkat(directory_, "journal", 0);
  }
  ~FloorWriter() {
    if (journal_ >= 0) ::close(journal_);
    ::close(directory_);
  }
  void append(std::size_t bytes) {
    if (journal_ < 0) {
      journal_ = ::openat(directory_, "journal", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (journal_ < 0 || ::pwrite(journal_, buffer_.data(), bytes, 0) != static_cast<ssize_t>(bytes) ||
          ::fsync(journal_) != 0 || ::fsync(directory_) != 0)
        std::abort();
      journalLength_ = bytes;
      return;
    }
    if (::pwrite(journal_, buffer_.data(), bytes, static_cast<off_t>(journalLength_)) != static_cast<ssize_t>(bytes) ||
        ::fdatasync(journal_) != 0)
      std::abort();
    journalLength_ += bytes;
  }
  // The whole document: its bytes written atomically, the previous one kept as the backup by a second name.
  void document(std::size_t bytes) {
    if (::linkat(directory_, "document", directory_, "document.link", 0) == 0) {
      if (::renameat(directory_, "document.link", directory_, "backup") != 0 || ::fsync(directory_) != 0) std::abort();
    }
    library::writeFileAtomically(platform::ByteView(reinterpret_cast<const std::uint8_t*>(buffer_.data()), bytes),
                                 "document", directory_);
    if (journal_ >= 0) {
      ::close(journal_);
      journal_ = -1;
      if (::unlinkat(directory_, "journal", 0) != 0 || ::fsync(directory_) != 0) std::abort();
    }
  }

 private:
  std::string buffer_;
  int directory_ = -1;
  int journal_ = -1;
  std::size_t journalLength_ = 0;
};

void BM_ApplyingPassBesideAtomicWrites(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  Bench bench(targets, 100, "public.plain-text");
  const fs::path scratch = bench.directory / "floor";
  quillet::bench::Interleaving pair("applying pass", targets);
  for (auto _ : state) {
    bench.store->replaceAppliedLedger({}, std::nullopt);  // nothing applied yet (outside the measurement)
    bench.saved.clear();
    const Bench::Saved before = bench.now();
    const std::uint64_t writtenBefore = bytesWritten();
    AppearanceReconciliationReport report;
    state.SetIterationTime(pair.operation([&] { report = bench.reconcile(); }));
    const std::uint64_t written = bytesWritten() - writtenBefore;
    if (report.applied != targets) std::abort();
    const Bench::Saved after = bench.now();
    if (after.journalSize != 0) std::abort();  // the pass ends with the journal folded
    // The floor: the same durable writes of the same sizes.
    std::size_t largest = after.primarySize;
    for (const Bench::Saved& s : bench.saved) largest = std::max({largest, s.primarySize, s.journalSize});
    FloorWriter floor(scratch, largest);
    std::size_t appends = 0, fullWrites = 0, journalBytes = 0;
    pair.floor([&] {
      Bench::Saved previous = before;
      for (const Bench::Saved& s : bench.saved) {
        if (s.primaryInode == previous.primaryInode && s.journalSize > previous.journalSize) {
          floor.append(s.journalSize - previous.journalSize);
          journalBytes += s.journalSize - previous.journalSize;
          ++appends;
        } else {
          floor.document(s.primarySize);
          if (s.journalSize != 0) std::abort();
          ++fullWrites;
        }
        previous = s;
      }
      if (after.primaryInode != previous.primaryInode) floor.document(after.primarySize);  // the fold at the end
    });
    state.counters["saves"] = benchmark::Counter(static_cast<double>(bench.saved.size()));
    state.counters["journal_appends"] = benchmark::Counter(static_cast<double>(appends));
    state.counters["full_writes"] = benchmark::Counter(static_cast<double>(fullWrites));
    state.counters["last_document_kib"] = benchmark::Counter(static_cast<double>(after.primarySize) / 1024);
    state.counters["bytes_written_mib"] = benchmark::Counter(static_cast<double>(written) / (1024.0 * 1024.0));
    state.counters["bytes_over_final"] =
        benchmark::Counter(static_cast<double>(written) / static_cast<double>(after.primarySize + journalBytes));
    // Bytes, not seconds: printGrowth's exponent of the bytes the pass wrote.
    quillet::bench::recordFigure("applying pass bytes written", targets, static_cast<double>(written));
  }
  pair.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> unchanged = quillet::bench::takeSizes(argc, argv, "unchanged", {100'000, 400'000});
  const std::vector<std::int64_t> applying = quillet::bench::takeSizes(argc, argv, "applying", {1'000, 4'000, 16'000});
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (std::int64_t n : unchanged)
      benchmark::RegisterBenchmark("BM_UnchangedPassBesideBareScan", BM_UnchangedPassBesideBareScan)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    for (std::int64_t n : applying)
      benchmark::RegisterBenchmark("BM_ApplyingPassBesideAtomicWrites", BM_ApplyingPassBesideAtomicWrites)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  });
}
