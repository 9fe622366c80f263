// The theme controller's construction, published state, run hosting, the catalog theme entry with its apply
// pipeline, and the steps every theme run shares (helper preflight, activation, reconciliation).
#include "mutations/ThemeApplicationController.h"

#include <coroutine>
#include <mutex>
#include <utility>

#include "catalog/NetworkService.h"
#include "library/IconStorage.h"
#include "mutations/ThemeControllerSupport.h"
#include "platform/CompletionOnMainActor.h"
#include "platform/MainBundle.h"
#include "rules/AppearanceReconciliationScope.h"
#include "rules/AppearanceReconciliationFunctions.h"
#include "rules/AppearanceStore.h"
#include "rules/IconTargetClassifier.h"
#include "systemicons/support/ApprovalCoordinator.h"
#include "systemicons/support/IconServicesHealth.h"
#include "systemicons/helperclient/PrivilegedHelperManager.h"

namespace quillet::mutations {

namespace {

// Must equal the domain carried by the helper's errors: presentHelperPreflightFailure uses it to
// tell the login-items case from other failures.
constexpr const char* kPrivilegedHelperDomain = "orvex.Quillet.PrivilegedHelper";

// Waits for a callback that delivers one value, on whatever thread; the coroutine continues on the main
// executor. Later deliveries are ignored.
template <class T>
using OneShotCallback = platform::CompletionOnMainActor<T>;

// Turns the callback wait into a task, so a plain lambda can return it. The start function is
// taken by value and lives in the coroutine frame until the delivery arrives.
template <class T>
QCoro::Task<T> awaitOneShot(std::function<void(typename OneShotCallback<T>::Deliver)> start) {
  co_return co_await OneShotCallback<T>(platform::MainExecutor::shared(), std::move(start));
}

}  // namespace

// ---- construction and defaults ------------------------------------------------------------------------------

std::shared_ptr<ThemeApplicationController> ThemeApplicationController::make() { return make(Dependencies{}); }

// The controller must be owned by a shared_ptr from the start, because its run methods call
// shared_from_this, which throws std::bad_weak_ptr without such an owner.
std::shared_ptr<ThemeApplicationController> ThemeApplicationController::make(Dependencies dependencies) {
  return std::shared_ptr<ThemeApplicationController>(new ThemeApplicationController(std::move(dependencies)));
}

// Dependencies left empty get their production version in the body. Three are not filled there:
// without installIcons_ a run fetches icons one by one, without helperPreflight_ it skips the
// preflight, and without canonicalizeURL_ canonicalizerFor picks a network service.
ThemeApplicationController::ThemeApplicationController(Dependencies d)
    : beginApprovalTransaction_(std::move(d.beginApprovalTransaction)),
      loadAssignments_(std::move(d.loadAssignments)),
      installIcon_(std::move(d.installIcon)),
      installIcons_(std::move(d.installIcons)),
      helperPreflight_(std::move(d.helperPreflight)),
      reconcile_(std::move(d.reconcile)),
      reconcileAll_(std::move(d.reconcileAll)),
      canonicalizeURL_(std::move(d.canonicalizeURL)),
      makeClassifier_(std::move(d.makeClassifier)),
      schedulePrewarm_(std::move(d.schedulePrewarm)),
      coordinator_(d.coordinator ? d.coordinator : &IconMutationCoordinator::shared()),
      mainExecutor_(d.mainExecutor ? d.mainExecutor : &platform::MainExecutor::shared()),
      timing_(d.logSubsystem.empty() ? platform::MainBundle::identifierOrFallback() : d.logSubsystem, "timing") {
  // Assigned without a call, since this function is itself the callback; the other default
  // functions are factories that return one.
  if (!beginApprovalTransaction_) beginApprovalTransaction_ = defaultBeginApprovalTransaction;
  if (!loadAssignments_) loadAssignments_ = defaultLoadAssignments();
  if (!installIcon_) installIcon_ = defaultInstallIcon();
  if (!reconcile_) reconcile_ = defaultReconcile();
  if (!reconcileAll_) reconcileAll_ = defaultReconcileAll();
  if (!makeClassifier_) {
    // Each call builds a fresh standard classifier and clears three of its hooks. Only the
    // fallback resolver depends on the flag, which lets requiresPrivilegedHelper try a pass
    // without it first.
    makeClassifier_ = [](bool withSpotlightFallback) {
      rules::IconTargetClassifier classifier = rules::IconTargetClassifier::standard();
      classifier.infoPlistDidRead = nullptr;
      classifier.primaryInstalledApplicationURLResolver = nullptr;
      classifier.installedApplicationURLCandidatesResolver = nullptr;
      if (!withSpotlightFallback) classifier.fallbackInstalledApplicationURLResolver = nullptr;
      return classifier;
    };
  }
  if (!schedulePrewarm_) schedulePrewarm_ = [] { systemicons::SystemIconService::schedulePrewarmIfHelperEnabled(); };
}

ThemeApplicationController::~ThemeApplicationController() = default;

void ThemeApplicationController::defaultBeginApprovalTransaction() {
  systemicons::SystemIconApprovalCoordinator::shared().allowNewCycleIfIdle();
}

ThemeApplicationController::LoadAssignments ThemeApplicationController::defaultLoadAssignments() {
  // The returned lambda is no coroutine; it passes on the task from awaitOneShot. The marketplace
  // is held by reference and has to outlive the wait, while the id and the flag are copied.
  return [](std::int64_t collectionID, bool forceRefresh,
            catalog::MarketplaceStore& marketplace) -> QCoro::Task<std::optional<catalog::ThemeAssignmentsData>> {
    using Value = std::optional<catalog::ThemeAssignmentsData>;
    return awaitOneShot<Value>([collectionID, forceRefresh, &marketplace](OneShotCallback<Value>::Deliver deliver) {
      marketplace.loadAssignments(collectionID, forceRefresh, std::move(deliver));
    });
  };
}

ThemeApplicationController::InstallIcon ThemeApplicationController::defaultInstallIcon() {
  // This coroutine lambda captures nothing and takes icon and policy by value, so its frame does
  // not depend on the closure. Marketplace and storage remain references that must outlive it.
  return [](library::RemoteIcon icon, catalog::MarketplaceStore& marketplace, library::IconStorage& storage,
            library::MarketplaceIconInstallPolicy policy) -> QCoro::Task<std::optional<catalog::PreparedThemeAsset>> {
    co_return co_await marketplace.prepareThemeAsset(std::move(icon), storage, std::move(policy));
  };
}

ThemeApplicationController::InstallIcons ThemeApplicationController::defaultInstallIcons() {
  return [](std::vector<library::RemoteIcon> icons, catalog::MarketplaceStore& marketplace,
            library::IconStorage& storage, library::MarketplaceIconInstallPolicy policy,
            std::int64_t byteBudget) -> QCoro::Task<std::optional<std::vector<catalog::PreparedThemeAsset>>> {
    co_return co_await marketplace.prepareThemeAssets(std::move(icons), storage, std::move(policy), byteBudget);
  };
}

// The callback delivers an optional error in which nullopt means success. A delivered error is
// rethrown as an exception, so callers simply await a task without a value.
ThemeApplicationController::HelperPreflight ThemeApplicationController::defaultHelperPreflight() {
  return []() -> QCoro::Task<void> {
    using Value = std::optional<platform::Error>;
    std::function<void(OneShotCallback<Value>::Deliver)> preflight = [](OneShotCallback<Value>::Deliver deliver) {
      systemicons::PrivilegedHelperManager::shared().preflight(
          systemicons::PrivilegedHelperRegistrationPolicy::registerIfNeeded, std::move(deliver));
    };
    const Value error = co_await OneShotCallback<Value>(platform::MainExecutor::shared(), std::move(preflight));
    if (error) throw platform::ErrorException(*error);
  };
}

// Limited to the named applications; defaultReconcileAll is the counterpart for themes that also
// assign icons to something other than applications.
ThemeApplicationController::Reconcile ThemeApplicationController::defaultReconcile() {
  return [](rules::AppearanceStore& store, std::set<std::string> bundleIdentifiers,
            bool allowsRegistration) -> QCoro::Task<rules::AppearanceReconciliationReport> {
    co_return co_await store.reconcileApplications(std::move(bundleIdentifiers), allowsRegistration);
  };
}

ThemeApplicationController::ReconcileAll ThemeApplicationController::defaultReconcileAll() {
  return [](rules::AppearanceStore& store, bool allowsRegistration) -> QCoro::Task<rules::AppearanceReconciliationReport> {
    co_return co_await store.reconcile(rules::AppearanceReconciliationScope::all(), allowsRegistration);
  };
}

// ---- published state ------------------------------------------------------------------------------------------

void ThemeApplicationController::setPhase(std::optional<ThemeApplicationPhase> phase) {
  // An unchanged value sends no signal, and the new one is stored before the signal, so a slot
  // reading the phase sees it. The phase is also the busy flag: applyTheme does nothing while it
  // is set, so a run has to clear it on its way out.
  if (phase_ == phase) return;
  phase_ = std::move(phase);
  emit phaseChanged();
}

void ThemeApplicationController::setFeedback(std::optional<Feedback> feedback) {
  if (feedback_ == feedback) return;
  feedback_ = std::move(feedback);
  emit feedbackChanged();
}

void ThemeApplicationController::setFailedReconciliationCollectionID(std::optional<std::int64_t> id) {
  if (failedReconciliationCollectionID_ == id) return;
  failedReconciliationCollectionID_ = id;
  emit failedReconciliationCollectionIDChanged();
}

void ThemeApplicationController::setFailedRestoreCollectionID(std::optional<std::int64_t> id) {
  if (failedRestoreCollectionID_ == id) return;
  failedRestoreCollectionID_ = id;
  emit failedRestoreCollectionIDChanged();
}

void ThemeApplicationController::dismissFeedback() { setFeedback(std::nullopt); }

// Stops only the current source. With no run active this has no lasting effect, because
// startMainActorTask installs a new source for the next one.
void ThemeApplicationController::cancelRunningTask() { runningTask_.request_stop(); }

// ---- hosting --------------------------------------------------------------------------------------------------

void ThemeApplicationController::startMainActorTask(std::function<QCoro::Task<void>()> body) {
  // A stop source cannot be reset once stopped, so each run gets its own. It is set before
  // posting, so a cancel that arrives before the body starts still reaches this run.
  runningTask_ = std::stop_source();
  mainExecutor_->post([self = shared_from_this(), body = std::move(body)] {
    // The task runs detached; the body holds what it needs.
    [[maybe_unused]] QCoro::Task<void> task = body();
  });
}

QCoro::Task<void> ThemeApplicationController::host(Lease lease, IconMutationCoordinator::Operation body) {
  // Keeps the controller alive across the suspensions below, even if its last outside owner lets
  // go meanwhile. The other coroutines here hold self for the same reason.
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  const bool ran = co_await coordinator_->perform(lease, std::move(body), runningTask_.get_token());
  // False means the body did not run, so nobody else would clear the phase set before the start,
  // and applyTheme would stay blocked.
  if (!ran) setPhase(std::nullopt);
  // Given back only after the operation is over, so the lease covers the whole run.
  coordinator_->endLease(lease);
}

// ---- shared steps -----------------------------------------------------------------------------------------------

void ThemeApplicationController::fail(const ThemeApplicationError& error) {
  // The feedback comes before the phase is cleared, so an observer told that the run has ended
  // already finds the message.
  setFeedback(errorFeedback(error));
  setPhase(std::nullopt);
}

void ThemeApplicationController::logTiming(std::int64_t themeID, const char* mark,
                                           std::chrono::steady_clock::time_point start) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // Whole milliseconds, rounded down: 1,999,999 ns is logged as 1 ms.
  const std::uint64_t milliseconds = static_cast<std::uint64_t>(elapsed.count()) / 1'000'000ULL;
  timing_.debug("Theme {} {} at +{}ms", {platform::pub(themeID), platform::pub(mark), platform::pub(milliseconds)});
}

