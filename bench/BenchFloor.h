#pragma once
// An operation measured beside its floor, interleaved, and the floor's sync latency.
//
//   Interleaving pair("install", size);        // one line of the summary: a path at one size
//   for (auto _ : state) {                      // or any loop of rounds: op, floor, op, floor, ...
//     state.SetIterationTime(pair.operation([&] { install(); }));
//     pair.floor([&] { installFloor(); });
//   }
//   pair.report(state);                         // counters, and the line printSummary() prints
//
// or, outside Google Benchmark, runInterleaved(rounds, name, size, op, floor). A part of a round that must not be
// timed goes outside the lambdas, or the lambda returns the seconds it timed itself (a double). A floor replayed
// step by step inside the operation (after each of its saves) runs its steps through pair.floorPart(...) and
// ends the round with pair.floor(...).
//
// Every fsync and fdatasync of this process is counted and timed (this header defines both, so include it in one
// source file of a program only); those made while a floor runs are the floor's. printSummary() prints, for each
// path and size, the medians, the ratio and beside it "floor sync latency: X ms per sync (N syncs a round)", so
// that a slow disk, which makes fsync-bound floors and operations alike slow, is seen next to a ratio near 1; where
// either side syncs, also the medians of each round's time outside its own syncs and their ratio (the work that a
// slow disk hides); then the growth exponents of BenchSizes.h.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include "BenchSizes.h"

namespace quillet::bench {

struct SyncTally {
  std::atomic<long> count{0};
  std::atomic<std::int64_t> nanoseconds{0};
};

// Syncs made while a floor runs, and all others.
inline SyncTally& floorSyncTally() {
  static SyncTally tally;
  return tally;
}
inline SyncTally& otherSyncTally() {
  static SyncTally tally;
  return tally;
}
inline std::atomic<bool>& floorRunning() {
  static std::atomic<bool> running{false};
  return running;
}
// Every sync of the process so far (floors' and others').
inline long syncCount() { return floorSyncTally().count.load() + otherSyncTally().count.load(); }

inline long timedSync(long number, int fd) {
  const auto start = std::chrono::steady_clock::now();
  const long result = ::syscall(number, fd);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  SyncTally& tally = floorRunning().load(std::memory_order_relaxed) ? floorSyncTally() : otherSyncTally();
  tally.count.fetch_add(1, std::memory_order_relaxed);
  tally.nanoseconds.fetch_add(elapsed.count(), std::memory_order_relaxed);
  return result;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct InterleavedFigures {
  std::string name;
  std::int64_t size = 0;
  std::size_t rounds = 0;
  double operationSeconds = 0;  // medians of the rounds
  double floorSeconds = 0;
  long floorSyncs = 0;          // over all rounds
  double floorSyncSeconds = 0;
  long operationSyncs = 0;
  double operationSyncSeconds = 0;
  double operationOutsideSyncSeconds = 0;  // medians of each round's time less its own syncs' time
  double floorOutsideSyncSeconds = 0;
  double ratio() const { return floorSeconds > 0 ? operationSeconds / floorSeconds : 0; }
  double outsideSyncRatio() const {
    return floorOutsideSyncSeconds > 0 ? operationOutsideSyncSeconds / floorOutsideSyncSeconds : 0;
  }
  double floorSyncMilliseconds() const { return floorSyncs ? 1000.0 * floorSyncSeconds / floorSyncs : 0; }
};

inline std::map<std::pair<std::string, std::int64_t>, InterleavedFigures>& recordedPairs() {
  static std::map<std::pair<std::string, std::int64_t>, InterleavedFigures> pairs;
  return pairs;
}

inline void printPair(const InterleavedFigures& f) {
  const double rounds = f.rounds ? static_cast<double>(f.rounds) : 1;
  std::printf("%s %lld: operation %.3f ms, floor %.3f ms (medians of %zu interleaved rounds), ratio %.2f; ",
              f.name.c_str(), static_cast<long long>(f.size), 1000 * f.operationSeconds, 1000 * f.floorSeconds,
              f.rounds, f.ratio());
  if (f.floorSyncs)
    std::printf("floor sync latency: %.3f ms per sync (%.1f syncs a round)", f.floorSyncMilliseconds(),
                static_cast<double>(f.floorSyncs) / rounds);
  else
    std::printf("floor sync latency: none (the floor makes no sync in this process)");
  if (f.operationSyncs)
    std::printf("; operation %.1f syncs a round at %.3f ms", static_cast<double>(f.operationSyncs) / rounds,
                1000.0 * f.operationSyncSeconds / f.operationSyncs);
  if (f.floorSyncs || f.operationSyncs)
    std::printf("; outside syncs: operation %.3f ms, floor %.3f ms, ratio %.2f", 1000 * f.operationOutsideSyncSeconds,
                1000 * f.floorOutsideSyncSeconds, f.outsideSyncRatio());
  std::printf("\n");
}

// The ratio lines of every path measured, then the growth exponents.
inline void printSummary() {
  for (const auto& [key, figures] : recordedPairs()) printPair(figures);
  printGrowth();
  std::fflush(stdout);
}

// Google Benchmark's run of what `registerAll` registers (the sizes taken from the command line before), then the
// summary; returns the program's exit status.
template <class Register>
int runBenchmarks(int argc, char** argv, Register&& registerAll) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}

class Interleaving {
 public:
  Interleaving(std::string name, std::int64_t size) : name_(std::move(name)), size_(size) {}

