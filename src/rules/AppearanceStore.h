#pragma once
// AppearanceStore: the appearance state of the running application. A main-thread observable object that
// holds the appearance document as last loaded or saved, the text of the last load failure, the reconciliation
// progress and report, and what an undo needs to tell whether it is still allowed. Every change of the
// document goes through one commit path: save with the published revision as the expected one, publish only
// after the save succeeded, renew the desired-state identity only when the desired state changed.
//
// Each published value has a change signal, emitted after the value changed. Every member function runs on
// the main thread and returns without suspending; load and save take the persistence's file lock, there without
// waiting for another process's holder: a change then throws library::StoreInUse at once and changes nothing
// (this process's own takers of the lock are serialised with it, so only another process can cause that).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "rules/AppearanceDesiredState.h"
#include "rules/AppearanceLedgerDocument.h"
#include "rules/AppearancePersistence.h"
#include "rules/AppearanceReconciliationFunctions.h"
#include "rules/AppearanceReconciliationReport.h"
#include "rules/AppearanceReconciliationScope.h"
#include "rules/IconRuleApplying.h"
#include "rules/LocalIconTargetScanner.h"
#include "rules/MainActorClock.h"

namespace quillet::rules {

struct AppearanceReconciliationProgress {
  std::int64_t completed = 0;
  std::int64_t total = 0;
  bool operator==(const AppearanceReconciliationProgress&) const = default;
};

class AppearanceStore final : public QObject, public AppliedLedgerReplacing {
  Q_OBJECT

 public:
  struct Options {
    // The eligible application folders of the ledger ownership check; absent: those of the current user
    // (the same default as AppearancePersistence's).
    std::optional<std::vector<std::string>> ownershipSearchRoots;
    std::vector<std::string> safariPaths;
    // How rule-root bookmarks are resolved; empty: the stand-in bookmark format (as the scanner reads it).
    LocalIconTargetScanner::BookmarkResolver bookmarkResolver;
    // The classifier of the current user, with which a pass checks the items of pending item overrides
    // (pendingItemOverrideTargets); absent: IconTargetClassifier::standard().
    std::shared_ptr<const IconTargetClassifier> classifier;
    // The log subsystem; empty: the running bundle's identifier, or "orvex.Quillet".
    std::string logSubsystem;
    // The main actor of the reconciliation's coroutines; absent: the shared main executor.
    std::optional<platform::MainExecutor*> mainExecutor;
    // The clock of the reconciliation's waits; absent: a DispatchMainActorClock on the main executor.
    std::shared_ptr<MainActorClock> clock;
    // The size a pass keeps the appearance document within when it plans its pending records (the stored
    // document's cap, also when absent or larger; tests lower it to reach it with a few targets).
    std::optional<std::size_t> maximumDocumentBytes;
    // Reads the document on a worker of the store (a load may wait for another holder of the document's lock)
    // and publishes it on the main thread, at construction and on reload(); until then isLoading() holds, the
    // snapshot stays as it was and every change throws StillLoading. Absent or false: loads are synchronous.
    // (Optional only because the options are a default argument of the constructor.)
    std::optional<bool> loadsInBackground;
  };

  // What a change of the document throws while a background load has not been published yet.
  class StillLoading final : public std::runtime_error {
   public:
    StillLoading();
  };

  // Loads at once; a failed load leaves the empty snapshot and the failure's text in loadError. Without an
  // applier the store uses a DisabledIconRuleApplier.
  AppearanceStore(std::shared_ptr<AppearancePersisting> persistence, std::shared_ptr<IconRuleTargetScanning> scanner,
                  std::shared_ptr<IconRuleApplying> applier = nullptr, Options options = {}, QObject* parent = nullptr);
  ~AppearanceStore() override;

  // ---- published ----
  const AppearanceSnapshot& snapshot() const { return snapshot_; }
  const std::optional<std::string>& loadError() const { return loadError_; }
  bool isLoading() const { return isLoading_; }
  bool isReconciling() const { return isReconciling_; }
  AppearanceReconciliationProgress reconciliationProgress() const { return reconciliationProgress_; }
  const std::optional<AppearanceReconciliationReport>& lastReport() const { return lastReport_; }
  const std::optional<std::string>& undoLabel() const { return undoLabel_; }