// Does nothing when no preflight is set or when none of the affected applications calls for the
// helper. A failed preflight leaves as an exception.
QCoro::Task<void> ThemeApplicationController::runHelperPreflightIfNeeded(std::set<std::string> affected,
                                                                         rules::AppearanceStore& store) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  if (!helperPreflight_) co_return;
  if (!requiresPrivilegedHelper(affected, store)) co_return;
  beginApprovalTransaction_();
  co_await helperPreflight_();
}

// Turns a thrown preflight failure into a value the caller can test. A null error means that the
// preflight succeeded or was not needed.
QCoro::Task<ThemeApplicationController::StepError> ThemeApplicationController::helperPreflightError(
    std::set<std::string> affected, rules::AppearanceStore& store) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  std::exception_ptr error;
  try {
    co_await runHelperPreflightIfNeeded(std::move(affected), store);
  } catch (...) {
    error = std::current_exception();
  }
  co_return StepError{error};
}

void ThemeApplicationController::endRun(std::optional<Feedback> feedback) {
  // An empty argument leaves the present feedback standing, so the outcome set by
  // activatePreparedTheme survives a successful end.
  if (feedback) setFeedback(std::move(feedback));
  setPhase(std::nullopt);
}

// The tests go from special to general: a required restart first, then the login-items case, then
// the plain helper error. Each branch sets feedback and clears the phase, so the caller only has
// to return.
void ThemeApplicationController::presentHelperPreflightFailure(std::exception_ptr error) {
  if (std::optional<Feedback> restart = restartRequiredFeedback(error)) {
    setFeedback(std::move(*restart));
    setPhase(std::nullopt);
    return;
  }
  const platform::Error object = rules::reconciliationErrorObject(error);
  // The code counts only together with the domain, since another domain may use 1 for something
  // else.
  if (object.domain == kPrivilegedHelperDomain && object.code == 1) {
    setFeedback(Feedback{rules::UUID::random(), Feedback::Kind::warning, kLoginItemsMessage, std::nullopt,
                         Feedback::RecoveryAction::openLoginItemsSettings});
    setPhase(std::nullopt);
    return;
  }
  fail(ThemeApplicationError::helperUnavailable(object.description));
}