  // Runs one operation round; returns its seconds.
  template <class F>
  double operation(F&& run) {
    const long syncs = otherSyncTally().count.load();
    const std::int64_t syncNanoseconds = otherSyncTally().nanoseconds.load();
    const double parts = partSeconds_;
    double seconds = timed(run);
    // floorPart()s run inside it are taken out (a lambda that times itself leaves them out itself).
    if constexpr (!std::is_same_v<std::invoke_result_t<F&>, double>) seconds -= partSeconds_ - parts;
    const std::int64_t roundSyncNanoseconds = otherSyncTally().nanoseconds.load() - syncNanoseconds;
    operationSyncs_ += otherSyncTally().count.load() - syncs;
    operationSyncNanoseconds_ += roundSyncNanoseconds;
    operation_.push_back(seconds);
    operationOutside_.push_back(std::max(0.0, seconds - static_cast<double>(roundSyncNanoseconds) / 1e9));
    return seconds;
  }
  // Runs one floor round (its syncs are the floor's); returns its seconds.
  template <class F>
  double floor(F&& run) {
    const std::int64_t syncNanoseconds = floorSyncTally().nanoseconds.load();
    const double seconds = asFloor(run) + partSeconds_;
    const double syncSeconds = static_cast<double>(floorSyncTally().nanoseconds.load() - syncNanoseconds) / 1e9;
    floor_.push_back(seconds);
    floorOutside_.push_back(std::max(0.0, seconds - syncSeconds - partSyncSeconds_));
    partSeconds_ = 0;
    partSyncSeconds_ = 0;
    return seconds;
  }
  // A part of the round's floor that runs inside its operation, between the operation's own steps (e.g. right
  // after each of its saves, the same writes replayed): its syncs are the floor's, its seconds are taken out of
  // the operation's round and added to the floor's round that follows (floor() still ends the round).
  template <class F>
  double floorPart(F&& run) {
    const std::int64_t syncNanoseconds = floorSyncTally().nanoseconds.load();
    const double seconds = asFloor(run);
    partSeconds_ += seconds;
    partSyncSeconds_ += static_cast<double>(floorSyncTally().nanoseconds.load() - syncNanoseconds) / 1e9;
    return seconds;
  }

