#pragma once
// CategoryIconController: the one object through which the application changes and restores the icon of whole
// content types. Every change is recorded durably before it touches the system (pendingApply before an install,
// pendingRestore before a restore) and becomes active or disappears only after the privileged helper reported
// success; every render runs under a bridge crash marker; while the saved state could not be loaded, every
// change is refused. Restore All drives it through markAllForRestore, restoreAllPendingOverrides and
// savedOverrideCount while it holds the exclusive lease.
//
// A main-thread observable object: every member function runs on the main executor's thread, and each
// published value has a change signal emitted after the value changed. Build it with make(); completions hold
// it weakly. Everything that reaches other subsystems is a Dependencies closure with a production default.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <QImage>
#include <QObject>
#include <qcoro/qcorotask.h>

#include "categories/CategoryModel.h"
#include "categories/OverridePersistence.h"
#include "contract/HelperWireRecords.h"
#include "library/LibraryRecords.h"
#include "mutations/IconMutationCoordinator.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "rules/MainActorClock.h"
#include "systemicons/support/ReapplyMarkers.h"

namespace quillet::categories {

inline constexpr const char* kLegacyRenderGuardsKey = "categoryIconReapplyInProgress";
inline constexpr const char* kMarkerLegacyKeyPrefix = "categoryIconBridgeCrashInProgress.";
inline constexpr const char* kMarkerDirectoryName = "BridgeCrashMarkers";
inline constexpr const char* kIconCacheStoreErrorDomain = "orvex.Quillet.IconCacheStore";
inline constexpr std::int64_t kProoflessTransactionCode = 91;
// The helper's refusal to restore an identifier of which it holds no original icon cache entries.
inline constexpr std::int64_t kNoOriginalBackupCode = 23;
inline constexpr const char* kRefreshTargetBundleIdentifier = "orvex.Quillet.CategoryIcons";
// Why a change is refused while the saved overrides are still being read.
inline constexpr const char* kStillReadingMessage =
    "Quillet is still reading the saved category icons. Try again in a moment.";
inline constexpr const char* kArtworkMissingMessage =
    "This icon’s artwork is missing from your library. Re-import or download it again, then try once more.";

class CategoryIconController final : public QObject, public std::enable_shared_from_this<CategoryIconController> {
  Q_OBJECT

 public:
  // none: success.
  using Result = std::optional<platform::Error>;
  using Completion = std::function<void(Result)>;
  using Entries = std::map<std::string, platform::Bytes>;

  struct Dependencies {
    std::shared_ptr<platform::UserDefaults> defaults;
    // The category icon directory; none when it cannot be provided. Main thread.
    std::function<std::optional<std::filesystem::path>()> iconsDirectory;
    std::function<std::string()> currentOS;
    std::function<bool()> isHelperEnabled;
    // Throws the daemon's not-authorised failure for a user it does not serve. Absent: not checked.
    std::function<void()> checkHelperAuthorisation;
    std::function<bool()> isApprovalRecoveryActive;
    std::function<void()> beginApprovalTransaction;
    std::function<void(const std::string& contentType)> prewarm;
    // Throws the bridge's error.
    std::function<Entries(const QImage& image, const std::string& contentType)> renderEntries;
    // The completion runs exactly once, on the main thread.
    std::function<void(Entries entries, const std::string& helperIdentifier, bool allowsPrivilegedHelperRegistration,
                       Completion completion)>
        installEntries;
    std::function<void(const std::string& helperIdentifier, bool allowsPrivilegedHelperRegistration,
                       Completion completion)>
        restoreEntries;
    // The state of the privileged helper's icon cache transaction under a helper identifier (none: the helper
    // holds no record of it, neither original entries nor a journal of work in flight nor a restore receipt), or
    // the error of asking. The completion runs exactly once, on the main thread. Absent: never asked.
    using TransactionInspection = std::variant<contract::QuilletIconCacheTransactionState, platform::Error>;
    std::function<void(const std::string& helperIdentifier, std::function<void(TransactionInspection)> completion)>
        inspectTransaction;
    OverridePersistence::WriteManagedAsset writeManagedAsset;
    std::function<systemicons::SystemIconReapplyMarkerStore()> reapplyMarkerStore;
    bool refreshesSystemProcesses = true;
    std::function<void()> refreshSystemProcesses;
    // Main thread, after a content type's icon changed in the system (an apply confirmed, a restore cleared):
    // tells the window's folder views that the items of that kind now show another icon. Absent: nobody is told.
    std::function<void()> announceShownIconsChanged;

    // Absent: the shared coordinator, the shared main executor, a dispatch clock on it.
    mutations::IconMutationCoordinator* coordinator = nullptr;
    platform::MainExecutor* mainExecutor = nullptr;
    std::shared_ptr<rules::MainActorClock> clock;
    // The log subsystem; empty: "orvex.Quillet".
    std::string logSubsystem;
    // Reads the saved overrides on a worker of the controller (the read may wait for another holder of their
    // lock) and publishes them on the main thread (isLoading() until then, every change refused meanwhile).
    // Otherwise make() reads them.
    bool loadsInBackground = false;