// Makes the prepared theme the active one, then brings the affected targets into line. What undo
// needs from the old state is gathered before the store changes. Exceptions pass through to the
// caller, which owns the cleanup and the end of the phase.
QCoro::Task<void> ThemeApplicationController::activatePreparedTheme(rules::ActiveIconTheme theme,
                                                                    rules::AppearanceStore& store,
                                                                    library::IconStorage& storage) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  // A copy taken before the activation replaces it; undo, the affected set and the choice of
  // reconciliation all need the old theme.
  const std::optional<rules::ActiveIconTheme> previous = store.snapshot().activeTheme;
  std::optional<rules::ActiveIconTheme> undoTheme;
  // A previous theme whose asset provenance does not verify is not offered again: the undo target
  // is still built, but with no theme in it.
  if (previous && storage.verifyThemeAssetProvenance(*previous)) undoTheme = previous;
  rules::RuleTargetIdentitySet superseded = store.applicationOverridesReplacedByTheme(theme);
  std::set<std::string> affected = themeApplicationBundleIdentifiers(previous);
  // The union matters because applications only in the old theme must lose its icon. Old {A, B}
  // and new {B, C} give {A, B, C}.
  affected.merge(themeApplicationBundleIdentifiers(theme));

  // The theme is passed without a move because its id is needed further down. The overrides
  // returned here go into the undo target.
  std::vector<rules::ItemIconOverride> removed = store.activateThemeAssets(theme, std::move(superseded), affected);
  // Taken before the first suspension, so it describes the state this activation produced and not
  // a change made while the reconciliation runs.
  rules::AppearanceDesiredStateToken token = currentDesiredStateToken(store);
  beginApprovalTransaction_();
  setPhase(ThemeApplicationPhase::applying(theme.id));
  timing_.debug("Theme {} assets prepared; reconciling", {platform::pub(theme.id)});

  // Both themes go in: an assignment of the old one that is not for an application also calls for
  // the full reconciliation, or its targets would be left out.
  std::vector<std::optional<rules::ActiveIconTheme>> themes{previous, theme};
  const rules::AppearanceReconciliationReport report = co_await reconcileThemeTargets(store, affected, std::move(themes));
  // A single failure records this theme's id; a run without failures clears the id left by an
  // earlier one.
  setFailedReconciliationCollectionID(report.failed >= 1 ? std::optional<std::int64_t>(theme.id) : std::nullopt);
  setFailedRestoreCollectionID(std::nullopt);
  setFeedback(outcomeFeedback(report, Feedback::UndoTarget{std::move(undoTheme), std::move(removed), std::move(token)}));
}

