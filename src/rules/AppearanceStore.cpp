/*
 * Holds the published appearance document and passes every change through persistence before
 * showing it. A change is made on a copy, normalised, saved against the current revision and only
 * then published with a signal, so a failed save leaves the published state as it was. Loading
 * runs either at once or on a background queue that hands its result to the main executor, and
 * changes are refused meanwhile. Ledger updates have a path of their own that avoids copying the
 * ledger. A random identity, renewed on each load and each change of desired state, lets callers
 * detect that their view is out of date.
 */
#include "rules/AppearanceStore.h"

#include <algorithm>
#include <exception>

#include "library/StoreLockGate.h"
#include "platform/MainBundle.h"
#include "platform/Paths.h"
#include "rules/DisabledIconRuleApplier.h"
#include "rules/IconResolver.h"
#include "rules/IconTargetClassifier.h"

namespace quillet::rules {

namespace {

// Rethrows the stored exception to reach its message. The pointer must not be null, so call this
// only with a caught exception.
std::string failureDescription(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

// Fills in whatever the caller left out. Afterwards ownershipSearchRoots has a value, which
// normalize dereferences without a check. Safari paths are derived only along with default search
// roots: a caller who supplies roots but no Safari paths keeps an empty list.
AppearanceStore::Options completed(AppearanceStore::Options options) {
  if (!options.ownershipSearchRoots) {
    const platform::Paths paths = platform::Paths::fromEnvironment();
    options.ownershipSearchRoots =
        defaultInstalledApplicationSearchRoots(standardizedPath(platform::Paths::home().string()), paths);
    if (options.safariPaths.empty()) options.safariPaths = safariSystemVolumePaths(paths);
  }
  if (!options.classifier) options.classifier = std::make_shared<const IconTargetClassifier>(IconTargetClassifier::standard());
  if (options.logSubsystem.empty()) options.logSubsystem = platform::MainBundle::identifierOrFallback();
  if (!options.clock) options.clock = std::make_shared<DispatchMainActorClock>(options.mainExecutor.value_or(nullptr));
  return options;
}

}  // namespace

AppearanceStore::AppearanceStore(std::shared_ptr<AppearancePersisting> persistence,
                                 std::shared_ptr<IconRuleTargetScanning> scanner,
                                 std::shared_ptr<IconRuleApplying> applier, Options options, QObject* parent)
    : QObject(parent),
      persistence_(std::move(persistence)),
      scanner_(std::move(scanner)),
      applier_(applier ? std::move(applier) : std::make_shared<DisabledIconRuleApplier>()),
      desiredStateMutationIdentity_(UUID::random()),
      options_(completed(std::move(options))),
      timing_(options_.logSubsystem, "timing") {
  // The store starts out empty in this mode, and the loaded document arrives later through
  // adoptLoaded.
  if (options_.loadsInBackground.value_or(false)) {
    snapshot_ = AppearanceSnapshot::empty();
    loadInBackground();
    return;
  }
  try {
    library::StoreLockNoWaitScope mainThread;
    AppearanceSnapshot loaded = persistence_->load();
    normalize(loaded);
    snapshot_ = std::move(loaded);
  } catch (...) {
    // A failed first load leaves an empty document plus an error text, so construction itself does
    // not fail on it.
    snapshot_ = AppearanceSnapshot::empty();
    loadError_ = failureDescription(std::current_exception());
  }
}

AppearanceStore::~AppearanceStore() {
  // Expiring this token first makes a completion already posted to the main executor return before
  // it touches the destroyed store.
  alive_.reset();
  // A read still waiting for another process's holder of the lock gives up now rather than after the bound.
  cancelLoad_ = true;
  loadQueue_.reset();
}

AppearanceStore::StillLoading::StillLoading()
    : std::runtime_error("Quillet is still reading its icon records. Try again in a moment.") {}

void AppearanceStore::checkLoaded() const {
  if (isLoading_) throw StillLoading();
}

void AppearanceStore::loadInBackground() {
  // A second request during a load is dropped, so at most one load is under way.
  if (isLoading_) return;
  isLoading_ = true;
  Q_EMIT isLoadingChanged();
  if (!loadQueue_) loadQueue_ = std::make_unique<platform::DispatchQueue>("orvex.Quillet.AppearanceStore.load");
  std::weak_ptr<int> alive = alive_;
  platform::MainExecutor* executor = &mainExecutor();
  loadQueue_->async([this, alive, executor] {
    // The worker fills this separate document and never writes snapshot_, which is replaced only
    // in the completion below.
    auto loaded = std::make_shared<AppearanceSnapshot>();
    std::optional<std::string> failure;
    try {
      library::StoreLockCancelScope cancellable(&cancelLoad_);
      *loaded = persistence_->load();
      normalize(*loaded);
    } catch (...) {
      failure = failureDescription(std::current_exception());
    }
    executor->post([this, alive, loaded, failure = std::move(failure)]() mutable {
      // Must stay the first statement: the captured pointer to the store may dangle, and only the
      // token tells.
      if (alive.expired()) return;
      // Cleared before the result is published, so a slot reacting to snapshotChanged can already
      // commit. The waiters are woken last, when document, error and flag are all up to date.
      isLoading_ = false;
      if (failure) {
        publishLoadError(std::move(failure));
      } else {
        adoptLoaded(std::move(*loaded));
      }
      Q_EMIT isLoadingChanged();
      wakeLoadWaiters();
    });
  });
}

AppearanceDesiredStateToken AppearanceStore::desiredStateToken() const {
  return AppearanceDesiredStateToken{desiredStateMutationIdentity_, AppearanceDesiredState::of(snapshot_)};
}

// Applied to every document before it is published, whether loaded, changed or returned by a save,
// so the same theme and ownership rules hold for each.
void AppearanceStore::normalize(AppearanceSnapshot& snapshot) const {
  snapshot.normalizeActiveTheme();
  snapshot.validateLedgerOwnership(*options_.ownershipSearchRoots, options_.safariPaths);
}

void AppearanceStore::publishSnapshot(AppearanceSnapshot snapshot) {
  // An equal document emits no signal and keeps the position hints, which still fit the unchanged
  // ledger.
  if (snapshot == snapshot_) return;
  ledgerPositionHints_.clear();
  snapshot_ = std::move(snapshot);
  Q_EMIT snapshotChanged();
}

void AppearanceStore::publishLoadError(std::optional<std::string> text) {
  if (text == loadError_) return;
  loadError_ = std::move(text);
  Q_EMIT loadErrorChanged();
}

void AppearanceStore::publishUndoLabel(std::optional<std::string> label) {
  if (label == undoLabel_) return;
  undoLabel_ = std::move(label);
  Q_EMIT undoLabelChanged();
}

// Unlike the constructor, a failed reload keeps the document already published and reports only
// the error.
void AppearanceStore::reload() {
  if (options_.loadsInBackground.value_or(false)) return loadInBackground();
  AppearanceSnapshot loaded;
  try {
    library::StoreLockNoWaitScope mainThread;
    loaded = persistence_->load();
  } catch (...) {
    publishLoadError(failureDescription(std::current_exception()));
    return;
  }
  normalize(loaded);
  adoptLoaded(std::move(loaded));
}

void AppearanceStore::adoptLoaded(AppearanceSnapshot loaded) {
  publishSnapshot(std::move(loaded));
  publishLoadError(std::nullopt);
  // Renewed even if the loaded document equals the old one, so tokens taken before a load no
  // longer pass. The undo state goes too, as it belongs to the document before the load.
  desiredStateMutationIdentity_ = UUID::random();
  undoDesiredState_.reset();
  publishUndoLabel(std::nullopt);
}

// Runs the mutation exactly once on a copy, saves it and returns what was published. That is the
// saved document, normalised again, and not the copy handed to the save.
AppearanceSnapshot AppearanceStore::commit(const std::optional<std::string>& undoLabel,
                                           const std::function<void(AppearanceSnapshot&)>& mutation) {
  checkLoaded();
  // The label may lie in state replaced below.
  const std::optional<std::string> label = undoLabel;
  AppearanceDesiredState before = AppearanceDesiredState::of(snapshot_);
  AppearanceSnapshot changed = snapshot_;
  mutation(changed);
  normalize(changed);
  // A throw changes nothing here; another process holding the lock throws StoreInUse at once.
  library::StoreLockNoWaitScope mainThread;
  AppearanceSnapshot saved = persistence_->save(changed, snapshot_.revision);
  normalize(saved);
  publishSnapshot(std::move(saved));
  publishLoadError(std::nullopt);
  AppearanceDesiredState after = AppearanceDesiredState::of(snapshot_);
  // Compares desired states, not whole documents, so a commit that leaves the desired state alone
  // keeps existing tokens and the undo entry. A change without a label renews the identity but
  // leaves the earlier undo entry in place.
  if (!(after == before)) {
    desiredStateMutationIdentity_ = UUID::random();
    if (label) {
      undoDesiredState_ = std::move(before);
      publishUndoLabel(label);
    }
  }
  return snapshot_;
}

AppearanceSnapshot AppearanceStore::replaceAppliedLedger(std::vector<AppliedTargetRecord> records,
                                                         std::optional<std::string> undoLabel) {
  // Moving the records out is sound because commit calls the mutation only once.
  return commit(undoLabel, [&records](AppearanceSnapshot& snapshot) { snapshot.appliedLedger = std::move(records); });
}

// Copies the document without its ledger, which may have up to 100,000 records. The ledger is
// moved aside for the duration of the copy, and the destructor returns it even if the copy throws.
AppearanceSnapshot AppearanceStore::headWithoutLedger() {
  AppearanceSnapshot head;
  {
    // Put back on every path.
    struct PutBack {
      AppearanceSnapshot& snapshot;
      std::vector<AppliedTargetRecord> ledger;
      ~PutBack() { snapshot.appliedLedger = std::move(ledger); }
    } aside{snapshot_, std::move(snapshot_.appliedLedger)};
    // A moved-from vector has no guaranteed contents, so it is emptied explicitly before the copy.
    snapshot_.appliedLedger.clear();
    head = snapshot_;
  }
  normalize(head);
  return head;
}

std::uint64_t AppearanceStore::replaceAppliedLedger(AppearanceLedgerDocument& document) {
  checkLoaded();
  AppearanceSnapshot head = headWithoutLedger();
  // The head is handed over to the save; what the published state takes from it is kept first.
  const std::uint64_t headRevision = head.revision;
  std::optional<ActiveIconTheme> headTheme = head.activeTheme;
  library::StoreLockNoWaitScope mainThread;
  // If this throws, the published state is still untouched. A returned document replaces that
  // state whole; an empty result means the published ledger is brought up to date in place below.
  std::optional<AppearanceSnapshot> stored = persistence_->saveLedger(std::move(head), document, snapshot_.revision);
  std::vector<RuleTargetIdentity> changed = document.takeChanges();
  if (stored) {
    normalize(*stored);
    publishSnapshot(std::move(*stored));
  } else {
    std::vector<AppliedTargetRecord>& ledger = snapshot_.appliedLedger;
    // With more than 64 changes, or a document that did not start in order, the ledger is copied
    // whole and the hints are rebuilt. The in-place path relies on sorted records for its binary
    // search.
    if (!document.startedInOrder() || changed.size() > 64) {
      ledger = document.records();
      const RuleTargetIdentityHash hash;
      ledgerPositionHints_.clear();
      ledgerPositionHints_.reserve(ledger.size());
      for (std::size_t at = 0; at < ledger.size(); ++at)
        ledgerPositionHints_.insert_or_assign(hash(ledger[at].targetIdentity), static_cast<std::uint32_t>(at));
    } else {
      // Only the changed records are touched, each at its place in the ledger's order (which a record's
      // identity alone decides): where the hint puts it when the record there has its identity, else found by a
      // binary search; replaced there, taken out or put in.
      RuleTargetIdentitySet seen;
      const RuleTargetIdentityHash hash;
      for (const RuleTargetIdentity& identity : changed) {
        // An identity may be listed more than once. The document already holds its final record,
        // so the first visit does all the work.
        if (changed.size() > 1 && !seen.insert(identity).second) continue;
        const AppliedTargetRecord* record = document.find(identity);
        auto at = ledger.end();
        // Hints are not adjusted after an insertion or removal and may share a hash, so one counts
        // only if the record at that position really has this identity.
        if (auto hint = ledgerPositionHints_.find(hash(identity));
            hint != ledgerPositionHints_.end() && hint->second < ledger.size() &&
            ledger[hint->second].targetIdentity == identity) {
          at = ledger.begin() + static_cast<std::ptrdiff_t>(hint->second);
        } else {
          const StableKeyText key(identity);
          at = std::lower_bound(ledger.begin(), ledger.end(), key.view(),
                                [](const AppliedTargetRecord& element, std::string_view probe) {
                                  return AppearanceLedgerDocument::isKeyOrderedBefore(
                                      StableKeyText(element.targetIdentity).view(), probe);
                                });
        }
        // When the record is missing, the search has still found the position that keeps the
        // ledger sorted, and the insertion uses it.
        const bool present = at != ledger.end() && at->targetIdentity == identity;
        if (record && present) {
          *at = *record;
        } else if (record) {
          ledger.insert(at, *record);
        } else if (present) {
          ledger.erase(at);
        }
      }
    }
    snapshot_.activeTheme = std::move(headTheme);
    // Follows the save by one: a head at revision 7 is published as 8, which the next save passes
    // as its expected revision.
    snapshot_.revision = headRevision + 1;
    Q_EMIT snapshotChanged();
  }
  publishLoadError(std::nullopt);
  return snapshot_.revision;
}

void AppearanceStore::checkDesiredStateToken(const std::optional<AppearanceDesiredStateToken>& expected) const {
  if (!expected) return;
  // Both parts are needed. If the state goes from A to B and back to A, the contents match again
  // but the identity has changed. Without an expected token nothing is checked.
  if (expected->mutationIdentity == desiredStateMutationIdentity_ &&
      expected->desiredState == AppearanceDesiredState::of(snapshot_))
    return;
  throw AppearanceStoreMutationError(AppearanceStoreMutationError::Kind::desiredStateChanged);
}

void AppearanceStore::requestFollowUpReconciliation(const AppearanceReconciliationScope& scope) {
  // A request of the same kind as the running reconciliation becomes its follow-up; otherwise, or
  // when none is running, it is deferred. Merging gathers repeated requests into one scope.
  if (!activeScope_ || !activeScope_->isSameKind(scope)) {
    deferredScope_ = mergedScope(deferredScope_, scope);
  } else {
    followUpScope_ = mergedScope(followUpScope_, scope);
  }
}

// ---- Queries ----

std::vector<std::string> AppearanceStore::monitoredRootPaths() const {
  const AppearanceScanDemand demand = scanDemand(snapshot_);
  if (!demand.needsFiles && !demand.needsFolders) return {};
  std::vector<std::string> paths;
  for (const RuleRoot& root : activeRuleRoots(snapshot_)) paths.push_back(root.path.str());
  // Sorting brings equal paths together, which unique needs since it compares neighbours only.
  std::sort(paths.begin(), paths.end(), [](const std::string& x, const std::string& y) { return compareText(x, y) < 0; });
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& x, const std::string& y) { return canonicallyEqual(x, y); }),
              paths.end());
  return paths;
}

