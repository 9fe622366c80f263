#pragma once
// An awaitable that continues a coroutine on the main actor: at once when it already runs there, otherwise
// resumed by the main executor (the executor must outlive the wait).
#include <coroutine>

#include "platform/Dispatch.h"

namespace quillet::platform {

class ResumeOnMainActor final {
 public:
  explicit ResumeOnMainActor(MainExecutor& executor = MainExecutor::shared()) : executor_(executor) {}
  bool await_ready() const { return executor_.isMainThread(); }
  void await_suspend(std::coroutine_handle<> continuation) const {
    executor_.post([continuation] { continuation.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  MainExecutor& executor_;
};

}  // namespace quillet::platform
