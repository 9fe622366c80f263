#pragma once
// Orders the icon work of a fresh application run. The first enqueue or wait starts the one runner: after the
// start-up delay it runs the start-up replay once (daemon preparation, the Restore All plan check, the launch
// pass of the saved application icons), then the queued reconciliations one at a time, at most one queued
// operation per owner. Work elsewhere awaits waitForStartupReapply before it changes icons. After the replay,
// each activation of the application asks the system-icon service to prewarm.
//
// Everything here belongs to the main actor (the executor of the environment); no locks.
#include <coroutine>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/Paths.h"
#include "rules/MainActorClock.h"

namespace quillet::library {
class IconStorage;
}
namespace quillet::platform {
class NotificationCenter;
}
namespace quillet::rules {
class AppearanceStore;
}

namespace quillet::app {

// The application's did-become-active notification on the default notification centre.
inline constexpr const char* kApplicationDidBecomeActiveNotification = "NSApplicationDidBecomeActiveNotification";

class QuilletStartupReconciliationCoordinator final
    : public std::enable_shared_from_this<QuilletStartupReconciliationCoordinator> {
 public:
  using Operation = std::function<QCoro::Task<void>()>;

  // What the coordinator reaches outside itself; live() gives the production values.
  struct Environment {
    platform::MainExecutor* mainExecutor = nullptr;   // absent: the shared main executor
    std::shared_ptr<rules::MainActorClock> clock;     // the start-up delay; absent: a dispatch clock
    // A test run or a run with maintenance flags: no activation observer, no prewarm after the replay.
    bool isTestRunOrMaintenance = false;
    // Whether Restore All holds its exclusive lease now.
    std::function<bool()> isRestoreAllLeaseHeld;
    std::function<void()> schedulePrewarmIfHelperEnabled;
    platform::NotificationCenter* notificationCenter = nullptr;  // absent: the default centre
    std::string logSubsystem = "orvex.Quillet";

    static Environment live();
  };

  // What the start-up replay reaches outside itself.
  struct StartupReapplyServices {
    enum class PlanState { absent, present };
    bool isTestRunOrMaintenance = false;
    std::function<void(std::function<void()> completion)> prepareHelperAtLaunch;
    // Loads the Restore All recovery plan; throws when it cannot be read.
    std::function<PlanState()> loadRestoreAllPlan;
    std::function<void(std::function<void()> completion)> reapplySavedOverridesAtLaunch;
    platform::MainExecutor* mainExecutor = nullptr;
    std::string logSubsystem = "orvex.Quillet";

    // The system-icon service's entries and the plan store on restoreAllPlanDirectoryURL.
    static StartupReapplyServices live(std::optional<std::string> bundleIdentifier, platform::Paths paths);
  };

  static std::shared_ptr<QuilletStartupReconciliationCoordinator> make(std::uint64_t startupDelayNanoseconds,
                                                                       Operation startupReapply,
                                                                       Environment environment);
  // The one instance of the process: 500 ms and the live start-up replay, created on first use (main actor).
  static QuilletStartupReconciliationCoordinator& shared();
  ~QuilletStartupReconciliationCoordinator();

  // Queues the operation under the owner (replacing its queued one) and makes sure the runner runs; does
  // nothing while Restore All holds its lease.
  void enqueueReconciliation(const void* owner, Operation operation);
  // Returns once the replay has completed and no runner is active; starts the replay when nothing has. A queued
  // operation must not await it.
  QCoro::Task<void> waitForStartupReapply();

  // The start-up replay of the shared instance.
  static QCoro::Task<void> performStartupReapply(StartupReapplyServices services);
  // The automatic reconciliation of the active theme that the main window queues.
  static QCoro::Task<void> reconcileActiveThemeAutomatically(std::weak_ptr<rules::AppearanceStore> appearanceStore,
                                                             std::weak_ptr<library::IconStorage> iconStorage,
                                                             std::function<bool()> isRestoreAllActive = nullptr,
                                                             std::string logSubsystem = "orvex.Quillet");
  // The appearance directory with "RestoreAll" appended; creates nothing.
  static std::filesystem::path restoreAllPlanDirectoryURL(const std::optional<std::string>& bundleIdentifier,
                                                          const platform::Paths& paths);

  // ---- state (main actor) ----
  std::uint64_t startupDelayNanoseconds() const { return startupDelayNanoseconds_; }
  bool didCompleteStartupReapply() const { return didCompleteStartupReapply_; }
  bool hasRunner() const { return runner_ != nullptr; }
  std::size_t pendingReconciliationCount() const { return pendingReconciliations_.size(); }
  bool hasActivationObserver() const { return activationObserver_.has_value(); }

 private:
  struct Runner;
  class RunnerFinished;

  QuilletStartupReconciliationCoordinator(std::uint64_t startupDelayNanoseconds, Operation startupReapply,
                                          Environment environment);
  void registerActivationObserver();
  void startRunner();
  static QCoro::Task<void> runDetached(std::weak_ptr<QuilletStartupReconciliationCoordinator> weak,
                                       std::shared_ptr<Runner> runner, platform::MainExecutor* main);
  QCoro::Task<void> runPendingReconciliations();
  platform::MainExecutor& mainExecutor() const;

  std::uint64_t startupDelayNanoseconds_;
  Operation startupReapply_;
  bool didCompleteStartupReapply_ = false;
  std::vector<std::pair<const void*, Operation>> pendingReconciliations_;
  std::shared_ptr<Runner> runner_;
  std::optional<std::uint64_t> activationObserver_;
  Environment environment_;
  platform::Logger storage_;
};

}  // namespace quillet::app