    // The production values for this bundle identifier and user Library, over the standard user defaults.
    static Dependencies live(const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths,
                             std::shared_ptr<platform::UserDefaults> standardDefaults);
  };

  // ---- production defaults ----
  // <Application Support>/("Quillet Local" for an identifier ending in ".Local", else "Quillet")/"CategoryIcons",
  // created with its parents; none when it cannot be created.
  static std::optional<std::filesystem::path> defaultIconsDirectory(const std::optional<std::string>& bundleIdentifier,
                                                                    const platform::Paths& paths);
  static systemicons::SystemIconReapplyMarkerStore defaultReapplyMarkerStore(
      const std::optional<std::string>& bundleIdentifier, const platform::Paths& paths,
      std::shared_ptr<platform::UserDefaults> standardDefaults);
  static void defaultRefreshSystemProcesses();
  // "RefreshFolderIcons" with no user info on the default centre: every folder view shown redraws its tiles, as
  // any item of the changed kind may lie in it.
  static void defaultAnnounceShownIconsChanged();
  static void defaultPrewarm(const std::string& contentType);
  static Entries defaultRenderEntries(const QImage& image, const std::string& contentType);
  static bool defaultIsApprovalRecoveryActive();

  static std::shared_ptr<CategoryIconController> make(Dependencies dependencies);
  ~CategoryIconController() override;

