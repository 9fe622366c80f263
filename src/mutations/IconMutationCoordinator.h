#pragma once
// IconMutationCoordinator admits every icon mutation of the application. Leases say who may start one: any
// number of ordinary leases at once, or the one Restore All lease, granted only while nothing else is held,
// running or waiting. The mutation token lets one operation at a time run among those that ask for it; callers
// that find it taken wait first in, first out, and the token passes straight from the releasing holder to the
// oldest waiter, so no newcomer overtakes the queue.
//
// Main actor only: every member function runs on the main executor's thread. The only code that runs elsewhere
// is the cancellation callback of a waiting acquire, which posts the waiter's removal to the main executor.
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/Dispatch.h"
#include "rulemodel/RuleModel.h"

namespace quillet::mutations {

class IconMutationCoordinator final : public std::enable_shared_from_this<IconMutationCoordinator> {
 public:
  struct Lease {
    enum class Kind { ordinary, restoreAll };
    rules::UUID id;
    Kind kind = Kind::ordinary;
    bool operator==(const Lease&) const = default;
  };
  // A main-actor operation run under the token; it does not fail.
  using Operation = std::function<QCoro::Task<void>()>;

  // The one coordinator of the process, made on first use on the shared main executor and kept for the life of
  // the process.
  static IconMutationCoordinator& shared();
  // A coordinator of its own (tests, benchmarks); the executor must outlive it and its pending work.
  static std::shared_ptr<IconMutationCoordinator> make(platform::MainExecutor& mainExecutor);

  ~IconMutationCoordinator();
  IconMutationCoordinator(const IconMutationCoordinator&) = delete;
  IconMutationCoordinator& operator=(const IconMutationCoordinator&) = delete;

  // ---- leases ----
  // An ordinary lease unless the Restore All lease is held (then none).
  std::optional<Lease> beginLease();
  // The Restore All lease only when no lease is held, the token is free and nobody waits for it.
  std::optional<Lease> beginRestoreAllLease();
  // Ends a lease; an unknown, replaced or already ended lease changes nothing. Never touches the token.
  void endLease(const Lease& lease);
  bool isRestoreAllActive() const { return restoreAllLeaseID_.has_value(); }
  // Called on the main actor, inside beginLease and endLease, each time the set of ordinary leases changed. An
  // observer must not begin or end leases itself; it answers a token for removeLeaseObserver.
  std::uint64_t addLeaseObserver(std::function<void()> observer);
  void removeLeaseObserver(std::uint64_t token);

  // ---- the mutation token ----
  // True when the token is now held by the caller; false when cancellation was requested before the token
  // came (nothing is held then). A waiter is resumed from the main executor's queue, never inside the call
  // that hands it the token.
  QCoro::Task<bool> acquire(std::stop_token cancellation = {});
  // Gives the token back, or hands it to the oldest waiter. Only a caller that got true from acquire calls it,
  // exactly once.
  void release();

  // Runs operation under the token for a held ordinary lease; false when it did not run (wrong or ended
  // lease, Restore All active, cancelled before or while waiting, lease ended while waiting).
  QCoro::Task<bool> perform(Lease lease, Operation operation, std::stop_token cancellation = {});
  // The same for the held Restore All lease (refused while any ordinary lease is held).
  QCoro::Task<bool> performExclusively(Lease lease, Operation operation, std::stop_token cancellation = {});

  // ---- state, for the views and tests ----
  bool isRunning() const { return isRunning_; }
  std::size_t waiterCount() const { return waiters_.size(); }
  const std::set<rules::UUID>& ordinaryLeases() const { return ordinaryLeases_; }
  const std::optional<rules::UUID>& restoreAllLeaseID() const { return restoreAllLeaseID_; }
  platform::MainExecutor& mainExecutor() const { return mainExecutor_; }

 private:
  // A one-shot wake-up of one waiting acquire: stores its answer and posts the coroutine's resumption.
  struct Continuation {
    std::coroutine_handle<> handle;
    bool* answer = nullptr;
  };
  // A waiter's id only has to tell the waits of this process apart: a counter, not a random UUID (which would
  // cost a system call per wait).
  using WaiterID = std::uint64_t;
  struct Waiter {
    WaiterID id;
    Continuation continuation;
  };
  class WaitForToken;

  explicit IconMutationCoordinator(platform::MainExecutor& mainExecutor);

  // Appends a waiter, or wakes it with false at once when its task is already cancelled.
  void enqueueWaiter(WaiterID id, Continuation continuation, const std::stop_token& cancellation);
  // Removes the first waiter with that id and wakes it with false; nothing when it was already handed on.
  void cancelWaiter(WaiterID id);
  void resume(const Continuation& continuation, bool value);
  bool ordinaryLeaseHolds(const Lease& lease) const;
  bool restoreAllLeaseHolds(const Lease& lease) const;

  platform::MainExecutor& mainExecutor_;
  bool isRunning_ = false;
  std::deque<Waiter> waiters_;  // oldest first
  WaiterID nextWaiterID_ = 1;
  void notifyLeaseObservers() const;

  std::set<rules::UUID> ordinaryLeases_;
  std::optional<rules::UUID> restoreAllLeaseID_;
  std::map<std::uint64_t, std::function<void()>> leaseObservers_;
  std::uint64_t nextLeaseObserver_ = 1;
};

}  // namespace quillet::mutations

template <>
struct std::hash<quillet::mutations::IconMutationCoordinator::Lease> {
  std::size_t operator()(const quillet::mutations::IconMutationCoordinator::Lease& lease) const noexcept {
    std::size_t value = static_cast<std::size_t>(lease.kind) + 0x9e3779b97f4a7c15ULL;
    for (std::uint8_t byte : lease.id.bytes()) value = (value ^ byte) * 0x100000001b3ULL;
    return value;
  }
};
