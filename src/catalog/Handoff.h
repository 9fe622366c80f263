#pragma once
// Handoff<T>: one value passed from a callback to a coroutine that awaits it. The awaiting coroutine resumes
// on the thread that resolves the handoff (for the catalog's callbacks: the main thread), or goes on at once
// when the value is already there. Copies share one slot; the first resolve wins. Thread safe.
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillet::catalog {

template <class T>
class Handoff final {
 public:
  Handoff() : state_(std::make_shared<State>()) {}

  void resolve(T value) const {
    std::coroutine_handle<> waiter;
    {
      std::lock_guard guard(state_->mutex);
      if (state_->value) return;
      state_->value = std::move(value);
      waiter = std::exchange(state_->waiter, nullptr);
    }
    if (waiter) waiter.resume();
  }

  bool await_ready() const {
    std::lock_guard guard(state_->mutex);
    return state_->value.has_value();
  }
  bool await_suspend(std::coroutine_handle<> waiter) const {
    std::lock_guard guard(state_->mutex);
    if (state_->value) return false;
    state_->waiter = waiter;
    return true;
  }
  T await_resume() const {
    std::lock_guard guard(state_->mutex);
    return std::move(*state_->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillet::catalog
