#pragma once
// IconActionController: the item actions of the window. It applies a library icon to the files, folders and
// applications the user chose, records each changed item as a manual override in the appearance state, keeps
// a crash-safe record of every direct change in the user defaults until the override is stored, removes such
// icon changes again, and moves the legacy records of earlier releases into the appearance state.
//
// A main-thread observable object: every member function runs on the main executor's thread, and each
// published value has a change signal emitted after the value changed. Build it with make() (its tasks hold
// it through shared_from_this). Closures that reach other subsystems are injected through Dependencies; each
// has a production default.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "library/LibraryRecords.h"
#include "mutations/IconMutationCoordinator.h"
#include "platform/Bytes.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"
#include "rules/AppearanceReconciliationReport.h"
#include "rules/MainActorClock.h"
#include "rulemodel/RuleModel.h"

namespace quillet::finder {
class IconManager;
}
namespace quillet::library {
class IconStorage;
}
namespace quillet::platform {
class NotificationCenter;
class Workspace;
}  // namespace quillet::platform
namespace quillet::rules {
class AppearanceStore;
class IconTargetClassifier;
}  // namespace quillet::rules

namespace quillet::mutations {

inline constexpr const char* kModifiedFoldersKey = "modifiedFolders";
inline constexpr const char* kModifiedAppsKey = "modifiedApps";
inline constexpr const char* kLegacyManualOverridesMigrationVersionKey = "legacyManualOverridesMigrationVersion";
inline constexpr const char* kRefreshFolderIconsNotification = "RefreshFolderIcons";
inline constexpr const char* kChangedItemsKey = "changedItems";

// The heading of the icon panel: the chosen items, a content type, or nothing.
struct IconApplicationContext {
  struct Items {
    std::set<std::filesystem::path> urls;
    bool operator==(const Items&) const = default;
  };
  struct Category {
    std::string contentType;
    std::string title;
    std::optional<std::string> appliedIconID;
    bool operator==(const Category&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  std::variant<Items, Category, None> value = None{};

  // Several items: "<count> items"; one: its last path component; none or no items: "Select an item";
  // a category: its title.
  std::string displayTitle() const;
  bool operator==(const IconApplicationContext&) const = default;
};

class IconActionController final : public QObject, public std::enable_shared_from_this<IconActionController> {
  Q_OBJECT

 public:
  struct Feedback {
    enum class Kind { applied, reverted, failed };
    rules::UUID id;  // new for every feedback
    Kind kind = Kind::applied;
    std::string message;
    std::vector<std::filesystem::path> targets;  // the items that changed; empty for failures
    bool operator==(const Feedback&) const = default;
  };

  // Whether an item still carries a custom Finder icon; throws what the inspection throws.
  using LegacyTargetHasCustomIcon = std::function<bool(const std::filesystem::path& item)>;
  // PNG data of an item's current icon, or none.
  using LegacyIconDataProvider = std::function<std::optional<platform::Bytes>(const std::filesystem::path& item)>;
  // Main-actor asynchronous closures: set one item's icon / restore its original; true on success.
  using DirectIconApplier =
      std::function<QCoro::Task<bool>(std::filesystem::path target, std::filesystem::path image)>;
  using DirectIconRemover = std::function<QCoro::Task<bool>(std::filesystem::path target)>;

  struct Dependencies {
    // Absent: the standard user defaults of the running bundle.
    std::shared_ptr<platform::UserDefaults> defaults;
    // Absent: the appearance directory of the running bundle plus "Assets".
    std::optional<std::filesystem::path> legacyAssetDirectory;
    // Empty closures take the production defaults below.
    LegacyTargetHasCustomIcon legacyTargetHasCustomIcon;
    LegacyIconDataProvider legacyIconDataProvider;
    DirectIconApplier directIconApplier;
    DirectIconRemover directIconRemover;

    // The icon manager of the default applier and remover, and of cache invalidation. Without one the default
    // applier and remover answer false and no cache is invalidated.
    std::shared_ptr<finder::IconManager> iconManager;
    // The workspace of the default icon data provider; absent: the user's workspace.
    std::shared_ptr<platform::Workspace> workspace;
    // The current user's classifier, built anew for every use; empty: IconTargetClassifier::standard().
    std::function<rules::IconTargetClassifier()> makeClassifier;
    // A user-initiated change lifts the suppression of new helper-approval cycles when none runs; empty: the
    // shared approval coordinator's.
    std::function<void()> allowNewApprovalCycles;
    // Absent: the shared coordinator, the shared main executor, a DispatchMainActorClock on it, the default
    // notification centre.
    IconMutationCoordinator* coordinator = nullptr;
    platform::MainExecutor* mainExecutor = nullptr;
    std::shared_ptr<rules::MainActorClock> clock;
    platform::NotificationCenter* notificationCenter = nullptr;
    // The log subsystem; empty: the running bundle's identifier, or "orvex.Quillet".
    std::string logSubsystem;
  };

