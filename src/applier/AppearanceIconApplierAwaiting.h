#pragma once
// The bridge from a completion-style call into the applier's coroutines: the call is started from
// await_suspend with a one-shot completion; the first completion (from any thread, possibly inside the call
// itself) stores the value and resumes the waiter from the main executor's queue. Later completions are
// ignored.
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Dispatch.h"

namespace quillet::rules::awaiting {

template <class T>
class CompletionOnMainActor final {
 public:
  using Completion = std::function<void(T)>;
  using Starter = std::function<void(Completion)>;

  // failure: the value delivered when the starter throws before it completed.
  CompletionOnMainActor(platform::MainExecutor& main, Starter start, T failure)
      : main_(main), start_(std::move(start)), failure_(std::move(failure)), state_(std::make_shared<State>()) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    platform::MainExecutor* main = &main_;
    std::shared_ptr<State> state = state_;
    Completion complete = [state, main, waiter](T value) {
      {
        std::lock_guard lock(state->lock);
        if (state->value) return;
        state->value.emplace(std::move(value));
      }
      main->post([waiter] { waiter.resume(); });
    };
    try {
      start_(complete);
    } catch (...) {
      complete(failure_);
    }
  }
  T await_resume() {
    std::lock_guard lock(state_->lock);
    return std::move(*state_->value);
  }

 private:
  struct State {
    std::mutex lock;
    std::optional<T> value;
  };
  platform::MainExecutor& main_;
  Starter start_;
  T failure_;
  std::shared_ptr<State> state_;
};

}  // namespace quillet::rules::awaiting