  // ---- held state ----
  const UUID& desiredStateMutationIdentity() const { return desiredStateMutationIdentity_; }
  const std::optional<AppearanceDesiredState>& undoDesiredState() const { return undoDesiredState_; }
  // The token of the published state: the current identity and the snapshot's desired state.
  AppearanceDesiredStateToken desiredStateToken() const;
  AppearancePersisting& persistence() const { return *persistence_; }
  IconRuleTargetScanning& scanner() const { return *scanner_; }
  IconRuleApplying& applier() const { return *applier_; }
  const std::shared_ptr<IconRuleApplying>& applierReference() const { return applier_; }
  const Options& options() const { return options_; }
  const platform::Logger& timingLog() const { return timing_; }
  std::int64_t epochFollowUpBudget() const { return epochFollowUpBudget_; }
  const std::optional<AppearanceReconciliationScope>& activeReconciliationScope() const { return activeScope_; }
  const std::optional<AppearanceReconciliationScope>& followUpReconciliationScope() const { return followUpScope_; }
  bool followUpAllowsPrivilegedHelperRegistration() const { return followUpAllowsRegistration_; }
  const std::optional<AppearanceReconciliationScope>& deferredReconciliationScope() const { return deferredScope_; }

  // ---- loading and the commit path ----
  // Never throws: a failure is published in loadError and nothing else changes. With loadsInBackground the
  // result is published later (isLoadingChanged); a reload asked for while one runs is that one.
  void reload();
  // Copies the published snapshot, applies mutation, saves it and publishes the saved snapshot. Throws what
  // the save throws; nothing of the store changes then. The mutation must not keep references into the
  // published snapshot beyond its own run; operations below take their arguments by value for that reason.
  AppearanceSnapshot commit(const std::optional<std::string>& undoLabel,
                                   const std::function<void(AppearanceSnapshot&)>& mutation);
  AppearanceSnapshot replaceAppliedLedger(std::vector<AppliedTargetRecord> records,
                                          std::optional<std::string> undoLabel) override;
  // replaceAppliedLedger with the document's records and no label, without copying, normalising or checking
  // more than the document's changed records: returns the saved revision. Throws what the save throws;
  // nothing of the store changes then.
  std::uint64_t replaceAppliedLedger(AppearanceLedgerDocument& document) override;
  // Passes without a token; with one, throws desiredStateChanged unless both its identity and its desired
  // state are the current ones.
  void checkDesiredStateToken(const std::optional<AppearanceDesiredStateToken>& expected) const;

  // ---- item overrides, retries, rule locations ----
  AppearanceSnapshot setItemOverride(ItemIconOverride override);
  bool removeItemOverride(RuleTargetIdentity identity, ItemIconOverride expected);
  AppearanceSnapshot clearItemOverride(std::optional<std::string> undoLabel, RuleTargetIdentity identity);
  bool markTargetForRetry(RuleTarget target);
  AppearanceSnapshot updateRuleLocations(std::optional<std::string> undoLabel, std::vector<RuleRoot> roots);

  // ---- themes and Restore All ----
  RuleTargetIdentitySet applicationOverridesReplacedByTheme(const ActiveIconTheme& theme) const;
  std::vector<ItemIconOverride> activateThemeAssets(ActiveIconTheme theme, RuleTargetIdentitySet replacedIdentities,
                                                    std::set<std::string> bundleIdentifiers);
  AppearanceSnapshot restoreTheme(std::optional<ActiveIconTheme> theme, std::vector<ItemIconOverride> overrides,
                                  const std::optional<AppearanceDesiredStateToken>& expected,
                                  std::set<std::string> bundleIdentifiers);
  AppearanceSnapshot removeTheme(const std::optional<AppearanceDesiredStateToken>& expected);
  AppearanceRestoreAllPreparation prepareRestoreAll(const std::optional<AppearanceDesiredStateToken>& expected,
                                                    Date time);

  // ---- queries ----
  std::vector<std::string> monitoredRootPaths() const;
  std::optional<ResolvedIconAssignment> resolvedAssignment(const RuleTarget& target) const;
  bool hasRestorableState() const;

  // ---- reconciliation requests ----
  // Records a scope to run after the running pass (same kind) or after the running sequence (otherwise).
  void requestFollowUpReconciliation(const AppearanceReconciliationScope& scope);

  // Runs a reconciliation sequence, joins the running one of the same kind (and gets its final report), or
  // waits for the running one of the other kind to end and then asks again. Never throws. The store must
  // outlive the calls it serves.
  QCoro::Task<AppearanceReconciliationReport> reconcile(AppearanceReconciliationScope scope,
                                                        bool allowsPrivilegedHelperRegistration);
  // The applications scope of the identifiers trimmed, blanks dropped; none left: an empty report at once.
  QCoro::Task<AppearanceReconciliationReport> reconcileApplications(std::set<std::string> bundleIdentifiers,
                                                                    bool allowsPrivilegedHelperRegistration);

