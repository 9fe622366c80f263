// The scheduling of reconciliation: one sequence of passes at a time, requests folded into it or waiting for
// it, passes grouped into applier batches with a circuit breaker each, one retry after a transient helper
// failure, and the hand-over of waiters and of the deferred scope when a sequence ends.
#include <chrono>
#include <string>
#include <utility>

#include <QPointer>

#include "platform/MainActor.h"
#include "platform/Unicode.h"
#include "rules/AppearanceStore.h"
#include "rules/AppearanceStoreAwaiting.h"

namespace quillet::rules {

namespace {

constexpr std::chrono::nanoseconds kTransientRetryDelay{2'000'000'000};

}  // namespace

struct AppearanceStore::ReconciliationWaiter {
  explicit ReconciliationWaiter(platform::MainExecutor& main) : continuation(main) {}
  awaiting::MainActorContinuation<AppearanceReconciliationReport> continuation;
};

struct AppearanceStore::IsolatedReconciliationWaiter {
  explicit IsolatedReconciliationWaiter(platform::MainExecutor& main) : continuation(main) {}
  awaiting::MainActorContinuation<bool> continuation;
};

void AppearanceStore::wakeLoadWaiters() {
  std::vector<std::shared_ptr<IsolatedReconciliationWaiter>> waiters;
  waiters.swap(loadWaiters_);
  for (const auto& waiter : waiters) waiter->continuation.resume(true);
}

platform::MainExecutor& AppearanceStore::mainExecutor() const {
  return options_.mainExecutor.value_or(nullptr) ? **options_.mainExecutor : platform::MainExecutor::shared();
}

void AppearanceStore::publishIsReconciling(bool value) {
  if (value == isReconciling_) return;
  isReconciling_ = value;
  Q_EMIT isReconcilingChanged();
}

void AppearanceStore::publishReconciliationProgress(AppearanceReconciliationProgress progress) {
  if (progress == reconciliationProgress_) return;
  reconciliationProgress_ = progress;
  Q_EMIT reconciliationProgressChanged();
}

void AppearanceStore::publishLastReport(AppearanceReconciliationReport report) {
  lastReport_ = std::move(report);
  Q_EMIT lastReportChanged();
}

QCoro::Task<AppearanceReconciliationReport> AppearanceStore::reconcileApplications(
    std::set<std::string> bundleIdentifiers, bool allowsPrivilegedHelperRegistration) {
  co_await platform::ResumeOnMainActor(mainExecutor());
  std::set<std::string> cleaned;
  for (const std::string& identifier : bundleIdentifiers) {
    std::string trimmed = platform::unicode::trimmed(identifier);
    if (!trimmed.empty()) cleaned.insert(std::move(trimmed));
  }
  if (cleaned.empty()) {
    AppearanceReconciliationReport report = AppearanceReconciliationReport::empty();
    publishLastReport(report);
    co_return report;
  }
  co_return co_await reconcile(AppearanceReconciliationScope::applications(std::move(cleaned)),
                               allowsPrivilegedHelperRegistration);
}

QCoro::Task<AppearanceReconciliationReport> AppearanceStore::reconcile(AppearanceReconciliationScope scope,
                                                                       bool allowsPrivilegedHelperRegistration) {
  co_await platform::ResumeOnMainActor(mainExecutor());
  for (;;) {
    if (isLoading_) {
      // A pass plans from the stored document: wait until it has been read, then ask again.
      auto waiter = std::make_shared<IsolatedReconciliationWaiter>(mainExecutor());
      loadWaiters_.push_back(waiter);
      co_await waiter->continuation;
      continue;
    }
    if (!isReconciling_) co_return co_await runReconciliationSequence(scope, allowsPrivilegedHelperRegistration);
    if (activeScope_ && activeScope_->isSameKind(scope)) {
      // Joins the running sequence: the scope runs after the current pass, and the caller gets the final report.
      requestFollowUpReconciliation(scope);
      followUpAllowsRegistration_ = followUpAllowsRegistration_ || allowsPrivilegedHelperRegistration;
      auto waiter = std::make_shared<ReconciliationWaiter>(mainExecutor());
      reconciliationWaiters_.push_back(waiter);
      co_return co_await waiter->continuation;
    }
    // Another kind runs: wait until it has ended, then ask again.
    auto waiter = std::make_shared<IsolatedReconciliationWaiter>(mainExecutor());
    isolatedReconciliationWaiters_.push_back(waiter);
    co_await waiter->continuation;
  }
}

namespace {

// Wakes the isolated waiters after the sequence ended, then reconciles the deferred scope (never with helper
// registration) while the store still exists.
QCoro::Task<void> resumeDeferredReconciliation(
    QPointer<AppearanceStore> store, platform::MainExecutor* main,
    std::vector<std::function<void()>> wakers, std::optional<AppearanceReconciliationScope> deferred) {
  co_await awaiting::YieldToMainActor(*main);
  for (auto& wake : wakers) wake();
  if (!deferred) co_return;
  co_await awaiting::YieldToMainActor(*main);
  if (store.isNull()) co_return;
  co_await store->reconcile(*deferred, false);
}

}  // namespace

QCoro::Task<AppearanceReconciliationReport> AppearanceStore::runReconciliationSequence(
    AppearanceReconciliationScope scope, bool allowsPrivilegedHelperRegistration) {
  publishIsReconciling(true);
  activeScope_ = scope;
  epochFollowUpBudget_ = 1;
  bool retried = false;
  bool batchFlag = allowsPrivilegedHelperRegistration;
  AppearanceReconciliationScope current = std::move(scope);
  AppearanceReconciliationReport lastReport;
  std::shared_ptr<IconRuleApplying> applier = applier_;

  for (;;) {
    // A batch: its own breaker, opened on the applier before its first pass.
    auto breaker = std::make_shared<PrivilegedHelperReconciliationCircuitBreaker>();
    followUpScope_.reset();
    followUpAllowsRegistration_ = false;
    applier->beginReconciliationBatch(batchFlag);
    bool pending = false;
    bool nextBatchFlag = batchFlag;
    for (;;) {
      lastReport = co_await runReconciliationPass(current, breaker);
      if (!followUpScope_) break;
      current = mergedScope(current, *followUpScope_);
      activeScope_ = current;
      const bool followUpAllows = followUpAllowsRegistration_;
      followUpScope_.reset();
      followUpAllowsRegistration_ = false;
      if (followUpAllows && !batchFlag) {
        // Registration is wanted now: this batch closes, a new one opens with it allowed.
        pending = true;
        nextBatchFlag = true;
        break;
      }
    }

    co_await applier->endReconciliationBatch();
    if (followUpScope_) {
      current = mergedScope(current, *followUpScope_);
      activeScope_ = current;
      nextBatchFlag = nextBatchFlag || followUpAllowsRegistration_;
      pending = true;
    }
    followUpScope_.reset();
    followUpAllowsRegistration_ = false;
    if (pending) {
      batchFlag = nextBatchFlag;
      continue;
    }

    const std::optional<platform::Error>& failure = breaker->failure();
    if (!retried && breaker->trippedDuringApply() && failure && transientHelperErrorCodes().contains(failure->code)) {
      platform::Logger(options_.logSubsystem, "storage")
          .notice("Retrying skipped application icons once after a transient helper failure");
      co_await awaiting::SleepOnMainActor(*options_.clock, kTransientRetryDelay);
      retried = true;
      batchFlag = nextBatchFlag;
      // Requests that joined during the wait are not lost: the retry runs their scope too.
      if (followUpScope_) {
        current = mergedScope(current, *followUpScope_);
        activeScope_ = current;
        batchFlag = batchFlag || followUpAllowsRegistration_;
      }
      continue;
    }
    break;
  }

  // Finish: hand the waiters and the deferred scope over before returning.
  publishIsReconciling(false);
  activeScope_.reset();
  followUpScope_.reset();
  followUpAllowsRegistration_ = false;
  std::vector<std::shared_ptr<ReconciliationWaiter>> waiters;
  waiters.swap(reconciliationWaiters_);
  for (const auto& waiter : waiters) waiter->continuation.resume(lastReport);
  std::vector<std::shared_ptr<IsolatedReconciliationWaiter>> isolated;
  isolated.swap(isolatedReconciliationWaiters_);
  std::optional<AppearanceReconciliationScope> deferred = std::exchange(deferredScope_, std::nullopt);
  if (deferred || !isolated.empty()) {
    std::vector<std::function<void()>> wakers;
    wakers.reserve(isolated.size());
    for (auto& waiter : isolated) wakers.push_back([waiter] { waiter->continuation.resume(true); });
    [[maybe_unused]] QCoro::Task<void> handOver =
        resumeDeferredReconciliation(QPointer<AppearanceStore>(this), &mainExecutor(), std::move(wakers), std::move(deferred));
  }
  co_return lastReport;
}

}  // namespace quillet::rules
