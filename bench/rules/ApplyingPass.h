#pragma once
// A reconciliation pass over a tree of text files under one rule root, with an applier that does nothing, and the
// applying pass measured beside its floor interleaved save by save: right after each save of the pass (inside it,
// timed apart and taken out of the pass's time) the floor replays that save's durable writes with the same sizes
// (an append and an fdatasync, or the whole document written atomically with the previous one kept as the backup
// by a second name); the document the pass folds at its end is written the same way, as the round's floor. The
// bench's own look at the stored files after each save (two stats, which tell the floor what to replay) is taken
// out of the pass's time as well, and the reads of the bytes the floor wrote are out of both timings.
// Include in the one source file of a benchmark program (it brings BenchFloor.h).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../BenchFloor.h"
#include "../DurableReplay.h"
#include "rules/AppearanceStore.h"
#include "rules/LocalIconTargetScanner.h"

namespace quillet::bench {

class NoOpApplier final : public rules::IconRuleApplying {
 public:
  void beginReconciliationBatch(bool) override {}
  std::optional<std::string> iconServicesIndexEpoch() const override { return std::nullopt; }
  QCoro::Task<void> apply(rules::RuleIconReference, rules::RuleTarget) override { co_return; }
  QCoro::Task<void> restore(rules::RuleTarget) override { co_return; }
  QCoro::Task<void> endReconciliationBatch() override { co_return; }
  void applyAhead(std::vector<rules::UpcomingIconApplication>) override {}
};

// count empty text files under root, perFolder to a folder (the last folder takes what is left).
inline void makeTree(const std::filesystem::path& root, int count, int perFolder) {
  std::filesystem::create_directories(root);
  for (int d = 0; d * perFolder < count; ++d) {
    const std::filesystem::path folder = root / ("d" + std::to_string(d));
    std::filesystem::create_directories(folder);
    for (int f = 0; f < perFolder && d * perFolder + f < count; ++f) {
      const int fd = ::open((folder / ("f" + std::to_string(f) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  }
}

// The store over a tree of `count` text files with one rule for `ruleContentType`, and the stored files after
// every save.
struct ReconciliationWorld {
  std::filesystem::path directory = freshDirectory();
  std::filesystem::path root = directory / "root";
  platform::ManualMainExecutor main;
  rules::AppearancePersistence::Options persistenceOptions;
  std::shared_ptr<rules::AppearancePersistence> persistence;
  std::shared_ptr<rules::LocalIconTargetScanner> scanner;
  std::unique_ptr<rules::AppearanceStore> store;
  // The document's size and object, and the journal's size (0: none).
  struct Saved {
    std::size_t primarySize = 0;
    ino_t primaryInode = 0;
    std::size_t journalSize = 0;
  };
  std::vector<Saved> saved;    // after every save, in order
  std::function<void()> onSave;  // after every save, once it is noted in `saved`
  // Seconds spent noting the stored files after saves (the bench's own look, no part of a pass).
  double notingSeconds = 0;
  Saved now() const {
    Saved state;
    struct stat status {};
    if (::stat((directory / "Appearance" / rules::AppearancePersistence::primaryFilename).c_str(), &status) == 0) {
      state.primarySize = static_cast<std::size_t>(status.st_size);
      state.primaryInode = status.st_ino;
    }
    if (::stat((directory / "Appearance" / rules::AppearancePersistence::journalFilename).c_str(), &status) == 0)
      state.journalSize = static_cast<std::size_t>(status.st_size);
    return state;
  }

  ReconciliationWorld(int count, int perFolder, const char* ruleContentType) {
    using namespace rules;
    makeTree(root, count, perFolder);
    persistenceOptions.searchRoots = std::vector<std::string>{"/Applications"};
    persistenceOptions.didSave = [this] {
      const auto start = std::chrono::steady_clock::now();
      saved.push_back(now());
      notingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (onSave) onSave();
    };
    persistence = std::make_shared<AppearancePersistence>(directory / "Appearance", persistenceOptions);
    AppearanceSnapshot s = persistence->load();
    s.roots = {RuleRoot{*UUID::parse("0000000A-0000-0000-0000-000000000000"), "Root", root.string(), std::nullopt, false,
                        std::nullopt}};
    IconRule rule;
    rule.id = *UUID::parse("00000001-0000-0000-0000-000000000000");
    rule.matcher = RuleMatcher::contentType(ruleContentType);
    rule.icon = RuleIconReference::libraryIcon("t");
    s.userRules = {rule};
    persistence->save(s, s.revision);
    restart();
  }
  // What the application builds at its start before its first pass, made again over the same stored documents
  // and the same tree: a fresh persistence, scanner and store (the store loading the documents), with nothing
  // kept from the passes before. The memory the old ones freed is handed back to the system, as a process
  // starts without it.
  void restart() {
    using namespace rules;
    store.reset();
    persistence.reset();
    scanner.reset();
    ::malloc_trim(0);
    persistence = std::make_shared<AppearancePersistence>(directory / "Appearance", persistenceOptions);
    scanner = std::make_shared<LocalIconTargetScanner>();
    scanner->classifier.homeDirectory = (directory / "home").string();
    scanner->homeDirectory = scanner->classifier.homeDirectory;
    AppearanceStore::Options options;
    options.ownershipSearchRoots = persistenceOptions.searchRoots;
    options.logSubsystem = "orvex.Quillet";
    options.mainExecutor = &main;
    store = std::make_unique<AppearanceStore>(persistence, scanner, std::make_shared<NoOpApplier>(), options);
  }
  ~ReconciliationWorld() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  rules::AppearanceReconciliationReport reconcile() {
    using rules::AppearanceReconciliationReport;
    auto done = std::make_shared<std::optional<AppearanceReconciliationReport>>();
    [[maybe_unused]] auto runner = [](rules::AppearanceStore* store,
                                      std::shared_ptr<std::optional<AppearanceReconciliationReport>> out)
        -> QCoro::Task<void> {
      *out = co_await store->reconcile(rules::AppearanceReconciliationScope::all(), false);
    }(store.get(), done);
    if (!main.runUntil([&] { return done->has_value(); }, std::chrono::minutes(30))) std::abort();
    return **done;
  }
};

// The applying pass over state.range(0) targets, 100 to a folder, beside its floor interleaved save by save (see
// above). Counters: "saves", "journal_appends", "full_writes", "last_document_kib", "bytes_written_mib" (every
// byte the pass wrote, /proc/self/io, the floor's left out) and "bytes_over_floor" (those bytes over the bytes the
// floor wrote: the documents and the journal appends); `name` the line of the summary, with the growth of the
// pass's time and of its bytes.
inline void applyingPassBesideItsSaves(benchmark::State& state, const std::string& name) {
  using World = ReconciliationWorld;
  const int targets = static_cast<int>(state.range(0));
  World world(targets, 100, "public.plain-text");
  const std::filesystem::path scratch = world.directory / "floor";
  Interleaving pair(name, targets);
  for (auto _ : state) {
    world.store->replaceAppliedLedger({}, std::nullopt);  // nothing applied yet (outside the measurement)
    world.saved.clear();
    ReplayWriter floor(scratch, 1 << 20);
    World::Saved previous = world.now();
    std::size_t appends = 0, fullWrites = 0, floorBytes = 0;
    std::uint64_t floorWritten = 0;
    auto replay = [&](const World::Saved& s) {
      if (s.primaryInode == previous.primaryInode && s.journalSize > previous.journalSize) {
        floor.append(s.journalSize - previous.journalSize);
        floorBytes += s.journalSize - previous.journalSize;
        ++appends;
      } else {
        floor.document(s.primarySize);
        floorBytes += s.primarySize;
        ++fullWrites;
      }
      previous = s;
    };
    // The bytes the floor wrote are read around its part (/proc/self/io), outside both timings: they only keep
    // the floor's bytes out of the pass's count.
    double floorPartSeconds = 0;
    double countingSeconds = 0;
    world.onSave = [&] {
      const World::Saved s = world.saved.back();
      auto start = std::chrono::steady_clock::now();
      const std::uint64_t before = bytesWritten();
      countingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      floorPartSeconds += pair.floorPart([&] { replay(s); });
      start = std::chrono::steady_clock::now();
      floorWritten += bytesWritten() - before;
      countingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const std::uint64_t writtenBefore = bytesWritten();
    rules::AppearanceReconciliationReport report;
    // The pass's time leaves out the floor's parts, the count of their bytes and the bench's noting of the files
    // after each save.
    state.SetIterationTime(pair.operation([&]() -> double {
      const double noted = world.notingSeconds;
      const auto start = std::chrono::steady_clock::now();
      report = world.reconcile();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return seconds - floorPartSeconds - countingSeconds - (world.notingSeconds - noted);
    }));
    world.onSave = nullptr;
    const std::uint64_t written = bytesWritten() - writtenBefore - floorWritten;
    if (report.applied != targets) std::abort();
    const World::Saved after = world.now();
    if (after.journalSize != 0) std::abort();  // the pass ends with the journal folded
    if (after.primaryInode != previous.primaryInode) {  // the fold at the end
      const std::uint64_t before = bytesWritten();
      pair.floor([&] { replay(after); });
      floorWritten += bytesWritten() - before;
    } else {
      pair.floor([] {});
    }
    state.counters["saves"] = static_cast<double>(world.saved.size());
    state.counters["journal_appends"] = static_cast<double>(appends);
    state.counters["full_writes"] = static_cast<double>(fullWrites);
    state.counters["last_document_kib"] = static_cast<double>(after.primarySize) / 1024;
    state.counters["bytes_written_mib"] = static_cast<double>(written) / (1024.0 * 1024.0);
    state.counters["bytes_over_floor"] =
        floorBytes > 0 ? static_cast<double>(written) / static_cast<double>(floorBytes) : 0;
    // Bytes, not seconds: printGrowth's exponent of the bytes the pass wrote.
    recordFigure(name + ", bytes", targets, static_cast<double>(written));
  }
  pair.report(state);
}

}  // namespace quillet::bench
