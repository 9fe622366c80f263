// The mutation token under contention: 100 callers queue for it and take it in turn, first in, first out,
// until --cycles=10000,40000 (the defaults) acquire/release cycles have run. Every hand-over resumes the next waiter through the main
// executor, so the floor is the same number of posts through that executor (each post runs a trivial
// continuation), measured in the same iterations: each iteration runs both, one after the other. The reported
// time is the coordinator's; the floor's median is the counter "floorMs", the ratio of the medians "ratio".
#include <benchmark/benchmark.h>
#include <optional>

#include "../BenchFloor.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "mutations/IconMutationCoordinator.h"

namespace {

using namespace quillet;

constexpr std::size_t kWaiters = 100;

// Takes the token, gives it back, and queues again until the shared budget of cycles is spent.
QCoro::Task<void> contend(mutations::IconMutationCoordinator& coordinator, std::size_t& remaining) {
  while (remaining > 0) {
    // Awaited as a statement of its own: g++ 12 mishandles the awaited task's temporary inside a condition.
    const bool acquired = co_await coordinator.acquire();
    if (!acquired) co_return;
    if (remaining > 0) --remaining;
    coordinator.release();
  }
}

void BM_TokenHandOverBesidePosts(benchmark::State& state) {
  const auto cycles = static_cast<std::size_t>(state.range(0));
  platform::ManualMainExecutor main;
  // Pre-touched: the waiter list and the executor's queue reach their working sizes before measuring.
  {
    auto warm = mutations::IconMutationCoordinator::make(main);
    std::size_t remaining = cycles;
    std::vector<QCoro::Task<void>> tasks;
    QCoro::Task<bool> holder = warm->acquire();
    for (std::size_t i = 0; i < kWaiters; ++i) tasks.push_back(contend(*warm, remaining));
    warm->release();
    main.runPending();
  }
  std::size_t counter = 0;
  bench::Interleaving pair("token hand-over", static_cast<std::int64_t>(cycles));
  for (auto _ : state) {
    auto coordinator = mutations::IconMutationCoordinator::make(main);
    std::size_t remaining = cycles;
    std::vector<QCoro::Task<void>> tasks;
    tasks.reserve(kWaiters + 1);
    std::optional<QCoro::Task<bool>> holder;
    state.SetIterationTime(pair.operation([&] {
      // A holder keeps the token while the 100 callers queue; from its release on, every cycle hands the token
      // to the oldest waiter and the releasing caller queues again at the end.
      holder.emplace(coordinator->acquire());
      for (std::size_t i = 0; i < kWaiters; ++i) tasks.push_back(contend(*coordinator, remaining));
      if (coordinator->waiterCount() != kWaiters) state.SkipWithError("the callers did not queue");
      coordinator->release();
      main.runPending();
    }));
    if (remaining != 0 || coordinator->isRunning()) state.SkipWithError("the cycles did not all run");
    pair.floor([&] {
      for (std::size_t i = 0; i < cycles; ++i) main.post([&counter] { ++counter; });
      main.runPending();
    });
  }
  benchmark::DoNotOptimize(counter);
  pair.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = bench::takeSizes(argc, argv, "cycles", {10'000, 40'000});
  return bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_TokenHandOverBesidePosts", BM_TokenHandOverBesidePosts)
          ->Arg(n)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
  });
}
