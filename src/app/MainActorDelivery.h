#pragma once
// Carries a main-actor callback across a completion that the system calls on another thread: the receiver
// wraps its handler in a box on the main thread, hands the box to the completion, and the completion delivers
// its value with deliverOnMainActor, which posts a main-actor task that calls the action.
#include <functional>
#include <memory>
#include <utility>

#include "platform/Dispatch.h"

namespace quillet::app {

template <class Value>
class MainActorDelivery final {
 public:
  explicit MainActorDelivery(std::function<void(Value)> action) : action(std::move(action)) {}
  // Runs only on the main actor.
  const std::function<void(Value)> action;
};

// Posts a task to the main executor that calls the box's action with value. The task keeps the box alive until
// it has run. Callable from any thread.
template <class Value>
void deliverOnMainActor(std::shared_ptr<MainActorDelivery<Value>> box, Value value,
                        platform::MainExecutor& executor = platform::MainExecutor::shared()) {
  executor.post([box = std::move(box), value = std::move(value)]() mutable { box->action(std::move(value)); });
}

}  // namespace quillet::app
