#include "platform/Dispatch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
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

// A concurrent queue's pool grows to at most this many threads while its threads are blocked.
constexpr unsigned kMaximumConcurrentThreads = 64;
// How long work may wait with every thread busy before the monitor looks for blocked threads.
constexpr auto kStallCheckInterval = std::chrono::milliseconds(20);
// How long a thread beyond the base waits for work before it ends.
constexpr auto kExtraThreadIdleTime = std::chrono::seconds(10);

void nameCurrentThread(const std::string& label) {
  // Linux allows 15 characters; the end of a reverse-DNS label is its most telling part.
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

struct DispatchQueue::State {
  struct Item {
    std::function<void()> work;
    std::vector<const void*> inheritedQueues;  // non-empty only for sync items
  };
  // One thread of a concurrent queue. The list keeps addresses stable while threads come and go.
  struct Worker {
    std::thread thread;
    std::atomic<pid_t> tid{0};
    bool busy = false;    // running an item (guarded by mutex)
    bool exited = false;  // has left its loop and may be joined (guarded by mutex)
  };

  std::string label;
  Kind kind = Kind::serial;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> ready;
  std::multimap<Clock::time_point, Item> delayed;  // equal deadlines keep submission order
  bool stopping = false;
  std::vector<std::thread> threads;  // the one thread of a serial queue

  // Concurrent queues: a pool of baseThreads that grows up to maxThreads while work waits and its threads are
  // blocked (in a read, a wait, a lock), as the platform's work queues do; threads beyond the base end after an
  // idle spell. The monitor thread watches for waiting work and starts the extra threads.
  unsigned baseThreads = 1;
  unsigned maxThreads = 1;
  unsigned idle = 0;
  unsigned live = 0;  // workers that have not left their loop
  // Only the constructor and the monitor add or remove entries; the entries outlive their threads.
  std::list<Worker> workers;
  std::thread monitor;
  std::condition_variable monitorWake;

  void enqueue(Item item) {
    bool wakeMonitor = false;
    {
      std::lock_guard lock(mutex);
      ready.push_back(std::move(item));
      wakeMonitor = kind == Kind::concurrent && idle == 0;
    }
    changed.notify_one();
    if (wakeMonitor) monitorWake.notify_one();
  }

  // Moves due delayed items to the ready list. Called with mutex held.
  void promoteDueLocked(Clock::time_point now) {
    while (!delayed.empty() && delayed.begin()->first <= now) {
      ready.push_back(std::move(delayed.begin()->second));
      delayed.erase(delayed.begin());
    }
  }

  static void run(const std::shared_ptr<State>& self, Worker* worker) {
    State& state = *self;
    if (worker != nullptr) worker->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::unique_lock lock(state.mutex);
    while (true) {
      state.promoteDueLocked(Clock::now());
      if (!state.ready.empty()) {
        Item item = std::move(state.ready.front());
        state.ready.pop_front();
        // More ready work for the other threads of a concurrent queue.
        if (!state.ready.empty() && state.kind == Kind::concurrent) {
          state.changed.notify_one();
          // Work left behind with no free thread: the monitor decides whether the pool must grow.
          if (state.idle == 0) state.monitorWake.notify_one();
        }
        if (worker != nullptr) worker->busy = true;
        lock.unlock();
        tCurrentQueues = std::move(item.inheritedQueues);
        tCurrentQueues.push_back(self.get());
        // An exception escaping an async item ends the process, as an uncaught exception in a dispatch block
        // does on macOS; sync items carry theirs back to the caller.
        item.work();
        item.work = nullptr;  // release captures before the next item, outside the lock
        tCurrentQueues.clear();
        lock.lock();
        if (worker != nullptr) worker->busy = false;
        continue;
      }
      if (state.stopping && state.delayed.empty()) break;
      // A thread beyond the base ends after an idle spell.
      const bool extra = worker != nullptr && state.live > state.baseThreads;
      auto until = Clock::time_point::max();
      if (!state.delayed.empty()) until = state.delayed.begin()->first;
      if (extra) until = std::min(until, Clock::now() + kExtraThreadIdleTime);
      ++state.idle;
      const std::cv_status status = until == Clock::time_point::max()
                                        ? (state.changed.wait(lock), std::cv_status::no_timeout)
                                        : state.changed.wait_until(lock, until);
      --state.idle;
      if (status == std::cv_status::timeout && extra && state.ready.empty() && !state.stopping &&
          state.live > state.baseThreads && (state.delayed.empty() ||
                                                       state.delayed.begin()->first > Clock::now())) {
        break;
      }
    }
    if (worker != nullptr) {
      --state.live;
      worker->exited = true;
      state.monitorWake.notify_one();
    }
    // Let a sibling thread of a concurrent queue see the stop too.
    state.changed.notify_all();
  }

  // Starts one more pool thread. Called with mutex held.
  void startWorkerLocked(const std::shared_ptr<State>& self) {
    Worker& worker = workers.emplace_back();
    ++live;
    worker.thread = std::thread([self, worker = &worker] {
      nameCurrentThread(self->label);
      run(self, worker);
    });
  }

  // True when the thread is not on a processor or waiting for one (sleeping, in a read, stopped, ...).
  static bool isBlocked(pid_t tid) {
    if (tid == 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    const ssize_t count = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (count <= 0) return false;
    buffer[count] = '\0';
    // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const char* close = std::strrchr(buffer, ')');
    if (close == nullptr || close[1] != ' ') return false;
    return close[2] != 'R';
  }

  static void monitorLoop(const std::shared_ptr<State>& self) {
    State& state = *self;
    std::unique_lock lock(state.mutex);
    while (true) {
      // Join the threads that have ended (all of them are joined by the destructor once it has stopped).
      std::vector<std::thread> finished;
      for (auto it = state.workers.begin(); it != state.workers.end() && !state.stopping;) {
        if (it->exited) {
          finished.push_back(std::move(it->thread));
          it = state.workers.erase(it);
        } else {
          ++it;
        }
      }
      if (!finished.empty()) {
        lock.unlock();
        for (auto& thread : finished) thread.join();
        lock.lock();
        continue;
      }
      state.promoteDueLocked(Clock::now());
      if (!state.ready.empty() && state.idle != 0) state.changed.notify_one();
      const bool waiting = !state.ready.empty() && state.idle == 0;
      if (state.stopping && state.ready.empty() && state.delayed.empty()) return;
      if (!waiting) {
        if (state.delayed.empty()) {
          state.monitorWake.wait(lock);
        } else {
          state.monitorWake.wait_until(lock, state.delayed.begin()->first);
        }
        continue;
      }
      // Work waits and no thread is free. Give it a moment: a running item may finish, or its thread may be
      // blocked, in which case one more thread keeps unrelated work going.
      state.monitorWake.wait_for(lock, kStallCheckInterval);
      if (state.ready.empty() || state.idle != 0 || state.live >= state.maxThreads) continue;
      std::vector<pid_t> busy;
      for (const auto& worker : state.workers) {
        if (worker.busy && !worker.exited) busy.push_back(worker.tid.load());
      }
      const std::size_t live = state.live;
      lock.unlock();
      std::size_t blocked = 0;
      for (const pid_t tid : busy) blocked += isBlocked(tid) ? 1 : 0;
      lock.lock();
      // As many unblocked threads as the base, never more threads than the bound.
      if (blocked > 0 && live - blocked < state.baseThreads && state.live < state.maxThreads &&
          !state.ready.empty() && state.idle == 0) {
        state.startWorkerLocked(self);
      }
    }
  }
};

namespace {

unsigned concurrentPoolSize() {
  unsigned hardware = std::thread::hardware_concurrency();
  return std::clamp(hardware, 2u, 4u);
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label, Kind kind) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->kind = kind;
  if (kind == Kind::serial) {
    std::shared_ptr<State> state = state_;
    state_->threads.emplace_back([state] {
      nameCurrentThread(state->label);
      State::run(state, nullptr);
    });
    return;
  }
  state_->baseThreads = concurrentPoolSize();
  state_->maxThreads = kMaximumConcurrentThreads;
  {
    std::lock_guard lock(state_->mutex);
    for (unsigned i = 0; i < state_->baseThreads; ++i) state_->startWorkerLocked(state_);
  }
  std::shared_ptr<State> state = state_;
  state_->monitor = std::thread([state] {
    nameCurrentThread(state->label);
    State::monitorLoop(state);
  });
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->monitorWake.notify_all();
  const auto self = std::this_thread::get_id();
  // A queue released by its own last work item cannot wait for itself: that thread finishes the queued work and
  // then ends on its own (it keeps the shared state alive).
  const auto finish = [&](std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == self) {
      thread.detach();
    } else {
      thread.join();
    }
  };
  for (auto& thread : state_->threads) finish(thread);
  if (state_->kind == Kind::concurrent) {
    // The monitor goes on starting threads while queued work is blocked, and ends once nothing is queued.
    // After it, the list of workers no longer changes; a detached worker keeps its entry through the state.
    finish(state_->monitor);
    for (auto& worker : state_->workers) finish(worker.thread);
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
  state_->monitorWake.notify_all();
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
        const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(5));
        if (!state_->posted.wait_until(lock, slice, [&] { return !state_->pending.empty(); })) {
          lock.unlock();
          if (Clock::now() >= deadline) return predicate();
          continue;
        }
      }
      work = state_->takeLocked();
    }
    work();
  }
}

}  // namespace quillet::platform
