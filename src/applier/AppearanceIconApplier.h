#pragma once
// The working icon applier of the appearance store. Files and folders get their custom Finder icon through the
// icon manager in this process; applications go through three closures into the system-icon service, with
// bounded retries, one legacy-transaction recovery and, inside a reconciliation batch, up to three applications
// applied ahead of the pass. Batches nest: the outermost one owns the refresh batch of the Dock and desktop and
// announces the changed items once (systemicons::kRefreshFolderIconsNotification) when it closes.
//
// Every operation and field belongs to the main actor (the executor given at construction); the closures and
// the icon manager may complete on any thread, and each completion resumes its waiter once on the main actor.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <qcoro/qcorotask.h>

#include "finder/SystemIconService.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Logger.h"
#include "rules/AppearanceReconciliationReport.h"
#include "rules/IconRuleApplying.h"

namespace quillet::finder {
class IconManager;
}
namespace quillet::library {
class IconStorage;
}
namespace quillet::platform {
class NotificationCenter;
}

namespace quillet::rules {

inline constexpr const char* kIconHelperErrorDomain = "orvex.Quillet.IconHelper";
inline constexpr const char* kIconServicesErrorDomainName = "orvex.Quillet.IconServices";
inline constexpr const char* kIconCacheStoreErrorDomain = "orvex.Quillet.IconCacheStore";

class AppearanceIconApplier final : public IconRuleApplying,
                                    public std::enable_shared_from_this<AppearanceIconApplier> {
 public:
  // The applier's own error: a plain case with its sentence and the remedy the reconciliation reports.
  class ApplyError final : public std::runtime_error, public AppearanceReconciliationFailureReasonProviding {
   public:
    enum class Kind {
      missingLibraryIcon,
      missingManagedAsset,
      assetIntegrityMismatch,
      applyFailed,
      restoreFailed,
      appManagementAuthorizationRequired,
      protectedApplicationCacheConflict,
    };
    explicit ApplyError(Kind kind);
    Kind kind() const { return kind_; }
    AppearanceReconciliationFailureReason failureReason() const override;
    static std::string description(Kind kind);
    bool operator==(const ApplyError& other) const { return kind_ == other.kind_; }

   private:
    Kind kind_;
  };

  // Success is std::nullopt. Every completion is called exactly once, from any thread.
  using Result = std::optional<platform::Error>;
  using ResultCompletion = std::function<void(Result)>;
  using ApplicationIconApply =
      std::function<void(const std::string& imageURL, const std::string& applicationURL,
                          bool allowsPrivilegedHelperRegistration, const std::string& bundleIdentifier,
                          finder::SystemIconRefreshDisposition refresh, ResultCompletion completion)>;
  using ApplicationIconRestore =
      std::function<void(const std::string& applicationURL, const std::string& bundleIdentifier,
                         bool allowsPrivilegedHelperRegistration, finder::SystemIconRefreshDisposition refresh,
                         ResultCompletion completion)>;
  using ApplicationIconLegacyRecovery =
      std::function<void(const std::string& applicationURL, const std::string& bundleIdentifier,
                         const std::vector<std::string>& candidateImageURLs, ResultCompletion completion)>;

  struct Configuration {
    std::shared_ptr<library::IconStorage> iconStorage;
    // The directory of the appearance document; rule artwork lies in its "Assets" and "Themes".
    std::filesystem::path appearanceDirectory;
    // Applies and restores Finder icons of files and folders and keeps the icon-image cache.
    std::shared_ptr<finder::IconManager> iconManager;
    ApplicationIconApply applicationIconApply;
    ApplicationIconRestore applicationIconRestore;
    ApplicationIconLegacyRecovery applicationIconLegacyRecovery;
    std::function<bool()> isPrivilegedHelperEnabled;
    std::function<std::optional<std::string>()> indexEpoch;
    // Off: applyAhead only prewarms, as outside a batch.
    bool isApplyAheadEnabled = true;
    // Seams with production defaults: the prewarm of one application, the refresh batch of an outermost
    // batch, the notification centre, the main actor and the log subsystem.
    std::function<void(const std::string& bundleIdentifier, const std::string& applicationURL)> schedulePrewarm;
    std::function<std::shared_ptr<finder::SystemIconRefreshBatch>()> makeRefreshBatch;
    platform::NotificationCenter* notificationCenter = nullptr;
    platform::MainExecutor* mainExecutor = nullptr;
    std::string logSubsystem = "orvex.Quillet";
  };

  // The outcome of an application applied ahead with the index epochs read before and after it.
  struct AheadResult {
    std::exception_ptr outcome;  // null: success
    std::optional<std::string> epochBefore;
    std::optional<std::string> epochAfter;
  };
  // An application started ahead: the icon and target as handed over, and its running or finished apply.
  struct ApplicationAhead {
    RuleIconReference icon;
    RuleTarget target;
    QCoro::Task<AheadResult> task;
  };

  static std::shared_ptr<AppearanceIconApplier> make(Configuration configuration);
  ~AppearanceIconApplier() override;

  // ---- IconRuleApplying ----
  void beginReconciliationBatch(bool allowsPrivilegedHelperRegistration) override;
  std::optional<std::string> iconServicesIndexEpoch() const override;
  QCoro::Task<void> apply(RuleIconReference icon, RuleTarget target) override;
  QCoro::Task<void> restore(RuleTarget target) override;
  QCoro::Task<void> endReconciliationBatch() override;
  void applyAhead(std::vector<UpcomingIconApplication> upcoming) override;

  // The local image file of a reference; throws ApplyError. Every name taken from the appearance document (a
  // managed asset's file name, a theme asset's version and local file name) must be one safe managed file
  // name, otherwise the reference counts as a missing asset.
  std::filesystem::path imageURL(const RuleIconReference& icon) const;

  // The application road: up to four attempts and one legacy recovery; throws the mapped final error.
  QCoro::Task<void> applyApplicationIcon(std::string imageURL, RuleTarget target, std::string bundleIdentifier,
                                         std::string displayName, finder::SystemIconRefreshDisposition refresh);

  // The closure bodies the composition root hands over: the icon manager's application apply (expected bundle
  // identifier, no failure alert) and restore, and the system-icon service's legacy recovery on its queue.
  static ApplicationIconApply applicationIconApplyBody(std::shared_ptr<finder::IconManager> iconManager);
  static ApplicationIconRestore applicationIconRestoreBody(std::shared_ptr<finder::IconManager> iconManager);
  static ApplicationIconLegacyRecovery applicationIconLegacyRecoveryBody();

  // Throws the known application failures (privileged helper errors unchanged, App Management and the
  // protected cache as ApplyError); returns for any other error.
  static void throwIfKnownApplicationFailure(const platform::Error& error);
  // Throws the error object: an ErrorException carrying it.
  [[noreturn]] static void throwError(const platform::Error& error);

  // ---- observable state (main actor) ----
  std::int64_t reconciliationBatchDepth() const { return reconciliationBatchDepth_; }
  bool allowsPrivilegedHelperRegistration() const { return allowsPrivilegedHelperRegistration_; }
  bool hasSystemRefreshBatch() const { return systemRefreshBatch_ != nullptr; }
  std::size_t applicationsAheadCount() const;
  bool isApplicationAhead(const RuleTargetIdentity& identity) const;
  std::vector<std::string> pendingChangedItemPaths() const;
  const Configuration& configuration() const { return configuration_; }

 private:
  explicit AppearanceIconApplier(Configuration configuration);

  platform::MainExecutor& mainExecutor() const;
  finder::SystemIconRefreshDisposition currentRefreshDisposition() const;
  void recordChangedItem(const std::string& url);
  void flushChangedItems();
  QCoro::Task<Result> attempt(std::string imageURL, std::string applicationURL, bool allowsRegistration,
                              std::string bundleIdentifier, finder::SystemIconRefreshDisposition refresh);
  QCoro::Task<void> applyApplication(RuleIconReference icon, RuleTarget target);
  QCoro::Task<void> restoreApplication(RuleTarget target);
  QCoro::Task<void> legacyRecovery(platform::Error applyError, std::string imageURL, RuleTarget target,
                                   std::string bundleIdentifier, std::string displayName);
  QCoro::Task<void> drainApplicationsAhead();
  void prewarm(const RuleTarget& target);
  static QCoro::Task<AheadResult> runApplicationAhead(std::weak_ptr<AppearanceIconApplier> weak,
                                                      platform::MainExecutor* main, RuleIconReference icon,
                                                      RuleTarget target);
  // Removes the entry of the identity and returns its result once its task has ended.
  std::shared_ptr<ApplicationAhead> takeApplicationAhead(const RuleTargetIdentity& identity);

  Configuration configuration_;
  std::int64_t reconciliationBatchDepth_ = 0;
  std::map<std::string, std::string> changedItemsByPath_;
  std::shared_ptr<finder::SystemIconRefreshBatch> systemRefreshBatch_;
  bool allowsPrivilegedHelperRegistration_ = false;
  // Keyed by the identity; the order of insertion is kept for the drain.
  std::vector<std::pair<RuleTargetIdentity, std::shared_ptr<ApplicationAhead>>> applicationsAhead_;
  platform::Logger icons_;
  platform::Logger timing_;
};

}  // namespace quillet::rules
