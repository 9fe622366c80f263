#pragma once
// The clock of the reconciliation's waits (the retry delay, the rule-root monitor's debounce): work scheduled
// to run on the main actor after a delay on the continuous clock, cancellable until it runs. The application
// uses DispatchMainActorClock; tests drive a manual clock and decide when time passes.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/Dispatch.h"

namespace quillet::rules {

// A handle of scheduled work. Cancelling on the main actor before the work ran means it never runs.
class ScheduledMainActorWork final {
 public:
  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class MainActorClock {
 public:
  virtual ~MainActorClock() = default;
  // Runs work on the main actor once delay has passed, unless the handle is cancelled before.
  virtual std::shared_ptr<ScheduledMainActorWork> schedule(std::chrono::nanoseconds delay,
                                                           std::function<void()> work) = 0;
};

// Waits on a serial timer queue of its own (made on first use), then posts the work to the main executor.
// Called on the main actor only.
class DispatchMainActorClock final : public MainActorClock {
 public:
  // The executor must outlive the clock's scheduled work (absent: the shared main executor at the time of
  // scheduling).
  explicit DispatchMainActorClock(platform::MainExecutor* mainExecutor = nullptr) : mainExecutor_(mainExecutor) {}
  std::shared_ptr<ScheduledMainActorWork> schedule(std::chrono::nanoseconds delay, std::function<void()> work) override;

 private:
  platform::MainExecutor* mainExecutor_;
  std::unique_ptr<platform::DispatchQueue> timers_;
};

}  // namespace quillet::rules