  InterleavedFigures figures() const {
    InterleavedFigures f;
    f.name = name_;
    f.size = size_;
    f.rounds = std::min(operation_.size(), floor_.size());
    f.operationSeconds = median(operation_);
    f.floorSeconds = median(floor_);
    f.floorSyncs = floorSyncs_;
    f.floorSyncSeconds = static_cast<double>(floorSyncNanoseconds_) / 1e9;
    f.operationSyncs = operationSyncs_;
    f.operationSyncSeconds = static_cast<double>(operationSyncNanoseconds_) / 1e9;
    f.operationOutsideSyncSeconds = median(operationOutside_);
    f.floorOutsideSyncSeconds = median(floorOutside_);
    return f;
  }
  // Keeps the figures for printSummary() (the last run of a name and size wins: Google Benchmark runs a function
  // again with more iterations) and the medians for the growth exponents.
  InterleavedFigures record() const {
    const InterleavedFigures f = figures();
    if (f.rounds == 0) return f;
    recordedPairs()[{name_, size_}] = f;
    recordFigure(name_, size_, f.operationSeconds);
    recordFigure(name_ + " floor", size_, f.floorSeconds);
    return f;
  }
  // record(), and the figures as the benchmark's counters.
  InterleavedFigures report(benchmark::State& state) const {
    const InterleavedFigures f = record();
    state.counters["opMs"] = 1000 * f.operationSeconds;
    state.counters["floorMs"] = 1000 * f.floorSeconds;
    state.counters["ratio"] = f.ratio();
    state.counters["floorSyncMs"] = f.floorSyncMilliseconds();
    state.counters["floorSyncs"] = f.rounds ? static_cast<double>(f.floorSyncs) / static_cast<double>(f.rounds) : 0;
    if (f.floorSyncs || f.operationSyncs) state.counters["outsideSyncRatio"] = f.outsideSyncRatio();
    return f;
  }

 private:
  // Runs a floor's work, its syncs counted as the floor's; returns its seconds.
  template <class F>
  double asFloor(F& run) {
    const long syncs = floorSyncTally().count.load();
    const std::int64_t syncNanoseconds = floorSyncTally().nanoseconds.load();
    const bool running = floorRunning().exchange(true);
    const double seconds = timed(run);
    floorRunning().store(running);
    floorSyncs_ += floorSyncTally().count.load() - syncs;
    floorSyncNanoseconds_ += floorSyncTally().nanoseconds.load() - syncNanoseconds;
    return seconds;
  }
  template <class F>
  static double timed(F& run) {
    const auto start = std::chrono::steady_clock::now();
    if constexpr (std::is_same_v<std::invoke_result_t<F&>, double>) {
      return run();
    } else {
      run();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  std::string name_;
  std::int64_t size_;
  std::vector<double> operation_, floor_;
  std::vector<double> operationOutside_, floorOutside_;  // each round less its own syncs
  long floorSyncs_ = 0, operationSyncs_ = 0;
  std::int64_t floorSyncNanoseconds_ = 0, operationSyncNanoseconds_ = 0;
  double partSeconds_ = 0;      // floorPart()s of the round under way
  double partSyncSeconds_ = 0;  // and their syncs
};

// `rounds` rounds of operation then floor; the figures are recorded for printSummary() and returned.
template <class Op, class Floor>
InterleavedFigures runInterleaved(int rounds, const std::string& name, std::int64_t size, Op&& op, Floor&& floor) {
  Interleaving pair(name, size);
  for (int round = 0; round < rounds; ++round) {
    pair.operation(op);
    pair.floor(floor);
  }
  return pair.record();
}

}  // namespace quillet::bench

// Every sync of the program goes through these (the product's too), so that the floors' can be told apart.
extern "C" int fsync(int fd) { return static_cast<int>(quillet::bench::timedSync(SYS_fsync, fd)); }
extern "C" int fdatasync(int fd) { return static_cast<int>(quillet::bench::timedSync(SYS_fdatasync, fd)); }
