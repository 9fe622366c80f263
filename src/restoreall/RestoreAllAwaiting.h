#pragma once
// Waits for a completion handler that delivers one value, on whatever thread, and continues the awaiting
// coroutine on the main actor. The first delivery wins; later ones are ignored.
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Dispatch.h"

namespace quillet::restoreall::awaiting {

template <class T>
class CompletionOnMainActor final {
 public:
  using Deliver = std::function<void(T)>;
  CompletionOnMainActor(platform::MainExecutor& main, std::function<void(Deliver)> start)
      : main_(main), start_(std::move(start)), state_(std::make_shared<State>()) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    state_->waiter = waiter;
    start_([state = state_, main = &main_](T value) {
      {
        std::lock_guard lock(state->mutex);
        if (state->value) return;
        state->value.emplace(std::move(value));
      }
      main->post([waiter = state->waiter] { waiter.resume(); });
    });
  }
  T await_resume() { return std::move(*state_->value); }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };
  platform::MainExecutor& main_;
  std::function<void(Deliver)> start_;
  std::shared_ptr<State> state_;
};

}  // namespace quillet::restoreall::awaiting
