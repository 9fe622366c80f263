/*
 * Runs the saved-icon replay after launch and then the queued appearance reconciliations, one
 * after another. An enqueued operation or a wait starts a detached runner when none is active; the
 * first runner sleeps for the start-up delay, awaits the replay and only then drains the queue,
 * while later runners go straight to the queue. The runner, the queue and the completion flag are
 * shared without a lock, so they belong to the main actor. Restore All has precedence: its lease
 * is checked on enqueue and before each operation, its stored plan before the replay.
 */
#include "app/QuilletStartupReconciliationCoordinator.h"

#include <chrono>
#include <exception>

#include "app/AppLog.h"
#include "app/LaunchModes.h"
#include "app/QuilletApplicationDependencies.h"
#include "library/DurableFiles.h"
#include "library/IconStorage.h"
#include "mutations/IconMutationCoordinator.h"
#include "restoreall/IconRestoreAllPlanStore.h"
#include "platform/Dispatch.h"
#include "platform/MainActor.h"
#include "platform/MainBundle.h"
#include "platform/NotificationCenter.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceStore.h"
#include "rules/AppearanceStoreAwaiting.h"
#include "applier/AppearanceIconApplierAwaiting.h"
#include "systemicons/restore/HelperLaunchPreparation.h"
#include "systemicons/support/IconServicesHealth.h"
#include "systemicons/restore/LaunchReapplyPass.h"

namespace quillet::app {

using Coordinator = QuilletStartupReconciliationCoordinator;

// The runner: it ends once; waiters resume from the main executor's queue.
struct Coordinator::Runner {
  bool finished = false;
  std::vector<std::coroutine_handle<>> waiters;
};

// Awaits the end of one particular runner. It shares ownership of that runner, because the
// coordinator drops its own pointer before the runner is marked finished.
class Coordinator::RunnerFinished final {
 public:
  RunnerFinished(std::shared_ptr<Runner> runner) : runner_(std::move(runner)) {}
  // A finished runner does not go through its waiter list again, so a late waiter must not
  // suspend.
  bool await_ready() const noexcept { return runner_->finished; }
  void await_suspend(std::coroutine_handle<> waiter) { runner_->waiters.push_back(waiter); }
  void await_resume() const noexcept {}

