#include "platform/Dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillet::platform {

// --- DispatchQueue ------------------------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// The serial queues a thread is working for: the queue whose item it runs plus, for an item submitted with
// sync, the queues its waiting caller holds. sync() onto any of them could never start, so it is refused.
thread_local std::vector<const void*> tCurrentQueues;

}  // namespace

struct DispatchQueue::State {
  struct Item {
    std::function<void()> work;
    std::vector<const void*> inheritedQueues;  // non-empty only for sync items
  };

  std::string label;
  Kind kind = Kind::serial;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> ready;
  std::multimap<Clock::time_point, Item> delayed;  // equal deadlines keep submission order
  bool stopping = false;
  std::vector<std::thread> threads;

  void enqueue(Item item) {
    {
      std::lock_guard lock(mutex);
      ready.push_back(std::move(item));
    }
    changed.notify_one();
  }

  // Moves due delayed items to the ready list. Called with mutex held.
  void promoteDueLocked(Clock::time_point now) {
    while (!delayed.empty() && delayed.begin()->first <= now) {
      ready.push_back(std::move(delayed.begin()->second));
      delayed.erase(delayed.begin());
    }
  }

  static void run(const std::shared_ptr<State>& self) {
    State& state = *self;
    std::unique_lock lock(state.mutex);
    while (true) {
      state.promoteDueLocked(Clock::now());
      if (!state.ready.empty()) {
        Item item = std::move(state.ready.front());
        state.ready.pop_front();
        // More ready work for the other threads of a concurrent queue.
        if (!state.ready.empty() && state.kind == Kind::concurrent) state.changed.notify_one();
        lock.unlock();
        tCurrentQueues = std::move(item.inheritedQueues);
        tCurrentQueues.push_back(self.get());
        // An exception escaping an async item ends the process, as an uncaught exception in a dispatch block
        // does on macOS; sync items carry theirs back to the caller.
        item.work();
        item.work = nullptr;  // release captures before the next item, outside the lock
        tCurrentQueues.clear();
        lock.lock();
        continue;
      }
      if (state.stopping && state.delayed.empty()) break;
      if (state.delayed.empty()) {
        state.changed.wait(lock);
      } else {
        state.changed.wait_until(lock, state.delayed.begin()->first);
      }
    }
    // Let a sibling thread of a concurrent queue see the stop too.
    state.changed.notify_all();
  }
};

namespace {

unsigned concurrentPoolSize() {
  unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp(hardware, 2u, 4u);
}

void nameCurrentThread(const std::string& label) {
  // Linux allows 15 characters; the end of a reverse-DNS label is its most telling part.
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label, Kind kind) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->kind = kind;
  const unsigned count = kind == Kind::serial ? 1u : concurrentPoolSize();
  for (unsigned i = 0; i < count; ++i) {
    std::shared_ptr<State> state = state_;
    state_->threads.emplace_back([state] {
      nameCurrentThread(state->label);
      State::run(state);
    });
  }
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& thread : state_->threads) {
    // A queue released by its own last work item cannot wait for itself: that thread finishes the queued
    // work and then ends on its own (it keeps the shared state alive).
    if (thread.get_id() == self) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

const std::string& DispatchQueue::label() const { return state_->label; }

void DispatchQueue::async(std::function<void()> work) { state_->enqueue(State::Item{std::move(work), {}}); }

void DispatchQueue::sync(std::function<void()> work) {
  const void* self = state_.get();
  const bool onThisQueue = std::find(tCurrentQueues.begin(), tCurrentQueues.end(), self) != tCurrentQueues.end();
  if (onThisQueue) {
    if (state_->kind == Kind::serial) {
      throw std::logic_error("DispatchQueue::sync called on serial queue \"" + state_->label +
                             "\" from work that the queue is running; this would deadlock.");
    }
    // A concurrent queue runs a nested sync at once, on the calling thread.
    work();
    return;
  }

  std::mutex doneMutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::exception_ptr failure;
  std::vector<const void*> inherited = tCurrentQueues;
  state_->enqueue(State::Item{[&] {
                                try {
                                  work();
                                } catch (...) {
                                  failure = std::current_exception();
                                }
                                std::lock_guard lock(doneMutex);
                                done = true;
                                doneChanged.notify_one();
                              },
                              std::move(inherited)});
  std::unique_lock lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

void DispatchQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  const auto deadline = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
  {
    std::lock_guard lock(state_->mutex);
    state_->delayed.emplace(deadline, State::Item{std::move(work), {}});
  }
  // Every waiting thread recomputes its deadline.
  state_->changed.notify_all();
}

bool DispatchQueue::isCurrent() const {
  return !tCurrentQueues.empty() && tCurrentQueues.back() == state_.get();
}

DispatchQueue& DispatchQueue::global(QualityOfService qos) {
  static constexpr std::array<const char*, 5> kLabels = {
      "com.apple.root.user-interactive-qos", "com.apple.root.user-initiated-qos", "com.apple.root.default-qos",
      "com.apple.root.utility-qos", "com.apple.root.background-qos"};
  static std::array<std::once_flag, 5> once;
  // Never destroyed: work may still be running on them while the process exits.
  static std::array<DispatchQueue*, 5> queues{};
  const auto index = static_cast<std::size_t>(qos);
  std::call_once(once[index], [index] { queues[index] = new DispatchQueue(kLabels[index], Kind::concurrent); });
  return *queues[index];
}

// --- MainExecutor -------------------------------------------------------------------------------------------

namespace {

struct SharedExecutorSlot {
  std::mutex mutex;
  std::shared_ptr<MainExecutor> current;
  // Replaced executors stay alive: callers may still hold the reference that shared() returned.
  std::vector<std::shared_ptr<MainExecutor>> retired;
};

SharedExecutorSlot& sharedExecutorSlot() {
  static SharedExecutorSlot* slot = new SharedExecutorSlot();
  return *slot;
}

}  // namespace

MainExecutor& MainExecutor::shared() {
  SharedExecutorSlot& slot = sharedExecutorSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.current) slot.current = std::make_shared<ManualMainExecutor>();
  return *slot.current;
}

void MainExecutor::setShared(std::shared_ptr<MainExecutor> executor) {
  SharedExecutorSlot& slot = sharedExecutorSlot();
  std::lock_guard lock(slot.mutex);
  if (slot.current) slot.retired.push_back(std::move(slot.current));
  slot.current = std::move(executor);
}

// --- ManualMainExecutor -------------------------------------------------------------------------------------

struct ManualMainExecutor::State {
  std::thread::id owner = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> pending;

  std::function<void()> takeLocked() {
    std::function<void()> work = std::move(pending.front());
    pending.pop_front();
    return work;
  }
};

ManualMainExecutor::ManualMainExecutor() : state_(std::make_unique<State>()) {}

ManualMainExecutor::~ManualMainExecutor() = default;

void ManualMainExecutor::post(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->pending.push_back(std::move(work));
  }
  state_->posted.notify_all();
}

bool ManualMainExecutor::isMainThread() const { return std::this_thread::get_id() == state_->owner; }

std::size_t ManualMainExecutor::runPending() {
  std::size_t count = 0;
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->pending.empty()) return count;
      work = state_->takeLocked();
    }
    work();
    ++count;
  }
}

bool ManualMainExecutor::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    std::function<void()> work;
    {
      std::unique_lock lock(state_->mutex);
      if (state_->pending.empty()) {
        if (!state_->posted.wait_until(lock, deadline, [&] { return !state_->pending.empty(); })) {
          lock.unlock();
          return predicate();
        }
      }
      work = state_->takeLocked();
    }
    work();
  }
}

}  // namespace quillet::platform