  // How long a reverted or failed banner stays.
  static constexpr std::chrono::nanoseconds kFeedbackDismissDelay = std::chrono::milliseconds(4000);

  static std::shared_ptr<IconActionController> make();
  static std::shared_ptr<IconActionController> make(Dependencies dependencies);
  ~IconActionController() override;

  // ---- production defaults ----
  // The icon manager's apply (applications: its application road) and restore, with failure alerts; the
  // answer continues on mainExecutor (absent: the shared one), whichever thread completed.
  static DirectIconApplier defaultDirectIconApplier(std::shared_ptr<finder::IconManager> iconManager,
                                                    platform::MainExecutor* mainExecutor = nullptr);
  static DirectIconRemover defaultDirectIconRemover(std::shared_ptr<finder::IconManager> iconManager,
                                                    platform::MainExecutor* mainExecutor = nullptr);
  static LegacyIconDataProvider defaultLegacyIconDataProvider(std::shared_ptr<platform::Workspace> workspace);
  static LegacyTargetHasCustomIcon defaultLegacyTargetHasCustomIcon();

  // ---- published ----
  const std::set<std::string>& applyingIconIDs() const { return applyingIconIDs_; }
  bool isReverting() const { return isReverting_; }
  const std::optional<Feedback>& feedback() const { return feedback_; }
  int modificationVersion() const { return modificationVersion_; }
  bool isBusy() const { return !applyingIconIDs_.empty() || isReverting_; }

  // ---- held state ----
  bool hasPendingFeedbackDismissal() const { return feedbackDismissTask_ != nullptr; }
  std::shared_ptr<rules::AppearanceStore> appearanceStore() const { return appearanceStore_.lock(); }
  // The main window sets it when it appears (held weakly).
  void setAppearanceStore(const std::shared_ptr<rules::AppearanceStore>& store) { appearanceStore_ = store; }
  const std::shared_ptr<platform::UserDefaults>& defaults() const { return defaults_; }
  const std::filesystem::path& legacyAssetDirectory() const { return legacyAssetDirectory_; }
  const LegacyTargetHasCustomIcon& legacyTargetHasCustomIcon() const { return legacyTargetHasCustomIcon_; }
  const LegacyIconDataProvider& legacyIconDataProvider() const { return legacyIconDataProvider_; }
  const DirectIconApplier& directIconApplier() const { return directIconApplier_; }
  const DirectIconRemover& directIconRemover() const { return directIconRemover_; }
  IconMutationCoordinator& coordinator() const { return *coordinator_; }

  // ---- apply ----
  // Starts an apply on the main executor, or silently does nothing (busy, no local image, no targets, lease
  // refused). The library must outlive the apply.
  void applyIcon(const library::Icon& icon, std::vector<std::filesystem::path> targets, library::IconStorage& library);
  // The apply task: every target in order through the applier, then recents, overrides, cache, counters,
  // notification and feedback; ends the lease last.
  QCoro::Task<void> runApplyTask(library::Icon icon, IconMutationCoordinator::Lease lease,
                                 std::vector<std::filesystem::path> targets, std::filesystem::path image,
                                 library::IconStorage& library);
  void persistManualOverrides(const std::vector<std::filesystem::path>& applied, const library::Icon& icon);

  // ---- feedback ----
  void showFeedback(Feedback feedback);
  void dismissFeedback();

  // ---- legacy direct-change records and shared steps ----
  // "modifiedApps" for an item whose extension, lower-cased, is "app"; "modifiedFolders" otherwise.
  static const char* legacyListKey(const std::filesystem::path& item);
  // Adds the item's path to its list and forces the defaults to disk (nothing when already listed).
  void checkpointDirectChange(const std::filesystem::path& item);
  // Removes the item's path from both lists (a list left empty is removed) and forces the defaults to disk.
  void clearLegacyDirectChangeRecord(const std::filesystem::path& item);
  void postRefreshFolderIcons(const std::vector<std::filesystem::path>& items);
  void invalidateCachedImages(const std::filesystem::path& item);
  rules::IconTargetClassifier makeClassifier() const;
  // Whether the item lies in "modifiedFolders" or "modifiedApps" (exact path text).
  bool isInLegacyLists(const std::filesystem::path& item) const;
  std::vector<std::string> legacyList(const char* key) const;
  const platform::Logger& iconsLog() const { return icons_; }
  const platform::Logger& storageLog() const { return storage_; }

