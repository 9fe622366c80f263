// The restore entries wired to the shared objects of the running application: the system-icons and bridge
// queues, the override registry and marker store, the helper client, the approval coordinator, the desktop
// refresh coordinator and the outcome report on the main thread (the live classes of the restore's own roles,
// the restore reply's among them).
#include <coroutine>
#include <exception>
#include <filesystem>

#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "systemicons/restore/ApplicationIconRestore.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/apply/CacheEntryPreparation.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/support/HelperApprovalSettings.h"
#include "systemicons/restore/HelperRestoreReply.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/restore/RestoreAllPreparation.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::systemicons {

namespace {

// Resumes a coroutine with the value that a callback-style entry delivers on the main thread.
template <class T>
class CallbackAwaitable final {
 public:
  using Start = std::function<void(std::function<void(T)>)>;
  explicit CallbackAwaitable(Start start) : start_(std::move(start)) {}
  // Always suspends, because the start function needs the continuation that only await_suspend
  // receives.
  bool await_ready() const noexcept { return false; }
  // Runs the start function once the coroutine is suspended. The callback may hold a bare this,
  // since the awaitable is a temporary of the co_await expression and lives in the coroutine frame
  // until that expression ends. The start function must deliver exactly once: with no delivery the
  // coroutine stays suspended, and a second one would resume a coroutine that has already moved
  // on.
  void await_suspend(std::coroutine_handle<> continuation) {
    start_([this, continuation](T value) {
      // Stored before the resume, because resume() runs await_resume, which reads the value at
      // once.
      value_.emplace(std::move(value));
      continuation.resume();
    });
  }
  // Dereferences without a check, relying on await_suspend's callback having filled value_. The
  // value is moved out, so it can be taken once.
  T await_resume() { return std::move(*value_); }

 private:
  Start start_;
  // Empty until the callback delivers, which also spares T a default constructor.
  std::optional<T> value_;
};

// The process's helper client, approval coordinator and settings step.
class LiveHelperApprovalHandOff final : public HelperApprovalHandOff {
 public:
  void verifiedHelperFingerprint(std::function<void(std::optional<std::string>)> completion) override {
    PrivilegedHelperManager::shared().verifiedHelperFingerprint(std::move(completion));
  }
  void runOnMain(std::function<void()> work) override { platform::MainExecutor::shared().post(std::move(work)); }
  // There are two separate answers here: the returned bool is what enqueue says at once, while
  // completion is handed on to the coordinator together with the retry step.
  bool submitPendingOperation(const std::string& key, const std::string& token,
                              std::function<void(std::function<void(bool)>)> retry,
                              std::function<void(bool)> completion) override {
    return SystemIconService::approvalCoordinator().enqueue(key, token, std::move(retry), std::move(completion));
  }
  void openHelperApprovalSettings() override { SystemIconService::openHelperApprovalSettings(); }
};

class LiveDesktopRefreshRequests final : public DesktopRefreshRequests {
 public:
  void enqueueDesktopRefresh(std::vector<SystemIconRefreshTarget> targets,
                             std::shared_ptr<SystemIconRefreshCompletion> completion) override {
    SystemIconService::enqueueDesktopRefresh(std::move(targets), std::move(completion));
  }
};


// Looks the store up at each call and keeps no reference of its own, so every instance reaches the
// same registry.
class LiveOverrideRegistry final : public OverrideRegistryAccess {
 public:
  const SystemIconOverrideStore& overrideStore() override { return SystemIconService::overrideStore(); }
};

// The process's one helper client, reached at the call.
class LiveHelperRestoreRequests final : public HelperRestoreRequests {
 public:
  void restoreExpectedEntries(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                              const std::map<std::string, platform::Bytes>& expectedEntries,
                              PrivilegedHelperRegistrationPolicy policy,
                              std::function<void(std::optional<platform::Error>)> completion) override {
    PrivilegedHelperManager::shared().restore(bundleIdentifier, targetGenerationIdentifier, expectedEntries, policy,
                                              std::move(completion));
  }
};

}  // namespace

// A new object per call does no harm, since the class has no fields and all state sits in the
// service's shared store.
std::shared_ptr<OverrideRegistryAccess> liveOverrideRegistry() { return std::make_shared<LiveOverrideRegistry>(); }
std::shared_ptr<HelperRestoreRequests> liveHelperRestoreRequests() {
  return std::make_shared<LiveHelperRestoreRequests>();
}

