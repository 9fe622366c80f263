/*
 * Turns the icon service's asynchronous completions into blocking calls that return a value or
 * throw, and starts a self-test mode on the thread it needs. A call that waits shares an Answer
 * with the service's completion: the completion delivers into it, and await reads the future on
 * the calling side. The work itself goes to the service's queue or the main executor, so a caller
 * on the main thread would hold up the very answer it waits for. The run thread builds its own
 * dependencies and keeps them for the length of the run.
 */
#include "maintenance/SystemIconRuntimeEntry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <qcoro/qcorotask.h>

#include "finder/FinderIconMetadata.h"
#include "finder/IconManager.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/iconservices/SimulatedIconServices.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/restore/ApplicationIconRestore.h"
#include "systemicons/support/GuardedBridgeCalls.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::maintenance::QuilletSystemIconRuntime {
namespace {

using Result = std::optional<platform::Error>;

// One answer of the service, delivered once from whichever thread completes.
template <class T>
struct Answer {
  // Holds either a value or an error. The error travels as plain data and becomes an exception in
  // await, on the waiting thread.
  std::promise<std::pair<std::optional<T>, Result>> promise;
  // Setting a promise twice throws, so a second completion is dropped here and the first answer
  // stands.
  std::once_flag once;
  void deliver(std::optional<T> value, Result error) {
    std::call_once(once, [&] { promise.set_value({std::move(value), std::move(error)}); });
  }
};

// Blocks for at most the limit, then returns the value or throws the delivered error. An answer
// without an error must carry a value, because the value is dereferenced unchecked.
template <class T>
T await(std::future<std::pair<std::optional<T>, Result>> future, std::chrono::seconds limit, const char* what) {
  // Giving up here does not cancel the service's work. The completion still owns the shared
  // Answer, so a late delivery has a promise to write to.
  if (future.wait_for(limit) != std::future_status::ready)
    throwRuntimeError(std::string("The system icon service did not finish the ") + what + " within " +
                      std::to_string(limit.count()) + " seconds.");
  auto [value, error] = future.get();
  if (error) throw platform::ErrorException(*error);
  return std::move(*value);
}

platform::Error iconManagerError(const std::string& message) { return finder::IconManager::makeError(message); }

// Rethrows the captured exception to sort it by type. An ErrorException keeps its own error,
// domain and code included; anything else is reduced to a runtime error with a text.
platform::Error errorOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::ErrorException& carried) {
    return carried.error();
  } catch (const std::exception& other) {
    return runtimeError(other.what());
  } catch (...) {
    return runtimeError("The system icon service failed.");
  }
}

// The Finder custom icon would hide what the service installed: an apply is only a success without one.
Result checkNoFinderCustomIconMask(const std::string& applicationPath) {
  try {
    // Only the last path component without its extension is named, so a path ending in Sample.app
    // gives "Sample".
    if (finder::FinderIconMetadata::inspect(applicationPath).hasCustomIcon)
      return iconManagerError(std::filesystem::path(applicationPath).stem().string() +
                              " still has a Finder custom icon that masks IconServices changes. Restore that custom "
                              "icon, then apply the theme again.");
  } catch (...) {
    // An inspection that fails counts as a failed apply, since the absence of a mask was not
    // shown.
    return errorOf(std::current_exception());
  }
  return std::nullopt;
}

// Awaits the saved inventory on the main thread and hands it over.
QCoro::Task<void> deliverInventory(std::shared_ptr<Answer<systemicons::SystemIconOverrideRestoreInventory>> answer) {
  // Both ways out deliver an answer. An exception left inside the coroutine would keep the waiting
  // thread blocked until its limit.
  try {
    auto inventory = co_await systemicons::SystemIconService::savedRestoreInventory();
    answer->deliver(std::move(inventory), std::nullopt);
  } catch (...) {
    answer->deliver(std::nullopt, errorOf(std::current_exception()));
  }
}

