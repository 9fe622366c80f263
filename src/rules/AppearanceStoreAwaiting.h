#pragma once
// The awaitables of the store's reconciliation: a yield to the main actor, work run off the main actor, a
// sleep on the store's clock, and the checked continuations of the callers that wait for a sequence. All are
// awaited on the main actor and resume there.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/Dispatch.h"
#include "rules/MainActorClock.h"

namespace quillet::rules::awaiting {

// Continues on the main actor after the work already posted there.
class YieldToMainActor final {
 public:
  explicit YieldToMainActor(platform::MainExecutor& main) : main_(main) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> continuation) const {
    main_.post([continuation] { continuation.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  platform::MainExecutor& main_;
};

// Runs work on a global queue and continues on the main actor with its result (or rethrows what it threw).
template <class T>
class OffMainActor final {
 public:
  OffMainActor(platform::MainExecutor& main, std::function<T()> work) : main_(main), work_(std::move(work)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> continuation) {
    platform::DispatchQueue::global(platform::QualityOfService::utility).async([this, continuation] {
      try {
        result_.emplace(work_());
      } catch (...) {
        error_ = std::current_exception();
      }
      main_.post([continuation] { continuation.resume(); });
    });
  }
  T await_resume() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }

 private:
  platform::MainExecutor& main_;
  std::function<T()> work_;
  std::optional<T> result_;
  std::exception_ptr error_;
};

// Continues on the main actor once the clock says the delay has passed.
class SleepOnMainActor final {
 public:
  SleepOnMainActor(MainActorClock& clock, std::chrono::nanoseconds delay) : clock_(clock), delay_(delay) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> continuation) const {
    clock_.schedule(delay_, [continuation] { continuation.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  MainActorClock& clock_;
  std::chrono::nanoseconds delay_;
};

// A checked continuation delivering T: resumed exactly once (later resumes are ignored); the waiter goes on
// from the main executor's queue, never inside the call that resumes it. Main actor only.
template <class T>
class MainActorContinuation final {
 public:
  explicit MainActorContinuation(platform::MainExecutor& main) : main_(main) {}
  void resume(T value) {
    if (value_) return;
    value_.emplace(std::move(value));
    if (auto waiter = std::exchange(waiter_, nullptr)) main_.post([waiter] { waiter.resume(); });
  }
  bool isResumed() const { return value_.has_value(); }

  struct Awaiter {
    MainActorContinuation& owner;
    bool await_ready() const noexcept { return owner.value_.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) const { owner.waiter_ = waiter; }
    T await_resume() const { return *owner.value_; }
  };
  Awaiter operator co_await() { return Awaiter{*this}; }

 private:
  platform::MainExecutor& main_;
  std::optional<T> value_;
  std::coroutine_handle<> waiter_;
};

}  // namespace quillet::rules::awaiting
