// Reconciliation passes beside their floors, interleaved (the reported time is the pass's alone, the counters
// give the medians, "ratio" the pass's median over its floor's and "floorSyncMs" the floor's time per sync). Sizes from the command line:
// --unchanged=100000,400000 --applying=1000,4000,16000 (targets, the defaults); the ratio lines and the growth
// exponent of each pass over its sizes are printed at the end.
// - a pass that changes nothing over N file targets, beside a bare walk of the same tree that lists
//   every folder and stats each item (the rule asks for images, the tree holds text files: every target is
//   scanned, resolved and found to need nothing): the first such pass of a process on a line of its own (each
//   round over a fresh persistence, scanner and store, as the application builds them at its start, over the
//   same stored documents and tree; --first-rounds=N rounds, 3 by default), then the passes after it;
// - passes applying N targets with an applier that does nothing, beside the durable writes the pass cannot do
//   without, replayed with the same sizes save by save right after each save (ApplyingPass.h): for a checkpoint
//   that appended to the ledger journal, as many bytes written at the journal's end and an fdatasync (the first
//   with the file's creation and a directory fsync); for one that wrote the whole document, an atomic write of the
//   document's bytes (temporary file, fsync, rename, directory fsync) and the backup's new name (a link, a
//   rename, a directory fsync); and the document as the pass ends, written the same way. Counters: "saves",
//   "journal_appends", "full_writes", "bytes_written_mib" (every byte the pass wrote, /proc/self/io) and
//   "bytes_over_floor" (those bytes over the bytes the floor wrote).
// Run: build/<config>/bench/rules/reconciliation_bench [--unchanged=...] [--first-rounds=N] [--applying=...]
#include <benchmark/benchmark.h>

#include "ApplyingPass.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/FileEventStream.h"

namespace {

using namespace quillet;
using namespace quillet::rules;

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

// Rounds of the first unchanged pass after the start (--first-rounds, 3 by default).
int firstPassRounds = 3;

void BM_UnchangedPassBesideBareScan(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  const std::size_t items = static_cast<std::size_t>(targets + (targets + 999) / 1000);  // the files and their folders
  bench::ReconciliationWorld world(targets, 1000, "public.png");
  benchmark::DoNotOptimize(walkAndStat(world.root.string()));  // both start with the tree in the page cache
  // The first pass of a process: each round starts over from what the application builds at its start (outside
  // the timing), then its pass beside a walk.
  bench::Interleaving first("first unchanged pass after the start", targets);
  for (int round = 0; round < firstPassRounds; ++round) {
    world.restart();
    const std::size_t saves = world.saved.size();
    AppearanceReconciliationReport report;
    first.operation([&] { report = world.reconcile(); });
    if (report.unchanged != targets || report.applied != 0 || world.saved.size() != saves) std::abort();
    std::size_t seen = 0;
    first.floor([&] { seen = walkAndStat(world.root.string()); });
    if (seen != items) std::abort();
  }
  first.record();
  // The passes after it, with what a running application's scanner holds after its first pass (the order of the
  // last list).
  bench::Interleaving pair("unchanged pass", targets);
  for (auto _ : state) {
    AppearanceReconciliationReport report;
    state.SetIterationTime(pair.operation([&] { report = world.reconcile(); }));
    if (report.unchanged != targets || report.applied != 0) std::abort();
    std::size_t seen = 0;
    pair.floor([&] { seen = walkAndStat(world.root.string()); });
    if (seen != items) std::abort();
  }
  pair.report(state);
}

void BM_ApplyingPassBesideItsSaves(benchmark::State& state) { bench::applyingPassBesideItsSaves(state, "applying pass"); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::int64_t> unchanged = quillet::bench::takeSizes(argc, argv, "unchanged", {100'000, 400'000});
  const std::vector<std::int64_t> applying = quillet::bench::takeSizes(argc, argv, "applying", {1'000, 4'000, 16'000});
  firstPassRounds = static_cast<int>(quillet::bench::takeSizes(argc, argv, "first-rounds", {3}).front());
  return quillet::bench::runBenchmarks(argc, argv, [&] {
    for (std::int64_t n : unchanged)
      benchmark::RegisterBenchmark("BM_UnchangedPassBesideBareScan", BM_UnchangedPassBesideBareScan)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
    for (std::int64_t n : applying)
      benchmark::RegisterBenchmark("BM_ApplyingPassBesideItsSaves", BM_ApplyingPassBesideItsSaves)
          ->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  });
}