std::shared_ptr<HelperApprovalHandOff> liveHelperApprovalHandOff() {
  return sharedLiveRole<HelperApprovalHandOff>(keptForever<LiveHelperApprovalHandOff>());
}
std::shared_ptr<DesktopRefreshRequests> liveDesktopRefreshRequests() {
  return sharedLiveRole<DesktopRefreshRequests>(keptForever<LiveDesktopRefreshRequests>());
}

// Each call assembles a new environment, but the queues and the marker store are pointers to the
// service's own objects, so separate environments still work on the same ones.
HelperRestoreReplyEnvironment HelperRestoreReplyEnvironment::live() {
  HelperRestoreReplyEnvironment environment;
  environment.serviceQueue = &SystemIconService::systemIconQueue();
  environment.bridgeQueue = &SystemIconService::bridgeQueue();
  environment.overrides = liveOverrideRegistry();
  // The aliasing constructor with an empty owner gives a pointer that shares no ownership and
  // never deletes the store. The service keeps owning it, and it has to outlive every environment
  // that holds this pointer.
  environment.markerStore = std::shared_ptr<const SystemIconReapplyMarkerStore>(
      std::shared_ptr<const SystemIconReapplyMarkerStore>(), &SystemIconService::reapplyMarkerStore());
  environment.systemVersion = sharedLiveRole(liveSystemVersion());
  environment.generations = sharedLiveRole(liveTargetGenerations());
  environment.renderer = sharedLiveRole(liveStoreUnitRendering());
  environment.helper = liveHelperRestoreRequests();
  environment.applicationDisplayName = platform::MainBundle::displayName();
  return environment;
}

// Builds the reply environment first and takes the queue, registry, marker store, generations and
// display name from it, so the restore and the handling of the helper's reply work on the same
// objects.
ApplicationIconRestoreEnvironment ApplicationIconRestoreEnvironment::live() {
  ApplicationIconRestoreEnvironment environment;
  environment.replyEnvironment = HelperRestoreReplyEnvironment::live();
  // This and the next four lines must stay below the replyEnvironment assignment; above it they
  // would copy unset members.
  environment.serviceQueue = environment.replyEnvironment.serviceQueue;
  environment.overrides = environment.replyEnvironment.overrides;
  environment.markerStore = environment.replyEnvironment.markerStore;
  environment.generations = environment.replyEnvironment.generations;
  environment.applicationDisplayName = environment.replyEnvironment.applicationDisplayName;
  environment.approval = sharedLiveRole(liveHelperApprovalState());
  environment.leases = sharedLiveRole(liveOperationLeases());
  environment.daemon = sharedLiveRole(livePendingRecoveryDaemon());
  // Separate from replyEnvironment.helper, which is the LiveHelperRestoreRequests object set in
  // the other live().
  environment.helper = sharedLiveRole(liveApplyHelperClient());
  environment.approvalHandOff = liveHelperApprovalHandOff();
  environment.desktopRefresh = liveDesktopRefreshRequests();
  environment.outcomes = sharedLiveRole(liveApplicationOutcomeReporting());
  return environment;
}

// The lambdas capture nothing, so the environment can be copied freely into queued tasks and into
// the walk.
RestoreAllEnvironment RestoreAllEnvironment::live() {
  RestoreAllEnvironment environment;
  environment.serviceQueue = &SystemIconService::systemIconQueue();
  // The spelled-out return type matters: without it the lambda would return a store by value, and
  // the reference handed on by the std::function would not refer to the service's store.
  environment.overrideStore = []() -> const SystemIconOverrideStore& { return SystemIconService::overrideStore(); };
  environment.runOnMain = [](std::function<void()> work) { platform::MainExecutor::shared().post(std::move(work)); };
  // Leads to the overload without an environment argument, which builds a new
  // ApplicationIconRestoreEnvironment per call; a walk over three candidates therefore builds
  // three.
  environment.restoreApplicationIcon = [](bool allows, std::shared_ptr<SystemIconBoolCompletion> completion,
                                          const std::string& bundleIdentifier, const std::string& applicationURL,
                                          bool handlesHelperApproval, const SystemIconRefreshDisposition& refresh) {
    SystemIconService::restoreApplicationIcon(allows, std::move(completion), bundleIdentifier, applicationURL,
                                              handlesHelperApproval, refresh);
  };
  return environment;
}

