#pragma once
// ThemeApplicationController: the one object through which the window starts every theme action — applying a
// catalog theme or a local theme, removing the icons a theme put on applications, removing the active theme
// and undoing the last theme change — and through which the tool server turns a catalog theme into local-theme
// import entries.
//
// A main-thread observable object: every member function runs on the main executor's thread, and each
// published value has a change signal emitted after the value changed. Build it with make() (its tasks hold it
// through shared_from_this). It reaches the catalog, the library, the privileged helper and the reconciliation
// only through the closures of Dependencies, each with a production default.
//
// Entry operations are synchronous: they refuse at once (a theme action is running, no lease) or take an
// ordinary lease from the mutation coordinator, publish the starting phase and start one main-actor task. Each
// task runs its body under the coordinator's mutation token and ends the lease on every path.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "catalog/CatalogWire.h"
#include "catalog/MarketplaceStore.h"
#include "library/LibraryRecords.h"
#include "mutations/IconMutationCoordinator.h"
#include "mutations/ThemeApplicationOutcome.h"
#include "mutations/ThemeApplicationTypes.h"
#include "mutations/ThemeAssignmentValidation.h"
#include "platform/Logger.h"
#include "rules/AppearanceDesiredState.h"
#include "rules/AppearanceReconciliationReport.h"
#include "rulemodel/RuleModel.h"

namespace quillet::library {
class IconStorage;
}
namespace quillet::rules {
class AppearanceStore;
class IconTargetClassifier;
}  // namespace quillet::rules