 private:
  std::shared_ptr<Runner> runner_;
};

namespace {

// Resumes a waiter once a completion-style call has completed (from any thread).
QCoro::Task<void> awaitCompletion(platform::MainExecutor& main, std::function<void(std::function<void()>)> call) {
  auto awaiter = rules::awaiting::CompletionOnMainActor<bool>(
      main,
      [call](std::function<void(bool)> done) {
        // An absent call counts as completed at once; otherwise the awaiting coroutine would never
        // resume.
        if (!call) {
          done(true);
          return;
        }
        call([done] { done(true); });
      },
      true);
  co_await awaiter;
}

}  // namespace

Coordinator::Environment Coordinator::Environment::live() {
  Environment environment;
  // Either condition turns off the activation observer and the prewarm. Operations that are
  // enqueued still run.
  environment.isTestRunOrMaintenance =
      isRunningUnitTests() || maintenanceModeFlagCount(processArguments()) > 0;
  environment.isRestoreAllLeaseHeld = [] {
    return mutations::IconMutationCoordinator::shared().restoreAllLeaseID().has_value();
  };
  environment.schedulePrewarmIfHelperEnabled = [] { systemicons::SystemIconService::schedulePrewarmIfHelperEnabled(); };
  environment.logSubsystem = AppLog::subsystemFor(platform::MainBundle::identifier());
  return environment;
}

Coordinator::StartupReapplyServices Coordinator::StartupReapplyServices::live(
    std::optional<std::string> bundleIdentifier, platform::Paths paths) {
  StartupReapplyServices services;
  services.isTestRunOrMaintenance = isRunningUnitTests() || maintenanceModeFlagCount(processArguments()) > 0;
  services.prepareHelperAtLaunch = [](std::function<void()> completion) {
    systemicons::SystemIconService::prepareHelperAtLaunch(std::move(completion));
  };
  services.reapplySavedOverridesAtLaunch = [](std::function<void()> completion) {
    systemicons::SystemIconService::reapplySavedOverridesAtLaunch(std::move(completion));
  };
  // A plan store of its own on the plan directory; any number of stores may share it.
  services.loadRestoreAllPlan = [bundleIdentifier, paths] {
    // The store is built and read inside the closure, so its file access happens on whichever
    // thread calls the loader, not where the services are assembled.
    const restoreall::IconRestoreAllPlanStore store(restoreAllPlanDirectoryURL(bundleIdentifier, paths));
    // An exception from loadPlan passes through to performStartupReapply, which skips the replay;
    // it must not be turned into absent, which would let the replay go on.
    return store.loadPlan() ? PlanState::present : PlanState::absent;
  };
  services.logSubsystem = AppLog::subsystemFor(bundleIdentifier);
  return services;
}

std::shared_ptr<Coordinator> Coordinator::make(std::uint64_t startupDelayNanoseconds, Operation startupReapply,
                                               Environment environment) {
  std::shared_ptr<Coordinator> coordinator(
      new Coordinator(startupDelayNanoseconds, std::move(startupReapply), std::move(environment)));
  // Registration needs weak_from_this, which works only once a shared_ptr owns the object, so it
  // is done here and not in the constructor.
  if (!coordinator->environment_.isTestRunOrMaintenance) coordinator->registerActivationObserver();
  return coordinator;
}

Coordinator& Coordinator::shared() {
  static std::shared_ptr<Coordinator> instance = [] {
    const std::optional<std::string> bundleIdentifier = platform::MainBundle::identifier();
    StartupReapplyServices services = StartupReapplyServices::live(bundleIdentifier, platform::Paths::fromEnvironment());
    // The delay is in nanoseconds, so 500'000'000 is half a second.
    return make(500'000'000, [services] { return performStartupReapply(services); }, Environment::live());
  }();
  return *instance;
}

// storage_ reads its subsystem from environment_ after the argument has been moved there, so
// environment_ must stay declared before storage_ in the class.
Coordinator::QuilletStartupReconciliationCoordinator(std::uint64_t startupDelayNanoseconds, Operation startupReapply,
                                                     Environment environment)
    : startupDelayNanoseconds_(startupDelayNanoseconds),
      startupReapply_(std::move(startupReapply)),
      environment_(std::move(environment)),
      storage_(environment_.logSubsystem, "storage") {
  // A supplied clock is kept. The default has to be in place before any runner starts, since the
  // start-up delay dereferences the clock unchecked.
  if (!environment_.clock) environment_.clock = std::make_shared<rules::DispatchMainActorClock>(environment_.mainExecutor);
}

Coordinator::~QuilletStartupReconciliationCoordinator() {
  if (activationObserver_) {
    // The centre is chosen by the same expression as at registration, because the observer token
    // belongs to the centre that issued it.
    platform::NotificationCenter& center =
        environment_.notificationCenter ? *environment_.notificationCenter : platform::NotificationCenter::defaultCenter();
    center.removeObserver(*activationObserver_);
  }
}

platform::MainExecutor& Coordinator::mainExecutor() const {
  return environment_.mainExecutor ? *environment_.mainExecutor : platform::MainExecutor::shared();
}

void Coordinator::registerActivationObserver() {
  platform::NotificationCenter& center =
      environment_.notificationCenter ? *environment_.notificationCenter : platform::NotificationCenter::defaultCenter();
  // The centre keeps the callback, so a strong reference here would keep the coordinator alive and
  // its destructor, which removes the observer, would not run.
  std::weak_ptr<Coordinator> weak = weak_from_this();
  activationObserver_ = center.addObserver(kApplicationDidBecomeActiveNotification, [weak](const nlohmann::json&) {
    std::shared_ptr<Coordinator> self = weak.lock();
    // Activations before the replay has ended are ignored; the prewarm at the end of the first run
    // covers them.
    if (!self || !self->didCompleteStartupReapply_) return;
    if (self->environment_.schedulePrewarmIfHelperEnabled) self->environment_.schedulePrewarmIfHelperEnabled();
  });
}

// ---- queue and runner ----

void Coordinator::enqueueReconciliation(const void* owner, Operation operation) {
  // While the lease is held the request is dropped, not postponed: nothing here queues it again
  // once Restore All ends.
  if (environment_.isRestoreAllLeaseHeld && environment_.isRestoreAllLeaseHeld()) return;
  bool replaced = false;
  for (auto& entry : pendingReconciliations_) {
    if (entry.first == owner) {
      // The newer operation takes over the owner's old place in the queue. Enqueuing A1, B1, A2
      // leaves A2, B1, so A1 never runs. An operation already taken by the runner is no longer in
      // this list, so a new request from its owner runs as well, in the next pass.
      entry.second = std::move(operation);
      replaced = true;
      break;
    }
  }
  if (!replaced) pendingReconciliations_.emplace_back(owner, std::move(operation));
  // An active runner looks at the queue again before it ends and will pick up this entry; a second
  // runner would overlap with it.
  if (runner_) return;
  startRunner();
}

void Coordinator::startRunner() {
  // runner_ is set before the coroutine is started, so further enqueues and waits in the same
  // main-actor turn find it and do not start another. Dropping the returned task does not stop the
  // coroutine.
  runner_ = std::make_shared<Runner>();
  [[maybe_unused]] QCoro::Task<void> detached = runDetached(weak_from_this(), runner_, &mainExecutor());
}

// Static, with the runner and executor passed in, so that it can finish and wake its waiters even
// when the coordinator is gone. The coordinator is held strongly only while the queue is being
// worked.
QCoro::Task<void> Coordinator::runDetached(std::weak_ptr<Coordinator> weak, std::shared_ptr<Runner> runner,
                                           platform::MainExecutor* main) {
  // A task of its own: it starts after the caller's main-actor work.
  co_await rules::awaiting::YieldToMainActor(*main);
  if (std::shared_ptr<Coordinator> self = weak.lock()) co_await self->runPendingReconciliations();
  // Set before the waiters are posted, so that they and anyone asking later see a finished runner.
  runner->finished = true;
  // The list is emptied first and each waiter resumes in a turn of its own, not nested inside this
  // coroutine.
  for (std::coroutine_handle<> waiter : std::exchange(runner->waiters, {})) main->post([waiter] { waiter.resume(); });
}

QCoro::Task<void> Coordinator::runPendingReconciliations() {
  std::shared_ptr<Coordinator> self = shared_from_this();
  if (!didCompleteStartupReapply_) {
    if (startupDelayNanoseconds_ > 0) {
      co_await rules::awaiting::SleepOnMainActor(*environment_.clock,
                                                 std::chrono::nanoseconds(startupDelayNanoseconds_));
    }
    if (startupReapply_) co_await startupReapply_();
    // Set only after the replay has been awaited; from here on, later runners skip the delay and
    // the replay, and activations may prewarm.
    didCompleteStartupReapply_ = true;
    if (!environment_.isTestRunOrMaintenance) {
      // The end of the start-up replay, whichever way it ended, for whoever reads the program's log from outside
      // (debug logging on): the end-to-end tests wait for it before they judge what the start did.
      storage_.debug("Saved-icon startup replay ended");
      if (environment_.schedulePrewarmIfHelperEnabled) environment_.schedulePrewarmIfHelperEnabled();
    }
  }
  // Operations can enqueue more work while they are suspended, so the queue is checked again after
  // each batch.
  while (!pendingReconciliations_.empty()) {
    std::vector<std::pair<const void*, Operation>> taken;
    // The batch is moved out before anything is awaited; an enqueue during an operation would
    // otherwise change the vector being iterated.
    taken.swap(pendingReconciliations_);
    pendingReconciliations_.reserve(taken.capacity());
    for (auto& [owner, operation] : taken) {
      // Checked before every operation, since the lease may have been taken while the previous one
      // was suspended. The rest of the batch is dropped one by one for as long as it is held.
      if (environment_.isRestoreAllLeaseHeld && environment_.isRestoreAllLeaseHeld()) {
        storage_.notice("Dropped queued appearance reconciliation because Restore All is active");
        continue;
      }
      if (operation) co_await operation();
    }
  }
  // There is no suspension between the last empty check and this reset, so on the main actor an
  // enqueue either finds the runner still looping or starts a new one.
  runner_.reset();
}

// Returns once no runner is active, so it waits for queued reconciliations as well as the replay.
// A queued operation must not await it: the runner would be waiting for the operation and the
// operation for the runner.
QCoro::Task<void> Coordinator::waitForStartupReapply() {
  co_await platform::ResumeOnMainActor(mainExecutor());
  std::shared_ptr<Coordinator> self = shared_from_this();
  if (!runner_) {
    if (didCompleteStartupReapply_) co_return;
    // With nothing enqueued yet, the wait itself starts the runner, which then performs the replay
    // and finds an empty queue.
    startRunner();
  }
  while (std::shared_ptr<Runner> runner = runner_) co_await RunnerFinished(runner);
}

// ---- the start-up replay ----

QCoro::Task<void> Coordinator::performStartupReapply(StartupReapplyServices services) {
  if (services.isTestRunOrMaintenance) co_return;
  platform::MainExecutor& main = services.mainExecutor ? *services.mainExecutor : platform::MainExecutor::shared();
  const platform::Logger storage(services.logSubsystem, "storage");
  // Helper preparation comes before the plan is read, so it takes place even when the replay is
  // then skipped.
  co_await awaitCompletion(main, services.prepareHelperAtLaunch);
  // The plan is read off the main thread: another process may hold its lock for as long as the lock's bound.
  struct PlanReading {
    StartupReapplyServices::PlanState plan = StartupReapplyServices::PlanState::absent;
    std::optional<std::string> failure;
  };
  // Shared between the worker and this coroutine without a lock: the worker writes before it calls
  // done, and the coroutine reads only after it has resumed.
  auto reading = std::make_shared<PlanReading>();
  const std::function<void(std::function<void()>)> readPlan = [load = services.loadRestoreAllPlan,
                                                               reading](std::function<void()> done) {
    platform::DispatchQueue::global(platform::QualityOfService::userInitiated).async([load, reading, done] {
      try {
        // Without a loader the state stays absent and the replay goes ahead.
        if (load) reading->plan = load();
      } catch (const platform::ErrorException& error) {
        reading->failure = error.error().description;
      } catch (const std::exception& error) {
        reading->failure = library::failureDescription(error);
      }
      done();
    });
  };
  co_await awaitCompletion(main, readPlan);
  const std::optional<std::string> loadFailure = reading->failure;
  const StartupReapplyServices::PlanState plan = reading->plan;
  // A failed read leaves the plan at its initial absent, so the failure has to be tested
  // separately; otherwise an unreadable plan would count as no plan and the replay would run.
  if (loadFailure) {
    storage.error("Skipped saved-icon startup replay because the Restore All recovery plan could not be read: {}",
                  {platform::pub(*loadFailure)});
    co_return;
  }
  if (plan == StartupReapplyServices::PlanState::present) {
    storage.notice("Skipped saved-icon startup replay because Restore All is pending");
    co_return;
  }
  co_await awaitCompletion(main, services.reapplySavedOverridesAtLaunch);
}

// ---- the automatic reconciliation of the active theme ----

QCoro::Task<void> Coordinator::reconcileActiveThemeAutomatically(std::weak_ptr<rules::AppearanceStore> appearanceStore,
                                                                 std::weak_ptr<library::IconStorage> iconStorage,
                                                                 std::function<bool()> isRestoreAllActive,
                                                                 std::string logSubsystem) {
  // A queued call does not keep the stores alive. Once it runs, both are held until the
  // reconciliation has ended; if either is gone, there is nothing to do.
  std::shared_ptr<rules::AppearanceStore> store = appearanceStore.lock();
  std::shared_ptr<library::IconStorage> library = iconStorage.lock();
  if (!store || !library) co_return;
  // Asked when the operation runs, not when it was queued; without a supplied predicate the shared
  // mutation coordinator answers.
  const bool restoreAllActive =
      isRestoreAllActive ? isRestoreAllActive() : mutations::IconMutationCoordinator::shared().isRestoreAllActive();
  if (restoreAllActive) {
    platform::Logger(logSubsystem, "storage")
        .notice("Skipped queued appearance reconciliation because Restore All is active");
    co_return;
  }
  const std::optional<rules::ActiveIconTheme> theme = store->snapshot().activeTheme;
  // Only an active theme can fail this check; with no active theme the reconciliation still goes
  // ahead.
  if (theme && !library->verifyThemeAssetProvenance(*theme)) {
    platform::Logger(logSubsystem, "themes")
        .notice("Skipped automatic appearance reconciliation for theme {} version {} because its local assets lack "
                "exact provenance",
                {platform::pub(std::to_string(theme->id)), platform::pub(theme->version.str())});
    co_return;
  }
  co_await store->reconcile(rules::AppearanceReconciliationScope::all(), false);
}

// The start-up loader finds the plan through this path, so a different folder name here would make
// an existing plan look absent and let the replay run.
std::filesystem::path Coordinator::restoreAllPlanDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                              const platform::Paths& paths) {
  return rules::AppearancePersistence::defaultDirectoryURL(bundleIdentifier, paths) / "RestoreAll";
}

}  // namespace quillet::app