std::optional<ResolvedIconAssignment> AppearanceStore::resolvedAssignment(const RuleTarget& target) const {
  RuleTarget resolved = target;
  // Applications are resolved with the scopes they came with. For files and folders the scopes are
  // worked out afresh from the active roots that contain the target, replacing those supplied by
  // the caller.
  if (!target.kind.application()) {
    UUIDSet containing;
    for (const RuleRoot& root : activeRuleRoots(snapshot_)) {
      const RuleRootLocation location = rootLocation(root, options_.bookmarkResolver);
      if (isURLWithinRoot(target.url, location.url, location.traversal)) containing.insert(root.id);
    }
    const bool hasOverride =
        std::any_of(snapshot_.itemOverrides.begin(), snapshot_.itemOverrides.end(),
                    [&](const ItemIconOverride& o) { return o.targetIdentity == target.identity; });
    // An override still applies outside every root, so only a target with neither override nor
    // containing root ends here.
    if (!hasOverride && containing.empty()) return std::nullopt;
    resolved.scopeIDs = std::move(containing);
  }
  return resolveIconAssignment(resolved, snapshot_.itemOverrides, snapshot_.userRules, snapshot_.activeTheme,
                               globalRootIDs(snapshot_));
}

// Any one of these is enough: a theme, an override, an enabled rule or a live ledger record. The
// ledger is checked last, so icons already applied still count after the settings behind them are
// gone.
bool AppearanceStore::hasRestorableState() const {
  if (snapshot_.activeTheme || !snapshot_.itemOverrides.empty()) return true;
  if (std::any_of(snapshot_.userRules.begin(), snapshot_.userRules.end(), [](const IconRule& r) { return r.isEnabled; }))
    return true;
  return std::any_of(snapshot_.appliedLedger.begin(), snapshot_.appliedLedger.end(),
                     [](const AppliedTargetRecord& r) { return isLiveLedgerStatus(r.status); });
}

}  // namespace quillet::rules