QCoro::Task<rules::AppearanceReconciliationReport> ThemeApplicationController::reconcileThemeTargets(
    rules::AppearanceStore& store, std::set<std::string> affected,
    std::vector<std::optional<rules::ActiveIconTheme>> themes) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  // One assignment with another matcher is enough to widen the run. A theme for nine applications
  // and one folder rule reconciles everything, since bundle identifiers cannot name the folder's
  // targets.
  bool everything = false;
  for (const std::optional<rules::ActiveIconTheme>& theme : themes) {
    if (!theme) continue;
    for (const rules::ThemeAssignment& assignment : theme->assignments) {
      if (!std::holds_alternative<rules::RuleMatcher::Application>(assignment.matcher.value)) everything = true;
    }
  }
  if (everything) co_return co_await reconcileAll_(store, true);
  co_return co_await reconcile_(store, std::move(affected), true);
}

// Answers from the cheapest source first: the ledger, then a lookup without Spotlight, then one
// with it. It returns at the first hit, and an empty set needs no helper.
bool ThemeApplicationController::requiresPrivilegedHelper(const std::set<std::string>& bundleIdentifiers,
                                                          const rules::AppearanceStore& store) const {
  if (bundleIdentifiers.empty()) return false;
  for (const rules::AppliedTargetRecord& record : store.snapshot().appliedLedger) {
    const rules::RuleTargetIdentity::Application* application = record.targetIdentity.application();
    if (!application || !bundleIdentifiers.contains(application->bundleIdentifier.str())) continue;
    // A live record is enough by itself, without looking up whether the application is installed.
    if (rules::isLiveLedgerStatus(record.status)) return true;
  }
  // A std::set already walks its identifiers in ascending text order.
  for (const bool withSpotlight : {false, true}) {
    // Built once per pass. All identifiers go through the plain lookup before the first one is
    // tried with the fallback, so one easy hit spares the slower search.
    const rules::IconTargetClassifier classifier = makeClassifier_(withSpotlight);
    for (const std::string& bundleIdentifier : bundleIdentifiers) {
      if (isInstalled(classifier, bundleIdentifier, /*includesNonUserFacing=*/false)) return true;
    }
  }
  return false;
}

