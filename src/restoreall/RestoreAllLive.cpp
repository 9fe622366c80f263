// The production services of the Restore All controller, and the store probe that runs off the main actor.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "finder/FinderIconBackupLock.h"
#include "finder/IconManager.h"
#include "library/StoreLockGate.h"
#include "platform/NotificationCenter.h"
#include "restoreall/IconRestoreAllController.h"
#include "rules/AppearancePersistence.h"
#include "systemicons/helperclient/ApplicationFinderLayerMutationExecutor.h"
#include "systemicons/helperclient/ApplicationIdentity.h"
#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/restore/HelperLaunchPreparation.h"
#include "systemicons/support/OverrideStore.h"
#include "systemicons/apply/SystemIconService.h"

namespace quillet::restoreall {

namespace {

using InventoryItems = std::vector<contract::QuilletHelperTransactionInventoryItem>;

// Turns the manager's pair of optionals into the single variant that the controller and the probe
// expect. Items win if both are present, so an error counts only when there are no items.
void liveInventory(systemicons::PrivilegedHelperRegistrationPolicy policy,
                   std::function<void(HelperInventoryResult)> completion) {
  systemicons::PrivilegedHelperManager::shared().inventoryTransactions(
      policy, [completion = std::move(completion)](std::optional<InventoryItems> items,
                                                   std::optional<platform::Error> error) {
        if (items) {
          completion(std::move(*items));
        } else {
          // With neither items nor an error, a blank error is delivered, so the receiver sees a
          // failure and does not take it for an empty inventory.
          completion(error ? std::move(*error) : platform::Error{"orvex.Quillet.PrivilegedHelper", 0, {}, ""});
        }
      });
}

}  // namespace

// Fills the controller's table of callbacks with the real services. The lambdas capture what they
// need by value (home, paths, the bundle identifier, the icon manager's shared pointer), so they
// stay usable after the reference parameters of this function are gone.
IconRestoreAllController::Dependencies IconRestoreAllController::Dependencies::live(
    std::shared_ptr<platform::UserDefaults> defaults, std::shared_ptr<IconRestoreAllPlanStore> planStore,
    std::shared_ptr<finder::FinderIconBackupStore> finderBackupStore, std::shared_ptr<finder::IconManager> iconManager,
    std::function<rules::IconTargetClassifier()> makeClassifier, const std::optional<std::string>& bundleIdentifier,
    const platform::Paths& paths, const std::filesystem::path& homeDirectory) {
  Dependencies d;
  d.defaults = std::move(defaults);
  d.planStore = std::move(planStore);
  d.finderBackupStore = std::move(finderBackupStore);
  // Normalized once, then copied into both callbacks that look up an application, so they work
  // from the same home directory text.
  const std::string home = homeDirectory.lexically_normal().string();

  d.prepareRestoreAllSavedIcons = [] { return systemicons::SystemIconService::prepareRestoreAllSavedIcons(); };
  d.restorePreparedSavedIcons = [](const systemicons::SystemIconOverrideRestoreInventory& inventory,
                                   bool showsErrors, bool allowsRegistration,
                                   const finder::SystemIconRefreshDisposition& disposition) {
    return systemicons::SystemIconService::restorePreparedSavedIcons(inventory, showsErrors, allowsRegistration,
                                                                     disposition);
  };
  d.savedRestoreInventory = [] { return systemicons::SystemIconService::savedRestoreInventory(); };
  d.makeRefreshBatch = [] { return finder::SystemIconRefreshBatch::make(); };
  d.allowNewApprovalCycle = [] { systemicons::SystemIconApprovalCoordinator::shared().allowNewCycleIfIdle(); };

  d.prepareHelper = [](bool registrationAllowed, HelperCompletion completion) {
    systemicons::SystemIconService::scheduleOnBridgeQueue(registrationAllowed, std::move(completion));
  };
  d.inventoryTransactions = liveInventory;
  d.restoreTransaction = [](const std::string& bundleIdentifier, const std::string& generation,
                            const std::optional<std::filesystem::path>& applicationURL, RegistrationPolicy policy,
                            HelperCompletion completion) {
    systemicons::PrivilegedHelperManager::shared().restore(bundleIdentifier, generation, applicationURL, policy,
                                                            std::move(completion));
  };
  d.abortFinderLayerMutation = [](const std::filesystem::path& applicationURL, const std::string& bundleIdentifier,
                                  const std::string& generation, RegistrationPolicy policy,
                                  HelperCompletion completion) {
    systemicons::PrivilegedHelperManager::shared().performApplicationFinderLayerMutation(
        systemicons::QuilletApplicationFinderLayerMutationKind::abort, applicationURL, bundleIdentifier, generation,
        policy, std::move(completion));
  };
  d.helperApplicationPath = [](const std::optional<std::filesystem::path>& applicationURL) {
    return systemicons::PrivilegedHelperManager::shared().helperApplicationPath(applicationURL);
  };
  // Also copied into the probe's services below, so it must stay callable without a controller.
  d.isHelperEnabled = [] { return systemicons::PrivilegedHelperManager::shared().isHelperEnabled(); };
  d.resolveInstalledApplicationTarget = [home, paths](const std::string& applicationPath,
                                                      const std::string& bundleIdentifier) {
    return systemicons::resolveInstalledApplicationTarget(applicationPath, bundleIdentifier, home, paths);
  };
  d.targetGenerationIdentifier = [home, paths](const std::string& applicationPath, const std::string& bundleIdentifier) {
    return systemicons::SystemIconService::targetGenerationIdentifier(applicationPath, bundleIdentifier, home, paths);
  };

  // The factory runs on every call, so each target is classified by a newly made classifier and
  // not by one kept since this table was built.
  d.classify = [makeClassifier = std::move(makeClassifier)](const std::string& path) {
    return makeClassifier().classify(path, {}, true);
  };
  // Only the batch of the disposition is handed on. The captured shared pointer keeps the icon
  // manager alive for as long as this callback exists.
  d.restoreIcon = [iconManager](const std::string& path, const std::optional<std::string>& bundleIdentifier,
                                finder::SystemIconRefreshDisposition disposition, HelperCompletion completion) {
    iconManager->restoreIcon(path, false, true, bundleIdentifier, false, disposition.batch,
                             finder::IconManager::ResultCompletion(std::move(completion)));
  };
  d.invalidateCachedImages = [iconManager](const std::string& path) { iconManager->invalidateCachedImages(path); };
  d.postRefreshFolderIcons = [](const std::vector<std::string>& changedItems) {
    platform::NotificationCenter::defaultCenter().post("RefreshFolderIcons",
                                                       nlohmann::json{{"changedItems", changedItems}});
  };

  d.loadSavedAppearance = [bundleIdentifier, paths] {
    // Read by the audit on the main thread: another process's hold of the lock is not waited for.
    library::StoreLockNoWaitScope mainThread;
    // The scope object above must be declared before the load and live until it returns, or the
    // load would wait for the lock as usual. An exception from here reaches the audit, which
    // reports it as a message.
    rules::AppearancePersistence persistence(rules::AppearancePersistence::defaultDirectoryURL(bundleIdentifier, paths));
    return persistence.load();
  };

  // The probe gets its own set of services, with a separate backup store object, and no
  // controller. inventoryTimeout is not set here, so it keeps the value that ProbeServices starts
  // with.
  ProbeServices probe;
  probe.finderBackupStore = std::make_shared<finder::FinderIconBackupStore>(
      finder::FinderIconBackupStore::defaultDirectoryURL(bundleIdentifier, paths));
  probe.restoreInventory = [] { return systemicons::SystemIconService::overrideStore().restoreInventory(); };
  probe.isHelperEnabled = d.isHelperEnabled;
  probe.inventoryTransactions = liveInventory;
  // Captures the services by value, so the probe can run on another thread after this function has
  // returned.
  d.probeIndexedStoreWork = [probe] { return IconRestoreAllController::probeIndexedStoreWork(probe); };
  return d;
}

// Answers whether a Restore All could still have work, and leans towards true: any store that
// cannot be read, a helper error or a timeout counts as work. False needs an empty override
// inventory, no active backups, and a helper that is either disabled or answers with an empty
// list. It blocks the calling thread for up to inventoryTimeout.
bool IconRestoreAllController::probeIndexedStoreWork(const ProbeServices& services) {
  systemicons::SystemIconOverrideRestoreInventory inventory;
  try {
    inventory = services.restoreInventory();
  } catch (...) {
    return true;
  }
  std::size_t backups = 0;
  try {
    // The count is taken inside the lock and only the number leaves it. Failing to get the lock
    // ends in the same answer as failing to read the store.
    finder::withFinderIconBackupLock(*services.finderBackupStore,
                                     [&] { backups = services.finderBackupStore->activeBackupCandidates().size(); });
  } catch (...) {
    return true;
  }
  // The local stores are judged first, so the helper is asked only when they are empty. Saved
  // identifiers that could not be resolved count as work too.
  if (backups > 0 || !inventory.candidates.empty() || !inventory.unresolvedBundleIdentifiers.empty()) return true;
  if (!services.isHelperEnabled()) return false;

  // The helper's inventory; the completion may come on any thread, or (a stuck helper) not in time.
  struct Wait {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<HelperInventoryResult> result;
  };
  // Shared between this function and the completion. After a timeout this function returns, and a
  // late completion still writes into live memory because it holds its own reference.
  const auto wait = std::make_shared<Wait>();
  services.inventoryTransactions(RegistrationPolicy::requireEnabled, [wait](HelperInventoryResult result) {
    {
      std::lock_guard lock(wait->mutex);
      // Only the first delivery is kept; a second one must not replace a result that the waiting
      // thread may already be reading.
      if (wait->result) return;
      wait->result.emplace(std::move(result));
    }
    wait->ready.notify_all();
  });
  // Taken only after the request was made, so a completion that runs at once on this thread can
  // lock the mutex without deadlock.
  std::unique_lock lock(wait->mutex);
  // The predicate is checked before waiting, so a result delivered earlier is not missed, and a
  // spurious wake-up does not end the wait. It gives false only if there is still no result when
  // the time is up.
  if (!wait->ready.wait_for(lock, services.inventoryTimeout, [&] { return wait->result.has_value(); })) return true;
  if (std::holds_alternative<platform::Error>(*wait->result)) return true;
  return !std::get<InventoryItems>(*wait->result).empty();
}

}  // namespace quillet::restoreall
