#pragma once
// IconRestoreAllController: the one object through which the application reaches Restore All ("Restore All
// Original Icons"). It publishes what the main window shows (a run going on, the run's status, a pending
// recovery plan, changed icons still held by the indexed stores), answers whether anything can be restored,
// starts a run under the exclusive Restore All lease of the mutation coordinator, and clears a success status a
// few seconds after a run that restored everything.
//
// A run (performRestoreAll) writes a durable recovery plan before it changes anything and removes it only when
// nothing is left behind; every outcome is a Status value, never an exception.
//
// A main-thread QObject: every member function runs on the main executor's thread, and each published value has
// a change signal emitted after the value changed. Only the store probe runs elsewhere, on the global utility
// queue. Build it with make(); tasks hold it weakly or strongly as noted. Everything that reaches other
// subsystems is a Dependencies closure with a production default (live()).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QMetaType>
#include <QObject>
#include <qcoro/qcorotask.h>

#include "categories/CategoryModel.h"
#include "contract/HelperWireRecords.h"
#include "finder/FinderIconBackupStore.h"
#include "finder/SystemIconService.h"
#include "mutations/IconMutationCoordinator.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "restoreall/IconRestoreAllPlan.h"
#include "restoreall/IconRestoreAllPlanBuilder.h"
#include "restoreall/IconRestoreAllPlanStore.h"
#include "restoreall/RestoreAllPorts.h"
#include "platform/Paths.h"
#include "rules/AppearanceSnapshot.h"
#include "rules/IconTargetClassifier.h"
#include "rules/MainActorClock.h"
#include "rulemodel/RuleModel.h"
#include "systemicons/support/DesktopRefresh.h"
#include "systemicons/support/PendingOverrides.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"
#include "systemicons/restore/RestoreAllPreparation.h"

namespace quillet::finder {
class IconManager;
}
namespace quillet::mutations {
class IconActionController;
class ThemeApplicationController;
}  // namespace quillet::mutations

namespace quillet::restoreall {

// The error domain of the items a run keeps for review.
inline constexpr const char* kRestoreAllErrorDomain = "orvex.Quillet.RestoreAll";
inline constexpr std::int64_t kChangedIdentityErrorCode = 2;
inline constexpr std::int64_t kLegacyModifiedPathErrorCode = 3;
// The legacy changed-path lists of earlier versions.
inline constexpr const char* kModifiedFoldersKey = "modifiedFolders";
inline constexpr const char* kModifiedAppsKey = "modifiedApps";

inline constexpr const char* kBusyRefusalMessage =
    "Wait for the current icon change to finish, then try Restore All again.";
inline constexpr const char* kCancelledBeforeStartMessage = "Restore All was cancelled before it started.";

// What the main window shows about the last or current run.
struct IconRestoreAllStatus {
  enum class Kind { preparing, restoring, succeeded, partial, failed };
  Kind kind = Kind::preparing;
  std::int64_t completed = 0;  // restoring
  std::int64_t total = 0;      // restoring, at least 1
  std::int64_t restored = 0;   // succeeded, partial
  std::int64_t failed = 0;     // partial
  std::string message;         // partial, failed