CatalogURLCanonicalizer ThemeApplicationController::canonicalizerFor(catalog::MarketplaceStore& marketplace) const {
  if (canonicalizeURL_) return canonicalizeURL_;
  // The pointer form of dynamic_cast gives null for another service type, and the shared service
  // then steps in. The closure returned below keeps only this raw pointer, so the service must
  // outlive it.
  catalog::NetworkService* service = dynamic_cast<catalog::NetworkService*>(&marketplace.networkService());
  if (!service) service = &catalog::NetworkService::shared();
  return [service](std::string_view text) { return service->canonicalDownloadURL(text); };
}

std::optional<ValidatedThemeManifest> ThemeApplicationController::validateAssignments(
    const library::RemoteTheme& theme, const catalog::ThemeAssignmentsData& data,
    catalog::MarketplaceStore& marketplace) const {
  // The namespace is spelled out because the plain name would find this member function and hide
  // the free one.
  return mutations::validateAssignments(theme, data, canonicalizerFor(marketplace));
}

rules::AppearanceDesiredStateToken ThemeApplicationController::currentDesiredStateToken(
    const rules::AppearanceStore& store) {
  // Pairs the store's mutation identity with the desired state of the same moment; no suspension
  // lies between the two reads.
  return rules::AppearanceDesiredStateToken{store.desiredStateMutationIdentity(),
                                            rules::AppearanceDesiredState::of(store.snapshot())};
}

