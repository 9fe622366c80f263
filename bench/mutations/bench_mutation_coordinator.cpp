// The mutation token under contention: 100 callers queue for it and take it in turn, first in, first out,
// until --cycles=10000,40000 (the defaults) acquire/release cycles have run. Every acquire is a coroutine task the
// caller awaits, and every hand-over resumes the next waiter from the main executor's queue. The floor is that
// unavoidable work and nothing else: the same 100 callers each await, cycle after cycle, a minimal task that
// suspends once, has its resumption posted through the same executor and returns true (one task made, one post,
// one resumption and the return to its caller per hand-over; no queue of waiters, no token, no cancellation).
// Operation and floor alternate in every iteration. The reported time is the coordinator's; the floor's median
// is the counter "floorMs", the ratio of the medians "ratio".
#include <benchmark/benchmark.h>
#include <optional>

#include "../BenchFloor.h"

#include <chrono>
#include <coroutine>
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

// Suspends its coroutine and posts the resumption to the executor (what a hand-over must do at the least).
struct PostedResumption {
  platform::MainExecutor& main;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    main.post([handle] { handle.resume(); });
  }
  bool await_resume() const noexcept { return true; }
};

QCoro::Task<bool> minimalHandOver(platform::MainExecutor& main) {
  const PostedResumption resumption{main};
  const bool resumed = co_await resumption;
  co_return resumed;
}

// The floor's caller: as contend(), awaiting the minimal task instead of the token.
QCoro::Task<void> contendFloor(platform::MainExecutor& main, std::size_t& remaining) {
  while (remaining > 0) {
    const bool resumed = co_await minimalHandOver(main);
    if (!resumed) co_return;
    if (remaining > 0) --remaining;
  }
}

void BM_TokenHandOverBesideResumptions(benchmark::State& state) {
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
    std::size_t floorRemaining = cycles;
    std::vector<QCoro::Task<void>> floorTasks;
    floorTasks.reserve(kWaiters);
    pair.floor([&] {
      for (std::size_t i = 0; i < kWaiters; ++i) floorTasks.push_back(contendFloor(main, floorRemaining));
      main.runPending();
    });
    if (floorRemaining != 0) state.SkipWithError("the floor's cycles did not all run");
  }
  pair.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  const auto sizes = bench::takeSizes(argc, argv, "cycles", {10'000, 40'000});
  return bench::runBenchmarks(argc, argv, [&] {
    for (const auto n : sizes)
      benchmark::RegisterBenchmark("BM_TokenHandOverBesideResumptions", BM_TokenHandOverBesideResumptions)
          ->Arg(n)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
  });
}