  static IconRestoreAllStatus preparing() { return {Kind::preparing, 0, 0, 0, 0, {}}; }
  static IconRestoreAllStatus restoring(std::int64_t completed, std::int64_t total) {
    return {Kind::restoring, completed, total, 0, 0, {}};
  }
  static IconRestoreAllStatus succeeded(std::int64_t restored) { return {Kind::succeeded, 0, 0, restored, 0, {}}; }
  static IconRestoreAllStatus partial(std::int64_t restored, std::int64_t failed, std::string message) {
    return {Kind::partial, 0, 0, restored, failed, std::move(message)};
  }
  static IconRestoreAllStatus failure(std::string message) { return {Kind::failed, 0, 0, 0, 0, std::move(message)}; }
  bool operator==(const IconRestoreAllStatus&) const = default;
};

// The outcome of retiring the privileged helper's left-over transactions.
struct OrphanRetirementOutcome {
  std::int64_t restoredCount = 0;
  std::vector<systemicons::SystemIconRefreshTarget> refreshTargets;  // inventory order
  std::vector<std::string> failures;                                 // inventory order
  bool operator==(const OrphanRetirementOutcome&) const = default;
};

// Success (the restored item's file path) or the failure.
using DirectTargetRestoreResult = std::variant<std::string, platform::Error>;
// The helper's inventory in its order, or the error.
using HelperInventoryResult =
    std::variant<std::vector<contract::QuilletHelperTransactionInventoryItem>, platform::Error>;
// none: success.
using HelperResult = std::optional<platform::Error>;

class IconRestoreAllController final : public QObject,
                                       public std::enable_shared_from_this<IconRestoreAllController> {
  Q_OBJECT
  Q_PROPERTY(bool isRestoring READ isRestoring NOTIFY isRestoringChanged)
  Q_PROPERTY(std::optional<quillet::restoreall::IconRestoreAllStatus> status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool hasPendingPlan READ hasPendingPlan NOTIFY hasPendingPlanChanged)
  Q_PROPERTY(bool hasIndexedStoreWork READ hasIndexedStoreWork NOTIFY hasIndexedStoreWorkChanged)

 public:
  using Status = IconRestoreAllStatus;
  using Lease = mutations::IconMutationCoordinator::Lease;
  using HelperCompletion = std::function<void(HelperResult)>;
  using RegistrationPolicy = systemicons::PrivilegedHelperRegistrationPolicy;

  struct Dependencies {
    std::shared_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<IconRestoreAllPlanStore> planStore;
    std::shared_ptr<finder::FinderIconBackupStore> finderBackupStore;

    // ---- the run's neighbours ----
    // Waits for the one start-up replay of saved application icons. Absent: nothing to wait for.
    std::function<QCoro::Task<void>()> waitForStartupReapply;
    // Throw platform::ErrorException with the saved-icon registry's error.
    std::function<QCoro::Task<systemicons::SystemIconOverrideRestoreInventory>()> prepareRestoreAllSavedIcons;
    std::function<QCoro::Task<systemicons::SystemIconRestoreAllResult>(
        const systemicons::SystemIconOverrideRestoreInventory& inventory, bool showsErrors,
        bool allowsPrivilegedHelperRegistration, const finder::SystemIconRefreshDisposition& refreshDisposition)>
        restorePreparedSavedIcons;
    std::function<QCoro::Task<systemicons::SystemIconOverrideRestoreInventory>()> savedRestoreInventory;
    // A fresh open refresh batch whose action hands its targets to the Dock and desktop refresh.
    std::function<std::shared_ptr<finder::SystemIconRefreshBatch>()> makeRefreshBatch;
    // Lets a new helper approval cycle start when the approval coordinator is idle.
    std::function<void()> allowNewApprovalCycle;

    // ---- the privileged helper (completions may run on any thread, exactly once) ----
    std::function<void(bool registrationAllowed, HelperCompletion completion)> prepareHelper;
    std::function<void(RegistrationPolicy policy, std::function<void(HelperInventoryResult)> completion)>
        inventoryTransactions;
    std::function<void(const std::string& bundleIdentifier, const std::string& targetGenerationIdentifier,
                       const std::optional<std::filesystem::path>& applicationURL, RegistrationPolicy policy,
                       HelperCompletion completion)>
        restoreTransaction;
    // The Finder-layer "abort" of an application.
    std::function<void(const std::filesystem::path& applicationURL, const std::string& bundleIdentifier,
                       const std::string& targetGenerationIdentifier, RegistrationPolicy policy,
                       HelperCompletion completion)>
        abortFinderLayerMutation;
    std::function<std::string(const std::optional<std::filesystem::path>& applicationURL)> helperApplicationPath;
    std::function<bool()> isHelperEnabled;
    // The installed application at the path with that bundle identifier, or none.
    std::function<std::optional<rules::RuleTarget>(const std::string& applicationPath,
                                                   const std::string& bundleIdentifier)>
        resolveInstalledApplicationTarget;
    // Throws platform::ErrorException.
    std::function<std::string(const std::string& applicationPath, const std::string& bundleIdentifier)>
        targetGenerationIdentifier;

    // ---- items ----
    // The classifier of the current user (no scopes, application bundles as applications). Throws.
    std::function<rules::RuleTarget(const std::string& path)> classify;
    // The Finder restore without alerts, helper registration allowed, nothing forced.
    std::function<void(const std::string& path, const std::optional<std::string>& bundleIdentifier,
                       finder::SystemIconRefreshDisposition refreshDisposition, HelperCompletion completion)>
        restoreIcon;
    std::function<void(const std::string& path)> invalidateCachedImages;
    // Posts "RefreshFolderIcons" with "changedItems".
    std::function<void(const std::vector<std::string>& changedItems)> postRefreshFolderIcons;

    // ---- the audit ----
    // The saved appearance document, read under its lock. Throws.
    std::function<rules::AppearanceSnapshot()> loadSavedAppearance;

    // ---- the probe (runs off the main actor) ----
    std::function<bool()> probeIndexedStoreWork;

    // Absent: the shared coordinator, the shared main executor, a dispatch clock on it.
    mutations::IconMutationCoordinator* coordinator = nullptr;
    platform::MainExecutor* mainExecutor = nullptr;
    std::shared_ptr<rules::MainActorClock> clock;
    // The log subsystem; empty: the running bundle's identifier, or "orvex.Quillet".
    std::string logSubsystem;
    // Reads the saved plan on a worker of the controller (the read may wait for another holder of its lock) and
    // publishes the answer on the main thread; until then isLoadingPlan() holds and hasPendingPlan() is true, as
    // for a plan that could not be read. Otherwise make() reads it.
    bool loadsPlanInBackground = false;

    // The production values over these stores, the standard user defaults, the one icon manager and the
    // classifier of the current user. waitForStartupReapply is left to the composition root.
    static Dependencies live(std::shared_ptr<platform::UserDefaults> defaults,
                             std::shared_ptr<IconRestoreAllPlanStore> planStore,
                             std::shared_ptr<finder::FinderIconBackupStore> finderBackupStore,
                             std::shared_ptr<finder::IconManager> iconManager,
                             std::function<rules::IconTargetClassifier()> makeClassifier,
                             const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths,
                             const std::filesystem::path& homeDirectory);
  };

  static constexpr std::chrono::nanoseconds kSuccessDismissalDelay = std::chrono::seconds(4);

  static std::shared_ptr<IconRestoreAllController> make(Dependencies dependencies);
  ~IconRestoreAllController() override;

  // ---- published ----
  bool isRestoring() const { return isRestoring_; }
  const std::optional<Status>& status() const { return status_; }
  bool hasPendingPlan() const { return hasPendingPlan_; }
  bool hasIndexedStoreWork() const { return hasIndexedStoreWork_; }
  // True while a background read of the saved plan runs (hasPendingPlanChanged, if the answer differs, and
  // planLoadingChanged when it ends).
  bool isLoadingPlan() const { return isLoadingPlan_; }

  // ---- held ----
  const std::shared_ptr<platform::UserDefaults>& defaults() const { return d_.defaults; }
  const std::shared_ptr<IconRestoreAllPlanStore>& planStore() const { return d_.planStore; }
  const std::shared_ptr<finder::FinderIconBackupStore>& finderBackupStore() const { return d_.finderBackupStore; }
  bool hasPendingSuccessDismissal() const { return successDismissal_ && !successDismissal_->isCancelled(); }

  // ---- what the main window calls ----
  // Starts Restore All after the user confirmed it; refuses (status failed) while anything else changes icons.
  void beginRestoreAll(const std::shared_ptr<rules::AppearanceStore>& appearanceStore,
                       const std::shared_ptr<categories::CategoryIconController>& categoryController,
                       const mutations::IconActionController& iconActions,
                       const mutations::ThemeApplicationController& themeActions);
  // The same over the ports; otherBusy: the item actions or the theme controller are changing icons.
  void beginRestoreAll(std::shared_ptr<RestoreAllAppearance> appearance, std::shared_ptr<RestoreAllCategories> categories,
                       bool otherBusy);
  // Reads memory and user defaults only.
  bool hasRestorableWork(const rules::AppearanceStore& appearanceStore,
                         const categories::CategoryIconController& categoryController) const;
  bool hasRestorableWork(const RestoreAllAppearance& appearance, const RestoreAllCategories& categories) const;
  // Probes the stores on the utility queue and publishes the answer; the last one to finish wins.
  QCoro::Task<void> refreshIndexedStoreWork();
  // True from the moment a refresh is started or scheduled (a successful run schedules one) until it has
  // published its answer: whoever owns the controller waits for this before letting the probe's world go.
  bool isRefreshingIndexedStoreWork() const { return indexedStoreRefreshes_ > 0; }
  // Nothing while a run goes on; otherwise cancels a pending dismissal and clears the status.
  void dismissStatus();

  // ---- the run and its parts (main actor) ----
  QCoro::Task<void> runRestoreAllUnderLease(Lease lease, std::shared_ptr<RestoreAllAppearance> appearance,
                                            std::shared_ptr<RestoreAllCategories> categories);
  // The coroutines below take their arguments by reference: every caller awaits them at once and keeps the
  // arguments alive until they return (temporaries made inside an await expression are not safe with the
  // compiler this project builds with).
  QCoro::Task<void> performRestoreAll(const std::shared_ptr<RestoreAllAppearance>& appearance,
                                      const std::shared_ptr<RestoreAllCategories>& categories);
  // The paths of "modifiedFolders" then "modifiedApps": absolute, not "/", each once, in first-seen order.
  std::vector<std::string> legacyModifiedPaths() const;
  QCoro::Task<HelperInventoryResult> helperInventory(RegistrationPolicy policy);
  void scheduleSuccessDismissal();

  // Direct targets.
  QCoro::Task<DirectTargetRestoreResult> restoreDirectTarget(
      const IconRestoreAllDirectTarget& target, const finder::SystemIconRefreshDisposition& refreshDisposition);
  // Throws what the store's savePlan throws; the plan is then unchanged.
  void removeDirectTarget(const IconRestoreAllDirectTarget& target, IconRestoreAllPlan& plan);
  void forgetLegacyModifiedPath(const std::string& path);
  static platform::Error changedIdentityError(const std::string& pathHint);
  static platform::Error legacyModifiedPathError(const std::string& pathHint);

  // The privileged helper.
  // Throws platform::ErrorException with the preparation's error.
  QCoro::Task<void> preflightHelper();
  QCoro::Task<OrphanRetirementOutcome> restoreAuthoritativeHelperOrphans();
  QCoro::Task<HelperResult> restoreHelperTransaction(const contract::QuilletHelperTransactionInventoryItem& item,
                                                     const std::optional<std::filesystem::path>& applicationURL,
                                                     const std::string& targetGenerationIdentifier);

  // The ownership audit: one message per store that still owns something or could not be verified.
  QCoro::Task<std::vector<std::string>> auditRemainingOwnership(
      const IconRestoreAllPlan& plan, const std::shared_ptr<RestoreAllAppearance>& appearance,
      const std::shared_ptr<RestoreAllCategories>& categories);

  // The store probe: Finder icon backups, saved application icons (a failure counts as work), then, only when
  // the helper is enabled, its transaction inventory (a failure or a timeout counts as work). Any thread.
  struct ProbeServices {
    std::shared_ptr<finder::FinderIconBackupStore> finderBackupStore;
    std::function<systemicons::SystemIconOverrideRestoreInventory()> restoreInventory;
    std::function<bool()> isHelperEnabled;
    std::function<void(RegistrationPolicy policy, std::function<void(HelperInventoryResult)> completion)>
        inventoryTransactions;
    std::chrono::milliseconds inventoryTimeout{60'000};
  };
  static bool probeIndexedStoreWork(const ProbeServices& services);

 Q_SIGNALS:
  void isRestoringChanged();
  void statusChanged();
  void hasPendingPlanChanged();
  void hasIndexedStoreWorkChanged();
  void planLoadingChanged();

 private:
  explicit IconRestoreAllController(Dependencies dependencies);
  void construct();
  void loadPlanInBackground();
  // The answer of the start's read: a plan present (or unreadable, with the reason) keeps Restore All armed.
  void publishLoadedPlan(bool present, const std::optional<std::string>& failure);

  // The classified item's path, or the classification's error, or the changed-identity error.
  DirectTargetRestoreResult classifyDirectTarget(const IconRestoreAllDirectTarget& target) const;

  void setRestoring(bool value);
  void setStatus(std::optional<Status> value);
  void setPendingPlan(bool value);
  void setIndexedStoreWork(bool value);
  // Posts a refresh of the indexed-store flag; it counts as running from now on.
  void scheduleIndexedStoreRefresh();

  Dependencies d_;
  mutations::IconMutationCoordinator* coordinator_;
  platform::MainExecutor* mainExecutor_;
  std::shared_ptr<rules::MainActorClock> clock_;
  platform::Logger iconsLog_;

  bool isRestoring_ = false;
  std::optional<Status> status_;
  bool hasPendingPlan_ = false;
  bool hasIndexedStoreWork_ = false;
  int indexedStoreRefreshes_ = 0;  // refreshes scheduled or running
  std::shared_ptr<rules::ScheduledMainActorWork> successDismissal_;
  bool isLoadingPlan_ = false;
  // Raised when the controller goes: a read still waiting for another process's holder of the lock gives up.
  std::atomic<bool> cancelLoad_{false};
  std::unique_ptr<platform::DispatchQueue> loadQueue_;
};

}  // namespace quillet::restoreall

Q_DECLARE_METATYPE(std::optional<quillet::restoreall::IconRestoreAllStatus>)
