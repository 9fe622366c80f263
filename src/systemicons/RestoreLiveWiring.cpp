// The restore entries wired to the shared objects of the running application: the system-icons and bridge
// queues, the override registry and marker store, the helper client, the approval coordinator, the desktop
// refresh coordinator and the outcome report on the main thread.
#include <coroutine>
#include <exception>
#include <filesystem>

#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "systemicons/ApplicationIconRestore.h"
#include "systemicons/ApplicationIdentity.h"
#include "systemicons/CacheEntryPreparation.h"
#include "systemicons/GuardedBridgeCalls.h"
#include "systemicons/HelperApprovalSettings.h"
#include "systemicons/HelperRestoreReply.h"
#include "systemicons/OverrideStore.h"
#include "systemicons/RestoreAllPreparation.h"
#include "systemicons/SystemIconService.h"

namespace quillet::systemicons {

namespace {

// Resumes a coroutine with the value that a callback-style entry delivers on the main thread.
template <class T>
class CallbackAwaitable final {
 public:
  using Start = std::function<void(std::function<void(T)>)>;
  // Takes only the function that starts the work; nothing runs until the object is awaited.
  explicit CallbackAwaitable(Start start) : start_(std::move(start)) {}
  // Always suspends, because the value can only come through the callback that await_suspend hands
  // out.
  bool await_ready() const noexcept { return false; }
  // Runs the start function once the coroutine is suspended, so resuming is already legal even if
  // the callback fires before start_ returns. The callback has to fire exactly once: without it
  // the coroutine stays suspended for good, and a second call would resume a coroutine that has
  // moved on.
  void await_suspend(std::coroutine_handle<> continuation) {
    // Capturing this works because the awaitable is a temporary of the co_await expression and
    // lives in the suspended coroutine's frame until the value is taken.
    start_([this, continuation](T value) {
      // The value has to be stored before resume(), since await_resume reads it at once on the
      // same call stack.
      value_.emplace(std::move(value));
      continuation.resume();
    });
  }
  // Moves the result out without checking the optional, relying on the callback having filled it
  // before resuming.
  T await_resume() { return std::move(*value_); }

