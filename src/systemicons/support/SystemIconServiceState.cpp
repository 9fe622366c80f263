/*
 * Gives the system-icon work its process-wide objects and carries calls between the system-icons
 * queue and the main thread. The override store is built on first use behind a lock; the dispatch
 * helpers either block until the main thread has run something or post to it and go on.
 * savedRestoreInventory joins the two sides: it reads the store on the queue and resumes its
 * coroutine from a main-thread task. Outcome reports run on the main thread with an environment
 * built for each report, whose image-cache steps do nothing until setOutcomeImageCache has
 * installed functions.
 */
#include "systemicons/support/SystemIconServiceState.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/FileURL.h"
#include "platform/Logger.h"
#include "platform/MainActor.h"
#include "platform/MainBundle.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "systemicons/support/HelperApprovalSettings.h"
#include "systemicons/support/ProofProgress.h"

namespace quillet::systemicons::SystemIconService {

namespace {

platform::Logger iconsLog() { return platform::Logger(platform::MainBundle::identifierOrFallback(), "icons"); }

// Accepts a file URL or a plain path; text that does not convert as a file URL comes back
// unchanged.
std::string pathOf(const std::string& urlOrPath) {
  if (auto path = platform::pathFromFileURL(urlOrPath)) return *path;
  return urlOrPath;
}

// The lock guards both functions. Readers copy a function out under it and call the copy after
// letting go.
struct ImageCacheHooks {
  std::mutex lock;
  std::function<void(const std::string&)> invalidate;
  std::function<void()> removeAll;
};

// Never destroyed, so a report that still runs while the process exits finds a live mutex.
ImageCacheHooks& imageCacheHooks() {
  static ImageCacheHooks* hooks = new ImageCacheHooks();
  return *hooks;
}

}  // namespace

platform::DispatchQueue& ownershipPrewarmQueue() {
  // Never destroyed: work may still be queued when the process exits.
  static platform::DispatchQueue* queue = new platform::DispatchQueue("orvex.Quillet.system-icons.ownership-prewarm");
  return *queue;
}

const SystemIconReapplyMarkerStore& reapplyMarkerStore() { return sharedReapplyMarkerStore(); }

const SystemIconVerifiedInstallLedger& verifiedInstallLedger() { return sharedVerifiedInstallLedger(); }

SystemIconOverrideStore& overrideStore() {
  static std::mutex lock;
  static std::shared_ptr<SystemIconOverrideStore>* store = nullptr;
  // Held through the whole construction, so two first callers cannot build two stores. It guards
  // only the creation: the returned reference is used after the lock is gone.
  std::lock_guard guard(lock);
  if (!store) {
    // Throws the location error without creating anything; a later call tries again.
    const platform::Paths paths = platform::Paths::fromEnvironment();
    auto defaults =
        std::make_shared<platform::UserDefaults>(platform::MainBundle::identifierOrFallback(), paths.userPreferences());
    store = new std::shared_ptr<SystemIconOverrideStore>(SystemIconOverrideStore::standard(
        paths, std::move(defaults),
        [](const std::string& bundleIdentifier) { return defaultApplicationResolver(bundleIdentifier); },
        platform::MainBundle::identifier()));
  }
  return **store;
}

BundleOperationRegistry& operationRegistry() { return BundleOperationRegistry::shared(); }

SystemIconApprovalActivity& approvalActivity() { return SystemIconApprovalActivity::shared(); }

SystemIconApprovalCoordinator& approvalCoordinator() { return SystemIconApprovalCoordinator::shared(); }

SystemIconDesktopRefreshCoordinator& desktopRefreshCoordinator() { return SystemIconDesktopRefreshCoordinator::shared(); }

void performOnSystemIconQueue(std::function<void()> work) { systemIconQueue().async(std::move(work)); }

// The posted task refers to locals on this stack frame, which is sound only because the caller
// does not leave before done is set.
void syncOnMain(const std::function<void()>& body) {
  platform::MainExecutor& main = platform::MainExecutor::shared();
  // Posting and then waiting on the main thread itself would block the very thread that has to run
  // the task.
  if (main.isMainThread()) {
    body();
    return;
  }
  std::mutex lock;
  std::condition_variable ran;
  bool done = false;
  std::exception_ptr failure;
  main.post([&] {
    try {
      body();
    } catch (...) {
      // Kept for the waiting caller, so the exception neither escapes into the main executor nor
      // skips setting done, which would leave the caller waiting forever.
      failure = std::current_exception();
    }
    // Notified while the lock is held: the waiter cannot get past its wait, and destroy the lock
    // and the condition variable, before notify_one has returned.
    std::lock_guard guard(lock);
    done = true;
    ran.notify_one();
  });
  std::unique_lock guard(lock);
  // The predicate covers a body that finished before the wait began, as well as spurious wake-ups.
  ran.wait(guard, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

platform::Bytes syncOnMainReturningData(const std::function<platform::Bytes()>& body) {
  return syncOnMainReturningObject<platform::Bytes>(body);
}

void withOverrideStoreOnMainActor(const std::function<void(SystemIconOverrideStore&)>& body,
                                  std::function<void(std::optional<platform::Error>)> completion) {
  std::optional<platform::Error> result;
  try {
    body(overrideStore());
  } catch (const std::exception& error) {
    result = errorObject(error);
  }
  // Posted even when the caller is already on the main thread, so the completion does not run
  // inside this call there. The result is copied into the task because this frame may be gone by
  // then.
  platform::MainExecutor::shared().post([completion = std::move(completion), result] {
    if (completion) completion(result);
  });
}

void noteFileSystemChanged(const std::string& fileURL) {
  // The workspace stand-in keeps no cache of what it read from disk, so the notice is all there is to give.
  iconsLog().debug("Workspace notified of a file-system change at {}", {platform::pub(pathOf(fileURL))});
}

namespace {

// The awaiting side of savedRestoreInventory: resumed exactly once from the main thread.
struct InventoryContinuation {
  // Stays empty when the store failed; error is then set instead.
  std::optional<SystemIconOverrideRestoreInventory> inventory;
  std::optional<platform::Error> error;
  std::coroutine_handle<> waiter;
};

// Points at the coroutine's own owner of the continuation and copies it only in await_suspend: the awaiter stays
// trivially destructible (g++ 12 destroys awaiter temporaries with owning members once too often).
struct InventoryAwaiter {
  const std::shared_ptr<InventoryContinuation>* state;
  // Suspends even for a caller on the main thread, because the read itself belongs on the
  // system-icons queue.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) const {
    (*state)->waiter = waiter;
    // The queued work needs its own reference. Once it is queued, the main thread may resume and
    // finish the coroutine before this function returns, which destroys the frame holding both
    // state and this awaiter; nothing after the queueing may touch either.
    std::shared_ptr<InventoryContinuation> shared = *state;
    performOnSystemIconQueue([shared] {
      // Shared by the two functions below: the first fills it on the queue, the second empties it
      // on the main thread. The post between them puts the write before the read.
      auto inventory = std::make_shared<std::optional<SystemIconOverrideRestoreInventory>>();
      withOverrideStoreOnMainActor(
          [inventory](SystemIconOverrideStore& store) { *inventory = store.restoreInventory(); },
          [shared, inventory](std::optional<platform::Error> error) {
            shared->error = std::move(error);
            shared->inventory = std::move(*inventory);
            // Error and inventory are stored first because the coroutine reads them as soon as it
            // resumes. The handle is cleared before the call, since resuming a coroutine twice is
            // undefined behaviour.
            if (auto waiter = std::exchange(shared->waiter, nullptr)) waiter.resume();
          });
    });
  }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<SystemIconOverrideRestoreInventory> savedRestoreInventory() {
  auto state = std::make_shared<InventoryContinuation>();
  InventoryAwaiter awaiter{&state};
  co_await awaiter;
  // Checked before the inventory is dereferenced, which is empty after a failure.
  if (state->error) throw platform::ErrorException(*state->error);
  co_return std::move(*state->inventory);
}

// A report that has already copied the previous function may still call it after this returns, so
// whatever the old functions refer to must outlive such a call.
void setOutcomeImageCache(std::function<void(const std::string&)> invalidate, std::function<void()> removeAll) {
  ImageCacheHooks& hooks = imageCacheHooks();
  std::lock_guard guard(hooks.lock);
  hooks.invalidate = std::move(invalidate);
  hooks.removeAll = std::move(removeAll);
}

// The cache functions are looked up when a step runs, not when the environment is built, so an
// environment made before setOutcomeImageCache still picks up what is installed later.
OutcomeReportingEnvironment liveOutcomeReportingEnvironment() {
  OutcomeReportingEnvironment environment;
  environment.invalidateCachedImages = [](const std::string& url) {
    ImageCacheHooks& hooks = imageCacheHooks();
    std::function<void(const std::string&)> invalidate;
    {
      std::lock_guard guard(hooks.lock);
      invalidate = hooks.invalidate;
    }
    // Called outside the lock, so the function may itself call setOutcomeImageCache without
    // deadlocking.
    if (invalidate) invalidate(url);
  };
  environment.removeAllCachedImages = [] {
    ImageCacheHooks& hooks = imageCacheHooks();
    std::function<void()> removeAll;
    {
      std::lock_guard guard(hooks.lock);
      removeAll = hooks.removeAll;
    }
    if (removeAll) removeAll();
  };
  environment.presentOperationFailure = [](const platform::Error& error) { presentOperationFailure(error); };
  environment.postNotification = [](const std::string& name, const nlohmann::json& userInfo) {
    platform::NotificationCenter::defaultCenter().post(name, userInfo);
  };
  environment.alerts = alertPresenter();
  environment.disableConflictingIconDaemons =
      [](std::function<void(std::optional<std::vector<std::string>>, std::optional<platform::Error>)> completion) {
        PrivilegedHelperManager::shared().disableConflictingIconDaemons(
            PrivilegedHelperRegistrationPolicy::requireEnabled, std::move(completion));
      };
  environment.presentFailureAlert = [](const std::string& message) {
    // The presenter is asked for anew at each alert; with none present, no alert is shown.
    if (auto alerts = alertPresenter()) alerts->runModal(finder::AlertRequest{"Icon Application Failed", message, {"OK"}});
  };
  environment.runOnMain = [](std::function<void()> work) { platform::MainExecutor::shared().post(std::move(work)); };
  environment.applicationDisplayName = platform::MainBundle::displayName();
  const std::string subsystem = platform::MainBundle::identifierOrFallback();
  environment.iconsLog = platform::Logger(subsystem, "icons");
  environment.applicationLog = platform::Logger(subsystem, "application");
  return environment;
}

void reportOutcomeOnMainActor(const std::optional<std::string>& applicationURL, std::optional<platform::Error> result,
                              std::shared_ptr<SystemIconBoolCompletion> completion) {
  // The task owns copies of its arguments, as the caller may return first. The environment is
  // built inside the task, so it is read on the main thread at the time of the report.
  platform::MainExecutor::shared().post([applicationURL, result = std::move(result), completion = std::move(completion)] {
    reportOutcomeOnMainThread(liveOutcomeReportingEnvironment(), applicationURL, result, completion);
  });
}

}  // namespace quillet::systemicons::SystemIconService