// ---- the catalog theme entry ------------------------------------------------------------------------------------

void ThemeApplicationController::applyTheme(const library::RemoteTheme& theme, catalog::MarketplaceStore& marketplace,
                                            rules::AppearanceStore& store, library::IconStorage& storage) {
  // A run is still in progress, so the request is dropped without touching its phase or feedback.
  if (phase_) return;
  const std::optional<RemoteThemeApplicationDescriptor> descriptor = RemoteThemeApplicationDescriptor::make(theme);
  if (!descriptor) {
    // Only an announced count of 0 is reported as a theme without assignments. A missing or
    // positive count with no usable descriptor counts as an invalid manifest.
    const bool announcedEmpty = theme.assignmentCount && *theme.assignmentCount == 0;
    setFeedback(errorFeedback(ThemeApplicationError(announcedEmpty ? ThemeApplicationError::Case::noAssignments
                                                                   : ThemeApplicationError::Case::invalidManifest)));
    return;
  }
  const std::optional<Lease> lease = coordinator_->beginLease();
  // Without a lease nothing has been changed yet, so there is nothing to undo.
  if (!lease) return;
  setFeedback(std::nullopt);
  // Set at once and not in the posted task, so a second request arriving before the task starts is
  // already turned away.
  setPhase(ThemeApplicationPhase::preparing(theme.id));
  schedulePrewarm_();

  // A manifest that failed validation last time must not be taken from the cache again.
  bool forceRefresh = collectionIDsRequiringManifestRefresh_.contains(theme.id);
  if (!forceRefresh) {
    const auto& cache = marketplace.assignmentsByCollection();
    const auto cached = cache.find(theme.id);
    if (cached != cache.end()) {
      // A cached manifest with no version, or with another one than the theme announces, is stale:
      // cached 3 against announced 4 forces a refresh. With no cache entry there is nothing stale
      // to bypass.
      forceRefresh = !cached->second.assignmentVersion ||
                     *cached->second.assignmentVersion != descriptor->assignmentVersion;
    }
  }
  // Theme, lease and flag are copied into the closure, but the marketplace, the store and the
  // storage are references that have to outlive the whole run.
  startMainActorTask([self = shared_from_this(), lease = *lease, theme, forceRefresh, &marketplace, &store,
                      &storage]() {
    return self->runRemoteThemeApplication(lease, theme, forceRefresh, marketplace, store, storage);
  });
}

QCoro::Task<void> ThemeApplicationController::runRemoteThemeApplication(Lease lease, library::RemoteTheme theme,
                                                                        bool forceRefresh,
                                                                        catalog::MarketplaceStore& marketplace,
                                                                        rules::AppearanceStore& store,
                                                                        library::IconStorage& storage) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  // Not a coroutine itself: the closure copies the arguments while they are still the caller's.
  return host(lease, [self, theme, forceRefresh, &marketplace, &store, &storage]() {
    return self->remoteApplicationBody(theme, forceRefresh, marketplace, store, storage);
  });
}