std::string lowerCased(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

void bindSystemIconServiceCalls(RuntimeServices& services, const RuntimeHost& host, std::chrono::seconds requestLimit) {
  // Copied out as text so that the bound functions do not refer to the host after this call
  // returns.
  const std::string targetPath = host.targetURL().string();

  services.applyReplacement = [targetPath, requestLimit](const std::filesystem::path& imageURL) {
    std::optional<std::string> bundle;
    // A classifier that throws and one that finds no identifier end alike: bundle stays empty and
    // the next check throws a single error.
    try {
      bundle = rules::IconTargetClassifier::standard().applicationGeneration(targetPath, kTargetBundleIdentifier).first;
    } catch (...) {
    }
    if (!bundle) throw platform::ErrorException(iconManagerError("The selected item is not a valid application bundle."));
    // Shared by this frame and the completion, so it outlives the frame if await times out first.
    auto answer = std::make_shared<Answer<bool>>();
    auto future = answer->promise.get_future();
    auto completion = std::make_shared<systemicons::SystemIconBoolCompletion>(
        [answer, targetPath](Result result) {
          // The mask is looked for only after the service reports success, so an error of the
          // service itself is passed on unchanged.
          if (!result) result = checkNoFinderCustomIconMask(targetPath);
          answer->deliver(result ? std::nullopt : std::optional<bool>(true), result);
        },
        false, "Apply " + *bundle);
    // The queued task captures copies alone, since it may still be waiting or running after the
    // calling frame has gone.
    systemicons::SystemIconService::systemIconQueue().async(
        [bundleIdentifier = *bundle, completion, image = imageURL.string(), targetPath] {
          systemicons::SystemIconService::applyApplicationIcon(bundleIdentifier, false, completion, image, std::nullopt,
                                                               std::nullopt, targetPath,
                                                               systemicons::SystemIconRefreshDisposition::immediate(),
                                                               true);
        });
    // The delivered true is ignored; failure and timeout reach the caller as exceptions.
    await(std::move(future), requestLimit, "apply");
  };

  services.restoreReplacement = [targetPath, requestLimit] {
    std::optional<std::string> bundle;
    try {
      bundle = rules::IconTargetClassifier::standard().applicationGeneration(targetPath, kTargetBundleIdentifier).first;
    } catch (...) {
    }
    // The identity is classified again at restore time instead of being kept from the apply, so a
    // target that changed in between is noticed before the service is called.
    if (!bundle) throw platform::ErrorException(iconManagerError("The selected application identity changed."));
    auto answer = std::make_shared<Answer<bool>>();
    auto future = answer->promise.get_future();
    auto completion = std::make_shared<systemicons::SystemIconBoolCompletion>(
        [answer](Result result) { answer->deliver(result ? std::nullopt : std::optional<bool>(true), result); },
        false, "Restore " + *bundle);
    systemicons::SystemIconService::systemIconQueue().async([bundleIdentifier = *bundle, completion, targetPath] {
      systemicons::SystemIconService::restoreApplicationIcon(false, completion, bundleIdentifier, targetPath, true,
                                                             systemicons::SystemIconRefreshDisposition::immediate());
    });
    await(std::move(future), requestLimit, "restore");
  };

  services.savedRestoreInventory = [requestLimit] {
    using Inventory = systemicons::SystemIconOverrideRestoreInventory;
    auto answer = std::make_shared<Answer<Inventory>>();
    auto future = answer->promise.get_future();
    // The coroutine is made, runs and is released on the main thread, where the service resumes it.
    auto task = std::make_shared<std::optional<QCoro::Task<void>>>();
    // The optional is empty until the main thread fills it, which lets this thread hold the task's
    // storage without creating the coroutine itself.
    platform::MainExecutor::shared().post([answer, task] { task->emplace(deliverInventory(answer)); });
    Inventory inventory = await(std::move(future), requestLimit, "saved icon inventory");
    // The answer is delivered from inside the coroutine, which may not have finished when await
    // returns. Posting the reset destroys it in a later main-thread job, not from this thread in
    // the middle of its last steps.
    platform::MainExecutor::shared().post([task] { task->reset(); });
    return inventory;
  };

  services.removeSavedOverride = [] {
    systemicons::SystemIconService::overrideStore().removeOverride(kTargetBundleIdentifier);
  };
}

RunDependencies liveRunDependencies(const RuntimeHost& host) {
  RunDependencies dependencies;
  dependencies.services = RuntimeServices::live(host);
  // Has to follow the assignment above, which would otherwise overwrite the bound calls with the
  // empty ones of live().
  bindSystemIconServiceCalls(dependencies.services, host, std::chrono::seconds(600));
  dependencies.markerBridge = MarkerBridge::live();
  dependencies.makeRunIdentifier = [] { return lowerCased(platform::makeUUIDString()); };
  return dependencies;
}

void runSystemIconRuntimeMode(Mode mode) {
  // The system root's IconServices (the application opens it at start already; a run without it reports the
  // missing runtime through its checks).
  try {
    platform::iconservices::SimulatedIconServices::openShared();
  } catch (const std::exception&) {
  }
  ::umask(077);
  const RuntimeHost host = RuntimeHost::live();
  if (mode == Mode::renderProbe) runRenderProbe(host, liveTargetIconSource());
  // The run waits for answers that the service delivers on the main thread, so it has a thread of its own.
  std::thread([host, mode] {
    // Host and mode are captured by value because the detached thread outlives the function that
    // started it.
    const RunDependencies dependencies = liveRunDependencies(host);
    // The modes are not separated by else: runSmokeTest must end the process, since a return from
    // it would carry on into runRecovery. The same holds for runRenderProbe above.
    if (mode == Mode::smoke) runSmokeTest(host, dependencies);
    runRecovery(host, dependencies);
  }).detach();
}

}  // namespace quillet::maintenance::QuilletSystemIconRuntime