namespace SystemIconService {

// The added environment argument selects the longer overload, so this is no recursion. The same
// pattern holds for the wrappers below.
void handleHelperRestoreReply(RestoreResult reply, std::function<void(RestoreResult)> continuation,
                              const std::string& bundleIdentifier, bool isExplicit, const std::string& applicationURL,
                              const std::string& expectedTargetGenerationIdentifier,
                              PrivilegedHelperRegistrationPolicy policy) {
  handleHelperRestoreReply(HelperRestoreReplyEnvironment::live(), std::move(reply), std::move(continuation),
                           bundleIdentifier, isExplicit, applicationURL, expectedTargetGenerationIdentifier, policy);
}

void restoreApplicationIcon(bool allowsPrivilegedHelperRegistration,
                            std::shared_ptr<SystemIconBoolCompletion> completion, const std::string& bundleIdentifier,
                            const std::string& applicationURL, bool handlesHelperApproval,
                            const SystemIconRefreshDisposition& refreshDisposition) {
  restoreApplicationIcon(ApplicationIconRestoreEnvironment::live(), allowsPrivilegedHelperRegistration,
                         std::move(completion), bundleIdentifier, applicationURL, handlesHelperApproval,
                         refreshDisposition);
}

// The temporary environment dies when this call returns; the longer overload has by then copied it
// into its queued task.
void prepareRestoreAllSavedIcons(std::function<void(PreparedInventory)> completion) {
  prepareRestoreAllSavedIcons(RestoreAllEnvironment::live(), std::move(completion));
}

// Here too the temporary environment is safe to pass by reference, because the walk stores its own
// copy before anything is queued.
void restorePreparedSavedIcons(SystemIconOverrideRestoreInventory inventory, bool showsErrors,
                               bool allowsPrivilegedHelperRegistration, SystemIconRefreshDisposition refreshDisposition,
                               std::function<void(SystemIconRestoreAllResult)> completion) {
  restorePreparedSavedIcons(RestoreAllEnvironment::live(), std::move(inventory), showsErrors,
                            allowsPrivilegedHelperRegistration, std::move(refreshDisposition), std::move(completion));
}

// Turns the variant of the callback form into a return value or an exception.
QCoro::Task<SystemIconOverrideRestoreInventory> prepareRestoreAllSavedIcons() {
  CallbackAwaitable<PreparedInventory>::Start prepare = [](std::function<void(PreparedInventory)> resume) {
    // One argument picks the callback overload; the coroutine of the same name takes none.
    prepareRestoreAllSavedIcons(std::move(resume));
  };
  PreparedInventory prepared = co_await CallbackAwaitable<PreparedInventory>(std::move(prepare));
  // Thrown only after the resumption, so the error surfaces where the caller awaits the task and
  // not on the service queue. Past this line the variant holds the inventory, which makes the
  // std::get below valid.
  if (auto* error = std::get_if<platform::Error>(&prepared)) throw platform::ErrorException(*error);
  co_return std::get<SystemIconOverrideRestoreInventory>(std::move(prepared));
}

// Takes its parameters by value so that they live in the coroutine frame, where the lambda below
// can refer to them during the suspension.
QCoro::Task<SystemIconRestoreAllResult> restorePreparedSavedIcons(SystemIconOverrideRestoreInventory inventory,
                                                                  bool showsErrors,
                                                                  bool allowsPrivilegedHelperRegistration,
                                                                  SystemIconRefreshDisposition refreshDisposition) {
  // Capturing by reference is enough because the lambda runs inside await_suspend, while the frame
  // is alive. It must run only once: it moves the inventory and the disposition out of the
  // parameters, so a second run would find them moved from.
  CallbackAwaitable<SystemIconRestoreAllResult>::Start restore =
      [&](std::function<void(SystemIconRestoreAllResult)> resume) {
        restorePreparedSavedIcons(std::move(inventory), showsErrors, allowsPrivilegedHelperRegistration,
                                  std::move(refreshDisposition), std::move(resume));
      };
  // No error branch is needed, as failed candidates arrive inside the result's failures list.
  co_return co_await CallbackAwaitable<SystemIconRestoreAllResult>(std::move(restore));
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