namespace quillet::mutations {

class ThemeApplicationController final : public QObject,
                                         public std::enable_shared_from_this<ThemeApplicationController> {
  Q_OBJECT

 public:
  using Feedback = ThemeApplicationFeedback;
  using Lease = IconMutationCoordinator::Lease;

  // ---- the seven injected operations (main actor) ----
  using BeginApprovalTransaction = std::function<void()>;
  using LoadAssignments = std::function<QCoro::Task<std::optional<catalog::ThemeAssignmentsData>>(
      std::int64_t collectionID, bool forceRefresh, catalog::MarketplaceStore& marketplace)>;
  using InstallIcon = std::function<QCoro::Task<std::optional<catalog::PreparedThemeAsset>>(
      library::RemoteIcon icon, catalog::MarketplaceStore& marketplace, library::IconStorage& storage,
      library::MarketplaceIconInstallPolicy policy)>;
  // One asset per icon, in input order, or none.
  using InstallIcons = std::function<QCoro::Task<std::optional<std::vector<catalog::PreparedThemeAsset>>>(
      std::vector<library::RemoteIcon> icons, catalog::MarketplaceStore& marketplace, library::IconStorage& storage,
      library::MarketplaceIconInstallPolicy policy, std::int64_t byteBudget)>;
  // Completes on success; throws the helper's error (platform::ErrorException or any error whose failure reason
  // the reconciliation understands).
  using HelperPreflight = std::function<QCoro::Task<void>()>;
  using Reconcile = std::function<QCoro::Task<rules::AppearanceReconciliationReport>(
      rules::AppearanceStore& store, std::set<std::string> bundleIdentifiers, bool allowsPrivilegedHelperRegistration)>;
  using ReconcileAll = std::function<QCoro::Task<rules::AppearanceReconciliationReport>(
      rules::AppearanceStore& store, bool allowsPrivilegedHelperRegistration)>;

  // The classifier of the current user: its role folders and search roots, with the Spotlight lookup as its
  // fallback resolver when withSpotlightFallback is set and no URL resolver otherwise.
  using MakeClassifier = std::function<rules::IconTargetClassifier(bool withSpotlightFallback)>;

  struct Dependencies {
    // Empty closures take the production defaults below, except helperPreflight and installIcons: an empty
    // one is absent (the composition root passes the default preflight unless it runs under unit tests).
    BeginApprovalTransaction beginApprovalTransaction;
    LoadAssignments loadAssignments;
    InstallIcon installIcon;
    InstallIcons installIcons;
    HelperPreflight helperPreflight;
    Reconcile reconcile;
    ReconcileAll reconcileAll;

    // The catalog's URL canonicaliser used by validation; empty: the marketplace's own NetworkService when it
    // is one, else NetworkService::shared().
    CatalogURLCanonicalizer canonicalizeURL;
    // Empty: the live classifier of this user and platform root.
    MakeClassifier makeClassifier;
    // Asked each time an apply is accepted; empty: the system-icon service's prewarm (once per process).
    std::function<void()> schedulePrewarm;
    // Absent: the shared coordinator and the shared main executor.
    IconMutationCoordinator* coordinator = nullptr;
    platform::MainExecutor* mainExecutor = nullptr;
    // The log subsystem of the timing lines; empty: the running bundle's identifier, or "orvex.Quillet".
    std::string logSubsystem;
  };

  static constexpr std::int64_t kThemeByteBudget = 268'435'456;
  static constexpr std::size_t kPreviewAssignmentCount = 3;
  static constexpr const char* kLoginItemsMessage =
      "Turn on Quillet in System Settings \u203a Login Items, then apply the theme again. Nothing changed.";
  static constexpr const char* kNothingToRestoreMessage = "No installed apps currently need restoring.";

  static std::shared_ptr<ThemeApplicationController> make();
  static std::shared_ptr<ThemeApplicationController> make(Dependencies dependencies);
  ~ThemeApplicationController() override;

  // ---- production defaults ----
  // The shared approval coordinator's allowNewCycleIfIdle.
  static void defaultBeginApprovalTransaction();
  // MarketplaceStore::loadAssignments, resumed with what its completion delivers.
  static LoadAssignments defaultLoadAssignments();
  static InstallIcon defaultInstallIcon();
  static InstallIcons defaultInstallIcons();
  // The privileged helper's preflight with registration allowed; its error is thrown as ErrorException.
  static HelperPreflight defaultHelperPreflight();
  // The appearance store's reconciliation of those applications / of everything.
  static Reconcile defaultReconcile();
  static ReconcileAll defaultReconcileAll();

  // ---- published ----
  const std::optional<ThemeApplicationPhase>& phase() const { return phase_; }
  const std::optional<Feedback>& feedback() const { return feedback_; }
  const std::optional<std::int64_t>& failedReconciliationCollectionID() const { return failedReconciliationCollectionID_; }
  const std::optional<std::int64_t>& failedRestoreCollectionID() const { return failedRestoreCollectionID_; }

  // ---- held state ----
  const std::set<std::int64_t>& collectionIDsRequiringManifestRefresh() const {
    return collectionIDsRequiringManifestRefresh_;
  }
  bool hasHelperPreflight() const { return static_cast<bool>(helperPreflight_); }
  bool hasInstallIcons() const { return static_cast<bool>(installIcons_); }
  IconMutationCoordinator& coordinator() const { return *coordinator_; }
  // Clears the banner (the window's dismiss control).
  void dismissFeedback();

  // ---- entries ----
  void applyTheme(const library::RemoteTheme& theme, catalog::MarketplaceStore& marketplace,
                  rules::AppearanceStore& store, library::IconStorage& storage);
  void applyLocalTheme(const library::LocalIconTheme& theme, rules::AppearanceStore& store,
                       library::IconStorage& storage);
  void removeActiveTheme(rules::AppearanceStore& store, library::IconStorage& storage);
  void restoreTheme(std::int64_t collectionID, rules::AppearanceStore& store);
  void undoLastChange(rules::AppearanceStore& store, library::IconStorage& storage);
  bool canUndoLastChange(const rules::AppearanceStore& store) const;
  // Requests cancellation of the running task (the window's close); a body that has not started does not run.
  void cancelRunningTask();

  // The catalog theme as local-theme import entries, its icons stored in the library. Throws
  // library::LocalLibraryError. Not guarded by the phase or a lease; publishes nothing.
  QCoro::Task<std::vector<library::LocalThemeImport::Entry>> prepareCatalogThemeImport(
      library::RemoteTheme theme, catalog::MarketplaceStore& marketplace, library::IconStorage& storage,
      bool previewOnly);

  // ---- queries ----
  // Bundle identifiers of the ledger's application records of that theme that are not failed or unavailable
  // and still installed (as the classifier finds them).
  static std::set<std::string> restorableApplicationTargets(const std::vector<rules::AppliedTargetRecord>& ledger,
                                                            std::int64_t collectionID,
                                                            const rules::IconTargetClassifier& classifier);
  std::set<std::string> restorableApplicationTargets(const std::vector<rules::AppliedTargetRecord>& ledger,
                                                     std::int64_t collectionID) const;
  static std::set<std::string> themeApplicationBundleIdentifiers(const std::optional<rules::ActiveIconTheme>& theme);
  static std::set<std::string> overrideApplicationBundleIdentifiers(
      const std::vector<rules::ItemIconOverride>& overrides);
  // Whether changing these applications needs the privileged helper: a live ledger record of one of them, or
  // an installed copy (search roots first, then the Spotlight lookup).
  bool requiresPrivilegedHelper(const std::set<std::string>& bundleIdentifiers,
                                const rules::AppearanceStore& store) const;
  std::optional<ValidatedThemeManifest> validateAssignments(const library::RemoteTheme& theme,
                                                            const catalog::ThemeAssignmentsData& data,
                                                            catalog::MarketplaceStore& marketplace) const;
  static rules::AppearanceDesiredStateToken currentDesiredStateToken(const rules::AppearanceStore& store);

  // ---- runs (task bodies; each hosts itself: token, lease end) ----
  QCoro::Task<void> runRemoteThemeApplication(Lease lease, library::RemoteTheme theme, bool forceRefresh,
                                              catalog::MarketplaceStore& marketplace, rules::AppearanceStore& store,
                                              library::IconStorage& storage);
  QCoro::Task<void> runLocalThemeApplication(Lease lease, library::LocalIconTheme theme,
                                             rules::AppearanceStore& store, library::IconStorage& storage);
  QCoro::Task<void> runActiveThemeRemoval(Lease lease, rules::ActiveIconTheme theme, rules::AppearanceStore& store,
                                          library::IconStorage& storage, rules::AppearanceDesiredStateToken expected);
  QCoro::Task<void> runUndo(Lease lease, rules::AppearanceStore& store, Feedback::UndoTarget target);
  QCoro::Task<void> runRestore(Lease lease, std::set<std::string> bundleIdentifiers, rules::AppearanceStore& store,
                               std::int64_t collectionID);

  // ---- shared steps ----
  void fail(const ThemeApplicationError& error);
  void logTiming(std::int64_t themeID, const char* mark, std::chrono::steady_clock::time_point start) const;
  QCoro::Task<void> runHelperPreflightIfNeeded(std::set<std::string> affected, rules::AppearanceStore& store);
  void presentHelperPreflightFailure(std::exception_ptr error);
  QCoro::Task<void> activatePreparedTheme(rules::ActiveIconTheme theme, rules::AppearanceStore& store,
                                          library::IconStorage& storage);
  QCoro::Task<rules::AppearanceReconciliationReport> reconcileThemeTargets(
      rules::AppearanceStore& store, std::set<std::string> affected,
      std::vector<std::optional<rules::ActiveIconTheme>> themes);

 Q_SIGNALS:
  void phaseChanged();
  void feedbackChanged();
  void failedReconciliationCollectionIDChanged();
  void failedRestoreCollectionIDChanged();

 private:
  explicit ThemeApplicationController(Dependencies dependencies);

  void setPhase(std::optional<ThemeApplicationPhase> phase);
  void setFeedback(std::optional<Feedback> feedback);
  void setFailedReconciliationCollectionID(std::optional<std::int64_t> id);
  void setFailedRestoreCollectionID(std::optional<std::int64_t> id);
  // Starts a main-actor task (its handle is not kept) that runs the coroutine made by body.
  void startMainActorTask(std::function<QCoro::Task<void>()> body);
  // Publishes the run's closing feedback (none keeps the current one) and clears the phase.
  void endRun(std::optional<Feedback> feedback);
  // A step's error carried out of a coroutine (a task cannot hold a bare exception_ptr).
  struct StepError {
    std::exception_ptr error;
  };
  // The helper step of a run: its error, or none when it passed or was not needed.
  QCoro::Task<StepError> helperPreflightError(std::set<std::string> affected, rules::AppearanceStore& store);
  // Runs body under the token; when it did not run, clears the phase. Ends the lease in every case.
  QCoro::Task<void> host(Lease lease, IconMutationCoordinator::Operation body);
  // The remote run's steps after the token was granted.
  QCoro::Task<void> remoteApplicationBody(library::RemoteTheme theme, bool forceRefresh,
                                          catalog::MarketplaceStore& marketplace, rules::AppearanceStore& store,
                                          library::IconStorage& storage);
  CatalogURLCanonicalizer canonicalizerFor(catalog::MarketplaceStore& marketplace) const;

  std::optional<ThemeApplicationPhase> phase_;
  std::optional<Feedback> feedback_;
  std::optional<std::int64_t> failedReconciliationCollectionID_;
  std::optional<std::int64_t> failedRestoreCollectionID_;
  BeginApprovalTransaction beginApprovalTransaction_;
  LoadAssignments loadAssignments_;
  InstallIcon installIcon_;
  InstallIcons installIcons_;
  HelperPreflight helperPreflight_;
  Reconcile reconcile_;
  ReconcileAll reconcileAll_;
  std::set<std::int64_t> collectionIDsRequiringManifestRefresh_;

  CatalogURLCanonicalizer canonicalizeURL_;
  MakeClassifier makeClassifier_;
  std::function<void()> schedulePrewarm_;
  IconMutationCoordinator* coordinator_;
  platform::MainExecutor* mainExecutor_;
  platform::Logger timing_;
  std::stop_source runningTask_;
};

}  // namespace quillet::mutations