  // ---- Removal and revert ----
  // True when the item has a manual override in the appearance state or a legacy direct-change record.
  bool hasRevertibleIconChange(const std::filesystem::path& item);
  // The item as the current user's classifier sees it (application bundles accepted), or none when it cannot
  // be classified.
  std::optional<rules::RuleTarget> classifyForRemoval(const std::filesystem::path& item) const;
  // Starts a removal run on the main executor, or silently does nothing.
  void revertIcons(std::vector<std::filesystem::path> items);
  QCoro::Task<void> runRemoveTask(IconMutationCoordinator::Lease lease, std::vector<std::filesystem::path> items);
  // Awaits the remover for one item; true when its original icon is back.
  QCoro::Task<bool> restoreOriginal(std::filesystem::path item);
  // What the item would show once the removed override is gone (a user rule or the theme), if anything.
  std::optional<rules::ResolvedIconAssignment> fallbackAssignment(const rules::RuleTarget& target,
                                                                  const rules::ItemIconOverride& removedOverride,
                                                                  rules::AppearanceStore& store) const;
  bool markForRetry(const rules::RuleTarget& target, rules::AppearanceStore& store);
  bool isRemovalSettled(const rules::RuleTarget& target, rules::AppearanceStore& store) const;
  // After the run's reconciliation: moves rule-fallback items to removed or failed, retry items to failed or
  // to no list.
  void checkRemovalOutcome(const rules::AppearanceReconciliationReport& report, rules::AppearanceStore& store,
                           const std::vector<std::pair<std::filesystem::path, rules::RuleTarget>>& ruleFallbacks,
                           const std::vector<std::pair<std::filesystem::path, rules::RuleTarget>>& retries,
                           std::vector<std::filesystem::path>& removed,
                           std::vector<std::filesystem::path>& failed) const;
  // Legacy direct-change lists into manual overrides; synchronous, after the appearance store was set.
  void migrateLegacyManualOverrides();
  bool migrateLegacyPath(const std::string& path, bool isApplicationList, rules::AppearanceStore& store);
  void removeLegacyPath(const std::string& path, const char* listKey);
  void completeLegacyMigrationIfDone();
  void logLegacyMigrationFailure(const std::string& path, const std::string& description) const;
  // End of the removal and revert members.

 Q_SIGNALS:
  void applyingIconIDsChanged();
  void isRevertingChanged();
  void feedbackChanged();
  void modificationVersionChanged();

 private:
  explicit IconActionController(Dependencies dependencies);

  // Publishing setters: each emits its signal when the value changed.
  void setApplyingIconIDs(std::set<std::string> ids);
  void setReverting(bool value);
  void setFeedback(std::optional<Feedback> feedback);
  void incrementModificationVersion();
  // Starts a main-actor task (its handle is not kept) that runs the coroutine made by body.
  void startMainActorTask(std::function<QCoro::Task<void>()> body);
  void storeLegacyList(const char* key, const std::vector<std::string>& list);
  // Synchronizes the defaults file; false when that failed (the change stays in memory).
  bool forceDefaultsToDisk();

  std::set<std::string> applyingIconIDs_;
  bool isReverting_ = false;
  std::optional<Feedback> feedback_;
  int modificationVersion_ = 0;
  std::shared_ptr<rules::ScheduledMainActorWork> feedbackDismissTask_;
  std::weak_ptr<rules::AppearanceStore> appearanceStore_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::filesystem::path legacyAssetDirectory_;
  LegacyTargetHasCustomIcon legacyTargetHasCustomIcon_;
  LegacyIconDataProvider legacyIconDataProvider_;
  DirectIconApplier directIconApplier_;
  DirectIconRemover directIconRemover_;
  std::shared_ptr<finder::IconManager> iconManager_;
  std::function<rules::IconTargetClassifier()> makeClassifier_;
  std::function<void()> allowNewApprovalCycles_;
  IconMutationCoordinator* coordinator_;
  platform::MainExecutor* mainExecutor_;
  std::shared_ptr<rules::MainActorClock> clock_;
  platform::NotificationCenter* notificationCenter_;
  platform::Logger icons_;
  platform::Logger storage_;
};

}  // namespace quillet::mutations