// Goes through manifest, validation, preflight, asset preparation and activation in that order, so
// the active theme stays untouched until all icons are ready. A failure on the way sets feedback
// and clears the phase.
QCoro::Task<void> ThemeApplicationController::remoteApplicationBody(library::RemoteTheme theme, bool forceRefresh,
                                                                    catalog::MarketplaceStore& marketplace,
                                                                    rules::AppearanceStore& store,
                                                                    library::IconStorage& storage) {
  const std::shared_ptr<ThemeApplicationController> self = shared_from_this();
  const ThemeApplicationPhase preparing = ThemeApplicationPhase::preparing(theme.id);
  const auto start = std::chrono::steady_clock::now();

  const std::optional<catalog::ThemeAssignmentsData> data =
      co_await loadAssignments_(theme.id, forceRefresh, marketplace);
  logTiming(theme.id, "manifest loaded", start);
  // The phase may have changed during the wait; this run then no longer owns it and leaves without
  // feedback.
  if (phase_ != preparing) co_return;
  if (!data) {
    fail(ThemeApplicationError(ThemeApplicationError::Case::manifestUnavailable));
    co_return;
  }
  const std::optional<ValidatedThemeManifest> manifest = validateAssignments(theme, *data, marketplace);
  if (!manifest) {
    // Remembered so that the next attempt forces a refresh instead of failing on the same cached
    // data; a manifest that passes clears the mark.
    collectionIDsRequiringManifestRefresh_.insert(theme.id);
    fail(ThemeApplicationError(ThemeApplicationError::Case::invalidManifest));
    co_return;
  }
  collectionIDsRequiringManifestRefresh_.erase(theme.id);

  std::set<std::string> affected;
  for (const ValidatedApplicationAssignment& assignment : manifest->assignments) {
    affected.insert(assignment.bundleIdentifier);
  }
  // Applications of the current theme are included because they change too when it is replaced;
  // the preflight has to cover the same set that activation reconciles.
  affected.merge(themeApplicationBundleIdentifiers(store.snapshot().activeTheme));

  // No icon has been fetched yet, so a failed preflight has nothing to clean up.
  if (const std::exception_ptr preflightError = (co_await helperPreflightError(affected, store)).error) {
    presentHelperPreflightFailure(preflightError);
    co_return;
  }
  logTiming(theme.id, "helper preflight done", start);
  // The preflight may have suspended for some time, so the phase is checked again before downloads
  // begin.
  if (phase_ != preparing) {
    logTiming(theme.id, "apply finished", start);
    co_return;
  }

  // Asset preparation.
  ThemeAssetRun run(storage, kThemeByteBudget);
  // Ties the assets to theme id, manifest version and manifest hash. The same policy serves all
  // icons of the run, so it is passed on without a move.
  const library::MarketplaceIconInstallPolicy policy = library::MarketplaceIconInstallPolicy::themeAsset(
      library::ThemeAssetProvenance{theme.id, manifest->assignmentVersion, manifest->assignmentManifestSHA256});
  bool prepared = true;
  if (installIcons_) {
    // Assignments that share a download URL are requested once. The pointers refer into the
    // manifest, which stays unchanged in this coroutine's frame across the waits.
    const std::vector<const ValidatedApplicationAssignment*> unique = uniqueByDownloadURL(manifest->assignments);
    std::vector<library::RemoteIcon> icons;
    icons.reserve(unique.size());
    for (const ValidatedApplicationAssignment* assignment : unique) icons.push_back(remoteIcon(*assignment));
    const std::optional<std::vector<catalog::PreparedThemeAsset>> assets =
        co_await installIcons_(std::move(icons), marketplace, storage, policy, kThemeByteBudget);
    // No list at all means there are no assets to record, so this exit needs no removal.
    if (!assets) {
      fail(ThemeApplicationError(ThemeApplicationError::Case::downloadFailed));
      logTiming(theme.id, "apply finished", start);
      co_return;
    }
    // All assets are recorded before the first check, so a wrong count or a rejected asset still
    // lets the cleanup cover the whole batch.
    for (const catalog::PreparedThemeAsset& asset : *assets) run.recordCreated(asset);
    // Results are paired with requests by index, so the counts must agree first: 4 assets for 5
    // requests fail here, and the loop below is not entered.
    prepared = assets->size() == unique.size();
    for (std::size_t i = 0; prepared && i < unique.size(); ++i) prepared = run.check((*assets)[i], *unique[i]);
  }
  std::vector<rules::ThemeAssignment> assignments;
  // Builds the assignments in manifest order, using a prepared asset where there is one and
  // fetching the icon singly where there is not.
  for (std::size_t i = 0; prepared && i < manifest->assignments.size(); ++i) {
    const ValidatedApplicationAssignment& assignment = manifest->assignments[i];
    const catalog::PreparedThemeAsset* asset = run.preparedFor(assignment);
    if (!asset) {
      const std::optional<catalog::PreparedThemeAsset> installed =
          co_await installIcon_(remoteIcon(assignment), marketplace, storage, policy);
      prepared = installed && run.check(*installed, assignment);
      if (!prepared) break;
      // The result is dereferenced below without a test, so an asset that passes check has to be
      // found by preparedFor.
      asset = run.preparedFor(assignment);
    }
    assignments.push_back(themeAssignment(assignment, *asset));
  }
  if (!prepared) {
    // A theme is applied whole or not at all: one icon that cannot be prepared discards what this
    // run created.
    run.removeCreatedIcons();
    fail(ThemeApplicationError(ThemeApplicationError::Case::downloadFailed));
    logTiming(theme.id, "apply finished", start);
    co_return;
  }

  rules::ActiveIconTheme newTheme;
  newTheme.id = theme.id;
  newTheme.name = theme.name;
  newTheme.version = std::to_string(manifest->assignmentVersion);
  newTheme.assignmentManifestSHA256 = manifest->assignmentManifestSHA256;
  newTheme.assignments = std::move(assignments);
  newTheme.activatedAt = rules::Date::now();

  // The exception is kept and dealt with after the handler, so success and failure share one
  // ending.
  std::exception_ptr activationError;
  try {
    co_await activatePreparedTheme(std::move(newTheme), store, storage);
  } catch (...) {
    activationError = std::current_exception();
  }
  if (activationError) run.removeCreatedIcons();
  // On success nullopt is passed, which keeps the outcome feedback and its undo target on show.
  endRun(activationError ? std::optional<Feedback>(plainErrorFeedback(activationError)) : std::nullopt);
  logTiming(theme.id, "apply finished", start);
}