  // ---- published state ----
  const OverrideMap& overrides() const { return overrides_; }
  const std::vector<IconCategory>& customCategories() const { return customCategories_; }
  const std::set<std::string>& busy() const { return busy_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  // True while a background read of the saved overrides runs (isLoadingChanged when it ends).
  bool isLoading() const { return isLoading_; }
  // ---- other state ----
  const std::optional<std::filesystem::path>& iconsDirectoryURL() const { return iconsDirectoryURL_; }
  OverridePersistence* overridePersistence() const { return overridePersistence_.get(); }
  const systemicons::SystemIconReapplyMarkerStore& reapplyMarkerStore() const { return *reapplyMarkerStore_; }
  std::uint64_t overrideRevision() const { return overrideRevision_; }
  const std::optional<platform::Error>& overridePersistenceError() const { return overridePersistenceError_; }
  const std::optional<std::map<std::string, std::string>>& legacyReapplyMarkers() const { return legacyReapplyMarkers_; }
  bool legacyReapplyMarkersUnreadable() const { return legacyReapplyMarkersUnreadable_; }
  bool isReapplying() const { return isReapplying_; }
  const std::map<std::string, mutations::IconMutationCoordinator::Lease>& mutationLeases() const { return mutationLeases_; }
  const Dependencies& dependencies() const { return dependencies_; }
  const std::string overridesKey = kOverridesDefaultsKey;
  const std::string customKey = kCustomCategoriesDefaultsKey;

  // ---- reads ----
  bool hasOverride(const std::string& contentType) const { return overrides_.count(contentType) > 0; }
  std::optional<QImage> cachedIcon(const std::string& contentType);
  std::vector<IconCategory> availableCategories() const;
  static bool needsReapply(const Override& value, const std::string& systemVersion);

  // ---- user changes ----
  void applyIcon(const library::Icon& icon, const IconCategory& category, std::function<void()> onSuccess = nullptr);
  void restore(const std::string& contentType, bool allowsPrivilegedHelperRegistration, bool showsErrors,
               bool permitsExplicitBridgeRetry, std::function<void()> onSuccess = nullptr);
  void removeCustomCategory(const std::string& contentType);
  void addCustomCategory(const std::filesystem::path& file);
  void reapplyIfNeeded();

  // ---- Restore All ----
  // Throw platform::ErrorException.
  std::vector<std::string> markAllForRestore(bool showsErrors);
  QCoro::Task<BulkRestoreReport> restoreAllPendingOverrides(bool allowsPrivilegedHelperRegistration, bool showsErrors,
                                                            bool permitsExplicitBridgeRetry,
                                                            bool beginsApprovalTransaction, bool requestsRefresh);
  std::size_t savedOverrideCount();

  // ---- the steps every change goes through ----
  bool ensureDurableStateAvailable(bool showsError);
  std::optional<std::string> legacyReapplyMarker(const std::string& contentType) const;
  // Throws platform::ErrorException; a refusal for a stale revision reloads the saved state first.
  void persistOverrides(OverrideMap overrides);
  void stagePendingApply(const QImage& image, const std::string& contentType,
                         const std::optional<std::string>& iconStringID,
                         const std::optional<std::string>& helperIdentifier);
  void finishApply(Result result, const std::string& contentType, std::function<void()> completion, bool showsErrors);
  void confirmPendingApply(const std::string& contentType);
  void failMutation(const std::string& contentType, const std::string& message, bool showsErrors);
  void removeUnusedAsset(const std::string& filename);
  void scheduleSystemRefresh();
  void markPendingRestore(const std::string& contentType);
  void clearRestoredOverride(const std::string& contentType);
  void removeCustomCategoryEntries(const std::string& identifier);

  // The message the views show; the Apply To page sets it for a catalog icon it could not bring in.
  void setErrorMessage(std::optional<std::string> message);

  // The error object of any failure (error objects unchanged, other exceptions as category errors).
  static platform::Error errorOf(const std::exception& failure);

 Q_SIGNALS:
  void overridesChanged();
  void customCategoriesChanged();
  void busyChanged();
  void errorMessageChanged();
  void isLoadingChanged();

 private:
  struct RestoreContext {
    std::string contentType;
    std::string helperIdentifier;
    bool allowsPrivilegedHelperRegistration = false;
    bool showsErrors = false;
    bool permitsExplicitBridgeRetry = false;
    bool refreshesAfterRestore = false;
    // Restore All: a choice that never reached the icon cache is cleared as having nothing to restore.
    bool settlesUnreachedChoice = false;
    std::function<void()> onSuccess;
    std::function<void(Result)> onFinish;
  };
  class RestoreAwaiter;
  class SleepAwaiter;

  explicit CategoryIconController(Dependencies dependencies);
  void construct();
  void migrateLegacyRenderGuards();
  void loadOverridesInBackground();

  void setOverrides(OverrideMap overrides);
  void setCustomCategories(std::vector<IconCategory> categories);
  void insertBusy(const std::string& contentType);
  void eraseBusy(const std::string& contentType);
  void endLeaseOf(const std::string& contentType);

  std::optional<QImage> loadSavedImage(const std::string& pngFilename) const;
  // Records an attempt, renders, removes the marker; throws the first failure as described by the guard.
  Entries renderUnderCrashMarker(const QImage& image, const std::string& contentType, const std::string& systemVersion);
  Completion installCompletion(const std::string& contentType, bool showsErrors, std::function<void()> onSuccess);
  std::shared_ptr<RestoreContext> makeRestoreContext(const std::string& contentType,
                                                     bool allowsPrivilegedHelperRegistration, bool showsErrors,
                                                     bool permitsExplicitBridgeRetry, bool refreshesAfterRestore) const;
  Completion restoreCompletion(std::shared_ptr<RestoreContext> context);
  void finishRestore(Result result, const std::shared_ptr<RestoreContext>& context);
  void authorizeLegacyRestore(const std::shared_ptr<RestoreContext>& context);
  void continueLegacyRestore(Result result, const std::shared_ptr<RestoreContext>& context);
  void finishLegacyRestore(Result result, const std::shared_ptr<RestoreContext>& context);
  void failRestore(const std::shared_ptr<RestoreContext>& context, const platform::Error& error);
  void settleUnreachedChoice(const std::shared_ptr<RestoreContext>& context, const platform::Error& refusal);
  void finishUnreachedChoice(const Dependencies::TransactionInspection& inspection,
                             const std::shared_ptr<RestoreContext>& context, const platform::Error& refusal);
  QCoro::Task<void> reapplySavedOverrides(OverrideMap selected, std::string systemVersion);
  void reloadAfterStaleRevision();
  void startMainActorTask(std::function<QCoro::Task<void>()> body);

  Dependencies dependencies_;
  mutations::IconMutationCoordinator* coordinator_ = nullptr;
  platform::MainExecutor* mainExecutor_ = nullptr;
  std::shared_ptr<rules::MainActorClock> clock_;
  platform::Logger iconsLog_;
  platform::Logger storageLog_;

  OverrideMap overrides_;
  std::vector<IconCategory> customCategories_;
  std::set<std::string> busy_;
  std::optional<std::string> errorMessage_;

  std::optional<std::filesystem::path> iconsDirectoryURL_;
  std::unique_ptr<OverridePersistence> overridePersistence_;
  std::optional<systemicons::SystemIconReapplyMarkerStore> reapplyMarkerStore_;
  std::map<std::string, QImage> imageCache_;
  std::uint64_t overrideRevision_ = 0;
  std::optional<platform::Error> overridePersistenceError_;
  std::optional<std::map<std::string, std::string>> legacyReapplyMarkers_;
  bool legacyReapplyMarkersUnreadable_ = false;
  bool isReapplying_ = false;
  std::map<std::string, mutations::IconMutationCoordinator::Lease> mutationLeases_;
  bool isLoading_ = false;
  // Raised by the destructor: a background read waiting for another process's lock holder gives up.
  std::atomic<bool> cancelLoad_ = false;
  // Declared last: destroyed first, so refreshes still queued finish before the rest goes.
  std::unique_ptr<platform::DispatchQueue> refreshQueue_;
  // The worker of a background read; destroyed before the persistence it reads through.
  std::unique_ptr<platform::DispatchQueue> loadQueue_;
};

// The image of a file read by name: a regular file (no link at the last component, no FIFO), at most 64 MiB,
// decoded by the image layer. None when any of that fails.
std::optional<QImage> loadImageFile(const std::filesystem::path& path);

}  // namespace quillet::categories