 Q_SIGNALS:
  void snapshotChanged();
  void loadErrorChanged();
  void isLoadingChanged();
  void isReconcilingChanged();
  void reconciliationProgressChanged();
  void lastReportChanged();
  void undoLabelChanged();

 private:
  friend struct AppearanceStoreTestAccess;
  struct ReconciliationWaiter;
  struct IsolatedReconciliationWaiter;
  struct ReconciliationPass;

  // One sequence of passes in applier batches, run by the request admitted while idle.
  QCoro::Task<AppearanceReconciliationReport> runReconciliationSequence(AppearanceReconciliationScope scope,
                                                                        bool allowsPrivilegedHelperRegistration);
  // One pass over the scope inside the current applier batch; publishes and returns its report.
  QCoro::Task<AppearanceReconciliationReport> runReconciliationPass(
      AppearanceReconciliationScope scope, std::shared_ptr<PrivilegedHelperReconciliationCircuitBreaker> breaker);
  platform::MainExecutor& mainExecutor() const;
  void publishIsReconciling(bool value);
  void publishReconciliationProgress(AppearanceReconciliationProgress progress);
  void publishLastReport(AppearanceReconciliationReport report);

  // Theme activation and restore of themes raise these applications' reapply generations; refuses an
  // exhausted counter before anything is saved.
  void checkReapplyGenerations(const std::set<std::string>& bundleIdentifiers) const;
  // Active theme normalised, ledger ownership checked.
  void normalize(AppearanceSnapshot& snapshot) const;
  // The published snapshot without its applied ledger, normalised (the ledger is set aside, not copied).
  AppearanceSnapshot headWithoutLedger();
  void publishSnapshot(AppearanceSnapshot snapshot);
  void publishLoadError(std::optional<std::string> text);
  // Publishes a successful load: the snapshot, no load error, a new identity, no undo.
  void adoptLoaded(AppearanceSnapshot loaded);
  void loadInBackground();
  void wakeLoadWaiters();
  // Throws StillLoading while a background load runs.
  void checkLoaded() const;
  void publishUndoLabel(std::optional<std::string> label);

  std::int64_t epochFollowUpBudget_ = 0;
  AppearanceSnapshot snapshot_;
  // Where the records of the published ledger stood when a checkpoint last replaced it whole, by their identity's
  // hash: a hint for the checkpoints that follow, taken only when the record at that place has the identity
  // looked for (a record put in or taken out since moves the ones after it; those are searched for instead).
  std::unordered_map<std::size_t, std::uint32_t> ledgerPositionHints_;
  std::optional<std::string> loadError_;
  bool isReconciling_ = false;
  AppearanceReconciliationProgress reconciliationProgress_;
  std::optional<AppearanceReconciliationReport> lastReport_;
  std::optional<std::string> undoLabel_;
  std::shared_ptr<AppearancePersisting> persistence_;
  std::shared_ptr<IconRuleTargetScanning> scanner_;
  std::shared_ptr<IconRuleApplying> applier_;
  std::optional<AppearanceReconciliationScope> activeScope_;
  std::optional<AppearanceReconciliationScope> followUpScope_;
  bool followUpAllowsRegistration_ = false;
  std::optional<AppearanceReconciliationScope> deferredScope_;
  std::vector<std::shared_ptr<ReconciliationWaiter>> reconciliationWaiters_;
  std::vector<std::shared_ptr<IsolatedReconciliationWaiter>> isolatedReconciliationWaiters_;
  // Reconciliations asked for while a background load runs; woken when it has been published.
  std::vector<std::shared_ptr<IsolatedReconciliationWaiter>> loadWaiters_;
  std::optional<AppearanceDesiredState> undoDesiredState_;
  UUID desiredStateMutationIdentity_;
  Options options_;
  platform::Logger timing_;
  bool isLoading_ = false;
  // Expires with the store; a load's result handed to the main thread checks it first.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Raised by the destructor: a background read waiting for another process's lock holder gives up.
  std::atomic<bool> cancelLoad_ = false;
  // The worker of background loads; last, so that it ends (letting a running load finish) before the rest.
  std::unique_ptr<platform::DispatchQueue> loadQueue_;
};

}  // namespace quillet::rules