// ---- bundle identifier sets -----------------------------------------------------------------------------------

std::set<std::string> ThemeApplicationController::themeApplicationBundleIdentifiers(
    const std::optional<rules::ActiveIconTheme>& theme) {
  std::set<std::string> identifiers;
  // No theme gives an empty set, so callers can merge the result without testing for an active
  // theme first.
  if (!theme) return identifiers;
  for (const rules::ThemeAssignment& assignment : theme->assignments) {
    // Other matchers have no bundle identifier and are left out; reconcileThemeTargets makes up
    // for them with the full run.
    if (const auto* application = std::get_if<rules::RuleMatcher::Application>(&assignment.matcher.value)) {
      identifiers.insert(application->bundleIdentifier.str());
    }
  }
  return identifiers;
}

// Overrides on files and folders are skipped, and several overrides for one application yield a
// single identifier.
std::set<std::string> ThemeApplicationController::overrideApplicationBundleIdentifiers(
    const std::vector<rules::ItemIconOverride>& overrides) {
  std::set<std::string> identifiers;
  for (const rules::ItemIconOverride& override : overrides) {
    if (const auto* application = override.targetIdentity.application()) {
      identifiers.insert(application->bundleIdentifier.str());
    }
  }
  return identifiers;
}

}  // namespace quillet::mutations
