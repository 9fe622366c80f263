#include "mutations/IconMutationCoordinator.h"

#include <utility>

namespace quillet::mutations {

// The wait of one acquire for the token. It lives in the acquire's frame and is awaited through a small
// awaiter that refers to it (what is awaited may be copied by the coroutine machinery). The stop callback may
// run on any thread: it only posts the waiter's removal to the main executor, holding the coordinator strongly.
class IconMutationCoordinator::WaitForToken final {
 public:
  WaitForToken(IconMutationCoordinator& coordinator, std::stop_token cancellation)
      : coordinator_(coordinator), cancellation_(std::move(cancellation)), id_(coordinator.nextWaiterID_++) {}
  WaitForToken(const WaitForToken&) = delete;
  WaitForToken& operator=(const WaitForToken&) = delete;

  struct Awaiter {
    WaitForToken* wait;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { wait->suspend(handle); }
    bool await_resume() const { return wait->finish(); }
  };
  Awaiter operator co_await() { return Awaiter{this}; }

 private:
  struct CancelWaiter {
    std::shared_ptr<IconMutationCoordinator> coordinator;
    WaiterID id;
    void operator()() const {
      coordinator->mainExecutor_.post([coordinator = coordinator, id = id] { coordinator->cancelWaiter(id); });
    }
  };

  void suspend(std::coroutine_handle<> handle) {
    coordinator_.enqueueWaiter(id_, Continuation{handle, &answer_}, cancellation_);
    if (cancellation_.stop_possible()) {
      callback_.emplace(cancellation_, CancelWaiter{coordinator_.shared_from_this(), id_});
    }
  }
  bool finish() {
    callback_.reset();
    return answer_;
  }

  IconMutationCoordinator& coordinator_;
  std::stop_token cancellation_;
  WaiterID id_;
  bool answer_ = false;
  std::optional<std::stop_callback<CancelWaiter>> callback_;
};

IconMutationCoordinator& IconMutationCoordinator::shared() {
  static const std::shared_ptr<IconMutationCoordinator> coordinator = make(platform::MainExecutor::shared());
  return *coordinator;
}

std::shared_ptr<IconMutationCoordinator> IconMutationCoordinator::make(platform::MainExecutor& mainExecutor) {
  return std::shared_ptr<IconMutationCoordinator>(new IconMutationCoordinator(mainExecutor));
}

IconMutationCoordinator::IconMutationCoordinator(platform::MainExecutor& mainExecutor) : mainExecutor_(mainExecutor) {}

IconMutationCoordinator::~IconMutationCoordinator() {
  // Nobody is left to hand the token on: every queued waiter is woken with false, as if cancelled, so its
  // coroutine ends once the executor runs the wake-up instead of staying suspended for ever.
  std::deque<Waiter> waiters = std::move(waiters_);
  for (const Waiter& waiter : waiters) resume(waiter.continuation, false);
}

std::optional<IconMutationCoordinator::Lease> IconMutationCoordinator::beginLease() {
  if (restoreAllLeaseID_) return std::nullopt;
  Lease lease{rules::UUID::random(), Lease::Kind::ordinary};
  ordinaryLeases_.insert(lease.id);
  notifyLeaseObservers();
  return lease;
}

std::optional<IconMutationCoordinator::Lease> IconMutationCoordinator::beginRestoreAllLease() {
  if (restoreAllLeaseID_ || !ordinaryLeases_.empty() || isRunning_ || !waiters_.empty()) return std::nullopt;
  Lease lease{rules::UUID::random(), Lease::Kind::restoreAll};
  restoreAllLeaseID_ = lease.id;
  return lease;
}

void IconMutationCoordinator::endLease(const Lease& lease) {
  if (lease.kind == Lease::Kind::restoreAll) {
    if (restoreAllLeaseID_ == lease.id) restoreAllLeaseID_.reset();
    return;
  }
  if (ordinaryLeases_.erase(lease.id) != 0) notifyLeaseObservers();
}

std::uint64_t IconMutationCoordinator::addLeaseObserver(std::function<void()> observer) {
  const std::uint64_t token = nextLeaseObserver_++;
  leaseObservers_.emplace(token, std::move(observer));
  return token;
}

void IconMutationCoordinator::removeLeaseObserver(std::uint64_t token) { leaseObservers_.erase(token); }

void IconMutationCoordinator::notifyLeaseObservers() const {
  // A copy: an observer may remove itself.
  const std::map<std::uint64_t, std::function<void()>> observers = leaseObservers_;
  for (const auto& [token, observer] : observers) {
    if (observer) observer();
  }
}

QCoro::Task<bool> IconMutationCoordinator::acquire(std::stop_token cancellation) {
  if (cancellation.stop_requested()) co_return false;
  if (!isRunning_) {
    isRunning_ = true;
    co_return true;
  }
  WaitForToken wait(*this, std::move(cancellation));
  const bool handedOver = co_await wait.operator co_await();
  co_return handedOver;
}

void IconMutationCoordinator::release() {
  if (waiters_.empty()) {
    isRunning_ = false;
    return;
  }
  // The token stays taken: it passes straight to the oldest waiter.
  Waiter first = waiters_.front();
  waiters_.pop_front();
  resume(first.continuation, true);
}

void IconMutationCoordinator::enqueueWaiter(WaiterID id, Continuation continuation,
                                            const std::stop_token& cancellation) {
  if (cancellation.stop_requested()) {
    resume(continuation, false);
    return;
  }
  waiters_.push_back(Waiter{id, continuation});
}

void IconMutationCoordinator::cancelWaiter(WaiterID id) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id != id) continue;
    Continuation continuation = it->continuation;
    waiters_.erase(it);
    resume(continuation, false);
    return;
  }
}

void IconMutationCoordinator::resume(const Continuation& continuation, bool value) {
  *continuation.answer = value;
  mainExecutor_.post([handle = continuation.handle] { handle.resume(); });
}

bool IconMutationCoordinator::ordinaryLeaseHolds(const Lease& lease) const {
  return lease.kind == Lease::Kind::ordinary && ordinaryLeases_.contains(lease.id) && !restoreAllLeaseID_;
}

bool IconMutationCoordinator::restoreAllLeaseHolds(const Lease& lease) const {
  return lease.kind == Lease::Kind::restoreAll && restoreAllLeaseID_ == lease.id && ordinaryLeases_.empty();
}

QCoro::Task<bool> IconMutationCoordinator::perform(Lease lease, Operation operation, std::stop_token cancellation) {
  if (!ordinaryLeaseHolds(lease)) co_return false;
  // The coroutine keeps the coordinator alive while it waits and runs.
  const std::shared_ptr<IconMutationCoordinator> self = shared_from_this();
  // Awaited as a statement of its own: g++ 12 mishandles an awaited task's temporary inside a condition.
  const bool acquired = co_await acquire(cancellation);
  if (!acquired) co_return false;
  if (cancellation.stop_requested() || !ordinaryLeaseHolds(lease)) {
    release();
    co_return false;
  }
  co_await operation();
  release();
  co_return true;
}

QCoro::Task<bool> IconMutationCoordinator::performExclusively(Lease lease, Operation operation,
                                                              std::stop_token cancellation) {
  if (!restoreAllLeaseHolds(lease)) co_return false;
  const std::shared_ptr<IconMutationCoordinator> self = shared_from_this();
  const bool acquired = co_await acquire(cancellation);
  if (!acquired) co_return false;
  if (cancellation.stop_requested() || !restoreAllLeaseHolds(lease)) {
    release();
    co_return false;
  }
  co_await operation();
  release();
  co_return true;
}

}  // namespace quillet::mutations