 private:
  Start start_;
  // Empty until the callback fires; an optional also spares T from needing a default constructor.
  std::optional<T> value_;
};

}  // namespace

// Gathers the shared objects that handling a helper reply needs. The queues are held as plain
// pointers to objects owned elsewhere, so they must outlive every environment made here.
HelperRestoreReplyEnvironment HelperRestoreReplyEnvironment::live() {
  HelperRestoreReplyEnvironment environment;
  environment.serviceQueue = &SystemIconService::systemIconQueue();
  environment.bridgeQueue = &SystemIconService::bridgeQueue();
  environment.overrides = liveOverrideRegistry();
  // Aliasing constructor with an empty owner: the pointer refers to the service's store but holds
  // no reference count and never deletes it. An ordinary shared_ptr around that address would try
  // to free the store when the last copy went away.
  environment.markerStore = std::shared_ptr<const SystemIconReapplyMarkerStore>(
      std::shared_ptr<const SystemIconReapplyMarkerStore>(), &SystemIconService::reapplyMarkerStore());
  environment.systemVersion = sharedLiveRole(liveSystemVersion());
  environment.generations = sharedLiveRole(liveTargetGenerations());
  environment.renderer = sharedLiveRole(liveStoreUnitRendering());
  environment.helper = liveHelperRestoreRequests();
  environment.applicationDisplayName = platform::MainBundle::displayName();
  return environment;
}

// Builds the environment for restoring one application's icon. Most entries are lambdas that look
// up the service or helper manager when called, so state such as approval activity is read at that
// moment and not frozen here.
ApplicationIconRestoreEnvironment ApplicationIconRestoreEnvironment::live() {
  ApplicationIconRestoreEnvironment environment;
  // Has to come first: the queue, override store, marker store, generation lookup and display name
  // below are taken from it, so the restore and the handling of its reply work on the same
  // objects.
  environment.replyEnvironment = HelperRestoreReplyEnvironment::live();
  environment.serviceQueue = environment.replyEnvironment.serviceQueue;
  // The explicit reference return type matters, as a deduced one would drop the reference and
  // return a copy of the store. The registry handle is captured by value because the local
  // environment is gone by the time this runs.
  environment.overrideStore = [overrides = environment.replyEnvironment.overrides]() -> const SystemIconOverrideStore& {
    return overrides->overrideStore();
  };
  environment.markerStore = environment.replyEnvironment.markerStore;
  // Uses the same generations object as the reply environment, so an identifier taken before the
  // restore is comparable with one looked up when the reply is handled.
  environment.targetGenerationIdentifier = [generations = environment.replyEnvironment.generations](
                                               const std::string& applicationURL, const std::string& bundleIdentifier) {
    return generations->generationIdentifier(applicationURL, bundleIdentifier);
  };
  environment.applicationDisplayName = environment.replyEnvironment.applicationDisplayName;
  environment.approvalCycleActive = [] { return SystemIconService::approvalActivity().isActive(); };
  environment.acquireOperationLease = [](const std::string& bundleIdentifier) {
    return SystemIconService::acquireOperationLease(bundleIdentifier);
  };
  environment.endBundleOperation = [](const std::string& bundleIdentifier) {
    SystemIconService::endBundleOperation(bundleIdentifier);
  };
  // The application location travels as a string through this environment and becomes a filesystem
  // path only here, at the helper manager's boundary.
  environment.restore = [](const std::string& bundleIdentifier, const std::string& generation,
                           const std::string& applicationURL, PrivilegedHelperRegistrationPolicy policy,
                           std::function<void(RestoreResult)> completion) {
    PrivilegedHelperManager::shared().restore(bundleIdentifier, generation, std::filesystem::path(applicationURL), policy,
                                              std::move(completion));
  };
  environment.verifiedHelperFingerprint = [](std::function<void(std::optional<std::string>)> completion) {
    PrivilegedHelperManager::shared().verifiedHelperFingerprint(std::move(completion));
  };
  // The retry argument is itself asynchronous: it receives a callback and reports its success as a
  // bool through it. The coordinator's enqueue result is passed back to the caller unchanged.
  environment.submitPendingOperation = [](const std::string& key, const std::string& token,
                                          std::function<void(std::function<void(bool)>)> retry,
                                          std::function<void(bool)> completion) {
    return SystemIconService::approvalCoordinator().enqueue(key, token, std::move(retry), std::move(completion));
  };
  environment.openHelperApprovalSettings = [] { SystemIconService::openHelperApprovalSettings(); };
  environment.enqueueDesktopRefresh = [](std::vector<SystemIconRefreshTarget> targets,
                                         std::shared_ptr<SystemIconRefreshCompletion> completion) {
    SystemIconService::enqueueDesktopRefresh(std::move(targets), std::move(completion));
  };
  environment.runOnMain = [](std::function<void()> work) { platform::MainExecutor::shared().post(std::move(work)); };
  environment.reportOutcome = [](const std::optional<std::string>& applicationURL, const RestoreResult& result,
                                 const std::shared_ptr<SystemIconBoolCompletion>& completion) {
    SystemIconService::reportOutcomeOnMainActor(applicationURL, result, completion);
  };
  return environment;
}

// Environment for restoring all saved icons. It does not restore icons itself but hands each
// application to the single-application entry.
RestoreAllEnvironment RestoreAllEnvironment::live() {
  RestoreAllEnvironment environment;
  environment.serviceQueue = &SystemIconService::systemIconQueue();
  environment.overrideStore = []() -> const SystemIconOverrideStore& { return SystemIconService::overrideStore(); };
  environment.runOnMain = [](std::function<void()> work) { platform::MainExecutor::shared().post(std::move(work)); };
  // Picks the overload without an environment argument, defined below, so each application
  // restored this way gets a freshly built ApplicationIconRestoreEnvironment.
  environment.restoreApplicationIcon = [](bool allows, std::shared_ptr<SystemIconBoolCompletion> completion,
                                          const std::string& bundleIdentifier, const std::string& applicationURL,
                                          bool handlesHelperApproval, const SystemIconRefreshDisposition& refresh) {
    SystemIconService::restoreApplicationIcon(allows, std::move(completion), bundleIdentifier, applicationURL,
                                              handlesHelperApproval, refresh);
  };
  return environment;
}

namespace SystemIconService {

// Same name as the function it calls; the leading environment argument selects the other overload,
// so this does not recurse. The other callback-style entries below follow the same pattern.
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

// Delivers either an inventory or an error through the completion; the coroutine form below turns
// the error into an exception.
void prepareRestoreAllSavedIcons(std::function<void(PreparedInventory)> completion) {
  prepareRestoreAllSavedIcons(RestoreAllEnvironment::live(), std::move(completion));
}

void restorePreparedSavedIcons(SystemIconOverrideRestoreInventory inventory, bool showsErrors,
                               bool allowsPrivilegedHelperRegistration, SystemIconRefreshDisposition refreshDisposition,
                               std::function<void(SystemIconRestoreAllResult)> completion) {
  restorePreparedSavedIcons(RestoreAllEnvironment::live(), std::move(inventory), showsErrors,
                            allowsPrivilegedHelperRegistration, std::move(refreshDisposition), std::move(completion));
}

// Coroutine form for callers that prefer co_await: returns the inventory, or throws
// platform::ErrorException when preparation reports an error.
QCoro::Task<SystemIconOverrideRestoreInventory> prepareRestoreAllSavedIcons() {
  // Passing one argument selects the callback overload above, not this coroutine.
  PreparedInventory prepared = co_await CallbackAwaitable<PreparedInventory>(
      [](std::function<void(PreparedInventory)> resume) { prepareRestoreAllSavedIcons(std::move(resume)); });
  // The error must be checked first, because std::get on the next line would otherwise throw
  // bad_variant_access and lose the reason.
  if (auto* error = std::get_if<platform::Error>(&prepared)) throw platform::ErrorException(*error);
  co_return std::get<SystemIconOverrideRestoreInventory>(std::move(prepared));
}

// The parameters are taken by value so that they are stored in the coroutine frame and survive the
// suspension.
QCoro::Task<SystemIconRestoreAllResult> restorePreparedSavedIcons(SystemIconOverrideRestoreInventory inventory,
                                                                  bool showsErrors,
                                                                  bool allowsPrivilegedHelperRegistration,
                                                                  SystemIconRefreshDisposition refreshDisposition) {
  // Hands the result through as delivered, with no error case to unpack as in the preparation
  // above.
  co_return co_await CallbackAwaitable<SystemIconRestoreAllResult>(
      [&](std::function<void(SystemIconRestoreAllResult)> resume) {
        // The by-reference captures point into the coroutine frame. Moving from them is fine
        // because the start function runs only once per await.
        restorePreparedSavedIcons(std::move(inventory), showsErrors, allowsPrivilegedHelperRegistration,
                                  std::move(refreshDisposition), std::move(resume));
      });
}

}  // namespace SystemIconService

}  // namespace quillet::systemicons
