/*
 * Delays work on a background timer queue, then hands it to the main executor; both hops check one
 * shared handle, so a cancel at either stops the work.
 */
#include "rules/MainActorClock.h"

namespace quillet::rules {

std::shared_ptr<ScheduledMainActorWork> DispatchMainActorClock::schedule(std::chrono::nanoseconds delay,
                                                                         std::function<void()> work) {
  auto handle = std::make_shared<ScheduledMainActorWork>();
  // Rounded up, so the work never runs before the delay has passed.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(delay);
  platform::MainExecutor* main = mainExecutor_ ? mainExecutor_ : &platform::MainExecutor::shared();
  if (!timers_) timers_ = std::make_unique<platform::DispatchQueue>("orvex.Quillet.main-actor-clock");
  timers_->asyncAfter(milliseconds, [main, handle, work = std::move(work)]() mutable {
    if (handle->isCancelled()) return;
    main->post([handle, work = std::move(work)] {
      // Checked again because a cancel can come while the posted work still waits for the main
      // executor.
      if (!handle->isCancelled()) work();
    });
  });
  return handle;
}

}  // namespace quillet::rules
